// The performance model's instruction table: its architectures, entry
// counts, telling values and key rules.
#include <fandle/hardware.hpp>

#include <gtest/gtest.h>

#include <optional>

using fandle::data_type_t;
using fandle::matrix_instruction;
using Arch = fandle::hardware_t::architecture_t;

namespace
{
// The tests pin the contents of a table that maps an architecture to its own map from an
// instruction key to a number: how many entries each map has, the values of picked keys, and how
// keys hash and compare. table() hands out the whole table by reference, so addresses can be
// compared too, and lookup() goes through it to one entry, turning a missing key into nullopt so
// that a case can expect absence.
const auto& table()
{
    return fandle::hardware_t::INSTRUCTION_MAP;
}

std::optional<size_t> lookup(Arch arch, size_t m, size_t n, size_t k, data_type_t type)
{
    // at() throws std::out_of_range for an architecture without a map, so a missing architecture
    // fails the test instead of passing as a missing key.
    const auto& map = table().at(arch);
    const auto  it  = map.find(matrix_instruction(m, n, k, type));
    if(it == map.end())
        return std::nullopt;
    return it->second;
}
} // namespace

TEST(HostUnitInstructionTable, smoke_EveryArchitectureHasItsEntries)
{
    struct Case
    {
        Arch   arch;
        size_t entries;
    };
    const Case cases[] = {
        {Arch::kv11, 26}, {Arch::kv21, 32}, {Arch::kv22, 50}, {Arch::kv61, 9}, {Arch::kv62, 9},
        {Arch::kv51, 9},  {Arch::kv52, 9},  {Arch::kv31, 4},  {Arch::kv32, 4}, {Arch::kv41, 4},
        {Arch::kv42, 4},  {Arch::kv43, 4},  {Arch::kv44, 4},  {Arch::kv71, 19},
    };
    // With 14 maps in all and the 14 distinct architectures of cases each found below, no unlisted
    // architecture can have slipped in.
    EXPECT_EQ(table().size(), 14u);
    EXPECT_EQ(table().count(Arch::Count), 0u);
    size_t total = 0;
    for(const Case& c : cases)
    {
        // Stops here when the map is missing, since at() below would throw.
        ASSERT_EQ(table().count(c.arch), 1u) << "architecture " << static_cast<int>(c.arch);
        EXPECT_EQ(table().at(c.arch).size(), c.entries) << "architecture " << static_cast<int>(c.arch);
        total += table().at(c.arch).size();
    }
    EXPECT_EQ(total, 187u);

    // Architectures of one group hold equal but separate maps.
    EXPECT_EQ(table().at(Arch::kv61), table().at(Arch::kv52));
    EXPECT_NE(&table().at(Arch::kv61), &table().at(Arch::kv52));
    EXPECT_EQ(table().at(Arch::kv31), table().at(Arch::kv44));
}

TEST(HostUnitInstructionTable, smoke_LookupsGiveTheListedValues)
{
    using enum data_type_t;
    struct Case
    {
        Arch                  arch;
        size_t                m, n, k;
        data_type_t           type;
        std::optional<size_t> value;
    };
    const Case cases[] = {
        {Arch::kv11, 32, 32, 8, BFloat16, 32},
        {Arch::kv11, 32, 32, 8, Half, 64},
        {Arch::kv21, 32, 32, 8, BFloat16, 32},
        {Arch::kv21, 32, 32, 8, Half, 32},
        {Arch::kv22, 16, 16, 4, Double, 64},
        {Arch::kv11, 16, 16, 4, Double, 32},
        {Arch::kv21, 16, 16, 4, Double, 32},
        {Arch::kv22, 1, 1, 64, Half, 16},
        {Arch::kv21, 1, 1, 64, Half, std::nullopt},
        {Arch::kv22, 32, 32, 64, BFloat6, 32},
        {Arch::kv71, 32, 16, 128, Float4, 8},
        {Arch::kv71, 16, 32, 128, Float4, std::nullopt},
        {Arch::kv71, 16, 16, 4, ComplexDouble, 64},
        {Arch::kv71, 16, 16, 64, Float8, 4},
        {Arch::kv21, 32, 32, 16, Float8BFloat8_fnuz, 32},
        {Arch::kv22, 32, 32, 16, Float8_fnuz, std::nullopt},
        {Arch::kv52, 16, 16, 32, Int4, 8},
        {Arch::kv42, 16, 16, 16, Int4, 16},
        {Arch::kv31, 16, 16, 16, Int8, 32},
        {Arch::kv31, 16, 16, 16, Int8x4, std::nullopt},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "architecture " << static_cast<int>(c.arch) << " " << c.m << "x" << c.n
                                        << "x" << c.k << " type " << static_cast<int>(c.type));
        // Comparing optionals tells a missing key from a value: 32x16x128 Float4 gives 8 on kv71,
        // while the swapped 16x32x128 must give nullopt.
        EXPECT_EQ(lookup(c.arch, c.m, c.n, c.k, c.type), c.value);
    }
}

TEST(HostUnitInstructionTable, smoke_KeysHashByXorAndCompareEveryField)
{
    const matrix_instruction a(32, 32, 1, data_type_t::Float);
    const matrix_instruction b(16, 16, 1, data_type_t::Float);
    // Equal m and n cancel under xor, leaving k and the type: 32 ^ 32 ^ 1 ^ 0 and 16 ^ 16 ^ 1 ^ 0
    // are both 1, which also fixes Float at 0.
    EXPECT_EQ(a.hash(), 1u);
    EXPECT_EQ(b.hash(), 1u);
    EXPECT_EQ(std::hash<matrix_instruction>{}(a), a.hash());
    EXPECT_FALSE(a == b);
    // 16 ^ 9 remains, that is 25, so this fixes Int4 at 9.
    EXPECT_EQ(matrix_instruction(16, 16, 16, data_type_t::Int4).hash(), 16u ^ 16u ^ 16u ^ 9u);
    // Both collide in one bucket and both are found.
    EXPECT_EQ(lookup(Arch::kv11, 32, 32, 1, data_type_t::Float), 64u);
    EXPECT_EQ(lookup(Arch::kv11, 16, 16, 1, data_type_t::Float), 32u);
}
