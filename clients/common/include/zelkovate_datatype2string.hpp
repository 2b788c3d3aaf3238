// The client's own enumerations, their names, parsers and stream printers.
#pragma once

#include "zelkovate_ostream.hpp"

#include <cstdint>
#include <optional>
#include <string>

enum class zelkovate_initialization : int32_t
{
    rand_int               = 111,
    trig_float             = 222,
    hpl                    = 333,
    special                = 444,
    zero                   = 555,
    norm_dist              = 666,
    uniform_01             = 777,
    integer_exact          = 888,
    fp16_accumulator_probe = 889,
    inf                    = 890,
    neg_zero               = 891,
    neg_inf                = 892,
    nan                    = 893,
    norm_dist_one_special  = 894,
    uniform_low_precision  = 999
};

typedef enum class _zelkovate_activation_type : int32_t
{
    none    = 0,
    relu    = 1,
    gelu    = 2,
    swish   = 3,
    clamp   = 4,
    sigmoid = 5
} zelkovate_activation_type;

typedef enum class _zelkovate_bias_source : int32_t
{
    a = 1,
    b = 2,
    d = 3
} zelkovate_bias_source;

// Printed as its number; named only by the block-scaling helpers.
typedef enum class _zelkovate_scaling_format : int32_t
{
    none                     = 0,
    Scalar                   = 1,
    Vector                   = 2,
    Block_32_UE8M0           = 3,
    Block_16_UE8M0           = 4,
    Block_32_UE4M3           = 5,
    Block_16_UE4M3           = 6,
    Block_32_UE5M3           = 7,
    Block_16_UE5M3           = 8,
    Block_32_UE8M0_32_8_EXT  = 1001,
    Block_32_BF16            = 1006,
    Block_64_BF16            = 1007,
    Block_128_BF16           = 1008,
    Block_32_BF16_ZP         = 1009,
    Block_64_BF16_ZP         = 1010,
    Block_128_BF16_ZP        = 1011,
    Block_32_F16             = 1012,
    Block_64_F16             = 1013,
    Block_128_F16            = 1014,
    Block_32_F16_ZP          = 1015,
    Block_64_F16_ZP          = 1016,
    Block_128_F16_ZP         = 1017,
    Block_32_UE8M0_128_4_EXT = 1018
} zelkovate_scaling_format;

// Name tables: one row per enumerator; the parsers compare whole texts.
#define ZELKOVATE_INITIALIZATION_NAMES(X)                                                   \
    X(rand_int) X(trig_float) X(hpl) X(special) X(zero) X(norm_dist) X(uniform_01)          \
        X(integer_exact) X(fp16_accumulator_probe) X(inf) X(neg_zero) X(neg_inf) X(nan)     \
            X(norm_dist_one_special) X(uniform_low_precision)
#define ZELKOVATE_ACTIVATION_NAMES(X) X(none) X(relu) X(gelu) X(swish) X(clamp) X(sigmoid)
#define ZELKOVATE_BIAS_SOURCE_NAMES(X) X(a) X(b) X(d)

inline const char* zelkovate_initialization2string(zelkovate_initialization init)
{
#define ZELKOVATE_NAME_CASE(e)             \
    case zelkovate_initialization::e: return #e;
    switch(init)
    {
        ZELKOVATE_INITIALIZATION_NAMES(ZELKOVATE_NAME_CASE)
    }
#undef ZELKOVATE_NAME_CASE
    return "invalid";
}

inline std::optional<zelkovate_initialization> string2zelkovate_initialization(const std::string& value)
{
#define ZELKOVATE_PARSE_CASE(e) \
    if(value == #e)             \
        return zelkovate_initialization::e;
    ZELKOVATE_INITIALIZATION_NAMES(ZELKOVATE_PARSE_CASE)
#undef ZELKOVATE_PARSE_CASE
    return std::nullopt;
}

namespace zelkovate_detail
{
// The enumerator's name, or null for a value without one.
inline const char* name_or_null(zelkovate_activation_type type)
{
#define ZELKOVATE_NAME_CASE(e) \
    case zelkovate_activation_type::e: return #e;
    switch(type)
    {
        ZELKOVATE_ACTIVATION_NAMES(ZELKOVATE_NAME_CASE)
    }
#undef ZELKOVATE_NAME_CASE
    return nullptr;
}
} // namespace zelkovate_detail

inline const char* zelkovate_activation_type_to_string(zelkovate_activation_type type)
{
    const char* name = zelkovate_detail::name_or_null(type);
    return name ? name : "invalid";
}

inline zelkovate_activation_type string_to_zelkovate_activation_type(const std::string& value)
{
#define ZELKOVATE_PARSE_CASE(e) \
    if(value == #e)             \
        return zelkovate_activation_type::e;
    ZELKOVATE_ACTIVATION_NAMES(ZELKOVATE_PARSE_CASE)
#undef ZELKOVATE_PARSE_CASE
    return static_cast<zelkovate_activation_type>(-1);
}

namespace zelkovate_detail
{
// The enumerator's name, or null for a value without one.
inline const char* name_or_null(zelkovate_bias_source type)
{
#define ZELKOVATE_NAME_CASE(e) \
    case zelkovate_bias_source::e: return #e;
    switch(type)
    {
        ZELKOVATE_BIAS_SOURCE_NAMES(ZELKOVATE_NAME_CASE)
    }
#undef ZELKOVATE_NAME_CASE
    return nullptr;
}
} // namespace zelkovate_detail

inline const char* zelkovate_bias_source_to_string(zelkovate_bias_source type)
{
    const char* name = zelkovate_detail::name_or_null(type);
    return name ? name : "invalid";
}

inline zelkovate_bias_source string_to_zelkovate_bias_source(const std::string& value)
{
#define ZELKOVATE_PARSE_CASE(e) \
    if(value == #e)             \
        return zelkovate_bias_source::e;
    ZELKOVATE_BIAS_SOURCE_NAMES(ZELKOVATE_PARSE_CASE)
#undef ZELKOVATE_PARSE_CASE
    return static_cast<zelkovate_bias_source>(0);
}

// Stream printers: names go through the text operator (quoted in YAML mode);
// an activation or bias source without a name prints nothing (the text
// operator ignores a null pointer).
inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, zelkovate_initialization init)
{
    return os << zelkovate_initialization2string(init);
}

inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, zelkovate_activation_type type)
{
    return os << zelkovate_detail::name_or_null(type);
}

inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, zelkovate_bias_source type)
{
    return os << zelkovate_detail::name_or_null(type);
}

// Scaling-format helpers: what a zelkovate_scaling_format says about its
// scale values. Every value without a row below gets the defaults: UE8M0
// scales, no block scaling (block size 1), no W4A16 group, no zero point.
#include <zelkovate/zelkovate_types.h>

#include <stdexcept>

// format, block size (1: not block scaling), scale element type, W4A16 group
// size (0: not W4A16), W4A16 zero point
#define ZELKOVATE_SCALING_FORMAT_TRAITS(X)                       \
    X(Block_32_UE8M0, 32, KEL_R_8F_UE8M0, 0, false)              \
    X(Block_16_UE8M0, 16, KEL_R_8F_UE8M0, 0, false)              \
    X(Block_32_UE4M3, 32, KEL_R_8F_E4M3, 0, false)               \
    X(Block_16_UE4M3, 16, KEL_R_8F_E4M3, 0, false)               \
    X(Block_32_UE5M3, 32, KEL_R_8F_E5M3_EXT, 0, false)           \
    X(Block_16_UE5M3, 16, KEL_R_8F_E5M3_EXT, 0, false)           \
    X(Block_32_UE8M0_32_8_EXT, 32, KEL_R_8F_UE8M0, 0, false)     \
    X(Block_32_UE8M0_128_4_EXT, 32, KEL_R_8F_UE8M0, 0, false)    \
    X(Block_32_BF16, 1, KEL_R_8F_UE8M0, 32, false)               \
    X(Block_64_BF16, 1, KEL_R_8F_UE8M0, 64, false)               \
    X(Block_128_BF16, 1, KEL_R_8F_UE8M0, 128, false)             \
    X(Block_32_BF16_ZP, 1, KEL_R_8F_UE8M0, 32, true)             \
    X(Block_64_BF16_ZP, 1, KEL_R_8F_UE8M0, 64, true)             \
    X(Block_128_BF16_ZP, 1, KEL_R_8F_UE8M0, 128, true)           \
    X(Block_32_F16, 1, KEL_R_8F_UE8M0, 32, false)                \
    X(Block_64_F16, 1, KEL_R_8F_UE8M0, 64, false)                \
    X(Block_128_F16, 1, KEL_R_8F_UE8M0, 128, false)              \
    X(Block_32_F16_ZP, 1, KEL_R_8F_UE8M0, 32, true)              \
    X(Block_64_F16_ZP, 1, KEL_R_8F_UE8M0, 64, true)              \
    X(Block_128_F16_ZP, 1, KEL_R_8F_UE8M0, 128, true)

namespace zelkovate_detail
{
struct scaling_format_traits
{
    int  block_size;
    int  scale_type; // a kelDataType value; KEL_R_8F_E5M3_EXT has no enumerator
    int  w4a16_group_size;
    bool w4a16_zero_point;
};

constexpr scaling_format_traits scaling_traits(zelkovate_scaling_format s)
{
    switch(s)
    {
#define ZELKOVATE_TRAITS_CASE(format, block, type, group, zp) \
    case zelkovate_scaling_format::format: return {block, type, group, zp};
        ZELKOVATE_SCALING_FORMAT_TRAITS(ZELKOVATE_TRAITS_CASE)
#undef ZELKOVATE_TRAITS_CASE
    default: break;
    }
    return {1, KEL_R_8F_UE8M0, 0, false};
}
} // namespace zelkovate_detail

inline kelDataType scaleDataType(zelkovate_scaling_format s)
{
    return static_cast<kelDataType>(zelkovate_detail::scaling_traits(s).scale_type);
}

inline bool isBlockScaling(zelkovate_scaling_format s)
{
    return zelkovate_detail::scaling_traits(s).block_size != 1;
}

inline int blockSize(zelkovate_scaling_format s)
{
    return zelkovate_detail::scaling_traits(s).block_size;
}

inline int w4a16GroupSize(zelkovate_scaling_format s)
{
    return zelkovate_detail::scaling_traits(s).w4a16_group_size;
}

inline bool isW4A16Scaling(zelkovate_scaling_format s)
{
    return w4a16GroupSize(s) != 0;
}

inline bool isW4A16ZeroPoint(zelkovate_scaling_format s)
{
    return zelkovate_detail::scaling_traits(s).w4a16_zero_point;
}

// Scale entries for a dataRow x dataCol matrix: rows in blocks of the
// format's block size, padded to 8; columns padded to 32. For the 8-bit
// scale types this is also the buffer's size in bytes.
inline size_t scaleBufferSize(int64_t dataRow, int64_t dataCol, zelkovate_scaling_format s)
{
    if(dataRow < 0 || dataCol < 0)
        throw std::invalid_argument("scaleBufferSize needs non-negative dimensions; got rows="
                                    + std::to_string(dataRow) + " cols=" + std::to_string(dataCol));
    const int64_t bs        = blockSize(s);
    const int64_t scaleRows = ((dataRow + bs - 1) / bs + 7) / 8 * 8;
    const int64_t scaleCols = (dataCol + 31) / 32 * 32;
    return static_cast<size_t>(scaleRows * scaleCols);
}
