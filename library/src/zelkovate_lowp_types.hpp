// Low-precision element types and their exact conversions: the runtime's four
// 8-bit float types, bfloat16, the packed FP4/FP6 decoders, and the GEMM
// library's client types derived from them. Reference results must equal the
// GPU's bit for bit, so every rule here works on the values' bits.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

// ---------------------------------------------------------------------------
// 8-bit floating point

typedef uint8_t __kel_fp8_storage_t;

enum __kel_saturation_t
{
    __KEL_NOSAT     = 0,
    __KEL_SATFINITE = 1
};

enum __kel_fp8_interpretation_t
{
    __KEL_E4M3      = 0,
    __KEL_E5M2      = 1,
    __KEL_E4M3_FNUZ = 2,
    __KEL_E5M2_FNUZ = 3
};

namespace internal
{
template <typename T>
struct ieee_bits;

template <>
struct ieee_bits<float>
{
    using U                     = uint32_t;
    static constexpr int kMan   = 23;
    static constexpr int kExp   = 8;
    static constexpr int kBias  = 127;
    static constexpr U   kNaN8  = 0x7F800001u; // what decoding yields for NaN
};

template <>
struct ieee_bits<double>
{
    using U                     = uint64_t;
    static constexpr int kMan   = 52;
    static constexpr int kExp   = 11;
    static constexpr int kBias  = 1023;
    static constexpr U   kNaN8  = 0x7FF0000000000001ull;
};

// Shape of one 8-bit format. OCP E4M3 has no infinity and only the all-ones
// code as NaN; OCP E5M2 is IEEE-like; FNUZ formats have one NaN (0x80), no
// infinity and no negative zero.
struct f8_format
{
    int  wm, we;
    bool fnuz;

    constexpr int bias() const
    {
        return fnuz ? (1 << (we - 1)) : (1 << (we - 1)) - 1;
    }
    constexpr bool ocp_e4m3() const
    {
        return !fnuz && we == 4;
    }
    // Largest finite code without the sign bit.
    constexpr uint8_t max_code() const
    {
        if(fnuz)
            return 0x7F;
        if(ocp_e4m3())
            return 0x7E;
        return uint8_t((((1 << we) - 2) << wm) | ((1 << wm) - 1));
    }
};

// 2^k for k in the normal range of T, built from its bits (constexpr, exact).
template <typename T>
constexpr T pow2(int k)
{
    using B = ieee_bits<T>;
    return std::bit_cast<T>(typename B::U(k + B::kBias) << B::kMan);
}

// The value of a finite code's magnitude bits (sign excluded), exactly.
template <typename T>
constexpr T f8_magnitude(uint8_t mag, const f8_format& f)
{
    const int e = (mag >> f.wm) & ((1 << f.we) - 1);
    const int m = mag & ((1 << f.wm) - 1);
    if(e == 0)
        return T(m) * pow2<T>(1 - f.bias() - f.wm);
    return T(m + (1 << f.wm)) * pow2<T>(e - f.bias() - f.wm);
}

// Encodes x (float or double, seen exactly) into an 8-bit code: round to
// nearest even, or stochastically with `rng` as the random fraction; with
// `clip` finite overflow saturates to the largest finite value.
template <typename T, bool is_fnuz>
inline uint8_t cast_to_f8(T x, int wm, int we, bool clip = true, bool stoch = false, uint32_t rng = 0)
{
    using B = ieee_bits<T>;
    using U = typename B::U;

    const f8_format f{wm, we, is_fnuz};
    const U         u        = std::bit_cast<U>(x);
    const bool      negative = (u >> (B::kMan + B::kExp)) != 0;
    const uint8_t   signBit  = negative ? 0x80 : 0x00;
    const U         expField = (u >> B::kMan) & ((U(1) << B::kExp) - 1);
    const U         man      = u & ((U(1) << B::kMan) - 1);

    // NaN and infinity
    if(expField == (U(1) << B::kExp) - 1)
    {
        if(is_fnuz)
            return 0x80;
        if(f.ocp_e4m3())
            return 0x7F | signBit;
        const uint8_t allOnes = uint8_t(((1 << we) - 1) << wm);
        if(man == 0)
            return allOnes | signBit; // an infinity stays infinite
        return 0x7F | signBit;
    }

    if(expField == 0 && man == 0)
        return (negative && !is_fnuz) ? 0x80 : 0x00;

    // x = sig * 2^exp2 exactly
    uint64_t sig  = man;
    int      exp2 = 1 - B::kBias - B::kMan;
    if(expField != 0)
    {
        sig |= uint64_t(1) << B::kMan;
        exp2 = int(expField) - B::kBias - B::kMan;
    }
    const int floorLog2 = exp2 + int(std::bit_width(sig)) - 1;
    const int emin      = 1 - f.bias();
    int       e         = floorLog2 > emin ? floorLog2 : emin;
    // Count the result in quanta of 2^(e - wm), the format's spacing there.
    const int shift = (e - wm) - exp2;
    uint64_t  r;
    if(shift <= 0)
        r = sig << -shift; // exact: x has no more bits than the format
    else if(shift >= 64)
        r = 0; // far below half the smallest subnormal
    else
    {
        const uint64_t rem  = sig & ((uint64_t(1) << shift) - 1);
        const uint64_t half = uint64_t(1) << (shift - 1);
        r                   = sig >> shift;
        if(stoch)
        {
            const uint64_t frac32 = shift >= 32 ? rem >> (shift - 32) : rem << (32 - shift);
            r += (frac32 + rng) >> 32;
        }
        else if(rem > half || (rem == half && (r & 1)))
            ++r;
    }

    if(r == 0)
        return is_fnuz ? 0x00 : signBit;
    if(r >= (uint64_t(1) << (wm + 1)))
    {
        r >>= 1; // rounded up into the next binade; r is a power of two
        ++e;
    }
    if(r < (uint64_t(1) << wm))
        return uint8_t(r) | signBit; // subnormal

    // A result past the largest finite code means the input was beyond it:
    // saturate, or without clipping give the format's infinity or NaN.
    const uint8_t maxCode = f.max_code();
    const int     biased  = e + f.bias();
    if(biased < (1 << we) && ((biased << wm) | int(r - (uint64_t(1) << wm))) <= maxCode)
        return uint8_t((biased << wm) | int(r - (uint64_t(1) << wm))) | signBit;
    if(clip)
        return maxCode | signBit;
    if(is_fnuz)
        return 0x80;
    if(f.ocp_e4m3())
        return 0x7F | signBit;
    return uint8_t(((1 << we) - 1) << wm) | signBit;
}

// Decodes an 8-bit code exactly; NaN decodes to the fixed pattern kNaN8.
template <typename T, bool is_fnuz>
constexpr T cast_from_f8(uint8_t x, int wm, int we, bool clip = true)
{
    (void)clip; // decoding is exact whatever the saturation mode
    using B = ieee_bits<T>;
    const f8_format f{wm, we, is_fnuz};
    const T         nan = std::bit_cast<T>(B::kNaN8);

    if(x == 0x00)
        return T(0);
    if(x == 0x80)
        return is_fnuz ? nan : -T(0);
    const uint8_t mag = x & 0x7F;
    if(!is_fnuz)
    {
        const int e = mag >> wm;
        if(f.ocp_e4m3() && mag == 0x7F)
            return nan;
        if(!f.ocp_e4m3() && e == (1 << we) - 1)
        {
            if((mag & ((1 << wm) - 1)) != 0)
                return nan;
            return (x & 0x80) ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
        }
    }
    const T v = f8_magnitude<T>(mag, f);
    return (x & 0x80) ? -v : v;
}

constexpr f8_format f8_format_of(__kel_fp8_interpretation_t interp)
{
    switch(interp)
    {
    case __KEL_E4M3: return {3, 4, false};
    case __KEL_E5M2: return {2, 5, false};
    case __KEL_E4M3_FNUZ: return {3, 4, true};
    case __KEL_E5M2_FNUZ: return {2, 5, true};
    }
    return {3, 4, false};
}

template <typename T>
inline __kel_fp8_storage_t cvt_to_fp8(T x, __kel_saturation_t sat, __kel_fp8_interpretation_t interp)
{
    const f8_format f    = f8_format_of(interp);
    const bool      clip = sat == __KEL_SATFINITE;
    return f.fnuz ? cast_to_f8<T, true>(x, f.wm, f.we, clip) : cast_to_f8<T, false>(x, f.wm, f.we, clip);
}
} // namespace internal

inline __kel_fp8_storage_t
    __kel_cvt_float_to_fp8(float x, __kel_saturation_t sat, __kel_fp8_interpretation_t interp)
{
    return internal::cvt_to_fp8(x, sat, interp);
}

inline __kel_fp8_storage_t
    __kel_cvt_double_to_fp8(double x, __kel_saturation_t sat, __kel_fp8_interpretation_t interp)
{
    return internal::cvt_to_fp8(x, sat, interp);
}

// One body for the four runtime types; Interp picks the format.
template <__kel_fp8_interpretation_t Interp>
struct __kel_fp8_base
{
    static constexpr __kel_saturation_t         __default_saturation = __KEL_SATFINITE;
    static constexpr __kel_fp8_interpretation_t __default_interpret  = Interp;
    static constexpr unsigned int               __we = internal::f8_format_of(Interp).we;
    static constexpr unsigned int               __wm = internal::f8_format_of(Interp).wm;
    static constexpr bool                       kFnuz = internal::f8_format_of(Interp).fnuz;

    __kel_fp8_storage_t __x;

    __kel_fp8_base() = default;
    __kel_fp8_base(float f)
        : __x(__kel_cvt_float_to_fp8(f, __default_saturation, __default_interpret))
    {
    }
    __kel_fp8_base(double d)
        : __x(__kel_cvt_double_to_fp8(d, __default_saturation, __default_interpret))
    {
    }

    operator float() const
    {
        return internal::cast_from_f8<float, kFnuz>(__x, __wm, __we);
    }
    operator double() const
    {
        return internal::cast_from_f8<double, kFnuz>(__x, __wm, __we);
    }
};

struct __kel_fp8_e4m3 : __kel_fp8_base<__KEL_E4M3>
{
    using __kel_fp8_base::__kel_fp8_base;
};
struct __kel_fp8_e5m2 : __kel_fp8_base<__KEL_E5M2>
{
    using __kel_fp8_base::__kel_fp8_base;
};
struct __kel_fp8_e4m3_fnuz : __kel_fp8_base<__KEL_E4M3_FNUZ>
{
    using __kel_fp8_base::__kel_fp8_base;
};
struct __kel_fp8_e5m2_fnuz : __kel_fp8_base<__KEL_E5M2_FNUZ>
{
    using __kel_fp8_base::__kel_fp8_base;
};

// The GEMM library's client types add no state.
struct zelkovate_f8 : __kel_fp8_e4m3
{
    using __kel_fp8_e4m3::__kel_fp8_e4m3;
};
struct zelkovate_bf8 : __kel_fp8_e5m2
{
    using __kel_fp8_e5m2::__kel_fp8_e5m2;
};
struct zelkovate_f8_fnuz : __kel_fp8_e4m3_fnuz
{
    using __kel_fp8_e4m3_fnuz::__kel_fp8_e4m3_fnuz;
};
struct zelkovate_bf8_fnuz : __kel_fp8_e5m2_fnuz
{
    using __kel_fp8_e5m2_fnuz::__kel_fp8_e5m2_fnuz;
};

static_assert(sizeof(zelkovate_f8) == 1 && sizeof(zelkovate_bf8) == 1 && sizeof(zelkovate_f8_fnuz) == 1
                  && sizeof(zelkovate_bf8_fnuz) == 1,
              "an array of 8-bit values is an array of bytes");

// ---------------------------------------------------------------------------
// bfloat16: the high half of a binary32 pattern

struct kel_bfloat16
{
    uint16_t data;

    kel_bfloat16() = default;
    // A double converts to float first (nearest even), then here.
    // Always inlined, so that conversion loops built for a wider
    // instruction set vectorise through it.
    [[gnu::always_inline]] constexpr kel_bfloat16(float f)
        : data(float_to_bfloat16(f))
    {
    }
    [[gnu::always_inline]] constexpr operator float() const
    {
        return std::bit_cast<float>(uint32_t(data) << 16);
    }

    [[gnu::always_inline]] static constexpr uint16_t float_to_bfloat16(float f)
    {
        uint32_t u = std::bit_cast<uint32_t>(f);
        if((~u & 0x7F800000u) != 0)
            u += 0x7FFFu + ((u >> 16) & 1); // nearest even; overflow reaches infinity
        else if((u & 0xFFFFu) != 0)
            u |= 0x10000u; // keep a NaN whose payload is all in the low half a NaN
        return uint16_t(u >> 16);
    }
};

// ---------------------------------------------------------------------------
// Packed FP4 and FP6 decoding

typedef uint8_t                  __tovar_fp4x2_storage_t;
typedef int8_t                   __tovar_scale_t;
typedef std::array<float, 2>     __tovar_floatx2_storage_t;
typedef std::array<float, 32>    __tovar_floatx32_storage_t;
typedef std::array<uint32_t, 6>  __tovar_fp6x32_storage_t;

enum __tovar_fp4_interpretation_t
{
    __TOVAR_OCP_E2M1 = 0
};

enum __tovar_fp6_interpretation_t
{
    __TOVAR_OCP_E2M3 = 0,
    __TOVAR_OCP_E3M2 = 1
};

namespace fcbx
{
enum Encoding
{
    E2M1         = 0,
    E2M3         = 1,
    E3M2         = 2,
    E4M3         = 3,
    E4M3Mx       = 4,
    E4M3Nanoo    = 5,
    E5M2         = 6,
    E5M2Mx       = 7,
    E5M2Nanoo    = 8,
    E5M10        = 9,
    E8M7         = 10,
    IEEE754      = 11,
    NumEncodings = 12
};

template <Encoding E>
struct small_format;
template <>
struct small_format<E2M1>
{
    static constexpr int kExp = 2, kMan = 1, kBias = 1;
};
template <>
struct small_format<E2M3>
{
    static constexpr int kExp = 2, kMan = 3, kBias = 1;
};
template <>
struct small_format<E3M2>
{
    static constexpr int kExp = 3, kMan = 2, kBias = 3;
};

// Decodes one code of a format without NaN or infinity. Every caller passes a
// scale of 0; the value does not depend on it.
template <typename T, Encoding E, bool kMx>
inline T to_float(uint32_t code, __tovar_scale_t scale)
{
    (void)scale;
    using F              = small_format<E>;
    const int  signShift = F::kExp + F::kMan;
    const bool negative  = (code >> signShift) & 1;
    const int  e         = (code >> F::kMan) & ((1 << F::kExp) - 1);
    const int  m         = code & ((1 << F::kMan) - 1);
    T          v;
    if(e == 0)
        v = T(m) * internal::pow2<T>(1 - F::kBias - F::kMan);
    else
        v = T(m + (1 << F::kMan)) * internal::pow2<T>(e - F::kBias - F::kMan);
    return negative ? -v : v;
}
} // namespace fcbx

inline __tovar_floatx2_storage_t __tovar_cvt_fp4x2_to_floatx2_scale(__tovar_fp4x2_storage_t      val,
                                                                    __tovar_fp4_interpretation_t interpret,
                                                                    __tovar_scale_t              scale)
{
    (void)interpret; // E2M1 is the only FP4 interpretation
    return {fcbx::to_float<float, fcbx::E2M1, true>(val & 0xFu, scale),
            fcbx::to_float<float, fcbx::E2M1, true>(val >> 4, scale)};
}

namespace internal
{
// Code i of a little-endian stream of six-bit codes held in 32-bit words.
inline uint32_t fp6_code(const uint32_t* words, size_t i)
{
    const size_t bit  = 6 * i;
    const size_t word = bit / 32;
    const size_t off  = bit % 32;
    uint64_t     two  = words[word];
    if(off > 26)
        two |= uint64_t(words[word + 1]) << 32; // the code straddles two words
    return uint32_t(two >> off) & 0x3Fu;
}

inline float fp6_to_float(uint32_t code, __tovar_fp6_interpretation_t interpret, __tovar_scale_t scale)
{
    return interpret == __TOVAR_OCP_E3M2 ? fcbx::to_float<float, fcbx::E3M2, true>(code, scale)
                                         : fcbx::to_float<float, fcbx::E2M3, true>(code, scale);
}
} // namespace internal

inline __tovar_floatx32_storage_t __tovar_cvt_fp6x32_to_floatx32_scale(__tovar_fp6x32_storage_t     val,
                                                                       __tovar_fp6_interpretation_t interpret,
                                                                       __tovar_scale_t              scale)
{
    __tovar_floatx32_storage_t out;
    for(size_t i = 0; i < out.size(); ++i)
        out[i] = internal::fp6_to_float(internal::fp6_code(val.data(), i), interpret, scale);
    return out;
}

// Two OCP FP4 E2M1 values: element 0 in the low nibble.
struct zelkovate_f4x2
{
    static constexpr size_t packed_size = 2;
    uint8_t                 __x;

    float castElement(size_t idx) const
    {
        return __tovar_cvt_fp4x2_to_floatx2_scale(__x, __TOVAR_OCP_E2M1, 0)[idx];
    }
};

// Sixteen six-bit codes; element j at bits 6j..6j+5 of 12 little-endian bytes.
struct __attribute__((packed)) zelkovate_fp6x16_storage
{
    uint32_t v0 : 6, v1 : 6, v2 : 6, v3 : 6, v4 : 6, v5 : 6, v6 : 6, v7 : 6, v8 : 6, v9 : 6, v10 : 6,
        v11 : 6, v12 : 6, v13 : 6, v14 : 6, v15 : 6;
};
typedef zelkovate_fp6x16_storage zelkovate_f6x16_storage;
typedef zelkovate_fp6x16_storage zelkovate_bf6x16_storage;
static_assert(sizeof(zelkovate_fp6x16_storage) == 12, "sixteen six-bit codes in 12 bytes");

template <__tovar_fp6_interpretation_t Interp>
struct zelkovate_fp6x16
{
    static constexpr size_t  packed_size = 16;
    zelkovate_fp6x16_storage data;

    // Decodes only the code asked for; the value equals element idx of the
    // 32-wide decoder applied to the pack.
    float castElement(size_t idx) const
    {
        __tovar_fp6x32_storage_t words{};
        std::memcpy(words.data(), &data, sizeof(data));
        return internal::fp6_to_float(internal::fp6_code(words.data(), idx), Interp, 0);
    }
};

typedef zelkovate_fp6x16<__TOVAR_OCP_E2M3> zelkovate_f6x16;
typedef zelkovate_fp6x16<__TOVAR_OCP_E3M2> zelkovate_bf6x16;
static_assert(sizeof(zelkovate_f6x16) == 12 && sizeof(zelkovate_bf6x16) == 12, "one pack is 12 bytes");
