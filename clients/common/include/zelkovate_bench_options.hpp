// Process-wide bench settings that every case sees, and the operations that
// carry them into a case and into the process's exit status. Set on the main
// thread before the cases run; no locking.
#pragma once

#include "zelkovate_arguments.hpp"

#include <cstdint>
#include <string>

namespace zelkovate_bench_options
{
int32_t&     cotenant_cus();
int32_t&     cotenant_max_occupancy();
int32_t&     sm_count_target();
int32_t&     streamk_tile_scheduling_mode();
std::string& streamk_tile_scheduling_mode_str();
std::string& hybrid_assignment_policy_str();
int32_t&     uniform_summation_order(); // -1: unset
std::string& uniform_summation_order_str();
bool&        verify_strict();
int64_t&     verification_failures();
int32_t&     post_bench_verify_iters();

// Merges the policy in its new spelling ("Default", "DynamicWorkQueue",
// "Auto", case-sensitive) with the legacy stream-K setting ("off"/"0",
// "on"/"1", "auto"/"2", any case): 0, 1 or 2, or -1 when neither is given.
// Throws std::invalid_argument on a bad value or a conflict.
int32_t resolve_hybrid_assignment_policy(const std::string& canonical, std::string legacy);

// Fills an unset uniform_summation_order from the process-wide one; under
// strict verification turns both checks on and collects norm-check failures
// instead of asserting them.
void apply_to(Arguments& arg);

// `ret` when it is non-zero; else 2 under strict verification with failures;
// else 0.
int verification_exit_code(int ret);
} // namespace zelkovate_bench_options
