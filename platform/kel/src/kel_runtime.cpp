// Host-memory stand-in for the GPU runtime: "device" memory is ordinary heap
// memory, work is synchronous, and a small control lets tests make calls fail.
#include <kel/kel_runtime_api.h>
#include <kel/kel_test_control.h>
#include <standin/pending_failures.hpp>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace
{
// The entries a test can make fail: each one's name as its call site gives
// it to injectedFailure.
constexpr std::array<std::string_view, 10> kFailableEntries = {
    "kelGetDeviceCount", "kelGetDeviceProperties", "kelSetDevice", "kelGetDevice",
    "kelDeviceSynchronize", "kelStreamSynchronize", "kelMalloc", "kelFree",
    "kelMemcpy", "kelDeviceReset"};

// Holds the process-wide state behind the runtime calls and their test controls; the current
// device lives outside it, per thread. A runtime call that can be made to fail locks the mutex,
// asks injectedFailure, and only then checks its arguments, so a pending failure wins over a bad
// argument. kelMalloc and kelFree keep bytesInUse equal to the sum of the sizes in blocks, and
// kelDeviceReset empties both together.
struct RuntimeState
{
    std::mutex                               mutex;
    std::vector<kelDeviceProp_t>             devices;
    standin::PendingFailures<kelError_t>     failures{kFailableEntries};
    // Start address of each live allocation with the size asked for. An address inside a block is
    // no key, so kelFree rejects it.
    std::unordered_map<void*, size_t>        blocks;
    size_t                                   bytesInUse = 0;

    // Runs while the static in state() is being initialised, so nothing called from here may call
    // state() again. kelTestDefaultDeviceProperties writes only to the record it is given and
    // takes no lock.
    RuntimeState()
    {
        resetDevices();
        // For programs a test runs as separate processes.
        failures.armFromEnvironment("KEL_TEST_FAIL_CALL", kelErrorUnknown);
    }

    // Takes no lock itself: kelTestReset calls it with the mutex already held, and std::mutex is
    // not recursive.
    void resetDevices()
    {
        devices.assign(1, kelDeviceProp_t{});
        kelTestDefaultDeviceProperties(&devices[0]);
    }
};

RuntimeState& state()
{
    // Built on first use, so a call from another file's static initialiser also finds it ready.
    static RuntimeState s;
    return s;
}

// The environment is read as the program starts, so that a bad control
// stops it before it has done anything.
[[maybe_unused]] const bool g_controlsRead = (state(), true);

// Every thread starts on device 0, and kelSetDevice in one thread does not change what another
// thread sees.
thread_local int t_currentDevice = 0;

// Consumes a pending failure of `entry`; called with the state locked.
bool injectedFailure(RuntimeState& s, const char* entry, kelError_t& error)
{
    return s.failures.consume(entry, error);
}

} // namespace

extern "C" {

void kelTestDefaultDeviceProperties(kelDeviceProp_t* prop)
{
    *prop = kelDeviceProp_t{};
    std::strcpy(prop->name, "Host-memory device");
    std::strcpy(prop->tepArchName, "kv942:quindle+:vorpel-");
    // The cast has to come before the shift: 8 << 30 is 8589934592, which does not fit a 32-bit
    // int.
    prop->totalGlobalMem      = size_t(8) << 30;
    prop->sharedMemPerBlock   = 64 << 10;
    prop->clockRate           = 2100000;
    prop->memoryClockRate     = 1300000;
    prop->major               = 9;
    prop->minor               = 4;
    prop->maxThreadsPerBlock  = 1024;
    prop->warpSize            = 64;
    prop->maxGridSize[0]      = 2147483647;
    prop->maxGridSize[1]      = 65536;
    prop->maxGridSize[2]      = 65536;
    prop->multiProcessorCount = 304;
}

void kelTestFailCall(const char* entry, kelError_t error, int after)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.arm("kelTestFailCall", entry, error, after);
}

void kelTestSetDeviceCount(int count)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A negative count is taken as 0, which leaves no device at all.
    size_t n = count < 0 ? 0 : size_t(count);
    size_t old = s.devices.size();
    s.devices.resize(n);
    // Only added records need filling. Going from 1 to 3 devices sets records 1 and 2 and leaves
    // record 0 as a test may have changed it.
    for(size_t i = old; i < n; ++i)
        kelTestDefaultDeviceProperties(&s.devices[i]);
}

// An id out of range is ignored without a sign to the caller. Changing totalGlobalMem of device 0
// also moves the limit kelMalloc applies.
void kelTestSetDeviceProperties(int device, const kelDeviceProp_t* prop)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(device >= 0 && size_t(device) < s.devices.size())
        s.devices[device] = *prop;
}

size_t kelTestBytesInUse(void)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.bytesInUse;
}

// Blocks and bytesInUse stay, so pointers handed out earlier can still be freed. Of the current
// devices, only the calling thread's goes back to 0.
void kelTestReset(void)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.clear();
    s.resetDevices();
    t_currentDevice = 0;
}

kelError_t kelGetDeviceCount(int* count)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(kelError_t e; injectedFailure(s, "kelGetDeviceCount", e))
        return e;
    if(!count)
        return kelErrorInvalidValue;
    *count = int(s.devices.size());
    // With no devices the caller gets both the count 0 and an error status.
    return s.devices.empty() ? kelErrorNoDevice : kelSuccess;
}

kelError_t kelGetDevicePropertiesV2(kelDeviceProp_t* prop, int device)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(kelError_t e; injectedFailure(s, "kelGetDeviceProperties", e))
        return e;
    if(!prop)
        return kelErrorInvalidValue;
    if(device < 0 || size_t(device) >= s.devices.size())
        return kelErrorInvalidDevice;
    *prop = s.devices[device];
    return kelSuccess;
}

kelError_t kelSetDevice(int device)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(kelError_t e; injectedFailure(s, "kelSetDevice", e))
        return e;
    if(device < 0 || size_t(device) >= s.devices.size())
        return kelErrorInvalidDevice;
    // Reached only for an existing device; a rejected id leaves the previous choice in place.
    t_currentDevice = device;
    return kelSuccess;
}

kelError_t kelGetDevice(int* device)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(kelError_t e; injectedFailure(s, "kelGetDevice", e))
        return e;
    if(!device)
        return kelErrorInvalidValue;
    *device = t_currentDevice;
    return kelSuccess;
}

kelError_t kelDeviceSynchronize(void)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(kelError_t e; injectedFailure(s, "kelDeviceSynchronize", e))
        return e;
    return kelSuccess; // all work is synchronous
}

// The handle is not looked at, so a null stream succeeds as well.
kelError_t kelStreamSynchronize(kelStream_t)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(kelError_t e; injectedFailure(s, "kelStreamSynchronize", e))
        return e;
    return kelSuccess;
}

kelError_t kelMalloc(void** ptr, size_t size)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(kelError_t e; injectedFailure(s, "kelMalloc", e))
        return e;
    if(!ptr)
        return kelErrorInvalidValue;
    // The device's memory is its totalGlobalMem; beyond it allocation fails,
    // as on a real device.
    size_t capacity = s.devices.empty() ? 0 : s.devices[0].totalGlobalMem;
    // Comparing with the remaining room avoids size + bytesInUse, which could wrap. The second
    // test covers a capacity lowered below the use: with capacity 100 and 150 in use the
    // subtraction wraps to a huge value, and only bytesInUse > capacity refuses the call.
    if(size > capacity - s.bytesInUse || s.bytesInUse > capacity)
        return kelErrorMemoryAllocation;
    // malloc(0) may return null, which would look like exhausted memory. One byte gives a distinct
    // pointer that kelFree accepts, while the recorded size stays 0.
    void* p = std::malloc(size == 0 ? 1 : size);
    if(!p)
        return kelErrorMemoryAllocation;
    s.blocks.emplace(p, size);
    s.bytesInUse += size;
    *ptr = p;
    return kelSuccess;
}

kelError_t kelFree(void* ptr)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(kelError_t e; injectedFailure(s, "kelFree", e))
        return e;
    // Freeing null succeeds, as with std::free, but the call still counts for a pending failure.
    if(!ptr)
        return kelSuccess;
    auto it = s.blocks.find(ptr);
    if(it == s.blocks.end())
        return kelErrorInvalidDevicePointer;
    // The size is read through the iterator, so this must come before the erase that invalidates
    // it.
    s.bytesInUse -= it->second;
    s.blocks.erase(it);
    std::free(ptr);
    return kelSuccess;
}

kelError_t kelMemcpy(void* dst, const void* src, size_t size, kelMemcpyKind kind)
{
    auto& s = state();
    {
        // The lock covers only the failure lookup. The copy touches the caller's memory and none
        // of the shared state, so it runs unlocked and does not hold up other threads.
        std::lock_guard<std::mutex> lock(s.mutex);
        if(kelError_t e; injectedFailure(s, "kelMemcpy", e))
        return e;
    }
    // The kind is only checked for range; all four directions copy alike because device memory is
    // heap memory here.
    if(kind < kelMemcpyHostToHost || kind > kelMemcpyDeviceToDevice)
        return kelErrorInvalidValue;
    // Tested before the pointers, so an empty copy succeeds even with null arguments.
    if(size == 0)
        return kelSuccess;
    if(!dst || !src)
        return kelErrorInvalidValue;
    // memmove keeps the result right when source and destination overlap.
    std::memmove(dst, src, size);
    return kelSuccess;
}

// Device records, current devices and pending failures of other entries survive; pointers from
// earlier kelMalloc calls become dangling, and kelFree no longer finds them.
kelError_t kelDeviceReset(void)
{
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(kelError_t e; injectedFailure(s, "kelDeviceReset", e))
        return e;
    // Releases every block the process still holds, as a real reset does.
    for(auto& block : s.blocks)
        std::free(block.first);
    s.blocks.clear();
    s.bytesInUse = 0;
    return kelSuccess;
}

const char* kelGetErrorString(kelError_t error)
{
    switch(error)
    {
    case kelSuccess: return "kelSuccess";
    case kelErrorInvalidValue: return "kelErrorInvalidValue";
    case kelErrorMemoryAllocation: return "kelErrorMemoryAllocation";
    case kelErrorNoDevice: return "kelErrorNoDevice";
    case kelErrorInvalidDevice: return "kelErrorInvalidDevice";
    case kelErrorInvalidDevicePointer: return "kelErrorInvalidDevicePointer";
    case kelErrorUnknown: return "kelErrorUnknown";
    }
    // Reached for values without an enumerator, such as an integer cast to kelError_t. The
    // returned text is a literal that the caller must not free.
    return "kelErrorUnknown";
}

} // extern "C"
