// Test-only access to the problem values that the kernel library fills in
// itself and no setter of its header stores, so that a test can give each
// identity value of a problem a value of its own: `problem.*member = value`.
// Code under test never includes this header.
#pragma once

#include <Sorrel/ContractionProblem.hpp>

namespace SorrelLite
{
// Names data members of two classes as compile-time pointers to members, so that a test can write
// a field directly on an object it already has. The constants hold no problem state: the object
// comes from the expression they are used in, and one constant serves any number of problems. Most
// belong to the problem class and apply to a problem itself; those at the end belong to its launch
// parameters and apply to what `parameters()` returns. Because each names a real member, renaming
// or removing that member stops the build here rather than leaving a test that sets nothing.
struct ContractionProblemTestAccess
{
    using P = ContractionProblemGemm;
    using L = ContractionProblemParameters;

    // The type is deduced from the member, so a change of a field's type needs no edit here. A
    // write through such a pointer stores that one field and runs no setter, so any other field
    // that should agree with it has to be set by the test too.
    static constexpr auto identityText            = &P::m_identityText;
    static constexpr auto stridedBatched          = &P::m_stridedBatched;
    static constexpr auto groupedGemm             = &P::m_groupedGemm;
    static constexpr auto highPrecisionAccumulate = &P::m_highPrecisionAccumulate;
    static constexpr auto deterministicMode       = &P::m_deterministicMode;
    static constexpr auto useGradient             = &P::m_useGradient;
    static constexpr auto useE                    = &P::m_useE;
    static constexpr auto outputAmaxD             = &P::m_outputAmaxD;
    static constexpr auto outputPeerD             = &P::m_outputPeerD;
    static constexpr auto swizzleTensorA          = &P::m_swizzleTensorA;
    static constexpr auto swizzleTensorB          = &P::m_swizzleTensorB;
    static constexpr auto fusedA2A                = &P::m_fusedA2A;
    static constexpr auto fusedA2AExtent          = &P::m_fusedA2AExtent;
    static constexpr auto useBias                 = &P::m_useBias;
    static constexpr auto useGateResidual         = &P::m_useGateResidual;
    static constexpr auto useScaleAB              = &P::m_useScaleAB;
    static constexpr auto useScaleCD              = &P::m_useScaleCD;
    static constexpr auto scaleBlockSizeA         = &P::m_scaleBlockSizeA;
    static constexpr auto scaleZeroPointA         = &P::m_scaleZeroPointA;
    static constexpr auto int4EncodingA           = &P::m_int4EncodingA;
    static constexpr auto activationType          = &P::m_activationType;
    static constexpr auto activationNoGuard       = &P::m_activationNoGuard;
    static constexpr auto mxBlockA                = &P::m_mxBlockA;
    static constexpr auto mxBlockB                = &P::m_mxBlockB;
    static constexpr auto mxBlockFreeA            = &P::m_mxBlockFreeA;
    static constexpr auto mxBlockFreeB            = &P::m_mxBlockFreeB;
    static constexpr auto mxTypeA                 = &P::m_mxTypeA;
    static constexpr auto mxTypeB                 = &P::m_mxTypeB;
    static constexpr auto kernelLanguage          = &P::m_kernelLanguage;
    static constexpr auto performanceMetric       = &P::m_performanceMetric;
    static constexpr auto activationComputeType   = &P::m_activationComputeType;
    static constexpr auto biasSrc                 = &P::m_biasSrc;

    // Launch parameters: `problem.parameters().*member = value`.
    static constexpr auto gsu                       = &L::m_gsu;
    // Both classes have a member called m_activationType, and one struct cannot declare the same
    // name twice, hence activationEnum here beside activationType above. The two are not
    // interchangeable: this one does not apply to a problem directly.
    static constexpr auto activationEnum            = &L::m_activationType;
    static constexpr auto fallbackStatus            = &L::m_fallbackStatus;
    static constexpr auto streamKTileSchedulingMode = &L::m_streamKTileSchedulingMode;
    static constexpr auto smCountTarget             = &L::m_smCountTarget;
    static constexpr auto uniformSummationOrder     = &L::m_uniformSummationOrder;
};
} // namespace SorrelLite
