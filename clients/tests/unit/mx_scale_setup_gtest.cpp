// Declaring MX block scales on a host-side problem: the packed-scale
// declaration travels with the scale descriptor, per operand, and the pad
// switch reaches the descriptor.
#include "mx_scale_setup.hpp"

#include <Sorrel/ContractionProblem.hpp>

#include <gtest/gtest.h>

#include <vector>

using quillon::DataType;
using SorrelLite::ContractionProblemGemm;

namespace
{
// Builds a transposed-A problem of Float8 inputs and BFloat16 outputs with one batch. Leading
// dimensions equal the exact extents, so mxProblem(64, 64, 128) has 128 for A and B with batch
// strides of 128 * 64 = 8192.
ContractionProblemGemm mxProblem(size_t M, size_t N, size_t K)
{
    return ContractionProblemGemm::GEMM_Strides(true, false,
                                                DataType::Float8, DataType::Float8,
                                                DataType::BFloat16, DataType::BFloat16,
                                                M, N, K, 1,
                                                K, K * M, K, K * N,
                                                M, M * N, M, M * N,
                                                0.0);
}
} // namespace

TEST(HostUnitMXScaleSetup, smoke_PackedDeclarationArrivesWithTheScaleDescriptor)
{
    ContractionProblemGemm problem = mxProblem(64, 64, 128);
    // A new problem starts with both declarations off, so the true value checked below can be
    // credited to the helper.
    EXPECT_FALSE(problem.customKernelMXScaleAIsPacked());
    EXPECT_FALSE(problem.customKernelMXScaleBIsPacked());

    // The last argument is the packed declaration and the one before it is the pad switch; the
    // other tests vary them separately.
    brunnick::setHostMXScaleA(problem, DataType::E8, 32, true, true);
    EXPECT_EQ(problem.mxBlockA(), 32u);
    EXPECT_TRUE(problem.customKernelMXScaleAIsPacked());
    EXPECT_FALSE(problem.customKernelMXScaleBIsPacked());

    // A second problem is used so that the flag set for A above cannot hide a B call that writes
    // to the wrong operand.
    ContractionProblemGemm viaB = mxProblem(64, 64, 128);
    brunnick::setHostMXScaleB(viaB, DataType::E8, 32, true, true);
    EXPECT_EQ(viaB.mxBlockB(), 32u);
    EXPECT_TRUE(viaB.customKernelMXScaleBIsPacked());
    EXPECT_FALSE(viaB.customKernelMXScaleAIsPacked());
}

TEST(HostUnitMXScaleSetup, smoke_PreSwizzledDeclarationIsPerOperand)
{
    // A is declared unpacked before B is declared packed, so a flag shared by both operands would
    // end up true for A and fail the check.
    ContractionProblemGemm swizzledA = mxProblem(64, 64, 128);
    brunnick::setHostMXScaleA(swizzledA, DataType::E8, 32, true, false);
    brunnick::setHostMXScaleB(swizzledA, DataType::E8, 32, true, true);
    EXPECT_FALSE(swizzledA.customKernelMXScaleAIsPacked());
    EXPECT_TRUE(swizzledA.customKernelMXScaleBIsPacked());

    // The mirrored case: B's later false must not clear the true already stored for A.
    ContractionProblemGemm swizzledB = mxProblem(64, 64, 128);
    brunnick::setHostMXScaleA(swizzledB, DataType::E8, 32, true, true);
    brunnick::setHostMXScaleB(swizzledB, DataType::E8, 32, true, false);
    EXPECT_TRUE(swizzledB.customKernelMXScaleAIsPacked());
    EXPECT_FALSE(swizzledB.customKernelMXScaleBIsPacked());
}

TEST(HostUnitMXScaleSetup, smoke_RawSetMXScaleLeavesTheDeclarationUnset)
{
    ContractionProblemGemm problem = mxProblem(64, 64, 128);
    // Calling the problem's own setters records the block size but leaves both packed flags false.
    // The declaration therefore comes from the setHost helpers, and code that bypasses them gets
    // the unpacked default.
    problem.setMXScaleA(DataType::E8, 32, std::vector<size_t>{}, true, 1);
    problem.setMXScaleB(DataType::E8, 32, std::vector<size_t>{}, true, 1);
    EXPECT_EQ(problem.mxBlockA(), 32u);
    EXPECT_EQ(problem.mxBlockB(), 32u);
    EXPECT_FALSE(problem.customKernelMXScaleAIsPacked());
    EXPECT_FALSE(problem.customKernelMXScaleBIsPacked());
}

TEST(HostUnitMXScaleSetup, smoke_PaddingArgumentReachesTheDescriptor)
{
    ContractionProblemGemm padded = mxProblem(64, 64, 128);
    brunnick::setHostMXScaleA(padded, DataType::E8, 32, true, true);
    brunnick::setHostMXScaleB(padded, DataType::E8, 32, true, true);
    // K = 128 in blocks of 32 gives 4 scales per row of the operand, and padding rounds that up to
    // 8. Stride 1 is the distance from one such run of scales to the next.
    EXPECT_EQ(padded.mxsa().strides()[1], 8u);
    EXPECT_EQ(padded.mxsb().strides()[1], 8u);

    ContractionProblemGemm unpadded = mxProblem(64, 64, 128);
    brunnick::setHostMXScaleA(unpadded, DataType::E8, 32, false, true);
    brunnick::setHostMXScaleB(unpadded, DataType::E8, 32, false, true);
    // Without padding the stride is the bare 128 / 32 = 4. The packed flags checked below stay
    // true, so the two switches do not influence each other.
    EXPECT_EQ(unpadded.mxsa().strides()[1], 4u);
    EXPECT_EQ(unpadded.mxsb().strides()[1], 4u);
    EXPECT_TRUE(unpadded.customKernelMXScaleAIsPacked());
    EXPECT_TRUE(unpadded.customKernelMXScaleBIsPacked());
}
