// GPU runtime interface: devices, synchronisation and device memory.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares a C interface in which each call except kelGetErrorString returns a kelError_t status
// and hands its results back through pointer parameters. Callers check the status before they use
// an output, and kelGetErrorString turns a status into text. Memory obtained from kelMalloc goes
// back through kelFree, and kelSetDevice chooses the device that kelGetDevice reports.
typedef enum kelError_t
{
    kelSuccess                = 0,
    kelErrorInvalidValue      = 1,
    kelErrorMemoryAllocation  = 2,
    kelErrorNoDevice          = 100,
    kelErrorInvalidDevice     = 101,
    kelErrorInvalidDevicePointer = 102,
    kelErrorUnknown           = 999
} kelError_t;

typedef enum kelMemcpyKind
{
    kelMemcpyHostToHost     = 0,
    kelMemcpyHostToDevice   = 1,
    kelMemcpyDeviceToHost   = 2,
    kelMemcpyDeviceToDevice = 3
} kelMemcpyKind;

// Opaque handle: the struct is only declared here, so callers can pass a stream on but not look
// inside it.
typedef struct kelStream_st* kelStream_t;

typedef struct kelDeviceProp_t
{
    char   name[256];
    char   tepArchName[256];
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int    clockRate;        // kHz
    int    memoryClockRate;  // kHz
    int    major;
    int    minor;
    int    maxThreadsPerBlock;
    int    warpSize;
    int    maxGridSize[3];
    int    multiProcessorCount;
} kelDeviceProp_t;

kelError_t kelGetDeviceCount(int* count);
kelError_t kelGetDevicePropertiesV2(kelDeviceProp_t* prop, int device);
// Callers write the unversioned name, while the symbol they link against is the V2 one.
#define kelGetDeviceProperties kelGetDevicePropertiesV2
kelError_t kelSetDevice(int device);
kelError_t kelGetDevice(int* device);
kelError_t kelDeviceSynchronize(void);
kelError_t kelStreamSynchronize(kelStream_t stream);
kelError_t kelMalloc(void** ptr, size_t size);
kelError_t kelFree(void* ptr);
kelError_t kelMemcpy(void* dst, const void* src, size_t size, kelMemcpyKind kind);
kelError_t kelDeviceReset(void);
const char* kelGetErrorString(kelError_t error);

#ifdef __cplusplus
}
#endif
