// allclose_search on 4096 x 4096 doubles against a plain max |a - b| pass
// over the same data: identical matrices, one loose entry near the end that
// passes only at the last ladder pair, and one NaN near the end. Prints each
// search's time and the plain pass's, from the fastest repetition of each,
// and their ratio; allclose_search's target is at most 2, and the ladder
// walk it replaces is timed for scale, without one.
#include "allclose.hpp"
#include "allclose_ladder_walk.hpp"
#include "benchmark_program.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr int64_t kSide = 4096;

// The reference: uniform in (-1, 1) except one entry near the end, which
// |1.15 - 1| = 0.15 away fits only 0.1 + 0.1 x |result| of the loosest pair.
constexpr size_t kLate = size_t(kSide * kSide) - 100;

// Each matrix is built on first use, so that listing the benchmarks builds
// none and a filter builds only what it runs: each is 128 MiB.
const std::vector<double>& reference()
{
    static const std::vector<double> cpu = [] {
        std::vector<double>                    cpu(size_t(kSide * kSide));
        std::mt19937_64                        rng(42);
        std::uniform_real_distribution<double> unit(-1, 1);
        for(double& x : cpu)
            x = unit(rng);
        cpu[kLate] = 1.15;
        return cpu;
    }();
    return cpu;
}

bool same_as_ladder_walk(const double* gpu);

// A result compared with the reference: the reference itself with its late
// entry replaced by `late`, if any.
class DataSet
{
public:
    DataSet(const char* name, std::optional<double> late)
        : name(name)
        , m_late(late)
    {
    }

    const char* const name;

    // Built, and checked against the ladder walk, on first use.
    const std::vector<double>& gpu() const
    {
        if(!m_gpu)
        {
            m_gpu = reference();
            if(m_late)
                (*m_gpu)[kLate] = *m_late;
            m_same = same_as_ladder_walk(m_gpu->data());
        }
        return *m_gpu;
    }
    bool used() const
    {
        return m_gpu.has_value();
    }
    bool same() const
    {
        return m_same;
    }

private:
    const std::optional<double>                m_late;
    mutable std::optional<std::vector<double>> m_gpu;
    mutable bool                               m_same = false;
};

DataSet g_sets[] = {
    {"identical", std::nullopt},
    {"loose_entry", 1.0},
    {"one_nan", std::numeric_limits<double>::quiet_NaN()},
};

double max_abs_diff(const double* a, const double* b, size_t n)
{
    double m = 0;
    for(size_t i = 0; i < n; ++i)
        m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

void bm_max_abs_diff(benchmark::State& state, const DataSet* set)
{
    const double* cpu = reference().data();
    const double* gpu = set->gpu().data();
    for(auto _ : state)
        benchmark::DoNotOptimize(max_abs_diff(cpu, gpu, size_t(kSide * kSide)));
}

template <bool (*Search)(
    int64_t, int64_t, int64_t, int64_t, const double*, const double*, double&, double&, AllcloseFailure*)>
void bm_search(benchmark::State& state, const DataSet* set, bool with_record)
{
    const double*   cpu = reference().data();
    const double*   gpu = set->gpu().data();
    double          atol = 0, rtol = 0;
    AllcloseFailure record;
    for(auto _ : state)
    {
        benchmark::DoNotOptimize(
            Search(kSide, kSide, kSide, kSide, cpu, gpu, atol, rtol, with_record ? &record : nullptr));
        benchmark::ClobberMemory();
    }
    state.SetLabel("pair (" + std::to_string(atol) + ", " + std::to_string(rtol) + ")");
}

// The one-pass search must give what the ladder walk gives.
bool same_as_ladder_walk(const double* gpu)
{
    double          atol, rtol, want_atol, want_rtol;
    AllcloseFailure f, want;
    const double*   cpu = reference().data();
    const bool      got = allclose_search(kSide, kSide, kSide, kSide, cpu, gpu, atol, rtol, &f);
    const bool      exp = allclose_ladder_walk(kSide, kSide, kSide, kSide, cpu, gpu, want_atol, want_rtol, &want);
    const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    return got == exp && atol == want_atol && rtol == want_rtol && f.bad_count == want.bad_count
           && f.compared_count == want.compared_count && f.row == want.row && f.col == want.col
           && same(f.expected, want.expected) && same(f.got, want.got) && same(f.error, want.error);
}

} // namespace

int main(int argc, char** argv)
{
    const bench::Program program(&argc, argv);
    std::FILE* const     out = program.out();

    for(const DataSet& set : g_sets)
    {
        const std::string n = set.name;
        program.repeated(benchmark::RegisterBenchmark(("max_abs_diff/" + n).c_str(), bm_max_abs_diff, &set));
        program.repeated(benchmark::RegisterBenchmark(("allclose_search/" + n).c_str(), bm_search<allclose_search>,
                                                       &set, false));
        program.repeated(benchmark::RegisterBenchmark(("allclose_search+record/" + n).c_str(),
                                                       bm_search<allclose_search>, &set, true));
        // The walk it replaces, for scale; slow, so a couple of iterations.
        auto* walk = benchmark::RegisterBenchmark(("ladder_walk+record/" + n).c_str(), bm_search<allclose_ladder_walk>,
                                                  &set, true)
                         ->Unit(benchmark::kMillisecond);
        if(program.defaults())
            walk->Iterations(2);
    }
    bench::Results results(program);
    if(!results.run())
        return 1;

    // The data sets that ran, each checked as it was built.
    bool identical = true;
    for(const DataSet& set : g_sets)
        if(set.used())
        {
            std::fprintf(out, "%-12s one-pass search identical to the ladder walk: %s\n", set.name,
                         set.same() ? "yes" : "NO");
            identical = identical && set.same();
        }

    // The searches, each row with its target; the walk they replace, for
    // scale, in a table of its own that says it has none.
    bench::Section searches(out), walks(out);
    for(const DataSet& set : g_sets)
    {
        const std::string n    = set.name;
        const double      base = results.seconds("max_abs_diff/" + n);
        for(const char* which : {"allclose_search/", "allclose_search+record/", "ladder_walk+record/"})
        {
            const double search = results.seconds(which + n);
            const double ratio  = search / base;
            if(std::isnan(ratio))
                continue;
            const std::string figures = bench::Section::text("  %-36s %10.3f %10.3f %7.3f", (which + n).c_str(),
                                                             search * 1e3, base * 1e3, ratio);
            if(std::string(which).rfind("allclose_search", 0) == 0)
                searches.row("%s  %s\n", figures.c_str(), program.verdict(bench::at_most(2), ratio).c_str());
            else
                walks.row("%s\n", figures.c_str());
        }
    }
    const std::string columns = bench::Section::text("  %-36s %10s %10s %7s", "search", "ms", "plain ms", "ratio");
    searches.print("Time against max_abs_diff on the same data: each benchmark's fastest repetition; ratio = search "
                   "ms / max_abs_diff ms\n"
                   + columns + "  target\n");
    walks.print("The ladder walk that allclose_search replaces, for scale; no target: each benchmark's fastest "
                "repetition; ratio = walk ms / max_abs_diff ms\n"
                + columns + "\n");
    return identical ? 0 : 1;
}
