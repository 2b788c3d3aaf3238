// The performance model's element types and matrix-instruction key.
#pragma once

#include <cstddef>
#include <functional>
#include <tuple>

namespace fandle
{
// The model's own numbering (Int4 sits at 9), not the kernel library's.
enum class data_type_t : int
{
    Float              = 0,
    Double             = 1,
    ComplexFloat       = 2,
    ComplexDouble      = 3,
    Half               = 4,
    Int8x4             = 5,
    Int32              = 6,
    BFloat16           = 7,
    Int8               = 8,
    Int4               = 9,
    Int64              = 10,
    XFloat32           = 11,
    Float8_fnuz        = 12,
    BFloat8_fnuz       = 13,
    Float8BFloat8_fnuz = 14,
    BFloat8Float8_fnuz = 15,
    Float8             = 16,
    BFloat8            = 17,
    Float8BFloat8      = 18,
    BFloat8Float8      = 19,
    Float6             = 20,
    BFloat6            = 21,
    Float4             = 22,
    Count              = 23,
    None               = Count
};

// One matrix instruction: the extents it multiplies and its input type.
struct matrix_instruction
{
    size_t      MI_M          = 0;
    size_t      MI_N          = 0;
    size_t      MI_K          = 0;
    data_type_t mi_input_type = data_type_t::None;

    matrix_instruction() = default;
    matrix_instruction(size_t m, size_t n, size_t k, data_type_t inputType)
        : MI_M(m)
        , MI_N(n)
        , MI_K(k)
        , mi_input_type(inputType)
    {
    }

    bool operator==(const matrix_instruction& other) const
    {
        return MI_M == other.MI_M && MI_N == other.MI_N && MI_K == other.MI_K
               && mi_input_type == other.mi_input_type;
    }

    // By M, then N, then K, then input type.
    bool operator<(const matrix_instruction& other) const
    {
        return std::tie(MI_M, MI_N, MI_K, mi_input_type)
               < std::tie(other.MI_M, other.MI_N, other.MI_K, other.mi_input_type);
    }

    // Cheap and collision-prone (32x32x1 and 16x16x1 Float both give 1);
    // equality tells such keys apart.
    size_t hash() const
    {
        return MI_M ^ MI_N ^ MI_K ^ static_cast<size_t>(static_cast<int>(mi_input_type));
    }
};
} // namespace fandle

template <>
struct std::hash<fandle::matrix_instruction>
{
    size_t operator()(const fandle::matrix_instruction& instruction) const
    {
        return instruction.hash();
    }
};
