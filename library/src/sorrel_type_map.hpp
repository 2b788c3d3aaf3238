// Mapping of the runtime's element types and the back end's compute types on
// to the kernel library's element-type enumeration.
#pragma once

#include <Sorrel/DataTypes.hpp>
#include <zelkovate/brunnick_types.h>
#include <zelkovate/zelkovate_types.h>

// Types without a kernel-library counterpart (the UE8M0 scale type among
// them, although quillon has E8) give None.
inline quillon::DataType kelDataType_to_sorrel_type(kelDataType type)
{
    using quillon::DataType;
    switch(type)
    {
    case KEL_R_32F: return DataType::Float;
    case KEL_R_64F: return DataType::Double;
    case KEL_R_16F: return DataType::Half;
    case KEL_R_8I: return DataType::Int8;
    case KEL_C_32F: return DataType::ComplexFloat;
    case KEL_C_64F: return DataType::ComplexDouble;
    case KEL_R_32I: return DataType::Int32;
    case KEL_R_16BF: return DataType::BFloat16;
    case KEL_R_4I: return DataType::Int4;
    case KEL_R_8F_E4M3: return DataType::Float8;
    case KEL_R_8F_E5M2: return DataType::BFloat8;
    case KEL_R_6F_E2M3: return DataType::Float6;
    case KEL_R_6F_E3M2: return DataType::BFloat6;
    case KEL_R_4F_E2M1: return DataType::Float4;
    case KEL_R_8F_E4M3_FNUZ: return DataType::Float8_fnuz;
    case KEL_R_8F_E5M2_FNUZ: return DataType::BFloat8_fnuz;
    default: return DataType::None;
    }
}

// Every compute type that accumulates in single precision maps to Float,
// half-precision compute and the 8-bit fast types included; only the
// TF32-style type keeps its own. Pedantic types have no counterpart.
inline quillon::DataType darComputeType_to_sorrel_type(brunnick_compute_type type)
{
    using quillon::DataType;
    switch(type)
    {
    case brunnick_compute_f16:
    case brunnick_compute_f32:
    case brunnick_compute_f32_fast_f16:
    case brunnick_compute_f32_fast_bf16:
    case brunnick_compute_f32_fast_f8_fnuz:
    case brunnick_compute_f32_fast_bf8_fnuz:
    case brunnick_compute_f32_fast_f8bf8_fnuz:
    case brunnick_compute_f32_fast_bf8f8_fnuz:
    case brunnick_compute_f32_fast_f8:
    case brunnick_compute_f32_fast_bf8:
    case brunnick_compute_f32_fast_f8bf8:
    case brunnick_compute_f32_fast_bf8f8: return DataType::Float;
    case brunnick_compute_f32_fast_xf32: return DataType::XFloat32;
    case brunnick_compute_f64: return DataType::Double;
    case brunnick_compute_i32: return DataType::Int32;
    default: return DataType::None;
    }
}
