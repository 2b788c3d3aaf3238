// Client utilities, with the platform stand-ins' controls for the failure
// paths.
#include "fd_capture.hpp"
#include "scoped_env.hpp"
#include "test_files.hpp"
#include "utility.hpp"

#include <BenchmarkAllocation.hpp>
#include <SorrelHost/hardware_test_control.hpp>
#include <kel/kel_test_control.h>
#include <zelkovate/zelkovate_test_control.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace
{
// Every case starts and ends with the stand-ins in their default state.
class StandInTest : public testing::Test
{
protected:
    // Resetting before the case as well as after it covers state left by tests that do not use
    // this fixture.
    void SetUp() override
    {
        reset();
    }
    // Runs after a fatal assertion too, so a failure that was armed but never reached does not hit
    // a later test.
    void TearDown() override
    {
        reset();
    }
    static void reset()
    {
        kelTestReset();
        zelkovateTestReset();
        SorrelLite::test::ResetHardware();
    }
};

// Returns a copy, because the pointer from getenv may become invalid when the environment changes.
// Passing a marker such as "(absent)" lets a caller tell a missing variable from an empty one.
std::string env_or(const char* name, const char* absent)
{
    const char* value = getenv(name);
    return value ? value : absent;
}
} // namespace

// ---------------------------------------------------------------------------
// Executable path, temporary files, timers and sizes.

using HostUnitUtility = StandInTest;

TEST_F(HostUnitUtility, smoke_StridedBatchedMatrixSize)
{
    struct Case
    {
        int     rows, cols, lda;
        int64_t stride;
        int     batch_count;
        size_t  expected;
    };
    // The size reaches to the end of the last batch, whose final column counts rows and not lda.
    // Row one: batch two starts at 12, its last column at 12 + 8 = 20, and four rows end it at 24.
    // With lda 6 and stride 2 that is 2 + 12 + 4 = 18, equal to 6 * 3. Strides of 2 and 0 make
    // batches overlap, and a batch count of 0 still yields one matrix.
    const Case cases[] = {
        {4, 3, 4, 12, 2, 24},
        {4, 3, 4, 2, 2, 14},
        {4, 3, 6, 2, 2, 18}, // the last batch ends exactly where one full matrix does
        {4, 3, 4, 0, 2, 12},
        {4, 3, 4, 100, 1, 12},
        {4, 3, 4, 100, 0, 12},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE("lda " + std::to_string(c.lda) + ", stride " + std::to_string(c.stride) + ", batch_count "
                     + std::to_string(c.batch_count));
        EXPECT_EQ(strided_batched_matrix_size(c.rows, c.cols, c.lda, c.stride, c.batch_count), c.expected);
    }
}

TEST_F(HostUnitUtility, smoke_TempnamesAreFreshEmptyFiles)
{
    // In TMPDIR: the run's own directory (run_directory.hpp).
    const char* tmpdir = std::getenv("TMPDIR");
    // Fatal, because building a std::string from a null pointer is undefined.
    ASSERT_NE(tmpdir, nullptr);
    const std::string directory = tmpdir;
    const std::string first     = zelkovate_tempname();
    const std::string second    = zelkovate_tempname();
    EXPECT_NE(first, second);
    for(const std::string& name : {first, second})
    {
        // The 17 characters are the 11 of "/zelkovate-" plus 6 that vary from name to name.
        EXPECT_EQ(name.size(), directory.size() + 17) << name;
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test.
        EXPECT_EQ(name.rfind(directory + "/zelkovate-", 0), 0u) << name;
        EXPECT_TRUE(std::filesystem::is_regular_file(name)) << name;
        EXPECT_EQ(std::filesystem::file_size(name), 0u) << name;
        // The fixture of this case does not own these files, so they are removed here.
        std::filesystem::remove(name);
    }
}

TEST_F(HostUnitUtility, smoke_ExepathIsTheProgramsDirectory)
{
    const std::string path = zelkovate_exepath();
    // Fatal, because back() on an empty string is undefined.
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), '/');
    // Ties the case to the program's file name: renaming the test executable means changing this
    // string.
    EXPECT_TRUE(std::filesystem::exists(path + "host-unit-tests")) << path;
}

TEST_F(HostUnitUtility, smoke_TimersReportFailedSynchronisation)
{
    // Must exist before the timers run, since it collects what they write to descriptor 2.
    FdCapture err(2);
    // Each armed failure hits the next call of that name once. That is why the second device
    // synchronisation below succeeds and adds no line.
    kelTestFailCall("kelDeviceSynchronize", kelErrorNoDevice, 0);
    kelTestFailCall("kelStreamSynchronize", kelErrorInvalidValue, 0);
    const double t0 = get_time_us_no_sync();
    const double t1 = get_time_us_sync_device();
    const double t2 = get_time_us_sync(nullptr);
    const double t3 = get_time_us_sync_device(); // succeeds: no line
    EXPECT_EQ(err.text(), "Synchronizing device failed\nSynchronizing stream failed\n");
    // The times are whole microseconds, so two quick calls may return equal values and a strict
    // comparison would be unreliable. The comparisons also show that a timer whose synchronisation
    // failed still returns a usable time.
    EXPECT_LE(t0, t1);
    EXPECT_LE(t1, t2);
    EXPECT_LE(t2, t3);
    EXPECT_EQ(t3, std::floor(t3)) << "whole microseconds";
}

TEST(HostUnitUtilityDeathTest, smoke_TempnameFailureEndsWithStatusOne)
{
#ifdef ZELKOVATE_SANITIZE
    GTEST_SKIP() << "UBSan's vptr check opens a descriptor itself, so it cannot run without any";
#endif
    // No descriptor can be opened, so the file cannot be created.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The body runs in the death test's child process, so the lowered limit does not affect the
    // remaining tests.
    auto without_descriptors = [] {
        // The limit stops new descriptors from being opened, while those already open keep
        // working. The message can therefore still reach the parent through stderr.
        rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        zelkovate_tempname();
        // Reached only if the call returns. Status 0 then differs from the expected 1 and the test
        // fails.
        std::exit(0);
    };
    EXPECT_EXIT(without_descriptors(),
                testing::ExitedWithCode(1),
        "^Cannot open temporary file: Too many open files\n$");
}

// ---------------------------------------------------------------------------
// Device query and selection.

using HostUnitDeviceQuery = StandInTest;

namespace
{
// What one query returned and printed, with stdout and stderr kept apart so that a case can check
// which of them a message went to.
struct QueryOutput
{
    int         result;
    std::string out, err;
};

// Runs one query with both streams captured. The caller owns props and can check afterwards
// whether it was filled or left alone.
QueryOutput query(int device_id, kelDeviceProp_t& props)
{
    FdCapture out(1), err(2);
    int       result = query_device_property(device_id, props);
    // Must come before out.text(), or the buffered description would be missing from the captured
    // text and could turn up in a later capture.
    zelkovate_internal_ostream::cout().flush(); // the description is left unflushed
    return {result, out.text(), err.text()};
}
} // namespace

TEST_F(HostUnitDeviceQuery, smoke_DescribesTheTargetDevice)
{
    kelTestSetDeviceCount(2);
    kelDeviceProp_t device;
    kelTestDefaultDeviceProperties(&device);
    std::strcpy(device.name, "Test device");
    // Sizes are printed in decimal units: 16,000,000,000 bytes become 16.0 GB, and 64,000 bytes of
    // shared memory become 64.0 KB.
    device.totalGlobalMem    = 16'000'000'000;
    device.sharedMemPerBlock = 64'000;
    kelTestSetDeviceProperties(1, &device);
    // Decimal 4660 is 0x1234, the form the description prints.
    SorrelLite::test::SetDeviceChipId(1, 4660);

    kelDeviceProp_t props{};
    const auto      q = query(1, props);
    // On success the result is the number of devices, not a status of zero.
    EXPECT_EQ(q.result, 2);
    EXPECT_EQ(q.err, "");
    EXPECT_EQ(q.out,
              "Query device success: there are 2 devices. (Target device ID is 1)\n"
              "Device ID 1 : Test device kv942:quindle+:vorpel- (PCI Chip ID: 0x1234)\n"
              "with 16.0 GB memory, max. SCLK 2100 MHz, max. MCLK 1300 MHz, compute capability 9.4\n"
              "maxGridDimX 2147483647, sharedMemPerBlock 64.0 KB, maxThreadsPerBlock 1024, warpSize 64\n");
    EXPECT_STREQ(props.name, "Test device");
}

TEST_F(HostUnitDeviceQuery, smoke_ChipIdNotAvailable)
{
    kelTestSetDeviceCount(2);
    SorrelLite::test::SetDeviceAbsent(1);
    // Device 0 has no chip ID set after the fixture's reset, and device 1 is marked absent. Both
    // must end in the same text.
    for(int id : {0, 1})
    {
        SCOPED_TRACE(id);
        kelDeviceProp_t props{};
        EXPECT_NE(query(id, props).out.find("(PCI Chip ID: (not available))\n"), std::string::npos);
    }
}

TEST_F(HostUnitDeviceQuery, smoke_LongDescriptionIsCut)
{
    kelDeviceProp_t device;
    kelTestDefaultDeviceProperties(&device);
    // Fills 255 characters and puts the terminator at index 255, which makes the description
    // longer than its limit.
    std::memset(device.name, 'n', 255);
    device.name[255] = '\0';
    kelTestSetDeviceProperties(0, &device);
    kelDeviceProp_t props{};
    const auto      q           = query(0, props);
    // Measuring starts at the description, so the length of the success line before it does not
    // count.
    const size_t    description = q.out.find("Device ID 0");
    ASSERT_NE(description, std::string::npos);
    EXPECT_EQ(q.out.size() - description, 383u);
    // The cut drops the end of the text including its newline, so the last character is an
    // ordinary one.
    EXPECT_NE(q.out.back(), '\n');
}

TEST_F(HostUnitDeviceQuery, smoke_FailuresAreReported)
{
    kelDeviceProp_t props{};
    // A marker value: if a failed query wrote to the record, the check at the end would no longer
    // find 77.
    props.major = 77;

    // Without a device count nothing else can be checked, so the result is -1 and the success line
    // is not printed.
    kelTestFailCall("kelGetDeviceCount", kelErrorUnknown, 0);
    auto q = query(0, props);
    EXPECT_EQ(q.result, -1);
    EXPECT_EQ(q.out, "");
    EXPECT_EQ(q.err, "Query device error: cannot get device count\n");

    // The armed failure is used up, so the count of 1 is read again. ID 1 is refused because valid
    // IDs end at count - 1, yet the result is still the count.
    q = query(1, props);
    EXPECT_EQ(q.result, 1);
    EXPECT_EQ(q.out, "Query device success: there are 1 devices. (Target device ID is 1)\n");
    EXPECT_EQ(q.err, "Query device error: Target device ID is larger than device counts.\n");

    // A negative ID passes the check against the count and is stopped only when its properties are
    // read, hence the different message.
    q = query(-1, props);
    EXPECT_EQ(q.result, 1);
    EXPECT_EQ(q.err, "Query device error: cannot get device ID -1's property\n");

    // Now a valid ID fails at the same step. The result remains 1, so a caller cannot tell from it
    // whether props was filled.
    kelTestFailCall("kelGetDeviceProperties", kelErrorUnknown, 0);
    q = query(0, props);
    EXPECT_EQ(q.result, 1);
    EXPECT_EQ(q.err, "Query device error: cannot get device ID 0's property\n");
    EXPECT_EQ(q.out.find("Device ID"), std::string::npos) << "nothing read from the record";
    EXPECT_EQ(props.major, 77);
}

TEST_F(HostUnitDeviceQuery, smoke_SetDeviceReportsAMissingDevice)
{
    FdCapture err(2);
    // Device 0 exists by default and selecting it prints nothing, so the single expected line
    // belongs to ID 5.
    set_device(0);
    set_device(5);
    EXPECT_EQ(err.text(), "Set device error: cannot set device ID 5, there may not be such device ID\n");
}

// ---------------------------------------------------------------------------
// Library handle wrapper.

using HostUnitLocalHandle = StandInTest;

namespace
{
constexpr const char* kSelection = "SORREL_SOLUTION_SELECTION_METHOD";

// Passing -1 for either value leaves that setting alone: the handle keeps its default order, or
// the environment variable is not touched.
Arguments handle_case(int32_t order, int32_t method)
{
    Arguments arg{};
    arg.init();
    arg.uniform_summation_order          = order;
    arg.sorrel_solution_selection_method = method;
    return arg;
}
} // namespace

TEST_F(HostUnitLocalHandle, smoke_DefaultsTouchOnlyThePadLength)
{
    // Makes the variable absent, so the checks below would notice a handle that created it.
    ScopedEnv env(kSelection, nullptr);
    const int live = zelkovateTestLiveHandles();
    // Any value other than 4096 would do. It proves that the padding found below was set by the
    // handle's constructor from the default argument.
    d_vector_set_pad_length(1);
    {
        Arguments arg = handle_case(-1, -1);
        zelkovate_local_handle handle(arg);
        EXPECT_EQ(zelkovateTestLiveHandles(), live + 1);
        EXPECT_EQ(zelkovateTestUniformSummationOrder(handle), -1);
        EXPECT_EQ(g_DVEC_PAD, 4096u);
        EXPECT_EQ(getenv(kSelection), nullptr);
    }
    // The inner scope has ended, so the destructor must have released its handle.
    EXPECT_EQ(zelkovateTestLiveHandles(), live);
    EXPECT_EQ(getenv(kSelection), nullptr);

    Arguments arg = handle_case(3, -1);
    arg.pad       = 64;
    zelkovate_local_handle handle(arg);
    EXPECT_EQ(zelkovateTestUniformSummationOrder(handle), 3);
    EXPECT_EQ(g_DVEC_PAD, 64u);
}

TEST_F(HostUnitLocalHandle, smoke_SelectionMethodIsRestored)
{
    {
        // Declared before the handle and thus destroyed after it: the handle first puts back "7",
        // then ScopedEnv restores what was there before the test.
        ScopedEnv env(kSelection, "7");
        {
            zelkovate_local_handle handle(handle_case(-1, 0));
            EXPECT_EQ(env_or(kSelection, "(absent)"), "0");
        }
        EXPECT_EQ(env_or(kSelection, "(absent)"), "7");
    }
    ScopedEnv env(kSelection, nullptr);
    {
        // Nested handles each remember the value they found. Inner goes first and returns the
        // variable to "1"; outer then returns it to the state before both.
        zelkovate_local_handle outer(handle_case(-1, 1));
        EXPECT_EQ(env_or(kSelection, "(absent)"), "1");
        {
            zelkovate_local_handle inner(handle_case(-1, 3));
            EXPECT_EQ(env_or(kSelection, "(absent)"), "3");
        }
        EXPECT_EQ(env_or(kSelection, "(absent)"), "1");
    }
    EXPECT_EQ(env_or(kSelection, "(absent)"), "") << "an absent variable comes back empty";
}

TEST_F(HostUnitLocalHandle, smoke_LibraryFailuresThrow)
{
    ScopedEnv env(kSelection, "5");
    const int live = zelkovateTestLiveHandles();

    zelkovateTestFailCall("zelkovateCreate", PELLUM_STATUS_NOT_INITIALIZED);
    // The exception's text matters here, so it is caught by hand. ADD_FAILURE covers the path on
    // which nothing is thrown.
    try
    {
        zelkovate_local_handle handle;
        ADD_FAILURE() << "handle created";
    }
    catch(const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "PELLUM_STATUS_NOT_INITIALIZED");
    }

    // Creation succeeds this time and the next step fails. A constructor that throws gets no
    // destructor call, so it has to release the library handle itself, which the live count below
    // verifies.
    zelkovateTestFailCall("zelkovateSetUniformSummationOrder", PELLUM_STATUS_INVALID_VALUE);
    try
    {
        zelkovate_local_handle handle(handle_case(4, 1));
        ADD_FAILURE() << "order accepted";
    }
    catch(const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "uniform_summation_order=4: PELLUM_STATUS_INVALID_VALUE");
    }
    EXPECT_EQ(zelkovateTestLiveHandles(), live) << "no handle left behind";
    // The arguments asked for method 1, so finding "5" shows that the failed construction left no
    // change in the environment.
    EXPECT_EQ(env_or(kSelection, "(absent)"), "5") << "environment untouched";
}

// ---------------------------------------------------------------------------
// Benchmark memory reservation, architecture number and version line.

using HostUnitBenchmarkAllocation = StandInTest;

namespace
{
void set_total_memory(size_t bytes)
{
    kelDeviceProp_t device;
    kelTestDefaultDeviceProperties(&device);
    device.totalGlobalMem = bytes;
    kelTestSetDeviceProperties(0, &device);
}

// The reservation functions return raw pointers and leave freeing them to the caller.
void free_all(const std::vector<void*>& blocks)
{
    for(void* p : blocks)
        kelFree(p);
}
} // namespace

TEST_F(HostUnitBenchmarkAllocation, smoke_HalvesDownToOneByte)
{
    // 2 MiB, of which 1 MiB + 1 byte are taken: 2 MiB and 1 MiB fail, the
    // twenty smaller blocks fill the rest exactly.
    set_total_memory(size_t(1) << 21);
    void* taken = nullptr;
    // After this 2097152 - 1048577 = 1048575 bytes remain, which is the sum of the powers of two
    // from 524288 down to 1. Each halving step therefore fits exactly once, giving twenty blocks.
    ASSERT_EQ(kelMalloc(&taken, (size_t(1) << 20) + 1), kelSuccess);

    std::stringstream  ss;
    std::vector<void*> blocks = SorrelLite::Client::benchmarkAllocation(ss);
    std::string        expected
        = "Trying to allocate all GPU memory to prevend other user use GPU when benchmarking\n"
          "LOCAL: GPU benchmark protect, allocate 2 MB Fail.\n"
          "LOCAL: GPU benchmark protect, allocate 1 MB Fail.\n";
    // Blocks below 1 MiB are reported in whole megabytes, so the twenty lines read 0 MB.
    for(int i = 0; i < 20; ++i)
        expected += "LOCAL: GPU benchmark protect, allocate 0 MB Success.\n";
    EXPECT_EQ(ss.str(), expected);
    EXPECT_EQ(blocks.size(), 20u);
    // Together with the taken block the device is full to the last byte, so no halving step was
    // skipped.
    EXPECT_EQ(kelTestBytesInUse(), size_t(1) << 21);
    free_all(blocks);
    kelFree(taken);

    // With no memory at all the first request is for zero bytes. It counts as a success, and the
    // report ends after that one line.
    set_total_memory(0);
    std::stringstream none;
    free_all(SorrelLite::Client::benchmarkAllocation(none));
    EXPECT_EQ(none.str(),
              "Trying to allocate all GPU memory to prevend other user use GPU when benchmarking\n"
              "LOCAL: GPU benchmark protect, allocate 0 MB Success.\n");
}

TEST_F(HostUnitBenchmarkAllocation, smoke_ReservesOnlyWhenAsked)
{
    set_total_memory(4);
    struct Case
    {
        const char* value; // nullptr: absent
        bool        reserves;
    };
    // The variable is read as a leading integer and reserves memory when that is not zero. "no"
    // has no digits and counts as 0, " 7 apples" gives 7, and "0x10" gives 16, where a purely
    // decimal reading would stop at 0.
    const Case cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"00", false}, {"no", false},
        {"1", true},      {"0x10", true}, {"-1", true}, {" 7 apples", true},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.value ? std::string("'") + c.value + "'" : "absent");
        ScopedEnv                env("ZELKOVATE_BENCHMARK", c.value);
        FdCapture                out(1);
        const std::vector<void*> blocks = benchmark_allocation();
        zelkovate_internal_ostream::cout().flush(); // the report is left unflushed
        const std::string text = out.text();
        EXPECT_EQ(blocks.size(), c.reserves ? 1u : 0u); // 4 bytes, then 2 and 1 fail
        EXPECT_EQ(text.empty(), !c.reserves) << text;
        // Without this the next reserving row would find the 4 bytes still taken and get no block.
        free_all(blocks);
    }
}

TEST_F(HostUnitBenchmarkAllocation, smoke_UnreadableDeviceReservesNothing)
{
    kelTestFailCall("kelGetDeviceProperties", kelErrorUnknown, 0);
    std::stringstream ss;
    EXPECT_TRUE(SorrelLite::Client::benchmarkAllocation(ss).empty());
    // The error goes to the caller's stream, and the usual opening line is not printed before it.
    EXPECT_EQ(ss.str(), "LOCAL: GPU benchmark protect, cannot get device 0's property, nothing allocated.\n");
    EXPECT_EQ(kelTestBytesInUse(), 0u);
}

using HostUnitArch = StandInTest;

TEST_F(HostUnitArch, smoke_NumberFollowsThePrefix)
{
    struct Case
    {
        const char* name;
        int32_t     arch; // -1: std::runtime_error, -2: std::invalid_argument
    };
    // The number is the run of digits after "kv", which need not stand at the start: "xkv942"
    // gives 942. A name without "kv" and one with no digits after it fail with different
    // exceptions.
    const Case cases[] = {
        {"kv3456:quindle+:vorpel-", 3456},
        {"kv7", 7},
        {"xkv942", 942},
        {"qzt318", -1},
        {"kv:quindle+", -2},
    };
    kelTestSetDeviceCount(2);
    // Selects device 1 so that an implementation reading device 0 would see the default name and
    // fail the rows below.
    ASSERT_EQ(kelSetDevice(1), kelSuccess);
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kelDeviceProp_t device;
        kelTestDefaultDeviceProperties(&device);
        std::strcpy(device.tepArchName, c.name);
        kelTestSetDeviceProperties(1, &device); // the current device, not device 0
        if(c.arch == -1)
        {
            try
            {
                zelkovate_get_arch();
                ADD_FAILURE() << "no exception";
            }
            catch(const std::runtime_error& e)
            {
                EXPECT_EQ(e.what(), std::string("Invalid architecture name: ") + c.name);
            }
        }
        else if(c.arch == -2)
            EXPECT_THROW(zelkovate_get_arch_major(), std::invalid_argument);
        else
        {
            EXPECT_EQ(zelkovate_get_arch(), c.arch);
            // The major number drops the last two digits: 3456 gives 34, 942 gives 9, and 7 gives
            // 0.
            EXPECT_EQ(zelkovate_get_arch_major(), c.arch / 100);
        }
    }
}

TEST_F(HostUnitArch, smoke_UnreadableDeviceThrowsAfterItsLine)
{
    // The lookup needs the current device and then its properties. Each step is made to fail
    // alone, and either must print its line before throwing.
    for(const char* entry : {"kelGetDevice", "kelGetDeviceProperties"})
    {
        SCOPED_TRACE(entry);
        kelTestFailCall(entry, kelErrorUnknown, 0);
        FdCapture err(2);
        EXPECT_THROW(zelkovate_get_arch(), std::runtime_error);
        const std::string line = err.text();
        // Tests just the beginning shared by both messages, since the rest depends on the step
        // that failed.
        EXPECT_EQ(line.rfind("Query device error: cannot get ", 0), 0u) << line;
    }
}

using HostUnitPrintVersion = StandInTest;

TEST_F(HostUnitPrintVersion, smoke_TwoLinesOrTheirErrors)
{
    // Compared at the end, after printing, partial failures and a failed creation, so a handle
    // leaked on any of these paths shows up.
    const int live = zelkovateTestLiveHandles();
    {
        FdCapture out(1);
        zelkovate_print_version();
        EXPECT_EQ(out.text(), "Zelkovate version: 100000\nZelkovate git version: host-stand-in\n");
    }
    // The two queries are independent: when one fails, its error goes to stderr and the other line
    // is still printed.
    zelkovateTestFailCall("zelkovateGetVersion", PELLUM_STATUS_INTERNAL_ERROR);
    {
        FdCapture out(1), err(2);
        zelkovate_print_version();
        EXPECT_EQ(out.text(), "Zelkovate git version: host-stand-in\n");
        EXPECT_EQ(err.text(), "Zelkovate version error: PELLUM_STATUS_INTERNAL_ERROR\n");
    }
    zelkovateTestFailCall("zelkovateGetGitRevision", PELLUM_STATUS_INTERNAL_ERROR);
    {
        FdCapture out(1), err(2);
        zelkovate_print_version();
        EXPECT_EQ(out.text(), "Zelkovate version: 100000\n");
        EXPECT_EQ(err.text(), "Zelkovate git version error: PELLUM_STATUS_INTERNAL_ERROR\n");
    }
    // Printing needs a library handle. If that cannot be created there is nothing to query, so the
    // failure is thrown instead of printed.
    zelkovateTestFailCall("zelkovateCreate", PELLUM_STATUS_ALLOC_FAILED);
    EXPECT_THROW(zelkovate_print_version(), std::runtime_error);
    EXPECT_EQ(zelkovateTestLiveHandles(), live);
}

// ---------------------------------------------------------------------------
// Matrix dump.

using HostUnitMatrixDump = TempFileTest;

TEST_F(HostUnitMatrixDump, smoke_RowsOfFixedWidthFields)
{
    // Read column by column: with a leading dimension of 2 the first column is 1, 2, so the first
    // printed row is 1, 3, 5.
    float values[] = {1, 2, 3, 4, 5, 6};
    const std::string two_by_three
        = "   1.000000e+00   3.000000e+00   5.000000e+00\n   2.000000e+00   4.000000e+00   6.000000e+00\n";

    zelkovateDispatchValuesToFile(PELLUM_OP_N, KEL_R_32F, 2, 3, 2, values, file);
    EXPECT_EQ(read_file(file), two_by_three);
    // For a transposed operand the sizes passed are those after the transpose. Passing 3 by 2
    // describes a stored 2 by 3 matrix, so the file is the same as before.
    zelkovateDispatchValuesToFile(PELLUM_OP_T, KEL_R_32F, 3, 2, 2, values, file);
    EXPECT_EQ(read_file(file), two_by_three) << "a transposed operand keeps its stored shape";
    // Here the stored matrix is 3 by 2 with a leading dimension of 3, so the first printed row is
    // 1, 4.
    zelkovateDispatchValuesToFile(PELLUM_OP_T, KEL_R_32F, 2, 3, 3, values, file);
    EXPECT_EQ(read_file(file),
              "   1.000000e+00   4.000000e+00\n   2.000000e+00   5.000000e+00\n   3.000000e+00   6.000000e+00\n");

    // The longest number of this case fills 14 of the 15 characters of a field, so one blank still
    // separates columns.
    double wide[] = {-1e300};
    zelkovateDispatchValuesToFile(PELLUM_OP_N, KEL_R_64F, 1, 1, 1, wide, file);
    EXPECT_EQ(read_file(file), " -1.000000e+300\n") << "the second write replaces the first";
}

TEST_F(HostUnitMatrixDump, smoke_EveryWriterType)
{
    struct Case
    {
        const char* label;
        kelDataType type;
        const void* value;
        const char* line;
    };
    // The rows below hold untyped pointers to these objects, so they must outlive the table. Each
    // value except 1e-3 is exactly representable in its type, and the printed digits thus show no
    // rounding. 448 and 240 are the largest finite values of their two 8-bit formats.
    const _Float16              half      = static_cast<_Float16>(-2.5f);
    const kel_bfloat16          bf16      = kel_bfloat16(0.15625f);
    const zelkovate_f8          f8        = zelkovate_f8(448.0f);
    const zelkovate_bf8         bf8       = zelkovate_bf8(-0.75f);
    const zelkovate_f8_fnuz     f8_fnuz   = zelkovate_f8_fnuz(240.0f);
    const zelkovate_bf8_fnuz    bf8_fnuz  = zelkovate_bf8_fnuz(0.0f);
    const std::complex<float>   complex32 = {1.0f, -2.0f};
    const std::complex<double>  complex64 = {0.5, 1e-3};
    // In the complex rows the real part takes the padded field, while the imaginary part follows
    // after one blank without padding and ends in "i".
    const Case cases[] = {
        {"half", KEL_R_16F, &half, "  -2.500000e+00\n"},
        {"bfloat16", KEL_R_16BF, &bf16, "   1.562500e-01\n"},
        {"f8", KEL_R_8F_E4M3, &f8, "   4.480000e+02\n"},
        {"bf8", KEL_R_8F_E5M2, &bf8, "  -7.500000e-01\n"},
        {"f8 fnuz", KEL_R_8F_E4M3_FNUZ, &f8_fnuz, "   2.400000e+02\n"},
        {"bf8 fnuz", KEL_R_8F_E5M2_FNUZ, &bf8_fnuz, "   0.000000e+00\n"},
        {"complex float", KEL_C_32F, &complex32, "   1.000000e+00 -2.000000e+00i\n"},
        {"complex double", KEL_C_64F, &complex64, "   5.000000e-01 1.000000e-03i\n"},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The writer takes a non-const pointer, while the table points to const objects.
        zelkovateDispatchValuesToFile(PELLUM_OP_N, c.type, 1, 1, 1, const_cast<void*>(c.value), file);
        EXPECT_EQ(read_file(file), c.line);
    }
}

TEST_F(HostUnitMatrixDump, smoke_UnsupportedTypeWritesNoFile)
{
    // SetUp has already created the file, so it must go first or the check at the end could not
    // tell whether the writer made one. TearDown copes with its absence, because removing a
    // missing path is not an error.
    std::filesystem::remove(file);
    int32_t   values[] = {1};
    FdCapture out(1);
    zelkovateDispatchValuesToFile(PELLUM_OP_N, KEL_R_32I, 1, 1, 1, values, file);
    // The message is expected on standard output, not on stderr.
    EXPECT_EQ(out.text(),
              "This datatype i32_r is Unsupported and could be added to the if-else condition to write "
              "to file\n");
    EXPECT_FALSE(std::filesystem::exists(file));
}
