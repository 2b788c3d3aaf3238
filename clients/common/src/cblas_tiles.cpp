#include "cblas_tiles.hpp"

#include "cblas_fork_turn.hpp"
#include "cblas_pool.hpp"

#include <algorithm>
#include <climits>
#include <complex>
#include <cstdlib>
#include <type_traits>

namespace zelkovate_cblas
{
namespace
{
// The smallest tiles. Of fewer rows than its own block, OpenBLAS packs B
// piece by piece at the start of its buffer, and its kernels read ahead
// into pages of that buffer that nothing has written: in a virtual machine
// each such read is a page walk, and tiles of 256 rows took 2.5 to 3.6
// times as long (float, complex float) as once a call of 1024 rows had
// written those pages; from 384 rows on they took no longer. At 512 x 128,
// one call per tile ran within about a tenth of one whole call on one
// thread, and every 1024 x 1024 block gives sixteen tiles to share.
constexpr int64_t kTileRows = 512, kTileColumns = 128;

// Multiply-adds below which a tile grows: a fraction of a millisecond, so
// that the call's own overhead does not show where k is short.
constexpr size_t kTileWork = size_t(1) << 22;

// Read as the process starts, before any thread could fork it.
const bool g_blas_threads_asked = std::getenv("OPENBLAS_NUM_THREADS") != nullptr;

// OpenBLAS's own checks of a column-major GEMM's arguments: a tile of a
// product it refuses could pass them.
bool openblas_accepts(bool notTA, bool notTB, int m, int n, int k, int lda, int ldb, int ldc)
{
    const int rowsA = notTA ? m : k, rowsB = notTB ? k : n;
    return m >= 0 && n >= 0 && k >= 0 && lda >= std::max(1, rowsA) && ldb >= std::max(1, rowsB)
           && ldc >= std::max(1, m);
}
} // namespace

Tiling tiling_of(int64_t m, int64_t n, int64_t k)
{
    m = std::max<int64_t>(m, 1);
    n = std::max<int64_t>(n, 1);
    Tiling t{std::min(m, kTileRows), std::min(n, kTileColumns), 0, 0};
    const auto count = [&] { return ((m + t.rows - 1) / t.rows) * ((n + t.columns - 1) / t.columns); };
    // Grown by doubling, columns first, until each tile has enough work and
    // there are few enough of them: a rule of m, n and k alone.
    while((t.rows < m || t.columns < n)
          && (multiply_adds(t.rows, t.columns, std::max<int64_t>(k, 1)) < kTileWork || count() > kMaxPieces))
    {
        if(t.columns < n && (t.columns <= t.rows || t.rows == m))
            t.columns = std::min(n, 2 * t.columns);
        else
            t.rows = std::min(m, 2 * t.rows);
    }
    t.down   = (m + t.rows - 1) / t.rows;
    t.across = (n + t.columns - 1) / t.columns;
    return t;
}

int blas_team(size_t work, int resting_count)
{
    return team_size(work, kBlasThreadWork, g_blas_threads_asked ? resting_count : INT_MAX);
}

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
                int               ldc)
{
    const bool     notTA = transA == PELLUM_OP_N, notTB = transB == PELLUM_OP_N;
    const BlasTurn turn;
    if(!openblas_accepts(notTA, notTB, m, n, k, lda, ldb, ldc))
        return blas_gemm(transA, transB, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
    if(m == 0 || n == 0)
        return;

    const Tiling tiles = tiling_of(m, n, k);
    // A complex multiply-add is four real ones.
    constexpr int64_t kReal = std::is_floating_point_v<T> ? 1 : 4;
    const int         team  = blas_team(multiply_adds(m, n, kReal * k), turn.resting_count());
    run_pieces(team, tiles.count(), tiles.count(), [&](int piece, int) {
        const int64_t i = piece % tiles.down * tiles.rows, j = piece / tiles.down * tiles.columns;
        const int     rows = int(std::min(tiles.rows, m - i)), columns = int(std::min(tiles.columns, n - j));
        // Without an inner extent A and B are not read, and may be empty.
        const T* a = k == 0 ? A : notTA ? A + i : A + i * lda;
        const T* b = k == 0 ? B : notTB ? B + j * ldb : B + j;
        blas_gemm(transA, transB, rows, columns, k, alpha, a, lda, b, ldb, beta, C + i + j * ldc, ldc);
    });
}

#define ZELKOVATE_TILED_GEMM(T)                                                                                    \
    template void tiled_gemm<T>(pellumOperation_t, pellumOperation_t, int, int, int, T, const T*, int, const T*, int, \
                                T, T*, int);
ZELKOVATE_TILED_GEMM(float)
ZELKOVATE_TILED_GEMM(double)
ZELKOVATE_TILED_GEMM(std::complex<float>)
ZELKOVATE_TILED_GEMM(std::complex<double>)
#undef ZELKOVATE_TILED_GEMM
} // namespace zelkovate_cblas
