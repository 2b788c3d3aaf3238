// Short names of element types, compute types and library statuses, as used
// in messages, logs and generated case names.
#pragma once

#include <zelkovate/zelkovate_types.h>

// Turns enum values into fixed text through three independent, stateless lookups: two switches and
// one table indexed by value. Each function returns a string literal, never null, so callers can
// print or keep the pointer and must not free it. A value without a name yields a fallback text
// instead of an error, so a caller that needs to detect one must compare the text.
inline const char* kel_datatype_to_string(kelDataType type)
{
    // On the integer, a label may be any distinct constant, not just an enumerator of kelDataType.
    switch(static_cast<unsigned int>(type))
    {
    case KEL_R_32F: return "f32_r";
    case KEL_R_64F: return "f64_r";
    case KEL_R_16F: return "f16_r";
    case KEL_R_8I: return "i8_r";
    case KEL_C_32F: return "f32_c";
    case KEL_C_64F: return "f64_c";
    case KEL_R_32I: return "i32_r";
    case KEL_R_16BF: return "bf16_r";
    case KEL_R_4I: return "i4_r";
    case KEL_R_8F_E4M3: return "f8_r";
    case KEL_R_8F_E5M2: return "bf8_r";
    case KEL_R_8F_UE8M0: return "e8_r";
    case KEL_R_6F_E2M3: return "f6_r";
    case KEL_R_6F_E3M2: return "bf6_r";
    case KEL_R_4F_E2M1: return "f4_r";
    case KEL_R_8F_E5M3_EXT: return "e5m3_r";
    case KEL_R_8F_E4M3_FNUZ: return "f8_fnuz_r";
    case KEL_R_8F_E5M2_FNUZ: return "bf8_fnuz_r";
    default: return "non-supported type";
    }
}

inline const char* pellum_computetype_to_string(pellumComputeType_t type)
{
    // Indexed by value; the pedantic types have no name of their own.
    static constexpr const char* names[] = {"f16_r",
                                            nullptr,
                                            "f32_r",
                                            nullptr,
                                            "f32_f16_r",
                                            "f32_bf16_r",
                                            "xf32_r",
                                            "f64_r",
                                            nullptr,
                                            "i32_r"};
    // Unsigned, so a negative value turns huge and fails the upper bound.
    unsigned int v = type;
    // The bound is tested before the slot is read: 4 gives "f32_f16_r", 1 finds a null slot, and
    // 10 is past the ten slots; the last two fall through.
    if(v < sizeof(names) / sizeof(names[0]) && names[v])
        return names[v];
    return "non-supported compute type";
}

inline const char* pellum_status_to_string(pellumStatus_t status)
{
// #s keeps the argument unexpanded, so the text is the enumerator's exact spelling.
#define ZELKOVATE_STATUS_CASE(s) \
    case s: return #s;
    // Without a default label, compilers can warn about an enumerator not listed here.
    switch(status)
    {
        ZELKOVATE_STATUS_CASE(PELLUM_STATUS_SUCCESS)
        ZELKOVATE_STATUS_CASE(PELLUM_STATUS_NOT_INITIALIZED)
        ZELKOVATE_STATUS_CASE(PELLUM_STATUS_ALLOC_FAILED)
        ZELKOVATE_STATUS_CASE(PELLUM_STATUS_INVALID_VALUE)
        ZELKOVATE_STATUS_CASE(PELLUM_STATUS_MAPPING_ERROR)
        ZELKOVATE_STATUS_CASE(PELLUM_STATUS_EXECUTION_FAILED)
        ZELKOVATE_STATUS_CASE(PELLUM_STATUS_INTERNAL_ERROR)
        ZELKOVATE_STATUS_CASE(PELLUM_STATUS_NOT_SUPPORTED)
        ZELKOVATE_STATUS_CASE(PELLUM_STATUS_ARCH_MISMATCH)
        ZELKOVATE_STATUS_CASE(PELLUM_STATUS_HANDLE_IS_NULLPTR)
        ZELKOVATE_STATUS_CASE(PELLUM_STATUS_INVALID_ENUM)
        ZELKOVATE_STATUS_CASE(PELLUM_STATUS_UNKNOWN)
    }
#undef ZELKOVATE_STATUS_CASE
    return "<undefined pellumStatus_t value>";
}
