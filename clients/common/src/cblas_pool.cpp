#include "cblas_pool.hpp"

#include "cblas_pool_control.hpp"
#include "cblas_wait.hpp"

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace zelkovate_cblas
{
namespace
{
using pool_control::Event;

constinit std::atomic<pool_control::Hook> g_hook{nullptr};

void hook(Event event, int slot, int piece)
{
    if(const pool_control::Hook h = g_hook.load(std::memory_order_acquire))
        h(event, slot, piece);
}

// Waits until word >= target.
void wait_at_least(const std::atomic<uint32_t>& word, uint32_t target)
{
    wait_until(word, [target](uint32_t now) { return now >= target; });
}

using Clock = std::chrono::steady_clock;

constinit std::atomic<Clock::rep> g_linger{std::chrono::duration_cast<Clock::duration>(kHelperLinger).count()};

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
        m_running.store(generation, std::memory_order_relaxed);
        wake_helpers(generation);
        work(generation, 0);
        wait_at_least(m_done, uint32_t(pieces));
        m_running.store(0, std::memory_order_relaxed);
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
        m_running.store(0, std::memory_order_relaxed);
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

    // A helper out of pieces stays awake while its run lasts and for the
    // linger after it, so that a caller that multiplies in a loop finds it
    // on its processor, not asleep: a helper woken from the kernel starts
    // late, often on the processor of the thread that woke it.
    [[noreturn]] void helper(int index)
    {
        std::atomic<uint32_t>& go   = m_helpers[index].go;
        uint32_t               seen = 0;
        for(;;)
        {
            bool              ended = false;
            Clock::time_point until;
            const auto        awake = [&] {
                if(seen != 0 && m_running.load(std::memory_order_relaxed) == seen)
                    return true;
                const Clock::time_point now = Clock::now();
                if(!ended)
                {
                    ended = true;
                    until = now + Clock::duration(g_linger.load(std::memory_order_relaxed));
                }
                return now < until;
            };
            wait_until(
                go,
                [&seen](uint32_t now) {
                    const bool asked = now != seen;
                    seen             = now;
                    return asked;
                },
                awake, [index](uint32_t) { hook(Event::sleeps, index + 1, -1); });
            wake_helpers(seen);
            work(seen, index + 1);
            hook(Event::idles, index + 1, -1);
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
            hook(Event::wakes, int(next) + 1, -1);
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
            hook(Event::claiming, slot, int(next));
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
    // The generation of the run in progress with helpers, else 0: what an
    // idle helper watches to stay awake.
    alignas(64) std::atomic<uint32_t> m_running{0};
    alignas(64) std::atomic<uint64_t> m_ticket{0};
    alignas(64) std::atomic<uint32_t> m_done{0};
};

// Constant-initialised and never destroyed: helpers may still be asleep in
// it while the process exits, and no first-use guard can be left held by a
// thread that a fork did not copy.
constinit Pool g_pool;

// In the child of a fork, which has only the forking thread.
void forget_helpers_in_child()
{
    g_pool.forget_helpers();
}

[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, forget_helpers_in_child);
} // namespace

int team_size(size_t work, size_t grain, int most)
{
    const size_t cap = size_t(std::max(1, std::min({most, omp_get_max_threads(), processors()})));
    return int(std::clamp(work / std::max(grain, size_t(1)), size_t(1), cap));
}

void run_pieces(int team, int pieces, int first, piece_fn fn, const void* context)
{
    if(pieces <= 0)
        return;
    if(pieces > kMaxPieces)
        throw std::invalid_argument("Invalid piece count " + std::to_string(pieces));
    // A thread more than there are pieces would only be woken for nothing.
    g_pool.run(std::min(team, pieces), pieces, std::clamp(first, 0, pieces), fn, context);
}

void pool_control::set_hook(Hook h)
{
    g_hook.store(h, std::memory_order_release);
}

void pool_control::set_linger(std::chrono::nanoseconds linger)
{
    g_linger.store(std::chrono::duration_cast<Clock::duration>(linger).count(), std::memory_order_relaxed);
}

Ranges::Ranges(size_t count)
    : team(team_size(count, kRangeWork))
    , pieces(1)
    , size(count)
{
    if(team == 1)
        return;
    const size_t wanted = size_t(team) * size_t(kPiecesPerThread);
    size                = ((count + wanted - 1) / wanted + kRangeAlign - 1) / kRangeAlign * kRangeAlign;
    pieces              = int((count + size - 1) / size);
}
} // namespace zelkovate_cblas
