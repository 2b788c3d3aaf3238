// Client utilities.
#pragma once

// ---- Timing guard over the adaptive SM-count settings ----------------------

// True when a timed run may proceed: the adaptive SM-count estimator is off or
// its hint is forced. While the hint may change between launches the timed
// solution would change with it, so the guard writes one error line to the
// error stream and returns false.
bool zelkovate_timing_allowed_with_adaptive_sm_count();
