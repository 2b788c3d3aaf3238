// Single-precision compute: the leaves that round through float, double,
// the complex types, half and bfloat16, with their per-source dispatchers.
#include "cblas_conversion.hpp"

ZELKOVATE_F32_ROUNDING_ROW(float)
ZELKOVATE_F32_ROUNDING_ROW(double)
ZELKOVATE_F32_ROUNDING_ROW(std::complex<float>)
ZELKOVATE_F32_ROUNDING_ROW(std::complex<double>)
ZELKOVATE_F32_ROUNDING_ROW(_Float16)
ZELKOVATE_F32_ROUNDING_ROW(kel_bfloat16)
