// The CPU reference GEMM's speed: small_gemm against OpenBLAS at the sizes
// below the OpenBLAS switch-over, all four transpose forms, with the same
// thread count; and the compute-input conversion leaves against memcpy of
// the same bytes at 16M elements. Prints OpenBLAS time / small_gemm time
// (target for NN at 512: at least 0.25) and memcpy time / leaf time (target:
// at least 0.5), from the fastest repetition of each.
#include "cblas_interface.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr int    kSizes[]   = {128, 256, 512, 600};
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
    const auto ta = KELOperationToCBLASTanspose(f.a);
    const auto tb = KELOperationToCBLASTanspose(f.b);
    if constexpr(std::is_same_v<T, float>)
        cblas_sgemm(CblasColMajor, ta, tb, n, n, n, kAlpha<T>, A, n, B, n, kBeta<T>, C, n);
    else
        cblas_dgemm(CblasColMajor, ta, tb, n, n, n, kAlpha<T>, A, n, B, n, kBeta<T>, C, n);
}

template <typename T>
void reference_gemm(const Form& f, int n, const T* A, const T* B, T* C)
{
    small_gemm<T>(f.a, f.b, n, n, n, kAlpha<T>, A, n, B, n, kBeta<T>, C, n);
}

template <typename T, void (*Gemm)(const Form&, int, const T*, const T*, T*)>
void bm_gemm(benchmark::State& state, const Form* f, int n)
{
    const GemmData<T>& d = gemm_data<T>(n);
    std::vector<T>     c = d.c;
    for(auto _ : state)
    {
        Gemm(*f, n, d.a.data(), d.b.data(), c.data());
        benchmark::ClobberMemory();
    }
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

std::string gemm_name(const char* who, const char* type, const Form& f, int n)
{
    return std::string(who) + "<" + type + ">/" + f.name + "/" + std::to_string(n);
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

// ---------------------------------------------------------------------------

// Console output as usual, keeping each benchmark's fastest repetition (in
// seconds): the fastest is the one least disturbed by other load.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for(const Run& r : runs)
        {
            const bool fastest = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
            if(r.run_type != Run::RT_Iteration && !fastest)
                continue;
            const double s = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            const auto [it, added] = seconds.emplace(r.run_name.function_name, s);
            if(!added)
                it->second = std::min(it->second, s);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double get(const std::string& name) const
    {
        const auto it = seconds.find(name);
        return it == seconds.end() ? NAN : it->second;
    }
};

double fastest(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

// Five short repetitions, shown as their aggregates with the fastest.
benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b, double min_time)
{
    return b->Unit(benchmark::kMillisecond)
        ->MinTime(min_time)
        ->Repetitions(5)
        ->DisplayAggregatesOnly(true)
        ->ComputeStatistics("min", fastest);
}

template <typename T>
void register_gemm(const char* type)
{
    for(const int n : kSizes)
        for(const Form& f : kForms)
            repeated(benchmark::RegisterBenchmark(gemm_name("small_gemm", type, f, n).c_str(),
                                                  bm_gemm<T, reference_gemm<T>>, &f, n),
                     0.1);
}

template <typename T>
void register_openblas(const char* type)
{
    for(const int n : kSizes)
        for(const Form& f : kForms)
            repeated(benchmark::RegisterBenchmark(gemm_name("openblas", type, f, n).c_str(),
                                                  bm_gemm<T, openblas_gemm<T>>, &f, n),
                     0.1)
                // Lets the OpenMP pool of the previous runs go idle first.
                ->MinWarmUpTime(0.05);
}

template <typename T, typename Tci>
void register_leaf(std::vector<Leaf>& leaves, const char* type, const char* tci)
{
    const std::string base = std::string("memcpy/") + type;
    for(const bool perRow : {true, false})
    {
        const std::string name
            = std::string("leaf/") + type + "->" + tci + (perRow ? "/scale+alpha vectors" : "/one scale");
        repeated(benchmark::RegisterBenchmark(name.c_str(), bm_leaf<T, Tci>, perRow), 0.2);
        leaves.push_back({name, base, kLeafCount * sizeof(T)});
    }
}
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const int threads = omp_get_max_threads();
    openblas_set_num_threads(threads);
    std::printf("Threads: OpenMP %d (default), OpenBLAS %d\n", threads, openblas_get_num_threads());

    bool agree = true;
    for(const int n : kSizes)
        for(const Form& f : kForms)
            agree = gemm_agrees<float>(f, n) && gemm_agrees<double>(f, n) && agree;
    std::printf("small_gemm agrees with OpenBLAS on every size, type and form: %s\n", agree ? "yes" : "NO");

    // Single-threaded leaves first, then every small_gemm, then every
    // OpenBLAS run: each thread pool spins a while after its last call, so
    // the fewer switches the better.
    std::vector<Leaf> leaves;
    repeated(benchmark::RegisterBenchmark("memcpy/float", bm_memcpy<float>), 0.2);
    repeated(benchmark::RegisterBenchmark("memcpy/double", bm_memcpy<double>), 0.2);
    register_leaf<float, _Float16>(leaves, "float", "half");
    register_leaf<float, kel_bfloat16>(leaves, "float", "bf16");
    register_leaf<float, zelkovate_f8_fnuz>(leaves, "float", "e4m3fnuz");
    register_leaf<double, _Float16>(leaves, "double", "half");
    register_gemm<float>("float");
    register_gemm<double>("double");
    register_openblas<float>("float");
    register_openblas<double>("double");

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nGEMM, m=n=k=lda=ldb=ldc, alpha 1.5, beta 0.5, %d threads; ratio = OpenBLAS time / small_gemm "
                "time (fastest of 5; target NN at 512: >= 0.25)\n",
                threads);
    std::printf("  %-6s %4s %4s %7s %14s %14s\n", "type", "n", "form", "ratio", "small GFLOP/s", "OpenBLAS GFLOP/s");
    for(const char* type : {"float", "double"})
        for(const int n : kSizes)
            for(const Form& f : kForms)
            {
                const double ours  = reporter.get(gemm_name("small_gemm", type, f, n));
                const double blas  = reporter.get(gemm_name("openblas", type, f, n));
                const double flops = 2.0 * n * n * n;
                if(std::isnan(ours) || std::isnan(blas))
                    continue;
                std::printf("  %-6s %4d %4s %7.3f %14.1f %14.1f\n", type, n, f.name, blas / ours, flops / ours * 1e-9,
                            flops / blas * 1e-9);
            }

    std::printf("\nConversion leaves, %zu elements, transA, m = ld = %d, calling thread only; ratio = memcpy time / "
                "leaf time for the source's bytes (fastest of 5; target >= 0.5); GB/s = source bytes / time\n",
                kLeafCount, kLeafRows);
    std::printf("  %-42s %7s %10s %12s\n", "leaf", "ratio", "leaf GB/s", "memcpy GB/s");
    for(const Leaf& l : leaves)
    {
        const double t    = reporter.get(l.name);
        const double base = reporter.get(l.baseline);
        if(std::isnan(t) || std::isnan(base))
            continue;
        std::printf("  %-42s %7.3f %10.2f %12.2f\n", l.name.c_str() + 5, base / t, l.bytes / t * 1e-9,
                    l.bytes / base * 1e-9);
    }
    return agree ? 0 : 1;
}
