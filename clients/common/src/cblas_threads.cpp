#include "cblas_threads.hpp"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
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

// Waits until word >= target.
void wait_at_least(const std::atomic<uint32_t>& word, uint32_t target)
{
    for(int spin = 0;; ++spin)
    {
        const uint32_t now = word.load(std::memory_order_acquire);
        if(now >= target)
            return;
        if(spin < kSpins)
            relax();
        else
            word.wait(now, std::memory_order_acquire);
    }
}

// Processors this process may run on, as the OpenMP runtime counted them.
int processors()
{
    static const int procs = std::max(1, omp_get_num_procs());
    return procs;
}

// The helpers and the run they work on. A run is described by one word,
// generation << 32 | pieces << 16 | next piece, so that a helper woken for
// an earlier run can never claim a piece of a later one.
class Pool
{
public:
    // Never destroyed: helpers may still be asleep in it while the process exits.
    static Pool& instance()
    {
        static Pool* pool = new Pool;
        return *pool;
    }

    void run(int team, int pieces, int first, piece_fn fn, const void* context)
    {
        std::unique_lock<std::mutex> one_run(m_running, std::try_to_lock);
        if(one_run)
            team = std::min(team, 1 + start_helpers(team - 1));
        if(!one_run || team <= 1)
        {
            for(int piece = 0; piece < pieces; ++piece)
                fn(context, piece, 0);
            return;
        }

        m_fn      = fn;
        m_context = context;
        m_first   = uint32_t(first);
        m_done.store(0, std::memory_order_relaxed);
        if(++m_generation == 0)
            m_generation = 1; // a helper that has seen nothing holds 0
        const uint32_t generation = m_generation;
        m_team.store(uint64_t(generation) << 32 | uint32_t(team), std::memory_order_relaxed);
        m_ticket.store(uint64_t(generation) << 32 | uint64_t(pieces) << 16, std::memory_order_release);
        // The first helper wakes the others: a wake-up costs microseconds,
        // and where no core is free nobody wakes helpers that could not
        // start anyway.
        wake(0, generation);
        work(generation, 0);
        wait_at_least(m_done, uint32_t(pieces));
    }

private:
    struct alignas(64) Helper
    {
        std::atomic<uint32_t> go{0}; // the generation it is asked to join
    };

    Pool()
        : m_helpers(new Helper[size_t(processors())])
    {
    }

    // Helpers that exist, up to `wanted` of them.
    int start_helpers(int wanted)
    {
        wanted = std::min(wanted, processors() - 1);
        try
        {
            for(; m_started < wanted; ++m_started)
                std::thread(&Pool::helper, this, m_started).detach();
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
            if(index == 0)
                wake_others(seen);
            work(seen, index + 1);
        }
    }

    void wake(int index, uint32_t generation)
    {
        m_helpers[index].go.store(generation, std::memory_order_release);
        m_helpers[index].go.notify_one();
    }

    // The rest of the team of run `generation`, while pieces are left.
    void wake_others(uint32_t generation)
    {
        const uint64_t team   = m_team.load(std::memory_order_relaxed);
        const uint64_t ticket = m_ticket.load(std::memory_order_relaxed);
        const bool     left   = (uint32_t(ticket) & 0xFFFF) < (uint32_t(ticket >> 16) & 0xFFFF);
        if(uint32_t(team >> 32) != generation || uint32_t(ticket >> 32) != generation || !left)
            return;
        for(int h = 1; h < int(uint32_t(team)) - 1; ++h)
            wake(h, generation);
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

    std::mutex                m_running; // one run at a time
    std::unique_ptr<Helper[]> m_helpers;
    int                       m_started    = 0;
    uint32_t                  m_generation = 0;
    piece_fn                  m_fn         = nullptr;
    const void*               m_context    = nullptr;
    uint32_t                  m_first      = 0;

    std::atomic<uint64_t> m_team{0}; // generation << 32 | threads of the run

    alignas(64) std::atomic<uint64_t> m_ticket{0};
    alignas(64) std::atomic<uint32_t> m_done{0};
};

// Real multiply-adds below which OpenBLAS gets one more thread: a few hundred
// microseconds of one core.
constexpr size_t kBlasThreadWork = size_t(1) << 24;

std::mutex g_blas_turn; // OpenBLAS's count is one process-wide value
} // namespace

int team_size(size_t work, size_t grain)
{
    const size_t cap = size_t(std::max(1, std::min(omp_get_max_threads(), processors())));
    return int(std::clamp(work / std::max(grain, size_t(1)), size_t(1), cap));
}

void run_pieces(int team, int pieces, int first, piece_fn fn, const void* context)
{
    if(pieces <= 0)
        return;
    if(pieces > kMaxPieces)
        throw std::invalid_argument("Invalid piece count " + std::to_string(pieces));
    Pool::instance().run(team, pieces, std::clamp(first, 0, pieces), fn, context);
}

BlasThreads::BlasThreads(size_t work)
    : m_turn(g_blas_turn)
{
    static const bool asked = std::getenv("OPENBLAS_NUM_THREADS") != nullptr;
    const int         current = openblas_get_num_threads();
    const int         wanted  = asked ? std::min(current, team_size(work, kBlasThreadWork)) : 1;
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
}
} // namespace zelkovate_cblas
