// Double-precision complex compute: its rounding and plain conversion leaves and their
// dispatchers.
#include "cblas_conversion.hpp"

ZELKOVATE_COMPLEX_BLOCK(std::complex<double>)
