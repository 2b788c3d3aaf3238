// Bit-exact conversions of the low-precision element types.
#include "zelkovate_lowp_types.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace
{
// Conversions to and from small floating-point types are checked bit by bit, against listed codes
// and against values computed here from the formats' definitions. For the four 8-bit formats,
// encode() and decode() choose the element type from a Fmt, so that one loop can cover them all;
// finiteGrid() works out a format's values without the encoder, and oracle() searches that grid
// for the code the encoder should give. The enumerators double as array indices, with kFormats as
// their count. The later tests cover bfloat16, half and the packed 4-bit and 6-bit types, which do
// not use these helpers.
enum Fmt
{
    E4M3,
    E5M2,
    E4M3_FNUZ,
    E5M2_FNUZ,
    kFormats
};
// Indexed by Fmt, so the order must follow the enumerators.
const char* const kFmtName[kFormats] = {"E4M3", "E5M2", "E4M3_FNUZ", "E5M2_FNUZ"};

// The float and double overloads are kept apart so that each argument reaches the element type in
// its own precision; a single double parameter would leave the conversion from float untested. The
// default label stands for E5M2_FNUZ.
uint8_t encode(Fmt f, float x)
{
    switch(f)
    {
    case E4M3: return zelkovate_f8(x).__x;
    case E5M2: return zelkovate_bf8(x).__x;
    case E4M3_FNUZ: return zelkovate_f8_fnuz(x).__x;
    default: return zelkovate_bf8_fnuz(x).__x;
    }
}

uint8_t encode(Fmt f, double x)
{
    switch(f)
    {
    case E4M3: return zelkovate_f8(x).__x;
    case E5M2: return zelkovate_bf8(x).__x;
    case E4M3_FNUZ: return zelkovate_f8_fnuz(x).__x;
    default: return zelkovate_bf8_fnuz(x).__x;
    }
}

template <typename T>
T decode(Fmt f, uint8_t code)
{
    // Stores the raw code in the value's byte, bypassing the encoder, and then converts, so a
    // decoding test does not depend on encoding.
    auto as = [code](auto v) {
        v.__x = code;
        return static_cast<T>(v);
    };
    switch(f)
    {
    case E4M3: return as(zelkovate_f8{});
    case E5M2: return as(zelkovate_bf8{});
    case E4M3_FNUZ: return as(zelkovate_f8_fnuz{});
    default: return as(zelkovate_bf8_fnuz{});
    }
}

// These two formats have a bias one higher than their counterparts, no infinities and no negative
// zero: the code 0x80 is their one NaN.
bool isFnuz(Fmt f)
{
    return f == E4M3_FNUZ || f == E5M2_FNUZ;
}

// Positive finite codes of a format with their values, ascending.
struct Grid
{
    // Zero is included, and the codes left out are the last ones, so the entry at index i belongs
    // to code i. smoke_AllCodesRoundTrip indexes value by code and relies on this.
    std::vector<uint8_t> code;
    std::vector<double>  value;
};

// Values from the format's definition, independent of the encoder.
Grid finiteGrid(Fmt f)
{
    const int we = (f == E4M3 || f == E4M3_FNUZ) ? 4 : 5;
    // One of the 8 bits is the sign; the exponent and the mantissa share the other 7.
    const int wm = 7 - we;
    // Gives 7 for E4M3, 8 for E4M3_FNUZ, 15 for E5M2 and 16 for E5M2_FNUZ.
    const int bias = isFnuz(f) ? (1 << (we - 1)) : (1 << (we - 1)) - 1;
    Grid      g;
    for(int c = 0; c < 0x80; ++c)
    {
        const int e = c >> wm, m = c & ((1 << wm) - 1);
        if(f == E4M3 && c == 0x7F)
            continue; // NaN
        if(f == E5M2 && e == 31)
            continue; // infinities and NaNs
        // Exponent 0 marks zero and the subnormals, which have no implicit leading one. In E4M3
        // code 0x01 is 1 * 2^(1-7-3) = 2^-9, and code 0x7E has e = 15 and m = 6, so it is (8 + 6)
        // * 2^(15-7-3) = 448.
        const double v = e == 0 ? std::ldexp(m, 1 - bias - wm) : std::ldexp((1 << wm) + m, e - bias - wm);
        g.code.push_back(uint8_t(c));
        g.value.push_back(v);
    }
    return g;
}

// Nearest finite code by brute force: ties to the even code, saturating.
uint8_t oracle(Fmt f, const Grid& g, double x)
{
    const double a    = std::fabs(x);
    // Starting from the largest code makes larger magnitudes saturate, as the search is then
    // skipped. This holds for finite x; infinities and NaNs have codes of their own and are tested
    // in smoke_EncodeEdgeCases.
    uint8_t      best = g.code.back();
    if(a <= g.value.back())
    {
        double bestDist = std::numeric_limits<double>::infinity();
        for(size_t i = 0; i < g.code.size(); ++i)
        {
            const double d = std::fabs(a - g.value[i]); // exact: both on a fine binary grid
            // Neighbouring codes differ by one, so exactly one side of a tie is even: 2^-10 lies
            // halfway between codes 0x00 and 0x01 of E4M3 and gives 0x00.
            if(d < bestDist || (d == bestDist && (g.code[i] & 1) == 0))
            {
                bestDist = d;
                best     = g.code[i];
            }
        }
    }
    // A negative value that rounds to zero keeps its sign except in the FNUZ formats, where 0x80
    // would be NaN.
    if(best == 0)
        return (std::signbit(x) && !isFnuz(f)) ? 0x80 : 0x00;
    return std::signbit(x) ? (best | 0x80) : best;
}

// Far below half of the smallest subnormal of all four formats (2^-17 in E5M2_FNUZ), yet still
// nonzero as a float.
constexpr double kTiny = 1e-30;
} // namespace

TEST(HostUnitLowpTypes, smoke_EncodeEdgeCases)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        double      x;
        // One code per format, in the order of Fmt.
        uint8_t     expect[kFormats];
    };
    // For -2.5 = -1.25 * 2^1, E4M3 stores exponent 1 + 7 = 8 and mantissa 0.25 * 8 = 2, which is
    // 0x42, or 0xC2 with the sign. Large finite values saturate, but infinity does not: it becomes
    // 0x7C in E5M2, and NaN in the formats without infinities. 464 and 61440 lie halfway between
    // the largest finite value of E4M3 and E5M2 and the next step, and still saturate.
    const Case cases[] = {
        {"one", 1.0, {0x38, 0x3C, 0x40, 0x40}},
        {"minus 2.5", -2.5, {0xC2, 0xC1, 0xCA, 0xC5}},
        {"0.1", 0.1, {0x1D, 0x2E, 0x25, 0x32}},
        {"448", 448, {0x7E, 0x5F, 0x7F, 0x63}},
        {"449", 449, {0x7E, 0x5F, 0x7F, 0x63}},
        {"464", 464, {0x7E, 0x5F, 0x7F, 0x63}},
        {"241", 241, {0x77, 0x5C, 0x7F, 0x60}},
        {"61440", 61440, {0x7E, 0x7B, 0x7F, 0x7F}},
        {"1e30", 1e30, {0x7E, 0x7B, 0x7F, 0x7F}},
        {"minus 1e30", -1e30, {0xFE, 0xFB, 0xFF, 0xFF}},
        {"plus infinity", inf, {0x7F, 0x7C, 0x80, 0x80}},
        {"minus infinity", -inf, {0xFF, 0xFC, 0x80, 0x80}},
        {"negative NaN", -nan, {0xFF, 0xFF, 0x80, 0x80}},
        {"positive NaN", nan, {0x7F, 0x7F, 0x80, 0x80}},
        {"minus zero", -0.0, {0x80, 0x80, 0x00, 0x00}},
        {"plus zero", 0.0, {0x00, 0x00, 0x00, 0x00}},
        {"2^-10 ties to zero in E4M3", std::ldexp(1.0, -10), {0x00, 0x14, 0x01, 0x18}},
        {"just above 2^-10", std::ldexp(1.0 + std::ldexp(1.0, -20), -10), {0x01, 0x14, 0x01, 0x18}},
        {"2^-9", std::ldexp(1.0, -9), {0x01, 0x18, 0x02, 0x1C}},
        {"1e-30", kTiny, {0x00, 0x00, 0x00, 0x00}},
        {"minus 1e-30", -kTiny, {0x80, 0x80, 0x00, 0x00}},
        {"E4M3 tie above the largest subnormal", std::ldexp(15.0, -10), {0x08, 0x24, 0x0F, 0x28}},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for(int f = 0; f < kFormats; ++f)
        {
            SCOPED_TRACE(kFmtName[f]);
            EXPECT_EQ(int(encode(Fmt(f), c.x)), int(c.expect[f])) << "from double";
            // The same codes hold because no row changes sides of a tie when narrowed; the 2^-20
            // of the row just above 2^-10 still fits in a float's 23 fraction bits.
            EXPECT_EQ(int(encode(Fmt(f), float(c.x))), int(c.expect[f])) << "from float";
        }
    }
}

TEST(HostUnitLowpTypes, smoke_DoubleIsNotRoundedToFloatFirst)
{
    // 1.0625 is halfway between 1.0 (0x38) and 1.125 (0x39). The extra 2^-40 decides for the upper
    // code, but is too small for a float to keep.
    const double x = 1.0625 + std::ldexp(1.0, -40);
    EXPECT_EQ(int(zelkovate_f8(x).__x), 0x39);
    EXPECT_EQ(int(zelkovate_f8(float(x)).__x), 0x38); // the float is the tie 1.0625
}

TEST(HostUnitLowpTypes, smoke_DecodeSpecialCodes)
{
    EXPECT_EQ(decode<float>(E4M3, 0x7E), 448.0f);
    EXPECT_EQ(decode<float>(E5M2, 0x7B), 57344.0f);
    EXPECT_EQ(decode<float>(E4M3_FNUZ, 0x7F), 240.0f);
    EXPECT_EQ(decode<float>(E5M2_FNUZ, 0xFF), -57344.0f);
    EXPECT_EQ(decode<float>(E5M2, 0x7C), std::numeric_limits<float>::infinity());
    EXPECT_EQ(decode<double>(E5M2, 0xFC), -std::numeric_limits<double>::infinity());
    // Compared as bits, because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint32_t>(decode<float>(E4M3, 0x80)), 0x80000000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(decode<float>(E4M3, 0x01)), std::bit_cast<uint32_t>(0x1p-9f));
    struct NanCase
    {
        Fmt     f;
        uint8_t code;
    };
    for(const NanCase& c : {NanCase{E4M3_FNUZ, 0x80}, NanCase{E5M2_FNUZ, 0x80}, NanCase{E4M3, 0x7F},
                            NanCase{E4M3, 0xFF}, NanCase{E5M2, 0x7D}, NanCase{E5M2, 0xFF}})
    {
        SCOPED_TRACE(std::string(kFmtName[c.f]) + " code " + std::to_string(c.code));
        // NaN equals nothing, so the bits are compared. The pattern is the same for each code,
        // with a clear sign even for 0xFF, and the double has its own: widening the float NaN
        // would not put the payload in the lowest bit.
        EXPECT_EQ(std::bit_cast<uint32_t>(decode<float>(c.f, c.code)), 0x7F800001u);
        EXPECT_EQ(std::bit_cast<uint64_t>(decode<double>(c.f, c.code)), 0x7FF0000000000001ull);
    }
}

// Every finite code decodes exactly and encodes back to itself.
TEST(HostUnitLowpTypes, smoke_AllCodesRoundTrip)
{
    for(int f = 0; f < kFormats; ++f)
    {
        SCOPED_TRACE(kFmtName[f]);
        const Grid g = finiteGrid(Fmt(f));
        for(int code = 0; code < 256; ++code)
        {
            const double d = decode<double>(Fmt(f), uint8_t(code));
            const float  s = decode<float>(Fmt(f), uint8_t(code));
            // Must come before the grid is indexed: the grid of E5M2 ends at code 0x7B, so its
            // infinities and NaNs have no entry.
            if(std::isnan(d) || std::isinf(d))
                continue;
            SCOPED_TRACE(code);
            const double expect = g.value[size_t(code & 0x7F)] * ((code & 0x80) ? -1 : 1);
            if(!(isFnuz(Fmt(f)) && code == 0x80))
            {
                EXPECT_EQ(d, expect);
                EXPECT_EQ(double(s), d);
            }
            // Encoding also checks the sign of a decoded negative zero, which the comparison with
            // expect cannot see.
            EXPECT_EQ(int(encode(Fmt(f), d)), code);
            EXPECT_EQ(int(encode(Fmt(f), s)), code);
        }
    }
}

// Midpoints between neighbouring codes, the values just beside them, and a
// random sweep over the whole range, against a brute-force nearest search.
TEST(HostUnitLowpTypes, smoke_EncodingMatchesNearestEvenOracle)
{
    // A fixed seed repeats the same probes on each run, so a failure can be reproduced.
    std::mt19937_64 rng(20261215);
    for(int fi = 0; fi < kFormats; ++fi)
    {
        const Fmt f = Fmt(fi);
        SCOPED_TRACE(kFmtName[f]);
        const Grid          g = finiteGrid(f);
        std::vector<double> probes;
        for(size_t i = 0; i < g.value.size(); ++i)
        {
            // The last value has no neighbour, so the grid is extended by one more step: for E4M3,
            // 2 * 448 - 416 = 480, whose midpoint 464 tests the edge of saturation.
            const double next = i + 1 < g.value.size() ? g.value[i + 1] : 2 * g.value[i] - g.value[i - 1];
            const double mid  = (g.value[i] + next) / 2;
            for(double p : {g.value[i], mid, next})
            {
                probes.push_back(p);
                probes.push_back(std::nextafter(p, 0.0));
                probes.push_back(std::nextafter(p, HUGE_VAL));
                // A double one step beside a midpoint usually falls back onto it when narrowed to
                // float, so float neighbours are needed to test both sides of the tie in the float
                // encoder.
                probes.push_back(double(std::nextafter(float(p), 0.0f)));
                probes.push_back(double(std::nextafter(float(p), HUGE_VALF)));
            }
        }
        // Drawing the exponent spreads the probes evenly over the powers of two, from below the
        // smallest subnormals to beyond the largest finite values; drawing the value itself would
        // hardly reach the small codes.
        std::uniform_real_distribution<double> exponent(-40, 20);
        for(int i = 0; i < 20000; ++i)
            probes.push_back(std::exp2(exponent(rng)));
        for(double p : probes)
        {
            for(double x : {p, -p})
            {
                ASSERT_EQ(int(encode(f, x)), int(oracle(f, g, x))) << "double " << x;
                const float xf = float(x);
                // The oracle gets the narrowed value, which widens back exactly, since that is the
                // number the encoder saw.
                ASSERT_EQ(int(encode(f, xf)), int(oracle(f, g, double(xf)))) << "float " << xf;
            }
        }
    }
}

TEST(HostUnitLowpTypes, smoke_RuntimeEncodersTakeSaturationAndInterpretation)
{
    // 1e6 is beyond each format's range. With saturation E5M2 gives its largest finite code;
    // without it E5M2 gives infinity, E4M3 a NaN that keeps the sign, and E4M3_FNUZ its unsigned
    // NaN.
    EXPECT_EQ(__kel_cvt_float_to_fp8(1e6f, __KEL_SATFINITE, __KEL_E5M2), 0x7B);
    EXPECT_EQ(__kel_cvt_float_to_fp8(1e6f, __KEL_NOSAT, __KEL_E5M2), 0x7C);
    EXPECT_EQ(__kel_cvt_double_to_fp8(-1e6, __KEL_NOSAT, __KEL_E4M3), 0xFF);
    EXPECT_EQ(__kel_cvt_double_to_fp8(1e6, __KEL_NOSAT, __KEL_E4M3_FNUZ), 0x80);
    EXPECT_EQ(__kel_cvt_double_to_fp8(-2.5, __KEL_SATFINITE, __KEL_E5M2_FNUZ), 0xC5);
    static_assert(zelkovate_f8::__we == 4 && zelkovate_f8::__wm == 3);
    static_assert(zelkovate_bf8_fnuz::__we == 5 && zelkovate_bf8_fnuz::__wm == 2);
    static_assert(zelkovate_f8_fnuz::__default_interpret == __KEL_E4M3_FNUZ);
    static_assert(zelkovate_bf8::__default_saturation == __KEL_SATFINITE);
}

TEST(HostUnitLowpTypes, smoke_Bfloat16RoundsToNearestEven)
{
    struct Case
    {
        const char* name;
        // Given as bits, so that NaN payloads and exact ties can be written down.
        uint32_t    floatBits;
        uint16_t    expect;
    };
    // The upper 16 bits are kept and the lower 16 decide the rounding, with 0x8000 as the tie:
    // 0x3F80 is even and stays, 0x3F81 goes up to 0x3F82. Rounding up 0x7F7FFFFF carries into the
    // exponent and gives infinity. Plain truncation of 0x7F800001 would turn a NaN into infinity,
    // hence the expected 0x7F81.
    const Case cases[] = {
        {"1 + 2^-8 ties down", 0x3F808000u, 0x3F80},
        {"1 + 3 * 2^-8 ties up", 0x3F818000u, 0x3F82},
        {"just above the tie", 0x3F808001u, 0x3F81},
        {"largest finite float overflows", 0x7F7FFFFFu, 0x7F80},
        {"NaN with low payload stays NaN", 0x7F800001u, 0x7F81},
        {"quiet NaN", 0x7FC00000u, 0x7FC0},
        {"negative quiet NaN", 0xFFC00000u, 0xFFC0},
        {"infinity", 0x7F800000u, 0x7F80},
        {"minus zero", 0x80000000u, 0x8000},
        {"smallest subnormal", 0x00000001u, 0x0000},
        {"largest finite bfloat16", 0x7F7F0000u, 0x7F7F},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kel_bfloat16 b(std::bit_cast<float>(c.floatBits));
        EXPECT_EQ(b.data, c.expect);
        // Widening is exact: the 16 bits return to the upper half and the lower half is zero.
        EXPECT_EQ(std::bit_cast<uint32_t>(float(b)), uint32_t(c.expect) << 16);
    }
    // A double is rounded to float first.
    EXPECT_EQ(kel_bfloat16(1.0 + std::ldexp(1.0, -8) + std::ldexp(1.0, -40)).data, 0x3F80);
}

TEST(HostUnitLowpTypes, smoke_HalfRoundsDirectlyFromDouble)
{
    struct Case
    {
        const char* name;
        double      x;
        uint16_t    expect;
    };
    // Halves just above 1.0 are 2^-10 apart, so 1 + 2^-11 is a tie. The largest finite half is
    // 65504 and the next step would be 65536; their midpoint 65520 goes to the even side, which is
    // infinity.
    const Case cases[] = {
        {"one", 1.0, 0x3C00},
        {"1 + 2^-11 ties down", 1.0 + std::ldexp(1.0, -11), 0x3C00},
        {"1 + 3 * 2^-11 ties up", 1.0 + 3 * std::ldexp(1.0, -11), 0x3C02},
        {"double above the tie", 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 0x3C01},
        {"largest finite", 65504.0, 0x7BFF},
        {"below the overflow tie", 65519.99, 0x7BFF},
        {"overflow tie goes to infinity", 65520.0, 0x7C00},
        {"smallest subnormal", std::ldexp(1.0, -24), 0x0001},
        {"half the smallest subnormal ties to zero", std::ldexp(1.0, -25), 0x0000},
        {"just above half the smallest subnormal", std::ldexp(1.0 + std::ldexp(1.0, -30), -25), 0x0001},
        {"minus zero", -0.0, 0x8000},
        {"minus infinity", -HUGE_VAL, 0xFC00},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::bit_cast<uint16_t>(static_cast<_Float16>(c.x)), c.expect);
        // Built from the expected bits, so the widening check does not depend on the narrowing
        // above. Each half is exactly representable as a float, so the detour through float must
        // lose nothing.
        const _Float16 h = std::bit_cast<_Float16>(c.expect);
        EXPECT_EQ(static_cast<double>(static_cast<float>(h)), std::isinf(c.x) ? c.x : double(h));
    }
    EXPECT_EQ(std::bit_cast<uint16_t>(static_cast<_Float16>(float(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40)))),
              0x3C00); // the float is the tie
    EXPECT_TRUE(std::isnan(float(static_cast<_Float16>(std::numeric_limits<double>::quiet_NaN()))));
}

TEST(HostUnitLowpTypes, smoke_PackedFp4Decodes)
{
    // Indexed by the low three bits, two of exponent with bias 1 and one of mantissa: code 7 is
    // 1.5 * 2^(3-1) = 6, and code 1 is the subnormal 0.5.
    const float magnitudes[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
    for(uint32_t code = 0; code < 16; ++code)
    {
        SCOPED_TRACE(code);
        const float v = fcbx::to_float<float, fcbx::E2M1, true>(code, 0);
        EXPECT_EQ(v, (code & 8) ? -magnitudes[code & 7] : magnitudes[code & 7]);
        // Code 8 is negative zero, which compares equal to zero above.
        EXPECT_EQ(std::signbit(v), (code & 8) != 0);
    }
    // Element 0 is the low half of the byte: 0xF is -6 and the high half 0x7 is 6.
    zelkovate_f4x2 p{0x7F};
    EXPECT_EQ(p.castElement(0), -6.0f);
    EXPECT_EQ(p.castElement(1), 6.0f);
    p.__x = 0x80;
    EXPECT_EQ(std::bit_cast<uint32_t>(p.castElement(0)), 0x00000000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(p.castElement(1)), 0x80000000u);
    // The low half 0xA is the sign with magnitude code 2, so -1; the high half 3 is 1.5.
    const auto pair = __tovar_cvt_fp4x2_to_floatx2_scale(0x3A, __TOVAR_OCP_E2M1, 0);
    EXPECT_EQ(pair[0], -1.0f);
    EXPECT_EQ(pair[1], 1.5f);
    static_assert(zelkovate_f4x2::packed_size == 2);
}

TEST(HostUnitLowpTypes, smoke_PackedFp6Decodes)
{
    // The example pack: codes 0x3F, 0x00, 0x01 at bits 0, 6 and 12.
    zelkovate_f6x16  f6{};
    zelkovate_bf6x16 bf6{};
    const uint8_t    bytes[12] = {0x3F, 0x10, 0x00};
    std::memcpy(&f6.data, bytes, 12);
    std::memcpy(&bf6.data, bytes, 12);
    // 0x3F sets the sign and all other bits: with three mantissa bits it is -15 * 2^(3-1-3) =
    // -7.5, and in the other format -7 * 2^(7-3-2) = -28.
    EXPECT_EQ(f6.castElement(0), -7.5f);
    EXPECT_EQ(f6.castElement(1), 0.0f);
    EXPECT_EQ(f6.castElement(2), 0.125f);
    EXPECT_EQ(bf6.castElement(0), -28.0f);
    EXPECT_EQ(bf6.castElement(1), 0.0f);
    EXPECT_EQ(bf6.castElement(2), 0.0625f);

    // Every code at every position, against the 32-wide decoder and the
    // format's table of values; positions 5 and 10 straddle words.
    struct Interp
    {
        __tovar_fp6_interpretation_t interp;
        int                          manBits, bias;
    };
    for(const Interp& in : {Interp{__TOVAR_OCP_E2M3, 3, 1}, Interp{__TOVAR_OCP_E3M2, 2, 3}})
    {
        SCOPED_TRACE(in.interp);
        for(uint32_t code = 0; code < 64; ++code)
        {
            // The mask drops the sign, bit 5, before the mantissa is shifted out.
            const int    e   = (code & 0x1F) >> in.manBits;
            const int    m   = code & ((1 << in.manBits) - 1);
            const double mag = e == 0 ? std::ldexp(m, 1 - in.bias - in.manBits)
                                      : std::ldexp((1 << in.manBits) + m, e - in.bias - in.manBits);
            const float  expect = float((code & 0x20) ? -mag : mag);
            for(uint32_t pos = 0; pos < 16; ++pos)
            {
                // Place the code at element pos of a 96-bit little-endian number.
                uint8_t packBytes[12] = {};
                // Bit b of the code lands at bit 6 * pos + b of the pack. At pos 5 these are bits
                // 30 to 35, so two go to byte 3 and four to byte 4; at pos 15 they end at bit 95,
                // the last of the 12 bytes.
                for(int b = 0; b < 6; ++b)
                    if(code >> b & 1)
                        packBytes[(6 * pos + b) / 8] |= uint8_t(1u << ((6 * pos + b) % 8));
                // 32 codes need 24 bytes; the pack fills the first 12, so its elements are numbers
                // 0 to 15 of the wide result.
                __tovar_fp6x32_storage_t words{};
                std::memcpy(words.data(), packBytes, 12);
                const float wide = __tovar_cvt_fp6x32_to_floatx32_scale(words, in.interp, 0)[pos];
                float       one;
                // The packed types fix their format at compile time, so the type is chosen here to
                // match interp.
                if(in.interp == __TOVAR_OCP_E2M3)
                {
                    zelkovate_f6x16 p;
                    std::memcpy(&p.data, packBytes, 12);
                    one = p.castElement(pos);
                }
                else
                {
                    zelkovate_bf6x16 p;
                    std::memcpy(&p.data, packBytes, 12);
                    one = p.castElement(pos);
                }
                // Comparing bits also checks code 0x20, which is negative zero.
                ASSERT_EQ(std::bit_cast<uint32_t>(wide), std::bit_cast<uint32_t>(expect))
                    << "code " << code << " at " << pos;
                ASSERT_EQ(std::bit_cast<uint32_t>(one), std::bit_cast<uint32_t>(expect))
                    << "code " << code << " at " << pos;
            }
        }
    }
    // The named bit-fields sit where the byte layout says.
    zelkovate_f6x16 p{};
    p.data.v5 = 0x07; // bits 30..35: straddles bytes 3 and 4
    // Code 7 has exponent 0, so it is the subnormal 7 * 2^-3 = 0.875.
    EXPECT_EQ(p.castElement(5), 0.875f);
    // 16 codes of 6 bits are 96 bits, so 12 bytes leave no room for padding.
    static_assert(zelkovate_f6x16::packed_size == 16 && sizeof(zelkovate_bf6x16) == 12);
}
