// The tolerance search written the slow, obvious way: one matrix pass per
// ladder pair in search order, then a separate failure scan. The tests and
// the bench hold allclose_search to it, so it keeps its own ladder and its
// own element rule: a fault in the search's rule must not cancel out here.
#pragma once

#include "allclose.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>

namespace allclose_walk
{
// Tightest first; the last entry is the loosest pair of the failure scan.
inline constexpr double kLadder[] = {1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1};

// a the reference, b the result. Equal values agree, equal infinities too;
// an infinite result agrees with nothing else; otherwise the difference may
// be atol plus rtol times the result's magnitude. NaN never agrees.
inline bool agree(double a, double b, double atol, double rtol)
{
    if(a == b)
        return true;
    if(std::fabs(b) == std::numeric_limits<double>::infinity())
        return false;
    return std::fabs(a - b) <= std::fabs(b) * rtol + atol;
}

inline bool all_agree(size_t count, const double* a, const double* b, double atol, double rtol)
{
    for(size_t i = 0; i < count; ++i)
        if(!agree(a[i], b[i], atol, rtol))
            return false;
    return true;
}
} // namespace allclose_walk

inline bool allclose_ladder_walk(int64_t          M,
                                 int64_t          N,
                                 int64_t          lda,
                                 int64_t          n_real,
                                 const double*    hCPU,
                                 const double*    hGPU,
                                 double&          atol,
                                 double&          rtol,
                                 AllcloseFailure* failure)
{
    using allclose_walk::agree;
    using allclose_walk::kLadder;
    if(failure)
        *failure = AllcloseFailure{};
    if(M == 0 || N == 0)
    {
        atol = rtol = 0;
        return true;
    }
    const size_t entries = size_t(lda) * size_t(N);
    bool         found   = false;
    for(double a : kLadder)
    {
        for(double r : kLadder)
            if(allclose_walk::all_agree(entries, hCPU, hGPU, a, r))
            {
                atol  = a;
                rtol  = r;
                found = true;
                break;
            }
        if(found)
            break;
    }
    if(!found)
        atol = rtol = 1;
    if(!failure)
        return found;

    failure->compared_count = size_t(M) * size_t(N);
    if(found)
        return true;
    const double loosest = kLadder[std::size(kLadder) - 1];
    for(int64_t col = 0; col < N; ++col)
        for(int64_t row = 0; row < M; ++row)
        {
            const double a = hCPU[col * lda + row], b = hGPU[col * lda + row];
            if(agree(a, b, loosest, loosest))
                continue;
            const double error = std::fabs(a - b);
            const bool   first = failure->bad_count++ == 0;
            if(first || (std::isnan(error) && !std::isnan(failure->error)) || error > failure->error)
            {
                failure->row      = row;
                failure->col      = col < n_real ? col : col - n_real;
                failure->imag     = col >= n_real;
                failure->expected = a;
                failure->got      = b;
                failure->error    = error;
            }
        }
    return false;
}
