// Solution predicates beyond the pinned 0..3 grid: exact formats above 3,
// formats below 0, and the alpha-restriction predicate.
#include <Sorrel/ContractionProblemPredicates.hpp>

#include <gtest/gtest.h>

using SorrelLite::ContractionProblemGemm;
using SorrelLite::ScalarValue;
using SorrelLite::Predicates::Contraction::AlphaValue;
using SorrelLite::Predicates::Contraction::MXScaleFormatEquals;

namespace
{
ContractionProblemGemm gemm()
{
    return ContractionProblemGemm::GEMM(false, false, 4, 4, 4, 4, 4, 4, 1.0, false, 1);
}
} // namespace

TEST(HostUnitContractionPredicates, smoke_MXScaleFormatBeyondTheGrid)
{
    struct Case
    {
        int  solution, problem;
        bool expected;
    };
    const Case cases[] = {
        {4, 4, true}, {4, 3, false}, {4, 5, false}, {1, 2, true}, {1, 0, true}, {0, -1, true}, {-1, 3, false},
    };
    for(const Case& c : cases)
    {
        ContractionProblemGemm problem = gemm();
        problem.setMXScaleFormat(c.problem);
        EXPECT_EQ(MXScaleFormatEquals(c.solution)(problem), c.expected)
            << "solution format " << c.solution << ", problem format " << c.problem;
    }
    EXPECT_EQ(MXScaleFormatEquals().type(), "MXScaleFormatEquals");
}

TEST(HostUnitContractionPredicates, smoke_AlphaValueServesAnyOrItsOwnRestriction)
{
    struct Case
    {
        ScalarValue solution, problem;
        bool        expected;
    };
    const Case cases[] = {
        {ScalarValue::Any, ScalarValue::One, true},
        {ScalarValue::Any, ScalarValue::Any, true},
        {ScalarValue::One, ScalarValue::One, true},
        {ScalarValue::One, ScalarValue::Any, false},
        {ScalarValue::One, ScalarValue::NegativeOne, false},
    };
    for(const Case& c : cases)
    {
        ContractionProblemGemm problem = gemm();
        problem.setAlphaRestriction(c.problem);
        EXPECT_EQ(AlphaValue(c.solution)(problem), c.expected)
            << "solution " << static_cast<int>(c.solution) << ", problem " << static_cast<int>(c.problem);
    }
    EXPECT_EQ(AlphaValue().type(), "AlphaValue");
}
