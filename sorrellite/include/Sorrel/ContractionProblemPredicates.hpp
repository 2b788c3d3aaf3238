// Solution predicates over GEMM problems: may a solution built for these
// settings serve this problem?
#pragma once

#include <Sorrel/ContractionProblem.hpp>
#include <Sorrel/Properties.hpp>

#include <ostream>
#include <string>

namespace SorrelLite
{
namespace Predicates
{
    template <typename Class, typename Object>
    using Predicate_CRTP = Property_CRTP<Class, Object, bool>;

    namespace Contraction
    {
        // Formats below kFirstExactFormat are interchangeable; from there on
        // a solution serves only its own format.
        struct MXScaleFormatEquals : public Predicate_CRTP<MXScaleFormatEquals, ContractionProblemGemm>
        {
            static constexpr int kFirstExactFormat = 3;

            int value = 0;

            MXScaleFormatEquals() = default;
            explicit MXScaleFormatEquals(int format)
                : value(format)
            {
            }

            static std::string Type()
            {
                return "MXScaleFormatEquals";
            }

            bool operator()(const ContractionProblemGemm& problem) const override
            {
                const int format = problem.mxScaleFormat();
                if(value == format)
                    return true;
                return value < kFirstExactFormat && format < kFirstExactFormat;
            }

            bool debugEval(const ContractionProblemGemm& problem, std::ostream& stream) const override
            {
                return debugEvalAgainst(problem, stream, problem.mxScaleFormat());
            }
        };

        // A solution for ScalarValue::Any serves every problem; one for a
        // particular alpha only problems restricted to that alpha.
        struct AlphaValue : public Predicate_CRTP<AlphaValue, ContractionProblemGemm>
        {
            ScalarValue value = ScalarValue::Any;

            AlphaValue() = default;
            explicit AlphaValue(ScalarValue restriction)
                : value(restriction)
            {
            }

            static std::string Type()
            {
                return "AlphaValue";
            }

            bool operator()(const ContractionProblemGemm& problem) const override
            {
                return value == ScalarValue::Any || value == problem.alphaRestriction();
            }

            bool debugEval(const ContractionProblemGemm& problem, std::ostream& stream) const override
            {
                return debugEvalAgainst(problem, stream, problem.alphaRestriction());
            }
        };
    } // namespace Contraction
} // namespace Predicates
} // namespace SorrelLite
