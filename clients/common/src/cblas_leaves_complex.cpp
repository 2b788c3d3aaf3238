// Single- and double-precision complex compute: the rounding leaves of the
// eight base types, the per-source dispatchers of all twelve compute-input
// types (the 8-bit floating-point ones only report), and the plain
// conversion's leaves and dispatchers.
#include "cblas_conversion.hpp"

#define ZELKOVATE_COMPLEX_REPORTING_ROW(code, Tci, C) ZELKOVATE_SECOND_LEVEL(, Tci, C, C)

#define ZELKOVATE_COMPLEX_BLOCK(C)                                      \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(float, C)                            \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(double, C)                           \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(std::complex<float>, C)              \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(std::complex<double>, C)             \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(_Float16, C)                         \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(kel_bfloat16, C)                     \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(int, C)                              \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(signed char, C)                      \
    ZELKOVATE_FP8_TYPES(ZELKOVATE_COMPLEX_REPORTING_ROW, C)             \
    ZELKOVATE_BASE_TYPES(ZELKOVATE_PLAIN_LEAF, C)                       \
    ZELKOVATE_PACKED_TYPES(ZELKOVATE_PLAIN_LEAF, C)                     \
    ZELKOVATE_PLAIN_DISPATCHER(C, C)

ZELKOVATE_COMPLEX_BLOCK(std::complex<float>)
ZELKOVATE_COMPLEX_BLOCK(std::complex<double>)
