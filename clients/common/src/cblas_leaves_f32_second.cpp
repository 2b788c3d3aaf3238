// Single-precision compute: the leaves that round through the 8-bit
// floating-point and the integer types, with their per-source dispatchers;
// the plain conversion's leaves and dispatchers.
#include "cblas_conversion.hpp"

ZELKOVATE_F32_ROUNDING_ROW(zelkovate_f8_fnuz)
ZELKOVATE_F32_ROUNDING_ROW(zelkovate_bf8_fnuz)
ZELKOVATE_F32_ROUNDING_ROW(zelkovate_f8)
ZELKOVATE_F32_ROUNDING_ROW(zelkovate_bf8)
ZELKOVATE_F32_ROUNDING_ROW(int)
ZELKOVATE_F32_ROUNDING_ROW(signed char)

ZELKOVATE_BASE_TYPES(ZELKOVATE_PLAIN_LEAF, float)
ZELKOVATE_FP8_TYPES(ZELKOVATE_PLAIN_LEAF, float)
ZELKOVATE_PACKED_TYPES(ZELKOVATE_PLAIN_LEAF, float)
ZELKOVATE_PLAIN_DISPATCHER(float, float)
ZELKOVATE_PLAIN_DISPATCHER(float, _Float16)
