// Problems and tensor descriptors as cache keys: pinned hash arithmetic,
// the whole hash of one problem, which values take part in the identity,
// and the comparison order.
#include <Sorrel/Comparison.hpp>
#include <Sorrel/ContractionProblem_Detail.hpp>
#include <Sorrel/TensorDescriptor_Detail.hpp>
#include <SorrelHost/debug_test_control.hpp>
#include "problem_test_access.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

using quillon::DataType;
using SorrelLite::ActivationType;
using SorrelLite::ContractionProblemGemm;
using SorrelLite::FusedA2A;
using SorrelLite::KernelLanguage;
using SorrelLite::PerformanceMetric;
using SorrelLite::ScalarValue;
using SorrelLite::TensorDescriptor;
using X = SorrelLite::ContractionProblemTestAccess;

namespace
{
using Compare = SorrelLite::Comparison<ContractionProblemGemm, ContractionProblemGemm>;

// Goes through std::hash, the same specialisation an unordered container would use for these keys.
size_t hashOf(const ContractionProblemGemm& p)
{
    return std::hash<ContractionProblemGemm>{}(p);
}

// The common base of the identity tests: A transposed, M 64, N 64, K 128, one batch, tightly
// packed. A is therefore {128, 64, 1} with strides {1, 128, 8192}. Beta is a parameter because the
// factory takes it and some tests need a zero.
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
    // Shown by SCOPED_TRACE, so a failure inside the loop names the row that caused it.
    const char*                                 what;
    // Receives a fresh base problem and may change one value or assign a whole new problem, as the
    // beta rows do.
    std::function<void(ContractionProblemGemm&)> apply;
};

// A new element type for one slot, its sizes and strides kept.
void retype(ContractionProblemGemm& p, int slot, DataType type)
{
    // The lists are copied first because resetTensor replaces the descriptor they are read from.
    const std::vector<size_t> sizes = p.tensors()[slot].sizes(), strides = p.tensors()[slot].strides();
    p.resetTensor(slot, type, sizes, strides);
}

// The hash rule restated on its own. mix folds one value into a running
// seed; a list of values is seeded with its last one and the others are
// mixed in from the back; a range is folded front to back from 0.
uint64_t mix(uint64_t value, uint64_t seed)
{
    // Unsigned arithmetic wraps, which is part of the rule. With seed 0 the shifts vanish, so
    // mix(5, 0) is the constant plus 5, ending in be. The two arguments are not interchangeable.
    return seed ^ (value + 0x9b9773e99e3779b9ULL + (seed << 6) + (seed >> 2));
}

// Needs at least one value, since the last one is read before the loop. For three values the
// result is mix(a, mix(b, c)), and a single value comes back unmixed.
uint64_t list(std::initializer_list<uint64_t> values)
{
    const uint64_t* it   = values.end();
    uint64_t        seed = *--it;
    while(it != values.begin())
        seed = mix(*--it, seed);
    return seed;
}

// An empty range gives 0. A range of one value is still mixed, so range({5}) is mix(5, 0) where
// list({5}) is plain 5.
uint64_t range(std::initializer_list<uint64_t> values)
{
    uint64_t seed = 0;
    for(uint64_t v : values)
        seed = mix(v, seed);
    return seed;
}

// The standard leaves the value of a string hash to the library, so it is computed at run time and
// not written down as a number.
uint64_t text(const std::string& s)
{
    return std::hash<std::string>{}(s);
}

// The folded strides are the seed, then the folded sizes and last the type are mixed in. The
// descriptor's name is not part of it.
uint64_t descriptor(uint64_t type, std::initializer_list<uint64_t> sizes, std::initializer_list<uint64_t> strides)
{
    return list({type, range(sizes), range(strides)});
}

// A problem whose identity values are all set by hand, none left at the
// value a bare problem starts with.
ContractionProblemGemm everyIdentityValueSet()
{
    using P                  = ContractionProblemGemm;
    // Any beta other than zero would do: the hash takes just the answer to whether beta is zero,
    // which is 0 in the second group.
    ContractionProblemGemm p = fp8Problem(2.0);
    p.*X::identityText       = "gemm_identity";
    // Leading dimensions exceed the extents for A, B, D and E, so sizes and strides do not imply
    // each other. The batch strides follow from them, as in 136*64 = 8704.
    p.resetTensor(P::A, DataType::Float8, {128, 64, 2}, {1, 136, 8704});
    p.resetTensor(P::B, DataType::BFloat8, {64, 32, 2}, {1, 72, 2304});
    p.resetTensor(P::C, DataType::Half, {128, 32, 2}, {1, 128, 4096});
    p.resetTensor(P::D, DataType::BFloat16, {128, 32, 2}, {1, 144, 4608});
    p.resetTensor(P::E, DataType::Float, {128, 32}, {1, 160});
    p.setComputeInputTypeA(DataType::Float8_fnuz);
    p.setComputeInputTypeB(DataType::BFloat8_fnuz);
    // Assignments through a pointer to member write the field directly, without going through a
    // setter. The values must match the numbers listed in the full-hash test; changing one here
    // means changing it there.
    p.*X::highPrecisionAccumulate = true;
    p.*X::kernelLanguage          = KernelLanguage::Source;
    p.*X::deterministicMode       = true;
    p.setWorkspaceSize(1 << 20);
    p.*X::stridedBatched        = true;
    p.*X::groupedGemm           = true;
    p.*X::performanceMetric     = PerformanceMetric::DeviceEfficiency;
    // A cast from a plain number, since the expected hash lists 7 and does not depend on an
    // enumerator's name.
    p.*X::activationType        = ActivationType(7);
    p.*X::activationComputeType = DataType::Half;
    p.*X::activationNoGuard     = true;
    p.*X::useGradient           = true;
    p.*X::useBias               = 3;
    p.*X::biasSrc               = P::B;
    p.*X::useE                  = true;
    p.*X::useGateResidual       = true;
    p.*X::useScaleAB            = "vector";
    p.*X::useScaleCD            = true;
    p.setUseScaleAlphaVec(2);
    p.*X::outputAmaxD = true;
    p.*X::outputPeerD = true;
    p.setF32TarnMathOp(DataType::XFloat32);
    p.*X::swizzleTensorA = true;
    p.*X::swizzleTensorB = true;
    p.setMXScaleFormat(3);
    p.*X::fusedA2A       = FusedA2A::A2AGemm;
    // Negative on purpose: the expected hash holds uint64_t(-5), so the extent must be
    // sign-extended to 64 bits.
    p.*X::fusedA2AExtent = -5;
    p.setWorld(4);
    // Comes after A and B have their final shapes, as the scale layout is worked out from the
    // operand. The layout itself is not among the hashed values; the block sizes and the scale
    // type are.
    p.setMXScaleA(DataType::E8, 32, {}, false, 1);
    // The free block of -1 enters the hash as all ones, ~uint64_t(0), which would differ if it
    // were widened from 32 unsigned bits.
    p.setMXScaleB(DataType::E5M3, 16, {}, false, -1);
    p.parameters().*X::smCountTarget             = 96;
    p.parameters().*X::streamKTileSchedulingMode = 2;
    p.parameters().*X::uniformSummationOrder     = 1;

    // The values from here on belong to the second hash group. Of the bias and amax tensors the
    // element type alone is hashed, so their sizes could change without moving the result.
    p.resetTensor(P::BIAS, DataType::Float6, {128}, {1});
    p.parameters().*X::activationEnum = ActivationType(9);
    p.resetTensor(P::AMAXD, DataType::Double, {1}, {1});
    p.setAlphaRestriction(ScalarValue::NegativeOne);
    p.parameters().*X::gsu            = 4;
    p.parameters().*X::fallbackStatus = true;
    p.*X::scaleBlockSizeA             = 128;
    p.*X::scaleZeroPointA             = true;
    p.*X::int4EncodingA               = P::Int4Encoding::UnsignedBias8;
    // The last value of the second group, and so the seed that its other values are mixed into.
    p.parameters().setDeviceScalarAlpha(true);
    return p;
}
} // namespace

// Expected values are written as literals where possible, so a change to the arithmetic shows up
// even if the library stays consistent with itself.
TEST(HostUnitProblemIdentity, smoke_HashArithmeticIsPinned)
{
    using namespace SorrelLite;
    // With seed 0 both shifts give 0, which leaves the constant plus 1: ...79b9 becomes ...79ba.
    EXPECT_EQ(combine_hashes(1, 0), 0x9b9773e99e3779baULL);
    // No element means no mixing, so the starting seed of 0 is returned.
    EXPECT_EQ(hash_combine_iter(std::vector<size_t>{}), 0u);
    EXPECT_EQ(hash_combine_iter(std::vector<size_t>{5}), 0x9b9773e99e3779beULL);
    // Type Float is 0 and both empty lists fold to 0. The strides' 0 seeds, mixing in the sizes' 0
    // gives the constant, and mixing in the type's 0 gives the pinned value.
    EXPECT_EQ(std::hash<TensorDescriptor>{}(TensorDescriptor("", DataType::Float, {})), 0x33cd38a20d94bfdeULL);
    // The last value seeds, the first is mixed in last.
    EXPECT_EQ(hash_combine(size_t{1}, size_t{2}, size_t{3}), combine_hashes(1, combine_hashes(2, 3)));
    EXPECT_EQ(combine_hashes(1, 2, 3), combine_hashes(1, combine_hashes(2, 3)));
    // Signed values sign-extend, unsigned ones zero-extend.
    EXPECT_EQ(hash_combine(int16_t{-1}), ~size_t{0});
    // A single value is its own hash, with no constant added, so this shows the enum's numeric
    // code directly.
    EXPECT_EQ(hash_combine(DataType::None), 25u);
    EXPECT_EQ(hash_combine(uint32_t{0xffffffff}), 0xffffffffu);
    EXPECT_EQ(hash_combine(true), 1u);
}

// The whole hash of one problem, every identity value set, worked out by
// the restated rule from the values set above: quillon::DataType codes
// Float 0, Double 1, Half 4, BFloat16 7, XFloat32 10, Float8_fnuz 11,
// BFloat8_fnuz 12, Float8 15, BFloat8 16, Float6 19, E8 22, E5M3 23.
TEST(HostUnitProblemIdentity, smoke_FullHashIsPinned)
{
    // The metric is hashed through the experimental override, so a switch left on would replace
    // the 2 expected for DeviceEfficiency.
    sorrelliteTestResetDebug();
    // The order is part of the rule, because each value is mixed into the fold of those after it.
    // Swapping two entries or inserting one changes the result for all problems, so a new identity
    // value needs its place both here and in the library.
    const uint64_t group1 = list({
        text("gemm_identity"),
        descriptor(15, {128, 64, 2}, {1, 136, 8704}), // A
        descriptor(16, {64, 32, 2}, {1, 72, 2304}), // B
        descriptor(4, {128, 32, 2}, {1, 128, 4096}), // C
        descriptor(7, {128, 32, 2}, {1, 144, 4608}), // D
        descriptor(0, {128, 32}, {1, 160}), // E
        11, 12, // compute-input types of A and B
        1, 2, 1, // high-precision accumulate, kernel language Source, deterministic mode
        1 << 20, // workspace
        1, 1, // strided batched, grouped GEMM
        2, // performance metric DeviceEfficiency
        7, 4, // activation type, its compute type
        1, 1, // activation without guard, gradient
        3, 1, // bias use, bias source B
        1, 1, // E, gate residual
        text("vector"), 1, 2, // scales of A and B, of C and D, alpha vector
        1, 1, // amax of D, peer D
        10, // f32 math op
        1, 1, // swizzled A and B
        3, 2, uint64_t(-5), 4, // MX scale format, fused A2A A2AGemm, its extent, world
        32, 16, 1, ~uint64_t(0), // MX blocks of A and B, free-dimension blocks (B's -1 sign-extended)
        22, 23, // MX types of A and B
        96, 2, 1, // SM count target, stream-K mode, summation order
    });
    // Beta enters as a flag: 2.0 is not zero, so the entry is 0. The bias and amax entries are
    // bare type codes, 19 for Float6 and 1 for Double, where the first group takes whole
    // descriptors.
    const uint64_t group2 = list({
        19, 9, 1, // bias type, launch activation, amax type
        0, 2, // beta is zero, alpha restriction NegativeOne
        4, 1, // GSU, fallback status
        128, 1, 1, // scale block size, zero point and int4 encoding of A
        1, // device scalar alpha
    });
    // Each group is folded by itself, then the second serves as the seed for the first, the same
    // as list({group1, group2}).
    EXPECT_EQ(hashOf(everyIdentityValueSet()), mix(group1, group2));
}

// A hash container needs equal keys to have equal hashes, so the comparison, the operators and the
// hash are checked on the same pair.
TEST(HostUnitProblemIdentity, smoke_EqualArgumentsGiveEqualProblems)
{
    const ContractionProblemGemm a = fp8Problem();
    const ContractionProblemGemm b = fp8Problem();
    EXPECT_EQ(Compare::compare(a, b), 0);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(a > b);
    EXPECT_EQ(hashOf(a), hashOf(b));

    // Each call builds a new problem, so the two sides are separate objects from the other
    // factory, with B transposed and three batches.
    const auto gemm = [] { return ContractionProblemGemm::GEMM(false, true, 8, 4, 2, 8, 4, 8, 1.0, false, 3); };
    EXPECT_TRUE(gemm() == gemm());
    EXPECT_EQ(hashOf(gemm()), hashOf(gemm()));
}

TEST(HostUnitProblemIdentity, smoke_ValuesOutsideTheIdentityAreIgnored)
{
    // Each row changes one value a cached entry does not depend on, so two such problems must land
    // on the same key. NaN is not equal to zero and therefore counts like 1.0.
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
        // Built anew for each row, so a change made by one tweak cannot carry over into the next.
        ContractionProblemGemm other = fp8Problem();
        t.apply(other);
        EXPECT_EQ(Compare::compare(base, other), 0);
        EXPECT_EQ(hashOf(base), hashOf(other));
    }
    // -0.0 counts as zero.
    EXPECT_TRUE(fp8Problem(0.0) == fp8Problem(-0.0));
    // IEEE comparison treats -0.0 and 0.0 as equal. Hashing the bits of beta would tell them apart
    // and break the match with operator==.
    EXPECT_EQ(hashOf(fp8Problem(0.0)), hashOf(fp8Problem(-0.0)));
}

TEST(HostUnitProblemIdentity, smoke_IdentityValuesSeparateProblems)
{
    // Most rows change a single value, but setters may touch more: setMXScaleA sets the block, the
    // free block and the scale type together. The rows marked "alone" write those fields one by
    // one, so each is shown to count by itself. A value added to the identity needs a row here.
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
        // Every other identity value alone.
        {"identity text", [](ContractionProblemGemm& p) { p.*X::identityText = "gemm_NNx"; }},
        {"B type", [](ContractionProblemGemm& p) { retype(p, ContractionProblemGemm::B, DataType::Half); }},
        {"C type", [](ContractionProblemGemm& p) { retype(p, ContractionProblemGemm::C, DataType::Half); }},
        {"D type", [](ContractionProblemGemm& p) { retype(p, ContractionProblemGemm::D, DataType::Half); }},
        {"high-precision accumulate", [](ContractionProblemGemm& p) { p.*X::highPrecisionAccumulate = true; }},
        {"kernel language", [](ContractionProblemGemm& p) { p.*X::kernelLanguage = KernelLanguage::Assembly; }},
        {"deterministic mode", [](ContractionProblemGemm& p) { p.*X::deterministicMode = true; }},
        {"strided batched", [](ContractionProblemGemm& p) { p.*X::stridedBatched = false; }},
        {"grouped GEMM", [](ContractionProblemGemm& p) { p.*X::groupedGemm = true; }},
        {"performance metric",
         [](ContractionProblemGemm& p) { p.*X::performanceMetric = PerformanceMetric::CUEfficiency; }},
        {"activation type", [](ContractionProblemGemm& p) { p.*X::activationType = ActivationType(1); }},
        {"activation compute type", [](ContractionProblemGemm& p) { p.*X::activationComputeType = DataType::Half; }},
        {"activation without guard", [](ContractionProblemGemm& p) { p.*X::activationNoGuard = true; }},
        {"gradient", [](ContractionProblemGemm& p) { p.*X::useGradient = true; }},
        {"bias use", [](ContractionProblemGemm& p) { p.*X::useBias = 1; }},
        {"bias source", [](ContractionProblemGemm& p) { p.*X::biasSrc = ContractionProblemGemm::A; }},
        {"E used", [](ContractionProblemGemm& p) { p.*X::useE = true; }},
        {"gate residual", [](ContractionProblemGemm& p) { p.*X::useGateResidual = true; }},
        {"scales of A and B", [](ContractionProblemGemm& p) { p.*X::useScaleAB = "scalar"; }},
        {"scales of C and D", [](ContractionProblemGemm& p) { p.*X::useScaleCD = true; }},
        {"amax of D", [](ContractionProblemGemm& p) { p.*X::outputAmaxD = true; }},
        {"peer D", [](ContractionProblemGemm& p) { p.*X::outputPeerD = true; }},
        {"swizzled A", [](ContractionProblemGemm& p) { p.*X::swizzleTensorA = true; }},
        {"swizzled B", [](ContractionProblemGemm& p) { p.*X::swizzleTensorB = true; }},
        {"fused A2A", [](ContractionProblemGemm& p) { p.*X::fusedA2A = FusedA2A::GemmA2A; }},
        {"fused A2A extent", [](ContractionProblemGemm& p) { p.*X::fusedA2AExtent = 8; }},
        {"MX block A alone", [](ContractionProblemGemm& p) { p.*X::mxBlockA = 32; }},
        {"MX block B alone", [](ContractionProblemGemm& p) { p.*X::mxBlockB = 32; }},
        {"MX free block A alone", [](ContractionProblemGemm& p) { p.*X::mxBlockFreeA = 1; }},
        {"MX free block B alone", [](ContractionProblemGemm& p) { p.*X::mxBlockFreeB = 1; }},
        {"MX type A alone", [](ContractionProblemGemm& p) { p.*X::mxTypeA = DataType::E8; }},
        {"MX type B alone", [](ContractionProblemGemm& p) { p.*X::mxTypeB = DataType::E8; }},
        {"SM count target", [](ContractionProblemGemm& p) { p.parameters().*X::smCountTarget = 96; }},
        {"stream-K mode", [](ContractionProblemGemm& p) { p.parameters().*X::streamKTileSchedulingMode = 1; }},
        {"summation order", [](ContractionProblemGemm& p) { p.parameters().*X::uniformSummationOrder = 0; }},
        {"launch activation", [](ContractionProblemGemm& p) { p.parameters().*X::activationEnum = ActivationType(1); }},
        {"GSU", [](ContractionProblemGemm& p) { p.parameters().*X::gsu = 2; }},
        {"fallback status", [](ContractionProblemGemm& p) { p.parameters().*X::fallbackStatus = true; }},
        {"scale block size A", [](ContractionProblemGemm& p) { p.*X::scaleBlockSizeA = 32; }},
        {"scale zero point A", [](ContractionProblemGemm& p) { p.*X::scaleZeroPointA = true; }},
        {"int4 encoding A",
         [](ContractionProblemGemm& p) { p.*X::int4EncodingA = ContractionProblemGemm::Int4Encoding::UnsignedBias8; }},
    };
    // With an experimental option on, both problems would report the same metric, and the
    // performance metric row would find no difference.
    sorrelliteTestResetDebug();
    const ContractionProblemGemm base = fp8Problem();
    for(const Tweak& t : tweaks)
    {
        SCOPED_TRACE(t.what);
        ContractionProblemGemm other = fp8Problem();
        t.apply(other);
        // The sign is kept, not just the fact of a difference, because the checks below tie the
        // reversed comparison and both ordering operators to it.
        const int forward = Compare::compare(base, other);
        EXPECT_NE(forward, 0);
        // Swapping the arguments must flip the sign. If both directions gave the same sign, an
        // ordered container could not place the keys consistently.
        EXPECT_EQ(Compare::compare(other, base), -forward);
        EXPECT_FALSE(base == other);
        EXPECT_EQ(base < other, forward < 0);
        EXPECT_EQ(base > other, forward > 0);
        // Unequal problems may share a hash in principle. This checks that these particular
        // changes reach the hash, which a value left out of it would not.
        EXPECT_NE(hashOf(base), hashOf(other));
    }
}

TEST(HostUnitProblemIdentity, smoke_ComparisonOrder)
{
    using SorrelLite::LexicographicCompare;
    // The common part is equal, so the length decides and the shorter string sorts first.
    EXPECT_EQ(LexicographicCompare(std::string("gemm"), std::string("gemm_TN")), -1) << "a proper prefix first";
    // Where char is signed, 0x80 reads as -128 and would sort before 127; taken as unsigned it is
    // 128 and sorts after.
    EXPECT_EQ(LexicographicCompare(std::string("\x7f"), std::string("\x80")), -1) << "bytes compare unsigned";
    // Arguments come in pairs, left value then right value. Here 1 and 1 tie, so the second pair,
    // false against true, gives -1.
    EXPECT_EQ(LexicographicCompare(1, 1, false, true), -1);
    EXPECT_EQ(LexicographicCompare(2, 1, false, true), 1) << "the first pair decides";
    // Read as signed, ~0 would be -1 and the result would turn to 1.
    EXPECT_EQ(LexicographicCompare(size_t{1}, ~size_t{0}), -1) << "size_t is unsigned";

    // The strides are completed to {1} and {1, 2}, so the shorter descriptor is a prefix of the
    // longer in its sizes and in its strides.
    const TensorDescriptor shortT("", DataType::Float, {2});
    const TensorDescriptor longT("", DataType::Float, {2, 1});
    EXPECT_EQ((SorrelLite::Comparison<TensorDescriptor, TensorDescriptor>::compare(shortT, longT)), -1);
    // Float has code 0 and Double code 1. The sizes 9 and 1 point the other way, so the result
    // shows which of the two is looked at first.
    const TensorDescriptor floatT("", DataType::Float, {9});
    const TensorDescriptor doubleT("", DataType::Double, {1});
    EXPECT_TRUE(floatT < doubleT) << "data type decides before sizes";
    EXPECT_TRUE(TensorDescriptor("x", DataType::Float, {3}) == TensorDescriptor("y", DataType::Float, {3}))
        << "names take no part";
    // Equal strides are given on both sides, which leaves 3 against 4 in the last extent as the
    // sole difference.
    const TensorDescriptor narrowT("", DataType::Float, {2, 3}, {1, 2});
    const TensorDescriptor wideT("", DataType::Float, {2, 4}, {1, 2});
    EXPECT_TRUE(narrowT < wideT) << "sizes decide where type and strides agree";

    // The identity text comes first: "gemm_NN" < "gemm_TN" whatever the sizes.
    const ContractionProblemGemm nn = ContractionProblemGemm::GEMM(false, false, 64, 64, 64, 64, 64, 64, 1.0, false, 1);
    // Its sizes are smaller than those of the other problem, so an order that began with the
    // descriptors would put it first and give 1 instead of -1.
    const ContractionProblemGemm tn = ContractionProblemGemm::GEMM(true, false, 4, 4, 4, 4, 4, 4, 1.0, false, 1);
    EXPECT_EQ(Compare::compare(nn, tn), -1);

    // In the comparison the three scalars after the identity text decide
    // before the operand descriptors (the hash takes them the other way).
    ContractionProblemGemm accumulates = fp8Problem();
    // The two changes pull in opposite directions. Accumulate true sorts after false and gives 1,
    // while type Half, code 4, would sort A before Float8, code 15, and give -1.
    accumulates.*X::highPrecisionAccumulate = true;
    retype(accumulates, ContractionProblemGemm::A, DataType::Half);
    EXPECT_EQ(Compare::compare(accumulates, fp8Problem()), 1);

    // Group 1 (world) decides before group 2 (alpha restriction).
    ContractionProblemGemm lowWorld  = fp8Problem();
    ContractionProblemGemm highWorld = fp8Problem();
    // The problems now differ in both groups. The unset world sorts below 2, and that settles the
    // result before the alpha restriction can matter.
    lowWorld.setAlphaRestriction(ScalarValue::NegativeOne);
    highWorld.setWorld(2);
    EXPECT_EQ(Compare::compare(lowWorld, highWorld), -1);
}

// The metric is read through the debug option both times, so one unchanged problem has a different
// key under each option. Keys made under one option would not be found under another.
TEST(HostUnitProblemIdentity, smoke_ExperimentalSelectionEntersTheIdentity)
{
    sorrelliteTestResetDebug();
    const ContractionProblemGemm p      = fp8Problem();
    // Taken with the switches off, this is the hash of the stored metric and the value the last
    // check returns to.
    const size_t                 stored = hashOf(p);
    sorrelliteTestSetUseExperimentalSelection(1);
    const size_t mlp = hashOf(p);
    sorrelliteTestSetUseExperimentalSelection(2);
    const size_t streamK = hashOf(p);
    // This suite has no fixture to clean up, so the reset here also protects the tests that run
    // afterwards. It must come before the last check, which hashes again.
    sorrelliteTestResetDebug();
    EXPECT_NE(stored, mlp);
    EXPECT_NE(mlp, streamK);
    // Shows that the problem keeps no trace of the earlier options: the hash is worked out from
    // the current setting and not remembered.
    EXPECT_EQ(hashOf(p), stored);
}
