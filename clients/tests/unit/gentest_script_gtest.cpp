// The generator script beside the program: YAML test lists become binary
// test-data files that the record's reader accepts, and bad input is one
// line and a non-zero status.
#include "labelled_rows.hpp"
#include "scoped_env.hpp"
#include "test_files.hpp"
#include "utility.hpp"
#include "zelkovate_arguments.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

extern char** environ;

namespace
{
struct ScriptRun
{
    int         status = -1; // the wait status
    std::string err;
    std::string yaml; // the input's path, gone after the run
};

// Runs the installed script without a shell: zelkovate_gentest.py
// --template <template> -o <output> <yaml>, with the template beside the
// program unless one is given; with `limits`, through a shell that first
// sets them (ulimit -f 8: the size of the files it writes).
ScriptRun run_gentest(const std::string& yaml_text,
                      const std::string& output,
                      const std::string& limits        = "",
                      const std::string& template_path = "")
{
    const std::string dir    = zelkovate_exepath();
    std::string       script = dir + "zelkovate_gentest.py";
    std::string       tmpl   = template_path.empty() ? dir + "zelkovate_template.yaml" : template_path;
    std::string       yaml   = zelkovate_tempname();
    std::string       errors = zelkovate_tempname();
    std::ofstream(yaml) << yaml_text;

    std::string shell = "/bin/sh", option_command = "-c", limited = "ulimit " + limits + " && exec \"$0\" \"$@\"";
    std::string option_template = "--template", option_output = "-o", out = output;
    std::vector<char*> argv;
    if(!limits.empty())
        argv = {shell.data(), option_command.data(), limited.data()};
    for(std::string* word : {&script, &option_template, &tmpl, &option_output, &out, &yaml})
        argv.push_back(word->data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_TRUNC, 0);
    ScriptRun run;
    run.yaml  = yaml;
    pid_t pid = 0;
    int   rc  = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if(rc == 0)
        waitpid(pid, &run.status, 0);
    else
        run.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    if(run.err.empty())
        run.err = read_file(errors);
    std::filesystem::remove(yaml);
    std::filesystem::remove(errors);
    return run;
}

bool exited_with(const ScriptRun& run, int code)
{
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

// Files beside `output` that the script made for it (its temporary
// ".<name>.*.tmp"), which a finished run must not leave.
std::vector<std::string> leftovers_of(const std::string& output)
{
    const std::filesystem::path path   = output;
    const std::string           prefix = "." + path.filename().string() + ".";
    std::vector<std::string>    found;
    for(const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
        if(entry.path().filename().string().starts_with(prefix))
            found.push_back(entry.path());
    return found;
}

// `text` with %Y replaced by `yaml`, %O by `output` and %T by `tmpl`.
std::string with_paths(std::string text, const std::string& yaml, const std::string& output, const std::string& tmpl = "")
{
    for(auto [mark, path] : {std::pair{"%Y", &yaml}, std::pair{"%O", &output}, std::pair{"%T", &tmpl}})
        for(size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, 2, *path);
    return text;
}

// What a refused run must leave: `output` holding exactly what it held
// before (`before`), and no temporary file of the script beside it.
void expect_output_untouched(const std::string& output, const std::string& before)
{
    EXPECT_EQ(read_file(output), before) << "the output changed";
    EXPECT_EQ(leftovers_of(output), std::vector<std::string>{});
}

// Each refusal is one line and status 1.
void expect_refusal(const ScriptRun& run, const std::string& line)
{
    EXPECT_TRUE(exited_with(run, 1)) << "wait status " << run.status;
    EXPECT_EQ(run.err, line);
}

using HostUnitGentestScript = TempFileTest;
} // namespace

TEST_F(HostUnitGentestScript, smoke_TwoCasesRoundTrip)
{
    const char* yaml = R"(Tests:
- name: first case
  function: matmul_ex
  M: [64, 32]
  N: 48
  K: [16]
  alpha: 0.5
  beta: -2.25
  a_type: bf16_r
  b_type: 29
  compute_type: f32_r
  compute_input_typeA: f8_fnuz_r
  initialization: trig_float
  transA: T
  activation_type: relu
  activation_arg1: .inf
  warmup_time: 1e-3
  bias_source: a
  bias_vector: true
  scaleA: 1018
  norm_check: -1
  devices: 255
  threads: 65535
  user_allocated_workspace: 18446744073709551615
  gsu_vector: [3, 4]
  require_solution_chip_ids: [1, 2, 3, 4]
  sorrel_solution_selection_method: 2
- {}
-
)";
    const ScriptRun run = run_gentest(yaml, file);
    ASSERT_TRUE(exited_with(run, 0)) << run.err;
    EXPECT_EQ(run.err, "");

    Arguments first{};
    first.init();
    // Text fields hold zeros after their NUL, as the script writes them.
    std::memset(first.name, 0, sizeof(first.name));
    std::strcpy(first.name, "first case");
    std::strcpy(first.function, "matmul_ex");
    first.M[0]                             = 64;
    first.M[1]                             = 32;
    first.N[0]                             = 48;
    first.K[0]                             = 16;
    first.alpha                            = 0.5;
    first.beta                             = -2.25;
    first.a_type                           = KEL_R_16BF;
    first.b_type                           = KEL_R_8F_E5M2;
    first.compute_type                     = PELLUM_COMPUTE_32F;
    first.compute_input_typeA              = KEL_R_8F_E4M3_FNUZ;
    first.initialization                   = zelkovate_initialization::trig_float;
    first.transA                           = 'T';
    first.activation_type                  = zelkovate_activation_type::relu;
    first.activation_arg1                  = std::numeric_limits<float>::infinity();
    first.warmup_time                      = 1e-3f;
    first.bias_source                      = zelkovate_bias_source::a;
    first.bias_vector                      = true;
    first.scaleA                           = zelkovate_scaling_format::Block_32_UE8M0_128_4_EXT;
    first.norm_check                       = -1;
    first.devices                          = 255;
    first.threads                          = 65535;
    first.user_allocated_workspace         = std::numeric_limits<size_t>::max();
    first.gsu_vector[0]                    = 3;
    first.gsu_vector[1]                    = 4;
    first.require_solution_chip_ids[0]     = 1;
    first.require_solution_chip_ids[1]     = 2;
    first.require_solution_chip_ids[2]     = 3;
    first.require_solution_chip_ids[3]     = 4;
    first.sorrel_solution_selection_method = 2;
    // "{}" and an empty entry are both a defaulted record.
    Arguments second{};
    second.init();

    // The reader's check runs in a child, since a mismatch ends the process.
    // The child runs this case again up to here and checks its own file,
    // which it unlinks first: no end of the child leaves it behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::ifstream in(file, std::ios::binary);
            std::filesystem::remove(file);
            Arguments::validate(in);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "");

    std::ifstream in(file, std::ios::binary);
    in.seekg(sizeof(c_argument_header) + sizeof(Arguments) + sizeof(c_argument_trailer));
    int number = 0;
    for(const Arguments* expected : {&first, &second, &second})
    {
        SCOPED_TRACE("record " + std::to_string(++number));
        Arguments read;
        ASSERT_TRUE(in >> read);
        for_each_argument_field(
            [](const char* name, const auto& actual, const auto& wanted) {
                EXPECT_EQ(std::memcmp(&actual, &wanted, sizeof(actual)), 0) << name;
            },
            read,
            *expected);
        EXPECT_EQ(std::memcmp(&read, expected, sizeof(read)), 0) << "padding is zero";
    }
    Arguments extra;
    EXPECT_FALSE(in >> extra) << "three records only";
}

namespace
{
// Bad input: each refusal is this one line and status 1, and the output
// file keeps its bytes with no temporary file beside it. What a refusal
// echoes has its line breaks and other control characters escaped. Each row
// is a case of its own, so that ctest runs them side by side: each is a
// Python start-up, most of a second.
struct BadInputData
{
    std::string yaml;
    std::string refusal; // after "zelkovate_gentest.py: "; %Y the input, %O the output
    const char* limits = "";
};
using BadInput = Labelled<BadInputData>;

std::vector<BadInput> bad_inputs()
{
    const std::string deep = "Tests: " + std::string(30000, '[') + "\n";
    // 32 characters of two bytes each: the limit is on the bytes.
    std::string wide_name = "Tests: [{name: ";
    for(int i = 0; i < 32; ++i)
        wide_name += "\xc3\xa9";
    wide_name += "}]\n";
    const std::string digits(4400, '1');
    const std::string hex_digits(5000, 'f');
    return {
        {"malformed YAML",
         {"Tests: [}\n",
          "%Y: malformed YAML in the test list: did not find expected node content (line 1, column 9)"}},
        {"unknown field", {"Tests: [{M: 1, colour: red}]\n", "%Y: test 1: unknown field 'colour'"}},
        {"word in an array of the second test",
         {"Tests: [{}, {M: [1, x]}]\n",
          "%Y: test 2: field 'M' expects a list of integers or one integer, got str 'x'"}},
        {"array of 33 entries",
         {"Tests: [{M: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, "
          "23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33]}]\n",
          "%Y: test 1: field 'M' holds at most 32 entries, got 33"}},
        {"number as a name", {"Tests: [{name: 5}]\n", "%Y: test 1: field 'name' expects a string, got int 5"}},
        {"name of 64 bytes",
         {"Tests: [{name: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa}]\n",
          "%Y: test 1: field 'name' holds at most 63 bytes of text, got 64"}},
        {"name of 32 two-byte characters",
         {wide_name, "%Y: test 1: field 'name' holds at most 63 bytes of text, got 64"}},
        {"word as a real", {"Tests: [{alpha: one}]\n", "%Y: test 1: field 'alpha' expects a number, got str 'one'"}},
        {"fraction as an integer",
         {"Tests: [{iters: 2.5}]\n", "%Y: test 1: field 'iters' expects an integer, got float 2.5"}},
        {"number as a bool",
         {"Tests: [{bias_vector: 1}]\n", "%Y: test 1: field 'bias_vector' expects true or false, got int 1"}},
        {"bool as an integer",
         {"Tests: [{iters: true}]\n", "%Y: test 1: field 'iters' expects an integer, got bool True"}},
        {"two characters as a char",
         {"Tests: [{transA: NT}]\n", "%Y: test 1: field 'transA' expects one ASCII character, got str 'NT'"}},
        {"integer out of range",
         {"Tests: [{devices: 256}]\n", "%Y: test 1: field 'devices' holds 0 to 255, got 256"}},
        {"unknown enumeration name",
         {"Tests: [{a_type: f99_r}]\n", "%Y: test 1: field 'a_type' has no value named 'f99_r'"}},
        {"real out of the float range",
         {"Tests: [{warmup_time: 1e300}]\n", "%Y: test 1: field 'warmup_time' cannot hold 1e+300"}},
        {"no Tests key", {"tests: []\n", "%Y: expected a mapping with a Tests list"}},
        {"Tests not a list", {"Tests: {M: 1}\n", "%Y: Tests must be a list, got dict"}},
        {"unknown top-level key", {"Tests: []\nExtra: 1\n", "%Y: unknown top-level key 'Extra'"}},
        // The parser's C extension would overflow its stack (SIGSEGV).
        {"nesting of 30000 levels",
         {deep, "%Y: the test list nests deeper than 100 levels (line 1, column 107)"}},
        // Overflow to infinity is no spelling of .inf.
        {"alpha overflowing", {"Tests: [{alpha: 1e400}]\n", "%Y: test 1: field 'alpha' cannot hold 1e400"}},
        {"beta overflowing",
         {"Tests: [{beta: -1.5e+400}]\n", "%Y: test 1: field 'beta' cannot hold -1.5e+400"}},
        {"float field overflowing",
         {"Tests: [{warmup_time: 1e400}]\n", "%Y: test 1: field 'warmup_time' cannot hold 1e400"}},
        {"repeated field",
         {"Tests: [{M: 1, M: 2}]\n", "%Y: malformed YAML in the test list: repeated key 'M' (line 1, column 16)"}},
        {"repeated Tests key",
         {"Tests: []\nTests: [{}]\n",
          "%Y: malformed YAML in the test list: repeated key 'Tests' (line 2, column 1)"}},
        // 8 blocks of 512 bytes hold less than the preamble and two records.
        {"output over the file size limit", {"Tests: [{}, {}]\n", "%O: cannot write: File too large", "-f 8"}},
        // Values the YAML loader itself cannot build.
        {"word tagged float",
         {"Tests: [{alpha: !!float abc}]\n",
          "%Y: malformed YAML in the test list: cannot read 'abc' as !!float (line 1, column 17)"}},
        {"empty text tagged float",
         {"Tests: [{alpha: !!float \"\"}]\n",
          "%Y: malformed YAML in the test list: cannot read '' as !!float (line 1, column 17)"}},
        {"word tagged int",
         {"Tests: [{M: !!int x}]\n",
          "%Y: malformed YAML in the test list: cannot read 'x' as !!int (line 1, column 13)"}},
        {"word tagged bool",
         {"Tests: [{adaptive: !!bool maybe}]\n",
          "%Y: malformed YAML in the test list: cannot read 'maybe' as !!bool (line 1, column 20)"}},
        {"word tagged timestamp",
         {"Tests: [{name: !!timestamp x}]\n",
          "%Y: malformed YAML in the test list: cannot read 'x' as !!timestamp (line 1, column 16)"}},
        {"integer of 4400 digits",
         {"Tests: [{M: " + digits + "}]\n",
          "%Y: malformed YAML in the test list: cannot read '" + digits.substr(0, 37) + "..."
              + digits.substr(0, 38) + "' (4400 characters) as !!int (line 1, column 13)"}},
        {"mapping as a key",
         {"Tests: [{!!map M: 1}]\n", "%Y: malformed YAML in the test list: found unhashable key (line 1, column 10)"}},
        // Too many digits for Python to print in decimal.
        {"integer of 20000 bits",
         {"Tests: [{M: 0x" + hex_digits + "}]\n",
          "%Y: test 1: field 'M' holds -9223372036854775808 to 9223372036854775807, got <an integer of 20000 bits>"}},
        // Line breaks and other control characters in what is echoed.
        {"line break in a field name", {"Tests: [{\"x\\ny\": 1}]\n", "%Y: test 1: unknown field 'x\\ny'"}},
        {"line break in an enumeration name",
         {"Tests: [{a_type: \"x\\ny\"}]\n", "%Y: test 1: field 'a_type' has no value named 'x\\ny'"}},
        {"line break in a real",
         {"Tests: [{alpha: !!float \"1e400\\n\"}]\n", "%Y: test 1: field 'alpha' cannot hold 1e400\\n"}},
        {"control characters in a field name",
         {"Tests: [{\"\\r\\x85\\u2028\\t\": 1}]\n", "%Y: test 1: unknown field '\\r\\x85\\u2028\\t'"}},
        // The reader's text ends at the first NUL.
        {"NUL in a name",
         {"Tests: [{name: \"a\\0b\"}]\n",
          "%Y: test 1: field 'name' expects a string without NUL characters, got str 'a\\x00b'"}},
    };
}

class HostUnitGentestScriptInput : public TempFileTest, public testing::WithParamInterface<BadInput>
{
};
} // namespace

TEST_P(HostUnitGentestScriptInput, smoke_BadInputIsOneLineAndFailure)
{
    const BadInputData& c      = GetParam().data;
    const std::string   before = "an earlier output\n";
    std::ofstream(file) << before;
    const ScriptRun run = run_gentest(c.yaml, file, c.limits);
    expect_refusal(run, with_paths("zelkovate_gentest.py: " + c.refusal + "\n", run.yaml, file));
    expect_output_untouched(file, before);
}

INSTANTIATE_TEST_SUITE_P(BadInputs, HostUnitGentestScriptInput, testing::ValuesIn(bad_inputs()), label_name<BadInput>);

namespace
{
// A signal that ends a run while the output is being written (a module on
// PYTHONPATH sends it as the script sets the temporary file's mode) leaves
// the output as it was, no temporary file beside it and no traceback, and
// the script dies of it, as its caller expects.
using EndingSignal = Labelled<int>;

const EndingSignal ending_signals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

class HostUnitGentestScriptSignal : public TempFileTest, public testing::WithParamInterface<EndingSignal>
{
};
} // namespace

TEST_P(HostUnitGentestScriptSignal, smoke_SignalLeavesTheOutputAsItWas)
{
    std::string modules = testing::TempDir() + "gentest-signal-XXXXXX";
    ASSERT_NE(mkdtemp(modules.data()), nullptr);
    std::ofstream(modules + "/sitecustomize.py")
        << "import os\n"
           "set_mode = os.fchmod\n"
           "def fchmod(fd, mode):\n"
           "    os.kill(os.getpid(), "
        << GetParam().data
        << ")\n"
           "    return set_mode(fd, mode)\n"
           "os.fchmod = fchmod\n";
    const std::string before = "an earlier output\n";
    std::ofstream(file) << before;
    ScriptRun run;
    {
        ScopedEnv path("PYTHONPATH", modules.c_str());
        run = run_gentest("Tests: [{}]\n", file);
    }
    std::filesystem::remove_all(modules);
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == GetParam().data) << "wait status " << run.status;
    EXPECT_EQ(run.err, "");
    expect_output_untouched(file, before);
}

INSTANTIATE_TEST_SUITE_P(EndingSignals,
                         HostUnitGentestScriptSignal,
                         testing::ValuesIn(ending_signals),
                         label_name<EndingSignal>);

// A value shared through aliases is echoed short: its whole expansion has
// some ten million entries (the CPU limit ends a run that prints them).
TEST_F(HostUnitGentestScript, smoke_EchoedValuesStayShort)
{
    std::string yaml = "Tests: [{alpha: [&l0 [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]";
    for(int level = 1; level < 8; ++level)
    {
        yaml += ", &l" + std::to_string(level) + " [";
        for(int i = 0; i < 10; ++i)
            yaml += (i ? ", *l" : "*l") + std::to_string(level - 1);
        yaml += "]";
    }
    yaml += "]}]\n";
    const ScriptRun run = run_gentest(yaml, file, "-t 60");
    EXPECT_TRUE(exited_with(run, 1)) << "wait status " << run.status;
    const std::string start = "zelkovate_gentest.py: " + run.yaml
                              + ": test 1: field 'alpha' expects a number, got list [[1, 1, 1, 1, 1, 1, 1, 1, ...], ";
    EXPECT_TRUE(run.err.starts_with(start)) << run.err.substr(0, 300);
    EXPECT_LT(run.err.size(), 1000u);
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line";
}

namespace
{
// A template that does not describe a record inside its size is refused like
// bad input; so is anything else that goes wrong, as a last line of defence
// (here the memory for a record of 100 GB). One case per row, as above.
struct DamagedTemplateData
{
    const char* from; // replaced once in the template
    const char* to;
    const char* refusal; // after "zelkovate_gentest.py: "; %T the template, %Y the input
    const char* limits = "";
};
using DamagedTemplate = Labelled<DamagedTemplateData>;

const DamagedTemplate damaged_templates[] = {
    {"field without an offset",
     {"name: alpha, offset: 256, ", "name: alpha, ", "%T: not a zelkovate template (field 'alpha' has no offset)"}},
    {"field across the record's end",
     {"name: alpha, offset: 256, ",
      "name: alpha, offset: 4290, ",
      "%T: not a zelkovate template (field 'alpha' at offset 4290 with size 8 lies outside the 4296-byte record)"}},
    {"field past the record's end",
     {"name: function, offset: 0, ",
      "name: function, offset: 99999, ",
      "%T: not a zelkovate template (field 'function' at offset 99999 with size 64 lies outside the 4296-byte "
      "record)"}},
    {"negative offset",
     {"name: M, offset: 1576, ",
      "name: M, offset: -8, ",
      "%T: not a zelkovate template (field 'M' at offset -8 with size 256 lies outside the 4296-byte record)"}},
    {"offset as text",
     {"name: alpha, offset: 256, ",
      "name: alpha, offset: \"256\", ",
      "%T: not a zelkovate template (field 'alpha' has offset '256', not an integer)"}},
    {"unknown kind",
     {"name: adaptive, offset: 3720, size: 1, kind: bool",
      "name: adaptive, offset: 3720, size: 1, kind: boolean",
      "%T: not a zelkovate template (field 'adaptive' has an unknown kind 'boolean')"}},
    {"array size unfit for its entries",
     {"name: M, offset: 1576, size: 256,",
      "name: M, offset: 1576, size: 255,",
      "%T: not a zelkovate template (field 'M' has 255 bytes for 32 entries of code q)"}},
    {"list for a table name",
     {"name: a_type, offset: 3736, size: 4, kind: integer, code: I, names: kelDataType",
      "name: a_type, offset: 3736, size: 4, kind: integer, code: I, names: [kelDataType]",
      "%T: not a zelkovate template (field 'a_type' names the missing table ['kelDataType'])"}},
    {"record of 100 GB",
     {"record_size: 4296", "record_size: 100000000000", "%Y: internal error: MemoryError", "-v 2000000"}},
};

class HostUnitGentestScriptTemplate : public TempFileTest, public testing::WithParamInterface<DamagedTemplate>
{
};
} // namespace

TEST_P(HostUnitGentestScriptTemplate, smoke_DamagedTemplateIsOneLineAndFailure)
{
    const DamagedTemplateData& c    = GetParam().data;
    std::string                text = read_file(zelkovate_exepath() + "zelkovate_template.yaml");
    const size_t               at   = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, std::strlen(c.from), c.to);
    const std::string tmpl = zelkovate_tempname();
    std::ofstream(tmpl) << text;

    const std::string before = "an earlier output\n";
    std::ofstream(file) << before;
    const ScriptRun run = run_gentest("Tests: [{}]\n", file, c.limits, tmpl);
    std::filesystem::remove(tmpl);
    expect_refusal(run, with_paths(std::string("zelkovate_gentest.py: ") + c.refusal + "\n", run.yaml, file, tmpl));
    expect_output_untouched(file, before);
}

INSTANTIATE_TEST_SUITE_P(DamagedTemplates,
                         HostUnitGentestScriptTemplate,
                         testing::ValuesIn(damaged_templates),
                         label_name<DamagedTemplate>);
