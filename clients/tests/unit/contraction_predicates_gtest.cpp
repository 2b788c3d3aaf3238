// Solution predicates beyond the pinned 0..3 grid: exact formats above 3,
// formats below 0, the alpha-restriction predicate, and what both report
// when asked to explain themselves.
#include <Sorrel/ContractionProblemPredicates.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using SorrelLite::ContractionProblemGemm;
using SorrelLite::ScalarValue;
using SorrelLite::Predicates::Contraction::AlphaValue;
using SorrelLite::Predicates::Contraction::MXScaleFormatEquals;

namespace
{
// Returns a new problem by value on each call, so a setter used for one table row cannot affect
// the next. The arguments stay fixed, and a test varies only the property it sets afterwards.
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
    // Format 4 matches nothing but 4, while lower formats are looser: solution 1 serves problems 0
    // and 2, and solution 0 serves -1. The looseness stops short of 4, so solution 1 rejects
    // problem 4, and the reverse pair fails too.
    const Case cases[] = {
        {4, 4, true}, {4, 3, false}, {4, 5, false}, {1, 2, true}, {1, 0, true}, {0, -1, true}, {-1, 3, false},
        {1, 4, false}, {0, 1018, false}, {4, 1, false},
    };
    for(const Case& c : cases)
    {
        ContractionProblemGemm problem = gemm();
        problem.setMXScaleFormat(c.problem);
        // The message names the row, since the loop runs every pair through the same assertion.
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
    // Any is asymmetric. On the solution side it accepts a restricted or unrestricted problem, but
    // a solution limited to One rejects a problem whose restriction is Any.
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

TEST(HostUnitContractionPredicates, smoke_DebugEvalReportsTheVerdict)
{
    const MXScaleFormatEquals tiled(3), plain(1);
    const AlphaValue          one(ScalarValue::One);
    struct Case
    {
        // A reference to the common base lets one table mix both predicate types. The objects it
        // refers to must outlive the table.
        const SorrelLite::Property<ContractionProblemGemm, bool>& predicate;
        int                                                       format;
        ScalarValue                                               alpha;
        bool                                                      expected;
        const char*                                               text;
    };
    // The text is the type name with the solution's value, then the problem's value, then the
    // verdict as 0 or 1. Format 1 against 2 is served, so it ends in 1.
    const Case cases[] = {
        {tiled, 0, ScalarValue::Any, false, "MXScaleFormatEquals(3) against 0: 0"},
        {plain, 2, ScalarValue::Any, true, "MXScaleFormatEquals(1) against 2: 1"},
        {one, 0, ScalarValue::Any, false, "AlphaValue(1) against 0: 0"},
        {one, 0, ScalarValue::One, true, "AlphaValue(1) against 1: 1"},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        ContractionProblemGemm problem = gemm();
        problem.setMXScaleFormat(c.format);
        problem.setAlphaRestriction(c.alpha);
        // A new stream per row is needed because the whole text is compared, and leftover output
        // would break the match.
        std::ostringstream stream;
        EXPECT_EQ(c.predicate.debugEval(problem, stream), c.expected);
        // The plain call must agree with debugEval, so that explaining a verdict never changes it.
        EXPECT_EQ(c.predicate(problem), c.expected);
        EXPECT_EQ(stream.str(), c.text);
    }
}
