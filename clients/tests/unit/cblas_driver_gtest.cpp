// The product step and the driver of the CPU reference GEMM: small_gemm
// against a plain loop in the reference order, bit for bit, for every
// transpose form, scalar case and thread count; the driver end to end
// through the type-erased front for each compute type it accepts; the
// switch-over to OpenBLAS; and the arguments it refuses before touching C.
#include "cblas_interface.hpp"
#include "cblas_test_support.hpp"
#include "fd_capture.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace
{
using namespace cblas_test;
// A signalling NaN with a payload of its own: marks storage that no step
// may read into a result or write.
template <typename T>
T marker()
{
    // Comparisons of this value go through bits(): a NaN is unequal to itself, so == would report
    // every marker as changed even where nothing wrote to it.
    return std::bit_cast<T>(sizeof(T) == 4 ? Bits<T>(0x7FA5A5A5u) : Bits<T>(0x7FF5A5A5A5A5A5A5ull));
}

// Index of the first element whose bits differ, or -1.
template <typename T>
long first_difference(const std::vector<T>& got, const std::vector<T>& want)
{
    // A size mismatch gives 0, the same answer as a difference in the first element. Callers only
    // test for -1, so both count as a failure.
    if(got.size() != want.size())
        return 0;
    // Comparing bits instead of values tells +0 from -0 and lets a NaN match itself when its
    // payload is the same.
    for(size_t i = 0; i < got.size(); ++i)
        if(bits(got[i]) != bits(want[i]))
            return long(i);
    return -1;
}

// C := alpha op(A) op(B) + beta C in the classic reference order: quick
// returns, then per column either beta first and sums over l scattered down
// the column, or one dot product per element. Every operation is rounded on
// its own (the build does not contract).
template <typename T>
void reference_gemm(bool notTA, bool notTB, int m, int n, int k, T alpha, const T* A, int lda, const T* B,
                    int ldb, T beta, T* C, int ldc)
{
    // k == 0 with beta other than 1 does not return here. The l loops below then run zero times,
    // leaving beta * C, or zero when beta is 0.
    if(m == 0 || n == 0 || ((alpha == T(0) || k == 0) && beta == T(1)))
        return;
    // Column-major access. j is widened to size_t before the multiplication, so the offset is not
    // computed in int.
    auto c = [&](int i, int j) -> T& { return C[i + size_t(j) * ldc]; };
    // Gives op(B)(l, j) for either storage order. Nothing is conjugated, so PELLUM_OP_C may share
    // the transposed form only for real element types.
    auto b = [&](int l, int j) { return notTB ? B[l + size_t(j) * ldb] : B[j + size_t(l) * ldb]; };
    if(alpha == T(0))
    {
        // beta 0 writes zero instead of multiplying, because 0 * NaN would carry a NaN from C into
        // the result.
        for(int j = 0; j < n; ++j)
            for(int i = 0; i < m; ++i)
                c(i, j) = beta == T(0) ? T(0) : beta * c(i, j);
        return;
    }
    for(int j = 0; j < n; ++j)
    {
        if(notTA)
        {
            // beta has to be applied to the whole column before the first update is added. Scaling
            // afterwards would scale the products too and round differently.
            if(beta == T(0))
                for(int i = 0; i < m; ++i)
                    c(i, j) = T(0);
            else if(beta != T(1))
                for(int i = 0; i < m; ++i)
                    c(i, j) = beta * c(i, j);
            for(int l = 0; l < k; ++l)
            {
                // alpha is folded into B's element before A is multiplied in, so each update
                // rounds three times: alpha * b, temp * a, and the sum. Regrouping gives the same
                // value on paper but other bits.
                const T temp = alpha * b(l, j);
                for(int i = 0; i < m; ++i)
                    c(i, j) = c(i, j) + temp * A[i + size_t(l) * lda];
            }
        }
        else
        {
            for(int i = 0; i < m; ++i)
            {
                // Here alpha multiplies the finished sum, not each term, so a transposed A can
                // give different last bits from an untransposed A holding the same numbers. A
                // comparison must use the branch that matches transA.
                T temp = T(0);
                for(int l = 0; l < k; ++l)
                    temp = temp + A[l + size_t(i) * lda] * b(l, j);
                // With beta 0 the old element is not read at all, which keeps a NaN in C out of
                // the result.
                c(i, j) = beta == T(0) ? alpha * temp : alpha * temp + beta * c(i, j);
            }
        }
    }
}

// Equal seeds give equal values within one build, so a failing case can be repeated. Values are
// drawn as double from [-1, 1) and then converted to T.
template <typename T>
std::vector<T> random_values(size_t n, uint32_t seed)
{
    std::mt19937                           gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<T>                         v(n);
    for(T& x : v)
    {
        // A complex value needs two draws. The plain conversion in the other branch would leave
        // every imaginary part zero.
        if constexpr(std::is_same_v<T, std::complex<float>>)
            x = T(float(dist(gen)), float(dist(gen)));
        else
            x = T(dist(gen));
    }
    return v;
}

// Operands of one small_gemm call, with three rows of padding in every
// leading dimension; the padding of C holds the marker.
template <typename T>
struct GemmData
{
    // Extents as passed to small_gemm, in int. Both operand layouts follow from them and from the
    // two transpose flags.
    int            m, n, k, lda, ldb, ldc;
    std::vector<T> A, B, C;

    GemmData(bool notTA, bool notTB, int m_, int n_, int k_, bool nanC, uint32_t seed)
        : m(m_)
        , n(n_)
        , k(k_)
    {
        // The stored row count depends on the operation: with m 7 and k 9, an untransposed A has
        // lda 7 + 3 = 10 and a transposed one 9 + 3 = 12.
        lda = (notTA ? m : k) + 3;
        ldb = (notTB ? k : n) + 3;
        ldc = m + 3;
        // The extra element keeps the vector non-empty when an extent is 0, so data() still points
        // at real storage. With k 0 an untransposed A would otherwise have lda * 0 elements. B and
        // C get the same.
        A   = random_values<T>(size_t(lda) * (notTA ? k : m) + 1, seed);
        B   = random_values<T>(size_t(ldb) * (notTB ? n : k) + 1, seed + 1);
        C   = random_values<T>(size_t(ldc) * n + 1, seed + 2);
        // Rows from m to ldc - 1 get the marker in every case; the m x n part is overwritten with
        // quiet NaN only when nanC is set. The spare last element keeps its random value and is
        // still compared.
        for(int j = 0; j < n; ++j)
            for(int i = 0; i < ldc; ++i)
                if(i >= m || nanC)
                    C[i + size_t(j) * ldc] = i >= m ? marker<T>() : std::numeric_limits<T>::quiet_NaN();
    }
};

// For the real types tested here T and C must give identical results, since reference_gemm is only
// told whether the operation is N.
const pellumOperation_t kOps[] = {PELLUM_OP_N, PELLUM_OP_T, PELLUM_OP_C};

// One choice of extents and scalars, run with all nine pairs of operations. The scalars are kept
// as double and converted to the element type at the call.
struct GemmCase
{
    const char* what;
    int         m, n, k;
    double      alpha, beta;
    bool        nanC; // C's m x n part holds NaN on entry
};

// Rows with nanC and beta 0 show that C is not read, since one read would spread the NaN. The row
// with k 0 and beta 1 shows the opposite: the NaNs must survive bit for bit.
const GemmCase kGemmCases[] = {
    {"beta 0: NaN in C never reaches the result", 7, 5, 9, 0.75, 0.0, true},
    {"beta 1", 7, 5, 9, -1.25, 1.0, false},
    {"other beta", 33, 17, 64, 0.5, -0.375, false},
    {"k 1", 4, 3, 1, 0.1, 0.0, false},
    {"alpha 0, beta 0: C cleared without being read", 6, 4, 5, 0.0, 0.0, true},
    {"alpha 0, other beta", 6, 4, 5, 0.0, 2.5, false},
    {"k 0, beta 1: C untouched", 5, 3, 0, 1.5, 1.0, true},
    {"k 0, beta 0", 5, 3, 0, 1.5, 0.0, true},
    {"k 0, other beta", 5, 3, 0, 1.5, -2.0, false},
    {"m 0: C untouched", 0, 3, 4, 1.0, 0.0, true},
    {"n 0: C untouched", 4, 0, 4, 1.0, 0.0, true},
};

template <typename T>
void check_small_gemm_cases()
{
    uint32_t seed = 1;
    for(const GemmCase& c : kGemmCases)
        for(pellumOperation_t ta : kOps)
            for(pellumOperation_t tb : kOps)
            {
                SCOPED_TRACE(std::string(c.what) + ", transA " + std::to_string(ta) + ", transB "
                             + std::to_string(tb));
                const bool  notTA = ta == PELLUM_OP_N, notTB = tb == PELLUM_OP_N;
                // GemmData uses seed, seed + 1 and seed + 2 for A, B and C, so a step of 3 gives
                // each case fresh operands: 4, 5, 6 for the first, then 7, 8, 9.
                GemmData<T> d(notTA, notTB, c.m, c.n, c.k, c.nanC, seed += 3);
                // Both results start as full copies of C, padding included, so the comparison of
                // whole vectors also catches a write outside the m x n part.
                std::vector<T> want = d.C;
                reference_gemm<T>(notTA, notTB, d.m, d.n, d.k, T(c.alpha), d.A.data(), d.lda, d.B.data(),
                                  d.ldb, T(c.beta), want.data(), d.ldc);
                std::vector<T> got = d.C;
                small_gemm<T>(ta, tb, d.m, d.n, d.k, T(c.alpha), d.A.data(), d.lda, d.B.data(), d.ldb,
                              T(c.beta), got.data(), d.ldc);
                EXPECT_EQ(first_difference(got, want), -1);
                // Equal bits alone would not show this if the reference itself let a NaN through,
                // so the result is checked on its own. A and B are finite, so any NaN here would
                // come from C.
                if(c.beta == 0.0)
                {
                    for(int j = 0; j < d.n; ++j)
                        for(int i = 0; i < d.m; ++i)
                        {
                            EXPECT_FALSE(std::isnan(got[i + size_t(j) * d.ldc])) << i << "," << j;
                        }
                }
            }
}

TEST(HostUnitCblasSmallGemm, smoke_MatchesReferenceOrderFloat)
{
    check_small_gemm_cases<float>();
}

TEST(HostUnitCblasSmallGemm, smoke_MatchesReferenceOrderDouble)
{
    check_small_gemm_cases<double>();
}

// A small problem, and one with work for eight threads whose extents fill
// no column block or vector evenly.
struct Shape
{
    int m, n, k;
};
// The first shape takes 45 * 37 * 61 = 101,565 multiply-adds, the second 331 * 329 * 335 =
// 36,481,165.
constexpr Shape kThreadShapes[] = {{45, 37, 61}, {331, 329, 335}};

template <typename T>
void check_thread_counts()
{
    for(const Shape& s : kThreadShapes)
        for(pellumOperation_t ta : {PELLUM_OP_N, PELLUM_OP_T})
            for(pellumOperation_t tb : {PELLUM_OP_N, PELLUM_OP_T})
            {
                const bool  notTA = ta == PELLUM_OP_N, notTB = tb == PELLUM_OP_N;
                GemmData<T> d(notTA, notTB, s.m, s.n, s.k, false, 99);
                std::vector<T> want = d.C;
                // One reference serves all four thread counts, so they are compared with each
                // other as well as with the plain loop.
                reference_gemm<T>(notTA, notTB, d.m, d.n, d.k, T(0.625), d.A.data(), d.lda, d.B.data(), d.ldb,
                                  T(-0.5), want.data(), d.ldc);
                for(int threads : {1, 2, 3, 8})
                {
                    SCOPED_TRACE(std::to_string(s.m) + " x " + std::to_string(s.n) + " x " + std::to_string(s.k)
                                 + ", transA " + std::to_string(ta) + ", transB " + std::to_string(tb) + ", "
                                 + std::to_string(threads) + " threads");
                    // Scoped to one pass of the loop, so each count is gone before the next one is
                    // set.
                    ThreadCount    tc(threads);
                    // beta is not 0, so C is an input here and each run needs the original values
                    // again.
                    std::vector<T> got = d.C;
                    small_gemm<T>(ta, tb, d.m, d.n, d.k, T(0.625), d.A.data(), d.lda, d.B.data(), d.ldb, T(-0.5),
                                  got.data(), d.ldc);
                    EXPECT_EQ(first_difference(got, want), -1);
                }
            }
}

TEST(HostUnitCblasSmallGemm, smoke_SameBitsWithAnyThreadCount)
{
    const int before = omp_get_max_threads();
    check_thread_counts<float>();
    check_thread_counts<double>();
    // Each ThreadCount has gone out of scope by now, so the maximum must be back at its starting
    // value, or later tests would run with a leftover count.
    EXPECT_EQ(omp_get_max_threads(), before);
}

// Keeps every processor busy with threads of this process while it lives:
// the product's helpers then start late or lose their cores mid-piece.
class BusyCores
{
public:
    // The threads hold this object's address through the captured this, so it must stay where it
    // is. The atomic member already rules out copying and moving.
    BusyCores()
    {
        for(int t = 0; t < std::max(1, omp_get_num_procs()); ++t)
            m_threads.emplace_back([this] {
                // Relaxed order is enough because no other data is handed over with the flag. It
                // must still be atomic, or the compiler could read it once and spin forever.
                while(!m_stop.load(std::memory_order_relaxed))
                {
                }
            });
    }
    ~BusyCores()
    {
        // The flag must be set before the joins, since a spinning thread leaves its loop only when
        // it sees it.
        m_stop = true;
        for(std::thread& t : m_threads)
            t.join();
    }

private:
    std::atomic<bool>        m_stop{false};
    std::vector<std::thread> m_threads;
};

template <typename T>
void check_busy_cores()
{
    // The larger shape, because the small one may be finished before the competing threads have
    // any effect.
    const Shape& s = kThreadShapes[1];
    for(pellumOperation_t ta : {PELLUM_OP_N, PELLUM_OP_T})
    {
        const bool  notTA = ta == PELLUM_OP_N;
        GemmData<T> d(notTA, true, s.m, s.n, s.k, false, 7);
        std::vector<T> want = d.C;
        reference_gemm<T>(notTA, true, d.m, d.n, d.k, T(1.5), d.A.data(), d.lda, d.B.data(), d.ldb, T(0.5),
                          want.data(), d.ldc);
        // The reference is computed before the spinning threads start, and they stop at the end of
        // each pass, so the slow plain loop gets the cores to itself.
        ThreadCount tc(8);
        BusyCores   busy;
        // Scheduling differs from run to run, so one match would prove little. All four runs start
        // from the same C and must give the same bits.
        for(int run = 0; run < 4; ++run)
        {
            SCOPED_TRACE("transA " + std::to_string(ta) + ", run " + std::to_string(run));
            std::vector<T> got = d.C;
            small_gemm<T>(ta, PELLUM_OP_N, d.m, d.n, d.k, T(1.5), d.A.data(), d.lda, d.B.data(), d.ldb, T(0.5),
                          got.data(), d.ldc);
            EXPECT_EQ(first_difference(got, want), -1);
        }
    }
}

TEST(HostUnitCblasSmallGemm, smoke_SameBitsWhileTheCoresAreBusy)
{
    check_busy_cores<float>();
    check_busy_cores<double>();
}

// ---------------------------------------------------------------------------
// The driver through the type-erased front

struct Gemm : GemmCall
{
    // Starts as a float problem, so tests that name no types compute in float and set only the
    // fields they care about.
    Gemm()
        : GemmCall(KEL_R_32F)
    {
    }
    // Stores both scalars in the form the current compute type needs. tc must therefore be set
    // before this call, and the call repeated if tc changes.
    void scalars(double a, double b)
    {
        set_computeInterface(alpha, a, tc, tiA);
        set_computeInterface(beta, b, tc, tiA);
    }
};

// Converts element by element. The tables below hold values that are exact even in half precision,
// so no rounding enters here.
template <typename T>
std::vector<T> typed(const std::vector<double>& v)
{
    return std::vector<T>(v.begin(), v.end());
}

// m = 3, n = 2, k = 2; A has lda 4, B ldb 3, C ldc 5; the padding of C
// holds 8. alpha 2, beta 3 give D = {5, 13, 19, -6.5, -1, -23.75}.
const std::vector<double> kBaseA  = {1, 2, 3, 100, -1, 4, 0.5, 100};
// Stored by columns, with 100 in the padding row. For D(0, 0): 2 * (1 * 2 + -1 * 1) + 3 * 1 = 5.
// For D(2, 1): 2 * (3 * -3 + 0.5 * 0.25) + 3 * -2 = -23.75.
const std::vector<double> kBaseB  = {2, 1, 100, -3, 0.25, 100};
const std::vector<double> kBaseC  = {1, -1, 2, 8, 8, 0, 3, -2, 8, 8};
// The expected result before scaleD is applied. check_base_problem multiplies it in, so one table
// serves each scale.
const std::vector<double> kBaseD  = {5, 13, 19, 8, 8, -6.5, -1, -23.75, 8, 8};
// Indexed by e % 5, as ldc is 5 and rows 3 and 4 are padding. It only labels failure messages.
constexpr bool            kPad[5] = {false, false, false, true, true};

// The template types and the type codes must agree, because the driver sees only untyped pointers
// and the codes. A mismatch would make it read the buffers as the wrong type.
template <typename Tc, typename TI, typename TO>
void check_base_problem(kelDataType tc, kelDataType ti, kelDataType to, double scaleD, bool nullScales)
{
    SCOPED_TRACE("compute " + std::to_string(tc) + ", inputs " + std::to_string(ti) + ", C " + std::to_string(to)
                 + ", scaleD " + std::to_string(scaleD) + (nullScales ? ", null scales" : ""));
    const std::vector<TI> A = typed<TI>(kBaseA), B = typed<TI>(kBaseB);
    std::vector<TO>       C = typed<TO>(kBaseC);
    // The scales are held in the compute type Tc, not in the type of the inputs or of C, and must
    // outlive run() because only their addresses are passed.
    const Tc              one = Tc(1), sD = Tc(scaleD);
    Gemm                  g;
    g.m = 3, g.n = 2, g.k = 2, g.lda = 4, g.ldb = 3, g.ldc = 5;
    g.A = A.data(), g.B = B.data(), g.C = C.data();
    g.tc = tc, g.tiA = g.tiB = g.tciA = g.tciB = ti, g.to = to;
    g.scaleA = nullScales ? nullptr : &one;
    g.scaleB = nullScales ? nullptr : &one;
    // A null scale must act like 1, so the expected values stay the same. scaleD may be null only
    // when it is 1; otherwise the result would lack the factor.
    g.scaleD = scaleD == 1.0 && nullScales ? nullptr : &sD;
    g.scalars(2, 3);
    // Watches stderr during the run. An unsupported type is reported there and not by an
    // exception, so empty output is part of the result.
    FdCapture err(2);
    g.run();
    EXPECT_EQ(err.text(), "");
    for(size_t e = 0; e < C.size(); ++e)
    {
        // every element is scaled by scaleD, the padding rows included
        const TO want = TO(kBaseD[e] * scaleD);
        EXPECT_EQ(bits(C[e]), bits(want)) << "element " << e << (kPad[e % 5] ? " (padding)" : "");
    }
}

// Every input and expected value is exact in half precision, for example -23.75 * 0.5 = -11.875,
// so the comparison can ask for equal bits in all type combinations.
TEST(HostUnitCblasDriver, smoke_EveryFloatComputeTypeEndToEnd)
{
    // in place (C has the arithmetic type) and converted in and out
    check_base_problem<float, float, float>(KEL_R_32F, KEL_R_32F, KEL_R_32F, 1.0, false);
    check_base_problem<float, float, float>(KEL_R_32F, KEL_R_32F, KEL_R_32F, 0.5, false);
    check_base_problem<float, float, float>(KEL_R_32F, KEL_R_32F, KEL_R_32F, 1.0, true);
    check_base_problem<float, float, _Float16>(KEL_R_32F, KEL_R_32F, KEL_R_16F, 1.0, false);
    check_base_problem<float, float, double>(KEL_R_32F, KEL_R_32F, KEL_R_64F, 0.5, false);
    check_base_problem<_Float16, _Float16, float>(KEL_R_16F, KEL_R_16F, KEL_R_32F, 1.0, false);
    check_base_problem<_Float16, _Float16, float>(KEL_R_16F, KEL_R_16F, KEL_R_32F, 0.5, false);
    check_base_problem<_Float16, _Float16, _Float16>(KEL_R_16F, KEL_R_16F, KEL_R_16F, 1.0, true);
    check_base_problem<_Float16, _Float16, _Float16>(KEL_R_16F, KEL_R_16F, KEL_R_16F, 0.5, false);
    check_base_problem<double, double, double>(KEL_R_64F, KEL_R_64F, KEL_R_64F, 1.0, false);
    check_base_problem<double, double, double>(KEL_R_64F, KEL_R_64F, KEL_R_64F, 0.5, false);
    check_base_problem<double, double, double>(KEL_R_64F, KEL_R_64F, KEL_R_64F, 1.0, true);
    check_base_problem<double, double, float>(KEL_R_64F, KEL_R_64F, KEL_R_32F, 1.0, false);
}

// The arithmetic type shows: half compute works in float, double compute
// in double, and D is rounded only by the output conversion.
TEST(HostUnitCblasDriver, smoke_ArithmeticTypeOfEachComputeType)
{
    const _Float16 a = std::bit_cast<_Float16>(uint16_t(0x3C01)); // 1 + 2^-10
    const _Float16 h1 = _Float16(1);
    {
        float D = 0;
        Gemm  g;
        g.A = &a, g.B = &a, g.C = &D, g.tc = KEL_R_16F, g.tiA = g.tiB = g.tciA = g.tciB = KEL_R_16F;
        g.to = KEL_R_32F, g.scaleA = g.scaleB = g.scaleD = &h1;
        g.scalars(1, 0);
        g.run();
        // (1 + 2^-10)^2 = 1 + 2^-9 + 2^-20 fits a float exactly. Arithmetic in half precision
        // would have lost the last term.
        EXPECT_EQ(bits(D), bits(1.0f + 0x1p-9f + 0x1p-20f)) << "half compute, float D";
        // Only the output changes for the second run. The compute type is the same, so the scalars
        // set above remain valid.
        _Float16 Dh = 0;
        g.C = &Dh, g.to = KEL_R_16F;
        g.run();
        // Half precision steps by 2^-10 just above 1, so 2^-9 is two steps up from 0x3C00 and the
        // 2^-20 term rounds away.
        EXPECT_EQ(bits(Dh), uint16_t(0x3C02)) << "half compute, half D";
    }
    {
        const double A = 0.1, B = 3, one = 1;
        double       D = 0;
        Gemm         g;
        g.A = &A, g.B = &B, g.C = &D, g.tc = KEL_R_64F, g.tiA = g.tiB = g.tciA = g.tciB = g.to = KEL_R_64F;
        g.scaleA = g.scaleB = g.scaleD = &one;
        g.scalars(1, 0);
        g.run();
        // 0.1 * 3 in double lands one step above the double nearest to 0.3, which neither float
        // arithmetic nor an extra rounding would reproduce.
        EXPECT_EQ(bits(D), bits(0.30000000000000004));
        float Df = 0;
        g.C = &Df, g.to = KEL_R_32F;
        g.run();
        // The double's tiny excess over 0.3 is far below a float step, so the output conversion
        // gives the float nearest to 0.3.
        EXPECT_EQ(bits(Df), bits(0.3f));
    }
}

TEST(HostUnitCblasDriver, smoke_Int32ComputeEndToEnd)
{
    // A and B are 8-bit integers; D = 2 A B + 3 C = {5, 13, 28, -10, 13, -4}
    const std::vector<signed char> A   = {1, 2, 3, 99, -1, 4, 5, 99};
    // For D(2, 0): 2 * (3 * 2 + 5 * 1) + 3 * 2 = 28. The 99s are padding and would show in the
    // sums if read.
    const std::vector<signed char> B   = {2, 1, 99, -3, 2, 99};
    const std::vector<double>      C0  = {1, -1, 2, 8, 8, 0, 3, -2, 8, 8};
    const std::vector<double>      Dw  = {5, 13, 28, 8, 8, -10, 13, -4, 8, 8};
    const int32_t                  one = 1;
    // The loop variable is int32_t because scaleD is passed by address and read in the compute
    // type.
    for(int32_t scaleD : {1, 2})
    {
        SCOPED_TRACE("scaleD " + std::to_string(scaleD));
        std::vector<int32_t> Ci = typed<int32_t>(C0);
        std::vector<double>  Cd = C0;
        Gemm                 g;
        g.m = 3, g.n = 2, g.k = 2, g.lda = 4, g.ldb = 3, g.ldc = 5;
        g.A = A.data(), g.B = B.data(), g.tc = KEL_R_32I, g.tiA = g.tiB = KEL_R_8I;
        g.tciA = g.tciB = KEL_R_32I;
        g.scaleA = g.scaleB = &one, g.scaleD = &scaleD;
        g.scalars(2, 3);
        FdCapture err(2);
        g.C = Ci.data(), g.to = KEL_R_32I; // converted to double and back
        g.run();
        g.C = Cd.data(), g.to = KEL_R_64F; // in place
        g.run();
        EXPECT_EQ(err.text(), "");
        for(size_t e = 0; e < Dw.size(); ++e)
        {
            // The padding is compared too: with scaleD 2 its 8 must become 16 in both output
            // types.
            EXPECT_EQ(Ci[e], int32_t(Dw[e] * scaleD)) << "int32 C, element " << e;
            EXPECT_EQ(bits(Cd[e]), bits(Dw[e] * scaleD)) << "double C, element " << e;
        }
    }
    {
        // 2^30 * 2 * 2 does not fit: INT32_MIN in an int32 D, 127 in an int8 D
        const signed char two = 2;
        int32_t           Di  = 5;
        signed char       D8  = 5;
        Gemm              g;
        g.A = &two, g.B = &two, g.tc = KEL_R_32I, g.tiA = g.tiB = KEL_R_8I, g.tciA = g.tciB = KEL_R_32I;
        g.scaleA = g.scaleB = g.scaleD = &one;
        // alpha itself fits an int32, but 1073741824 * 2 * 2 = 4294967296 does not. The
        // out-of-range value thus reaches the output conversion, where the two D types treat it
        // differently.
        g.scalars(1073741824.0, 0);
        g.C = &Di, g.to = KEL_R_32I;
        g.run();
        g.C = &D8, g.to = KEL_R_8I;
        g.run();
        EXPECT_EQ(Di, INT32_MIN);
        EXPECT_EQ(D8, 127);
    }
}

// A takes a per-row scale and the alpha vector, B a per-column scale, in
// every storage order; padding of the stored matrices holds 1000.
TEST(HostUnitCblasDriver, smoke_ScaleAndAlphaVectorsFollowTheOperation)
{
    const double A[2][2] = {{1, 2}, {3, -1}};             // A(i, l)
    const double B[2][3] = {{1, -2, 0.5}, {4, 3, 2}};     // B(l, j)
    // Distinct factors make a swapped index visible. C(0, 0) is 10 * 2 * 5 * (1 * 1 + 2 * 4) =
    // 900, and C(1, 2) is 100 * 3 * 11 * (3 * 0.5 - 1 * 2) = -1650.
    const float  scaleA[2] = {2, 3}, scaleB[3] = {5, 7, 11}, alphaVec[2] = {10, 100}, one = 1;
    for(bool nullScales : {false, true})
        for(pellumOperation_t ta : {PELLUM_OP_N, PELLUM_OP_T})
            for(pellumOperation_t tb : {PELLUM_OP_N, PELLUM_OP_T})
            {
                SCOPED_TRACE("transA " + std::to_string(ta) + ", transB " + std::to_string(tb)
                             + (nullScales ? ", null scales" : ""));
                // ldb 4 covers both layouts of B: two rows and three columns untransposed, or
                // three rows and two columns transposed. The buffer is sized for the larger of the
                // two.
                const int64_t      lda = 3, ldb = 4, ldc = 3;
                std::vector<float> As(lda * 2, 1000.0f), Bs(ldb * 3, 1000.0f), C(ldc * 3, -7.0f);
                // The same logical A is written in either storage order, so the expected result
                // does not depend on ta. B is handled likewise.
                for(int i = 0; i < 2; ++i)
                    for(int l = 0; l < 2; ++l)
                        As[ta == PELLUM_OP_N ? i + l * lda : l + i * lda] = float(A[i][l]);
                for(int l = 0; l < 2; ++l)
                    for(int j = 0; j < 3; ++j)
                        Bs[tb == PELLUM_OP_N ? l + j * ldb : j + l * ldb] = float(B[l][j]);
                Gemm g;
                g.transA = ta, g.transB = tb, g.m = 2, g.n = 3, g.k = 2;
                g.A = As.data(), g.lda = lda, g.B = Bs.data(), g.ldb = ldb, g.C = C.data(), g.ldc = ldc;
                g.alphaVec = alphaVec;
                // The vector flag stays set when the pointer is null. The null must win and mean a
                // factor of 1, while alphaVec is still applied.
                g.scaleA = nullScales ? nullptr : scaleA, g.vecA = true;
                g.scaleB = nullScales ? nullptr : scaleB, g.vecB = true;
                g.scaleD = &one;
                g.scalars(1, 0);
                g.run();
                for(int j = 0; j < 3; ++j)
                    for(int i = 0; i < 2; ++i)
                    {
                        double sum = 0;
                        for(int l = 0; l < 2; ++l)
                            sum += A[i][l] * B[l][j];
                        const double sa = nullScales ? 1 : scaleA[i], sb = nullScales ? 1 : scaleB[j];
                        // Row i selects the alpha and A factors, column j the B factor, whatever
                        // the storage order. All the products are exact in float, so plain
                        // equality is enough.
                        EXPECT_EQ(C[i + j * ldc], float(alphaVec[i] * sa * sb * sum)) << i << "," << j;
                    }
                // scaleD also multiplies the padding, so the -7 stays unchanged only because
                // scaleD is 1 here.
                for(int j = 0; j < 3; ++j)
                    EXPECT_EQ(C[2 + j * ldc], -7.0f) << "padding row, column " << j;
            }
}

// Which input conversion the driver picks: rounding only when the source is
// wider than the compute-input type, the 32-bit integer compute-input type
// counting as double. The operand under test gets `scale` and its own MX
// flag, the other one scale 1 and the opposite flag, so a flag handed to the
// wrong operand's conversion shows.
TEST(HostUnitCblasDriver, smoke_RoundingOnlyForWiderSources)
{
    struct Case
    {
        const char* what;
        kelDataType ti, tci;
        double      a;    // the operand's value (bfloat16 sources: its float value)
        float       want; // D = A * B
        bool        onB   = false;
        bool        mx    = false;
        // With scale 1 the MX flag makes no difference to the value. The last two rows use 2 to
        // expose it: 2.5 stays 2.5 with the flag and becomes 5 without.
        float       scale = 1;
    };
    const float bf1e10 = std::bit_cast<float>(uint32_t(0x50150000u)); // a bfloat16 beyond half range
    // Values are chosen so that rounding shows. 1.0625 lies midway between the E4M3 neighbours 1
    // and 1.125, and 257 midway between the bfloat16 values 256 and 258; both ties go to even.
    // 200.7 is cut to 200, which wraps to 200 - 256 = -56 in int8.
    const Case  cases[] = {
        {"float through E4M3", KEL_R_32F, KEL_R_8F_E4M3, 1.0625, 1.0f},
        {"float through float", KEL_R_32F, KEL_R_32F, 1.0625, 1.0625f},
        {"float through bfloat16", KEL_R_32F, KEL_R_16BF, 257.0, 256.0f},
        {"double through int8", KEL_R_64F, KEL_R_8I, 200.7, -56.0f},
        {"double with int32 compute-input: plain", KEL_R_64F, KEL_R_32I, 2.5, 2.5f},
        {"bfloat16 with half compute-input: plain", KEL_R_16BF, KEL_R_16F, double(bf1e10), bf1e10},
        {"E4M3 with E5M2 compute-input: plain", KEL_R_8F_E4M3, KEL_R_8F_E5M2, 1.125, 1.125f},
        {"B plain with its MX flag: its scale skipped", KEL_R_32F, KEL_R_32F, 2.5, 2.5f, true, true, 2},
        {"B plain without its MX flag: scaled", KEL_R_32F, KEL_R_32F, 2.5, 5.0f, true, false, 2},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Raw storage for whichever source type the row names, aligned for any of them. Only the
        // leading bytes are filled.
        alignas(16) unsigned char x[16] = {};
        const float               fa = float(c.a);
        const kel_bfloat16        ba(fa);
        const zelkovate_f8        ea(fa);
        // The operand is copied in as bytes, so the driver must interpret them by the type code
        // alone. The last branch serves the E4M3 row.
        if(c.ti == KEL_R_32F)
            std::memcpy(x, &fa, sizeof(fa));
        else if(c.ti == KEL_R_64F)
            std::memcpy(x, &c.a, sizeof(c.a));
        else if(c.ti == KEL_R_16BF)
            std::memcpy(x, &ba, sizeof(ba));
        else
            std::memcpy(x, &ea, sizeof(ea));
        const float other = 1, one = 1;
        float       D = 0;
        Gemm        g;
        g.C = &D;
        if(c.onB)
        {
            g.B = x, g.tiB = c.ti, g.tciB = c.tci, g.scaleB = &c.scale, g.mxB = c.mx;
            // The other operand has value 1 and scale 1, so D equals the converted operand under
            // test.
            g.A = &other, g.scaleA = &one, g.mxA = !c.mx;
        }
        else
        {
            g.A = x, g.tiA = c.ti, g.tciA = c.tci, g.scaleA = &c.scale, g.mxA = c.mx;
            g.B = &other, g.scaleB = &one, g.mxB = !c.mx;
        }
        g.scaleD = &one;
        g.scalars(1, 0);
        FdCapture err(2);
        g.run();
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(bits(D), bits(c.want));
    }
    // B is rounded the same way
    const float b = 1.0625f, a = 1, one = 1;
    float       D = 0;
    Gemm        g;
    g.A = &a, g.B = &b, g.C = &D, g.tciB = KEL_R_8F_E4M3_FNUZ;
    g.scaleA = g.scaleB = g.scaleD = &one;
    g.scalars(1, 0);
    g.run();
    EXPECT_EQ(bits(D), bits(1.0f));
}

TEST(HostUnitCblasDriver, smoke_OutputConversionSaturates)
{
    const float one = 1;
    // A 4 x 1 matrix times a 1 x 1 one, so each element of A goes through the output conversion
    // separately.
    const float A[4] = {200, -300, 2.5f, 3.5f}, B = 1;
    Gemm        g;
    g.m = 4, g.A = A, g.lda = 4, g.B = &B, g.ldc = 4, g.scaleA = g.scaleB = g.scaleD = &one;
    {
        signed char D[4] = {9, 9, 9, 9};
        g.C = D, g.to = KEL_R_8I;
        g.scalars(1, 0);
        g.run();
        // 200 and -300 clamp to the int8 limits. 2.5 becomes 2 and 3.5 becomes 4, as ties go to
        // the even neighbour.
        EXPECT_EQ(std::vector<int>(D, D + 4), (std::vector<int>{127, -128, 2, 4}));
        signed char C[4] = {1, 1, 1, 1};
        g.C = C;
        g.scalars(1, 1);
        g.run();
        // With beta 1 the old C adds 1 before rounding: 3.5 and 4.5 both become 4. Rounding the
        // product first would have given 3 and 5.
        EXPECT_EQ(std::vector<int>(C, C + 4), (std::vector<int>{127, -128, 4, 4}));
    }
    {
        const float  A2[4] = {500, 1.0625f, -1000, 0};
        zelkovate_f8 D[4];
        // A non-zero start value, so that the expected zero in the last element proves it was
        // written.
        for(zelkovate_f8& d : D)
            d.__x = 0x11;
        g.A = A2, g.C = D, g.to = KEL_R_8F_E4M3;
        g.scalars(1, 0);
        g.run();
        // 500 is beyond the largest finite E4M3 value, 448, and clamps to its code 0x7E. -1000
        // gives the same code with the sign bit set, and 1.0625 rounds to 1, code 0x38.
        EXPECT_EQ(D[0].__x, 0x7E);
        EXPECT_EQ(D[1].__x, 0x38);
        EXPECT_EQ(D[2].__x, 0xFE);
        EXPECT_EQ(D[3].__x, 0x00);
    }
    {
        const float A3[4] = {3e9f, 2.9f, -2.9f, -1.5f};
        int32_t     D[4]  = {7, 7, 7, 7};
        g.A = A3, g.C = D, g.to = KEL_R_32I;
        g.scalars(1, 0);
        g.run();
        // For int32 an out-of-range value becomes INT32_MIN, even from a positive 3e9, and
        // fractions are cut toward zero: -1.5 gives -1. The int8 output above clamps and rounds
        // instead.
        EXPECT_EQ(std::vector<int32_t>(D, D + 4), (std::vector<int32_t>{INT32_MIN, 2, -2, -1}));
    }
}

TEST(HostUnitCblasDriver, smoke_UnconvertibleInputComputesWithZeros)
{
    // a 32-bit unsigned A has no conversion: one line, A taken as zero
    const uint32_t A = 5;
    const float    B = 1, one = 1;
    float          C = 3;
    Gemm           g;
    g.A = &A, g.B = &B, g.C = &C, g.tiA = KEL_R_32U;
    g.scaleA = g.scaleB = g.scaleD = &one;
    g.scalars(1, 2);
    FdCapture err(2);
    g.run();
    EXPECT_EQ(err.text(), "Error type in cast_mul\n");
    // The failed conversion does not stop the product: 1 * 0 * 1 + 2 * 3 = 6, so the beta part
    // still arrives.
    EXPECT_EQ(C, 6.0f);
}

TEST(HostUnitCblasDriver, smoke_FrontRefusesOtherComputeTypes)
{
    for(kelDataType tc : {KEL_R_8I, KEL_R_16BF, KEL_C_16F})
    {
        SCOPED_TRACE("compute type " + std::to_string(tc));
        // Sixteen-byte operands are large enough for any of the compute types. Had the product run
        // as complex double, C would have become (-3, 2).
        const std::complex<double> A(1, 0), B(1, 0), one(1, 0);
        std::complex<double>       C(-4, 2);
        Gemm                       g;
        g.A = &A, g.B = &B, g.C = &C, g.tc = tc;
        g.tiA = g.tiB = g.to = g.tciA = g.tciB = KEL_C_64F;
        g.scaleA = g.scaleB = g.scaleD = &one;
        // Written straight into the cd member, since scalars() would convert by tc, the very type
        // that is to be refused.
        g.alpha.cd = g.beta.cd = one;
        FdCapture err(2);
        g.run();
        EXPECT_EQ(err.text(), "Error type in cblas_gemm\n");
        EXPECT_EQ(C, std::complex<double>(-4, 2));
    }
}

// ---------------------------------------------------------------------------
// Path choice at 600, and the arguments refused before C is touched

template <typename T>
void check_switch_over(kelDataType tc, pellumOperation_t ta, pellumOperation_t tb)
{
    SCOPED_TRACE("compute " + std::to_string(tc) + ", transA " + std::to_string(ta) + ", transB "
                 + std::to_string(tb));
    const int            n = 600;
    // Sized for the larger leading dimension, so both passes can use the same buffer. With lda 600
    // the tail is simply unused.
    const std::vector<T> A  = random_values<T>(size_t(601) * n, 11);
    const std::vector<T> B  = random_values<T>(size_t(n) * n, 12);
    const std::vector<T> C0 = random_values<T>(size_t(n) * n, 13);
    const T              alpha = T(0.5), beta = T(-0.25), one = T(1);
    // m, n, k, ldb and ldc are all exactly 600 in both passes, so lda alone decides the path.
    for(int64_t lda : {601, 600})
    {
        SCOPED_TRACE("lda " + std::to_string(lda));
        std::vector<T> got = C0, want = C0;
        Gemm           g;
        g.transA = ta, g.transB = tb, g.m = g.n = g.k = n;
        g.A = A.data(), g.lda = lda, g.B = B.data(), g.ldb = n, g.C = got.data(), g.ldc = n;
        g.tc = g.tiA = g.tiB = g.to = g.tciA = g.tciB = tc;
        g.scaleA = g.scaleB = g.scaleD = &one;
        g.scalars(0.5, -0.25);
        g.run();
        // 600 must still take the in-house product and 601 the OpenBLAS one. The two may round
        // differently, so comparing bits reveals which path ran.
        if(lda == 600)
            small_gemm<T>(ta, tb, n, n, n, alpha, A.data(), int(lda), B.data(), n, beta, want.data(), n);
        else
            tile_by_tile<T>(ta, tb, n, n, n, alpha, A.data(), int(lda), B.data(), n, beta, want.data(), n);
        EXPECT_EQ(first_difference(got, want), -1);
    }
}

TEST(HostUnitCblasDriver, smoke_LargeProblemsGoToOpenBlas)
{
    EXPECT_EQ(KELOperationToCBLASTanspose(PELLUM_OP_N), CblasNoTrans);
    EXPECT_EQ(KELOperationToCBLASTanspose(PELLUM_OP_T), CblasTrans);
    EXPECT_EQ(KELOperationToCBLASTanspose(PELLUM_OP_C), CblasConjTrans);
    check_switch_over<float>(KEL_R_32F, PELLUM_OP_N, PELLUM_OP_N);
    check_switch_over<double>(KEL_R_64F, PELLUM_OP_T, PELLUM_OP_N);
}

// OpenBLAS's bits depend on how many threads share a call, and its threads
// wait for each other: each of the driver's OpenBLAS calls runs on one
// thread whatever count the program has set, and the driver puts that count
// back.
template <typename T>
void check_openblas_on_one_thread(int n, int lda)
{
    SCOPED_TRACE("compute " + std::to_string(code_of<T>) + ", n " + std::to_string(n) + ", lda "
                 + std::to_string(lda));
    const std::vector<T> A  = random_values<T>(size_t(lda) * n, 21);
    const std::vector<T> B  = random_values<T>(size_t(n) * n, 22);
    const std::vector<T> C0 = random_values<T>(size_t(n) * n, 23);
    const T              alpha = T(0.5), beta = T(-0.25), one = T(1);
    std::vector<T>       got = C0, want = C0;
    // The expected result is computed before the count is raised to 8, so that setting cannot
    // influence it.
    tile_by_tile<T>(PELLUM_OP_N, PELLUM_OP_N, n, n, n, alpha, A.data(), lda, B.data(), n, beta, want.data(), n);
    BlasThreadCount eight(8);
    Gemm            g;
    g.m = g.n = g.k = n;
    g.A = A.data(), g.lda = lda, g.B = B.data(), g.ldb = n, g.C = got.data(), g.ldc = n;
    g.tc = g.tiA = g.tiB = g.to = g.tciA = g.tciB = code_of<T>;
    g.scaleA = g.scaleB = g.scaleD = &one;
    g.scalars(0.5, -0.25);
    g.run();
    EXPECT_EQ(first_difference(got, want), -1);
    // BlasThreadCount is still alive here, so 8 is the program's own setting, which the driver
    // must have put back after its calls.
    EXPECT_EQ(openblas_get_num_threads(), 8);
}

TEST(HostUnitCblasDriver, smoke_OpenBlasRunsOnOneThread)
{
    // If the environment fixes the count, setting 8 need not take effect and the final check would
    // say nothing about the driver.
    if(std::getenv("OPENBLAS_NUM_THREADS") != nullptr)
        GTEST_SKIP() << "OPENBLAS_NUM_THREADS is set: OpenBLAS keeps the count it asks for";
    check_openblas_on_one_thread<float>(600, 601);
    check_openblas_on_one_thread<double>(600, 601);
    // The complex case expects the tile_by_tile bits at 200 already, well below the 600 at which
    // the real types change path.
    check_openblas_on_one_thread<std::complex<float>>(200, 200);
}

// Every variant has zero-sized buffers, so nothing needs to be allocated
// for the check to fire; C holds markers that must survive.
TEST(HostUnitCblasDriver, smoke_ExtentsBeyondInt32Refused)
{
    // Widened before the addition, as INT32_MAX + 1 in int would overflow. The value is
    // 2147483648, which the exception text must contain.
    const int64_t big = int64_t(INT32_MAX) + 1;
    struct Case
    {
        const char*       what;
        pellumOperation_t ta, tb;
        int64_t           m, n, k, lda, ldb, ldc;
    };
    // Exactly one value per row is out of range. The operations are picked so that A and B keep
    // zero columns: a large ldb goes with a transposed B, which has k = 0 columns, whereas an
    // untransposed one would have n = 1.
    const Case cases[] = {
        {"lda", PELLUM_OP_N, PELLUM_OP_N, 1, 1, 0, big, 1, 1},
        {"ldb", PELLUM_OP_N, PELLUM_OP_T, 1, 1, 0, 1, big, 1},
        {"ldc", PELLUM_OP_N, PELLUM_OP_N, 1, 0, 1, 1, 1, big},
        {"m", PELLUM_OP_N, PELLUM_OP_N, big, 0, 0, 1, 1, 1},
        {"n", PELLUM_OP_N, PELLUM_OP_T, 1, big, 0, 1, 1, 1},
        {"k", PELLUM_OP_T, PELLUM_OP_N, 0, 0, big, 1, 1, 1},
    };
    const float A[4] = {1, 1, 1, 1}, B[4] = {1, 1, 1, 1}, one = 1;
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<float> C(4, marker<float>());
        Gemm               g;
        g.transA = c.ta, g.transB = c.tb, g.m = c.m, g.n = c.n, g.k = c.k;
        g.A = A, g.lda = c.lda, g.B = B, g.ldb = c.ldb, g.C = C.data(), g.ldc = c.ldc;
        g.scaleA = g.scaleB = g.scaleD = &one;
        g.scalars(1, 0);
        try
        {
            g.run();
            // Reached only if run() returns normally. An exception of another type leaves the test
            // body and fails the test as well.
            ADD_FAILURE() << "no exception";
        }
        catch(const std::invalid_argument& e)
        {
            EXPECT_NE(std::string(e.what()).find("2147483648"), std::string::npos) << e.what();
        }
        for(float x : C)
            EXPECT_EQ(bits(x), bits(marker<float>()));
    }
}

TEST(HostUnitCblasDriver, smoke_UnknownElementTypeThrowsBeforeC)
{
    const float A = 1, B = 1, one = 1;
    // Each pass spoils a single type code and leaves the others valid, so each of the three
    // lookups is reached on its own.
    for(int which = 0; which < 3; ++which)
    {
        SCOPED_TRACE(which == 0 ? "compute-input A" : which == 1 ? "compute-input B" : "A");
        float C = marker<float>();
        Gemm  g;
        g.A = &A, g.B = &B, g.C = &C, g.scaleA = g.scaleB = g.scaleD = &one;
        (which == 0 ? g.tciA : which == 1 ? g.tciB : g.tiA) = KEL_R_8F_UE8M0;
        g.scalars(1, 0);
        try
        {
            g.run();
            ADD_FAILURE() << "no exception";
        }
        catch(const std::out_of_range& e)
        {
            // This is the text libstdc++ gives when std::map::at finds no key, so the check
            // depends on that library's wording.
            EXPECT_STREQ(e.what(), "map::at");
        }
        // The exception must come before C is written, so the marker has to be intact even though
        // beta is 0.
        EXPECT_EQ(bits(C), bits(marker<float>()));
    }
}
} // namespace
