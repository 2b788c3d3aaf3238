// What the library's logging writes for the alpha mode of a GEMM call: the
// bench flag, whether alpha is logged as a vector, and the trace label.
// A device-scalar alpha is never taken for a vector alpha.
#pragma once

#include <zelkovate/brunnick_types.h>

namespace brunnick
{
template <typename Problem>
inline bool logVectorAlpha(const Problem& problem)
{
    if(problem.parameters().deviceScalarAlpha())
        return false;
    return problem.useScaleAlphaVec() != 0;
}

// Never null: "" when alpha is a plain scalar, so callers print it as is.
template <typename Problem>
inline const char* benchAlphaFlag(const Problem& problem)
{
    if(problem.parameters().deviceScalarAlpha())
        return "--device_scalar_alpha";
    if(problem.useScaleAlphaVec() != 0)
        return "--scaleAlpha_vector";
    return "";
}

// Host and device pointer modes (and values outside the enumeration) log
// the plain label.
constexpr const char* traceAlphaLabel(brunnick_pointer_mode_ mode)
{
    switch(mode)
    {
    case brunnick_pointer_mode_alpha_device_vector_beta_host: return "alphaVector";
    case brunnick_pointer_mode_alpha_device_scalar_beta_host_ext: return "alphaScalarDevice";
    case brunnick_pointer_mode_host:
    case brunnick_pointer_mode_device: break;
    }
    return "alpha";
}
} // namespace brunnick
