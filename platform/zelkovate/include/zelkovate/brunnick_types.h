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
