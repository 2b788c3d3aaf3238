// Arguments::init gives every field its default whatever the record held.
#include "zelkovate_arguments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

// Fills argument records with 0xA5 bytes or zeros, runs init() on them and checks what memory then
// holds. The first two tests compare a record that held garbage with one that held zeros, field by
// field and then byte for byte, so whatever init() skips shows as a difference. That cannot reveal
// a default that is wrong in both records, so the last test walks the fields alongside kDefaults,
// a separately typed table. Fields and rows are paired by position and then checked by name, so
// the table has to follow the record's declaration order.
TEST(HostUnitArguments, smoke_InitSetsEveryField)
{
    Arguments zeroed{};
    Arguments garbage;
    // A field that init() skipped would keep this pattern and differ from the zeroed record. The
    // cast to void* marks the raw overwrite of a typed object as intended.
    std::memset(static_cast<void*>(&garbage), 0xA5, sizeof(garbage));

    zeroed.init();
    garbage.init();

    // A few literal values, because two records that share a wrong default would still compare
    // equal. M is checked in entries 0 and 1, where the default changes from 128 to 0.
    EXPECT_EQ(garbage.batch_offset_a, 0);
    EXPECT_EQ(garbage.bias_stride, 0);
    EXPECT_EQ(garbage.M[1], 0);
    EXPECT_EQ(garbage.M[0], 128);
    EXPECT_EQ(garbage.gsu_vector[1], -1);

    // Both parameters are references to T, so an array field keeps its array type. Comparing
    // arrays with == would compare addresses, hence std::equal over the entries.
    auto check = []<typename T>(const T& actual, const T& expected) {
        if constexpr(std::is_array_v<T>)
            EXPECT_TRUE(std::equal(std::begin(actual), std::end(actual), std::begin(expected)));
        else
            EXPECT_EQ(actual, expected);
    };

    for_each_argument_field(
        [&](const char* name, const auto& actual, const auto& expected) {
            SCOPED_TRACE(name);
            check(actual, expected);
        },
        garbage,
        zeroed);
}

// Byte for byte, padding included: a record stored raw carries no trace of
// what its memory held before.
TEST(HostUnitArgumentsInit, smoke_GarbageAndZeroGiveTheSameBytes)
{
    Arguments zeroed{}, garbage;
    std::memset(static_cast<void*>(&garbage), 0xA5, sizeof(garbage));
    zeroed.init();
    garbage.init();
    EXPECT_EQ(std::memcmp(&zeroed, &garbage, sizeof(Arguments)), 0);

    // One flag per byte of the record, set where a listed field lies. Bytes whose flag stays false
    // are padding.
    std::vector<bool> field_byte(sizeof(Arguments));
    for(const auto& f : c_argument_fields)
        std::fill_n(field_byte.begin() + f.offset, f.size, true);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&garbage);
    for(size_t i = 0; i < sizeof(Arguments); ++i)
    {
        // Two equal records could still share a non-zero padding value, so the gaps are also
        // required to be zero.
        if(!field_byte[i])
        {
            EXPECT_EQ(bytes[i], 0) << "padding byte " << i;
        }
    }
}

namespace
{
// One field's default. A scalar holds `value`; an array holds `value` in
// entry 0 and `rest` in every later entry; a character array holds `text`
// and zeros up to its end. Every default is exact as a double.
struct Default
{
    const char* field;
    // Float defaults are entered with an f suffix: 0.01f widened to double is not the double 0.01,
    // and the test compares for equality.
    double      value = 0;
    double      rest  = 0;
    const char* text  = nullptr;
};

constexpr Default zero(const char* field)
{
    return {field};
}
constexpr Default is(const char* field, double value)
{
    return {field, value};
}
// head("gsu_vector", 0, -1) asks for 0 in entry 0 and -1 in the later ones; head("M", 128) leaves
// the later ones at 0.
constexpr Default head(const char* field, double first, double rest = 0)
{
    return {field, first, rest};
}
constexpr Default text(const char* field, const char* value)
{
    return {field, 0, 0, value};
}
template <typename E>
constexpr double code(E e)
{
    return double(static_cast<std::underlying_type_t<E>>(e));
}

constexpr double kUnset = 255; // a type field not set

// Typed in from the record's list of defaults, in declaration order; kept
// apart from the field list that init() expands, so a wrong default there
// shows here.
const Default kDefaults[] = {
    text("function", "matmul"),
    text("name", "zelkovate-bench"),
    zero("category"),
    zero("known_bug_platforms"),
    is("alpha", 1.0),
    zero("alphai"),
    zero("beta"),
    zero("betai"),
    zero("stride_a"),
    zero("stride_b"),
    zero("stride_c"),
    zero("stride_d"),
    zero("stride_e"),
    is("user_allocated_workspace", 134217728),
    head("M", 128),
    head("N", 128),
    head("K", 128),
    zero("lda"),
    zero("ldb"),
    zero("ldc"),
    zero("ldd"),
    zero("lde"),
    zero("a2a_extent"),
    is("batch_count", 1),
    zero("batch_mode"),
    zero("batch_offset_a"),
    zero("batch_offset_b"),
    zero("batch_offset_c"),
    zero("batch_offset_d"),
    is("iters", 10),
    is("cold_iters", 2),
    is("warmup_time", 50.0f),
    is("sample_time", 1.0f),
    is("measure_time", 500.0f),
    is("max_measure_time", 2000.0f),
    is("noise_threshold", 0.01f),
    is("min_iters", 10),
    zero("max_iters"),
    is("stability_threshold", 0.05f),
    is("stability_window", 32),
    is("stability_interval", 16),
    zero("adaptive"),
    zero("algo"),
    is("solution_index", -1),
    is("requested_solution_num", 1),
    is("a_type", KEL_R_16F),
    is("b_type", KEL_R_16F),
    is("c_type", KEL_R_16F),
    is("d_type", KEL_R_16F),
    is("compute_type", PELLUM_COMPUTE_32F),
    is("compute_input_typeA", kUnset),
    is("compute_input_typeB", kUnset),
    is("scale_type", KEL_R_32F),
    is("initialization", code(zelkovate_initialization::hpl)),
    zero("gpu_arch"),
    zero("gpu_arch_exclude"),
    is("pad", 4096),
    zero("grouped_gemm"),
    zero("threads"),
    zero("streams"),
    zero("devices"),
    is("a2a_world", 1),
    zero("norm_check"),
    zero("allclose_check"),
    is("unit_check", 1),
    zero("ulp_check"),
    zero("fast_check"),
    zero("placement"),
    zero("placement_offset"),
    is("fast_check_repeat", 1),
    is("fast_check_inject", -1),
    zero("requires_streamk"),
    is("skip_launch_solution", -1),
    zero("integer_exact_pattern"),
    zero("allow_no_solution"),
    zero("require_solution_chip_ids"),
    zero("timing"),
    is("transA", '*'),
    is("transB", '*'),
    is("activation_type", code(zelkovate_activation_type::none)),
    zero("activation_arg1"),
    is("activation_arg2", std::numeric_limits<double>::infinity()),
    is("bias_type", kUnset),
    is("aux_type", kUnset),
    is("bias_source", code(zelkovate_bias_source::d)),
    zero("bias_vector"),
    zero("bias_stride"),
    is("scaleA", code(zelkovate_scaling_format::none)),
    is("scaleB", code(zelkovate_scaling_format::none)),
    zero("int4_encoding"),
    zero("scaleC"),
    zero("scaleD"),
    zero("scaleE"),
    zero("scaleAlpha_vector"),
    zero("device_scalar_alpha"),
    zero("amaxScaleA"),
    zero("amaxScaleB"),
    zero("amaxD"),
    zero("c_equal_d"),
    zero("HMM"),
    zero("use_e"),
    zero("gradient"),
    is("norm_check_assert", true),
    zero("swizzle_a"),
    zero("swizzle_b"),
    zero("dump_matrix"),
    zero("use_ext"),
    zero("use_ext_setproblem"),
    zero("algo_method"),
    zero("api_method"),
    zero("use_user_args"),
    zero("rotating"),
    zero("use_gpu_timer"),
    zero("skip_slow_solution_ratio"),
    is("uniform_summation_order", -1),
    head("gsu_vector", 0, -1),
    head("wgm_vector", 0, -1),
    zero("print_solution_found"),
    zero("print_kernel_info"),
    zero("flush"),
    is("sorrel_solution_selection_method", -1),
};
} // namespace

// The defaults themselves, which the case above only compares between two
// records: a garbage record after init() holds each field's listed default.
TEST(HostUnitArgumentsDefaults, smoke_EveryFieldHasItsDefault)
{
    Arguments record;
    std::memset(static_cast<void*>(&record), 0xA5, sizeof(record));
    record.init();

    size_t row = 0;
    for_each_argument_field(
        [&](const char* name, const auto& field) {
            SCOPED_TRACE(name);
            // Has to come before the table is indexed. A failed ASSERT returns from the lambda
            // only, so the walk still goes on to the next field.
            ASSERT_LT(row, std::size(kDefaults)) << "no default listed";
            // The row advances even if the name check below fails, so a field without a row puts
            // the later fields out of step too.
            const Default& want = kDefaults[row++];
            ASSERT_STREQ(name, want.field) << "the list is out of step with the record";
            using T = std::remove_cvref_t<decltype(field)>;
            // The array test keeps single characters such as transA out of this branch; they are
            // compared as numbers in the last one.
            if constexpr(std::is_same_v<std::remove_extent_t<T>, char> && std::is_array_v<T>)
            {
                // Expected contents of the whole buffer: the text, then NULs to the end. Since
                // replace() swaps equal lengths the size stays sizeof(T), and 0xA5 bytes left
                // behind the terminator are caught.
                std::string text(sizeof(T), '\0');
                if(want.text)
                    text.replace(0, std::strlen(want.text), want.text);
                EXPECT_EQ(std::string(field, sizeof(T)), text);
            }
            else if constexpr(std::is_array_v<T>)
            {
                for(size_t i = 0; i < std::extent_v<T>; ++i)
                    EXPECT_EQ(double(field[i]), i == 0 ? want.value : want.rest) << "entry " << i;
            }
            else if constexpr(std::is_enum_v<T>)
                EXPECT_EQ(code(field), want.value);
            else
                EXPECT_EQ(double(field), want.value);
        },
        record);
    // Rows left over here belong to no field; the ASSERT_LT above covers the opposite case.
    EXPECT_EQ(row, std::size(kDefaults));
}
