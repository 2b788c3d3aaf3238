// The reference GEMM's thread pool on its own: the pieces below `first`
// finish before any later piece starts, every piece runs once on a slot of
// its own and is claimed by one thread however the claims interleave, a run
// wakes no slot beyond its pieces, an idle helper stays awake while its run
// lasts and for its linger after it, helpers sleep between runs and wake for
// the next, the child of a fork gets helpers of its own, whatever another
// thread of the parent was doing at the fork, and the OpenMP thread count
// caps a product's team. Forks beside OpenBLAS's turn: every child ends,
// with the right bits and OpenBLAS's count at rest; forks and products take
// the turn by turns, a waiter after one of the other kind at most; the count
// at rest is back before the turn is handed on; and a
// first use that another thread was inside at the fork holds no child up,
// nor could one: no first use on a product's path takes a function-local
// static's guard. Calls from inside a caller's OpenMP parallel region: the
// bits and the product's team of a call outside it, from every member, one
// member, a nested region and a child forked in a region, and OpenBLAS's
// team of outside where OMP_NUM_THREADS gives the region's members one
// thread.
#include "cblas_interface.hpp"
#include "cblas_test_support.hpp"
#include "cblas_fork_turn.hpp"
#include "cblas_fork_turn_control.hpp"
#include "cblas_pool.hpp"
#include "cblas_pool_control.hpp"
#include "cblas_tiles.hpp"
#include "cblas_types.hpp"
#include "labelled_rows.hpp"
#include "scoped_env.hpp"

#include <cblas.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <omp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{
using zelkovate_cblas::run_pieces;
using Clock = std::chrono::steady_clock;

// The limit of every wait below for another thread or process: long enough
// to mean a hang, many times the longest such wait seen with eight programs
// at once on two busy cores with the sanitizers on. Nothing waits it out
// unless something hangs.
constexpr auto     kHang        = std::chrono::seconds(60);
constexpr unsigned kHangSeconds = unsigned(kHang.count()); // for alarm()

// Between looks, a wait sleeps, or only yields where what it waits for must
// be seen at once (a race it sets up).
enum class Pace
{
    sleep,
    spin
};

// Waits until done() holds or `limit` has passed; returns done().
template <typename Done>
bool wait_for(Done done, Clock::duration limit, Pace pace = Pace::sleep)
{
    const auto end = Clock::now() + limit;
    while(!done() && Clock::now() < end)
    {
        if(pace == Pace::spin)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return done();
}

// The kernel's state of one of this process's threads: 'S' while it sleeps.
char thread_state(pid_t tid)
{
    std::FILE* stat = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
    if(stat == nullptr)
        return '?';
    char text[512];
    const size_t got = std::fread(text, 1, sizeof(text) - 1, stat);
    std::fclose(stat);
    text[got] = 0;
    // after the name in parentheses, which may hold blanks and parentheses
    const char* name_end = std::strrchr(text, ')');
    return name_end != nullptr && name_end[1] == ' ' ? name_end[2] : '?';
}

// The pool's hook for a scope.
class PoolHook
{
public:
    explicit PoolHook(zelkovate_cblas::pool_control::Hook hook)
    {
        zelkovate_cblas::pool_control::set_hook(hook);
    }
    ~PoolHook()
    {
        zelkovate_cblas::pool_control::set_hook(nullptr);
    }
    PoolHook(const PoolHook&)            = delete;
    PoolHook& operator=(const PoolHook&) = delete;
};

struct PieceCase
{
    const char* what;
    int         team, pieces, first;
};

const PieceCase kPieceCases[] = {
    {"eight threads, eight pieces first", 8, 64, 8},
    {"three threads, one piece first", 3, 30, 1},
    {"four threads, all but the last piece first", 4, 12, 11},
    {"four threads, nothing first", 4, 24, 0},
};

TEST(HostUnitCblasThreads, smoke_PiecesFromFirstWaitForThoseBelow)
{
    for(const PieceCase& c : kPieceCases)
        for(int run = 0; run < 3; ++run)
        {
            SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(run));
            std::unique_ptr<std::atomic<int>[]>  runs(new std::atomic<int>[size_t(c.pieces)]());
            std::unique_ptr<std::atomic<bool>[]> finished(new std::atomic<bool>[size_t(c.pieces)]());
            std::unique_ptr<std::atomic<bool>[]> in_use(new std::atomic<bool>[size_t(c.team)]());
            std::atomic<int> early{0}, bad_slot{0}, shared_slot{0};
            run_pieces(c.team, c.pieces, c.first, [&](int piece, int slot) {
                if(slot < 0 || slot >= c.team)
                {
                    ++bad_slot;
                    return;
                }
                if(in_use[slot].exchange(true))
                    ++shared_slot;
                if(piece < c.first)
                {
                    // long enough for the other threads to come looking for work
                    std::this_thread::sleep_for(std::chrono::milliseconds(1 + piece % 3));
                }
                else
                {
                    for(int p = 0; p < c.first; ++p)
                        if(!finished[p].load(std::memory_order_acquire))
                            ++early;
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                ++runs[piece];
                finished[piece].store(true, std::memory_order_release);
                in_use[slot].store(false);
            });
            EXPECT_EQ(early.load(), 0) << "pieces from first began before those below had finished";
            EXPECT_EQ(bad_slot.load(), 0);
            EXPECT_EQ(shared_slot.load(), 0) << "two threads ran on one slot at once";
            for(int p = 0; p < c.pieces; ++p)
                EXPECT_EQ(runs[p].load(), 1) << "piece " << p;
        }
}

// Refused before any piece runs, even where one thread could run them all:
// a team's run word has room for kMaxPieces.
TEST(HostUnitCblasThreads, smoke_TooManyPiecesRefused)
{
    int calls = 0;
    EXPECT_THROW(run_pieces(1, zelkovate_cblas::kMaxPieces + 1, 0, [&](int, int) { ++calls; }), std::invalid_argument);
    EXPECT_EQ(calls, 0);
}

// The slots that the runs of one case below woke beyond their pieces.
std::atomic<int> g_run_pieces{0}, g_woken_beyond{0};

// A run of fewer pieces than its team wakes no thread beyond the pieces: one
// woken for nothing would race the caller for a piece, and the caller then
// sleeps until it is done. Slots run from 0, so every piece's slot, and every
// slot woken, is below the piece count. The wakes are seen as they are made:
// on two processors the caller claims the one piece before a helper woken
// for nothing can, and no piece shows it.
TEST(HostUnitCblasThreads, smoke_NoThreadWokenBeyondThePieces)
{
    using zelkovate_cblas::pool_control::Event;
    const int      team = std::max(2, omp_get_num_procs());
    const PoolHook hook([](Event event, int slot, int) {
        if(event == Event::wakes && slot >= g_run_pieces.load())
            ++g_woken_beyond;
    });
    for(const int pieces : {1, 2})
        for(int run = 0; run < 100; ++run)
        {
            std::atomic<int> beyond{0};
            g_run_pieces   = pieces;
            g_woken_beyond = 0;
            run_pieces(team, pieces, 0, [&](int, int slot) {
                if(slot >= pieces)
                    ++beyond;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            });
            ASSERT_EQ(beyond.load(), 0) << pieces << " pieces, run " << run << ": a piece ran beyond the pieces' slots";
            ASSERT_EQ(g_woken_beyond.load(), 0)
                << pieces << " pieces, run " << run << ": a slot beyond the pieces was woken";
        }
}

// Each piece is claimed by one thread however the claims interleave. A
// helper is held between reading the next piece and claiming it until the
// caller has claimed and run that piece; let go, it must find the piece
// taken. The caller's first piece waits until the helper has read one, and
// the piece the helper is held at waits until the helper has moved on (to a
// later piece, or into one it claimed), so the interleaving is the same on
// any number of processors and a later piece is always left to move on to.
namespace claims
{
using zelkovate_cblas::pool_control::Event;

constexpr int kPieces = 4;

struct Race
{
    std::atomic<int>  held{-1}; // the piece the helper read first
    std::atomic<bool> moved_on{false};
    std::atomic<bool> caller_ran[kPieces]{};
    std::atomic<int>  runs[kPieces]{};
};
std::atomic<Race*> g_race{nullptr};
std::atomic<int>   g_in_hook{0}; // counted before g_race is read

void hook(Event event, int slot, int piece)
{
    ++g_in_hook;
    Race* const race = g_race.load();
    if(race != nullptr && event == Event::claiming && slot != 0)
    {
        int none = -1;
        if(race->held.compare_exchange_strong(none, piece))
            wait_for([&] { return race->caller_ran[piece].load(); }, kHang);
        else
            race->moved_on = true;
    }
    --g_in_hook;
}

// What went wrong in one run; "" when every piece ran once.
std::string one_run()
{
    Race             race;
    std::atomic<int> lost{0};
    g_race = &race;
    run_pieces(2, kPieces, kPieces, [&](int piece, int slot) {
        ++race.runs[piece];
        if(slot != 0)
        {
            race.moved_on = true;
            return;
        }
        race.caller_ran[piece] = true;
        if(!wait_for([&] { return race.held.load() >= 0; }, kHang))
            ++lost;
        else if(race.held.load() == piece && !wait_for([&] { return race.moved_on.load(); }, kHang))
            ++lost;
    });
    // A helper may still be in the hook, having read a piece that the
    // caller claimed and ran to the end of the run.
    g_race = nullptr;
    if(!wait_for([] { return g_in_hook.load() == 0; }, kHang))
        return "the helper stayed in the hook; ";
    std::string report = lost != 0 ? "the helper never read a piece, or never moved on; " : "";
    for(int piece = 0; piece < kPieces; ++piece)
        if(race.runs[piece] != 1)
            report += "piece " + std::to_string(piece) + " ran " + std::to_string(race.runs[piece].load())
                      + " times; ";
    if(!report.empty())
        report = "the helper read piece " + std::to_string(race.held.load()) + " first: " + report;
    return report;
}
} // namespace claims

TEST(HostUnitCblasThreads, smoke_EachPieceClaimedOnce)
{
    if(omp_get_num_procs() < 2)
        GTEST_SKIP() << "one processor: the pool starts no helpers";
    const PoolHook hook(claims::hook);
    for(int run = 0; run < 10; ++run)
    {
        const std::string report = claims::one_run();
        ASSERT_EQ(report, "") << "run " << run;
    }
}

// The thread of each slot when `team` pieces ran on `team` threads, else
// nothing: each piece waits until all have started, which only that many
// threads at once can bring about. A caller left alone runs them one after
// another, each after its wait gave up. Every helper of the team has then
// started and run a piece.
std::optional<std::vector<pid_t>> threads_of_a_run(int team)
{
    std::atomic<int>                       started{0};
    std::unique_ptr<std::atomic<pid_t>[]> threads(new std::atomic<pid_t>[size_t(team)]());
    run_pieces(team, team, 0, [&](int, int slot) {
        ++started;
        wait_for([&] { return started.load() == team; }, kHang);
        threads[slot] = gettid();
    });
    std::vector<pid_t> slots(threads.get(), threads.get() + team);
    if(std::count(slots.begin(), slots.end(), 0) != 0)
        return std::nullopt;
    return slots;
}

bool pieces_ran_on_threads(int team)
{
    return threads_of_a_run(team).has_value();
}

enum class AtFork
{
    nothing,
    run,      // another thread's run of pieces is in progress
    blas_turn // another thread holds OpenBLAS's thread count
};

// The team of the other thread's run: more threads than the child needs.
constexpr int kOtherTeam = 4;

// The wait status of `child` once it has ended, or nothing when it is still
// running after `limit`: it is then killed, with the process group it leads
// if it leads one.
std::optional<int> wait_or_kill(pid_t child, Clock::duration limit)
{
    int  status = 0;
    bool ended  = false;
    wait_for([&] { return ended = ended || waitpid(child, &status, WNOHANG) == child; }, limit);
    if(ended)
        return status;
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return std::nullopt;
}

// What went wrong with a child forked as `at_fork` says; "" when it got a
// helper and OpenBLAS's turn.
std::string child_report(AtFork at_fork)
{
    std::atomic<bool> started{false}, release{false}, held{true};
    std::thread       other;
    if(at_fork == AtFork::run)
        other = std::thread([&] {
            run_pieces(kOtherTeam, kOtherTeam, 0, [&](int, int) {
                started = true;
                if(!wait_for([&] { return release.load(); }, kHang))
                    held = false;
            });
        });
    // Held until the fork waits for it, so that the fork surely does.
    if(at_fork == AtFork::blas_turn)
        other = std::thread([&] {
            const zelkovate_cblas::BlasTurn turn;
            started = true;
            if(!wait_for([] { return zelkovate_cblas::turn_lines().forks != 0; }, kHang))
                held = false;
        });
    if(other.joinable() && !wait_for([&] { return started.load(); }, kHang))
    {
        release = true;
        other.join();
        return "the other thread never began";
    }

    const pid_t child = fork();
    if(child == 0)
    {
        {
            const zelkovate_cblas::BlasTurn turn;
        }
        _exit(pieces_ran_on_threads(2) ? 0 : 1);
    }
    release = true;
    if(other.joinable())
        other.join();
    if(child < 0)
        return "could not fork";

    std::string report = held ? "" : "the other thread gave up before the fork; ";
    if(const std::optional<int> status = wait_or_kill(child, kHang); !status)
        report += "the child hung";
    else if(!WIFEXITED(*status) || WEXITSTATUS(*status) > 1)
        report += "the child ended with status " + std::to_string(*status);
    else if(WEXITSTATUS(*status) == 1)
        report += "the child ran its pieces on one thread";
    return report;
}

TEST(HostUnitCblasThreads, smoke_ChildOfForkGetsHelpers)
{
    if(omp_get_num_procs() < 2)
        GTEST_SKIP() << "one processor: the pool starts no helpers";
    // The parent's helpers exist, so that the child has some to lose, and
    // have all started: no thread is starting at a fork, where it could hold
    // a lock of the sanitizers' that the child's new threads need.
    ASSERT_TRUE(pieces_ran_on_threads(std::min(kOtherTeam, omp_get_num_procs())));
    const struct
    {
        const char* what;
        AtFork      at_fork;
    } cases[] = {
        {"fork from an idle pool", AtFork::nothing},
        {"fork while another thread runs pieces", AtFork::run},
        {"fork while another thread holds OpenBLAS's turn", AtFork::blas_turn},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(child_report(c.at_fork), "");
    }
}

// Helpers asleep between runs and woken for the next, as a long-lived
// process's products need: once a run has ended, each of its helpers is
// found asleep in the kernel (one that only spun would hold a processor for
// good), and each later run gets every one of them back, the same threads on
// the same slots.
TEST(HostUnitCblasThreads, smoke_HelpersSleepBetweenRunsAndWakeForTheNext)
{
    if(omp_get_num_procs() < 2)
        GTEST_SKIP() << "one processor: the pool starts no helpers";
    const int                               team  = std::min(kOtherTeam, omp_get_num_procs());
    const std::optional<std::vector<pid_t>> first = threads_of_a_run(team);
    ASSERT_TRUE(first.has_value()) << "the first run did not get its team of " << team;
    const std::vector<pid_t> helpers(first->begin() + 1, first->end());
    for(int run = 1; run <= 3; ++run)
    {
        SCOPED_TRACE("before run " + std::to_string(run) + " after the first");
        ASSERT_TRUE(wait_for(
            [&] {
                return std::all_of(helpers.begin(), helpers.end(), [](pid_t tid) { return thread_state(tid) == 'S'; });
            },
            kHang))
            << "a helper did not go to sleep once the run had ended";
        const std::optional<std::vector<pid_t>> later = threads_of_a_run(team);
        ASSERT_TRUE(later.has_value()) << "the run did not get its sleeping helpers back";
        EXPECT_TRUE(std::equal(helpers.begin(), helpers.end(), later->begin() + 1)) << "other threads ran the slots";
    }
}

// An idle helper stays awake while its run lasts and for the linger after
// it, then sleeps: seen through the pool's hook, where a helper says that it
// has no piece of its run left and that it is about to sleep in the kernel.
// Only slot 1's helper is counted: the runs below wake it alone, and others
// woken for nothing may go back to sleep at any time. While a test watches,
// the sleeps that come after the helper ran out of pieces are counted apart:
// a sleep from before the run, of a helper still lingering after an earlier
// one, comes before.
namespace awake
{
using zelkovate_cblas::pool_control::Event;

std::atomic<bool> g_watching{false}, g_idled{false};
std::atomic<int>  g_sleeps{0}, g_slept_idle{0};

void hook(Event event, int slot, int)
{
    if(slot != 1)
        return;
    if(event == Event::idles && g_watching)
        g_idled = true;
    else if(event == Event::sleeps)
    {
        ++g_sleeps;
        if(g_watching && g_idled)
            ++g_slept_idle;
    }
}

void watch()
{
    g_idled      = false;
    g_slept_idle = 0;
    g_watching   = true;
}

// The sleeps since the helper ran out of pieces; the watch ends.
int stop_watching()
{
    const int slept = g_slept_idle.load();
    g_watching      = false;
    return slept;
}

// The helpers' linger for a scope; the pool's own once it ends.
class Linger
{
public:
    explicit Linger(std::chrono::nanoseconds linger)
    {
        zelkovate_cblas::pool_control::set_linger(linger);
    }
    ~Linger()
    {
        zelkovate_cblas::pool_control::set_linger(zelkovate_cblas::kHelperLinger);
    }
    Linger(const Linger&)            = delete;
    Linger& operator=(const Linger&) = delete;
};

// How long a helper that sleeps too soon has to show it. A sound helper
// never sleeps in that time, however long it is; a faulty one sleeps within
// microseconds of its spin, and escapes only if it gets no processor for
// this long.
constexpr auto kShowing = std::chrono::milliseconds(50);

// A run of two pieces, each begun once both have started, so that one is
// the caller's and one slot 1's helper's; on_caller() runs in the caller's
// piece after that. Slot 1's thread, or 0 when the caller ran both.
template <typename F>
pid_t run_of_two(F on_caller)
{
    std::atomic<int>   started{0};
    std::atomic<pid_t> helper{0};
    run_pieces(2, 2, 0, [&](int, int slot) {
        ++started;
        wait_for([&] { return started.load() == 2; }, kHang);
        if(slot == 0)
            on_caller();
        else
            helper = gettid();
    });
    return helper;
}
} // namespace awake

// A helper out of pieces stays awake while the caller's piece keeps its run
// going, with no linger after runs; once the run has ended it sleeps.
TEST(HostUnitCblasThreads, smoke_IdleHelperAwakeWhileItsRunLasts)
{
    if(omp_get_num_procs() < 2)
        GTEST_SKIP() << "one processor: the pool starts no helpers";
    const awake::Linger none(std::chrono::nanoseconds(0));
    const PoolHook      hook(awake::hook);
    int                 slept = -1, sleeps = 0;
    awake::watch();
    const pid_t helper = awake::run_of_two([&] {
        if(!wait_for([] { return awake::g_idled.load(); }, kHang))
            return;
        std::this_thread::sleep_for(awake::kShowing);
        sleeps = awake::g_sleeps.load();
        slept  = awake::stop_watching();
    });
    awake::stop_watching();
    ASSERT_NE(helper, 0) << "the run did not get its helper";
    ASSERT_NE(slept, -1) << "the helper never ran out of pieces while the run lasted";
    ASSERT_EQ(slept, 0) << "the helper slept while its run lasted";
    EXPECT_TRUE(wait_for([&] { return awake::g_sleeps.load() > sleeps; }, kHang))
        << "the helper did not sleep once its run had ended";
}

// A helper stays awake for the linger after its run: the next run, made
// while it lingers, finds it awake on the same slot. The linger is set long
// for the test and back to the pool's own before the second run ends, so
// that the helper sleeps as ever after it.
TEST(HostUnitCblasThreads, smoke_IdleHelperAwakeForTheNextRunWithinItsLinger)
{
    if(omp_get_num_procs() < 2)
        GTEST_SKIP() << "one processor: the pool starts no helpers";
    const awake::Linger long_linger(kHang);
    const PoolHook      hook(awake::hook);
    awake::watch();
    const pid_t first = awake::run_of_two([] {});
    const bool  idled = wait_for([] { return awake::g_idled.load(); }, kHang);
    std::this_thread::sleep_for(awake::kShowing);
    const int   slept  = awake::stop_watching();
    const pid_t second = awake::run_of_two(
        [] { zelkovate_cblas::pool_control::set_linger(zelkovate_cblas::kHelperLinger); });
    ASSERT_NE(first, 0) << "the first run did not get its helper";
    ASSERT_TRUE(idled) << "the helper never ran out of pieces";
    EXPECT_EQ(slept, 0) << "the helper slept between two runs within its linger";
    EXPECT_EQ(second, first) << "another thread ran slot 1";
}

// Threads of this process, as the kernel lists them.
int process_threads()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return int(std::distance(begin(tasks), end(tasks)));
}

// The threads one product of n^3 floats runs on in a process that has run
// none before: the caller and the helpers the pool starts for it, which
// stay.
int threads_of_a_product(int n)
{
    const std::vector<float> a(size_t(n) * n, 1.0f), b(a);
    std::vector<float>       c(a.size());
    const int                before = process_threads();
    small_gemm<float>(PELLUM_OP_N, PELLUM_OP_N, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    return 1 + process_threads() - before;
}

// The OpenMP thread count caps the team of a product with work for many
// more threads: set by omp_set_num_threads, and read from OMP_NUM_THREADS by
// a fresh process as its runtime starts. Counted in threads, not time.
TEST(HostUnitCblasThreads, smoke_OpenMpThreadCountCapsTheTeam)
{
    constexpr int n     = 256; // work for 32 threads of float
    const int     procs = std::max(1, omp_get_num_procs());
    const int     saved = omp_get_max_threads();
    for(const int cap : {1, 2, 3})
    {
        omp_set_num_threads(cap);
        EXPECT_EQ(zelkovate_cblas::small_gemm_team<float>(n, n, n), std::min(cap, procs))
            << "omp_set_num_threads(" << cap << ")";
    }
    omp_set_num_threads(saved);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ScopedEnv two("OMP_NUM_THREADS", "2");
    EXPECT_EXIT(std::_Exit(threads_of_a_product(n)), testing::ExitedWithCode(std::min(2, procs)), "")
        << "the exit status is the number of threads that the product ran on under OMP_NUM_THREADS=2";
}

// ---------------------------------------------------------------------------
// Forks beside OpenBLAS's turn

// OpenBLAS's count while no BlasTurn holds the turn: more than one, so
// that each BlasTurn changes it (OMP_NUM_THREADS=1, as ctest runs the
// cases, starts OpenBLAS with one).
constexpr int kRestingBlasThreads = 2;

constexpr int kOrder = 8;

template <typename T>
std::vector<T> operand(int seed)
{
    std::vector<T> v(size_t(kOrder) * kOrder);
    for(size_t i = 0; i < v.size(); ++i)
        v[i] = T(float(int((i * 7 + size_t(seed)) % 13) - 6) * 0.375f);
    return v;
}

// A product through small_gemm, and one through cblas_gemm's OpenBLAS path
// (complex compute, under a BlasTurn of its own).
std::vector<float> small_product()
{
    const std::vector<float> A = operand<float>(1), B = operand<float>(2);
    std::vector<float>       C = operand<float>(3);
    small_gemm<float>(PELLUM_OP_N, PELLUM_OP_T, kOrder, kOrder, kOrder, 1.5f, A.data(), kOrder, B.data(), kOrder,
                      0.5f, C.data(), kOrder);
    return C;
}

std::vector<std::complex<double>> blas_product()
{
    using Z                = std::complex<double>;
    const std::vector<Z> A = operand<Z>(4), B = operand<Z>(5);
    std::vector<Z>       C = operand<Z>(6);
    cblas_gemm<Z>(PELLUM_OP_N, PELLUM_OP_C, kOrder, kOrder, kOrder, Z(1.5, -0.5), A.data(), kOrder, B.data(), kOrder,
                  Z(0.5, 0.25), C.data(), kOrder, nullptr, nullptr, nullptr, Z(1), false, false, KEL_C_64F, KEL_C_64F,
                  KEL_C_64F, KEL_C_64F, KEL_C_64F, KEL_C_64F, false, false, false);
    return C;
}

// A product on the OpenBLAS path of six tiles with work for two threads,
// which the pool shares among them where the OpenMP count allows two: its
// tiles alone, on operands made once. Beside forks, a thread inside the
// sanitizers' allocator can leave a child waiting for that allocator's lock
// for good (seen with GCC 12's ASan, whose allocator takes no part in a
// fork), a fault that is not the product's; so neither the threads that
// multiply beside forks nor the children allocate buffers of this size.
class TiledProduct
{
public:
    using Z = std::complex<double>;

    // C once more from its first values: the product's result.
    const std::vector<Z>& operator()()
    {
        std::copy(m_C0.begin(), m_C0.end(), m_C.begin());
        zelkovate_cblas::tiled_gemm<Z>(PELLUM_OP_N, PELLUM_OP_N, m, n, k, Z(0.5, 1.5), m_A.data(), m, m_B.data(), k,
                                       Z(-0.5, 0.25), m_C.data(), m);
        return m_C;
    }

private:
    static constexpr int m = 300, n = 300, k = 120;

    static std::vector<Z> values(size_t count)
    {
        std::vector<Z> v(count);
        for(size_t i = 0; i < v.size(); ++i)
            v[i] = Z(double(int(i % 19) - 9) * 0.3, double(int(i % 7) - 3) * 0.7);
        return v;
    }

    std::vector<Z> m_A = values(size_t(m) * k), m_B = values(size_t(k) * n), m_C0 = values(size_t(m) * n), m_C = m_C0;
};

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The products as one thread computes them, before any fork; the tiled one's
// operands for the children.
struct Expected
{
    std::vector<float>                small = small_product();
    std::vector<std::complex<double>> blas  = blas_product();
    mutable TiledProduct              tiled_product;
    std::vector<std::complex<double>> tiled = tiled_product();
};

// A child's verdict, as its exit status.
enum Verdict
{
    kRight,
    kWrongBits,
    kCountNotAtRest // OpenBLAS's count, before or after the child's products
};

Verdict products_in_child(const Expected& expected)
{
    if(openblas_get_num_threads() != kRestingBlasThreads)
        return kCountNotAtRest;
    const bool right = same_bits(small_product(), expected.small) && same_bits(blas_product(), expected.blas)
                       && same_bits(expected.tiled_product(), expected.tiled);
    if(openblas_get_num_threads() != kRestingBlasThreads)
        return kCountNotAtRest;
    return right ? kRight : kWrongBits;
}

// Waits for every child, all within one limit, and says how many of them
// hung (and were killed), computed wrong bits or found OpenBLAS's count
// changed; "" when all is well.
std::string verdicts(const std::vector<pid_t>& children, int forks)
{
    const auto deadline = Clock::now() + kHang;
    int        hung = 0, wrong = 0, count = 0, other = 0;
    for(const pid_t child : children)
    {
        const std::optional<int> status = wait_or_kill(child, std::max(deadline - Clock::now(), Clock::duration(0)));
        if(!status)
            ++hung;
        else if(WIFEXITED(*status) && WEXITSTATUS(*status) == kWrongBits)
            ++wrong;
        else if(WIFEXITED(*status) && WEXITSTATUS(*status) == kCountNotAtRest)
            ++count;
        else if(!WIFEXITED(*status) || WEXITSTATUS(*status) != kRight)
            ++other;
    }
    std::string report;
    const auto  say = [&](int n, const char* what) {
        if(n != 0)
            report += std::to_string(n) + " of " + std::to_string(forks) + " children " + what + "; ";
    };
    say(forks - int(children.size()), "could not be forked");
    say(hung, "hung and were killed");
    say(wrong, "computed wrong bits");
    say(count, "found OpenBLAS's count changed");
    say(other, "ended otherwise");
    return report;
}

// The limit of one scenario below, which waits for other threads and
// children within kHang each.
constexpr auto kScenarioHang = 3 * kHang;

// Runs `scenario` in a process of its own, the leader of its own process
// group, and returns its report: whatever it does to OpenBLAS stays there,
// and when it hangs it is killed with its children.
template <typename Scenario>
std::string in_own_process(const Scenario& scenario)
{
    int out[2];
    if(pipe(out) != 0)
        return "no pipe";
    const pid_t pid = fork();
    if(pid == 0)
    {
        setpgid(0, 0);
        close(out[0]);
        openblas_set_num_threads(kRestingBlasThreads);
        omp_set_num_threads(2); // a team for the tiled product, also in the children

        const std::string report = scenario();
        _exit(write(out[1], report.data(), report.size()) == ssize_t(report.size()) ? 0 : 1);
    }
    close(out[1]);
    if(pid > 0)
        setpgid(pid, pid);
    const std::optional<int> status = pid > 0 ? wait_or_kill(pid, kScenarioHang) : std::nullopt;
    std::string              report;
    char                     text[256];
    for(ssize_t got; (got = read(out[0], text, sizeof(text))) > 0;)
        report.append(text, size_t(got));
    close(out[0]);
    if(pid < 0)
        return "could not fork";
    if(!status)
        return "the scenario hung and was killed; " + report;
    if(const int code = *status; !WIFEXITED(code) || WEXITSTATUS(code) != 0)
        return "the scenario ended with status " + std::to_string(code) + "; " + report;
    return report;
}

// A thread that calls f() over and over until the object ends.
class Repeating
{
public:
    template <typename F>
    explicit Repeating(F f)
        : m_thread([this, f]() mutable {
            while(!m_stop.load())
                f();
        })
    {
    }
    ~Repeating()
    {
        m_stop = true;
        m_thread.join();
    }
    Repeating(const Repeating&)            = delete;
    Repeating& operator=(const Repeating&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread       m_thread;
};

// Forks a child that ends with status verdict(), and adds it to `children`.
template <typename Verdict>
void fork_child(std::vector<pid_t>& children, const Verdict& verdict)
{
    const pid_t child = fork();
    if(child == 0)
        _exit(verdict());
    if(child > 0)
        children.push_back(child);
}

// Fork after fork, each as another thread starts a product on the OpenBLAS
// path: that thread is then changing OpenBLAS's count, which after a fork
// restarts OpenBLAS's threads under a lock of OpenBLAS's own.
std::string fork_as_another_thread_starts_a_blas_product(int forks)
{
    const Expected    expected;
    std::atomic<int>  go{0}, started{0};
    std::atomic<bool> gave_up{false};
    std::thread       other([&] {
        for(int fork_number = 1; fork_number <= forks; ++fork_number)
        {
            if(!wait_for([&] { return gave_up || go >= fork_number; }, kHang, Pace::spin) || gave_up)
                return;
            started = fork_number;
            blas_product();
        }
    });
    std::vector<pid_t> children;
    for(int fork_number = 1; fork_number <= forks && !gave_up; ++fork_number)
    {
        go = fork_number;
        if(!wait_for([&] { return started >= fork_number; }, kHang, Pace::spin))
            gave_up = true;
        else
            fork_child(children, [&] { return products_in_child(expected); });
    }
    other.join();
    if(started != forks)
        gave_up = true;
    return verdicts(children, forks)
           + (gave_up ? "the forks and the other thread's products gave up on each other; " : "");
}

// Forks while two other threads multiply in a loop, one on each path.
std::string fork_while_other_threads_multiply(int forks)
{
    const Expected     expected;
    std::vector<pid_t> children;
    {
        const Repeating small(small_product), blas(blas_product), tiled([product = TiledProduct()]() mutable {
            product();
        });
        for(int f = 0; f < forks; ++f)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            fork_child(children, [&] { return products_in_child(expected); });
        }
    }
    return verdicts(children, forks);
}

// Forks by a thread that holds a BlasTurn, while another thread waits for
// turns: the child ends the object, which restores the count, and then
// multiplies.
std::string fork_holding_the_turn(int forks)
{
    const Expected     expected;
    std::vector<pid_t> children;
    {
        const Repeating blas(blas_product);
        for(int f = 0; f < forks; ++f)
        {
            std::optional<zelkovate_cblas::BlasTurn> turn(std::in_place);
            fork_child(children, [&] {
                const bool changed = openblas_get_num_threads() == 1;
                turn.reset();
                return changed ? products_in_child(expected) : kCountNotAtRest;
            });
        }
    }
    std::string report = verdicts(children, forks);
    if(openblas_get_num_threads() != kRestingBlasThreads)
        report += "the parent's count was not restored; ";
    return report;
}

TEST(HostUnitCblasThreads, smoke_ChildOfForkEndsBesideOpenBlasTurns)
{
    const struct
    {
        const char* what;
        std::string (*scenario)(int forks);
        int forks;
    } cases[] = {
        {"fork as another thread starts a product on the OpenBLAS path", fork_as_another_thread_starts_a_blas_product,
         24},
        {"fork while other threads multiply on both paths", fork_while_other_threads_multiply, 30},
        {"fork by a thread that holds a BlasTurn", fork_holding_the_turn, 5},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(in_own_process([&] { return c.scenario(c.forks); }), "");
    }
}

// ---------------------------------------------------------------------------
// Threads stopped by a signal

// The program's own code, from the start of its first segment to the end of
// its text (the linker's symbols): its objects and the static libraries
// linked into it, and none of the shared libraries (the C and C++ runtimes,
// the sanitizers', OpenMP's, OpenBLAS).
extern "C" const char __executable_start[], etext[];

// The C++ runtime's guard functions (the program wraps the first).
extern "C" int  __real___cxa_guard_acquire(int64_t* guard);
extern "C" void __cxa_guard_release(int64_t* guard) noexcept;

struct CodeRange
{
    uintptr_t begin = 0, end = 0;
};

// The code of the function at `function`, by its dynamic symbol's size;
// empty when the loader does not know it.
CodeRange code_of(const void* function)
{
    Dl_info info;
    void*   symbol = nullptr;
    if(dladdr1(function, &info, &symbol, RTLD_DL_SYMENT) == 0 || symbol == nullptr || info.dli_saddr == nullptr)
        return {};
    const uintptr_t begin = uintptr_t(info.dli_saddr);
    return {begin, begin + static_cast<const ElfW(Sym)*>(symbol)->st_size};
}

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kKnowsWhereStopped = true;
#else
constexpr bool kKnowsWhereStopped = false;
#endif

// The instruction that the thread whose context this is was stopped at.
uintptr_t stopped_at([[maybe_unused]] const void* context)
{
#if defined(__x86_64__)
    return uintptr_t(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return uintptr_t(static_cast<const ucontext_t*>(context)->uc_mcontext.pc);
#else
    return 0; // never in the program's own code
#endif
}

enum Answer : int
{
    kNoAnswer,
    kParked,
    kDeclined, // it was outside the program's own code, and went on
    kResumed
};

std::atomic<int>  g_answer{kNoAnswer};
std::atomic<bool> g_resume{false}, g_own_code_only{false};
CodeRange         g_guard_code[2]; // set before any signal is sent

bool in_own_code(uintptr_t at)
{
    if(at >= uintptr_t(__executable_start) && at < uintptr_t(etext))
        return true;
    for(const CodeRange& range : g_guard_code)
        if(at >= range.begin && at < range.end)
            return true;
    return false;
}

void park(int, siginfo_t*, void* context)
{
    if(g_own_code_only && !in_own_code(stopped_at(context)))
    {
        g_answer = kDeclined;
        return;
    }
    g_answer = kParked;
    // asleep, so as to leave the processors to the threads that run
    while(!g_resume)
    {
        const timespec nap = {0, 100'000};
        nanosleep(&nap, nullptr);
    }
    g_answer = kResumed;
}

// Stops threads, one at a time, in the handler of SIGUSR1, anywhere or only
// in the program's own code and the C++ runtime's guard functions. There a
// thread holds no lock of a library's (the allocator's, say) that a fork, or
// another thread that a fork waits for, could need: library code holds its
// locks while it runs and gives them back before it returns, and the guard
// functions hold nothing but the guard. A lock that the program's own code
// holds across its own instructions, a function-local static's guard while
// its initialiser runs, stays held.
class Parking
{
public:
    enum Where
    {
        anywhere,
        own_code
    };

    explicit Parking(Where where)
    {
        g_own_code_only = where == own_code;
        g_guard_code[0] = code_of(reinterpret_cast<const void*>(&__real___cxa_guard_acquire));
        g_guard_code[1] = code_of(reinterpret_cast<const void*>(&__cxa_guard_release));
        struct sigaction action = {};
        action.sa_sigaction     = park;
        action.sa_flags         = SA_SIGINFO | SA_RESTART;
        sigaction(SIGUSR1, &action, &m_old);
    }
    ~Parking()
    {
        sigaction(SIGUSR1, &m_old, nullptr);
    }
    Parking(const Parking&)            = delete;
    Parking& operator=(const Parking&) = delete;

    // kParked, kDeclined, or kNoAnswer when the thread did not take the
    // signal in time.
    static Answer stop(pthread_t thread)
    {
        g_resume = false;
        g_answer = kNoAnswer;
        pthread_kill(thread, SIGUSR1);
        wait_for([] { return g_answer != kNoAnswer; }, kHang);
        return Answer(g_answer.load());
    }

    // False when the parked thread did not leave the handler in time.
    static bool resume()
    {
        g_resume = true;
        return wait_for([] { return g_answer == kResumed; }, kHang);
    }

private:
    struct sigaction m_old = {};
};

// ---------------------------------------------------------------------------
// Forks and products by turns

namespace turns
{
using zelkovate_cblas::turn_lines;

// Products made so far, each counted while it holds its turn. A fork's child
// ends with the count it was forked with: the order of forks and products
// shows in the children, with no clock read.
std::atomic<int> g_products{0};

enum class Kind
{
    product,
    fork
};

// One product, or one fork whose child is kept.
void take_turn(Kind kind, std::vector<pid_t>& children)
{
    if(kind == Kind::product)
    {
        const zelkovate_cblas::BlasTurn turn;
        ++g_products;
        return;
    }
    const pid_t child = fork();
    if(child == 0)
        _exit(g_products.load());
    children.push_back(child); // -1 when it could not fork: the verdict says so
}

// A thread that takes `calls` turns of one kind, one after another.
class Caller
{
public:
    Caller(Kind kind, int calls)
        : m_thread([this, kind, calls] {
            m_tid = gettid();
            for(int call = 1; call <= calls; ++call)
            {
                m_asked = call;
                take_turn(kind, m_children);
                m_done = call;
            }
        })
    {
    }
    ~Caller()
    {
        if(m_thread.joinable())
            m_thread.join();
    }
    Caller(const Caller&)            = delete;
    Caller& operator=(const Caller&) = delete;

    pthread_t handle()
    {
        return m_thread.native_handle();
    }

    // Whether its call number `call` sleeps before it is done. Nothing from
    // where a call begins to where it asks for the turn sleeps, so this is
    // the turn's own wait.
    bool sleeps_in(int call) const
    {
        if(m_asked != call || m_tid == 0)
            return false;
        const char state = thread_state(m_tid);
        return state == 'S' && m_done == call - 1;
    }

    int done() const
    {
        return m_done;
    }

    // The children of its forks, in order, once the thread has ended.
    const std::vector<pid_t>& children()
    {
        if(m_thread.joinable())
            m_thread.join();
        return m_children;
    }

private:
    std::atomic<pid_t> m_tid{0};
    std::atomic<int>   m_asked{0}, m_done{0};
    std::vector<pid_t> m_children;
    std::thread        m_thread;
};

// The exit status of each child in turn: -1 for one that could not be
// forked, hung or ended otherwise.
std::vector<int> statuses(const std::vector<pid_t>& children)
{
    const auto       deadline = Clock::now() + kHang;
    std::vector<int> got;
    for(const pid_t child : children)
    {
        const std::optional<int> status =
            child > 0 ? wait_or_kill(child, std::max(deadline - Clock::now(), Clock::duration(0))) : std::nullopt;
        got.push_back(status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1);
    }
    return got;
}

std::string text(const std::vector<int>& values)
{
    std::string t;
    for(const int v : values)
        t += (t.empty() ? "" : " ") + std::to_string(v);
    return "{" + t + "}";
}

struct Order
{
    const char* what;
    Kind        waits;  // two of this kind queue; the second is the waiter
    Kind        stream; // one thread takes `calls` turns of this kind back to back
    int         calls;
    int         stall;  // the stream's call that must wait for the waiter
    // The products counted at each fork, forks in order: the waiting kind's
    // first, then the stream's.
    std::vector<int> counts;
};

// Lines set up before the turn is given: a product holds it, two of the
// waiting kind queue, the second (the waiter) stopped in a signal's handler,
// and the stream's first call queues behind them. Then the kinds alternate,
// the waiter among them though it cannot run: the stream's call that comes
// after one of its own kind waits for the waiter, and only then is the
// waiter let go. A turn that saw the waiter only once it had run would give
// the stream that turn too, and the counts would show it; so would one that
// ignored the other kind, or gave the next turn to the kind that just had it.
std::string turn_order(const Order& order)
{
    g_products = 0;
    const Parking parking(Parking::anywhere);
    std::string   report;
    // products and forks that hold or wait for the turn
    uint32_t   lines[2] = {1, 0};
    const auto queued   = [&](Kind kind, const char* who) {
        ++lines[kind == Kind::fork];
        if(!wait_for(
               [&] {
                   const zelkovate_cblas::TurnLines now = turn_lines();
                   return now.products == lines[0] && now.forks == lines[1];
               },
               kHang))
            report += std::string(who) + " did not queue; ";
    };

    std::optional<zelkovate_cblas::BlasTurn> holder(std::in_place);
    Caller                                      ahead(order.waits, 1);
    queued(order.waits, "the first of the waiting kind");
    Caller waiter(order.waits, 1);
    queued(order.waits, "the waiter");
    Caller stream(order.stream, order.calls);
    queued(order.stream, "the stream");
    if(Parking::stop(waiter.handle()) != kParked)
        report += "the waiter did not stop; ";
    holder.reset();
    if(!wait_for([&] { return stream.sleeps_in(order.stall) || stream.done() == order.calls; }, kHang))
        report += "the stream neither waited nor ended; ";
    if(!Parking::resume())
        report += "the waiter did not resume; ";

    std::vector<pid_t> forks;
    for(Caller* caller : {&ahead, &waiter, &stream})
        forks.insert(forks.end(), caller->children().begin(), caller->children().end());
    if(const std::vector<int> counts = statuses(forks); counts != order.counts)
        report += "products counted at each fork " + text(counts) + ", not " + text(order.counts) + "; ";
    return report;
}
} // namespace turns

// Both ways round: forks back to back while a product waits, products back
// to back while a fork waits. The waiter gets the turn after one of the other
// kind at most, counted through the forks' children.
TEST(HostUnitCblasThreads, smoke_ForksAndProductsTakeTurns)
{
    using turns::Kind;
    const turns::Order orders[] = {
        // fork, product ahead, fork, waiter, fork
        {"forks back to back while a product waits", Kind::product, Kind::fork, 3, 3, {0, 1, 2}},
        // fork ahead, product, waiter, product, product
        {"products back to back while a fork waits", Kind::fork, Kind::product, 3, 2, {0, 1}},
    };
    for(const turns::Order& order : orders)
    {
        SCOPED_TRACE(order.what);
        EXPECT_EQ(in_own_process([&] { return turns::turn_order(order); }), "");
    }
}

// ---------------------------------------------------------------------------
// The turn's wake-ups, one interleaving at a time

namespace wakeups
{
using zelkovate_cblas::turn_control::Event;

// One thread that takes the turn once, as a product (holding it until let
// go) or as a fork; the turn's hook records its last event. Made by a Cast.
class Actor
{
public:
    enum Kind
    {
        product,
        fork
    };

    Actor(Kind kind)
        : m_thread([this, kind] {
            t_actor = this;
            m_tid   = gettid();
            if(kind == product)
            {
                const zelkovate_cblas::BlasTurn turn;
                m_resting = turn.resting_count();
                wait_for([this] { return m_let_go.load(); }, kHang);
            }
            else
            {
                const pid_t child = ::fork();
                if(child == 0)
                    _exit(0);
                if(child > 0)
                    waitpid(child, nullptr, 0);
            }
            m_done = true;
        })
    {
    }
    ~Actor()
    {
        m_thread.join();
    }
    Actor(const Actor&)            = delete;
    Actor& operator=(const Actor&) = delete;

    void let_go()
    {
        m_let_go = true;
    }
    bool done() const
    {
        return m_done;
    }
    bool took() const
    {
        return m_last == int(Event::took);
    }
    // A product's count at rest as its turn had it; 0 until it took the turn.
    int resting_count() const
    {
        return m_resting;
    }
    // Asleep in the kernel, waiting for the turn's state word to change: the
    // number of its events then, or -1 when not so. The kernel's state is
    // read between two looks at the events, so that it belongs to the wait.
    long sleeping_at() const
    {
        const unsigned events = m_events;
        const bool     waits  = m_last == int(Event::head_sleeps);
        const bool     asleep = m_tid != 0 && thread_state(m_tid) == 'S';
        return waits && asleep && m_events == events ? long(events) : -1;
    }
    bool sleeps_on_the_state() const
    {
        return sleeping_at() >= 0;
    }

    static void hook(Event event, zelkovate_cblas::turn_control::Kind)
    {
        if(Actor* a = t_actor)
        {
            a->m_last = int(event);
            ++a->m_events;
            if(event == Event::gave_line && g_held == a)
            {
                a->m_between_steps = true;
                wait_for([] { return g_held.load() == nullptr; }, kHang);
            }
        }
    }

    // The actor whose give() the hook holds between its two steps, until
    // release().
    void hold_between_steps()
    {
        g_held = this;
    }
    bool between_steps() const
    {
        return m_between_steps;
    }
    static void release()
    {
        g_held = nullptr;
    }

private:
    static thread_local Actor* t_actor;
    static std::atomic<Actor*> g_held;

    std::atomic<pid_t>    m_tid{0};
    std::atomic<int>      m_last{-1};
    std::atomic<unsigned> m_events{0};
    std::atomic<int>      m_resting{0};
    std::atomic<bool>  m_let_go{false}, m_done{false}, m_between_steps{false};
    std::thread        m_thread;
};

thread_local Actor* Actor::t_actor = nullptr;
std::atomic<Actor*> Actor::g_held{nullptr};

// The actors of one scenario. Those that do not end once let go, having
// waited for good, are left to the scenario's process, which ends soon.
class Cast
{
public:
    Cast() = default;
    ~Cast()
    {
        Actor::release();
        for(Actor* a : m_actors)
            a->let_go();
        for(Actor* a : m_actors)
            if(wait_for([a] { return a->done(); }, std::chrono::seconds(1)))
                delete a;
    }
    Cast(const Cast&)            = delete;
    Cast& operator=(const Cast&) = delete;

    Actor& add(Actor::Kind kind)
    {
        m_actors.push_back(new Actor(kind));
        return *m_actors.back();
    }

private:
    std::vector<Actor*> m_actors;
};

// The hook for one scenario.
class Hooked
{
public:
    Hooked()
    {
        zelkovate_cblas::turn_control::set_hook(Actor::hook);
    }
    ~Hooked()
    {
        Actor::release();
        zelkovate_cblas::turn_control::set_hook(nullptr);
    }
    Hooked(const Hooked&)            = delete;
    Hooked& operator=(const Hooked&) = delete;
};

// Waits until every one of `actors` is done, and says which hung. Waiters
// that sleep on the state word once every other actor is done sleep for
// good: nothing will change the word again. Said as soon as two looks in a
// row find every one left asleep, with no event of theirs in between.
std::string all_done(std::initializer_list<std::pair<const char*, const Actor*>> actors)
{
    std::string       report;
    std::vector<long> asleep_before;
    wait_for(
        [&] {
            std::vector<long> asleep;
            bool              all_asleep = true, left = false;
            std::string       names;
            for(const auto& [name, actor] : actors)
            {
                if(actor->done())
                    continue;
                left             = true;
                const long event = actor->sleeping_at();
                all_asleep       = all_asleep && event >= 0;
                asleep.push_back(event);
                names += std::string(names.empty() ? "" : " and ") + name;
            }
            if(left && all_asleep && asleep == asleep_before)
                report = names + " sleep on the turn's state word, and nobody is left to change it; ";
            asleep_before = all_asleep ? asleep : std::vector<long>();
            return !report.empty() || !left;
        },
        kHang);
    for(const auto& [name, actor] : actors)
        if(report.empty() && !actor->done())
            report += std::string(name) + " never got the turn; ";
    return report;
}

// Lets `holder` give its turn back, and holds it between its two steps:
// out of its line, where `products` others are left, and still holding the
// turn; "" when so.
std::string give_and_hold(Actor& holder, uint32_t products)
{
    holder.hold_between_steps();
    holder.let_go();
    if(!wait_for([&] { return holder.between_steps(); }, kHang))
        return "the holder never gave its turn back; ";
    if(zelkovate_cblas::turn_lines().products != products)
        return "the holder is still in its line once it gives the turn; ";
    return "";
}

// A product gives the turn back while a fork heads the forks' line and
// another fork queues behind it. Held between its two steps, the product
// must be out of its line already, its turn still held: a turn free while
// its last holder is still in line lets the first fork take and give it,
// and the second then waits for a product that never comes.
std::string holder_between_steps()
{
    const Hooked hooked;
    Cast         cast;
    std::string  report;
    Actor&       holder = cast.add(Actor::product);
    if(!wait_for([&] { return holder.took(); }, kHang))
        return "the holder never took the turn; ";
    Actor& first = cast.add(Actor::fork);
    if(!wait_for([&] { return first.sleeps_on_the_state(); }, kHang))
        return "the first fork never slept on the turn; ";
    Actor& second = cast.add(Actor::fork);
    if(!wait_for([] { return zelkovate_cblas::turn_lines().forks == 2; }, kHang))
        return "the second fork never queued; ";

    report += give_and_hold(holder, 0);
    // Where the turn is already free, the forks go on: let them get as far
    // as they can before the holder leaves its line.
    if(!report.empty())
        wait_for([&] { return first.done() && (second.sleeps_on_the_state() || second.done()); }, kHang);
    Actor::release();
    return report + all_done({{"the holder", &holder}, {"the first fork", &first}, {"the second fork", &second}});
}

// A product gives the turn back while the next product and a fork both sleep
// on the state word, in either order: the fork must get the turn, and so
// must be woken whichever of them sleeps first.
std::string two_kinds_asleep(bool product_first)
{
    const Hooked hooked;
    Cast         cast;
    Actor&       holder = cast.add(Actor::product);
    if(!wait_for([&] { return holder.took(); }, kHang))
        return "the holder never took the turn; ";
    Actor* fork = nullptr;
    if(!product_first)
    {
        fork = &cast.add(Actor::fork);
        if(!wait_for([&] { return fork->sleeps_on_the_state(); }, kHang))
            return "the fork never slept on the turn; ";
    }
    Actor* const product = &cast.add(Actor::product);
    product->let_go(); // it gives its turn back as soon as it has it
    if(!wait_for([] { return zelkovate_cblas::turn_lines().products == 2; }, kHang))
        return "the next product never queued; ";
    // The next product heads its line once the holder has left it.
    if(const std::string held = give_and_hold(holder, 1); !held.empty())
        return held;
    if(!wait_for([&] { return product->sleeps_on_the_state(); }, kHang))
        return "the next product never slept on the turn; ";
    if(product_first)
    {
        fork = &cast.add(Actor::fork);
        if(!wait_for([&] { return fork->sleeps_on_the_state(); }, kHang))
            return "the fork never slept on the turn; ";
    }
    Actor::release();
    return all_done({{"the holder", &holder}, {"the fork", fork}, {"the next product", product}});
}

// A product gives the turn back while the next product waits for it. Held
// between leaving its line and freeing the turn, the holder must have put
// OpenBLAS's count at rest back already: once the turn is free, the next
// holder would read the holder's 1 as the count at rest (and put 1 back for
// good), or a fork would give its child 1.
std::string count_at_rest_when_handed_on()
{
    const Hooked hooked;
    Cast         cast;
    std::string  report;
    Actor&       holder = cast.add(Actor::product);
    if(!wait_for([&] { return holder.took(); }, kHang))
        return "the holder never took the turn; ";
    Actor& next = cast.add(Actor::product);
    next.let_go();
    if(!wait_for([] { return zelkovate_cblas::turn_lines().products == 2; }, kHang))
        return "the next product never queued; ";
    if(const int held = openblas_get_num_threads(); held != 1)
        report += "OpenBLAS's count was " + std::to_string(held) + " under the turn; ";
    if(const std::string held = give_and_hold(holder, 1); !held.empty())
        return report + held;
    if(const int handed_on = openblas_get_num_threads(); handed_on != kRestingBlasThreads)
        report += "OpenBLAS's count was " + std::to_string(handed_on) + " as the turn was handed on; ";
    Actor::release();
    report += all_done({{"the holder", &holder}, {"the next product", &next}});
    if(next.resting_count() != kRestingBlasThreads)
        report += "the next product took " + std::to_string(next.resting_count()) + " for the count at rest; ";
    if(const int after = openblas_get_num_threads(); after != kRestingBlasThreads)
        report += "OpenBLAS's count was " + std::to_string(after) + " once both had ended; ";
    return report;
}
} // namespace wakeups

TEST(HostUnitCblasThreads, smoke_CountAtRestBackBeforeTheTurnIsHandedOn)
{
    EXPECT_EQ(in_own_process(wakeups::count_at_rest_when_handed_on), "");
}

TEST(HostUnitCblasThreads, smoke_TurnGivenBackWakesTheNextHead)
{
    const struct
    {
        const char* what;
        std::string (*scenario)();
    } cases[] = {
        {"a holder held between leaving its line and freeing the turn", wakeups::holder_between_steps},
        {"a product and a fork asleep on the turn, the product first", [] { return wakeups::two_kinds_asleep(true); }},
        {"a product and a fork asleep on the turn, the fork first", [] { return wakeups::two_kinds_asleep(false); }},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(in_own_process(c.scenario), "");
    }
}

// ---------------------------------------------------------------------------
// Forks beside first uses

#define ZELKOVATE_CODE(code, ...) code,
constexpr kelDataType kBaseTypes[]   = {ZELKOVATE_BASE_TYPES(ZELKOVATE_CODE)};
constexpr kelDataType kFp8Types[]    = {ZELKOVATE_FP8_TYPES(ZELKOVATE_CODE)};
constexpr kelDataType kPackedTypes[] = {ZELKOVATE_PACKED_TYPES(ZELKOVATE_CODE)};
#undef ZELKOVATE_CODE

// The first call of every conversion leaf, each of which picks its
// instruction set then: for each compute type, every compute-input type from
// every source type, and the plain conversion from every source type. run()
// allocates nothing: it stays in the program's own code, where a signal may
// stop it, nearly all the time.
class EveryLeaf
{
public:
    void run()
    {
        run_for(m_float, true);
        run_for(m_double, false);
        run_for(m_complex_float, false);
        run_for(m_complex_double, false);
    }

private:
    template <typename TcCast>
    static customVector<TcCast> one()
    {
        customVector<TcCast> v;
        v.initialize(size_t(1));
        return v;
    }

    // The 8-bit floating-point types convert in single precision only.
    template <typename F>
    static void each_type(bool fp8, F f)
    {
        for(const kelDataType type : kBaseTypes)
            f(type);
        if(fp8)
            for(const kelDataType type : kFp8Types)
                f(type);
    }

    template <typename TcCast>
    void run_for(customVector<TcCast>& dst, bool fp8)
    {
        each_type(fp8, [&](kelDataType tci) {
            each_type(fp8, [&](kelDataType source) {
                cast_mul_with_Tci<TcCast, TcCast>(dst, m_source, source, false, nullptr, nullptr, true, 1, 1, tci, 1);
            });
        });
        const auto plain = [&](kelDataType source) {
            cast_mul<TcCast, TcCast>(dst, m_source, source, false, nullptr, nullptr, true, 1, 1, 1, false);
        };
        each_type(fp8, plain);
        for(const kelDataType source : kPackedTypes)
            plain(source);
    }

    alignas(16) unsigned char         m_source[16] = {};
    customVector<float>                m_float          = one<float>();
    customVector<double>               m_double         = one<double>();
    customVector<std::complex<float>>  m_complex_float  = one<std::complex<float>>();
    customVector<std::complex<double>> m_complex_double = one<std::complex<double>>();
};

// Fork after fork while another thread makes the first call of every
// conversion leaf, each fork with that thread stopped by a signal wherever
// it was in the program's own code, inside a first use or between them:
// each child then makes every first call itself. Where the signal finds the
// thread in a library, it goes on and is stopped again a little later.
// Returns the report; `forks_made` counts the forks made while the thread
// was inside its first uses.
std::string fork_during_first_uses(int most_forks, std::atomic<int>& forks_made)
{
    EveryLeaf         leaves;
    const Parking     parking(Parking::own_code);
    std::atomic<bool> go{false}, in_first_uses{false}, finished{false}, quit{false};
    std::thread       first([&] {
        if(wait_for([&] { return go.load(); }, kHang, Pace::spin))
        {
            in_first_uses = true;
            leaves.run();
            in_first_uses = false;
        }
        finished = true;
        // alive until no more signals come
        while(!quit)
            std::this_thread::yield();
    });
    go = true;
    std::vector<pid_t>                 children;
    std::minstd_rand                   rng{unsigned(getpid())};
    std::uniform_int_distribution<int> pause(0, 10000);
    std::string                        report;
    int                                forks = 0;
    while(forks < most_forks && !finished)
    {
        const Answer answer = Parking::stop(first.native_handle());
        if(answer == kNoAnswer)
        {
            report += "the other thread did not take the signal; ";
            break;
        }
        if(answer == kParked)
        {
            if(in_first_uses)
            {
                fork_child(children, [&] {
                    leaves.run();
                    return kRight;
                });
                ++forks;
            }
            if(!Parking::resume())
            {
                report += "the other thread stayed stopped; ";
                break;
            }
        }
        // a few microseconds on, so that the next stop is elsewhere
        const auto until = Clock::now() + std::chrono::nanoseconds(pause(rng));
        while(Clock::now() < until)
            ;
    }
    g_resume = true; // whatever went wrong, the thread goes on
    quit     = true;
    first.join();
    forks_made += forks;
    return report + verdicts(children, forks);
}

// Each pass runs in a fresh process forked from this one, which makes none
// of the first calls itself; a pass gives as many forks as the other thread
// takes stops to finish, so passes go on until there have been enough, or
// one has failed. On a busy machine a thread that gets its core while this
// one waits finishes its first uses in one go, and a pass gives one fork or
// none: hence room for many passes, which an idle machine does not use.
// Past 400 passes they go on only until the 30 forks the verdict needs: on
// two processors beside two busy loops, 400 passes gave 22.
TEST(HostUnitCblasThreads, smoke_ChildOfForkFindsNoFirstUseHeld)
{
    if(!kKnowsWhereStopped)
        GTEST_SKIP() << "the instruction a thread was stopped at is read on x86-64 and AArch64 only";
    void* const shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                              -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic<int>& forks = *new(shared) std::atomic<int>(0);
    constexpr int kEnough = 30;
    for(int pass = 0; pass < 4000 && forks.load() < (pass < 400 ? 100 : kEnough) && !HasFailure(); ++pass)
        EXPECT_EQ(in_own_process([&] { return fork_during_first_uses(200, forks); }), "") << "pass " << pass;
    if(!HasFailure())
    {
        EXPECT_GE(forks.load(), kEnough) << "too few forks while first uses were in progress";
    }
    munmap(shared, sizeof(std::atomic<int>));
}

// ---------------------------------------------------------------------------
// Guarded statics on a product's path

// Guards that first uses took while armed. The program is linked with
// --wrap=__cxa_guard_acquire, which sends the calls of all its own objects,
// archive members included, through the wrapper below, and those alone: the
// sanitizer runtimes are shared libraries and intercept no guard.
constexpr int kMostGuards = 16;

struct TakenGuard
{
    std::atomic<const void*> guard{nullptr}, caller{nullptr};
};

std::atomic<bool> g_guards_armed{false};
std::atomic<int>  g_guards_taken{0};
TakenGuard        g_taken[kMostGuards];
} // namespace

extern "C" int __wrap___cxa_guard_acquire(int64_t* guard)
{
    if(g_guards_armed.load(std::memory_order_acquire))
    {
        const int n = g_guards_taken.fetch_add(1, std::memory_order_relaxed);
        if(n < kMostGuards)
        {
            g_taken[n].guard.store(guard, std::memory_order_relaxed);
            g_taken[n].caller.store(__builtin_return_address(0), std::memory_order_relaxed);
        }
    }
    return __real___cxa_guard_acquire(guard);
}

namespace
{
// The file that holds `address` and the address there that nm and addr2line
// take: the load bias taken off.
std::pair<std::string, uintptr_t> place_of(const void* address)
{
    Dl_info   info;
    link_map* map = nullptr;
    if(dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
        return {"(no object)", uintptr_t(address)};
    // the program itself has no name in the list of loaded objects
    const std::string file = *map->l_name ? map->l_name : std::filesystem::read_symlink("/proc/self/exe").string();
    return {file, uintptr_t(address) - map->l_addr};
}

// The guards taken while armed, each with the commands that name its static
// and the function that took it; "" when none was.
std::string guards_taken()
{
    const int taken = g_guards_taken.load();
    if(taken == 0)
        return "";
    std::string report = std::to_string(taken) + " guard(s) of function-local statics taken on a product's path:\n";
    for(int i = 0; i < std::min(taken, kMostGuards); ++i)
    {
        const auto [guard_file, guard] = place_of(g_taken[i].guard.load());
        // one byte before the return address: the call itself, and its line
        const auto [caller_file, caller] = place_of(static_cast<const char*>(g_taken[i].caller.load()) - 1);
        char line[2048];
        std::snprintf(line, sizeof(line),
                      "  guard: nm -C %s | grep %016jx\n  taken in: addr2line -f -C -i -e %s 0x%jx\n",
                      guard_file.c_str(), uintmax_t(guard), caller_file.c_str(), uintmax_t(caller));
        report += line;
    }
    if(taken > kMostGuards)
        report += "  (the first " + std::to_string(kMostGuards) + " shown)\n";
    return report;
}

// A guarded static of the check's own, whose first use the wrapper must see.
const std::string& probe()
{
    static const std::string pid = std::to_string(getpid());
    return pid;
}

// Every first use on a product's path, with inputs made beforehand by code
// that makes none of them: the driver for every compute type, from every
// source type through every compute-input type, with and without the alpha
// and scale vectors, into every output type, on the small path and the
// OpenBLAS path; products that start the pool's helpers; every conversion
// leaf; and the element size of every type code.
class EveryFirstUse
{
public:
    EveryFirstUse(const EveryFirstUse&)            = delete; // the calls point into it
    EveryFirstUse& operator=(const EveryFirstUse&) = delete;
    EveryFirstUse()
    {
        for(size_t b = 0; b < std::size(kBlocks); ++b)
            add_block(kBlocks[b], m_twos[b]);
        // work for several threads, in single and double precision
        for(const kelDataType tc : {KEL_R_32F, KEL_R_64F})
        {
            cblas_test::GemmCall c = call(tc, tc, tc, tc);
            c.m = c.n = c.k = c.lda = c.ldb = c.ldc = 128;
            m_calls.push_back(c);
        }
    }

    void run()
    {
        for(const cblas_test::GemmCall& c : m_calls)
            c.run();
        m_leaves.run();
        for(unsigned code = 0; code < 1024; ++code) // the FNUZ codes are 1000 and 1001
            try
            {
                realDataTypeSize(kelDataType(code));
            }
            catch(const std::out_of_range&)
            {
                // not a type of the table
            }
    }

private:
    struct Block
    {
        kelDataType tc;
        bool        fp8; // computes in single precision, which alone converts the 8-bit floating-point types
    };
    static constexpr Block kBlocks[] = {{KEL_R_16F, true},  {KEL_R_32F, true},  {KEL_R_64F, false},
                                        {KEL_R_32I, false}, {KEL_C_32F, false}, {KEL_C_64F, false}};

    // A 4 x 4 x 4 product: a whole pack of every packed type.
    cblas_test::GemmCall call(kelDataType tc, kelDataType source, kelDataType tci, kelDataType to)
    {
        cblas_test::GemmCall c(tc);
        c.m = c.n = c.k = c.lda = c.ldb = c.ldc = 4;
        set_computeInterface(c.alpha, 1.0, tc, tc);
        c.A = c.B = m_source.data();
        c.C       = m_target.data();
        c.tiA = c.tiB = source;
        c.tciA = c.tciB = tci;
        c.to            = to;
        return c;
    }

    void add_block(const Block& block, computeTypeInterface& two)
    {
        const kelDataType tc = block.tc;
        set_computeInterface(two, 2.0, tc, tc);
        std::vector<kelDataType> types(std::begin(kBaseTypes), std::end(kBaseTypes));
        if(block.fp8)
            types.insert(types.end(), std::begin(kFp8Types), std::end(kFp8Types));
        std::vector<kelDataType> sources = types;
        sources.insert(sources.end(), std::begin(kPackedTypes), std::end(kPackedTypes));

        for(const kelDataType source : sources)
            for(const kelDataType tci : types)
            {
                const cblas_test::GemmCall plain = call(tc, source, tci, tc);
                m_calls.push_back(plain);
                cblas_test::GemmCall vectors = plain;
                vectors.transA = vectors.transB = PELLUM_OP_T;
                vectors.alphaVec = vectors.scaleA = vectors.scaleB = m_source.data();
                vectors.vecA = vectors.vecB = true;
                vectors.scaleD              = &two;
                m_calls.push_back(vectors);
                cblas_test::GemmCall mx = plain;
                mx.transB               = PELLUM_OP_T;
                mx.scaleA = mx.scaleB = m_source.data();
                mx.mxA = mx.mxB = true;
                m_calls.push_back(mx);
            }
        for(const kelDataType to : types)
        {
            cblas_test::GemmCall c = call(tc, tc, tc, to);
            c.scaleD               = &two;
            m_calls.push_back(c);
        }
        // A leading dimension past 600 takes real compute to OpenBLAS too.
        for(const pellumOperation_t transA : {PELLUM_OP_N, PELLUM_OP_T})
            for(const pellumOperation_t transB : {PELLUM_OP_N, PELLUM_OP_T})
            {
                cblas_test::GemmCall c = call(tc, tc, tc, tc);
                c.transA               = transA;
                c.transB               = transB;
                c.lda = c.ldb = c.ldc = 601;
                m_calls.push_back(c);
            }
        // alpha 0: the small product only scales C
        cblas_test::GemmCall scale = call(tc, tc, tc, tc);
        scale.alpha                = computeTypeInterface();
        scale.beta                 = two;
        m_calls.push_back(scale);
    }

    static constexpr size_t           kBytes = size_t(1) << 18; // 128 x 128 doubles, or 601 x 4 complex doubles
    std::vector<unsigned char>        m_source = std::vector<unsigned char>(kBytes);
    std::vector<unsigned char>        m_target = std::vector<unsigned char>(kBytes);
    computeTypeInterface              m_twos[std::size(kBlocks)];
    std::vector<cblas_test::GemmCall> m_calls;
    EveryLeaf                         m_leaves;
};

// A guard taken by a first use on a product's path fails every run, where a
// fork in the middle of that first use catches it only when the timing
// falls right. In a fresh process, so that no earlier case has made the
// first uses.
TEST(HostUnitCblasFirstUseDeathTest, smoke_ProductTakesNoStaticGuard)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(kHangSeconds);
            omp_set_num_threads(2); // a team, so that the pool starts helpers
            EveryFirstUse first_uses;
            g_guards_armed = true;
            probe();
            if(g_guards_taken.exchange(0) != 1)
            {
                std::fprintf(stderr, "the wrapper missed a guard: is the program linked with "
                                     "-Wl,--wrap=__cxa_guard_acquire?\n");
                std::_Exit(2);
            }
            first_uses.run();
            g_guards_armed           = false;
            const std::string report = guards_taken();
            std::fprintf(stderr, "%s\n", report.c_str());
            std::_Exit(report.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "a status of 1: the first uses took the guards listed above; 2: the check saw no guard at all";
}

// ---------------------------------------------------------------------------
// Calls from inside a caller's OpenMP parallel region

namespace region
{
enum class Caller
{
    every_member, // every member of a team of 2 multiplies
    one_member,   // the master multiplies, the other member goes on to the region's end
    nested,       // every member of each inner team of 2 in an active nested region
    forked_child  // the master forks in a team of 2, and the child multiplies
};

// A product whose A and B are both converted, one of them rounded through a
// narrower compute-input type, so that a conversion that did only part of its
// work shows in the bits.
struct Types
{
    kelDataType tc, tiA, tciA, tiB, tciB, to;
};

using CallerRow = Labelled<Caller>;
using TypesRow  = Labelled<Types>;

const CallerRow kCallers[] = {
    {"every member", Caller::every_member},
    {"one member", Caller::one_member},
    {"nested region", Caller::nested},
    {"child forked in a region", Caller::forked_child},
};

const TypesRow kTypes[] = {
    {"float", {KEL_R_32F, KEL_R_64F, KEL_R_16F, KEL_R_32F, KEL_R_32F, KEL_R_32F}},
    {"double", {KEL_R_64F, KEL_R_64F, KEL_R_32F, KEL_R_64F, KEL_R_64F, KEL_R_64F}},
    {"int32", {KEL_R_32I, KEL_R_32I, KEL_R_32I, KEL_R_64F, KEL_R_16F, KEL_R_32I}},
    {"complex float", {KEL_C_32F, KEL_C_32F, KEL_C_32F, KEL_C_64F, KEL_C_32F, KEL_C_32F}},
    {"complex double", {KEL_C_64F, KEL_C_64F, KEL_C_32F, KEL_C_64F, KEL_C_64F, KEL_C_64F}},
};

using Bytes = std::vector<unsigned char>;

template <typename T>
Bytes elements_of(int seed)
{
    std::vector<T> v(size_t(kOrder) * kOrder);
    for(size_t i = 0; i < v.size(); ++i)
    {
        const int    step = int((i * 7 + size_t(seed)) % 13) - 6;
        const double x    = step * 0.3; // not exact in binary: the rounding shows
        if constexpr(zelkovate_cblas::is_complex_v<T>)
            v[i] = T(typename T::value_type(x), typename T::value_type(0.7 * x));
        else if constexpr(std::is_integral_v<T>)
            v[i] = T(step);
        else
            v[i] = T(x);
    }
    Bytes bytes(v.size() * sizeof(T));
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return bytes;
}

Bytes elements(kelDataType type, int seed)
{
    switch(type)
    {
    case KEL_R_32F: return elements_of<float>(seed);
    case KEL_R_64F: return elements_of<double>(seed);
    case KEL_R_32I: return elements_of<int>(seed);
    case KEL_C_32F: return elements_of<std::complex<float>>(seed);
    case KEL_C_64F: return elements_of<std::complex<double>>(seed);
    default: throw std::invalid_argument("no elements of this type here");
    }
}

class Product
{
public:
    explicit Product(const Types& t)
        : m_types(t)
        , m_A(elements(t.tiA, 1))
        , m_B(elements(t.tiB, 2))
        , m_C(elements(t.to, 3))
    {
        switch(t.tc)
        {
        case KEL_R_32F: m_alpha.f32 = 1.5f, m_beta.f32 = 0.5f; break;
        case KEL_R_64F: m_alpha.f64 = 1.5, m_beta.f64 = 0.5; break;
        case KEL_R_32I: m_alpha.i32 = 2, m_beta.i32 = 3; break;
        case KEL_C_32F: m_alpha.cf = {1.5f, -0.5f}, m_beta.cf = {0.5f, 0.25f}; break;
        default: m_alpha.cd = {1.5, -0.5}, m_beta.cd = {0.5, 0.25}; break;
        }
    }

    // D of one call, as bytes.
    Bytes run() const
    {
        Bytes                D = m_C;
        cblas_test::GemmCall call(m_types.tc);
        call.transB = PELLUM_OP_T;
        call.m = call.n = call.k = kOrder;
        call.lda = call.ldb = call.ldc = kOrder;
        call.alpha                     = m_alpha;
        call.beta                      = m_beta;
        call.A                         = m_A.data();
        call.B                         = m_B.data();
        call.C                         = D.data();
        call.tiA                       = m_types.tiA;
        call.tciA                      = m_types.tciA;
        call.tiB                       = m_types.tiB;
        call.tciB                      = m_types.tciB;
        call.to                        = m_types.to;
        call.run();
        return D;
    }

private:
    Types                m_types;
    Bytes                m_A, m_B, m_C;
    computeTypeInterface m_alpha, m_beta;
};

// Threads a product with work for many would run on: the same inside a
// region as outside.
int product_team()
{
    return zelkovate_cblas::small_gemm_team<float>(256, 256, 256);
}

// What went wrong in calls from inside a region; "" when every call gave the
// bits of the call outside, on the product team of outside.
std::string calls_in_region(Caller caller, const Product& product)
{
    // A cap above one thread, so that a product team that changes in the
    // region shows; the members inherit it.
    omp_set_num_threads(4);
    const Bytes expected = product.run();
    const int   team     = product_team();

    std::atomic<int> calls{0}, wrong{0}, other_team{0}, small_team{0};
    const auto       call = [&] {
        if(omp_get_num_threads() != 2)
            ++small_team;
        if(product_team() != team)
            ++other_team;
        if(product.run() != expected)
            ++wrong;
        ++calls;
    };
    int        want_calls = 1;
    const auto report     = [&] {
        std::string r;
        if(small_team != 0)
            r += "a team had fewer members than asked; ";
        if(calls != want_calls)
            r += std::to_string(calls.load()) + " calls made; ";
        if(wrong != 0)
            r += std::to_string(wrong.load()) + " of " + std::to_string(calls.load()) + " calls gave other bits; ";
        if(other_team != 0)
            r += "the product team changed in the region; ";
        return r;
    };
    switch(caller)
    {
    case Caller::every_member:
        want_calls = 2;
#pragma omp parallel num_threads(2)
        call();
        break;
    case Caller::one_member:
#pragma omp parallel num_threads(2)
        {
#pragma omp master
            call();
        }
        break;
    case Caller::nested:
        want_calls = 4;
        omp_set_max_active_levels(2);
#pragma omp parallel num_threads(2)
        {
#pragma omp parallel num_threads(2)
            call();
        }
        break;
    case Caller::forked_child:
    {
        pid_t child = -1;
#pragma omp parallel num_threads(2)
        {
            // The other member has started: no thread is starting at the
            // fork, where it could hold a lock of the sanitizers' that the
            // child's new threads need.
#pragma omp barrier
#pragma omp master
            {
                child = fork();
                if(child == 0)
                {
                    alarm(kHangSeconds); // a child that hangs ends, and says so by its signal
                    call();
                    const std::string r = report();
                    std::fprintf(stderr, "%s", r.c_str());
                    _exit(r.empty() ? 0 : 1);
                }
            }
        }
        int status = 0;
        if(child < 0 || waitpid(child, &status, 0) != child)
            return "could not fork";
        if(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
            return "the child forked in the region hung";
        if(!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "in the child forked in the region (status " + std::to_string(status) + ")";
        return "";
    }
    }
    return report();
}

// A complex double product of 260 x 260 x 200 on the OpenBLAS path: six
// tiles, and work for three threads. As the bytes of D.
constexpr int kBlasM = 260, kBlasN = 260, kBlasK = 200;

Bytes blas_team_product()
{
    using Z = std::complex<double>;
    std::vector<Z> A(size_t(kBlasM) * kBlasK), B(size_t(kBlasK) * kBlasN), C(size_t(kBlasM) * kBlasN);
    for(std::vector<Z>* v : {&A, &B, &C})
        for(size_t i = 0; i < v->size(); ++i)
            (*v)[i] = Z(double(int(i % 17) - 8) * 0.3, double(int(i % 11) - 5) * 0.7); // not exact in binary
    const Z one(1);
    cblas_gemm<Z>(PELLUM_OP_N, PELLUM_OP_N, kBlasM, kBlasN, kBlasK, Z(1.5, -0.5), A.data(), kBlasM, B.data(), kBlasK,
                  Z(0.5, 0.25), C.data(), kBlasM, nullptr, &one, &one, one, false, false, KEL_C_64F, KEL_C_64F,
                  KEL_C_64F, KEL_C_64F, KEL_C_64F, KEL_C_64F, false, false, false);
    Bytes bytes(C.size() * sizeof(Z));
    std::memcpy(bytes.data(), C.data(), bytes.size());
    return bytes;
}

// What went wrong in OpenBLAS-path calls from every member of a region whose
// members OpenMP gives one thread each; "" when each call gave the bits of
// outside, where the team has more than one thread.
std::string blas_bits_in_region()
{
    // a complex multiply-add is four real ones
    const size_t work    = zelkovate_cblas::multiply_adds(kBlasM, kBlasN, 4 * kBlasK);
    const int    team    = zelkovate_cblas::blas_team(zelkovate_cblas::tiling_of(kBlasM, kBlasN, kBlasK), work,
                                                      openblas_get_num_threads());
    const Bytes  outside = blas_team_product();
    std::string  r;
    if(team < 2)
        r += "the OpenBLAS path's team outside the region is " + std::to_string(team) + ", not more than one; ";
    std::atomic<int> more_than_one{0}, wrong{0};
#pragma omp parallel num_threads(2)
    {
        if(omp_get_max_threads() != 1)
            ++more_than_one;
        if(blas_team_product() != outside)
            ++wrong;
    }
    if(more_than_one != 0)
        r += "OMP_NUM_THREADS did not give the region's members one thread; ";
    if(wrong != 0)
        r += std::to_string(wrong.load()) + " of 2 members got other bits; ";
    return r;
}

using Row = std::tuple<CallerRow, TypesRow>;

std::string case_name(const testing::TestParamInfo<Row>& info)
{
    const auto& [caller, types] = info.param;
    return label_name(testing::TestParamInfo<CallerRow>(caller, info.index)) + "_"
           + label_name(testing::TestParamInfo<TypesRow>(types, info.index));
}
} // namespace region

class HostUnitCblasParallelRegionDeathTest : public testing::TestWithParam<region::Row>
{
};

// In a fresh process, since a call from one member only may wait for the
// other member for good; a watchdog ends it then.
TEST_P(HostUnitCblasParallelRegionDeathTest, smoke_SameBitsAsOutsideTheRegion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto& [caller, types] = GetParam();
    EXPECT_EXIT(
        {
            alarm(2 * kHangSeconds); // after the alarm of a child forked in the region
            const std::string report = region::calls_in_region(caller.data, region::Product(types.data));
            std::fprintf(stderr, "%s\n", report.c_str());
            std::_Exit(report.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "a status of 1 says what went wrong above; SIGALRM (14): the region hung";
}

// The OpenBLAS path's bits do not depend on where the caller stands, even
// where OMP_NUM_THREADS gives a region's members one thread each, and so
// each member a team of one: in a fresh process that reads
// OMP_NUM_THREADS=4,1 and OPENBLAS_NUM_THREADS=4 as it starts.
TEST(HostUnitCblasParallelRegionOpenBlasDeathTest, smoke_SameBitsAsOutsideTheRegion)
{
    if(omp_get_num_procs() < 2)
        GTEST_SKIP() << "one processor: the OpenBLAS path has a team of one wherever it is called";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ScopedEnv levels("OMP_NUM_THREADS", "4,1"), blas("OPENBLAS_NUM_THREADS", "4");
    EXPECT_EXIT(
        {
            alarm(kHangSeconds);
            const std::string report = region::blas_bits_in_region();
            std::fprintf(stderr, "%s\n", report.c_str());
            std::_Exit(report.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "a status of 1 says what went wrong above; SIGALRM (14): the calls hung";
}

INSTANTIATE_TEST_SUITE_P(EveryCaller,
                         HostUnitCblasParallelRegionDeathTest,
                         testing::Combine(testing::ValuesIn(region::kCallers), testing::ValuesIn(region::kTypes)),
                         region::case_name);
} // namespace
