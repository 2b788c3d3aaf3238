// Linked into both test programs, beside googletest's own main: before the
// first case runs, googletest's temporary directory (testing::TempDir():
// TEST_TMPDIR, else TMPDIR, else /tmp) must be able to hold files. One that
// cannot ends the program with one line naming it and the reason, status 1,
// instead of a failure in every case that writes a file there. Listing the
// cases sets up no environment, so it needs no directory (gtest_discover_tests
// lists while building, in the builder's environment).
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

class TempDirCheck : public testing::Environment
{
public:
    void SetUp() override
    {
        const std::string directory = testing::TempDir();
        const std::string why       = unusable(directory);
        if(why.empty())
            return;
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", named(directory).c_str(), why.c_str());
        std::exit(1);
    }
};

// googletest owns the environment and deletes it.
[[maybe_unused]] testing::Environment* const g_check = testing::AddGlobalTestEnvironment(new TempDirCheck);
} // namespace
