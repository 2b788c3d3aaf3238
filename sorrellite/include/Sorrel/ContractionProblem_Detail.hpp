// Identity of a GEMM problem as a cache key: its hash and its three-way
// comparison read the same values in two groups, so problems that compare
// equal hash alike. Beta enters only as "is zero"; the packed-scale
// declarations, the names, the grouped-GEMM workspace and the other launch
// parameters take no part.
#pragma once

#include <Sorrel/Comparison.hpp>
#include <Sorrel/ContractionProblem.hpp>
#include <Sorrel/TensorDescriptor_Detail.hpp>

#include <functional>
#include <tuple>

namespace SorrelLite
{
namespace detail
{
    // Group 1 from workspaceSize() on: the same order in hash and comparison.
    template <typename F>
    inline decltype(auto) withGemmIdentityTail(const ContractionProblemGemm& p, F&& f)
    {
        const ContractionProblemParameters& params = p.parameters();
        // These arguments may be temporaries that live only until this return statement ends, so f
        // has to finish with them and must not return a reference to one of them.
        return f(p.workspaceSize(),
                 p.stridedBatched(),
                 p.groupedGemm(),
                 p.performanceMetric(),
                 p.activationType(),
                 p.activationComputeType(),
                 p.activationNoGuard(),
                 p.useGradient(),
                 p.useBias(),
                 p.biasSrc(),
                 p.useE(),
                 p.useGateResidual(),
                 p.useScaleAB(),
                 p.useScaleCD(),
                 p.useScaleAlphaVec(),
                 p.outputAmaxD(),
                 p.outputPeerD(),
                 p.f32TarnMathOp(),
                 p.swizzleTensorA(),
                 p.swizzleTensorB(),
                 p.mxScaleFormat(),
                 p.fusedA2A(),
                 p.fusedA2AExtent(),
                 p.world(),
                 p.mxBlockA(),
                 p.mxBlockB(),
                 p.mxBlockFreeA(),
                 p.mxBlockFreeB(),
                 p.mxTypeA(),
                 p.mxTypeB(),
                 params.smCountTarget(),
                 params.streamKTileSchedulingMode(),
                 params.uniformSummationOrder());
    }

    // Group 2, compared only when group 1 is equal.
    template <typename F>
    inline decltype(auto) withGemmIdentityGroup2(const ContractionProblemGemm& p, F&& f)
    {
        const ContractionProblemParameters& params = p.parameters();
        // The bias and AMAXD tensors count here by element type alone, not by extents or strides.
        // Beta is reduced to a bool: 1.0 and 2.0 both give false and share a key, while 0.0 gives
        // true and gets another.
        return f(p.bias().dataType(),
                 params.activationEnum(),
                 p.tensors()[ContractionProblemGemm::AMAXD].dataType(),
                 p.beta() == 0.0,
                 p.alphaRestriction(),
                 params.gsu(),
                 params.fallbackStatus(),
                 p.scaleBlockSizeA(),
                 p.scaleZeroPointA(),
                 p.int4EncodingA(),
                 params.deviceScalarAlpha());
    }

    // Group 1. Hash and comparison read the same values; the hash takes
    // the operand descriptors and compute-input types ahead of the three
    // scalars that open the comparison.
    enum class Order
    {
        Compare,
        Hash
    };

    // The order is a template argument, so each caller fixes its sequence at compile time. A value
    // added here must go into both branches below, or problems that compare equal could hash
    // differently.
    template <Order order, typename F>
    inline decltype(auto) withGemmIdentityGroup1(const ContractionProblemGemm& p, F&& f)
    {
        using P                                = ContractionProblemGemm;
        using D                                = const TensorDescriptor&;
        const std::vector<TensorDescriptor>& t = p.tensors();
        // The five descriptors are held by reference, so their size and stride lists are not
        // copied; the two types are held by value. The indexing is unchecked: the tensor list must
        // reach P::B, P::C, P::D and P::E.
        const std::tuple<D, D, D, D, D, quillon::DataType, quillon::DataType> operands(
            p.a(), t[P::B], t[P::C], t[P::D], t[P::E], p.computeInputTypeA(), p.computeInputTypeB());
        // Two packs have to meet in one call to f. The tail arrives as the outer lambda's
        // parameters, std::apply unpacks the operands into the inner one, and the tail is still
        // alive there because the inner call runs inside the outer.
        return withGemmIdentityTail(p, [&](const auto&... tail) -> decltype(auto) {
            return std::apply(
                [&](const auto&... operand) -> decltype(auto) {
                    if constexpr(order == Order::Compare)
                        return f(p.identityText(), p.highPrecisionAccumulate(), p.kernelLanguage(),
                                 p.deterministicMode(), operand..., tail...);
                    else
                        return f(p.identityText(), operand..., p.highPrecisionAccumulate(), p.kernelLanguage(),
                                 p.deterministicMode(), tail...);
                },
                operands);
        });
    }

    template <typename Visit>
    inline int compareBy(const ContractionProblemGemm& lhs, const ContractionProblemGemm& rhs, Visit visit)
    {
        // The visits are nested so that the values of both problems exist at the same time. The
        // named parameters are lvalues, which std::tie needs, and the tuples of references are
        // used up before either visit returns.
        return visit(lhs, [&](const auto&... l) {
            return visit(rhs, [&](const auto&... r) {
                return LexicographicCompareTuples(std::tie(l...), std::tie(r...));
            });
        });
    }
} // namespace detail

template <>
struct Comparison<ContractionProblemGemm, ContractionProblemGemm>
{
    static int compare(const ContractionProblemGemm& lhs, const ContractionProblemGemm& rhs)
    {
        // A function template cannot be passed as an argument while F is still open, so a lambda
        // wraps it and fixes the comparison order.
        const auto group1 = [](const ContractionProblemGemm& p, auto&& f) {
            return detail::withGemmIdentityGroup1<detail::Order::Compare>(p, f);
        };
        const auto group2 = [](const ContractionProblemGemm& p, auto&& f) {
            return detail::withGemmIdentityGroup2(p, f);
        };
        // A nonzero result settles the order and group 2 is never read. Two problems that differ
        // only in gsu() get 0 here and are told apart by the second call.
        if(const int result = detail::compareBy(lhs, rhs, group1); result != 0)
            return result;
        return detail::compareBy(lhs, rhs, group2);
    }
};
} // namespace SorrelLite

template <>
struct std::hash<SorrelLite::ContractionProblemGemm>
{
    size_t operator()(const SorrelLite::ContractionProblemGemm& p) const
    {
        using SorrelLite::detail::Order;
        // Unlike the comparison, which can stop after group 1, the hash always reads both groups.
        const size_t group1 = SorrelLite::detail::withGemmIdentityGroup1<Order::Hash>(
            p, [](const auto&... values) { return SorrelLite::hash_combine(values...); });
        const size_t group2 = SorrelLite::detail::withGemmIdentityGroup2(
            p, [](const auto&... values) { return SorrelLite::hash_combine(values...); });
        return SorrelLite::combine_hashes(group1, group2);
    }
};
