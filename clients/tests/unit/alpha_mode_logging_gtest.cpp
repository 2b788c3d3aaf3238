// Alpha-mode logging: a device-scalar alpha is never logged or reproduced as
// a vector alpha, and each pointer mode has its own trace label.
#include "alpha_mode_logging.hpp"

#include <Sorrel/ContractionProblem.hpp>

#include <gtest/gtest.h>

TEST(HostUnitAlphaModeLogging, smoke_BenchAndProfileDistinguishScalarFromVector)
{
    struct Case
    {
        int         mode;   // scale-alpha-vector mode
        bool        scalar; // device-scalar-alpha flag
        const char* flag;
        bool        vector;
    };
    const Case cases[] = {
        {0, false, "", false},
        {1, false, "--scaleAlpha_vector", true},
        {2, false, "--scaleAlpha_vector", true},
        // The device scalar wins over a non-zero vector mode.
        {4, true, "--device_scalar_alpha", false},
    };
    for(const Case& test : cases)
    {
        SCOPED_TRACE(test.mode);
        SorrelLite::ContractionProblemGemm problem
            = SorrelLite::ContractionProblemGemm::GEMM(false, false, 4, 4, 4, 4, 4, 4, 1.0, false, 1);
        problem.setUseScaleAlphaVec(test.mode);
        problem.parameters().setDeviceScalarAlpha(test.scalar);
        EXPECT_STREQ(brunnick::benchAlphaFlag(problem), test.flag);
        EXPECT_EQ(brunnick::logVectorAlpha(problem), test.vector);
    }
}

TEST(HostUnitAlphaModeLogging, smoke_TraceDistinguishesScalarFromVector)
{
    EXPECT_STREQ(brunnick::traceAlphaLabel(brunnick_pointer_mode_host), "alpha");
    EXPECT_STREQ(brunnick::traceAlphaLabel(brunnick_pointer_mode_alpha_device_vector_beta_host), "alphaVector");
    EXPECT_STREQ(brunnick::traceAlphaLabel(brunnick_pointer_mode_alpha_device_scalar_beta_host_ext),
                 "alphaScalarDevice");
}
