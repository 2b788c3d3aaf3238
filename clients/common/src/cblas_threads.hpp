// Threads of the reference GEMM.
//
// Test programs run beside each other, so a core may be taken at any moment.
// A product is therefore cut into many small pieces that the calling thread
// and a few helpers claim one at a time: the caller runs every piece nobody
// has claimed, so a helper that the scheduler has not started yet delays
// nothing, and the caller waits only for pieces already being computed. A
// GNU OpenMP parallel region cannot do this: it ends in a barrier that waits
// for every member of its team, started or not. Idle helpers sleep in the
// kernel after a short spin, so they never keep a late thread off its core.
//
// OpenBLAS's own threads cannot be handed out that way: each takes an equal
// share and the call waits for the last, and its result bits depend on how
// many there are. The large-problem path therefore runs OpenBLAS on one
// thread unless its thread count is asked for explicitly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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
// of them: at least 1, at most the OpenMP thread count (OMP_NUM_THREADS,
// omp_set_num_threads) and the processors this process may run on. Inside a
// caller's parallel region the count is the one OpenMP gives that region's
// threads: the same as outside, unless OMP_NUM_THREADS lists one per level.
int team_size(size_t work, size_t grain);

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

// OpenBLAS's thread count for one call of `work` real multiply-adds: one
// thread, unless OPENBLAS_NUM_THREADS was set when the process started;
// then no more than OpenBLAS's present count, the processors this process
// may run on and one thread per few hundred microseconds of work. Not the
// OpenMP thread count: inside a caller's parallel region that is the next
// level's (one, where OMP_NUM_THREADS lists 4,1), and OpenBLAS's sums depend
// on its thread count, so a call gives the same bits wherever it is made.
int blas_threads(size_t work);

// Sets OpenBLAS's thread count by blas_threads(work) for the life of the
// object and restores the count in force before on destruction. Objects on
// different threads take turns, first come, first served, so that each gets
// the count this rule gives it; a thread holds one at a time, and calls
// OpenBLAS only while it does.
//
// A fork takes the turn too, and waits for the object that holds it: for
// the whole OpenBLAS call made under it. Forks queue among themselves the
// same way, and while forks and objects both wait they go by turns: each
// waits for those of its own kind ahead of it and for at most one of the
// other kind before each of them and before itself, however often other
// threads fork or multiply. A waiter counts from the moment it queues, so
// this holds while the next in a line is still waking. A thread that holds
// an object forks without waiting: the object then ends in both processes,
// each restoring the count. So no other thread is inside OpenBLAS at a fork,
// whose locks a child could wait on for good, and the child finds OpenBLAS
// as one thread left it. OpenBLAS calls made outside these objects get
// nothing of this.
//
// Hence two deadlocks: a thread that holds an object and waits for another
// thread that forks (joins it, say) waits for good, since the fork waits for
// the object; so does a run of run_pieces whose caller holds an object while
// one of its pieces forks on a helper. cblas_gemm does neither: it holds an
// object only around its OpenBLAS call.
class BlasThreads
{
public:
    explicit BlasThreads(size_t work);
    ~BlasThreads();
    BlasThreads(const BlasThreads&)            = delete;
    BlasThreads& operator=(const BlasThreads&) = delete;

private:
    int m_saved = 0; // 0: the count was not changed
};

// Threads that hold or wait for the turn of the objects above, as products
// (BlasThreads) and as forks. For tests only, which line waiters up before
// they let the holder go; nothing else reads it.
struct TurnLines
{
    uint32_t products, forks;
};
TurnLines turn_lines();

// The function that choose() returns, computed on the first call of each
// instantiation. No guarded static: a fork while another thread held the
// guard would leave the child waiting for it forever. Threads that race
// compute the same choice.
template <auto choose>
auto chosen()
{
    using Fn = decltype(choose());
    static_assert(std::is_pointer_v<Fn>);
    constinit static std::atomic<Fn> fn{nullptr};
    Fn f = fn.load(std::memory_order_relaxed);
    if(f == nullptr)
    {
        f = choose();
        fn.store(f, std::memory_order_relaxed);
    }
    return f;
}
} // namespace zelkovate_cblas
