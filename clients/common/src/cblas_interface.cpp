// The reference GEMM driver, the small-matrix product, the conversion of C,
// the output conversion and the first level of the compute-input dispatch.
// The leaves and the per-source dispatchers are instantiated in the
// cblas_leaves sources.
#include "cblas_interface.hpp"

#include "cblas_buffers.hpp"
#include "cblas_pool.hpp"
#include "cblas_tiles.hpp"
#include "cblas_types.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

using zelkovate_cblas::report;

// The count is in bytes, not elements, so a range handed to a thread may end inside an element.
// That does no harm, because every byte gets the same value and an all-zero pattern is zero in the
// float, double and complex buffers the driver passes. A count of 0 writes nothing.
void zelkovate_cblas::fill_zeros(void* p, size_t bytes)
{
    unsigned char* const at = static_cast<unsigned char*>(p);
    run_ranges(bytes, [at](size_t begin, size_t end) { std::memset(at + begin, 0, end - begin); });
}

// ---------------------------------------------------------------------------
// First level of the compute-input rounding: the compute-input type.

template <typename TcCast, typename Tc>
void cast_mul_with_Tci(customVector<TcCast>& dst,
                       const void*           src,
                       kelDataType           TiA,
                       bool                  isScaleAVec,
                       const TcCast*         scaleAVec,
                       const TcCast*         AlphaVec,
                       bool                  transA,
                       int64_t               m,
                       int64_t               k,
                       kelDataType           TciACast,
                       size_t                size)
{
    using namespace zelkovate_cblas;
    // Stays false in two cases: the code names no known type, or it names a type that has no
    // conversion into TcCast. Both then end in the single report below.
    bool converted = false;
    visit_element_type(TciACast, [&](auto* tag) {
        using T = pointee_t<decltype(tag)>;
        // Has to be decided at compile time: an ordinary if would still instantiate the next level
        // for pairs of types that have no conversion.
        if constexpr(block_converts_v<TcCast, T>)
        {
            // The third template argument carries the compute-input type from here on, which is
            // why TciACast is not passed down. The source type TiA is still a run-time code and is
            // resolved by the per-source dispatcher.
            cast_mul_with_Tci<TcCast, Tc, T>(dst, src, TiA, isScaleAVec, scaleAVec, AlphaVec, transA, m, k, size);
            converted = true;
        }
    });
    // Nothing has been written to dst at this point. The driver notices the report by comparing
    // t_reports before and after the call, and fills the buffer with zeros.
    if(!converted)
        report("Error type in cast_mul_with_Tci");
}

// The template is defined in this source, so other sources can link only to the pairs instantiated
// here. They are the pairs the driver forms from Tc: half goes with float, int with double, and
// the other types with themselves.
template void cast_mul_with_Tci<float, float>(customVector<float>&, const void*, kelDataType, bool, const float*,
                                              const float*, bool, int64_t, int64_t, kelDataType, size_t);
template void cast_mul_with_Tci<float, _Float16>(customVector<float>&, const void*, kelDataType, bool,
                                                 const float*, const float*, bool, int64_t, int64_t, kelDataType,
                                                 size_t);
template void cast_mul_with_Tci<double, double>(customVector<double>&, const void*, kelDataType, bool,
                                                const double*, const double*, bool, int64_t, int64_t, kelDataType,
                                                size_t);
template void cast_mul_with_Tci<double, int>(customVector<double>&, const void*, kelDataType, bool, const double*,
                                             const double*, bool, int64_t, int64_t, kelDataType, size_t);
template void cast_mul_with_Tci<std::complex<float>, std::complex<float>>(customVector<std::complex<float>>&,
                                                                          const void*, kelDataType, bool,
                                                                          const std::complex<float>*,
                                                                          const std::complex<float>*, bool, int64_t,
                                                                          int64_t, kelDataType, size_t);
template void cast_mul_with_Tci<std::complex<double>, std::complex<double>>(customVector<std::complex<double>>&,
                                                                            const void*, kelDataType, bool,
                                                                            const std::complex<double>*,
                                                                            const std::complex<double>*, bool,
                                                                            int64_t, int64_t, kelDataType, size_t);

// ---------------------------------------------------------------------------
// Conversion of C, and of the alpha and scale vectors: value by value, no
// scale.

namespace
{
// dst must already have room for size elements. Element e of the output depends on element e of
// the source alone, so the ranges can run in any order and on any thread.
template <typename TcCast, typename TiA>
void convert_values(customVector<TcCast>& dst, const TiA* src, size_t size)
{
    TcCast* out = dst;
    zelkovate_cblas::run_ranges(size, [&](size_t begin, size_t end) {
        for(size_t e = begin; e < end; ++e)
            out[e] = zelkovate_cblas::get_cast_val<TcCast>(src[e]);
    });
}
} // namespace

// Turns the run-time type code into a static type and converts without scale or rounding step. An
// unknown code is reported after the visit and a known type without a conversion is reported
// inside it, so a failing call reports once and leaves dst unwritten.
template <typename TcCast>
void cast_mul(customVector<TcCast>& dst, const void* src, kelDataType TiA, size_t size)
{
    using namespace zelkovate_cblas;
    const bool known = visit_element_type(TiA, [&](auto* tag) {
        using T = pointee_t<decltype(tag)>;
        if constexpr(block_converts_v<TcCast, T>)
            convert_values(dst, static_cast<const T*>(src), size);
        else
            report("Error type in cast_mul");
    });
    if(!known)
        report("Error type in cast_mul");
}

template void cast_mul<float>(customVector<float>&, const void*, kelDataType, size_t);
template void cast_mul<double>(customVector<double>&, const void*, kelDataType, size_t);
template void cast_mul<std::complex<float>>(customVector<std::complex<float>>&, const void*, kelDataType, size_t);
template void cast_mul<std::complex<double>>(customVector<std::complex<double>>&, const void*, kelDataType, size_t);

// ---------------------------------------------------------------------------
// Output conversion

template <typename T, typename Accumulator>
T saturate_cast(Accumulator val)
{
    using zelkovate_cblas::is_complex_v;
    // Each destination kind has its own rule: signed char rounds and clamps, int goes through
    // trunc_to_int32, a complex type gets a zero imaginary part, and the last branch relies on T's
    // own conversion from the accumulator.
    if constexpr(std::is_same_v<T, signed char>)
    {
        // NaN has to be caught first: it fails both range tests below and would reach the cast to
        // signed char, which is undefined for it.
        if(std::isnan(val))
            return 0;
        // Rounds in the current rounding mode, by default to nearest with ties to even, so 2.5
        // gives 2 and 3.5 gives 4. Rounding comes before the clamp: 127.6 becomes 128 and is then
        // held to 127. Infinities are caught by the clamp too.
        const Accumulator r = std::nearbyint(val);
        if(r > Accumulator(127))
            return 127;
        if(r < Accumulator(-128))
            return -128;
        return static_cast<signed char>(r);
    }
    else if constexpr(std::is_same_v<T, int>)
        return trunc_to_int32(val);
    else if constexpr(is_complex_v<T>)
        return T(static_cast<typename T::value_type>(val), 0);
    else if constexpr(std::is_same_v<T, kel_bfloat16>)
        return kel_bfloat16(static_cast<float>(val)); // no conversion from double
    else
        return T(val);
}

// When the driver works in place, dst and src are the same memory. This is sound because element i
// is read before it is written and no other element is touched, so any change that reads
// neighbours or writes ahead would break that case.
template <typename TD, typename TcCast, typename Tc>
void sat_cast_mul(TD* dst, const customVector<TcCast>& src, Tc scale, size_t size)
{
    using zelkovate_cblas::is_complex_v;
    const TcCast s       = static_cast<TcCast>(scale);
    // A scale of exactly 1 skips the multiplication, which also matters for complex values: (2,
    // inf) * (1, 0) would compute 2 * 1 - inf * 0 and so turn the real part into NaN.
    const bool   scaling = !(s == TcCast(1)); // a NaN scale (or part) is applied
    zelkovate_cblas::run_ranges(size, [&](size_t begin, size_t end) {
        for(size_t i = begin; i < end; ++i)
        {
            const TcCast v = scaling ? src[i] * s : src[i];
            // The complex product is formed in full before the real part is taken, so the
            // imaginary part of the scale counts: (1, 2) * (0, 1) is (-2, 1), and a real
            // destination receives -2. A real value bound for a complex destination takes the last
            // branch, where saturate_cast adds the zero imaginary part.
            if constexpr(is_complex_v<TcCast> && is_complex_v<TD>)
                dst[i] = TD(v);
            else if constexpr(is_complex_v<TcCast>)
                dst[i] = saturate_cast<TD>(v.real()); // a real destination takes the real part
            else
                dst[i] = saturate_cast<TD>(v);
        }
    });
}

// Resolves the destination's type code and hands over to the typed overload above. The size counts
// elements, not bytes, and a type that is reported leaves dst unwritten.
template <typename TcCast, typename Tc>
void sat_cast_mul(void* dst, kelDataType typeD, const customVector<TcCast>& src, Tc scale, size_t size)
{
    using namespace zelkovate_cblas;
    const bool known = visit_element_type(typeD, [&](auto* tag) {
        using TD = pointee_t<decltype(tag)>;
        // The FNUZ types are written by the single-precision compute types only.
        constexpr bool fnuz = std::is_same_v<TD, zelkovate_f8_fnuz> || std::is_same_v<TD, zelkovate_bf8_fnuz>;
        if constexpr(!fnuz || std::is_same_v<TcCast, float>)
            sat_cast_mul<TD, TcCast, Tc>(static_cast<TD*>(dst), src, scale, size);
        else
            report("Error type in sat_cast_mul");
    });
    if(!known)
        report("Error type in sat_cast_mul");
}

// Only float and double accumulators are needed: complex compute either stores a complex value
// directly or passes its real part, which is one of these two.
#define ZELKOVATE_SATURATE(code, T, Acc) template T saturate_cast<T, Acc>(Acc);
ZELKOVATE_BASE_TYPES(ZELKOVATE_SATURATE, float)
ZELKOVATE_FP8_TYPES(ZELKOVATE_SATURATE, float)
ZELKOVATE_BASE_TYPES(ZELKOVATE_SATURATE, double)
ZELKOVATE_FP8_TYPES(ZELKOVATE_SATURATE, double)
#undef ZELKOVATE_SATURATE

template void sat_cast_mul<float, _Float16>(void*, kelDataType, const customVector<float>&, _Float16, size_t);
template void sat_cast_mul<float, float>(void*, kelDataType, const customVector<float>&, float, size_t);
template void sat_cast_mul<double, double>(void*, kelDataType, const customVector<double>&, double, size_t);
template void sat_cast_mul<double, int>(void*, kelDataType, const customVector<double>&, int, size_t);
template void sat_cast_mul<std::complex<float>, std::complex<float>>(void*, kelDataType,
                                                                     const customVector<std::complex<float>>&,
                                                                     std::complex<float>, size_t);
template void sat_cast_mul<std::complex<double>, std::complex<double>>(void*, kelDataType,
                                                                       const customVector<std::complex<double>>&,
                                                                       std::complex<double>, size_t);

// ---------------------------------------------------------------------------
// Driver

namespace
{
// realDataTypeSize builds its table on first use, under a guard; built here,
// before main, so that no fork can leave another thread holding the guard.
[[maybe_unused]] const size_t g_sizes_built = realDataTypeSize(KEL_R_32F);

// Extents and leading dimensions reach CBLAS as 32-bit integers.
void check_blas_int(const char* name, int64_t value)
{
    // Both ends are allowed, so 2147483647 passes and 2147483648 throws. Negative values within
    // range pass as well and are dealt with later by the driver.
    if(value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw std::invalid_argument(std::string("Invalid ") + name + " " + std::to_string(value)
                                    + ": does not fit a 32-bit integer");
}

} // namespace

namespace zelkovate_cblas
{
// Whether the product may read a source of TcCast elements where it lies:
// nothing scales, rounds or converts it, and the product does not write
// C's buffer over it. A real value times a single scale of exactly 1 (or of
// none, which is 1) is that value; a complex one is not always (the
// conversion's (a, inf) * (1, 0) has a NaN real part), so complex sources
// are always converted. Per-row scales and the alpha vector change values;
// an MX block scale is applied elsewhere, not here.
template <typename TcCast>
bool reads_in_place(kelDataType   type,
                    const void*   src,
                    size_t        size,
                    const TcCast* scale,
                    bool          isScaleVec,
                    bool          isMXFormat,
                    const TcCast* alphaVec,
                    uintptr_t     cBegin,
                    uintptr_t     cEnd)
{
    // The type is compared with the type computed in, not with Tc: under half compute a float
    // source can be read in place, while a half source has to be converted.
    if(is_complex_v<TcCast> || type != element_code_v<TcCast> || alphaVec != nullptr)
        return false;
    // Per-row scales force a conversion without a look at their values, even if all are 1. The
    // negated comparison makes a NaN scale count as different from 1.
    if(scale != nullptr && !isMXFormat && (isScaleVec || !(scale[0] == TcCast(1))))
        return false;
    // Both ranges are half-open byte ranges. A source at [1000, 1400) with C at [1400, 1800) only
    // touches it and is read in place; with C at [1200, 1600) they overlap and the source is
    // copied, since the product would overwrite input it has yet to read.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(src), end = begin + size * sizeof(TcCast);
    return begin == end || cBegin == cEnd || end <= cBegin || cEnd <= begin;
}
} // namespace zelkovate_cblas

void cblas_gemm_unsupported_compute_type()
{
    report("Error type in cblas_gemm");
}

// Works in three stages: the operands are brought to TcCast, the product is computed into C_Tc,
// and sat_cast_mul applies scaleD and stores the result as To. With 32-bit integer compute and an
// int C, for example, C is widened to double, updated there and converted back to int.
template <typename Tc>
void cblas_gemm(pellumOperation_t transA,
                pellumOperation_t transB,
                int64_t           m,
                int64_t           n,
                int64_t           k,
                Tc                alpha,
                const void*       A,
                int64_t           lda,
                const void*       B,
                int64_t           ldb,
                Tc                beta,
                void*             C,
                int64_t           ldc,
                const void*       AlphaVec,
                const void*       scaleAVec,
                const void*       scaleBVec,
                Tc                scaleD,
                bool              isScaleAVec,
                bool              isScaleBVec,
                kelDataType       TiA,
                kelDataType       TiB,
                kelDataType       To,
                kelDataType       Tc_enum,
                kelDataType       TciA,
                kelDataType       TciB,
                bool              alt,
                bool              isScaleAMXFormat,
                bool              isScaleBMXFormat)
{
    (void)alt;
    // Half computes in float, 32-bit integers in double, the rest in their own type.
    using TcCast = std::conditional_t<std::is_same_v<Tc, _Float16>, float,
                                      std::conditional_t<std::is_same_v<Tc, int32_t>, double, Tc>>;

    // All six checks come before any buffer is taken or C is written, so a bad argument leaves C
    // as it was. They also make the narrowing to int in the calls of the product lossless.
    check_blas_int("m", m);
    check_blas_int("n", n);
    check_blas_int("k", k);
    check_blas_int("lda", lda);
    check_blas_int("ldb", ldb);
    check_blas_int("ldc", ldc);

    // The run-time counterpart of TcCast. Tc_enum has to describe the same type as the template
    // argument Tc, because the decision to work directly in C rests on this value.
    const kelDataType TcCastEnum = Tc_enum == KEL_R_16F ? KEL_R_32F : Tc_enum == KEL_R_32I ? KEL_R_64F : Tc_enum;
    // Counting an int compute input as double keeps an int source out of the rounding path, since
    // its 4 bytes are not more than 8.
    const kelDataType TciACast   = TciA == KEL_R_32I ? KEL_R_64F : TciA;
    const kelDataType TciBCast   = TciB == KEL_R_32I ? KEL_R_64F : TciB;

    // Stored columns times leading dimension, gaps between columns included. With m = 3, k = 5 and
    // lda = 4, A has 20 elements untransposed and 12 otherwise.
    const size_t sizeA          = size_t((transA == PELLUM_OP_N ? k : m) * lda);
    const size_t sizeB          = size_t((transB == PELLUM_OP_N ? n : k) * ldb);
    // Covers rows m to ldc - 1 of each column too, so when C is converted those elements make the
    // round trip along with the result.
    const size_t sizeC          = size_t(ldc * n);
    const size_t scaleAVec_size = isScaleAVec ? size_t(m) : 1;
    const size_t scaleBVec_size = isScaleBVec ? size_t(n) : 1;

    // The buffers are the calling thread's, kept from product to product and
    // not initialised: each conversion writes every element of its buffer.
    using zelkovate_cblas::Buffer;
    // Declared before the vectors that point into it, so it is destroyed after them.
    zelkovate_cblas::ProductBuffers buffers;
    customVector<TcCast>            A_Tc, B_Tc, C_Tc, AlphaVec_Tc, scaleA_Tc, scaleB_Tc;
    auto take = [&buffers](customVector<TcCast>& v, Buffer which, size_t size) {
        v.initialize(static_cast<const void*>(buffers.elements<TcCast>(which, size)));
    };

    auto convert_vector = [&](customVector<TcCast>& dst, Buffer which, const void* src, size_t size) {
        // An absent vector takes no buffer and leaves dst as it was constructed.
        if(!src)
            return;
        take(dst, which, size);
        // The caller's vectors hold Tc, not TcCast: a half alpha vector is read as _Float16 and
        // widened to float here.
        convert_values(dst, static_cast<const Tc*>(src), size);
    };
    // These three conversions have to precede those of A and B, which read the converted vectors.
    convert_vector(AlphaVec_Tc, Buffer::alpha, AlphaVec, size_t(m));
    convert_vector(scaleA_Tc, Buffer::scaleA, scaleAVec, scaleAVec_size);
    convert_vector(scaleB_Tc, Buffer::scaleB, scaleBVec, scaleBVec_size);

    // The product writes C's buffer itself only where it works in place. A
    // negative extent's sizes mean nothing: such sources are copied, whose
    // buffers refuse them, as ever.
    const bool      inPlaceC = To == TcCastEnum;
    // A negative extent becomes a huge size: a transposed A with m = -1 and lda = 4 gives
    // size_t(-4), or 2^64 - 4, and the address range built from it would wrap around.
    const bool      sized    = m >= 0 && n >= 0 && k >= 0 && lda >= 0 && ldb >= 0 && ldc >= 0;
    const uintptr_t cBegin   = reinterpret_cast<uintptr_t>(C);
    // When C is converted, its range is left empty, so no source counts as overlapping it: C
    // itself is then written only by the final conversion, after the product has finished reading
    // A and B.
    const uintptr_t cEnd     = inPlaceC ? cBegin + sizeC * sizeof(TcCast) : cBegin;

    // The thread's buffers hold what earlier products left there: where a
    // conversion wrote nothing (it reported the type) or left out the values
    // of a trailing partial pack, they are zeros, as in a fresh buffer.
    auto zeros_where_unconverted = [](customVector<TcCast>& dst, size_t size, kelDataType type, unsigned reports) {
        using namespace zelkovate_cblas;
        // With 10 elements and a pack of 4, the first 8 are kept and the last 2 zeroed. A pack of
        // 1 keeps everything, and a report keeps nothing. The count of reports must be read just
        // before the conversion, or an earlier report would wipe good values.
        const size_t kept = reports != t_reports ? 0 : size - size % packed_size(type);
        fill_zeros(static_cast<TcCast*>(dst) + kept, (size - kept) * sizeof(TcCast));
    };

    // A and B: read where they lie when nothing converts them, else
    // converted into the thread's buffer.
    auto input = [&](customVector<TcCast>& dst, Buffer which, const void* src, kelDataType Ti, kelDataType TciCast,
                     bool isScaleVec, const TcCast* scale, const TcCast* alphaVec, bool trans, int64_t rows,
                     int64_t ld, size_t size, bool isMXFormat) {
        // A source wider than its compute-input type loses precision on the way, such as double
        // read through float, and must take the rounding path.
        const bool round = realDataTypeSize(Ti) > realDataTypeSize(TciCast);
        // The rounding test is needed besides reads_in_place, which knows nothing of the
        // compute-input type: a float source with half as compute input matches TcCast and would
        // otherwise be read unrounded.
        if(!round && sized
           && zelkovate_cblas::reads_in_place<TcCast>(Ti, src, size, scale, isScaleVec, isMXFormat, alphaVec, cBegin,
                                                      cEnd))
            return dst.initialize(src);
        take(dst, which, size);
        const unsigned reports = zelkovate_cblas::t_reports;
        if(round)
            cast_mul_with_Tci<TcCast, Tc>(dst, src, Ti, isScaleVec, scale, alphaVec, trans, rows, ld, TciCast, size);
        else
            cast_mul<TcCast, Tc>(dst, src, Ti, isScaleVec, scale, alphaVec, trans, rows, ld, size, isMXFormat);
        zeros_where_unconverted(dst, size, Ti, reports);
    };
    // The transposition flag is true where the scaled index runs down a stored column. For A that
    // is the untransposed case, with one scale for each of the m rows.
    input(A_Tc, Buffer::A, A, TiA, TciACast, isScaleAVec, scaleA_Tc, AlphaVec_Tc, transA == PELLUM_OP_N, m, lda,
          sizeA, isScaleAMXFormat);
    // For B the scaled index is n, which runs down the stored columns only when B is transposed,
    // hence the opposite test. The alpha vector has one value per row of the product, so it is
    // applied through A alone and B gets none.
    input(B_Tc, Buffer::B, B, TiB, TciBCast, isScaleBVec, scaleB_Tc, nullptr, transB != PELLUM_OP_N, n, ldb, sizeB,
          isScaleBMXFormat);

    if(inPlaceC)
        C_Tc.initialize(static_cast<const void*>(C));
    else
    {
        take(C_Tc, Buffer::C, sizeC);
        const unsigned reports = zelkovate_cblas::t_reports;
        // C is converted without any scale: beta is passed to the product, and scaleD is applied
        // after it.
        cast_mul<TcCast>(C_Tc, C, To, sizeC);
        zeros_where_unconverted(C_Tc, sizeC, To, reports);
    }

    const TcCast alphaCast = static_cast<TcCast>(alpha);
    const TcCast betaCast  = static_cast<TcCast>(beta);

    // Complex compute always goes to OpenBLAS.
    constexpr int64_t small = 600;
    // The limit is inclusive and holds for all six values: 600 rows with a leading dimension of
    // 600 stay here, but a leading dimension of 601 sends even a tiny product to tiled_gemm.
    if(!zelkovate_cblas::is_complex_v<TcCast> && m <= small && n <= small && k <= small && lda <= small
       && ldb <= small && ldc <= small)
    {
        // Repeats the run-time test at compile time, so that small_gemm is not instantiated for
        // complex types.
        if constexpr(!zelkovate_cblas::is_complex_v<TcCast>)
            small_gemm<TcCast>(transA, transB, int(m), int(n), int(k), alphaCast, A_Tc, int(lda), B_Tc, int(ldb),
                               betaCast, C_Tc, int(ldc));
    }
    else
        zelkovate_cblas::tiled_gemm<TcCast>(transA, transB, int(m), int(n), int(k), alphaCast, A_Tc, int(lda), B_Tc,
                                            int(ldb), betaCast, C_Tc, int(ldc));

    // The final pass is left out only if the product already wrote To into C and there is no scale
    // to apply. In place with another scale, C is rewritten over itself; a separate buffer has to
    // be stored even when the scale is 1.
    if(!(inPlaceC && static_cast<TcCast>(scaleD) == TcCast(1)))
        sat_cast_mul<TcCast, Tc>(C, To, C_Tc, scaleD, sizeC);
}

// The driver's body is visible in this source only, so a new compute type needs a line below as
// well as matching instantiations of the conversions above.
#define ZELKOVATE_DRIVER(Tc)                                                                                      \
    template void cblas_gemm<Tc>(pellumOperation_t, pellumOperation_t, int64_t, int64_t, int64_t, Tc, const void*, \
                                 int64_t, const void*, int64_t, Tc, void*, int64_t, const void*, const void*,      \
                                 const void*, Tc, bool, bool, kelDataType, kelDataType, kelDataType, kelDataType,  \
                                 kelDataType, kelDataType, bool, bool, bool);
ZELKOVATE_DRIVER(_Float16)
ZELKOVATE_DRIVER(float)
ZELKOVATE_DRIVER(double)
ZELKOVATE_DRIVER(int32_t)
ZELKOVATE_DRIVER(std::complex<float>)
ZELKOVATE_DRIVER(std::complex<double>)
#undef ZELKOVATE_DRIVER
