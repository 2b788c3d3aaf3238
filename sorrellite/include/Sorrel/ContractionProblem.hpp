// The kernel library's description of one GEMM problem: operand tensors,
// element types, epilogue and scaling settings, beta and launch parameters.
//
// The factories, the MX scale setters, the base constructor and the virtual
// table are the library's; what is inline here is compiled into the program.
#pragma once

#include <Sorrel/DataTypes.hpp>
#include <Sorrel/TensorDescriptor.hpp>
#include <SorrelHost/Debug.hpp>
#include <SorrelHost/Problem.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace SorrelLite
{
// Holds everything that describes one GEMM problem, in a base class with the operand tensors and
// general settings and a derived class with the GEMM-specific ones. A problem comes from one of
// the static factories, is adjusted through setters and parameters(), and is then read through the
// getters. Tensors live in one vector that the TENSOR values index, and the launch parameters are
// a member held by value. Since library code and inline code here work on the same objects, member
// order, member types, enumerator numbers and the order of virtual functions must agree on both
// sides.
enum class ScalarValue : int
{
    Any         = 0,
    One         = 1,
    NegativeOne = 2,
    Count       = 3
};

// A problem starts out with Any.
enum class KernelLanguage : int
{
    Any      = 0,
    Assembly = 1,
    Source   = 2,
    Count    = 3
};

// The two experimental metrics are 3 and 4, while the matching ExperimentalOption values are 1 and
// 2. Casting one enumeration to the other would therefore pick the wrong entry;
// performanceMetric() maps them by name.
enum class PerformanceMetric : int
{
    Auto                = 0,
    CUEfficiency        = 1,
    DeviceEfficiency    = 2,
    ExperimentalMLP     = 3,
    ExperimentalStreamK = 4,
    Count               = 5
};

// Names for the number that Debug's experimental selection switch returns. The fixed underlying
// type lets an int outside the list be cast to it without undefined behaviour; performanceMetric()
// treats such a number like None.
enum class ExperimentalOption : int
{
    None    = 0,
    MLP     = 1,
    StreamK = 2,
    Count   = 3
};

enum class FusedA2A : int
{
    Disabled = 0,
    GemmA2A  = 1,
    A2AGemm  = 2,
    Count    = 3
};

// The epilogue activation; only "none" is named here, every other value
// belongs to the kernel library.
enum class ActivationType : uint32_t
{
    None = 0
};

// Name and element type of one constant, as listed by constants(). It carries no value, so the
// value has to come from elsewhere.
struct ConstantDescriptor
{
    std::string       name;
    quillon::DataType dataType;
};

// Launch parameters of one problem, held by value.
class ContractionProblemParameters
{
public:
    int16_t gsu() const
    {
        return m_gsu;
    }
    // Separate from ContractionProblemGemm::activationType(), which reads a field of the problem
    // itself. Nothing in this header copies one to the other, so code that changes one has to
    // consider the other.
    ActivationType activationEnum() const
    {
        return m_activationType;
    }
    bool fallbackStatus() const
    {
        return m_fallbackStatus;
    }
    int streamKTileSchedulingMode() const
    {
        return m_streamKTileSchedulingMode;
    }
    int smCountTarget() const
    {
        return m_smCountTarget;
    }
    // Starts at -1, the same value that a library handle reports while its order was never set; 0
    // is therefore a real order and not the default.
    int uniformSummationOrder() const
    {
        return m_uniformSummationOrder;
    }
    bool deviceScalarAlpha() const
    {
        return m_deviceScalarAlpha;
    }
    // The one setter of this class. On a problem it is reached through the non-const parameters(),
    // and it touches neither the problem's alpha restriction nor its alpha vector mode.
    void setDeviceScalarAlpha(bool value)
    {
        m_deviceScalarAlpha = value;
    }

private:
    // Tests reach the values that no setter here stores.
    friend struct ContractionProblemTestAccess;

    int16_t           m_gsu                       = 0;
    bool              m_gsuc                      = false;
    bool              m_gsuwgmrr                  = false;
    int16_t           m_wgm                       = 0;
    int16_t           m_wgmxcc                    = 0;
    int16_t           m_wgmxccg                   = 0;
    quillon::DataType m_biasType                  = quillon::DataType::None;
    int               m_factorDim                 = 0;
    ActivationType    m_activationType            = ActivationType::None;
    bool              m_fallbackStatus            = false;
    int               m_streamKTileSchedulingMode = 0;
    int               m_smCountTarget             = 0;
    bool              m_deviceScalarAlpha         = false;
    int               m_uniformSummationOrder     = -1;
    // A plain address: copying the parameters copies the pointer and not what it points to, and
    // destroying them releases nothing.
    void*             m_occupancyProbeAddr        = nullptr;
    uint32_t          m_occupancyProbeEpoch       = 0;
    uint32_t          m_occupancyProbeMinGrid     = 0;
};

// Abstract because constants() is pure. It owns the tensor descriptors and the settings that do
// not depend on the GEMM form, and gives derived classes direct access to them through protected
// members.
class ContractionProblem : public Problem
{
public:
    ContractionProblem(size_t tensorCount, size_t nameCount);
    ~ContractionProblem() override = default;

    // The index is not checked, so `i` must be a valid slot. A negative value turns into a huge
    // unsigned subscript. For a GEMM problem, pass a TENSOR value.
    virtual const TensorDescriptor& tensor(int i) const
    {
        return m_tensors[i];
    }

    // Rewrites the descriptor in place, so a reference obtained earlier from tensor(), a() or
    // mxsa() shows the new type and shape. Workspace sizes, compute input types and MX settings
    // are left as they were; a caller whose change affects them must update them too. The index is
    // unchecked, as in tensor().
    virtual void resetTensor(int                        i,
                             quillon::DataType          type,
                             const std::vector<size_t>& sizes,
                             const std::vector<size_t>& strides)
    {
        TensorDescriptor& t = m_tensors[i];
        t.setDataType(type);
        t.resize(sizes, strides);
    }

    virtual std::vector<ConstantDescriptor> constants() const = 0;

    const std::vector<TensorDescriptor>& tensors() const
    {
        return m_tensors;
    }

    // Independent of the grouped GEMM size below: setting one does not change the other, and
    // resetTensor() recomputes neither.
    size_t workspaceSize() const
    {
        return m_workspaceSize;
    }
    void setWorkspaceSize(size_t size)
    {
        m_workspaceSize = size;
    }
    size_t workspaceSizeGroupedGemm() const
    {
        return m_workspaceSizeGroupedGemm;
    }
    void setWorkspaceSizeGroupedGemm(size_t size)
    {
        m_workspaceSizeGroupedGemm = size;
    }
    quillon::DataType f32TarnMathOp() const
    {
        return m_f32TarnMathOp;
    }
    void setF32TarnMathOp(quillon::DataType type)
    {
        m_f32TarnMathOp = type;
    }
    // None until it is set. It is not derived from operand A's tensor type, so a reader has to
    // handle None itself. The same holds for B.
    quillon::DataType computeInputTypeA() const
    {
        return m_computeInputTypeA;
    }
    void setComputeInputTypeA(quillon::DataType type)
    {
        m_computeInputTypeA = type;
    }
    quillon::DataType computeInputTypeB() const
    {
        return m_computeInputTypeB;
    }
    void setComputeInputTypeB(quillon::DataType type)
    {
        m_computeInputTypeB = type;
    }
    bool getUseDeviceUserArguments() const
    {
        return m_useDeviceUserArguments;
    }
    void setUseDeviceUserArguments(bool value)
    {
        m_useDeviceUserArguments = value;
    }
    uint32_t world() const
    {
        return m_world;
    }
    void setWorld(uint32_t world)
    {
        m_world = world;
    }

protected:
    // Indexed by the TENSOR values of the GEMM problem. The shortcuts there subscript up to MXSB,
    // which is 16, without a check, so the vector needs at least 17 elements before they are used.
    std::vector<TensorDescriptor> m_tensors;
    std::vector<std::string>      m_names;
    size_t                        m_workspaceSize            = 0;
    size_t                        m_workspaceSizeGroupedGemm = 0;
    quillon::DataType             m_f32TarnMathOp            = quillon::DataType::Float;
    quillon::DataType             m_computeInputTypeA        = quillon::DataType::None;
    quillon::DataType             m_computeInputTypeB        = quillon::DataType::None;
    bool                          m_useDeviceUserArguments   = false;
    // A new problem counts as a world of 1 until setWorld() is called.
    uint32_t                      m_world                    = 1;
};

// The constructor is private, so callers obtain a problem from GEMM() or GEMM_Strides(). Many
// settings have a getter but no public setter; those that can be changed afterwards are the ones
// with a set function here or in the base class.
class ContractionProblemGemm : public ContractionProblem
{
public:
    // Slots of m_tensors. The enumeration is unscoped so that a value converts to the int that
    // tensor() and resetTensor() take. TENSOR_COUNT is no slot but the number of them, 20 for
    // slots 0 to 19. A new slot has to keep the existing numbers, since the library uses them too.
    enum TENSOR : int
    {
        A             = 0,
        B             = 1,
        C             = 2,
        D             = 3,
        E             = 4,
        BIAS          = 5,
        SCALEA        = 6,
        SCALEB        = 7,
        SCALEC        = 8,
        SCALED        = 9,
        SCALEALPHAVEC = 10,
        METADATA      = 11,
        Synchronizer  = 12,
        AMAXD         = 13,
        COMPRESSED    = 14,
        MXSA          = 15,
        MXSB          = 16,
        GATE_RESIDUAL = 17,
        SCALEZEROA    = 18,
        A2A_BUF       = 19,
        TENSOR_COUNT  = 20
    };

    enum class Int4Encoding : int
    {
        Signed        = 0,
        UnsignedBias8 = 1
    };

    // Index records of the contraction; kept by the library, read by no
    // caller here.
    struct TensorOp
    {
        int type = 0;
        int dim  = 0;
    };
    struct FreeIndex
    {
        bool   isA = false;
        size_t i   = 0;
        size_t c   = 0;
        size_t d   = 0;
    };
    struct BatchIndex
    {
        size_t a = 0;
        size_t b = 0;
        size_t c = 0;
        size_t d = 0;
    };
    struct BoundIndex
    {
        size_t a = 0;
        size_t b = 0;
    };

    // Column-major GEMM with batch strides taken from the leading dimensions.
    // `stridedBatched` is stored as the problem's strided-batched flag.
    static ContractionProblemGemm GEMM(bool   transA,
                                       bool   transB,
                                       size_t m,
                                       size_t n,
                                       size_t k,
                                       size_t lda,
                                       size_t ldb,
                                       size_t ldc,
                                       double beta,
                                       bool   stridedBatched,
                                       size_t batchCount);

    // Takes an element type, a leading dimension and a batch stride for each of the four tensors A
    // to D, where GEMM() takes neither types nor strides. Here `batchCount` comes before the
    // leading dimensions, while GEMM() has it last. The sizes are all size_t, so arguments in the
    // wrong order still compile.
    static ContractionProblemGemm GEMM_Strides(bool              transA,
                                               bool              transB,
                                               quillon::DataType aType,
                                               quillon::DataType bType,
                                               quillon::DataType cType,
                                               quillon::DataType dType,
                                               size_t            m,
                                               size_t            n,
                                               size_t            k,
                                               size_t            batchCount,
                                               size_t            lda,
                                               size_t            strideA,
                                               size_t            ldb,
                                               size_t            strideB,
                                               size_t            ldc,
                                               size_t            strideC,
                                               size_t            ldd,
                                               size_t            strideD,
                                               double            beta);

    // Declares operand A's (B's) MX block scales: scale type, block size
    // along K, explicit scale sizes (the library takes none: pass an empty
    // list), whether the scale tensor's rows are padded, and the block size
    // along the free dimension. Leaves the packed-scale declaration alone.
    void setMXScaleA(quillon::DataType   type,
                     int                 block,
                     std::vector<size_t> scaleSizes,
                     bool                padScaleTensorFreeDim,
                     int                 blockFree);
    void setMXScaleB(quillon::DataType   type,
                     int                 block,
                     std::vector<size_t> scaleSizes,
                     bool                padScaleTensorFreeDim,
                     int                 blockFree);

    // A declared destructor, even a defaulted one, stops the compiler from generating move
    // operations, so std::move on a problem can at best select a copy of its strings and vectors.
    // Returning a freshly built problem as a temporary still constructs it in place.
    ~ContractionProblemGemm() override = default;

    std::string                     description() const override;
    std::vector<ConstantDescriptor> constants() const override;

    // This and the three shortcuts below read m_tensors directly and do not go through the virtual
    // tensor(), so a class that overrides tensor() does not change what they return.
    const TensorDescriptor& a() const
    {
        return m_tensors[A];
    }
    const TensorDescriptor& bias() const
    {
        return m_tensors[BIAS];
    }
    const TensorDescriptor& mxsa() const
    {
        return m_tensors[MXSA];
    }
    const TensorDescriptor& mxsb() const
    {
        return m_tensors[MXSB];
    }

    // A reference into the problem: it is valid only while the problem lives, so copy the text to
    // keep it longer.
    const std::string& identityText() const
    {
        return m_identityText;
    }
    const ContractionProblemParameters& parameters() const
    {
        return m_parameters;
    }
    // Gives write access to the parameters stored in this problem. Binding the result to a plain
    // `auto` makes a copy, and changes to that copy do not reach the problem; use `auto&`.
    ContractionProblemParameters& parameters()
    {
        return m_parameters;
    }
    bool stridedBatched() const
    {
        return m_stridedBatched;
    }
    bool groupedGemm() const
    {
        return m_groupedGemm;
    }
    bool highPrecisionAccumulate() const
    {
        return m_highPrecisionAccumulate;
    }
    bool deterministicMode() const
    {
        return m_deterministicMode;
    }
    bool useGradient() const
    {
        return m_useGradient;
    }
    bool useE() const
    {
        return m_useE;
    }
    bool outputAmaxD() const
    {
        return m_outputAmaxD;
    }
    bool outputPeerD() const
    {
        return m_outputPeerD;
    }
    bool swizzleTensorA() const
    {
        return m_swizzleTensorA;
    }
    bool swizzleTensorB() const
    {
        return m_swizzleTensorB;
    }
    int mxScaleFormat() const
    {
        return m_mxScaleFormat;
    }
    void setMXScaleFormat(int format)
    {
        m_mxScaleFormat = format;
    }
    FusedA2A fusedA2A() const
    {
        return m_fusedA2A;
    }
    int64_t fusedA2AExtent() const
    {
        return m_fusedA2AExtent;
    }
    int useBias() const
    {
        return m_useBias;
    }
    bool useGateResidual() const
    {
        return m_useGateResidual;
    }
    // A text and not a flag, unlike useScaleCD() next to it, and returned as a fresh copy on each
    // call.
    std::string useScaleAB() const
    {
        return m_useScaleAB;
    }
    bool useScaleCD() const
    {
        return m_useScaleCD;
    }
    int useScaleAlphaVec() const
    {
        return m_useScaleAlphaVec;
    }
    // Stores the mode without checking it and leaves the SCALEALPHAVEC tensor alone, so that
    // tensor has to be described separately with resetTensor().
    void setUseScaleAlphaVec(int mode)
    {
        m_useScaleAlphaVec = mode;
    }
    int scaleBlockSizeA() const
    {
        return m_scaleBlockSizeA;
    }
    bool scaleZeroPointA() const
    {
        return m_scaleZeroPointA;
    }
    Int4Encoding int4EncodingA() const
    {
        return m_int4EncodingA;
    }
    ActivationType activationType() const
    {
        return m_activationType;
    }
    bool activationNoGuard() const
    {
        return m_activationNoGuard;
    }
    // Stored as int, widened with sign extension.
    size_t mxBlockA() const
    {
        // Going through int64_t keeps the sign: a stored 32 gives 32, and a stored -1 gives
        // 18446744073709551615, where a detour through uint32_t would give 4294967295. The result
        // equals what hash_value() yields for the same int. The three getters below convert in the
        // same way.
        return static_cast<size_t>(static_cast<int64_t>(m_mxBlockA));
    }
    size_t mxBlockB() const
    {
        return static_cast<size_t>(static_cast<int64_t>(m_mxBlockB));
    }
    size_t mxBlockFreeA() const
    {
        return static_cast<size_t>(static_cast<int64_t>(m_mxBlockFreeA));
    }
    size_t mxBlockFreeB() const
    {
        return static_cast<size_t>(static_cast<int64_t>(m_mxBlockFreeB));
    }
    quillon::DataType mxTypeA() const
    {
        return m_mxTypeA;
    }
    quillon::DataType mxTypeB() const
    {
        return m_mxTypeB;
    }
    // True when the operand's scales arrive packed, false when pre-swizzled.
    bool customKernelMXScaleAIsPacked() const
    {
        return m_customKernelMXScaleAIsPacked;
    }
    // Has to be called on its own for packed scales, as setMXScaleA() does not change this flag.
    // The two calls can come in either order.
    void setCustomKernelMXScaleAIsPacked(bool packed)
    {
        m_customKernelMXScaleAIsPacked = packed;
    }
    bool customKernelMXScaleBIsPacked() const
    {
        return m_customKernelMXScaleBIsPacked;
    }
    void setCustomKernelMXScaleBIsPacked(bool packed)
    {
        m_customKernelMXScaleBIsPacked = packed;
    }
    KernelLanguage kernelLanguage() const
    {
        return m_kernelLanguage;
    }
    // The experimental selection switch, read on every call, overrides the
    // stored metric.
    PerformanceMetric performanceMetric() const
    {
        // A switch value of 1 gives ExperimentalMLP and 2 gives ExperimentalStreamK, whatever
        // metric is stored. With 0, 3 or an unknown number the stored metric is returned. As the
        // switch can win on one call and not on the next, a caller that needs one consistent
        // answer should keep the result.
        switch(static_cast<ExperimentalOption>(Debug::Instance().useExperimentalSelection()))
        {
        case ExperimentalOption::MLP: return PerformanceMetric::ExperimentalMLP;
        case ExperimentalOption::StreamK: return PerformanceMetric::ExperimentalStreamK;
        default: return m_performanceMetric;
        }
    }
    quillon::DataType activationComputeType() const
    {
        return m_activationComputeType;
    }
    // Names a tensor slot, so the result can be passed straight to tensor() to get the descriptor
    // of the bias source.
    TENSOR biasSrc() const
    {
        return m_biasSrc;
    }
    ScalarValue alphaRestriction() const
    {
        return m_alphaRestriction;
    }
    void setAlphaRestriction(ScalarValue restriction)
    {
        m_alphaRestriction = restriction;
    }
    // Kept as double whatever the operand types are. There is no setter; beta is an argument of
    // both factories.
    double beta() const
    {
        return m_beta;
    }

private:
    // Tests reach the values that no setter here stores.
    friend struct ContractionProblemTestAccess;

    // Private so that a problem cannot be created with only the defaults below; the static
    // factories and the test friend can still reach it.
    ContractionProblemGemm();

    // Declaration order is destruction order reversed.
    std::vector<TensorOp>        m_aOps;
    std::vector<TensorOp>        m_bOps;
    std::vector<TensorOp>        m_cOps;
    std::vector<TensorOp>        m_dOps;
    std::string                  m_sumNames;
    std::string                  m_identityText;
    // Held by value, so a copied problem has its own parameters and changing them leaves the
    // source problem alone.
    ContractionProblemParameters m_parameters;
    bool                         m_stridedBatched               = false;
    bool                         m_groupedGemm                  = false;
    bool                         m_highPrecisionAccumulate      = false;
    bool                         m_deterministicMode            = false;
    bool                         m_useGradient                  = false;
    bool                         m_useE                         = false;
    bool                         m_outputAmaxD                  = false;
    bool                         m_outputPeerD                  = false;
    bool                         m_swizzleTensorA               = false;
    bool                         m_swizzleTensorB               = false;
    int                          m_mxScaleFormat                = 0;
    FusedA2A                     m_fusedA2A                     = FusedA2A::Disabled;
    int64_t                      m_fusedA2AExtent               = 0;
    int                          m_useBias                      = 0;
    bool                         m_useGateResidual              = false;
    std::string                  m_useScaleAB;
    bool                         m_useScaleCD                   = false;
    int                          m_useScaleAlphaVec             = 0;
    int                          m_scaleBlockSizeA              = 0;
    bool                         m_scaleZeroPointA              = false;
    Int4Encoding                 m_int4EncodingA                = Int4Encoding::Signed;
    ActivationType               m_activationType               = ActivationType::None;
    bool                         m_activationNoGuard            = false;
    // Signed, although the getters return size_t. With the default of 0 and the type None below, a
    // new problem declares no MX block scales for either operand.
    int                          m_mxBlockA                     = 0;
    int                          m_mxBlockB                     = 0;
    int                          m_mxBlockFreeA                 = 0;
    int                          m_mxBlockFreeB                 = 0;
    quillon::DataType            m_mxTypeA                      = quillon::DataType::None;
    quillon::DataType            m_mxTypeB                      = quillon::DataType::None;
    // The default means pre-swizzled scales; packed ones need the setter, separately for A and B.
    bool                         m_customKernelMXScaleAIsPacked = false;
    bool                         m_customKernelMXScaleBIsPacked = false;
    KernelLanguage               m_kernelLanguage               = KernelLanguage::Any;
    // What performanceMetric() falls back to when the experimental switch selects nothing, so
    // reading this field directly would miss the override.
    PerformanceMetric            m_performanceMetric            = PerformanceMetric::Auto;
    quillon::DataType            m_activationComputeType        = quillon::DataType::Float;
    // The enumerator D, slot 3: unless another source is chosen, the bias refers to that tensor.
    TENSOR                       m_biasSrc                      = D;
    ScalarValue                  m_alphaRestriction             = ScalarValue::Any;
    std::vector<FreeIndex>       m_freeIndicesA;
    std::vector<FreeIndex>       m_freeIndicesB;
    std::vector<FreeIndex>       m_freeIndices;
    std::vector<BatchIndex>      m_batchIndices;
    std::vector<BoundIndex>      m_boundIndices;
    std::vector<size_t>          m_freeSizesA;
    std::vector<size_t>          m_freeSizesB;
    std::vector<size_t>          m_batchSizes;
    std::vector<size_t>          m_boundSizes;
    std::vector<size_t>          m_problemSizes;
    std::vector<size_t>          m_problemStrides;
    // Starts at 0.0 and has its initialiser like the other scalars, so the constructor leaves no
    // number undefined even before a factory fills it in.
    double                       m_beta = 0.0;
};
} // namespace SorrelLite
