// Re-lays MX operands from plain row-major order into the kernels' tiles:
// packed FP6 data into "ZELKOVATE_ORDER_COL256_R128_EXT" (256 rows x 128 K
// per tile, each 32-element group split into a 16-byte low and an 8-byte
// high plane) and UE8M0 block scales into
// "ZELKOVATE_MATMUL_MATRIX_SCALE_BLK32_UE8M0_128_4_EXT" (512-byte tiles of
// 128 rows x 4 K blocks). Bytes only: nothing is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace mx_tile128x4
{
constexpr size_t kTileRows      = 256;   // rows of one FP6 data tile
constexpr size_t kTileK         = 128;   // K elements of one FP6 data tile
constexpr size_t kGroupK        = 32;    // K elements of one group (one scale block)
constexpr size_t kGroupBytes    = 24;    // 32 values of 6 bits
constexpr size_t kTileBytes     = 24576; // 256 x 128 x 6 bits
constexpr size_t kLowPlaneBytes = 16;    // of a group's 24 bytes; the rest go to the high plane
constexpr size_t kScaleRows     = 128;   // rows of one scale tile
constexpr size_t kScaleBlocks   = 4;     // K blocks of one scale tile

constexpr size_t kGroupsPerTile = kTileK / kGroupK;                   // 4
constexpr size_t kSlotsPerTile  = kTileRows * kGroupsPerTile;         // 1024
constexpr size_t kHighPlaneAt   = kSlotsPerTile * kLowPlaneBytes;     // 16384
constexpr size_t kHighSlotBytes = kGroupBytes - kLowPlaneBytes;       // 8
constexpr size_t kScaleTileBytes = kScaleRows * kScaleBlocks;         // 512
static_assert(kTileBytes == kTileRows * kTileK * 6 / 8);
static_assert(kHighPlaneAt + kSlotsPerTile * kHighSlotBytes == kTileBytes);

inline void checkDataShape(size_t rows, size_t k)
{
    if(rows % kTileRows != 0 || k % kTileK != 0)
        throw std::invalid_argument(
            "ZELKOVATE_ORDER_COL256_R128_EXT needs rows % 256 == 0 and K % 128 == 0; got rows="
            + std::to_string(rows) + " K=" + std::to_string(k));
}

inline void checkScaleShape(size_t rows, size_t kBlocks)
{
    if(rows % kScaleRows != 0 || kBlocks % kScaleBlocks != 0)
        throw std::invalid_argument("ZELKOVATE_MATMUL_MATRIX_SCALE_BLK32_UE8M0_128_4_EXT needs rows % 128 == 0 "
                                    "and K blocks % 4 == 0; got rows="
                                    + std::to_string(rows) + " K blocks=" + std::to_string(kBlocks));
}

// Tiles go row block first; inside a tile the 10-bit slot holds row % 16,
// then the group's place in the tile, then the 16-row band.
inline size_t tiledGroupLowOffset(size_t row, size_t kGroup, size_t kTotal)
{
    const size_t kTiles = kTotal / kTileK;
    const size_t tile   = (row / kTileRows) * kTiles + kGroup / kGroupsPerTile;
    const size_t o      = (row % 16) | ((kGroup % kGroupsPerTile) << 4) | (((row / 16) % 16) << 6);
    return tile * kTileBytes + o * kLowPlaneBytes;
}

// Same slot number as the low part, in the tile's high plane.
inline size_t tiledGroupHighOffset(size_t row, size_t kGroup, size_t kTotal)
{
    const size_t lowOffset = tiledGroupLowOffset(row, kGroup, kTotal);
    const size_t tileBase  = lowOffset / kTileBytes * kTileBytes;
    const size_t o         = (lowOffset - tileBase) / kLowPlaneBytes;
    return tileBase + kHighPlaneAt + o * kHighSlotBytes;
}

// `dst` holds rows * k * 6 / 8 bytes and does not overlap `src`. Every
// destination byte is written exactly once.
inline void tileFp6Data(uint8_t* dst, const uint8_t* src, size_t rows, size_t k)
{
    checkDataShape(rows, k);
    const size_t rowBytes = k * 6 / 8;
    const size_t groups   = k / kGroupK;
    for(size_t r = 0; r < rows; r++)
    {
        const uint8_t* group = src + r * rowBytes;
        for(size_t g = 0; g < groups; g++, group += kGroupBytes)
        {
            std::memcpy(dst + tiledGroupLowOffset(r, g, k), group, kLowPlaneBytes);
            std::memcpy(dst + tiledGroupHighOffset(r, g, k), group + kLowPlaneBytes, kHighSlotBytes);
        }
    }
}

// Tiles go K-block group first (the opposite of the data tiles); inside a
// tile one 128-byte stretch per K block, 16 runs of the 8 rows that share
// row % 16.
inline size_t shuffledScaleOffset(size_t row, size_t kBlock, size_t rows)
{
    const size_t tile = (kBlock / kScaleBlocks) * (rows / kScaleRows) + row / kScaleRows;
    return tile * kScaleTileBytes + (kBlock % kScaleBlocks) * kScaleRows + (row % 16) * 8 + (row / 16) % 8;
}

inline std::vector<uint8_t> shuffleScales(const std::vector<uint8_t>& src, size_t rows, size_t kBlocks)
{
    checkScaleShape(rows, kBlocks);
    if(src.size() != rows * kBlocks)
        throw std::invalid_argument("128x4 scale shuffle: expected " + std::to_string(rows * kBlocks)
                                    + " scales, got " + std::to_string(src.size()));
    std::vector<uint8_t> result(src.size());
    for(size_t r = 0; r < rows; r++)
        for(size_t kb = 0; kb < kBlocks; kb++)
            result[shuffledScaleOffset(r, kb, rows)] = src[r * kBlocks + kb];
    return result;
}
} // namespace mx_tile128x4
