// Element type tables of the reference GEMM's conversions, with the type
// traits and the error report they share. The tables drive both the dispatch
// switches and the explicit instantiations.
#pragma once

#include "cblas_interface.hpp"
#include "zelkovate_ostream.hpp"

#include <array>
#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Element types with their type codes. X is called as X(code, type, ...) with
// the extra arguments passed through.
#define ZELKOVATE_BASE_TYPES(X, ...)                   \
    X(KEL_R_32F, float, __VA_ARGS__)                   \
    X(KEL_R_64F, double, __VA_ARGS__)                  \
    X(KEL_C_32F, std::complex<float>, __VA_ARGS__)     \
    X(KEL_C_64F, std::complex<double>, __VA_ARGS__)    \
    X(KEL_R_16F, _Float16, __VA_ARGS__)                \
    X(KEL_R_16BF, kel_bfloat16, __VA_ARGS__)           \
    X(KEL_R_32I, int, __VA_ARGS__)                     \
    X(KEL_R_8I, signed char, __VA_ARGS__)

#define ZELKOVATE_FP8_TYPES(X, ...)                     \
    X(KEL_R_8F_E4M3_FNUZ, zelkovate_f8_fnuz, __VA_ARGS__) \
    X(KEL_R_8F_E5M2_FNUZ, zelkovate_bf8_fnuz, __VA_ARGS__) \
    X(KEL_R_8F_E4M3, zelkovate_f8, __VA_ARGS__)          \
    X(KEL_R_8F_E5M2, zelkovate_bf8, __VA_ARGS__)

#define ZELKOVATE_PACKED_TYPES(X, ...)               \
    X(KEL_R_4F_E2M1, zelkovate_f4x2, __VA_ARGS__)    \
    X(KEL_R_6F_E2M3, zelkovate_f6x16, __VA_ARGS__)   \
    X(KEL_R_6F_E3M2, zelkovate_bf6x16, __VA_ARGS__)

namespace zelkovate_cblas
{
template <typename T>
inline constexpr bool is_complex_v = false;
template <typename T>
inline constexpr bool is_complex_v<std::complex<T>> = true;

template <typename T>
inline constexpr bool is_fp8_v = std::is_same_v<T, zelkovate_f8> || std::is_same_v<T, zelkovate_bf8>
                                 || std::is_same_v<T, zelkovate_f8_fnuz>
                                 || std::is_same_v<T, zelkovate_bf8_fnuz>;

template <typename T>
inline constexpr bool is_packed_v = std::is_same_v<T, zelkovate_f4x2> || std::is_same_v<T, zelkovate_f6x16>
                                    || std::is_same_v<T, zelkovate_bf6x16>;

// Only the single-precision block converts 8-bit floating-point values.
template <typename TcCast, typename T>
inline constexpr bool block_converts_v = std::is_same_v<TcCast, float> || !is_fp8_v<T>;

// The plain conversion forwards the MX flag for floating-point sources only.
template <typename T>
inline constexpr bool forwards_mx_v = !std::is_same_v<T, int> && !std::is_same_v<T, signed char>
                                      && !is_packed_v<T>;

template <typename T>
inline constexpr bool is_custom_v = std::is_same_v<T, _Float16> || std::is_same_v<T, kel_bfloat16> || is_fp8_v<T>;

// Every value of an 8-bit floating-point type, by code: one load, which
// vectorises, where the type's decoder works bit by bit.
template <typename F8>
inline constexpr std::array<float, 256> fp8_values = [] {
    std::array<float, 256> values{};
    for(int code = 0; code < 256; ++code)
        values[size_t(code)] = internal::cast_from_f8<float, F8::kFnuz>(uint8_t(code), F8::__wm, F8::__we);
    return values;
}();

// cond ? x : y by masks: a branch arm that holds a floating-point result
// would stay a branch (it cannot be executed unconditionally where floating
// point may trap), and keep the loop scalar.
template <typename U>
[[gnu::always_inline]] inline U select_bits(bool cond, U x, U y)
{
    const U mask = U(0) - U(cond);
    return (x & mask) | (y & ~mask);
}

// A half's value in float, from its bits, where GCC converts one value at a
// time: the exponent and mantissa moved into a float's fields and scaled by
// 2^112 (exact, subnormals included); infinities and NaNs given the float
// exponent, a NaN quieted as the processor's conversion quiets it. Every
// step on 32-bit values, so that a loop of them vectorises at the float
// width.
[[gnu::always_inline]] inline float half_value(uint16_t bits)
{
    const uint32_t w       = uint32_t(bits) << 13;
    const uint32_t sign    = (w << 3) & 0x8000'0000u;
    const uint32_t em      = w & 0x0FFF'E000u; // exponent and mantissa, in a float's fields
    const float    finite  = std::bit_cast<float>(em) * 0x1p112f;
    const uint32_t special = em | 0x7F80'0000u | (em > 0x0F80'0000u ? 0x0040'0000u : 0u);
    return std::bit_cast<float>(sign | select_bits(em >= 0x0F80'0000u, special, std::bit_cast<uint32_t>(finite)));
}

// A low-precision value widened exactly to float.
template <typename TiA>
[[gnu::always_inline]] inline float widened(const TiA& x)
{
    if constexpr(is_fp8_v<TiA>)
        return fp8_values<TiA>[x.__x];
    else if constexpr(std::is_same_v<TiA, _Float16>)
        return half_value(std::bit_cast<uint16_t>(x));
    else
        return static_cast<float>(x);
}

// Value of an element in T: low-precision values widened exactly through
// float; a complex value keeps both parts in a complex T and gives its real
// part to a real one; a real value enters a complex T with imaginary part 0.
template <typename T, typename TiA>
[[gnu::always_inline]] inline T get_cast_val(const TiA& x)
{
    if constexpr(is_complex_v<TiA> && is_complex_v<T>)
        return T(static_cast<typename T::value_type>(x.real()), static_cast<typename T::value_type>(x.imag()));
    else if constexpr(is_complex_v<TiA>)
        return static_cast<T>(x.real());
    else if constexpr(is_custom_v<TiA>)
        return static_cast<T>(widened(x));
    else if constexpr(is_complex_v<T>)
        return T(static_cast<typename T::value_type>(x), 0);
    else
        return static_cast<T>(x);
}

// The driver's compute type does not enter a leaf; the half-precision and
// 32-bit integer blocks use the leaves instantiated on the arithmetic type.
// (The complex blocks compute in their own type.)
template <typename TcCast>
using leaf_tc = TcCast;

// Calls `f` with a null pointer to the element type that `code` names (the
// base and 8-bit floating-point types, and the packed ones when kPacked);
// false, without calling, for any other code.
template <bool kPacked = false, typename F>
bool visit_element_type(kelDataType code, F&& f)
{
    switch(code)
    {
#define ZELKOVATE_CASE(c, T, ...) \
    case c: f(static_cast<T*>(nullptr)); return true;
        ZELKOVATE_BASE_TYPES(ZELKOVATE_CASE)
        ZELKOVATE_FP8_TYPES(ZELKOVATE_CASE)
    default: break;
    }
    if constexpr(kPacked)
        switch(code)
        {
            ZELKOVATE_PACKED_TYPES(ZELKOVATE_CASE)
#undef ZELKOVATE_CASE
        default: break;
        }
    return false;
}

// The type code of an element type of the tables; 255 for any other type.
template <typename T>
inline constexpr kelDataType element_code_v = static_cast<kelDataType>(255);
#define ZELKOVATE_CODE(c, T, ...) \
    template <>                   \
    inline constexpr kelDataType element_code_v<T> = c;
ZELKOVATE_BASE_TYPES(ZELKOVATE_CODE)
ZELKOVATE_FP8_TYPES(ZELKOVATE_CODE)
ZELKOVATE_PACKED_TYPES(ZELKOVATE_CODE)
#undef ZELKOVATE_CODE

template <typename P>
using pointee_t = std::remove_cv_t<std::remove_pointer_t<P>>;

// Reports made on this thread, by which the driver tells that a conversion
// it called converted nothing.
constinit inline thread_local unsigned t_reports = 0;

inline void report(const char* function)
{
    ++t_reports;
    zelkovate_internal_ostream::cerr() << function << std::endl;
}

// Values in one pack of a packed element type; 1 for any other type.
inline size_t packed_size(kelDataType code)
{
    size_t size = 1;
    visit_element_type<true>(code, [&size](auto* tag) {
        using T = pointee_t<decltype(tag)>;
        if constexpr(is_packed_v<T>)
            size = T::packed_size;
    });
    return size;
}
} // namespace zelkovate_cblas

