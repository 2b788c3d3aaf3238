// Helpers shared by the reference GEMM's tests: bit patterns and their hex
// text, one source element held as raw bytes, and each element type's code.
#pragma once

#include "cblas_interface.hpp"
#include "cblas_tiles.hpp"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

namespace cblas_test
{
template <typename T>
using Bits = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;

template <typename T>
Bits<T> bits(T v)
{
    return std::bit_cast<Bits<T>>(v);
}

inline std::string hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

inline std::string hex_bytes(const unsigned char* p, size_t n)
{
    std::string out;
    for(size_t i = 0; i < n; ++i)
    {
        char byte[4];
        std::snprintf(byte, sizeof(byte), "%02x", p[i]);
        out += byte;
    }
    return out;
}

// Up to 16 bytes of one element (or one pack), suitably aligned for any type.
struct Src
{
    alignas(16) unsigned char bytes[16] = {};
};
template <typename T>
Src raw(const T& v)
{
    static_assert(sizeof(T) <= sizeof(Src::bytes));
    Src s;
    std::memcpy(s.bytes, &v, sizeof(T));
    return s;
}
inline Src sf(float v)
{
    return raw(v);
}
inline Src sfb(uint32_t b)
{
    return raw(std::bit_cast<float>(b));
}
inline Src sd(double v)
{
    return raw(v);
}
inline Src sdb(uint64_t b)
{
    return raw(std::bit_cast<double>(b));
}
inline Src scf(float re, float im)
{
    return raw(std::complex<float>(re, im));
}
inline Src scd(double re, double im)
{
    return raw(std::complex<double>(re, im));
}
inline Src sh(uint16_t b)
{
    return raw(std::bit_cast<_Float16>(b));
}
inline Src sbf(uint16_t b)
{
    kel_bfloat16 v;
    v.data = b;
    return raw(v);
}
inline Src si(int v)
{
    return raw(v);
}
inline Src s8(int v)
{
    return raw(static_cast<signed char>(v));
}

template <typename T>
constexpr kelDataType code_of = static_cast<kelDataType>(255);
template <>
constexpr kelDataType code_of<float> = KEL_R_32F;
template <>
constexpr kelDataType code_of<double> = KEL_R_64F;
template <>
constexpr kelDataType code_of<std::complex<float>> = KEL_C_32F;
template <>
constexpr kelDataType code_of<std::complex<double>> = KEL_C_64F;
template <>
constexpr kelDataType code_of<_Float16> = KEL_R_16F;
template <>
constexpr kelDataType code_of<kel_bfloat16> = KEL_R_16BF;
template <>
constexpr kelDataType code_of<zelkovate_f8_fnuz> = KEL_R_8F_E4M3_FNUZ;
template <>
constexpr kelDataType code_of<zelkovate_bf8_fnuz> = KEL_R_8F_E5M2_FNUZ;
template <>
constexpr kelDataType code_of<zelkovate_f8> = KEL_R_8F_E4M3;
template <>
constexpr kelDataType code_of<zelkovate_bf8> = KEL_R_8F_E5M2;
template <>
constexpr kelDataType code_of<int> = KEL_R_32I;
template <>
constexpr kelDataType code_of<signed char> = KEL_R_8I;
template <>
constexpr kelDataType code_of<zelkovate_f4x2> = KEL_R_4F_E2M1;
template <>
constexpr kelDataType code_of<zelkovate_f6x16> = KEL_R_6F_E2M3;
template <>
constexpr kelDataType code_of<zelkovate_bf6x16> = KEL_R_6F_E3M2;
// The arguments of one call of the type-erased cblas_gemm, every element and
// compute type `type` unless a case sets them.
struct GemmCall
{
    pellumOperation_t    transA = PELLUM_OP_N, transB = PELLUM_OP_N;
    int64_t              m = 1, n = 1, k = 1;
    computeTypeInterface alpha, beta;
    const void*          A        = nullptr;
    int64_t              lda      = 1;
    const void*          B        = nullptr;
    int64_t              ldb      = 1;
    void*                C        = nullptr;
    int64_t              ldc      = 1;
    const void*          alphaVec = nullptr;
    const void*          scaleA   = nullptr;
    const void*          scaleB   = nullptr;
    const void*          scaleD   = nullptr;
    bool                 vecA = false, vecB = false, mxA = false, mxB = false;
    kelDataType          tiA, tiB, to, tc, tciA, tciB;

    explicit GemmCall(kelDataType type)
        : tiA(type)
        , tiB(type)
        , to(type)
        , tc(type)
        , tciA(type)
        , tciB(type)
    {
    }
    void run() const
    {
        cblas_gemm(transA, transB, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc, alphaVec, scaleA, scaleB, scaleD,
                   vecA, vecB, tiA, tiB, to, tc, tciA, tciB, false, mxA, mxB);
    }
};

// Sets a thread count (OpenMP's or OpenBLAS's) for a scope and restores the
// previous one.
template <int (*Get)(), void (*Set)(int)>
class ScopedThreads
{
public:
    explicit ScopedThreads(int n)
        : m_saved(Get())
    {
        Set(n);
    }
    ~ScopedThreads()
    {
        Set(m_saved);
    }

    ScopedThreads(const ScopedThreads&)            = delete;
    ScopedThreads& operator=(const ScopedThreads&) = delete;

private:
    int m_saved;
};
using ThreadCount     = ScopedThreads<omp_get_max_threads, omp_set_num_threads>;
using BlasThreadCount = ScopedThreads<openblas_get_num_threads, openblas_set_num_threads>;

// C := alpha * op(A) * op(B) + beta * C as the OpenBLAS path cuts it: tile
// after tile of the problem's tiling on the calling thread, each one OpenBLAS
// call on one thread. What that path must give on any team.
template <typename T>
void tile_by_tile(pellumOperation_t ta, pellumOperation_t tb, int m, int n, int k, T alpha, const T* A, int lda,
                  const T* B, int ldb, T beta, T* C, int ldc)
{
    const zelkovate_cblas::Tiling tiles = zelkovate_cblas::tiling_of(m, n, k);
    const BlasThreadCount         one_thread(1);
    for(int piece = 0; piece < tiles.count(); ++piece)
    {
        const zelkovate_cblas::Tile t = tiles.tile(piece);
        const T* a = ta == PELLUM_OP_N ? A + t.i : A + t.i * lda;
        const T* b = tb == PELLUM_OP_N ? B + t.j * ldb : B + t.j;
        zelkovate_cblas::blas_gemm<T>(ta, tb, int(t.rows), int(t.columns), k, alpha, a, lda, b, ldb, beta,
                                      C + t.i + t.j * ldc, ldc);
    }
}
} // namespace cblas_test
