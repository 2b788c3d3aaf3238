// Client type functions over the runtime and library type codes.
#pragma once

#include "auxiliary.hpp"
#include "zelkovate_arguments.hpp"

#include <zelkovate/zelkovate_types.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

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

// The compute-input types of A and B: a set type is checked (A before B),
// an open one (255) follows the compute type.
inline std::tuple<kelDataType, kelDataType> derive_unset_compute_input_type(const Arguments& arg)
{
    static const std::set<kelDataType> supported_compute_input_types = {
        KEL_R_32F,
        KEL_R_16BF,
        KEL_R_16F,
        KEL_R_8F_E4M3,
        KEL_R_8F_E5M2,
        KEL_R_8F_E4M3_FNUZ,
        KEL_R_8F_E5M2_FNUZ,
        KEL_R_6F_E2M3,
        KEL_R_6F_E3M2,
        KEL_R_4F_E2M1,
    };
    constexpr kelDataType unset = static_cast<kelDataType>(255);

    kelDataType typeA = arg.compute_input_typeA;
    kelDataType typeB = arg.compute_input_typeB;
    if(typeA != unset && !supported_compute_input_types.count(typeA))
        throw std::invalid_argument(std::string("Invalid compute_input_typeA ")
                                    + kel_datatype_to_string(typeA));
    if(typeB != unset && !supported_compute_input_types.count(typeB))
        throw std::invalid_argument(std::string("Invalid compute_input_typeB ")
                                    + kel_datatype_to_string(typeB));
    if(typeA == unset)
        typeA = computeTypeToRealDataType(arg.compute_type);
    if(typeB == unset)
        typeB = computeTypeToRealDataType(arg.compute_type);
    return {typeA, typeB};
}

// The bias type: a set type is taken as it is, an open one (255) derived from
// the compute type and the matrix types; only a case with a bias vector
// checks it.
inline kelDataType derive_unset_bias_type(const Arguments& arg)
{
    static const std::set<kelDataType> supported_bias_types = {
        KEL_R_32F,
        KEL_R_16F,
        KEL_R_16BF,
        KEL_R_64F,
        KEL_R_32I,
        KEL_C_32F,
        KEL_C_64F,
    };
    constexpr kelDataType unset = static_cast<kelDataType>(255);

    auto is_ocp_f8  = [](kelDataType t) { return t == KEL_R_8F_E4M3 || t == KEL_R_8F_E5M2; };
    auto is_fnuz_f8 = [](kelDataType t) { return t == KEL_R_8F_E4M3_FNUZ || t == KEL_R_8F_E5M2_FNUZ; };
    auto is_f4_f6   = [](kelDataType t) {
        return t == KEL_R_4F_E2M1 || t == KEL_R_6F_E3M2 || t == KEL_R_6F_E2M3;
    };

    kelDataType type = arg.bias_type;
    if(type == unset)
    {
        if(arg.compute_type == PELLUM_COMPUTE_32F_FAST_TF32)
            type = KEL_R_32F;
        else if(arg.compute_type == PELLUM_COMPUTE_32I)
            type = KEL_R_32I;
        else if((is_ocp_f8(arg.a_type) && is_ocp_f8(arg.b_type))
                || (is_fnuz_f8(arg.a_type) && is_fnuz_f8(arg.b_type))
                || (is_f4_f6(arg.a_type) && arg.a_type == arg.b_type))
            type = (arg.d_type == KEL_R_32F || arg.d_type == KEL_R_16BF) ? KEL_R_16BF : KEL_R_16F;
        else
            type = arg.d_type;
    }
    if(arg.bias_vector && !supported_bias_types.count(type))
        throw std::invalid_argument(std::string("Invalid bias type ") + kel_datatype_to_string(type));
    return type;
}

// Bytes of one element; the packed FP4 and FP6 types count as one byte.
// Throws std::out_of_range ("map::at") for a type outside the table.
inline size_t realDataTypeSize(kelDataType dtype)
{
    if(dtype == KEL_R_6F_E2M3 || dtype == KEL_R_6F_E3M2 || dtype == KEL_R_4F_E2M1)
        return 1;
    static const std::map<kelDataType, size_t> dtypeMap = {
        {KEL_R_32F, 4},
        {KEL_R_64F, 8},
        {KEL_R_16F, 2},
        {KEL_R_8I, 1},
        {KEL_R_8U, 1},
        {KEL_R_32I, 4},
        {KEL_R_32U, 4},
        {KEL_R_16BF, 2},
        {KEL_R_4I, 1},
        {KEL_R_4U, 1},
        {KEL_R_16I, 2},
        {KEL_R_16U, 2},
        {KEL_R_64I, 8},
        {KEL_R_64U, 8},
        {KEL_R_8F_E4M3_FNUZ, 1},
        {KEL_R_8F_E5M2_FNUZ, 1},
        {KEL_R_8F_E4M3, 1},
        {KEL_R_8F_E5M2, 1},
        {KEL_C_32F, 8},
        {KEL_C_64F, 16},
    };
    return dtypeMap.at(dtype);
}

// Truncation toward zero into a 32-bit integer. NaN, the infinities and
// values whose truncation lies outside the int32 range give INT32_MIN; the
// comparison is explicit because a plain cast is undefined there.
template <typename T>
constexpr int32_t trunc_to_int32(T value)
{
    if(value > T(-2147483649.0) && value < T(2147483648.0))
        return static_cast<int32_t>(value);
    return INT32_MIN;
}

// One scalar of any compute type; only the member of the current compute
// type is meaningful.
union computeTypeInterface
{
    float                f32;
    double               f64;
    _Float16             f16;
    int32_t              i32;
    std::complex<float>  cf;
    std::complex<double> cd;

    computeTypeInterface()
        : cd()
    {
    }
};

// Stores `value` in the member of `compute_type`; the type of A does not
// change the member.
inline void set_computeInterface(computeTypeInterface& ci,
                                 double                value,
                                 kelDataType           compute_type,
                                 kelDataType           type_a)
{
    (void)type_a;
    switch(compute_type)
    {
    case KEL_R_16F: ci.f16 = static_cast<_Float16>(value); break;
    case KEL_R_32F: ci.f32 = static_cast<float>(value); break;
    case KEL_R_32I: ci.i32 = trunc_to_int32(value); break;
    case KEL_C_32F: ci.cf = std::complex<float>(static_cast<float>(value), 0.0f); break;
    case KEL_C_64F: ci.cd = std::complex<double>(value, 0.0); break;
    default: ci.f64 = value; break;
    }
}
