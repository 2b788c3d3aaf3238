// Result comparison: decides whether a GPU result agrees with its CPU
// reference by searching a fixed ladder of absolute and relative tolerances
// for the tightest pair under which every element agrees, batch by batch and
// for every supported element type, and describes the worst disagreement of a
// comparison that no pair of the ladder passes.
//
// Reported pairs: a ladder pair when the comparison passed, (1, 1) when no
// ladder pair is loose enough, (0, 0) when there was nothing to compare. A
// comparison passed exactly when the reported atol is not 1.
#pragma once

#include "zelkovate_lowp_types.hpp"

#include <zelkovate/zelkovate_types.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

// The record of a failed comparison. An element is one real number: the real
// and imaginary parts of a complex entry are counted and reported separately.
struct AllcloseFailure
{
    size_t  bad_count      = 0; // elements outside the loosest ladder pair
    size_t  compared_count = 0; // M x N per matrix, summed over batches
    int64_t batch          = 0; // of the worst element (set by the merge)
    int64_t row            = 0;
    int64_t col            = 0; // for complex data the complex element's column
    bool    imag           = false; // the worst element is an imaginary part
    double  expected       = 0; // reference value at the worst element
    double  got            = 0; // result value at the worst element
    double  error          = 0; // |expected - got|, NaN when either is NaN
};

// The ladder, tightest first, used for both atol and rtol; its last entry is
// the loosest pair of the failure scan and the message.
const std::vector<double>& allclose_tolerances();

// Element rule, a the reference and b the result: equal values agree (equal
// infinities too, NaN never); otherwise |a - b| <= |b * rtol| + atol. The
// relative term scales with the result, so an infinite result would agree
// with any finite reference: an overflowed result agrees only with the same
// infinity.
inline bool allclose_within(double a, double b, double atol, double rtol)
{
    if(a == b)
        return true;
    if(std::isinf(b))
        return false;
    return std::abs(a - b) <= std::abs(b * rtol) + atol;
}

// Matrix rule: each of the first *N entries agrees. With equal_nan two NaNs
// count as equal; the search never asks for that.
template <typename T>
bool allclose(const size_t* N, const T* a, const T* b, double atol, double rtol, bool equal_nan)
{
    for(size_t i = 0; i < *N; ++i)
    {
        if(a[i] == b[i])
            continue;
        const double x = static_cast<double>(a[i]);
        const double y = static_cast<double>(b[i]);
        if(equal_nan && std::isnan(x) && std::isnan(y))
            continue;
        if(!allclose_within(x, y, atol, rtol))
            return false;
    }
    return true;
}

// Tolerance search over two column-major lda x N double matrices; every
// stored entry is compared, padding rows M..lda-1 included. Columns
// n_real..N-1 hold the imaginary parts of columns 0..N-n_real-1. Reports the
// first ladder pair (atol ascending, then rtol ascending) that every entry
// passes, or (1, 1); with a record, counts M x N compared elements and, when
// no pair passes, the bad elements of rows 0..M-1 and the worst of them.
bool allclose_search(int64_t         M,
                     int64_t         N,
                     int64_t         lda,
                     int64_t         n_real,
                     const double*   hCPU,
                     const double*   hGPU,
                     double&         zelkovate_atol,
                     double&         zelkovate_rtol,
                     AllcloseFailure* failure);

// Folds one batch's pair into the running pair: the larger atol wins, then
// the larger rtol, so the result is the loosest pair any batch needed.
void allclose_merge_pair(double& atol, double& rtol, double one_atol, double one_rtol);

// Folds one batch's record into the running record, keeping the worst
// element with its batch index.
void allclose_merge_failure(AllcloseFailure& total, AllcloseFailure one, int64_t batch);

// One line: counts, the loosest pair and the worst element.
std::string allclose_failure_message(const AllcloseFailure& f);

// ---------------------------------------------------------------------------
// Per-type fronts

// Supported element types: the type code and the element type behind it.
#define ZELKOVATE_ALLCLOSE_TYPES(X)          \
    X(KEL_R_32F, float)                      \
    X(KEL_R_64F, double)                     \
    X(KEL_R_16F, _Float16)                   \
    X(KEL_R_8I, int8_t)                      \
    X(KEL_C_32F, std::complex<float>)        \
    X(KEL_C_64F, std::complex<double>)       \
    X(KEL_R_32I, int32_t)                    \
    X(KEL_R_16BF, kel_bfloat16)              \
    X(KEL_R_8F_E4M3, zelkovate_f8)           \
    X(KEL_R_8F_E5M2, zelkovate_bf8)          \
    X(KEL_R_8F_E4M3_FNUZ, zelkovate_f8_fnuz) \
    X(KEL_R_8F_E5M2_FNUZ, zelkovate_bf8_fnuz)

// How a body turns an element into what the search sees.
enum class allclose_body
{
    real, // the value as a double
    f8, // decoded to float, widened to double
    complex // real and imaginary parts searched as separate columns
};

template <typename T>
inline constexpr allclose_body allclose_body_of = allclose_body::real;
template <>
inline constexpr allclose_body allclose_body_of<zelkovate_f8> = allclose_body::f8;
template <>
inline constexpr allclose_body allclose_body_of<zelkovate_bf8> = allclose_body::f8;
template <>
inline constexpr allclose_body allclose_body_of<zelkovate_f8_fnuz> = allclose_body::f8;
template <>
inline constexpr allclose_body allclose_body_of<zelkovate_bf8_fnuz> = allclose_body::f8;
template <>
inline constexpr allclose_body allclose_body_of<std::complex<float>> = allclose_body::complex;
template <>
inline constexpr allclose_body allclose_body_of<std::complex<double>> = allclose_body::complex;

// What the search sees of one element of each body family: `count` doubles,
// written at dst[0] and, for the imaginary part, dst[size].
template <allclose_body Body>
struct allclose_parts;

template <>
struct allclose_parts<allclose_body::real>
{
    static constexpr int count = 1;
    template <typename T>
    static void put(const T& x, double* dst, size_t)
    {
        dst[0] = static_cast<double>(x);
    }
};

template <>
struct allclose_parts<allclose_body::f8>
{
    static constexpr int count = 1;
    template <typename T>
    static void put(const T& x, double* dst, size_t)
    {
        dst[0] = static_cast<double>(static_cast<float>(x));
    }
};

template <>
struct allclose_parts<allclose_body::complex>
{
    static constexpr int count = 2;
    template <typename T>
    static void put(const T& x, double* dst, size_t size)
    {
        dst[0]    = static_cast<double>(x.real());
        dst[size] = static_cast<double>(x.imag());
    }
};

// Per-batch body: one M x N batch of element type T, its family chosen at
// compile time. Rows 0..M-1 are copied into zero-filled double buffers of
// lda x N per part, so whatever the caller's padding rows hold never counts;
// imaginary parts follow as columns N..2N-1. allclose_type is passed through
// unused.
template <typename T, allclose_body Body = allclose_body_of<T>>
bool allclose_check_general(char             allclose_type,
                            int64_t          M,
                            int64_t          N,
                            int64_t          lda,
                            const T*         hCPU,
                            const T*         hGPU,
                            double&          zelkovate_atol,
                            double&          zelkovate_rtol,
                            AllcloseFailure* failure)
{
    (void)allclose_type;
    using Parts       = allclose_parts<Body>;
    const size_t size = (N > 0 && lda > 0) ? size_t(N) * size_t(lda) : 0;
    std::vector<double> cpu(Parts::count * size), gpu(Parts::count * size);
    for(int64_t i = 0; i < N; ++i)
        for(int64_t j = 0; j < M; ++j)
        {
            const size_t idx = size_t(j + i * lda);
            Parts::put(hCPU[idx], &cpu[idx], size);
            Parts::put(hGPU[idx], &gpu[idx], size);
        }
    return allclose_search(
        M, Parts::count * N, lda, N, cpu.data(), gpu.data(), zelkovate_atol, zelkovate_rtol, failure);
}

// Batched front: batch i starts i x stride_a elements into each buffer. The
// reported pair is the loosest any batch needed, (1, 1) if any failed, (0, 0)
// for no batch. With a record every batch is searched and counted; without
// one the front stops at the first failing batch.
template <typename T, typename T_hpa>
bool allclose_check_general(char             allclose_type,
                            int64_t          M,
                            int64_t          N,
                            int64_t          lda,
                            int64_t          stride_a,
                            const T_hpa*     hCPU,
                            const T*         hGPU,
                            int64_t          batch_count,
                            double&          zelkovate_atol,
                            double&          zelkovate_rtol,
                            AllcloseFailure* failure)
{
    static_assert(std::is_same_v<T, T_hpa>, "the reference and the result share one element type");
    double          atol = 0, rtol = 0;
    AllcloseFailure total{};
    for(int64_t i = 0; i < batch_count; ++i)
    {
        AllcloseFailure one{};
        double          one_atol = 0, one_rtol = 0;
        allclose_check_general<T>(allclose_type,
                                  M,
                                  N,
                                  lda,
                                  hCPU + i * stride_a,
                                  hGPU + i * stride_a,
                                  one_atol,
                                  one_rtol,
                                  failure ? &one : nullptr);
        allclose_merge_pair(atol, rtol, one_atol, one_rtol);
        if(failure)
            allclose_merge_failure(total, one, i);
        else if(atol == 1)
            break;
    }
    zelkovate_atol = atol;
    zelkovate_rtol = rtol;
    if(failure)
        *failure = total;
    return atol != 1;
}

// One front per supported element type, built in the library.
#define ZELKOVATE_ALLCLOSE_EXTERN_FRONT(tag, T)                                                     \
    extern template bool allclose_check_general<T, T>(                                              \
        char, int64_t, int64_t, int64_t, int64_t, const T*, const T*, int64_t, double&, double&, \
        AllcloseFailure*);
ZELKOVATE_ALLCLOSE_TYPES(ZELKOVATE_ALLCLOSE_EXTERN_FRONT)
#undef ZELKOVATE_ALLCLOSE_EXTERN_FRONT

// Type dispatcher over untyped buffers. An unsupported type writes "Error
// type in allclose_check_general" to the error stream and returns false,
// leaving the pair and the record as they were.
bool allclose_check_general(char             allclose_type,
                            int64_t          M,
                            int64_t          N,
                            int64_t          lda,
                            int64_t          stride_a,
                            const void*      hCPU,
                            const void*      hGPU,
                            int64_t          batch_count,
                            double&          zelkovate_atol,
                            double&          zelkovate_rtol,
                            kelDataType      type,
                            AllcloseFailure* failure);
