// main of both test programs: googletest's, after a check that googletest's
// temporary directory (testing::TempDir(): TEST_TMPDIR, else TMPDIR, else
// /tmp) can hold files. A directory that cannot ends the program with one
// line naming it and the reason, status 1, before any case runs, instead of
// a failure in every case that writes a file there.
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
} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Listing runs no case and writes nothing (gtest_discover_tests lists
    // while building, in the builder's environment), so it needs no
    // directory.
    if(!GTEST_FLAG_GET(list_tests))
    {
        const std::string directory = testing::TempDir();
        const std::string why       = unusable(directory);
        if(!why.empty())
        {
            std::fprintf(stderr, "%s: %s\n", named(directory).c_str(), why.c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
