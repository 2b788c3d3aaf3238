// The reference GEMM's OpenBLAS path: C cut into tiles.
//
// What it promises:
// - C := alpha * op(A) * op(B) + beta * C on the m x n part of C, as
//   OpenBLAS computes it; no other element of C's buffer is touched.
// - The bits depend on the problem alone (its extents, operands, and the
//   OpenBLAS build and processor it runs on), never on the team, the load,
//   OMP_NUM_THREADS, OPENBLAS_NUM_THREADS, a caller's OpenMP parallel region
//   or a fork: the tiles' shape follows from m, n and k only, each tile is
//   one OpenBLAS call on one thread over the whole inner extent, and no two
//   tiles share an element of C.
// - The tiles are shared among the pool's threads under OpenBLAS's turn (see
//   cblas_pool.hpp and cblas_fork_turn.hpp): a team sized to the work and
//   capped by the OpenMP thread count, the processors this process may run
//   on and, where OPENBLAS_NUM_THREADS was set as the process started,
//   OpenBLAS's own count.
// - Arguments that OpenBLAS refuses go to it in one call, which reports them
//   as it always does and leaves C alone.
#pragma once

#include "cblas_interface.hpp"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zelkovate_cblas
{
// One OpenBLAS GEMM call, column-major, for float, double,
// std::complex<float> and std::complex<double>.
template <typename T>
void blas_gemm(pellumOperation_t transA,
               pellumOperation_t transB,
               int               m,
               int               n,
               int               k,
               const T&          alpha,
               const T*          A,
               int               lda,
               const T*          B,
               int               ldb,
               const T&          beta,
               T*                C,
               int               ldc)
{
    const CBLAS_TRANSPOSE ta = KELOperationToCBLASTanspose(transA), tb = KELOperationToCBLASTanspose(transB);
    if constexpr(std::is_same_v<T, float>)
        cblas_sgemm(CblasColMajor, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
    else if constexpr(std::is_same_v<T, double>)
        cblas_dgemm(CblasColMajor, ta, tb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
    else if constexpr(std::is_same_v<T, std::complex<float>>)
        cblas_cgemm(CblasColMajor, ta, tb, m, n, k, &alpha, A, lda, B, ldb, &beta, C, ldc);
    else
        cblas_zgemm(CblasColMajor, ta, tb, m, n, k, &alpha, A, lda, B, ldb, &beta, C, ldc);
}

// Tiles of `rows` x `columns` elements of C, the last of each row and column
// of tiles cut at C's edge, numbered down the rows of tiles first.
struct Tiling
{
    int64_t rows, columns; // a whole tile's extents
    int64_t down, across;  // tiles down a column of C and across a row

    int count() const
    {
        return int(down * across);
    }
};

// The tiling of an m x n x k product: at most kMaxPieces tiles, each of
// enough multiply-adds that one OpenBLAS call's overhead does not show.
Tiling tiling_of(int64_t m, int64_t n, int64_t k);

// Real multiply-adds that earn the OpenBLAS path one more thread: a few
// hundred microseconds of one core.
constexpr size_t kBlasThreadWork = size_t(1) << 24;

// Threads of an OpenBLAS-path product of `work` real multiply-adds, given
// OpenBLAS's count at rest (BlasTurn::resting_count).
int blas_team(size_t work, int resting_count);

// C := alpha * op(A) * op(B) + beta * C through OpenBLAS, tile by tile, for
// float, double, std::complex<float> and std::complex<double>.
template <typename T>
void tiled_gemm(pellumOperation_t transA,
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
} // namespace zelkovate_cblas
