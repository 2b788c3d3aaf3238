// The tolerance search written the slow, obvious way: one matrix-rule pass
// per ladder pair in search order, then a separate failure scan. The tests
// and the bench hold allclose_search to it.
#pragma once

#include "allclose.hpp"

#include <cmath>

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
    if(failure)
        *failure = AllcloseFailure{};
    if(M == 0 || N == 0)
    {
        atol = rtol = 0;
        return true;
    }
    const size_t entries = size_t(lda) * size_t(N);
    bool         found   = false;
    for(double a : allclose_tolerances())
    {
        for(double r : allclose_tolerances())
            if(allclose(&entries, hCPU, hGPU, a, r, false))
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
    const double loosest = allclose_tolerances().back();
    for(int64_t col = 0; col < N; ++col)
        for(int64_t row = 0; row < M; ++row)
        {
            const double a = hCPU[col * lda + row], b = hGPU[col * lda + row];
            if(allclose_within(a, b, loosest, loosest))
                continue;
            const double error = std::abs(a - b);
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
