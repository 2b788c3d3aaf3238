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
// A small tile's extents before any growth. A 256 x 256 tile packs less of
// A and B per multiply-add than a 512 x 128 one, and the small tiles at the
// end keep a team of up to 16 threads within about one small tile of each
// other. On an AMD EPYC virtual machine tiles of 128 and 256 rows ran as
// fast in a process that had made no larger OpenBLAS call as after one; on
// another virtual machine, 256-row tiles once took up to 3.6 times as long
// until a call of 1024 rows had written the pages of OpenBLAS's buffer that
// its kernels read ahead into.
constexpr int64_t kTileSide = 128;

// Small tiles at least: two for each of 16 threads.
constexpr int64_t kSmallTiles = 32;

// Multiply-adds below which a small tile grows: a fraction of a
// millisecond, so that the call's own overhead does not show where k is
// short.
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

int64_t tiles_of(const Tiling& t)
{
    const int64_t down = (t.m + t.rows - 1) / t.rows, bigDown = (t.m + 2 * t.rows - 1) / (2 * t.rows);
    return bigDown * (t.wide / (2 * t.columns)) + down * ((t.n - t.wide + t.columns - 1) / t.columns);
}
} // namespace

int Tiling::count() const
{
    return int(tiles_of(*this));
}

Tile Tiling::tile(int piece) const
{
    const int64_t bigRows = 2 * rows, bigDown = (m + bigRows - 1) / bigRows, big = bigDown * (wide / (2 * columns));
    if(piece < big)
    {
        const int64_t i = piece % bigDown * bigRows, j = piece / bigDown * 2 * columns;
        return {i, j, std::min(bigRows, m - i), 2 * columns};
    }
    const int64_t down = (m + rows - 1) / rows, small = piece - big;
    const int64_t i = small % down * rows, j = wide + small / down * columns;
    return {i, j, std::min(rows, m - i), std::min(columns, n - j)};
}

int Tiling::units() const
{
    // A big tile spans two columns of small ones, and its rows those of the
    // small ones beside it.
    const int64_t down = (m + rows - 1) / rows;
    return int(down * (wide / columns + (n - wide + columns - 1) / columns));
}

int Tiling::team(int most) const
{
    most             = std::max(most, 1);
    const int rounds = (units() + most - 1) / most;
    return std::min(most, (units() + rounds - 1) / rounds);
}

Tiling tiling_of(int64_t m, int64_t n, int64_t k)
{
    m = std::max<int64_t>(m, 1);
    n = std::max<int64_t>(n, 1);
    Tiling t{m, n, std::min(m, kTileSide), std::min(n, kTileSide), 0};
    // The columns of small tiles at C's right edge that hold kSmallTiles of
    // them; big tiles to their left, where there is room for one.
    const auto place = [&] {
        const int64_t down = (m + t.rows - 1) / t.rows;
        const int64_t narrow = std::min(n, (kSmallTiles + down - 1) / down * t.columns);
        t.wide = (n - narrow) / (2 * t.columns) * (2 * t.columns);
    };
    place();
    // A small tile grows by doubling, columns first, until it has enough
    // work and there are few enough tiles: a rule of m, n and k alone.
    while((t.rows < m || t.columns < n)
          && (multiply_adds(t.rows, t.columns, std::max<int64_t>(k, 1)) < kTileWork || tiles_of(t) > kMaxPieces))
    {
        if(t.columns < n && (t.columns <= t.rows || t.rows == m))
            t.columns = std::min(n, 2 * t.columns);
        else
            t.rows = std::min(m, 2 * t.rows);
        place();
    }
    return t;
}

int blas_team(const Tiling& tiles, size_t work, int resting_count)
{
    return tiles.team(team_size(work, kBlasThreadWork, g_blas_threads_asked ? resting_count : INT_MAX));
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
    const int         team  = blas_team(tiles, multiply_adds(m, n, kReal * k), turn.resting_count());
    run_pieces(team, tiles.count(), tiles.count(), [&](int piece, int) {
        const Tile t = tiles.tile(piece);
        // Without an inner extent A and B are not read, and may be empty.
        const T* a = k == 0 ? A : notTA ? A + t.i : A + t.i * lda;
        const T* b = k == 0 ? B : notTB ? B + t.j * ldb : B + t.j;
        blas_gemm(transA, transB, int(t.rows), int(t.columns), k, alpha, a, lda, b, ldb, beta, C + t.i + t.j * ldc,
                  ldc);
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
