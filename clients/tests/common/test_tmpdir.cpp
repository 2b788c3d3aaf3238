// Linked into both test programs, as their main: before the first case
// runs, googletest's temporary directory (testing::TempDir(): TEST_TMPDIR,
// else TMPDIR, else /tmp) must be able to hold files. One that cannot ends
// the program with one line naming it and the reason, status 1, instead of
// a failure in every case that writes a file there, and before googletest
// prints anything, which would make the run look started. Listing the cases
// never starts the run, so it needs no directory (gtest_discover_tests lists
// while building, in the builder's environment); nor does a death test's
// child, to which googletest forwards no event.
#include <standin/pending_failures.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    void OnTestProgramStart(const testing::UnitTest& unit_test) override
    {
        if(unit_test.test_to_run_count() == 0)
            return;
        const std::string directory = testing::TempDir();
        const std::string why       = unusable(directory);
        if(why.empty())
            return;
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", named(directory).c_str(), why.c_str());
        std::exit(1);
    }
};
} // namespace

// googletest's own main would first print a line of its own.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // googletest owns the listener and deletes it.
    testing::UnitTest::GetInstance()->listeners().Append(new TempDirCheck);
    return RUN_ALL_TESTS();
}
