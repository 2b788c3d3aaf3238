// Client utilities.
#include "utility.hpp"

#include "auxiliary.hpp"
#include "brunnick_adaptive_sm_count.hpp"
#include "zelkovate_ostream.hpp"

#include <BenchmarkAllocation.hpp>
#include <SorrelHost/Hardware.hpp>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <utility>

// ---------------------------------------------------------------------------
// Executable path, temporary files, timers and sizes.

size_t g_DVEC_PAD = 4096;

// The pad is one process-wide value: zelkovate_local_handle's Arguments constructor sets it from
// arg.pad, and it stays in force after that handle is destroyed.
void d_vector_set_pad_length(size_t pad)
{
    g_DVEC_PAD = pad;
}

namespace
{
std::string get_self_path()
{
    char buffer[PATH_MAX] = {};
    // realpath resolves the link into the caller's buffer, which must hold PATH_MAX bytes. On
    // failure it returns null, and the result is an empty string rather than a partial path.
    return realpath("/proc/self/exe", buffer) ? std::string(buffer) : std::string();
}

double steady_clock_us()
{
    auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    // The cast truncates to whole microseconds, so two readings less than a microsecond apart may
    // be equal. The clock's epoch is arbitrary; only differences between readings mean anything.
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}
} // namespace

std::string zelkovate_exepath()
{
    // remove_filename keeps the trailing separator, so /opt/bin/client gives /opt/bin/ and a
    // caller can append a file name directly.
    std::string path = std::filesystem::path(get_self_path()).remove_filename().native();
    // An unresolved executable path leaves nothing here; the root directory stands in, so the
    // result still ends in a slash.
    if(path.empty())
        path += "/";
    return path;
}

std::string zelkovate_tempname()
{
    // Where the caller keeps its temporary files: the test programs point
    // TMPDIR at their run's own directory.
    const char* directory = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkostemp overwrites the six X characters in place, so the
    // template has to be a writable string and then holds the final name.
    std::string name      = std::string(directory && *directory ? directory : "/tmp") + "/zelkovate-XXXXXX";
    int         fd        = mkostemp(name.data(), O_CLOEXEC);
    if(fd == -1)
    {
        // %m prints the text of errno, so no other call may come between the failed mkostemp and
        // this one.
        dprintf(STDERR_FILENO, "Cannot open temporary file: %m\n");
        std::exit(1);
    }
    // Only the name is handed on; the file stays.
    close(fd);
    return name;
}

// Elements, not bytes, needed for a whole batch. With rows 3, cols 4, lda 5, stride 20 and
// batch_count 3, one matrix takes 20, the strides add 40, and the result is 60.
size_t strided_batched_matrix_size(int rows, int cols, int lda, int64_t stride, int batch_count)
{
    // Both factors are widened before multiplying: an lda and cols of 50000 each give 2500000000,
    // which does not fit a 32-bit int.
    size_t size = size_t(int64_t(lda) * int64_t(cols));
    if(batch_count > 1)
    {
        int64_t size_strides = int64_t(batch_count - 1) * stride;
        // One past the last element of the last matrix: its start, plus the start of its last
        // column, plus that column's rows. Padding below the final column is not counted.
        int64_t last_reach   = size_strides + int64_t(cols - 1) * lda + rows;
        // Interleaved matrices may already fit in the first one's extent. With rows 2, cols 2, lda
        // 100, stride 2 and batch_count 3, the reach is 4 + 100 + 2 = 106, so the size stays 200.
        if(size < size_t(last_reach))
            size += size_t(size_strides);
    }
    return size;
}

double get_time_us_sync_device()
{
    // Waiting first makes the reading include the device work queued so far. A failed wait is only
    // reported, and a time is still returned.
    if(kelDeviceSynchronize() != kelSuccess)
        zelkovate_internal_ostream::cerr() << "Synchronizing device failed" << std::endl;
    return steady_clock_us();
}

double get_time_us_sync(kelStream_t stream)
{
    // Waits for this stream alone; work on other streams may still be running when the clock is
    // read.
    if(kelStreamSynchronize(stream) != kelSuccess)
        zelkovate_internal_ostream::cerr() << "Synchronizing stream failed" << std::endl;
    return steady_clock_us();
}

double get_time_us_no_sync()
{
    // Host time only: work launched asynchronously may be unfinished, so this suits marking a
    // start or timing the launch itself.
    return steady_clock_us();
}

// ---------------------------------------------------------------------------
// Device query, device selection and library handle wrapper.

int query_device_property(int device_id, kelDeviceProp_t& props)
{
    int device_count = 0;
    if(kelGetDeviceCount(&device_count) != kelSuccess)
    {
        zelkovate_internal_ostream::cerr() << "Query device error: cannot get device count"
                                           << std::endl;
        // A negative result means that the count itself is unknown; the later failures return the
        // count.
        return -1;
    }
    zelkovate_internal_ostream::cout()
        << "Query device success: there are " << device_count << " devices."
        << " (Target device ID is " << device_id << ")" << std::endl;

    // Device IDs start at 0, so with two devices an ID of 2 is already out of range.
    if(device_id >= device_count)
    {
        zelkovate_internal_ostream::cerr()
            << "Query device error: Target device ID is larger than device counts." << std::endl;
        // The same value as on success: the return alone does not tell the caller whether props
        // was filled.
        return device_count;
    }
    if(kelGetDeviceProperties(&props, device_id) != kelSuccess)
    {
        zelkovate_internal_ostream::cerr() << "Query device error: cannot get device ID "
                                           << device_id << "'s property" << std::endl;
        return device_count;
    }

    // The placeholder is 15 characters plus its NUL, exactly the buffer's size. It stays when
    // either the device or its chip ID is not found.
    char chip_id[16] = "(not available)";
    if(auto hardware = SorrelLite::kel::GetDevice(device_id))
        if(auto id = hardware->pciChipId())
            std::snprintf(chip_id, sizeof(chip_id), "0x%x", unsigned(*id));

    // A longer description is cut to the buffer.
    char description[384];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    std::snprintf(
        description,
        sizeof(description),
        "Device ID %d : %s %s (PCI Chip ID: %s)\n"
        "with %3.1f GB memory, max. SCLK %d MHz, max. MCLK %d MHz, compute capability %d.%d\n"
        "maxGridDimX %d, sharedMemPerBlock %3.1f KB, maxThreadsPerBlock %d, warpSize %d\n",
        device_id,
        props.name,
        props.tepArchName,
        chip_id,
        props.totalGlobalMem / 1e9,
        props.clockRate / 1000,
        props.memoryClockRate / 1000,
        props.major,
        props.minor,
        props.maxGridSize[0],
        props.sharedMemPerBlock / 1e3,
        props.maxThreadsPerBlock,
        props.warpSize);
#pragma GCC diagnostic pop
    zelkovate_internal_ostream::cout() << static_cast<const char*>(description);
    return device_count;
}

void set_device(int64_t device_id)
{
    // Failure is reported but not returned or thrown, so the caller carries on.
    if(kelSetDevice(static_cast<int>(device_id)) != kelSuccess)
        zelkovate_internal_ostream::cerr() << "Set device error: cannot set device ID " << device_id
                                           << ", there may not be such device ID" << std::endl;
}

namespace
{
constexpr const char* c_solution_selection_env = "SORREL_SOLUTION_SELECTION_METHOD";

void portable_setenv(const char* name, const std::string& value)
{
    // The last argument makes setenv replace an existing value. The environment belongs to the
    // whole process, so other threads see the change too.
    setenv(name, value.c_str(), 1);
}
} // namespace

zelkovate_local_handle::zelkovate_local_handle()
{
    pellumStatus_t status = zelkovateCreate(&m_handle);
    // Throwing here means that no object exists and its destructor does not run, so there is no
    // handle to destroy.
    if(status != PELLUM_STATUS_SUCCESS)
        throw std::runtime_error(pellum_status_to_string(status));
}

// Once the delegated constructor has finished, a throw from this body runs the destructor, which
// destroys the handle. Negative option values leave the library's setting or the environment as it
// was.
zelkovate_local_handle::zelkovate_local_handle(const Arguments& arg)
    : zelkovate_local_handle()
{
    if(arg.uniform_summation_order >= 0)
    {
        pellumStatus_t status = zelkovateSetUniformSummationOrder(m_handle, arg.uniform_summation_order);
        if(status != PELLUM_STATUS_SUCCESS)
            throw std::runtime_error("uniform_summation_order="
                                     + std::to_string(arg.uniform_summation_order) + ": "
                                     + pellum_status_to_string(status));
    }
    if(arg.sorrel_solution_selection_method >= 0)
    {
        // The old value has to be read before the variable is overwritten below; the destructor
        // puts it back. Handles that overlap must therefore be destroyed in reverse order of
        // creation for the original value to return.
        if(const char* saved = getenv(c_solution_selection_env))
            m_sol_selec_saved_status = saved;
        // Tells the destructor to restore the variable; without it, a handle that never touched
        // the environment would overwrite it.
        m_sol_selec_env_set = true;
        portable_setenv(c_solution_selection_env, std::to_string(arg.sorrel_solution_selection_method));
    }
    d_vector_set_pad_length(arg.pad);
}

zelkovate_local_handle::~zelkovate_local_handle()
{
    // An absent variable comes back present and empty.
    if(m_sol_selec_env_set)
        portable_setenv(c_solution_selection_env, m_sol_selec_saved_status);
    zelkovateDestroy(m_handle);
}

// ---------------------------------------------------------------------------
// Benchmark memory reservation, architecture number and version line.

std::vector<void*> benchmark_allocation()
{
    std::vector<void*> blocks;
    const char*        requested = getenv("ZELKOVATE_BENCHMARK");
    // Base 0 accepts decimal, octal and hexadecimal, so 0x10 enables the reservation. Text that
    // does not start with a number parses as 0 and leaves it off, giving an empty vector.
    if(requested && std::strtol(requested, nullptr, 0) != 0)
    {
        std::stringstream ss;
        blocks = SorrelLite::Client::benchmarkAllocation(ss);
        zelkovate_internal_ostream::cout() << ss.str();
    }
    return blocks;
}

int32_t zelkovate_get_arch()
{
    // A failed call leaves nothing to read: report it and give up.
    auto fail = [](const std::string& message) {
        zelkovate_internal_ostream::cerr() << message << std::endl;
        // Throwing, not returning, is what keeps the code after each check from using a value that
        // the query did not fill.
        throw std::runtime_error(message);
    };
    int device_id = 0;
    if(kelGetDevice(&device_id) != kelSuccess)
        fail("Query device error: cannot get current device ID");
    kelDeviceProp_t props{};
    if(kelGetDeviceProperties(&props, device_id) != kelSuccess)
        fail("Query device error: cannot get device ID " + std::to_string(device_id) + "'s property");

    const std::string name = props.tepArchName;
    const size_t      kv   = name.find("kv");
    if(kv == std::string::npos)
        throw std::runtime_error("Invalid architecture name: " + name);
    // stoi stops at the first character that is not a digit, so kv906 followed by a suffix gives
    // 906. It throws if no digit follows the prefix.
    return std::stoi(name.substr(kv + 2));
}

int32_t zelkovate_get_arch_major()
{
    // Integer division drops the last two digits: 906 gives 9 and 1103 gives 11. Exceptions from
    // the query pass through.
    return zelkovate_get_arch() / 100;
}

void zelkovate_print_version()
{
    // Both queries need a handle, so this temporary one lives until the function returns; if it
    // cannot be created, the constructor's exception reaches the caller.
    zelkovate_local_handle handle;
    auto&                  cout = zelkovate_internal_ostream::cout();
    auto&                  cerr = zelkovate_internal_ostream::cerr();

    int version = 0;
    if(pellumStatus_t status = zelkovateGetVersion(handle, &version); status == PELLUM_STATUS_SUCCESS)
        cout << "Zelkovate version: " << version << std::endl;
    else
        cerr << "Zelkovate version error: " << pellum_status_to_string(status) << std::endl;

    char git_version[128] = {};
    if(pellumStatus_t status = zelkovateGetGitRevision(handle, git_version);
       status == PELLUM_STATUS_SUCCESS)
    {
        // Ends the text within the array even if the revision filled all 128 bytes, so printing
        // stops there.
        git_version[sizeof(git_version) - 1] = '\0';
        cout << "Zelkovate git version: " << static_cast<const char*>(git_version) << std::endl;
    }
    else
        cerr << "Zelkovate git version error: " << pellum_status_to_string(status) << std::endl;
}

// ---------------------------------------------------------------------------
// Matrix dump.

void zelkovateDispatchValuesToFile(pellumOperation_t transA,
                                   kelDataType       T,
                                   int               row,
                                   int               col,
                                   int               lda,
                                   void*             hA,
                                   std::string       ADataFile)
{
    // Turns the runtime type code into a template argument. A single case runs per call, which is
    // why each one may move ADataFile.
    switch(T)
    {
#define ZELKOVATE_DUMP_CASE(tag, type)                                                       \
    case tag:                                                                                \
        zelkovateStoreValuesToFile<type>(                                                    \
            transA, row, col, lda, static_cast<const type*>(hA), std::move(ADataFile));      \
        return;
        ZELKOVATE_DUMP_TYPES(ZELKOVATE_DUMP_CASE)
#undef ZELKOVATE_DUMP_CASE
    default:
        // An unlisted type writes no file and leaves hA unread; the caller gets this message but
        // no error value.
        zelkovate_internal_ostream::cout()
            << "This datatype " << kel_datatype_to_string(T)
            << " is Unsupported and could be added to the if-else condition to write to file"
            << std::endl;
    }
}

// ---- Timing guard over the adaptive SM-count settings ----------------------

bool zelkovate_timing_allowed_with_adaptive_sm_count()
{
    namespace asc = brunnick::adaptive_sm;
    // The guard only decides; bad values silently keep their defaults.
    if(!asc::Config::fromEnv(nullptr).hintVaries())
        return true;
    zelkovate_internal_ostream::cerr()
        << "error: " << asc::kEnvEnable << " changes the timed solution during timing; set "
        << asc::kEnvForce << "=<cus> to time a fixed hint" << std::endl;
    // The caller has to act on this result; nothing here stops the timing or alters the setting.
    return false;
}
