// The reference GEMM's OpenBLAS path: its tiles follow from the problem
// alone and cover C once, big ones first; its team is no larger than its
// rounds of tiles need; every team from one thread to the processors, and
// every member of a caller's parallel region, gets the bits of one thread
// running the same tiles one after another, conversions included; nothing of
// C outside its m x n part is touched; without an inner extent C becomes
// beta * C; arguments OpenBLAS refuses reach it in one call, which reports
// them once; and the thread counts cap the team where they bind.
#include "cblas_interface.hpp"
#include "cblas_pool.hpp"
#include "cblas_test_support.hpp"
#include "cblas_tiles.hpp"
#include "fd_capture.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace cblas_test;
using zelkovate_cblas::Tiling;

int processors()
{
    return std::max(1, omp_get_num_procs());
}

// ---------------------------------------------------------------------------
// The tiling

struct TilingCase
{
    int64_t m, n, k;
    int64_t rows, columns, wide; // a small tile, and the columns in big ones
    int     count;
};

// The rule as it stands: small tiles of 128 x 128, grown, columns first,
// where k is short or the tiles are too many; big ones of twice their
// extents left of the columns of small ones that hold 32 of them. A change
// of the rule changes reference bits, so it shows here.
const TilingCase kTilings[] = {
    {601, 601, 601, 128, 128, 0, 25},              // all small: C holds fewer than 32 beside big ones
    {1024, 1024, 1024, 128, 128, 512, 40},         // 8 big, 32 small
    {2048, 2048, 2048, 128, 128, 1792, 88},        // 56 big, 32 small
    {700, 1100, 400, 128, 128, 256, 45},           // cut at both edges, big and small: 3 big, 42 small
    {3000, 5, 1000, 1024, 5, 0, 3},                // one thin column of tiles, grown down
    {64, 4096, 4096, 64, 128, 0, 32},              // one thin row of tiles
    {700, 700, 8, 700, 700, 0, 1},                 // a short k: one tile
    {4096, 4096, 64, 256, 256, 3584, 88},          // grown twice for a short k
    {5000, 5000, 16, 512, 512, 2048, 70},          // grown four times
    {300, 70000, 700, 128, 128, 68352, 573},       // wide and low
    {100000, 100000, 1000, 256, 256, 99328, 39197} // no more than kMaxPieces tiles
};

// Which tiles cover each small tile's place in C: the tiles' edges are those
// of small tiles, or C's.
std::string coverage_fault(const Tiling& t)
{
    const int64_t down = (t.m + t.rows - 1) / t.rows, across = (t.n + t.columns - 1) / t.columns;
    std::vector<int> covered(size_t(down * across), 0);
    const int        big = int((t.m + 2 * t.rows - 1) / (2 * t.rows) * (t.wide / (2 * t.columns)));
    for(int piece = 0; piece < t.count(); ++piece)
    {
        const zelkovate_cblas::Tile tile = t.tile(piece);
        const std::string           at   = "tile " + std::to_string(piece);
        if(tile.i % t.rows != 0 || tile.j % t.columns != 0 || tile.rows <= 0 || tile.columns <= 0
           || tile.i + tile.rows > t.m || tile.j + tile.columns > t.n)
            return at + " is not on the grid of small tiles inside C";
        const int64_t rows = piece < big ? 2 * t.rows : t.rows, columns = piece < big ? 2 * t.columns : t.columns;
        if(tile.rows != std::min(rows, t.m - tile.i) || tile.columns != std::min(columns, t.n - tile.j))
            return at + (piece < big ? " is not a big tile" : " is not a small tile");
        if((piece < big) != (tile.j < t.wide))
            return at + " is on the wrong side of the big tiles' columns";
        for(int64_t i = tile.i; i < tile.i + tile.rows; i += t.rows)
            for(int64_t j = tile.j; j < tile.j + tile.columns; j += t.columns)
                ++covered[size_t(i / t.rows + j / t.columns * down)];
    }
    if(std::any_of(covered.begin(), covered.end(), [](int c) { return c != 1; }))
        return "some part of C is in no tile or in two";
    return "";
}

TEST(HostUnitCblasTiles, smoke_TilingIsTheProblemsAlone)
{
    for(const TilingCase& c : kTilings)
    {
        SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n) + " x " + std::to_string(c.k));
        for(const int threads : {1, processors()})
        {
            SCOPED_TRACE(std::to_string(threads) + " OpenMP threads");
            const ThreadCount omp(threads);
            const Tiling      t = zelkovate_cblas::tiling_of(c.m, c.n, c.k);
            EXPECT_EQ(t.rows, c.rows);
            EXPECT_EQ(t.columns, c.columns);
            EXPECT_EQ(t.wide, c.wide);
            EXPECT_EQ(t.count(), c.count);
            EXPECT_LE(t.count(), zelkovate_cblas::kMaxPieces);
            EXPECT_EQ(coverage_fault(t), "");
        }
    }
}

// The team for the most threads the work and the caps allow: no more than
// share the tiles in as few rounds of small tiles.
TEST(HostUnitCblasTiles, smoke_TeamNoLargerThanItsRoundsNeed)
{
    const struct
    {
        int64_t n;     // an n x n x n product
        int     most;  // threads the work and the caps allow
        int     team;
    } cases[] = {
        {1024, 1, 1},   {1024, 2, 2},   {1024, 7, 7},   {1024, 8, 8},  {1024, 9, 8},
        {1024, 12, 11}, {1024, 15, 13}, {1024, 16, 16}, {601, 12, 9},  {601, 13, 13},
        {601, 40, 25},  {2048, 15, 15}, {1024, 0, 1},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.n) + "^3, at most " + std::to_string(c.most) + " threads");
        EXPECT_EQ(zelkovate_cblas::tiling_of(c.n, c.n, c.n).team(c.most), c.team);
    }
}

// ---------------------------------------------------------------------------
// The same bits on every team

// A product above the small-matrix limit with big and small tiles, both cut
// at C's last row, and small ones at its last column (700 = 2 x 256 + 188 =
// 5 x 128 + 60, 1100 = 256 + 6 x 128 + 76), and work for 18 threads; C's
// leading dimension has room for rows that must stay as they are.
constexpr int kM = 700, kN = 1100, kK = 400, kPad = 5;

struct Row
{
    const char*       what;
    kelDataType       tc, tiA, tciA, tiB, to;
    pellumOperation_t ta, tb;
    bool              vectors; // scale and alpha vectors, and a scale of D
};

const Row kRows[] = {
    {"float", KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, PELLUM_OP_N, PELLUM_OP_N, false},
    {"double", KEL_R_64F, KEL_R_64F, KEL_R_64F, KEL_R_64F, KEL_R_64F, PELLUM_OP_T, PELLUM_OP_N, false},
    {"complex float", KEL_C_32F, KEL_C_32F, KEL_C_32F, KEL_C_32F, KEL_C_32F, PELLUM_OP_N, PELLUM_OP_C, false},
    {"complex double", KEL_C_64F, KEL_C_64F, KEL_C_64F, KEL_C_64F, KEL_C_64F, PELLUM_OP_C, PELLUM_OP_T, false},
    // Every conversion in pieces: A rounded through half, B from bfloat16,
    // C in and out as half, per-row and per-column scales, alpha per row.
    {"float from bfloat16 and half", KEL_R_32F, KEL_R_32F, KEL_R_16F, KEL_R_16BF, KEL_R_16F, PELLUM_OP_T,
     PELLUM_OP_T, true},
};

// `count` elements of `type`, values in [-1, 1) that no short format holds
// exactly.
std::vector<unsigned char> values(kelDataType type, size_t count, unsigned seed)
{
    std::mt19937                          gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<unsigned char>            bytes(count * realDataTypeSize(type));
    for(size_t i = 0; i < count; ++i)
    {
        const float x = dist(gen), y = dist(gen);
        unsigned char* at = bytes.data() + i * realDataTypeSize(type);
        const auto     put = [&](const auto& v) { std::memcpy(at, &v, sizeof(v)); };
        switch(type)
        {
        case KEL_R_32F: put(x); break;
        case KEL_R_64F: put(double(x) + double(y) * 1e-9); break;
        case KEL_C_32F: put(std::complex<float>(x, y)); break;
        case KEL_C_64F: put(std::complex<double>(x, double(y) + double(x) * 1e-9)); break;
        case KEL_R_16F: put(_Float16(x)); break;
        case KEL_R_16BF: put(kel_bfloat16(x)); break;
        default: ADD_FAILURE() << "no values of type " << type;
        }
    }
    return bytes;
}

class Problem
{
public:
    explicit Problem(const Row& r)
        : m_row(r)
        , m_call(r.tc)
    {
        const bool notTA = r.ta == PELLUM_OP_N, notTB = r.tb == PELLUM_OP_N;
        m_call.transA = r.ta;
        m_call.transB = r.tb;
        m_call.m      = kM;
        m_call.n      = kN;
        m_call.k      = kK;
        m_call.lda    = notTA ? kM : kK;
        m_call.ldb    = notTB ? kK : kN;
        m_call.ldc    = kM + kPad;
        m_A           = values(r.tiA, size_t(m_call.lda) * (notTA ? kK : kM), 1);
        m_B           = values(r.tiB, size_t(m_call.ldb) * (notTB ? kN : kK), 2);
        m_C           = values(r.to, size_t(m_call.ldc) * kN, 3);
        m_call.tiA    = r.tiA;
        m_call.tciA   = r.tciA;
        m_call.tiB    = r.tiB;
        m_call.tciB   = r.tiB;
        m_call.to     = r.to;
        m_call.A      = m_A.data();
        m_call.B      = m_B.data();
        set_computeInterface(m_call.alpha, 0.75, r.tc, r.tc);
        set_computeInterface(m_call.beta, -0.5, r.tc, r.tc);
        set_computeInterface(m_one, 1.0, r.tc, r.tc);
        set_computeInterface(m_two, 2.0, r.tc, r.tc);
        m_call.scaleA = m_call.scaleB = m_call.scaleD = &m_one;
        if(r.vectors)
        {
            m_rowScale        = values(r.tc, kM, 4);
            m_columnScale     = values(r.tc, kN, 5);
            m_alpha           = values(r.tc, kM, 6);
            m_call.scaleA     = m_rowScale.data();
            m_call.scaleB     = m_columnScale.data();
            m_call.alphaVec   = m_alpha.data();
            m_call.vecA       = m_call.vecB = true;
            m_call.scaleD     = &m_two;
        }
    }

    // D of one call, as bytes.
    std::vector<unsigned char> run() const
    {
        std::vector<unsigned char> D = m_C;
        GemmCall                   call = m_call;
        call.C                          = D.data();
        call.run();
        return D;
    }

    // What one thread computes tile after tile, for a row whose operands are
    // all of the compute type and unscaled.
    std::vector<unsigned char> tile_by_tile_result() const
    {
        std::vector<unsigned char> D = m_C;
        switch(m_row.tc)
        {
        case KEL_R_32F: tiles<float>(D, m_call.alpha.f32, m_call.beta.f32); break;
        case KEL_R_64F: tiles<double>(D, m_call.alpha.f64, m_call.beta.f64); break;
        case KEL_C_32F: tiles<std::complex<float>>(D, m_call.alpha.cf, m_call.beta.cf); break;
        default: tiles<std::complex<double>>(D, m_call.alpha.cd, m_call.beta.cd); break;
        }
        return D;
    }

    // The first element index of D whose rows past m differ from the input's
    // (-1 when none): those rows are not C's.
    long padding_changed(const std::vector<unsigned char>& D) const
    {
        const size_t e = realDataTypeSize(m_row.to);
        for(int j = 0; j < kN; ++j)
            for(int i = kM; i < kM + kPad; ++i)
            {
                const size_t at = (size_t(j) * size_t(m_call.ldc) + size_t(i)) * e;
                if(std::memcmp(D.data() + at, m_C.data() + at, e) != 0)
                    return long(at / e);
            }
        return -1;
    }

    size_t work() const
    {
        const bool complex = m_row.tc == KEL_C_32F || m_row.tc == KEL_C_64F;
        return zelkovate_cblas::multiply_adds(kM, kN, (complex ? 4 : 1) * kK);
    }

private:
    template <typename T>
    void tiles(std::vector<unsigned char>& D, T alpha, T beta) const
    {
        tile_by_tile<T>(m_call.transA, m_call.transB, kM, kN, kK, alpha, reinterpret_cast<const T*>(m_A.data()),
                        int(m_call.lda), reinterpret_cast<const T*>(m_B.data()), int(m_call.ldb), beta,
                        reinterpret_cast<T*>(D.data()), int(m_call.ldc));
    }

    Row                        m_row;
    GemmCall                   m_call;
    std::vector<unsigned char> m_A, m_B, m_C, m_rowScale, m_columnScale, m_alpha;
    computeTypeInterface       m_one, m_two;
};

// The first byte where two results differ, or -1.
long first_byte_difference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b)
{
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return at.first == a.end() && at.second == b.end() ? -1 : long(at.first - a.begin());
}

TEST(HostUnitCblasTiles, smoke_SameBitsOnEveryTeam)
{
    for(const Row& r : kRows)
    {
        SCOPED_TRACE(r.what);
        const Problem              p(r);
        const Tiling               tiles = zelkovate_cblas::tiling_of(kM, kN, kK);
        std::vector<unsigned char> alone;
        {
            const ThreadCount one(1);
            ASSERT_EQ(zelkovate_cblas::blas_team(tiles, p.work(), openblas_get_num_threads()), 1);
            alone = p.run();
        }
        if(!r.vectors)
        {
            EXPECT_EQ(first_byte_difference(alone, p.tile_by_tile_result()), -1)
                << "one thread's result is not that of the tiles one by one";
        }
        if(r.to == r.tc)
        {
            EXPECT_EQ(p.padding_changed(alone), -1) << "an element of D past row m changed";
        }

        // Up to the processors, or the teams the work earns on a machine of
        // more, each as its rounds of tiles allow.
        const int most = int(std::min<size_t>(processors(), p.work() / zelkovate_cblas::kBlasThreadWork));
        for(int threads = 2; threads <= most; ++threads)
        {
            SCOPED_TRACE(std::to_string(threads) + " OpenMP threads");
            const ThreadCount omp(threads);
            ASSERT_EQ(zelkovate_cblas::blas_team(tiles, p.work(), openblas_get_num_threads()), tiles.team(threads))
                << "the problem has work for " << most << " threads";
            EXPECT_EQ(first_byte_difference(p.run(), alone), -1);
        }

        // Every member of a region calls at once: one of them gets the pool,
        // the other computes alone.
        const ThreadCount          omp(processors());
        std::vector<unsigned char> members[2];
#pragma omp parallel num_threads(2)
        members[omp_get_thread_num()] = p.run();
        for(const std::vector<unsigned char>& member : members)
            EXPECT_EQ(first_byte_difference(member, alone), -1) << "from inside a parallel region";
    }
}

// ---------------------------------------------------------------------------
// No inner extent, and arguments OpenBLAS refuses

// The arguments of one column-major product, and how C starts.
struct Call
{
    const char*       what;
    kelDataType       type;
    pellumOperation_t ta, tb;
    int               m, n, k, lda, ldb, ldc;
    double            beta_re, beta_im; // beta_im for complex types only
    bool              nanC;             // C starts as NaN rather than as values
};

// Operands for `c`, with room for every element a product tile by tile
// could read or write, whatever the leading dimensions.
template <typename T>
struct Operands
{
    std::vector<T> A, B, C;

    explicit Operands(const Call& c)
    {
        const size_t m = size_t(std::max(c.m, 1)), n = size_t(std::max(c.n, 1)), k = size_t(std::max(c.k, 1));
        A.assign(size_t(std::max(c.lda, 1)) * std::max(m, k) + m + k, T(0.25f));
        B.assign(size_t(std::max(c.ldb, 1)) * std::max(n, k) + n + k, T(-0.5f));
        C.resize(size_t(std::max({c.ldc, c.m, 1})) * n + m);
        for(size_t i = 0; i < C.size(); ++i)
            C[i] = c.nanC ? T(std::numeric_limits<float>::quiet_NaN()) : T(float(int(i % 23) - 11) * 0.125f);
    }
};

template <typename T>
T beta_of(const Call& c)
{
    if constexpr(std::is_floating_point_v<T>)
        return T(c.beta_re);
    else
        return T(typename T::value_type(c.beta_re), typename T::value_type(c.beta_im));
}

template <typename T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// One OpenBLAS call of `c` on one thread: what the OpenBLAS path must give.
template <typename T>
void one_call(const Call& c, Operands<T>& d, T beta)
{
    const BlasThreadCount one(1);
    zelkovate_cblas::blas_gemm<T>(c.ta, c.tb, c.m, c.n, c.k, T(1.5f), d.A.data(), c.lda, d.B.data(), c.ldb, beta,
                                  d.C.data(), c.ldc);
}

template <typename T>
void check_no_inner_extent(const Call& c)
{
    const T     beta = beta_of<T>(c);
    Operands<T> want(c), got(c);
    one_call(c, want, beta);
    cblas_gemm<T>(c.ta, c.tb, c.m, c.n, 0, T(1.5f), got.A.data(), c.lda, got.B.data(), c.ldb, beta, got.C.data(), c.ldc,
                  nullptr, nullptr, nullptr, T(1), false, false, c.type, c.type, c.type, c.type, c.type, c.type, false,
                  false, false);
    EXPECT_TRUE(same_bytes(got.C, want.C)) << "C is not what one OpenBLAS call gives";
    EXPECT_FALSE(same_bytes(got.C, Operands<T>(c).C)) << "C was left as it was";
    if(beta != T(0))
        return;
    for(int j = 0; j < c.n; ++j)
        for(int i = 0; i < c.m; ++i)
        {
            const T z = got.C[size_t(i) + size_t(j) * size_t(c.ldc)], zero = T(0);
            ASSERT_EQ(std::memcmp(&z, &zero, sizeof(T)), 0) << "beta 0 did not clear C at " << i << "," << j;
        }
}

// Check<T>::run(c) for the element type of `c`.
template <template <typename> class Check>
void for_type(const Call& c)
{
    switch(c.type)
    {
    case KEL_R_32F: return Check<float>::run(c);
    case KEL_R_64F: return Check<double>::run(c);
    case KEL_C_32F: return Check<std::complex<float>>::run(c);
    case KEL_C_64F: return Check<std::complex<double>>::run(c);
    default: ADD_FAILURE() << "no case of type " << c.type;
    }
}

template <typename T>
struct NoInnerExtent
{
    static void run(const Call& c)
    {
        check_no_inner_extent<T>(c);
    }
};

// Without an inner extent C becomes beta * C as OpenBLAS gives it, beta 0
// clearing it, NaN included, on the OpenBLAS path: above the small-matrix
// limit by an extent or a leading dimension alone, and any complex product.
// A tiled path that returns at once when k is 0 leaves C as it was.
TEST(HostUnitCblasTiles, smoke_NoInnerExtentLeavesBetaTimesC)
{
    const Call cases[] = {
        {"m above the limit, beta 0 over NaN", KEL_R_32F, PELLUM_OP_N, PELLUM_OP_N, 700, 3, 0, 700, 1, 703, 0, 0, true},
        {"ldc above the limit only", KEL_R_32F, PELLUM_OP_T, PELLUM_OP_N, 5, 4, 0, 1, 1, 601, -2, 0, false},
        {"n above the limit, two columns of tiles and more", KEL_R_64F, PELLUM_OP_N, PELLUM_OP_T, 10, 700, 0, 10, 700,
         12, 0.5, 0, false},
        {"small complex", KEL_C_32F, PELLUM_OP_N, PELLUM_OP_C, 5, 4, 0, 5, 4, 6, 0.5, -0.25, false},
        {"small complex, beta 0 over NaN", KEL_C_64F, PELLUM_OP_C, PELLUM_OP_T, 3, 2, 0, 1, 2, 3, 0, 0, true},
    };
    for(const Call& c : cases)
    {
        SCOPED_TRACE(c.what);
        for_type<NoInnerExtent>(c);
    }
}

// What OpenBLAS printed while `f` ran.
template <typename F>
std::string printed(F f)
{
    FdCapture out(1);
    f();
    return out.text();
}

size_t lines(const std::string& text)
{
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

template <typename T>
struct Refused
{
    static void run(const Call& c)
    {
        ASSERT_GT(zelkovate_cblas::tiling_of(c.m, c.n, c.k).count(), 1) << "the case is one tile";
        const T           beta = beta_of<T>(c);
        Operands<T>       want(c), got(c);
        const std::string report = printed([&] { one_call(c, want, beta); });
        ASSERT_EQ(lines(report), 1u) << "OpenBLAS does not refuse the case: " << report;
        const std::string said = printed([&] {
            zelkovate_cblas::tiled_gemm<T>(c.ta, c.tb, c.m, c.n, c.k, T(1.5f), got.A.data(), c.lda, got.B.data(),
                                           c.ldb, beta, got.C.data(), c.ldc);
        });
        EXPECT_EQ(said, report) << "not reported as one OpenBLAS call reports it";
        EXPECT_TRUE(same_bytes(got.C, Operands<T>(c).C)) << "C changed";
    }
};

// Arguments OpenBLAS refuses go to it in one call, which reports them once
// and leaves C alone, though each tile would pass its checks: a leading
// dimension below the extent but not below one tile's would have the tiles
// overlap, with no error.
TEST(HostUnitCblasTiles, smoke_RefusedArgumentsReportedOnce)
{
    // Each cuts into tiles of 512 x 128 or 256 x 256, each of which passes
    // OpenBLAS's checks but where a tile would be refused too, once for each
    // tile.
    const Call cases[] = {
        {"ldc below m, not below a tile's rows", KEL_R_32F, PELLUM_OP_N, PELLUM_OP_N, 700, 128, 64, 700, 64, 600, 0.5,
         0, false},
        {"lda below m, not below a tile's rows", KEL_R_32F, PELLUM_OP_N, PELLUM_OP_N, 700, 128, 64, 600, 64, 700, 0.5,
         0, false},
        {"ldb below n with B transposed, not below a tile's columns", KEL_R_64F, PELLUM_OP_N, PELLUM_OP_T, 512, 300,
         64, 512, 280, 512, 0.5, 0, false},
        {"lda 0, which every tile refuses too", KEL_R_32F, PELLUM_OP_N, PELLUM_OP_N, 700, 128, 64, 0, 64, 700, 0.5, 0,
         false},
        {"complex, ldc below m, not below a tile's rows", KEL_C_64F, PELLUM_OP_N, PELLUM_OP_N, 600, 128, 64, 600, 64,
         520, 0.5, 0.25, false},
    };
    for(const Call& c : cases)
    {
        SCOPED_TRACE(c.what);
        for_type<Refused>(c);
    }
}

// ---------------------------------------------------------------------------
// The team's caps where they bind

// Threads of this process, as the kernel lists them.
int process_threads()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return int(std::distance(begin(tasks), end(tasks)));
}

// 1024^3 multiply-adds: 64 threads' worth, in 40 tiles, 64 small tiles'
// worth.
constexpr int kCapProblem = 1024;

// The threads that one product with work for every processor runs on, in a
// process that has started no helper yet: the caller and the helpers the
// pool starts for it, which stay. The product alone, without the driver's
// conversions, whose team OPENBLAS_NUM_THREADS does not cap.
int threads_of_a_tiled_product()
{
    constexpr int      n = kCapProblem;
    std::vector<float> a(size_t(n) * n, 0.5f), b(a), c(a.size());
    const int          before = process_threads();
    zelkovate_cblas::tiled_gemm<float>(PELLUM_OP_N, PELLUM_OP_N, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f,
                                       c.data(), n);
    return 1 + process_threads() - before;
}

struct CapCase
{
    const char* what;
    const char* openblas; // OPENBLAS_NUM_THREADS, or null for none
    int         want;     // the cap, with OMP_NUM_THREADS at the processors; 0: the processors
    int         fewest;   // processors needed for the case to bind
};

// Each in a fresh process, which reads the variables as it starts; the
// OpenMP count is that of the processors, so that only OpenBLAS's can bind.
TEST(HostUnitCblasTilesDeathTest, smoke_OpenBlasCountCapsTheTeam)
{
    const CapCase cases[] = {
        {"OPENBLAS_NUM_THREADS=1", "1", 1, 2},
        {"OPENBLAS_NUM_THREADS=2", "2", 2, 3},
        {"no OPENBLAS_NUM_THREADS, OpenBLAS's count set to 1 by the program", nullptr, 0, 2},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string procs = std::to_string(processors());
    const ScopedEnv   omp("OMP_NUM_THREADS", procs.c_str());
    // No more threads run than the product's rounds of tiles need.
    const Tiling tiles = zelkovate_cblas::tiling_of(kCapProblem, kCapProblem, kCapProblem);
    for(const CapCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        if(processors() < c.fewest)
        {
            std::printf("skipped \"%s\": fewer than %d processors\n", c.what, c.fewest);
            continue;
        }
        const int       want = tiles.team(c.want == 0 ? processors() : c.want);
        const ScopedEnv blas("OPENBLAS_NUM_THREADS", c.openblas);
        EXPECT_EXIT(
            {
                alarm(15); // within the row's time limit, so that a hang is named
                if(c.openblas == nullptr)
                    openblas_set_num_threads(1);
                const int team = zelkovate_cblas::blas_team(tiles, size_t(1) << 36, openblas_get_num_threads());
                if(team != want)
                {
                    std::fprintf(stderr, "team %d\n", team);
                    std::_Exit(100);
                }
                std::_Exit(threads_of_a_tiled_product());
            },
            testing::ExitedWithCode(want), "")
            << "the exit status is the number of threads the product ran on; 100: blas_team gave another team";
    }
}
} // namespace
