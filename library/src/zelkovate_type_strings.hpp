// Spellings of element and compute types as they appear in the cells of a
// tuning cache record. Unknown spellings give a fixed "no type" answer; the
// caller decides what that means.
#pragma once

#include <zelkovate/zelkovate_types.h>

#include <string>
#include <string_view>

namespace zelkovate_type_strings_detail
{
    template <typename T>
    struct Spelling
    {
        std::string_view text;
        T                value;
    };

    // Exact, case-sensitive, whole-text lookup; each spelling has one answer.
    template <typename T, std::size_t N>
    constexpr T lookup(const Spelling<T> (&table)[N], std::string_view text, T unknown)
    {
        for(const auto& entry : table)
            if(entry.text == text)
                return entry.value;
        return unknown;
    }

    // 34 is the UE5M3 scale type and 255 means "no type"; neither has a
    // kelDataType enumerator.
    inline constexpr kelDataType kNoKelType = static_cast<kelDataType>(255);

    inline constexpr Spelling<kelDataType> kElementSpellings[] = {
        {"f32_r", KEL_R_32F},
        {"s", KEL_R_32F},
        {"f64_r", KEL_R_64F},
        {"d", KEL_R_64F},
        {"f16_r", KEL_R_16F},
        {"h", KEL_R_16F},
        {"bf16_r", KEL_R_16BF},
        {"i8_r", KEL_R_8I},
        {"i8", KEL_R_8I},
        {"f32_c", KEL_C_32F},
        {"c", KEL_C_32F},
        {"f64_c", KEL_C_64F},
        {"z", KEL_C_64F},
        {"f6_r", KEL_R_6F_E2M3},
        {"bf6_r", KEL_R_6F_E3M2},
        {"f4_r", KEL_R_4F_E2M1},
        {"i32_r", KEL_R_32I},
        {"i", KEL_R_32I},
        {"f8_fnuz_r", KEL_R_8F_E4M3_FNUZ},
        {"bf8_fnuz_r", KEL_R_8F_E5M2_FNUZ},
        {"f8_r", KEL_R_8F_E4M3},
        {"bf8_r", KEL_R_8F_E5M2},
        {"e8_r", KEL_R_8F_UE8M0},
        {"e5m3_r", static_cast<kelDataType>(KEL_R_8F_E5M3_EXT)},
        {"i4_r", KEL_R_4I},
    };

    // Complex spellings name the real compute type of their precision.
    inline constexpr Spelling<pellumComputeType_t> kComputeSpellings[] = {
        {"f32_r", PELLUM_COMPUTE_32F},
        {"s", PELLUM_COMPUTE_32F},
        {"f32_c", PELLUM_COMPUTE_32F},
        {"c", PELLUM_COMPUTE_32F},
        {"xf32_r", PELLUM_COMPUTE_32F_FAST_TF32},
        {"x", PELLUM_COMPUTE_32F_FAST_TF32},
        {"f64_r", PELLUM_COMPUTE_64F},
        {"d", PELLUM_COMPUTE_64F},
        {"z", PELLUM_COMPUTE_64F},
        {"f64_c", PELLUM_COMPUTE_64F},
        {"i32_r", PELLUM_COMPUTE_32I},
        {"i", PELLUM_COMPUTE_32I},
        {"f32_f16_r", PELLUM_COMPUTE_32F_FAST_16F},
        {"f32_bf16_r", PELLUM_COMPUTE_32F_FAST_16BF},
    };
}

inline kelDataType string_to_kel_datatype(const std::string& value)
{
    using namespace zelkovate_type_strings_detail;
    return lookup(kElementSpellings, value, kNoKelType);
}

// An unrecognised spelling gives 0. No spelling names PELLUM_COMPUTE_16F, so
// callers read 0 as "not recognised".
inline pellumComputeType_t string_to_pellum_computetype(const std::string& value)
{
    using namespace zelkovate_type_strings_detail;
    return lookup(kComputeSpellings, value, static_cast<pellumComputeType_t>(0));
}
