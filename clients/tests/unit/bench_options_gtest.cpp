// The case's uniform summation order wins over the command line's; an unset
// one takes the command line's, which may itself be unset.
#include "zelkovate_bench_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace
{
using UniformSummationOrderCase = std::tuple<int, int, int>; // argument, cli, expected

// The setting outlives a single case and the test body overwrites it, so the fixture puts it back;
// otherwise the last case's value would reach whatever test runs next.
class HostUnitBenchUniformSummationOrder : public testing::TestWithParam<UniformSummationOrderCase>
{
    // Read while gtest constructs the fixture, which it does afresh for each case, so this runs
    // before the body assigns its own value.
    int32_t saved_cli = zelkovate_bench_options::uniform_summation_order();

    void TearDown() override
    {
        zelkovate_bench_options::uniform_summation_order() = saved_cli;
    }
};

// Every pairing of -1, 0 and 1, where -1 means unset. In {0, 1, 0} the case's 0 beats the command
// line's 1, so 0 counts as a choice.
const std::vector<UniformSummationOrderCase> uniform_summation_order_cases = {
    {-1, -1, -1},
    {-1, 0, 0},
    {-1, 1, 1},
    {0, -1, 0},
    {0, 0, 0},
    {0, 1, 0},
    {1, -1, 1},
    {1, 0, 1},
    {1, 1, 1},
};

std::string order_name(const testing::TestParamInfo<UniformSummationOrderCase>& info)
{
    // gtest allows only letters, digits and underscores in these names, so -1 needs a word: {-1,
    // 0, 0} becomes ArgUnsetCli0Expected0.
    auto text = [](int v) { return v < 0 ? std::string("Unset") : std::to_string(v); };
    const auto& [argument, cli, expected] = info.param;
    return "Arg" + text(argument) + "Cli" + text(cli) + "Expected" + text(expected);
}
} // namespace

TEST_P(HostUnitBenchUniformSummationOrder, smoke_CaseOverridesCliAndUnsetStaysUnspecified)
{
    const auto [argument, cli, expected] = GetParam();
    Arguments arg{};
    arg.init();
    arg.uniform_summation_order                       = argument;
    zelkovate_bench_options::uniform_summation_order() = cli;

    zelkovate_bench_options::apply_to(arg);

    EXPECT_EQ(arg.uniform_summation_order, expected);
    EXPECT_EQ(zelkovate_bench_options::uniform_summation_order(), cli);
}

INSTANTIATE_TEST_SUITE_P(ClientOptions,
                         HostUnitBenchUniformSummationOrder,
                         testing::ValuesIn(uniform_summation_order_cases),
                         order_name);
