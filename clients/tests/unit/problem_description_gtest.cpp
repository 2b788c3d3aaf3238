// The problem description: completion of open strides and totals, the
// trace line, tensor reset, the experimental metric override, the widening
// of MX block sizes, the factories' operand layouts and the MX scale
// descriptors.
#include <Sorrel/ContractionProblem.hpp>
#include <Sorrel/TensorDescriptor.hpp>
#include <SorrelHost/debug_test_control.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using quillon::DataType;
using SorrelLite::ContractionProblemGemm;
using SorrelLite::PerformanceMetric;
using SorrelLite::TensorDescriptor;

namespace
{
// Every case starts and ends with the library's debug switches off.
class HostUnitProblemDescription : public ::testing::Test
{
protected:
    // Google Test runs this before the body of each test here. The switches belong to the process,
    // so a trace or metric option left on by an earlier test would otherwise change what these
    // tests see.
    void SetUp() override
    {
        sorrelliteTestResetDebug();
    }
    // This runs even after a failed assertion, so a test may leave a switch set. The metric test
    // relies on it: its last case leaves the option at -1.
    void TearDown() override
    {
        sorrelliteTestResetDebug();
    }
};

// Marks a stride the descriptor has to work out for itself. In {kOpen, 10} the first entry becomes
// 1 and the 10 is kept.
const size_t kOpen = TensorDescriptor::UseDefaultStride;
} // namespace

// An open or missing stride becomes the previous stride times the previous extent, and the first
// one becomes 1. The logical total is the product of the extents. The allocated total is the
// distance to the last element plus one, or 0 when an extent is zero.
TEST_F(HostUnitProblemDescription, smoke_CalculateCompletesStridesAndTotals)
{
    struct Case
    {
        const char*         what;
        std::vector<size_t> sizes, strides, expectStrides;
        // The two totals differ once strides leave gaps: sizes {3, 4} with strides {1, 10} hold 12
        // elements but span 1 + 2*1 + 3*10 = 33.
        size_t              logical, allocated;
    };
    // In the fourth row stride 2 is given for sizes {3, 4, 5}, so the next ones are 2*3 = 6 and
    // 6*4 = 24. The span is 1 + 2*2 + 3*6 + 4*24 = 119 for 60 elements.
    const Case cases[] = {
        {"no sizes drop every stride", {}, {5}, {}, 0, 0},
        {"no strides", {3, 4}, {}, {1, 3}, 12, 12},
        {"an open first stride, a given second", {3, 4}, {kOpen, 10}, {1, 10}, 12, 33},
        {"missing strides follow the given first", {3, 4, 5}, {2}, {2, 6, 24}, 60, 119},
        {"surplus strides are dropped", {3}, {7, 8, 9}, {7}, 3, 15},
        {"an open stride after a given one", {2, 3, 4}, {1, 5, kOpen}, {1, 5, 15}, 24, 57},
        {"a zero extent spans nothing", {3, 0}, {}, {1, 3}, 0, 0},
        // The span formula would wrap to a non-zero count here.
        {"a zero first extent with a given stride", {0, 4}, {1, 10}, {1, 10}, 0, 0},
        {"a zero last extent with a padded stride", {3, 0}, {1, 5}, {1, 5}, 0, 0},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Starting without sizes makes the resize below the sole source of the strides and totals
        // that are checked.
        TensorDescriptor t("t", DataType::Float, {});
        t.resize(c.sizes, c.strides);
        EXPECT_EQ(t.strides(), c.expectStrides);
        EXPECT_EQ(t.totalLogicalElements(), c.logical);
        EXPECT_EQ(t.totalAllocatedElements(), c.allocated);
    }
}

TEST_F(HostUnitProblemDescription, smoke_ResizeAcceptsItsOwnLists)
{
    TensorDescriptor t("t", DataType::Float, {3, 4}, {1, 10});
    // Both arguments come from the descriptor being changed, with their roles swapped. If they
    // refer to its own storage, overwriting one list before the other is copied would leave {1,
    // 10} in both.
    t.resize(t.strides(), t.sizes());
    EXPECT_EQ(t.sizes(), (std::vector<size_t>{1, 10}));
    // Given strides are stored as they are, even where the first is not 1.
    EXPECT_EQ(t.strides(), (std::vector<size_t>{3, 4}));
}

TEST_F(HostUnitProblemDescription, smoke_PrintTensorInfoWritesOneTraceLine)
{
    TensorDescriptor t("t", DataType::Half, {});
    sorrelliteTestSetPrintTensorInfo(true);

    // Google Test allows one stdout capture at a time, so each capture is closed by
    // GetCapturedStdout before the next begins. The expectations follow the close, which keeps
    // their own output out of the captured text.
    testing::internal::CaptureStdout();
    t.resize({3, 4}, {});
    const std::string line = testing::internal::GetCapturedStdout();
    std::ostringstream printed;
    // The stream operator ends its text with a space, and the trace line below depends on that
    // space to separate the strides from the totals.
    printed << t;
    EXPECT_EQ(printed.str(), "t: Half sizes (3, 4) strides (1, 3) ");
    EXPECT_EQ(line, "TensorDescriptor:calculate  " + printed.str() + "totalLogicalElements=12 totalAllocatedElem=12\n");

    // The switch is still on here, so the silence comes from the empty sizes and not from the
    // debug setting. The surplus stride 5 is dropped as well.
    testing::internal::CaptureStdout();
    t.resize({}, {5});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "an empty descriptor prints no trace";

    // The switch is consulted at each resize, so turning it off also quiets a descriptor that
    // printed before.
    sorrelliteTestSetPrintTensorInfo(false);
    testing::internal::CaptureStdout();
    t.resize({3, 4}, {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(HostUnitProblemDescription, smoke_ResetTensorGivesTheSlotNewTypeAndShape)
{
    ContractionProblemGemm problem = ContractionProblemGemm::GEMM(false, false, 4, 4, 4, 4, 4, 4, 1.0, false, 1);
    // Slot, element type, sizes and strides are replaced in one call, and the open stride is
    // completed as in a plain resize: the span is again 1 + 2*1 + 3*10 = 33.
    problem.resetTensor(ContractionProblemGemm::BIAS, DataType::Half, {3, 4}, {kOpen, 10});
    const TensorDescriptor& bias = problem.tensor(ContractionProblemGemm::BIAS);
    // Comparing addresses shows that the slot index and the named accessor reach one object, so a
    // reset through the index is visible through both.
    EXPECT_EQ(&bias, &problem.bias());
    EXPECT_EQ(bias.dataType(), DataType::Half);
    EXPECT_EQ(bias.sizes(), (std::vector<size_t>{3, 4}));
    EXPECT_EQ(bias.strides(), (std::vector<size_t>{1, 10}));
    EXPECT_EQ(bias.totalAllocatedElements(), 33u);
    EXPECT_EQ(problem.a().sizes(), (std::vector<size_t>{4, 4, 1})) << "other slots stay";
}

TEST_F(HostUnitProblemDescription, smoke_ExperimentalSelectionOverridesTheMetric)
{
    // The problem is const, so the override has to happen when the metric is read; the stored
    // value stays as it was.
    const ContractionProblemGemm problem
        = ContractionProblemGemm::GEMM(false, false, 4, 4, 4, 4, 4, 4, 1.0, false, 1);
    // Read while the switches are off, which makes it the fallback expected for options without a
    // metric of their own.
    const PerformanceMetric stored = problem.performanceMetric();
    EXPECT_EQ(stored, PerformanceMetric::Auto);
    struct Case
    {
        int               option;
        PerformanceMetric expected;
    };
    // Options 1 and 2 each pick an experimental metric. The values 0, 3 and -1 cover off, above
    // the range and below it, and fall back to the stored metric.
    const Case cases[] = {{1, PerformanceMetric::ExperimentalMLP},
                          {2, PerformanceMetric::ExperimentalStreamK},
                          {0, stored},
                          {3, stored},
                          {-1, stored}};
    for(const Case& c : cases)
    {
        sorrelliteTestSetUseExperimentalSelection(c.option);
        EXPECT_EQ(problem.performanceMetric(), c.expected) << "option " << c.option;
    }
}

TEST_F(HostUnitProblemDescription, smoke_MXBlockSizesWidenWithSign)
{
    ContractionProblemGemm problem = ContractionProblemGemm::GEMM(false, false, 4, 4, 4, 4, 4, 4, 1.0, false, 1);
    // The arguments are the scale type, the block size along K, explicit sizes (left empty here),
    // the pad switch and the block size along the free dimension.
    problem.setMXScaleA(DataType::E8, -1, {}, false, 1);
    // An int of -1 converted to a 64-bit size_t becomes 2^64 - 1. Widening through a 32-bit
    // unsigned type would give 4294967295 instead.
    EXPECT_EQ(problem.mxBlockA(), 18446744073709551615u);
    EXPECT_EQ(problem.mxBlockFreeA(), 1u);
    EXPECT_TRUE(problem.mxsa().sizes().empty()) << "no scale layout without a block size";

    // Both operands, and a zero block along either dimension, which must
    // not be divided by.
    struct Case
    {
        int    block, blockFree;
        size_t widenedBlock, widenedBlockFree;
    };
    // Each row has one block size that is zero or negative, and that alone is enough to leave the
    // scale layout empty. The block sizes are still stored as widened.
    const Case cases[] = {
        {-1, 1, 18446744073709551615u, 1},
        {0, 1, 0, 1},
        {32, 0, 32, 0},
        {32, -1, 32, 18446744073709551615u},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE("block " + std::to_string(c.block) + ", free block " + std::to_string(c.blockFree));
        // K is 64 and a block of 32 would divide it, so the empty layouts below are due to the
        // block sizes and not to the operand shape.
        ContractionProblemGemm p = ContractionProblemGemm::GEMM(false, false, 8, 4, 64, 8, 64, 8, 1.0, false, 1);
        p.setMXScaleA(DataType::E8, c.block, {}, true, c.blockFree);
        p.setMXScaleB(DataType::E8, c.block, {}, true, c.blockFree);
        EXPECT_EQ(p.mxBlockA(), c.widenedBlock);
        EXPECT_EQ(p.mxBlockB(), c.widenedBlock);
        EXPECT_EQ(p.mxBlockFreeA(), c.widenedBlockFree);
        EXPECT_EQ(p.mxBlockFreeB(), c.widenedBlockFree);
        EXPECT_TRUE(p.mxsa().sizes().empty());
        EXPECT_TRUE(p.mxsb().sizes().empty());
    }
}

// M, N and K, the four leading dimensions and the four batch strides all
// differ, so each lands in one place only.
TEST_F(HostUnitProblemDescription, smoke_FactoriesPlaceEachExtentAndStride)
{
    using T = ContractionProblemGemm;
    struct Case
    {
        const char*         identity;
        bool                transA, transB;
        std::vector<size_t> aSizes, bSizes;
        // GEMM takes no batch strides and uses leading dimension times second extent. For A that
        // is 11*7 = 77, or 11*5 = 55 when transposed; for B it is 13*3 = 39, or 13*7 = 91.
        size_t              gemmBatchStrideA, gemmBatchStrideB; // from the leading dimensions
        bool                stridedBatched;
    };
    const Case cases[] = {
        {"gemm_NN", false, false, {5, 7, 2}, {7, 3, 2}, 77, 39, false},
        {"gemm_TN", true, false, {7, 5, 2}, {7, 3, 2}, 55, 39, true},
        {"gemm_NT", false, true, {5, 7, 2}, {3, 7, 2}, 77, 91, false},
        {"gemm_TT", true, true, {7, 5, 2}, {3, 7, 2}, 55, 91, true},
    };
    // C and D are M by N by batch in all four cases, since transposing A or B does not alter the
    // result shape.
    const std::vector<size_t> cdSizes{5, 3, 2};
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.identity);
        // M 5, N 3, K 7, batch 2.
        const ContractionProblemGemm s
            = T::GEMM_Strides(c.transA, c.transB, DataType::Float8, DataType::BFloat8, DataType::Half,
                              DataType::BFloat16, 5, 3, 7, 2, 11, 101, 13, 103, 17, 107, 19, 109, 1.0);
        // The leading dimension becomes the second stride and the batch stride the third, both
        // taken as given: 101 for A is neither 11*7 nor 11*5.
        const std::vector<TensorDescriptor>& st = s.tensors();
        EXPECT_EQ(s.identityText(), c.identity);
        EXPECT_EQ(st[T::A].sizes(), c.aSizes);
        EXPECT_EQ(st[T::A].strides(), (std::vector<size_t>{1, 11, 101}));
        EXPECT_EQ(st[T::B].sizes(), c.bSizes);
        EXPECT_EQ(st[T::B].strides(), (std::vector<size_t>{1, 13, 103}));
        EXPECT_EQ(st[T::C].sizes(), cdSizes);
        EXPECT_EQ(st[T::C].strides(), (std::vector<size_t>{1, 17, 107}));
        EXPECT_EQ(st[T::D].sizes(), cdSizes);
        EXPECT_EQ(st[T::D].strides(), (std::vector<size_t>{1, 19, 109}));
        EXPECT_EQ(st[T::A].dataType(), DataType::Float8);
        EXPECT_EQ(st[T::B].dataType(), DataType::BFloat8);
        EXPECT_EQ(st[T::C].dataType(), DataType::Half);
        EXPECT_EQ(st[T::D].dataType(), DataType::BFloat16);

        // The short factory gets three leading dimensions and no types. It has none for D, so D
        // has to follow C, with batch stride 17*3 = 51.
        const ContractionProblemGemm g
            = T::GEMM(c.transA, c.transB, 5, 3, 7, 11, 13, 17, 1.0, c.stridedBatched, 2);
        const std::vector<TensorDescriptor>& gt = g.tensors();
        EXPECT_EQ(gt[T::A].sizes(), c.aSizes);
        EXPECT_EQ(gt[T::A].strides(), (std::vector<size_t>{1, 11, c.gemmBatchStrideA}));
        EXPECT_EQ(gt[T::B].sizes(), c.bSizes);
        EXPECT_EQ(gt[T::B].strides(), (std::vector<size_t>{1, 13, c.gemmBatchStrideB}));
        EXPECT_EQ(gt[T::C].strides(), (std::vector<size_t>{1, 17, 51}));
        EXPECT_EQ(gt[T::D].sizes(), cdSizes);
        EXPECT_EQ(gt[T::D].strides(), (std::vector<size_t>{1, 17, 51})) << "D shares C's layout";
        EXPECT_EQ(g.stridedBatched(), c.stridedBatched);
    }
}

TEST_F(HostUnitProblemDescription, smoke_ConstantsTakeTheOutputType)
{
    // C and D get different types on purpose. With the same type in both, the test could not tell
    // which of them sets the type of alpha and beta.
    const ContractionProblemGemm problem = ContractionProblemGemm::GEMM_Strides(
        false, false, DataType::Float8, DataType::Float8, DataType::Half, DataType::BFloat16, 8, 4, 16, 1, 8,
        128, 16, 64, 8, 32, 8, 32, 1.0);
    const std::vector<SorrelLite::ConstantDescriptor> constants = problem.constants();
    // ASSERT ends the test on a wrong count, so the indexing below cannot run past the end.
    ASSERT_EQ(constants.size(), 2u);
    EXPECT_EQ(constants[0].name, "alpha");
    EXPECT_EQ(constants[1].name, "beta");
    EXPECT_EQ(constants[0].dataType, DataType::BFloat16);
    EXPECT_EQ(constants[1].dataType, DataType::BFloat16);
}

// One row of K blocks per block of the free dimension (M for A, N for B),
// then the batches; the pad switch rounds each row up to 8 scales.
TEST_F(HostUnitProblemDescription, smoke_MXScaleDescriptorFollowsItsOperand)
{
    struct Case
    {
        const char*         what;
        bool                operandB;
        size_t              k;
        int                 block;
        bool                pad;
        // Number of rows or columns of the free dimension that share one row of scales; a partial
        // last block counts as a whole one.
        int                 blockFree;
        std::vector<size_t> sizes, strides;
        size_t              allocated;
    };
    // For K 200 and block 32 there are 7 scales per row, as 200/32 is rounded up. Padding changes
    // the stride to 8 but not the size: the span is 1 + 6 + 199*8 + 2*1600 = 4799. With free block
    // 5, N 72 gives 15 rows.
    const Case cases[] = {
        {"A, K not a multiple of the block", false, 200, 32, false, 1, {7, 200, 3}, {1, 7, 1400}, 4200},
        {"A, padded rows and batches", false, 200, 32, true, 1, {7, 200, 3}, {1, 8, 1600}, 4799},
        {"A, eight K blocks need no padding", false, 256, 32, true, 1, {8, 200, 3}, {1, 8, 1600}, 4800},
        {"B, free dimension N", true, 200, 16, false, 1, {13, 72, 3}, {1, 13, 936}, 2808},
        {"B, blocks along N", true, 128, 32, true, 5, {4, 15, 3}, {1, 8, 120}, 356},
        {"A, no K", false, 0, 32, true, 1, {0, 200, 3}, {1, 0, 0}, 0},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // M 200, N 72, batch 3.
        ContractionProblemGemm problem = ContractionProblemGemm::GEMM_Strides(
            false, false, DataType::Float8, DataType::Float8, DataType::BFloat16, DataType::BFloat16, 200, 72,
            c.k, 3, 200, 200 * c.k, c.k, c.k * 72, 200, 14400, 200, 14400, 0.0);
        // One operand is declared per case, so the other descriptor can show that the call did not
        // touch it.
        if(c.operandB)
            problem.setMXScaleB(DataType::E8, c.block, {}, c.pad, c.blockFree);
        else
            problem.setMXScaleA(DataType::E8, c.block, {}, c.pad, c.blockFree);
        const TensorDescriptor& scales = c.operandB ? problem.mxsb() : problem.mxsa();
        const TensorDescriptor& other  = c.operandB ? problem.mxsa() : problem.mxsb();
        EXPECT_EQ(scales.dataType(), DataType::E8);
        EXPECT_EQ(scales.sizes(), c.sizes);
        EXPECT_EQ(scales.strides(), c.strides);
        EXPECT_EQ(scales.totalAllocatedElements(), c.allocated);
        EXPECT_TRUE(other.sizes().empty()) << "the other operand's scales stay undeclared";
    }
}

TEST_F(HostUnitProblemDescription, smoke_ExplicitScaleSizesAreRefused)
{
    ContractionProblemGemm problem = ContractionProblemGemm::GEMM(false, false, 8, 4, 64, 8, 64, 8, 1.0, false, 1);
    // Both operands use one problem object, so the checks after the loop cover what either refused
    // call might have left behind.
    for(const bool operandB : {false, true})
    {
        try
        {
            // The braces list entries, so {2} is one size of value 2 and {2, 8} is two sizes. The
            // messages report these counts.
            if(operandB)
                problem.setMXScaleB(DataType::E8, 32, {2}, false, 1);
            else
                problem.setMXScaleA(DataType::E8, 32, {2, 8}, false, 1);
            // Reached when the call returns normally. ADD_FAILURE records the failure and carries
            // on, so the second operand is still tried.
            ADD_FAILURE() << "no exception for operand " << (operandB ? 'B' : 'A');
        }
        catch(const std::invalid_argument& e)
        {
            EXPECT_EQ(std::string(e.what()), operandB ? "setMXScaleB takes no explicit scale sizes; got 1 entries"
                                                      : "setMXScaleA takes no explicit scale sizes; got 2 entries");
        }
    }
    // Zero is the block size of a problem without MX scales, so the refusal must come before the
    // block sizes are stored.
    EXPECT_EQ(problem.mxBlockA(), 0u) << "a refused declaration changes nothing";
    EXPECT_EQ(problem.mxBlockB(), 0u);
    EXPECT_TRUE(problem.mxsa().sizes().empty());
    EXPECT_TRUE(problem.mxsb().sizes().empty());
}
