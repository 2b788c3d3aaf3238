// Generic identity pieces: hash folding and three-way comparison.
//
// A type takes part by specialising Comparison<T, T> with a static
// compare(lhs, rhs) returning -1, 0 or 1; ==, < and > follow from it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace SorrelLite
{
static_assert(sizeof(size_t) == 8, "hashes are 64-bit");

template <typename Lhs, typename Rhs>
struct Comparison; // specialised per type

template <typename T>
concept HasComparison = requires(const T& lhs, const T& rhs) {
    { Comparison<T, T>::compare(lhs, rhs) } -> std::convertible_to<int>;
};

template <HasComparison T>
inline bool operator==(const T& lhs, const T& rhs)
{
    return Comparison<T, T>::compare(lhs, rhs) == 0;
}

template <HasComparison T>
inline bool operator<(const T& lhs, const T& rhs)
{
    return Comparison<T, T>::compare(lhs, rhs) < 0;
}

template <HasComparison T>
inline bool operator>(const T& lhs, const T& rhs)
{
    return Comparison<T, T>::compare(lhs, rhs) > 0;
}

// Mixes `value` into the running `seed`.
inline size_t combine_hashes(size_t value, size_t seed)
{
    return seed ^ (value + size_t{0x9b9773e99e3779b9ULL} + (seed << 6) + (seed >> 2));
}

// combine_hashes(a, b, c, ...) = combine_hashes(a, combine_hashes(b, c, ...)):
// the last value is the first seed.
template <typename... Rest>
inline size_t combine_hashes(size_t a, size_t b, size_t c, Rest... rest)
{
    return combine_hashes(a, combine_hashes(b, c, static_cast<size_t>(rest)...));
}

// Hash of one value: integers and enumerations widen to 64 bits (signed
// ones sign-extended), everything else goes through std::hash.
template <typename T>
inline size_t hash_value(const T& value)
{
    if constexpr(std::is_enum_v<T>)
        return hash_value(static_cast<std::underlying_type_t<T>>(value));
    else if constexpr(std::is_integral_v<T> && std::is_signed_v<T>)
        return static_cast<size_t>(static_cast<int64_t>(value));
    else if constexpr(std::is_integral_v<T>)
        return static_cast<size_t>(static_cast<uint64_t>(value));
    else
        return std::hash<T>{}(value);
}

template <typename T, typename... Rest>
inline size_t hash_combine(const T& value, const Rest&... rest)
{
    if constexpr(sizeof...(Rest) == 0)
        return hash_value(value);
    else
        return combine_hashes(hash_value(value), hash_value(rest)...);
}

template <typename Range>
inline size_t hash_combine_iter(const Range& range)
{
    size_t seed = 0;
    for(const auto& value : range)
        seed = combine_hashes(hash_value(value), seed);
    return seed;
}

// -1, 0 or 1: by the type's Comparison where it has one, else by <.
template <typename T>
inline int compare_values(const T& lhs, const T& rhs)
{
    if constexpr(HasComparison<T>)
    {
        const int result = Comparison<T, T>::compare(lhs, rhs);
        return (result > 0) - (result < 0);
    }
    else
    {
        if(lhs < rhs)
            return -1;
        if(rhs < lhs)
            return 1;
        return 0;
    }
}

// Pairs (lhs1, rhs1, lhs2, rhs2, ...): the first pair that differs decides.
inline int LexicographicCompare()
{
    return 0;
}

template <typename T, typename... Rest>
inline int LexicographicCompare(const T& lhs, const T& rhs, const Rest&... rest)
{
    if(const int result = compare_values(lhs, rhs); result != 0)
        return result;
    return LexicographicCompare(rest...);
}

namespace detail
{
    template <typename LhsTuple, typename RhsTuple, size_t... I>
    inline int compareTuples(const LhsTuple& lhs, const RhsTuple& rhs, std::index_sequence<I...>)
    {
        return std::apply([](const auto&... pairs) { return LexicographicCompare(pairs...); },
                          std::tuple_cat(std::tie(std::get<I>(lhs), std::get<I>(rhs))...));
    }
} // namespace detail

// LexicographicCompare over the element pairs of two tuples of equal shape.
template <typename... Ts>
inline int LexicographicCompareTuples(const std::tuple<Ts...>& lhs, const std::tuple<Ts...>& rhs)
{
    return detail::compareTuples(lhs, rhs, std::index_sequence_for<Ts...>{});
}
} // namespace SorrelLite
