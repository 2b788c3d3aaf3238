// Test-only controls of the thread pool: a hook called where a run's
// wake-ups and claims can go wrong, so that a test can see which slots a run
// wakes, or hold a thread between reading the next piece and claiming it.
// Only tests set the hook.
#pragma once

namespace zelkovate_cblas::pool_control
{
enum class Event
{
    wakes,   // `slot`'s helper is about to be asked to join the run; piece -1
    claiming // the thread on `slot` read `piece` as the next and has not claimed it yet
};

// Called on the thread concerned; it may block. Null (the default) for none.
using Hook = void (*)(Event event, int slot, int piece);
void set_hook(Hook hook);
} // namespace zelkovate_cblas::pool_control
