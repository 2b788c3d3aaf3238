// Test-only controls of OpenBLAS's turn: a hook called where the turn's
// wake-ups can go wrong, so that a test can hold a thread there or see
// which thread sleeps. Only tests set the hook.
#pragma once

#include <cstdint>

namespace zelkovate_cblas::turn_control
{
enum class Kind : uint32_t
{
    product = 0,
    fork    = 1
};

enum class Event
{
    head_sleeps, // the head of a line is about to sleep on the turn's state word
    took,        // a thread took the turn
    gave_line    // a holder left its line and has not yet freed the turn
};

// Called on the thread concerned; it may block. Null (the default) for none.
using Hook = void (*)(Event event, Kind kind);
void set_hook(Hook hook);
} // namespace zelkovate_cblas::turn_control
