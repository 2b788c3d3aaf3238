#include "cblas_threads.hpp"

#include <cblas.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace zelkovate_cblas
{
namespace
{
void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Pauses before a waiting thread goes to sleep in the kernel: a few to a few
// tens of microseconds, depending on the processor; enough to catch the next
// piece of a run or the next run of a caller that multiplies in a loop, too
// short to keep a late thread off its core.
constexpr int kSpins = 1000;

// Waits until ready(word) holds.
template <typename Ready>
void wait_until(const std::atomic<uint32_t>& word, Ready ready)
{
    for(int spin = 0;; ++spin)
    {
        const uint32_t now = word.load(std::memory_order_acquire);
        if(ready(now))
            return;
        if(spin < kSpins)
            relax();
        else
            word.wait(now, std::memory_order_acquire);
    }
}

// Waits until word >= target.
void wait_at_least(const std::atomic<uint32_t>& word, uint32_t target)
{
    wait_until(word, [target](uint32_t now) { return now >= target; });
}

// Processors this process may run on, as the OpenMP runtime counts them.
// Kept without a guarded static: a fork while another thread held its guard
// would leave the child waiting for that thread forever.
std::atomic<int> g_processors{0};

int processors()
{
    int procs = g_processors.load(std::memory_order_relaxed);
    if(procs == 0)
    {
        procs = std::max(1, omp_get_num_procs());
        g_processors.store(procs, std::memory_order_relaxed);
    }
    return procs;
}

// The helpers and the run they work on. A run is described by one word,
// generation << 32 | pieces << 16 | next piece, so that a helper woken for
// an earlier run can never claim a piece of a later one.
//
// Whoever runs wakes: the caller and every helper as soon as it is up take
// the helpers still asleep one at a time from a shared count, while pieces
// are left. The scheduler often puts a woken helper on its waker's core or
// behind a thread that is computing; the thread held back there then delays
// no other wake-up, because the threads that do run go on waking. (When the
// caller woke one helper and that helper the rest, a helper preempted by the
// first thread it woke left the run to two threads until its core came back,
// often a whole scheduler tick later. Waking along a tree instead, to spare
// the caller wake-ups that cost it 10 to 20 microseconds each where the
// helper's core is idle, started the helpers too late for small products.)
class Pool
{
public:
    void run(int team, int pieces, int first, piece_fn fn, const void* context)
    {
        const bool owner = !m_busy.exchange(true, std::memory_order_acquire);
        if(owner)
            team = std::min(team, 1 + start_helpers(team - 1));
        if(!owner || team <= 1)
        {
            for(int piece = 0; piece < pieces; ++piece)
                fn(context, piece, 0);
            if(owner)
                release();
            return;
        }

        m_fn      = fn;
        m_context = context;
        m_first   = uint32_t(first);
        m_done.store(0, std::memory_order_relaxed);
        if(++m_generation == 0)
            m_generation = 1; // a helper that has seen nothing holds 0
        const uint32_t generation = m_generation;
        m_wakes.store(uint64_t(generation) << 32 | uint64_t(team - 1) << 16, std::memory_order_relaxed);
        m_ticket.store(uint64_t(generation) << 32 | uint64_t(pieces) << 16, std::memory_order_release);
        wake_helpers(generation);
        work(generation, 0);
        wait_at_least(m_done, uint32_t(pieces));
        release();
    }

    // In the child of a fork, which has none of the parent's helpers and
    // only the forking thread: the next run starts helpers again. A run that
    // another thread of the parent had in progress is forgotten.
    void forget_helpers()
    {
        for(int h = 0; h < m_started; ++h)
            m_helpers[h].go.store(0, std::memory_order_relaxed);
        m_started = 0;
        m_wakes.store(0, std::memory_order_relaxed);
        m_ticket.store(0, std::memory_order_relaxed);
        m_busy.store(false, std::memory_order_release);
    }

private:
    struct alignas(64) Helper
    {
        std::atomic<uint32_t> go{0}; // the generation it is asked to join
    };

    void release()
    {
        m_busy.store(false, std::memory_order_release);
    }

    // Helpers that exist, up to `wanted` of them.
    int start_helpers(int wanted)
    {
        if(wanted <= 0)
            return 0;
        try
        {
            if(m_helpers == nullptr)
            {
                m_capacity = processors() - 1;
                m_helpers  = new Helper[size_t(std::max(m_capacity, 1))];
            }
            wanted = std::min(wanted, m_capacity);
            for(; m_started < wanted; ++m_started)
                std::thread(&Pool::helper, this, m_started).detach();
        }
        catch(const std::bad_alloc&)
        {
            // no helpers for now: the caller does more itself
        }
        catch(const std::system_error&)
        {
            // no more threads for now: the caller does more itself
        }
        return std::min(wanted, m_started);
    }

    [[noreturn]] void helper(int index)
    {
        std::atomic<uint32_t>& go   = m_helpers[index].go;
        uint32_t               seen = 0;
        for(;;)
        {
            for(int spin = 0;; ++spin)
            {
                const uint32_t now = go.load(std::memory_order_acquire);
                if(now != seen)
                {
                    seen = now;
                    break;
                }
                if(spin < kSpins)
                    relax();
                else
                    go.wait(now, std::memory_order_acquire);
            }
            wake_helpers(seen);
            work(seen, index + 1);
        }
    }

    // Wakes the helpers of run `generation` that nobody has woken yet, one
    // at a time, while pieces are left.
    void wake_helpers(uint32_t generation)
    {
        uint64_t wakes = m_wakes.load(std::memory_order_relaxed);
        for(;;)
        {
            const uint64_t ticket = m_ticket.load(std::memory_order_relaxed);
            const uint32_t next = uint32_t(wakes) & 0xFFFF, helpers = uint32_t(wakes >> 16) & 0xFFFF;
            if(uint32_t(wakes >> 32) != generation || next >= helpers || uint32_t(ticket >> 32) != generation
               || (uint32_t(ticket) & 0xFFFF) >= (uint32_t(ticket >> 16) & 0xFFFF))
                return;
            if(!m_wakes.compare_exchange_weak(wakes, wakes + 1, std::memory_order_relaxed))
                continue;
            m_helpers[next].go.store(generation, std::memory_order_release);
            m_helpers[next].go.notify_one();
            wakes = m_wakes.load(std::memory_order_relaxed);
        }
    }

    // Claims and runs pieces of run `generation` until none is left.
    void work(uint32_t generation, int slot)
    {
        uint64_t ticket = m_ticket.load(std::memory_order_acquire);
        for(;;)
        {
            const uint32_t next = uint32_t(ticket) & 0xFFFF, pieces = uint32_t(ticket >> 16) & 0xFFFF;
            if(uint32_t(ticket >> 32) != generation || next >= pieces)
                return;
            if(!m_ticket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
                continue;
            // The run cannot end before this piece is reported done; its
            // description is read before that.
            const piece_fn    fn      = m_fn;
            const void* const context = m_context;
            const uint32_t    first   = m_first;
            if(next >= first)
                wait_at_least(m_done, first);
            fn(context, int(next), slot);
            const uint32_t done = m_done.fetch_add(1, std::memory_order_acq_rel) + 1;
            if(done == first || done == pieces)
                m_done.notify_all();
            ticket = m_ticket.load(std::memory_order_acquire);
        }
    }

    // One run at a time; a flag rather than a mutex, so that the child of a
    // fork can clear it whoever set it.
    std::atomic<bool> m_busy{false};
    Helper*           m_helpers    = nullptr; // never freed: helpers sleep in it until the process exits
    int               m_capacity   = 0;
    int               m_started    = 0;
    uint32_t          m_generation = 0;
    piece_fn          m_fn         = nullptr;
    const void*       m_context    = nullptr;
    uint32_t          m_first      = 0;

    // generation << 32 | helpers of the run << 16 | helpers woken
    alignas(64) std::atomic<uint64_t> m_wakes{0};
    alignas(64) std::atomic<uint64_t> m_ticket{0};
    alignas(64) std::atomic<uint32_t> m_done{0};
};

// Constant-initialised and never destroyed: helpers may still be asleep in
// it while the process exits, and no first-use guard can be left held by a
// thread that a fork did not copy.
constinit Pool g_pool;

// OpenBLAS's count is one process-wide value, hence one turn. The turn also
// keeps forks away from OpenBLAS: a child forked while another thread was
// inside an OpenBLAS call can wait forever for a lock of OpenBLAS's own (its
// memory allocator's, or the one that starts its threads), since OpenBLAS's
// fork handler leaves those as they were.
//
// Products (BlasThreads) and forks take the turn one at a time. Each kind
// queues first come, first served in a line of its own, and the head of a
// line takes the turn when it is free, unless its kind held it last and the
// other kind's line is not empty. So while both kinds wait they go by turns,
// and a stream of forks holds a product out for one fork at most, a stream
// of products a fork for one product at most. The other kind's wait is read
// from its line, which counts a waiter from the moment it queues: a flag that
// only the head of a line sets is clear from one head's turn until the next
// head has woken and set it, and meanwhile the other kind would take the
// turn as often as it liked. One line for both kinds would make a product
// wait for every fork that asked before it, and threads that fork back to
// back keep several forks waiting. Forks do not share the turn: OpenBLAS's
// fork handler, which stops OpenBLAS's threads under a lock of its own, would
// then run beside another thread's fork.
//
// Counters rather than a mutex: the child of a fork, which has only the
// forking thread, sets them afresh.
class Turn
{
public:
    enum Kind : uint32_t
    {
        kProduct = 0,
        kFork    = 1
    };

    void take(Kind kind)
    {
        // First the head of its own kind's line.
        const uint32_t ticket = m_next[kind].fetch_add(1);
        wait_until(m_served[kind], [ticket](uint32_t served) { return served == ticket; });
        // Then the turn. A head that waits for the other kind waits for a
        // change of the state word: each of that kind in line takes the turn
        // before it leaves the line, and leaves the line before it gives the
        // turn back.
        const Kind other = Kind(1 - kind);
        uint32_t   state = m_state.load();
        for(;;)
        {
            if((state & kHeld) == 0 && (last(state) != kind || in_line(other) == 0))
            {
                if(m_state.compare_exchange_weak(state, kHeld | kind))
                    return;
                continue;
            }
            wait_until(m_state, [state](uint32_t now) { return now != state; });
            state = m_state.load();
        }
    }

    // Out of the line first, then the turn: a holder still in its line once
    // the turn is free could see the other kind take and give the turn
    // meanwhile, and then that kind's next head wait for it for good, with
    // no change of the state word to come.
    void give(Kind kind)
    {
        m_served[kind].fetch_add(1);
        m_served[kind].notify_all();
        m_state.fetch_and(~kHeld);
        m_state.notify_all();
    }

    // Threads of this kind that hold or wait for the turn. The served count
    // is read first: it never passes the count of tickets read after it.
    uint32_t in_line(Kind kind) const
    {
        const uint32_t served = m_served[kind].load();
        return m_next[kind].load() - served;
    }

    // The child's only thread holds the turn as a product when `product`, and
    // nothing otherwise.
    void reset(bool product)
    {
        m_state.store(product ? kHeld | kProduct : 0, std::memory_order_relaxed);
        for(std::atomic<uint32_t>& next : m_next)
            next.store(0, std::memory_order_relaxed);
        for(std::atomic<uint32_t>& served : m_served)
            served.store(0, std::memory_order_relaxed);
        if(product)
            m_next[kProduct].store(1, std::memory_order_relaxed);
    }

private:
    // m_state: bit 0 the kind that holds or last held the turn, bit 1 held.
    // Sequentially consistent, as the lines are: a head that sees the other
    // line empty and takes the turn comes before every waiter it did not see.
    static constexpr uint32_t kHeld = 2;

    static Kind last(uint32_t state)
    {
        return Kind(state & 1);
    }

    alignas(64) std::atomic<uint32_t> m_state{0};
    alignas(64) std::atomic<uint32_t> m_next[2]{};
    alignas(64) std::atomic<uint32_t> m_served[2]{};
};

constinit Turn g_turn;

// Whether this thread holds the turn through a BlasThreads, and whether its
// fork took the turn.
thread_local bool t_holds_turn    = false;
thread_local bool t_fork_has_turn = false;

// Registered at our static initialisation, after OpenBLAS's library
// constructor registered its own handler: prepare handlers run in the
// reverse order, so the turn is taken before OpenBLAS's handler stops
// OpenBLAS's threads, and no call of ours is inside OpenBLAS from then until
// the fork. A thread that holds the turn itself forks without waiting: no
// other thread can be inside a call of ours then, and its BlasThreads gives
// the turn back in the parent and in the child.
void before_fork()
{
    if(t_holds_turn)
        return;
    g_turn.take(Turn::kFork);
    t_fork_has_turn = true;
}

void after_fork_in_parent()
{
    if(!t_fork_has_turn)
        return;
    t_fork_has_turn = false;
    g_turn.give(Turn::kFork);
}

// The child has only the forking thread, which holds the turn: by its fork,
// or through a BlasThreads that gives it back as it ends.
void after_fork_in_child()
{
    g_pool.forget_helpers();
    g_turn.reset(t_holds_turn);
    t_fork_has_turn = false;
}

[[maybe_unused]] const int g_fork_handler = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

// Real multiply-adds below which OpenBLAS gets one more thread: a few hundred
// microseconds of one core.
constexpr size_t kBlasThreadWork = size_t(1) << 24;

// Read as the process starts, before any thread could fork it.
const bool g_blas_threads_asked = std::getenv("OPENBLAS_NUM_THREADS") != nullptr;

// One thread per `grain` of work, at least 1, at most `most` and the
// processors.
int threads_for(size_t work, size_t grain, int most)
{
    const size_t cap = size_t(std::max(1, std::min(most, processors())));
    return int(std::clamp(work / std::max(grain, size_t(1)), size_t(1), cap));
}
} // namespace

int team_size(size_t work, size_t grain)
{
    return threads_for(work, grain, omp_get_max_threads());
}

void run_pieces(int team, int pieces, int first, piece_fn fn, const void* context)
{
    if(pieces <= 0)
        return;
    if(pieces > kMaxPieces)
        throw std::invalid_argument("Invalid piece count " + std::to_string(pieces));
    g_pool.run(team, pieces, std::clamp(first, 0, pieces), fn, context);
}

int blas_threads(size_t work)
{
    return g_blas_threads_asked ? threads_for(work, kBlasThreadWork, openblas_get_num_threads()) : 1;
}

TurnLines turn_lines()
{
    return {g_turn.in_line(Turn::kProduct), g_turn.in_line(Turn::kFork)};
}

BlasThreads::BlasThreads(size_t work)
{
    g_turn.take(Turn::kProduct);
    t_holds_turn      = true;
    const int current = openblas_get_num_threads();
    const int wanted  = blas_threads(work);
    if(wanted != current)
    {
        openblas_set_num_threads(wanted);
        m_saved = current;
    }
}

BlasThreads::~BlasThreads()
{
    if(m_saved != 0)
        openblas_set_num_threads(m_saved);
    t_holds_turn = false;
    g_turn.give(Turn::kProduct);
}
} // namespace zelkovate_cblas
