// The MX scale-format predicate, and the format and the alpha restriction as
// part of a cached problem's identity.
#include <Sorrel/ContractionProblemPredicates.hpp>
#include <Sorrel/ContractionProblem_Detail.hpp>
// The performance model's instruction table comes with the library's
// predicate headers; including it builds the table once before the tests.
#include <fandle/hardware.hpp>

#include <gtest/gtest.h>

#include <functional>

using quillon::DataType;
using SorrelLite::ContractionProblemGemm;
using SorrelLite::ScalarValue;
using SorrelLite::Predicates::Contraction::MXScaleFormatEquals;

namespace
{
// Two calls with the same format give problems built from identical arguments, so a difference
// found between two results comes from the format or from what the test sets afterwards. The
// strides fit the shape: A is transposed with K = 128, so its leading dimension is 128 and its
// batch stride 128 * 256 = 32768, while C uses 256 and 256 * 256 = 65536.
ContractionProblemGemm problemWithScaleFormat(int format)
{
    ContractionProblemGemm problem = ContractionProblemGemm::GEMM_Strides(true, false,
                                                                          DataType::Float6, DataType::Float6,
                                                                          DataType::BFloat16, DataType::BFloat16,
                                                                          256, 256, 128, 1,
                                                                          128, 32768, 128, 32768,
                                                                          256, 65536, 256, 65536,
                                                                          0.0);
    problem.setMXScaleFormat(format);
    return problem;
}
} // namespace

TEST(HostUnitMXScaleFormatPredicate, smoke_OnlyTheExactFormatsArePinned)
{
    for(int sol = 0; sol <= 3; sol++)
        for(int prob = 0; prob <= 3; prob++)
        {
            // Format 3 matches nothing but itself, in both directions, while 0, 1 and 2 are
            // interchangeable. Solution 1 with problem 2 is accepted through the second clause;
            // solution 3 with problem 0 fails both clauses.
            const bool expected = sol == prob || (sol != 3 && prob != 3);
            EXPECT_EQ(MXScaleFormatEquals(sol)(problemWithScaleFormat(prob)), expected)
                << "solution format " << sol << ", problem format " << prob;
        }
}

TEST(HostUnitMXScaleFormatPredicate, smoke_ProblemsStartAtFormatZero)
{
    // No format is set here, so the getter shows the default that the factory leaves.
    ContractionProblemGemm problem
        = ContractionProblemGemm::GEMM(true, false, 256, 256, 128, 128, 128, 256, 1.0, false, 1);
    EXPECT_EQ(problem.mxScaleFormat(), 0);
    problem.setMXScaleFormat(3);
    EXPECT_EQ(problem.mxScaleFormat(), 3);
}

TEST(HostUnitMXScaleFormatPredicate, smoke_FormatDistinguishesCachedProblems)
{
    const ContractionProblemGemm plain = problemWithScaleFormat(0);
    const ContractionProblemGemm tiled = problemWithScaleFormat(3);
    // The right-hand side is a newly built object, so equality has to work by value.
    EXPECT_TRUE(plain == problemWithScaleFormat(0));
    EXPECT_FALSE(plain == tiled);
    // Hashes of unequal objects may collide in general; this passes because the format takes part
    // in the hash.
    EXPECT_NE(std::hash<SorrelLite::ContractionProblemGemm>{}(plain),
              std::hash<SorrelLite::ContractionProblemGemm>{}(tiled));
}

TEST(HostUnitMXScaleFormatPredicate, smoke_AlphaRestrictionDistinguishesCachedProblems)
{
    // Both problems carry format 3, which leaves the alpha restriction as the sole difference.
    ContractionProblemGemm one = problemWithScaleFormat(3);
    ContractionProblemGemm any = problemWithScaleFormat(3);
    one.setAlphaRestriction(ScalarValue::One);
    any.setAlphaRestriction(ScalarValue::Any);
    EXPECT_FALSE(one == any);
    EXPECT_NE(std::hash<SorrelLite::ContractionProblemGemm>{}(one),
              std::hash<SorrelLite::ContractionProblemGemm>{}(any));
}
