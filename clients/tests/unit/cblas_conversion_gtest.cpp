// The conversions of the CPU reference GEMM, bit for bit: the compute-input
// rounding leaves of every family in the single- and double-precision blocks,
// the row rule of scale and alpha vectors, the plain input conversion with
// packed sources and the MX flag, the C conversion, the saturating output
// conversion, the dispatchers' error lines and the element-size table. Each
// table row runs through the leaf itself and through the first-level
// dispatchers of both blocks that share it (half with single, 32-bit integer
// with double), so the twin blocks are checked bit-identical on every row.
// Inputs and expected results are bit patterns: a NaN's payload and a zero's
// sign are pinned, and nothing is folded by the compiler.
#include "cblas_interface.hpp"
#include "cblas_test_support.hpp"
#include "fd_capture.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{
using namespace cblas_test;
using cfloat  = std::complex<float>;
using cdouble = std::complex<double>;

constexpr float  kInfF = std::numeric_limits<float>::infinity();
constexpr double kInfD = std::numeric_limits<double>::infinity();
const float      kNaNF = std::numeric_limits<float>::quiet_NaN();
const double     kNaND = std::numeric_limits<double>::quiet_NaN();

// Expected results are held as integers because a float comparison cannot tell them apart: a NaN
// is unequal to itself, and 0.0f equals -0.0f. As bits, 0x80000000 and 0 differ, and two NaNs
// match when sign, quiet bit and payload agree.
constexpr uint32_t kPosInfF   = 0x7F800000u;
constexpr uint32_t kNegInfF   = 0xFF800000u;
constexpr uint32_t kNegZeroF  = 0x80000000u;
// The top mantissa bit, 0x00400000, is clear, so this is a signalling NaN. An arithmetic operation
// sets that bit and keeps the rest, which turns 0x7F800001 into the 0x7FC00001 below. Which of the
// two a row expects therefore tells whether a multiplication touched the value last.
constexpr uint32_t kF8NaN     = 0x7F800001u; // what every 8-bit NaN code decodes to
constexpr uint32_t kF8NaNQ    = 0x7FC00001u; // the same after a multiplication
// The exponent field is 0x9E, that is 158, and 158 - 127 = 31, so with an empty mantissa and the
// sign set the value is -2^31. It is stored for INT32_MIN, the result of an integer conversion
// that does not fit.
constexpr uint32_t kInt32MinF = 0xCF000000u; // -2147483648.0f
constexpr uint64_t kPosInfD   = 0x7FF0000000000000ull;
constexpr uint64_t kNegInfD   = 0xFFF0000000000000ull;
constexpr uint64_t kNegZeroD  = 0x8000000000000000ull;
// The same -2^31 in double: the exponent field 0x41E is 1054, and 1054 - 1023 = 31.
constexpr uint64_t kInt32MinD = 0xC1E0000000000000ull; // -2147483648.0

uint32_t u32(float v)
{
    return std::bit_cast<uint32_t>(v);
}
uint64_t u64(double v)
{
    return std::bit_cast<uint64_t>(v);
}
// Filler written to destinations before a call, so that an element the conversion did not touch
// can be recognised afterwards. The cast to the unsigned type of T's width keeps 0xDEADBEEF for
// float and the whole constant for double. Both patterns are finite numbers, and no table expects
// them as a result.
template <typename T>
T sentinel()
{
    return std::bit_cast<T>(static_cast<Bits<T>>(0xDEADBEEFDEADBEEFull));
}

// Builds a source from an 8-bit code by writing the storage byte, not by converting a number.
// Codes that no numeric conversion would reliably produce, such as a particular NaN code or a
// negative zero, thus reach the conversion exactly as the row gives them.
template <typename F8>
Src code8(uint8_t c)
{
    F8 v;
    v.__x = c;
    return raw(v);
}
// In this format 0x38 encodes 1.0, so 0x39 is 1.125, 0x7E is the largest finite value 448, 0x80 is
// negative zero, and 0x7F and 0xFF are the two NaN codes.
Src e4m3(uint8_t c)
{
    return code8<zelkovate_f8>(c);
}
Src e5m2(uint8_t c)
{
    return code8<zelkovate_bf8>(c);
}
// The exponent bias is one higher than in the variant above, so 1.0 is 0x40 here and 0x7F is 240.
// There is no infinity and no negative zero; the code 0x80 that would be negative zero is the NaN.
Src e4m3z(uint8_t c)
{
    return code8<zelkovate_f8_fnuz>(c);
}
Src e5m2z(uint8_t c)
{
    return code8<zelkovate_bf8_fnuz>(c);
}
// Sixteen six-bit codes, code j at bits 6j..6j+5 of 12 little-endian bytes.
Src pack6(const std::vector<uint8_t>& codes)
{
    Src s;
    // Bits are only ORed in, so the packing relies on a new Src starting out as zeros, and codes
    // not given stay 0. Codes after the sixteenth are ignored. For example, bit 3 of code 1 is
    // stream bit 6 * 1 + 3 = 9, which lands in byte 1 as bit 1, so a code may straddle two bytes.
    for(size_t j = 0; j < codes.size() && j < 16; ++j)
        for(int b = 0; b < 6; ++b)
            if((codes[j] >> b) & 1)
                s.bytes[(6 * j + b) / 8] |= uint8_t(1u << ((6 * j + b) % 8));
    return s;
}

// The block that shares the leaves of TcCast's own block.
template <typename TcCast>
using TwinTc = std::conditional_t<std::is_same_v<TcCast, float>, _Float16, int>;

// ---------------------------------------------------------------------------
// Compute-input rounding leaves

template <typename TcCast>
using RoundFn = void (*)(customVector<TcCast>&, const void*, bool, const TcCast*, const TcCast*, bool,
                         int64_t, int64_t, size_t);

// Pairs a pointer to one instantiation of the rounding conversion with the run-time codes of the
// same two types. The pointer calls the leaf directly, and the codes let the dispatchers find
// their own way to it, so one row can compare the routes. Pointer and codes must describe the same
// types, which leaf() ensures by deriving them from one set of template arguments.
template <typename TcCast>
struct RoundLeaf
{
    RoundFn<TcCast> run;
    kelDataType     tci;
    kelDataType     tia;
};

// The lambda captures nothing, so it converts to the plain function pointer that RoundLeaf stores.
// It takes the source as const void*, which gives leaves of different source types one signature,
// and casts it back to TiA inside. The bytes passed to run must therefore really hold TiA
// elements.
template <typename TcCast, typename Tci, typename TiA>
RoundLeaf<TcCast> leaf()
{
    return {[](customVector<TcCast>& d, const void* a, bool v, const TcCast* s, const TcCast* al, bool t,
               int64_t m, int64_t ld, size_t n) {
                cast_mul_with_Tci<TcCast, TcCast, Tci, TiA>(d, static_cast<const TiA*>(a), v, s, al, t, m,
                                                             ld, n);
            },
            code_of<Tci>,
            code_of<TiA>};
}

// One input with the exact bits it must become. An empty alpha is passed on as a null pointer,
// which is a different case from an alpha of 1. The source bytes must be of the TiA that the
// listed leaves were built for, since nothing checks this at run time.
template <typename TcCast>
struct RoundRow
{
    std::vector<RoundLeaf<TcCast>> leaves; // every one must store `expected`
    Src                            src;
    TcCast                         scale;
    std::optional<TcCast>          alpha;
    Bits<TcCast>                   expected;
};

// Single block: float, double and both complex compute-input types agree.
template <typename TiA>
std::vector<RoundLeaf<float>> f_wide()
{
    // The four compute-input types differ in precision, but the destination is float, so what they
    // share is a single final rounding to float. 1 + 2^-24 times 3 is 3 + 3 * 2^-24, three
    // quarters of a float step above 3, and so becomes 3 + 2^-22 in each of them.
    return {leaf<float, float, TiA>(),
            leaf<float, double, TiA>(),
            leaf<float, cfloat, TiA>(),
            leaf<float, cdouble, TiA>()};
}
// A list with one leaf, for compute-input types whose rounding is their own and has no equivalent
// partner to be checked beside it.
template <typename Tci, typename TiA>
std::vector<RoundLeaf<float>> f1()
{
    return {leaf<float, Tci, TiA>()};
}
// Double block: float agrees with complex<float>, double with complex<double>.
template <typename TiA>
std::vector<RoundLeaf<double>> d_single()
{
    // Values that went through single precision are stored back in a double, so the loss stays
    // visible: the integer 16777217 comes out as 16777216.0 here and as 16777217.0 from the
    // d_double leaves.
    return {leaf<double, float, TiA>(), leaf<double, cfloat, TiA>()};
}
template <typename TiA>
std::vector<RoundLeaf<double>> d_double()
{
    return {leaf<double, double, TiA>(), leaf<double, cdouble, TiA>()};
}
template <typename Tci, typename TiA>
std::vector<RoundLeaf<double>> d1()
{
    return {leaf<double, Tci, TiA>()};
}

// One element, scale not per row, ld 1 and m 1 (so the alpha value applies),
// through the leaf and through both blocks' first-level dispatchers.
template <typename TcCast>
void check_rounding_rows(const std::vector<RoundRow<TcCast>>& rows)
{
    static const char* const via_name[] = {"leaf", "dispatcher", "twin dispatcher"};
    for(size_t r = 0; r < rows.size(); ++r)
    {
        const RoundRow<TcCast>& row   = rows[r];
        // The pointer refers into the row itself, which outlives the calls below. A row without
        // alpha yields null, so no alpha product takes place at all.
        const TcCast*           alpha = row.alpha ? &*row.alpha : nullptr;
        for(const RoundLeaf<TcCast>& lf : row.leaves)
        {
            // The same row takes three routes: the leaf by its function pointer, the dispatcher of
            // the block whose Tc equals TcCast, and the dispatcher of the block that shares its
            // leaves. As all three are held to the same expected bits, a dispatcher that picks a
            // wrong leaf for a pair of type codes fails here even if the leaf is right.
            for(int via = 0; via < 3; ++via)
            {
                SCOPED_TRACE("row " + std::to_string(r) + ", compute-input " + std::to_string(lf.tci)
                             + ", source " + std::to_string(lf.tia) + ", " + via_name[via]);
                customVector<TcCast> dst;
                // Two elements for a conversion of one: the second is a guard whose filler must
                // survive, which catches a loop that writes past the requested size.
                dst.initialize(2);
                dst[0] = dst[1] = sentinel<TcCast>();
                // Descriptor 2 is standard error, where the dispatchers report a type pair they do
                // not handle. The capture must begin before the call. The empty text required
                // afterwards shows that the types were accepted, and not that an old value
                // happened to match.
                FdCapture err(2);
                if(via == 0)
                    lf.run(dst, row.src.bytes, false, &row.scale, alpha, true, 1, 1, 1);
                else if(via == 1)
                    cast_mul_with_Tci<TcCast, TcCast>(
                        dst, row.src.bytes, lf.tia, false, &row.scale, alpha, true, 1, 1, lf.tci, 1);
                else
                    cast_mul_with_Tci<TcCast, TwinTc<TcCast>>(
                        dst, row.src.bytes, lf.tia, false, &row.scale, alpha, true, 1, 1, lf.tci, 1);
                EXPECT_EQ(err.text(), "");
                EXPECT_EQ(hex(bits(dst[0])), hex(row.expected));
                EXPECT_EQ(hex(bits(dst[1])), hex(bits(sentinel<TcCast>())));
            }
        }
    }
}

// For complex sources only the real part counts. A full complex product of (3, -inf) and (2, 0)
// would compute 3 * 2 - (-inf * 0), which is NaN; the expected 6 shows that the imaginary part
// takes no part. The double rows pin that a value too large or too small for float becomes
// infinity or a zero with its sign kept, not a clamped number.
TEST(HostUnitCblasRounding, smoke_SingleBlockWideComputeInputsAgree)
{
    check_rounding_rows<float>({
        // scale before alpha, each product rounded: not 3.3f * (0.1f * 10)
        {f_wide<float>(), sf(3.3f), 0.1f, 10.0f, u32(0x1.a66668p+1f)},
        // a double product is rounded to float once
        {f_wide<double>(), sd(1.0 + 0x1p-24), 3.0f, {}, u32(3.0f + 0x1p-22f)},
        {f_wide<cdouble>(), scd(1.0 + 0x1p-24, kNaND), 3.0f, {}, u32(3.0f + 0x1p-22f)},
        {f_wide<cfloat>(), scf(3.0f, kNaNF), 2.0f, {}, u32(6.0f)},
        {f_wide<cfloat>(), scf(3.0f, -kInfF), 2.0f, {}, u32(6.0f)},
        {f_wide<double>(), sd(1e300), 1.0f, {}, kPosInfF},
        {f_wide<double>(), sd(1e-50), 1.0f, {}, 0u},
        {f_wide<double>(), sd(-1e-50), 1.0f, {}, kNegZeroF},
        {f_wide<int>(), si(16777217), 1.0f, {}, u32(16777216.0f)},
        {f_wide<signed char>(), s8(-128), 1.0f, {}, u32(-128.0f)},
        {f_wide<_Float16>(), sh(0x3C01), 1.0f, {}, u32(1.0f + 0x1p-10f)},
        {f_wide<kel_bfloat16>(), sbf(0x3F81), 1.0f, {}, u32(1.0f + 0x1p-7f)},
        {f_wide<zelkovate_f8>(), e4m3(0x80), 2.0f, {}, kNegZeroF},
        {f_wide<zelkovate_f8>(), e4m3(0x7F), 1.0f, {}, kF8NaNQ},
        {f_wide<zelkovate_f8>(), e4m3(0xFF), 1.0f, {}, kF8NaNQ},
        {f_wide<zelkovate_f8_fnuz>(), e4m3z(0x80), 1.0f, {}, kF8NaNQ},
        {f_wide<zelkovate_bf8>(), e5m2(0x7C), 2.0f, {}, kPosInfF},
        {f_wide<zelkovate_bf8_fnuz>(), e5m2z(0x7F), 0.5f, {}, u32(28672.0f)},
    });
}

// With three mantissa bits, the step between 0.25 and 0.5 is 1/32, so 0.3 is 9.6 steps and rounds
// to 10, that is 0.3125. Beyond the largest value the result is held at 448. A double is rounded
// directly: 1.0625 + 2^-30 lies just above the tie and gives 1.125, while a detour through float
// would drop the 2^-30 and fall to 1.0.
TEST(HostUnitCblasRounding, smoke_SingleBlockOcpE4M3)
{
    using T = zelkovate_f8;
    check_rounding_rows<float>({
        {f1<T, float>(), sf(1.0f), 0.3f, {}, u32(0.3125f)},
        {f1<T, float>(), sf(500.0f), 1.0f, {}, u32(448.0f)},
        {f1<T, float>(), sf(-500.0f), 1.0f, {}, u32(-448.0f)},
        {f1<T, float>(), sf(1.0625f), 1.0f, {}, u32(1.0f)},
        {f1<T, float>(), sf(kNaNF), 1.0f, {}, kF8NaN},
        {f1<T, double>(), sd(1.0625 + 0x1p-30), 1.0f, {}, u32(1.125f)},
        {f1<T, double>(), sd(1.0625), 1.0f, {}, u32(1.0f)},
        {f1<T, cfloat>(), scf(3.0f, 4.0f), 2.0f, {}, u32(6.0f)},
        {f1<T, int>(), si(1000), 1.0f, {}, u32(448.0f)},
        {f1<T, kel_bfloat16>(), sbf(0xC3FA), 1.0f, {}, u32(-448.0f)}, // -500
    });
}

// From 128 up the step is 16 and the largest value is 240. 232 is halfway between 14 and 15 steps
// and goes to the even 14, that is 224; 233 goes to 240. At the bottom the smallest value is
// 2^-10, so 2^-11 is a tie with zero and gives zero, while the next float above it gives 2^-10.
TEST(HostUnitCblasRounding, smoke_SingleBlockE4M3Fnuz)
{
    using T = zelkovate_f8_fnuz;
    // Finite values that are too large are clamped, but an infinity becomes NaN, so where an
    // overflow happens matters. 3e38f * 2 overflows in the float product and is NaN by the time it
    // is rounded, whereas the double 6e38 is still finite and gives 240. Likewise 300 * 0.5 rounds
    // to 144, and with an alpha of 2 the full product 300 is clamped to 240.
    check_rounding_rows<float>({
        {f1<T, float>(), sf(1.0625f), 1.0f, {}, u32(1.0f)},
        {f1<T, float>(), sf(1.1875f), 1.0f, {}, u32(1.25f)},
        {f1<T, float>(), sf(200.0f), 1.0f, {}, u32(192.0f)},
        {f1<T, float>(), sf(208.0f), 1.0f, {}, u32(208.0f)},
        {f1<T, float>(), sf(232.0f), 1.0f, {}, u32(224.0f)},
        {f1<T, float>(), sf(233.0f), 1.0f, {}, u32(240.0f)},
        {f1<T, float>(), sf(240.0f + 0x1p-16f), 1.0f, {}, u32(240.0f)},
        {f1<T, float>(), sf(1e6f), 1.0f, {}, u32(240.0f)},
        {f1<T, float>(), sf(-1e6f), 1.0f, {}, u32(-240.0f)},
        {f1<T, float>(), sf(7.5f * 0x1p-10f), 1.0f, {}, u32(0x1p-7f)},
        {f1<T, float>(), sf(2.5f * 0x1p-10f), 1.0f, {}, u32(0x1p-9f)},
        {f1<T, float>(), sf(0x1p-11f), 1.0f, {}, 0u},
        {f1<T, float>(), sf(0x1.000002p-11f), 1.0f, {}, u32(0x1p-10f)},
        {f1<T, float>(), sf(-0x1p-12f), 1.0f, {}, 0u}, // no negative zero
        {f1<T, float>(), sfb(kNegZeroF), 1.0f, {}, 0u},
        {f1<T, float>(), sfb(kPosInfF), 1.0f, {}, kF8NaN},
        {f1<T, float>(), sfb(kNegInfF), 1.0f, {}, kF8NaN},
        {f1<T, float>(), sf(kNaNF), 1.0f, {}, kF8NaN},
        {f1<T, float>(), sf(3e38f), 2.0f, {}, kF8NaN}, // the float product overflows
        {f1<T, float>(), sf(300.0f), 0.5f, {}, u32(144.0f)},
        {f1<T, float>(), sf(300.0f), 0.5f, 2.0f, u32(240.0f)},
        {f1<T, double>(), sd(6e38), 1.0f, {}, u32(240.0f)},
        {f1<T, double>(), sd(-1e300), 1.0f, {}, u32(-240.0f)},
        {f1<T, double>(), sd(1.0 + 0x1p-4 + 0x1p-40), 1.0f, {}, u32(1.125f)},
        {f1<T, double>(), sd(1e-300), 1.0f, {}, 0u},
        {f1<T, cdouble>(), scd(1e300, kInfD), 1.0f, {}, u32(240.0f)},
        {f1<T, cfloat>(), scf(3.0f, kNaNF), 2.0f, {}, u32(6.0f)},
        {f1<T, int>(), si(100), 1.0f, {}, u32(96.0f)},
        {f1<T, int>(), si(127), 1.0f, {}, u32(128.0f)},
        {f1<T, int>(), si(16777217), 1.0f, {}, u32(240.0f)},
        {f1<T, signed char>(), s8(-128), 1.0f, {}, u32(-128.0f)},
        {f1<T, signed char>(), s8(17), 1.0f, {}, u32(16.0f)},
        {f1<T, _Float16>(), sh(0x7BFF), 1.0f, {}, u32(240.0f)},
        {f1<T, _Float16>(), sh(0x7C00), 1.0f, {}, kF8NaN},
        {f1<T, kel_bfloat16>(), sbf(0x7F80), 1.0f, {}, kF8NaN},
        {f1<T, zelkovate_f8_fnuz>(), e4m3z(0x80), 1.0f, {}, kF8NaN},
        {f1<T, zelkovate_f8_fnuz>(), e4m3z(0x7F), 2.0f, {}, u32(240.0f)},
        {f1<T, zelkovate_f8_fnuz>(), e4m3z(0x01), 2.0f, {}, u32(0x1p-9f)},
        {f1<T, zelkovate_bf8_fnuz>(), e5m2z(0x7F), 1.0f, {}, u32(240.0f)},
        {f1<T, zelkovate_f8>(), e4m3(0x80), 1.0f, {}, 0u},
        {f1<T, zelkovate_f8>(), e4m3(0x7E), 1.0f, {}, u32(240.0f)},
        {f1<T, zelkovate_bf8>(), e5m2(0x7C), 1.0f, {}, kF8NaN},
        {f1<T, zelkovate_bf8>(), e5m2(0xFC), 1.0f, {}, kF8NaN},
    });
}

// Two mantissa bits make the step 8192 from 32768 up. 53248 is 6.5 steps and ties to the even 6,
// giving 49152; half a unit more gives 57344, the largest value. Rounding may also leave the
// source format's range: 240, the top of the E4M3 variant, is 7.5 steps of 32 and becomes 256.
// Negative values that round to nothing give plain zero.
TEST(HostUnitCblasRounding, smoke_SingleBlockE5M2Fnuz)
{
    using T = zelkovate_bf8_fnuz;
    check_rounding_rows<float>({
        {f1<T, float>(), sf(1.125f), 1.0f, {}, u32(1.0f)},
        {f1<T, float>(), sf(1.375f), 1.0f, {}, u32(1.5f)},
        {f1<T, float>(), sf(1.875f), 1.0f, {}, u32(2.0f)},
        {f1<T, float>(), sf(0.1f), 1.0f, {}, u32(0.09375f)},
        {f1<T, float>(), sf(120.0f), 1.0f, {}, u32(128.0f)},
        {f1<T, float>(), sf(53248.0f), 1.0f, {}, u32(49152.0f)},
        {f1<T, float>(), sf(53248.5f), 1.0f, {}, u32(57344.0f)},
        {f1<T, float>(), sf(30720.0f), 1.0f, {}, u32(32768.0f)},
        {f1<T, float>(), sf(1e30f), 1.0f, {}, u32(57344.0f)},
        {f1<T, float>(), sf(-1e30f), 1.0f, {}, u32(-57344.0f)},
        {f1<T, float>(), sf(3.5f * 0x1p-17f), 1.0f, {}, u32(0x1p-15f)},
        {f1<T, float>(), sf(0x1p-18f), 1.0f, {}, 0u},
        {f1<T, float>(), sf(-0x1p-18f), 1.0f, {}, 0u},
        {f1<T, float>(), sf(0x1.000002p-18f), 1.0f, {}, u32(0x1p-17f)},
        {f1<T, float>(), sf(-0x1.000002p-18f), 1.0f, {}, u32(-0x1p-17f)},
        {f1<T, float>(), sfb(kPosInfF), 1.0f, {}, kF8NaN},
        {f1<T, float>(), sf(40000.0f), 2.0f, 0.5f, u32(40960.0f)}, // 80000 is not held at 57344
        {f1<T, double>(), sd(1.125 + 0x1p-40), 1.0f, {}, u32(1.25f)},
        {f1<T, double>(), sd(6e38), 1.0f, {}, u32(57344.0f)},
        {f1<T, cdouble>(), scd(1e300, kInfD), 1.0f, {}, u32(57344.0f)},
        {f1<T, int>(), si(9), 1.0f, {}, u32(8.0f)},
        {f1<T, int>(), si(2147483647), 1.0f, {}, u32(57344.0f)},
        {f1<T, int>(), si(-2147483647 - 1), 1.0f, {}, u32(-57344.0f)},
        {f1<T, signed char>(), s8(18), 1.0f, {}, u32(16.0f)},
        {f1<T, kel_bfloat16>(), sbf(0x7F80), 1.0f, {}, kF8NaN},
        {f1<T, zelkovate_f8_fnuz>(), e4m3z(0x7F), 1.0f, {}, u32(256.0f)},
        {f1<T, zelkovate_f8_fnuz>(), e4m3z(0xFF), 1.0f, {}, u32(-256.0f)},
        {f1<T, zelkovate_f8_fnuz>(), e4m3z(0x41), 1.0f, {}, u32(1.0f)},
        {f1<T, zelkovate_f8>(), e4m3(0x80), 1.0f, {}, 0u},
        {f1<T, zelkovate_bf8>(), e5m2(0x7C), 1.0f, {}, kF8NaN},
    });
}

// Unlike the variant before it, this format has infinities and a negative zero, and both come
// through unchanged. Finite values are still clamped: 65504 is nearer to 65536 than to 57344, yet
// it gives 57344 and not infinity. The sign of a NaN is dropped on the way, as a source of
// 0xFFC00000 ends as the same 0x7F800001 as its positive twin.
TEST(HostUnitCblasRounding, smoke_SingleBlockOcpE5M2)
{
    using T = zelkovate_bf8;
    check_rounding_rows<float>({
        {f1<T, float>(), sf(1.125f), 1.0f, {}, u32(1.0f)},
        {f1<T, float>(), sf(1.375f), 1.0f, {}, u32(1.5f)},
        {f1<T, float>(), sf(1.1f), 1.0f, {}, u32(1.0f)},
        {f1<T, float>(), sf(30720.0f), 1.0f, {}, u32(32768.0f)},
        {f1<T, float>(), sf(65504.0f), 1.0f, {}, u32(57344.0f)},
        {f1<T, float>(), sf(1e30f), 1.0f, {}, u32(57344.0f)},
        {f1<T, float>(), sf(-1e30f), 1.0f, {}, u32(-57344.0f)},
        {f1<T, float>(), sfb(kPosInfF), 1.0f, {}, kPosInfF}, // infinities stay
        {f1<T, float>(), sfb(kNegInfF), 1.0f, {}, kNegInfF},
        {f1<T, float>(), sfb(0x7FC00000u), 1.0f, {}, kF8NaN},
        {f1<T, float>(), sfb(0xFFC00000u), 1.0f, {}, kF8NaN},
        {f1<T, float>(), sf(0x1p-17f), 1.0f, {}, 0u},
        {f1<T, float>(), sf(-0x1p-17f), 1.0f, {}, kNegZeroF},
        {f1<T, float>(), sf(1.5f * 0x1p-17f), 1.0f, {}, u32(0x1p-16f)},
        {f1<T, float>(), sfb(kNegZeroF), 1.0f, {}, kNegZeroF},
        {f1<T, float>(), sf(40000.0f), 2.0f, 0.5f, u32(40960.0f)},
        {f1<T, double>(), sd(1.125 + 0x1p-40), 1.0f, {}, u32(1.25f)},
        {f1<T, int>(), si(9), 1.0f, {}, u32(8.0f)},
        {f1<T, int>(), si(11), 1.0f, {}, u32(12.0f)},
        {f1<T, int>(), si(-2147483647 - 1), 1.0f, {}, u32(-57344.0f)},
        {f1<T, signed char>(), s8(127), 1.0f, {}, u32(128.0f)},
        {f1<T, _Float16>(), sh(0x7BFF), 1.0f, {}, u32(57344.0f)},
        {f1<T, _Float16>(), sh(0x7BFF), 0.5f, {}, u32(32768.0f)},
        {f1<T, cfloat>(), scf(3.0f, kNaNF), 1.0f, {}, u32(3.0f)},
        {f1<T, zelkovate_f8_fnuz>(), e4m3z(0x80), 1.0f, {}, kF8NaN},
        {f1<T, zelkovate_f8_fnuz>(), e4m3z(0x7F), 1.0f, {}, u32(256.0f)},
        {f1<T, zelkovate_f8>(), e4m3(0x80), 1.0f, {}, kNegZeroF},
        {f1<T, zelkovate_f8>(), e4m3(0x7F), 1.0f, {}, kF8NaN},
        {f1<T, zelkovate_f8>(), e4m3(0x7E), 1.0f, {}, u32(448.0f)},
        {f1<T, zelkovate_f8>(), e4m3(0x39), 1.0f, {}, u32(1.0f)},
        {f1<T, zelkovate_bf8>(), e5m2(0x7C), 1.0f, {}, kPosInfF},
        {f1<T, zelkovate_bf8>(), e5m2(0xFC), 1.0f, {}, kNegInfF},
        {f1<T, zelkovate_bf8>(), e5m2(0x7D), 1.0f, {}, kF8NaN},
        {f1<T, zelkovate_bf8>(), e5m2(0x01), 1.0f, {}, u32(0x1p-16f)},
        {f1<T, zelkovate_bf8>(), e5m2(0x80), 1.0f, {}, kNegZeroF},
    });
}

TEST(HostUnitCblasRounding, smoke_SingleBlockHalf)
{
    using T = _Float16;
    // The row with factors 2^-30 and 2^30 shows that rounding waits for both products: rounding
    // after the first would flush 2^-30 to zero and the second could not bring it back. The double
    // 1 + 2^-11 + 2^-40 is just above a tie and goes up, which needs the rounding to see the
    // double and not a float copy of it.
    check_rounding_rows<float>({
        {f1<T, float>(), sf(0.1f), 1.0f, {}, u32(0.0999755859375f)},
        {f1<T, float>(), sf(65504.0f), 1.0f, {}, u32(65504.0f)},
        {f1<T, float>(), sf(65519.0f), 1.0f, {}, u32(65504.0f)},
        {f1<T, float>(), sf(65520.0f), 1.0f, {}, kPosInfF},
        {f1<T, float>(), sf(-65520.0f), 1.0f, {}, kNegInfF},
        {f1<T, float>(), sf(0x1p-25f), 1.0f, {}, 0u},
        {f1<T, float>(), sf(0x1p-25f + 0x1p-35f), 1.0f, {}, u32(0x1p-24f)},
        {f1<T, float>(), sf(-0x1p-26f), 1.0f, {}, kNegZeroF},
        {f1<T, float>(), sf(1.0f + 0x1p-11f), 1.0f, {}, u32(1.0f)},
        {f1<T, float>(), sf(1.0f + 3 * 0x1p-11f), 1.0f, {}, u32(1.001953125f)},
        {f1<T, float>(), sfb(0x7FC00000u), 1.0f, {}, 0x7FC00000u},
        {f1<T, float>(), sfb(kNegZeroF), 1.0f, {}, kNegZeroF},
        {f1<T, float>(), sf(1.0f), 0x1p-30f, 0x1p30f, u32(1.0f)}, // rounded after both products
        {f1<T, float>(), sf(70000.0f), 0.5f, {}, u32(35008.0f)},
        {f1<T, double>(), sd(1.0 + 0x1p-11 + 0x1p-40), 1.0f, {}, u32(1.0009765625f)}, // not through float
        {f1<T, int>(), si(2049), 1.0f, {}, u32(2048.0f)},
        {f1<T, int>(), si(2051), 1.0f, {}, u32(2052.0f)},
        {f1<T, int>(), si(100000), 1.0f, {}, kPosInfF},
        {f1<T, _Float16>(), sh(0x7BFF), 2.0f, {}, kPosInfF},
        {f1<T, _Float16>(), sh(0x7BFF), 0.5f, {}, u32(32752.0f)},
        {f1<T, cfloat>(), scf(0.5f, kNaNF), 1.0f, {}, u32(0.5f)},
        {f1<T, zelkovate_f8>(), e4m3(0x80), 1.0f, {}, kNegZeroF},
        {f1<T, zelkovate_bf8>(), e5m2(0x7C), 1.0f, {}, kPosInfF},
    });
}

// Eight significant bits give a step of 2 at 256, so 257 is a tie that goes to 256 and 259 one
// that goes to 260. Values past the largest finite one become infinity. A carry may run into the
// exponent: 0x007FFFFF, the largest subnormal float, rounds up to 0x00800000, the smallest normal
// one.
TEST(HostUnitCblasRounding, smoke_SingleBlockBfloat16)
{
    using T = kel_bfloat16;
    // Cutting a float NaN to its upper 16 bits must not lose what marks it. The payload bit of
    // 0x7FC00001 sits in the dropped half and shows up as the lowest kept bit, giving 0x7FC10000.
    // The 8-bit NaN sources reach the same result, since they decode to 0x7F800001 and the scale
    // product quiets that to 0x7FC00001 first.
    check_rounding_rows<float>({
        {f1<T, float>(), sf(257.0f), 1.0f, {}, u32(256.0f)},
        {f1<T, float>(), sf(259.0f), 1.0f, {}, u32(260.0f)},
        {f1<T, float>(), sf(255.0f), 1.0f, {}, u32(255.0f)},
        {f1<T, float>(), sf(1.00390625f), 1.0f, {}, u32(1.0f)},
        {f1<T, float>(), sf(1.01171875f), 1.0f, {}, u32(1.015625f)},
        {f1<T, float>(), sfb(0x7F7F0000u), 1.0f, {}, 0x7F7F0000u},
        {f1<T, float>(), sfb(0x7F7F7FFFu), 1.0f, {}, 0x7F7F0000u},
        {f1<T, float>(), sfb(0x7F7F8000u), 1.0f, {}, kPosInfF}, // no saturation
        {f1<T, float>(), sfb(0x7F7FFFFFu), 1.0f, {}, kPosInfF},
        {f1<T, float>(), sfb(0xFF7FFFFFu), 1.0f, {}, kNegInfF},
        {f1<T, float>(), sf(3e38f), 2.0f, {}, kPosInfF},
        {f1<T, float>(), sfb(kNegZeroF), 1.0f, {}, kNegZeroF},
        {f1<T, float>(), sfb(0x7FC00000u), 1.0f, {}, 0x7FC00000u},
        {f1<T, float>(), sfb(0x7FC00001u), 1.0f, {}, 0x7FC10000u}, // a NaN stays a NaN
        {f1<T, float>(), sfb(0xFFC00000u), 1.0f, {}, 0xFFC00000u},
        {f1<T, float>(), sfb(0x00008000u), 1.0f, {}, 0u},
        {f1<T, float>(), sfb(0x00008001u), 1.0f, {}, 0x00010000u},
        {f1<T, float>(), sfb(0x007FFFFFu), 1.0f, {}, 0x00800000u},
        // a double is rounded to float first, then ties to even
        {f1<T, double>(), sd(1.0 + 0x1p-8 + 0x1p-40), 1.0f, {}, u32(1.0f)},
        {f1<T, cdouble>(), scd(1.0 + 0x1p-8 + 0x1p-40, 0.0), 1.0f, {}, u32(1.0f)},
        {f1<T, double>(), sd(1e39), 1.0f, {}, kPosInfF},
        {f1<T, double>(), sd(1e-50), 1.0f, {}, 0u},
        {f1<T, double>(), sd(-1e-50), 1.0f, {}, kNegZeroF},
        {f1<T, cfloat>(), scf(3.0f, kNaNF), 2.0f, {}, u32(6.0f)},
        {f1<T, _Float16>(), sh(0x7BFF), 1.0f, {}, u32(65536.0f)},
        {f1<T, _Float16>(), sh(0x3C01), 1.0f, {}, u32(1.0f)},
        {f1<T, kel_bfloat16>(), sbf(0x7F81), 1.0f, {}, 0x7FC10000u}, // quieted by the product
        {f1<T, int>(), si(16777217), 1.0f, {}, u32(16777216.0f)},
        {f1<T, int>(), si(257), 1.0f, {}, u32(256.0f)},
        {f1<T, signed char>(), s8(-128), 1.0f, {}, u32(-128.0f)},
        {f1<T, zelkovate_f8_fnuz>(), e4m3z(0x80), 1.0f, {}, 0x7FC10000u},
        {f1<T, zelkovate_bf8_fnuz>(), e5m2z(0x80), 1.0f, {}, 0x7FC10000u},
        {f1<T, zelkovate_f8>(), e4m3(0xFF), 1.0f, {}, 0x7FC10000u},
        {f1<T, zelkovate_f8>(), e4m3(0x80), 1.0f, {}, kNegZeroF},
        {f1<T, zelkovate_bf8>(), e5m2(0xFD), 1.0f, {}, 0x7FC10000u},
        {f1<T, zelkovate_bf8>(), e5m2(0xFC), 1.0f, {}, kNegInfF},
    });
}

// The value is cut towards zero, and a NaN, an infinity or a number outside the 32-bit range
// yields INT32_MIN whatever its sign. The result passes through an integer, so -0.5 and -0.0 come
// out as plain zero. Infinity times a scale of 0 is a NaN and takes the same way out.
TEST(HostUnitCblasRounding, smoke_SingleBlockInt32Truncates)
{
    using T = int;
    // The order of conversions shows near the upper limit. The integer 2147483647 becomes the
    // float 2147483648 for the product, which no longer fits, and gives INT32_MIN. The double
    // 2147483647.5 is truncated to 2147483647 while still a double, fits, and turns into
    // 2147483648.0 only when it is stored as a float.
    check_rounding_rows<float>({
        {f1<T, float>(), sf(2.75f), 1.0f, {}, u32(2.0f)},
        {f1<T, float>(), sf(-2.75f), 1.0f, {}, u32(-2.0f)},
        {f1<T, float>(), sf(-2.9f), 1.0f, {}, u32(-2.0f)},
        {f1<T, float>(), sf(-0.5f), 1.0f, {}, 0u},
        {f1<T, float>(), sfb(kNegZeroF), 1.0f, {}, 0u},
        {f1<T, float>(), sf(2147483520.0f), 1.0f, {}, u32(2147483520.0f)},
        {f1<T, float>(), sf(2147483648.0f), 1.0f, {}, kInt32MinF}, // not clamped to INT32_MAX
        {f1<T, float>(), sf(-2147483648.0f), 1.0f, {}, kInt32MinF},
        {f1<T, float>(), sf(3e9f), 1.0f, {}, kInt32MinF},
        {f1<T, float>(), sf(-3e9f), 1.0f, {}, kInt32MinF},
        {f1<T, float>(), sf(kNaNF), 1.0f, {}, kInt32MinF},
        {f1<T, float>(), sfb(kPosInfF), 1.0f, {}, kInt32MinF},
        {f1<T, float>(), sfb(kNegInfF), 1.0f, {}, kInt32MinF},
        {f1<T, float>(), sf(3.0f), 0.5f, 2.0f, u32(3.0f)}, // truncated after the alpha product
        {f1<T, double>(), sd(0.9999999999), 1.0f, {}, 0u},
        {f1<T, double>(), sd(16777217.0), 1.0f, {}, u32(16777216.0f)},
        {f1<T, double>(), sd(2147483647.5), 1.0f, {}, u32(2147483648.0f)},
        {f1<T, double>(), sd(2147483648.0), 1.0f, {}, kInt32MinF},
        {f1<T, double>(), sd(-2147483648.9), 1.0f, {}, kInt32MinF},
        {f1<T, int>(), si(16777217), 1.0f, {}, u32(16777216.0f)},
        {f1<T, int>(), si(2147483583), 1.0f, {}, u32(2147483520.0f)},
        {f1<T, int>(), si(2147483647), 1.0f, {}, kInt32MinF},
        {f1<T, cfloat>(), scf(1.5f, kNaNF), 1.0f, {}, u32(1.0f)},
        {f1<T, zelkovate_bf8>(), e5m2(0x7C), 2.0f, {}, kInt32MinF},
        {f1<T, zelkovate_bf8>(), e5m2(0x7C), 0.0f, {}, kInt32MinF},
        {f1<T, zelkovate_f8>(), e4m3(0x80), 1.0f, {}, 0u},
        {f1<T, zelkovate_f8_fnuz>(), e4m3z(0x80), 1.0f, {}, kInt32MinF},
    });
}

TEST(HostUnitCblasRounding, smoke_SingleBlockInt8Wraps)
{
    using T = signed char;
    // 2147483520 is 0x7FFFFF80, the largest float below 2^31, so its low byte gives -128, while
    // one float step further the 32-bit conversion fails and gives 0. The integer 16777217 gives 0
    // and not 1, because the float product has already made it 16777216, whose low byte is empty.
    check_rounding_rows<float>({
        {f1<T, float>(), sf(127.9f), 1.0f, {}, u32(127.0f)},
        {f1<T, float>(), sf(128.0f), 1.0f, {}, u32(-128.0f)},
        {f1<T, float>(), sf(200.0f), 1.0f, {}, u32(-56.0f)},
        {f1<T, float>(), sf(200.7f), 1.0f, {}, u32(-56.0f)},
        {f1<T, float>(), sf(255.0f), 1.0f, {}, u32(-1.0f)},
        {f1<T, float>(), sf(256.0f), 1.0f, {}, 0u},
        {f1<T, float>(), sf(300.5f), 1.0f, {}, u32(44.0f)},
        {f1<T, float>(), sf(-129.0f), 1.0f, {}, u32(127.0f)},
        {f1<T, float>(), sf(-200.0f), 1.0f, {}, u32(56.0f)},
        {f1<T, float>(), sf(-0.5f), 1.0f, {}, 0u},
        {f1<T, float>(), sf(2147483520.0f), 1.0f, {}, u32(-128.0f)},
        {f1<T, float>(), sf(2147483648.0f), 1.0f, {}, 0u},
        {f1<T, float>(), sf(-2147483648.0f), 1.0f, {}, 0u},
        {f1<T, float>(), sf(3e9f), 1.0f, {}, 0u},
        {f1<T, float>(), sf(kNaNF), 1.0f, {}, 0u},
        {f1<T, float>(), sfb(kPosInfF), 1.0f, {}, 0u},
        {f1<T, float>(), sfb(kNegInfF), 1.0f, {}, 0u},
        {f1<T, float>(), sf(3.0f), 0.5f, 2.0f, u32(3.0f)},
        {f1<T, double>(), sd(1000.9), 1.0f, {}, u32(-24.0f)},
        {f1<T, double>(), sd(4294967297.0), 1.0f, {}, 0u}, // through int32 first: not 1
        {f1<T, double>(), sd(0.9999999999), 1.0f, {}, 0u},
        {f1<T, int>(), si(1000), 1.0f, {}, u32(-24.0f)},
        {f1<T, int>(), si(16777217), 1.0f, {}, 0u},
        {f1<T, int>(), si(2147483647), 1.0f, {}, 0u},
        {f1<T, signed char>(), s8(-128), 1.0f, {}, u32(-128.0f)},
        {f1<T, signed char>(), s8(100), 2.0f, {}, u32(-56.0f)},
        {f1<T, signed char>(), s8(-128), -1.0f, {}, u32(-128.0f)},
        {f1<T, cdouble>(), scd(300.0, kInfD), 1.0f, {}, u32(44.0f)},
        {f1<T, zelkovate_f8_fnuz>(), e4m3z(0x80), 1.0f, {}, 0u},
        {f1<T, zelkovate_bf8>(), e5m2(0x7C), 1.0f, {}, 0u},
        {f1<T, zelkovate_f8>(), e4m3(0x80), 1.0f, {}, 0u},
    });
}

// The source type decides the precision of the scale, apart from the compute-input type. With a
// complex<float> source the scale is narrowed to float, so 1 + 2^-30 becomes 1, 1e39 becomes
// infinity and 1e-50 becomes 0. With other sources the product is formed in double, which is how
// 1e-30 times 1e39 can still give 1e9.
TEST(HostUnitCblasRounding, smoke_DoubleBlockWideComputeInputs)
{
    // The d_single rows add one rounding to single precision after the products. 9 * 0.1 is 0.9 in
    // double and then 0.89999997615814209 as a float, while the complex<float> source multiplies
    // by 0.1f and ends one float step higher at 0.90000003576278687. 3.5e38 is above the float
    // range and becomes infinity there, though the d_double leaves keep it.
    check_rounding_rows<double>({
        // through double (or complex<double>): the products only
        {d_double<double>(), sd(0.1), 1.0, {}, u64(0.1)},
        {d_double<int>(), si(16777217), 1.0, {}, u64(16777217.0)},
        {d_double<int>(), si(2147483647), 1.0, {}, u64(2147483647.0)},
        {d_double<float>(), sf(9.0f), 0.1, {}, u64(0.9)},
        {d_double<cdouble>(), scd(9.0, kNaND), 0.1, {}, u64(0.9)},
        {d_double<cfloat>(), scf(9.0f, 0.0f), 0.1, {}, u64(0.90000003576278687)}, // scale narrowed to float
        {d_double<float>(), sf(3.0f), 0.1, 10.0, u64(3.0000000000000004)},
        {d_double<cfloat>(), scf(1.0f, 5.0f), 1.0 + 0x1p-30, {}, u64(1.0)},
        {d_double<cdouble>(), scd(1.0, -7.0), 1.0 + 0x1p-30, {}, u64(1.0 + 0x1p-30)},
        {d_double<double>(), sd(3.5e38), 1.0, {}, u64(3.5e38)},
        {d_double<double>(), sd(1e200), 1e200, {}, kPosInfD},
        {d_double<float>(), sf(1e30f), 1e20, 1e-20, u64(1.0000000150474661e30)},
        {d_double<cfloat>(), scf(1e30f, 0.0f), 1e20, 1e-20, kPosInfD},
        {d_double<cfloat>(), scf(1e30f, 0.0f), 1e-50, {}, 0u},
        {d_double<cfloat>(), scf(1e-30f, 0.0f), 1e39, {}, kPosInfD},
        {d_double<cdouble>(), scd(1e30, 0.0), 1e-50, {}, u64(1.0000000000000001e-20)},
        {d_double<cdouble>(), scd(0.1, kInfD), 1.0, {}, u64(0.1)},
        {d_double<signed char>(), s8(-128), 1.0, {}, u64(-128.0)},
        {d_double<_Float16>(), sh(0x7BFF), 2.0, {}, u64(131008.0)},
        {d_double<kel_bfloat16>(), sbf(0x3F81), 1.0, {}, u64(1.0 + 0x1p-7)},
        // through float (or complex<float>): one rounding to single precision
        {d_single<double>(), sd(0.1), 1.0, {}, u64(0.10000000149011612)},
        {d_single<int>(), si(16777217), 1.0, {}, u64(16777216.0)},
        {d_single<int>(), si(16777219), 1.0, {}, u64(16777220.0)},
        {d_single<int>(), si(2147483647), 1.0, {}, u64(2147483648.0)},
        {d_single<double>(), sd(3.5e38), 1.0, {}, kPosInfD},
        {d_single<double>(), sd(-3.5e38), 1.0, {}, kNegInfD},
        {d_single<double>(), sd(3.4028234663852886e38), 1.0, {}, u64(3.4028234663852886e38)},
        {d_single<double>(), sd(1e-46), 1.0, {}, 0u},
        {d_single<double>(), sd(-1e-46), 1.0, {}, kNegZeroD},
        {d_single<double>(), sd(1e-30), 1e39, {}, u64(1e9)},
        {d_single<cfloat>(), scf(1e-30f, 0.0f), 1e39, {}, kPosInfD},
        {d_single<cfloat>(), scf(1e30f, 0.0f), 1e-50, {}, 0u},
        {d_single<cdouble>(), scd(1e30, kNaND), 1e-50, {}, u64(9.9999996826552254e-21)},
        {d_single<_Float16>(), sh(0x7BFF), 2.0, {}, u64(131008.0)},
        {d_single<float>(), sf(9.0f), 0.1, {}, u64(0.89999997615814209)},
        {d_single<cfloat>(), scf(9.0f, 0.0f), 0.1, {}, u64(0.90000003576278687)},
        {d_single<float>(), sf(1e30f), 1e20, 1e-20, u64(1.0000000150474662e30)},
        {d_single<cfloat>(), scf(1e30f, 0.0f), 1e20, 1e-20, kPosInfD},
    });
}

// Half is rounded from the double product and bfloat16 from that product made float. For bfloat16,
// 1 + 2^-8 + 2^-40 loses its last term in float, becomes an exact tie and gives 1; with 2^-20 in
// place of 2^-40 the term survives and gives 1.0078125. For half, the 2^-40 above a tie is enough
// to round up.
TEST(HostUnitCblasRounding, smoke_DoubleBlockHalfAndBfloat16)
{
    // The pair with 1 + 2^-11 as source and 1 + 2^-30 as scale differs only in being real or
    // complex. The real product lies just above the tie and gives 1 + 2^-10. The complex source
    // narrows the scale to 1.0f, so the product stays on the tie and gives 1.
    check_rounding_rows<double>({
        {d1<_Float16, double>(), sd(65520.0), 1.0, {}, kPosInfD},
        {d1<_Float16, double>(), sd(-65520.0), 1.0, {}, kNegInfD},
        {d1<_Float16, double>(), sd(65519.99), 1.0, {}, u64(65504.0)},
        {d1<_Float16, double>(), sd(0x1p-24), 1.0, {}, u64(0x1p-24)},
        {d1<_Float16, double>(), sd(0x1p-25), 1.0, {}, 0u},
        {d1<_Float16, double>(), sd(1.0 + 0x1p-11 + 0x1p-40), 1.0, {}, u64(1.0 + 0x1p-10)},
        {d1<_Float16, double>(), sd(1.0 + 0x1p-11), 1.0, {}, u64(1.0)},
        {d1<_Float16, double>(), sd(0.1), 1.0, {}, u64(0.0999755859375)},
        {d1<_Float16, float>(), sf(1.0f + 0x1p-11f), 1.0 + 0x1p-30, {}, u64(1.0 + 0x1p-10)},
        {d1<_Float16, cfloat>(), scf(1.0f + 0x1p-11f, 0.0f), 1.0 + 0x1p-30, {}, u64(1.0)},
        {d1<_Float16, cfloat>(), scf(3.0f, kNaNF), 2.0, {}, u64(6.0)},
        {d1<_Float16, int>(), si(16777217), 1.0, {}, kPosInfD},
        {d1<_Float16, signed char>(), s8(-128), 1.0, {}, u64(-128.0)},
        {d1<kel_bfloat16, double>(), sd(1.0 + 0x1p-8 + 0x1p-40), 1.0, {}, u64(1.0)},
        {d1<kel_bfloat16, double>(), sd(1.0 + 3 * 0x1p-8), 1.0, {}, u64(1.015625)},
        {d1<kel_bfloat16, double>(), sd(1.0 + 0x1p-8 + 0x1p-20), 1.0, {}, u64(1.0078125)},
        {d1<kel_bfloat16, double>(), sd(0.1), 1.0, {}, u64(0.10009765625)},
        {d1<kel_bfloat16, int>(), si(16777217), 1.0, {}, u64(16777216.0)},
        {d1<kel_bfloat16, signed char>(), s8(-128), 1.0, {}, u64(-128.0)},
        {d1<kel_bfloat16, cdouble>(), scd(1.0 + 0x1p-8 + 0x1p-40, kNaND), 1.0, {}, u64(1.0)},
    });
}

// A double holds every 32-bit integer exactly, so 2147483647.9 gives 2147483647 here and not a
// rounded neighbour. For the 8-bit type that integer is 0x7FFFFFFF, whose low byte 0xFF reads as
// -1, whereas 2147483648 no longer fits and gives 0.
TEST(HostUnitCblasRounding, smoke_DoubleBlockIntegers)
{
    // Products that go wrong before the conversion are pinned too. A complex<float> zero with a
    // scale of 1e39 is 0 * infinity, a NaN, and gives INT32_MIN, while the complex<double> zero
    // stays 0. In 1e300 * 1e10 * 0 the scale comes first and overflows, so the alpha of 0 makes a
    // NaN and not a zero.
    check_rounding_rows<double>({
        {d1<int, double>(), sd(2.9), 1.0, {}, u64(2.0)},
        {d1<int, double>(), sd(-2.9), 1.0, {}, u64(-2.0)},
        {d1<int, double>(), sd(-0.4), 1.0, {}, 0u},
        {d1<int, double>(), sd(2147483647.9), 1.0, {}, u64(2147483647.0)},
        {d1<int, double>(), sd(2147483648.0), 1.0, {}, kInt32MinD},
        {d1<int, double>(), sd(-2147483648.9), 1.0, {}, kInt32MinD},
        {d1<int, double>(), sd(-2147483649.0), 1.0, {}, kInt32MinD},
        {d1<int, double>(), sd(3e9), 1.0, {}, kInt32MinD},
        {d1<int, double>(), sd(kNaND), 1.0, {}, kInt32MinD},
        {d1<int, double>(), sdb(kPosInfD), 1.0, {}, kInt32MinD},
        {d1<int, double>(), sdb(kNegInfD), 1.0, {}, kInt32MinD},
        {d1<int, int>(), si(-2147483647 - 1), -1.0, {}, kInt32MinD},
        {d1<int, _Float16>(), sh(0x7BFF), 1.0, {}, u64(65504.0)},
        {d1<int, float>(), sf(3.0f), 1.0 - 0x1p-30, {}, u64(2.0)},    // product in double
        {d1<int, cfloat>(), scf(3.0f, 0.0f), 1.0 - 0x1p-30, {}, u64(3.0)}, // scale becomes 1.0f
        {d1<int, cfloat>(), scf(1.0f, 0.0f), 1e39, {}, kInt32MinD},
        {d1<int, cfloat>(), scf(0.0f, 0.0f), 1e39, {}, kInt32MinD},
        {d1<int, cdouble>(), scd(0.0, 0.0), 1e39, {}, 0u},
        {d1<int, cdouble>(), scd(1.5, kNaND), 1.0, {}, u64(1.0)},
        {d1<int, double>(), sd(1e300), 1e10, 0.0, kInt32MinD},
        {d1<int, double>(), sd(2.5), 2.0, 0.5, u64(2.0)},
        {d1<signed char, double>(), sd(127.9), 1.0, {}, u64(127.0)},
        {d1<signed char, double>(), sd(128.0), 1.0, {}, u64(-128.0)},
        {d1<signed char, double>(), sd(-128.9), 1.0, {}, u64(-128.0)},
        {d1<signed char, double>(), sd(200.5), 1.0, {}, u64(-56.0)},
        {d1<signed char, double>(), sd(255.99), 1.0, {}, u64(-1.0)},
        {d1<signed char, double>(), sd(256.0), 1.0, {}, 0u},
        {d1<signed char, double>(), sd(300.0), 1.0, {}, u64(44.0)},
        {d1<signed char, double>(), sd(-129.0), 1.0, {}, u64(127.0)},
        {d1<signed char, double>(), sd(-300.0), 1.0, {}, u64(-44.0)},
        {d1<signed char, double>(), sd(2147483647.9), 1.0, {}, u64(-1.0)},
        {d1<signed char, double>(), sd(4294967297.0), 1.0, {}, 0u},
        {d1<signed char, double>(), sd(3e9), 1.0, {}, 0u},
        {d1<signed char, double>(), sd(-2147483648.0), 1.0, {}, 0u},
        {d1<signed char, double>(), sd(kNaND), 1.0, {}, 0u},
        {d1<signed char, double>(), sdb(kPosInfD), 1.0, {}, 0u},
        {d1<signed char, double>(), sdb(kNegInfD), 1.0, {}, 0u},
        {d1<signed char, int>(), si(200), 1.0, {}, u64(-56.0)},
        {d1<signed char, _Float16>(), sh(0x7BFF), 1.0, {}, u64(-32.0)},
        {d1<signed char, cfloat>(), scf(1.0f, 0.0f), 1e39, {}, 0u},
        {d1<signed char, double>(), sd(1e300), 1e10, 0.0, 0u},
        {d1<signed char, double>(), sd(2.5), 2.0, 0.5, u64(2.0)},
        {d1<signed char, signed char>(), s8(-128), -1.0, {}, u64(-128.0)},
    });
}

// ---------------------------------------------------------------------------
// The row rule of scale and alpha vectors, and a null scale

template <typename TcCast>
using RuleFn = void (*)(customVector<TcCast>&, bool, const TcCast*, const TcCast*, bool, int64_t, int64_t,
                        size_t);

// Sources of ones in the source type of each conversion.
template <typename TiA>
const TiA* ones()
{
    // With a source of ones the result is the factor applied to that element and nothing else. The
    // buffer is built once per type and holds 32 elements, so no rule case may expect more results
    // than that; the longest now has 12.
    static const std::vector<TiA> v(32, TiA(1));
    return v.data();
}

// These four adapters give the rounding and the plain conversions, as leaf and as dispatcher, the
// one signature that check_row_rule calls. They fix the source to ones, so a case only varies the
// scale, the alpha and the shape.
template <typename TcCast, typename Tci, typename TiA>
void rule_round(customVector<TcCast>& d, bool v, const TcCast* s, const TcCast* a, bool t, int64_t m,
                int64_t ld, size_t n)
{
    cast_mul_with_Tci<TcCast, TcCast, Tci, TiA>(d, ones<TiA>(), v, s, a, t, m, ld, n);
}
template <typename TcCast, typename Tc, typename Tci, typename TiA>
void rule_round_dispatch(customVector<TcCast>& d, bool v, const TcCast* s, const TcCast* a, bool t, int64_t m,
                         int64_t ld, size_t n)
{
    cast_mul_with_Tci<TcCast, Tc>(d, ones<TiA>(), code_of<TiA>, v, s, a, t, m, ld, code_of<Tci>, n);
}
// The MX flag is passed as false, here and in the dispatcher adapter, because with the flag set a
// floating-point source would skip the scale whose placement is being tested.
template <typename TcCast, typename TiA>
void rule_plain(customVector<TcCast>& d, bool v, const TcCast* s, const TcCast* a, bool t, int64_t m,
                int64_t ld, size_t n)
{
    cast_mul<TcCast, TcCast, TiA>(d, ones<TiA>(), v, s, a, t, m, ld, n, false);
}
template <typename TcCast, typename Tc, typename TiA>
void rule_plain_dispatch(customVector<TcCast>& d, bool v, const TcCast* s, const TcCast* a, bool t, int64_t m,
                         int64_t ld, size_t n)
{
    cast_mul<TcCast, Tc>(d, ones<TiA>(), code_of<TiA>, v, s, a, t, m, ld, n, false);
}

// One shape with its factors, written in double and converted to TcCast for the call. nullScale
// and an empty alpha become null pointers. The vectors need no entry for rows at or beyond m,
// since the rule gives those rows no entry of their own.
struct RuleCase
{
    const char*         what;
    bool                isScaleVec;
    bool                nullScale;
    std::vector<double> scale;
    std::vector<double> alpha; // empty: no alpha vector
    bool                transA;
    int64_t             m, ld;
    std::vector<double> expected; // its size is the element count
};

// Element i belongs to row i % ld when transA is set and to row i / ld when it is not. Rows below
// m take scale[row] and alpha[row]; rows from m on take 1 for both. Without isScaleVec, scale[0]
// applies to every element, even beyond m. With m 3 and ld 4, element 1 is 3 * 11 = 33 in the
// first case and 2 * 11 = 22 in the second, and element 3 is 1 and then 2.
const std::vector<RuleCase>& rule_cases()
{
    static const std::vector<RuleCase> cases = {
        {"per-row scale, index inside the column", true, false, {2, 3, 5}, {7, 11, 13}, true, 3, 4,
         {14, 33, 65, 1, 14, 33, 65, 1}},
        {"first scale for all, alpha by row", false, false, {2, 3, 5}, {7, 11, 13}, true, 3, 4,
         {14, 22, 26, 2, 14, 22, 26, 2}},
        {"per-row scale, no alpha", true, false, {2, 3, 5}, {}, true, 3, 4, {2, 3, 5, 1, 2, 3, 5, 1}},
        {"per-row scale, index is the column", true, false, {2, 3}, {7, 11}, false, 2, 4,
         {14, 14, 14, 14, 33, 33, 33, 33, 1, 1, 1, 1}},
        {"first scale for all, column rule", false, false, {2, 3}, {7, 11}, false, 2, 4,
         {14, 14, 14, 14, 22, 22, 22, 22, 2, 2, 2, 2}},
        {"m 0: no row has a factor, the first scale still applies", false, false, {2}, {7}, true, 0, 2,
         {2, 2, 2, 2}},
        {"null scale with a vector flag", true, true, {}, {7, 11, 13}, true, 3, 4,
         {7, 11, 13, 1, 7, 11, 13, 1}},
        {"null scale, single value", false, true, {}, {}, false, 1, 2, {1, 1, 1, 1}},
        {"size 0 writes nothing", true, false, {2}, {7}, true, 1, 1, {}},
    };
    return cases;
}

// Runs each rule case through one conversion. The destination has one element more than the case
// asks for and starts as filler, so the last check finds a write past the end. In the case of size
// 0 it is the only check left, and it shows that nothing was written at all.
template <typename TcCast>
void check_row_rule(const char* name, RuleFn<TcCast> fn)
{
    for(const RuleCase& c : rule_cases())
    {
        SCOPED_TRACE(std::string(name) + ": " + c.what);
        const std::vector<TcCast> scale(c.scale.begin(), c.scale.end());
        const std::vector<TcCast> alpha(c.alpha.begin(), c.alpha.end());
        const size_t              n = c.expected.size();
        customVector<TcCast>      dst;
        dst.initialize(n + 1);
        for(size_t i = 0; i <= n; ++i)
            dst[i] = sentinel<TcCast>();
        FdCapture err(2);
        fn(dst, c.isScaleVec, c.nullScale ? nullptr : scale.data(), alpha.empty() ? nullptr : alpha.data(),
           c.transA, c.m, c.ld, n);
        EXPECT_EQ(err.text(), "");
        // The expected factors are small whole numbers, at most 65, so they convert to TcCast
        // exactly and the comparison can be made on bits.
        for(size_t i = 0; i < n; ++i)
            EXPECT_EQ(hex(bits(dst[i])), hex(bits(TcCast(c.expected[i])))) << "element " << i;
        EXPECT_EQ(hex(bits(dst[n])), hex(bits(sentinel<TcCast>()))) << "past the end";
    }
}

TEST(HostUnitCblasConversion, smoke_RowRuleOfScaleAndAlpha)
{
    // The rounding types used here do not change the expected values: 65 fits in a signed byte,
    // and each factor is a small integer. A mismatch therefore points to the row rule and not to
    // rounding. Leaves and dispatchers are both listed, as either could mix up the shape
    // arguments.
    check_row_rule<float>("round float<-float", rule_round<float, float, float>);
    check_row_rule<float>("round double<-int", rule_round<float, double, int>);
    check_row_rule<float>("round int8<-bf16", rule_round<float, signed char, kel_bfloat16>);
    check_row_rule<float>("round dispatch half block", rule_round_dispatch<float, _Float16, cfloat, float>);
    check_row_rule<float>("plain float", rule_plain<float, float>);
    check_row_rule<float>("plain int8", rule_plain<float, signed char>);
    check_row_rule<float>("plain dispatch single block", rule_plain_dispatch<float, float, _Float16>);
    check_row_rule<float>("plain dispatch half block", rule_plain_dispatch<float, _Float16, double>);
    check_row_rule<double>("round double<-double", rule_round<double, double, double>);
    check_row_rule<double>("round int8<-float", rule_round<double, signed char, float>);
    check_row_rule<double>("round dispatch int block", rule_round_dispatch<double, int, _Float16, int>);
    check_row_rule<double>("plain double", rule_plain<double, double>);
    check_row_rule<double>("plain int32", rule_plain<double, int>);
    check_row_rule<double>("plain dispatch double block", rule_plain_dispatch<double, double, kel_bfloat16>);
    check_row_rule<double>("plain dispatch int block", rule_plain_dispatch<double, int, cdouble>);
}

TEST(HostUnitCblasConversion, smoke_RowsBeyondMAreStillRounded)
{
    // Elements 3 and 7 lie in the fourth stored row, beyond m: factor 1, but
    // still rounded through E4M3 (1.0625 is a tie that goes to 1).
    const std::vector<float> src(8, 1.0625f);
    // Three factors are enough for m 3. The fourth stored row has no entry in this array, so its
    // factor must come from the rule and not from reading scale[3].
    const float              scale[3] = {1, 1, 1};
    customVector<float>      dst;
    dst.initialize(8);
    cast_mul_with_Tci<float, float, zelkovate_f8, float>(dst, src.data(), true, scale, nullptr, true, 3, 4, 8);
    for(size_t i = 0; i < 8; ++i)
        EXPECT_EQ(hex(bits(dst[i])), hex(u32(1.0f))) << "element " << i;
}

TEST(HostUnitCblasConversion, smoke_RowsBeyondMKeepASignallingNaN)
{
    // An MX source's scale is applied elsewhere, so an element that no alpha
    // multiplies is stored as it was: elements 3 and 7, beyond m, keep a
    // signalling NaN in every build (a product by a 1 would quiet it), while
    // the rows within m, times their alpha, quiet it.
    const uint32_t           snan = 0x7F80'0001u, quiet = 0x7FC0'0001u;
    // The scale is handed over but must have no effect, because the flag at the end of the call
    // marks an MX source. The alpha values are 2 and not 1 only to be ordinary factors; on a NaN
    // the product changes nothing but the quiet bit.
    const std::vector<float> src(8, std::bit_cast<float>(snan));
    const float              scale[3] = {1, 1, 1}, alpha[3] = {2, 2, 2};
    for(const bool withAlpha : {false, true})
    {
        SCOPED_TRACE(withAlpha ? "alpha vector" : "no alpha");
        customVector<float> dst;
        dst.initialize(8);
        cast_mul<float, float, float>(dst, src.data(), true, scale, withAlpha ? alpha : nullptr, true, 3, 4, 8, true);
        // The condition groups as (no alpha, or row 3) ? snan : quiet, with i % 4 as the row since
        // transA is set and ld is 4. With alpha, elements 0 to 2 and 4 to 6 have been through a
        // product and show 0x7FC00001; elements 3 and 7 keep 0x7F800001.
        for(size_t i = 0; i < 8; ++i)
            EXPECT_EQ(hex(bits(dst[i])), hex(!withAlpha || i % 4 == 3 ? snan : quiet)) << "element " << i;
    }
}

// ---------------------------------------------------------------------------
// Plain input conversion

template <typename TcCast>
using PlainFn = void (*)(customVector<TcCast>&, const void*, bool, const TcCast*, const TcCast*, bool, int64_t,
                         int64_t, size_t, bool);

// The counterpart of RoundLeaf for the conversion without a compute-input type. It holds one type
// code, and its function takes the MX flag as an extra argument.
template <typename TcCast>
struct PlainLeaf
{
    PlainFn<TcCast> run;
    kelDataType     tia;
};

// As in leaf(), a lambda without captures hides the source type behind const void*, and the type
// code comes from the same template argument, so direct and dispatched calls refer to the same
// conversion.
template <typename TcCast, typename TiA>
PlainLeaf<TcCast> plain()
{
    return {[](customVector<TcCast>& d, const void* a, bool v, const TcCast* s, const TcCast* al, bool t,
               int64_t m, int64_t ld, size_t n, bool mx) {
                cast_mul<TcCast, TcCast, TiA>(d, static_cast<const TiA*>(a), v, s, al, t, m, ld, n, mx);
            },
            code_of<TiA>};
}

template <typename TcCast>
struct PlainRow
{
    PlainLeaf<TcCast>     leaf;
    Src                   src;
    TcCast                scale;
    std::optional<TcCast> alpha;
    bool                  mx;
    Bits<TcCast>          expected;
};

// One element through the leaf and both blocks' dispatchers; the rows pass
// the MX flag only for sources whose flag the dispatchers forward.
template <typename TcCast>
void check_plain_rows(const std::vector<PlainRow<TcCast>>& rows)
{
    static const char* const via_name[] = {"leaf", "dispatcher", "twin dispatcher"};
    for(size_t r = 0; r < rows.size(); ++r)
    {
        // The checks follow those of the rounding rows: a guard element after the one converted,
        // silence on standard error, and equal bits by all three routes. A row names one leaf
        // here, because there is no set of compute-input types that should agree.
        const PlainRow<TcCast>& row   = rows[r];
        const TcCast*           alpha = row.alpha ? &*row.alpha : nullptr;
        for(int via = 0; via < 3; ++via)
        {
            SCOPED_TRACE("row " + std::to_string(r) + ", source " + std::to_string(row.leaf.tia) + ", "
                         + via_name[via]);
            customVector<TcCast> dst;
            dst.initialize(2);
            dst[0] = dst[1] = sentinel<TcCast>();
            FdCapture err(2);
            if(via == 0)
                row.leaf.run(dst, row.src.bytes, false, &row.scale, alpha, true, 1, 1, 1, row.mx);
            else if(via == 1)
                cast_mul<TcCast, TcCast>(
                    dst, row.src.bytes, row.leaf.tia, false, &row.scale, alpha, true, 1, 1, 1, row.mx);
            else
                cast_mul<TcCast, TwinTc<TcCast>>(
                    dst, row.src.bytes, row.leaf.tia, false, &row.scale, alpha, true, 1, 1, 1, row.mx);
            EXPECT_EQ(err.text(), "");
            EXPECT_EQ(hex(bits(dst[0])), hex(row.expected));
            EXPECT_EQ(hex(bits(dst[1])), hex(bits(sentinel<TcCast>())));
        }
    }
}

// The order differs from the rounding path. A source is made float first and scaled afterwards, so
// the double 1 + 2^-24 becomes 1 and then 3, where the rounding path gives 3 + 2^-22 for the same
// input. The integer 16777217 likewise becomes 16777216 before it is multiplied by 3, which gives
// 50331648.
TEST(HostUnitCblasConversion, smoke_PlainSingleBlock)
{
    // The two rows with the NaN code 0x80 show whether a product took place. With a scale of 1 the
    // product still runs and sets the quiet bit; with the MX flag and no alpha there is no
    // multiplication, and the decoded 0x7F800001 is stored as it is.
    check_plain_rows<float>({
        {plain<float, float>(), sf(2.0f), 3.0f, 0.5f, false, u32(3.0f)},
        {plain<float, float>(), sf(2.0f), 5.0f, {}, true, u32(2.0f)}, // an MX scale is applied elsewhere
        {plain<float, float>(), sf(2.0f), 5.0f, 0.5f, true, u32(1.0f)},
        {plain<float, float>(), sf(3.3f), 0.1f, 10.0f, false, u32(0x1.a66668p+1f)},
        // a double is rounded to float before it is scaled
        {plain<float, double>(), sd(1.0 + 0x1p-24), 3.0f, {}, false, u32(3.0f)},
        {plain<float, double>(), sd(0.1), 1.0f, {}, false, u32(0.1f)},
        {plain<float, double>(), sd(1e300), 1.0f, {}, false, kPosInfF},
        {plain<float, cfloat>(), scf(1.0f, 2.0f), 1.0f, {}, false, u32(1.0f)},
        {plain<float, cfloat>(), scf(1.0f, kNaNF), 3.0f, {}, false, u32(3.0f)},
        {plain<float, cdouble>(), scd(1.0 + 0x1p-24, 5.0), 3.0f, {}, false, u32(3.0f)},
        {plain<float, _Float16>(), sh(0x3C01), 1.0f, {}, false, u32(1.0f + 0x1p-10f)},
        {plain<float, _Float16>(), sh(0x7C00), 1.0f, {}, false, kPosInfF},
        {plain<float, kel_bfloat16>(), sbf(0x3F81), 1.0f, {}, false, u32(1.0f + 0x1p-7f)},
        {plain<float, kel_bfloat16>(), sbf(0x7F81), 1.0f, {}, false, 0x7FC10000u},
        {plain<float, zelkovate_f8_fnuz>(), e4m3z(0x80), 1.0f, {}, false, kF8NaNQ},
        {plain<float, zelkovate_f8_fnuz>(), e4m3z(0x80), 1.0f, {}, true, kF8NaN}, // no product at all
        {plain<float, zelkovate_f8_fnuz>(), e4m3z(0x7F), 1.0f, {}, false, u32(240.0f)},
        {plain<float, zelkovate_bf8_fnuz>(), e5m2z(0x7F), 1.0f, {}, false, u32(57344.0f)},
        {plain<float, zelkovate_f8>(), e4m3(0x7E), 1.0f, {}, false, u32(448.0f)},
        {plain<float, zelkovate_f8>(), e4m3(0x80), 1.0f, {}, false, kNegZeroF},
        {plain<float, zelkovate_bf8>(), e5m2(0x7C), 1.0f, {}, false, kPosInfF},
        {plain<float, zelkovate_bf8>(), e5m2(0xFC), 2.0f, {}, false, kNegInfF},
        {plain<float, int>(), si(16777217), 1.0f, {}, false, u32(16777216.0f)},
        {plain<float, int>(), si(16777217), 3.0f, {}, false, u32(50331648.0f)},
        {plain<float, signed char>(), s8(-128), 1.0f, {}, false, u32(-128.0f)},
        {plain<float, signed char>(), s8(100), 2.0f, {}, false, u32(200.0f)}, // no wrap on this path
    });
}

// In double the 32-bit integers are exact, and a float source is widened before its product, so 3
// * 0.1 gives the double result 0.30000000000000004 and a further alpha of 10 gives
// 3.0000000000000004. The pattern 0x3FF0000000000001 is the next double after 1 and would collapse
// to 1 on any detour through float.
TEST(HostUnitCblasConversion, smoke_PlainDoubleBlock)
{
    check_plain_rows<double>({
        {plain<double, double>(), sd(0.1), 1.0, {}, false, u64(0.1)},
        {plain<double, double>(), sdb(0x3FF0000000000001ull), 1.0, {}, false, 0x3FF0000000000001ull},
        {plain<double, double>(), sd(1e300), 1.0, {}, false, u64(1e300)},
        {plain<double, double>(), sd(2.0), 5.0, {}, true, u64(2.0)},
        {plain<double, int>(), si(2147483647), 1.0, {}, false, u64(2147483647.0)},
        {plain<double, int>(), si(16777217), 1.0, {}, false, u64(16777217.0)},
        {plain<double, signed char>(), s8(-128), 1.0, {}, false, u64(-128.0)},
        {plain<double, cdouble>(), scd(1.0, 2.0), 1.0, {}, false, u64(1.0)},
        {plain<double, cfloat>(), scf(0.1f, kNaNF), 1.0, {}, false, u64(0.10000000149011612)},
        {plain<double, float>(), sf(3.0f), 0.1, {}, false, u64(0.30000000000000004)},
        {plain<double, float>(), sf(3.0f), 0.1, 10.0, false, u64(3.0000000000000004)},
        {plain<double, float>(), sf(2.0f), 5.0, 0.5, true, u64(1.0)},
        {plain<double, _Float16>(), sh(0x7BFF), 2.0, {}, false, u64(131008.0)},
        {plain<double, kel_bfloat16>(), sbf(0x3F81), 1.0, {}, false, u64(1.0 + 0x1p-7)},
    });
}

// Whole packs only; each value takes the scale of its own row.
template <typename TcCast, typename Tc>
void check_packed_via(const char* name, bool leaf)
{
    SCOPED_TRACE(name);
    // The tag argument carries only its type, from which the lambda takes the pack type for the
    // leaf or its code for the dispatcher. The size n counts values and not packs: five 4-bit
    // values are two packs and a remainder.
    auto run = [&](auto tag, const void* src, bool vec, const TcCast* s, bool transA, int64_t m, int64_t ld,
                   size_t n, customVector<TcCast>& dst) {
        using P = decltype(tag);
        if(leaf)
            cast_mul<TcCast, TcCast, P>(dst, static_cast<const P*>(src), vec, s, nullptr, transA, m, ld, n,
                                        false);
        else
            cast_mul<TcCast, Tc>(dst, src, code_of<P>, vec, s, nullptr, transA, m, ld, n, false);
    };
    auto fresh = [](size_t n) {
        customVector<TcCast> d;
        d.initialize(n);
        for(size_t i = 0; i < n; ++i)
            d[i] = sentinel<TcCast>();
        return d;
    };
    // The uniform scale of 2 makes a converted value differ from its unscaled one unless it is
    // zero, and the second array gives two rows different factors.
    const TcCast two = 2, rows[2] = {2, 3};
    {
        // FP4: low nibble first; 5 values convert as 2 packs, the fifth stays
        const uint8_t        fp4[3] = {0x21, 0xF5, 0x77};
        // The byte 0x21 holds code 1 in its low half and code 2 in its high half, worth 0.5 and 1,
        // which the scale of 2 turns into 1 and 2. 0xF5 gives 3 and -6, scaled to 6 and -12. The
        // third byte belongs to the pack that is not complete, so nothing from it may appear in
        // the destination.
        customVector<TcCast> dst    = fresh(6);
        run(zelkovate_f4x2{}, fp4, false, &two, true, 1, 1, 5, dst);
        const double want[4] = {1.0, 2.0, 6.0, -12.0};
        for(size_t i = 0; i < 4; ++i)
            EXPECT_EQ(hex(bits(dst[i])), hex(bits(TcCast(want[i])))) << "fp4 value " << i;
        EXPECT_EQ(hex(bits(dst[4])), hex(bits(sentinel<TcCast>()))) << "partial pack";
        EXPECT_EQ(hex(bits(dst[5])), hex(bits(sentinel<TcCast>())));
    }
    {
        // FP4: the two values of one byte in different rows
        const uint8_t        fp4 = 0x21;
        customVector<TcCast> dst = fresh(2);
        // With transA false and ld 1 the row is the value's index. The two halves of the byte are
        // rows 0 and 1 and give 0.5 * 2 = 1 and 1 * 3 = 3. Looking up the scale once per byte
        // would give 2 for the second value.
        run(zelkovate_f4x2{}, &fp4, true, rows, false, 2, 1, 2, dst);
        EXPECT_EQ(hex(bits(dst[0])), hex(bits(TcCast(1.0))));
        EXPECT_EQ(hex(bits(dst[1])), hex(bits(TcCast(3.0))));
    }
    {
        // FP6 E2M3: code j is j/8 for j < 16; 20 values convert one pack
        std::vector<uint8_t> codes(16), next(16, 0x08);
        for(uint8_t j = 0; j < 16; ++j)
            codes[j] = j;
        const Src            p[2] = {pack6(codes), pack6(next)};
        unsigned char        buf[24];
        customVector<TcCast> dst = fresh(20);
        std::memcpy(buf, p[0].bytes, 12);
        std::memcpy(buf + 12, p[1].bytes, 12);
        // The buffer holds two complete packs of 12 bytes, and the second is filled with the code
        // for 1.0. Reading beyond the first pack is therefore harmless here, and a conversion that
        // wrongly went on to values 16 to 19 would store 2 over the filler and be noticed.
        run(zelkovate_f6x16{}, buf, false, &two, true, 1, 1, 20, dst);
        for(size_t j = 0; j < 16; ++j)
            EXPECT_EQ(hex(bits(dst[j])), hex(bits(TcCast(j / 4.0)))) << "fp6 value " << j;
        for(size_t j = 16; j < 20; ++j)
            EXPECT_EQ(hex(bits(dst[j])), hex(bits(sentinel<TcCast>()))) << "partial pack " << j;
    }
    {
        // FP6 E3M2, and fewer values than one pack convert nothing
        const Src            p   = pack6({0x0C, 0x0D, 0x2C, 0x01, 0x1F, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0C});
        customVector<TcCast> dst = fresh(16);
        // The codes cover a plain 1, a mantissa step, the sign, the smallest value 0.0625 and the
        // largest, 28, with both signs. After the scale of 2 these are the numbers listed below,
        // for example 28 * 2 = 56.
        run(zelkovate_bf6x16{}, p.bytes, false, &two, true, 1, 1, 16, dst);
        const double want[6] = {2.0, 2.5, -2.0, 0.125, 56.0, -56.0};
        for(size_t j = 0; j < 6; ++j)
            EXPECT_EQ(hex(bits(dst[j])), hex(bits(TcCast(want[j])))) << "fp6 e3m2 value " << j;
        EXPECT_EQ(hex(bits(dst[15])), hex(bits(TcCast(2.0))));
        customVector<TcCast> none = fresh(16);
        // Fifteen values are fewer than a pack of sixteen, and one value is less than a pack of
        // two, so both calls amount to zero packs. They share one destination, which must still be
        // filler throughout.
        run(zelkovate_bf6x16{}, p.bytes, false, &two, true, 1, 1, 15, none);
        run(zelkovate_f4x2{}, p.bytes, false, &two, true, 1, 1, 1, none);
        for(size_t j = 0; j < 16; ++j)
            EXPECT_EQ(hex(bits(none[j])), hex(bits(sentinel<TcCast>()))) << "short source " << j;
    }
}

TEST(HostUnitCblasConversion, smoke_PackedSourcesConvertWholePacks)
{
    // The leaves depend on TcCast alone and run once per precision. The dispatchers exist per
    // block and are run for each, because each has its own path from the type code to the packed
    // leaf.
    check_packed_via<float, float>("single-block leaves", true);
    check_packed_via<float, float>("single-block dispatcher", false);
    check_packed_via<float, _Float16>("half-block dispatcher", false);
    check_packed_via<double, double>("double-block leaves", true);
    check_packed_via<double, double>("double-block dispatcher", false);
    check_packed_via<double, int>("int-block dispatcher", false);
}

// The MX flag reaches the floating-point sources; integer and packed
// sources always get their scale.
template <typename TcCast, typename Tc>
void check_mx_flag(bool fp8)
{
    // forwarded tells whether the dispatcher hands the MX flag on for this source type. size
    // counts values, so it is 2 or 16 for the packed types, where a smaller number would convert
    // nothing.
    struct Case
    {
        kelDataType type;
        Src         one; // one element (or pack) whose values are 1
        size_t      size;
        bool        forwarded;
    };
    std::vector<Case> cases = {
        {KEL_R_32F, sf(1.0f), 1, true},
        {KEL_R_64F, sd(1.0), 1, true},
        {KEL_C_32F, scf(1.0f, 9.0f), 1, true},
        {KEL_C_64F, scd(1.0, 9.0), 1, true},
        {KEL_R_16F, sh(0x3C00), 1, true},
        {KEL_R_16BF, sbf(0x3F80), 1, true},
        {KEL_R_32I, si(1), 1, false},
        {KEL_R_8I, s8(1), 1, false},
        {KEL_R_4F_E2M1, raw(uint8_t(0x22)), 2, false},
        {KEL_R_6F_E2M3, pack6(std::vector<uint8_t>(16, 0x08)), 16, false},
        {KEL_R_6F_E3M2, pack6(std::vector<uint8_t>(16, 0x0C)), 16, false},
    };
    // The blocks that compute in double do not convert 8-bit floats and report an error for them,
    // which check_dispatch_errors covers, so these sources are added for the single-precision
    // blocks alone. The four codes are the encodings of 1.0 in their formats; they differ because
    // the exponent biases do.
    if(fp8)
    {
        cases.push_back({KEL_R_8F_E4M3, e4m3(0x38), 1, true});
        cases.push_back({KEL_R_8F_E5M2, e5m2(0x3C), 1, true});
        cases.push_back({KEL_R_8F_E4M3_FNUZ, e4m3z(0x40), 1, true});
        cases.push_back({KEL_R_8F_E5M2_FNUZ, e5m2z(0x40), 1, true});
    }
    // All source values are 1 and the scale is 5, so the result names the path taken: 1 means the
    // flag arrived and the scale was skipped, 5 means that it was cleared and the scale was
    // applied.
    const TcCast five = 5;
    for(const Case& c : cases)
    {
        SCOPED_TRACE("source " + std::to_string(c.type));
        customVector<TcCast> dst;
        dst.initialize(c.size);
        FdCapture err(2);
        // No alpha is given, so the scale is the one factor that could change the value. The flag
        // is set on each call, for the types that ignore it too.
        cast_mul<TcCast, Tc>(dst, c.one.bytes, c.type, false, &five, nullptr, true, 1, 1, c.size, true);
        EXPECT_EQ(err.text(), "");
        for(size_t i = 0; i < c.size; ++i)
            EXPECT_EQ(hex(bits(dst[i])), hex(bits(TcCast(c.forwarded ? 1 : 5)))) << "value " << i;
    }
}

TEST(HostUnitCblasConversion, smoke_MxFlagForwardedOrCleared)
{
    {
        SCOPED_TRACE("single block");
        check_mx_flag<float, float>(true);
    }
    {
        SCOPED_TRACE("half block");
        check_mx_flag<float, _Float16>(true);
    }
    {
        SCOPED_TRACE("double block");
        check_mx_flag<double, double>(false);
    }
    {
        SCOPED_TRACE("int block");
        check_mx_flag<double, int>(false);
    }
}

// ---------------------------------------------------------------------------
// Dispatcher error lines: one line per failing call, destination unchanged

template <typename TcCast, typename Tc>
void check_dispatch_errors(bool fp8_converted)
{
    // plain selects between the two dispatchers. The plain one takes no compute-input type, so for
    // those cases tci only appears in the trace.
    struct Case
    {
        bool        plain;
        kelDataType tia;
        kelDataType tci;
    };
    const kelDataType         fp8[4] = {KEL_R_8F_E4M3, KEL_R_8F_E5M2, KEL_R_8F_E4M3_FNUZ, KEL_R_8F_E5M2_FNUZ};
    const kelDataType         any    = KEL_R_32F;
    // The refusals come from different places. Some compute-input types are unknown to the first
    // level; in other cases that type is valid, and it is the source that the next level rejects.
    // Raw numbers such as 255 stand outside the list of types used here and must be refused in the
    // same way, without a crash or a write.
    std::vector<Case>         cases  = {
        {false, KEL_R_32F, KEL_R_4F_E2M1},
        {false, KEL_R_32F, KEL_R_6F_E2M3},
        {false, KEL_R_64F, KEL_R_6F_E3M2},
        {false, KEL_R_32F, KEL_C_16F},
        {false, KEL_R_32F, KEL_R_8F_UE8M0},
        {false, KEL_R_32F, static_cast<kelDataType>(255)},
        {false, KEL_R_32U, KEL_R_32F}, // refused by the second level
        {false, KEL_R_6F_E2M3, KEL_R_64F}, // packed sources only take the plain path
        {false, KEL_R_4F_E2M1, KEL_R_16F},
        {false, KEL_R_8F_UE8M0, KEL_R_16BF},
        {true, KEL_R_8F_UE8M0, any},
        {true, KEL_R_32U, any},
        {true, KEL_C_16F, any},
        {true, static_cast<kelDataType>(34), any},
    };
    // For a block without 8-bit float support, each of the four formats must be refused as
    // compute-input type, as source of the rounding path and as source of the plain path. For the
    // other blocks these combinations are valid and must not be listed here.
    if(!fp8_converted)
        for(kelDataType t : fp8)
        {
            cases.push_back({false, KEL_R_64F, t}); // an 8-bit float compute-input type
            cases.push_back({false, KEL_C_64F, t});
            cases.push_back({false, t, KEL_R_32F}); // an 8-bit float source
            cases.push_back({false, t, KEL_R_8I});
            cases.push_back({true, t, any});
        }
    // The buffer is zeroed, aligned and large enough for four elements of the widest type,
    // complex<double>. A dispatcher that wrongly accepts a type therefore reads valid memory and
    // shows up as overwritten filler, not as a stray access.
    alignas(16) const unsigned char src[64] = {};
    const TcCast                    one     = 1;
    for(const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.plain ? "plain" : "rounding") + ", source " + std::to_string(c.tia)
                     + ", compute-input " + std::to_string(c.tci));
        customVector<TcCast> dst;
        dst.initialize(4);
        for(size_t i = 0; i < 4; ++i)
            dst[i] = sentinel<TcCast>();
        FdCapture err(2);
        if(c.plain)
            cast_mul<TcCast, Tc>(dst, src, c.tia, false, &one, nullptr, true, 1, 1, 4, false);
        else
            cast_mul_with_Tci<TcCast, Tc>(dst, src, c.tia, false, &one, nullptr, true, 1, 1, c.tci, 4);
        // The whole captured text is compared, so the line must appear exactly once. A second
        // level that reports an error and a first level that reports it again would fail this
        // check.
        EXPECT_EQ(err.text(), c.plain ? "Error type in cast_mul\n" : "Error type in cast_mul_with_Tci\n");
        for(size_t i = 0; i < 4; ++i)
            EXPECT_EQ(hex(bits(dst[i])), hex(bits(sentinel<TcCast>()))) << "element " << i;
    }
}

TEST(HostUnitCblasConversion, smoke_DispatchErrorLines)
{
    {
        SCOPED_TRACE("single block");
        check_dispatch_errors<float, float>(true);
    }
    {
        SCOPED_TRACE("half block");
        check_dispatch_errors<float, _Float16>(true);
    }
    {
        SCOPED_TRACE("double block");
        check_dispatch_errors<double, double>(false);
    }
    {
        SCOPED_TRACE("int block");
        check_dispatch_errors<double, int>(false);
    }
}

// ---------------------------------------------------------------------------
// Conversion of C

TEST(HostUnitCblasConversion, smoke_CConversion)
{
    // Each row gives the result for a float and for a double destination separately, as the two
    // differ in precision and in the types they accept: the 8-bit floats have a float result but
    // are an error for double.
    struct Row
    {
        kelDataType             type;
        Src                     src;
        std::optional<uint32_t> f; // nullopt: "Error type in cast_mul"
        std::optional<uint64_t> d;
    };
    // This conversion takes neither scale nor alpha, so no product touches the values: the NaN
    // code 0x80 arrives as 0x7F800001 with its quiet bit clear. Complex values contribute their
    // real part. The integer 16777217 is rounded to 16777216 for float and stays exact for double.
    const std::vector<Row> rows = {
        {KEL_R_32F, sf(0.1f), u32(0.1f), u64(0.10000000149011612)},
        {KEL_R_64F, sd(0.1), u32(0.1f), u64(0.1)},
        {KEL_C_32F, scf(1.5f, kNaNF), u32(1.5f), u64(1.5)},
        {KEL_C_64F, scd(0.1, 2.0), u32(0.1f), u64(0.1)},
        {KEL_R_16F, sh(0x3C01), u32(1.0f + 0x1p-10f), u64(1.0 + 0x1p-10)},
        {KEL_R_16BF, sbf(0xC3FA), u32(-500.0f), u64(-500.0)},
        {KEL_R_32I, si(16777217), u32(16777216.0f), u64(16777217.0)},
        {KEL_R_8I, s8(-128), u32(-128.0f), u64(-128.0)},
        {KEL_R_8F_E4M3, e4m3(0x7E), u32(448.0f), {}},
        {KEL_R_8F_E5M2, e5m2(0x7C), kPosInfF, {}},
        {KEL_R_8F_E4M3_FNUZ, e4m3z(0x80), kF8NaN, {}},
        {KEL_R_8F_E5M2_FNUZ, e5m2z(0x7F), u32(57344.0f), {}},
        {KEL_R_4F_E2M1, raw(uint8_t(0x22)), {}, {}},
        {KEL_R_6F_E2M3, pack6(std::vector<uint8_t>(16, 8)), {}, {}},
        {KEL_R_6F_E3M2, pack6(std::vector<uint8_t>(16, 12)), {}, {}},
        {KEL_R_8F_UE8M0, raw(uint8_t(127)), {}, {}},
        {KEL_R_32U, si(1), {}, {}},
        {KEL_C_16F, si(0x3C00), {}, {}},
    };
    for(const Row& row : rows)
    {
        SCOPED_TRACE("C type " + std::to_string(row.type));
        // With size 0 a supported type must write nothing and print nothing, while an unsupported
        // one must still print its line. The type is thus judged even when there is nothing to
        // convert.
        for(size_t size : {size_t(1), size_t(0)})
        {
            customVector<float>  f;
            customVector<double> d;
            f.initialize(2);
            d.initialize(2);
            f[0] = f[1] = sentinel<float>();
            d[0] = d[1] = sentinel<double>();
            {
                // Each capture lives in its own block, so the first has ended before the second
                // begins and the text of the float call cannot be counted for the double call.
                FdCapture err(2);
                cast_mul<float>(f, row.src.bytes, row.type, size);
                EXPECT_EQ(err.text(), row.f ? "" : "Error type in cast_mul\n") << "float, size " << size;
            }
            {
                FdCapture err(2);
                cast_mul<double>(d, row.src.bytes, row.type, size);
                EXPECT_EQ(err.text(), row.d ? "" : "Error type in cast_mul\n") << "double, size " << size;
            }
            const bool written = size == 1;
            EXPECT_EQ(hex(bits(f[0])), hex(written && row.f ? *row.f : bits(sentinel<float>()))) << size;
            EXPECT_EQ(hex(bits(d[0])), hex(written && row.d ? *row.d : bits(sentinel<double>()))) << size;
            EXPECT_EQ(hex(bits(f[1])), hex(bits(sentinel<float>())));
            EXPECT_EQ(hex(bits(d[1])), hex(bits(sentinel<double>())));
        }
    }
}

// ---------------------------------------------------------------------------
// Output conversion

struct SatRow
{
    int         on; // 1: float-source instances, 2: double-source instances
    kelDataType typeD;
    double      value;
    double      scale;
    Src         expected;
};
// Bit flags for SatRow::on, where FD is both bits together. Results that depend on whether the
// value was first narrowed to float get separate F and D rows.
constexpr int F = 1, D = 2, FD = 3;

// Takes an int so that a row can give either a signed value or a raw code. The cast wraps modulo
// 256: b8(-2) is the byte 0xFE, the same as b8(0xFE).
Src b8(int v)
{
    return raw(static_cast<uint8_t>(v));
}
Src b16(uint16_t v)
{
    return raw(v);
}
Src b32(int32_t v)
{
    return raw(v);
}
Src bfl(float v)
{
    return raw(v);
}
Src bdb(double v)
{
    return raw(v);
}

// Runs a row through one dispatcher instance; false when its scale type
// cannot hold the row's scale.
template <typename TcCast, typename Tc>
bool run_sat_row(const SatRow& row)
{
    // Guards against a scale that changes on its way into Tc. For the int instance 0.5 would
    // become 0 and the row would test another product, so it is skipped and reported as not run.
    // The scales 1 and 2 pass for all instances.
    if(double(Tc(row.scale)) != row.scale)
        return false;
    customVector<TcCast> src;
    src.initialize(1);
    // The value is narrowed here for the float instances. 1.0625 + 2^-40 becomes exactly 1.0625 in
    // float and ties down to code 0x38, while the double instances still see the excess and give
    // 0x39.
    src[0] = TcCast(row.value);
    alignas(16) unsigned char out[32];
    // The buffer is larger than the widest element, 16 bytes for complex<double>. The bytes after
    // the element are compared with this fill value, which finds a store wider than the
    // destination type.
    std::memset(out, 0xA5, sizeof(out));
    FdCapture err(2);
    sat_cast_mul<TcCast, Tc>(out, row.typeD, src, Tc(row.scale), 1);
    EXPECT_EQ(err.text(), "");
    const size_t n = realDataTypeSize(row.typeD);
    EXPECT_EQ(hex_bytes(out, n), hex_bytes(row.expected.bytes, n));
    for(size_t i = n; i < sizeof(out); ++i)
        EXPECT_EQ(out[i], 0xA5) << "byte " << i << " past the element";
    return true;
}

TEST(HostUnitCblasOutput, smoke_SaturatingOutputConversion)
{
    // The integer types follow different rules: 8-bit results are rounded to nearest and clamped,
    // 32-bit ones are truncated and fall back to INT32_MIN. For the 8-bit floats, 1000 * 0.5 = 500
    // is held at 448, code 0x7E, whereas the half-precision result of 65520 becomes infinity,
    // 0x7C00. A complex destination receives the value as its real part and 0 as its imaginary
    // part.
    const std::vector<SatRow> rows = {
        // 8-bit integers: nearest, ties to even, clamped; NaN gives 0
        {FD, KEL_R_8I, 2.5, 1, b8(2)},
        {FD, KEL_R_8I, 3.5, 1, b8(4)},
        {FD, KEL_R_8I, -2.5, 1, b8(-2)},
        {FD, KEL_R_8I, 127.5, 1, b8(127)},
        {FD, KEL_R_8I, -128.5, 1, b8(-128)},
        {FD, KEL_R_8I, 200, 1, b8(127)},
        {FD, KEL_R_8I, -1e10, 1, b8(-128)},
        {FD, KEL_R_8I, kInfD, 1, b8(127)},
        {FD, KEL_R_8I, -kInfD, 1, b8(-128)},
        {FD, KEL_R_8I, kNaND, 1, b8(0)},
        {FD, KEL_R_8I, 1.5, 2, b8(3)},
        // 32-bit integers: truncation, INT32_MIN when it does not fit
        {FD, KEL_R_32I, 2.9, 1, b32(2)},
        {FD, KEL_R_32I, -2.9, 1, b32(-2)},
        {FD, KEL_R_32I, 3e9, 1, b32(INT32_MIN)},
        {FD, KEL_R_32I, kNaND, 1, b32(INT32_MIN)},
        {FD, KEL_R_32I, kInfD, 1, b32(INT32_MIN)},
        {FD, KEL_R_32I, 1.5, 2, b32(3)},
        {D, KEL_R_32I, 2147483647.9, 1, b32(INT32_MAX)},
        // OCP E4M3 saturates; a NaN keeps its sign
        {FD, KEL_R_8F_E4M3, 1000, 0.5, b8(0x7E)},
        {FD, KEL_R_8F_E4M3, -1000, 0.5, b8(0xFE)},
        {FD, KEL_R_8F_E4M3, kNaND, 0.5, b8(0x7F)},
        {FD, KEL_R_8F_E4M3, -kNaND, 0.5, b8(0xFF)},
        {D, KEL_R_8F_E4M3, 1.0625 + 0x1p-40, 1, b8(0x39)}, // from double directly
        {F, KEL_R_8F_E4M3, 1.0625 + 0x1p-40, 1, b8(0x38)}, // the float 1.0625 ties to even
        {D, KEL_R_8F_E5M2, 1.125 + 0x1p-40, 1, b8(0x3D)},
        {F, KEL_R_8F_E5M2, 1.125 + 0x1p-40, 1, b8(0x3C)},
        {FD, KEL_R_8F_E5M2, kInfD, 1, b8(0x7C)},
        {FD, KEL_R_8F_E5M2, 1e30, 1, b8(0x7B)},
        {F, KEL_R_8F_E4M3_FNUZ, 300, 1, b8(0x7F)},
        {F, KEL_R_8F_E4M3_FNUZ, kNaND, 1, b8(0x80)},
        {F, KEL_R_8F_E5M2_FNUZ, -1e6, 1, b8(0xFF)},
        // bfloat16 from float; a double is rounded to float first
        {FD, KEL_R_16BF, 1.0 + 0x1p-8, 1, b16(0x3F80)},
        {D, KEL_R_16BF, 1.0 + 0x1p-8 + 0x1p-40, 1, b16(0x3F80)},
        {FD, KEL_R_16BF, 1.0 + 3 * 0x1p-8, 1, b16(0x3F82)},
        // half: from double in one rounding
        {D, KEL_R_16F, 1.0 + 0x1p-11 + 0x1p-40, 1, b16(0x3C01)},
        {F, KEL_R_16F, 1.0 + 0x1p-11 + 0x1p-40, 1, b16(0x3C00)},
        {FD, KEL_R_16F, 65520, 1, b16(0x7C00)},
        {FD, KEL_R_32F, 0.1, 1, bfl(0.1f)},
        {D, KEL_R_32F, 1e300, 1, bfl(kInfF)},
        {FD, KEL_R_32F, 3, 0.5, bfl(1.5f)},
        {D, KEL_R_64F, 0.1, 1, bdb(0.1)},
        {F, KEL_R_64F, 0.1, 1, bdb(0.10000000149011612)},
        {FD, KEL_C_32F, 1.5, 2, raw(cfloat(3.0f, 0.0f))},
        {FD, KEL_C_64F, 1.5, 2, raw(cdouble(3.0, 0.0))},
    };
    for(size_t r = 0; r < rows.size(); ++r)
    {
        const SatRow& row = rows[r];
        SCOPED_TRACE("row " + std::to_string(r) + ", D type " + std::to_string(row.typeD));
        // Counts the instances that really ran the row. Since run_sat_row may decline a scale, the
        // check at the end keeps a row from passing without having been tested by any instance.
        int ran = 0;
        if(row.on & F)
        {
            SCOPED_TRACE("sat_cast_mul<float, float>");
            ran += run_sat_row<float, float>(row);
        }
        if(row.on & F)
        {
            SCOPED_TRACE("sat_cast_mul<float, _Float16>");
            ran += run_sat_row<float, _Float16>(row);
        }
        if(row.on & D)
        {
            SCOPED_TRACE("sat_cast_mul<double, double>");
            ran += run_sat_row<double, double>(row);
        }
        if(row.on & D)
        {
            SCOPED_TRACE("sat_cast_mul<double, int>");
            ran += run_sat_row<double, int>(row);
        }
        EXPECT_GT(ran, 0);
    }
}

// A scale of 1 skips the product (a signalling NaN survives), any other
// scale is applied, a NaN scale included, also in place.
template <typename TcCast, typename Tc>
void check_scale_application(bool nan_scale)
{
    // The two patterns differ in the quiet bit alone, in the width of TcCast. Both arms of the
    // conditional are compiled for either type, so the explicit casts also cut the 64-bit constant
    // down for float, where that arm is not the one chosen.
    const Bits<TcCast> snan  = std::is_same_v<TcCast, float> ? Bits<TcCast>(0x7F800001u)
                                                             : Bits<TcCast>(0x7FF0000000000001ull);
    const Bits<TcCast> qnan  = std::is_same_v<TcCast, float> ? Bits<TcCast>(0x7FC00001u)
                                                             : Bits<TcCast>(0x7FF8000000000001ull);
    const kelDataType  typeD = std::is_same_v<TcCast, float> ? KEL_R_32F : KEL_R_64F;
    // The destination has the same type as the source, so no conversion can alter the bits. With a
    // scale of 1 the signalling pattern must come out untouched, and with 2 the product sets the
    // quiet bit.
    for(int s : {1, 2})
    {
        customVector<TcCast> src;
        src.initialize(1);
        src[0] = std::bit_cast<TcCast>(snan);
        TcCast out = 0;
        sat_cast_mul<TcCast, Tc>(&out, typeD, src, Tc(s), 1);
        EXPECT_EQ(hex(bits(out)), hex(s == 1 ? snan : qnan)) << "scale " << s;
    }
    // in place: dst is the very buffer that src wraps
    std::vector<TcCast>  buf = {1, -2, 0.5, 0, 7};
    customVector<TcCast> wrap;
    wrap.initialize(static_cast<const void*>(buf.data()));
    // Source and destination elements have the same size, so each result is written over the very
    // element it was computed from. Multiplying by 3 gives an exact answer for each input and
    // would show an element that was scaled twice or skipped.
    sat_cast_mul<TcCast, Tc>(buf.data(), typeD, wrap, Tc(3), buf.size());
    const std::vector<TcCast> want = {3, -6, 1.5, 0, 21};
    for(size_t i = 0; i < buf.size(); ++i)
        EXPECT_EQ(hex(bits(buf[i])), hex(bits(want[i]))) << "in place, element " << i;
    // The flag is false for the instance whose scale type is int, since an integer cannot hold a
    // NaN.
    if(nan_scale)
    {
        // Assigning to the vector may move its storage, so the wrapper is pointed at the buffer
        // again before use. The zero matters among the inputs: 0 * NaN is a NaN, so a shortcut for
        // zero elements would be noticed.
        buf = {1, -2, 0, 7};
        wrap.initialize(static_cast<const void*>(buf.data()));
        sat_cast_mul<TcCast, Tc>(buf.data(), typeD, wrap, Tc(kNaNF), buf.size());
        for(size_t i = 0; i < buf.size(); ++i)
            EXPECT_TRUE(std::isnan(buf[i])) << "NaN scale, element " << i;
        signed char c[2] = {9, 9};
        // The wrapper still refers to the buffer, which now holds the NaNs written by the call
        // before. Their products are NaN as well, and an 8-bit integer destination turns those
        // into 0, replacing the 9 set beforehand.
        sat_cast_mul<TcCast, Tc>(c, KEL_R_8I, wrap, Tc(kNaNF), 2);
        EXPECT_EQ(c[0], 0);
        EXPECT_EQ(c[1], 0);
    }
}

TEST(HostUnitCblasOutput, smoke_ScaleOneSkipsOtherScalesApply)
{
    {
        SCOPED_TRACE("float, float");
        check_scale_application<float, float>(true);
    }
    {
        SCOPED_TRACE("float, _Float16");
        check_scale_application<float, _Float16>(true);
    }
    {
        SCOPED_TRACE("double, double");
        check_scale_application<double, double>(true);
    }
    {
        SCOPED_TRACE("double, int");
        check_scale_application<double, int>(false);
    }
}

template <typename TcCast, typename Tc>
void check_sat_errors(bool fnuz_written)
{
    // Types that the output conversion must refuse in all four instances. The two FNUZ formats are
    // added for the double instances, which do not write them, while the float instances do.
    std::vector<kelDataType> bad = {KEL_R_8U, KEL_C_16F, KEL_R_4F_E2M1, KEL_R_6F_E2M3, KEL_R_8F_UE8M0,
                                    KEL_R_32U};
    if(!fnuz_written)
    {
        bad.push_back(KEL_R_8F_E4M3_FNUZ);
        bad.push_back(KEL_R_8F_E5M2_FNUZ);
    }
    customVector<TcCast> src;
    src.initialize(4);
    for(size_t i = 0; i < 4; ++i)
        src[i] = TcCast(i + 1);
    // An unsupported type prints its line even for size 0, in contrast to the supported types
    // checked at the end, where size 0 is silent.
    for(kelDataType t : bad)
        for(size_t size : {size_t(4), size_t(0)})
        {
            SCOPED_TRACE("D type " + std::to_string(t) + ", size " + std::to_string(size));
            unsigned char out[64];
            std::memset(out, 0xA5, sizeof(out));
            FdCapture err(2);
            sat_cast_mul<TcCast, Tc>(out, t, src, Tc(2), size);
            EXPECT_EQ(err.text(), "Error type in sat_cast_mul\n");
            // ASSERT and not EXPECT: the first damaged byte leaves this function, so one bad write
            // is not reported up to 64 times. The remaining types of the same instance are then
            // not tried.
            for(size_t i = 0; i < sizeof(out); ++i)
                ASSERT_EQ(out[i], 0xA5) << "byte " << i;
        }
    // a supported type with size 0: nothing written, nothing printed
    unsigned char out[8];
    std::memset(out, 0xA5, sizeof(out));
    FdCapture err(2);
    sat_cast_mul<TcCast, Tc>(out, KEL_R_32F, src, Tc(2), 0);
    sat_cast_mul<TcCast, Tc>(out, KEL_R_8I, src, Tc(1), 0);
    EXPECT_EQ(err.text(), "");
    for(unsigned char b : out)
        EXPECT_EQ(b, 0xA5);
}

TEST(HostUnitCblasOutput, smoke_UnsupportedDestinationTypes)
{
    {
        SCOPED_TRACE("float, float");
        check_sat_errors<float, float>(true);
    }
    {
        SCOPED_TRACE("float, _Float16");
        check_sat_errors<float, _Float16>(true);
    }
    {
        SCOPED_TRACE("double, double");
        check_sat_errors<double, double>(false);
    }
    {
        SCOPED_TRACE("double, int");
        check_sat_errors<double, int>(false);
    }
}

// ---------------------------------------------------------------------------
// Element sizes and scalar helpers

TEST(HostUnitCblasConversion, smoke_ElementSizeTable)
{
    // The packed formats are listed with 1 byte, which is not the size of a pack: sixteen 6-bit
    // values take 12 bytes. A caller cannot get the length of a packed buffer by multiplying a
    // count of values with this number.
    const std::vector<std::pair<kelDataType, size_t>> sizes = {
        {KEL_R_32F, 4},          {KEL_R_64F, 8},          {KEL_R_16F, 2},     {KEL_R_8I, 1},
        {KEL_R_8U, 1},           {KEL_R_32I, 4},          {KEL_R_32U, 4},     {KEL_R_16BF, 2},
        {KEL_R_4I, 1},           {KEL_R_4U, 1},           {KEL_R_16I, 2},     {KEL_R_16U, 2},
        {KEL_R_64I, 8},          {KEL_R_64U, 8},          {KEL_R_8F_E4M3, 1}, {KEL_R_8F_E5M2, 1},
        {KEL_R_8F_E4M3_FNUZ, 1}, {KEL_R_8F_E5M2_FNUZ, 1}, {KEL_C_32F, 8},     {KEL_C_64F, 16},
        {KEL_R_6F_E2M3, 1},      {KEL_R_6F_E3M2, 1},      {KEL_R_4F_E2M1, 1},
    };
    for(const auto& [type, bytes] : sizes)
        EXPECT_EQ(realDataTypeSize(type), bytes) << "type " << type;
    // The list mixes enumerators with bare numbers, hence unsigned and the cast back at the call.
    // Each must raise an exception, so that a type without an entry cannot pass as a size of 0.
    for(unsigned type : {unsigned(KEL_R_8F_UE8M0), unsigned(KEL_C_16F), unsigned(KEL_C_8I), unsigned(KEL_C_16BF),
                         34u, 255u})
    {
        SCOPED_TRACE(type);
        try
        {
            realDataTypeSize(static_cast<kelDataType>(type));
            ADD_FAILURE() << "no exception";
        }
        catch(const std::out_of_range& e)
        {
            // The text is the one that libstdc++ uses for a missing key in std::map::at. Another
            // standard library may word it differently, so this check ties the test to that
            // library.
            EXPECT_STREQ(e.what(), "map::at");
        }
    }
}

TEST(HostUnitCblasConversion, smoke_ScalarHelpers)
{
    // The argument fits when its truncated value does: 2147483647.9 and -2147483648.9 are still in
    // range. In C++ a plain cast of a value outside the range is undefined, so INT32_MIN for
    // those, and for NaN, has to be a defined result of the helper. For float, 2147483520 is the
    // last value below 2^31.
    EXPECT_EQ(trunc_to_int32(2.9), 2);
    EXPECT_EQ(trunc_to_int32(-2.9), -2);
    EXPECT_EQ(trunc_to_int32(2147483647.9), INT32_MAX);
    EXPECT_EQ(trunc_to_int32(-2147483648.9), INT32_MIN);
    EXPECT_EQ(trunc_to_int32(2147483648.0), INT32_MIN);
    EXPECT_EQ(trunc_to_int32(-2147483649.0), INT32_MIN);
    EXPECT_EQ(trunc_to_int32(kNaND), INT32_MIN);
    EXPECT_EQ(trunc_to_int32(-kInfD), INT32_MIN);
    EXPECT_EQ(trunc_to_int32(2147483520.0f), 2147483520);
    EXPECT_EQ(trunc_to_int32(2147483648.0f), INT32_MIN);
    EXPECT_EQ(trunc_to_int32(kNaNF), INT32_MIN);

    // One object is reused, and after each call only the member that belongs to the requested
    // compute type is read. The double argument is converted to that type: 0.5 becomes the half
    // pattern 0x3800, -2.9 is truncated to -2, and 3e9 does not fit and gives INT32_MIN, as in
    // trunc_to_int32.
    computeTypeInterface ci;
    set_computeInterface(ci, 0.1, KEL_R_64F, KEL_R_64F);
    EXPECT_EQ(u64(ci.f64), u64(0.1));
    set_computeInterface(ci, 0.1, KEL_R_32F, KEL_R_8I);
    EXPECT_EQ(u32(ci.f32), u32(0.1f));
    set_computeInterface(ci, 0.5, KEL_R_16F, KEL_R_16F);
    EXPECT_EQ(std::bit_cast<uint16_t>(ci.f16), 0x3800);
    set_computeInterface(ci, -2.9, KEL_R_32I, KEL_R_8I);
    EXPECT_EQ(ci.i32, -2);
    set_computeInterface(ci, 3e9, KEL_R_32I, KEL_R_8I);
    EXPECT_EQ(ci.i32, INT32_MIN);
    set_computeInterface(ci, 1.5, KEL_C_32F, KEL_C_32F);
    EXPECT_EQ(ci.cf, cfloat(1.5f, 0.0f));
}

// The rounding leaves do their own bit arithmetic, so that the loops
// vectorise; across every exponent, both signs, ties, NaN and infinity
// codes they must store exactly what widening the value type gives.
template <typename Tci, typename T, typename TcCast = std::conditional_t<std::is_same_v<T, double>, double, float>>
void expect_leaf_matches_value_type(const std::vector<T>& source)
{
    // Reading the 1 through a volatile keeps the compiler from knowing it and dropping the
    // product. That matters for signalling NaNs, which the product quiets: leaf and reference must
    // both go through it to agree on the bits.
    volatile TcCast one = 1; // the leaf multiplies by its scale; so does the reference
    const TcCast    scale = one;
    customVector<TcCast> dst;
    dst.initialize(source.size());
    cast_mul_with_Tci<TcCast, TcCast, Tci, T>(dst, source.data(), false, &scale, nullptr, true, 1, 1, source.size());
    size_t mismatches = 0;
    for(size_t i = 0; i < source.size(); ++i)
    {
        // The reference scales in the source type T. When T is double and TcCast is float, the
        // product is therefore still a double when it is rounded to Tci, which is the single
        // rounding the leaf has to reproduce.
        const T      scaled = source[i] * static_cast<T>(scale);
        TcCast       expected;
        // bfloat16 is the exception that is rounded to float first and from there to its own
        // width, so the reference takes the same two steps. The other types are built from the
        // scaled value directly, as a detour through float could turn a value just beside a tie
        // into the tie.
        if constexpr(std::is_same_v<Tci, kel_bfloat16>)
            expected = static_cast<TcCast>(static_cast<float>(kel_bfloat16(static_cast<float>(scaled))));
        else
            expected = static_cast<TcCast>(static_cast<float>(Tci(scaled)));
        // The left side of the && decides whether the counter advances, so every mismatch is
        // counted while only the first five are printed. With many thousands of inputs a broken
        // leaf would otherwise flood the log; the total is checked after the loop.
        if(bits(dst[i]) != bits(expected) && ++mismatches <= 5)
            ADD_FAILURE() << "source " << hex(bits(source[i])) << ": " << hex(bits(dst[i])) << " instead of "
                          << hex(bits(expected));
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(HostUnitCblasRounding, smoke_LeavesMatchTheValueTypesEverywhere)
{
    // Every exponent and sign, with mantissas around each format's rounding
    // points: ties with an even and an odd last kept bit, and one either side.
    auto mantissas = [](int digits, std::initializer_list<int> dropped) {
        const uint64_t       all = (uint64_t(1) << digits) - 1;
        // Besides the two ends and the middle of the mantissa range, one irregular pattern is
        // included, so that bits far apart are set together.
        std::vector<uint64_t> low{0, 1, all, all >> 1, 0x123456789ABCDull & all};
        for(int d : dropped)
        {
            // d is the number of low bits a format drops, so half a unit of the last kept place is
            // 2^(d - 1). For d = 13 and an odd kept part of 0x2000 the loop produces 0x2FFF,
            // 0x3000 and 0x3001: just below the tie, on it, and just above. The last kept pattern
            // has all kept bits set, so rounding up carries into the exponent.
            const uint64_t tie = uint64_t(1) << (d - 1);
            for(uint64_t kept : {uint64_t(0), uint64_t(1) << d, uint64_t(3) << d, all & ~((tie << 1) - 1)})
                for(uint64_t off : {tie - 1, tie, tie + 1})
                    low.push_back((kept | off) & all);
        }
        return low;
    };
    std::vector<float> floats;
    // The nine high bits are sign and exponent, so 512 values cover subnormals, infinities and
    // NaNs as well. The dropped counts are 23 less the mantissa bits of the targets: 10 for half,
    // 7 for bfloat16, 3 for E4M3 and 2 for E5M2.
    for(uint32_t high = 0; high < 512; ++high)
        for(uint64_t low : mantissas(23, {13, 16, 20, 21}))
            floats.push_back(std::bit_cast<float>((high << 23) | uint32_t(low)));
    std::vector<double> doubles;
    // Twelve bits of sign and exponent, with 52 less 10, 3 and 2 for half and the 8-bit formats.
    // The 29 is 52 - 23, the cut from double to float, which is the first rounding on the way to
    // bfloat16.
    for(uint64_t high = 0; high < 4096; ++high)
        for(uint64_t low : mantissas(52, {29, 42, 49, 50}))
            doubles.push_back(std::bit_cast<double>((high << 52) | low));

    // For float sources the destination type defaults to float and for double sources to double.
    // The 8-bit formats are compared with a float destination throughout.
    expect_leaf_matches_value_type<_Float16>(floats);
    expect_leaf_matches_value_type<kel_bfloat16>(floats);
    expect_leaf_matches_value_type<zelkovate_f8_fnuz>(floats);
    expect_leaf_matches_value_type<zelkovate_bf8_fnuz>(floats);
    expect_leaf_matches_value_type<zelkovate_f8>(floats);
    expect_leaf_matches_value_type<zelkovate_bf8>(floats);
    expect_leaf_matches_value_type<_Float16>(doubles);
    expect_leaf_matches_value_type<kel_bfloat16>(doubles);
    // Single-precision compute rounds a double product once, from double.
    expect_leaf_matches_value_type<_Float16, double, float>(doubles);
    // Float destinations must be requested explicitly for double sources. The combination is the
    // demanding one for the 8-bit formats: the destination is narrower than the source, yet
    // narrowing to it before the rounding would give wrong results beside ties.
    expect_leaf_matches_value_type<zelkovate_f8_fnuz, double, float>(doubles);
    expect_leaf_matches_value_type<zelkovate_bf8_fnuz, double, float>(doubles);
    expect_leaf_matches_value_type<zelkovate_f8, double, float>(doubles);
    expect_leaf_matches_value_type<zelkovate_bf8, double, float>(doubles);
}
} // namespace
