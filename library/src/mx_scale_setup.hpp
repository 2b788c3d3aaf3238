// Declares an operand's MX block scales on a host-side problem: the kernel
// library's raw setter records type, block and padding; the packed-scale
// declaration (packed, or pre-swizzled) travels with it.
#pragma once

#include <Sorrel/ContractionProblem.hpp>

#include <vector>

namespace brunnick
{
inline void setHostMXScaleA(SorrelLite::ContractionProblemGemm& problem,
                            quillon::DataType                   mxType,
                            int                                 mxBlock,
                            bool                                padScaleTensorFreeDim,
                            bool                                scalesArePacked)
{
    problem.setMXScaleA(mxType, mxBlock, std::vector<size_t>{}, padScaleTensorFreeDim, 1);
    problem.setCustomKernelMXScaleAIsPacked(scalesArePacked);
}

inline void setHostMXScaleB(SorrelLite::ContractionProblemGemm& problem,
                            quillon::DataType                   mxType,
                            int                                 mxBlock,
                            bool                                padScaleTensorFreeDim,
                            bool                                scalesArePacked)
{
    problem.setMXScaleB(mxType, mxBlock, std::vector<size_t>{}, padScaleTensorFreeDim, 1);
    problem.setCustomKernelMXScaleBIsPacked(scalesArePacked);
}
} // namespace brunnick
