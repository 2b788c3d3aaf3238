// CPU reference GEMM: D = scaleD * (alpha * op(A') * op(B') + beta * C'),
// computed on the host in the compute type's arithmetic type, with the input
// conversions (scale and alpha vectors, compute-input rounding) and the
// saturating output conversion that the GPU library applies.
//
// Every conversion dispatcher and leaf is declared here so that tests can
// call the ones the driver never reaches. The half-precision block shares the
// single-precision leaves and the 32-bit integer block the double-precision
// ones: the driver's compute type takes no part in a leaf.
#pragma once

#include "datatype_interface.hpp"
#include "zelkovate_lowp_types.hpp"

#include <zelkovate/zelkovate_types.h>

#include <cblas.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace zelkovate_cblas
{
// Zeros `bytes` bytes at `p`, on a team sized to them: a fresh buffer's first
// touch, and with it its page faults, shared among the threads.
void fill_zeros(void* p, size_t bytes);

// An allocator that leaves the elements it makes as memory gave them, for
// element types whose zero is all bits zero and that fill_zeros then zeros.
template <typename T>
struct uninitialised_allocator : std::allocator<T>
{
    template <typename U>
    struct rebind
    {
        using other = uninitialised_allocator<U>;
    };
    uninitialised_allocator() = default;
    template <typename U>
    uninitialised_allocator(const uninitialised_allocator<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U*) noexcept
    {
    }
};
} // namespace zelkovate_cblas

// The reference GEMM's buffer: owns zero-filled storage, or stands for a
// caller's buffer without owning it.
template <typename T>
class customVector
{
public:
    customVector() = default;

    // Owned storage of `size` zeros.
    void initialize(size_t size)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        m_data.resize(size);
        zelkovate_cblas::fill_zeros(m_data.data(), size * sizeof(T));
        m_pointer = m_data.data();
    }
    // The caller's buffer; no copy, no ownership.
    void initialize(const void* pointer)
    {
        m_pointer = const_cast<void*>(pointer);
    }

    operator T*()
    {
        return static_cast<T*>(m_pointer);
    }
    operator const T*() const
    {
        return static_cast<const T*>(m_pointer);
    }
    T& operator[](size_t i)
    {
        return static_cast<T*>(m_pointer)[i];
    }
    const T& operator[](size_t i) const
    {
        return static_cast<const T*>(m_pointer)[i];
    }

private:
    std::vector<T, zelkovate_cblas::uninitialised_allocator<T>> m_data;
    void*                                                       m_pointer = nullptr;
};

// The CBLAS transpose code of an operation (the numbers agree).
inline CBLAS_TRANSPOSE KELOperationToCBLASTanspose(pellumOperation_t trans)
{
    return static_cast<CBLAS_TRANSPOSE>(trans);
}

// C := alpha * op(A) * op(B) + beta * C, column-major, in the classic
// reference loop order: every product and sum rounded on its own, every sum
// over l in increasing order, whatever the number of threads.
template <typename T>
void small_gemm(pellumOperation_t transA,
                pellumOperation_t transB,
                int               m,
                int               n,
                int               k,
                T                 alpha,
                const T*          A,
                int               lda,
                const T*          B,
                int               ldb,
                T                 beta,
                T*                C,
                int               ldc);

// ---------------------------------------------------------------------------
// Input conversion with compute-input rounding.
//
// Element i is multiplied by its scale value and, for A, by its alpha value,
// rounded once to TciACast and widened back to TcCast. Its row is i % ld when
// `transA` is set, else i / ld; rows at or beyond `m` take 1 for both factors.
// A null `scaleAVec` means a scale of 1.

// Leaf: one (compute-input type, source type) pair.
template <typename TcCast, typename Tc, typename TciACast, typename TiA>
void cast_mul_with_Tci(customVector<TcCast>& dst,
                       const TiA*            A,
                       bool                  isScaleAVec,
                       const TcCast*         scaleAVec,
                       const TcCast*         AlphaVec,
                       bool                  transA,
                       int64_t               m,
                       int64_t               ld,
                       size_t                size);

// Second level: selects the leaf by the source type.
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
                       size_t                size);

// First level: selects the compute-input type; `k` is the leading dimension.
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
                       size_t                size);

// ---------------------------------------------------------------------------
// Plain input conversion: convert, then scale (unless the scale is an MX
// block scale applied elsewhere), then alpha, each product in TcCast.

// Leaf of one source type; a packed source converts whole packs only.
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
              bool                  isMXFormat);

// Dispatcher over the source type.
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
              bool                  isMXFormat);

// Conversion of C into the compute type: no scale, the real part of a
// complex value.
template <typename TcCast>
void cast_mul(customVector<TcCast>& dst, const void* src, kelDataType TiA, size_t size);

// ---------------------------------------------------------------------------
// Output conversion: D = saturate_cast(src * scale) in the D type.

// Rounds to T; for signed char: NaN gives 0, otherwise nearest (ties to
// even) clamped to [-128, 127]. For int: truncation, INT32_MIN when it does
// not fit.
template <typename T, typename Accumulator>
T saturate_cast(Accumulator val);

// Leaf of one destination type.
template <typename TD, typename TcCast, typename Tc>
void sat_cast_mul(TD* dst, const customVector<TcCast>& src, Tc scale, size_t size);

// Dispatcher over the D type; `dst` may be the buffer that `src` wraps.
template <typename TcCast, typename Tc>
void sat_cast_mul(void* dst, kelDataType typeD, const customVector<TcCast>& src, Tc scale, size_t size);

// ---------------------------------------------------------------------------
// The driver, for Tc = _Float16, float, double, int32_t, std::complex<float>
// and std::complex<double>. Scale and alpha vectors hold Tc values. The real
// types take the small-matrix product when every extent and leading
// dimension is at most 600; complex compute always goes to OpenBLAS. Extents and leading dimensions that do not fit
// CBLAS's 32-bit integers throw std::invalid_argument before anything is
// written; an element type outside realDataTypeSize's table throws
// std::out_of_range; an unsupported conversion writes one error line and
// leaves zeros.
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
                bool              isScaleBMXFormat);

// Reports a compute type that has no driver here.
void cblas_gemm_unsupported_compute_type();

// The type-erased front: scalars in computeTypeInterface values, the D scale
// behind a pointer to one value of the compute type (null means 1).
inline void cblas_gemm(pellumOperation_t    transA,
                       pellumOperation_t    transB,
                       int64_t              m,
                       int64_t              n,
                       int64_t              k,
                       computeTypeInterface alpha,
                       const void*          A,
                       int64_t              lda,
                       const void*          B,
                       int64_t              ldb,
                       computeTypeInterface beta,
                       void*                C,
                       int64_t              ldc,
                       const void*          AlphaVec,
                       const void*          scaleA,
                       const void*          scaleB,
                       const void*          scaleD,
                       bool                 isScaleAVec,
                       bool                 isScaleBVec,
                       kelDataType          tiA,
                       kelDataType          tiB,
                       kelDataType          to,
                       kelDataType          tc,
                       kelDataType          tciA,
                       kelDataType          tciB,
                       bool                 alt,
                       bool                 isScaleAMXFormat,
                       bool                 isScaleBMXFormat)
{
    auto run = [&](auto a, auto b) {
        using T     = decltype(a);
        const T sD  = scaleD ? *static_cast<const T*>(scaleD) : T(1);
        cblas_gemm<T>(transA, transB, m, n, k, a, A, lda, B, ldb, b, C, ldc, AlphaVec, scaleA, scaleB, sD,
                      isScaleAVec, isScaleBVec, tiA, tiB, to, tc, tciA, tciB, alt, isScaleAMXFormat,
                      isScaleBMXFormat);
    };
    switch(tc)
    {
    case KEL_R_16F: run(alpha.f16, beta.f16); break;
    case KEL_R_32F: run(alpha.f32, beta.f32); break;
    case KEL_R_64F: run(alpha.f64, beta.f64); break;
    case KEL_R_32I: run(alpha.i32, beta.i32); break;
    case KEL_C_32F: run(alpha.cf, beta.cf); break;
    case KEL_C_64F: run(alpha.cd, beta.cd); break;
    default: cblas_gemm_unsupported_compute_type(); break;
    }
}
