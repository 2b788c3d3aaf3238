// The small-matrix product of the reference GEMM.
//
// Every element's sum runs over l in increasing order with each product and
// each sum rounded on its own, exactly as in the classic reference loops:
//   op(A) = A:  C(i, j) = [beta * C(i, j)] + sum_l (alpha * B(l, j)) * A(i, l)
//   op(A) = Aᵀ: C(i, j) = alpha * (sum_l A(l, i) * B(l, j)) [+ beta * C(i, j)]
// The speed comes from holding a tile of C in registers, vectorised across
// rows and blocked across columns, never from reordering a sum or fusing a
// multiply-add. The tile code is compiled for AVX-512, AVX2 and the x86-64
// baseline and chosen at run time; all three give the same bits.
#include "cblas_interface.hpp"

#include "cblas_buffers.hpp"

#include "cblas_first_use.hpp"
#include "cblas_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

// The vector helpers below are always inlined into their callers, so no
// vector crosses a call between code built for different instruction sets.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace
{
template <typename T>
struct Plan
{
    bool     notTA, notTB;
    int      m, n, k;
    T        alpha, beta;
    const T* B;
    int      ldb;
    T*       C;
    int      ldc;
    const T* Ap; // op(A) packed column by column, rows padded with zeros to mp
    size_t   mp;
};

template <typename T, int Bytes>
struct simd
{
    typedef T type __attribute__((vector_size(Bytes)));
    static constexpr int lanes = Bytes / int(sizeof(T));
};

template <typename V, typename T>
[[gnu::always_inline]] inline V load(const T* p)
{
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}

template <typename V, typename T>
[[gnu::always_inline]] inline void store(T* p, const V& v)
{
    std::memcpy(p, &v, sizeof(V));
}

template <typename V, int Lanes, typename T>
[[gnu::always_inline]] inline V splat(T s)
{
    V v;
    for(int q = 0; q < Lanes; ++q)
        v[q] = s; // a broadcast; adding s to a zero vector would turn -0 into +0
    return v;
}

// One tile of MV vectors of rows by NB columns; `Ct` is C itself or a
// scratch tile with leading dimension `ldct`. `coef` holds, per column of the
// tile, the k factors that multiply the packed A: alpha * B(l, j) for op(A) = A,
// B(l, j) for op(A) = Aᵀ.
template <typename T, int Bytes, int MV, int NB>
[[gnu::always_inline]] inline void
    tile(const Plan<T>& p, const T* Ap, const T* coef, T* Ct, size_t ldct)
{
    using V               = typename simd<T, Bytes>::type;
    constexpr int L       = simd<T, Bytes>::lanes;
    const T       zero(0), one(1);
    V             acc[NB][MV];

    for(int c = 0; c < NB; ++c)
        for(int v = 0; v < MV; ++v)
        {
            if(!p.notTA || p.beta == zero)
                acc[c][v] = splat<V, L>(zero);
            else if(p.beta == one)
                acc[c][v] = load<V>(Ct + c * ldct + v * L);
            else
                acc[c][v] = splat<V, L>(p.beta) * load<V>(Ct + c * ldct + v * L);
        }

    for(int l = 0; l < p.k; ++l)
    {
        V a[MV];
        for(int v = 0; v < MV; ++v)
            a[v] = load<V>(Ap + size_t(l) * p.mp + v * L);
        for(int c = 0; c < NB; ++c)
        {
            const V b = splat<V, L>(coef[size_t(c) * p.k + l]);
            for(int v = 0; v < MV; ++v)
                acc[c][v] = acc[c][v] + b * a[v];
        }
    }

    for(int c = 0; c < NB; ++c)
        for(int v = 0; v < MV; ++v)
        {
            T* out = Ct + c * ldct + v * L;
            if(p.notTA)
                store(out, acc[c][v]);
            else if(p.beta == zero)
                store(out, splat<V, L>(p.alpha) * acc[c][v]);
            else
                store(out, splat<V, L>(p.alpha) * acc[c][v] + splat<V, L>(p.beta) * load<V>(out));
        }
}

// Rows [i, i + MV * L) of NB columns starting at column j; a block that runs
// past m goes through a scratch tile so that rows m .. ldc - 1 are neither
// read nor written.
template <typename T, int Bytes, int MV, int NB>
[[gnu::always_inline]] inline void rows(const Plan<T>& p, const T* coef, int i, int j, T* scratch)
{
    constexpr int R  = MV * simd<T, Bytes>::lanes;
    T*            Cj = p.C + size_t(j) * p.ldc + i;
    if(i + R <= p.m)
        return tile<T, Bytes, MV, NB>(p, p.Ap + i, coef, Cj, size_t(p.ldc));

    const int valid = p.m - i;
    for(int c = 0; c < NB; ++c)
        std::copy(Cj + size_t(c) * p.ldc, Cj + size_t(c) * p.ldc + valid, scratch + c * R);
    tile<T, Bytes, MV, NB>(p, p.Ap + i, coef, scratch, R);
    for(int c = 0; c < NB; ++c)
        std::copy(scratch + c * R, scratch + c * R + valid, Cj + size_t(c) * p.ldc);
}

template <typename T, int Bytes, int MV, int NB>
[[gnu::always_inline]] inline void columns(const Plan<T>& p, int j, T* coef, T* scratch)
{
    constexpr int L = simd<T, Bytes>::lanes;
    for(int c = 0; c < NB; ++c)
        for(int l = 0; l < p.k; ++l)
        {
            const T b = p.notTB ? p.B[l + size_t(j + c) * p.ldb] : p.B[j + c + size_t(l) * p.ldb];
            coef[size_t(c) * p.k + l] = p.notTA ? p.alpha * b : b;
        }
    int i = 0;
    for(; i < p.m && i + MV * L <= int(p.mp); i += MV * L)
        rows<T, Bytes, MV, NB>(p, coef, i, j, scratch);
    for(; i < p.m; i += L)
        rows<T, Bytes, 1, NB>(p, coef, i, j, scratch);
}

// Working space of one thread: the k factors of each column of a block and a
// scratch tile, sized for the widest tile of any instruction set. Each
// thread that takes part in a product keeps its own between products.
template <typename T>
struct Workspace
{
    static constexpr size_t kTileRows = 64; // at least MV * lanes everywhere
    std::vector<T>          coef, scratch;

    static Workspace& of_this_thread(int columns, int k)
    {
        thread_local Workspace w;
        const size_t           factors = size_t(columns) * size_t(std::max(k, 1));
        if(w.coef.size() < factors)
            w.coef.resize(factors);
        if(w.scratch.size() < size_t(columns) * kTileRows)
            w.scratch.resize(size_t(columns) * kTileRows);
        return w;
    }
};

// Columns [j, j + count) with count <= NB.
template <typename T, int Bytes, int MV, int NB>
[[gnu::always_inline]] inline void column_block(const Plan<T>& p, int j, int count, Workspace<T>& w)
{
    static_assert(size_t(MV) * simd<T, Bytes>::lanes <= Workspace<T>::kTileRows);
    if(count == NB)
        return columns<T, Bytes, MV, NB>(p, j, w.coef.data(), w.scratch.data());
    for(int c = 0; c < count; ++c)
        columns<T, Bytes, MV, 1>(p, j + c, w.coef.data(), w.scratch.data());
}

// Column blocks per instruction set: a block is the widest tile whose
// accumulators, A vectors and broadcast fit the register file.
constexpr int kBlockColumns = 6;

// Elements of op(A) packed by one piece.
constexpr size_t kPackElements = size_t(1) << 14;

// `count` items cut into runs of consecutive items, about `pieces` runs.
struct Runs
{
    int count, size;

    Runs(int items, size_t pieces)
        : count(items)
        , size(1)
    {
        pieces = std::clamp(pieces, size_t(1), size_t(zelkovate_cblas::kMaxPieces / 2));
        size   = std::max(1, int((size_t(items) + pieces - 1) / pieces));
    }
    int number() const
    {
        return count == 0 ? 0 : (count - 1) / size + 1;
    }
    int begin(int run) const
    {
        return run * size;
    }
    int end(int run) const
    {
        return begin(run) + std::min(size, count - begin(run));
    }
};

template <typename T>
using block_fn = void (*)(const Plan<T>&, int, int, Workspace<T>&);

template <typename T>
[[gnu::target("avx512f")]] void block_avx512(const Plan<T>& p, int j, int count, Workspace<T>& w)
{
    column_block<T, 64, 4, kBlockColumns>(p, j, count, w);
}

template <typename T>
[[gnu::target("avx2")]] void block_avx2(const Plan<T>& p, int j, int count, Workspace<T>& w)
{
    column_block<T, 32, 2, kBlockColumns>(p, j, count, w);
}

template <typename T>
void block_baseline(const Plan<T>& p, int j, int count, Workspace<T>& w)
{
    column_block<T, 16, 2, kBlockColumns>(p, j, count, w);
}

template <typename T>
block_fn<T> select_block()
{
    if(__builtin_cpu_supports("avx512f"))
        return block_avx512<T>;
    if(__builtin_cpu_supports("avx2"))
        return block_avx2<T>;
    return block_baseline<T>;
}
} // namespace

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
                int               ldc)
{
    const T zero(0), one(1);

    if(m == 0 || n == 0 || ((alpha == zero || k == 0) && beta == one))
        return;

    // Every extent is at most 600, and the team rule gives 600 x 600 plain
    // stores one thread: the calling thread does them alone.
    static_assert(size_t(600) * 600 / zelkovate_cblas::kThreadWork<T> < 2);
    if(alpha == zero)
    {
        const bool clear = beta == zero; // C is not read: a NaN there goes
        for(int j = 0; j < n; ++j)
            for(int i = 0; i < m; ++i)
                C[i + size_t(j) * ldc] = clear ? zero : beta * C[i + size_t(j) * ldc];
        return;
    }

    const block_fn<T> block = zelkovate_cblas::chosen<select_block<T>>();

    // op(A) packed so that its rows are contiguous, padded to whole vectors,
    // in a buffer the calling thread keeps: the packing writes every element.
    const size_t                    mp = (size_t(m) + 15) / 16 * 16;
    zelkovate_cblas::ProductBuffers buffers;
    T* const      Ap    = buffers.elements<T>(zelkovate_cblas::Buffer::packedA, mp * size_t(k));
    const bool    notTA = transA == PELLUM_OP_N;
    const Plan<T> plan{notTA, transB == PELLUM_OP_N, m, n, k, alpha, beta, B, ldb, C, ldc, Ap, mp};

    // First the packing of op(A), in runs of its columns; then the column
    // blocks of C, in runs. Each column of C is computed whole by one thread,
    // so the bits do not depend on the team.
    const int  team = zelkovate_cblas::small_gemm_team<T>(m, n, k);
    const Runs pack(k, std::min(mp * size_t(k) / kPackElements, size_t(team) * zelkovate_cblas::kPiecesPerThread));
    const Runs blocks((n - 1) / kBlockColumns + 1, size_t(team) * zelkovate_cblas::kPiecesPerThread);

    zelkovate_cblas::run_pieces(team, pack.number() + blocks.number(), pack.number(), [&](int piece, int) {
        if(piece < pack.number())
        {
            for(int l = pack.begin(piece); l < pack.end(piece); ++l)
            {
                T* col = Ap + size_t(l) * mp;
                for(int i = 0; i < m; ++i)
                    col[i] = notTA ? A[i + size_t(l) * lda] : A[l + size_t(i) * lda];
                // The padding is read with whole vectors, whose extra lanes
                // are dropped: zeros, never a slow denormal or a NaN.
                std::fill(col + m, col + mp, zero);
            }
            return;
        }
        const int     run = piece - pack.number();
        Workspace<T>& w   = Workspace<T>::of_this_thread(kBlockColumns, k);
        for(int b = blocks.begin(run); b < blocks.end(run); ++b)
            block(plan, b * kBlockColumns, std::min(kBlockColumns, n - b * kBlockColumns), w);
    });
}

template void small_gemm<float>(pellumOperation_t, pellumOperation_t, int, int, int, float, const float*, int,
                                const float*, int, float, float*, int);
template void small_gemm<double>(pellumOperation_t, pellumOperation_t, int, int, int, double, const double*, int,
                                 const double*, int, double, double*, int);
