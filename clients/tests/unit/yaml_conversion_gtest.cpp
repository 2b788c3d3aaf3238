// --yaml runs the real generator script beside the program: a malformed
// list ends the process with status 1, an empty one converts.
#include "zelkovate_parse_data.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace
{
std::filesystem::path& inputDirectory()
{
    static std::filesystem::path directory;
    return directory;
}

void removeInputDirectory()
{
    std::error_code ec;
    std::filesystem::remove_all(inputDirectory(), ec);
}

// Writes `contents` to "input data.yaml" in a fresh directory, converts it
// and ends the process: 0 when the front end took out both words and
// recorded the data file, 2 on any other outcome of the test itself.
[[noreturn]] void parseYamlAndExit(const char* contents)
{
    const auto suffix  = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto root    = std::filesystem::temp_directory_path();
    bool       created = false;
    for(int attempt = 0; attempt < 100 && !created; ++attempt)
    {
        inputDirectory() = root / ("zelkovate-yaml-test-" + std::to_string(suffix) + "-"
                                   + std::to_string(attempt));
        created          = std::filesystem::create_directory(inputDirectory());
    }
    if(!created)
        std::exit(2);
    if(std::atexit(removeInputDirectory) != 0)
    {
        removeInputDirectory();
        std::exit(2);
    }

    const std::filesystem::path input = inputDirectory() / "input data.yaml";
    std::ofstream               stream(input);
    stream << contents;
    stream.close();
    if(stream.fail())
        std::exit(2);

    char        executable[] = "yaml-conversion-test";
    char        option[]     = "--yaml";
    std::string filename     = input.string();
    char*       argv[]       = {executable, option, filename.data(), nullptr};
    int         argc         = 3;

    const bool parsed = zelkovate_parse_data(argc, argv, "");
    std::exit(parsed && argc == 1 && argv[1] == nullptr ? 0 : 2);
}
} // namespace

TEST(HostUnitYamlConversionDeathTest, smoke_RejectsMalformedYaml)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(parseYamlAndExit("Tests: [}\n"), testing::ExitedWithCode(1), "");
}

TEST(HostUnitYamlConversionDeathTest, smoke_AcceptsValidYaml)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(parseYamlAndExit("Tests: []\n"), testing::ExitedWithCode(0), "");
}
