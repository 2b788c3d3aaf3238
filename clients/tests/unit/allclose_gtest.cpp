// The comparison through its type dispatcher: every covered element type,
// the reported pair of batched comparisons, the failure record with its
// message, and the two merge rules.
#include "allclose.hpp"
#include "auxiliary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace
{
// The element types these tests build matrices of.
#define ALLCLOSE_TEST_TYPES(X)               \
    X(KEL_R_32F, float)                      \
    X(KEL_R_64F, double)                     \
    X(KEL_R_16F, _Float16)                   \
    X(KEL_R_8I, int8_t)                      \
    X(KEL_C_32F, std::complex<float>)        \
    X(KEL_R_32I, int32_t)                    \
    X(KEL_R_16BF, kel_bfloat16)              \
    X(KEL_R_8F_E4M3, zelkovate_f8)           \
    X(KEL_R_8F_E4M3_FNUZ, zelkovate_f8_fnuz)

// Calls f with a value of the element type `type` names.
template <typename F>
void with_type(kelDataType type, F&& f)
{
    // Turns the runtime tag into a compile-time type: the macro list expands to one case per type,
    // and f gets a zero value of which only the type matters.
    switch(type)
    {
// Each case returns, so only an uncovered tag reaches the default. FAIL needs a function returning
// void; it records the failure and leaves with_type, but the caller carries on.
#define ALLCLOSE_TEST_CASE(tag, T) \
    case tag: f(T{}); return;
        ALLCLOSE_TEST_TYPES(ALLCLOSE_TEST_CASE)
#undef ALLCLOSE_TEST_CASE
    default: FAIL() << "type not covered by this test: " << kel_datatype_to_string(type);
    }
}

// A double as the test stores it: half directly, every other type through
// float; integers truncate, complex values get imaginary part 0.
template <typename T>
T from_double(double value)
{
    // Going through float first would round twice on the way to half.
    if constexpr(std::is_same_v<T, _Float16>)
        return static_cast<_Float16>(value);
    else
    {
        const float f = static_cast<float>(value);
        if constexpr(std::is_same_v<T, std::complex<float>>)
            return T(f, 0.0f);
        else
            return static_cast<T>(f);
    }
}

// Batched column-major matrices of one element type, held as bytes and
// filled with (3 x batch + row + 2 x col) mod 4; padding rows stay zero.
struct Matrices
{
    kelDataType                type;
    int64_t                    m;
    int64_t                    n;
    // Elements from one column to the next. With ld 4 and m 3, each column ends in one padding
    // row.
    int64_t                    ld;
    int64_t                    batches;
    std::vector<unsigned char> bytes;

    Matrices(kelDataType type, int64_t m, int64_t n, int64_t ld, int64_t batches)
        : type(type)
        , m(m)
        , n(n)
        , ld(ld)
        , batches(batches)
    {
        // Runs after the initialisers because stride() reads ld and n. A float matrix of 3 by 2
        // with ld 4 and 2 batches takes 16 elements, or 64 bytes.
        with_type(type, [&](auto v) { bytes.assign(sizeof(v) * size_t(stride() * batches), 0); });
        // Batch 1, row 2, column 1 gets (3 + 2 + 2) mod 4 = 3. The batch term shifts the pattern,
        // so neighbouring batches hold different values.
        for(int64_t b = 0; b < batches; ++b)
            for(int64_t c = 0; c < n; ++c)
                for(int64_t r = 0; r < m; ++r)
                    set(b, r, c, double((3 * b + r + 2 * c) % 4));
    }

    int64_t stride() const
    {
        return ld * n;
    }

    // Indices are not checked. A row from m to ld - 1 lands in the padding, which one test uses on
    // purpose.
    void set(int64_t batch, int64_t row, int64_t col, double value)
    {
        with_type(type, [&](auto v) {
            using T     = decltype(v);
            const T x   = from_double<T>(value);
            // Counted in elements: with ld 4 and n 2, batch 1, row 0, column 1 is 8 + 4 + 0 = 12.
            size_t  idx = size_t(batch * stride() + col * ld + row);
            // The buffer holds plain bytes, so values are copied in rather than written through a
            // cast pointer.
            std::memcpy(bytes.data() + idx * sizeof(T), &x, sizeof(T));
        });
    }

    void* data()
    {
        return bytes.data();
    }
    const void* data() const
    {
        return bytes.data();
    }
};

// The dispatcher on two matrices, cpu the reference; the record only where
// a case asks for one.
bool check(const Matrices& cpu, const Matrices& gpu, double& atol, double& rtol, AllcloseFailure* failure = nullptr)
{
    // Shape, type and batch count all come from cpu, so gpu must be built with the same ones. The
    // call overwrites atol and rtol.
    return allclose_check_general('F',
                                  cpu.m,
                                  cpu.n,
                                  cpu.ld,
                                  cpu.stride(),
                                  cpu.data(),
                                  gpu.data(),
                                  cpu.batches,
                                  atol,
                                  rtol,
                                  cpu.type,
                                  failure);
}
} // namespace

class HostUnitAllcloseTypes : public testing::TestWithParam<kelDataType>
{
};

TEST_P(HostUnitAllcloseTypes, smoke_IdenticalBatchesPassAtTightestPair)
{
    const Matrices cpu(GetParam(), 3, 2, 4, 2), gpu(GetParam(), 3, 2, 4, 2);
    // Starting at 1 shows that a pass really writes the pair.
    double         atol = 1, rtol = 1;
    EXPECT_TRUE(check(cpu, gpu, atol, rtol));
    EXPECT_EQ(atol, 1e-6);
    EXPECT_EQ(rtol, 1e-6);
}

// Three batches, one element 4 in the reference and 6 in the result: beyond
// even 0.1 + 0.1 x 6, so the sentinel pair.
static void expect_wrong_element_fails(kelDataType type, int64_t batch, int64_t row, int64_t col)
{
    // The difference of 2 exceeds the loosest limit of 0.7. The small whole numbers used here are
    // exact in each covered type, so rounding plays no part.
    Matrices cpu(type, 3, 2, 4, 3), gpu(type, 3, 2, 4, 3);
    cpu.set(batch, row, col, 4);
    gpu.set(batch, row, col, 6);
    double atol = 1, rtol = 1;
    EXPECT_FALSE(check(cpu, gpu, atol, rtol));
    EXPECT_EQ(atol, 1);
    EXPECT_EQ(rtol, 1);
}

// The fault sits in the last of three batches, so two clean batches before it must not settle the
// result.
TEST_P(HostUnitAllcloseTypes, smoke_WrongElementInLaterBatchFails)
{
    expect_wrong_element_fails(GetParam(), 2, 1, 1);
}

// The reverse order: two clean batches after the fault must not replace the failed result. Row 2
// is also the last row before the padding.
TEST_P(HostUnitAllcloseTypes, smoke_WrongElementInFirstBatchFails)
{
    expect_wrong_element_fails(GetParam(), 0, 2, 0);
}

// This list is separate from ALLCLOSE_TEST_TYPES; a type added only here would end in the default
// case of with_type.
INSTANTIATE_TEST_SUITE_P(EveryType,
                         HostUnitAllcloseTypes,
                         testing::Values(KEL_R_32F,
                                         KEL_R_64F,
                                         KEL_R_16F,
                                         KEL_R_16BF,
                                         KEL_R_8F_E4M3,
                                         KEL_R_8F_E4M3_FNUZ,
                                         KEL_R_8I,
                                         KEL_R_32I,
                                         KEL_C_32F),
                         [](const testing::TestParamInfo<kelDataType>& info) {
                             // Becomes part of the test name, so it must be unique and hold only
                             // letters, digits and underscores.
                             return std::string(kel_datatype_to_string(info.param));
                         });

TEST(HostUnitAllclose, smoke_LooserLaterBatchSetsReportedPair)
{
    Matrices cpu(KEL_R_32F, 3, 2, 4, 2), gpu(KEL_R_32F, 3, 2, 4, 2);
    cpu.set(1, 0, 1, 0);
    // With atol 1e-5 even rtol 0.1 allows only 1e-5 + 5e-6 = 1.5e-5, so the search must move on to
    // atol 1e-4, where the tightest rtol suffices. Batch 0 alone would report 1e-6 for both.
    gpu.set(1, 0, 1, 5e-5);
    double atol = 1, rtol = 1;
    EXPECT_TRUE(check(cpu, gpu, atol, rtol));
    EXPECT_EQ(atol, 1e-4);
    EXPECT_EQ(rtol, 1e-6);
}

TEST(HostUnitAllclose, smoke_EarlierCallDoesNotDecideLaterCall)
{
    const Matrices good_cpu(KEL_R_32F, 3, 2, 4, 1), good_gpu(KEL_R_32F, 3, 2, 4, 1);
    Matrices       bad_cpu(KEL_R_32F, 3, 2, 4, 1), bad_gpu(KEL_R_32F, 3, 2, 4, 1);
    bad_cpu.set(0, 1, 0, 4);
    bad_gpu.set(0, 1, 0, 6);
    double atol = 1, rtol = 1;
    EXPECT_TRUE(check(good_cpu, good_gpu, atol, rtol));
    // The passing call left a tight pair in atol and rtol, so the 1s expected below must come from
    // this call.
    EXPECT_FALSE(check(bad_cpu, bad_gpu, atol, rtol));
    EXPECT_EQ(atol, 1);
    EXPECT_EQ(rtol, 1);
}

TEST(HostUnitAllclose, smoke_EmptyMatrixPassesAndReportsZero)
{
    // Zero rows with ld 4 still allocate a zeroed buffer, so the emptiness lies in the shape and
    // not in a null pointer.
    const Matrices  cpu(KEL_R_32F, 0, 2, 4, 2), gpu(KEL_R_32F, 0, 2, 4, 2);
    double          atol = 1, rtol = 1;
    AllcloseFailure failure{};
    EXPECT_TRUE(check(cpu, gpu, atol, rtol, &failure));
    EXPECT_EQ(atol, 0);
    EXPECT_EQ(rtol, 0);
    EXPECT_EQ(failure.compared_count, 0u);
    EXPECT_EQ(failure.bad_count, 0u);
}

TEST(HostUnitAllclose, smoke_FailureCountsBadElementsAndFindsWorst)
{
    // Three faults across batches 0 and 2 differ by 2, 5 and 1 against limits of 0.7, 1.0 and 0.2,
    // so the count must add up over batches while the worst is picked among them.
    Matrices cpu(KEL_R_32F, 3, 2, 4, 3), gpu(KEL_R_32F, 3, 2, 4, 3);
    cpu.set(0, 2, 0, 4);
    gpu.set(0, 2, 0, 6);
    cpu.set(2, 1, 1, 4);
    gpu.set(2, 1, 1, 9); // the worst
    cpu.set(2, 0, 0, 0);
    gpu.set(2, 0, 0, 1);
    gpu.set(1, 3, 0, 7); // a padding row: ignored
    double          atol = 0, rtol = 0;
    AllcloseFailure failure{};
    EXPECT_FALSE(check(cpu, gpu, atol, rtol, &failure));
    EXPECT_EQ(atol, 1);
    EXPECT_EQ(failure.bad_count, 3u);
    // 3 rows by 2 columns by 3 batches; counting the padding would give 24.
    EXPECT_EQ(failure.compared_count, 18u);
    EXPECT_EQ(failure.batch, 2);
    EXPECT_EQ(failure.row, 1);
    EXPECT_EQ(failure.col, 1);
    EXPECT_FALSE(failure.imag);
    EXPECT_EQ(failure.got, 9);
    EXPECT_EQ(failure.expected, 4);
    // The message quotes the loosest pair tried, 0.1 and 0.1, not the sentinel 1 left in atol.
    EXPECT_EQ(allclose_failure_message(failure),
              "3 of 18 elements are outside atol 0.1 + rtol 0.1 * |result|; the worst is batch 2, row 1, "
              "column 1: result 9, reference 4");
}

TEST(HostUnitAllclose, smoke_FailureInImaginaryPartIsLabeled)
{
    const Matrices      cpu(KEL_C_32F, 3, 2, 4, 1);
    Matrices            gpu(KEL_C_32F, 3, 2, 4, 1);
    std::complex<float> element; // (2, 1) of batch 0, raw, since set() writes real parts only
    // Element 1 x 4 + 2 = 6 of the column-major buffer, 48 bytes in.
    unsigned char*      at = gpu.bytes.data() + size_t(1 * gpu.ld + 2) * sizeof(element);
    std::memcpy(&element, at, sizeof(element));
    // Only the imaginary part changes, to 3 against 0 in the reference, beyond the limit of 0.1 +
    // 0.3 = 0.4. The real part still matches, hence one bad entry.
    element.imag(3);
    std::memcpy(at, &element, sizeof(element));
    double          atol = 0, rtol = 0;
    AllcloseFailure failure{};
    EXPECT_FALSE(check(cpu, gpu, atol, rtol, &failure));
    EXPECT_EQ(failure.bad_count, 1u);
    EXPECT_EQ(failure.row, 2);
    EXPECT_EQ(failure.col, 1);
    EXPECT_TRUE(failure.imag);
    EXPECT_EQ(failure.got, 3);
    EXPECT_EQ(failure.expected, 0);
    EXPECT_NE(allclose_failure_message(failure).find("column 1 (imaginary part)"), std::string::npos)
        << allclose_failure_message(failure);
}

TEST(HostUnitAllclose, smoke_MergePairKeepsLooserPair)
{
    struct Step
    {
        double one_atol, one_rtol, atol, rtol;
    };
    // The steps build on each other, as atol and rtol carry over. The third shows that a pair is
    // kept whole and atol decides first: (1e-6, 0.1) loses to (1e-4, 1e-6) despite its larger
    // rtol. The sentinel then outranks a later 0.1.
    const Step steps[] = {
        {1e-6, 1e-3, 1e-6, 1e-3},
        {1e-4, 1e-6, 1e-4, 1e-6},
        {1e-6, 0.1, 1e-4, 1e-6},
        {1, 1, 1, 1},
        {0.1, 0.1, 1, 1},
    };
    double atol = 0, rtol = 0;
    for(const Step& s : steps)
    {
        SCOPED_TRACE(testing::Message() << "merging (" << s.one_atol << ", " << s.one_rtol << ")");
        allclose_merge_pair(atol, rtol, s.one_atol, s.one_rtol);
        EXPECT_EQ(atol, s.atol);
        EXPECT_EQ(rtol, s.rtol);
    }
}

TEST(HostUnitAllclose, smoke_MergeFailureKeepsWorstAndItsBatch)
{
    struct Step
    {
        size_t  bad_count, compared_count;
        double  error;
        int64_t batch;
    };
    const double nan     = std::numeric_limits<double>::quiet_NaN();
    // The clean second step adds to the compared count alone. NaN must displace the error of 2 and
    // then hold against 100. Its batch number 3 differs from its position 2 in the list, so the
    // batch must come from the argument.
    const Step   steps[] = {{1, 6, 2, 0}, {0, 6, 0, 1}, {1, 6, nan, 3}, {1, 6, 100, 4}};
    AllcloseFailure total{};
    for(const Step& s : steps)
    {
        AllcloseFailure one{};
        one.bad_count      = s.bad_count;
        one.compared_count = s.compared_count;
        one.error          = s.error;
        allclose_merge_failure(total, one, s.batch);
    }
    EXPECT_EQ(total.compared_count, 24u);
    EXPECT_EQ(total.bad_count, 3u);
    EXPECT_EQ(total.batch, 3);
    // NaN equals nothing, itself included, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(total.error));
}
