// The data-file front end: argument handling, misuse, and the generator
// command line with paths that the shell must not interpret.
#include "fd_capture.hpp"
#include "zelkovate_data.hpp"
#include "zelkovate_parse_data.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
// An argument vector over writable copies of `words`, as a program gets it.
class ArgVector
{
public:
    ArgVector(std::initializer_list<std::string> words)
        : ArgVector(std::vector<std::string>(words))
    {
    }

    explicit ArgVector(std::vector<std::string> words)
        : m_words(std::move(words))
    {
        for(auto& w : m_words)
            m_pointers.push_back(w.data());
        m_pointers.push_back(nullptr);
        argc = int(m_words.size());
    }

    char** argv()
    {
        return m_pointers.data();
    }

    std::vector<std::string> kept() const
    {
        std::vector<std::string> out;
        for(int i = 0; i < argc; ++i)
            out.emplace_back(m_pointers[i]);
        return out;
    }

    bool closed() const
    {
        return m_pointers[argc] == nullptr;
    }

    int argc = 0;

private:
    std::vector<std::string> m_words;
    std::vector<char*>       m_pointers;
};

// Records the child's standard error for checks after the death test.
class CaptureOutput : public testing::MatcherInterface<const std::string&>
{
public:
    explicit CaptureOutput(std::string* out)
        : m_out(out)
    {
    }
    bool MatchAndExplain(const std::string& text, testing::MatchResultListener*) const override
    {
        *m_out = text;
        return true;
    }
    void DescribeTo(std::ostream* os) const override
    {
        *os << "any output";
    }

private:
    std::string* m_out;
};

testing::Matcher<const std::string&> capture_into(std::string& text)
{
    return testing::MakeMatcher(new CaptureOutput(&text));
}

// Converts `input` with `directory` as the working directory and ends the
// process: 0 when the front end recorded the data file and kept only the
// program name, 2 otherwise, 3 when the directory cannot be entered.
[[noreturn]] void convert_in(const std::filesystem::path& directory, const std::filesystem::path& input)
{
    if(chdir(directory.c_str()) != 0)
        std::exit(3);
    ArgVector  args{"program", "--yaml", input.string()};
    const bool parsed = zelkovate_parse_data(args.argc, args.argv(), "");
    std::exit(parsed && args.argc == 1 ? 0 : 2);
}

// The temporary data file named after -o in the echoed command line.
std::string echoed_output_file(const std::string& stderr_text)
{
    std::smatch match;
    if(std::regex_search(stderr_text, match, std::regex(" -o '(/tmp/zelkovate-[^']+)' ")))
        return match[1];
    return "";
}
} // namespace

TEST(HostUnitParseData, smoke_TakesOutTheDataOptionAndKeepsTheRest)
{
    ArgVector args{"program", "-x", "--data", "f.bin", "-y"};
    EXPECT_TRUE(zelkovate_parse_data(args.argc, args.argv(), ""));
    EXPECT_EQ(args.argc, 3);
    EXPECT_EQ(args.kept(), (std::vector<std::string>{"program", "-x", "-y"}));
    EXPECT_TRUE(args.closed());
    EXPECT_EQ(Zelkovate_TestData::filename(), "f.bin");
}

TEST(HostUnitParseData, smoke_NamesWithoutAnOption)
{
    struct Case
    {
        std::vector<std::string> words;
        const char*                        default_file;
        const char*                        recorded;
    };
    const Case cases[] = {
        {{"program"}, "default.bin", "default.bin"},
        {{"program", "--data", "-"}, "", "/dev/stdin"},
        {{"program"}, "-", "-"},
        {{"program", "--data", "--yaml"}, "", "--yaml"}, // the word after the option is the path
        {{"program", "--data=x.bin", "--data", "y.bin"}, "", "y.bin"},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.recorded);
        ArgVector args(c.words);
        EXPECT_TRUE(zelkovate_parse_data(args.argc, args.argv(), c.default_file));
        EXPECT_EQ(Zelkovate_TestData::filename(), c.recorded);
    }

    Zelkovate_TestData::filename() = "unchanged";
    ArgVector args{"program", "-v"};
    EXPECT_FALSE(zelkovate_parse_data(args.argc, args.argv(), ""));
    EXPECT_EQ(args.argc, 2);
    EXPECT_EQ(Zelkovate_TestData::filename(), "unchanged");
}

TEST(HostUnitParseData, smoke_HelpStaysAndPrintsTheUsageOnce)
{
    ArgVector args{"prog", "-h", "--help", "--data", "d.bin"};
    FdCapture out(1);
    EXPECT_TRUE(zelkovate_parse_data(args.argc, args.argv(), ""));
    EXPECT_EQ(out.text(), "\nprog [ --data <path> | --yaml <path> ] <options> ...\n\n");
    EXPECT_EQ(args.kept(), (std::vector<std::string>{"prog", "-h", "--help"}));
    EXPECT_EQ(Zelkovate_TestData::filename(), "d.bin");
}

TEST(HostUnitParseDataDeathTest, smoke_MisuseEndsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        std::vector<std::string> words;
        const char*                        message;
    };
    const Case cases[] = {
        {{"p", "--data"}, "The --data option requires an argument"},
        {{"p", "--data", ""}, "The --data option requires an argument"},
        {{"p", "--yaml"}, "The --yaml option requires an argument"},
        {{"p", "--data", "a", "--data", "b"}, "Only one of the --yaml and --data options may be specified"},
        {{"p", "--yaml", "a", "--data", "b"}, "Only one of the --yaml and --data options may be specified"},
        {{"p", "--data", "a", "--yaml"}, "Only one of the --yaml and --data options may be specified"},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.message);
        ArgVector args(c.words);
        EXPECT_EXIT(zelkovate_parse_data(args.argc, args.argv(), "default"),
                    testing::ExitedWithCode(1),
                    c.message);
    }
}

// The YAML path goes to the shell as one quoted word: blanks, quotes and
// command substitutions in it run nothing and reach the script intact.
TEST(HostUnitParseDataDeathTest, smoke_YamlPathIsOneShellWord)
{
    // The child shares this directory: markers a command would create land here.
    GTEST_FLAG_SET(death_test_style, "fast");
    char pattern[] = "/tmp/zelkovate-parse-data-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = pattern;

    const char* names[] = {
        "with blank.yaml",
        "a;touch marker1;b.yaml",
        "$(touch marker2)`touch marker3`.yaml",
        "it's \"quoted\" & $HOME | x.yaml",
    };
    for(const char* name : names)
    {
        SCOPED_TRACE(name);
        const std::filesystem::path input = directory / name;
        std::ofstream(input) << "Tests: [{name: \"shell word\"}]\n";
        std::string stderr_text;
        EXPECT_EXIT(convert_in(directory, input), testing::ExitedWithCode(0), capture_into(stderr_text));
        const std::string data_file = echoed_output_file(stderr_text);
        EXPECT_FALSE(data_file.empty()) << stderr_text;
        EXPECT_FALSE(std::filesystem::exists(data_file)) << "removed at exit";
    }
    for(const char* marker : {"marker1", "marker2", "marker3"})
        EXPECT_FALSE(std::filesystem::exists(directory / marker)) << marker << " was created";
    std::filesystem::remove_all(directory);
}

TEST(HostUnitParseDataDeathTest, smoke_FailedConversionRemovesItsDataFile)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    char pattern[] = "/tmp/zelkovate-parse-data-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path input = std::filesystem::path(pattern) / "bad.yaml";
    std::ofstream(input) << "Tests: [{no_such_field: 1}]\n";

    std::string stderr_text;
    EXPECT_EXIT(convert_in(pattern, input), testing::ExitedWithCode(1), capture_into(stderr_text));
    EXPECT_NE(stderr_text.find("unknown field 'no_such_field'"), std::string::npos) << stderr_text;
    const std::string data_file = echoed_output_file(stderr_text);
    ASSERT_FALSE(data_file.empty()) << stderr_text;
    EXPECT_FALSE(std::filesystem::exists(data_file));
    std::filesystem::remove_all(pattern);
}
