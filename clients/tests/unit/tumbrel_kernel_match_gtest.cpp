// Matching generated kernels to a selected tile by name: type prefix,
// pre-swizzled scales, exact extents, stream-K and workgroup mapping.
#include "tumbrel_kernel_match.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
// Both prefixes run up to the SA token of the names below, trailing underscore included. MatchCase
// rows point at these two strings instead of copying them, so they must live as long as the table.
const std::string fp8Prefix = "QX_GEMM_TN_FP8_FP8_Half_Half_Float_";
const std::string fp4Prefix = "QX_GEMM_TN_FP4_FP4_Float_Float_Float_";

// The two names differ only in the SK token right before _WGT_. A different verdict for the same
// tile can therefore come from that marker alone.
const char* const plainFp8_16x16 = "QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_WGT_16x16x128_UR_2";
const char* const skFp8_16x16    = "QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_SK_WGT_16x16x128_UR_2";

// The values are positional: m, n, k, workgroupMapping, streamK, then two non-temporal flags. A
// field inserted into the middle of the struct would silently shift the meaning of these
// initialisers.
const TumbrelSelectedTile plainTile16x16 = {16, 16, 128, false, false, false, false};
// Workgroup mapping is on here although the SK name carries no _WGM_. The pair is still expected
// to match, because the mapping rule does not apply to stream-K tiles.
const TumbrelSelectedTile skTile16x16    = {16, 16, 128, true, true, false, false};

// One call of the matcher with its expected verdict. The reason is used for the failure trace
// alone.
struct MatchCase
{
    const char*         kernel;
    // Must not be null, since the loop dereferences it without a check.
    const std::string*  prefix;
    TumbrelSelectedTile tile;
    bool                expected;
    const char*         why;
};

// The table is a function-local static, so it is built on the first call and the returned
// reference stays valid afterwards. The prefixes it points to are defined above in the same file,
// so they are ready by then.
const std::vector<MatchCase>& matchCases()
{
    // Rejected rows mostly repeat an accepted kernel and change one property of the tile or
    // prefix. The 256x256x128 name with _WGM_, for example, is taken when workgroupMapping is true
    // and refused when it is false, with equal extents. A new rule should get such a pair, so that
    // a matcher that is too loose and one that is too strict both fail.
    static const std::vector<MatchCase> cases = {
        {"QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_SK_WGT_16x16x128_UR_2", &fp8Prefix,
         {16, 16, 128, true, true, false, false}, true, "SK kernel matches its SK tile"},
        {"QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_SK_WGT_64x32x128_UR_2", &fp8Prefix,
         {64, 32, 128, true, true, false, false}, true, "SK 64x32x128"},
        {"QX_GEMM_TN_FP4_FP4_Float_Float_Float_SA_BE8M0_32_SB_BE8M0_32_SK_WGT_16x32x128_UR_2", &fp4Prefix,
         {16, 32, 128, true, true, false, false}, true, "FP4 SK 16x32x128"},
        {"QX_GEMM_TN_FP4_FP4_Float_Float_Float_SA_BE8M0_32_SB_BE8M0_32_SK_WGT_256x192x128_UR_4", &fp4Prefix,
         {256, 192, 128, true, true, false, false}, true, "FP4 SK 256x192x128, UR_4"},
        {"QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_WGT_16x16x128_UR_2", &fp8Prefix,
         {16, 16, 128, false, false, false, false}, true, "plain kernel matches its plain tile"},
        {"QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_WGT_256x256x128_UR_2_WGM_", &fp8Prefix,
         {256, 256, 128, true, false, false, false}, true, "WGM plain kernel matches its WGM tile"},
        {"QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_WGT_16x16x128_UR_2", &fp8Prefix,
         {16, 16, 128, true, true, false, false}, false,
         "an SK tile must not take the plain kernel of the same tile"},
        {"QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_SK_WGT_16x16x128_UR_2", &fp8Prefix,
         {16, 16, 128, false, false, false, false}, false,
         "a plain tile must not take the SK kernel of the same tile"},
        {"QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_PSTA_32x8x4_PTA_32x8_SB_BE8M0_32_PSTB_32x8x4_PTB_8x32_WGT_"
         "16x16x128_UR_2",
         &fp8Prefix, {16, 16, 128, false, false, false, false}, false,
         "a pre-swizzled kernel must not match a problem whose scales are not pre-swizzled"},
        {"QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_SK_WGT_16x16x128_UR_2", &fp4Prefix,
         {16, 16, 128, true, true, false, false}, false, "the type prefix must still match"},
        {"QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_SK_WGT_64x32x128_UR_2", &fp8Prefix,
         {16, 16, 128, true, true, false, false}, false, "a different tile shape must not match"},
        {"QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_WGT_256x256x128_UR_2_WGM_", &fp8Prefix,
         {256, 256, 128, false, false, false, false}, false, "a non-WGM tile must not take a WGM kernel"},
        {"QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_WGT_16x16x128_UR_2", &fp8Prefix,
         {16, 16, 128, true, false, false, false}, false, "a WGM tile must not take a kernel without _WGM_"},
    };
    return cases;
}
} // namespace

TEST(HostUnitTumbrelKernelMatch, smoke_MatchesOnlyTheKernelDescribingThatTile)
{
    // The check in the loop is non-fatal, so one wrong row does not hide the rows after it.
    for(const MatchCase& c : matchCases())
    {
        // A failed comparison of two booleans says nothing about the row, so the trace spells out
        // kernel and tile. The non-temporal flags are left out because they are false throughout
        // this table.
        std::ostringstream trace;
        trace << c.why << "\n  kernel: " << c.kernel << "\n  tile:   " << c.tile.m << "x" << c.tile.n << "x"
              << c.tile.k << " wgm=" << (c.tile.workgroupMapping ? "true" : "false")
              << " sk=" << (c.tile.streamK ? "true" : "false");
        SCOPED_TRACE(trace.str());
        EXPECT_EQ(tumbrelKernelNameMatchesTile(c.kernel, *c.prefix, c.tile), c.expected);
    }
}

// Tries both names against both tiles. The extents are equal in the four calls, so extents alone
// cannot decide: each tile must accept one name and refuse the other.
TEST(HostUnitTumbrelKernelMatch, smoke_StreamKIsNotInterchangeableWithPlain)
{
    EXPECT_TRUE(tumbrelKernelNameMatchesTile(skFp8_16x16, fp8Prefix, skTile16x16));
    EXPECT_FALSE(tumbrelKernelNameMatchesTile(skFp8_16x16, fp8Prefix, plainTile16x16));
    EXPECT_TRUE(tumbrelKernelNameMatchesTile(plainFp8_16x16, fp8Prefix, plainTile16x16));
    EXPECT_FALSE(tumbrelKernelNameMatchesTile(plainFp8_16x16, fp8Prefix, skTile16x16));
}

TEST(HostUnitTumbrelKernelMatch, smoke_RejectsEveryPreSwizzledScaleToken)
{
    // Each name carries just one of the tokens PSTA, PTA, PSTB and PTB. The table's pre-swizzled
    // row has the four together and would still be refused if the matcher overlooked one of them;
    // here that token's own row would fail.
    const char* const oneSided[] = {
        "QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_PSTA_32x8x4_SB_BE8M0_32_WGT_16x16x128_UR_2",
        "QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_PTA_32x8_SB_BE8M0_32_WGT_16x16x128_UR_2",
        "QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_PSTB_32x8x4_WGT_16x16x128_UR_2",
        "QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_PTB_8x32_WGT_16x16x128_UR_2",
    };
    for(const char* name : oneSided)
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(tumbrelKernelNameMatchesTile(name, fp8Prefix, plainTile16x16));
    }
}

TEST(HostUnitTumbrelKernelMatch, smoke_StreamKIgnoresWorkgroupMappingOnTheTile)
{
    // The two tiles differ in the fourth value alone, workgroupMapping, and both must take the SK
    // name.
    const TumbrelSelectedTile skWithWgm = {16, 16, 128, true, true, false, false};
    const TumbrelSelectedTile skNoWgm   = {16, 16, 128, false, true, false, false};
    EXPECT_TRUE(tumbrelKernelNameMatchesTile(skFp8_16x16, fp8Prefix, skWithWgm));
    EXPECT_TRUE(tumbrelKernelNameMatchesTile(skFp8_16x16, fp8Prefix, skNoWgm));
    // Ignoring the tile's mapping does not mean ignoring the name: an SK kernel that carries _WGM_
    // is refused even by a tile with mapping on.
    const std::string skPlusWgm = std::string(skFp8_16x16) + "_WGM_";
    EXPECT_FALSE(tumbrelKernelNameMatchesTile(skPlusWgm, fp8Prefix, skWithWgm));
}

TEST(HostUnitTumbrelKernelMatch, smoke_NearMissExtentsDoNotMatch)
{
    // The text 216x16x128 contains 16x16x128 from its second digit on, so a bare substring search
    // would accept it. The extents must be anchored on the left.
    const char* const widerM = "QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_WGT_216x16x128_UR_2";
    // Here 16x16x128 is followed by one more digit, which a search without an anchor on the right
    // would miss.
    const char* const widerK = "QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_WGT_16x16x1280_UR_2";
    EXPECT_FALSE(tumbrelKernelNameMatchesTile(widerM, fp8Prefix, plainTile16x16));
    EXPECT_FALSE(tumbrelKernelNameMatchesTile(widerK, fp8Prefix, plainTile16x16));
}

// Rules the name table above does not reach: where the prefix and the
// stream-K marker may stand, empty names, and the unread non-temporal flags.
TEST(HostUnitTumbrelKernelMatchRules, smoke_PrefixAndMarkerPlacement)
{
    // Equals plainTile16x16 except for the last two flags, so the row that uses it shows that
    // these do not change the verdict.
    const TumbrelSelectedTile plainNonTemporal = {16, 16, 128, false, false, true, true};
    struct Case
    {
        const char*         why;
        std::string         kernel;
        std::string         prefix;
        TumbrelSelectedTile tile;
        bool                expected;
    };
    // The inner prefix FP8_FP8_Half starts at offset 11 of the name, so the prefix rule is a
    // search and not a test of the beginning. The marker rows show a contrast: SK counts only
    // directly before _WGT_, while _WGM_ is accepted even ahead of the SA token.
    const Case cases[] = {
        {"an empty prefix skips the prefix rule", plainFp8_16x16, "", plainTile16x16, true},
        {"the prefix may stand inside the name", plainFp8_16x16, "FP8_FP8_Half", plainTile16x16, true},
        {"an empty name has no tile token", "", "", plainTile16x16, false},
        {"SK away from the tile token is no stream-K marker",
         "QX_GEMM_TN_FP8_FP8_Half_Half_Float_SK_SA_BE8M0_32_SB_BE8M0_32_WGT_16x16x128_UR_2", fp8Prefix,
         plainTile16x16, true},
        {"the tile token needs _UR_ right after K",
         "QX_GEMM_TN_FP8_FP8_Half_Half_Float_SA_BE8M0_32_SB_BE8M0_32_WGT_16x16x128_2", fp8Prefix,
         plainTile16x16, false},
        {"_WGM_ counts anywhere in the name",
         "QX_GEMM_TN_FP8_FP8_Half_Half_Float_WGM_SA_BE8M0_32_SB_BE8M0_32_WGT_16x16x128_UR_2", fp8Prefix,
         {16, 16, 128, true, false, false, false}, true},
        {"non-temporal flags are not read", plainFp8_16x16, fp8Prefix, plainNonTemporal, true},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(tumbrelKernelNameMatchesTile(c.kernel, c.prefix, c.tile), c.expected);
    }
}
