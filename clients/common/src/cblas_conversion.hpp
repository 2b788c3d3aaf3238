// The conversion rules of the reference GEMM's input conversions: the element
// products, the rounding into a compute-input type, the leaf bodies and the
// per-source dispatchers, with the macros that instantiate them from the type
// tables. Included by the sources that instantiate leaves.
#pragma once

#include "cblas_first_use.hpp"
#include "cblas_pool.hpp"
#include "cblas_types.hpp"

#include <algorithm>
#include <bit>
#include <complex>
#include <cstdint>
#include <limits>
#include <type_traits>

// ---------------------------------------------------------------------------
// Element products: a low-precision operand is widened exactly to float
// first; a complex operand times a real one, or a real one times a complex
// one, multiplies both parts in the complex type's component type; two
// complex operands give the full complex product in the wider type.

template <typename T>
struct is_kel_custom_type : std::bool_constant<zelkovate_cblas::is_custom_v<T>>
{
};

template <typename T1, typename T2>
inline constexpr bool is_any_custom_type_v = is_kel_custom_type<T1>::value || is_kel_custom_type<T2>::value;

template <typename T1, typename T2>
    requires(!is_any_custom_type_v<T1, T2>)
[[gnu::always_inline]] inline auto safe_multiply(const T1& a, const T2& b)
{
    using zelkovate_cblas::is_complex_v;
    if constexpr(is_complex_v<T1> && !is_complex_v<T2>)
    {
        using C    = typename T1::value_type;
        const C bc = static_cast<C>(b);
        return T1(a.real() * bc, a.imag() * bc);
    }
    else if constexpr(!is_complex_v<T1> && is_complex_v<T2>)
    {
        using C    = typename T2::value_type;
        const C ac = static_cast<C>(a);
        return T2(ac * b.real(), ac * b.imag());
    }
    else if constexpr(is_complex_v<T1> && is_complex_v<T2>)
    {
        // The library's complex product recovers infinities where the
        // plain formula gives NaN in both parts.
        using W = std::conditional_t<(sizeof(T1) >= sizeof(T2)), T1, T2>;
        return W(a) * W(b);
    }
    else
        return a * b;
}

template <typename T1, typename T2>
    requires(is_kel_custom_type<T1>::value && !is_kel_custom_type<T2>::value)
[[gnu::always_inline]] inline auto safe_multiply(const T1& a, const T2& b)
{
    return safe_multiply(zelkovate_cblas::widened(a), b);
}

namespace zelkovate_cblas
{
// The product rounded once into the compute-input type; the real part first
// when the compute-input type is real.
template <typename Tci, typename P>
[[gnu::always_inline]] inline Tci get_intermediate_val(const P& p)
{
    if constexpr(is_complex_v<Tci>)
    {
        using C = typename Tci::value_type;
        if constexpr(is_complex_v<P>)
            return Tci(static_cast<C>(p.real()), static_cast<C>(p.imag()));
        else
            return Tci(static_cast<C>(p), C(0));
    }
    else if constexpr(is_complex_v<P>)
        return get_intermediate_val<Tci>(p.real());
    else if constexpr(std::is_same_v<Tci, kel_bfloat16>)
        return kel_bfloat16(static_cast<float>(p)); // no conversion from double
    else if constexpr(std::is_same_v<Tci, int>)
        return trunc_to_int32(p);
    else if constexpr(std::is_same_v<Tci, signed char>)
        return static_cast<signed char>(static_cast<uint8_t>(trunc_to_int32(p))); // wraps, no clamp
    else
        return Tci(p); // IEEE rounding; the 8-bit constructors from float or double
}

// The nearest IEEE half value of x (ties to even, overflow to infinity, a
// NaN quieted with its top payload bits kept), in x's own type: the value of
// (_Float16)x widened back, from integer and float operations that
// vectorise, where GCC leaves conversions to _Float16 scalar.
template <typename T>
[[gnu::always_inline]] inline T half_grid(T x)
{
    using U                = std::conditional_t<std::is_same_v<T, float>, uint32_t, uint64_t>;
    constexpr int kMan     = std::numeric_limits<T>::digits - 1;
    constexpr int kDropped = kMan - 10;
    constexpr U   kSign    = U(1) << (sizeof(U) * 8 - 1);
    constexpr U   kInf     = std::bit_cast<U>(std::numeric_limits<T>::infinity());
    constexpr U   kQuiet   = U(1) << (kMan - 1);
    constexpr U   kKeep    = ~((U(1) << kDropped) - 1);
    constexpr U   kOverflow  = std::bit_cast<U>(T(65520));            // rounds to 2^16
    constexpr U   kMinNormal = std::bit_cast<U>(T(1) / T(16384));     // 2^-14
    constexpr T   kSubnormal = T(U(1) << kMan) / T(16777216); // its last place is 2^-24

    const U u = std::bit_cast<U>(x);
    const U s = u & kSign;
    const U a = u ^ s;
    // Below 2^-14 the half grid is the multiples of 2^-24: adding a number
    // whose last place is 2^-24 rounds there, ties to even.
    const U subnormal = std::bit_cast<U>((std::bit_cast<T>(a) + kSubnormal) - kSubnormal);
    const U normal    = (a + ((U(1) << (kDropped - 1)) - 1) + ((a >> kDropped) & 1)) & kKeep;
    const U r         = a > kInf ? ((a | kQuiet) & kKeep) : a >= kOverflow ? kInf : a < kMinNormal ? subnormal : normal;
    return std::bit_cast<T>(r | s);
}

// The compute-input value widened back to TcCast; only the real part of a
// complex value reaches a real TcCast.
template <typename TcCast, typename Tci>
[[gnu::always_inline]] inline TcCast final_cast(const Tci& v)
{
    if constexpr(is_complex_v<Tci> && is_complex_v<TcCast>)
        return TcCast(static_cast<typename TcCast::value_type>(v.real()),
                      static_cast<typename TcCast::value_type>(v.imag()));
    else
        return get_cast_val<TcCast>(v);
}

// The value of float(F8(x)) for one of the 8-bit floating-point types: x
// rounded once to the format's grid (ties to even), finite overflow held at
// the largest finite value, zero unsigned in the FNUZ formats, NaN (and an
// infinity that the format lacks) decoded to the one NaN pattern the decoder
// gives. Integer and float operations that vectorise, where the type's
// constructor works bit by bit.
template <typename F8, typename T>
[[gnu::always_inline]] inline float f8_grid(T x)
{
    using U                    = std::conditional_t<std::is_same_v<T, float>, uint32_t, uint64_t>;
    constexpr int  kMan        = std::numeric_limits<T>::digits - 1;
    constexpr U    kSign       = U(1) << (sizeof(U) * 8 - 1);
    constexpr U    kInf        = std::bit_cast<U>(std::numeric_limits<T>::infinity());
    constexpr internal::f8_format f{int(F8::__wm), int(F8::__we), F8::kFnuz};
    constexpr bool kHasInf     = !f.fnuz && !f.ocp_e4m3();
    constexpr int  kDropped    = kMan - f.wm;
    constexpr U    kKeep       = ~((U(1) << kDropped) - 1);
    constexpr U    kMax        = std::bit_cast<U>(internal::f8_magnitude<T>(f.max_code(), f));
    constexpr U    kMinNormal  = std::bit_cast<U>(internal::pow2<T>(1 - f.bias()));
    constexpr T    kSubnormal  = internal::pow2<T>(1 - f.bias() - f.wm + kMan); // its last place is the step
    constexpr float kInfinity  = std::numeric_limits<float>::infinity();
    const float    kNaN        = std::bit_cast<float>(internal::ieee_bits<float>::kNaN8);

    const U u         = std::bit_cast<U>(x);
    const U s         = u & kSign;
    const U a         = u ^ s;
    const U subnormal = std::bit_cast<U>((std::bit_cast<T>(a) + kSubnormal) - kSubnormal);
    const U normal    = (a + ((U(1) << (kDropped - 1)) - 1) + ((a >> kDropped) & 1)) & kKeep;
    const U mag       = a > kMax ? kMax : a < kMinNormal ? subnormal : normal;
    const U r         = f.fnuz && mag == 0 ? mag : mag | s;
    const float value = static_cast<float>(std::bit_cast<T>(r)); // exact: a grid value
    const bool nan    = a > kInf || (a == kInf && !kHasInf);
    const bool inf    = a == kInf && kHasInf;
    return nan ? kNaN : inf ? (s ? -kInfinity : kInfinity) : value;
}

// The product rounded through the compute-input type and widened back to
// TcCast.
template <typename TcCast, typename Tci, typename P>
[[gnu::always_inline]] inline TcCast round_through(const P& p)
{
    if constexpr(is_complex_v<P> && !is_complex_v<Tci>)
        return round_through<TcCast, Tci>(p.real());
    else if constexpr(std::is_same_v<Tci, _Float16>)
        return static_cast<TcCast>(half_grid(p));
    else if constexpr(is_fp8_v<Tci>)
        return static_cast<TcCast>(f8_grid<Tci>(p));
    else
        return final_cast<TcCast>(get_intermediate_val<Tci>(p));
}

// Runs `store(i, scale, alpha)` for i in [begin, end) on the calling thread.
// The row of element i is i % ld with `transA`, else i / ld; the factors of
// rows at or beyond m are 1. The loop runs over whole columns, so the row
// follows from the column without a division per element. kAlpha false
// means no alpha factor at all. No OpenMP worksharing here: called from
// inside a caller's parallel region, it would bind to the caller's team, so
// that each member converted only its share and then waited for the others.
template <bool kAlpha, typename T, typename Store>
[[gnu::always_inline]] inline void for_each_scaled(size_t   begin,
                                                   size_t   end,
                                                   bool     isScaleAVec,
                                                   const T* scaleAVec,
                                                   const T* AlphaVec,
                                                   bool     transA,
                                                   int64_t  m,
                                                   int64_t  ld,
                                                   Store&&  store)
{
    if(begin >= end)
        return;
    const T      one(1);
    const T      first  = scaleAVec ? scaleAVec[0] : one;
    const bool   perRow = isScaleAVec && scaleAVec;
    const size_t rows   = ld > 0 ? size_t(ld) : std::max<size_t>(end, 1);
    const size_t mRows  = m > 0 ? size_t(m) : 0;
    auto scaleOf = [&](size_t row) __attribute__((always_inline)) {
        return perRow ? (row < mRows ? scaleAVec[row] : one) : first;
    };
    auto alphaOf = [&](size_t row) __attribute__((always_inline)) { return row < mRows ? AlphaVec[row] : one; };

    for(size_t c = begin / rows; c * rows < end; ++c)
    {
        const size_t base = c * rows;
        const size_t from = std::max(begin, base) - base;
        const size_t to   = std::min(end - base, rows);
        if(transA)
        {
            // Loops without a test inside, so that they vectorise.
            const size_t valid = std::clamp(mRows, from, to);
            if(perRow)
                for(size_t r = from; r < valid; ++r)
                    store(base + r, scaleAVec[r], kAlpha ? AlphaVec[r] : one);
            else
                for(size_t r = from; r < valid; ++r)
                    store(base + r, first, kAlpha ? AlphaVec[r] : one);
            const T rest = perRow ? one : first;
            for(size_t r = valid; r < to; ++r)
                store(base + r, rest, one);
        }
        else
        {
            const T s = scaleOf(c);
            const T a = kAlpha ? alphaOf(c) : one;
            for(size_t r = from; r < to; ++r)
                store(base + r, s, a);
        }
    }
}
} // namespace zelkovate_cblas

// ---------------------------------------------------------------------------
// Leaves
//
// Each leaf body is compiled for AVX-512, AVX2 (both with the F16C half
// conversions) and the x86-64 baseline and picked once at run time. The
// conversions are element-wise IEEE operations, so every variant gives the
// same bits; only the speed differs.

namespace zelkovate_cblas
{
template <typename F>
F* select_isa(F* avx512, F* avx2, F* baseline)
{
    if(__builtin_cpu_supports("avx512f"))
        return avx512;
    if(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c"))
        return avx2;
    return baseline;
}

template <typename TcCast, typename TciACast, typename TiA>
[[gnu::always_inline]] inline void rounding_body(TcCast*       out,
                                                 const TiA*    A,
                                                 bool          isScaleAVec,
                                                 const TcCast* scaleAVec,
                                                 const TcCast* AlphaVec,
                                                 bool          transA,
                                                 int64_t       m,
                                                 int64_t       ld,
                                                 size_t        begin,
                                                 size_t        end)
{
    auto run = [&](auto withAlpha) __attribute__((always_inline)) {
        constexpr bool kAlpha = decltype(withAlpha)::value;
        for_each_scaled<kAlpha>(begin, end, isScaleAVec, scaleAVec, AlphaVec, transA, m, ld,
                                [&](size_t i, TcCast s, TcCast a) __attribute__((always_inline)) {
                                    const auto scaled_val = safe_multiply(A[i], s);
                                    if constexpr(kAlpha)
                                    {
                                        const auto result = safe_multiply(scaled_val, a);
                                        out[i] = round_through<TcCast, TciACast>(result);
                                    }
                                    else
                                        out[i] = round_through<TcCast, TciACast>(scaled_val);
                                });
    };
    if(AlphaVec)
        run(std::true_type{});
    else
        run(std::false_type{});
}

template <typename TcCast, typename TiA>
[[gnu::always_inline]] inline void plain_body(TcCast*       out,
                                              const TiA*    A,
                                              bool          isScaleAVec,
                                              const TcCast* scaleAVec,
                                              const TcCast* AlphaVec,
                                              bool          transA,
                                              int64_t       m,
                                              int64_t       ld,
                                              size_t        size,
                                              size_t        begin,
                                              size_t        end,
                                              bool          isMXFormat)
{
    auto run = [&](auto withAlpha) __attribute__((always_inline)) {
        constexpr bool kAlpha = decltype(withAlpha)::value;
        if constexpr(is_packed_v<TiA>)
        {
            // Whole packs only: the values of a trailing partial pack keep
            // their zeros.
            constexpr size_t packed = TiA::packed_size;
            for_each_scaled<kAlpha>(begin, std::min(end, size - size % packed), isScaleAVec, scaleAVec, AlphaVec, transA, m, ld,
                                    [&](size_t e, TcCast s, TcCast a) __attribute__((always_inline)) {
                                        const TcCast v = static_cast<TcCast>(A[e / packed].castElement(e % packed));
                                        const TcCast scaled = v * s;
                                        out[e] = kAlpha ? scaled * a : scaled;
                                    });
        }
        else if(isMXFormat)
        {
            // The MX block scale is applied elsewhere: alpha only.
            for_each_scaled<kAlpha>(begin, end, false, static_cast<const TcCast*>(nullptr), AlphaVec, transA, m, ld,
                                    [&](size_t e, TcCast, TcCast a) __attribute__((always_inline)) {
                                        const TcCast v = get_cast_val<TcCast>(A[e]);
                                        out[e] = kAlpha ? v * a : v;
                                    });
        }
        else
        {
            for_each_scaled<kAlpha>(begin, end, isScaleAVec, scaleAVec, AlphaVec, transA, m, ld,
                                    [&](size_t e, TcCast s, TcCast a) __attribute__((always_inline)) {
                                        const TcCast scaled = get_cast_val<TcCast>(A[e]) * s;
                                        out[e] = kAlpha ? scaled * a : scaled;
                                    });
        }
    };
    if(AlphaVec)
        run(std::true_type{});
    else
        run(std::false_type{});
}

// A body compiled once per instruction set. GCC inlines into a function
// built for another instruction set only what is marked always_inline, so
// the element rules are; what is not stays a call and runs scalar.
template <auto Body>
struct isa_variants
{
    template <typename... Args>
    [[gnu::target("avx512f,f16c,prefer-vector-width=512")]] static void avx512(Args... args)
    {
        Body(args...);
    }
    template <typename... Args>
    [[gnu::target("avx2,f16c")]] static void avx2(Args... args)
    {
        Body(args...);
    }
    template <typename... Args>
    static void baseline(Args... args)
    {
        Body(args...);
    }
};

template <auto Body, typename F>
F* select_body()
{
    using V = isa_variants<Body>;
    return select_isa<F>(V::avx512, V::avx2, V::baseline);
}
} // namespace zelkovate_cblas

template <typename TcCast, typename Tc, typename TciACast, typename TiA>
void cast_mul_with_Tci(customVector<TcCast>& dst,
                       const TiA*            A,
                       bool                  isScaleAVec,
                       const TcCast*         scaleAVec,
                       const TcCast*         AlphaVec,
                       bool                  transA,
                       int64_t               m,
                       int64_t               ld,
                       size_t                size)
{
    using namespace zelkovate_cblas;
    using F = void(TcCast*, const TiA*, bool, const TcCast*, const TcCast*, bool, int64_t, int64_t, size_t, size_t);
    const auto fn  = chosen<select_body<rounding_body<TcCast, TciACast, TiA>, F>>();
    TcCast*    out = dst;
    run_ranges(size, [&](size_t begin, size_t end) {
        fn(out, A, isScaleAVec, scaleAVec, AlphaVec, transA, m, ld, begin, end);
    });
}

template <typename TcCast, typename Tc, typename TiA>
void cast_mul(customVector<TcCast>& dst,
              const TiA*            A,
              bool                  isScaleAVec,
              const TcCast*         scaleAVec,
              const TcCast*         AlphaVec,
              bool                  transA,
              int64_t               m,
              int64_t               ld,
              size_t                size,
              bool                  isMXFormat)
{
    using namespace zelkovate_cblas;
    using F = void(TcCast*, const TiA*, bool, const TcCast*, const TcCast*, bool, int64_t, int64_t, size_t, size_t,
                   size_t, bool);
    const auto fn  = chosen<select_body<plain_body<TcCast, TiA>, F>>();
    TcCast*    out = dst;
    run_ranges(size, [&](size_t begin, size_t end) {
        fn(out, A, isScaleAVec, scaleAVec, AlphaVec, transA, m, ld, size, begin, end, isMXFormat);
    });
}

// ---------------------------------------------------------------------------
// Dispatchers

template <typename TcCast, typename Tc, typename TciACast>
void cast_mul_with_Tci(customVector<TcCast>& dst,
                       const void*           src,
                       kelDataType           TiA,
                       bool                  isScaleAVec,
                       const TcCast*         scaleAVec,
                       const TcCast*         AlphaVec,
                       bool                  transA,
                       int64_t               m,
                       int64_t               ld,
                       size_t                size)
{
    using namespace zelkovate_cblas;
    const bool known = visit_element_type(TiA, [&](auto* tag) {
        using T = pointee_t<decltype(tag)>;
        if constexpr(block_converts_v<TcCast, T> && block_converts_v<TcCast, TciACast>)
            cast_mul_with_Tci<TcCast, leaf_tc<TcCast>, TciACast, T>(dst, static_cast<const T*>(src), isScaleAVec,
                                                                     scaleAVec, AlphaVec, transA, m, ld, size);
        else
            report("Error type in cast_mul_with_Tci");
    });
    if(!known)
        report("Error type in cast_mul_with_Tci");
}

template <typename TcCast, typename Tc>
void cast_mul(customVector<TcCast>& dst,
              const void*           src,
              kelDataType           TiA,
              bool                  isScaleAVec,
              const TcCast*         scaleAVec,
              const TcCast*         AlphaVec,
              bool                  transA,
              int64_t               m,
              int64_t               ld,
              size_t                size,
              bool                  isMXFormat)
{
    using namespace zelkovate_cblas;
    const bool known = visit_element_type<true>(TiA, [&](auto* tag) {
        using T = pointee_t<decltype(tag)>;
        if constexpr(block_converts_v<TcCast, T>)
            cast_mul<TcCast, leaf_tc<TcCast>, T>(dst, static_cast<const T*>(src), isScaleAVec, scaleAVec, AlphaVec,
                                                 transA, m, ld, size, forwards_mx_v<T> && isMXFormat);
        else
            report("Error type in cast_mul");
    });
    if(!known)
        report("Error type in cast_mul");
}

// ---------------------------------------------------------------------------
// Explicit instantiations, one table row per compute-input type.

#define ZELKOVATE_ROUNDING_LEAF(code, TiA, TcCast, Tci)                                                     \
    template void cast_mul_with_Tci<TcCast, TcCast, Tci, TiA>(customVector<TcCast>&, const TiA*, bool,       \
                                                              const TcCast*, const TcCast*, bool, int64_t, \
                                                              int64_t, size_t);

#define ZELKOVATE_PLAIN_LEAF(code, TiA, TcCast)                                                             \
    template void cast_mul<TcCast, TcCast, TiA>(customVector<TcCast>&, const TiA*, bool, const TcCast*,      \
                                                const TcCast*, bool, int64_t, int64_t, size_t, bool);

#define ZELKOVATE_SECOND_LEVEL(code, Tci, TcCast, Tc)                                                       \
    template void cast_mul_with_Tci<TcCast, Tc, Tci>(customVector<TcCast>&, const void*, kelDataType, bool,  \
                                                     const TcCast*, const TcCast*, bool, int64_t, int64_t,  \
                                                     size_t);

#define ZELKOVATE_PLAIN_DISPATCHER(TcCast, Tc)                                                              \
    template void cast_mul<TcCast, Tc>(customVector<TcCast>&, const void*, kelDataType, bool, const TcCast*, \
                                       const TcCast*, bool, int64_t, int64_t, size_t, bool);

// One compute-input type's leaves over every source type of the block, and
// its per-source dispatchers for both compute types of the block.
#define ZELKOVATE_F32_ROUNDING_ROW(Tci)                                 \
    ZELKOVATE_BASE_TYPES(ZELKOVATE_ROUNDING_LEAF, float, Tci)           \
    ZELKOVATE_FP8_TYPES(ZELKOVATE_ROUNDING_LEAF, float, Tci)            \
    ZELKOVATE_SECOND_LEVEL(, Tci, float, float)                         \
    ZELKOVATE_SECOND_LEVEL(, Tci, float, _Float16)

#define ZELKOVATE_COMPLEX_ROUNDING_ROW(Tci, C)                          \
    ZELKOVATE_BASE_TYPES(ZELKOVATE_ROUNDING_LEAF, C, Tci)               \
    ZELKOVATE_SECOND_LEVEL(, Tci, C, C)

#define ZELKOVATE_F64_ROUNDING_ROW(Tci)                                 \
    ZELKOVATE_BASE_TYPES(ZELKOVATE_ROUNDING_LEAF, double, Tci)          \
    ZELKOVATE_SECOND_LEVEL(, Tci, double, double)                       \
    ZELKOVATE_SECOND_LEVEL(, Tci, double, int)

// A whole complex block: the rounding leaves of the eight base types, the
// per-source dispatchers of all twelve compute-input types (the 8-bit
// floating-point ones only report), the plain leaves and dispatcher.
#define ZELKOVATE_COMPLEX_REPORTING_ROW(code, Tci, C) ZELKOVATE_SECOND_LEVEL(, Tci, C, C)
#define ZELKOVATE_COMPLEX_BLOCK(C)                                      \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(float, C)                            \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(double, C)                           \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(std::complex<float>, C)              \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(std::complex<double>, C)             \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(_Float16, C)                         \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(kel_bfloat16, C)                     \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(int, C)                              \
    ZELKOVATE_COMPLEX_ROUNDING_ROW(signed char, C)                      \
    ZELKOVATE_FP8_TYPES(ZELKOVATE_COMPLEX_REPORTING_ROW, C)             \
    ZELKOVATE_BASE_TYPES(ZELKOVATE_PLAIN_LEAF, C)                       \
    ZELKOVATE_PACKED_TYPES(ZELKOVATE_PLAIN_LEAF, C)                     \
    ZELKOVATE_PLAIN_DISPATCHER(C, C)
