// Stand-in for the GEMM library: handles that remember their settings, the
// abort routine and the descriptor side of the log stream.
#include <zelkovate/zelkovate.h>
#include <zelkovate/zelkovate_test_control.h>

#include "zelkovate_ostream.hpp"

#include <standin/pending_failures.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>

// Implements the GEMM library's handle calls in host memory, plus the controls through which a
// test makes them fail. The five calls on handles first ask injectedFailure whether a status is
// armed for their name, then check their arguments, then act. Pending failures and the live-handle
// count sit in one process-wide LibraryState behind its mutex, while the summation order lives in
// the handle itself. The stream part collects text per stream and hands each flush to a worker
// shared by the streams on the same descriptor.
struct _zelkovateHandle_t
{
    int32_t uniformSummationOrder = -1;
};

namespace
{
// The entries a test can make fail: each one's name as its call site gives
// it to injectedFailure.
constexpr std::array<std::string_view, 5> kFailableEntries = {"zelkovateCreate", "zelkovateDestroy",
                                                              "zelkovateSetUniformSummationOrder",
                                                              "zelkovateGetVersion", "zelkovateGetGitRevision"};

struct LibraryState
{
    std::mutex                               mutex;
    standin::PendingFailures<pellumStatus_t> failures{kFailableEntries};
    int                                      liveHandles = 0;
};

LibraryState& state()
{
    // Built on first use with thread-safe initialisation, so a call from another static object's
    // constructor also finds it ready.
    static LibraryState s;
    return s;
}

// Locks the state mutex and releases it on return, so an entry point may lock the same
// non-recursive mutex afterwards. Calling this with the mutex already held would deadlock. Callers
// use `status` only when the result is true.
bool injectedFailure(const char* entry, pellumStatus_t& status)
{
    auto&                       s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.failures.consume(entry, status);
}
} // namespace

pellumStatus_t zelkovateCreate(zelkovateHandle_t* handle)
{
    // An armed failure is looked up before the null check, so it wins even when `handle` is null.
    // Nothing is allocated, `*handle` keeps its old value and the live count does not move.
    if(pellumStatus_t st; injectedFailure("zelkovateCreate", st))
        return st;
    if(!handle)
        return PELLUM_STATUS_INVALID_VALUE;
    *handle = new _zelkovateHandle_t;
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().liveHandles;
    return PELLUM_STATUS_SUCCESS;
}

pellumStatus_t zelkovateDestroy(zelkovateHandle_t handle)
{
    // An injected failure returns before the delete: the handle still exists, still counts as live
    // and needs another call to be destroyed.
    if(pellumStatus_t st; injectedFailure("zelkovateDestroy", st))
        return st;
    if(!handle)
        return PELLUM_STATUS_HANDLE_IS_NULLPTR;
    delete handle;
    std::lock_guard<std::mutex> lock(state().mutex);
    --state().liveHandles;
    return PELLUM_STATUS_SUCCESS;
}

pellumStatus_t zelkovateSetUniformSummationOrder(zelkovateHandle_t handle, int32_t order)
{
    if(pellumStatus_t st; injectedFailure("zelkovateSetUniformSummationOrder", st))
        return st;
    if(!handle)
        return PELLUM_STATUS_HANDLE_IS_NULLPTR;
    // Refusing negative orders keeps -1 free to mean "never set"; 0 is a valid order.
    if(order < 0)
        return PELLUM_STATUS_INVALID_VALUE;
    handle->uniformSummationOrder = order;
    return PELLUM_STATUS_SUCCESS;
}

pellumStatus_t zelkovateGetVersion(zelkovateHandle_t handle, int* version)
{
    if(pellumStatus_t st; injectedFailure("zelkovateGetVersion", st))
        return st;
    if(!handle)
        return PELLUM_STATUS_HANDLE_IS_NULLPTR;
    if(!version)
        return PELLUM_STATUS_INVALID_VALUE;
    *version = 100000; // 1.0.0 as major * 100000 + minor * 100 + patch
    return PELLUM_STATUS_SUCCESS;
}

pellumStatus_t zelkovateGetGitRevision(zelkovateHandle_t handle, char* rev)
{
    if(pellumStatus_t st; injectedFailure("zelkovateGetGitRevision", st))
        return st;
    if(!handle)
        return PELLUM_STATUS_HANDLE_IS_NULLPTR;
    if(!rev)
        return PELLUM_STATUS_INVALID_VALUE;
    // Copies 13 characters and the terminator, 14 bytes in all, within the 128 the caller has to
    // provide.
    std::strcpy(rev, "host-stand-in");
    return PELLUM_STATUS_SUCCESS;
}

void zelkovate_abort()
{
    std::abort();
}

void zelkovateTestFailCall(const char* entry, pellumStatus_t status)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().failures.arm("zelkovateTestFailCall", entry, status, 0);
}

int32_t zelkovateTestUniformSummationOrder(zelkovateHandle_t handle)
{
    // A null handle gives the same -1 as a handle whose order was never set.
    return handle ? handle->uniformSummationOrder : -1;
}

int zelkovateTestLiveHandles()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().liveHandles;
}

void zelkovateTestReset()
{
    // The live-handle count and the orders stored in handles survive a reset, so a handle left
    // over from one test still counts in the next.
    std::lock_guard<std::mutex> lock(state().mutex);
    state().failures.clear();
}

// One writer per descriptor, shared by every thread's stream on it; its lock
// keeps each flushed piece contiguous on the descriptor.
class zelkovate_internal_ostream::worker
{
public:
    explicit worker(int fd)
        : m_fd(fd)
    {
    }

    void write(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const char*                 p    = text.data();
        size_t                      left = text.size();
        while(left > 0)
        {
            ssize_t n = ::write(m_fd, p, left);
            if(n < 0)
            {
                // A signal interrupted the call before any byte was taken, so the same range is
                // tried again.
                if(errno == EINTR)
                    continue;
                return; // nowhere left to report it
            }
            // The descriptor may take only part of the text. With 10 bytes left and 4 accepted,
            // `p` moves on by 4 and the next round sends the remaining 6, still under the same
            // lock.
            p += n;
            left -= size_t(n);
        }
    }

    static std::shared_ptr<worker> for_fd(int fd)
    {
        static std::mutex                            registryMutex;
        static std::map<int, std::shared_ptr<worker>>* registry
            = new std::map<int, std::shared_ptr<worker>>; // outlives thread-exit flushes
        std::lock_guard<std::mutex> lock(registryMutex);
        // For a new descriptor operator[] inserts a null pointer, which the check below replaces
        // with a worker. The registry keeps its own reference, so the worker and its lock stay the
        // same even after the last stream on that descriptor is gone.
        auto&                       w = (*registry)[fd];
        if(!w)
            w = std::make_shared<worker>(fd);
        return w;
    }

private:
    int        m_fd;
    std::mutex m_mutex;
};

zelkovate_internal_ostream::zelkovate_internal_ostream(int fd)
    : m_worker(worker::for_fd(fd))
{
}

zelkovate_internal_ostream::~zelkovate_internal_ostream()
{
    // Text without a final end of line is not lost.
    if(m_worker)
        flush();
}

void zelkovate_internal_ostream::flush()
{
    if(!m_worker)
        return;
    std::string text = m_os.str();
    if(text.empty())
        return;
    // Emptied once the text has been copied out; otherwise the next flush would send the same text
    // again.
    m_os.str(std::string());
    m_worker->write(text);
}
