// Strict verification: the exit code and the checks it forces on every case.
#include "zelkovate_bench_options.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace
{
// Strictness and the failure count persist between calls, and the helpers here overwrite them.
// SetUp saves both and TearDown restores them, so tests can call the helpers in any order without
// affecting one another.
class HostUnitBenchVerify : public testing::Test
{
protected:
    bool    saved_strict   = false;
    int64_t saved_failures = 0;

    void SetUp() override
    {
        saved_strict   = zelkovate_bench_options::verify_strict();
        saved_failures = zelkovate_bench_options::verification_failures();
    }

    void TearDown() override
    {
        zelkovate_bench_options::verify_strict()         = saved_strict;
        zelkovate_bench_options::verification_failures() = saved_failures;
    }

    // A defaulted record with `set` applied, after apply_to under `strict`.
    template <typename Set>
    static Arguments applied(bool strict, Set set)
    {
        Arguments arg{};
        arg.init();
        set(arg);
        // Strictness must be in place before apply_to, whose result depends on it. The record is
        // already filled in by then, so the tests see what strictness does to values that a case
        // chose itself.
        zelkovate_bench_options::verify_strict() = strict;
        zelkovate_bench_options::apply_to(arg);
        return arg;
    }

    // Sets both inputs on each call, so one test can check several combinations in a row without
    // leftovers from the previous one.
    static int exit_code(bool strict, int64_t failures, int rc)
    {
        zelkovate_bench_options::verify_strict()         = strict;
        zelkovate_bench_options::verification_failures() = failures;
        return zelkovate_bench_options::verification_exit_code(rc);
    }
};
} // namespace

TEST_F(HostUnitBenchVerify, smoke_StrictWithFailureExitsTwo)
{
    // One failure and seven both give 2: the exit code is a fixed value, not the count.
    EXPECT_EQ(exit_code(true, 1, 0), 2);
    EXPECT_EQ(exit_code(true, 7, 0), 2);
}

TEST_F(HostUnitBenchVerify, smoke_DefaultKeepsExitZeroOnFailure)
{
    EXPECT_EQ(exit_code(false, 3, 0), 0);
}

TEST_F(HostUnitBenchVerify, smoke_StrictWithoutFailureExitsZero)
{
    EXPECT_EQ(exit_code(true, 0, 0), 0);
}

TEST_F(HostUnitBenchVerify, smoke_EarlierErrorKeepsItsCode)
{
    // A run that already failed keeps its own code. Here strict mode with 2 failures would turn an
    // rc of 0 into 2, but the rc of 1 stays.
    EXPECT_EQ(exit_code(true, 2, 1), 1);
    EXPECT_EQ(exit_code(true, 0, -1), -1);
    EXPECT_EQ(exit_code(false, 0, 1), 1);
}

TEST_F(HostUnitBenchVerify, smoke_StrictEnablesChecksForDatafileArguments)
{
    const Arguments arg = applied(true, [](Arguments& a) {
        a.norm_check = 0;
        a.allclose_check = 0;
    });
    EXPECT_EQ(arg.norm_check, 1);
    EXPECT_EQ(arg.allclose_check, 1);
    EXPECT_FALSE(arg.norm_check_assert);
}

TEST_F(HostUnitBenchVerify, smoke_StrictCollectsFailuresInsteadOfAsserting)
{
    // Leaves allclose_check at its initial value, yet strict mode must still bring it to 1.
    const Arguments arg = applied(true, [](Arguments& a) {
        a.norm_check = 1;
        a.norm_check_assert = true;
    });
    EXPECT_EQ(arg.norm_check, 1);
    EXPECT_EQ(arg.allclose_check, 1);
    EXPECT_FALSE(arg.norm_check_assert);
}

TEST_F(HostUnitBenchVerify, smoke_DefaultPreservesDatafileVerificationOptions)
{
    // Mixes on and off so that forcing the checks either way would show: 1, 0 and true must all
    // come through unchanged.
    const Arguments arg = applied(false, [](Arguments& a) {
        a.norm_check = 1;
        a.allclose_check = 0;
        a.norm_check_assert = true;
    });
    EXPECT_EQ(arg.norm_check, 1);
    EXPECT_EQ(arg.allclose_check, 0);
    EXPECT_TRUE(arg.norm_check_assert);
}

namespace
{
using HostUnitBenchVerifyCount = HostUnitBenchVerify;
} // namespace

// A count that is not zero is a failure whatever its sign or size.
TEST_F(HostUnitBenchVerifyCount, smoke_AnyNonZeroCountFailsStrictRuns)
{
    // A test for counts above zero would miss the two negative values. The minimum also has 32
    // zero low bits, so narrowing it to 32 bits would make it look like no failure at all.
    for(int64_t failures : {int64_t(-1), std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()})
    {
        SCOPED_TRACE(failures);
        EXPECT_EQ(exit_code(true, failures, 0), 2);
        EXPECT_EQ(exit_code(false, failures, 0), 0);
    }
}
