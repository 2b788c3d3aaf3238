// Client type functions over the runtime and library type codes.
#pragma once

#include <zelkovate/zelkovate_types.h>

#include <map>

// The element type in which a compute type does its arithmetic; throws
// std::out_of_range ("map::at") for the FNUZ fast types and unknown values.
inline kelDataType computeTypeToRealDataType(pellumComputeType_t ctype)
{
    static const std::map<pellumComputeType_t, kelDataType> ctypeMap = {
        {PELLUM_COMPUTE_16F, KEL_R_16F},
        {PELLUM_COMPUTE_16F_PEDANTIC, KEL_R_16F},
        {PELLUM_COMPUTE_32F, KEL_R_32F},
        {PELLUM_COMPUTE_32F_PEDANTIC, KEL_R_32F},
        {PELLUM_COMPUTE_32F_FAST_16F, KEL_R_32F},
        {PELLUM_COMPUTE_32F_FAST_16BF, KEL_R_32F},
        {PELLUM_COMPUTE_32F_FAST_TF32, KEL_R_32F},
        {PELLUM_COMPUTE_64F, KEL_R_64F},
        {PELLUM_COMPUTE_64F_PEDANTIC, KEL_R_64F},
        {PELLUM_COMPUTE_32I, KEL_R_32I},
        {PELLUM_COMPUTE_32I_PEDANTIC, KEL_R_32I},
    };
    return ctypeMap.at(ctype);
}
