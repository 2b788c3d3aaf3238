// Problems and tensor descriptors as cache keys: pinned hash arithmetic,
// which values take part in the identity, and the comparison order.
#include <Sorrel/Comparison.hpp>
#include <Sorrel/ContractionProblem_Detail.hpp>
#include <Sorrel/TensorDescriptor_Detail.hpp>
#include <SorrelHost/debug_test_control.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using quillon::DataType;
using SorrelLite::ContractionProblemGemm;
using SorrelLite::ScalarValue;
using SorrelLite::TensorDescriptor;

namespace
{
using Compare = SorrelLite::Comparison<ContractionProblemGemm, ContractionProblemGemm>;

size_t hashOf(const ContractionProblemGemm& p)
{
    return std::hash<ContractionProblemGemm>{}(p);
}

ContractionProblemGemm fp8Problem(double beta = 1.0)
{
    return ContractionProblemGemm::GEMM_Strides(true, false,
                                                DataType::Float8, DataType::Float8,
                                                DataType::BFloat16, DataType::BFloat16,
                                                64, 64, 128, 1,
                                                128, 8192, 128, 8192,
                                                64, 4096, 64, 4096,
                                                beta);
}

struct Tweak
{
    const char*                                 what;
    std::function<void(ContractionProblemGemm&)> apply;
};
} // namespace

TEST(HostUnitProblemIdentity, smoke_HashArithmeticIsPinned)
{
    using namespace SorrelLite;
    EXPECT_EQ(combine_hashes(1, 0), 0x9b9773e99e3779baULL);
    EXPECT_EQ(hash_combine_iter(std::vector<size_t>{}), 0u);
    EXPECT_EQ(hash_combine_iter(std::vector<size_t>{5}), 0x9b9773e99e3779beULL);
    EXPECT_EQ(std::hash<TensorDescriptor>{}(TensorDescriptor("", DataType::Float, {})), 0x33cd38a20d94bfdeULL);
    // The last value seeds, the first is mixed in last.
    EXPECT_EQ(hash_combine(size_t{1}, size_t{2}, size_t{3}), combine_hashes(1, combine_hashes(2, 3)));
    EXPECT_EQ(combine_hashes(1, 2, 3), combine_hashes(1, combine_hashes(2, 3)));
    // Signed values sign-extend, unsigned ones zero-extend.
    EXPECT_EQ(hash_combine(int16_t{-1}), ~size_t{0});
    EXPECT_EQ(hash_combine(DataType::None), 25u);
    EXPECT_EQ(hash_combine(uint32_t{0xffffffff}), 0xffffffffu);
    EXPECT_EQ(hash_combine(true), 1u);
}

TEST(HostUnitProblemIdentity, smoke_EqualArgumentsGiveEqualProblems)
{
    const ContractionProblemGemm a = fp8Problem();
    const ContractionProblemGemm b = fp8Problem();
    EXPECT_EQ(Compare::compare(a, b), 0);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(a > b);
    EXPECT_EQ(hashOf(a), hashOf(b));

    const auto gemm = [] { return ContractionProblemGemm::GEMM(false, true, 8, 4, 2, 8, 4, 8, 1.0, false, 3); };
    EXPECT_TRUE(gemm() == gemm());
    EXPECT_EQ(hashOf(gemm()), hashOf(gemm()));
}

TEST(HostUnitProblemIdentity, smoke_ValuesOutsideTheIdentityAreIgnored)
{
    const Tweak tweaks[] = {
        {"beta 2.0 against 1.0", [](ContractionProblemGemm& p) { p = fp8Problem(2.0); }},
        {"beta NaN against 1.0", [](ContractionProblemGemm& p) { p = fp8Problem(std::nan("")); }},
        {"packed A scales", [](ContractionProblemGemm& p) { p.setCustomKernelMXScaleAIsPacked(true); }},
        {"packed B scales", [](ContractionProblemGemm& p) { p.setCustomKernelMXScaleBIsPacked(true); }},
        {"grouped-GEMM workspace", [](ContractionProblemGemm& p) { p.setWorkspaceSizeGroupedGemm(4096); }},
        {"device user arguments", [](ContractionProblemGemm& p) { p.setUseDeviceUserArguments(true); }},
    };
    const ContractionProblemGemm base = fp8Problem();
    for(const Tweak& t : tweaks)
    {
        SCOPED_TRACE(t.what);
        ContractionProblemGemm other = fp8Problem();
        t.apply(other);
        EXPECT_EQ(Compare::compare(base, other), 0);
        EXPECT_EQ(hashOf(base), hashOf(other));
    }
    // -0.0 counts as zero.
    EXPECT_TRUE(fp8Problem(0.0) == fp8Problem(-0.0));
    EXPECT_EQ(hashOf(fp8Problem(0.0)), hashOf(fp8Problem(-0.0)));
}

TEST(HostUnitProblemIdentity, smoke_IdentityValuesSeparateProblems)
{
    const Tweak tweaks[] = {
        {"MX scale format", [](ContractionProblemGemm& p) { p.setMXScaleFormat(3); }},
        {"alpha restriction", [](ContractionProblemGemm& p) { p.setAlphaRestriction(ScalarValue::One); }},
        {"alpha vector", [](ContractionProblemGemm& p) { p.setUseScaleAlphaVec(1); }},
        {"device scalar alpha", [](ContractionProblemGemm& p) { p.parameters().setDeviceScalarAlpha(true); }},
        {"workspace", [](ContractionProblemGemm& p) { p.setWorkspaceSize(1); }},
        {"compute input A", [](ContractionProblemGemm& p) { p.setComputeInputTypeA(DataType::Half); }},
        {"compute input B", [](ContractionProblemGemm& p) { p.setComputeInputTypeB(DataType::Half); }},
        {"f32 math op", [](ContractionProblemGemm& p) { p.setF32TarnMathOp(DataType::XFloat32); }},
        {"world", [](ContractionProblemGemm& p) { p.setWorld(2); }},
        {"beta zero", [](ContractionProblemGemm& p) { p = fp8Problem(0.0); }},
        {"A strides",
         [](ContractionProblemGemm& p) { p.resetTensor(ContractionProblemGemm::A, DataType::Float8, {128, 64, 1}, {1, 256}); }},
        {"E type", [](ContractionProblemGemm& p) { p.resetTensor(ContractionProblemGemm::E, DataType::Half, {}, {}); }},
        {"bias type",
         [](ContractionProblemGemm& p) { p.resetTensor(ContractionProblemGemm::BIAS, DataType::Half, {64}, {}); }},
        {"amax type",
         [](ContractionProblemGemm& p) { p.resetTensor(ContractionProblemGemm::AMAXD, DataType::Half, {}, {}); }},
        {"MX block A", [](ContractionProblemGemm& p) { p.setMXScaleA(DataType::E8, 32, {}, false, 1); }},
        {"MX block B", [](ContractionProblemGemm& p) { p.setMXScaleB(DataType::E8, 32, {}, false, 1); }},
    };
    const ContractionProblemGemm base = fp8Problem();
    for(const Tweak& t : tweaks)
    {
        SCOPED_TRACE(t.what);
        ContractionProblemGemm other = fp8Problem();
        t.apply(other);
        const int forward = Compare::compare(base, other);
        EXPECT_NE(forward, 0);
        EXPECT_EQ(Compare::compare(other, base), -forward);
        EXPECT_FALSE(base == other);
        EXPECT_EQ(base < other, forward < 0);
        EXPECT_EQ(base > other, forward > 0);
        EXPECT_NE(hashOf(base), hashOf(other));
    }
}

TEST(HostUnitProblemIdentity, smoke_ComparisonOrder)
{
    using SorrelLite::LexicographicCompare;
    EXPECT_EQ(LexicographicCompare(std::string("gemm"), std::string("gemm_TN")), -1) << "a proper prefix first";
    EXPECT_EQ(LexicographicCompare(std::string("\x7f"), std::string("\x80")), -1) << "bytes compare unsigned";
    EXPECT_EQ(LexicographicCompare(1, 1, false, true), -1);
    EXPECT_EQ(LexicographicCompare(2, 1, false, true), 1) << "the first pair decides";
    EXPECT_EQ(LexicographicCompare(size_t{1}, ~size_t{0}), -1) << "size_t is unsigned";

    const TensorDescriptor shortT("", DataType::Float, {2});
    const TensorDescriptor longT("", DataType::Float, {2, 1});
    EXPECT_EQ((SorrelLite::Comparison<TensorDescriptor, TensorDescriptor>::compare(shortT, longT)), -1);
    const TensorDescriptor floatT("", DataType::Float, {9});
    const TensorDescriptor doubleT("", DataType::Double, {1});
    EXPECT_TRUE(floatT < doubleT) << "data type decides before sizes";
    EXPECT_TRUE(TensorDescriptor("x", DataType::Float, {3}) == TensorDescriptor("y", DataType::Float, {3}))
        << "names take no part";

    // The identity text comes first: "gemm_NN" < "gemm_TN" whatever the sizes.
    const ContractionProblemGemm nn = ContractionProblemGemm::GEMM(false, false, 64, 64, 64, 64, 64, 64, 1.0, false, 1);
    const ContractionProblemGemm tn = ContractionProblemGemm::GEMM(true, false, 4, 4, 4, 4, 4, 4, 1.0, false, 1);
    EXPECT_EQ(Compare::compare(nn, tn), -1);

    // Group 1 (world) decides before group 2 (alpha restriction).
    ContractionProblemGemm lowWorld  = fp8Problem();
    ContractionProblemGemm highWorld = fp8Problem();
    lowWorld.setAlphaRestriction(ScalarValue::NegativeOne);
    highWorld.setWorld(2);
    EXPECT_EQ(Compare::compare(lowWorld, highWorld), -1);
}

TEST(HostUnitProblemIdentity, smoke_ExperimentalSelectionEntersTheIdentity)
{
    sorrelliteTestResetDebug();
    const ContractionProblemGemm p      = fp8Problem();
    const size_t                 stored = hashOf(p);
    sorrelliteTestSetUseExperimentalSelection(1);
    const size_t mlp = hashOf(p);
    sorrelliteTestSetUseExperimentalSelection(2);
    const size_t streamK = hashOf(p);
    sorrelliteTestResetDebug();
    EXPECT_NE(stored, mlp);
    EXPECT_NE(mlp, streamK);
    EXPECT_EQ(hashOf(p), stored);
}
