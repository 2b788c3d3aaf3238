// Stand-in for the kernel library's out-of-line problem pieces: the
// factories, the MX scale setters, the constructors and the virtual table.
// Factories are deterministic, so equal arguments give equal problems.
#include <Sorrel/ContractionProblem.hpp>
#include <SorrelHost/Problem.hpp>

#include <stdexcept>
#include <string>

namespace SorrelLite
{
// Builds matrix-multiplication problems as a set of tensor descriptors plus a size list. GEMM
// works out packed batch strides and passes them to GEMM_Strides, which starts from the default
// constructor's empty slots and fills in operands, sizes and beta. The MX setters and description
// read the size list by fixed positions, so they need a problem that one of the factories has
// made. The setters then add the scale descriptors for A and B through one shared helper.
Problem::~Problem() = default;

// Creates the slots only; the derived constructor gives each its name and an empty descriptor.
ContractionProblem::ContractionProblem(size_t tensorCount, size_t nameCount)
    : m_tensors(tensorCount)
    , m_names(nameCount)
{
}

namespace
{
    using Gemm = ContractionProblemGemm;

    // Slot names, indexed by ContractionProblemGemm::TENSOR.
    const char* const c_tensorNames[Gemm::TENSOR_COUNT] = {
        "a", "b", "c", "d", "e", "bias", "scaleA", "scaleB", "scaleC", "scaleD",
        "scaleAlphaVec", "metadata", "synchronizer", "amaxD", "compressed", "mxsa", "mxsb",
        "gateResidual", "scaleZeroA", "a2aBuf"};

    // Positions in the problem's size list: free index of A (M), of B (N),
    // batch, bound index (K).
    enum : size_t
    {
        // GEMM_Strides writes the size list in exactly this order, so a change here has to be made
        // there too.
        c_sizeM,
        c_sizeN,
        c_sizeBatch,
        c_sizeK
    };

    // Division rounded up: ceilDiv(100, 32) is 131 / 32 = 4, and ceilDiv(0, 32) is 0. The divisor
    // must not be 0, and value + divisor - 1 must fit size_t.
    size_t ceilDiv(size_t value, size_t divisor)
    {
        return (value + divisor - 1) / divisor;
    }

    // The scale descriptor of one operand: one row of `kBlocks` scales per
    // block of the free dimension; the pad switch rounds each row up to a
    // multiple of 8 scales. Without a usable block size it stays empty.
    TensorDescriptor mxScaleDescriptor(const char*                setter,
                                       const char*                name,
                                       quillon::DataType          type,
                                       const std::vector<size_t>& scaleSizes,
                                       size_t                     k,
                                       size_t                     free,
                                       size_t                     batch,
                                       int                        block,
                                       int                        blockFree,
                                       bool                       pad)
    {
        // The layout is derived from the problem sizes alone, so a caller's own list is refused
        // with the setter's name in the message rather than silently dropped.
        if(!scaleSizes.empty())
            throw std::invalid_argument(std::string(setter) + " takes no explicit scale sizes; got "
                                        + std::to_string(scaleSizes.size()) + " entries");
        // This test must precede the divisions: a zero block would divide by zero, and a negative
        // one would become a huge size_t.
        if(block <= 0 || blockFree <= 0)
            return TensorDescriptor(name, type, {});
        const size_t kBlocks    = ceilDiv(k, static_cast<size_t>(block));
        const size_t freeBlocks = ceilDiv(free, static_cast<size_t>(blockFree));
        // Padding changes the distance between rows, not the number of scales in a row. With k =
        // 100 and block = 32 there are 4 scales; padded, the pitch is 8.
        const size_t pitch      = pad ? ceilDiv(kBlocks, 8) * 8 : kBlocks;
        // With those numbers, free = 64, blockFree = 1 and padding, the sizes are (4, 64, batch)
        // and the strides (1, 8, 512).
        return TensorDescriptor(name, type, {kBlocks, freeBlocks, batch}, {1, pitch, pitch * freeBlocks});
    }
} // namespace

// Every slot gets its name, type None and no sizes, so slots that a factory does not touch still
// read as empty tensors.
ContractionProblemGemm::ContractionProblemGemm()
    : ContractionProblem(TENSOR_COUNT, TENSOR_COUNT)
{
    for(int i = 0; i < TENSOR_COUNT; i++)
    {
        m_names[i]   = c_tensorNames[i];
        m_tensors[i] = TensorDescriptor(c_tensorNames[i], quillon::DataType::None, {});
    }
}

// Convenience form with Float for all four operands. Each batch stride is the leading dimension
// times the number of stored columns: for m = 4, n = 5, k = 3 without transposition and lda = 4,
// ldb = 3, ldc = 4, the strides are 12, 15 and 20.
ContractionProblemGemm ContractionProblemGemm::GEMM(bool   transA,
                                                    bool   transB,
                                                    size_t m,
                                                    size_t n,
                                                    size_t k,
                                                    size_t lda,
                                                    size_t ldb,
                                                    size_t ldc,
                                                    double beta,
                                                    bool   stridedBatched,
                                                    size_t batchCount)
{
    using quillon::DataType;
    // Batches packed one after another; D shares C's layout.
    ContractionProblemGemm p = GEMM_Strides(transA, transB,
                                            DataType::Float, DataType::Float,
                                            DataType::Float, DataType::Float,
                                            m, n, k, batchCount,
                                            lda, lda * (transA ? m : k),
                                            ldb, ldb * (transB ? k : n),
                                            ldc, ldc * n,
                                            ldc, ldc * n,
                                            beta);
    // Has to follow GEMM_Strides, which sets this flag to true whatever the caller asked for.
    p.m_stridedBatched = stridedBatched;
    return p;
}

// Strides are taken as given and not checked against the sizes. Note the argument order: each
// leading dimension is followed by its batch stride, and batchCount comes before them.
ContractionProblemGemm ContractionProblemGemm::GEMM_Strides(bool              transA,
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
                                                            double            beta)
{
    ContractionProblemGemm p;
    // Column-major operands: a transposed A is stored K x M, a transposed B N x K.
    p.m_tensors[A] = TensorDescriptor("a", aType, {transA ? k : m, transA ? m : k, batchCount}, {1, lda, strideA});
    // The bound index k is the first dimension of an untransposed B but the second of an
    // untransposed A.
    p.m_tensors[B] = TensorDescriptor("b", bType, {transB ? n : k, transB ? k : n, batchCount}, {1, ldb, strideB});
    p.m_tensors[C] = TensorDescriptor("c", cType, {m, n, batchCount}, {1, ldc, strideC});
    // D has the sizes of C, but its own type, leading dimension and batch stride.
    p.m_tensors[D] = TensorDescriptor("d", dType, {m, n, batchCount}, {1, ldd, strideD});
    // E, BIAS and AMAXD receive only a type here; their sizes stay empty from the constructor.
    p.m_tensors[E].setDataType(dType);
    p.m_tensors[BIAS].setDataType(dType);
    p.m_tensors[AMAXD].setDataType(quillon::DataType::Float);

    // Starting from a std::string makes each + append a character; adding a char to the bare
    // literal would move the pointer instead. A plain and B transposed give "gemm_NT".
    p.m_identityText   = std::string("gemm_") + (transA ? 'T' : 'N') + (transB ? 'T' : 'N');
    p.m_stridedBatched = true;
    p.m_problemSizes   = {m, n, batchCount, k}; // c_sizeM, c_sizeN, c_sizeBatch, c_sizeK
    p.m_beta           = beta;
    return p;
}

// The scales of A run along K in steps of block and along M in steps of blockFree. The size list
// must already be filled, because the descriptor is computed now and does not follow later
// changes.
void ContractionProblemGemm::setMXScaleA(quillon::DataType   type,
                                         int                 block,
                                         std::vector<size_t> scaleSizes,
                                         bool                padScaleTensorFreeDim,
                                         int                 blockFree)
{
    // Built before the members below are set, so when explicit scale sizes make the helper throw,
    // the earlier settings stay whole.
    m_tensors[MXSA] = mxScaleDescriptor("setMXScaleA", "mxsa", type, scaleSizes, m_problemSizes[c_sizeK],
                                        m_problemSizes[c_sizeM], m_problemSizes[c_sizeBatch], block, blockFree,
                                        padScaleTensorFreeDim);
    // Recorded as passed, even when a block size of 0 or less left the descriptor empty.
    m_mxTypeA      = type;
    m_mxBlockA     = block;
    m_mxBlockFreeA = blockFree;
}

// Mirrors setMXScaleA with N as the free dimension; K is the bound index of both operands.
void ContractionProblemGemm::setMXScaleB(quillon::DataType   type,
                                         int                 block,
                                         std::vector<size_t> scaleSizes,
                                         bool                padScaleTensorFreeDim,
                                         int                 blockFree)
{
    m_tensors[MXSB] = mxScaleDescriptor("setMXScaleB", "mxsb", type, scaleSizes, m_problemSizes[c_sizeK],
                                        m_problemSizes[c_sizeN], m_problemSizes[c_sizeBatch], block, blockFree,
                                        padScaleTensorFreeDim);
    m_mxTypeB      = type;
    m_mxBlockB     = block;
    m_mxBlockFreeB = blockFree;
}

// For example "gemm_NT M=4 N=5 batch=1 K=3".
std::string ContractionProblemGemm::description() const
{
    return m_identityText + " M=" + std::to_string(m_problemSizes[c_sizeM]) + " N="
           + std::to_string(m_problemSizes[c_sizeN]) + " batch=" + std::to_string(m_problemSizes[c_sizeBatch])
           + " K=" + std::to_string(m_problemSizes[c_sizeK]);
}

// Both constants take their type from D, so they are None on a problem that no factory has filled.
std::vector<ConstantDescriptor> ContractionProblemGemm::constants() const
{
    const quillon::DataType type = m_tensors[D].dataType();
    return {{"alpha", type}, {"beta", type}};
}
} // namespace SorrelLite
