// The CPU reference GEMM's speed.
//
// Where two sides are compared (small_gemm or the driver against OpenBLAS),
// each is measured as a user's loop calls it: in turns of a few calls made
// back to back, the sides taking turns at going first, each turn begun once
// every thread of this process has gone to sleep, so that no thread of the
// other side spins or wakes beside it; the per-call medians of the calls
// after each turn's first are the side's steady state, and those first
// calls, made after a sleep, are shown for both sides, for scale.
//
// Quiet machine: small_gemm against OpenBLAS at the sizes below the OpenBLAS
// switch-over, all four transpose forms, with the same thread count (target
// for NN at 512: OpenBLAS time / small_gemm time at least 0.4); and the
// compute-input conversion leaves against memcpy of the same bytes at 16M
// elements (target: memcpy time / leaf time at least 0.5, from the fastest
// repetition of each). Then small_gemm NN with the default thread count
// against one thread, each row measured in a few fresh child processes of a
// few calls each, and the slowest child of every repetition reported: every
// process must get the speed (target: at least 1.2 times faster at 128 to
// 256, at least 2 times at 384 and 512).
//
// Above the small-matrix limit, quiet machine: the driver at its default
// settings against OpenBLAS's own GEMM on every processor this process may
// run on, float, double, complex float, bfloat16 and FP8 E4M3 inputs, NN and
// TN at 1024 and 2048, and float 4096 x 4096 x 64 and 64 x 4096 x 4096
// (target: at most 1.15 times OpenBLAS's time, 1.25 with inputs to convert,
// 1.3 in the thin shapes), the conversion's share of the driver's time, and
// the minor page faults per call after the first (target: at most 2% of the
// pages of the compute buffers). Then the memory the driver keeps after one
// large product and many small ones (target: at most what one small one
// needs).
//
// Busy machine: one busy-looping child process per processor this process
// may run on (its affinity mask, as the product's threads count them),
// started for each of these benchmarks and ended when it ends; the driver's
// per-call median, float and double NN, at 64 to 1500 (above 600 the
// OpenBLAS path), with the default thread count and with one thread, in
// turns, from the repetition with the median ratio. Target, where the
// default team has more than one thread: the default takes at most the
// one-thread time at 128 to 600, at most 1.5 times it at 64 and 1.25 times
// it above 600, all within the difference that two identical runs show.
//
// Every target is a goal measured on an idle machine (the busy section's
// busy processes aside): where other work shares the processors, a target
// can be missed without a fault.
#include "benchmark_program.hpp"
#include "cblas_buffers.hpp"
#include "cblas_interface.hpp"
#include "cblas_fork_turn.hpp"
#include "cblas_pool.hpp"
#include "cblas_tiles.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <complex>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{
constexpr int    kSizes[]   = {128, 256, 512, 600};
// small_gemm NN at 512: at least this share of OpenBLAS's speed; a leaf at
// least this share of memcpy's.
constexpr double kSmallTarget = 0.4, kLeafTarget = 0.5;
constexpr size_t kLeafCount = size_t(16) * 1024 * 1024;
constexpr int    kLeafRows  = 4096;

struct Form
{
    const char*       name;
    pellumOperation_t a, b;
};
constexpr Form kForms[] = {{"NN", PELLUM_OP_N, PELLUM_OP_N},
                           {"NT", PELLUM_OP_N, PELLUM_OP_T},
                           {"TN", PELLUM_OP_T, PELLUM_OP_N},
                           {"TT", PELLUM_OP_T, PELLUM_OP_T}};

template <typename T>
std::vector<T> random_values(size_t n, unsigned seed, double lo = -4, double hi = 4)
{
    std::mt19937_64                        rng(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<T>                         v(n);
    for(T& x : v)
        x = T(dist(rng));
    return v;
}

// ---------------------------------------------------------------------------
// GEMM: square problems, every leading dimension equal to the size.

template <typename T>
struct GemmData
{
    std::vector<T> a, b, c;
};

template <typename T>
const GemmData<T>& gemm_data(int n)
{
    static std::map<int, GemmData<T>> cache;
    auto                              it = cache.find(n);
    if(it == cache.end())
    {
        const size_t e = size_t(n) * size_t(n);
        it = cache.emplace(n, GemmData<T>{random_values<T>(e, 1), random_values<T>(e, 2), random_values<T>(e, 3)})
                 .first;
    }
    return it->second;
}

template <typename T>
constexpr T kAlpha = T(1.5);
template <typename T>
constexpr T kBeta = T(0.5);

template <typename T>
void openblas_gemm(const Form& f, int n, const T* A, const T* B, T* C)
{
    zelkovate_cblas::blas_gemm<T>(f.a, f.b, n, n, n, kAlpha<T>, A, n, B, n, kBeta<T>, C, n);
}

template <typename T>
void reference_gemm(const Form& f, int n, const T* A, const T* B, T* C)
{
    small_gemm<T>(f.a, f.b, n, n, n, kAlpha<T>, A, n, B, n, kBeta<T>, C, n);
}

// The two must compute the same product: max |difference| relative to
// max |OpenBLAS result|, within a small multiple of the type's epsilon
// times the sum length.
template <typename T>
bool gemm_agrees(const Form& f, int n)
{
    const GemmData<T>& d  = gemm_data<T>(n);
    std::vector<T>     c1 = d.c, c2 = d.c;
    openblas_gemm<T>(f, n, d.a.data(), d.b.data(), c1.data());
    reference_gemm<T>(f, n, d.a.data(), d.b.data(), c2.data());
    double diff = 0, big = 0;
    for(size_t i = 0; i < c1.size(); ++i)
    {
        diff = std::max(diff, std::abs(double(c1[i]) - double(c2[i])));
        big  = std::max(big, std::abs(double(c1[i])));
    }
    return diff <= 4.0 * n * double(std::numeric_limits<T>::epsilon()) * big;
}

// ---------------------------------------------------------------------------
// Conversion leaves: a column-major 4096-row source read with transA, scale
// and alpha per row, or one scale and no alpha.

template <typename T>
struct LeafData
{
    std::vector<T> src, copy, scale, alpha;
};

template <typename T>
LeafData<T>& leaf_data()
{
    static LeafData<T> d{random_values<T>(kLeafCount, 4), std::vector<T>(kLeafCount),
                               random_values<T>(kLeafRows, 5, 0.5, 2), random_values<T>(kLeafRows, 6, 0.5, 2)};
    return d;
}

template <typename T>
void bm_memcpy(benchmark::State& state)
{
    LeafData<T>& d   = leaf_data<T>();
    T*           out = d.copy.data();
    for(auto _ : state)
    {
        std::memcpy(out, d.src.data(), kLeafCount * sizeof(T));
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

template <typename T, typename Tci>
void bm_leaf(benchmark::State& state, bool perRow)
{
    const LeafData<T>& d = leaf_data<T>();
    customVector<T>    dst;
    dst.initialize(kLeafCount);
    for(auto _ : state)
    {
        cast_mul_with_Tci<T, T, Tci, T>(dst, d.src.data(), perRow, d.scale.data(), perRow ? d.alpha.data() : nullptr,
                                        true, kLeafRows, kLeafRows, kLeafCount);
        benchmark::DoNotOptimize(static_cast<T*>(dst));
        benchmark::ClobberMemory();
    }
}

struct Leaf
{
    std::string name;     // benchmark name
    std::string baseline; // memcpy benchmark of the same bytes
    size_t      bytes;    // source bytes
};

double median(std::vector<double>& v)
{
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// The thread counts at start-up, the "default" of the thread tables.
struct Defaults
{
    int omp = 1, blas = 1;
};
Defaults g_defaults;

// Threads the driver uses at the present counts for an n^3 product of
// "float" or "double" (above 600, the OpenBLAS path's).
int team_of(const std::string& type, int n)
{
    if(n > 600)
        return zelkovate_cblas::blas_team(zelkovate_cblas::tiling_of(n, n, n), zelkovate_cblas::multiply_adds(n, n, n),
                                          g_defaults.blas);
    return type == "float" ? zelkovate_cblas::small_gemm_team<float>(n, n, n)
                           : zelkovate_cblas::small_gemm_team<double>(n, n, n);
}

// ---------------------------------------------------------------------------
// Threads against one thread, quiet machine

constexpr int kThreadSizes[]     = {128, 192, 256, 384, 512};
constexpr int kThreadChildren    = 5; // fresh processes per row
constexpr int kThreadCallsPerRun = 5; // timed calls of each count per process

// A pause before every call, far longer than the helpers stay awake after a
// run: each call finds them asleep, as most products of a test process do,
// and none of them spins beside a one-thread call.
constexpr auto kThreadCallGap = 4 * zelkovate_cblas::kHelperLinger;

// Per-call medians of one fresh process: small_gemm NN with the default
// thread count and with one thread in turns, after one untimed call of
// each. The child is forked, so its pool starts from nothing, and it
// writes its two medians to a pipe.
template <typename T>
bool child_medians(int n, double (&medians)[2])
{
    int ends[2];
    if(pipe(ends) != 0)
        return false;
    const pid_t child = fork();
    if(child < 0)
    {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if(child == 0)
    {
        // The child never returns into the benchmark library: it ends here.
        bool sent = false;
        try
        {
            close(ends[0]);
            const GemmData<T>&  d = gemm_data<T>(n);
            std::vector<T>      c = d.c;
            std::vector<double> calls[2]; // default, one thread
            // The two counts take turns at going first.
            for(int call = 0; call <= kThreadCallsPerRun; ++call)
                for(const bool second : {false, true})
                {
                    const bool one_thread = second == (call % 2 == 0);
                    omp_set_num_threads(one_thread ? 1 : g_defaults.omp);
                    std::this_thread::sleep_for(kThreadCallGap);
                    const auto start = std::chrono::steady_clock::now();
                    reference_gemm<T>(kForms[0], n, d.a.data(), d.b.data(), c.data());
                    const auto end = std::chrono::steady_clock::now();
                    if(call > 0)
                        calls[one_thread].push_back(std::chrono::duration<double>(end - start).count());
                }
            const double out[2] = {median(calls[0]), median(calls[1])};
            sent                = write(ends[1], out, sizeof out) == ssize_t(sizeof out);
        }
        catch(...)
        {
        }
        _exit(sent ? 0 : 1);
    }
    close(ends[1]);
    ssize_t got = 0;
    while(got < ssize_t(sizeof medians))
    {
        const ssize_t r = read(ends[0], reinterpret_cast<char*>(medians) + got, sizeof medians - size_t(got));
        if(r < 0 && errno == EINTR)
            continue;
        if(r <= 0)
            break;
        got += r;
    }
    close(ends[0]);
    int status = 0;
    while(waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return got == ssize_t(sizeof medians) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One fresh child per iteration; the counters are those of the
// repetition's slowest child: "ratio" = one-thread median / default median,
// and its two medians.
// The time shown is the default median per call.
template <typename T>
void bm_threads(benchmark::State& state, int n)
{
    gemm_data<T>(n); // built once, before the children copy it
    double slowest[3] = {NAN, NAN, NAN}; // ratio, default, one
    for(auto _ : state)
    {
        double medians[2];
        if(!child_medians<T>(n, medians))
        {
            state.SkipWithError("the child process failed");
            break;
        }
        state.SetIterationTime(medians[0]);
        const double ratio = medians[1] / medians[0];
        if(!(ratio >= slowest[0]))
            slowest[0] = ratio, slowest[1] = medians[0], slowest[2] = medians[1];
    }
    if(state.error_occurred())
        return;
    state.counters["ratio"]   = slowest[0];
    state.counters["default"] = slowest[1];
    state.counters["one"]     = slowest[2];
}

std::string threads_name(const char* type, int n)
{
    return std::string("threads/small_gemm<") + type + ">/NN/" + std::to_string(n);
}

// The number of children is part of the measurement, not a timing setting:
// the command line's minimum time does not change it.
template <typename T>
void register_threads(const char* type)
{
    for(const int n : kThreadSizes)
        benchmark::RegisterBenchmark(threads_name(type, n).c_str(), bm_threads<T>, n)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(kThreadChildren);
}

// ---------------------------------------------------------------------------
// Above the small-matrix limit, quiet machine

int processors()
{
    return std::max(1, omp_get_num_procs());
}

// Process CPU time, in seconds.
double cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Minor page faults of the whole process so far.
long minor_faults()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Waits until this process uses less than a fifth of a core, for a second
// at most: until OpenBLAS's threads, which spin for some 100 ms after each
// call of OpenBLAS's own threaded GEMM (measured on 8 cores: 7 threads,
// 0.9 s of CPU time in all), and the pool's helpers, which stay awake a
// little after each run, have gone to sleep.
void wait_until_idle()
{
    constexpr auto kLook = std::chrono::milliseconds(10);
    for(int look = 0; look < 100; ++look)
    {
        const double before = cpu_seconds();
        std::this_thread::sleep_for(kLook);
        if(cpu_seconds() - before < 0.2 * std::chrono::duration<double>(kLook).count())
            return;
    }
}

// ---------------------------------------------------------------------------
// Two sides, each measured as a user's loop calls it

// Calls a side makes back to back in one turn.
constexpr int kTurnCalls = 6;

// One side's calls, each timed on its own: the first of each turn, made once
// every thread of this process had gone to sleep, and the others, made back
// to back after it: the side's steady state.
struct Calls
{
    std::vector<double> first, steady;
};

// One turn of each side, side `lead` first. Before its turn a side sets what
// it needs (start(side)), then waits until this process is idle, so that no
// thread of the other side spins or wakes beside its calls; call(side) makes
// one call.
template <typename Start, typename Call>
void take_turns(Calls (&calls)[2], int lead, Start start, Call call)
{
    for(const int side : {lead, 1 - lead})
    {
        start(side);
        wait_until_idle();
        for(int c = 0; c < kTurnCalls; ++c)
        {
            const auto begin = std::chrono::steady_clock::now();
            call(side);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            benchmark::ClobberMemory();
            (c == 0 ? calls[side].first : calls[side].steady).push_back(seconds);
        }
    }
}

// Both sides' counters: the per-call medians of their steady calls, "<ours>"
// and "openblas", and of their turns' first calls, "<ours> first" and
// "openblas first". Returns the two steady medians, ours first.
std::pair<double, double> count_turns(benchmark::State& state, Calls (&calls)[2], const std::string& ours)
{
    const double steady[2] = {median(calls[0].steady), median(calls[1].steady)};
    state.counters[ours]             = steady[0];
    state.counters["openblas"]       = steady[1];
    state.counters[ours + " first"]  = median(calls[0].first);
    state.counters["openblas first"] = median(calls[1].first);
    return {steady[0], steady[1]};
}

// small_gemm against OpenBLAS at the same thread count, in turns. The
// counters are the per-call medians "small", "openblas" (steady) and "small
// first", "openblas first", and "ratio" = OpenBLAS / small_gemm, steady.
template <typename T>
void bm_small(benchmark::State& state, const Form* f, int n)
{
    const GemmData<T>& d = gemm_data<T>(n);
    std::vector<T>     c = d.c;
    Calls              calls[2]; // small_gemm, OpenBLAS
    int                lead = 0;
    for(auto _ : state)
    {
        take_turns(
            calls, lead,
            [](int side) {
                if(side == 1)
                    openblas_set_num_threads(g_defaults.omp);
            },
            [&](int side) {
                (side == 0 ? reference_gemm<T> : openblas_gemm<T>)(*f, n, d.a.data(), d.b.data(), c.data());
            });
        lead = 1 - lead;
    }
    openblas_set_num_threads(g_defaults.omp);
    const auto [ours, theirs] = count_turns(state, calls, "small");
    state.counters["ratio"]   = theirs / ours;
}

std::string small_name(const char* type, const Form& f, int n)
{
    return std::string("small/small_gemm<") + type + ">/" + f.name + "/" + std::to_string(n);
}

template <typename T>
constexpr kelDataType kCode = std::is_same_v<T, float>                 ? KEL_R_32F
                              : std::is_same_v<T, double>              ? KEL_R_64F
                              : std::is_same_v<T, std::complex<float>> ? KEL_C_32F
                              : std::is_same_v<T, zelkovate_f8>        ? KEL_R_8F_E4M3
                                                                       : KEL_R_16BF;

// The most driver time / OpenBLAS time on every processor may be, quiet
// machine: where the sources are read as they are (or only copied), and
// where each element is converted from a narrower type; and the most minor
// page faults per call after the first, as a share of the pages of A's and
// B's compute buffers.
// At 2048; a 1024 product's fewer tiles share less evenly, and may take a
// tenth more.
constexpr double kLargeTarget = 1.15, kConvertingTarget = 1.25, kThinTarget = 1.3, kFaultTarget = 0.02;
constexpr double kSmallerSlack = 0.1;

struct LargeKind
{
    const char* name;
    void (*run)(benchmark::State&, const struct LargeCase*);
    int    real_per_multiply_add; // a complex one is four real ones
    size_t compute_bytes;         // of one element of the compute type
    bool   converts;              // from a narrower type
};

struct LargeCase
{
    const LargeKind* kind;
    const Form*      form;
    int              m, n, k;

    bool square() const
    {
        return m == n && n == k;
    }
    std::string shape() const
    {
        return square() ? std::to_string(n) : std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k);
    }
    double target() const
    {
        return !square() ? kThinTarget
                         : (kind->converts ? kConvertingTarget : kLargeTarget) + (n < 2048 ? kSmallerSlack : 0);
    }
    // Pages of A's and B's buffers in the compute type.
    double pages() const
    {
        return double(size_t(m) * k + size_t(k) * n) * double(kind->compute_bytes) / 4096;
    }
};

// The driver on sources of Ti computed in Tc, C of Tc used in place,
// against OpenBLAS's own GEMM on every processor with the same values in Tc,
// in turns (take_turns): the driver at the default settings, OpenBLAS with
// its count at the processors. Where Ti is narrower, each iteration also
// times the conversion of A and B that the driver makes, into buffers of its
// own. The counters are the per-call medians "driver", "openblas" (steady),
// "driver first", "openblas first" and "conversion"; "ratio" is driver /
// OpenBLAS, steady; and "faults" the minor page faults per driver call after
// the first of the repetition, as a share of the pages of A's and B's
// compute buffers.
template <typename Ti, typename Tc>
void bm_large(benchmark::State& state, const LargeCase* c)
{
    const Form&          f  = *c->form;
    const int            m = c->m, n = c->n, k = c->k;
    const bool           notTA = f.a == PELLUM_OP_N;
    const int            lda = notTA ? m : k, ldb = k;
    const size_t         ea = size_t(m) * k, eb = size_t(k) * n, ec = size_t(m) * n;
    std::vector<Tc>      a(ea), b(eb), cc(ec);
    std::vector<Ti>      ai(ea), bi(eb);
    std::mt19937_64                       rng(7);
    std::uniform_real_distribution<float> dist(-1, 1);
    const auto           value = [&](Ti& narrow, Tc& wide) {
        narrow = Ti(dist(rng));
        if constexpr(std::is_same_v<Ti, Tc>)
            wide = narrow;
        else
            wide = Tc(float(narrow));
    };
    for(size_t i = 0; i < ea; ++i)
        value(ai[i], a[i]);
    for(size_t i = 0; i < eb; ++i)
        value(bi[i], b[i]);
    for(Tc& x : cc)
        x = Tc(dist(rng));
    const kelDataType   ti = kCode<Ti>, tc = kCode<Tc>;
    const Tc            one(1);
    customVector<Tc>    convertedA, convertedB;
    constexpr bool      converts = !std::is_same_v<Ti, Tc>;
    if(converts)
    {
        convertedA.initialize(ea);
        convertedB.initialize(eb);
    }
    Calls               calls[2]; // driver, OpenBLAS
    std::vector<double> conversions;
    long                faults = 0;
    int                 driverCalls = 0, counted = 0;
    const auto          start = [&](int side) { openblas_set_num_threads(side == 0 ? g_defaults.blas : processors()); };
    const auto          call  = [&](int side) {
        if(side == 1)
            return zelkovate_cblas::blas_gemm<Tc>(f.a, f.b, m, n, k, kAlpha<Tc>, a.data(), lda, b.data(), ldb,
                                                  kBeta<Tc>, cc.data(), m);
        const long before = minor_faults();
        cblas_gemm<Tc>(f.a, f.b, m, n, k, kAlpha<Tc>, ai.data(), lda, bi.data(), ldb, kBeta<Tc>, cc.data(), m, nullptr,
                       &one, &one, one, false, false, ti, ti, tc, tc, ti, ti, false, false, false);
        if(driverCalls++ > 0)
            faults += minor_faults() - before, ++counted;
    };
    // What earlier products left kept is given back: the first call takes
    // this product's buffers, and the calls after it are counted.
    zelkovate_cblas::release_thread_buffers();
    int lead = 0;
    for(auto _ : state)
    {
        take_turns(calls, lead, start, call);
        lead = 1 - lead;
        if(converts)
        {
            const auto begin = std::chrono::steady_clock::now();
            cast_mul<Tc, Tc>(convertedA, ai.data(), ti, false, &one, nullptr, notTA, m, lda, ea, false);
            cast_mul<Tc, Tc>(convertedB, bi.data(), ti, false, &one, nullptr, false, n, ldb, eb, false);
            conversions.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
            benchmark::ClobberMemory();
        }
    }
    openblas_set_num_threads(g_defaults.blas);
    const auto [ours, theirs]    = count_turns(state, calls, "driver");
    state.counters["ratio"]      = ours / theirs;
    state.counters["conversion"] = converts ? median(conversions) : 0;
    state.counters["faults"]         = counted ? double(faults) / counted / c->pages() : NAN;
}

const LargeKind kLargeKinds[] = {
    {"float", bm_large<float, float>, 1, sizeof(float), false},
    {"double", bm_large<double, double>, 1, sizeof(double), false},
    {"complex float", bm_large<std::complex<float>, std::complex<float>>, 4, sizeof(std::complex<float>), false},
    {"bfloat16 inputs", bm_large<kel_bfloat16, float>, 1, sizeof(float), true},
    {"FP8 E4M3 inputs", bm_large<zelkovate_f8, float>, 1, sizeof(float), true},
};

// Every kind NN and TN at 1024 and 2048, and float NN in two thin shapes.
std::vector<LargeCase> large_cases()
{
    std::vector<LargeCase> cases;
    for(const LargeKind& kind : kLargeKinds)
        for(const Form* f : {&kForms[0], &kForms[2]})
            for(const int n : {1024, 2048})
                cases.push_back({&kind, f, n, n, n});
    cases.push_back({&kLargeKinds[0], &kForms[0], 4096, 4096, 64});
    cases.push_back({&kLargeKinds[0], &kForms[0], 64, 4096, 4096});
    return cases;
}
const std::vector<LargeCase> kLargeCases = large_cases();

std::string large_name(const LargeCase& c)
{
    std::string type = c.kind->name;
    std::replace(type.begin(), type.end(), ' ', '_');
    return "large/cblas_gemm<" + type + ">/" + c.form->name + "/" + c.shape();
}

void register_large(const bench::Program& program)
{
    for(const LargeCase& c : kLargeCases)
    {
        auto* b = program.repeated(benchmark::RegisterBenchmark(large_name(c).c_str(), c.kind->run, &c));
        if(program.defaults())
            b->Iterations(c.square() && c.n >= 2048 ? 2 : 4)->Repetitions(3);
    }
}

// Memory the reference keeps between products: one product of 2048, then
// 100 of 256, bfloat16 inputs (converted into the thread's buffers). The
// counters are the bytes the calling thread keeps after them, "kept", and
// those one product of 256 keeps on a thread of its own, "needed".
void bm_kept(benchmark::State& state)
{
    const auto product = [](int n) {
        const std::vector<kel_bfloat16> a(size_t(n) * n, kel_bfloat16(0.5f));
        std::vector<float>              c(size_t(n) * n);
        const float                     one = 1;
        cblas_gemm<float>(PELLUM_OP_N, PELLUM_OP_N, n, n, n, 1.0f, a.data(), n, a.data(), n, 0.0f, c.data(), n,
                          nullptr, &one, &one, one, false, false, KEL_R_16BF, KEL_R_16BF, KEL_R_32F, KEL_R_32F,
                          KEL_R_16BF, KEL_R_16BF, false, false, false);
    };
    double needed = 0;
    std::thread([&] {
        product(256);
        needed = double(zelkovate_cblas::thread_kept_bytes());
    }).join();
    for(auto _ : state)
    {
        zelkovate_cblas::release_thread_buffers();
        product(2048);
        for(int i = 0; i < 100; ++i)
            product(256);
    }
    state.counters["kept"]   = double(zelkovate_cblas::thread_kept_bytes());
    state.counters["needed"] = needed;
}

// ---------------------------------------------------------------------------
// Busy machine

// One busy-looping child process per processor this process may run on
// while started: as many as the product's threads can use, however many the
// machine has. Each is ended by its process id on stop() or destruction,
// and dies with this process if it is killed first.
class BusyMachine
{
public:
    BusyMachine() = default;
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;
    ~BusyMachine()
    {
        stop();
    }

    int cores() const
    {
        return std::max(1, omp_get_num_procs());
    }
    void start()
    {
        const pid_t parent = getpid();
        while(int(m_children.size()) < cores())
        {
            const pid_t child = fork();
            if(child < 0)
                throw std::system_error(errno, std::generic_category(), "fork");
            if(child == 0)
            {
                // Only async-signal-safe calls here: the parent has threads.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if(getppid() != parent)
                    _exit(0);
                volatile bool forever = true; // read on every turn: the loop stays
                while(forever)
                {
                }
            }
            m_children.push_back(child);
        }
    }
    void stop()
    {
        for(const pid_t child : m_children)
        {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        m_children.clear();
    }

private:
    std::vector<pid_t> m_children;
};

BusyMachine* g_busy = nullptr; // main's, while the benchmarks run

void start_busy(const benchmark::State&)
{
    g_busy->start();
}

void stop_busy(const benchmark::State&)
{
    g_busy->stop();
}

constexpr int kBusySizes[] = {64, 128, 256, 512, 800, 1024, 1500};

// The most default / one thread may be on a busy machine at size n, where
// the default team has more than one thread: the tiles of the OpenBLAS path
// are larger than the small-matrix product's pieces, and a helper that the
// scheduler holds off its core can keep the last of them a little longer.
double busy_limit(int n)
{
    return n < 128 ? 1.5 : n <= 600 ? 1.0 : 1.25;
}

// How far default / one thread moved between identical runs of this
// section: up to 0.03 at float 128 and 0.02 at double 128, the smallest
// products with a team, and below 0.01 on rows that run one thread in both
// columns. Rows of a few milliseconds, which span scheduler ticks, move
// more (double 256: 0.81 to 1.03).
constexpr double kBusyNoise = 0.03;

// The driver with unit scales, NN, C used in place. Each iteration makes one
// call with the default thread counts and one with a single thread, in
// turns, each timed on its own, so that a change in the other load touches
// both alike; the per-call medians are the counters "default" and "one",
// and "ratio" is default / one.
template <typename T>
void bm_busy_driver(benchmark::State& state, int n)
{
    const GemmData<T>& d    = gemm_data<T>(n);
    std::vector<T>     c    = d.c;
    const kelDataType  type = std::is_same_v<T, float> ? KEL_R_32F : KEL_R_64F;
    const T            one  = T(1);
    std::vector<double> calls[2]; // default, one thread
    const auto          call = [&](bool one_thread) {
        omp_set_num_threads(one_thread ? 1 : g_defaults.omp);
        openblas_set_num_threads(one_thread ? 1 : g_defaults.blas);
        const auto start = std::chrono::steady_clock::now();
        cblas_gemm<T>(PELLUM_OP_N, PELLUM_OP_N, n, n, n, kAlpha<T>, d.a.data(), n, d.b.data(), n, kBeta<T>, c.data(),
                      n, nullptr, &one, &one, one, false, false, type, type, type, type, type, type, false, false,
                      false);
        calls[one_thread].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::ClobberMemory();
    };
    bool first = false;
    for(auto _ : state)
    {
        call(first);
        call(!first);
        first = !first;
    }
    omp_set_num_threads(g_defaults.omp);
    openblas_set_num_threads(g_defaults.blas);
    if(!calls[0].empty())
    {
        const double many = median(calls[0]), single = median(calls[1]);
        state.counters["default"] = many;
        state.counters["one"]     = single;
        state.counters["ratio"]   = many / single;
    }
}

std::string busy_name(const char* type, int n)
{
    return std::string("busy/cblas_gemm<") + type + ">/NN/" + std::to_string(n);
}

template <typename T>
void register_busy(const bench::Program& program, const char* type)
{
    for(const int n : kBusySizes)
    {
        auto* b = benchmark::RegisterBenchmark(busy_name(type, n).c_str(), bm_busy_driver<T>, n)
                      ->Unit(benchmark::kMillisecond)
                      ->Setup(start_busy)
                      ->Teardown(stop_busy);
        // Enough pairs of the slow calls too for a steady median: a few
        // calls of the largest read anywhere from 0.73 to 1.03 for one
        // and the same code.
        if(program.defaults())
            b->MinWarmUpTime(0.1)->MinTime(n < 512 ? 1.0 : n < 800 ? 2.0 : n < 1024 ? 3.0 : 10.0);
    }
}

// ---------------------------------------------------------------------------

// Enough turns for steady medians: a turn of each side takes a few tenths of
// a second, most of it waiting for OpenBLAS's threads to sleep.
template <typename T>
void register_small(const bench::Program& program, const char* type)
{
    for(const int n : kSizes)
        for(const Form& f : kForms)
        {
            auto* b = program.repeated(benchmark::RegisterBenchmark(small_name(type, f, n).c_str(), bm_small<T>, &f, n));
            if(program.defaults())
                b->Iterations(4)->Repetitions(3);
        }
}

template <typename T, typename Tci>
void register_leaf(const bench::Program& program, std::vector<Leaf>& leaves, const char* type, const char* tci)
{
    const std::string base = std::string("memcpy/") + type;
    for(const bool perRow : {true, false})
    {
        const std::string name
            = std::string("leaf/") + type + "->" + tci + (perRow ? "/scale+alpha vectors" : "/one scale");
        program.repeated(benchmark::RegisterBenchmark(name.c_str(), bm_leaf<T, Tci>, perRow), 0.2);
        leaves.push_back({name, base, kLeafCount * sizeof(T)});
    }
}
} // namespace

int main(int argc, char** argv)
{
    const bench::Program program(&argc, argv);
    std::FILE* const     out     = program.out();
    const int            threads = omp_get_max_threads();
    g_defaults                   = {threads, openblas_get_num_threads()};
    // OpenBLAS's threads spin for a while after a call; on one thread the
    // check leaves none of them competing with the small_gemm runs that follow.
    // Listing the benchmarks runs none of them, nor the check.
    bool agree = true;
    openblas_set_num_threads(1);
    if(!program.listing())
    {
        const size_t most = size_t(1) << 40; // work for any team
        const char* const asked = std::getenv("OPENBLAS_NUM_THREADS");
        std::fprintf(out,
                     "Threads: OpenMP %d (default), OpenBLAS's own count %d at start-up. The reference GEMM uses at "
                     "most %d threads for the small-matrix product and the conversions, and %d above the "
                     "small-matrix limit, where each OpenBLAS call runs on one thread (OPENBLAS_NUM_THREADS %s)\n",
                     threads, g_defaults.blas, zelkovate_cblas::team_size(most, 1),
                     zelkovate_cblas::blas_team(zelkovate_cblas::tiling_of(1 << 20, 1 << 20, 1 << 20), most,
                                                g_defaults.blas),
                     asked ? "is set: it caps the second" : "unset: it caps nothing");
        for(const int n : kSizes)
            for(const Form& f : kForms)
                agree = gemm_agrees<float>(f, n) && gemm_agrees<double>(f, n) && agree;
        std::fprintf(out, "small_gemm agrees with OpenBLAS on every size, type and form: %s\n", agree ? "yes" : "NO");
    }

    // Single-threaded leaves first, then the threads against one thread,
    // small_gemm against OpenBLAS, the driver against OpenBLAS, then the busy
    // machine.
    std::vector<Leaf> leaves;
    program.repeated(benchmark::RegisterBenchmark("memcpy/float", bm_memcpy<float>), 0.2);
    program.repeated(benchmark::RegisterBenchmark("memcpy/double", bm_memcpy<double>), 0.2);
    register_leaf<float, _Float16>(program, leaves, "float", "half");
    register_leaf<float, kel_bfloat16>(program, leaves, "float", "bf16");
    register_leaf<float, zelkovate_f8_fnuz>(program, leaves, "float", "e4m3fnuz");
    register_leaf<double, _Float16>(program, leaves, "double", "half");
    // The thread table before OpenBLAS's runs, whose threads spin for a
    // while after each call and would take cores from the children.
    register_threads<float>("float");
    register_threads<double>("double");
    register_small<float>(program, "float");
    register_small<double>(program, "double");
    register_large(program);
    benchmark::RegisterBenchmark("kept/cblas_gemm<bfloat16_inputs>/2048_then_100x256", bm_kept)->Iterations(1);
    register_busy<float>(program, "float");
    register_busy<double>(program, "double");

    openblas_set_num_threads(threads);
    bench::Results results(program);
    BusyMachine    busy;
    g_busy = &busy;
    const bool     ran = results.run();
    g_busy             = nullptr;
    if(!ran)
        return 1;

    // A section is printed only when the filter let some of its rows run.
    bench::Section table(out);
    const auto     row     = [&table](const char* format, auto... values) { table.row(format, values...); };
    const auto     section = [&table](const std::string& heading) { table.print(heading); };
    const auto     text    = [](const char* format, auto... values) { return bench::Section::text(format, values...); };

    // The 512 NN rows carry the target; the other sizes and forms are for scale.
    const auto small_row = [&](const char* type, int n, const Form& f, bool targeted) {
        const auto middle = results.repetition(small_name(type, f, n), "ratio", bench::Pick::median);
        if(!middle)
            return;
        const double ratio = middle->counter("ratio"), flops = 2.0 * n * n * n;
        row("  %-6s %4d %4s %7.3f %14.1f %16.1f %14.1f %16.1f%s\n", type, n, f.name, ratio,
            flops / middle->counter("small") * 1e-9, flops / middle->counter("openblas") * 1e-9,
            flops / middle->counter("small first") * 1e-9, flops / middle->counter("openblas first") * 1e-9,
            targeted ? ("  " + program.verdict(bench::at_least(kSmallTarget), ratio)).c_str() : "");
    };
    const auto small_heading = [&](const char* what) {
        return text("%s; m=n=k=lda=ldb=ldc, alpha 1.5, beta 0.5, %d threads for each; each side at its steady "
                    "state: turns of %d calls made back to back, the sides taking turns at going first, each turn "
                    "begun once this process's threads had gone to sleep, the calls after each turn's first; "
                    "the repetition with the median ratio; ratio = OpenBLAS time / small_gemm time (= small "
                    "GFLOP/s / OpenBLAS GFLOP/s); small first, OpenBLAS first = GFLOP/s of the median of each "
                    "turn's first call, made after a sleep, for scale (no target)\n",
                    what, threads, kTurnCalls)
               + text("  %-6s %4s %4s %7s %14s %16s %14s %16s\n", "type", "n", "form", "ratio", "small GFLOP/s",
                      "OpenBLAS GFLOP/s", "small first", "OpenBLAS first");
    };
    for(const char* type : {"float", "double"})
        small_row(type, 512, kForms[0], true);
    section(small_heading(
        text("GEMM NN at 512, small_gemm against OpenBLAS (target: ratio at least %.1f)", kSmallTarget).c_str()));
    for(const char* type : {"float", "double"})
        for(const int n : kSizes)
            for(const Form& f : kForms)
                if(n != 512 || &f != &kForms[0])
                    small_row(type, n, f, false);
    section(small_heading("GEMM at the other sizes and forms, for scale (no target)"));

    for(const Leaf& l : leaves)
    {
        const double t    = results.seconds(l.name);
        const double base = results.seconds(l.baseline);
        if(std::isnan(t) || std::isnan(base))
            continue;
        row("  %-42s %7.3f %10.2f %12.2f  %s\n", l.name.c_str() + 5, base / t, l.bytes / t * 1e-9,
            l.bytes / base * 1e-9, program.verdict(bench::at_least(kLeafTarget), base / t).c_str());
    }
    section(text("Conversion leaves, %zu elements, transA, m = ld = %d, calling thread only; each benchmark's "
                 "fastest repetition; ratio = memcpy time / leaf time for the source's bytes (= leaf GB/s / memcpy "
                 "GB/s; target at least %.1f); GB/s = source bytes / time\n",
                 kLeafCount, kLeafRows, kLeafTarget)
            + text("  %-42s %7s %10s %12s\n", "leaf", "ratio", "leaf GB/s", "memcpy GB/s"));

    for(const char* type : {"float", "double"})
        for(const int n : kThreadSizes)
        {
            const auto slowest = results.repetition(threads_name(type, n), "ratio", bench::Pick::least);
            if(!slowest)
                continue;
            const double ratio = slowest->counter("ratio");
            row("  %-6s %4d %5d %12.3f %12.3f %7.3f  %s\n", type, n, team_of(type, n),
                slowest->counter("default") * 1e3, slowest->counter("one") * 1e3, ratio,
                program.verdict(bench::at_least(n <= 256 ? 1.2 : 2.0), ratio).c_str());
        }
    section(text("Threads against one thread: small_gemm NN, alpha 1.5, beta 0.5; %d fresh child processes per "
                 "row and repetition, each with the per-call median of %d calls of each count made in turns; the "
                 "slowest child of all repetitions, its two medians; ratio = one thread / default threads\n",
                 kThreadChildren, kThreadCallsPerRun)
            + text("  %-6s %4s %5s %12s %12s %7s\n", "type", "n", "team", "default ms", "one ms", "ratio"));

    for(const LargeCase& c : kLargeCases)
    {
        const auto middle = results.repetition(large_name(c), "ratio", bench::Pick::median);
        if(!middle)
            continue;
        const double ratio = middle->counter("ratio"), faults = middle->counter("faults");
        const double driver = middle->counter("driver");
        const std::string share
            = c.kind->converts ? text("%9.0f%%", 100 * middle->counter("conversion") / driver) : text("%10s", "-");
        const size_t work = zelkovate_cblas::multiply_adds(c.m, c.n, int64_t(c.kind->real_per_multiply_add) * c.k);
        row("  %-16s %2s %-12s %5d %10.1f %12.1f %7.3f %13.1f %15.1f %s %8.1f%%  %s; %s\n", c.kind->name,
            c.form->name, c.shape().c_str(),
            zelkovate_cblas::blas_team(zelkovate_cblas::tiling_of(c.m, c.n, c.k), work, g_defaults.blas),
            driver * 1e3, middle->counter("openblas") * 1e3, ratio, middle->counter("driver first") * 1e3,
            middle->counter("openblas first") * 1e3, share.c_str(), 100 * faults,
            program.verdict(bench::at_most(c.target()), ratio).c_str(),
            program.verdict(bench::at_most(kFaultTarget, bench::Target::Unit::share, "faults"), faults).c_str());
    }
    section(text("Above the small-matrix limit: the driver cblas_gemm at the default settings against OpenBLAS's "
                 "own GEMM on all %d processors, alpha 1.5, beta 0.5, the same values (bfloat16 and FP8 inputs: "
                 "converted to float by the driver, given as float to OpenBLAS); each side at its steady state: "
                 "turns of %d calls made back to back, the sides taking turns at going first, each turn begun once "
                 "this process's threads had gone to sleep, the per-call median of the calls after each turn's "
                 "first; the repetition with the median ratio; ratio = driver / OpenBLAS (target at most %.2f at "
                 "2048, %.2f with inputs to convert, %.2f more at 1024, %.2f in the thin shapes); first = the median of each turn's first "
                 "call, made after a sleep, for scale (no target); conversion = the driver's conversion of A and "
                 "B, timed alone, as a share of the driver's steady time; faults = minor page faults per driver "
                 "call after the first, as a share of the pages of A's and B's compute buffers (target at most "
                 "%.0f%%)\n",
                 processors(), kTurnCalls, kLargeTarget, kConvertingTarget, kSmallerSlack, kThinTarget,
                 100 * kFaultTarget)
            + text("  %-16s %2s %-12s %5s %10s %12s %7s %13s %15s %10s %9s\n", "type", "", "m x n x k", "team",
                   "driver ms", "OpenBLAS ms", "ratio", "driver first", "OpenBLAS first", "conversion", "faults"));

    if(const auto kept = results.repetition("kept/cblas_gemm<bfloat16_inputs>/2048_then_100x256", "kept",
                                            bench::Pick::most))
    {
        const double bytes = kept->counter("kept"), needed = kept->counter("needed");
        row("  kept after one product of 2048 and 100 of 256: %.0f bytes; target, what one product of 256 needs: %s\n",
            bytes, program.verdict(bench::at_most(needed, bench::Target::Unit::bytes), bytes).c_str());
    }
    section(text("Memory the reference GEMM keeps between products, bfloat16 inputs converted into the calling "
                 "thread's buffers\n"));

    for(const char* type : {"float", "double"})
        for(const int n : kBusySizes)
        {
            const auto middle = results.repetition(busy_name(type, n), "ratio", bench::Pick::median);
            if(!middle)
                continue;
            const double ratio = middle->counter("ratio");
            const double limit = busy_limit(n) + kBusyNoise;
            const int    team  = team_of(type, n);
            row("  %-6s %4d %5d %12.3f %12.3f %7.3f  %s\n", type, n, team, middle->counter("default") * 1e3,
                middle->counter("one") * 1e3, ratio,
                team > 1 ? program.verdict(bench::at_most(limit), ratio).c_str() : "no target: one thread in both");
        }
    section(text("Busy machine: %d busy-looping child process%s; the driver cblas_gemm, NN, alpha 1.5, beta 0.5; "
                 "per-call median of calls made in turns; the repetition with the median ratio (of an even count, "
                 "the lower middle one); ratio = default threads / one thread (target, where the "
                 "default team has more than one thread: at most %.2f at 64, at most %.2f from 128 to 600, at "
                 "most %.2f above, where the OpenBLAS path's tiles are shared; the noise of two identical runs "
                 "included)\n",
                 busy.cores(), busy.cores() == 1 ? "" : "es", busy_limit(64) + kBusyNoise,
                 busy_limit(600) + kBusyNoise, busy_limit(601) + kBusyNoise)
            + text("  %-6s %4s %5s %12s %12s %7s\n", "type", "n", "team", "default ms", "one ms", "ratio"));
    return agree ? 0 : 1;
}
