// The problem description's header code: completion of open strides and
// totals, the trace line, tensor reset, the experimental metric override
// and the widening of MX block sizes.
#include <Sorrel/ContractionProblem.hpp>
#include <Sorrel/TensorDescriptor.hpp>
#include <SorrelHost/debug_test_control.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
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
    void SetUp() override
    {
        sorrelliteTestResetDebug();
    }
    void TearDown() override
    {
        sorrelliteTestResetDebug();
    }
};

const size_t kOpen = TensorDescriptor::UseDefaultStride;
} // namespace

TEST_F(HostUnitProblemDescription, smoke_CalculateCompletesStridesAndTotals)
{
    struct Case
    {
        const char*         what;
        std::vector<size_t> sizes, strides, expectStrides;
        size_t              logical, allocated;
    };
    const Case cases[] = {
        {"no sizes drop every stride", {}, {5}, {}, 0, 0},
        {"no strides", {3, 4}, {}, {1, 3}, 12, 12},
        {"an open first stride, a given second", {3, 4}, {kOpen, 10}, {1, 10}, 12, 33},
        {"missing strides follow the given first", {3, 4, 5}, {2}, {2, 6, 24}, 60, 119},
        {"surplus strides are dropped", {3}, {7, 8, 9}, {7}, 3, 15},
        {"an open stride after a given one", {2, 3, 4}, {1, 5, kOpen}, {1, 5, 15}, 24, 57},
        {"a zero extent spans nothing", {3, 0}, {}, {1, 3}, 0, 0},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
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
    t.resize(t.strides(), t.sizes());
    EXPECT_EQ(t.sizes(), (std::vector<size_t>{1, 10}));
    EXPECT_EQ(t.strides(), (std::vector<size_t>{3, 4}));
}

TEST_F(HostUnitProblemDescription, smoke_PrintTensorInfoWritesOneTraceLine)
{
    TensorDescriptor t("t", DataType::Half, {});
    sorrelliteTestSetPrintTensorInfo(true);

    testing::internal::CaptureStdout();
    t.resize({3, 4}, {});
    const std::string line = testing::internal::GetCapturedStdout();
    std::ostringstream printed;
    printed << t;
    EXPECT_EQ(line, "TensorDescriptor:calculate  " + printed.str() + "totalLogicalElements=12 totalAllocatedElem=12\n");

    testing::internal::CaptureStdout();
    t.resize({}, {5});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "an empty descriptor prints no trace";

    sorrelliteTestSetPrintTensorInfo(false);
    testing::internal::CaptureStdout();
    t.resize({3, 4}, {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(HostUnitProblemDescription, smoke_ResetTensorGivesTheSlotNewTypeAndShape)
{
    ContractionProblemGemm problem = ContractionProblemGemm::GEMM(false, false, 4, 4, 4, 4, 4, 4, 1.0, false, 1);
    problem.resetTensor(ContractionProblemGemm::BIAS, DataType::Half, {3, 4}, {kOpen, 10});
    const TensorDescriptor& bias = problem.tensor(ContractionProblemGemm::BIAS);
    EXPECT_EQ(&bias, &problem.bias());
    EXPECT_EQ(bias.dataType(), DataType::Half);
    EXPECT_EQ(bias.sizes(), (std::vector<size_t>{3, 4}));
    EXPECT_EQ(bias.strides(), (std::vector<size_t>{1, 10}));
    EXPECT_EQ(bias.totalAllocatedElements(), 33u);
    EXPECT_EQ(problem.a().sizes(), (std::vector<size_t>{4, 4, 1})) << "other slots stay";
}

TEST_F(HostUnitProblemDescription, smoke_ExperimentalSelectionOverridesTheMetric)
{
    const ContractionProblemGemm problem
        = ContractionProblemGemm::GEMM(false, false, 4, 4, 4, 4, 4, 4, 1.0, false, 1);
    const PerformanceMetric stored = problem.performanceMetric();
    EXPECT_EQ(stored, PerformanceMetric::Auto);
    struct Case
    {
        int               option;
        PerformanceMetric expected;
    };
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
    problem.setMXScaleA(DataType::E8, -1, {}, false, 1);
    EXPECT_EQ(problem.mxBlockA(), 18446744073709551615u);
    EXPECT_EQ(problem.mxBlockFreeA(), 1u);
    EXPECT_TRUE(problem.mxsa().sizes().empty()) << "no scale layout without a block size";
}
