// The complex compute blocks of the CPU reference GEMM: the rounding leaves
// of every compute-input family in the single- and double-precision complex
// blocks, the plain leaves with packed sources and the MX flag, the row rule
// with its complex one, the C-input and output conversions, the dispatchers'
// error lines, and both complex drivers end to end through the type-erased
// front, against a plain triple loop and against OpenBLAS called directly on
// the same converted operands.
//
// Results are compared bit for bit, zero signs included. A NaN that comes
// out of a product may carry any sign and payload, so an expected NaN part
// accepts any NaN there; where no product is formed the bits are pinned.
#include "cblas_interface.hpp"
#include "cblas_test_support.hpp"
#include "fd_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace
{
using namespace cblas_test;
using cf = std::complex<float>;
using cd = std::complex<double>;
using h  = _Float16;
using bf = kel_bfloat16;
using i8 = signed char;

// The F twins go into float sources such as sf(kInfF), the double ones into scales and wanted
// values, which the tables write as cd for both blocks. exact<C>() narrows those, and infinity
// passes through that cast unchanged.
constexpr float  kInfF  = std::numeric_limits<float>::infinity();
constexpr double kInf   = std::numeric_limits<double>::infinity();
const float      kNaNF  = std::numeric_limits<float>::quiet_NaN();
const double     kNaN   = std::numeric_limits<double>::quiet_NaN();
// INT32_MIN as a double, exact in both precisions. The int32 tables expect it where truncation
// gives no int32: NaN, the infinities and values past the range. It is also the ordinary result
// for an input that really is -2^31.
constexpr double kMin32 = -2147483648.0;

// Given as bits because sfb() and fb() take patterns. 0x7F7FFFFF is the largest finite float; the
// next pattern, 0x7F800000, is already infinity.
constexpr uint32_t kNegZeroF = 0x80000000u;
constexpr uint32_t kFltMax   = 0x7F7FFFFFu;

// The float with these bits, as a double (exact).
double fb(uint32_t b)
{
    // Widening a float to double loses nothing, so a table can name a float result such as
    // 0x7F7F0000, the largest finite bfloat16, without a decimal constant that might round.
    return double(std::bit_cast<float>(b));
}

// The type of one part: float for cf, double for cd. The templates below use it to narrow
// constants to the precision of the block under test.
template <typename C>
using Real = typename C::value_type;

// A value no conversion produces: marks storage that must stay unwritten.
template <typename C>
C sentinel()
{
    // The cast keeps the low bits that fit: 0xDEADBEEF for float, all 64 bits for double. Both
    // patterns are finite numbers, and the marker is checked by bits, so a write of any other
    // value to guarded storage is seen.
    const Real<C> part = std::bit_cast<Real<C>>(static_cast<Bits<Real<C>>>(0xDEADBEEFDEADBEEFull));
    return C(part, part);
}

template <typename C>
bool same_bits(const C& a, const C& b)
{
    // Compares representations: -0 differs from +0, and a NaN matches only one of the same sign
    // and payload. With operator== the two zeros would pass as equal and a NaN would differ from
    // itself.
    return bits(a.real()) == bits(b.real()) && bits(a.imag()) == bits(b.imag());
}

// One part: a NaN in `want` accepts any NaN unless its bits are pinned.
template <typename R>
void expect_part(R got, R want, bool pinNaN, const char* which)
{
    // Only an expected NaN is relaxed. If `want` is a number, a NaN in `got` reaches the bit
    // comparison below and fails there. The hex form in the message shows a difference of one last
    // bit or of a zero's sign, which a decimal print could hide.
    if(std::isnan(want) && !pinNaN)
    {
        EXPECT_TRUE(std::isnan(got)) << which << " part " << hex(bits(got)) << ", want any NaN";
    }
    else
    {
        EXPECT_EQ(hex(bits(got)), hex(bits(want))) << which << " part";
    }
}

template <typename C>
void expect_complex(const C& got, const C& want, bool pinNaN = false)
{
    // The flag covers both parts at once, so with an expected NaN it is only right where neither
    // part went through arithmetic or a change of precision.
    expect_part(got.real(), want.real(), pinNaN, "real");
    expect_part(got.imag(), want.imag(), pinNaN, "imaginary");
}

// A table value in C; the tables hold only values that C represents.
template <typename C>
C exact(const cd& v)
{
    auto part = [](double x) {
        const Real<C> r = static_cast<Real<C>>(x);
        // Narrowing must return the table's number: 0.1 passes for cd and fails for cf, where it
        // becomes 0.100000001490116. NaN is left out because it never equals itself. Being an
        // EXPECT, the check reports a bad table value and still returns the rounded one. A -0
        // passes and keeps its sign through the cast.
        if(!std::isnan(x))
        {
            EXPECT_EQ(double(r), x) << "table value " << x << " is not exact in this block";
        }
        return r;
    };
    return C(part(v.real()), part(v.imag()));
}

template <typename C>
customVector<C> filled(size_t n)
{
    // The markers are written after initialize(), so no check depends on what that call leaves in
    // the storage. Callers that look for a write past the end ask for more elements than they
    // convert.
    customVector<C> v;
    v.initialize(n);
    for(size_t i = 0; i < n; ++i)
        v[i] = sentinel<C>();
    return v;
}

// ---------------------------------------------------------------------------
// Compute-input rounding leaves

template <typename C>
struct RoundLeaf
{
    // Arguments in order: destination, source, per-row scale flag, scale, alpha values, index flag
    // (true: the row is index % ld, false: index / ld), m, ld and element count. The source is
    // untyped so that leaves of different source types fit into one vector.
    void (*leaf)(customVector<C>&, const void*, bool, const C*, const C*, bool, int64_t, int64_t, size_t);
    // The same call one level up: the source type arrives as a code and is dispatched at run time,
    // while the compute-input type is still a template argument.
    void (*second)(customVector<C>&, const void*, kelDataType, bool, const C*, const C*, bool, int64_t, int64_t,
                   size_t);
    // The first-level dispatcher gets both types as codes, so the pair is kept here beside the two
    // functions. The failure traces print the same codes.
    kelDataType tci;
    kelDataType tia;
};

template <typename C, typename Tci, typename TiA>
RoundLeaf<C> round_leaf()
{
    // The number of template arguments picks the overload: with TiA it is the leaf, without it the
    // dispatcher over source types. Lambdas without captures convert to plain function pointers.
    // The cast from void is unchecked, so the bytes passed in must really hold a TiA.
    return {[](customVector<C>& d, const void* a, bool v, const C* s, const C* al, bool t, int64_t m, int64_t ld,
               size_t n) { cast_mul_with_Tci<C, C, Tci, TiA>(d, static_cast<const TiA*>(a), v, s, al, t, m, ld, n); },
            [](customVector<C>& d, const void* a, kelDataType ti, bool v, const C* s, const C* al, bool t, int64_t m,
               int64_t ld, size_t n) { cast_mul_with_Tci<C, C, Tci>(d, a, ti, v, s, al, t, m, ld, n); },
            code_of<Tci>,
            code_of<TiA>};
}

// The leaves of one source type for the listed compute-input types, in the
// single (sc) and double (dc) precision complex blocks.
template <typename TiA, typename... Tci>
std::vector<RoundLeaf<cf>> sc()
{
    // TiA stands first so that the pack can follow it. sc<float, h>() makes one leaf, a half
    // compute-input with a float source; sc<float, float, double>() makes two, and a row that
    // lists both demands the same result from them.
    return {round_leaf<cf, Tci, TiA>()...};
}
template <typename TiA, typename... Tci>
std::vector<RoundLeaf<cd>> dc()
{
    // In this block float and double compute-inputs round differently, so a row names two types
    // together only if its wanted value is the same for both. A 3 qualifies; 0.1 needs a row for
    // each type.
    return {round_leaf<cd, Tci, TiA>()...};
}
// In the single block float and double store the same bits, and so do both
// complex compute-input types.
template <typename TiA>
std::vector<RoundLeaf<cf>> sc_real()
{
    return sc<TiA, float, double>();
}
template <typename TiA>
std::vector<RoundLeaf<cf>> sc_cplx()
{
    return sc<TiA, cf, cd>();
}

template <typename C>
struct RoundRow
{
    // Grouping leaves in one row states that they agree. If one of them is changed to round
    // differently, its input has to move to a row of its own.
    std::vector<RoundLeaf<C>> leaves; // every one must store `want`
    Src                       src;
    cd                        scale;
    // nullopt passes a null alpha pointer and leaves the second product out. That is not the same
    // as an alpha of (1, 0), which still multiplies: it turns a real part of -0 into +0, and an
    // infinite imaginary part makes the real one NaN.
    std::optional<cd>         alpha;
    cd                        want;
};

// One element, scale not per row, m 1 and ld 1 (so the alpha value applies),
// through the leaf, the second-level and the first-level dispatcher.
template <typename C>
void check_rounding_rows(const std::vector<RoundRow<C>>& rows)
{
    static const char* const via_name[] = {"leaf", "second level", "first level"};
    for(size_t r = 0; r < rows.size(); ++r)
    {
        const RoundRow<C>&     row   = rows[r];
        const C                scale = exact<C>(row.scale);
        // Held as a local optional because `al` points into it; the object has to outlive the
        // calls of all three routes below.
        const std::optional<C> alpha = row.alpha ? std::optional<C>(exact<C>(*row.alpha)) : std::nullopt;
        const C*               al    = alpha ? &*alpha : nullptr;
        for(const RoundLeaf<C>& lf : row.leaves)
            for(int via = 0; via < 3; ++via)
            {
                SCOPED_TRACE("row " + std::to_string(r) + ", compute-input " + std::to_string(lf.tci) + ", source "
                             + std::to_string(lf.tia) + ", " + via_name[via]);
                // Each route gets a new destination, so none can pass on a value left by the one
                // before. Only element 0 is converted and element 1 is the guard. stderr is
                // captured because the dispatchers report a type they refuse there.
                customVector<C> dst = filled<C>(2);
                FdCapture       err(2);
                if(via == 0)
                    lf.leaf(dst, row.src.bytes, false, &scale, al, true, 1, 1, 1);
                else if(via == 1)
                    lf.second(dst, row.src.bytes, lf.tia, false, &scale, al, true, 1, 1, 1);
                else
                    cast_mul_with_Tci<C, C>(dst, row.src.bytes, lf.tia, false, &scale, al, true, 1, 1, lf.tci, 1);
                // A silent run matters as much as the value: a dispatcher that does not know one
                // of the types prints its error line, and this check names that cause before the
                // marker in dst[0] fails the next one.
                EXPECT_EQ(err.text(), "");
                expect_complex(dst[0], exact<C>(row.want));
                EXPECT_TRUE(same_bits(dst[1], sentinel<C>())) << "element past the end written";
            }
    }
}

// In the first row 3 * (2, 5) is (6, 15), and times (7, 11) the real part is 42 - 165 = -123. The
// stored imaginary part is 0, but the imaginary part of the first product must survive until the
// alpha step: dropping it early would give 42.
TEST(HostUnitCblasComplexRounding, smoke_SingleBlockRealComputeInputsKeepTheRealPart)
{
    // The two rows with 1 + 2^-24 tell the orders of rounding apart. As complex<double> the
    // product is 1 + 3 * 2^-24 + 2^-47, just past the midpoint between 1 + 2^-23 and 1 + 2^-22, so
    // it rounds up. As double the source becomes a float first, a tie that goes to 1, and the
    // result is the scale itself.
    check_rounding_rows<cf>({
        {sc_real<float>(), sf(3), {2, 5}, cd(7, 11), {-123, 0}},
        {sc_real<float>(), sf(3), {2, 5}, {}, {6, 0}},
        {sc_real<cf>(), scf(1, 2), {3, 4}, cd(5, 6), {-85, 0}},
        {sc_real<cf>(), scf(1, 2), {3, 4}, {}, {-5, 0}},
        // a real source meets the scale part by part: its imaginary part
        // reaches the real part only through the alpha product
        {sc_real<float>(), sf(2), {0, 1}, {}, {0, 0}},
        {sc_real<float>(), sf(2), {0, 1}, cd(0, 1), {-2, 0}},
        // complex<double> meets the widened scale in double, rounded once
        {sc_real<cd>(), scd(1 + 0x1p-24, 0), {1 + 0x1p-23, 0}, {}, {1 + 0x1p-22, 0}},
        {sc_real<double>(), sd(1 + 0x1p-24), {1 + 0x1p-23, 0}, {}, {1 + 0x1p-23, 0}},
        {sc_real<int>(), si(16777217), {1, 0}, {}, {16777216, 0}},
        {sc_real<double>(), sd(1e39), {1, 0}, {}, {kInf, 0}},
        // a complex source gets the full product: its imaginary part counts
        {sc_real<cf>(), scf(5, kInfF), {1, 0}, {}, {kNaN, 0}},
        {sc_real<cf>(), scf(5, kInfF), {1, 0}, cd(1, 0), {kNaN, 0}},
        {sc_real<cf>(), scf(3, kNaNF), {2, 0}, {}, {kNaN, 0}},
        // (inf, NaN) times the alpha one: both parts NaN, the recovery gives inf
        {sc_real<float>(), sf(kInfF), {1, 0}, cd(1, 0), {kInf, 0}},
        {sc_real<float>(), sf(kInfF), {1, 0}, {}, {kInf, 0}},
        // an alpha of one is still a complex product: -0 - (-0) is +0
        {sc_real<float>(), sfb(kNegZeroF), {1, 0}, {}, {-0.0, 0}},
        {sc_real<float>(), sfb(kNegZeroF), {1, 0}, cd(1, 0), {0, 0}},
        {sc_real<h>(), sh(0x3C01), {1, 0}, {}, {1 + 0x1p-10, 0}},
        {sc_real<bf>(), sbf(0x3F81), {1, 0}, {}, {1 + 0x1p-7, 0}},
        {sc_real<i8>(), s8(-128), {0.5, 3}, {}, {-64, 0}},
    });
}

// With both parts kept, 3 * (2, 5) times (7, 11) is (-123, 171), the imaginary part being 66 +
// 105. The real parts repeat those of the real compute-inputs above; what is new here is the
// imaginary part, with its zero signs and NaNs.
TEST(HostUnitCblasComplexRounding, smoke_SingleBlockComplexComputeInputsKeepBothParts)
{
    // The 1e39 rows differ in where the overflow happens. A double source is already an infinite
    // float when it meets the scale, so its imaginary part is inf * 0, a NaN. A complex<double>
    // source is multiplied in double, where 1e39 * 0 is 0, and only the finished product
    // overflows, to (inf, 0).
    check_rounding_rows<cf>({
        {sc_cplx<float>(), sf(3), {2, 5}, {}, {6, 15}},
        {sc_cplx<float>(), sf(3), {2, 5}, cd(7, 11), {-123, 171}},
        {sc_cplx<cf>(), scf(1, 2), {3, 4}, {}, {-5, 10}},
        {sc_cplx<cf>(), scf(1, 2), {3, 4}, cd(5, 6), {-85, 20}},
        {sc_cplx<float>(), sf(-2), {3, 0}, {}, {-6, -0.0}},
        {sc_cplx<float>(), sf(1), {1, -0.0}, {}, {1, -0.0}},
        {sc_cplx<float>(), sf(kInfF), {1, 0}, {}, {kInf, kNaN}},
        {sc_cplx<float>(), sf(kInfF), {1, 0}, cd(1, 0), {kInf, kNaN}},
        // recovery only when both parts come out NaN
        {sc_cplx<cf>(), scf(5, kInfF), {1, 0}, {}, {kNaN, kInf}},
        {sc_cplx<cf>(), scf(kInfF, kInfF), {1, 0}, {}, {kInf, kInf}},
        {sc_cplx<double>(), sd(1e39), {1, 0}, {}, {kInf, kNaN}},
        {sc_cplx<cd>(), scd(1e39, 0), {1, 0}, {}, {kInf, 0}},
        {sc_cplx<cd>(), scd(1e39, -1e-46), {1, 0}, {}, {kInf, -0.0}},
        {sc_cplx<cd>(), scd(1 + 0x1p-24, 1 + 0x1p-24), {1 + 0x1p-23, 0}, {}, {1 + 0x1p-22, 1 + 0x1p-22}},
        {sc_cplx<int>(), si(16777217), {1, 0}, {}, {16777216, 0}},
        {sc_cplx<h>(), sh(0x7BFF), {0, 2}, {}, {0, 131008}},
        {sc_cplx<bf>(), sbf(0xC2F7), {2, -1}, {}, {-247, 123.5}},
        {sc_cplx<i8>(), s8(-128), {1, 1}, {}, {-128, -128}},
    });
}

// 65504 is the largest finite half and 65520 the point halfway to the next step, so 65519 comes
// down and 65520 becomes infinity. From 2048 the spacing is 2: 2049 ties to 2048 and 2051 to 2052,
// the neighbours with an even last bit. The smallest subnormal is 2^-24, so 2^-25 ties to 0 and a
// value just above it rounds up.
TEST(HostUnitCblasComplexRounding, smoke_SingleBlockHalf)
{
    // 65519.999 has no float of its own and becomes 65520, so the double source overflows where
    // the complex<double> product, rounded once, gives 65504. With 1 + 2^-11 + 2^-40 the float
    // step drops the last term and leaves a tie that goes to 1; the single step sees it and goes
    // up to 1 + 2^-10.
    check_rounding_rows<cf>({
        {sc<float, h>(), sf(65519), {1, 0}, {}, {65504, 0}},
        {sc<float, h>(), sf(65520), {1, 0}, {}, {kInf, 0}},
        {sc<float, h>(), sf(-70000), {1, 0}, {}, {-kInf, 0}},
        {sc<int, h>(), si(70000), {1, 0}, {}, {kInf, 0}},
        {sc<int, h>(), si(2049), {1, 0}, {}, {2048, 0}},
        {sc<float, h>(), sf(2051), {1, 0}, {}, {2052, 0}},
        {sc<float, h>(), sf(0.1f), {1, 0}, {}, {0.0999755859375, 0}},
        {sc<float, h>(), sf(0x1p-25f), {1, 0}, {}, {0, 0}},
        {sc<float, h>(), sf(-0x1p-25f), {1, 0}, {}, {-0.0, 0}},
        {sc<float, h>(), sf(0x1.000002p-25f), {1, 0}, {}, {0x1p-24, 0}},
        // a double source is a float before the product, a complex<double>
        // product goes to half in one step
        {sc<double, h>(), sd(65519.999), {1, 0}, {}, {kInf, 0}},
        {sc<cd, h>(), scd(65519.999, 0), {1, 0}, {}, {65504, 0}},
        {sc<double, h>(), sd(1 + 0x1p-11 + 0x1p-40), {1, 0}, {}, {1, 0}},
        {sc<cd, h>(), scd(1 + 0x1p-11 + 0x1p-40, 0), {1, 0}, {}, {1 + 0x1p-10, 0}},
        {sc<cf, h>(), scf(0, 1), {0, 1}, {}, {-1, 0}},
        {sc<float, h>(), sf(3), {0, 1}, {}, {0, 0}},
        {sc<float, h>(), sf(kNaNF), {1, 0}, {}, {kNaN, 0}},
        {sc<float, h>(), sf(kInfF), {1, 0}, cd(1, 0), {kInf, 0}},
        {sc<i8, h>(), s8(-128), {1, 0}, {}, {-128, 0}},
        {sc<h, h>(), sh(0x0001), {1, 0}, {}, {0x1p-24, 0}},
        {sc<bf, h>(), sbf(0x3F81), {1, 0}, {}, {1.0078125, 0}},
    });
}

// bfloat16 keeps 8 significant bits, so from 256 on the spacing is 2: 257 ties to 256, 259 to 260.
// Near 1 the spacing is 2^-7, which makes 1 + 2^-8 tie down to 1 and 1 + 3 * 2^-8 tie up to
// 1.015625. The largest half, 65504, has too many bits and becomes 65536.
TEST(HostUnitCblasComplexRounding, smoke_SingleBlockBfloat16)
{
    // The bit patterns sit on both sides of the overflow point: 0x7F7F7FFF is just below the
    // midpoint and drops to 0x7F7F0000, while 0x7F7F8000 is the midpoint and goes to infinity. At
    // the small end the last subnormal is 2^-133, so 2^-134 ties to 0 and 3 * 2^-134 ties to
    // 2^-132.
    check_rounding_rows<cf>({
        {sc<float, bf>(), sf(257), {1, 0}, {}, {256, 0}},
        {sc<int, bf>(), si(259), {1, 0}, {}, {260, 0}},
        {sc<float, bf>(), sf(1.00390625f), {1, 0}, {}, {1, 0}},
        {sc<float, bf>(), sf(1.01171875f), {1, 0}, {}, {1.015625, 0}},
        {sc<float, bf>(), sf(0.1f), {1, 0}, {}, {0.10009765625, 0}},
        {sc<float, bf>(), sf(1.0f / 3.0f), {1, 0}, {}, {0.333984375, 0}},
        {sc<h, bf>(), sh(0x7BFF), {1, 0}, {}, {65536, 0}},
        {sc<float, bf>(), sfb(0x7F7F7FFFu), {1, 0}, {}, {fb(0x7F7F0000u), 0}},
        {sc<float, bf>(), sfb(0x7F7F8000u), {1, 0}, {}, {kInf, 0}},
        {sc<float, bf>(), sfb(kFltMax), {1, 0}, {}, {kInf, 0}},
        {sc<float, bf>(), sfb(0xFF7F8000u), {1, 0}, {}, {-kInf, 0}},
        {sc<float, bf>(), sfb(0xFF7F7FFFu), {1, 0}, {}, {fb(0xFF7F0000u), 0}},
        {sc<float, bf>(), sfb(kNegZeroF), {1, 0}, {}, {-0.0, 0}},
        {sc<float, bf>(), sf(0x1p-133f), {1, 0}, {}, {0x1p-133, 0}},
        {sc<float, bf>(), sf(0x1p-134f), {1, 0}, {}, {0, 0}},
        {sc<float, bf>(), sf(3 * 0x1p-134f), {1, 0}, {}, {0x1p-132, 0}},
        {sc<float, bf>(), sf(0x1p-149f), {1, 0}, {}, {0, 0}},
        // complex<double> goes through float first: a tie there goes to 1
        {sc<cd, bf>(), scd(1 + 0x1p-8 + 0x1p-30, 0), {1, 0}, {}, {1, 0}},
        {sc<double, bf>(), sd(1 + 0x1p-8 + 0x1p-30), {1, 0}, {}, {1, 0}},
        {sc<cd, bf>(), scd(1e39, 0), {1, 0}, {}, {kInf, 0}},
        // 1 * 1 - inf * 0 in the alpha product; the imaginary part is inf
        {sc<float, bf>(), sf(1), {1, kInf}, {}, {1, 0}},
        {sc<float, bf>(), sf(1), {1, kInf}, cd(1, 0), {kNaN, 0}},
        {sc<bf, bf>(), sbf(0x3F81), {1, 0}, {}, {1.0078125, 0}},
        {sc<i8, bf>(), s8(-128), {1, 0}, {}, {-128, 0}},
    });
}

// The fraction is cut off, not rounded, so 2.9 gives 2 and -0.75 gives a plain 0 with no sign.
// NaN, the infinities and values outside the int32 range yield INT32_MIN; there is no clamping at
// either end, which is why 2^31 comes out negative.
TEST(HostUnitCblasComplexRounding, smoke_SingleBlockInt32Truncates)
{
    // Floats just below 2^31 lie 128 apart. As a float, 2147483584 is halfway between 2147483520
    // and 2^31 and ties to 2^31, which no longer fits, while 2147483583 still drops to 2147483520.
    // A complex<double> source is truncated in double first, so 2147483647 fits and only then
    // becomes 2^31 as a float.
    check_rounding_rows<cf>({
        {sc<float, int>(), sf(2.9f), {1, 0}, {}, {2, 0}},
        {sc<float, int>(), sf(-2.9f), {1, 0}, {}, {-2, 0}},
        {sc<float, int>(), sf(-0.75f), {1, 0}, {}, {0, 0}},
        {sc<float, int>(), sfb(kNegZeroF), {1, 0}, {}, {0, 0}},
        {sc<float, int>(), sf(2147483520.0f), {1, 0}, {}, {2147483520, 0}},
        {sc<float, int>(), sf(-2147483648.0f), {1, 0}, {}, {kMin32, 0}},
        {sc<float, int>(), sf(2147483648.0f), {1, 0}, {}, {kMin32, 0}}, // no clamp to INT32_MAX
        {sc<float, int>(), sf(1e10f), {1, 0}, {}, {kMin32, 0}},
        {sc<float, int>(), sf(-1e10f), {1, 0}, {}, {kMin32, 0}},
        {sc<float, int>(), sf(kNaNF), {1, 0}, {}, {kMin32, 0}},
        {sc<float, int>(), sf(kInfF), {1, 0}, {}, {kMin32, 0}},
        {sc<float, int>(), sf(-kInfF), {1, 0}, {}, {kMin32, 0}},
        // an int becomes a float before the product
        {sc<int, int>(), si(2147483647), {1, 0}, {}, {kMin32, 0}},
        {sc<int, int>(), si(2147483584), {1, 0}, {}, {kMin32, 0}},
        {sc<int, int>(), si(2147483583), {1, 0}, {}, {2147483520, 0}},
        {sc<int, int>(), si(16777217), {1, 0}, {}, {16777216, 0}},
        {sc<int, int>(), si(7), {0.5, 0}, {}, {3, 0}},
        {sc<double, int>(), sd(2147483647.0), {1, 0}, {}, {kMin32, 0}},
        {sc<double, int>(), sd(1e39), {1, 0}, {}, {kMin32, 0}},
        // complex<double>: truncated in double, then rounded to float
        {sc<cd, int>(), scd(2147483647.0, 0), {1, 0}, {}, {2147483648.0, 0}},
        {sc<cd, int>(), scd(16777217.0, 0), {1, 0}, {}, {16777216, 0}},
        {sc<cd, int>(), scd(2147483648.0, 0), {1, 0}, {}, {kMin32, 0}},
        {sc<cd, int>(), scd(-2147483648.5, 0), {1, 0}, {}, {kMin32, 0}},
        {sc<i8, int>(), s8(-128), {-1, 0}, {}, {128, 0}},
        {sc<float, int>(), sf(5), {1, 0.5}, cd(0, 1), {-2, 0}},
        {sc<float, int>(), sf(2), {3, kInf}, {}, {6, 0}},
        {sc<float, int>(), sf(2), {3, kInf}, cd(1, 0), {kMin32, 0}},
        {sc<cf, int>(), scf(5, kInfF), {1, 0}, {}, {kMin32, 0}},
    });
}

// The results follow from truncation to int32 and then keeping the low byte. 300.7 becomes 300 and
// 300 - 256 is 44; -129.5 becomes -129 and wraps to 127. What does not fit in int32 becomes
// INT32_MIN, whose low byte is 0, so NaN, infinity and 1e10 store 0.
TEST(HostUnitCblasComplexRounding, smoke_SingleBlockInt8Wraps)
{
    // 2147483520 is 0x7FFFFF80, so its low byte 0x80 reads as -128. For 127.99999999 the precision
    // of the product decides: a double source becomes the float 128 and wraps to -128, while
    // complex<double> is cut to 127 in double. 16777217 is 16777216 as a float, hence 0 and not 1.
    check_rounding_rows<cf>({
        {sc<float, i8>(), sf(300.7f), {1, 0}, {}, {44, 0}},
        {sc<float, i8>(), sf(-129.5f), {1, 0}, {}, {127, 0}},
        {sc<float, i8>(), sf(127.9f), {1, 0}, {}, {127, 0}},
        {sc<float, i8>(), sf(128), {1, 0}, {}, {-128, 0}},
        {sc<float, i8>(), sf(-128.9f), {1, 0}, {}, {-128, 0}},
        {sc<float, i8>(), sf(255), {1, 0}, {}, {-1, 0}},
        {sc<float, i8>(), sf(256), {1, 0}, {}, {0, 0}},
        {sc<float, i8>(), sf(383), {1, 0}, {}, {127, 0}},
        {sc<float, i8>(), sf(-0.7f), {1, 0}, {}, {0, 0}},
        {sc<float, i8>(), sfb(kNegZeroF), {1, 0}, {}, {0, 0}},
        {sc<float, i8>(), sf(kNaNF), {1, 0}, {}, {0, 0}},
        {sc<float, i8>(), sf(kInfF), {1, 0}, {}, {0, 0}},
        {sc<float, i8>(), sf(-kInfF), {1, 0}, {}, {0, 0}},
        {sc<float, i8>(), sf(1e10f), {1, 0}, {}, {0, 0}},
        {sc<float, i8>(), sf(2147483648.0f), {1, 0}, {}, {0, 0}},
        {sc<float, i8>(), sf(-2147483648.0f), {1, 0}, {}, {0, 0}},
        {sc<float, i8>(), sf(2147483520.0f), {1, 0}, {}, {-128, 0}},
        {sc<float, i8>(), sf(100), {1, 0}, cd(2, 0), {-56, 0}},
        {sc<float, i8>(), sf(3), {2, 5}, cd(7, 11), {-123, 0}},
        {sc<float, i8>(), sf(3), {2, 5}, {}, {6, 0}},
        {sc<double, i8>(), sd(127.99999999), {1, 0}, {}, {-128, 0}},
        {sc<cd, i8>(), scd(127.99999999, 0), {1, 0}, {}, {127, 0}},
        {sc<double, i8>(), sd(1e39), {1, 0}, {}, {0, 0}},
        {sc<int, i8>(), si(16777217), {1, 0}, {}, {0, 0}},
        {sc<int, i8>(), si(16777218), {1, 0}, {}, {2, 0}},
        {sc<float, i8>(), sf(2), {3, kInf}, {}, {6, 0}},
        {sc<float, i8>(), sf(2), {3, kInf}, cd(1, 0), {0, 0}},
        {sc<cf, i8>(), scf(5, kInfF), {1, 0}, {}, {0, 0}},
        {sc<float, i8>(), sf(kInfF), {1, 0}, cd(1, 0), {0, 0}},
    });
}

// Here the product is formed in double and the compute-input type only decides the last rounding:
// through float 16777217 becomes 16777216 and 1e39 infinity, through double both stay as they are.
TEST(HostUnitCblasComplexRounding, smoke_DoubleBlockRealComputeInputs)
{
    // 0.1f widened to double and tripled is exactly 0.300000004470348358154296875; a product in
    // float would have rounded it once more. The row with a NaN in the scale's imaginary part
    // still gives 2, because a real source without alpha never brings that part into the real one.
    check_rounding_rows<cd>({
        {dc<double, float>(), sd(0.1), {1, 0}, {}, {0.100000001490116119384765625, 0}},
        {dc<double, double>(), sd(0.1), {1, 0}, {}, {0.1, 0}},
        {dc<int, float>(), si(16777217), {1, 0}, {}, {16777216, 0}},
        {dc<int, double>(), si(16777217), {1, 0}, {}, {16777217, 0}},
        {dc<cd, float, double>(), scd(3, 4), {1, 0}, {}, {3, 0}},
        {dc<cd, float, double>(), scd(2, kInf), {1, 0}, {}, {kNaN, 0}},
        {dc<float, float, double>(), sf(kInfF), {1, 0}, cd(1, 0), {kInf, 0}},
        {dc<float, float, double>(), sf(kInfF), {1, 0}, {}, {kInf, 0}},
        {dc<float, float, double>(), sfb(kNegZeroF), {1, 0}, {}, {-0.0, 0}},
        {dc<float, float, double>(), sfb(kNegZeroF), {1, 0}, cd(1, 0), {0, 0}},
        {dc<cd, float>(), scd(1e39, 0), {1, 0}, {}, {kInf, 0}},
        {dc<cd, double>(), scd(1e39, 0), {1, 0}, {}, {1e39, 0}},
        {dc<double, float>(), sd(3.4028235e38), {1, 0}, {}, {fb(kFltMax), 0}},
        {dc<double, float>(), sd(-1e-46), {1, 0}, {}, {-0.0, 0}},
        // every product in double: neither the source nor the scale is a float
        {dc<cf, double>(), scf(0.1f, 0), {3, 0}, {}, {0.300000004470348358154296875, 0}},
        {dc<int, double>(), si(16777217), {3, 0}, {}, {50331651, 0}},
        {dc<double, double>(), sd(0.1), {0.1, 0}, cd(10, 0), {0.1 * 0.1 * 10, 0}},
        {dc<float, double>(), sf(2), {1, kNaN}, {}, {2, 0}},
    });
}

// complex<float> rounds the two parts of the double product separately, complex<double> keeps
// them. So 1 + 2^-24 ties to 1 in the real part while 1 + 3 * 2^-24 ties to 1 + 2^-22 in the
// imaginary part of the same element.
TEST(HostUnitCblasComplexRounding, smoke_DoubleBlockComplexComputeInputs)
{
    // Multiplying 2 by (1, inf) part by part gives (2, inf). The alpha product with (1, 0) then
    // forms 2 * 1 - inf * 0, a NaN, in the real part; the imaginary part stays infinite, so the
    // recovery, which needs both parts NaN, does not apply.
    check_rounding_rows<cd>({
        {dc<cd, cf>(), scd(1 + 0x1p-30, 0), {1, 0}, {}, {1, 0}},
        {dc<cd, cd>(), scd(1 + 0x1p-30, 0), {1, 0}, {}, {1 + 0x1p-30, 0}},
        {dc<cd, cf>(), scd(1 + 0x1p-24, 1 + 3 * 0x1p-24), {1, 0}, {}, {1, 1 + 0x1p-22}},
        {dc<int, cf>(), si(16777217), {1, 0}, {}, {16777216, 0}},
        {dc<int, cd>(), si(16777217), {1, 0}, {}, {16777217, 0}},
        {dc<cd, cf>(), scd(1e39, -1e39), {1, 0}, {}, {kInf, -kInf}},
        {dc<cd, cd>(), scd(1e39, -1e39), {1, 0}, {}, {1e39, -1e39}},
        {dc<cd, cf>(), scd(3.4028235e38, -1e-46), {1, 0}, {}, {fb(kFltMax), -0.0}},
        // real times complex is part by part, with no recovery
        {dc<float, cf, cd>(), sf(2), {1, kInf}, {}, {2, kInf}},
        {dc<float, cf, cd>(), sf(2), {1, kInf}, cd(1, 0), {kNaN, kInf}},
        {dc<float, cf, cd>(), sf(-1), {0, 0}, {}, {-0.0, -0.0}},
        {dc<cd, cf, cd>(), scd(kInf, kInf), {1, 0}, {}, {kInf, kInf}},
        {dc<cd, cf, cd>(), scd(kInf, 0), {1, 0}, {}, {kInf, kNaN}},
        {dc<cf, cd>(), scf(0.1f, -0.1f), {0, 3}, {}, {0.300000004470348358154296875, 0.300000004470348358154296875}},
        {dc<bf, cd>(), sbf(0xC2F7), {0.1, 0}, {}, {-123.5 * 0.1, -0.0}},
        // both parts of the product are rounded to float, with or without alpha
        {dc<float, cf>(), sf(1), {1 + 0x1p-30, 1 - 0x1p-30}, {}, {1, 1}},
        {dc<float, cf>(), sf(1), {1 + 0x1p-30, 1 - 0x1p-30}, cd(1, 0), {1, 1}},
        {dc<double, cf>(), sd(1), {1 + 0x1p-30, 1 - 0x1p-30}, {}, {1, 1}},
        {dc<double, cf>(), sd(1), {1 + 0x1p-30, 1 - 0x1p-30}, cd(1, 0), {1, 1}},
        {dc<cf, cf>(), scf(1, 0), {1 + 0x1p-30, 1 - 0x1p-30}, {}, {1, 1}},
        {dc<cf, cf>(), scf(1, 0), {1 + 0x1p-30, 1 - 0x1p-30}, cd(1, 0), {1, 1}},
        {dc<cd, cf>(), scd(1, 0), {1 + 0x1p-30, 1 - 0x1p-30}, {}, {1, 1}},
        {dc<cd, cf>(), scd(1, 0), {1 + 0x1p-30, 1 - 0x1p-30}, cd(1, 0), {1, 1}},
        {dc<h, cf>(), sh(0x3C00), {1 + 0x1p-30, 1 - 0x1p-30}, {}, {1, 1}},
        {dc<h, cf>(), sh(0x3C00), {1 + 0x1p-30, 1 - 0x1p-30}, cd(1, 0), {1, 1}},
        {dc<bf, cf>(), sbf(0x3F80), {1 + 0x1p-30, 1 - 0x1p-30}, {}, {1, 1}},
        {dc<bf, cf>(), sbf(0x3F80), {1 + 0x1p-30, 1 - 0x1p-30}, cd(1, 0), {1, 1}},
        {dc<int, cf>(), si(1), {1 + 0x1p-30, 1 - 0x1p-30}, {}, {1, 1}},
        {dc<int, cf>(), si(1), {1 + 0x1p-30, 1 - 0x1p-30}, cd(1, 0), {1, 1}},
        {dc<i8, cf>(), s8(1), {1 + 0x1p-30, 1 - 0x1p-30}, {}, {1, 1}},
        {dc<i8, cf>(), s8(1), {1 + 0x1p-30, 1 - 0x1p-30}, cd(1, 0), {1, 1}},
    });
}

// The two formats take different ways down from double. Half is reached in one step, so the 2^-40
// in 1 + 2^-11 + 2^-40 breaks the tie upwards. bfloat16 goes through float, where the 2^-40 beside
// 1.00390625 is lost and the remaining tie goes to 1.
TEST(HostUnitCblasComplexRounding, smoke_DoubleBlockHalfAndBfloat16)
{
    // In the row with alpha (3, 100), 2 * (0.5, 7) is (1, 14) and the real part is 3 - 1400 =
    // -1397, so a lost imaginary part would be obvious. For bfloat16 the largest finite value is
    // about 3.3895e38: 3.39e38 rounds down to it, 3.4e38 lies past the midpoint and becomes
    // infinity.
    check_rounding_rows<cd>({
        {dc<double, h>(), sd(0.1), {1, 0}, {}, {0.0999755859375, 0}},
        {dc<double, h>(), sd(1 + 0x1p-11), {1, 0}, {}, {1, 0}},
        {dc<double, h>(), sd(1 + 0x1p-11 + 0x1p-40), {1, 0}, {}, {1 + 0x1p-10, 0}}, // not through float
        {dc<double, h>(), sd(2049), {1, 0}, {}, {2048, 0}},
        {dc<double, h>(), sd(2051), {1, 0}, {}, {2052, 0}},
        {dc<int, h>(), si(2049), {1, 0}, {}, {2048, 0}},
        {dc<double, h>(), sd(65504), {1, 0}, {}, {65504, 0}},
        {dc<double, h>(), sd(65519.99), {1, 0}, {}, {65504, 0}},
        {dc<double, h>(), sd(65520), {1, 0}, {}, {kInf, 0}},
        {dc<int, h>(), si(-70000), {1, 0}, {}, {-kInf, 0}},
        {dc<bf, h>(), sbf(0x4780), {1, 0}, {}, {kInf, 0}},
        {dc<double, h>(), sd(0x1p-24), {1, 0}, {}, {0x1p-24, 0}},
        {dc<double, h>(), sd(0x1p-25), {1, 0}, {}, {0, 0}},
        {dc<double, h>(), sd(1.5 * 0x1p-25), {1, 0}, {}, {0x1p-24, 0}},
        {dc<double, h>(), sdb(0x8000000000000000ull), {1, 0}, {}, {-0.0, 0}},
        {dc<cd, h>(), scd(3, 4), {1, 0}, {}, {3, 0}},
        {dc<cd, h>(), scd(0, 1), {0, 1}, {}, {-1, 0}},
        {dc<float, h>(), sf(2), {0.5, 7}, cd(3, 100), {-1397, 0}},
        {dc<float, h>(), sf(2), {1, kNaN}, {}, {2, 0}},
        {dc<cd, h>(), scd(kInf, kInf), {1, 0}, {}, {kInf, 0}},
        {dc<float, h>(), sf(kInfF), {1, 0}, cd(1, 0), {kInf, 0}},
        {dc<double, h>(), sd(kNaN), {1, 0}, {}, {kNaN, 0}},
        {dc<h, h>(), sh(0x3C01), {1, 0}, {}, {1 + 0x1p-10, 0}},
        {dc<float, bf>(), sf(3), {2, 5}, {}, {6, 0}},
        {dc<float, bf>(), sf(3), {2, 5}, cd(1, 1), {-9, 0}},
        {dc<cd, bf>(), scd(1, 2), {3, 4}, {}, {-5, 0}},
        {dc<int, bf>(), si(257), {1, 0}, {}, {256, 0}},
        {dc<int, bf>(), si(259), {1, 0}, {}, {260, 0}},
        {dc<int, bf>(), si(2147483647), {1, 0}, {}, {2147483648.0, 0}},
        {dc<i8, bf>(), s8(-128), {1, 0}, {}, {-128, 0}},
        {dc<h, bf>(), sh(0x7BFF), {1, 0}, {}, {65536, 0}},
        {dc<bf, bf>(), sbf(0x3F81), {1, 0}, {}, {1.0078125, 0}},
        {dc<double, bf>(), sd(0.1), {1, 0}, {}, {0.10009765625, 0}},
        {dc<double, bf>(), sd(1.0 / 3.0), {1, 0}, {}, {0.333984375, 0}},
        {dc<double, bf>(), sd(1.01171875), {1, 0}, {}, {1.015625, 0}},
        {dc<double, bf>(), sd(1.00390625 + 0x1p-40), {1, 0}, {}, {1, 0}}, // through float: a tie
        {dc<double, bf>(), sd(3.4e38), {1, 0}, {}, {kInf, 0}},
        {dc<double, bf>(), sd(-3.4e38), {1, 0}, {}, {-kInf, 0}},
        {dc<double, bf>(), sd(3.39e38), {1, 0}, {}, {fb(0x7F7F0000u), 0}},
        {dc<double, bf>(), sd(1e-45), {1, 0}, {}, {0, 0}},
        {dc<double, bf>(), sdb(0x8000000000000000ull), {1, 0}, {}, {-0.0, 0}},
        {dc<double, bf>(), sd(kNaN), {1, 0}, {}, {kNaN, 0}},
        {dc<float, bf>(), sf(kInfF), {1, 0}, cd(1, 0), {kInf, 0}},
    });
}

// Double holds every int32, so 2147483647 passes unchanged here, unlike in the single block.
// 2147483647.5 also fits once its fraction is cut, and 2147483648 is the first value to turn into
// INT32_MIN.
TEST(HostUnitCblasComplexRounding, smoke_DoubleBlockIntegers)
{
    // The int8 rows wrap through int32: 1000 is 0x3E8, whose low byte 0xE8 is -24, and 65504 is
    // 0xFFE0, giving -32. Truncation comes after the alpha product: 3 * (2, 5) * (0.5, 0.25) has
    // the real part 3 - 3.75 = -0.75, which is cut to 0.
    check_rounding_rows<cd>({
        {dc<float, int, i8>(), sf(2.9f), {1, 0}, {}, {2, 0}},
        {dc<float, int, i8>(), sf(-2.9f), {1, 0}, {}, {-2, 0}},
        {dc<double, int, i8>(), sd(0.999), {1, 0}, {}, {0, 0}},
        {dc<double, int, i8>(), sd(-0.5), {1, 0}, {}, {0, 0}},
        {dc<double, int>(), sd(2147483647.5), {1, 0}, {}, {2147483647, 0}},
        {dc<double, int>(), sd(-2147483648.5), {1, 0}, {}, {kMin32, 0}},
        {dc<int, int>(), si(2147483647), {1, 0}, {}, {2147483647, 0}}, // exact in double
        {dc<double, int>(), sd(2147483648.0), {1, 0}, {}, {kMin32, 0}},
        {dc<double, int>(), sd(-2147483649.0), {1, 0}, {}, {kMin32, 0}},
        {dc<double, int>(), sd(kNaN), {1, 0}, {}, {kMin32, 0}},
        {dc<double, int>(), sd(kInf), {1, 0}, {}, {kMin32, 0}},
        {dc<double, i8>(), sd(127.9), {1, 0}, {}, {127, 0}},
        {dc<double, i8>(), sd(-128.9), {1, 0}, {}, {-128, 0}},
        {dc<double, i8>(), sd(128), {1, 0}, {}, {-128, 0}},
        {dc<double, i8>(), sd(200.7), {1, 0}, {}, {-56, 0}},
        {dc<double, i8>(), sd(255), {1, 0}, {}, {-1, 0}},
        {dc<double, i8>(), sd(256), {1, 0}, {}, {0, 0}},
        {dc<double, i8>(), sd(-129), {1, 0}, {}, {127, 0}},
        {dc<double, i8>(), sd(4294967297.0), {1, 0}, {}, {0, 0}}, // through int32 first: not 1
        {dc<double, i8>(), sd(kNaN), {1, 0}, {}, {0, 0}},
        {dc<double, i8>(), sd(-kInf), {1, 0}, {}, {0, 0}},
        {dc<int, i8>(), si(1000), {1, 0}, {}, {-24, 0}},
        {dc<int, int>(), si(1000), {1, 0}, {}, {1000, 0}},
        {dc<h, i8>(), sh(0x7BFF), {1, 0}, {}, {-32, 0}},
        {dc<h, int>(), sh(0x7BFF), {1, 0}, {}, {65504, 0}},
        {dc<float, int, i8>(), sf(2.75f), {1.5, 0.5}, {}, {4, 0}},
        {dc<int, int, i8>(), si(3), {2, 5}, cd(0.5, 0.25), {0, 0}},
        {dc<int, int, i8>(), si(3), {2, 5}, {}, {6, 0}},
        {dc<cf, int, i8>(), scf(1, 2), {0.5, 1}, {}, {-1, 0}},
        {dc<cf, int, i8>(), scf(1, 2), {1, 0}, {}, {1, 0}},
        {dc<cd, int, i8>(), scd(0, 5), {1, 0}, {}, {0, 0}},
        {dc<cd, int, i8>(), scd(0, 5), {0, 1}, {}, {-5, 0}},
        {dc<i8, int, i8>(), s8(-128), {1, 0}, {}, {-128, 0}},
        {dc<bf, int>(), sbf(0xC2F7), {2, 0}, {}, {-247, 0}},
    });
}

// Relations that hold for every input: leaves that must agree store the
// same bits (a NaN matches any NaN), and leaves that differ only in the
// last rounding differ by exactly that rounding. Inputs are values over a
// wide exponent range mixed with raw bit patterns, with per-element scales
// and alpha values, specials included.
double wide(std::mt19937_64& gen)
{
    // A factor in [-1, 1) times a power of two from 2^-30 to 2^40. The magnitude stays below about
    // 1.1e12, inside the range of float but past those of half and int32, so the rounding leaves
    // meet both ordinary and overflowing values.
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int>     expo(-30, 40);
    return std::ldexp(mant(gen), expo(gen));
}

template <typename T>
T value_of(double re, double im)
{
    // The integer branches clamp because converting a double outside the target's range is
    // undefined in C++. Half is clamped to 70000 instead of 65504, so larger inputs still arrive
    // as infinity. bfloat16 is built from a float and needs no clamp at these magnitudes.
    if constexpr(std::is_same_v<T, cf>)
        return cf(float(re), float(im));
    else if constexpr(std::is_same_v<T, cd>)
        return cd(re, im);
    else if constexpr(std::is_same_v<T, bf>)
        return bf(float(re));
    else if constexpr(std::is_same_v<T, h>)
        return h(std::clamp(re, -70000.0, 70000.0));
    else if constexpr(std::is_same_v<T, int>)
        return int(std::clamp(re, -2e9, 2e9));
    else if constexpr(std::is_same_v<T, i8>)
        return i8(int(std::clamp(re, -128.0, 127.0)));
    else
        return T(re);
}

template <typename T>
std::vector<T> mixed(size_t n, uint64_t seed)
{
    // A fixed seed makes the sequence repeat from run to run, so a reported element index can be
    // looked at again.
    std::mt19937_64 gen(seed);
    std::vector<T>  v(n);
    for(size_t i = 0; i < n; ++i)
    {
        // Every third element is raw random bytes, one generator call for each byte. This brings
        // in what wide() does not produce: NaNs with odd payloads, infinities, subnormals and, for
        // int, values beyond the 2e9 clamp.
        if(i % 3 == 2)
        {
            unsigned char b[sizeof(T)];
            for(unsigned char& x : b)
                x = static_cast<unsigned char>(gen());
            std::memcpy(static_cast<void*>(&v[i]), b, sizeof(T));
        }
        else
        {
            const double re = wide(gen), im = wide(gen);
            v[i]            = value_of<T>(re, im);
        }
    }
    return v;
}

template <typename C>
std::vector<C> factors(size_t n, uint64_t seed)
{
    const double   inf = kInf, nan = kNaN;
    // Values where complex products go wrong most easily: a one with either zero sign, an infinity
    // in one part only, a NaN beside a number, and zeros. 1e30 still fits a float but overflows
    // once it is multiplied by another 1e30.
    const cd       special[] = {{1, 0}, {1, -0.0}, {inf, 0}, {0, inf}, {nan, 1}, {0, 0}, {-0.0, 1}, {1e30, -1e30}};
    std::vector<C> v         = mixed<C>(n, seed);
    // One element in eleven is replaced and the eight specials take turns. With 600 elements that
    // is 55 replacements, so each special occurs at least six times, next to ordinary and raw
    // sources alike since 11 and 3 share no factor.
    for(size_t i = 0; i < n; i += 11)
        v[i] = C(special[(i / 11) % std::size(special)]);
    return v;
}

template <typename C>
struct SweepInput
{
    // Declared before the vectors on purpose: members are initialized in declaration order, and
    // both factors() calls read n. The source vector that goes with this input must have the same
    // length.
    size_t         n = 600;
    std::vector<C> scale, alpha;
    // Different seeds keep scale and alpha independent at the ordinary positions. The specials
    // depend on the index alone, so at those positions both vectors hold the same one, such as
    // infinity times infinity.
    SweepInput()
        : scale(factors<C>(n, 7))
        , alpha(factors<C>(n, 8))
    {
    }
};

// Runs a rounding leaf (Tci) or the plain leaf (Tci void) on a source with
// per-element scales, with or without alpha values.
template <typename C, typename Tci, typename TiA>
std::vector<C> sweep(const SweepInput<C>& in, const std::vector<TiA>& src, bool withAlpha)
{
    customVector<C> dst = filled<C>(in.n);
    const C*        al  = withAlpha ? in.alpha.data() : nullptr;
    // m and ld are both the element count and the index flag is true, so the row of element e is e
    // itself and lies below m. Each element thus meets its own scale and alpha value.
    const int64_t   m   = int64_t(in.n);
    // void is not a compute-input type; it selects the plain leaf, with the MX flag off so that
    // the scale is applied as it is in the rounding leaves.
    if constexpr(std::is_void_v<Tci>)
        cast_mul<C, C, TiA>(dst, src.data(), true, in.scale.data(), al, true, m, m, in.n, false);
    else
        cast_mul_with_Tci<C, C, Tci, TiA>(dst, src.data(), true, in.scale.data(), al, true, m, m, in.n);
    std::vector<C> out(in.n);
    for(size_t i = 0; i < in.n; ++i)
        out[i] = dst[i];
    return out;
}

template <typename C, typename F>
std::vector<C> mapped(const std::vector<C>& v, F f)
{
    // Applies the last rounding, or drops the imaginary part, element by element. That turns the
    // result of the widest leaf into what a narrower leaf should have stored.
    std::vector<C> out(v.size());
    for(size_t i = 0; i < v.size(); ++i)
        out[i] = f(v[i]);
    return out;
}

template <typename C>
void expect_same_leaves(const char* what, const std::vector<C>& got, const std::vector<C>& want)
{
    // Stops after five differing elements, so that a leaf that is wrong throughout does not print
    // 600 failures.
    int reported = 0;
    for(size_t i = 0; i < got.size() && reported < 5; ++i)
    {
        // Each part is judged by itself: NaN on both sides matches whatever the payload, but NaN
        // on one side only has different bits and is reported. Zero signs count as well.
        const bool nanRe = std::isnan(got[i].real()) && std::isnan(want[i].real());
        const bool nanIm = std::isnan(got[i].imag()) && std::isnan(want[i].imag());
        if((nanRe || bits(got[i].real()) == bits(want[i].real()))
           && (nanIm || bits(got[i].imag()) == bits(want[i].imag())))
            continue;
        ++reported;
        ADD_FAILURE() << what << ", element " << i << ": (" << hex(bits(got[i].real())) << ", "
                      << hex(bits(got[i].imag())) << ") against (" << hex(bits(want[i].real())) << ", "
                      << hex(bits(want[i].imag())) << ")";
    }
}

// x rounded to float and widened back. Through a volatile: GCC 12 at -O2
// folds that round trip on both parts of a complex value into nothing.
double through_float(double x)
{
    volatile float f = static_cast<float>(x);
    return f;
}

template <typename TiA>
void check_twin_leaves(uint64_t seed)
{
    SCOPED_TRACE("source " + std::to_string(code_of<TiA>));
    // 600 has to equal SweepInput::n, because sweep() reads that many elements from the source.
    const std::vector<TiA> src = mixed<TiA>(600, seed);
    const SweepInput<cf>   sIn;
    const SweepInput<cd>   dIn;
    // decltype makes one lambda serve cf and cd. The +0 is what a real compute-input stores as the
    // imaginary part, so the mapped values can be compared whole.
    auto realOf = [](auto c) { return decltype(c)(c.real(), 0); };
    for(bool withAlpha : {false, true})
    {
        SCOPED_TRACE(withAlpha ? "with alpha" : "without alpha");
        const std::vector<cf> sCplx = sweep<cf, cf, TiA>(sIn, src, withAlpha);
        expect_same_leaves("single: float against double", sweep<cf, float, TiA>(sIn, src, withAlpha),
                           sweep<cf, double, TiA>(sIn, src, withAlpha));
        expect_same_leaves("single: complex<float> against complex<double>", sCplx,
                           sweep<cf, cd, TiA>(sIn, src, withAlpha));
        expect_same_leaves("single: float against the real part of complex<float>",
                           sweep<cf, float, TiA>(sIn, src, withAlpha), mapped(sCplx, realOf));
        const std::vector<cd> dCplx = sweep<cd, cd, TiA>(dIn, src, withAlpha);
        expect_same_leaves("double: double against the real part of complex<double>",
                           sweep<cd, double, TiA>(dIn, src, withAlpha), mapped(dCplx, realOf));
        // The two leaves share the double product and differ by one rounding to float. Applying
        // that rounding to the stored complex<double> result must therefore give the float leaf
        // bit for bit, overflow to infinity included.
        expect_same_leaves("double: float against the rounded real part of complex<double>",
                           sweep<cd, float, TiA>(dIn, src, withAlpha),
                           mapped(dCplx, [](cd c) { return cd(through_float(c.real()), 0); }));
        expect_same_leaves("double: complex<float> against complex<double> rounded part by part",
                           sweep<cd, cf, TiA>(dIn, src, withAlpha), mapped(dCplx, [](cd c) {
                               return cd(through_float(c.real()), through_float(c.imag()));
                           }));
        // In the single block only a complex<float> source makes the two kinds of leaf equal. The
        // plain leaf narrows a complex<double> before the product, the rounding leaf after it, and
        // a real source gets a full complex product in the plain leaf but one part by part in the
        // rounding leaf.
        if constexpr(std::is_same_v<TiA, cf>)
            expect_same_leaves("single: complex<float> against the plain leaf", sCplx,
                               sweep<cf, void, TiA>(sIn, src, withAlpha));
        // In the double block complex<float> qualifies too: it widens to complex<double> without
        // loss, after which both leaves form the same products.
        if constexpr(std::is_same_v<TiA, cf> || std::is_same_v<TiA, cd>)
            expect_same_leaves("double: complex<double> against the plain leaf", dCplx,
                               sweep<cd, void, TiA>(dIn, src, withAlpha));
    }
}

TEST(HostUnitCblasComplexRounding, smoke_TwinLeavesAgreeOnEveryInput)
{
    // A separate seed for each source type, so that a pattern that hides an error in one type is
    // not repeated in the others.
    check_twin_leaves<float>(1);
    check_twin_leaves<double>(2);
    check_twin_leaves<cf>(3);
    check_twin_leaves<cd>(4);
    check_twin_leaves<h>(5);
    check_twin_leaves<bf>(6);
    check_twin_leaves<int>(7);
    check_twin_leaves<i8>(8);
}

// ---------------------------------------------------------------------------
// The row rule, the complex one beyond m, and a null scale

template <typename C>
using RuleFn = void (*)(customVector<C>&, bool, const C*, const C*, bool, int64_t, int64_t, size_t);

template <typename TiA>
const TiA* ones()
{
    // Sources of one make an element equal to scale times alpha, so the wanted values can be read
    // off the case table. The vector is static because only its pointer leaves the function, and
    // 32 elements are more than the longest case, 9, reads.
    static const std::vector<TiA> v(32, TiA(1));
    return v.data();
}

template <typename C, typename Tci, typename TiA>
void rule_leaf(customVector<C>& d, bool v, const C* s, const C* a, bool t, int64_t m, int64_t ld, size_t n)
{
    // These wrappers fix the types and supply the source, which gives leaf, dispatchers and plain
    // path the one signature RuleFn. check_row_rule() can then put the same cases to any of them.
    cast_mul_with_Tci<C, C, Tci, TiA>(d, ones<TiA>(), v, s, a, t, m, ld, n);
}
template <typename C, typename Tci, typename TiA>
void rule_second(customVector<C>& d, bool v, const C* s, const C* a, bool t, int64_t m, int64_t ld, size_t n)
{
    cast_mul_with_Tci<C, C, Tci>(d, ones<TiA>(), code_of<TiA>, v, s, a, t, m, ld, n);
}
template <typename C, typename Tci, typename TiA>
void rule_first(customVector<C>& d, bool v, const C* s, const C* a, bool t, int64_t m, int64_t ld, size_t n)
{
    // Both types go in as codes here, and the compute-input code comes after ld, just before the
    // element count, not beside the source code.
    cast_mul_with_Tci<C, C>(d, ones<TiA>(), code_of<TiA>, v, s, a, t, m, ld, code_of<Tci>, n);
}
template <typename C, typename TiA>
void rule_plain(customVector<C>& d, bool v, const C* s, const C* a, bool t, int64_t m, int64_t ld, size_t n)
{
    // The plain path takes one more argument, the MX flag. It is off, since with it the scale of a
    // floating-point source would be skipped and the scale cases would fail.
    cast_mul<C, C, TiA>(d, ones<TiA>(), v, s, a, t, m, ld, n, false);
}
template <typename C, typename TiA>
void rule_plain_dispatch(customVector<C>& d, bool v, const C* s, const C* a, bool t, int64_t m, int64_t ld,
                         size_t n)
{
    cast_mul<C, C>(d, ones<TiA>(), code_of<TiA>, v, s, a, t, m, ld, n, false);
}

struct RuleCase
{
    const char*         what;
    // false with several scales in the vector is deliberate in some cases: then the first one must
    // serve all rows.
    bool                isScaleVec;
    bool                nullScale;
    std::vector<double> scale;
    std::vector<double> alpha; // empty: no alpha vector
    bool                transA;
    int64_t             m, ld;
    // One value per converted element, so an empty list asks for a call with size 0.
    std::vector<double> expected; // real parts; its size is the element count
};

const std::vector<RuleCase>& rule_cases()
{
    // With the flag true the row is index % ld, otherwise index / ld, and a row at or beyond m
    // takes one in place of its entry. First case, m 3 and ld 4: rows 0 to 2 give 2 * 7, 3 * 11
    // and 5 * 13, row 3 gives 1, and the pattern starts again. A single scale ignores the row, so
    // the second case has 2 * 1 in row 3.
    static const std::vector<RuleCase> cases = {
        {"per-row scale, row inside the column", true, false, {2, 3, 5}, {7, 11, 13}, true, 3, 4,
         {14, 33, 65, 1, 14, 33, 65, 1}},
        {"first scale for all, alpha by row", false, false, {2, 3, 5}, {7, 11, 13}, true, 3, 4,
         {14, 22, 26, 2, 14, 22, 26, 2}},
        {"m 2, ld 3: rows 0 1 2 0 1 2", true, false, {2, 3}, {}, true, 2, 3, {2, 3, 1, 2, 3, 1}},
        {"m 2, ld 3: rows 0 0 0 1 1 1 2 2 2", true, false, {2, 3}, {}, false, 2, 3, {2, 2, 2, 3, 3, 3, 1, 1, 1}},
        {"alpha by row, ld 2", false, false, {1}, {10}, true, 1, 2, {10, 1, 10, 1}},
        {"ld 4: element 6 in row 2", true, false, {2, 3, 5}, {}, true, 3, 4, {2, 3, 5, 1, 2, 3, 5}},
        {"ld 4: element 6 in row 1", true, false, {2, 3, 5}, {}, false, 3, 4, {2, 2, 2, 2, 3, 3, 3}},
        {"m 0: the first scale still applies", false, false, {2}, {7}, true, 0, 2, {2, 2, 2, 2}},
        {"null scale with a vector flag", true, true, {}, {7, 11, 13}, true, 3, 4, {7, 11, 13, 1, 7, 11, 13, 1}},
        {"null scale, single value", false, true, {}, {}, false, 1, 2, {1, 1, 1, 1}},
        {"size 0 writes nothing", true, false, {2}, {7}, true, 1, 1, {}},
    };
    return cases;
}

template <typename C>
void check_row_rule(const char* name, RuleFn<C> fn)
{
    for(const RuleCase& c : rule_cases())
    {
        SCOPED_TRACE(std::string(name) + ": " + c.what);
        const std::vector<C> scale(c.scale.begin(), c.scale.end());
        const std::vector<C> alpha(c.alpha.begin(), c.alpha.end());
        const size_t         n   = c.expected.size();
        // One guard element follows the converted ones. In the size 0 case it is the whole
        // destination and shows that nothing was written.
        customVector<C>      dst = filled<C>(n + 1);
        FdCapture            err(2);
        fn(dst, c.isScaleVec, c.nullScale ? nullptr : scale.data(), alpha.empty() ? nullptr : alpha.data(), c.transA,
           c.m, c.ld, n);
        EXPECT_EQ(err.text(), "");
        for(size_t i = 0; i < n; ++i)
        {
            SCOPED_TRACE("element " + std::to_string(i));
            // Source, scales and alpha values are positive reals, so the imaginary part is +0 for
            // real and complex compute-inputs alike. The sums are small whole numbers that half,
            // bfloat16 and int8 also hold, which lets one list serve them all.
            expect_complex(dst[i], C(Real<C>(c.expected[i]), 0));
        }
        EXPECT_TRUE(same_bits(dst[n], sentinel<C>())) << "past the end";
    }
}

template <typename C>
void check_row_rule_block()
{
    // A sample of type pairs that covers both levels of dispatch and the plain path. Values are
    // the subject of the tables above; here the pair only has to lead to a leaf whose row
    // arithmetic can be checked.
    check_row_rule<C>("round float<-float", rule_leaf<C, float, float>);
    check_row_rule<C>("round complex<float><-int", rule_leaf<C, cf, int>);
    check_row_rule<C>("round half<-complex<double>", rule_leaf<C, h, cd>);
    check_row_rule<C>("round int8<-bfloat16", rule_leaf<C, i8, bf>);
    check_row_rule<C>("round int32<-int8", rule_leaf<C, int, i8>);
    check_row_rule<C>("second level complex<double><-half", rule_second<C, cd, h>);
    check_row_rule<C>("first level bfloat16<-double", rule_first<C, bf, double>);
    check_row_rule<C>("first level double<-complex<float>", rule_first<C, double, cf>);
    check_row_rule<C>("plain float", rule_plain<C, float>);
    check_row_rule<C>("plain int8", rule_plain<C, i8>);
    check_row_rule<C>("plain complex<double>", rule_plain<C, cd>);
    check_row_rule<C>("plain dispatch half", rule_plain_dispatch<C, h>);
    check_row_rule<C>("plain dispatch int32", rule_plain_dispatch<C, int>);
}

TEST(HostUnitCblasComplexConversion, smoke_RowRuleOfScaleAndAlpha)
{
    {
        SCOPED_TRACE("single block");
        check_row_rule_block<cf>();
    }
    {
        SCOPED_TRACE("double block");
        check_row_rule_block<cd>();
    }
}

// With m 0 every row lies beyond m: its alpha value is the complex one, and
// it is still multiplied, as a complex number. The sources are ones.
template <typename C>
void check_beyond_m()
{
    struct Case
    {
        const char* what;
        RuleFn<C>   fn;
        // With m 0 the true setting makes the scale a one as well, while a single scale is still
        // applied. That is why the (5, 5) rows expect (1, 0).
        bool        isScaleVec;
        cd          scale;
        bool        alpha;
        cd          want;
    };
    // Second row worked out: (-0, -1) * (1, 0) has the real part -0 * 1 - (-1 * 0) = -0 + 0 = +0,
    // so multiplying by one changes a sign. For (3, inf) the real part is 3 - inf * 0, a NaN,
    // which int32 stores as INT32_MIN and int8 as 0.
    const Case cases[] = {
        {"complex<float>: 1 * (-0, -1)", rule_leaf<C, cf, float>, false, {-0.0, -1}, false, {-0.0, -1}},
        {"complex<float>: 1 * (-0, -1), alpha one", rule_leaf<C, cf, float>, false, {-0.0, -1}, true, {0, -1}},
        {"complex<double>: 1 * (1, -0)", rule_leaf<C, cd, float>, false, {1, -0.0}, false, {1, -0.0}},
        {"complex<double>: 1 * (1, -0), alpha one", rule_leaf<C, cd, float>, false, {1, -0.0}, true, {1, 0}},
        {"float: (3, inf)", rule_leaf<C, float, float>, false, {3, kInf}, false, {3, 0}},
        {"float: (3, inf), alpha one", rule_leaf<C, float, float>, false, {3, kInf}, true, {kNaN, 0}},
        {"int32: (3, inf), alpha one", rule_leaf<C, int, float>, false, {3, kInf}, true, {kMin32, 0}},
        {"int8: (3, inf), alpha one", rule_leaf<C, i8, float>, false, {3, kInf}, true, {0, 0}},
        {"bfloat16: (1, inf), alpha one", rule_leaf<C, bf, double>, false, {1, kInf}, true, {kNaN, 0}},
        {"half: per-row scale beyond m", rule_leaf<C, h, cd>, true, {5, 5}, false, {1, 0}},
        {"plain: per-row scale beyond m", rule_plain<C, float>, true, {5, 5}, false, {1, 0}},
        {"plain: (1, inf), alpha one", rule_plain<C, int>, false, {1, kInf}, true, {kNaN, kInf}},
    };
    const C unused(7, 7); // never read: no row has an alpha entry
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const C         scale = exact<C>(c.scale);
        customVector<C> dst   = filled<C>(2);
        // m 0 and ld 1 put both elements in row 0, and 0 is not below m. `unused` only makes the
        // alpha pointer non-null; a 7 in the result would mean that it had been read.
        c.fn(dst, c.isScaleVec, &scale, c.alpha ? &unused : nullptr, true, 0, 1, 2);
        expect_complex(dst[0], exact<C>(c.want));
        expect_complex(dst[1], exact<C>(c.want));
    }
    // a real infinity times the per-row complex one: infinity times 0 in the
    // imaginary part, and no recovery, whether the product is complex
    // (plain) or part by part (rounding)
    const std::vector<float> inf(1, kInfF);
    const C                  five(5, 0);
    // If the 5 were read by mistake, the real part would still be infinite and the imaginary part
    // still NaN, so this pair checks how a complex one meets an infinity, not the choice of row.
    customVector<C>          plainDst = filled<C>(1), roundDst = filled<C>(1);
    cast_mul<C, C, float>(plainDst, inf.data(), true, &five, nullptr, true, 0, 1, 1, false);
    cast_mul_with_Tci<C, C, cf, float>(roundDst, inf.data(), true, &five, nullptr, true, 0, 1, 1);
    expect_complex(plainDst[0], C(Real<C>(kInf), Real<C>(kNaN)));
    expect_complex(roundDst[0], C(Real<C>(kInf), Real<C>(kNaN)));
}

TEST(HostUnitCblasComplexConversion, smoke_RowsBeyondMTakeTheComplexOne)
{
    {
        SCOPED_TRACE("single block");
        check_beyond_m<cf>();
    }
    {
        SCOPED_TRACE("double block");
        check_beyond_m<cd>();
    }
}

// ---------------------------------------------------------------------------
// Plain input conversion

template <typename C>
struct PlainLeaf
{
    // The order is that of RoundLeaf::leaf with the MX flag added at the end.
    void (*run)(customVector<C>&, const void*, bool, const C*, const C*, bool, int64_t, int64_t, size_t, bool);
    kelDataType tia;
};

template <typename C, typename TiA>
PlainLeaf<C> plain()
{
    // The three template arguments name the leaf, and the untyped source lets rows with different
    // source types share one table, as in round_leaf().
    return {[](customVector<C>& d, const void* a, bool v, const C* s, const C* al, bool t, int64_t m, int64_t ld,
               size_t n, bool mx) { cast_mul<C, C, TiA>(d, static_cast<const TiA*>(a), v, s, al, t, m, ld, n, mx); },
            code_of<TiA>};
}

template <typename C>
struct PlainRow
{
    // Names the one leaf to run. There is no compute-input type, because the plain path converts
    // straight to the compute type.
    PlainLeaf<C>      leaf;
    Src               src;
    cd                scale;
    std::optional<cd> alpha;
    bool              mx; // only on sources whose flag the dispatcher forwards
    cd                want;
};

template <typename C>
void check_plain_rows(const std::vector<PlainRow<C>>& rows)
{
    for(size_t r = 0; r < rows.size(); ++r)
    {
        const PlainRow<C>&     row   = rows[r];
        const C                scale = exact<C>(row.scale);
        const std::optional<C> alpha = row.alpha ? std::optional<C>(exact<C>(*row.alpha)) : std::nullopt;
        const C*               al    = alpha ? &*alpha : nullptr;
        // The leaf and the dispatcher must agree, the MX flag included; m 1 and ld 1 put the
        // single element in row 0, where the alpha value counts.
        for(bool leaf : {true, false})
        {
            SCOPED_TRACE("row " + std::to_string(r) + ", source " + std::to_string(row.leaf.tia)
                         + (leaf ? ", leaf" : ", dispatcher"));
            customVector<C> dst = filled<C>(2);
            FdCapture       err(2);
            if(leaf)
                row.leaf.run(dst, row.src.bytes, false, &scale, al, true, 1, 1, 1, row.mx);
            else
                cast_mul<C, C>(dst, row.src.bytes, row.leaf.tia, false, &scale, al, true, 1, 1, 1, row.mx);
            EXPECT_EQ(err.text(), "");
            expect_complex(dst[0], exact<C>(row.want));
            EXPECT_TRUE(same_bits(dst[1], sentinel<C>())) << "element past the end written";
        }
    }
}

TEST(HostUnitCblasComplexConversion, smoke_PlainSingleBlock)
{
    // Compare the row -1 * (0, 0): the plain leaf multiplies (-1, +0) in full, so the imaginary
    // part is -0 + 0 = +0, where the part by part product of the rounding leaf gives -0. In the
    // same way 2 * (1, inf) has a NaN real part here, from 0 * inf.
    check_plain_rows<cf>({
        {plain<cf, float>(), sf(2), {3, 1}, cd(0.5, 0), false, {3, 1}},
        // scale first, then alpha, each product rounded: not 3.3 * (0.1 * 10)
        {plain<cf, float>(), sf(3.3f), {0.1f, 0}, cd(10, 0), false, {0x1.a66668p+1, 0}},
        // the real source is (x, +0) and meets the scale in a full product
        {plain<cf, float>(), sf(kInfF), {1, 0}, {}, false, {kInf, kNaN}},
        {plain<cf, float>(), sf(2), {1, kInf}, {}, false, {kNaN, kInf}},
        {plain<cf, float>(), sf(-1), {0, 0}, {}, false, {-0.0, 0}},
        {plain<cf, cf>(), scf(kInfF, kInfF), {1, 0}, {}, false, {kInf, kInf}},
        // an MX scale is applied elsewhere: only the alpha value multiplies
        {plain<cf, float>(), sf(kInfF), {5, 0}, {}, true, {kInf, 0}},
        {plain<cf, float>(), sf(2), {5, 0}, cd(0.5, 0), true, {1, 0}},
        {plain<cf, cd>(), scd(1e40, 1e-50), {5, 0}, {}, true, {kInf, 0}},
        {plain<cf, bf>(), sbf(0xFF80), {5, 0}, {}, true, {-kInf, 0}},
        // converted to complex<float> before the product
        {plain<cf, double>(), sd(1 + 0x1p-24), {3, 0}, {}, false, {3, 0}},
        {plain<cf, cd>(), scd(1 + 0x1p-24, 0), {1 + 0x1p-23, 0}, {}, false, {1 + 0x1p-23, 0}},
        {plain<cf, cd>(), scd(0.1, -0.1), {1, 0}, {}, false, {0.1f, -0.1f}},
        {plain<cf, int>(), si(16777217), {1, 0}, {}, false, {16777216, 0}},
        {plain<cf, int>(), si(16777217), {3, 0}, {}, false, {50331648, 0}},
        {plain<cf, i8>(), s8(-128), {1, 0}, {}, false, {-128, 0}},
        {plain<cf, bf>(), sbf(0x3F80), {1, 0}, {}, false, {1, 0}},
        {plain<cf, h>(), sh(0x7BFF), {2, 0}, {}, false, {131008, 0}},
        {plain<cf, cf>(), scf(1, 2), {3, 4}, cd(5, 6), false, {-85, 20}},
    });
}

TEST(HostUnitCblasComplexConversion, smoke_PlainDoubleBlock)
{
    // The conversion to complex<double> is exact for these sources, so 16777217 * 3 is 50331651
    // and not the 50331648 of the single block. (1 + 2^-24) * (1 + 2^-23) needs 47 fraction bits
    // and fits too. 0.1 * 0.2 * 0.3 is rounded after each step, which leaves the final 1.
    check_plain_rows<cd>({
        {plain<cd, int>(), si(16777217), {1, 0}, {}, false, {16777217, 0}},
        {plain<cd, int>(), si(2147483647), {1, 0}, {}, false, {2147483647, 0}},
        {plain<cd, int>(), si(-2147483647 - 1), {1, 0}, {}, false, {kMin32, 0}},
        {plain<cd, int>(), si(16777217), {3, 0}, {}, false, {50331651, 0}},
        {plain<cd, double>(), sd(0.1), {1, 0}, {}, false, {0.1, 0}},
        {plain<cd, cf>(), scf(0.1f, -0.1f), {1, 0}, {}, false, {0.1f, -0.1f}},
        {plain<cd, bf>(), sbf(0x3F80), {1, 0}, {}, false, {1, 0}},
        {plain<cd, bf>(), sbf(0xC2F7), {1, 0}, {}, false, {-123.5, 0}},
        {plain<cd, bf>(), sbf(0x7F80), {5, 0}, {}, true, {kInf, 0}},
        {plain<cd, h>(), sh(0x7BFF), {1, 0}, {}, false, {65504, 0}},
        {plain<cd, h>(), sh(0x0001), {1, 0}, {}, false, {0x1p-24, 0}},
        {plain<cd, i8>(), s8(-128), {1, 0}, {}, false, {-128, 0}},
        {plain<cd, float>(), sf(kInfF), {1, 0}, {}, false, {kInf, kNaN}},
        {plain<cd, float>(), sf(kInfF), {1, 0}, {}, true, {kInf, 0}},
        {plain<cd, cd>(), scd(kInf, kInf), {1, 0}, {}, false, {kInf, kInf}},
        {plain<cd, float>(), sf(2), {1, kInf}, {}, false, {kNaN, kInf}},
        {plain<cd, float>(), sf(kNaNF), {1, 0}, {}, false, {kNaN, kNaN}},
        {plain<cd, float>(), sf(0.1f), {3, 0}, {}, false, {0.300000004470348358154296875, 0}},
        {plain<cd, double>(), sd(0.1), {0.2, 0}, cd(0.3, 0), false, {0.006000000000000001, 0}},
        {plain<cd, cd>(), scd(1 + 0x1p-24, 0), {1 + 0x1p-23, 0}, {}, false,
         {1 + 0x1p-23 + 0x1p-24 + 0x1p-47, 0}},
    });
}

// The MX flag reaches the six floating-point sources; the integer and packed
// sources always get their scale. Every source holds sixteen values of 2.
template <typename C>
void check_mx_flag()
{
    struct Source
    {
        kelDataType                type;
        std::vector<unsigned char> bytes;
        bool                       scaled; // the scale applies although the flag is set
    };
    auto of = [](auto v) {
        // Sixteen copies of one value as raw bytes. Sixteen is also the number of values in an FP6
        // pack, so packed and ordinary sources can be converted with the same element count.
        std::vector<unsigned char> b(16 * sizeof(v));
        for(size_t i = 0; i < 16; ++i)
            std::memcpy(b.data() + i * sizeof(v), &v, sizeof(v));
        return b;
    };
    // Sixteen 6-bit codes take 96 bits, hence 12 bytes. Code 0x10 has only bit 4 set, so value j
    // needs bit 6j + 4 of the pack: bit 4 of byte 0 for j = 0, bit 10, which is bit 2 of byte 1,
    // for j = 1.
    std::vector<unsigned char> fp6(12, 0);
    for(size_t j = 0; j < 16; ++j) // code 0x10 is 2 in both FP6 formats
        fp6[(6 * j + 4) / 8] |= uint8_t(1u << ((6 * j + 4) % 8));
    // 0x44 is two FP4 codes of 4, each a 2, so eight bytes give sixteen values.
    const Source sources[] = {
        {KEL_R_32F, of(2.0f), false},
        {KEL_R_64F, of(2.0), false},
        {KEL_C_32F, of(cf(2, 0)), false},
        {KEL_C_64F, of(cd(2, 0)), false},
        {KEL_R_16F, of(h(2)), false},
        {KEL_R_16BF, of(bf(2.0f)), false},
        {KEL_R_32I, of(2), true},
        {KEL_R_8I, of(i8(2)), true},
        {KEL_R_4F_E2M1, std::vector<unsigned char>(8, 0x44), true},
        {KEL_R_6F_E2M3, fp6, true},
        {KEL_R_6F_E3M2, fp6, true},
    };
    const C five(5, 0), three(3, 0);
    for(const Source& s : sources)
        for(bool withAlpha : {false, true})
        {
            SCOPED_TRACE("source " + std::to_string(s.type) + (withAlpha ? ", alpha 3" : ""));
            customVector<C> dst = filled<C>(17);
            FdCapture       err(2);
            // m and ld of 1 with the flag true put all sixteen values in row 0, so alpha applies
            // to each of them.
            cast_mul<C, C>(dst, s.bytes.data(), s.type, false, &five, withAlpha ? &three : nullptr, true, 1, 1, 16,
                           true);
            EXPECT_EQ(err.text(), "");
            // With the flag set an int8 source gives 2 * 5 * 3 = 30 and a float source 2 * 3 = 6.
            // The flag takes away only the scale, never the alpha value.
            const double want = 2.0 * (s.scaled ? 5 : 1) * (withAlpha ? 3 : 1);
            for(size_t i = 0; i < 16; ++i)
                expect_complex(dst[i], C(Real<C>(want), 0));
            EXPECT_TRUE(same_bits(dst[16], sentinel<C>()));
        }
    // with the flag and an alpha vector the scale is never read
    const std::vector<float> two(4, 2.0f);
    customVector<C>          dst = filled<C>(4);
    // A per-row scale flag with a null pointer must do no harm here. The index flag is false and
    // ld is 1, so element e is in row e: element 0 takes the alpha value 3, and element 1 lies
    // beyond m = 1.
    cast_mul<C, C>(dst, two.data(), KEL_R_32F, true, nullptr, &three, false, 1, 1, 4, true);
    expect_complex(dst[0], C(6, 0));
    expect_complex(dst[1], C(2, 0)); // row 1 is beyond m
    // with the flag and no alpha the element is the converted source itself
    const float    nanF = std::bit_cast<float>(0x7FC00123u);
    const double   nanD = std::bit_cast<double>(0x7FF8000000000123ull);
    // The source has the precision of the block, so no conversion can change the NaN. With pinning
    // on, the payload 0x123 has to arrive intact, which fails if the element goes through a
    // product with one or a detour through another precision.
    const Real<C>  nan  = std::is_same_v<C, cf> ? Real<C>(nanF) : Real<C>(nanD);
    if constexpr(std::is_same_v<C, cf>)
        cast_mul<C, C>(dst, &nanF, KEL_R_32F, false, &five, nullptr, true, 1, 1, 1, true);
    else
        cast_mul<C, C>(dst, &nanD, KEL_R_64F, false, &five, nullptr, true, 1, 1, 1, true);
    expect_complex(dst[0], C(nan, 0), true);
}

TEST(HostUnitCblasComplexConversion, smoke_MxFlagForwardedOrCleared)
{
    {
        SCOPED_TRACE("single block");
        check_mx_flag<cf>();
    }
    {
        SCOPED_TRACE("double block");
        check_mx_flag<cd>();
    }
}

// Whole packs only; each value takes the scale of its own row.
template <typename C>
void check_packed(bool leaf)
{
    SCOPED_TRACE(leaf ? "leaf" : "dispatcher");
    // `tag` carries nothing but its type, since a generic lambda cannot be given a bare template
    // argument in the usual call. The count n is in values, not packs, on both paths.
    auto run = [&](auto tag, const void* src, bool vec, const C* s, bool transA, int64_t m, int64_t ld, size_t n,
                   customVector<C>& dst) {
        using P = decltype(tag);
        if(leaf)
            cast_mul<C, C, P>(dst, static_cast<const P*>(src), vec, s, nullptr, transA, m, ld, n, false);
        else
            cast_mul<C, C>(dst, src, code_of<P>, vec, s, nullptr, transA, m, ld, n, false);
    };
    const C one(1, 0);
    {
        // FP4: the low nibble first; 5 values convert as 2 packs
        const uint8_t   fp4[3] = {0x71, 0x08, 0x77};
        customVector<C> dst    = filled<C>(6);
        run(zelkovate_f4x2{}, fp4, false, &one, true, 1, 1, 5, dst);
        expect_complex(dst[0], C(0.5, 0));
        expect_complex(dst[1], C(6, 0));
        expect_complex(dst[2], C(-0.0, 0));
        expect_complex(dst[3], C(0, 0));
        EXPECT_TRUE(same_bits(dst[4], sentinel<C>())) << "partial pack";
        customVector<C> single = filled<C>(1);
        run(zelkovate_f4x2{}, fp4, false, &one, true, 1, 1, 1, single);
        EXPECT_TRUE(same_bits(single[0], sentinel<C>())) << "fewer values than one pack";
    }
    {
        // FP6: pack 0 starts with code 1, pack 1 holds code 0x3F as value 1,
        // straddling its first two bytes; 36 values convert 2 packs
        unsigned char buf[36] = {};
        // Value 1 of a pack takes bits 6 to 11: the two top bits of the first byte, 0xC0, and the
        // four low bits of the second, 0x0F. Byte 12 starts pack 1, so code 0x3F shows up as value
        // 16 + 1 = 17.
        buf[0]                = 0x01;
        buf[12]               = 0xC0;
        buf[13]               = 0x0F;
        for(int e3m2 = 0; e3m2 < 2; ++e3m2)
        {
            SCOPED_TRACE(e3m2 ? "E3M2" : "E2M3");
            customVector<C> dst = filled<C>(36);
            if(e3m2)
                run(zelkovate_bf6x16{}, buf, false, &one, true, 1, 1, 36, dst);
            else
                run(zelkovate_f6x16{}, buf, false, &one, true, 1, 1, 36, dst);
            for(size_t e = 0; e < 32; ++e)
            {
                SCOPED_TRACE("value " + std::to_string(e));
                // The same codes read differently: 1 is the smallest subnormal, 0.125 in E2M3 and
                // 0.0625 in E3M2, and 0x3F the most negative value, -7.5 and -28. This catches two
                // formats that are swapped although their bits unpack alike.
                const double v = e == 0 ? (e3m2 ? 0.0625 : 0.125) : e == 17 ? (e3m2 ? -28.0 : -7.5) : 0.0;
                expect_complex(dst[e], C(Real<C>(v), 0));
            }
            // 36 / 16 is 2 whole packs, or 32 values. The buffer does hold a third pack, so
            // converting one too many would write zeros here and not be missed.
            for(size_t e = 32; e < 36; ++e)
                EXPECT_TRUE(same_bits(dst[e], sentinel<C>())) << "partial pack, value " << e;
        }
    }
    {
        // FP4 code 2 is 1: rows follow the value's own index
        const uint8_t   fp4[4]    = {0x22, 0x22, 0x22, 0x22};
        // Four different primes, so that a scale taken from the pack's row instead of the value's
        // own shows: both values of a byte would then get the same factor.
        const C         scales[4] = {C(2, 0), C(3, 0), C(5, 0), C(7, 0)};
        customVector<C> dst       = filled<C>(8);
        run(zelkovate_f4x2{}, fp4, true, scales, true, 4, 4, 8, dst);
        const double byIndex[8] = {2, 3, 5, 7, 2, 3, 5, 7};
        for(size_t e = 0; e < 8; ++e)
            expect_complex(dst[e], C(Real<C>(byIndex[e]), 0));
        // ld 4 with the index flag false puts values 0 to 3 in row 0 and 4 to 7 in row 1, so only
        // the first two scales are used and m is 2.
        run(zelkovate_f4x2{}, fp4, true, scales, false, 2, 4, 8, dst);
        const double byColumn[8] = {2, 2, 2, 2, 3, 3, 3, 3};
        for(size_t e = 0; e < 8; ++e)
            expect_complex(dst[e], C(Real<C>(byColumn[e]), 0));
    }
    {
        // a full product with the scale: 0 * inf in the real part
        const uint8_t   fp4 = 0x22;
        const C         s(1, Real<C>(kInf));
        customVector<C> dst = filled<C>(2);
        run(zelkovate_f4x2{}, &fp4, false, &s, true, 1, 1, 2, dst);
        expect_complex(dst[0], C(Real<C>(kNaN), Real<C>(kInf)));
    }
    {
        // E3M2 code 0x1F is 28: times 1e38 overflows only in single precision
        unsigned char pack[12] = {0x1F};
        // double(1e38f) is exact in float, so it also passes for the single block. 28 * 1e38 is
        // 2.8e39, beyond the largest float of about 3.4e38 but ordinary in double.
        const C       s(Real<C>(std::is_same_v<C, cf> ? double(1e38f) : 1e38), 0);
        customVector<C> dst  = filled<C>(16);
        const double    want = std::is_same_v<C, cf> ? kInf : 28.0 * 1e38;
        run(zelkovate_bf6x16{}, pack, false, &s, true, 1, 1, 16, dst);
        expect_complex(dst[0], C(Real<C>(want), 0));
    }
}

TEST(HostUnitCblasComplexConversion, smoke_PackedSourcesConvertWholePacks)
{
    check_packed<cf>(true);
    check_packed<cf>(false);
    check_packed<cd>(true);
    check_packed<cd>(false);
}

// ---------------------------------------------------------------------------
// Dispatcher error lines: one line per failing call, destination unchanged

template <typename C>
void check_dispatch_errors()
{
    struct Case
    {
        // Selects the entry point under test. Level 2 takes the compute-input type as a template
        // argument, and the plain call ignores it, so for level 0 the tci column is only a filler.
        int         level; // 1, 2: rounding dispatchers; 0: plain
        kelDataType tia;
        kelDataType tci;
    };
    const kelDataType fp8[4] = {KEL_R_8F_E4M3, KEL_R_8F_E5M2, KEL_R_8F_E4M3_FNUZ, KEL_R_8F_E5M2_FNUZ};
    std::vector<Case> cases  = {
        {1, KEL_C_64F, KEL_R_8U},
        {1, KEL_C_64F, KEL_R_4F_E2M1},
        {1, KEL_C_64F, KEL_R_6F_E2M3},
        {1, KEL_C_64F, KEL_R_8F_UE8M0},
        {1, KEL_C_64F, KEL_C_16F},
        {1, KEL_C_64F, static_cast<kelDataType>(255)},
        {1, KEL_R_8U, KEL_R_32F}, // refused by the second level
        {1, KEL_R_32U, KEL_C_32F},
        {1, KEL_R_8F_UE8M0, KEL_R_16F},
        {1, KEL_R_4F_E2M1, KEL_R_8I}, // packed sources only take the plain path
        {1, KEL_R_6F_E2M3, KEL_C_64F},
        {1, KEL_R_6F_E3M2, KEL_R_32I},
        {2, KEL_R_8U, KEL_R_16BF},
        {0, KEL_R_8F_UE8M0, KEL_R_32F},
        {0, KEL_R_32U, KEL_R_32F},
        {0, KEL_C_16F, KEL_R_32F},
        {0, static_cast<kelDataType>(34), KEL_R_32F},
    };
    // Adds seven cases for each 8-bit float format: three with it as the compute-input type and
    // four with it as the source, spread over both rounding levels and the plain path.
    for(kelDataType t : fp8)
    {
        cases.push_back({1, KEL_C_64F, t}); // an 8-bit float compute-input type
        cases.push_back({1, KEL_R_32F, t});
        cases.push_back({2, KEL_R_64F, t});
        cases.push_back({1, t, KEL_R_32F}); // an 8-bit float source
        cases.push_back({1, t, KEL_C_32F});
        cases.push_back({2, t, KEL_R_8I});
        cases.push_back({0, t, KEL_R_32F});
    }
    // 128 zero bytes are enough for four elements of the widest type, so even a dispatcher that
    // wrongly accepted the source would read within the array.
    alignas(16) const unsigned char src[128] = {};
    const C                         one(1, 0);
    for(const Case& c : cases)
    {
        SCOPED_TRACE("level " + std::to_string(c.level) + ", source " + std::to_string(c.tia) + ", compute-input "
                     + std::to_string(c.tci));
        // Four markers for four requested elements: a refused call has to leave the whole
        // destination as it was.
        customVector<C> dst = filled<C>(4);
        FdCapture       err(2);
        if(c.level == 0)
            cast_mul<C, C>(dst, src, c.tia, false, &one, &one, true, 1, 1, 4, false);
        else if(c.level == 1)
            cast_mul_with_Tci<C, C>(dst, src, c.tia, false, &one, &one, true, 1, 1, c.tci, 4);
        else
            switch(c.tci)
            {
            // The type code has to be turned into a template argument by hand, so a new level 2
            // case needs a branch here as well; otherwise the default branch fails the test.
            case KEL_R_8F_E4M3: cast_mul_with_Tci<C, C, zelkovate_f8>(dst, src, c.tia, false, &one, &one, true, 1, 1, 4); break;
            case KEL_R_8F_E5M2: cast_mul_with_Tci<C, C, zelkovate_bf8>(dst, src, c.tia, false, &one, &one, true, 1, 1, 4); break;
            case KEL_R_8F_E4M3_FNUZ:
                cast_mul_with_Tci<C, C, zelkovate_f8_fnuz>(dst, src, c.tia, false, &one, &one, true, 1, 1, 4);
                break;
            case KEL_R_8F_E5M2_FNUZ:
                cast_mul_with_Tci<C, C, zelkovate_bf8_fnuz>(dst, src, c.tia, false, &one, &one, true, 1, 1, 4);
                break;
            case KEL_R_8I: cast_mul_with_Tci<C, C, i8>(dst, src, c.tia, false, &one, &one, true, 1, 1, 4); break;
            case KEL_R_16BF: cast_mul_with_Tci<C, C, bf>(dst, src, c.tia, false, &one, &one, true, 1, 1, 4); break;
            default: ADD_FAILURE() << "no second level in this table"; break;
            }
        // The comparison is with the whole text, so a second line is an error too, for example if
        // both dispatch levels reported the same failure.
        EXPECT_EQ(err.text(), c.level == 0 ? "Error type in cast_mul\n" : "Error type in cast_mul_with_Tci\n");
        for(size_t i = 0; i < 4; ++i)
            EXPECT_TRUE(same_bits(dst[i], sentinel<C>())) << "element " << i;
    }
}

TEST(HostUnitCblasComplexConversion, smoke_DispatchErrorLines)
{
    {
        SCOPED_TRACE("single block");
        check_dispatch_errors<cf>();
    }
    {
        SCOPED_TRACE("double block");
        check_dispatch_errors<cd>();
    }
}

// ---------------------------------------------------------------------------
// Conversion of C: no scale; a real C enters with imaginary part +0

TEST(HostUnitCblasComplexConversion, smoke_CConversion)
{
    struct Row
    {
        // One row drives both blocks. An empty `f` or `d` means that the conversion refuses the
        // type, and it also switches the expected stderr text.
        kelDataType       type;
        Src               src;
        std::optional<cf> f; // nullopt: "Error type in cast_mul"
        std::optional<cd> d;
        bool              pin; // no rounding on either side: a NaN keeps its bits
    };
    const float  nanF = std::bit_cast<float>(0x7FC00123u);
    const double nanD = std::bit_cast<double>(0x7FF8000000000123ull);
    const uint8_t fp4 = 0x22;
    // The same source can give different results in the two blocks: 16777217 is 16777216 as a
    // float and exact as a double, and (1e40, -1e-50) becomes (inf, -0) in single precision only.
    const std::vector<Row> rows = {
        {KEL_R_32F, sf(0.1f), cf(0.1f, 0), cd(double(0.1f), 0), true},
        {KEL_R_32F, sfb(kNegZeroF), cf(-0.0f, 0), cd(-0.0, 0), true},
        {KEL_R_32F, sf(nanF), cf(nanF, 0), cd(kNaN, 0), false},
        {KEL_R_64F, sd(0.1), cf(0.1f, 0), cd(0.1, 0), true},
        {KEL_R_64F, sd(1e39), cf(kInfF, 0), cd(1e39, 0), true},
        {KEL_R_64F, sd(nanD), cf(kNaNF, 0), cd(nanD, 0), false},
        {KEL_R_16F, sh(0x3C01), cf(1 + 0x1p-10f, 0), cd(1 + 0x1p-10, 0), true},
        {KEL_R_8I, s8(-128), cf(-128, 0), cd(-128, 0), true},
        {KEL_C_32F, scf(nanF, -kInfF), cf(nanF, -kInfF), cd(kNaN, -kInf), false},
        {KEL_C_32F, scf(1.5f, -0.0f), cf(1.5f, -0.0f), cd(1.5, -0.0), true},
        {KEL_C_64F, scd(0.1, 2), cf(0.1f, 2), cd(0.1, 2), true},
        {KEL_C_64F, scd(1e40, -1e-50), cf(kInfF, -0.0f), cd(1e40, -1e-50), true},
        {KEL_R_32I, si(16777217), cf(16777216, 0), cd(16777217, 0), true},
        {KEL_R_16BF, sbf(0xC3FA), cf(-500, 0), cd(-500, 0), true},
        {KEL_R_8F_E4M3, sf(0), {}, {}, true},
        {KEL_R_8F_E5M2, sf(0), {}, {}, true},
        {KEL_R_8F_E4M3_FNUZ, sf(0), {}, {}, true},
        {KEL_R_8F_E5M2_FNUZ, sf(0), {}, {}, true},
        {KEL_R_4F_E2M1, raw(fp4), {}, {}, true},
        {KEL_R_6F_E2M3, sf(0), {}, {}, true},
        {KEL_R_8F_UE8M0, sf(0), {}, {}, true},
        {KEL_R_32U, si(1), {}, {}, true},
        {KEL_C_16F, si(0x3C00), {}, {}, true},
    };
    for(const Row& row : rows)
    {
        SCOPED_TRACE("C type " + std::to_string(row.type));
        // Size 0 must convert nothing, yet an unsupported type still has to print its line: the
        // type is checked whatever the size.
        for(size_t size : {size_t(1), size_t(0)})
        {
            SCOPED_TRACE("size " + std::to_string(size));
            customVector<cf> f = filled<cf>(2);
            customVector<cd> d = filled<cd>(2);
            {
                FdCapture err(2);
                cast_mul<cf>(f, row.src.bytes, row.type, size);
                EXPECT_EQ(err.text(), row.f ? "" : "Error type in cast_mul\n") << "single";
            }
            {
                FdCapture err(2);
                cast_mul<cd>(d, row.src.bytes, row.type, size);
                EXPECT_EQ(err.text(), row.d ? "" : "Error type in cast_mul\n") << "double";
            }
            // A NaN keeps its bits only where source and destination have the same precision. So
            // the single block pins float and complex<float> sources even if the row says
            // otherwise, and the double block does the same below for double and complex<double>.
            if(size == 1 && row.f)
                expect_complex(f[0], *row.f, row.pin || row.type == KEL_R_32F || row.type == KEL_C_32F);
            else
                EXPECT_TRUE(same_bits(f[0], sentinel<cf>()));
            if(size == 1 && row.d)
                expect_complex(d[0], *row.d, row.pin || row.type == KEL_R_64F || row.type == KEL_C_64F);
            else
                EXPECT_TRUE(same_bits(d[0], sentinel<cd>()));
            EXPECT_TRUE(same_bits(f[1], sentinel<cf>()));
            EXPECT_TRUE(same_bits(d[1], sentinel<cd>()));
        }
    }
}

// ---------------------------------------------------------------------------
// Output conversion

struct SatRow
{
    // A bit mask that run time code tests with & F and & D. A row is limited to one precision when
    // its input or result exists only there, such as 2147483647.9, which float cannot hold.
    int         on; // 1: single-precision complex compute, 2: double, 3: both
    kelDataType typeD;
    cd          value;
    cd          scale;
    Src         expected;
};
// FD is F | D, so a row marked with it runs in both blocks.
constexpr int F = 1, D = 2, FD = 3;

Src b8(int v)
{
    // Negative numbers wrap to their byte, so b8(-128) is 0x80. The format codes such as 0xFE go
    // in as they are.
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

template <typename C>
void run_sat_row(const SatRow& row)
{
    customVector<C> src;
    src.initialize(1);
    src[0] = C(row.value); // the source of the single block is the value's nearest complex<float>
    // 32 bytes hold the largest element, a 16-byte complex<double>, with as many guard bytes
    // behind it.
    alignas(16) unsigned char out[32];
    std::memset(out, 0xA5, sizeof(out));
    FdCapture err(2);
    sat_cast_mul<C, C>(out, row.typeD, src, exact<C>(row.scale), 1);
    EXPECT_EQ(err.text(), "");
    // Only the bytes of the destination type are compared; the rest must still be 0xA5. A
    // conversion that wrote a wider type than asked for fails there.
    const size_t n = realDataTypeSize(row.typeD);
    EXPECT_EQ(hex_bytes(out, n), hex_bytes(row.expected.bytes, n));
    for(size_t i = n; i < sizeof(out); ++i)
        EXPECT_EQ(out[i], 0xA5) << "byte " << i << " past the element";
}

TEST(HostUnitCblasComplexOutput, smoke_OutputConversionTable)
{
    // First row: (3, 4) * (0, 1) is (-4, 3), of which a real destination keeps -4. For int8, 63.75
    // * 2 = 127.5 rounds to 128 and is then clamped to 127, whereas int32 truncates. The value
    // 1.0625 + 2^-40 lies just above a tie in E4M3 and gives 0x39; rounding through float would
    // lose that and give 0x38.
    const std::vector<SatRow> rows = {
        // real destinations take the real part of the scaled value
        {FD, KEL_R_32F, {3, 4}, {0, 1}, raw(-4.0f)},
        {FD, KEL_R_32F, {0.5, 7}, {1, 0}, raw(0.5f)},
        {FD, KEL_R_32F, {0.5, 7}, {1, -0.0}, raw(0.5f)},
        {FD, KEL_R_32F, {1, 3}, {0, -1}, raw(3.0f)},
        {D, KEL_R_32F, {0.1, 0}, {1, 0}, raw(0.1f)},
        {D, KEL_R_32F, {1e300, 0}, {1, 0}, raw(kInfF)},
        // the real part is formed in the compute precision
        {F, KEL_R_64F, {0.1, 0}, {3, 0}, raw(fb(0x3E99999Au))},
        {D, KEL_R_64F, {0.1, 0}, {3, 0}, raw(0.30000000000000004)},
        {F, KEL_R_64F, {0.1, 5}, {1, 0}, raw(double(0.1f))},
        {FD, KEL_R_16F, {70000, 0}, {1, 0}, b16(0x7C00)},
        {FD, KEL_R_16F, {65519, 0}, {1, 0}, b16(0x7BFF)},
        {D, KEL_R_16F, {1 + 0x1p-11 + 0x1p-40, 0}, {1, 0}, b16(0x3C01)}, // one rounding from double
        // int8: nearest with ties to even, then clamped
        {FD, KEL_R_8I, {63.75, 5}, {2, 0}, b8(127)},
        {FD, KEL_R_8I, {-200.4, 0}, {1, 0}, b8(-128)},
        {FD, KEL_R_8I, {2.5, 0}, {1, 0}, b8(2)},
        {FD, KEL_R_8I, {3.5, -9}, {1, 0}, b8(4)},
        {FD, KEL_R_8I, {-2.5, 0}, {1, 0}, b8(-2)},
        {FD, KEL_R_8I, {kInf, 0}, {1, 0}, b8(127)},
        {FD, KEL_R_8I, {-kInf, 0}, {1, 0}, b8(-128)},
        // int32: truncation; INT32_MIN where it does not fit
        {FD, KEL_R_32I, {2.9, 0}, {1, 0}, b32(2)},
        {FD, KEL_R_32I, {-2.9, 7}, {1, 0}, b32(-2)},
        {FD, KEL_R_32I, {1.5, 0}, {2, 0}, b32(3)},
        {FD, KEL_R_32I, {kNaN, 0}, {1, 0}, b32(INT32_MIN)},
        {FD, KEL_R_32I, {3e9, 0}, {1, 0}, b32(INT32_MIN)},
        {FD, KEL_R_32I, {-kInf, 0}, {1, 0}, b32(INT32_MIN)},
        {D, KEL_R_32I, {2147483647.9, 0}, {1, 0}, b32(INT32_MAX)},
        {D, KEL_R_32I, {-2147483648.9, 0}, {1, 0}, b32(INT32_MIN)},
        // bfloat16 from float; a double becomes a float first
        {FD, KEL_R_16BF, {1 + 0x1p-8, 0}, {1, 0}, b16(0x3F80)},
        {FD, KEL_R_16BF, {1 + 3 * 0x1p-8, 0}, {1, 0}, b16(0x3F82)},
        {D, KEL_R_16BF, {1 + 0x1p-8 + 0x1p-40, 0}, {1, 0}, b16(0x3F80)},
        // OCP 8-bit floats saturate
        {FD, KEL_R_8F_E4M3, {1000, 0}, {1, 0}, b8(0x7E)},
        {FD, KEL_R_8F_E4M3, {-1000, 3}, {1, 0}, b8(0xFE)},
        {D, KEL_R_8F_E4M3, {1.0625 + 0x1p-40, 0}, {1, 0}, b8(0x39)},
        {FD, KEL_R_8F_E5M2, {1e6, 0}, {1, 0}, b8(0x7B)},
        {FD, KEL_R_8F_E5M2, {kInf, 0}, {1, 0}, b8(0x7C)},
        // complex destinations keep both parts
        {FD, KEL_C_32F, {1.5, -2}, {2, 0}, raw(cf(3, -4))},
        {FD, KEL_C_32F, {kInf, kInf}, {0, 1}, raw(cf(-kInfF, kInfF))}, // the recovery
        {D, KEL_C_32F, {0.1, 1e40}, {1, 0}, raw(cf(0.1f, kInfF))},
        {D, KEL_C_32F, {-1e-50, 1}, {1, 0}, raw(cf(-0.0f, 1))},
        {F, KEL_C_64F, {0.1, -0.5}, {1, 0}, raw(cd(double(0.1f), -0.5))},
        {D, KEL_C_64F, {0.1, 1e300}, {1, 0}, raw(cd(0.1, 1e300))},
        {FD, KEL_C_64F, {1, 2}, {0, 1}, raw(cd(-2, 1))},
    };
    for(size_t r = 0; r < rows.size(); ++r)
    {
        const SatRow& row = rows[r];
        SCOPED_TRACE("row " + std::to_string(r) + ", D type " + std::to_string(row.typeD));
        if(row.on & F)
        {
            SCOPED_TRACE("single");
            run_sat_row<cf>(row);
        }
        if(row.on & D)
        {
            SCOPED_TRACE("double");
            run_sat_row<cd>(row);
        }
    }
}

// A scale of (1, 0) or (1, -0) skips the product, so a signalling NaN keeps
// its bits; any other scale is applied, a NaN part included, also in place.
template <typename C>
void check_scale_application()
{
    using R              = Real<C>;
    // The top fraction bit is clear in both patterns, which marks a signalling NaN. Arithmetic on
    // it would set that bit, so unchanged bits prove that no product was formed.
    const R           sn = std::is_same_v<C, cf> ? R(std::bit_cast<float>(0x7FA00001u))
                                                 : R(std::bit_cast<double>(0x7FF4000000000001ull));
    const kelDataType self = std::is_same_v<C, cf> ? KEL_C_32F : KEL_C_64F;
    const kelDataType real = std::is_same_v<C, cf> ? KEL_R_32F : KEL_R_64F;
    customVector<C>   src;
    src.initialize(2);
    // The NaN sits once in the real and once in the imaginary part, because even a multiplication
    // by one would carry it across to the other part.
    src[0] = C(sn, 5);
    src[1] = C(2, sn);
    for(const C& one : {C(1, 0), C(1, R(-0.0))})
    {
        SCOPED_TRACE("scale (1, " + std::to_string(one.imag()) + ")");
        C out[2];
        sat_cast_mul<C, C>(out, self, src, one, 2);
        EXPECT_TRUE(same_bits(out[0], src[0]));
        EXPECT_TRUE(same_bits(out[1], src[1]));
        R outR[2] = {};
        // The real destination has the precision of the compute type, so the real part must be a
        // plain copy here too. The NaN in the imaginary part of element 1 must not reach its 2.
        sat_cast_mul<C, C>(outR, real, src, one, 2);
        EXPECT_EQ(hex(bits(outR[0])), hex(bits(sn)));
        EXPECT_EQ(hex(bits(outR[1])), hex(bits(R(2))));
    }
    customVector<C> v;
    v.initialize(1);
    v[0] = C(3, 4);
    // Scales that are close to one or hold a NaN. Only an exact (1, 0), with either zero sign, may
    // skip the product, so a test with a tolerance, or one that looks at the real part alone,
    // would fail on 1e-30 or on 1 + 2^-20.
    const C applied[] = {C(0, 1), C(1, R(kNaN)), C(R(kNaN), 0), C(1, R(1e-30)), C(R(1 + 0x1p-20), 0)};
    for(const C& s : applied)
    {
        SCOPED_TRACE("scale (" + std::to_string(s.real()) + ", " + std::to_string(s.imag()) + ")");
        C out;
        sat_cast_mul<C, C>(&out, self, v, s, 1);
        // The expectation uses the same std::complex product as the rule asks for, so a NaN scale
        // gives NaN parts on both sides, and these match whatever their payload.
        const C want = C(3, 4) * s;
        expect_complex(out, want);
    }
    // in place: the destination is the buffer that the source wraps
    std::vector<C>  buf = {C(1, 2), C(-3, 0.5), C(0, 0), C(7, -1)};
    customVector<C> wrap;
    // The pointer overload makes the vector refer to `buf` without a copy. Source and destination
    // elements are equally large, so writing element i touches nothing that a later element still
    // needs.
    wrap.initialize(static_cast<const void*>(buf.data()));
    sat_cast_mul<C, C>(buf.data(), self, wrap, C(0, 2), buf.size());
    // Times (0, 2) a value (a, b) becomes (-2b, 2a): (7, -1) gives (2, 14). A real part stored
    // before the imaginary one is computed would show, as the latter needs the old value.
    const C want[] = {C(-4, 2), C(-1, -6), C(0, 0), C(2, 14)};
    for(size_t i = 0; i < buf.size(); ++i)
    {
        SCOPED_TRACE("in place, element " + std::to_string(i));
        expect_complex(buf[i], want[i]);
    }
}

TEST(HostUnitCblasComplexOutput, smoke_ScaleOneSkipsOtherScalesApply)
{
    {
        SCOPED_TRACE("single");
        check_scale_application<cf>();
    }
    {
        SCOPED_TRACE("double");
        check_scale_application<cd>();
    }
}

template <typename C>
void check_sat_errors()
{
    // Types the output conversion refuses. The two FNUZ formats are among them, although the plain
    // E4M3 and E5M2 are supported destinations in the table above.
    const kelDataType bad[] = {KEL_R_8U,       KEL_C_16F, KEL_R_4F_E2M1,      KEL_R_6F_E2M3,     KEL_R_6F_E3M2,
                               KEL_R_8F_UE8M0, KEL_R_32U, KEL_R_8F_E4M3_FNUZ, KEL_R_8F_E5M2_FNUZ};
    customVector<C>   src;
    src.initialize(4);
    for(size_t i = 0; i < 4; ++i)
        src[i] = C(Real<C>(i + 1), 1);
    for(kelDataType t : bad)
        for(size_t size : {size_t(4), size_t(0)})
        {
            SCOPED_TRACE("D type " + std::to_string(t) + ", size " + std::to_string(size));
            // 80 bytes cover four elements of 16 bytes with room to spare, so a type that was
            // accepted by mistake would be caught in the buffer.
            unsigned char out[80];
            std::memset(out, 0xA5, sizeof(out));
            FdCapture err(2);
            sat_cast_mul<C, C>(out, t, src, C(2, 0), size);
            // The line is expected for size 0 as well: the type is judged before any element is
            // looked at.
            EXPECT_EQ(err.text(), "Error type in sat_cast_mul\n");
            for(size_t i = 0; i < sizeof(out); ++i)
                ASSERT_EQ(out[i], 0xA5) << "byte " << i;
        }
    // a supported type with size 0: nothing written, nothing printed
    unsigned char out[16];
    std::memset(out, 0xA5, sizeof(out));
    FdCapture err(2);
    sat_cast_mul<C, C>(out, KEL_C_64F, src, C(2, 0), 0);
    sat_cast_mul<C, C>(out, KEL_R_8I, src, C(1, 0), 0);
    EXPECT_EQ(err.text(), "");
    for(unsigned char b : out)
        EXPECT_EQ(b, 0xA5);
}

TEST(HostUnitCblasComplexOutput, smoke_UnsupportedDestinationTypes)
{
    {
        SCOPED_TRACE("single");
        check_sat_errors<cf>();
    }
    {
        SCOPED_TRACE("double");
        check_sat_errors<cd>();
    }
}

// ---------------------------------------------------------------------------
// The drivers through the type-erased front

template <typename C>
constexpr kelDataType tc_of = std::is_same_v<C, cf> ? KEL_C_32F : KEL_C_64F;

void set_scalar(computeTypeInterface& ci, const cf& v)
{
    // Overloads on the value's type choose the member that matches the compute precision; the
    // front reads the one that belongs to `tc`.
    ci.cf = v;
}
void set_scalar(computeTypeInterface& ci, const cd& v)
{
    ci.cd = v;
}

struct Gemm : GemmCall
{
    // The base needs some compute type at construction. The tests replace it, through types<T>()
    // or by setting the codes directly, before they call run().
    Gemm()
        : GemmCall(KEL_C_32F)
    {
    }
    template <typename T>
    void types()
    {
        // Sets all six codes to the compute type. Call it first and then change single codes: a
        // later call would wipe out those changes.
        tiA = tiB = to = tc = tciA = tciB = tc_of<T>;
    }
    template <typename T>
    void scalars(const T& a, const T& b)
    {
        set_scalar(alpha, a);
        set_scalar(beta, b);
    }
};

template <typename C>
void reference_blas(pellumOperation_t ta, pellumOperation_t tb, int m, int n, int k, const C& alpha, const C* A,
                    int lda, const C* B, int ldb, const C& beta, C* Cm, int ldc)
{
    // Operands must already be converted, scaled and of type C, and leading dimensions must fit in
    // int. The scalars go by address, as CBLAS wants for complex types, and the result replaces
    // Cm.
    if constexpr(std::is_same_v<C, cf>)
        cblas_cgemm(CblasColMajor, KELOperationToCBLASTanspose(ta), KELOperationToCBLASTanspose(tb), m, n, k, &alpha,
                    A, lda, B, ldb, &beta, Cm, ldc);
    else
        cblas_zgemm(CblasColMajor, KELOperationToCBLASTanspose(ta), KELOperationToCBLASTanspose(tb), m, n, k, &alpha,
                    A, lda, B, ldb, &beta, Cm, ldc);
}

const pellumOperation_t kOps[] = {PELLUM_OP_N, PELLUM_OP_T, PELLUM_OP_C};

// Gaussian integers small enough that every sum is exact in any order, so
// the driver must give the triple loop's values whatever OpenBLAS does.
template <typename C>
void check_exact_products()
{
    for(pellumOperation_t ta : kOps)
        for(pellumOperation_t tb : kOps)
        {
            SCOPED_TRACE("transA " + std::to_string(ta) + ", transB " + std::to_string(tb));
            // Three different extents, and below leading dimensions that exceed the stored rows by
            // one or two. A swapped extent or an ignored leading dimension then reads wrong
            // elements. A transposed operand is stored as k by m, or n by k, hence the choices by
            // operation.
            const int      m = 3, n = 2, k = 4;
            const int      lda = (ta == PELLUM_OP_N ? m : k) + 1, ldb = (tb == PELLUM_OP_N ? k : n) + 2, ldc = m + 2;
            std::vector<C> A(size_t(lda) * (ta == PELLUM_OP_N ? k : m)), B(size_t(ldb) * (tb == PELLUM_OP_N ? n : k));
            std::vector<C> Cm(size_t(ldc) * n);
            // Parts stay within 5 and 3 for A, 3 and 4 for B. A product part is at most 27, a sum
            // of four 108, times alpha 324, and beta C adds at most 5: far below 2^24, up to which
            // float holds each whole number.
            for(size_t e = 0; e < A.size(); ++e)
                A[e] = C(Real<C>(int(e * 7 % 11) - 5), Real<C>(int(e * 5 % 7) - 3));
            for(size_t e = 0; e < B.size(); ++e)
                B[e] = C(Real<C>(int(e * 3 % 7) - 3), Real<C>(int(e * 5 % 9) - 4));
            for(size_t e = 0; e < Cm.size(); ++e)
                Cm[e] = C(Real<C>(int(e % 5) - 2), Real<C>(int(e % 3) - 1));
            const C alpha(2, -1), beta(1, 3), one(1, 0);
            // Reads op(A) at (i, l) from column-major storage. Transposing swaps the indices, and
            // only the conjugate operation flips the imaginary sign, so all nine pairs use the
            // same triple loop.
            auto    opA = [&](int i, int l) {
                if(ta == PELLUM_OP_N)
                    return A[i + size_t(l) * lda];
                const C a = A[l + size_t(i) * lda];
                return ta == PELLUM_OP_C ? std::conj(a) : a;
            };
            auto opB = [&](int l, int j) {
                if(tb == PELLUM_OP_N)
                    return B[l + size_t(j) * ldb];
                const C b = B[j + size_t(l) * ldb];
                return tb == PELLUM_OP_C ? std::conj(b) : b;
            };
            // Starts as a copy of C, so the rows between m and ldc keep their old values and can
            // be checked as padding.
            std::vector<C> want = Cm;
            for(int j = 0; j < n; ++j)
                for(int i = 0; i < m; ++i)
                {
                    C sum(0, 0);
                    for(int l = 0; l < k; ++l)
                        sum += opA(i, l) * opB(l, j);
                    want[i + size_t(j) * ldc] = alpha * sum + beta * Cm[i + size_t(j) * ldc];
                }
            Gemm g;
            g.types<C>();
            g.transA = ta, g.transB = tb, g.m = m, g.n = n, g.k = k;
            g.A = A.data(), g.lda = lda, g.B = B.data(), g.ldb = ldb, g.C = Cm.data(), g.ldc = ldc;
            g.scaleA = g.scaleB = g.scaleD = &one;
            g.scalars(alpha, beta);
            FdCapture err(2);
            g.run();
            EXPECT_EQ(err.text(), "");
            for(size_t e = 0; e < Cm.size(); ++e)
            {
                // Inside the matrix the comparison is by value, because the sign of a zero sum may
                // depend on the order of the additions. Padding takes part in no sum and has to
                // keep its bits.
                if(e % ldc < size_t(m))
                {
                    EXPECT_EQ(Cm[e], want[e]) << "element " << e;
                }
                else
                {
                    EXPECT_TRUE(same_bits(Cm[e], want[e])) << "padding element " << e;
                }
            }
        }
}

TEST(HostUnitCblasComplexDriver, smoke_ExactProductsForEveryOperation)
{
    {
        SCOPED_TRACE("single");
        check_exact_products<cf>();
    }
    {
        SCOPED_TRACE("double");
        check_exact_products<cd>();
    }
}

template <typename T>
std::vector<T> random_complex(size_t n, uint32_t seed)
{
    std::mt19937                           gen(seed);
    // Magnitudes from 0.25 to 1 keep the products free of zeros, infinities and NaNs, so results
    // can be compared by bits, while the random fractions make practically each product round.
    std::uniform_real_distribution<double> dist(0.25, 1.0);
    std::bernoulli_distribution            sign(0.5);
    std::vector<T>                         v(n);
    for(T& x : v)
    {
        const double re = sign(gen) ? dist(gen) : -dist(gen), im = sign(gen) ? dist(gen) : -dist(gen);
        x = T(typename T::value_type(re), typename T::value_type(im));
    }
    return v;
}

// Element e of an operand scaled by the row rule, then by the alpha value.
template <typename C>
C scaled(const C& x, size_t e, bool byIndex, int64_t rows, int64_t ld, const C* scale, bool vec, const C* alpha)
{
    // For a column-major operand, index % ld is the position within a column and index / ld the
    // column. The caller sets byIndex according to which of them is the row or column that the
    // scale belongs to.
    const size_t row = byIndex ? e % size_t(ld) : e / size_t(ld);
    const C      one(1, 0);
    const C      s = !scale ? one : !vec ? scale[0] : row < size_t(rows) ? scale[row] : one;
    // Two products in this order, each rounded. Multiplying scale and alpha first would round
    // differently and break the bit comparison.
    C            y = x * s;
    if(alpha)
        y = y * (row < size_t(rows) ? alpha[row] : one);
    return y;
}

struct DriverCase
{
    const char*       what;
    pellumOperation_t ta, tb;
    kelDataType       to;        // the C type: the compute type or another one
    cd                scaleD;    // the front's D scale
    bool              nullScaleD;
    bool              vectors;   // per-row A scale, alpha vector, per-column B scale
    bool              nullScales;
};

// The driver against OpenBLAS called directly on operands converted by the
// rules (scale, then alpha, each a complex product), C taken in place or
// converted, and the output conversion applied elementwise: bit for bit.
template <typename C, typename TO>
void check_against_blas(const DriverCase& c)
{
    SCOPED_TRACE(c.what);
    // The three extents differ, so a loop over the wrong one cannot pass by luck. The leading
    // dimensions add padding of different widths.
    const int     m     = 13, n = 9, k = 17;
    const bool    notTA = c.ta == PELLUM_OP_N, notTB = c.tb == PELLUM_OP_N;
    const int64_t lda = (notTA ? m : k) + 2, ldb = (notTB ? k : n) + 1, ldc = m + 3;
    // Stored columns times leading dimension, padding included. The conversions run over whole
    // buffers, so the padding needs valid numbers as well.
    const size_t  sizeA = size_t(notTA ? k : m) * lda, sizeB = size_t(notTB ? n : k) * ldb, sizeC = size_t(n) * ldc;
    const std::vector<C> A = random_complex<C>(sizeA, 1), B = random_complex<C>(sizeB, 2);
    const std::vector<C> sA = random_complex<C>(m, 3), sB = random_complex<C>(n, 4), av = random_complex<C>(m, 5);
    const std::vector<C> scalarA = random_complex<C>(1, 6), scalarB = random_complex<C>(1, 7);
    std::vector<TO>      Cin;
    // A real C takes the real part of the random values. TO must be the type that c.to stands for,
    // as the driver gets the buffer only as a pointer and that code.
    if constexpr(std::is_arithmetic_v<TO>)
        for(const C& x : random_complex<C>(sizeC, 8))
            Cin.push_back(TO(x.real()));
    else
        for(const C& x : random_complex<C>(sizeC, 8))
            Cin.push_back(TO(x));
    const C alpha(0.75, -0.5), beta(-0.25, 1.5), sD = exact<C>(c.scaleD);

    // what the driver must compute
    const C*       scA = c.nullScales ? nullptr : c.vectors ? sA.data() : scalarA.data();
    const C*       scB = c.nullScales ? nullptr : c.vectors ? sB.data() : scalarB.data();
    const C*       alv = c.vectors ? av.data() : nullptr;
    std::vector<C> At(sizeA), Bt(sizeB), Ct(sizeC);
    // Row i of op(A) is the position within a column if A is not transposed and the column
    // otherwise, so the index flag is notTA.
    for(size_t e = 0; e < sizeA; ++e)
        At[e] = scaled(A[e], e, notTA, m, lda, scA, c.vectors, alv);
    // The B scale belongs to the columns of op(B), which makes the flag the opposite: with B not
    // transposed, column j is index / ldb. There are n of them, and B takes no alpha values.
    for(size_t e = 0; e < sizeB; ++e)
        Bt[e] = scaled(B[e], e, !notTB, n, ldb, scB, c.vectors, static_cast<const C*>(nullptr));
    for(size_t e = 0; e < sizeC; ++e)
    {
        if constexpr(std::is_arithmetic_v<TO>)
            Ct[e] = C(Real<C>(Cin[e]), 0);
        else
            Ct[e] = C(Cin[e]);
    }
    // Runs on the converted copies with the arguments the driver should pass on. As the same
    // library does the arithmetic on both sides, a difference points to the conversions or the
    // arguments and not to the BLAS kernel.
    reference_blas<C>(c.ta, c.tb, m, n, k, alpha, At.data(), int(lda), Bt.data(), int(ldb), beta, Ct.data(),
                      int(ldc));
    // -0 == 0, so (1, -0) counts as one too. The case with a null scale lists (1, 0) in the table
    // and thereby also expects no product.
    const bool     scaleIsOne = sD.real() == 1 && sD.imag() == 0;
    std::vector<TO> want(sizeC);
    for(size_t e = 0; e < sizeC; ++e)
    {
        // Applied to the full buffer: the expected output conversion scales the padding rows as
        // well, they are only left out of the matrix product.
        const C v = scaleIsOne ? Ct[e] : Ct[e] * sD;
        if constexpr(std::is_arithmetic_v<TO>)
            want[e] = TO(v.real());
        else
            want[e] = TO(v);
    }

    // The driver gets the unconverted operands and Cin, which it overwrites; `want` was computed
    // above for that reason.
    Gemm g;
    g.types<C>();
    g.to = c.to, g.transA = c.ta, g.transB = c.tb, g.m = m, g.n = n, g.k = k;
    g.A = A.data(), g.lda = lda, g.B = B.data(), g.ldb = ldb, g.C = Cin.data(), g.ldc = ldc;
    g.scaleA = scA, g.scaleB = scB, g.alphaVec = alv, g.vecA = g.vecB = c.vectors;
    g.scaleD = c.nullScaleD ? nullptr : &sD;
    g.scalars(alpha, beta);
    FdCapture err(2);
    g.run();
    EXPECT_EQ(err.text(), "");
    int reported = 0;
    // Padding is compared along with the result, and the message marks such elements. Five reports
    // are enough to show a pattern without flooding the log.
    for(size_t e = 0; e < sizeC && reported < 5; ++e)
    {
        bool same;
        if constexpr(std::is_arithmetic_v<TO>)
            same = bits(Cin[e]) == bits(want[e]);
        else
            same = same_bits(Cin[e], want[e]);
        if(!same)
        {
            ++reported;
            ADD_FAILURE() << "element " << e << (e % ldc >= size_t(m) ? " (padding)" : "") << ": " << Cin[e]
                          << " against " << want[e];
        }
    }
}

template <typename C, typename Other>
void check_driver_block()
{
    using R               = Real<C>;
    const kelDataType own = tc_of<C>, other = tc_of<Other>;
    const kelDataType real = std::is_same_v<C, cf> ? KEL_R_32F : KEL_R_64F;
    // The cases vary two things together: operations and the D scale. No pair of operations is
    // tied to one kind of scale, and the last two drop first the vectors and then the scales
    // altogether.
    const DriverCase  inPlace[] = {
        {"in place, scaleD (1, 0)", PELLUM_OP_N, PELLUM_OP_N, own, {1, 0}, false, true, false},
        {"in place, scaleD (1, -0)", PELLUM_OP_T, PELLUM_OP_C, own, {1, -0.0}, false, true, false},
        {"in place, null scaleD", PELLUM_OP_C, PELLUM_OP_T, own, {1, 0}, true, true, false},
        {"in place, scaleD (0, 1)", PELLUM_OP_N, PELLUM_OP_T, own, {0, 1}, false, true, false},
        {"in place, scaleD (0.5, 0.25)", PELLUM_OP_C, PELLUM_OP_N, own, {0.5, 0.25}, false, true, false},
        {"in place, single scales, no alpha vector", PELLUM_OP_T, PELLUM_OP_T, own, {1, 0}, false, false, false},
        {"in place, null scales", PELLUM_OP_N, PELLUM_OP_C, own, {1, 0}, false, false, true},
    };
    for(const DriverCase& c : inPlace)
        check_against_blas<C, C>(c);
    // With C of another type the driver must convert it on the way in and out, so the template
    // argument of check_against_blas() has to change together with the code: `other` with Other,
    // `real` with R.
    const DriverCase otherC[] = {
        {"other complex C, scaleD (1, 0)", PELLUM_OP_N, PELLUM_OP_N, other, {1, 0}, false, true, false},
        {"other complex C, scaleD (0.5, 0.25)", PELLUM_OP_C, PELLUM_OP_T, other, {0.5, 0.25}, false, true, false},
    };
    for(const DriverCase& c : otherC)
        check_against_blas<C, Other>(c);
    const DriverCase realC[] = {
        {"real C, scaleD (1, 0)", PELLUM_OP_T, PELLUM_OP_N, real, {1, 0}, false, true, false},
        {"real C, scaleD (0.5, 0.25)", PELLUM_OP_N, PELLUM_OP_C, real, {0.5, 0.25}, false, false, false},
    };
    for(const DriverCase& c : realC)
        check_against_blas<C, R>(c);
}

TEST(HostUnitCblasComplexDriver, smoke_MatchesOpenBlasOnConvertedOperands)
{
    {
        SCOPED_TRACE("single");
        check_driver_block<cf, cd>();
    }
    {
        SCOPED_TRACE("double");
        check_driver_block<cd, cf>();
    }
}

// An element of `type` holding `v` (its real part for a real type).
Src element(kelDataType type, const cd& v)
{
    // Returns the value by its bytes, so callers must keep the object alive while a pointer into
    // it is in use. Types outside the switch fail the test, as the returned element is then empty.
    switch(type)
    {
    case KEL_R_32F: return sf(float(v.real()));
    case KEL_R_64F: return sd(v.real());
    case KEL_C_32F: return scf(float(v.real()), float(v.imag()));
    case KEL_C_64F: return scd(v.real(), v.imag());
    case KEL_R_16BF: return raw(bf(float(v.real())));
    case KEL_R_32I: return si(int(v.real()));
    case KEL_R_8I: return s8(int(v.real()));
    default: break;
    }
    ADD_FAILURE() << "no element of type " << type;
    return {};
}

// Which conversion the driver picks: rounding only when the source is wider
// than the compute-input type, the 32-bit integer one counting as double.
// D = op(A) * 1 for one element, so D is the converted A (or B). The other
// operand has scale 1 and the opposite MX flag, so a flag handed to the
// wrong operand's conversion shows.
TEST(HostUnitCblasComplexDriver, smoke_RoundingOnlyForWiderSources)
{
    struct Case
    {
        const char* what;
        kelDataType tc;
        // Says which operand is under test. The same rule has to hold for A and B, which go
        // through conversions of their own.
        bool        onB;
        kelDataType ti, tci;
        cd          value, scale;
        bool        mx;
        cd          want;
    };
    // The path follows from sizes in bytes: complex<double> is 16 against 8 for complex<float>, so
    // it is rounded, while double has the same 8 and stays plain. bfloat16 and half are both 2, so
    // 65536 arrives whole although half would make it infinite. With int32 counted as 8,
    // complex<float> keeps (2.5, 7).
    const Case cases[] = {
        {"complex<double> through complex<float>: rounded, scaled whatever the MX flag", KEL_C_32F, false, KEL_C_64F,
         KEL_C_32F, {1 + 0x1p-30, 3}, {2, 0}, true, {2, 6}},
        {"double with complex<float> compute-input, 8 bytes each: plain, MX scale skipped", KEL_C_32F, false,
         KEL_R_64F, KEL_C_32F, {2.5, 0}, {2, 0}, true, {2.5, 0}},
        {"double with complex<float> compute-input, no MX flag", KEL_C_32F, false, KEL_R_64F, KEL_C_32F, {2.5, 0},
         {2, 0}, false, {5, 0}},
        {"int32 compute-input counts as double: complex<double> rounded through double", KEL_C_64F, false, KEL_C_64F,
         KEL_R_32I, {2.5, 7}, {1, 0}, false, {2.5, 0}},
        {"int32 compute-input counts as double: complex<float> takes the plain path", KEL_C_32F, false, KEL_C_32F,
         KEL_R_32I, {2.5, 7}, {1, 0}, false, {2.5, 7}},
        {"complex<double> through half", KEL_C_64F, false, KEL_C_64F, KEL_R_16F, {0.1, 5}, {1, 0}, false,
         {0.0999755859375, 0}},
        {"int32 through int8", KEL_C_64F, false, KEL_R_32I, KEL_R_8I, {1000, 0}, {1, 0}, false, {-24, 0}},
        {"double through float", KEL_C_64F, false, KEL_R_64F, KEL_R_32F, {0.1, 0}, {1, 0}, false,
         {0.100000001490116119384765625, 0}},
        {"bfloat16 with half compute-input: plain", KEL_C_32F, false, KEL_R_16BF, KEL_R_16F, {65536, 0}, {1, 0}, false,
         {65536, 0}},
        {"B: complex<double> through complex<float>", KEL_C_64F, true, KEL_C_64F, KEL_C_32F, {1 + 0x1p-30, -3},
         {1, 0}, false, {1, -3}},
        {"B: double through bfloat16", KEL_C_32F, true, KEL_R_64F, KEL_R_16BF, {257, 0}, {1, 0}, false, {256, 0}},
        {"B: complex<double> plain with its MX flag: its scale skipped", KEL_C_64F, true, KEL_C_64F, KEL_C_64F,
         {2.5, -1}, {2, 0}, true, {2.5, -1}},
        {"B: complex<double> plain without its MX flag: scaled", KEL_C_64F, true, KEL_C_64F, KEL_C_64F, {2.5, -1},
         {2, 0}, false, {5, -2}},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // x, one and sc live until the end of the loop body because the call below keeps pointers
        // to their bytes.
        const Src x   = element(c.ti, c.value);
        const Src one = element(c.tc, {1, 0});
        const Src sc  = element(c.tc, c.scale);
        // Both result types exist and tc picks the one handed over, as the compute type is a run
        // time value in this table.
        cd        Cd(0, 0);
        cf        Cf(0, 0);
        Gemm      g;
        // The compute type goes everywhere first; the branch below then overrides source and
        // compute-input type of the operand under test alone.
        g.tc = g.to = g.tiA = g.tiB = g.tciA = g.tciB = c.tc;
        g.C = c.tc == KEL_C_32F ? static_cast<void*>(&Cf) : static_cast<void*>(&Cd);
        if(c.onB)
        {
            // The operand under test takes its own flag, the other one the opposite. For the plain
            // double A with the flag set, a swap would apply the scale and give 5 in place of 2.5.
            g.B = x.bytes, g.tiB = c.ti, g.tciB = c.tci, g.mxB = c.mx, g.scaleB = sc.bytes;
            g.A = one.bytes, g.scaleA = one.bytes, g.mxA = !c.mx;
        }
        else
        {
            g.A = x.bytes, g.tiA = c.ti, g.tciA = c.tci, g.mxA = c.mx, g.scaleA = sc.bytes;
            g.B = one.bytes, g.scaleB = one.bytes, g.mxB = !c.mx;
        }
        g.scaleD = one.bytes;
        if(c.tc == KEL_C_32F)
            g.scalars(cf(1, 0), cf(0, 0));
        else
            g.scalars(cd(1, 0), cd(0, 0));
        FdCapture err(2);
        g.run();
        EXPECT_EQ(err.text(), "");
        if(c.tc == KEL_C_32F)
            expect_complex(Cf, exact<cf>(c.want));
        else
            expect_complex(Cd, c.want);
    }
}

// Unconvertible types: each conversion that meets one writes its line; an
// operand it could not convert counts as zero, a C it could not read counts
// as zero, and a D it cannot write leaves C as it was.
template <typename C>
void check_driver_errors()
{
    struct Case
    {
        const char* what;
        kelDataType tiA, tciA, tiB, tciB, to;
        // The complete text expected on stderr, so the order and number of the lines are checked
        // as well.
        const char* lines;
    };
    const kelDataType own = tc_of<C>;
    // The first two rows fail on the two different paths, plain and rounding, and each path prints
    // its own line. The last two repeat this for B, starting with the rounding path.
    const Case        cases[] = {
        {"8-bit float A, plain path", KEL_R_8F_E4M3, own, own, own, own, "Error type in cast_mul\n"},
        {"8-bit float compute-input for A", own, KEL_R_8F_E5M2, own, own, own, "Error type in cast_mul_with_Tci\n"},
        {"FNUZ compute-input for B", own, own, own, KEL_R_8F_E4M3_FNUZ, own, "Error type in cast_mul_with_Tci\n"},
        {"unsigned B", own, own, KEL_R_32U, own, own, "Error type in cast_mul\n"},
    };
    const C two(2, 0), one(1, 0), alpha(1, 0), beta(3, 0);
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // 16 bytes hold either compute type. The value is stored in the compute type whatever code
        // the row gives, so the operand that is fine converts to 2.
        alignas(16) unsigned char a[16] = {}, b[16] = {};
        std::memcpy(a, &two, sizeof(two));
        std::memcpy(b, &two, sizeof(two));
        C    Cm(2, 1);
        Gemm g;
        g.types<C>();
        g.tiA = c.tiA, g.tciA = c.tciA, g.tiB = c.tiB, g.tciB = c.tciB, g.to = c.to;
        g.A = a, g.B = b, g.C = &Cm, g.scaleA = g.scaleB = g.scaleD = &one;
        g.scalars(alpha, beta);
        FdCapture err(2);
        g.run();
        EXPECT_EQ(err.text(), c.lines);
        // 3 * (2, 1) is (6, 3). If the refused operand had been taken as the 2 in its buffer, the
        // product 4 would be added to the real part and give 10.
        expect_complex(Cm, C(6, 3)); // beta C: the product is zero
    }
    for(kelDataType to : {KEL_R_8U, KEL_R_8F_E4M3_FNUZ, KEL_R_8F_E5M2_FNUZ, KEL_R_6F_E2M3})
    {
        SCOPED_TRACE("D type " + std::to_string(to));
        // Four distinct bytes stand in for C. With beta 3 a C that was read and written back would
        // change, so equal bytes show that the output step gave up before writing.
        uint8_t Cm[4] = {0x11, 0x22, 0x33, 0x44};
        Gemm    g;
        g.types<C>();
        g.to = to, g.A = &two, g.B = &two, g.C = Cm, g.scaleA = g.scaleB = g.scaleD = &one;
        g.scalars(alpha, beta);
        FdCapture err(2);
        g.run();
        // Two lines in this order: C is refused when it is read and once more when the result
        // should be written. The calculation in between still runs.
        EXPECT_EQ(err.text(), "Error type in cast_mul\nError type in sat_cast_mul\n");
        EXPECT_EQ(hex_bytes(Cm, 4), "11223344");
    }
    {
        // an OCP E4M3 C is read as zero, D is written: 3 * 5 is 15, code 0x57
        const C      three(3, 0), five(5, 0);
        zelkovate_f8 Cm[2];
        // 0x38 is 1 in E4M3. Read as such, C would add beta * 1 = 3 and the result would be 18;
        // the wanted 15 shows that C counted as zero. Cm[1] guards the byte behind it.
        Cm[0].__x = Cm[1].__x = 0x38;
        Gemm g;
        g.types<C>();
        g.to = KEL_R_8F_E4M3, g.A = &three, g.B = &five, g.C = Cm, g.scaleA = g.scaleB = g.scaleD = &one;
        g.scalars(alpha, beta);
        FdCapture err(2);
        g.run();
        EXPECT_EQ(err.text(), "Error type in cast_mul\n");
        EXPECT_EQ(hex(Cm[0].__x), "0x57");
        EXPECT_EQ(hex(Cm[1].__x), "0x38") << "past C";
    }
    // For these three codes the call does not print a line but throws, so the case is kept apart
    // from the tables above.
    for(int which = 0; which < 3; ++which)
    {
        SCOPED_TRACE(which == 0 ? "A" : which == 1 ? "compute-input A" : "compute-input B");
        C    Cm(2, 1);
        Gemm g;
        g.types<C>();
        g.A = &two, g.B = &two, g.C = &Cm, g.scaleA = g.scaleB = g.scaleD = &one;
        (which == 0 ? g.tiA : which == 1 ? g.tciA : g.tciB) = KEL_R_8F_UE8M0;
        g.scalars(alpha, beta);
        FdCapture err(2);
        try
        {
            g.run();
            ADD_FAILURE() << "no exception";
        }
        catch(const std::out_of_range& e)
        {
            EXPECT_STREQ(e.what(), "map::at");
        }
        EXPECT_EQ(err.text(), "");
        // The exception must come before anything is written: C still has its own bits, not beta *
        // C.
        EXPECT_TRUE(same_bits(Cm, C(2, 1)));
    }
}

TEST(HostUnitCblasComplexDriver, smoke_UnconvertibleTypesReportAndLeaveC)
{
    {
        SCOPED_TRACE("single");
        check_driver_errors<cf>();
    }
    {
        SCOPED_TRACE("double");
        check_driver_errors<cd>();
    }
}

TEST(HostUnitCblasComplexDriver, smoke_FrontStillRefusesOtherComputeTypes)
{
    for(kelDataType tc : {KEL_R_8I, KEL_R_16BF, KEL_C_16F, KEL_C_32I})
    {
        SCOPED_TRACE("compute type " + std::to_string(tc));
        const cd A(1, 0), B(1, 0), one(1, 0);
        cd       Cm(-4, 2);
        Gemm     g;
        // The call is valid for cd up to here, and only `tc` is then replaced. So the refusal can
        // be put down to the compute type and to nothing else.
        g.types<cd>();
        g.tc = tc, g.A = &A, g.B = &B, g.C = &Cm, g.scaleA = g.scaleB = g.scaleD = &one;
        g.scalars(one, one);
        FdCapture err(2);
        g.run();
        EXPECT_EQ(err.text(), "Error type in cblas_gemm\n");
        // Alpha, beta and the scales are all one, so a call that went ahead would change C from
        // (-4, 2) to (-3, 2).
        EXPECT_TRUE(same_bits(Cm, cd(-4, 2)));
    }
}

// Every variant has zero-sized buffers, so nothing needs to be allocated
// for the check to fire; C holds markers that must survive.
template <typename C>
void check_extents_refused()
{
    // 2^31, the first value that a 32-bit BLAS integer cannot hold.
    const int64_t big = int64_t(INT32_MAX) + 1;
    struct Case
    {
        const char*       what;
        pellumOperation_t ta, tb;
        int64_t           m, n, k, lda, ldb, ldc;
    };
    // One extent or leading dimension is too large in each row, paired with a zero that empties
    // the operand it belongs to. With lda 2^31, k is 0 and A has no columns; with k 2^31, m and n
    // are 0 and A is conjugate transposed, so neither A nor B has a column.
    const Case cases[] = {
        {"lda", PELLUM_OP_N, PELLUM_OP_N, 1, 1, 0, big, 1, 1},
        {"ldb", PELLUM_OP_N, PELLUM_OP_T, 1, 1, 0, 1, big, 1},
        {"ldc", PELLUM_OP_N, PELLUM_OP_N, 1, 0, 1, 1, 1, big},
        {"m", PELLUM_OP_N, PELLUM_OP_N, big, 0, 0, 1, 1, 1},
        {"n", PELLUM_OP_N, PELLUM_OP_T, 1, big, 0, 1, 1, 1},
        {"k", PELLUM_OP_C, PELLUM_OP_N, 0, 0, big, 1, 1, 1},
    };
    const C A[4] = {}, B[4] = {}, one(1, 0);
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<C> Cm(4, sentinel<C>());
        Gemm           g;
        g.types<C>();
        g.transA = c.ta, g.transB = c.tb, g.m = c.m, g.n = c.n, g.k = c.k;
        g.A = A, g.lda = c.lda, g.B = B, g.ldb = c.ldb, g.C = Cm.data(), g.ldc = c.ldc;
        g.scaleA = g.scaleB = g.scaleD = &one;
        // Beta 0 would clear C in a call that went ahead, and the markers would be gone.
        g.scalars(one, C(0, 0));
        try
        {
            g.run();
            ADD_FAILURE() << "no exception";
        }
        catch(const std::invalid_argument& e)
        {
            // The message has to contain the refused number, so that a caller can see which value
            // was too large. Its other wording is left open.
            EXPECT_NE(std::string(e.what()).find("2147483648"), std::string::npos) << e.what();
        }
        for(const C& x : Cm)
            EXPECT_TRUE(same_bits(x, sentinel<C>()));
    }
}

TEST(HostUnitCblasComplexDriver, smoke_ExtentsBeyondInt32Refused)
{
    {
        SCOPED_TRACE("single");
        check_extents_refused<cf>();
    }
    {
        SCOPED_TRACE("double");
        check_extents_refused<cd>();
    }
}
} // namespace
