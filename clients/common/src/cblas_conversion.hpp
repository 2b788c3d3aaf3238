// The conversion rules of the reference GEMM's input conversions: the element
// products, the rounding into a compute-input type, the leaf bodies and the
// per-source dispatchers, with the macros that instantiate them from the type
// tables. Included by the sources that instantiate leaves.
#pragma once

#include "cblas_isa.hpp"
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
    const U r = select_bits(a < kMinNormal, subnormal, a > kInf ? (a | kQuiet) & kKeep : a >= kOverflow ? kInf : normal);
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
    constexpr uint32_t kInfinity = 0x7F80'0000u;
    constexpr uint32_t kNaN      = internal::ieee_bits<float>::kNaN8;

    const U u         = std::bit_cast<U>(x);
    const U s         = u & kSign;
    const U a         = u ^ s;
    const U subnormal = std::bit_cast<U>((std::bit_cast<T>(a) + kSubnormal) - kSubnormal);
    const U normal    = (a + ((U(1) << (kDropped - 1)) - 1) + ((a >> kDropped) & 1)) & kKeep;
    // Rounding is monotone and kMax on the grid: the minimum holds finite
    // overflow at kMax.
    const U mag       = select_bits(a < kMinNormal, subnormal, std::min(normal, kMax));
    const U r         = mag | (f.fnuz ? select_bits(mag != 0, s, U(0)) : s);
    const float value = static_cast<float>(std::bit_cast<T>(r)); // exact: a grid value
    const bool nan    = (a > kInf) | (a == kInf && !kHasInf);
    const bool inf    = a == kInf && kHasInf;
    // Integer selects: see select_bits.
    const uint32_t special = nan ? kNaN : kInfinity | (s ? 0x8000'0000u : 0u);
    return std::bit_cast<float>(select_bits(nan | inf, special, std::bit_cast<uint32_t>(value)));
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
// rows at or beyond m are 1. With `transA`, such a row of a real type is
// stored as `store(i, scale)`, with no alpha at all: a product by a 1 that
// the compiler does not see as a constant quiets a signalling NaN, and
// whether it sees one depends on the build. A complex 1 stays a product
// (an infinite part times its 0 gives a NaN). The loop runs over whole
// columns, so the row follows from the column without a division per
// element. kAlpha false means no alpha factor at all. No OpenMP worksharing
// here: called from inside a caller's parallel region, it would bind to the
// caller's team, so that each member converted only its share and then
// waited for the others.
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
                if constexpr(is_complex_v<T>)
                    store(base + r, rest, one);
                else
                    store(base + r, rest);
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
// A leaf is up to three steps over each chunk of its range: the source is
// converted to the type in which it enters the products
// (`product_input_t`), the scale and alpha values multiply it, and the
// product is rounded through the compute-input type (`rounding_t`). The
// first step is the conversion the products would make of the element anyway
// (a low-precision value widened exactly, an int rounded to float, the part
// of a complex value that reaches a real result), and each step rounds into
// the type of its result, so the bits are those of one expression per
// element, while the instances add up: one per (input type, source type), one
// per input type for the factors and one per (product type, compute-input
// type), not one per (source type, compute-input type). A source that
// already has the input type is read where it lies.

namespace zelkovate_cblas
{
// The type an element of TiA takes part in the products as, for a
// destination of TcCast: real compute keeps only the real part of a complex
// source, formed in its own precision (a complex<float> one times a double
// factor narrows the factor, rule of safe_multiply); complex compute takes a
// real source in its component type and a complex one in the wider of the
// two complex types.
template <typename T>
struct component
{
    using type = T;
};
template <typename T>
struct component<std::complex<T>>
{
    using type = T;
};

template <typename TcCast, typename TiA>
using product_input_t = std::conditional_t<
    is_complex_v<TcCast>,
    std::conditional_t<is_complex_v<TiA>, std::conditional_t<(sizeof(TiA) > sizeof(TcCast)), TiA, TcCast>,
                       typename component<TcCast>::type>,
    std::conditional_t<std::is_same_v<TiA, double> || std::is_same_v<TiA, std::complex<double>>, double,
                       std::conditional_t<std::is_same_v<TiA, std::complex<float>>, float, TcCast>>>;

// The type a product is rounded through for compute-input type Tci: for a
// real destination, which keeps only the real part, a complex Tci rounds as
// its component type, and a floating-point type at least as wide as the
// destination's rounds as the destination's own conversion does.
template <typename TcCast, typename Tci>
using rounding_t = std::conditional_t<
    is_complex_v<TcCast>, Tci,
    std::conditional_t<std::is_floating_point_v<typename component<Tci>::type>
                           && sizeof(typename component<Tci>::type) >= sizeof(TcCast),
                       TcCast, typename component<Tci>::type>>;

// A scale or alpha value in the type of its product with an In value: the
// factor itself, but for two real types, where In's own.
template <typename In, typename TcCast>
[[gnu::always_inline]] inline auto factor_for(TcCast f)
{
    if constexpr(!is_complex_v<In> && !is_complex_v<TcCast>)
        return static_cast<In>(f);
    else
        return f;
}

// to[i - begin] = source element i as V, times *factor where a factor is
// given (a V), for i in [begin, end); a packed source's element i is
// position i % packed_size of pack i / packed_size.
template <typename V, typename TiA>
[[gnu::always_inline]] inline void widen_values(void* to, const void* from, const void* factor, size_t begin, size_t end)
{
    V* const         t = static_cast<V*>(to);
    const TiA* const f = static_cast<const TiA*>(from);
    // A half is read as bits: GCC vectorises _Float16 loads only 4 at a time.
    const uint16_t* const h = static_cast<const uint16_t*>(from);
    auto value = [&](size_t i) __attribute__((always_inline)) {
        if constexpr(std::is_same_v<TiA, _Float16>)
            return get_cast_val<V>(half_value(h[i]));
        else if constexpr(is_packed_v<TiA>)
            return get_cast_val<V>(f[i / TiA::packed_size].castElement(i % TiA::packed_size));
        else
            return get_cast_val<V>(f[i]);
    };
    if(factor == nullptr)
        for(size_t i = begin; i < end; ++i)
            t[i - begin] = value(i);
    else
    {
        const V s = *static_cast<const V*>(factor);
        for(size_t i = begin; i < end; ++i)
            t[i - begin] = value(i) * s;
    }
}

// The type of an In value times a scale or alpha value.
template <typename TcCast, typename In>
using scaled_t = decltype(safe_multiply(std::declval<In>(), factor_for<In>(std::declval<TcCast>())));

// The scale and alpha vectors of a conversion, as the leaves take them
// (TcCast values).
struct scaling
{
    bool        isScaleAVec;
    const void* scaleAVec;
    const void* AlphaVec;
    bool        transA;
    int64_t     m;
    int64_t     ld;
};

// to[i - begin] for i in [begin, end): in[i - begin] (In values) times its
// scale value (unless kScale is false: an MX block scale applied
// elsewhere), then its alpha value, as P values.
template <typename TcCast, typename In, typename P, bool kScale>
[[gnu::always_inline]] inline void scale_body(void* to, const void* in, const scaling& s, size_t begin, size_t end)
{
    P* const        t         = static_cast<P*>(to);
    const In* const v         = static_cast<const In*>(in);
    const auto*     scaleAVec = static_cast<const TcCast*>(s.scaleAVec);
    const auto*     AlphaVec  = static_cast<const TcCast*>(s.AlphaVec);
    auto run = [&](auto withAlpha) __attribute__((always_inline)) {
        constexpr bool kAlpha = decltype(withAlpha)::value;
        for_each_scaled<kAlpha>(begin, end, kScale && s.isScaleAVec, kScale ? scaleAVec : nullptr, AlphaVec,
                                s.transA, s.m, s.ld, [&](size_t i, TcCast sv, auto... av) __attribute__((always_inline)) {
                                    const In x      = v[i - begin];
                                    auto     scaled = [&]() __attribute__((always_inline)) {
                                        if constexpr(kScale)
                                            return safe_multiply(x, factor_for<In>(sv));
                                        else
                                            return P(x);
                                    };
                                    if constexpr(kAlpha && sizeof...(av) == 1)
                                        t[i - begin] = safe_multiply(scaled(), factor_for<In>(av...));
                                    else
                                        t[i - begin] = scaled();
                                });
    };
    if(AlphaVec)
        run(std::true_type{});
    else
        run(std::false_type{});
}

// out[i] = in[i] (P values), times *factor where a factor is given, rounded
// through Tci, for i in [0, n).
template <typename TcCast, typename P, typename Tci>
[[gnu::always_inline]] inline void round_body(void* out, const void* in, const void* factor, size_t n)
{
    TcCast* const  o = static_cast<TcCast*>(out);
    const P* const p = static_cast<const P*>(in);
    if(factor == nullptr)
        for(size_t i = 0; i < n; ++i)
            o[i] = round_through<TcCast, Tci>(p[i]);
    else
    {
        const P f = *static_cast<const P*>(factor);
        for(size_t i = 0; i < n; ++i)
            o[i] = round_through<TcCast, Tci>(safe_multiply(p[i], f));
    }
}

using widen_fn = void (*)(void* to, const void* from, const void* factor, size_t begin, size_t end);
using scale_fn = void (*)(void* to, const void* in, const scaling& s, size_t begin, size_t end);
using round_fn = void (*)(void* out, const void* in, const void* factor, size_t n);

// The steps of one conversion, each an instance of one type pair.
struct conversion_steps
{
    widen_fn widen; // the source into In values; null where it holds them
    scale_fn scale; // In values times their scale and alpha values, into P
    round_fn round; // P values rounded through Tci into TcCast; null where
                    // that leaves them as they are (P and Tci are TcCast)
    size_t   in, out; // sizes of In and TcCast
};

// Elements per chunk: a chunk's buffers stay in the first-level cache
// between the steps, and the source streams in often enough to keep the
// memory busy.
constexpr size_t kChunk = 512;

// Converts elements [0, size) of src into out on a team, chunk by chunk,
// through the steps. Where every element has the same factor (`factor`, or
// none when it is null), the widening or the rounding step makes the one
// multiplication.
inline void run_conversion(const conversion_steps& st,
                           void*                   out,
                           const void*             src,
                           const scaling&          s,
                           bool                    oneFactor,
                           const void*             factor,
                           size_t                  size)
{
    char* const       o      = static_cast<char*>(out);
    const char* const direct = st.widen ? nullptr : static_cast<const char*>(src);
    run_ranges(size, [&](size_t begin, size_t end) {
        if(direct && !st.round)
            return st.scale(o + begin * st.out, direct + begin * st.in, s, begin, end);
        if(direct && oneFactor)
            return st.round(o + begin * st.out, direct + begin * st.in, factor, end - begin);
        constexpr size_t kLargest = 16; // std::complex<double>
        alignas(64) char widened[kChunk * kLargest];
        alignas(64) char scaled[kChunk * kLargest];
        for(size_t from = begin; from < end; from += kChunk)
        {
            const size_t to = std::min(end, from + kChunk);
            char* const  at = o + from * st.out;
            const char*  in = direct ? direct + from * st.in : widened;
            if(oneFactor)
            {
                // The widening applies the factor.
                st.widen(st.round ? widened : at, src, factor, from, to);
                if(st.round)
                    st.round(at, widened, nullptr, to - from);
                continue;
            }
            if(!direct)
                st.widen(widened, src, nullptr, from, to);
            st.scale(st.round ? scaled : at, in, s, from, to);
            if(st.round)
                st.round(at, scaled, nullptr, to - from);
        }
    });
}

template <typename V, typename TiA>
widen_fn widen_variant()
{
    return isa_variant<widen_values<V, TiA>, void(void*, const void*, const void*, size_t, size_t)>();
}

// Converts elements [0, size) of src, TiA values, into out: each as an In
// value, times its scale value (unless kScale is false) and its alpha
// value, rounded through Tci.
template <typename TcCast, typename In, typename Tci, bool kScale, typename TiA>
void convert(TcCast*       out,
             const TiA*    src,
             bool          isScaleAVec,
             const TcCast* scaleAVec,
             const TcCast* AlphaVec,
             bool          transA,
             int64_t       m,
             int64_t       ld,
             size_t        size)
{
    using P = scaled_t<TcCast, In>;
    static_assert(std::is_same_v<decltype(safe_multiply(std::declval<P>(), factor_for<In>(std::declval<TcCast>()))), P>);
    // Complex products do not vectorise, nor does the truncation to an
    // integer type, which tests each value: their variants would run at the
    // baseline's speed.
    constexpr bool kVector      = !is_complex_v<TcCast>;
    constexpr bool kVectorRound = kVector && !std::is_integral_v<Tci>;
    // Rounding through TcCast itself leaves a value of TcCast as it is.
    constexpr bool kRounds = !std::is_same_v<P, TcCast> || !std::is_same_v<Tci, TcCast>;
    using ScaleF           = void(void*, const void*, const scaling&, size_t, size_t);
    using RoundF           = void(void*, const void*, const void*, size_t);
    conversion_steps steps{nullptr, isa_variant<scale_body<TcCast, In, P, kScale>, ScaleF, kVector>(), nullptr,
                           sizeof(In), sizeof(TcCast)};
    if constexpr(!std::is_same_v<In, TiA>)
        steps.widen = widen_variant<In, TiA>();
    if constexpr(kRounds)
        steps.round = isa_variant<round_body<TcCast, P, Tci>, RoundF, kVectorRound>();
    // No alpha and no scale by row, for an In value that keeps its type
    // times a factor: every element has the same factor, 1 without a scale
    // vector, none for an MX block scale.
    const bool oneFactor = std::is_same_v<In, P> && AlphaVec == nullptr && !(kScale && isScaleAVec && scaleAVec);
    const P    factor    = P(factor_for<In>(scaleAVec && kScale ? scaleAVec[0] : TcCast(1)));
    run_conversion(steps, out, src, scaling{isScaleAVec, scaleAVec, AlphaVec, transA, m, ld}, oneFactor,
                   kScale ? &factor : nullptr, size);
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
    convert<TcCast, product_input_t<TcCast, TiA>, rounding_t<TcCast, TciACast>, true>(
        dst, A, isScaleAVec, scaleAVec, AlphaVec, transA, m, ld, size);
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
    // Whole packs only: the values of a trailing partial pack keep their
    // zeros. A packed source always gets its scale (an MX block scale is
    // applied elsewhere).
    const size_t count = [size] {
        if constexpr(is_packed_v<TiA>)
            return size - size % TiA::packed_size;
        else
            return size;
    }();
    if(isMXFormat && !is_packed_v<TiA>)
        convert<TcCast, TcCast, TcCast, false>(dst, A, false, nullptr, AlphaVec, transA, m, ld, count);
    else
        convert<TcCast, TcCast, TcCast, true>(dst, A, isScaleAVec, scaleAVec, AlphaVec, transA, m, ld, count);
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
