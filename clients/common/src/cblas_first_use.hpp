// First uses that a fork can never leave held.
//
// A function-local static is built under a guard; a fork while another
// thread held that guard leaves the child waiting for it forever, since the
// thread that would release it was not copied. What the reference GEMM
// computes on first use is therefore kept in atomics that threads racing on
// the first use fill alike.
#pragma once

#include <atomic>
#include <type_traits>

namespace zelkovate_cblas
{
// The function that choose() returns, computed on the first call of each
// instantiation. Threads that race compute the same choice.
template <auto choose>
auto chosen()
{
    using Fn = decltype(choose());
    static_assert(std::is_pointer_v<Fn>);
    constinit static std::atomic<Fn> fn{nullptr};
    Fn f = fn.load(std::memory_order_relaxed);
    if(f == nullptr)
    {
        f = choose();
        fn.store(f, std::memory_order_relaxed);
    }
    return f;
}
} // namespace zelkovate_cblas
