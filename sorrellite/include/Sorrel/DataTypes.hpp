// The kernel library's element types.
#pragma once

namespace quillon
{
// name, value; the list also gives the stand-in its type names.
#define QUILLON_DATA_TYPES(X)                                                                     \
    X(Float, 0)                                                                                   \
    X(Double, 1)                                                                                  \
    X(ComplexFloat, 2)                                                                            \
    X(ComplexDouble, 3)                                                                           \
    X(Half, 4)                                                                                    \
    X(Int8x4, 5)                                                                                  \
    X(Int32, 6)                                                                                   \
    X(BFloat16, 7)                                                                                \
    X(Int8, 8)                                                                                    \
    X(Int64, 9)                                                                                   \
    X(XFloat32, 10)                                                                               \
    X(Float8_fnuz, 11)                                                                            \
    X(BFloat8_fnuz, 12)                                                                           \
    X(Float8BFloat8_fnuz, 13)                                                                     \
    X(BFloat8Float8_fnuz, 14)                                                                     \
    X(Float8, 15)                                                                                 \
    X(BFloat8, 16)                                                                                \
    X(Float8BFloat8, 17)                                                                          \
    X(BFloat8Float8, 18)                                                                          \
    X(Float6, 19)                                                                                 \
    X(BFloat6, 20)                                                                                \
    X(Float4, 21)                                                                                 \
    X(E8, 22)                                                                                     \
    X(E5M3, 23)                                                                                   \
    X(Int4, 24)

// The underlying type is fixed to int, and detail::printable casts an enumerator to it, so a
// predicate's text would show a number and not a name. The values run from 0 to 24 without a gap.
enum class DataType : int
{
// Turns each list entry into an enumerator with its explicit value, so X(Half, 4) becomes "Half =
// 4,". The trailing comma lets Count follow the expansion directly. This helper is undefined right
// after use, while the list macro stays defined for other expansions.
#define QUILLON_ENUMERATOR(name, value) name = value,
    QUILLON_DATA_TYPES(QUILLON_ENUMERATOR)
#undef QUILLON_ENUMERATOR
    Count = 25,
    // None shares the value 25 with Count, one past BFloat8Float8's later neighbours and the last
    // entry, Int4. An array of Count elements therefore has a slot for each listed type but none
    // for None, so test for None before indexing. A switch cannot have a case for both names, as
    // the labels would be duplicates. Count is a literal and does not follow the list: a new entry
    // with value 25 would equal None until Count is raised.
    None  = Count
};
} // namespace quillon
