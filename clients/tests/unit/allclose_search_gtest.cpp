// The tolerance search on doubles: the element rule, the search's pair and
// failure record on small cases, the one-pass search against the ladder walk,
// the dispatcher's 8-bit codes and unsupported types, and the fronts'
// padding rows.
#include "allclose.hpp"
#include "allclose_ladder_walk.hpp"
#include "auxiliary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace
{
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fields of two records equal, NaN errors counting as equal.
void expect_same_record(const AllcloseFailure& got, const AllcloseFailure& want)
{
    EXPECT_EQ(got.bad_count, want.bad_count);
    EXPECT_EQ(got.compared_count, want.compared_count);
    EXPECT_EQ(got.batch, want.batch);
    EXPECT_EQ(got.row, want.row);
    EXPECT_EQ(got.col, want.col);
    EXPECT_EQ(got.imag, want.imag);
    const auto same = [](double g, double w) { return std::isnan(w) ? std::isnan(g) : g == w; };
    EXPECT_PRED2(same, got.expected, want.expected);
    EXPECT_PRED2(same, got.got, want.got);
    EXPECT_PRED2(same, got.error, want.error);
}

// The one-pass search and the ladder walk agree on the pair, the verdict
// and the record, with and without a record.
void expect_matches_ladder_walk(
    int64_t M, int64_t N, int64_t lda, int64_t n_real, const double* cpu, const double* gpu)
{
    double          atol = -1, rtol = -1, want_atol = -2, want_rtol = -2;
    AllcloseFailure record, want_record;
    const bool      want = allclose_ladder_walk(M, N, lda, n_real, cpu, gpu, want_atol, want_rtol, &want_record);
    EXPECT_EQ(allclose_search(M, N, lda, n_real, cpu, gpu, atol, rtol, &record), want);
    EXPECT_EQ(atol, want_atol);
    EXPECT_EQ(rtol, want_rtol);
    expect_same_record(record, want_record);

    atol = rtol = -1;
    EXPECT_EQ(allclose_search(M, N, lda, n_real, cpu, gpu, atol, rtol, nullptr), want);
    EXPECT_EQ(atol, want_atol);
    EXPECT_EQ(rtol, want_rtol);
}
} // namespace

TEST(HostUnitAllcloseSearch, smoke_ElementRule)
{
    struct Case
    {
        double a, b, atol, rtol;
        bool   agree;
    };
    const Case cases[] = {
        {0.0, -0.0, 1e-6, 1e-6, true},
        {kInf, kInf, 1e-6, 1e-6, true},
        {-kInf, -kInf, 1e-6, 1e-6, true},
        // An overflowed result agrees with nothing but the same infinity.
        {-kInf, kInf, 0.1, 0.1, false},
        {5, kInf, 0.1, 0.1, false},
        {5, -kInf, 0.1, 0.1, false},
        {kInf, 5, 0.1, 0.1, false},
        {kNaN, kNaN, 0.1, 0.1, false},
        {1, kNaN, 0.1, 0.1, false},
        {kNaN, 1, 0.1, 0.1, false},
        {1.0, 1.00005, 1e-6, 1e-4, true},
        {1.0, 1.00005, 1e-6, 1e-5, false},
        // The relative term scales with the result, not the reference.
        {0.0, 1.0, 0.0, 1.0, true},
        {1.0, 0.0, 0.0, 1.0, false},
        {-1.0, -1.00005, 1e-6, 1e-4, true}, // by the result's magnitude
        {1e308, -1e308, 0.1, 0.1, false}, // the difference overflows
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "a " << c.a << " b " << c.b << " atol " << c.atol << " rtol " << c.rtol);
        EXPECT_EQ(allclose_within(c.a, c.b, c.atol, c.rtol), c.agree);
    }

    const double a[] = {1, kNaN, 3}, b[] = {1.5, kNaN, 3};
    const size_t two = 2, one = 1;
    EXPECT_FALSE(allclose(&two, a, b, 0.1, 0.1, false));
    EXPECT_TRUE(allclose(&one, a, b, 0.5, 0.0, false));
    EXPECT_FALSE(allclose(&two, a, b, 0.5, 0.0, false)); // NaN never agrees
    EXPECT_TRUE(allclose(&two, a, b, 0.5, 0.0, true)); // unless asked
}

// Small matrices with the pair and record the ladder defines; each is also
// held against the ladder walk.
TEST(HostUnitAllcloseSearch, smoke_PairsAndRecords)
{
    struct Case
    {
        const char*         name;
        int64_t             M, N, lda, n_real;
        std::vector<double> cpu, gpu;
        double              atol, rtol;
        size_t              bad_count, compared_count;
        int64_t             row = 0, col = 0;
        bool                imag = false;
        double              expected = 0, got = 0, error = 0;
    };
    const Case cases[] = {
        {"no rows", 0, 2, 1, 2, {7, 8}, {0, 0}, 0, 0, 0, 0},
        {"no columns", 3, 0, 3, 0, {}, {}, 0, 0, 0, 0},
        {"identical", 2, 2, 2, 2, {1, -2, 3e9, 0}, {1, -2, 3e9, -0.0}, 1e-6, 1e-6, 0, 4},
        {"equal infinities", 2, 1, 2, 1, {kInf, -kInf}, {kInf, -kInf}, 1e-6, 1e-6, 0, 2},
        // (1e-6, 1e-4) and (1e-4, 1e-6) both pass: the smaller atol wins.
        {"relative 5e-5", 2, 1, 2, 1, {1.0, 2}, {1.00005, 2}, 1e-6, 1e-4, 0, 2},
        {"absolute only", 1, 1, 1, 1, {0.0}, {0.05}, 0.1, 1e-6, 0, 1},
        {"loosest pair only", 1, 1, 1, 1, {1.15}, {1.0}, 0.1, 0.1, 0, 1},
        {"worst entry decides", 3, 1, 3, 1, {1.0, 0.0, 1.15}, {1.00005, 0.05, 1.0}, 0.1, 0.1, 0, 3},
        {"overflowed results", 4, 1, 4, 1, {-kInf, 5, kInf, 2}, {kInf, kInf, kInf, -kInf},
         1, 1, 3, 4, 0, 0, false, -kInf, kInf, kInf},
        {"reference infinite", 1, 1, 1, 1, {kInf}, {3}, 1, 1, 1, 1, 0, 0, false, kInf, 3, kInf},
        {"NaN outranks, later NaN does not replace", 4, 1, 4, 1, {1, kNaN, 3, kNaN}, {5, 2, 3, 7},
         1, 1, 3, 4, 1, 0, false, kNaN, 2, kNaN},
        {"equal errors keep the earliest", 2, 2, 2, 2, {0, 0, 0, 0}, {1, 2, 2, 0},
         1, 1, 3, 4, 1, 0, false, 0, 2, 2},
        {"padding row differs", 2, 2, 3, 2, {1, 1, 0, 1, 1, 0}, {1, 1, 9, 1, 1, 0}, 1, 1, 0, 4},
        // Complex 2 x 2: real parts in columns 0-1, imaginary parts in 2-3.
        {"imaginary part", 2, 4, 2, 2, {1, 2, 3, 4, 0, 0, 0, 0}, {1, 2, 3, 4, 0, 0, 0, 0.5},
         1, 1, 1, 8, 1, 1, true, 0, 0.5, 0.5},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        double          atol = -1, rtol = -1;
        AllcloseFailure f;
        f.bad_count = 99; // reset by the search
        EXPECT_EQ(allclose_search(c.M, c.N, c.lda, c.n_real, c.cpu.data(), c.gpu.data(), atol, rtol, &f),
                  c.atol != 1);
        EXPECT_EQ(atol, c.atol);
        EXPECT_EQ(rtol, c.rtol);
        AllcloseFailure want{};
        want.bad_count      = c.bad_count;
        want.compared_count = c.compared_count;
        if(c.bad_count)
        {
            want.row      = c.row;
            want.col      = c.col;
            want.imag     = c.imag;
            want.expected = c.expected;
            want.got      = c.got;
            want.error    = c.error;
        }
        expect_same_record(f, want);
        if(c.M != 0 && c.N != 0)
            expect_matches_ladder_walk(c.M, c.N, c.lda, c.n_real, c.cpu.data(), c.gpu.data());
    }
}

// Random matrices whose differences land on every rung of the ladder, with
// NaNs, infinities, signed zeros and padding rows.
TEST(HostUnitAllcloseSearch, smoke_OnePassMatchesLadderWalk)
{
    std::mt19937_64                        rng(20240611);
    std::uniform_int_distribution<int>     pick(0, 99);
    std::uniform_real_distribution<double> unit(-1, 1);
    const double                           mags[] = {0, 1e-7, 1e-3, 1, 3, 1e4};
    int                                    failed = 0;
    for(int trial = 0; trial < 3000; ++trial)
    {
        const int64_t M      = pick(rng) % 6;
        const int64_t cols   = 1 + pick(rng) % 4;
        const bool    cplx   = pick(rng) < 30;
        const int64_t N      = cplx ? 2 * cols : cols;
        const int64_t lda    = M + pick(rng) % 3;
        const size_t  size   = size_t(lda * N);
        const double  dense  = pick(rng) < 50 ? 0.9 : 0.2; // share of elements that differ
        std::vector<double> cpu(size), gpu(size);
        for(size_t k = 0; k < size; ++k)
        {
            cpu[k] = unit(rng) * mags[pick(rng) % 6];
            gpu[k] = cpu[k];
            if(pick(rng) >= dense * 100)
                continue;
            const int kind = pick(rng);
            if(kind < 2)
                gpu[k] = kNaN;
            else if(kind < 4)
                cpu[k] = kNaN;
            else if(kind < 6)
                gpu[k] = (kind & 1) ? kInf : -kInf;
            else if(kind < 8)
                cpu[k] = kInf;
            else if(kind < 10)
                gpu[k] = -cpu[k];
            else if(kind < 55) // relative: 1e-8 .. 1e-0
                gpu[k] = cpu[k] * (1 + unit(rng) * std::pow(10.0, -(pick(rng) % 9)));
            else // absolute: 1e-8 .. 1e0
                gpu[k] = cpu[k] + unit(rng) * std::pow(10.0, -(pick(rng) % 9));
        }
        SCOPED_TRACE(testing::Message() << "trial " << trial << ": " << M << " x " << N << ", lda " << lda);
        expect_matches_ladder_walk(M, N, lda, cplx ? cols : N, cpu.data(), gpu.data());
        if(testing::Test::HasFailure() && ++failed > 5)
            break; // enough to see the pattern
    }
}

// What the dispatcher hands the search for codes of the 8-bit types and
// for the 64-bit types, its unsupported types and an absent batch.
TEST(HostUnitAllcloseSearch, smoke_DispatcherTypes)
{
    struct Code
    {
        kelDataType   type;
        unsigned char cpu, gpu;
        bool          pass;
    };
    const Code codes[] = {
        {KEL_R_8F_E4M3_FNUZ, 0x80, 0x80, false}, // NaN
        {KEL_R_8F_E5M2_FNUZ, 0x80, 0x80, false}, // NaN
        {KEL_R_8F_E4M3, 0x00, 0x80, true}, // +0 and -0
        {KEL_R_8F_E4M3, 0x7F, 0x7F, false}, // NaN
        {KEL_R_8F_E5M2, 0x7C, 0x7C, true}, // +inf both
        {KEL_R_8F_E5M2, 0x7B, 0x7C, false}, // 57344 against an overflowed +inf
        {KEL_R_8F_E5M2, 0x7C, 0xFC, false}, // +inf against -inf
        {KEL_R_8F_E5M2_FNUZ, 0x40, 0x40, true},
    };
    for(const Code& c : codes)
    {
        SCOPED_TRACE(testing::Message() << kel_datatype_to_string(c.type) << " " << int(c.cpu) << " vs "
                                        << int(c.gpu));
        double atol = -1, rtol = -1;
        EXPECT_EQ(allclose_check_general('F', 1, 1, 1, 1, &c.cpu, &c.gpu, 1, atol, rtol, c.type, nullptr), c.pass);
        EXPECT_EQ(atol, c.pass ? 1e-6 : 1);
    }

    // Doubles reach the search unrounded, complex parts separately.
    const double          d_cpu[] = {0, 1}, d_gpu[] = {0.3, 1};
    const std::complex<double> z_cpu[] = {{1, 2}}, z_gpu[] = {{1, 3.3}};
    double                atol, rtol;
    AllcloseFailure       f;
    EXPECT_FALSE(allclose_check_general('F', 2, 1, 2, 2, d_cpu, d_gpu, 1, atol, rtol, KEL_R_64F, &f));
    EXPECT_EQ(f.got, 0.3);
    EXPECT_FALSE(allclose_check_general('F', 1, 1, 1, 1, z_cpu, z_gpu, 1, atol, rtol, KEL_C_64F, &f));
    EXPECT_EQ(f.got, 3.3);
    EXPECT_TRUE(f.imag);
    EXPECT_EQ(f.compared_count, 2u);

    for(int64_t batches : {0, -1})
    {
        atol = rtol = 1;
        f.bad_count = 5;
        EXPECT_TRUE(allclose_check_general('F', 2, 1, 2, 2, d_cpu, d_gpu, batches, atol, rtol, KEL_R_64F, &f));
        EXPECT_EQ(atol, 0);
        EXPECT_EQ(rtol, 0);
        expect_same_record(f, AllcloseFailure{});
    }

    for(unsigned type : {unsigned(KEL_R_8F_UE8M0), unsigned(KEL_R_6F_E2M3), unsigned(KEL_R_4F_E2M1),
                         unsigned(KEL_C_16F), unsigned(KEL_R_8F_E5M3_EXT), 4242u})
    {
        SCOPED_TRACE(type);
        atol = rtol = 0.5;
        f           = AllcloseFailure{};
        f.bad_count = 7;
        testing::internal::CaptureStderr();
        const bool ok = allclose_check_general(
            'F', 2, 1, 2, 2, d_cpu, d_cpu, 1, atol, rtol, static_cast<kelDataType>(type), &f);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error type in allclose_check_general\n");
        EXPECT_FALSE(ok);
        EXPECT_EQ(atol, 0.5);
        EXPECT_EQ(rtol, 0.5);
        EXPECT_EQ(f.bad_count, 7u);
    }
}

namespace
{
template <typename T>
T element_of(float re, float im)
{
    if constexpr(std::is_same_v<T, std::complex<float>>)
        return T(re, im);
    else
        return T(re);
}

// Two batches of equal 2 x 2 matrices with lda 4 whose padding rows hold
// different garbage (NaN in the result): a front that let those rows into
// the search would fail every pair.
template <typename T>
void expect_padding_ignored(kelDataType type)
{
    SCOPED_TRACE(kel_datatype_to_string(type));
    constexpr int64_t M = 2, N = 2, lda = 4, batches = 2, stride = lda * N;
    std::vector<T>    cpu(size_t(stride * batches), element_of<T>(0, 0)), gpu = cpu;
    for(size_t e = 0; e < cpu.size(); ++e)
        if(int64_t(e) % lda < M)
            cpu[e] = gpu[e] = element_of<T>(float(1 + e % 3), float(e % 2));
        else
        {
            cpu[e] = element_of<T>(-3, 5);
            gpu[e] = element_of<T>(kNaN, kNaN);
        }
    const size_t parts = std::is_same_v<T, std::complex<float>> ? 2 : 1;

    double atol = -1, rtol = -1;
    EXPECT_TRUE(allclose_check_general('F', M, N, lda, stride, cpu.data(), gpu.data(), batches, atol, rtol, type,
                                       nullptr));
    EXPECT_EQ(atol, 1e-6);
    EXPECT_EQ(rtol, 1e-6);

    AllcloseFailure f;
    atol = rtol = -1;
    EXPECT_TRUE(allclose_check_general('F', M, N, lda, stride, cpu.data(), gpu.data(), batches, atol, rtol, type,
                                       &f));
    EXPECT_EQ(atol, 1e-6);
    EXPECT_EQ(rtol, 1e-6);
    EXPECT_EQ(f.bad_count, 0u);
    EXPECT_EQ(f.compared_count, size_t(batches * M * N) * parts);
}
} // namespace

TEST(HostUnitAllcloseSearch, smoke_PaddingRowsNeverReachTheSearch)
{
    expect_padding_ignored<float>(KEL_R_32F);
    expect_padding_ignored<zelkovate_f8>(KEL_R_8F_E4M3);
    expect_padding_ignored<std::complex<float>>(KEL_C_32F);
}
