// A googletest program that fails on purpose, for the checks of the CI
// scripts: each failed case's reason must reach the console, not only its
// name. Never registered with ctest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
class PlantedPass : public testing::TestWithParam<int>
{
};

TEST_P(PlantedPass, Passes)
{
    std::printf("output of passing case %d\n", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Before, PlantedPass, testing::Range(0, 30));

TEST(PlantedFailure, ReasonShows)
{
    const int planted = 2;
    std::printf("output of the failing case\n");
    EXPECT_EQ(planted, 1) << "planted failure";
}

// Its reason comes after more lines than a case shows whole.
TEST(PlantedFailure, LongOutputKeepsItsEnd)
{
    for(int line = 0; line < 100; ++line)
        std::printf("line %d of a long case\n", line);
    ADD_FAILURE() << "planted failure at the end of a long case";
}

INSTANTIATE_TEST_SUITE_P(After, PlantedPass, testing::Range(30, 60));

// More failed cases than a summary names. Run only when a filter names them.
class PlantedFailures : public testing::TestWithParam<int>
{
};

TEST_P(PlantedFailures, DISABLED_Fails)
{
    ADD_FAILURE() << "planted failure " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Many, PlantedFailures, testing::Range(0, 5));

// Ends the program in the middle of a case, as a crash does: the case never
// gets its "[  FAILED  ]" line. Run only when a filter names it.
TEST(PlantedCrash, DISABLED_AbortsMidCase)
{
    std::printf("output of the case that aborts\n");
    std::fflush(stdout);
    std::abort();
}

// Never ends, nor does the child it forks, as a hung case and a hung death
// test's child do; the child's process id is its output's last line.
[[noreturn]] void hang_with_a_child(const char* output)
{
    std::printf("%s\n", output);
    std::fflush(stdout);
    const pid_t child = fork();
    if(child == 0)
        for(;;)
            pause();
    std::printf("child %d\n", int(child));
    std::fflush(stdout);
    for(;;)
        pause();
}

// Run only when a filter names it.
TEST(PlantedHang, DISABLED_NeverEnds)
{
    hang_with_a_child("output of the case that hangs");
}

// A death test whose child hangs, with a child of its own, once it has made
// a file in the run's temporary directory: googletest's captured-stream
// file and the run's directory are in use when a signal stops the program.
// Run only when a filter names it.
TEST(PlantedDeathHang, DISABLED_ChildNeverEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto make_a_file_and_hang = [] {
        std::string name = testing::TempDir() + "planted-XXXXXX";
        if(mkstemp(name.data()) < 0)
            std::exit(3);
        hang_with_a_child("output of the death test's child that hangs");
    };
    EXPECT_EXIT(make_a_file_and_hang(), testing::ExitedWithCode(0), "");
}

// As PlantedHang, ignoring TERM, as does its child: only the KILL that
// follows a time limit's TERM ends them. Run only when a filter names it.
TEST(PlantedTermIgnored, DISABLED_NeverEnds)
{
    std::signal(SIGTERM, SIG_IGN);
    hang_with_a_child("output of the case that ignores TERM");
}
} // namespace
