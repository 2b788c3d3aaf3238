// GPU BLAS interface: handles, pointer mode and the level-1/2 routines the
// sample programs call. Matrices are column-major; sizes and increments are
// 32-bit.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t drenn_int;

typedef struct drenn_handle_st* drenn_handle;

typedef enum drenn_status
{
    drenn_status_success        = 0,
    drenn_status_invalid_handle = 1, // null, never created or already destroyed
    drenn_status_invalid_pointer = 2, // null scalar or array argument
    drenn_status_invalid_size   = 3, // negative size, too small leading dimension, zero increment
    drenn_status_invalid_value  = 4, // unknown operation or pointer mode
    drenn_status_internal_error = 5
} drenn_status;

typedef enum drenn_operation
{
    drenn_operation_none                = 111,
    drenn_operation_transpose           = 112,
    drenn_operation_conjugate_transpose = 113
} drenn_operation;

typedef enum drenn_pointer_mode
{
    drenn_pointer_mode_host   = 0, // scalars are addresses of host memory
    drenn_pointer_mode_device = 1  // scalars are addresses of device memory
} drenn_pointer_mode;

drenn_status drenn_create_handle(drenn_handle* handle);
drenn_status drenn_destroy_handle(drenn_handle handle);
drenn_status drenn_set_pointer_mode(drenn_handle handle, drenn_pointer_mode mode);

// y = alpha * op(A) * x + beta * y, A m x n with leading dimension lda.
drenn_status drenn_dgemv(drenn_handle    handle,
                         drenn_operation trans,
                         drenn_int       m,
                         drenn_int       n,
                         const double*   alpha,
                         const double*   A,
                         drenn_int       lda,
                         const double*   x,
                         drenn_int       incx,
                         const double*   beta,
                         double*         y,
                         drenn_int       incy);

// y = alpha * x + y.
drenn_status drenn_daxpy(drenn_handle  handle,
                         drenn_int     n,
                         const double* alpha,
                         const double* x,
                         drenn_int     incx,
                         double*       y,
                         drenn_int     incy);

// x = alpha * x.
drenn_status drenn_sscal(drenn_handle handle, drenn_int n, const float* alpha, float* x, drenn_int incx);

#ifdef __cplusplus
}
#endif
