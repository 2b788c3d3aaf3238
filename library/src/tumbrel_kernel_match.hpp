// Does a generated kernel implement the selected tile? Decided from the
// kernel's name alone: type prefix, no pre-swizzled scales, the exact tile
// extents, and the same stream-K and workgroup-mapping choice.
#pragma once

#include <string>

struct TumbrelSelectedTile
{
    int  m;
    int  n;
    int  k;
    bool workgroupMapping;
    bool streamK;
    bool nonTemporalA; // not read by the matcher
    bool nonTemporalB; // not read by the matcher
};

inline bool tumbrelKernelNameMatchesTile(const std::string&         kernel,
                                         const std::string&         prefix,
                                         const TumbrelSelectedTile& tile)
{
    const auto contains = [&kernel](const std::string& token) {
        return kernel.find(token) != std::string::npos;
    };

    // A substring, not a starts-with test; empty skips the rule.
    if(!prefix.empty() && !contains(prefix))
        return false;

    for(const char* token : {"_PSTA_", "_PTA_", "_PSTB_", "_PTB_"})
        if(contains(token))
            return false;

    // "_WGT_" and "_UR_" anchor the first and last extent, so 216x16x128 or
    // 16x16x1280 do not pass for 16x16x128.
    const std::string wgt = "_WGT_" + std::to_string(tile.m) + "x" + std::to_string(tile.n) + "x"
                            + std::to_string(tile.k) + "_UR_";
    if(!contains(wgt))
        return false;

    // Stream-K only when the marker stands right in front of the tile token.
    if(contains("_SK" + wgt) != tile.streamK)
        return false;

    // A stream-K tile takes no workgroup mapping, whatever its flag says.
    return contains("_WGM_") == (tile.workgroupMapping && !tile.streamK);
}
