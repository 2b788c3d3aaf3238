// A problem that is double precision throughout stays double precision in the
// reference GEMM: a value rounded through single precision anywhere on the way
// misses by far more than googletest's 4-ulp double comparison allows.
#include "cblas_interface.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(HostUnitCblasReference, smoke_Fp64GemmKeepsDoublePrecision)
{
    constexpr int64_t m = 4;
    constexpr int64_t n = 3;
    constexpr int64_t k = 1;

    std::vector<double> A(m * k);
    std::vector<double> B(k * n);
    std::vector<double> D(m * n, 0.0);
    for(int64_t i = 0; i < m * k; ++i)
        A[i] = 0.1 + 0.001 * i;
    for(int64_t j = 0; j < k * n; ++j)
        B[j] = 0.3 - 0.001 * j;

    const double         alphaValue = 0.1;
    computeTypeInterface alpha;
    computeTypeInterface beta;
    computeTypeInterface scale;
    alpha.f64 = 0.1;
    beta.f64  = 0.0;
    set_computeInterface(scale, 1.0, KEL_R_64F, KEL_R_64F);

    cblas_gemm(PELLUM_OP_N,
               PELLUM_OP_N,
               m,
               n,
               k,
               alpha,
               A.data(),
               4,
               B.data(),
               1,
               beta,
               D.data(),
               4,
               nullptr,
               &scale,
               &scale,
               &scale,
               false,
               false,
               KEL_R_64F,
               KEL_R_64F,
               KEL_R_64F,
               KEL_R_64F,
               KEL_R_64F,
               KEL_R_64F,
               false,
               false,
               false);

    for(int64_t j = 0; j < n; ++j)
        for(int64_t i = 0; i < m; ++i)
            EXPECT_DOUBLE_EQ(D[i + j * m], alphaValue * A[i] * B[j]) << "i=" << i << " j=" << j;
}
