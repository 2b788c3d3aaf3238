// Linked into both test programs, as their main. An argument that neither
// googletest nor the program takes ends it with one line naming it, status
// 2, before any case runs. Before the first case, googletest's temporary
// directory (testing::TempDir(): TEST_TMPDIR, else TMPDIR, else /tmp) must
// be able to hold files: one that cannot ends the program with one line
// naming it and the reason, status 1, instead of a failure in every case
// that writes a file there, and before googletest prints anything, which
// would make the run look started. The run then gets a directory of its
// own in it, which goes however the run ends (run_directory.hpp). Listing
// the cases never starts the run, so it needs no directory
// (gtest_discover_tests lists while building, in the builder's
// environment); nor does a death test's child, to which googletest
// forwards no event: it makes its files in its parent's.
#include "run_directory.hpp"

#include <standin/pending_failures.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{
// Why `directory` cannot take new files; empty when it can.
std::string unusable(const std::string& directory)
{
    struct stat info;
    if(stat(directory.c_str(), &info) != 0)
        return errno == ENOENT ? "no such directory" : errno == ENOTDIR ? "not a directory" : std::strerror(errno);
    if(!S_ISDIR(info.st_mode))
        return "not a directory";
    if(access(directory.c_str(), W_OK | X_OK) != 0)
        return std::string("not writable (") + std::strerror(errno) + ")";
    return "";
}

// The directory as the line names it: the variable testing::TempDir() took
// it from (the first one set and not empty), with the variable's own text.
std::string named(const std::string& directory)
{
    for(const char* variable : {"TEST_TMPDIR", "TMPDIR"})
        if(const char* value = std::getenv(variable); value != nullptr && *value != '\0')
            return standin::environmentControl(variable, value);
    return "googletest's temporary directory \"" + standin::escaped(directory) + "\"";
}

// The start of the run is the one event googletest's printer says nothing
// at; the cases to run are chosen by then.
class TempDirCheck : public testing::EmptyTestEventListener
{
public:
    explicit TempDirCheck(std::string program)
        : m_program(std::move(program))
    {
    }

    void OnTestProgramStart(const testing::UnitTest& unit_test) override
    {
        if(unit_test.test_to_run_count() == 0)
            return;
        const std::string directory = testing::TempDir();
        std::string       why       = unusable(directory);
        if(why.empty())
        {
            why = make_run_directory(directory, m_program);
            if(!why.empty())
                why = "cannot make a directory in it: " + why;
        }
        if(why.empty())
            return;
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", named(directory).c_str(), why.c_str());
        std::exit(1);
    }

private:
    std::string m_program;
};

// googletest leaves in argv what it does not take, its help words among
// them; an unknown flag of its own also makes it print its help.
bool googletest_help(const char* argument)
{
    return !std::strcmp(argument, "--help") || !std::strcmp(argument, "--gtest_help");
}
} // namespace

// googletest's own main would first print a line of its own.
int main(int argc, char** argv)
{
    const std::string program = std::filesystem::path(argv[0]).filename().string();
    testing::InitGoogleTest(&argc, argv);
    for(int i = 1; i < argc; ++i)
        if(!googletest_help(argv[i]))
        {
            std::fflush(stdout);
            std::fprintf(stderr, "%s: unknown argument \"%s\": the program takes googletest's options only (--help)\n",
                         program.c_str(), standin::escaped(argv[i]).c_str());
            return 2;
        }
    // googletest owns the listener and deletes it.
    testing::UnitTest::GetInstance()->listeners().Append(new TempDirCheck(program));
    return RUN_ALL_TESTS();
}
