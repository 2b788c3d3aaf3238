// The generator script beside the program: YAML test lists become binary
// test-data files that the record's reader accepts, and bad input is one
// line and a non-zero status.
#include "test_files.hpp"
#include "utility.hpp"
#include "zelkovate_arguments.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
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

extern char** environ;

namespace
{
struct ScriptRun
{
    int         status = -1; // the wait status
    std::string err;
};

// Runs the installed script without a shell: zelkovate_gentest.py
// --template <beside> -o <output> <yaml>.
ScriptRun run_gentest(const std::string& yaml_text, const std::string& output)
{
    const std::string dir    = zelkovate_exepath();
    std::string       script = dir + "zelkovate_gentest.py";
    std::string       tmpl   = dir + "zelkovate_template.yaml";
    std::string       yaml   = zelkovate_tempname();
    std::string       errors = zelkovate_tempname();
    std::ofstream(yaml) << yaml_text;

    std::string option_template = "--template", option_output = "-o", out = output;
    char* argv[] = {script.data(), option_template.data(), tmpl.data(), option_output.data(),
                    out.data(),    yaml.data(),            nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_TRUNC, 0);
    ScriptRun run;
    pid_t     pid = 0;
    int       rc  = posix_spawn(&pid, script.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if(rc == 0)
        waitpid(pid, &run.status, 0);
    else
        run.err = std::string("cannot start ") + script + ": " + std::strerror(rc);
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
    Arguments second{};
    second.init();

    // The reader's check runs in a child (forked, so it reads this file): a
    // mismatch ends the process.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            std::ifstream in(file, std::ios::binary);
            Arguments::validate(in);
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "");

    std::ifstream in(file, std::ios::binary);
    in.seekg(sizeof(c_argument_header) + sizeof(Arguments) + sizeof(c_argument_trailer));
    for(const Arguments* expected : {&first, &second})
    {
        SCOPED_TRACE(expected == &first ? "first record" : "second record");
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
    EXPECT_FALSE(in >> extra) << "two records only";
}

TEST_F(HostUnitGentestScript, smoke_BadInputIsOneLineAndFailure)
{
    struct Case
    {
        const char* yaml;
        const char* problem; // part of the one line
    };
    const Case cases[] = {
        {"Tests: [}\n", "malformed YAML"},
        {"Tests: [{M: 1, colour: red}]\n", "test 1: unknown field 'colour'"},
        {"Tests: [{}, {M: [1, x]}]\n", "test 2: field 'M' expects"},
        {"Tests: [{M: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, "
         "23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33]}]\n",
         "field 'M' holds at most 32 entries"},
        {"Tests: [{name: 5}]\n", "field 'name' expects a string"},
        {"Tests: [{name: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa}]\n",
         "field 'name' holds at most 63 bytes"},
        {"Tests: [{alpha: one}]\n", "field 'alpha' expects a number"},
        {"Tests: [{iters: 2.5}]\n", "field 'iters' expects an integer"},
        {"Tests: [{bias_vector: 1}]\n", "field 'bias_vector' expects true or false"},
        {"Tests: [{transA: NT}]\n", "field 'transA' expects one ASCII character"},
        {"Tests: [{devices: 256}]\n", "field 'devices' holds 0 to 255, got 256"},
        {"Tests: [{a_type: f99_r}]\n", "field 'a_type' has no value named 'f99_r'"},
        {"Tests: [{warmup_time: 1e300}]\n", "field 'warmup_time' cannot hold"},
        {"tests: []\n", "expected a mapping with a Tests list"},
        {"Tests: {M: 1}\n", "Tests must be a list"},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.yaml);
        const ScriptRun run = run_gentest(c.yaml, file);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0) << run.status;
        EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        EXPECT_EQ(std::filesystem::file_size(file), 0u) << "nothing written";
    }
}
