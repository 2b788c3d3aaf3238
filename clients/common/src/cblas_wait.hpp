// How the reference GEMM's threads wait for each other: a short spin, then
// a sleep in the kernel on the word they watch. The spin catches the next
// piece of a run, or the next run of a caller that multiplies in a loop; the
// sleep keeps a waiter from holding a core that a late thread needs.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelkovate_cblas
{
inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Pauses before a waiting thread goes to sleep: a few to a few tens of
// microseconds, depending on the processor.
constexpr int kSpins = 1000;

// Waits until ready(word) holds; asleep(now) is called each time the waiter
// is about to sleep on the value `now`.
template <typename Ready, typename Asleep>
void wait_until(const std::atomic<uint32_t>& word, Ready ready, Asleep asleep)
{
    for(int spin = 0;; ++spin)
    {
        const uint32_t now = word.load(std::memory_order_acquire);
        if(ready(now))
            return;
        if(spin < kSpins)
            relax();
        else
        {
            asleep(now);
            word.wait(now, std::memory_order_acquire);
        }
    }
}

template <typename Ready>
void wait_until(const std::atomic<uint32_t>& word, Ready ready)
{
    wait_until(word, ready, [](uint32_t) {});
}
} // namespace zelkovate_cblas
