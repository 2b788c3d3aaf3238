// Test helpers for cases that write files: a fixture owning one fresh
// temporary file, and reading a file whole.
#pragma once

#include "utility.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
