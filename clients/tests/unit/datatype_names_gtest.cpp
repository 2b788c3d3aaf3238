// Names and parsers of the element, compute, status and client enumerations.
#include "auxiliary.hpp"
#include "datatype_interface.hpp"
#include "zelkovate_datatype2string.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(HostUnitDatatypeNames, smoke_ElementTypeNames)
{
    struct Case
    {
        unsigned    value;
        const char* name;
    };
    // The numbering has gaps, so each value is listed with its name. KEL_R_32U and KEL_C_16F are
    // declared enumerators that still get the fallback text, just as the bare numbers 255 and 1002
    // do.
    const Case cases[] = {
        {0, "f32_r"},       {1, "f64_r"},     {2, "f16_r"},      {3, "i8_r"},        {4, "f32_c"},
        {5, "f64_c"},       {10, "i32_r"},    {14, "bf16_r"},    {16, "i4_r"},       {28, "f8_r"},
        {29, "bf8_r"},      {30, "e8_r"},     {31, "f6_r"},      {32, "bf6_r"},      {33, "f4_r"},
        {34, "e5m3_r"},     {1000, "f8_fnuz_r"}, {1001, "bf8_fnuz_r"},
        {KEL_R_32U, "non-supported type"}, {KEL_C_16F, "non-supported type"},
        {255, "non-supported type"},       {1002, "non-supported type"},
    };
    for(const Case& c : cases)
        EXPECT_STREQ(kel_datatype_to_string(static_cast<kelDataType>(c.value)), c.name) << c.value;
}

// Naming and element type lookup are checked separately because they cover different values: 1 has
// no supported name yet still maps to KEL_R_16F, whereas 11 has neither.
TEST(HostUnitDatatypeNames, smoke_ComputeTypeNamesAndElementTypes)
{
    struct Case
    {
        unsigned    value;
        const char* name;
        // Held as int rather than kelDataType so that a negative marker can stand for a lookup
        // that throws.
        int         realType; // -1: std::out_of_range
    };
    const char* const unsupported = "non-supported compute type";
    const Case        cases[]     = {
        {0, "f16_r", KEL_R_16F},         {1, unsupported, KEL_R_16F},       {2, "f32_r", KEL_R_32F},
        {3, unsupported, KEL_R_32F},     {4, "f32_f16_r", KEL_R_32F},       {5, "f32_bf16_r", KEL_R_32F},
        {6, "xf32_r", KEL_R_32F},        {7, "f64_r", KEL_R_64F},           {8, unsupported, KEL_R_64F},
        {9, "i32_r", KEL_R_32I},         {10, unsupported, KEL_R_32I},      {11, unsupported, -1},
        {100, unsupported, -1},          {101, unsupported, -1},            {102, unsupported, -1},
        {103, unsupported, -1},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        const auto ct = static_cast<pellumComputeType_t>(c.value);
        EXPECT_STREQ(pellum_computetype_to_string(ct), c.name);
        if(c.realType < 0)
        {
            // A try block is used instead of EXPECT_THROW because the message is checked as well
            // as the type. If the call returns normally, ADD_FAILURE records it; an exception of
            // another type passes this handler and fails the test.
            try
            {
                computeTypeToRealDataType(ct);
                ADD_FAILURE() << "no exception";
            }
            catch(const std::out_of_range& e)
            {
                // This wording comes from the standard library's map::at, so the expectation
                // depends on which library implementation is used.
                EXPECT_STREQ(e.what(), "map::at");
            }
        }
        else
            EXPECT_EQ(computeTypeToRealDataType(ct), static_cast<kelDataType>(c.realType));
    }
}

TEST(HostUnitDatatypeNames, smoke_StatusNames)
{
    // The position in this array is the status value, so the order matters: index 3 must be
    // PELLUM_STATUS_INVALID_VALUE.
    const char* const names[] = {"PELLUM_STATUS_SUCCESS",         "PELLUM_STATUS_NOT_INITIALIZED",
                                 "PELLUM_STATUS_ALLOC_FAILED",    "PELLUM_STATUS_INVALID_VALUE",
                                 "PELLUM_STATUS_MAPPING_ERROR",   "PELLUM_STATUS_EXECUTION_FAILED",
                                 "PELLUM_STATUS_INTERNAL_ERROR",  "PELLUM_STATUS_NOT_SUPPORTED",
                                 "PELLUM_STATUS_ARCH_MISMATCH",   "PELLUM_STATUS_HANDLE_IS_NULLPTR",
                                 "PELLUM_STATUS_INVALID_ENUM",    "PELLUM_STATUS_UNKNOWN"};
    // The bound equals the number of names above, and the two have to change together or the loop
    // reads past the array or skips an entry.
    for(unsigned v = 0; v < 12; ++v)
        EXPECT_STREQ(pellum_status_to_string(static_cast<pellumStatus_t>(v)), names[v]);
    // The first value past the table gets its own fallback text, distinct from
    // PELLUM_STATUS_UNKNOWN, which is the regular name of value 11.
    EXPECT_STREQ(pellum_status_to_string(static_cast<pellumStatus_t>(12)), "<undefined pellumStatus_t value>");
}

TEST(HostUnitDatatypeNames, smoke_InitializationNamesRoundTrip)
{
    // Paired by index with the names below, so an insertion must be made at the same place in both
    // arrays. For example, the third entries tie 333 to hpl.
    const int values[] = {111, 222, 333, 444, 555, 666, 777, 888, 889, 890, 891, 892, 893, 894, 999};
    const char* const names[]
        = {"rand_int", "trig_float", "hpl",     "special", "zero",     "norm_dist", "uniform_01",
           "integer_exact", "fp16_accumulator_probe", "inf", "neg_zero", "neg_inf", "nan",
           "norm_dist_one_special", "uniform_low_precision"};
    for(size_t i = 0; i < std::size(values); ++i)
    {
        const auto v = static_cast<zelkovate_initialization>(values[i]);
        EXPECT_STREQ(zelkovate_initialization2string(v), names[i]);
        // The parser returns an optional, which equals the enumerator only when it holds a value,
        // so a failed parse also fails here.
        EXPECT_EQ(string2zelkovate_initialization(names[i]), v);
    }
    EXPECT_STREQ(zelkovate_initialization2string(static_cast<zelkovate_initialization>(0)), "invalid");
    // Parsing needs the exact name: a change of case, a space on either side or a mere prefix of
    // hpl is rejected, and so is 333, the number behind that name.
    for(const char* unknown : {"", "not_a_real_init_mode", "HPL", " hpl", "hpl ", "333", "hp"})
        EXPECT_FALSE(string2zelkovate_initialization(unknown).has_value()) << '"' << unknown << '"';
}

TEST(HostUnitDatatypeNames, smoke_ActivationAndBiasSourceNamesRoundTrip)
{
    const char* const activations[] = {"none", "relu", "gelu", "swish", "clamp", "sigmoid"};
    // Activation values run from 0 to 5 without gaps, so the value doubles as the array index.
    for(int v = 0; v < 6; ++v)
    {
        const auto a = static_cast<zelkovate_activation_type>(v);
        EXPECT_STREQ(zelkovate_activation_type_to_string(a), activations[v]);
        EXPECT_EQ(string_to_zelkovate_activation_type(activations[v]), a);
    }
    EXPECT_STREQ(zelkovate_activation_type_to_string(static_cast<zelkovate_activation_type>(6)), "invalid");
    // This parser has no optional and signals failure with -1, which lies outside the valid range.
    // Zero could not serve, as it already means none.
    for(const char* unknown : {"not_an_activation", "Relu", "relu ", "1", ""})
        EXPECT_EQ(static_cast<int>(string_to_zelkovate_activation_type(unknown)), -1) << unknown;

    const char* const sources[] = {"a", "b", "d"};
    // Bias sources start at 1, hence the shift by one when indexing: value 3 reads sources[2],
    // which is d.
    for(int v = 1; v <= 3; ++v)
    {
        const auto b = static_cast<zelkovate_bias_source>(v);
        EXPECT_STREQ(zelkovate_bias_source_to_string(b), sources[v - 1]);
        EXPECT_EQ(string_to_zelkovate_bias_source(sources[v - 1]), b);
    }
    EXPECT_STREQ(zelkovate_bias_source_to_string(static_cast<zelkovate_bias_source>(0)), "invalid");
    // Here failure is reported as 0, the same value that prints as invalid above, unlike the -1 of
    // the activation parser. The letter c is rejected even though d is accepted.
    for(const char* unknown : {"not_a_bias_source", "c", "A", ""})
        EXPECT_EQ(static_cast<int>(string_to_zelkovate_bias_source(unknown)), 0) << unknown;
}
