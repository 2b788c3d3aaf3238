// Test-only controls of the thread pool: a hook called where a run's
// wake-ups, claims and idle helpers can go wrong, so that a test can see
// which slots a run wakes, hold a thread between reading the next piece and
// claiming it, or see when a helper goes to sleep; and the helpers' linger.
// Only tests set them.
#pragma once

#include <chrono>

namespace zelkovate_cblas::pool_control
{
enum class Event
{
    wakes,    // `slot`'s helper is about to be asked to join the run; piece -1
    claiming, // the thread on `slot` read `piece` as the next and has not claimed it yet
    idles,    // `slot`'s helper found no piece of its run left; piece -1
    sleeps    // `slot`'s helper is about to sleep in the kernel until the next run; piece -1
};

// Called on the thread concerned; it may block. Null (the default) for none.
using Hook = void (*)(Event event, int slot, int piece);
void set_hook(Hook hook);

// How long an idle helper stays awake once its run has ended
// (kHelperLinger unless a test sets another), for the waits that follow.
void set_linger(std::chrono::nanoseconds linger);
} // namespace zelkovate_cblas::pool_control
