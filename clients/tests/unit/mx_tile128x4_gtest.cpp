// The MX 128x4 tile layouts: every offset formula, both re-layouts as
// permutations, and the shape and size rules.
#include "mx_tile128x4.hpp"
#include "zelkovate_datatype2string.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

using namespace mx_tile128x4;

namespace
{
// The data layout worked out from element indices, independently of the
// header's group-index arithmetic.
size_t expectedLowOffset(size_t r, size_t k, size_t K)
{
    // Tiles cover 256 rows by 128 K elements and are numbered along K first, with K / 128 tiles in
    // a row block.
    const size_t tile = (r / 256) * (K / 128) + k / 128;
    // The slot within a tile runs fastest over 16 rows, then over the four 32-element groups, then
    // over the 16 bands of 16 rows, giving 16 * 4 * 16 = 1024 slots.
    const size_t o    = (r % 16) + 16 * ((k / 32) % 4) + 64 * ((r / 16) % 16);
    // A tile takes 24576 bytes and a low part 16. For r = 16, k = 0 the slot is 64, so the offset
    // is 64 * 16 = 1024.
    return tile * 24576 + 16 * o;
}

// The high parts follow the low plane, which ends at 1024 * 16 = 16384, and take 8 bytes per slot.
// For r = 255, k = 96, K = 128 the slot is 15 + 48 + 960 = 1023, so the offset is 16384 + 8184 =
// 24568, the last 8 bytes of the tile.
size_t expectedHighOffset(size_t r, size_t k, size_t K)
{
    const size_t tile = (r / 256) * (K / 128) + k / 128;
    const size_t o    = (r % 16) + 16 * ((k / 32) % 4) + 64 * ((r / 16) % 16);
    return tile * 24576 + 16384 + 8 * o;
}
} // namespace

TEST(HostUnitMXTile128x4, smoke_DataGroupsLandWhereTheKernelReadsThem)
{
    for(size_t R : {256, 512, 4096})
        for(size_t K : {128, 384, 65536, 131584})
        {
            // Small shapes are walked in full and large ones sampled to keep the run short. The
            // steps avoid repeating one position: 37 is coprime to 16 and 256, and 4128 is 129
            // groups, which moves one group on within the tile as well as many tiles ahead. Both K
            // steps are multiples of 32, so k / 32 is exact.
            const size_t rStep = R <= 512 ? 1 : 37;
            const size_t kStep = K <= 512 ? 32 : 4128;
            for(size_t r = 0; r < R; r += rStep)
                for(size_t k = 0; k < K; k += kStep)
                {
                    EXPECT_EQ(tiledGroupLowOffset(r, k / 32, K), expectedLowOffset(r, k, K))
                        << "R=" << R << " K=" << K << " r=" << r << " k=" << k;
                    EXPECT_EQ(tiledGroupHighOffset(r, k / 32, K), expectedHighOffset(r, k, K))
                        << "R=" << R << " K=" << K << " r=" << r << " k=" << k;
                }
        }
}

TEST(HostUnitMXTile128x4, smoke_DataTilingIsAPermutationOfTheRows)
{
    // K = 256 is 8 groups of 32 elements at 24 bytes, hence 192 bytes per row. The whole buffer is
    // 512 * 192 = 98304 bytes, exactly four tiles.
    const size_t R = 512, K = 256, rowBytes = 192;
    std::vector<uint8_t> src(R * rowBytes);
    std::vector<uint8_t> dst(R * rowBytes, 0);
    std::vector<int>     hits(dst.size(), 0);
    // The odd multiplier makes any 256 consecutive source bytes distinct, so a shifted or swapped
    // group shows up in the comparison.
    for(size_t i = 0; i < src.size(); i++)
        src[i] = static_cast<uint8_t>((i * 131 + 7) % 256);

    tileFp6Data(dst.data(), src.data(), R, K);

    for(size_t r = 0; r < R; r++)
        for(size_t g = 0; g < 8; g++)
        {
            // A source group is 24 contiguous bytes: the first 16 go to the low plane and the
            // remaining 8 to the high plane.
            const uint8_t* group = src.data() + r * rowBytes + g * 24;
            const size_t   low   = expectedLowOffset(r, g * 32, K);
            const size_t   high  = expectedHighOffset(r, g * 32, K);
            for(size_t j = 0; j < 16; j++)
            {
                ASSERT_EQ(dst[low + j], group[j]) << "r=" << r << " g=" << g << " j=" << j;
                hits[low + j]++;
            }
            for(size_t j = 0; j < 8; j++)
            {
                ASSERT_EQ(dst[high + j], group[16 + j]) << "r=" << r << " g=" << g << " j=" << j;
                hits[high + j]++;
            }
        }
    // Byte values repeat across the buffer, so matching contents alone would not prove a
    // permutation. One hit per destination byte rules out both overlaps and gaps.
    for(size_t i = 0; i < hits.size(); i++)
        ASSERT_EQ(hits[i], 1) << "destination byte " << i;
}

TEST(HostUnitMXTile128x4, smoke_ScaleShuffleMatchesTheKernelLayout)
{
    for(size_t R : {128, 4096})
        for(size_t kBlocks : {4, 2048, 4112})
        {
            // The source holds one byte per scale in row-major order, with the K blocks of a row
            // adjacent. 4112 blocks correspond to K = 131584, the large size used for the data
            // layout.
            std::vector<uint8_t> src(R * kBlocks);
            for(size_t i = 0; i < src.size(); i++)
                src[i] = static_cast<uint8_t>((11 + 37 * i) % 256);
            const std::vector<uint8_t> dst = shuffleScales(src, R, kBlocks);
            std::vector<int>           hits(dst.size(), 0);
            for(size_t r = 0; r < R; r++)
                for(size_t kb = 0; kb < kBlocks; kb++)
                {
                    // Scale tiles are 512 bytes and, unlike the data tiles, are numbered along the
                    // rows first, with R / 128 of them per group of four K blocks. Within a tile a
                    // K block takes 128 bytes, where r % 16 steps by 8 and r / 16 by 1. Row 127,
                    // block 3 gives 384 + 120 + 7 = 511; with R = 256, block 4 of row 0 starts at
                    // 2 * 512 = 1024.
                    const size_t off = ((kb / 4) * (R / 128) + r / 128) * 512 + (kb % 4) * 128 + (r % 16) * 8
                                       + (r / 16) % 8;
                    ASSERT_EQ(shuffledScaleOffset(r, kb, R), off);
                    ASSERT_EQ(dst[off], src[r * kBlocks + kb]) << "r=" << r << " kb=" << kb;
                    hits[off]++;
                }
            for(size_t i = 0; i < hits.size(); i++)
                ASSERT_EQ(hits[i], 1) << "R=" << R << " kBlocks=" << kBlocks << " offset " << i;
        }
}

TEST(HostUnitMXTile128x4, smoke_RowBlockPitch)
{
    // The pitch is the size of one block of 256 rows, K / 128 * 24576: 512 tiles give 12582912 and
    // 1028 tiles give 25264128.
    const std::pair<size_t, size_t> pitches[] = {{65536, 12582912}, {131584, 25264128}};
    for(const auto& [K, pitch] : pitches)
    {
        EXPECT_EQ(tiledGroupLowOffset(256, 0, K), pitch) << "K=" << K;
        // Row 4095 lies in row block 4095 / 256 = 15, and even its last group must not spill into
        // block 16.
        EXPECT_EQ(tiledGroupLowOffset(4095, K / 32 - 1, K) / pitch, 15u) << "K=" << K;
    }
    // The two planes of a tile fill it exactly.
    EXPECT_EQ(kTileRows * (kTileK / kGroupK) * kGroupBytes, kTileBytes);
}

TEST(HostUnitMXTile128x4, smoke_PartialTilesAreRejected)
{
    std::vector<uint8_t> buf(262144, 0);
    // Source and destination may be the same buffer here because the call must throw before
    // copying. The buffer is far larger than these shapes need, so the shape is the reason for the
    // refusal.
    EXPECT_THROW(tileFp6Data(buf.data(), buf.data(), 128, 128), std::invalid_argument);
    EXPECT_THROW(tileFp6Data(buf.data(), buf.data(), 256, 64), std::invalid_argument);
    // This vector and the next hold exactly rows * blocks scales, which isolates the shape rule.
    // The last call has a valid shape but 511 scales instead of 512.
    EXPECT_THROW(shuffleScales(std::vector<uint8_t>(64 * 4), 64, 4), std::invalid_argument);
    EXPECT_THROW(shuffleScales(std::vector<uint8_t>(128 * 2), 128, 2), std::invalid_argument);
    EXPECT_THROW(shuffleScales(std::vector<uint8_t>(128 * 4 - 1), 128, 4), std::invalid_argument);
}

// The scale buffer that the scaling-format helpers size (K along the rows,
// in blocks of 32, the operand's rows along the columns) holds whole
// 128x4 tiles, exactly the shuffled bytes once K is a multiple of 256.
TEST(HostUnitMXTile128x4, smoke_ScaleBufferCoversWholeTiles)
{
    const auto ext = zelkovate_scaling_format::Block_32_UE8M0_128_4_EXT;
    EXPECT_EQ(scaleBufferSize(256, 128, ext), size_t{128 * 256 / 32});
    EXPECT_EQ(scaleBufferSize(1024, 256, ext), size_t{256 * 1024 / 32});
    // 131584 is 514 * 256, so no padding is added: 4112 blocks * 4096 rows = 16842752 bytes.
    EXPECT_EQ(scaleBufferSize(131584, 4096, ext), size_t{16842752});
    // K = 128 is four blocks, padded to eight: two tiles for one tile of scales.
    EXPECT_EQ(scaleBufferSize(128, 128, ext), 2 * kScaleRows * kScaleBlocks);
    EXPECT_EQ(scaleBufferSize(65536, 4096, ext) % (kScaleRows * kScaleBlocks), size_t{0});
}

// Offsets pinned as numbers, the messages byte for byte, and empty shapes.
TEST(HostUnitMXTile128x4Layout, smoke_KnownOffsets)
{
    struct DataCase
    {
        // The group counts 32-element steps along K, whereas K is in elements; low and high are
        // byte offsets from the start of the tiled buffer.
        size_t row, group, K, low, high;
    };
    // The last entry is the final group of a 4096 x 65536 operand: tile 15 * 512 + 511 = 8191
    // starts at 201302016, and slot 1023 adds 16368 for the low part and 24568 for the high part.
    const DataCase data[] = {
        {0, 0, 256, 0, 16384},       {1, 0, 256, 16, 16392},        {0, 1, 256, 256, 16512},
        {16, 0, 256, 1024, 16896},   {0, 4, 256, 24576, 40960},     {256, 0, 256, 49152, 65536},
        {255, 3, 128, 16368, 24568}, {4095, 2047, 65536, 201318384, 201326584},
    };
    for(const DataCase& c : data)
    {
        SCOPED_TRACE("row " + std::to_string(c.row) + " group " + std::to_string(c.group) + " K "
                     + std::to_string(c.K));
        EXPECT_EQ(tiledGroupLowOffset(c.row, c.group, c.K), c.low);
        EXPECT_EQ(tiledGroupHighOffset(c.row, c.group, c.K), c.high);
    }

    struct ScaleCase
    {
        // The total row count is needed because the number of row tiles decides where the next
        // four K blocks begin.
        size_t row, kBlock, rows, offset;
    };
    const ScaleCase scales[] = {
        {0, 0, 128, 0},   {0, 1, 128, 128},   {1, 0, 128, 8},     {16, 0, 128, 1},
        {127, 3, 128, 511}, {128, 0, 256, 512}, {0, 4, 256, 1024},
    };
    for(const ScaleCase& c : scales)
        EXPECT_EQ(shuffledScaleOffset(c.row, c.kBlock, c.rows), c.offset)
            << "row " << c.row << " block " << c.kBlock << " rows " << c.rows;
}

TEST(HostUnitMXTile128x4Layout, smoke_ErrorsNameTheRuleAndValues)
{
    const std::string dataRule
        = "ZELKOVATE_ORDER_COL256_R128_EXT needs rows % 256 == 0 and K % 128 == 0; got rows=";
    const std::string scaleRule = "ZELKOVATE_MATMUL_MATRIX_SCALE_BLK32_UE8M0_128_4_EXT needs rows % 128 == 0 "
                                  "and K blocks % 4 == 0; got rows=";
    std::vector<uint8_t> src(262144, 1);
    std::vector<uint8_t> dst(262144, 0);
    // Returns the exception text, or a marker that matches none of the expected messages when
    // nothing is thrown. An exception of another type is not caught and fails the test by itself.
    const auto messageOf = [](auto&& call) -> std::string {
        try
        {
            call();
        }
        catch(const std::invalid_argument& e)
        {
            return e.what();
        }
        return "no exception";
    };

    EXPECT_EQ(messageOf([&] { tileFp6Data(dst.data(), src.data(), 128, 128); }), dataRule + "128 K=128");
    EXPECT_EQ(messageOf([&] { tileFp6Data(dst.data(), src.data(), 256, 64); }), dataRule + "256 K=64");
    // The source is all ones and the destination all zeros, so even one copied byte would be
    // visible.
    EXPECT_EQ(dst, std::vector<uint8_t>(262144, 0)) << "a refused tiling wrote to the destination";
    EXPECT_EQ(messageOf([] { shuffleScales(std::vector<uint8_t>(511), 128, 4); }),
              "128x4 scale shuffle: expected 512 scales, got 511");
    // The shape is checked before the size.
    EXPECT_EQ(messageOf([] { shuffleScales(std::vector<uint8_t>(256), 128, 2); }), scaleRule + "128 K blocks=2");
    // 64 * 4 is 256, so the size is right and the row count alone breaks the rule.
    EXPECT_EQ(messageOf([] { shuffleScales(std::vector<uint8_t>(256), 64, 4); }), scaleRule + "64 K blocks=4");
    EXPECT_EQ(messageOf([] { shuffleScales(std::vector<uint8_t>(100), 128, 2); }), scaleRule + "128 K blocks=2")
        << "a bad shape with a wrong size reports the shape";
}

TEST(HostUnitMXTile128x4Layout, smoke_EmptyShapesPass)
{
    // Zero satisfies both divisibility rules, so an empty shape is accepted and has no bytes to
    // move. A single byte is enough as a buffer, and its value shows that nothing was written.
    uint8_t untouched = 0x5a;
    EXPECT_NO_THROW(tileFp6Data(&untouched, &untouched, 0, 128));
    EXPECT_NO_THROW(tileFp6Data(&untouched, &untouched, 256, 0));
    EXPECT_EQ(untouched, 0x5a);
    EXPECT_TRUE(shuffleScales({}, 0, 0).empty());
    EXPECT_TRUE(shuffleScales({}, 128, 0).empty());
}
