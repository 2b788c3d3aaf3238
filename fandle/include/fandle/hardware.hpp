// The performance model's hardware description: which matrix instructions
// each architecture offers. The table is an inline static member, so every
// program that includes this header builds it once, under the one-time guard
// of dynamic initialisation, before main.
#pragma once

#include <fandle/types.hpp>

#include <cstddef>
#include <initializer_list>
#include <unordered_map>
#include <vector>

namespace fandle
{
// Answers whether an architecture has a given matrix instruction, and with what number, by two
// hash lookups: first the architecture, then the key of extents and input type. The rows are
// written compactly in build_instruction_map, and make_instruction_map expands them into one entry
// per type and instruction. The finished table is const, so code that includes the header only
// reads it. An instruction that is not offered has no entry, rather than an entry of zero.
class hardware_t
{
public:
    // Enumerators serve as hash keys, so neither their values nor their order affects a lookup in
    // the table.
    enum class architecture_t : int
    {
        kv11  = 0,
        kv21  = 1,
        kv22  = 2,
        kv61  = 3,
        kv62  = 4,
        kv51  = 5,
        kv52  = 6,
        kv31  = 7,
        kv32  = 8,
        kv41  = 9,
        kv42  = 10,
        kv43  = 11,
        kv44  = 12,
        kv71  = 13,
        // One past the highest architecture value, so it must move when one is added. The table
        // has no entry for it.
        Count = 14
    };

    using instruction_map_t = std::unordered_map<matrix_instruction, size_t>;

    // Being const, it has no operator[]: use find(), or at(), which throws for a missing key. Only
    // declared here, because its builder needs the types of this class complete.
    static const std::unordered_map<architecture_t, instruction_map_t> INSTRUCTION_MAP;
};

namespace detail
{
    struct instruction_value
    {
        // Rows fill these fields by position, so {32, 32, 2, 64} means m=32, n=32, k=2, value=64.
        // All four share one type, so the compiler cannot notice a swapped pair.
        size_t m;
        size_t n;
        size_t k;
        size_t value;
    };

    // Instructions that several input types share.
    struct instruction_row
    {
        // Every type here is paired with every instruction of the row: four types and two
        // instructions make eight entries.
        std::vector<data_type_t>       types;
        std::vector<instruction_value> instructions;
    };

    inline hardware_t::instruction_map_t make_instruction_map(std::initializer_list<instruction_row> rows)
    {
        hardware_t::instruction_map_t map;
        // emplace keeps the first value for a key, so a repeated combination of extents and type
        // in a later row would be dropped silently.
        for(const instruction_row& row : rows)
            for(data_type_t type : row.types)
                for(const instruction_value& mi : row.instructions)
                    map.emplace(matrix_instruction(mi.m, mi.n, mi.k, type), mi.value);
        return map;
    }

    inline std::unordered_map<hardware_t::architecture_t, hardware_t::instruction_map_t> build_instruction_map()
    {
        using enum data_type_t;
        using arch = hardware_t::architecture_t;

        // The type must be part of the key: 32x32x8 gives 64 for Half but 32 for BFloat16.
        const auto kv11 = make_instruction_map({
            {{Float}, {{32, 32, 2, 64}, {32, 32, 1, 64}, {16, 16, 4, 32}, {16, 16, 1, 32}, {4, 4, 1, 8}}},
            {{Double}, {{16, 16, 4, 32}, {4, 4, 4, 16}}},
            {{Half}, {{32, 32, 4, 64}, {32, 32, 8, 64}, {16, 16, 4, 32}, {16, 16, 16, 32}, {4, 4, 4, 8}}},
            {{BFloat16}, {{32, 32, 4, 64}, {32, 32, 8, 32}, {16, 16, 4, 32}, {16, 16, 16, 16}, {4, 4, 4, 8}}},
            {{Int8}, {{32, 32, 8, 64}, {32, 32, 4, 64}, {16, 16, 16, 32}, {16, 16, 4, 32}, {4, 4, 4, 8}}},
            {{XFloat32}, {{32, 32, 8, 96}, {32, 32, 16, 96}, {16, 16, 16, 48}, {16, 16, 32, 48}}},
        });

        const auto kv21 = make_instruction_map({
            {{Float}, {{32, 32, 2, 64}, {32, 32, 1, 64}, {16, 16, 4, 32}, {16, 16, 1, 32}, {4, 4, 1, 8}}},
            {{Double}, {{16, 16, 4, 32}, {4, 4, 4, 16}}},
            {{Half}, {{32, 32, 4, 64}, {32, 32, 8, 32}, {16, 16, 4, 32}, {16, 16, 16, 16}, {4, 4, 4, 8}}},
            {{BFloat16}, {{32, 32, 4, 64}, {32, 32, 8, 32}, {16, 16, 4, 32}, {16, 16, 16, 16}, {4, 4, 4, 8}}},
            {{Float8_fnuz, BFloat8_fnuz, Float8BFloat8_fnuz, BFloat8Float8_fnuz},
             {{32, 32, 16, 32}, {16, 16, 32, 16}}},
            {{Int8}, {{32, 32, 16, 32}, {32, 32, 4, 64}, {16, 16, 32, 16}, {16, 16, 4, 32}, {4, 4, 4, 8}}},
            {{XFloat32}, {{32, 32, 4, 32}, {16, 16, 32, 16}}},
        });

        // Lists the plain Float8 family where kv21 lists the _fnuz types; these are distinct keys,
        // so a lookup with the other kind finds nothing.
        const auto kv22 = make_instruction_map({
            {{Float}, {{32, 32, 2, 64}, {32, 32, 1, 64}, {16, 16, 4, 32}, {16, 16, 1, 32}, {4, 4, 1, 8}}},
            {{Double}, {{16, 16, 4, 64}, {4, 4, 4, 16}}},
            {{Half}, {{32, 32, 8, 32}, {32, 32, 16, 32}, {16, 16, 16, 16}, {16, 16, 32, 16}, {1, 1, 64, 16}}},
            {{BFloat16}, {{32, 32, 8, 32}, {32, 32, 16, 32}, {16, 16, 16, 16}, {16, 16, 32, 16}, {1, 1, 64, 16}}},
            {{Float8, BFloat8, Float8BFloat8, BFloat8Float8},
             {{32, 32, 64, 64}, {32, 32, 16, 32}, {16, 16, 128, 32}, {16, 16, 32, 16}}},
            {{Int8},
             {{32, 32, 16, 32},
              {32, 32, 32, 32},
              {32, 32, 4, 64},
              {16, 16, 32, 16},
              {16, 16, 64, 16},
              {16, 16, 4, 32},
              {4, 4, 4, 8}}},
            {{XFloat32}, {{32, 32, 8, 96}, {32, 32, 16, 96}, {16, 16, 16, 48}, {16, 16, 32, 48}}},
            {{Float6, BFloat6, Float4}, {{32, 32, 64, 32}, {16, 16, 128, 16}}},
        });

        // kv61, kv62, kv51 and kv52 offer the same instructions.
        const auto kv6x = make_instruction_map({
            {{Half, BFloat16}, {{16, 16, 16, 16}}},
            {{Float8, Float8BFloat8, BFloat8Float8, BFloat8, Int8}, {{16, 16, 16, 8}}},
            {{Int4}, {{16, 16, 16, 8}, {16, 16, 32, 8}}},
        });

        // kv31 to kv44 offer the same instructions.
        const auto kv3x = make_instruction_map({
            {{Half, BFloat16, Int8}, {{16, 16, 16, 32}}},
            {{Int4}, {{16, 16, 16, 16}}},
        });

        // The Float4 row holds the table's only entry with unequal m and n, 32x16x128. Keys are
        // compared in order, so asking for 16x32x128 misses.
        const auto kv71 = make_instruction_map({
            {{Double, Float}, {{16, 16, 4, 16}}},
            {{ComplexFloat, ComplexDouble}, {{16, 16, 4, 64}}},
            {{Half, BFloat16}, {{16, 16, 32, 8}}},
            {{Float8, BFloat8, Float8BFloat8, BFloat8Float8}, {{16, 16, 64, 4}, {16, 16, 128, 8}}},
            {{Float6}, {{16, 16, 128, 8}}},
            {{Float4}, {{16, 16, 128, 4}, {32, 16, 128, 8}}},
            {{Int8}, {{16, 16, 64, 8}}},
            {{XFloat32}, {{16, 16, 32, 24}}},
        });

        // Each entry gets its own copy of its map. An edit to kv6x reaches four architectures and
        // one to kv3x six, so an architecture that starts to differ needs a map of its own.
        return {
            {arch::kv11, kv11},
            {arch::kv21, kv21},
            {arch::kv22, kv22},
            {arch::kv61, kv6x},
            {arch::kv62, kv6x},
            {arch::kv51, kv6x},
            {arch::kv52, kv6x},
            {arch::kv31, kv3x},
            {arch::kv32, kv3x},
            {arch::kv41, kv3x},
            {arch::kv42, kv3x},
            {arch::kv43, kv3x},
            {arch::kv44, kv3x},
            {arch::kv71, kv71},
        };
    }
} // namespace detail

// Must stay below the builder it calls. Namespace-scope objects defined after the include in a
// source file can use the table in their own initialisers.
inline const std::unordered_map<hardware_t::architecture_t, hardware_t::instruction_map_t>
    hardware_t::INSTRUCTION_MAP = detail::build_instruction_map();
} // namespace fandle
