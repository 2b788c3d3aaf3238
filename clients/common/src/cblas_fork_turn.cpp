#include "cblas_fork_turn.hpp"

#include "cblas_fork_turn_control.hpp"
#include "cblas_wait.hpp"

#include <cblas.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zelkovate_cblas
{
namespace
{
using turn_control::Event;
using Kind = turn_control::Kind;

constinit std::atomic<turn_control::Hook> g_hook{nullptr};

void hook(Event event, Kind kind)
{
    if(const turn_control::Hook h = g_hook.load(std::memory_order_acquire))
        h(event, kind);
}

// OpenBLAS's count is one process-wide value, hence one turn. The turn also
// keeps forks away from OpenBLAS: a child forked while another thread was
// inside an OpenBLAS call can wait forever for a lock of OpenBLAS's own (its
// memory allocator's, or the one that starts its threads), since OpenBLAS's
// fork handler leaves those as they were.
//
// Products (BlasTurn) and forks take the turn one at a time. Each kind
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
    void take(Kind kind)
    {
        const uint32_t k = uint32_t(kind);
        // First the head of its own kind's line.
        const uint32_t ticket = m_next[k].fetch_add(1);
        wait_until(m_served[k], [ticket](uint32_t served) { return served == ticket; });
        // Then the turn. A head that waits for the other kind waits for a
        // change of the state word: each of that kind in line takes the turn
        // before it leaves the line, and leaves the line before it gives the
        // turn back.
        const Kind other = Kind(1 - k);
        uint32_t   state = m_state.load();
        for(;;)
        {
            if((state & kHeld) == 0 && (last(state) != kind || in_line(other) == 0))
            {
                if(m_state.compare_exchange_weak(state, kHeld | k))
                {
                    hook(Event::took, kind);
                    return;
                }
                continue;
            }
            wait_until(
                m_state, [state](uint32_t now) { return now != state; },
                [kind](uint32_t) { hook(Event::head_sleeps, kind); });
            state = m_state.load();
        }
    }

    // Out of the line first, then the turn: a holder still in its line once
    // the turn is free could see the other kind take and give the turn
    // meanwhile, and then that kind's next head wait for it for good, with
    // no change of the state word to come. Every sleeper on the state word
    // is woken: the heads of both kinds may sleep there, and only one of
    // them may take the turn.
    void give(Kind kind)
    {
        const uint32_t k = uint32_t(kind);
        m_served[k].fetch_add(1);
        m_served[k].notify_all();
        hook(Event::gave_line, kind);
        m_state.fetch_and(~kHeld);
        m_state.notify_all();
    }

    // Threads of this kind that hold or wait for the turn. The served count
    // is read first: it never passes the count of tickets read after it.
    uint32_t in_line(Kind kind) const
    {
        const uint32_t served = m_served[uint32_t(kind)].load();
        return m_next[uint32_t(kind)].load() - served;
    }

    // The child's only thread holds the turn as a product when `product`, and
    // nothing otherwise.
    void reset(bool product)
    {
        m_state.store(product ? kHeld | uint32_t(Kind::product) : 0, std::memory_order_relaxed);
        for(std::atomic<uint32_t>& next : m_next)
            next.store(0, std::memory_order_relaxed);
        for(std::atomic<uint32_t>& served : m_served)
            served.store(0, std::memory_order_relaxed);
        if(product)
            m_next[uint32_t(Kind::product)].store(1, std::memory_order_relaxed);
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

// Whether this thread holds the turn through a BlasTurn, and whether its
// fork took the turn.
thread_local bool t_holds_turn    = false;
thread_local bool t_fork_has_turn = false;

// Registered at our static initialisation, after OpenBLAS's library
// constructor registered its own handler: prepare handlers run in the
// reverse order, so the turn is taken before OpenBLAS's handler stops
// OpenBLAS's threads, and no call of ours is inside OpenBLAS from then until
// the fork. A thread that holds the turn itself forks without waiting: no
// other thread can be inside a call of ours then, and its BlasTurn gives
// the turn back in the parent and in the child.
void before_fork()
{
    if(t_holds_turn)
        return;
    g_turn.take(Kind::fork);
    t_fork_has_turn = true;
}

void after_fork_in_parent()
{
    if(!t_fork_has_turn)
        return;
    t_fork_has_turn = false;
    g_turn.give(Kind::fork);
}

// The child has only the forking thread, which holds the turn: by its fork,
// or through a BlasTurn that gives it back as it ends.
void after_fork_in_child()
{
    g_turn.reset(t_holds_turn);
    t_fork_has_turn = false;
}

[[maybe_unused]] const int g_fork_handler = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
} // namespace

TurnLines turn_lines()
{
    return {g_turn.in_line(Kind::product), g_turn.in_line(Kind::fork)};
}

BlasTurn::BlasTurn()
{
    g_turn.take(Kind::product);
    t_holds_turn = true;
    m_resting    = openblas_get_num_threads();
    if(m_resting != 1)
        openblas_set_num_threads(1);
}

BlasTurn::~BlasTurn()
{
    if(m_resting != 1)
        openblas_set_num_threads(m_resting);
    t_holds_turn = false;
    g_turn.give(Kind::product);
}

void turn_control::set_hook(Hook h)
{
    g_hook.store(h, std::memory_order_release);
}
} // namespace zelkovate_cblas
