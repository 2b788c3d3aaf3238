// Process-wide bench settings: function-local statics behind accessors.
#include "zelkovate_bench_options.hpp"

#include <cctype>
#include <stdexcept>

namespace zelkovate_bench_options
{
// Each accessor returns a reference to its own static, built on the first call, so a setting can
// be read or assigned from other static initialisers whatever the link order. Writes go through
// that same reference.
#define ZELKOVATE_BENCH_OPTION(type, accessor, initial) \
    type& accessor()                                    \
    {                                                   \
        static type value{initial};                     \
        return value;                                   \
    }
ZELKOVATE_BENCH_OPTION(int32_t, cotenant_cus, 0)
ZELKOVATE_BENCH_OPTION(int32_t, cotenant_max_occupancy, 1)
ZELKOVATE_BENCH_OPTION(int32_t, sm_count_target, 0)
ZELKOVATE_BENCH_OPTION(int32_t, streamk_tile_scheduling_mode, -1)
ZELKOVATE_BENCH_OPTION(std::string, streamk_tile_scheduling_mode_str, )
ZELKOVATE_BENCH_OPTION(std::string, hybrid_assignment_policy_str, )
ZELKOVATE_BENCH_OPTION(int32_t, uniform_summation_order, -1)
ZELKOVATE_BENCH_OPTION(std::string, uniform_summation_order_str, )
ZELKOVATE_BENCH_OPTION(bool, verify_strict, false)
ZELKOVATE_BENCH_OPTION(int64_t, verification_failures, 0)
ZELKOVATE_BENCH_OPTION(int32_t, post_bench_verify_iters, 0)
#undef ZELKOVATE_BENCH_OPTION

int32_t resolve_hybrid_assignment_policy(const std::string& canonical, std::string legacy)
{
    // -1 stands for "not given", which keeps it distinct from the valid policy 0.
    int32_t policy = -1;
    if(canonical == "Default")
        policy = 0;
    else if(canonical == "DynamicWorkQueue")
        policy = 1;
    else if(canonical == "Auto")
        policy = 2;
    else if(!canonical.empty())
        throw std::invalid_argument(
            "hybrid_assignment_policy must be Default, DynamicWorkQueue, or Auto");

    // Only the legacy spelling ignores case: "ON" works, "auto" as the canonical name throws. The
    // cast keeps tolower defined for negative char values.
    for(char& c : legacy)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    int32_t legacy_value = -1;
    if(legacy == "0" || legacy == "off")
        legacy_value = 0;
    else if(legacy == "1" || legacy == "on")
        legacy_value = 1;
    else if(legacy == "2" || legacy == "auto")
        legacy_value = 2;
    else if(!legacy.empty())
        throw std::invalid_argument("streamk_tile_scheduling must be off|0, on|1, or auto|2");

    // Giving both spellings is fine when they agree: "Auto" with "2" yields 2, "Auto" with "off"
    // throws.
    if(policy >= 0 && legacy_value >= 0 && policy != legacy_value)
        throw std::invalid_argument("Conflicting hybrid_assignment_policy and streamk_tile_scheduling");
    // With both strings empty this returns -1, leaving the choice open.
    return policy >= 0 ? policy : legacy_value;
}

void apply_to(Arguments& arg)
{
    // The process-wide order only fills a gap; an order of 0 or more in the arguments wins.
    if(arg.uniform_summation_order < 0)
        arg.uniform_summation_order = uniform_summation_order();
    if(verify_strict())
    {
        // Unlike the order above, strict mode overwrites whatever the arguments held.
        arg.norm_check        = 1;
        arg.allclose_check    = 1;
        arg.norm_check_assert = false;
    }
}

int verification_exit_code(int ret)
{
    if(ret != 0)
        return ret;
    // Reached only when ret is 0, so an earlier error keeps its own code. Three recorded failures
    // give 2 in strict mode and 0 otherwise.
    if(verify_strict() && verification_failures() != 0)
        return 2;
    return 0;
}
} // namespace zelkovate_bench_options
