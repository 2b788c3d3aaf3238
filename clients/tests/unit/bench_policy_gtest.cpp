// The hybrid assignment policy from its new and its legacy spelling.
#include "zelkovate_bench_options.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

// Runs a table of spelling pairs through the resolver. Each row expects either a policy number or
// the exact text of a std::invalid_argument, and an empty error field selects which.
TEST(HostUnitBenchHybridPolicy, smoke_MergesBothSpellings)
{
    const std::string bad_policy = "hybrid_assignment_policy must be Default, DynamicWorkQueue, or Auto";
    const std::string bad_legacy = "streamk_tile_scheduling must be off|0, on|1, or auto|2";
    const std::string conflict   = "Conflicting hybrid_assignment_policy and streamk_tile_scheduling";
    struct Case
    {
        const char* canonical;
        const char* legacy;
        // Rows that expect an error hold 0 here, which is not compared because the throw skips
        // that check.
        int         expected; // when error is empty
        std::string error;
    };
    // Two spellings may be given together if they agree: Default with off is 0 twice, while
    // Default with on is 0 against 1 and conflicts. The legacy text ignores case in ON and Off,
    // but the canonical auto is refused. A bad canonical value is reported ahead of a bad legacy
    // one.
    const Case cases[] = {
        {"", "", -1, ""},
        {"Auto", "", 2, ""},
        {"", "ON", 1, ""},
        {"", "Off", 0, ""},
        {"", "2", 2, ""},
        {"DynamicWorkQueue", "1", 1, ""},
        {"Default", "off", 0, ""},
        {"Default", "on", 0, conflict},
        {"auto", "", 0, bad_policy},
        {"bad", "bad", 0, bad_policy},
        {"", "3", 0, bad_legacy},
        {"", " on", 0, bad_legacy},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(std::string("canonical '") + c.canonical + "', legacy '" + c.legacy + "'");
        // A named copy, so the check after the call can tell whether the resolver altered its
        // argument.
        std::string legacy = c.legacy;
        try
        {
            const int32_t policy = zelkovate_bench_options::resolve_hybrid_assignment_policy(c.canonical, legacy);
            // Fails a row that expected an error but got a value back.
            EXPECT_TRUE(c.error.empty()) << "returned " << policy;
            EXPECT_EQ(policy, c.expected);
        }
        catch(const std::invalid_argument& e)
        {
            EXPECT_EQ(e.what(), c.error);
        }
        // Placed after the try block so that it covers refused rows as well as accepted ones.
        EXPECT_EQ(legacy, c.legacy) << "the caller's text is not changed";
    }
}

// What a run sees when no option sets them.
TEST(HostUnitBenchOptionDefaults, smoke_SettingsStartAtTheirInitialValues)
{
    namespace options = zelkovate_bench_options;
    // These read the live settings, so they hold only while tests that ran earlier in the same
    // process have restored what they changed.
    EXPECT_EQ(options::cotenant_cus(), 0);
    EXPECT_EQ(options::cotenant_max_occupancy(), 1);
    EXPECT_EQ(options::sm_count_target(), 0);
    EXPECT_EQ(options::streamk_tile_scheduling_mode(), -1);
    EXPECT_EQ(options::streamk_tile_scheduling_mode_str(), "");
    EXPECT_EQ(options::hybrid_assignment_policy_str(), "");
    EXPECT_EQ(options::uniform_summation_order(), -1);
    EXPECT_EQ(options::uniform_summation_order_str(), "");
    EXPECT_FALSE(options::verify_strict());
    EXPECT_EQ(options::verification_failures(), 0);
    EXPECT_EQ(options::post_bench_verify_iters(), 0);
}
