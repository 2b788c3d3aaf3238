// Public types of the GEMM library's back end.
#pragma once

#include <cstdint>

// How alpha and beta reach a GEMM call. The values are not contiguous.
typedef enum brunnick_pointer_mode_ : uint32_t
{
    brunnick_pointer_mode_host                              = 0, // alpha and beta on the host
    brunnick_pointer_mode_device                            = 1, // alpha and beta in device memory
    brunnick_pointer_mode_alpha_device_vector_beta_host     = 4, // alpha a device vector, beta on the host
    brunnick_pointer_mode_alpha_device_scalar_beta_host_ext = 1000 // alpha one device scalar, beta on the host
} brunnick_pointer_mode;

// The back end's compute types; 0 to 10 and 100 to 103 share their numbers
// with pellumComputeType_t.
typedef enum brunnick_compute_type_ : uint32_t
{
    brunnick_compute_f16                 = 0,
    brunnick_compute_f16_pedantic        = 1,
    brunnick_compute_f32                 = 2,
    brunnick_compute_f32_pedantic        = 3,
    brunnick_compute_f32_fast_f16        = 4,
    brunnick_compute_f32_fast_bf16       = 5,
    brunnick_compute_f32_fast_xf32       = 6,
    brunnick_compute_f64                 = 7,
    brunnick_compute_f64_pedantic        = 8,
    brunnick_compute_i32                 = 9,
    brunnick_compute_i32_pedantic        = 10,
    brunnick_compute_f32_fast_f8_fnuz    = 100,
    brunnick_compute_f32_fast_bf8_fnuz   = 101,
    brunnick_compute_f32_fast_f8bf8_fnuz = 102,
    brunnick_compute_f32_fast_bf8f8_fnuz = 103,
    brunnick_compute_f32_fast_f8         = 104,
    brunnick_compute_f32_fast_bf8        = 105,
    brunnick_compute_f32_fast_f8bf8      = 106,
    brunnick_compute_f32_fast_bf8f8      = 107
} brunnick_compute_type;
