// The data-file front end: argument handling, misuse, the generator command
// line with paths that the shell must not interpret, and the removal of the
// converted data file on every way out.
#include "fd_capture.hpp"
#include "labelled_rows.hpp"
#include "layout_refusal.hpp"
#include "test_files.hpp"
#include "utility.hpp"
#include "zelkovate_arguments.hpp"
#include "zelkovate_data.hpp"
#include "zelkovate_parse_data.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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

// Records the child's standard error for checks after the death test. The
// matcher runs in the parent only, and only when the child's status was the
// expected one: until then `captured` stays false.
class CaptureOutput : public testing::MatcherInterface<const std::string&>
{
public:
    CaptureOutput(std::string* out, bool* captured)
        : m_out(out)
        , m_captured(captured)
    {
    }
    bool MatchAndExplain(const std::string& text, testing::MatchResultListener*) const override
    {
        *m_out      = text;
        *m_captured = true;
        return true;
    }
    void DescribeTo(std::ostream* os) const override
    {
        *os << "any output";
    }

private:
    std::string* m_out;
    bool*        m_captured;
};

// One conversion through the front end, as a client does it.
struct Conversion
{
    const char* path;      // after --yaml, relative to a fresh working directory
    const char* contents;  // of that file
    const char* generator; // a stand-in generator (sh, %P the client's pid); nullptr: none
    bool        damage;    // the first record's bias_vector byte set to 2 before reading
    bool        own_group; // the client leads a process group of its own
    bool        outlives = false; // the stand-in goes on after the client ends; its
                                  // last act makes "finished" in the directory
};

// In a fresh scratch directory, named first on the error stream, writes the
// YAML file (and the stand-in), converts it and reads every record of the
// data file; ends with 0 when all were read, 2 when the front end recorded
// nothing or kept an argument, 3 when the directory cannot be made, 4 when a
// file appeared in it (a command in the path ran). The front end and the
// reader end the process themselves on a refusal. The directory goes at exit
// or before the data is read; only a kill during the conversion leaves it.
[[noreturn]] void convert_and_read(const Conversion& c)
{
    if((c.own_group && setpgid(0, 0) != 0) || !make_scratch_directory("zelkovate-front-end-")
       || chdir(scratch_directory().c_str()) != 0)
        std::exit(3);
    const std::string directory = scratch_directory();
    std::fprintf(stderr, "directory %s\n", directory.c_str());
    std::ofstream(c.path) << c.contents;
    if(c.generator)
    {
        std::string script = c.generator;
        if(size_t at = script.find("%P"); at != std::string::npos)
            script.replace(at, 2, std::to_string(getpid()));
        // The script's first line names the build's interpreter; a
        // sitecustomize module on PYTHONPATH runs as that interpreter starts
        // and becomes the stand-in, with the script's own arguments.
        std::filesystem::create_directory("standin");
        std::ofstream("standin/generator.sh") << script;
        std::ofstream("standin/sitecustomize.py")
            << "import os\n"
               "argv = open('/proc/self/cmdline', 'rb').read().split(b'\\0')[:-1]\n"
               "os.execv('/bin/sh', ['/bin/sh', '"
            << directory << "/standin/generator.sh'] + argv[1:])\n";
        setenv("PYTHONPATH", (directory + "/standin").c_str(), 1);
    }

    ArgVector args{"program", "--yaml", c.path};
    if(!zelkovate_parse_data(args.argc, args.argv(), "") || args.argc != 1)
        std::exit(2);
    for(const auto& entry : std::filesystem::directory_iterator("."))
        if(entry.path().filename() != c.path && entry.path().filename() != "standin")
            std::exit(4);
    remove_scratch_directory();

    const std::string data = Zelkovate_TestData::filename();
    if(c.damage)
    {
        std::fstream file(data, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(sizeof(c_argument_header) + sizeof(Arguments) + sizeof(c_argument_trailer)
                   + offsetof(Arguments, bias_vector));
        file.put(2);
    }
    std::ifstream in(data, std::ios::binary);
    Arguments::validate(in);
    for(Arguments arg; in >> arg;)
    {
    }
    std::exit(0);
}

// Registered ahead of the front end's removal, so it runs after it at exit
// and at quick_exit: ends the child with 0 when the recorded file is there
// exactly when it should be, and removes it.
bool g_data_file_kept = false;

void check_data_file()
{
    std::error_code ec;
    const bool      exists = std::filesystem::exists(Zelkovate_TestData::filename(), ec);
    std::filesystem::remove(Zelkovate_TestData::filename(), ec);
    _exit(exists == g_data_file_kept ? 0 : 3);
}

// Records a fresh file through `option` ("--data" or "--yaml" with an empty
// test list) and ends by exit or quick_exit.
[[noreturn]] void record_and_end(const char* option, bool quick)
{
    const std::string input = zelkovate_tempname();
    std::ofstream(input) << "Tests: []\n";
    // Built before the check is registered, so the name outlives it.
    (void)Zelkovate_TestData::filename();
    g_data_file_kept = !std::strcmp(option, "--data");
    if(quick)
        std::at_quick_exit(check_data_file);
    else
        std::atexit(check_data_file);

    ArgVector  args{"program", option, input};
    const bool recorded = zelkovate_parse_data(args.argc, args.argv(), "");
    if(!g_data_file_kept || !recorded)
        std::filesystem::remove(input);
    if(!recorded)
        _exit(2);
    if(quick)
        std::quick_exit(0);
    std::exit(0);
}

// What a child of convert_and_read wrote on its error stream: its directory,
// the echoed generator command, and everything after that line.
struct ChildOutput
{
    std::string directory, command, rest;
};

ChildOutput split_output(const std::string& text)
{
    ChildOutput  out;
    const size_t first = text.find('\n');
    if(first == std::string::npos || !text.starts_with("directory "))
        return out;
    out.directory       = text.substr(10, first - 10);
    const size_t second = text.find('\n', first + 1);
    out.command         = text.substr(first + 1, second - first - 1);
    out.rest            = second == std::string::npos ? "" : text.substr(second + 1);
    return out;
}

// The temporary data file named after -o in the echoed command line.
std::string echoed_output_file(const std::string& command)
{
    const std::string option = " -o '";
    const size_t      start  = command.find(option);
    if(start == std::string::npos)
        return "";
    const size_t path = start + option.size();
    const size_t end  = command.find('\'', path);
    return end == std::string::npos ? "" : command.substr(path, end - path);
}

// Whether `holds` comes true within `seconds`, asked every 20 ms.
bool true_within(double seconds, const std::function<bool()>& holds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while(!holds())
    {
        if(std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether `path` and the generator's own temporary files for it are gone,
// waiting up to `seconds` for a removal that comes after the process ended.
bool gone_within(const std::string& path, double seconds)
{
    const std::string prefix = "." + std::filesystem::path(path).filename().string() + ".";
    return true_within(seconds, [&] {
        if(std::filesystem::exists(path))
            return false;
        std::error_code ec;
        for(const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path(), ec))
            if(entry.path().filename().string().starts_with(prefix))
                return false;
        return true;
    });
}

// Runs `conversion` in a death-test child that must end as `ends`. When it
// did, waits for a stand-in that outlives the child, checks that the data
// file is gone (at once when the child ran its exit handlers, else within
// 30 s), removes the directory a killed child leaves and returns the child's
// output; otherwise the failure is reported already.
std::optional<ChildOutput> run_conversion(const Conversion&               conversion,
                                          const std::function<bool(int)>& ends,
                                          bool                            removed_at_exit)
{
    std::string text;
    bool        captured = false;
    EXPECT_EXIT(convert_and_read(conversion),
                ends,
                testing::MakeMatcher(new CaptureOutput(&text, &captured)));
    if(!captured)
        return std::nullopt;

    ChildOutput       out    = split_output(text);
    const std::string prefix = testing::TempDir() + "zelkovate-front-end-";
    EXPECT_TRUE(out.directory.starts_with(prefix)) << text;
    if(out.directory.starts_with(prefix))
    {
        if(conversion.outlives)
        {
            const std::filesystem::path finished = out.directory + "/finished";
            EXPECT_TRUE(true_within(60, [&] { return std::filesystem::exists(finished); }))
                << "the stand-in generator did not finish";
        }
        std::filesystem::remove_all(out.directory);
    }
    const std::string data = echoed_output_file(out.command);
    EXPECT_FALSE(data.empty()) << text;
    if(!data.empty() && !gone_within(data, removed_at_exit ? 0 : 30))
    {
        ADD_FAILURE() << data << " is left";
        std::filesystem::remove(data);
    }
    return out;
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

namespace
{
// The YAML path goes to the shell as one quoted word: blanks, quotes and
// command substitutions in it run nothing (the child ends with 4 when a
// marker appears) and reach the script intact. The paths (after --yaml,
// relative to a fresh working directory) are cases of their own, as are the
// ends below: each row is a client process and a generator run.
using YamlPath = Labelled<const char*>;

const YamlPath yaml_paths[] = {
    {"blank", "with blank.yaml"},
    {"command separators", "a;touch marker1;b.yaml"},
    {"command substitutions", "$(touch marker2)`touch marker3`.yaml"},
    {"quotes and operators", "it's \"quoted\" & $HOME | x.yaml"},
};

class HostUnitParseDataYamlPathDeathTest : public testing::TestWithParam<YamlPath>
{
};

// However the conversion or the client ends, its data file does not stay:
// a failed generator run removes it, exit handlers remove it, and a helper
// removes it after an abort or a kill, which run no handler.
struct EndData
{
    Conversion               conversion;
    std::function<bool(int)> ends;
    std::string              refusal; // the error output after the echoed command line; %D the data file
    bool                     removed_at_exit;
};
using End = Labelled<EndData>;

const End ends[] = {
    {"path beginning with a dash",
     {{"-h", "Tests: [{name: dash}]\n", nullptr, false, false}, testing::ExitedWithCode(0), "", true}},
    {"malformed list",
     {{"list.yaml", "Tests: [}\n", nullptr, false, false},
      testing::ExitedWithCode(1),
      "zelkovate_gentest.py: list.yaml: malformed YAML in the test list: did not find expected "
      "node content (line 1, column 9)\n",
      true}},
    // The shell that system() started dies by the signal: its status is
    // the signal, not an exit code.
    {"generator killed by a signal",
     {{"list.yaml", "Tests: []\n", "kill -KILL $PPID\nkill -KILL $$\n", false, false},
      testing::ExitedWithCode(1),
      "",
      true}},
    {"generator writes nothing",
     {{"list.yaml", "Tests: []\n", "exit 0\n", false, false},
      testing::ExitedWithCode(1),
      "Cannot read test data file %D: File is empty\n",
      true}},
    {"generator writes another format",
     {{"list.yaml", "Tests: []\n", "printf 'no test data' > \"$5\"\n", false, false},
      testing::KilledBySignal(SIGABRT),
      layout_refusal("header"),
      false}},
    {"record with bias_vector 2",
     {{"list.yaml", "Tests: [{name: damaged}]\n", nullptr, true, false},
      testing::KilledBySignal(SIGABRT),
      layout_refusal("bias_vector"),
      false}},
    // The data file exists from before the generator runs.
    {"client killed while the generator runs",
     {{"list.yaml", "Tests: []\n", "kill -KILL %P\n", false, false}, testing::KilledBySignal(SIGKILL), "", false}},
    // The generator goes on after the client is gone and only then
    // writes its output: the file goes once the generator has ended too.
    {"client killed before the generator writes",
     {{"list.yaml", "Tests: []\n", "kill -KILL %P\nsleep 1\nprintf data > \"$5\"\n: > finished\n", false, false, true},
      testing::KilledBySignal(SIGKILL),
      "",
      false}},
    // A signal to the client's whole process group, as a terminal sends
    // it, misses the helper that removes the file.
    {"client's process group killed while the generator runs",
     {{"list.yaml", "Tests: []\n", "kill -KILL -%P\n", false, true}, testing::KilledBySignal(SIGKILL), "", false}},
};

class HostUnitParseDataEndDeathTest : public testing::TestWithParam<End>
{
};
} // namespace

TEST_P(HostUnitParseDataYamlPathDeathTest, smoke_YamlPathIsOneShellWord)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Conversion conversion{GetParam().data, "Tests: [{name: \"shell word\"}]\n", nullptr, false, false};
    if(const auto out = run_conversion(conversion, testing::ExitedWithCode(0), true))
    {
        EXPECT_EQ(out->rest, "");
    }
}

INSTANTIATE_TEST_SUITE_P(ShellWords,
                         HostUnitParseDataYamlPathDeathTest,
                         testing::ValuesIn(yaml_paths),
                         label_name<YamlPath>);

TEST(HostUnitParseDataDeathTest, smoke_FailedConversionRemovesItsDataFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Conversion conversion{"bad.yaml", "Tests: [{no_such_field: 1}]\n", nullptr, false, false};
    if(const auto out = run_conversion(conversion, testing::ExitedWithCode(1), true))
    {
        EXPECT_EQ(out->rest, "zelkovate_gentest.py: bad.yaml: test 1: unknown field 'no_such_field'\n");
    }
}

TEST_P(HostUnitParseDataEndDeathTest, smoke_EveryEndRemovesTheDataFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const EndData& c   = GetParam().data;
    const auto     out = run_conversion(c.conversion, c.ends, c.removed_at_exit);
    if(!out)
        return;
    EXPECT_TRUE(out->command.ends_with(std::string(" -- '") + c.conversion.path + "'")) << out->command;
    std::string refusal = c.refusal;
    if(const size_t at = refusal.find("%D"); at != std::string::npos)
        refusal.replace(at, 2, echoed_output_file(out->command));
    EXPECT_EQ(out->rest, refusal);
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, HostUnitParseDataEndDeathTest, testing::ValuesIn(ends), label_name<End>);

// Both normal ways out remove a converted file, even for exit handlers
// registered before the front end ran; a file named by --data is the
// caller's and stays.
TEST(HostUnitParseDataDeathTest, smoke_NormalEndsRemoveOnlyTheConvertedFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for(const char* option : {"--yaml", "--data"})
        for(bool quick : {false, true})
        {
            SCOPED_TRACE(std::string(option) + (quick ? " then quick_exit" : " then exit"));
            EXPECT_EXIT(record_and_end(option, quick), testing::ExitedWithCode(0), "");
        }
}
