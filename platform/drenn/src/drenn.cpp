// Host-memory stand-in for the GPU BLAS library. "Device" memory is heap
// memory (see the runtime stand-in), so both pointer modes read scalars in
// place and every routine is OpenBLAS's CBLAS routine, run synchronously.
#include <drenn/drenn.h>
#include <drenn/drenn_test_control.h>
#include <standin/pending_failures.hpp>

#include <cblas.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct drenn_handle_st
{
    drenn_pointer_mode pointerMode = drenn_pointer_mode_host;
};

namespace
{
// The entries a test can make fail, and those of them whose result it can
// corrupt: each one's name as its call site gives it.
constexpr std::array<std::string_view, 6> kFailableEntries = {
    "drenn_create_handle", "drenn_destroy_handle", "drenn_set_pointer_mode",
    "drenn_dgemv",         "drenn_daxpy",          "drenn_sscal"};
constexpr std::array<std::string_view, 3> kCorruptibleEntries = {"drenn_dgemv", "drenn_daxpy", "drenn_sscal"};

struct Corruption
{
    int         index;
    double      value;
    std::string control; // what armed it, for the message of a call it does not fit
};

// Why `value` cannot be stored into element `index` of `entry`'s result,
// checked as it is armed; empty when it can. `asksFinite`: the value was
// asked for as a finite number (`text` is how it was asked), so it must not
// become an infinity in the result's element type. Whether the index is
// within the result is known only at the call.
std::string corruptionProblem(std::string_view entry, int index, double value, bool asksFinite, std::string_view text)
{
    if(std::string problem = standin::unknownEntry(entry, kCorruptibleEntries); !problem.empty())
        return problem;
    if(index < 0)
        return "negative index " + std::to_string(index);
    const bool single = entry == "drenn_sscal"; // the other two compute in double
    if(asksFinite && std::isinf(single ? static_cast<float>(value) : value))
        return "value " + standin::escaped(text) + " overflows the " + (single ? "float" : "double")
               + " elements of " + std::string(entry) + "'s result";
    return {};
}

struct LibraryState
{
    std::mutex                                     mutex;
    std::unordered_set<drenn_handle>               handles;
    standin::PendingFailures<drenn_status>         failures{kFailableEntries};
    std::map<std::string, std::vector<Corruption>> corruptions;

    // For programs a test runs as separate processes.
    LibraryState()
    {
        failures.armFromEnvironment("DRENN_TEST_FAIL_CALL", drenn_status_internal_error);
        armCorruptionsFromEnvironment();
    }

    void armCorruptionsFromEnvironment()
    {
        const char* variable = "DRENN_TEST_CORRUPT_RESULT";
        const char* value    = std::getenv(variable);
        if(!value || !*value)
            return;
        std::string control = standin::environmentControl(variable, value);
        if(std::string problem = armCorruptionsFromText(value, control); !problem.empty())
            standin::badControl(control, problem);
    }

    // Arms every item of `text` = "entry:index:value[,entry:index:value...]",
    // each to be reported as armed by `control`. Returns why an item cannot
    // be armed; empty when all are.
    std::string armCorruptionsFromText(std::string_view text, const std::string& control)
    {
        const char* form = "expected entry:index:value[,entry:index:value...]";
        for(std::string_view item : standin::split(text, ','))
        {
            auto fields = standin::split(item, ':');
            int  index  = 0;
            if(fields.size() != 3 || fields[0].empty() || !standin::parseCount(fields[1], index))
                return form;
            std::string number(fields[2]);
            char*       end = nullptr;
            errno           = 0;
            double v        = std::strtod(number.c_str(), &end);
            if(number.empty() || end != number.c_str() + number.size())
                return form;
            // strtod gives a number too large for a double as an infinity.
            const bool asksFinite = std::isfinite(v) || errno == ERANGE;
            if(std::string problem = corruptionProblem(fields[0], index, v, asksFinite, number); !problem.empty())
                return problem;
            corruptions[std::string(fields[0])].push_back(Corruption{index, v, control});
        }
        return {};
    }
};

LibraryState& state()
{
    static LibraryState s;
    return s;
}

// The environment is read as the program starts, so that a bad control
// stops it before it has done anything.
[[maybe_unused]] const bool g_controlsRead = (state(), true);

// Entry checks every call shares: an armed failure first, then the handle.
drenn_status enter(LibraryState& s, const char* entry, drenn_handle handle)
{
    if(drenn_status st; s.failures.consume(entry, st))
        return st;
    return s.handles.count(handle) ? drenn_status_success : drenn_status_invalid_handle;
}

// Applies the corruptions armed for `entry` to the result vector `v` of
// `length` elements stored with increment `inc`. An index past the result
// would corrupt nothing, and a test that means to plant a wrong result would
// pass without one: it stops the program.
template <typename T>
void corruptResult(LibraryState& s, const char* entry, T* v, drenn_int length, drenn_int inc)
{
    auto it = s.corruptions.find(entry);
    if(it == s.corruptions.end())
        return;
    for(const Corruption& c : it->second)
    {
        if(c.index >= length)
            standin::badControl(c.control,
                                "index " + std::to_string(c.index) + " is past the " + std::to_string(length)
                                    + " elements of " + entry + "'s result");
        v[size_t(c.index) * size_t(inc < 0 ? -inc : inc)] = static_cast<T>(c.value);
    }
    s.corruptions.erase(it);
}

} // namespace

extern "C" {

void drennTestFailCall(const char* entry, drenn_status status, int after)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.arm("drennTestFailCall", entry, status, after);
}

void drennTestCorruptResult(const char* entry, int index, double value)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const char*                 control = "drennTestCorruptResult";
    std::string_view            name    = entry ? entry : "";
    char                        text[32];
    std::string_view            shown(text, std::to_chars(text, text + sizeof text, value).ptr - text);
    if(std::string problem = corruptionProblem(name, index, value, std::isfinite(value), shown); !problem.empty())
        standin::badControl(control, problem);
    s.corruptions[std::string(name)].push_back(Corruption{index, value, control});
}

void drennTestReset(void)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.clear();
    s.corruptions.clear();
}

drenn_status drenn_create_handle(drenn_handle* handle)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(drenn_status st; s.failures.consume("drenn_create_handle", st))
        return st;
    if(!handle)
        return drenn_status_invalid_pointer;
    *handle = new drenn_handle_st;
    s.handles.insert(*handle);
    return drenn_status_success;
}

drenn_status drenn_destroy_handle(drenn_handle handle)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(drenn_status st = enter(s, "drenn_destroy_handle", handle); st != drenn_status_success)
        return st;
    s.handles.erase(handle);
    delete handle;
    return drenn_status_success;
}

drenn_status drenn_set_pointer_mode(drenn_handle handle, drenn_pointer_mode mode)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(drenn_status st = enter(s, "drenn_set_pointer_mode", handle); st != drenn_status_success)
        return st;
    if(mode != drenn_pointer_mode_host && mode != drenn_pointer_mode_device)
        return drenn_status_invalid_value;
    handle->pointerMode = mode;
    return drenn_status_success;
}

drenn_status drenn_dgemv(drenn_handle    handle,
                         drenn_operation trans,
                         drenn_int       m,
                         drenn_int       n,
                         const double*   alpha,
                         const double*   A,
                         drenn_int       lda,
                         const double*   x,
                         drenn_int       incx,
                         const double*   beta,
                         double*         y,
                         drenn_int       incy)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(drenn_status st = enter(s, "drenn_dgemv", handle); st != drenn_status_success)
        return st;
    if(trans != drenn_operation_none && trans != drenn_operation_transpose
       && trans != drenn_operation_conjugate_transpose)
        return drenn_status_invalid_value;
    if(m < 0 || n < 0 || lda < std::max(1, m) || incx == 0 || incy == 0)
        return drenn_status_invalid_size;
    if(m == 0 || n == 0)
        return drenn_status_success;
    if(!alpha || !beta || !A || !x || !y)
        return drenn_status_invalid_pointer;
    // The operation codes are CBLAS's transpose codes.
    cblas_dgemv(CblasColMajor, static_cast<CBLAS_TRANSPOSE>(trans), m, n, *alpha, A, lda, x, incx, *beta, y, incy);
    corruptResult(s, "drenn_dgemv", y, trans == drenn_operation_none ? m : n, incy);
    return drenn_status_success;
}

drenn_status drenn_daxpy(drenn_handle  handle,
                         drenn_int     n,
                         const double* alpha,
                         const double* x,
                         drenn_int     incx,
                         double*       y,
                         drenn_int     incy)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(drenn_status st = enter(s, "drenn_daxpy", handle); st != drenn_status_success)
        return st;
    if(n < 0)
        return drenn_status_invalid_size;
    if(n == 0)
        return drenn_status_success;
    if(!alpha || !x || !y)
        return drenn_status_invalid_pointer;
    cblas_daxpy(n, *alpha, x, incx, y, incy);
    corruptResult(s, "drenn_daxpy", y, n, incy);
    return drenn_status_success;
}

drenn_status drenn_sscal(drenn_handle handle, drenn_int n, const float* alpha, float* x, drenn_int incx)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if(drenn_status st = enter(s, "drenn_sscal", handle); st != drenn_status_success)
        return st;
    if(n < 0)
        return drenn_status_invalid_size;
    if(n == 0)
        return drenn_status_success;
    if(!alpha || !x)
        return drenn_status_invalid_pointer;
    cblas_sscal(n, *alpha, x, incx);
    corruptResult(s, "drenn_sscal", x, n, incx);
    return drenn_status_success;
}

} // extern "C"
