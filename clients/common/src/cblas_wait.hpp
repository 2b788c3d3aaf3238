// How the reference GEMM's threads wait for each other: a short spin, then,
// while the waiter is told to stay awake, turns that give its processor to
// any other thread that wants it, then a sleep in the kernel on the word it
// watches. The spin catches the next piece of a run; staying awake, the next
// run of a caller that multiplies in a loop; the sleep keeps a waiter from
// holding a core that a late thread needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace zelkovate_cblas
{
inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Pauses before a waiting thread yields or sleeps: a few to a few tens of
// microseconds, depending on the processor.
constexpr int kSpins = 1000;

// Waits until ready(word) holds. Past its spin, the waiter yields its
// processor and looks again while awake() holds, and otherwise sleeps;
// asleep(now) is called each time it is about to sleep on the value `now`.
template <typename Ready, typename Awake, typename Asleep>
void wait_until(const std::atomic<uint32_t>& word, Ready ready, Awake awake, Asleep asleep)
{
    for(int spin = 0;; ++spin)
    {
        const uint32_t now = word.load(std::memory_order_acquire);
        if(ready(now))
            return;
        if(spin < kSpins)
            relax();
        else if(awake())
            std::this_thread::yield();
        else
        {
            asleep(now);
            word.wait(now, std::memory_order_acquire);
        }
    }
}

template <typename Ready, typename Asleep>
void wait_until(const std::atomic<uint32_t>& word, Ready ready, Asleep asleep)
{
    wait_until(word, ready, [] { return false; }, asleep);
}

template <typename Ready>
void wait_until(const std::atomic<uint32_t>& word, Ready ready)
{
    wait_until(word, ready, [](uint32_t) {});
}
} // namespace zelkovate_cblas
