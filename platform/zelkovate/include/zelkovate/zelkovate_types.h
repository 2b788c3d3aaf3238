// Public types of the GEMM library: operations, compute types, statuses and
// the handle. Pulls in the runtime's element types, so this one header gives
// every enumeration the clients share.
#pragma once

#include <kel/library_types.h>

#include <cstdint>

enum pellumOperation_t : unsigned int
{
    PELLUM_OP_N = 111,
    PELLUM_OP_T = 112,
    PELLUM_OP_C = 113
};

enum pellumComputeType_t : unsigned int
{
    PELLUM_COMPUTE_16F                  = 0,
    PELLUM_COMPUTE_16F_PEDANTIC         = 1,
    PELLUM_COMPUTE_32F                  = 2,
    PELLUM_COMPUTE_32F_PEDANTIC         = 3,
    PELLUM_COMPUTE_32F_FAST_16F         = 4,
    PELLUM_COMPUTE_32F_FAST_16BF        = 5,
    PELLUM_COMPUTE_32F_FAST_TF32        = 6,
    PELLUM_COMPUTE_64F                  = 7,
    PELLUM_COMPUTE_64F_PEDANTIC         = 8,
    PELLUM_COMPUTE_32I                  = 9,
    PELLUM_COMPUTE_32I_PEDANTIC         = 10,
    PELLUM_COMPUTE_32F_FAST_8F_FNUZ     = 100,
    PELLUM_COMPUTE_32F_FAST_8BF_FNUZ    = 101,
    PELLUM_COMPUTE_32F_FAST_8F8BF_FNUZ  = 102,
    PELLUM_COMPUTE_32F_FAST_8BF8F_FNUZ  = 103
};

enum pellumStatus_t : unsigned int
{
    PELLUM_STATUS_SUCCESS           = 0,
    PELLUM_STATUS_NOT_INITIALIZED   = 1,
    PELLUM_STATUS_ALLOC_FAILED      = 2,
    PELLUM_STATUS_INVALID_VALUE     = 3,
    PELLUM_STATUS_MAPPING_ERROR     = 4,
    PELLUM_STATUS_EXECUTION_FAILED  = 5,
    PELLUM_STATUS_INTERNAL_ERROR    = 6,
    PELLUM_STATUS_NOT_SUPPORTED     = 7,
    PELLUM_STATUS_ARCH_MISMATCH     = 8,
    PELLUM_STATUS_HANDLE_IS_NULLPTR = 9,
    PELLUM_STATUS_INVALID_ENUM      = 10,
    PELLUM_STATUS_UNKNOWN           = 11
};

// Element type of the UE5M3 block-scale values; kelDataType has no
// enumerator for it.
constexpr int KEL_R_8F_E5M3_EXT = 34;

typedef struct _zelkovateHandle_t* zelkovateHandle_t;
