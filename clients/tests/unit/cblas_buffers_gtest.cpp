// The reference GEMM's working buffers, kept by each calling thread from
// product to product, and the sources it reads where they lie: every product
// gives the bits of the same product computed as the driver always did, each
// operand converted into a fresh zero-filled buffer.
#include "cblas_buffers.hpp"
#include "cblas_buffers_control.hpp"
#include "cblas_interface.hpp"
#include "cblas_test_support.hpp"
#include "cblas_types.hpp"
#include "fd_capture.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using namespace cblas_test;
using zelkovate_cblas::kept_bytes;
using zelkovate_cblas::release_thread_buffers;
using zelkovate_cblas::thread_kept_bytes;
using Clock = std::chrono::steady_clock;
using cf    = std::complex<float>;
using cd    = std::complex<double>;
using Bytes = std::vector<unsigned char>;

// A wait for another thread or process that only a hang reaches.
constexpr auto kHang = std::chrono::seconds(60);

enum class Scale
{
    none,             // null scale pointers
    one,              // one scale of 1 each
    other,            // A's one scale 1.5 (for complex: (1, 0), which can change a value)
    vectors,          // per-row and per-column scales
    vectors_from_one, // the same, whose first values are 1
    alpha,            // scales of 1 and an alpha vector
    mx                // MX block scales of 2: applied elsewhere, not here
};

// One product; each leading dimension is its matrix's rows plus `pad`.
struct Product
{
    const char*       what;
    kelDataType       tc, tiA, tiB, to, tciA, tciB;
    pellumOperation_t ta, tb;
    int               m, n, k, pad;
    Scale             scale;
    double            scaleD = 1;

    bool notTA() const
    {
        return ta == PELLUM_OP_N;
    }
    bool notTB() const
    {
        return tb == PELLUM_OP_N;
    }
    int64_t lda() const
    {
        return (notTA() ? m : k) + pad;
    }
    int64_t ldb() const
    {
        return (notTB() ? k : n) + pad;
    }
    int64_t ldc() const
    {
        return m + pad;
    }
    size_t sizeA() const
    {
        return size_t(notTA() ? k : m) * size_t(lda());
    }
    size_t sizeB() const
    {
        return size_t(notTB() ? n : k) * size_t(ldb());
    }
    size_t sizeC() const
    {
        return size_t(n) * size_t(ldc());
    }
};

constexpr auto N = PELLUM_OP_N, T = PELLUM_OP_T;

// Small-matrix and OpenBLAS paths (complex compute always takes the latter),
// every kind of source the driver reads where it lies and every kind it
// converts, in an order whose sizes grow, shrink and grow again.
const Product kProducts[] = {
    {"float, no scales", KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, N, N, 37, 29, 41, 3,
     Scale::none},
    {"bfloat16 inputs, tiled", KEL_R_32F, KEL_R_16BF, KEL_R_16BF, KEL_R_32F, KEL_R_16BF, KEL_R_16BF, T, N, 640, 136,
     72, 5, Scale::one},
    {"FP6 A of a partial pack, FP8 B, FP8 output", KEL_R_32F, KEL_R_6F_E2M3, KEL_R_8F_E4M3, KEL_R_8F_E4M3, KEL_R_32F,
     KEL_R_32F, N, T, 19, 23, 7, 0, Scale::one, 0.25},
    {"float, scales of 1, tiled", KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, N, T, 700, 130, 90,
     2, Scale::one},
    {"A of a type without a conversion", KEL_R_32F, KEL_R_32U, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, N, N, 40,
     30, 20, 1, Scale::one},
    {"float, A scaled by 1.5", KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, T, T, 50, 60, 70, 0,
     Scale::other},
    {"float, scale vectors, half output", KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_16F, KEL_R_32F, KEL_R_32F, N, N, 45,
     33, 28, 4, Scale::vectors, 2},
    {"float, alpha vector, tiled", KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, N, N, 610, 40, 30,
     0, Scale::alpha},
    {"float rounded through bfloat16", KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_16BF, KEL_R_16F, N, N, 31, 27,
     33, 2, Scale::one},
    {"float, MX scales", KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, N, N, 26, 18, 32, 0,
     Scale::mx},
    {"double, 8-bit integer B, 32-bit float output", KEL_R_64F, KEL_R_64F, KEL_R_8I, KEL_R_32F, KEL_R_64F, KEL_R_64F,
     T, N, 24, 36, 12, 1, Scale::one},
    {"complex float, no scales", KEL_C_32F, KEL_C_32F, KEL_C_32F, KEL_C_32F, KEL_C_32F, KEL_C_32F, N, N, 30, 20, 10,
     2, Scale::none},
    {"complex float, A scaled by (1, 0)", KEL_C_32F, KEL_C_32F, KEL_C_32F, KEL_C_32F, KEL_C_32F, KEL_C_32F, N, T, 20,
     12, 9, 0, Scale::other},
    {"complex double, scales of 1, double C", KEL_C_64F, KEL_C_64F, KEL_C_64F, KEL_R_64F, KEL_C_64F, KEL_C_64F, T, N,
     35, 17, 22, 1, Scale::one},
    {"float, no scales, large", KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, T, N, 800, 150, 60,
     0, Scale::none},
    {"float, scale vectors from 1", KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, KEL_R_32F, N, T, 45, 33,
     28, 4, Scale::vectors_from_one},
    {"double, scale vectors from 1, tiled", KEL_R_64F, KEL_R_64F, KEL_R_64F, KEL_R_64F, KEL_R_64F, KEL_R_64F, T, N,
     620, 40, 30, 0, Scale::vectors_from_one},
};

size_t element_bytes(kelDataType type)
{
    return type == KEL_R_6F_E2M3 ? 12 : type == KEL_R_32U ? 4 : realDataTypeSize(type);
}

template <typename V>
void put(Bytes& b, size_t i, V v)
{
    std::memcpy(b.data() + i * sizeof(V), &v, sizeof(V));
}

// `count` elements of `type` from `seed`, values in [-2, 2]; a complex
// element now and then has an infinite imaginary part, which a complex
// scale of (1, 0) turns into a NaN real part.
Bytes elements(kelDataType type, size_t count, uint32_t seed)
{
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> d(-2, 2);
    const size_t                          units = type == KEL_R_6F_E2M3 ? (count + 15) / 16 : count;
    Bytes                                 b(units * element_bytes(type) + 16);
    for(size_t i = 0; i < units; ++i)
    {
        const float v = d(rng), w = i % 37 == 3 ? std::numeric_limits<float>::infinity() : d(rng);
        switch(type)
        {
        case KEL_R_32F: put(b, i, v); break;
        case KEL_R_64F: put(b, i, double(v) / 3); break;
        case KEL_R_16F: put(b, i, _Float16(v)); break;
        case KEL_R_16BF: put(b, i, kel_bfloat16(v)); break;
        case KEL_R_8F_E4M3: put(b, i, zelkovate_f8(v)); break;
        case KEL_R_8I: put(b, i, static_cast<signed char>(v * 50)); break;
        case KEL_R_32U: put(b, i, uint32_t(rng())); break;
        case KEL_C_32F: put(b, i, cf(v, w)); break;
        case KEL_C_64F: put(b, i, cd(double(v) / 3, w)); break;
        default:
            for(size_t j = 0; j < element_bytes(type); ++j)
                b[i * element_bytes(type) + j] = static_cast<unsigned char>(rng());
        }
    }
    return b;
}

template <typename F>
auto on_compute_type(kelDataType tc, F&& f)
{
    switch(tc)
    {
    case KEL_R_32F: return f(float());
    case KEL_R_64F: return f(double());
    case KEL_C_32F: return f(cf());
    default: return f(cd());
    }
}

// A product's operands; the vectors hold values of the compute type.
struct Operands
{
    Bytes a, b, c, scaleA, scaleB, alphaVec;

    Operands(const Product& p, uint32_t seed)
        : a(elements(p.tiA, p.sizeA(), seed))
        , b(elements(p.tiB, p.sizeB(), seed + 1))
        , c(elements(p.to, p.sizeC(), seed + 2))
        , scaleA(elements(p.tc, size_t(p.m), seed + 3))
        , scaleB(elements(p.tc, size_t(p.n), seed + 4))
        , alphaVec(elements(p.tc, size_t(p.m), seed + 5))
    {
        if(p.scale == Scale::vectors_from_one)
            on_compute_type(p.tc, [&](auto tag) {
                put(scaleA, 0, decltype(tag)(1));
                put(scaleB, 0, decltype(tag)(1));
                return 0;
            });
    }
    // Other values in the same buffers.
    void refill(const Operands& other)
    {
        for(auto [to, from] : {std::pair{&a, &other.a}, {&b, &other.b}, {&c, &other.c}, {&scaleA, &other.scaleA},
                               {&scaleB, &other.scaleB}, {&alphaVec, &other.alphaVec}})
            std::copy(from->begin(), from->end(), to->begin());
    }
};

template <typename Tc>
struct Scalars
{
    Tc alpha = Tc(1.25), beta = Tc(-0.5), one = Tc(1), two = Tc(2), other = Tc(1.5);
};
template <>
struct Scalars<cf>
{
    cf alpha{1.25f, -0.5f}, beta{0.75f, 0.25f}, one{1, 0}, two{2, 0}, other{1, 0};
};
template <>
struct Scalars<cd>
{
    cd alpha{1.25, -0.5}, beta{0.75, 0.25}, one{1, 0}, two{2, 0}, other{1, 0};
};

// The scale pointers and flags of a product.
template <typename Tc>
struct Scaling
{
    const void* scaleA = nullptr;
    const void* scaleB = nullptr;
    const void* alphaVec = nullptr;
    bool        vectors = false, mx = false;

    Scaling(const Product& p, const Operands& o, const Scalars<Tc>& s)
    {
        switch(p.scale)
        {
        case Scale::none: break;
        case Scale::one: scaleA = scaleB = &s.one; break;
        case Scale::other: scaleA = &s.other, scaleB = &s.one; break;
        case Scale::vectors:
        case Scale::vectors_from_one: scaleA = o.scaleA.data(), scaleB = o.scaleB.data(), vectors = true; break;
        case Scale::alpha: scaleA = scaleB = &s.one, alphaVec = o.alphaVec.data(); break;
        case Scale::mx: scaleA = scaleB = &s.two, mx = true; break;
        }
    }
};

// C after the driver's product; `c` is C's buffer, which A's may share.
template <typename Tc>
void driver(const Product& p, const void* a, const void* b, void* c, const Scaling<Tc>& sc)
{
    const Scalars<Tc> s;
    cblas_gemm<Tc>(p.ta, p.tb, p.m, p.n, p.k, s.alpha, a, p.lda(), b, p.ldb(), s.beta, c, p.ldc(), sc.alphaVec,
                   sc.scaleA, sc.scaleB, Tc(p.scaleD), sc.vectors, sc.vectors, p.tiA, p.tiB, p.to, p.tc, p.tciA,
                   p.tciB, false, sc.mx, sc.mx);
}

template <typename Tc>
Bytes by_driver(const Product& p, const Operands& o)
{
    const Scalars<Tc>   s;
    const Scaling<Tc>   sc(p, o, s);
    Bytes               c = o.c;
    driver<Tc>(p, o.a.data(), o.b.data(), c.data(), sc);
    return c;
}

// The same product with every operand converted into a fresh zero-filled
// buffer, as the driver always did.
template <typename Tc>
Bytes fresh(const Product& p, const Operands& o)
{
    const Scalars<Tc>  s;
    const Scaling<Tc>  sc(p, o, s);
    customVector<Tc>   a, b, c, alphaVec, scaleA, scaleB;
    const auto         vector = [](customVector<Tc>& v, const void* src, size_t size) {
        if(src == nullptr)
            return;
        v.initialize(size);
        std::memcpy(static_cast<Tc*>(v), src, size * sizeof(Tc));
    };
    vector(alphaVec, sc.alphaVec, size_t(p.m));
    vector(scaleA, sc.scaleA, sc.vectors ? size_t(p.m) : 1);
    vector(scaleB, sc.scaleB, sc.vectors ? size_t(p.n) : 1);
    const auto input = [&](customVector<Tc>& v, const Bytes& src, kelDataType ti, kelDataType tci,
                           const customVector<Tc>& scale, const Tc* alpha, bool trans, int rows, int64_t ld,
                           size_t size) {
        v.initialize(size);
        if(realDataTypeSize(ti) > realDataTypeSize(tci))
            cast_mul_with_Tci<Tc, Tc>(v, src.data(), ti, sc.vectors, scale, alpha, trans, rows, ld, tci, size);
        else
            cast_mul<Tc, Tc>(v, src.data(), ti, sc.vectors, scale, alpha, trans, rows, ld, size, sc.mx);
    };
    input(a, o.a, p.tiA, p.tciA, scaleA, alphaVec, p.notTA(), p.m, p.lda(), p.sizeA());
    input(b, o.b, p.tiB, p.tciB, scaleB, nullptr, !p.notTB(), p.n, p.ldb(), p.sizeB());
    c.initialize(p.sizeC());
    cast_mul<Tc>(c, o.c.data(), p.to, p.sizeC());

    constexpr bool real  = !zelkovate_cblas::is_complex_v<Tc>;
    const bool     small = real && p.m <= 600 && p.n <= 600 && p.k <= 600 && p.lda() <= 600 && p.ldb() <= 600
                       && p.ldc() <= 600;
    if constexpr(real)
        if(small)
            small_gemm<Tc>(p.ta, p.tb, p.m, p.n, p.k, s.alpha, a, int(p.lda()), b, int(p.ldb()), s.beta, c,
                           int(p.ldc()));
    if(!small)
        tile_by_tile<Tc>(p.ta, p.tb, p.m, p.n, p.k, s.alpha, a, int(p.lda()), b, int(p.ldb()), s.beta, c,
                         int(p.ldc()));
    Bytes out = o.c;
    sat_cast_mul<Tc, Tc>(out.data(), p.to, c, Tc(p.scaleD), p.sizeC());
    return out;
}

Bytes by_driver(const Product& p, const Operands& o)
{
    return on_compute_type(p.tc, [&](auto tag) { return by_driver<decltype(tag)>(p, o); });
}

Bytes fresh(const Product& p, const Operands& o)
{
    return on_compute_type(p.tc, [&](auto tag) { return fresh<decltype(tag)>(p, o); });
}

// The first element whose bytes differ, as text; "" when none does.
std::string first_difference(const Product& p, const Bytes& got, const Bytes& want)
{
    const size_t bytes = element_bytes(p.to);
    for(size_t i = 0; i * bytes < p.sizeC() * bytes; ++i)
        if(std::memcmp(got.data() + i * bytes, want.data() + i * bytes, bytes) != 0)
            return std::string(p.what) + ": element " + std::to_string(i) + " is "
                   + hex_bytes(got.data() + i * bytes, bytes) + ", not " + hex_bytes(want.data() + i * bytes, bytes);
    return "";
}

// Each product of kProducts twice, the second time with other values in the
// same source buffers, and what the fresh oracle gives for each.
struct Turns
{
    std::vector<Operands> first, second;
    std::vector<Bytes>    want;

    explicit Turns(uint32_t seed)
    {
        for(const Product& p : kProducts)
        {
            first.emplace_back(p, seed);
            second.emplace_back(p, seed + 16);
        }
        // On a thread that keeps nothing yet.
        std::thread([&] {
            FdCapture quiet(2); // the type without a conversion reports itself
            for(size_t i = 0; i < first.size(); ++i)
            {
                want.push_back(fresh(kProducts[i], first[i]));
                want.push_back(fresh(kProducts[i], second[i]));
            }
        }).join();
    }
};

// The products of `turns` in order through the driver on the calling
// thread, each against the oracle; "" when all agree.
std::string products_in_turn(const Turns& turns)
{
    std::string report;
    for(size_t i = 0; i < turns.first.size(); ++i)
    {
        const Product& p = kProducts[i];
        Operands       o = turns.first[i];
        for(size_t round = 0; round < 2; ++round)
        {
            if(round > 0)
                o.refill(turns.second[i]);
            if(const std::string d = first_difference(p, by_driver(p, o), turns.want[2 * i + round]); !d.empty())
                report += d + "; ";
        }
    }
    return report;
}

std::string products_in_turn(uint32_t seed)
{
    const Turns turns(seed);
    FdCapture   quiet(2);
    return products_in_turn(turns);
}

TEST(HostUnitCblasBuffers, smoke_ReusedBuffersGiveFreshBits)
{
    release_thread_buffers();
    EXPECT_EQ(products_in_turn(100), "");
    // Again with every buffer already grown, in the reverse order of sizes.
    EXPECT_EQ(products_in_turn(200), "");
}

// Several caller threads at once, one of them in an OpenMP parallel region:
// each thread's buffers are its own.
TEST(HostUnitCblasBuffers, smoke_CallerThreadsAndRegionAtOnce)
{
    const Turns              turns(300);
    constexpr int            kThreads = 3, kMembers = 3;
    std::vector<std::string> reports(kThreads + kMembers);
    {
        FdCapture                quiet(2);
        std::vector<std::thread> threads;
        for(int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] { reports[size_t(t)] = products_in_turn(turns); });
#pragma omp parallel num_threads(kMembers)
        reports[size_t(kThreads + omp_get_thread_num())] = products_in_turn(turns);
        for(std::thread& t : threads)
            t.join();
    }
    for(size_t r = 0; r < reports.size(); ++r)
        EXPECT_EQ(reports[r], "") << (r < kThreads ? "thread " : "region member ") << r;
}

// The exit status of `child`, or nothing when it is still running after
// `limit`: it is then killed.
std::optional<int> wait_or_kill(pid_t child, Clock::duration limit)
{
    int        status = 0;
    const auto end    = Clock::now() + limit;
    while(waitpid(child, &status, WNOHANG) != child)
    {
        if(Clock::now() > end)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return status;
}

// "" when `child` ended with status 0, else what it ended with.
std::string ended_well(pid_t child)
{
    if(child < 0)
        return "could not fork";
    const std::optional<int> status = wait_or_kill(child, kHang);
    if(!status)
        return "the child hung";
    if(!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return "the child ended with status " + std::to_string(*status);
    return "";
}

// The child of a fork made while another thread multiplies keeps none of
// that thread's buffers, and its first product gives the right bits.
TEST(HostUnitCblasBuffers, smoke_ChildKeepsOnlyTheForkingThreadsBuffers)
{
    const Product     p = kProducts[1];
    const Operands    o(p, 11);
    const Bytes       want = fresh(p, o);
    std::atomic<int>  products{0};
    std::atomic<bool> stop{false};
    std::thread       other([&] {
        while(!stop)
        {
            by_driver(p, o);
            ++products;
        }
    });
    // Its first product has started the helpers it uses: no thread starts
    // at the fork.
    const auto end = Clock::now() + kHang;
    while(products < 2 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    by_driver(p, o); // the forking thread keeps buffers too
    const pid_t child = fork();
    if(child == 0)
    {
        const bool only_mine = kept_bytes() == thread_kept_bytes() && thread_kept_bytes() > 0;
        _exit(!only_mine ? 1 : first_difference(p, by_driver(p, o), want).empty() ? 0 : 2);
    }
    stop = true;
    other.join();
    ASSERT_GE(products.load(), 2);
    EXPECT_EQ(ended_well(child), "") << "1: kept another thread's buffers; 2: wrong bits";
}

// One product of n x n x n with bfloat16 inputs, converted into the calling
// thread's buffers.
void converted_product(int n)
{
    const Product p{"", KEL_R_32F, KEL_R_16BF, KEL_R_16BF, KEL_R_32F, KEL_R_32F, KEL_R_32F, N, N, n, n, n, 0,
                    Scale::one};
    by_driver(p, Operands(p, uint32_t(n)));
}

// A fork made by another thread at the moment a buffer's storage changes on
// the thread that set t_fork_at_change, once: whether it found the change's
// lock held, and the child. Where it did not, the change waits for the fork,
// so that the child gets the slot half changed. Where it did, the fork must
// also wait in its own handler until the change is over; that it does is a
// non-event, so the change waits a second for a fork that did not, then
// goes on: a slow fork can hide that fault, never fail a sound one.
thread_local bool t_fork_at_change = false;
std::thread       g_forker;
std::atomic<bool> g_checked{false}, g_forked{false};
bool              g_fork_waited = false;
pid_t             g_child       = -1;
void              fork_at_storage_change()
{
    if(!std::exchange(t_fork_at_change, false))
        return;
    g_forker = std::thread([] {
        g_fork_waited = zelkovate_cblas::buffers_control::fork_would_wait();
        g_checked     = true;
        g_checked.notify_all();
        g_child = fork();
        if(g_child == 0)
            _exit(kept_bytes() == thread_kept_bytes() ? 0 : 1);
        g_forked = true;
        g_forked.notify_all();
    });
    g_checked.wait(false);
    const auto end = Clock::now() + std::chrono::seconds(1);
    while(!g_forked && (!g_fork_waited || Clock::now() < end))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A fork never lands while a buffer's storage is half changed, whether it
// grows, shrinks after its window or is given back: the child would give
// back storage already given back.
TEST(HostUnitCblasBuffers, smoke_ForkWaitsForAStorageChange)
{
    std::vector<int> shrinks(zelkovate_cblas::kWindow, 64);
    shrinks[0] = 700; // then kWindow - 1 products that need at most half
    struct Change
    {
        const char*      name;
        std::vector<int> before; // the sizes of the products that come first
        void (*change)();
    };
    const Change changes[] = {
        {"a buffer grows", {64}, [] { converted_product(128); }},
        {"a buffer shrinks", shrinks, [] { converted_product(64); }},
        {"the buffers are given back", {64}, release_thread_buffers},
    };
    zelkovate_cblas::buffers_control::set_hook(fork_at_storage_change);
    for(const Change& c : changes)
    {
        SCOPED_TRACE(c.name);
        g_checked = g_forked = false;
        g_child              = -1;
        std::thread([&c] {
            for(const int n : c.before)
                converted_product(n);
            t_fork_at_change = true;
            c.change();
        }).join();
        const bool reached = g_forker.joinable();
        if(reached)
            g_forker.join();
        EXPECT_TRUE(reached) << "the storage never changed";
        EXPECT_TRUE(g_fork_waited) << "a fork could land in the middle of the change";
        EXPECT_EQ(ended_well(g_child), "");
    }
    zelkovate_cblas::buffers_control::set_hook(nullptr);
}

// A source that C's buffer overlaps anywhere is copied before the product
// writes C: one that starts where C does, one that ends inside C's first
// half and one that starts inside its last quarter. One thread, so that a
// product that read the source where it lies would read in a fixed order
// what it already wrote (the small-matrix product packs all of A first, so
// there only B shows it).
TEST(HostUnitCblasBuffers, smoke_SourceInsideCIsCopied)
{
    const ThreadCount one_thread(1);
    struct Where
    {
        const char* name;
        int         quarters; // the source's start from C's, in quarters of C
    };
    const Where places[] = {{"at C's start", 0}, {"ending inside C", -2}, {"inside C's later part", 3}};
    for(const Product& base : {kProducts[0], kProducts[3], kProducts[11]})
        for(const bool inA : {true, false})
            for(const Where& w : places)
            {
                Product p = base;
                p.what    = inA ? "A in C's buffer" : "B in C's buffer";
                // C's shape is that of the source it shares its buffer with.
                p.m = p.n = p.k = std::max(p.m, 8) / 2 * 2;
                // Each column of C reads all of op(B): the product would
                // read B's values that it already overwrote.
                p.ta = N, p.tb = T;
                SCOPED_TRACE(std::string(base.what) + ", " + p.what + ", " + w.name);
                // C, and the source where it starts, in one buffer with room
                // for the source on either side.
                const size_t   size = p.sizeC(), bytes = element_bytes(p.to);
                const Bytes    whole = elements(p.to, 3 * size, 7);
                const size_t   atC = size, atSource = size_t(int64_t(size) + w.quarters * int64_t(size) / 4);
                const Operands o(p, 8);
                Operands       shared = o;
                const auto     part   = [&](size_t at) {
                    return Bytes(whole.begin() + ptrdiff_t(at * bytes), whole.begin() + ptrdiff_t((at + size) * bytes));
                };
                shared.c                    = part(atC);
                (inA ? shared.a : shared.b) = part(atSource);
                const Bytes want            = fresh(p, shared);
                Bytes       buffer          = whole;
                on_compute_type(p.tc, [&](auto tag) {
                    using Tc = decltype(tag);
                    const Scalars<Tc>    s;
                    unsigned char* const source = buffer.data() + atSource * bytes;
                    driver<Tc>(p, inA ? source : o.a.data(), inA ? o.b.data() : source, buffer.data() + atC * bytes,
                               Scaling<Tc>(p, o, s));
                    return 0;
                });
                EXPECT_EQ(first_difference(p, Bytes(buffer.begin() + ptrdiff_t(atC * bytes), buffer.end()), want),
                          "");
            }
}

// A negative extent reads nothing where it lies: the sizes it gives mean
// nothing, and the buffer refuses them before C is touched.
TEST(HostUnitCblasBuffers, smoke_NegativeExtentRefusedBeforeC)
{
    const float a[4] = {1, 2, 3, 4}, one = 1;
    float       c[4] = {5, 6, 7, 8};
    for(const int which : {0, 1})
    {
        SCOPED_TRACE(which == 0 ? "n = -1" : "k = -1");
        EXPECT_THROW(cblas_gemm<float>(N, N, 2, which == 0 ? -1 : 2, which == 1 ? -1 : 2, 1.0f, a, 2, a, 2, 0.0f, c,
                                       2, nullptr, &one, &one, 1.0f, false, false, KEL_R_32F, KEL_R_32F, KEL_R_32F,
                                       KEL_R_32F, KEL_R_32F, KEL_R_32F, false, false, false),
                     std::length_error);
        EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{5, 6, 7, 8}));
    }
}

// Extents each within range whose buffer's bytes no size holds (complex
// double, 16 bytes an element) are refused before that buffer is taken or
// written, C untouched: bytes that wrapped would give a small buffer, or
// none, for the conversion to write far past.
TEST(HostUnitCblasBuffers, smoke_BytesBeyondASizeRefusedBeforeC)
{
    // (2^31 - 1)^2 elements are about 2^66 bytes; 2^60 are 2^64, which wrap
    // to none.
    constexpr int64_t kMost = std::numeric_limits<int32_t>::max(), kWraps = int64_t(1) << 30;
    struct Case
    {
        const char*       name;
        pellumOperation_t ta, tb;
        int64_t           n, k, lda, ldb, ldc;
        kelDataType       to;
    };
    const Case cases[] = {
        {"A of 2^66 bytes", N, N, 2, kMost, kMost, 2, 2, KEL_C_64F},
        {"A of 2^64 bytes", N, N, 2, kWraps, kWraps, 2, 2, KEL_C_64F},
        {"B of 2^64 bytes", T, T, 2, kWraps, 2, kWraps, 2, KEL_C_64F},
        {"C converted, of 2^64 bytes", T, T, kWraps, 2, 2, 2, kWraps, KEL_C_32F},
    };
    const cd a[4] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}}, alpha{1, 0}, beta{0.5, 0};
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes C(4 * sizeof(cd), 0x5a);
        EXPECT_THROW(cblas_gemm<cd>(c.ta, c.tb, 2, c.n, c.k, alpha, a, c.lda, a, c.ldb, beta, C.data(), c.ldc, nullptr,
                                    nullptr, nullptr, cd(1), false, false, KEL_C_64F, KEL_C_64F, c.to, KEL_C_64F,
                                    KEL_C_64F, KEL_C_64F, false, false, false),
                     std::length_error);
        EXPECT_EQ(C, Bytes(4 * sizeof(cd), 0x5a));
    }
}

// The small-matrix product packs op(A) into a kept buffer padded to whole
// vectors; the padding it computes with and drops is zeros, whatever an
// earlier product left there, so no NaN, infinity or slow denormal enters.
TEST(HostUnitCblasBuffers, smoke_PackingPaddingIsZeros)
{
    const ThreadCount one_thread(1); // the flags checked are this thread's
    const int         k = 8;
    const std::vector<float> inf(size_t(32) * k, std::numeric_limits<float>::infinity()), ones(size_t(k) * 4, 1),
        a(size_t(17) * k, 0.5f), zeros(size_t(k) * 4, 0);
    std::vector<float> c(32 * 4);
    small_gemm<float>(N, N, 32, 4, k, 1.0f, inf.data(), 32, ones.data(), k, 0.0f, c.data(), 32);
    // Padding of infinities would give inf * 0.
    std::feclearexcept(FE_ALL_EXCEPT);
    small_gemm<float>(N, N, 17, 4, k, 1.0f, a.data(), 17, zeros.data(), k, 0.0f, c.data(), 17);
    EXPECT_FALSE(std::fetestexcept(FE_INVALID)) << "the padding held what an earlier product packed";
    EXPECT_EQ(c[0], 0.0f);
}

// What the products of the sizes in `sizes` keep, on a thread of their own.
size_t kept_after(std::initializer_list<int> sizes)
{
    size_t kept = 0;
    std::thread([&] {
        for(const int n : sizes)
            converted_product(n);
        kept = thread_kept_bytes();
    }).join();
    return kept;
}

TEST(HostUnitCblasBuffers, smoke_KeptMemoryFollowsRecentProducts)
{
    const size_t small = kept_after({64}), large = kept_after({700});
    ASSERT_GT(small, size_t(0));
    ASSERT_GT(large, small);
    // A product much smaller than what is kept, kWindow times in a row,
    // gives back all but what it needs; fewer do not.
    std::vector<int> sizes(zelkovate_cblas::kWindow, 64);
    sizes.insert(sizes.begin(), 700);
    const size_t base           = kept_bytes();
    size_t       kept_one_short = 0, kept_then = 0, kept_in_all = 0;
    std::thread([&] {
        for(size_t i = 0; i < sizes.size(); ++i)
        {
            converted_product(sizes[i]);
            if(i + 2 == sizes.size())
                kept_one_short = thread_kept_bytes();
        }
        kept_then = thread_kept_bytes();
        kept_in_all = kept_bytes() - base;
    }).join();
    // The thread gave everything back as it ended.
    EXPECT_EQ(kept_bytes(), base);
    EXPECT_EQ(kept_one_short, kept_after({700, 64}));
    EXPECT_EQ(kept_then, small);
    EXPECT_EQ(kept_in_all, small);

    // Given back on request.
    const Product p = kProducts[1];
    by_driver(p, Operands(p, 3));
    const size_t before = kept_bytes(), mine = thread_kept_bytes();
    ASSERT_GT(mine, size_t(0));
    release_thread_buffers();
    EXPECT_EQ(thread_kept_bytes(), size_t(0));
    EXPECT_EQ(kept_bytes(), before - mine);
}
} // namespace
