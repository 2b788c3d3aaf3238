// Speed of the tuning cache file.
//
// Load: reading a generated cache of 100,000 records into an override map,
// against a plain pass that only reads the same file line by line and splits
// each line at commas. The load should cost at most three times that pass.
//
// Append: one record appended to a cache of 10 records and to one of 100,000
// should cost the same (target: the large one at most 1.5 times the small
// one); the appender reads only the end of the file. Each file is cut back to
// its size between iterations. Beside others: one record appended while three
// other processes append to the same file in a loop, so that four take turns
// at the file's lock; no target.
#include "TuningCacheAppend.hpp"
#include "TuningCacheStore.hpp"
#include "benchmark_program.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <csignal>
#include <signal.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
    namespace fs = std::filesystem;

    const std::string kStamp = "abc1234";

    // The records cycle through three input precisions, each with its own
    // spellings, as a cache of mixed problems does.
    struct Precision
    {
        quillon::DataType type;
        const char*       spelling;
    };
    constexpr Precision kPrecisions[] = {{quillon::DataType::Half, "f16_r"},
                                         {quillon::DataType::BFloat16, "bf16_r"},
                                         {quillon::DataType::Float, "f32_r"}};

    std::string recordOf(int record)
    {
        const Precision&            in = kPrecisions[record % 3];
        SorrelLite::ProblemOverride key;
        key.m         = 64 + static_cast<uint64_t>(record % 1000) * 8;
        key.n         = 64 + static_cast<uint64_t>(record / 1000) * 8;
        key.k         = 1024;
        key.batchSize = 1;
        key.inputTypeA = key.inputTypeB = key.outputTypeC = key.outputTypeD = in.type;
        key.computeType = quillon::DataType::Float;
        key.colStrideA = key.colStrideC = key.colStrideD = key.m;
        key.colStrideB = key.k;
        key.archName   = "kv22:quindle+:vorpel-";
        key.cuCount    = 256;

        SorrelLite::TunedEntry entry;
        entry.solutionIndex          = record % 5000;
        entry.kernelName             = "QX_GEMM_TN_Half_Half_Float_WGT_64x32x64_UR_" + std::to_string(record % 97);
        entry.schemaVersion          = SorrelLite::TuningSchemaVersion::V2;
        entry.requiredWorkspaceBytes = 4096;
        entry.winnerTimeUs           = 12.5 + record % 100;
        entry.complete               = record % 3 != 0;
        entry.budgetMs               = 1000;
        entry.search                 = SorrelLite::TuningSearch{false, 16, 33554432, 2, 5, true, 160};
        const SorrelLite::TuningRowTypes types{in.spelling, in.spelling, in.spelling, in.spelling, "f32_r"};
        return SorrelLite::formatTuningRow(key, types, entry, kStamp);
    }

    // A private directory holding the cache files of one run.
    struct CacheFiles
    {
        fs::path    dir;
        fs::path    large;      // 100,000 records
        fs::path    small;      // 10 records
        std::string appended;   // the record the append benchmark adds
        uintmax_t   largeSize = 0;
        uintmax_t   smallSize = 0;

        CacheFiles()
        {
            std::string pattern = (fs::temp_directory_path() / "zelkovate_tuning_bench_XXXXXX").string();
            if(mkdtemp(pattern.data()) == nullptr)
                throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
            dir      = pattern;
            large    = dir / "large.txt";
            small    = dir / "small.txt";
            appended = recordOf(123456);
            largeSize = write(large, 100000);
            smallSize = write(small, 10);
            // An interrupted run (Ctrl-C, a closed pipe) must not leave the
            // 90 MB cache behind.
            // A signal ignored at the start (a background job's SIGINT)
            // stays ignored.
            signalPaths = {large.c_str(), small.c_str(), dir.c_str()};
            for(const int signal : kSignals)
                if(struct sigaction now = {}; sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
                {
                    std::signal(signal, removeAndRaise);
                    caught.push_back(signal);
                }
        }
        ~CacheFiles()
        {
            for(const int signal : caught)
                std::signal(signal, SIG_DFL);
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }

        static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
        std::vector<int>     caught;

        struct Paths
        {
            const char *large, *small, *dir;
        };
        static inline Paths signalPaths{};

        // Only async-signal-safe calls: remove the files, then die of the signal.
        static void removeAndRaise(int signal)
        {
            unlink(signalPaths.large);
            unlink(signalPaths.small);
            rmdir(signalPaths.dir);
            std::signal(signal, SIG_DFL);
            std::raise(signal);
        }

        // Records separated by one empty line, as the appender leaves them.
        static uintmax_t write(const fs::path& path, int records)
        {
            std::ofstream out(path);
            out << SorrelLite::kGitVersionHeader << ' ' << kStamp << '\n';
            for(int record = 0; record < records; ++record)
                out << (record == 0 ? "" : "\n") << recordOf(record);
            out.close();
            return fs::file_size(path);
        }
    };

    CacheFiles& files()
    {
        static CacheFiles instance;
        return instance;
    }

    void BM_LoadTuningRows(benchmark::State& state)
    {
        const CacheFiles& cache = files();
        for(auto _ : state)
        {
            auto          map = std::make_unique<SorrelLite::OverrideMap>();
            std::ifstream in(cache.large);
            const auto    loaded = SorrelLite::loadTuningRows(in, *map, kStamp);
            if(loaded.accepted != 100000)
                state.SkipWithError("the generated cache did not load whole");
            benchmark::DoNotOptimize(loaded);
            // Freeing the map is not part of loading it.
            state.PauseTiming();
            map.reset();
            state.ResumeTiming();
        }
        state.SetItemsProcessed(state.iterations() * 100000);
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(cache.largeSize));
    }

    // Baseline: every line read and cut at its commas, nothing more.
    void BM_PlainLineSplit(benchmark::State& state)
    {
        const CacheFiles&             cache = files();
        std::string                   line;
        std::vector<std::string_view> cells;
        for(auto _ : state)
        {
            std::ifstream in(cache.large);
            size_t        total = 0;
            while(std::getline(in, line))
            {
                cells.clear();
                const std::string_view text(line);
                size_t                 pos = 0;
                while(pos <= text.size())
                {
                    const size_t comma = std::min(text.find(',', pos), text.size());
                    cells.push_back(text.substr(pos, comma - pos));
                    pos = comma + 1;
                }
                total += cells.size();
            }
            benchmark::DoNotOptimize(total);
        }
        state.SetItemsProcessed(state.iterations() * 100000);
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(cache.largeSize));
    }

    // Argument: records in the file before each append.
    void BM_AppendTuningRow(benchmark::State& state)
    {
        const CacheFiles& cache = files();
        const bool        large = state.range(0) == 100000;
        const fs::path&   path  = large ? cache.large : cache.small;
        const uintmax_t   size  = large ? cache.largeSize : cache.smallSize;
        for(auto _ : state)
        {
            if(!SorrelLite::appendTuningRow(path.string(), cache.appended, kStamp))
                state.SkipWithError("append failed");
            state.PauseTiming();
            fs::resize_file(path, size);
            state.ResumeTiming();
        }
    }

    // Argument: other processes appending to the same file meanwhile. The
    // file grows by every append of them all; it is removed afterwards.
    void BM_AppendBesideOtherProcesses(benchmark::State& state)
    {
        const CacheFiles& cache = files();
        const fs::path    path  = cache.dir / "shared.txt";
        fs::copy_file(cache.small, path, fs::copy_options::overwrite_existing);
        std::vector<pid_t> others;
        for(int64_t other = 0; other < state.range(0); ++other)
        {
            const pid_t pid = fork();
            if(pid == 0)
                for(;;) // until killed
                    SorrelLite::appendTuningRow(path.string(), cache.appended, kStamp);
            if(pid > 0)
                others.push_back(pid);
        }
        for(auto _ : state)
            if(!SorrelLite::appendTuningRow(path.string(), cache.appended, kStamp))
                state.SkipWithError("append failed");
        for(const pid_t pid : others)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if(others.size() != size_t(state.range(0)))
            state.SkipWithError("fork failed");
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

int main(int argc, char** argv)
{
    const bench::Program program(&argc, argv);
    auto* load  = benchmark::RegisterBenchmark("BM_LoadTuningRows", BM_LoadTuningRows)->Unit(benchmark::kMillisecond);
    auto* split = benchmark::RegisterBenchmark("BM_PlainLineSplit", BM_PlainLineSplit)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_AppendTuningRow", BM_AppendTuningRow)
        ->Arg(10)
        ->Arg(100000)
        ->Unit(benchmark::kMicrosecond);
    auto* shared = benchmark::RegisterBenchmark("BM_AppendBesideOtherProcesses", BM_AppendBesideOtherProcesses)
                       ->Arg(3)
                       ->Unit(benchmark::kMicrosecond);
    if(program.defaults())
    {
        load->MinTime(2.0);
        split->MinTime(2.0);
        // The file grows by about a kilobyte per append of any process.
        shared->Iterations(20000);
    }
    bench::Results results(program);
    if(!results.run())
        return 1;

    const double   loading = results.seconds("BM_LoadTuningRows");
    const double   plain   = results.seconds("BM_PlainLineSplit");
    const double   ratio   = loading / plain;
    const double   small   = results.seconds("BM_AppendTuningRow/10");
    const double   large   = results.seconds("BM_AppendTuningRow/100000");
    bench::Section table(program.out());
    if(!std::isnan(ratio))
        table.row("  load of 100,000 records / plain line split of the same file: %6.2f (%.2f ms / %.2f ms)  %s\n",
                  ratio, loading * 1e3, plain * 1e3, program.verdict(bench::at_most(3), ratio).c_str());
    if(!std::isnan(small) && !std::isnan(large))
        table.row("  append to 100,000 records / append to 10: %6.2f (%.1f us / %.1f us)  %s\n", large / small,
                  large * 1e6, small * 1e6, program.verdict(bench::at_most(1.5), large / small).c_str());
    table.print("Tuning cache store: each benchmark's fastest repetition; a ratio is that of the two times beside "
                "it\n");
    // An append beside others has no target: a table of its own says so.
    const double beside = results.seconds("BM_AppendBesideOtherProcesses/3");
    if(!std::isnan(small) && !std::isnan(beside))
        table.row("  append beside 3 other processes / append alone to 10: %6.2f (%.1f us / %.1f us)\n",
                  beside / small, beside * 1e6, small * 1e6);
    table.print("Tuning cache store beside 3 other processes appending to the same file; no target: each "
                "benchmark's fastest repetition; a ratio is that of the two times beside it\n");
    return 0;
}
