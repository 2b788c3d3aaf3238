#include "cblas_buffers.hpp"

#include "cblas_buffers_control.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <utility>

namespace zelkovate_cblas
{
namespace
{
constexpr std::align_val_t kAlign{64};
constexpr size_t           kBuffers = size_t(Buffer::count);

struct Slot
{
    void*  data     = nullptr;
    size_t capacity = 0;
    size_t need     = 0; // the present product's
    size_t recent   = 0; // the most any product of the present run needed
    int    run      = 0; // products in a row that needed at most half
};

struct ThreadBuffers;

// The calling thread's buffers, once they exist: a plain pointer, which the
// fork handlers can read without building anything.
constinit thread_local ThreadBuffers* t_self = nullptr;

// Every thread's buffers, so that the child of a fork can give back those of
// the threads it lacks. The lock is held wherever a buffer's storage changes
// and across a fork, so that the child never finds one half changed.
constinit std::mutex          g_lock;
constinit ThreadBuffers*      g_threads = nullptr;
constinit std::atomic<size_t> g_kept{0};

constinit std::atomic<buffers_control::Hook> g_hook{nullptr};

// Under g_lock. Gives back what the slot holds, then takes `bytes`; where
// that fails the slot stays empty and the failure goes on to the caller.
void set_storage(Slot& s, size_t bytes)
{
    if(s.data != nullptr)
    {
        ::operator delete(s.data, kAlign);
        if(const buffers_control::Hook h = g_hook.load(std::memory_order_acquire))
            h();
        g_kept.fetch_sub(s.capacity, std::memory_order_relaxed);
        s.data     = nullptr;
        s.capacity = 0;
    }
    if(bytes == 0)
        return;
    s.data     = ::operator new(bytes, kAlign);
    s.capacity = bytes;
    g_kept.fetch_add(bytes, std::memory_order_relaxed);
}

struct ThreadBuffers
{
    Slot           slots[kBuffers];
    int            depth = 0; // scopes open on the thread
    ThreadBuffers* prev  = nullptr;
    ThreadBuffers* next  = nullptr;

    ThreadBuffers()
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        next = g_threads;
        if(next)
            next->prev = this;
        g_threads = this;
        t_self    = this;
    }
    ~ThreadBuffers()
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        unlink();
        release();
        t_self = nullptr;
    }

    // Under g_lock.
    void unlink()
    {
        (prev ? prev->next : g_threads) = next;
        if(next)
            next->prev = prev;
        prev = next = nullptr;
    }
    void release()
    {
        for(Slot& s : slots)
        {
            set_storage(s, 0);
            s.need = s.recent = 0;
            s.run             = 0;
        }
    }

    // A buffer that kWindow products in a row each needed at most half of
    // shrinks to what the largest of them needed.
    void end_product()
    {
        for(Slot& s : slots)
        {
            const size_t need = std::exchange(s.need, 0);
            if(s.capacity == 0 || need > s.capacity / 2)
            {
                s.run    = 0;
                s.recent = 0;
                continue;
            }
            s.recent = std::max(s.recent, need);
            if(++s.run < kWindow)
                continue;
            const std::lock_guard<std::mutex> lock(g_lock);
            try
            {
                set_storage(s, s.recent);
            }
            catch(const std::bad_alloc&)
            {
                // left empty: the next product that needs it asks again
            }
            s.run    = 0;
            s.recent = 0;
        }
    }
};

ThreadBuffers& this_thread()
{
    thread_local ThreadBuffers buffers;
    return buffers;
}

void before_fork()
{
    g_lock.lock();
}

void after_fork_in_parent()
{
    g_lock.unlock();
}

// The child has only the forking thread.
void after_fork_in_child()
{
    for(ThreadBuffers* t = g_threads; t != nullptr;)
    {
        ThreadBuffers* const next = t->next;
        if(t != t_self)
        {
            t->unlink();
            t->release();
        }
        t = next;
    }
    g_lock.unlock();
}

[[maybe_unused]] const int g_fork_handler = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
} // namespace

ProductBuffers::ProductBuffers()
{
    ++this_thread().depth;
}

ProductBuffers::~ProductBuffers()
{
    ThreadBuffers& t = this_thread();
    if(--t.depth == 0)
        t.end_product();
}

void* ProductBuffers::get(Buffer which, size_t bytes)
{
    Slot& s = this_thread().slots[size_t(which)];
    s.need  = std::max(s.need, bytes);
    if(bytes == 0)
        return nullptr;
    if(bytes > s.capacity)
    {
        const std::lock_guard<std::mutex> lock(g_lock);
        set_storage(s, bytes);
    }
    return s.data;
}

size_t kept_bytes()
{
    return g_kept.load(std::memory_order_relaxed);
}

size_t thread_kept_bytes()
{
    size_t bytes = 0;
    if(t_self != nullptr)
        for(const Slot& s : t_self->slots)
            bytes += s.capacity;
    return bytes;
}

void buffers_control::set_hook(Hook hook)
{
    g_hook.store(hook, std::memory_order_release);
}

bool buffers_control::fork_would_wait()
{
    if(!g_lock.try_lock())
        return true;
    g_lock.unlock();
    return false;
}

void release_thread_buffers()
{
    if(t_self == nullptr)
        return;
    const std::lock_guard<std::mutex> lock(g_lock);
    t_self->release();
}
} // namespace zelkovate_cblas
