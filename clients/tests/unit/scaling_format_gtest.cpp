// Scaling-format helpers against a registry of every enumerator, a sweep of
// the unregistered values for the defaults, and the scale-buffer rounding.
#include "zelkovate_datatype2string.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace
{
using F = zelkovate_scaling_format;

// Checks the scaling-format helpers against one table of expected answers and the scale-buffer
// size against worked shapes. The table serves two tests: one compares every row with the helpers,
// the other takes from it which integer values to skip and how far to sweep, and expects plain
// defaults from the rest. An enumerator that a helper treats specially therefore fails the sweep
// until it has a row. The size tests use their own shapes and need no table row.
struct ScalingFormatExpectation
{
    const char*              name;
    zelkovate_scaling_format format;
    int                      scale_type; // a kelDataType value
    bool                     block_scaling;
    // It is 1, not 0, for a format without block scaling, which is also the default the sweep
    // expects.
    int                      block_size;
    // Zero marks a format outside the W4A16 group. The expected answer of isW4A16Scaling is
    // derived from this field, so it has no column that could disagree.
    int                      w4a16_group_size;
    bool                     w4a16_zero_point;
};

// The expected size is the product of the padded scale rows and padded scale columns, and 0 as
// soon as one data extent is 0.
struct ScaleBufferSizeCase
{
    const char*              what;
    zelkovate_scaling_format format;
    int64_t                  data_row;
    int64_t                  data_col;
    size_t                   expected;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// and the elements reached through it stay valid.
const std::vector<ScalingFormatExpectation>& known_scaling_formats()
{
    // The W4A16 rows expect the same scale type, block flag and block size as "none", so their
    // last two columns are what tells them apart. The two EXT formats with UE8M0 scales expect
    // exactly what Block_32_UE8M0 does.
    static const std::vector<ScalingFormatExpectation> formats = {
        {"none", F::none, KEL_R_8F_UE8M0, false, 1, 0, false},
        {"Scalar", F::Scalar, KEL_R_8F_UE8M0, false, 1, 0, false},
        {"Vector", F::Vector, KEL_R_8F_UE8M0, false, 1, 0, false},
        {"Block_32_UE8M0", F::Block_32_UE8M0, KEL_R_8F_UE8M0, true, 32, 0, false},
        {"Block_16_UE8M0", F::Block_16_UE8M0, KEL_R_8F_UE8M0, true, 16, 0, false},
        {"Block_32_UE4M3", F::Block_32_UE4M3, KEL_R_8F_E4M3, true, 32, 0, false},
        {"Block_16_UE4M3", F::Block_16_UE4M3, KEL_R_8F_E4M3, true, 16, 0, false},
        {"Block_32_UE5M3", F::Block_32_UE5M3, KEL_R_8F_E5M3_EXT, true, 32, 0, false},
        {"Block_16_UE5M3", F::Block_16_UE5M3, KEL_R_8F_E5M3_EXT, true, 16, 0, false},
        {"Block_32_UE8M0_32_8_EXT", F::Block_32_UE8M0_32_8_EXT, KEL_R_8F_UE8M0, true, 32, 0, false},
        {"Block_32_BF16", F::Block_32_BF16, KEL_R_8F_UE8M0, false, 1, 32, false},
        {"Block_64_BF16", F::Block_64_BF16, KEL_R_8F_UE8M0, false, 1, 64, false},
        {"Block_128_BF16", F::Block_128_BF16, KEL_R_8F_UE8M0, false, 1, 128, false},
        {"Block_32_BF16_ZP", F::Block_32_BF16_ZP, KEL_R_8F_UE8M0, false, 1, 32, true},
        {"Block_64_BF16_ZP", F::Block_64_BF16_ZP, KEL_R_8F_UE8M0, false, 1, 64, true},
        {"Block_128_BF16_ZP", F::Block_128_BF16_ZP, KEL_R_8F_UE8M0, false, 1, 128, true},
        {"Block_32_F16", F::Block_32_F16, KEL_R_8F_UE8M0, false, 1, 32, false},
        {"Block_64_F16", F::Block_64_F16, KEL_R_8F_UE8M0, false, 1, 64, false},
        {"Block_128_F16", F::Block_128_F16, KEL_R_8F_UE8M0, false, 1, 128, false},
        {"Block_32_F16_ZP", F::Block_32_F16_ZP, KEL_R_8F_UE8M0, false, 1, 32, true},
        {"Block_64_F16_ZP", F::Block_64_F16_ZP, KEL_R_8F_UE8M0, false, 1, 64, true},
        {"Block_128_F16_ZP", F::Block_128_F16_ZP, KEL_R_8F_UE8M0, false, 1, 128, true},
        {"Block_32_UE8M0_128_4_EXT", F::Block_32_UE8M0_128_4_EXT, KEL_R_8F_UE8M0, true, 32, 0, false},
    };
    return formats;
}

// Compares integers, so that the sweep can ask about values that have no enumerator.
bool is_registered_format(int value)
{
    const auto& formats = known_scaling_formats();
    return std::any_of(formats.begin(), formats.end(),
                       [value](const ScalingFormatExpectation& e) { return static_cast<int>(e.format) == value; });
}

// Past the largest registered value, so a new enumerator just above the
// last one is swept too.
int scaling_sweep_max()
{
    int largest = 0;
    for(const ScalingFormatExpectation& e : known_scaling_formats())
        largest = std::max(largest, static_cast<int>(e.format));
    // The caller's loop includes this value. With a largest row value of 22, the sweep would cover
    // 0 to 86; an enumerator more than 64 above the largest row would stay unseen.
    return largest + 64;
}
} // namespace

// Uses EXPECT throughout and puts the format's name in each message, so that one run reports every
// wrong helper for every row.
TEST(HostUnitScalingFormat, smoke_RegisteredFormatsMapAsExpected)
{
    for(const ScalingFormatExpectation& e : known_scaling_formats())
    {
        EXPECT_EQ(static_cast<int>(scaleDataType(e.format)), e.scale_type) << "scaleDataType(" << e.name << ")";
        EXPECT_EQ(isBlockScaling(e.format), e.block_scaling) << "isBlockScaling(" << e.name << ")";
        EXPECT_EQ(blockSize(e.format), e.block_size) << "blockSize(" << e.name << ")";
        EXPECT_EQ(w4a16GroupSize(e.format), e.w4a16_group_size) << "w4a16GroupSize(" << e.name << ")";
        EXPECT_EQ(isW4A16Scaling(e.format), e.w4a16_group_size != 0) << "isW4A16Scaling(" << e.name << ")";
        EXPECT_EQ(isW4A16ZeroPoint(e.format), e.w4a16_zero_point) << "isW4A16ZeroPoint(" << e.name << ")";
    }
}

// Detects a missing row by behaviour, since C++ offers no list of enumerators to walk. A new
// enumerator for which all the helpers return their defaults passes unnoticed; one with, say, a
// block size of 32 fails here, and the message tells where to add it.
TEST(HostUnitScalingFormat, smoke_EveryEnumeratorIsRegistered)
{
    const char* const notRegistered
        = " is not registered in known_scaling_formats(). Add it there so the mapping helpers are covered.";
    const int last = scaling_sweep_max();
    for(int value = 0; value <= last; value++)
    {
        if(is_registered_format(value))
            continue;
        const auto s = static_cast<zelkovate_scaling_format>(value);
        EXPECT_FALSE(isBlockScaling(s)) << "zelkovate_scaling_format value " << value << notRegistered;
        EXPECT_EQ(blockSize(s), 1) << "zelkovate_scaling_format value " << value << notRegistered;
        EXPECT_EQ(static_cast<int>(scaleDataType(s)), static_cast<int>(KEL_R_8F_UE8M0))
            << "zelkovate_scaling_format value " << value << notRegistered;
        EXPECT_EQ(w4a16GroupSize(s), 0) << "zelkovate_scaling_format value " << value;
        EXPECT_FALSE(isW4A16Scaling(s)) << "zelkovate_scaling_format value " << value;
        EXPECT_FALSE(isW4A16ZeroPoint(s)) << "zelkovate_scaling_format value " << value;
    }
}

// Data rows are divided by the block size, rounding up, and then padded to a multiple of 8;
// columns are padded to a multiple of 32. Each baseline fills its padding exactly, so that one
// more row or column has to double the size.
TEST(HostUnitScalingFormat, smoke_ScaleBufferSizePadsRowsAndColumns)
{
    // For block size 32, 256 rows give 8 scale rows, and 8 * 32 = 256. With 257 rows there are 9,
    // padded to 16, so 16 * 32 = 512. With 33 columns the padding goes to 64, so 8 * 64 = 512.
    const std::vector<ScaleBufferSizeCase> cases = {
        {"bs=32 baseline", F::Block_32_UE8M0, 256, 32, 256},
        {"bs=32 one data row past 8 scale rows", F::Block_32_UE8M0, 257, 32, 512},
        {"one data col past 32 scale cols", F::Block_32_UE8M0, 256, 33, 512},
        {"bs=16 baseline", F::Block_16_UE8M0, 128, 32, 256},
        {"bs=16 one data row past 8 scale rows", F::Block_16_UE8M0, 129, 32, 512},
        {"bs=1 baseline", F::none, 8, 32, 256},
        {"bs=1 one data row past 8 scale rows", F::none, 9, 32, 512},
        {"minimum non-empty", F::Block_32_UE8M0, 1, 1, 256},
        {"zero rows", F::Block_32_UE8M0, 0, 64, 0},
        {"zero cols", F::Block_32_UE8M0, 64, 0, 0},
        {"zero both", F::Block_32_UE8M0, 0, 0, 0},
    };
    for(const ScaleBufferSizeCase& c : cases)
        EXPECT_EQ(scaleBufferSize(c.data_row, c.data_col, c.format), c.expected)
            << c.what << ": scaleBufferSize(" << c.data_row << ", " << c.data_col << ", ...)";
}

// Pins equality of the two formats alone; the absolute sizes of the plain one are pinned by the
// test above. The shapes lie on both sides of the rounding steps: 256 and 257 rows, 32 and 33
// columns.
TEST(HostUnitScalingFormat, smoke_PreSwizzledExtMatchesPlainBlock32)
{
    for(int64_t rows : {1, 31, 32, 256, 257, 1024})
        for(int64_t cols : {1, 32, 33, 512})
            EXPECT_EQ(scaleBufferSize(rows, cols, F::Block_32_UE8M0_32_8_EXT),
                      scaleBufferSize(rows, cols, F::Block_32_UE8M0))
                << "rows=" << rows << " cols=" << cols;
}

// A negative extent would wrap into a huge buffer size.
TEST(HostUnitScalingFormatInput, smoke_NegativeDimensionsAreRejected)
{
    // Either extent alone must be refused, and so must both together, where the product of -100
    // and -5 would look like a valid positive size.
    const std::pair<int64_t, int64_t> shapes[] = {{-1, 32}, {32, -1}, {-100, -5}};
    for(const auto& [rows, cols] : shapes)
    {
        try
        {
            scaleBufferSize(rows, cols, F::Block_32_UE8M0);
            // Reached when nothing was thrown. Without it, a call that returned normally would let
            // the case pass.
            ADD_FAILURE() << "no exception for rows=" << rows << " cols=" << cols;
        }
        catch(const std::invalid_argument& e)
        {
            // The message has to give both extents, even when one of them is valid.
            EXPECT_EQ(std::string(e.what()), "scaleBufferSize needs non-negative dimensions; got rows="
                                                 + std::to_string(rows) + " cols=" + std::to_string(cols));
        }
    }
}
