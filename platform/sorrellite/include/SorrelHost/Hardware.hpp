// Kernel library host part: the hardware description of a device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace SorrelLite
{
class Hardware
{
public:
    explicit Hardware(std::optional<uint32_t> pciChipId = std::nullopt)
        : m_pciChipId(pciChipId)
    {
    }

    // The device's PCI chip id; no value when the description has none.
    std::optional<uint32_t> pciChipId() const
    {
        return m_pciChipId;
    }

private:
    std::optional<uint32_t> m_pciChipId;
};

namespace kel
{
    // The description of device `deviceId`; empty when there is none.
    std::shared_ptr<Hardware> GetDevice(int deviceId);
} // namespace kel
} // namespace SorrelLite
