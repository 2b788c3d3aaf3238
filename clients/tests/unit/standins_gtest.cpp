// The platform stand-ins' own contracts, which the sample programs and the
// client utilities rely on: a failed call never reports success, a BLAS
// result lands where the extents, the leading dimension and the increments
// put it, and the test controls arm, count, clear and refuse as their headers
// say.
#include <drenn/drenn.h>
#include <drenn/drenn_test_control.h>
#include <kel/kel_runtime_api.h>
#include <kel/kel_test_control.h>
#include <zelkovate/zelkovate_test_control.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The exit status of a program stopped by a test control that cannot be
// armed, or cannot apply as asked (EX_CONFIG).
constexpr int kBadControlStatus = 78;

// Bit patterns, so that NaN slots compare equal.
std::vector<uint64_t> bits(const std::vector<double>& v)
{
    // NaN never equals itself, so comparing the doubles directly would fail on untouched gaps.
    // Bits are also stricter than ==: 0.0 and -0.0 differ.
    std::vector<uint64_t> b;
    for(double e : v)
        b.push_back(std::bit_cast<uint64_t>(e));
    return b;
}

// Clears the controls both before and after a test, so that it neither inherits an armed failure
// nor leaves one to a test outside this fixture.
class StandInControls : public testing::Test
{
protected:
    void SetUp() override
    {
        kelTestReset();
        drennTestReset();
    }
    void TearDown() override
    {
        kelTestReset();
        drennTestReset();
        // Releases blocks the test left allocated, so that byte counts in the next test start from
        // 0. It comes after kelTestReset, once pending failures are cleared.
        kelDeviceReset();
    }
};
} // namespace

// ---------------------------------------------------------------------------
// GPU runtime.

using HostUnitKelStandIn = StandInControls;

// Each case does its own set-up inside the lambda, and the status that it returns is the one under
// test.
TEST_F(HostUnitKelStandIn, smoke_MisuseIsNeverSuccess)
{
    struct Case
    {
        const char*                 what;
        std::function<kelError_t()> call;
        kelError_t                  expected;
    };
    const Case cases[] = {
        {"free of a pointer never allocated",
         [] {
             // A real, non-null address that kelMalloc never returned, so a check for null alone
             // would not satisfy this case.
             static int not_device_memory;
             return kelFree(&not_device_memory);
         },
         kelErrorInvalidDevicePointer},
        {"second free of a block",
         [] {
             void* p = nullptr;
             // ASSERT_EQ leaves the function with a plain return, which a lambda that returns a
             // status cannot do; set-up steps here therefore use EXPECT_EQ.
             EXPECT_EQ(kelMalloc(&p, 16), kelSuccess);
             EXPECT_EQ(kelFree(p), kelSuccess);
             return kelFree(p);
         },
         kelErrorInvalidDevicePointer},
        {"copy of an unknown direction",
         [] {
             double a = 1, b = 2;
             // The value 4 is none of the four directions that smoke_CopiesInEveryDirection
             // requires to succeed.
             return kelMemcpy(&a, &b, sizeof a, kelMemcpyKind(4));
         },
         kelErrorInvalidValue},
        {"copy to no destination",
         [] {
             double b = 2;
             return kelMemcpy(nullptr, &b, sizeof b, kelMemcpyHostToDevice);
         },
         kelErrorInvalidValue},
        {"the device one past the last",
         [] {
             kelTestSetDeviceCount(2);
             // With two devices the valid numbers are 0 and 1. Selecting 1 first shows that the
             // refusal of 2 is about the bound.
             EXPECT_EQ(kelSetDevice(1), kelSuccess);
             return kelSetDevice(2);
         },
         kelErrorInvalidDevice},
        {"device count without a device",
         [] {
             kelTestSetDeviceCount(0);
             // Starts at -1, so that the 0 below proves the call wrote the count even though it
             // returned an error.
             int count = -1;
             kelError_t e = kelGetDeviceCount(&count);
             EXPECT_EQ(count, 0);
             return e;
         },
         kelErrorNoDevice},
        {"allocation once the device has shrunk below what is held",
         [] {
             void* held = nullptr;
             EXPECT_EQ(kelMalloc(&held, 64), kelSuccess);
             kelDeviceProp_t device;
             kelTestDefaultDeviceProperties(&device);
             // 64 bytes are held and the total is now 32. Free space computed as 32 - 64 in
             // unsigned arithmetic would wrap to a huge number and let the 1-byte request through.
             device.totalGlobalMem = 32;
             kelTestSetDeviceProperties(0, &device);
             void* p = nullptr;
             return kelMalloc(&p, 1);
         },
         kelErrorMemoryAllocation},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
        // TearDown runs once, after the whole loop. Without a reset here, a device count of 0 or a
        // shrunken memory would carry over into the next case, and so would the block still held.
        kelTestReset();
        kelDeviceReset();
    }
}

TEST_F(HostUnitKelStandIn, smoke_CopiesInEveryDirection)
{
    for(kelMemcpyKind kind :
        {kelMemcpyHostToHost, kelMemcpyHostToDevice, kelMemcpyDeviceToHost, kelMemcpyDeviceToDevice})
    {
        SCOPED_TRACE(int(kind));
        const double source[3] = {1.5, -2, 3};
        // One slot longer than the source: the copy covers 24 of the 32 bytes, and the NaN in the
        // last slot shows whether it went further.
        double       target[4] = {0, 0, 0, kNaN};
        EXPECT_EQ(kelMemcpy(target, source, sizeof source, kind), kelSuccess);
        EXPECT_EQ(target[0], 1.5);
        EXPECT_EQ(target[2], 3);
        EXPECT_TRUE(std::isnan(target[3])) << "nothing past the byte count";
    }
}

TEST_F(HostUnitKelStandIn, smoke_PendingFailureFiresOnceAfterItsCount)
{
    for(int after : {0, 1, 3})
    {
        SCOPED_TRACE(after);
        // The last argument is the number of calls that still succeed. With 3, the first three
        // calls succeed, the fourth fails and the fifth succeeds again.
        kelTestFailCall("kelGetDevice", kelErrorInvalidDevice, after);
        int device = -1;
        for(int call = 0; call < after; ++call)
            EXPECT_EQ(kelGetDevice(&device), kelSuccess) << "call " << call;
        EXPECT_EQ(kelGetDevice(&device), kelErrorInvalidDevice);
        EXPECT_EQ(kelGetDevice(&device), kelSuccess) << "used up";
    }
    // Armed to fail the very next call, then reset before any call is made, so a success below can
    // only come from the reset.
    kelTestFailCall("kelDeviceSynchronize", kelErrorUnknown, 0);
    kelTestReset();
    EXPECT_EQ(kelDeviceSynchronize(), kelSuccess) << "reset clears it";
}

using HostUnitKelStandInDeathTest = StandInControls;

// A name the runtime has no entry for would arm nothing and the call the
// test means to fail would succeed: the program stops with one line, each
// name echoed so that the line stays one.
TEST_F(HostUnitKelStandInDeathTest, smoke_UnknownEntryStopsTheProgram)
{
    // In this style the child starts the test program afresh and runs this test up to its own
    // death statement, rather than going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char* entry;
        // The name as it must appear in the message, after escaping; a null name appears as an
        // empty one.
        const char* shown;
    };
    const Case cases[] = {
        {"kelMaloc", "kelMaloc"},
        {"kelmalloc", "kelmalloc"},
        {"kelMalloc ", "kelMalloc "},
        {"kelGetDevicePropertiesV2", "kelGetDevicePropertiesV2"}, // the symbol behind kelGetDeviceProperties
        {"", ""},
        {nullptr, ""},
        {"kel\nMalloc\r\t\x01\x7f\xc3\xa9\"\\", R"(kel\nMalloc\r\t\x01\x7f\xc3\xa9\"\\)"},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.shown);
        // Eq compares the child's whole error output, where a plain string would be a pattern
        // matched anywhere in it. An extra line before or after the message therefore fails the
        // case.
        EXPECT_EXIT(kelTestFailCall(c.entry, kelErrorUnknown, 0),
                    testing::ExitedWithCode(kBadControlStatus),
                    testing::Eq(std::string("kelTestFailCall: unknown entry \"") + c.shown + "\"\n"));
    }
}

// The GEMM library stand-in's control refuses a name it has no entry for
// the same way, and a known name still arms its entry.
TEST(HostUnitZelkovateStandInDeathTest, smoke_UnknownEntryStopsTheProgram)
{
    // This test has no fixture, so it clears the library's control itself at the end.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char*, const char*> cases[] = {
        {"zelkovateCreat", "zelkovateCreat"},
        {"zelkovatecreate", "zelkovatecreate"},
        {"", ""},
        {nullptr, ""},
        {"zelkovate\nCreate", R"(zelkovate\nCreate)"},
    };
    for(const auto& [entry, shown] : cases)
    {
        SCOPED_TRACE(shown);
        EXPECT_EXIT(zelkovateTestFailCall(entry, PELLUM_STATUS_INTERNAL_ERROR),
                    testing::ExitedWithCode(kBadControlStatus),
                    testing::Eq(std::string("zelkovateTestFailCall: unknown entry \"") + shown + "\"\n"));
    }

    // This control takes no count and strikes the next call of the named entry. Creating the
    // handle in between must still succeed, which shows that other entries are not affected; the
    // second version query shows that the failure is used up.
    zelkovateTestFailCall("zelkovateGetVersion", PELLUM_STATUS_INTERNAL_ERROR);
    zelkovateHandle_t handle = nullptr;
    ASSERT_EQ(zelkovateCreate(&handle), PELLUM_STATUS_SUCCESS);
    int version = 0;
    EXPECT_EQ(zelkovateGetVersion(handle, &version), PELLUM_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(zelkovateGetVersion(handle, &version), PELLUM_STATUS_SUCCESS);
    EXPECT_EQ(zelkovateDestroy(handle), PELLUM_STATUS_SUCCESS);
    zelkovateTestReset();
}

// The count is the sum of the requested sizes, 100 + 28 = 128, without rounding to a block size.
// After a device reset the old pointer is stale, and freeing it has to be refused like any unknown
// address.
TEST_F(HostUnitKelStandIn, smoke_BytesInUseFollowFreeAndReset)
{
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(kelMalloc(&a, 100), kelSuccess);
    ASSERT_EQ(kelMalloc(&b, 28), kelSuccess);
    EXPECT_EQ(kelTestBytesInUse(), 128u);
    ASSERT_EQ(kelFree(a), kelSuccess);
    EXPECT_EQ(kelTestBytesInUse(), 28u);
    ASSERT_EQ(kelDeviceReset(), kelSuccess);
    EXPECT_EQ(kelTestBytesInUse(), 0u);
    EXPECT_EQ(kelFree(b), kelErrorInvalidDevicePointer) << "the reset released it";
}

TEST_F(HostUnitKelStandIn, smoke_ThreadsAllocateAndFreeTogether)
{
    // Eight threads with 4000 rounds each make 32000 pairs of allocation and free on shared
    // bookkeeping.
    constexpr int            kThreads = 8, kRounds = 4000;
    std::latch               start(kThreads);
    std::atomic<int>         refused{0};
    std::vector<std::thread> threads;
    for(int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait(); // all at once, so that the calls overlap
            for(int r = 0; r < kRounds; ++r)
            {
                void* p = nullptr;
                // A failed allocation skips the free, so each bad round counts once. The threads
                // just count, and the main thread checks the total after the joins.
                if(kelMalloc(&p, 8) != kelSuccess || kelFree(p) != kelSuccess)
                    ++refused;
            }
        });
    // Every thread has to be joined before the vector goes away, since destroying a joinable
    // std::thread ends the program. It also makes the two checks below see the final state.
    for(std::thread& t : threads)
        t.join();
    EXPECT_EQ(refused, 0);
    // An update lost between threads would leave this count off zero even if every call had
    // reported success.
    EXPECT_EQ(kelTestBytesInUse(), 0u);
}

// ---------------------------------------------------------------------------
// GPU BLAS.

namespace
{
// Adds a BLAS handle to the control resets, made anew for each test.
class HostUnitDrennStandIn : public StandInControls
{
protected:
    void SetUp() override
    {
        // The reset comes first, so that nothing armed earlier is still pending when the handle is
        // created.
        StandInControls::SetUp();
        ASSERT_EQ(drenn_create_handle(&m_handle), drenn_status_success);
    }
    void TearDown() override
    {
        // Runs before the handle is destroyed, so that a failure or corruption the test left armed
        // is cleared first.
        StandInControls::TearDown();
        drenn_destroy_handle(m_handle);
    }
    drenn_handle m_handle = nullptr;
};

// Strided vector of `length` elements 1, 2, 3, ... with NaN between them.
std::vector<double> strided(int length, int inc, double first = 1)
{
    // Length 3 with increment 2 gives 5 slots: 1, NaN, 2, NaN, 3. The length must be at least 1:
    // for 0, length - 1 wraps as a size_t, and an increment of 2 would ask for a huge vector.
    // Callers with n = 0 pass 1 instead.
    std::vector<double> v(size_t(length - 1) * inc + 1, kNaN);
    for(int i = 0; i < length; ++i)
        v[size_t(i) * inc] = first + i;
    return v;
}

enum class Routine
{
    dgemv,
    daxpy,
    sscal
};

// The number of result elements follows from these fields: m for an untransposed dgemv, n for
// everything else. The cases set m to 0 where it has no meaning.
struct Shape
{
    Routine         routine;
    drenn_operation trans;
    int             m, n; // daxpy and sscal: n elements
    int             inc;  // of the result vector
};

// Runs one routine on fixed inputs and returns its result vector: its
// elements with the increment applied, then one spare slot, every slot
// outside the result holding -99.
std::vector<double> run(drenn_handle handle, const Shape& s)
{
    const bool plain  = s.trans == drenn_operation_none;
    const int  length = s.routine == Routine::dgemv && plain ? s.m : s.n;
    // Four elements with increment 3 take 13 slots, with results at 0, 3, 6 and 9. The filler is a
    // number rather than NaN because callers compare these vectors with ==.
    std::vector<double> y(size_t(length) * s.inc + 1, -99);
    for(int i = 0; i < length; ++i)
        y[size_t(i) * s.inc] = 10 * (i + 1);
    const double alpha = 2, beta = 3;
    drenn_status st    = drenn_status_internal_error;
    if(s.routine == Routine::dgemv)
    {
        std::vector<double> a(size_t(s.m) * s.n);
        // Small integers from -3 to 3 keep the results exact, so that two runs can be compared
        // without a tolerance.
        for(size_t k = 0; k < a.size(); ++k)
            a[k] = double(k % 7) - 3;
        std::vector<double> x = strided(plain ? s.n : s.m, 1);
        st = drenn_dgemv(handle, s.trans, s.m, s.n, &alpha, a.data(), s.m, x.data(), 1, &beta, y.data(), s.inc);
    }
    else if(s.routine == Routine::daxpy)
    {
        std::vector<double> x = strided(s.n, 1);
        st                    = drenn_daxpy(handle, s.n, &alpha, x.data(), 1, y.data(), s.inc);
    }
    else
    {
        // sscal works on floats, so the vector is converted there and back. The values are small
        // integers, which a float holds exactly, so the conversion changes nothing: 10, 20, 30, 40
        // come back as 20, 40, 60, 80.
        std::vector<float> x(y.begin(), y.end());
        const float        a = 2;
        st                   = drenn_sscal(handle, s.n, &a, x.data(), s.inc);
        y.assign(x.begin(), x.end());
    }
    EXPECT_EQ(st, drenn_status_success);
    return y;
}
} // namespace

// The expected vector is computed here straight from y = alpha * op(A) * x + beta * y, and the
// cases vary shape, leading dimension and increments together, so that mixing up two of them
// shows.
TEST_F(HostUnitDrennStandIn, smoke_GemvFollowsExtentsLeadingDimensionAndIncrements)
{
    struct Case
    {
        const char*     what;
        drenn_operation trans;
        int             m, n, lda, incx, incy;
    };
    const Case cases[] = {
        {"A, lda > m, strided x and y", drenn_operation_none, 3, 2, 5, 2, 3},
        {"A^T, m > n", drenn_operation_transpose, 3, 2, 4, 1, 2},
        {"A^T, m < n", drenn_operation_transpose, 2, 3, 3, 3, 1},
        {"A^H of a real A", drenn_operation_conjugate_transpose, 4, 2, 4, 1, 1},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const bool plain = c.trans == drenn_operation_none;
        // The extents of op(A), not of A: a 3 by 2 matrix transposed has 2 rows and 3 columns, so
        // y has 2 elements and x has 3.
        const int  rows = plain ? c.m : c.n, cols = plain ? c.n : c.m;
        // Integers, so that every summation order gives the same result; the
        // rows past m of each column are NaN and must never be read.
        std::vector<double> a(size_t(c.lda) * c.n, kNaN);
        // Storage is column by column, lda slots apart. With m = 3 and lda = 5, column 1 starts at
        // slot 5, and slots 3 and 4 stay NaN; a read there would turn the sum into NaN.
        for(int j = 0; j < c.n; ++j)
            for(int i = 0; i < c.m; ++i)
                a[size_t(j) * c.lda + i] = double((3 * i + 5 * j) % 7) - 3;
        const std::vector<double> x = strided(cols, c.incx);
        std::vector<double>       y = strided(rows, c.incy, 10);
        const double              alpha = 2, beta = -3;

        // Starts as a copy of y, so that the gaps carry the same NaN bits. It has to be filled
        // before the call, which overwrites y.
        std::vector<double> want = y;
        for(int r = 0; r < rows; ++r)
        {
            double sum = 0;
            // For the transposed cases, row r of op(A) is column r of A, so the roles of k and r
            // in the index are swapped.
            for(int k = 0; k < cols; ++k)
                sum += (plain ? a[size_t(k) * c.lda + r] : a[size_t(r) * c.lda + k]) * x[size_t(k) * c.incx];
            want[size_t(r) * c.incy] = alpha * sum + beta * y[size_t(r) * c.incy];
        }
        ASSERT_EQ(drenn_dgemv(m_handle, c.trans, c.m, c.n, &alpha, a.data(), c.lda, x.data(), c.incx, &beta,
                              y.data(), c.incy),
                  drenn_status_success);
        EXPECT_EQ(bits(y), bits(want)) << "NaN gaps stay as they were";
    }
}

TEST_F(HostUnitDrennStandIn, smoke_AxpyAndScalFollowTheirIncrements)
{
    const double alpha = -2;
    // With n = 0 the vectors still have one element, so that there is something the call could
    // wrongly change.
    for(int n : {0, 4})
    {
        SCOPED_TRACE(n);
        const std::vector<double> x = strided(std::max(n, 1), 2);
        std::vector<double>       y = strided(std::max(n, 1), 3, 10);
        std::vector<double>       want = y;
        // For n = 4, x is 1, 2, 3, 4 and y is 10, 11, 12, 13, so the results are 8, 7, 6, 5.
        for(int i = 0; i < n; ++i)
            want[size_t(i) * 3] = alpha * x[size_t(i) * 2] + y[size_t(i) * 3];
        ASSERT_EQ(drenn_daxpy(m_handle, n, &alpha, x.data(), 2, y.data(), 3), drenn_status_success);
        EXPECT_EQ(bits(y), bits(want));

        // The -1 entries are gaps for increment 2. Scaling by 0.5 gives 0.5, -1, 1, -1, 1.5, -1,
        // 2, all exact in a float, so == is enough here.
        std::vector<float> v = {1, -1, 2, -1, 3, -1, 4};
        std::vector<float> scaled = v;
        for(int i = 0; i < n; ++i)
            scaled[size_t(i) * 2] *= 0.5f;
        const float half = 0.5f;
        ASSERT_EQ(drenn_sscal(m_handle, n, &half, v.data(), 2), drenn_status_success);
        EXPECT_EQ(v, scaled);
    }
}

TEST_F(HostUnitDrennStandIn, smoke_CorruptionHitsOneElementOfTheNextCall)
{
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* what;
        const char* entry;
        Shape       shape;
        // Counts elements of the result, not slots of the array.
        int         index;
        // The uncorrupted results are integers, so -0.5 cannot be mistaken for one, and a float
        // holds it exactly.
        double      value = -0.5;
    };
    // The values test the limits of the element type: the largest float and a requested infinity
    // are allowed for sscal, and 1e39 fits daxpy's doubles. In the last case index 2 equals m but
    // is valid, because the transposed result has n = 3 elements.
    const Case cases[] = {
        {"sscal, increment 2", "drenn_sscal", {Routine::sscal, drenn_operation_none, 0, 4, 2}, 1},
        {"sscal, the largest float", "drenn_sscal", {Routine::sscal, drenn_operation_none, 0, 4, 1}, 3,
         std::numeric_limits<float>::max()},
        {"sscal, an infinity asked for", "drenn_sscal", {Routine::sscal, drenn_operation_none, 0, 4, 1}, 0, -kInf},
        {"daxpy, last, increment 3", "drenn_daxpy", {Routine::daxpy, drenn_operation_none, 0, 4, 3}, 3},
        {"daxpy, too large for a float", "drenn_daxpy", {Routine::daxpy, drenn_operation_none, 0, 4, 1}, 0, 1e39},
        {"dgemv, last of m", "drenn_dgemv", {Routine::dgemv, drenn_operation_none, 3, 2, 2}, 2},
        {"dgemv A^T, m < n: m is in range", "drenn_dgemv", {Routine::dgemv, drenn_operation_transpose, 2, 3, 1}, 2},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::vector<double> clean = run(m_handle, c.shape);
        std::vector<double>       want  = clean;
        // Index 3 with increment 3 lands in slot 9. The other slots, gaps included, must match the
        // clean run.
        want[size_t(c.index) * c.shape.inc] = c.value;
        drennTestCorruptResult(c.entry, c.index, c.value);
        EXPECT_EQ(run(m_handle, c.shape), want);
        EXPECT_EQ(run(m_handle, c.shape), clean) << "the call after is not corrupted";
    }
    drennTestCorruptResult("drenn_daxpy", 0, -0.5);
    drennTestReset();
    const Shape axpy{Routine::daxpy, drenn_operation_none, 0, 4, 1};
    // Had the reset left the corruption armed, it would hit one of the two runs and not the other,
    // so they would differ whichever is evaluated first.
    EXPECT_EQ(run(m_handle, axpy), run(m_handle, axpy)) << "reset clears it";
}

using HostUnitDrennStandInDeathTest = HostUnitDrennStandIn;

// A control that would arm nothing, or store what was not asked for, stops
// the program with one line as it is armed.
TEST_F(HostUnitDrennStandInDeathTest, smoke_ControlThatCannotBeArmedStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char*           what;
        // Kept as a function, so that the arming happens inside EXPECT_EXIT's child and not while
        // the table is built.
        std::function<void()> arm;
        const char*           message;
    };
    // The two controls accept different names: drenn_create_handle returns no result vector, so
    // there is nothing in it to corrupt. The index sign and the float range do not depend on the
    // call, so they are checked at arming.
    const Case cases[] = {
        {"failure of a misspelt entry", [] { drennTestFailCall("drenn_sscall", drenn_status_internal_error, 0); },
         "drennTestFailCall: unknown entry \"drenn_sscall\"\n"},
        {"failure of no entry", [] { drennTestFailCall(nullptr, drenn_status_internal_error, 0); },
         "drennTestFailCall: unknown entry \"\"\n"},
        {"failure of an entry with a line break",
         [] { drennTestFailCall("drenn_sscal\n", drenn_status_internal_error, 0); },
         "drennTestFailCall: unknown entry \"drenn_sscal\\n\"\n"},
        {"corruption of an entry without a result", [] { drennTestCorruptResult("drenn_create_handle", 0, 1); },
         "drennTestCorruptResult: unknown entry \"drenn_create_handle\"\n"},
        {"corruption of a misspelt routine", [] { drennTestCorruptResult("drenn_dscal", 0, 1); },
         "drennTestCorruptResult: unknown entry \"drenn_dscal\"\n"},
        {"corruption of no routine", [] { drennTestCorruptResult(nullptr, 0, 1); },
         "drennTestCorruptResult: unknown entry \"\"\n"},
        {"corruption at a negative index", [] { drennTestCorruptResult("drenn_daxpy", -1, 1); },
         "drennTestCorruptResult: negative index -1\n"},
        {"a finite value that overflows a float", [] { drennTestCorruptResult("drenn_sscal", 0, 1e39); },
         "drennTestCorruptResult: value 1e+39 overflows the float elements of drenn_sscal's result\n"},
        {"a finite value that overflows a float, negative", [] { drennTestCorruptResult("drenn_sscal", 0, -1e300); },
         "drennTestCorruptResult: value -1e+300 overflows the float elements of drenn_sscal's result\n"},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(c.arm(), testing::ExitedWithCode(kBadControlStatus), testing::Eq(c.message));
    }
}

// The length of a result is known only at the call: an index past it would
// corrupt nothing, and stops the program there.
TEST_F(HostUnitDrennStandInDeathTest, smoke_CorruptionPastTheResultStopsTheCall)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char* what;
        const char* entry;
        Shape       shape;
        int         index;
        const char* message;
    };
    // The limit counts elements whatever the increment: daxpy with increment 3 still has 4. For
    // dgemv it depends on the transposition, m = 3 elements without it and n = 2 with it for the
    // same matrix.
    const Case cases[] = {
        {"sscal, one past the last", "drenn_sscal", {Routine::sscal, drenn_operation_none, 0, 4, 1}, 4,
         "index 4 is past the 4 elements of drenn_sscal's result"},
        {"daxpy, one past the last, increment 3", "drenn_daxpy", {Routine::daxpy, drenn_operation_none, 0, 4, 3}, 4,
         "index 4 is past the 4 elements of drenn_daxpy's result"},
        {"dgemv, one past m", "drenn_dgemv", {Routine::dgemv, drenn_operation_none, 3, 2, 1}, 3,
         "index 3 is past the 3 elements of drenn_dgemv's result"},
        {"dgemv A^T, m > n: n is past the last", "drenn_dgemv", {Routine::dgemv, drenn_operation_transpose, 3, 2, 1},
         2, "index 2 is past the 2 elements of drenn_dgemv's result"},
        {"sscal, the largest index", "drenn_sscal", {Routine::sscal, drenn_operation_none, 0, 4, 1}, INT_MAX,
         "index 2147483647 is past the 4 elements of drenn_sscal's result"},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Arming has to succeed in the child, as the length is not known yet; the stop comes from
        // within run. If run returned instead, the death test would fail.
        EXPECT_EXIT(
            {
                drennTestCorruptResult(c.entry, 0, -0.5); // one that lands does not hide the other
                drennTestCorruptResult(c.entry, c.index, -0.5);
                run(m_handle, c.shape);
            },
            testing::ExitedWithCode(kBadControlStatus),
            testing::Eq(std::string("drennTestCorruptResult: ") + c.message + "\n"));
    }
}

TEST_F(HostUnitDrennStandIn, smoke_MisuseIsNeverSuccess)
{
    EXPECT_EQ(drenn_set_pointer_mode(m_handle, drenn_pointer_mode(2)), drenn_status_invalid_value);

    // The count of 1 lets the first call through and fails the second. The first turns x into 2
    // and 4; had the second computed anything before failing, x[1] would be 8.
    drennTestFailCall("drenn_sscal", drenn_status_internal_error, 1);
    float       x[2] = {1, 2};
    const float two  = 2;
    EXPECT_EQ(drenn_sscal(m_handle, 2, &two, x, 1), drenn_status_success);
    EXPECT_EQ(drenn_sscal(m_handle, 2, &two, x, 1), drenn_status_internal_error);
    EXPECT_EQ(x[1], 4) << "a failed call computes nothing";

    drenn_handle other = nullptr;
    ASSERT_EQ(drenn_create_handle(&other), drenn_status_success);
    ASSERT_EQ(drenn_destroy_handle(other), drenn_status_success);
    // The variable still holds the old handle value, so the library has to recognise that it is no
    // longer live, both for a second destroy and for a computation.
    EXPECT_EQ(drenn_destroy_handle(other), drenn_status_invalid_handle);
    EXPECT_EQ(drenn_sscal(other, 2, &two, x, 1), drenn_status_invalid_handle);
}
