// Double-precision (and 32-bit integer) compute: the rounding leaves of the
// eight base types, the per-source dispatchers of all twelve compute-input
// types (the 8-bit floating-point ones only report), and the plain
// conversion's leaves and dispatchers.
#include "cblas_conversion.hpp"

#define ZELKOVATE_F64_REPORTING_ROW(code, Tci, ...)                     \
    ZELKOVATE_SECOND_LEVEL(, Tci, double, double)                       \
    ZELKOVATE_SECOND_LEVEL(, Tci, double, int)

ZELKOVATE_F64_ROUNDING_ROW(float)
ZELKOVATE_F64_ROUNDING_ROW(double)
ZELKOVATE_F64_ROUNDING_ROW(std::complex<float>)
ZELKOVATE_F64_ROUNDING_ROW(std::complex<double>)
ZELKOVATE_F64_ROUNDING_ROW(_Float16)
ZELKOVATE_F64_ROUNDING_ROW(kel_bfloat16)
ZELKOVATE_F64_ROUNDING_ROW(int)
ZELKOVATE_F64_ROUNDING_ROW(signed char)
ZELKOVATE_FP8_TYPES(ZELKOVATE_F64_REPORTING_ROW)

ZELKOVATE_BASE_TYPES(ZELKOVATE_PLAIN_LEAF, double)
ZELKOVATE_PACKED_TYPES(ZELKOVATE_PLAIN_LEAF, double)
ZELKOVATE_PLAIN_DISPATCHER(double, double)
ZELKOVATE_PLAIN_DISPATCHER(double, int)
