// Test-only controls of the kernel library stand-in's hardware descriptions.
// Code under test never includes this header.
#pragma once

#include <SorrelHost/Hardware.hpp>

namespace SorrelLite::test
{
// By default every device id >= 0 has a description without a chip id and a
// negative id has none.
void SetDeviceChipId(int deviceId, std::optional<uint32_t> chipId);
void SetDeviceAbsent(int deviceId);
void ResetHardware();
} // namespace SorrelLite::test
