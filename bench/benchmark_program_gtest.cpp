// The figures the benchmark programs' tables print: a row's figures are one
// repetition's, a time comparison takes each benchmark's fastest repetition,
// the display hides repetitions only where the library would have, and a
// figure is judged against the bound its row prints.
#include "benchmark_program.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <iostream>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace
{
using Report   = benchmark::BenchmarkReporter::Run;
using Counters = std::map<std::string, double>;

// A Program from these flags alone: Google Benchmark's variables in the
// caller's environment are set aside first. The library keeps the program
// name it was given, so every command line lives as long as the test.
bench::Program program(std::vector<std::string> flags)
{
    static std::list<std::vector<std::string>> commandLines;
    std::vector<std::string> names;
    for(char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        if(entry.rfind("BENCHMARK_", 0) == 0)
            names.push_back(entry.substr(0, entry.find('=')));
    }
    for(const std::string& name : names)
        unsetenv(name.c_str());
    flags.insert(flags.begin(), {"bench-program-tests", "--benchmark_format=console", "--benchmark_color=false"});
    std::vector<char*> argv;
    for(std::string& flag : commandLines.emplace_back(std::move(flags)))
        argv.push_back(flag.data());
    argv.push_back(nullptr);
    int argc = int(argv.size()) - 1;
    return bench::Program(&argc, argv.data());
}

// One repetition of `repetitions` as the library reports it, 1 iteration.
Report repetition(const std::string& name, double ms, const Counters& counters, int repetitions = 3)
{
    Report r;
    r.run_name.function_name = name;
    r.repetitions            = repetitions;
    r.repetition_index       = 0;
    r.time_unit              = benchmark::kMillisecond;
    r.real_accumulated_time  = ms * 1e-3;
    r.cpu_accumulated_time   = ms * 1e-3;
    r.statistics             = nullptr;
    for(const auto& [counter, value] : counters)
        r.counters[counter] = benchmark::Counter(value);
    return r;
}

Report aggregate(const std::string& name, const char* which, double ms)
{
    Report r         = repetition(name, ms, {});
    r.run_type       = Report::RT_Aggregate;
    r.aggregate_name = which;
    return r;
}

// Standard output, where the console display writes, kept for the test.
class CapturedOutput
{
public:
    CapturedOutput()
        : m_old(std::cout.rdbuf(m_text.rdbuf()))
    {
    }
    ~CapturedOutput()
    {
        std::cout.rdbuf(m_old);
    }
    std::string text() const
    {
        return m_text.str();
    }

private:
    std::ostringstream m_text;
    std::streambuf*    m_old;
};

// Each counter's least, median and most lie in different repetitions, so a
// row put together counter by counter differs from every whole one.
const Counters kRepetitions[] = {
    {{"ratio", 0.9}, {"default", 2.0}, {"one", 1.8}},
    {{"ratio", 1.5}, {"default", 1.0}, {"one", 1.5}},
    {{"ratio", 1.2}, {"default", 3.0}, {"one", 3.6}},
    {{"ratio", 2.0}, {"default", 1.5}, {"one", 3.0}},
};

TEST(BenchResults, smoke_TableRowIsOneWholeRepetition)
{
    struct Case
    {
        const char* name;
        bench::Pick pick;
        size_t      repetitions; // the first of kRepetitions reported
        size_t      expected;    // the one picked
    };
    const Case cases[] = {
        {"least of three", bench::Pick::least, 3, 0},
        {"median of three", bench::Pick::median, 3, 2},
        {"most of three", bench::Pick::most, 3, 1},
        {"median of four, the lower middle", bench::Pick::median, 4, 2},
        {"most of four", bench::Pick::most, 4, 3},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturedOutput  display;
        bench::Results  results(program({"--benchmark_repetitions=3"}));
        std::vector<Report> runs;
        for(size_t r = 0; r < c.repetitions; ++r)
            runs.push_back(repetition("threads", 1.0, kRepetitions[r], int(c.repetitions)));
        // A failed repetition and one without the key take no part.
        runs.push_back(repetition("threads", 1.0, {{"ratio", 0.1}, {"default", 9}, {"one", 9}}));
        runs.back().error_occurred = true;
        runs.push_back(repetition("threads", 1.0, {{"default", 0.5}, {"one", 0.5}}));
        results.ReportRuns(runs);

        const auto picked = results.repetition("threads", "ratio", c.pick);
        ASSERT_TRUE(picked.has_value());
        EXPECT_EQ(picked->counters, kRepetitions[c.expected]);
        EXPECT_FALSE(results.repetition("threads", "missing", c.pick).has_value());
        EXPECT_FALSE(results.repetition("not run", "ratio", c.pick).has_value());
    }
}

TEST(BenchResults, smoke_TimeIsTheFastestRepetition)
{
    CapturedOutput display;
    bench::Results results(program({"--benchmark_repetitions=3"}));
    // From the repetitions, the failed one left out.
    std::vector<Report> runs = {repetition("repeated", 3.0, {}), repetition("repeated", 2.0, {}),
                             repetition("repeated", 0.5, {}), repetition("repeated", 2.5, {})};
    runs[2].error_occurred = true;
    results.ReportRuns(runs);
    results.ReportRuns({aggregate("repeated", "mean", 2.5), aggregate("repeated", "median", 2.5),
                        aggregate("repeated", "min", 2.0)});
    // From the "min" aggregate alone, as --benchmark_display_aggregates_only leaves it.
    results.ReportRuns({aggregate("aggregated", "mean", 1.0), aggregate("aggregated", "min", 0.25)});

    EXPECT_DOUBLE_EQ(results.seconds("repeated"), 2.0e-3);
    EXPECT_DOUBLE_EQ(results.seconds("aggregated"), 0.25e-3);
    EXPECT_TRUE(std::isnan(results.seconds("not run")));
}

TEST(BenchResults, smoke_DisplayHidesRepetitionsOnlyByDefault)
{
    struct Case
    {
        const char*              name;
        std::vector<std::string> flags;
        bool                     repetitionsShown;
    };
    const Case cases[] = {
        {"the program's defaults", {}, false},
        {"repetitions given", {"--benchmark_repetitions=3"}, true},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapturedOutput display;
        bench::Results results(program(c.flags));
        results.ReportRuns({repetition("repeated", 1.0, {}), repetition("repeated", 2.0, {})});
        results.ReportRuns({aggregate("repeated", "min", 1.0)});
        results.ReportRuns({repetition("once", 1.0, {}, 1)});
        const std::string text = display.text();
        EXPECT_NE(text.find("repeated_min "), std::string::npos) << text;
        EXPECT_NE(text.find("once "), std::string::npos) << text;
        EXPECT_EQ(text.find("repeated ") != std::string::npos, c.repetitionsShown) << text;
        // The tables see every repetition either way.
        EXPECT_DOUBLE_EQ(results.seconds("repeated"), 1.0e-3);
    }
}

// Repetition k sets "ratio" from kRatios and "default" = 6 - ratio: the
// per-counter least would pair ratio 1 with default 1.
constexpr double kRatios[] = {3, 1, 2, 5, 4};

void bm_counted(benchmark::State& state)
{
    static int call = 0;
    for(auto _ : state)
        benchmark::ClobberMemory();
    const double ratio       = kRatios[call++ % 5];
    state.counters["ratio"]   = ratio;
    state.counters["default"] = 6 - ratio;
}

// Through the library: a benchmark repeated by the program's defaults
// reaches the tables repetition by repetition, though the display shows
// only its aggregates.
TEST(BenchResults, smoke_DefaultRepetitionsReachTheTables)
{
    const bench::Program defaults = program({"--benchmark_filter=^counted(/|$)", "--benchmark_list_tests=false"});
    ASSERT_TRUE(defaults.defaults());
    defaults.repeated(benchmark::RegisterBenchmark("counted", bm_counted))->Iterations(1);
    CapturedOutput display;
    bench::Results results(defaults);
    const bool     ran = results.run();
    benchmark::ClearRegisteredBenchmarks();
    ASSERT_TRUE(ran);

    struct Case
    {
        bench::Pick pick;
        double      ratio;
    };
    for(const Case& c : {Case{bench::Pick::least, 1}, Case{bench::Pick::median, 3}, Case{bench::Pick::most, 5}})
    {
        const auto picked = results.repetition("counted", "ratio", c.pick);
        ASSERT_TRUE(picked.has_value()) << display.text();
        EXPECT_EQ(picked->counters, (Counters{{"ratio", c.ratio}, {"default", 6 - c.ratio}}));
    }
    EXPECT_FALSE(std::isnan(results.seconds("counted")));
    const std::string text = display.text();
    EXPECT_NE(text.find("counted/iterations:1/repeats:5_min "), std::string::npos) << text;
    EXPECT_EQ(text.find("counted/iterations:1/repeats:5 "), std::string::npos) << text;
}
// Made-up figures on both sides of each kind of target and at its bound,
// each verdict printed with the bound it was judged by.
TEST(BenchTargets, smoke_FigureJudgedByTheBoundItsRowPrints)
{
    using bench::at_least;
    using bench::at_most;
    using Unit = bench::Target::Unit;
    struct Case
    {
        const char*   name;
        bench::Target target;
        double        figure;
        const char*   expected;
    };
    const Case cases[] = {
        {"a ratio below its most", at_most(1.15), 1.1, "at most 1.15: met"},
        {"a ratio at its most", at_most(1.15), 1.15, "at most 1.15: met"},
        {"a ratio above its most", at_most(1.15), 1.16, "at most 1.15: missed"},
        {"a ratio above its least", at_least(0.4), 0.41, "at least 0.4: met"},
        {"a ratio at its least", at_least(0.4), 0.4, "at least 0.4: met"},
        {"a ratio below its least", at_least(0.4), 0.39, "at least 0.4: missed"},
        {"a whole bound", at_least(2), 1.99, "at least 2: missed"},
        {"a share under its percentage", at_most(0.02, Unit::share, "faults"), 0.019, "faults at most 2%: met"},
        {"a share over it", at_most(0.02, Unit::share, "faults"), 0.021, "faults at most 2%: missed"},
        {"a fault on every page", at_most(0.02, Unit::share, "faults"), 1, "faults at most 2%: missed"},
        {"milliseconds under", at_most(500, Unit::ms, "longest"), 499.9, "longest at most 500 ms: met"},
        {"milliseconds over", at_most(500, Unit::ms, "longest"), 500.1, "longest at most 500 ms: missed"},
        {"bytes at their most", at_most(786440, Unit::bytes), 786440, "at most 786440 bytes: met"},
        {"a byte over", at_most(786440, Unit::bytes), 786441, "at most 786440 bytes: missed"},
        {"no figure against a most", at_most(1.15), NAN, "at most 1.15: missed"},
        {"no figure against a least", at_least(0.4), NAN, "at least 0.4: missed"},
    };
    const bench::Program plain = program({});
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plain.verdict(c.target, c.figure), c.expected);
    }
}
} // namespace
