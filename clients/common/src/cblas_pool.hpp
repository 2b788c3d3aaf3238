// The reference GEMM's thread pool.
//
// What it promises:
// - A run hands out pieces one at a time to the calling thread and to up to
//   team - 1 helpers; the caller runs every piece nobody has claimed, so a
//   helper that the scheduler has not started yet delays nothing, and the
//   caller waits only for pieces already being computed. On a busy machine a
//   run therefore never takes much longer than the caller alone would.
// - Every piece runs exactly once; the run returns when all have finished.
// - One run at a time: a run asked for while another is in progress (on
//   another thread, or from inside a piece) is made by its caller alone, in
//   order. So callers on many threads, or every member of a caller's OpenMP
//   parallel region, never wait for each other here.
// - A helper out of pieces stays awake, yielding its processor to any
//   thread that wants it, while its run lasts and for kHelperLinger after
//   it, so that a caller that multiplies in a loop finds its helpers
//   running; then it sleeps in the kernel, and so never keeps a late thread
//   off its core.
// - The child of a fork starts helpers of its own.
// - A team is sized to the work and capped by the OpenMP thread count and
//   the processors this process may run on. Callers split their work so that
//   no result bit depends on the team.
//
// A GNU OpenMP parallel region cannot give the first promise: it ends in a
// barrier that waits for every member of its team, started or not.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace zelkovate_cblas
{
// m * n * k, saturated: the work of a product, as team_size takes it.
inline size_t multiply_adds(int64_t m, int64_t n, int64_t k)
{
    size_t mn, mnk;
    if(m <= 0 || n <= 0 || k <= 0)
        return 0;
    if(__builtin_mul_overflow(size_t(m), size_t(n), &mn) || __builtin_mul_overflow(mn, size_t(k), &mnk))
        return SIZE_MAX;
    return mnk;
}

// Threads worth using on `work` units when each should get at least `grain`
// of them: at least 1, at most `most`, the OpenMP thread count
// (OMP_NUM_THREADS, omp_set_num_threads) and the processors this process
// may run on. Inside a caller's parallel region the count is the one OpenMP
// gives that region's threads: the same as outside, unless OMP_NUM_THREADS
// lists one per level.
int team_size(size_t work, size_t grain, int most = INT_MAX);

// Multiply-adds of T that earn the small-matrix product one more thread:
// some 30 microseconds of one core. A finer grain gained nothing from 128
// to 256 on an idle machine and lost time against one thread when every
// core was busy.
template <typename T>
constexpr size_t kThreadWork = (size_t(1) << 21) / sizeof(T);

// Threads of one small-matrix product of m x n x k elements of T.
template <typename T>
int small_gemm_team(int64_t m, int64_t n, int64_t k)
{
    return team_size(multiply_adds(m, n, k), kThreadWork<T>);
}

// How long an idle helper stays awake once its run has ended: the gap
// between two products of a caller's loop, conversions included, is
// microseconds.
constexpr std::chrono::microseconds kHelperLinger{500};

// The most pieces one run_pieces call hands out.
constexpr int kMaxPieces = 0xFFFF;

using piece_fn = void (*)(const void* context, int piece, int slot) noexcept;

// Calls fn(context, piece, slot) once for every piece in [0, pieces), on the
// calling thread (slot 0) and up to team - 1 helpers (slots 1 to team - 1).
// No piece at or above `first` starts before every piece below it has
// finished. Returns when every piece has finished. fn must not throw; more
// than kMaxPieces pieces throw std::invalid_argument. A team of 1, or a call
// made while another run is in progress (from another thread, or from inside
// a piece), makes the caller run every piece itself, in order, on slot 0.
// Slots 1 to team - 1 each belong to one thread at a time; slot 0 is shared
// only by such overlapping calls, each beside the slot-0 caller of the run
// in progress.
//
// Forks: a child forked while any thread runs pieces starts helpers of its
// own, and its forking thread may go on with a run of its own that had no
// helpers. Not supported: a fork from inside a piece of a run that has
// helpers; in the child the run waits for pieces that the parent's helpers
// held, and a helper that forked never returns to a caller.
void run_pieces(int team, int pieces, int first, piece_fn fn, const void* context);

template <typename Body>
void run_pieces(int team, int pieces, int first, const Body& body)
{
    run_pieces(
        team, pieces, first,
        [](const void* context, int piece, int slot) noexcept { (*static_cast<const Body*>(context))(piece, slot); }, &body);
}

// Pieces per thread of a team's work: many, so that the caller can take
// over the share of a helper that has not started.
constexpr int kPiecesPerThread = 16;

// Elements that earn an element-wise conversion one more thread: some tens
// of microseconds of one core.
constexpr size_t kRangeWork = size_t(1) << 17;

// Range ends other than the last are multiples of this: whole packs of any
// packed type, and whole cache lines of any element type.
constexpr size_t kRangeAlign = 4096;

// Ranges of [0, count) for a team: one range for a team of 1, else about
// kPiecesPerThread per thread, each a multiple of kRangeAlign long but the
// last.
struct Ranges
{
    int    team, pieces;
    size_t size;

    explicit Ranges(size_t count);
    size_t begin(int piece) const
    {
        return size_t(piece) * size;
    }
    size_t end(int piece, size_t count) const
    {
        return piece + 1 == pieces ? count : begin(piece + 1);
    }
};

// Calls body(begin, end) once for each range of [0, count), on a team sized
// to count elements. For element-wise work, whose every element is the same
// whichever thread computes it.
template <typename Body>
void run_ranges(size_t count, const Body& body)
{
    if(count == 0)
        return;
    const Ranges ranges(count);
    if(ranges.pieces == 1)
        return body(size_t(0), count);
    run_pieces(ranges.team, ranges.pieces, ranges.pieces,
               [&](int piece, int) { body(ranges.begin(piece), ranges.end(piece, count)); });
}
} // namespace zelkovate_cblas
