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
//   OpenBLAS's own count; and no larger than the rounds of tiles it takes.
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

// One tile: rows [i, i + rows) and columns [j, j + columns) of C.
struct Tile
{
    int64_t i, j, rows, columns;
};

// C cut into tiles of two sizes: big ones, twice a small one's extents, over
// the columns left of `wide`, and small ones, `rows` x `columns`, over the
// rest; the last of each column of tiles cut at C's last row, the last small
// one of each row at C's last column. The big ones come first, each kind
// numbered down its columns of tiles first: a team takes the big tiles, then
// shares out the small ones, so that however many threads there are, they
// finish about together.
struct Tiling
{
    int64_t m, n;
    int64_t rows, columns; // a small tile's extents
    int64_t wide;          // columns of C in big tiles: a multiple of 2 * columns

    // Of a tiling that tiling_of gave: at most kMaxPieces.
    int count() const;
    // Tile `piece` of [0, count()).
    Tile tile(int piece) const;
    // The small tiles' worth of work: each tile counts the small ones it
    // spans, whole or cut.
    int units() const;
    // The fewest threads, at most `most`, that share the tiles in as few
    // rounds of small tiles as `most` threads would.
    int team(int most) const;
};

// The tiling of an m x n x k product: at most kMaxPieces tiles, each small
// one of enough multiply-adds that one OpenBLAS call's overhead does not
// show, and small ones enough that a team of up to 16 threads ends together.
Tiling tiling_of(int64_t m, int64_t n, int64_t k);

// Real multiply-adds that earn the OpenBLAS path one more thread: a few
// hundred microseconds of one core.
constexpr size_t kBlasThreadWork = size_t(1) << 24;

// Threads of an OpenBLAS-path product of `work` real multiply-adds cut as
// `tiles`, given OpenBLAS's count at rest (BlasTurn::resting_count): sized
// to the work and capped, then no more than its rounds of tiles need.
int blas_team(const Tiling& tiles, size_t work, int resting_count);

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
