// Stand-in hardware descriptions, one per device id, set by the test control.
#include <SorrelHost/Hardware.hpp>
#include <SorrelHost/hardware_test_control.hpp>

#include <map>
#include <mutex>

namespace
{
// Keeps test-set hardware descriptions by device id, under one mutex. The controls in the test
// namespace change the map, and GetDevice turns an entry, or the default when there is none, into
// a new Hardware object. Descriptions already handed out therefore do not follow later changes.
struct HardwareState
{
    std::mutex                                mutex;
    // No entry: the default description; an empty optional<optional>: absent.
    std::map<int, std::optional<std::optional<uint32_t>>> devices;
};

HardwareState& state()
{
    static HardwareState s;
    return s;
}
} // namespace

namespace SorrelLite
{
std::shared_ptr<Hardware> kel::GetDevice(int deviceId)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto                        it = s.devices.find(deviceId);
    // Without an entry the sign of the id decides: 0 and above exist, negative ids do not.
    if(it == s.devices.end())
        return deviceId < 0 ? nullptr : std::make_shared<Hardware>();
    if(!it->second)
        return nullptr;
    // The inner optional may itself be empty, which gives a present device without a chip id.
    return std::make_shared<Hardware>(*it->second);
}

void test::SetDeviceChipId(int deviceId, std::optional<uint32_t> chipId)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Wrapping engages the outer optional even when chipId is empty; otherwise the device would
    // read as absent. An entry also makes a negative id exist.
    s.devices[deviceId] = std::optional<std::optional<uint32_t>>(chipId);
}

void test::SetDeviceAbsent(int deviceId)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Clears the outer optional. Erasing the entry instead would bring the default description
    // back.
    s.devices[deviceId] = std::nullopt;
}

void test::ResetHardware()
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices.clear();
}
} // namespace SorrelLite
