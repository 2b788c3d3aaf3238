// The conversions' instruction-set variants: each gives the baseline's bits,
// element for element, through every leaf of every block. The inputs reach
// every rounding edge of the compute-input types: ties, the values beside
// them, subnormals of each format, overflow thresholds, infinities, zeros of
// both signs and NaNs with payloads. The factors are finite: a product of two
// NaNs may carry either one's payload, as the compiler orders the operands.
// Only the variants this processor runs are compared (no AVX-512 here).
#include "cblas_interface.hpp"
#include "cblas_isa_control.hpp"
#include "cblas_test_support.hpp"
#include "fd_capture.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using namespace cblas_test;
using cfloat  = std::complex<float>;
using cdouble = std::complex<double>;

// Runs variant `index` for the scope.
class ForcedVariant
{
public:
    explicit ForcedVariant(int index)
    {
        zelkovate_cblas::isa_control::force(index);
    }
    ~ForcedVariant()
    {
        zelkovate_cblas::isa_control::force(-1);
    }
    ForcedVariant(const ForcedVariant&)            = delete;
    ForcedVariant& operator=(const ForcedVariant&) = delete;
};

// Doubles at every rounding edge: for each mantissa width of the narrow
// types (and single precision's, for double sources), a tie between two
// neighbours and the values just beside it, over the exponents from below
// the smallest subnormal to above the largest finite value, both signs;
// then the specials.
std::vector<double> edges()
{
    std::vector<double> v;
    for(const int width : {1, 2, 3, 7, 10, 23})
        for(int e = -152; e <= 130; ++e)
            for(const int odd : {0, 1})
            {
                const double ulp = std::ldexp(1.0, e - width);
                const double tie = std::ldexp(1.0, e) + ulp * odd + ulp / 2;
                for(const double x : {tie, tie + std::ldexp(ulp, -29), tie - std::ldexp(ulp, -29)})
                {
                    v.push_back(x);
                    v.push_back(-x);
                }
            }
    const double inf = INFINITY;
    for(const double x : {0.0, -0.0, inf, -inf, 1e300, -1e300, 1e-310, 5e-324, 2147483647.0, 2147483648.0,
                          -2147483649.0, 16777217.0, 200.7, -2.9, std::bit_cast<double>(0x7FF8000000000123ull),
                          std::bit_cast<double>(0xFFF4000000000456ull)})
        v.push_back(x);
    return v;
}

template <typename T>
std::vector<T> source();

template <>
std::vector<double> source<double>()
{
    return edges();
}
template <>
std::vector<float> source<float>()
{
    std::vector<float> v;
    for(const double x : edges())
        v.push_back(float(x));
    // Float NaNs with payloads, quiet and signalling.
    for(const uint32_t b : {0x7FC00001u, 0xFF812345u, 0x7F800001u})
        v.push_back(std::bit_cast<float>(b));
    return v;
}
// Complex values with at most one part that is not finite.
template <typename C>
std::vector<C> complex_source()
{
    using R             = typename C::value_type;
    const std::vector<R> re = source<R>();
    std::vector<C>       v;
    for(size_t i = 0; i < re.size(); ++i)
    {
        const R im = re[(i * 7 + 3) % re.size()];
        v.push_back(C(re[i], std::isfinite(re[i]) ? im : R(0.75)));
    }
    return v;
}
template <>
std::vector<cfloat> source<cfloat>()
{
    return complex_source<cfloat>();
}
template <>
std::vector<cdouble> source<cdouble>()
{
    return complex_source<cdouble>();
}
template <>
std::vector<int> source<int>()
{
    std::vector<int> v;
    for(int e = 0; e < 31; ++e)
        for(const int d : {-1, 0, 1})
        {
            v.push_back((1 << e) + d);
            v.push_back(-(1 << e) - d);
        }
    v.push_back(2147483647);
    v.push_back(-2147483647 - 1);
    return v;
}

// Every code of a one- or two-byte type, or bytes of every value for the
// packed ones.
std::vector<unsigned char> codes(size_t bytes)
{
    std::vector<unsigned char> v;
    for(uint32_t c = 0; c < (bytes == 2 ? 65536u : 256u); ++c)
        for(size_t b = 0; b < bytes; ++b)
            v.push_back(uint8_t(c >> (8 * b)));
    return v;
}

struct Source
{
    kelDataType                type;
    std::vector<unsigned char> bytes;
    size_t                     count; // elements (packed: values)
};

template <typename T>
Source typed(kelDataType type)
{
    const std::vector<T>       v = source<T>();
    std::vector<unsigned char> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return {type, b, v.size()};
}

std::vector<Source> sources(bool fp8)
{
    std::vector<Source> s = {typed<float>(KEL_R_32F), typed<double>(KEL_R_64F), typed<cfloat>(KEL_C_32F),
                             typed<cdouble>(KEL_C_64F), typed<int>(KEL_R_32I)};
    s.push_back({KEL_R_16F, codes(2), 65536});
    s.push_back({KEL_R_16BF, codes(2), 65536});
    s.push_back({KEL_R_8I, codes(1), 256});
    if(fp8)
        for(const kelDataType t : {KEL_R_8F_E4M3_FNUZ, KEL_R_8F_E5M2_FNUZ, KEL_R_8F_E4M3, KEL_R_8F_E5M2})
            s.push_back({t, codes(1), 256});
    // Packed: 256 bytes hold every FP4 pair; 16 packs of 12 bytes every FP6
    // code four times, code k at bits 6k to 6k + 5.
    s.push_back({KEL_R_4F_E2M1, codes(1), 512});
    std::vector<unsigned char> six(16 * 12);
    for(size_t k = 0; k < 256; ++k)
        for(size_t b = 0; b < 6; ++b)
            if((k % 64) >> b & 1)
                six[(6 * k + b) / 8] |= uint8_t(1u << ((6 * k + b) % 8));
    s.push_back({KEL_R_6F_E2M3, six, six.size() / 12 * 16});
    s.push_back({KEL_R_6F_E3M2, six, six.size() / 12 * 16});
    return s;
}

// Finite factors: exact ones that keep the sources' edges, and others that
// move products onto other edges, into subnormals and past the maxima.
template <typename TcCast>
std::vector<TcCast> factors(size_t rows)
{
    const double         f[] = {1, 1, -1, 0.5, 3, 0.1, 0x1p-20, 0x1p20, 1.5, -0.0, 0x1p-130, 7};
    std::vector<TcCast> v;
    for(size_t r = 0; r < rows; ++r)
    {
        const double x = f[r % std::size(f)];
        if constexpr(std::is_same_v<TcCast, cfloat> || std::is_same_v<TcCast, cdouble>)
            v.push_back(TcCast(x, r % 3 == 0 ? 0.0 : f[(r + 5) % std::size(f)]));
        else
            v.push_back(TcCast(x));
    }
    return v;
}

template <typename TcCast>
std::string mismatch(const std::vector<TcCast>& base, const std::vector<TcCast>& other)
{
    for(size_t i = 0; i < base.size(); ++i)
        if(std::memcmp(&base[i], &other[i], sizeof(TcCast)) != 0)
        {
            unsigned char a[sizeof(TcCast)], b[sizeof(TcCast)];
            std::memcpy(a, &base[i], sizeof a);
            std::memcpy(b, &other[i], sizeof b);
            return "element " + std::to_string(i) + ": baseline " + hex_bytes(a, sizeof a) + ", variant "
                   + hex_bytes(b, sizeof b);
        }
    return "";
}

// Every rounding leaf and every plain leaf of one block, with and without
// per-row scales and an alpha vector, both layouts (and the MX flag on the
// plain path), under the baseline and under `variant`.
template <typename TcCast>
void compare_block(int variant, const char* block, const std::vector<kelDataType>& tcis, bool fp8)
{
    constexpr int64_t         kRows = 61, kLd = 64; // rows from m on take factors of 1
    const std::vector<TcCast> scale = factors<TcCast>(kRows), alpha = factors<TcCast>(kRows + 7);
    for(const Source& src : sources(fp8))
        for(int opt = 0; opt < 16; ++opt)
        {
            const bool    perRow = opt & 1, transA = opt & 2, mx = opt & 8;
            const TcCast* al     = opt & 4 ? alpha.data() + 7 : nullptr;
            // -1: the plain conversion
            for(int t = -1; t < int(tcis.size()); ++t)
            {
                // The rounding path knows no packed source.
                const bool packed = src.type == KEL_R_4F_E2M1 || src.type == KEL_R_6F_E2M3 || src.type == KEL_R_6F_E3M2;
                if(t >= 0 && (mx || packed))
                    continue;
                SCOPED_TRACE(std::string(block) + ", source " + std::to_string(src.type) + ", "
                             + (t < 0 ? std::string("plain") : "compute-input " + std::to_string(tcis[size_t(t)]))
                             + (perRow ? ", scale per row" : ", one scale") + (al ? ", alpha vector" : "")
                             + (transA ? ", transA" : "") + (mx ? ", MX" : "") + ", "
                             + zelkovate_cblas::isa_control::name(variant));
                std::vector<TcCast> out[2];
                FdCapture           err(2);
                for(int run = 0; run < 2; ++run)
                {
                    const ForcedVariant forced(run == 0 ? 0 : variant);
                    customVector<TcCast> dst;
                    dst.initialize(src.count);
                    if(t < 0)
                        cast_mul<TcCast, TcCast>(dst, src.bytes.data(), src.type, perRow, scale.data(), al, transA,
                                                 kRows, kLd, src.count, mx);
                    else
                        cast_mul_with_Tci<TcCast, TcCast>(dst, src.bytes.data(), src.type, perRow, scale.data(), al,
                                                          transA, kRows, kLd, tcis[size_t(t)], src.count);
                    const TcCast* p = dst;
                    out[run].assign(p, p + src.count);
                }
                EXPECT_EQ(err.text(), "");
                EXPECT_EQ(mismatch(out[0], out[1]), "");
            }
        }
}

TEST(HostUnitCblasVariants, smoke_EveryVariantGivesTheBaselineBits)
{
    const std::vector<kelDataType> base = {KEL_R_32F, KEL_R_64F, KEL_C_32F, KEL_C_64F,
                                           KEL_R_16F, KEL_R_16BF, KEL_R_32I, KEL_R_8I};
    std::vector<kelDataType>       single = base;
    single.insert(single.end(), {KEL_R_8F_E4M3_FNUZ, KEL_R_8F_E5M2_FNUZ, KEL_R_8F_E4M3, KEL_R_8F_E5M2});
    for(int variant = 1; variant < zelkovate_cblas::isa_control::supported(); ++variant)
    {
        compare_block<float>(variant, "single", single, true);
        compare_block<double>(variant, "double", base, false);
        compare_block<cfloat>(variant, "single complex", base, false);
        compare_block<cdouble>(variant, "double complex", base, false);
    }
}
} // namespace
