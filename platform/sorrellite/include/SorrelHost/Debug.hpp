// The kernel library's process-wide debug settings. This stand-in starts
// with every switch off; tests change them through debug_test_control.hpp.
#pragma once

namespace SorrelLite
{
class Debug
{
public:
    static Debug& Instance();

    // True: TensorDescriptor::calculate prints a trace line.
    bool printTensorInfo() const;

    // 1 or 2 override every problem's performance metric (MLP, StreamK).
    int useExperimentalSelection() const;

    Debug(const Debug&)            = delete;
    Debug& operator=(const Debug&) = delete;

private:
    Debug() = default;
};
} // namespace SorrelLite
