// The reference GEMM's thread pool on its own: the pieces below `first`
// finish before any later piece starts, every piece runs once on a slot of
// its own, the child of a fork gets helpers of its own, whatever another
// thread of the parent was doing at the fork, and the OpenMP thread count
// caps a product's team.
#include "cblas_interface.hpp"
#include "cblas_threads.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using zelkovate_cblas::run_pieces;
using Clock = std::chrono::steady_clock;

// Waits until done() holds or `limit` has passed; returns done().
template <typename Done>
bool wait_for(Done done, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while(!done() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return done();
}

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

// True when two pieces ran on two threads: piece 0 waits for piece 1, which
// only another thread can then run. A caller left alone runs piece 1 after
// the wait, on its own slot.
bool pieces_ran_on_two_threads()
{
    std::atomic<int> slots[2] = {-1, -1};
    run_pieces(2, 2, 0, [&](int piece, int slot) {
        if(piece == 0)
            wait_for([&] { return slots[1].load() >= 0; }, std::chrono::seconds(10));
        slots[piece].store(slot);
    });
    return slots[0].load() != slots[1].load();
}

enum class AtFork
{
    nothing,
    run,      // another thread's run of pieces is in progress
    blas_turn // another thread holds OpenBLAS's thread count
};

// The child's verdict as its exit status: 0 when it got a helper and
// OpenBLAS's turn, 1 when it ran alone; a child that hangs is killed.
int child_status(AtFork at_fork)
{
    std::atomic<bool> started{false}, release{false};
    std::thread       other;
    const auto        hold = [&] { wait_for([&] { return release.load(); }, std::chrono::seconds(60)); };
    if(at_fork == AtFork::run)
        other = std::thread([&] {
            run_pieces(4, 4, 0, [&](int, int) {
                started = true;
                hold();
            });
        });
    if(at_fork == AtFork::blas_turn)
        other = std::thread([&] {
            const zelkovate_cblas::BlasThreads turn(1);
            started = true;
            hold();
        });
    if(other.joinable())
        wait_for([&] { return started.load(); }, std::chrono::seconds(60));

    const pid_t child = fork();
    if(child == 0)
    {
        {
            const zelkovate_cblas::BlasThreads turn(1);
        }
        _exit(pieces_ran_on_two_threads() ? 0 : 1);
    }
    release = true;
    if(other.joinable())
        other.join();
    if(child < 0)
        return -1;

    int  status = 0;
    bool ended  = false;
    wait_for([&] { return ended = ended || waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60));
    if(!ended)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(HostUnitCblasThreads, smoke_ChildOfForkGetsHelpers)
{
    if(omp_get_num_procs() < 2)
        GTEST_SKIP() << "one processor: the pool starts no helpers";
    // The parent's helpers exist, so that the child has some to lose.
    ASSERT_TRUE(pieces_ran_on_two_threads());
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
        const int status = child_status(c.at_fork);
        EXPECT_NE(status, -2) << "the child hung";
        EXPECT_NE(status, 1) << "the child ran its pieces on one thread";
        EXPECT_EQ(status, 0);
    }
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
} // namespace
