// Kernel library client: reserve as much device memory as can be had, so
// that no other user takes it while a benchmark runs.
#pragma once

#include <kel/kel_runtime_api.h>

#include <sstream>
#include <vector>

namespace SorrelLite::Client
{
// Tries blocks of the total memory of device 0, then half of it, and so on
// down to one byte; returns the blocks obtained (largest first), which the
// caller owns, and appends one report line per attempt to `ss`.
inline std::vector<void*> benchmarkAllocation(std::stringstream& ss)
{
    std::vector<void*> blocks;
    kelDeviceProp_t    props{};
    if(kelGetDeviceProperties(&props, 0) != kelSuccess)
    {
        // Without the record there is no size to start from.
        ss << "LOCAL: GPU benchmark protect, cannot get device 0's property, nothing allocated."
           << std::endl;
        return blocks;
    }
    size_t size = props.totalGlobalMem;
    ss << "Trying to allocate all GPU memory to prevend other user use GPU when benchmarking"
       << std::endl;
    do
    {
        void* block = nullptr;
        bool  ok    = kelMalloc(&block, size) == kelSuccess;
        if(ok)
            blocks.push_back(block);
        ss << "LOCAL: GPU benchmark protect, allocate " << (size >> 20) << " MB "
           << (ok ? "Success." : "Fail.") << std::endl;
        size >>= 1;
    } while(size != 0);
    return blocks;
}
} // namespace SorrelLite::Client
