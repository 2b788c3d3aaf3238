// The reference GEMM beside a stream of forks.
//
// Forker threads fork back to back, each child ending at once, beside one
// thread that multiplies complex double products of 8^3 to 64^3 (complex
// compute takes the OpenBLAS path, and with it OpenBLAS's turn, which every
// fork takes too), one that multiplies float 700^3 (above the small-matrix
// limit: twelve tiles, shared among the pool's threads under the same turn)
// and one that multiplies float 64^3 on the small-matrix path, for a fixed
// time. Prints per row the forks made, the products through on each path and
// the longest single call on the OpenBLAS path, from the repetition with the
// longest such call. Targets, with 8 forkers on an idle machine: no
// OpenBLAS-path call takes longer than 500 ms, and the OpenBLAS path gets at
// least half as many small complex products through as the same program
// built from a tree whose forks do not wait for the turn; the second is
// compared by hand with that build's figure. Run it under `taskset -c 0,1`
// too: on two cores the forkers take the processors from the products far
// more often.
#include "benchmark_program.hpp"
#include "cblas_interface.hpp"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr auto kDuration      = std::chrono::seconds(10);
constexpr int  kForkerRows[]  = {2, 8};
constexpr int  kTargetForkers = 8;
constexpr int  kLargest       = 64;
constexpr int  kTiled         = 700;

// The longest OpenBLAS-path call beside kTargetForkers forkers, idle machine.
const bench::Target kLongest = bench::at_most(500, bench::Target::Unit::ms, "longest");

struct Through
{
    long                blas = 0, tiled = 0, small = 0;
    std::atomic<double> longest{0}; // seconds, one OpenBLAS-path call

    void took(Clock::time_point start)
    {
        const double t    = std::chrono::duration<double>(Clock::now() - start).count();
        double       seen = longest.load();
        while(t > seen && !longest.compare_exchange_weak(seen, t))
        {
        }
    }
};

// Products of kLargest x kLargest operands until `stop`, cycling n from 8 to
// kLargest: complex double through the OpenBLAS path, each call timed.
void blas_products(const std::atomic<bool>& stop, Through& through)
{
    using Z = std::complex<double>;
    const std::vector<Z> A(size_t(kLargest) * kLargest, Z(0.5, -0.25)), B(A);
    std::vector<Z>       C(A.size(), Z(1, 1));
    const Z              one(1);
    for(int call = 0; !stop.load(std::memory_order_relaxed); ++call)
    {
        const int  n     = 8 * (1 + call % (kLargest / 8));
        const auto start = Clock::now();
        cblas_gemm<Z>(PELLUM_OP_N, PELLUM_OP_N, n, n, n, Z(1.5, 0.5), A.data(), n, B.data(), n, Z(0.5), C.data(), n,
                      nullptr, &one, &one, one, false, false, KEL_C_64F, KEL_C_64F, KEL_C_64F, KEL_C_64F, KEL_C_64F,
                      KEL_C_64F, false, false, false);
        through.took(start);
        ++through.blas;
    }
}

// float kTiled^3 products through the OpenBLAS path's tiles until `stop`,
// each call timed.
void tiled_products(const std::atomic<bool>& stop, Through& through)
{
    const int                n = kTiled;
    const std::vector<float> A(size_t(n) * n, 0.5f), B(A);
    std::vector<float>       C(A.size(), 1.0f);
    const float              one = 1;
    while(!stop.load(std::memory_order_relaxed))
    {
        const auto start = Clock::now();
        cblas_gemm<float>(PELLUM_OP_N, PELLUM_OP_N, n, n, n, 1.5f, A.data(), n, B.data(), n, 0.5f, C.data(), n,
                          nullptr, &one, &one, one, false, false, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F,
                          KEL_R_32F, KEL_R_32F, false, false, false);
        through.took(start);
        ++through.tiled;
    }
}

// float 64^3 products through the small-matrix path until `stop`.
void small_products(const std::atomic<bool>& stop, Through& through)
{
    const std::vector<float> A(size_t(kLargest) * kLargest, 0.5f), B(A);
    std::vector<float>       C(A.size(), 1.0f);
    const float              one = 1;
    while(!stop.load(std::memory_order_relaxed))
    {
        cblas_gemm<float>(PELLUM_OP_N, PELLUM_OP_N, kLargest, kLargest, kLargest, 1.5f, A.data(), kLargest, B.data(),
                          kLargest, 0.5f, C.data(), kLargest, nullptr, &one, &one, one, false, false, KEL_R_32F,
                          KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, false, false, false);
        ++through.small;
    }
}

// Forks until `stop`, each child ending at once.
void forks(const std::atomic<bool>& stop, std::atomic<long>& made)
{
    while(!stop.load(std::memory_order_relaxed))
    {
        const pid_t child = fork();
        if(child == 0)
            _exit(0);
        if(child < 0)
            continue;
        while(waitpid(child, nullptr, 0) < 0 && errno == EINTR)
        {
        }
        made.fetch_add(1, std::memory_order_relaxed);
    }
}

void bm_forks(benchmark::State& state, int forkers)
{
    for(auto _ : state)
    {
        Through                  through;
        std::atomic<bool>        stop{false};
        std::atomic<long>        made{0};
        std::vector<std::thread> threads;
        threads.emplace_back(blas_products, std::cref(stop), std::ref(through));
        threads.emplace_back(tiled_products, std::cref(stop), std::ref(through));
        threads.emplace_back(small_products, std::cref(stop), std::ref(through));
        for(int f = 0; f < forkers; ++f)
            threads.emplace_back(forks, std::cref(stop), std::ref(made));
        std::this_thread::sleep_for(kDuration);
        stop = true;
        for(std::thread& t : threads)
            t.join();
        state.SetIterationTime(std::chrono::duration<double>(kDuration).count());
        state.counters["forks"]   = double(made.load());
        state.counters["blas"]    = double(through.blas);
        state.counters["tiled"]   = double(through.tiled);
        state.counters["small"]   = double(through.small);
        state.counters["longest"] = through.longest.load();
    }
}

std::string forks_name(int forkers)
{
    return "forks/" + std::to_string(forkers);
}
} // namespace

int main(int argc, char** argv)
{
    const bench::Program program(&argc, argv);
    // One iteration of a fixed time: the length is part of the measurement.
    for(const int forkers : kForkerRows)
        benchmark::RegisterBenchmark(forks_name(forkers).c_str(), bm_forks, forkers)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);

    bench::Results results(program);
    if(!results.run())
        return 1;

    // The targets are for kTargetForkers alone: that row says them, and the
    // other rows go to a table that says it has none.
    bench::Section targeted(program.out()), untargeted(program.out());
    for(const int forkers : kForkerRows)
    {
        const auto worst = results.repetition(forks_name(forkers), "longest", bench::Pick::most);
        if(!worst)
            continue;
        const double      longest = worst->counter("longest") * 1e3;
        const std::string figures = bench::Section::text(
            "  %7d %8.0f %12.0f %8.0f %14.1f %12.0f", forkers, worst->counter("forks"), worst->counter("blas"),
            worst->counter("tiled"), longest, worst->counter("small"));
        if(forkers == kTargetForkers)
            targeted.row("%s  %s; OpenBLAS at least half a no-wait build's: compared by hand\n", figures.c_str(),
                         program.verdict(kLongest, longest).c_str());
        else
            untargeted.row("%s\n", figures.c_str());
    }
    const std::string what
        = bench::Section::text("%lld s per row; forkers fork back to back and each child ends at once; beside them "
                               "one thread multiplies complex double 8^3 to 64^3 (OpenBLAS path), one float 700^3 "
                               "(OpenBLAS path, in tiles), one float 64^3 (small-matrix path); the repetition with "
                               "the longest OpenBLAS-path call",
                               static_cast<long long>(kDuration.count()));
    const std::string columns = bench::Section::text("  %7s %8s %12s %8s %14s %12s", "forkers", "forks", "OpenBLAS",
                                                     "tiled", "longest ms", "small");
    targeted.print(bench::Section::text("Forks beside products, %d forkers: ", kTargetForkers) + what
                   + "; targets: of the OpenBLAS-path calls, the " + kLongest.text()
                   + " (idle machine), and at least half the small OpenBLAS-path products that a build whose forks "
                     "do not wait for the turn gets through, "
                     "run alike (before_fork in clients/common/src/cblas_fork_turn.cpp returning at once), compared "
                     "by hand with the OpenBLAS figure\n"
                   + columns + "  targets\n");
    untargeted.print(
        bench::Section::text("Forks beside products; no target (the targets are for %d forkers): ", kTargetForkers)
        + what + "\n" + columns + "\n");
    return 0;
}
