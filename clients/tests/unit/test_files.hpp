// Test helpers for cases that write files: a fixture owning one fresh
// temporary file, reading a file whole, a scratch directory of a
// death-test child that goes when the child exits, and a path as a
// regular expression.
#pragma once

#include "utility.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream      in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// `file` names a new, empty temporary file for the case; removed afterwards.
class TempFileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        file = zelkovate_tempname();
    }
    void TearDown() override
    {
        std::filesystem::remove(file);
    }
    std::string file;
};

// The process's scratch directory; empty until make_scratch_directory.
inline std::filesystem::path& scratch_directory()
{
    static std::filesystem::path directory;
    return directory;
}

// Removes the scratch directory with everything in it, at exit or earlier.
inline void remove_scratch_directory()
{
    std::error_code ec;
    std::filesystem::remove_all(scratch_directory(), ec);
}

// Makes a fresh directory "<prefix>XXXXXX" in googletest's temporary
// directory (the run's own, which goes however the run ends) the scratch
// directory, removed at exit. False when it cannot be made or its removal
// cannot be registered.
inline bool make_scratch_directory(const std::string& prefix)
{
    std::string pattern = testing::TempDir() + prefix + "XXXXXX";
    if(!mkdtemp(pattern.data()))
        return false;
    // The name is built before the handler is registered, so it outlives it.
    scratch_directory() = pattern;
    return std::atexit(remove_scratch_directory) == 0;
}

// `text` as a regular expression that matches it alone.
inline std::string literal_regex(const std::string& text)
{
    std::string out;
    for(char c : text)
    {
        if(std::strchr("\\^$.|?*+()[]{}", c))
            out += '\\';
        out += c;
    }
    return out;
}
