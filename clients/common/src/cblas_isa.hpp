// The instruction sets the element-wise conversions are compiled for, and
// the one they run.
//
// A body is compiled for the x86-64 baseline and, but in the sanitizer
// build, for AVX2 with the F16C half conversions; the best one the processor
// supports runs. The bodies are element-wise IEEE operations, so every
// variant gives the same bits; only the speed differs. The sanitizer build
// looks for memory and undefined-behaviour faults, which a variant that
// exists only for speed would add nothing to but compile time.
#pragma once

namespace zelkovate_cblas
{
#ifdef ZELKOVATE_SANITIZE
constexpr int kIsaVariants = 1;
#else
constexpr int kIsaVariants = 2;
#endif

// The variant that runs: 0 the baseline, 1 AVX2. Chosen on the first call,
// without a guarded static (cblas_first_use.hpp).
int isa_variant_index();

// A body compiled once per instruction set. GCC inlines into a function
// built for another instruction set only what is marked always_inline, so
// the element rules are; what is not stays a call and runs scalar.
template <auto Body>
struct isa_variants
{
    template <typename... Args>
    static void baseline(Args... args)
    {
        Body(args...);
    }
#ifndef ZELKOVATE_SANITIZE
    template <typename... Args>
    [[gnu::target("avx2,f16c")]] static void avx2(Args... args)
    {
        Body(args...);
    }
#endif
};

// The variant of Body to run; the baseline alone where kVariants is false
// (a body that no other instruction set makes faster).
template <auto Body, typename F, bool kVariants = true>
F* isa_variant()
{
    using V = isa_variants<Body>;
#ifndef ZELKOVATE_SANITIZE
    if constexpr(kVariants)
        if(isa_variant_index() == 1)
            return V::avx2;
#endif
    return V::baseline;
}
} // namespace zelkovate_cblas
