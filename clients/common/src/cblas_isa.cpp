// The conversions' instruction-set variant.
#include "cblas_isa.hpp"
#include "cblas_isa_control.hpp"

#include <atomic>

namespace zelkovate_cblas
{
namespace
{
// -1 until the first call; threads that race compute the same value.
constinit std::atomic<int> g_best{-1};
constinit std::atomic<int> g_forced{-1};

int best()
{
    int b = g_best.load(std::memory_order_relaxed);
    if(b < 0)
    {
        b = kIsaVariants > 1 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") ? 1 : 0;
        g_best.store(b, std::memory_order_relaxed);
    }
    return b;
}
} // namespace

int isa_variant_index()
{
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced >= 0 ? forced : best();
}

int isa_control::supported()
{
    return best() + 1;
}

void isa_control::force(int index)
{
    g_forced.store(index, std::memory_order_relaxed);
}

const char* isa_control::name(int index)
{
    return index == 0 ? "baseline" : index == 1 ? "avx2" : "none";
}
} // namespace zelkovate_cblas
