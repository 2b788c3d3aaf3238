// A test program's own temporary directory: it goes, with the files made
// outside it, however the program ends, and a forked child does not take
// it from its parent.
#include "labelled_rows.hpp"
#include "run_directory.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace
{
struct EndData
{
    int  signal;      // raised at the end; 0: exit(0)
    bool ignored;     // the signal is ignored from the start, then exit(0)
    bool child_first; // a forked child exits first
    int  inside = 0;  // files made with mkstemp in the run's directory first
};
using End = Labelled<EndData>;

const End ends[] = {
    {"exit", {0, false, false}},
    {"SIGINT", {SIGINT, false, false}},
    {"SIGTERM", {SIGTERM, false, false}},
    {"SIGHUP", {SIGHUP, false, false}},
    {"SIGPIPE", {SIGPIPE, false, false}},
    // A program started with a signal ignored keeps ignoring it.
    {"SIGINT ignored from the start", {SIGINT, true, false}},
    {"SIGTERM after a forked child's exit", {SIGTERM, false, true}},
    // More than the wrapper keeps track of: those go with the directory.
    {"SIGINT after nine files made inside", {SIGINT, false, false, 9}},
};

class HostUnitRunDirectoryDeathTest : public testing::TestWithParam<End>
{
};

// What `directory` holds, as a list of names; empty when it holds nothing.
std::string holds(const std::filesystem::path& directory)
{
    std::string     names;
    std::error_code ec;
    for(const auto& entry : std::filesystem::recursive_directory_iterator(directory, ec))
        names += entry.path().lexically_relative(directory).string() + " ";
    return names;
}

// In the death test's child: makes a run directory in `parent` with files
// in it and one more file outside it, in `outside`, where googletest makes
// its captured streams, then ends as the row says.
[[noreturn]] void run_and_end(const EndData& end, const std::string& parent, const std::string& outside)
{
    if(end.ignored)
        std::signal(end.signal, SIG_IGN);
    if(!make_run_directory(parent, "probe").empty())
        std::_Exit(10);
    const std::filesystem::path run = std::getenv("TMPDIR");
    std::filesystem::create_directory(run / "case");
    std::ofstream(run / "case" / "file") << "x";
    std::ofstream(run / "file") << "x";
    for(int i = 0; i < end.inside; ++i)
        if(std::string own = (run / "own-XXXXXX").string(); mkstemp(own.data()) < 0)
            std::_Exit(13);
    std::string stream = outside + "stream-XXXXXX";
    if(mkstemp(stream.data()) < 0)
        std::_Exit(11);
    if(end.child_first)
    {
        const pid_t child = fork();
        if(child == 0)
            std::exit(0);
        int status = 0;
        if(child < 0 || waitpid(child, &status, 0) != child || !std::filesystem::exists(run / "file"))
            std::_Exit(12);
    }
    if(end.signal != 0)
        std::raise(end.signal);
    std::exit(0);
}
} // namespace

TEST_P(HostUnitRunDirectoryDeathTest, smoke_EveryEndRemovesTheRunsFiles)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const EndData& end = GetParam().data;
    // Named alike in the child, which runs the case again: in this run's
    // own directory, which the child shares.
    const std::filesystem::path base    = testing::TempDir() + "run-directory-" + std::to_string(end.signal)
                                       + (end.ignored ? "-ignored" : "") + (end.child_first ? "-child" : "")
                                       + (end.inside > 0 ? "-inside" : "");
    const std::filesystem::path parent  = base / "parent";
    const std::filesystem::path outside = base / "outside";
    std::filesystem::create_directories(parent);
    std::filesystem::create_directories(outside);
    if(end.signal == 0 || end.ignored)
        EXPECT_EXIT(run_and_end(end, parent.string() + "/", outside.string() + "/"), testing::ExitedWithCode(0), "");
    else
        EXPECT_EXIT(run_and_end(end, parent.string() + "/", outside.string() + "/"),
                    testing::KilledBySignal(end.signal),
                    "");
    EXPECT_EQ(holds(parent), "");
    EXPECT_EQ(holds(outside), "");
}

INSTANTIATE_TEST_SUITE_P(Ends, HostUnitRunDirectoryDeathTest, testing::ValuesIn(ends), label_name<End>);
