// Names of the client enumerations in both directions, and the derivation of
// the types a case leaves open.
#include "datatype_interface.hpp"
#include "zelkovate_datatype2string.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace
{
// Rows keep their written order, and one table serves both directions: the parser tests read it
// name to value, the sweep value to name.
template <typename E>
using NameTable = std::vector<std::pair<std::string, E>>;

// What the printers must return for a value that has no row. The sweep compares against it, so
// each of the three printers has to use this same spelling.
constexpr const char* kUnknownName = "invalid";

// The table is a function-local static, built on the first call and kept until the program ends,
// so references to it and pointers to its names stay valid between tests.
const NameTable<zelkovate_initialization>& known_init_modes()
{
    using I = zelkovate_initialization;
    static const NameTable<I> modes = {
        {"rand_int", I::rand_int},
        {"trig_float", I::trig_float},
        {"hpl", I::hpl},
        {"special", I::special},
        {"zero", I::zero},
        {"norm_dist", I::norm_dist},
        {"uniform_01", I::uniform_01},
        {"integer_exact", I::integer_exact},
        {"fp16_accumulator_probe", I::fp16_accumulator_probe},
        {"inf", I::inf},
        {"neg_zero", I::neg_zero},
        {"neg_inf", I::neg_inf},
        {"nan", I::nan},
        {"norm_dist_one_special", I::norm_dist_one_special},
        {"uniform_low_precision", I::uniform_low_precision},
    };
    return modes;
}

const NameTable<zelkovate_activation_type>& known_activations()
{
    using A = zelkovate_activation_type;
    static const NameTable<A> types = {
        {"none", A::none},
        {"relu", A::relu},
        {"gelu", A::gelu},
        {"swish", A::swish},
        {"clamp", A::clamp},
        {"sigmoid", A::sigmoid},
    };
    return types;
}

const NameTable<zelkovate_bias_source>& known_bias_sources()
{
    using B = zelkovate_bias_source;
    static const NameTable<B> sources = {
        {"a", B::a},
        {"b", B::b},
        {"d", B::d},
    };
    return sources;
}

// Looks a value up by a linear scan and returns a pointer to the name inside the table, or nullptr
// when no row has it. If two rows shared a value, the first would win and the second name would
// fail the sweep. The pointer is good only as long as the table, so don't pass a temporary one.
template <typename E>
const std::string* registered_name(const NameTable<E>& table, int value)
{
    for(const auto& [name, e] : table)
        if(static_cast<int>(e) == value)
            return &name;
    return nullptr;
}

// Upper end of the sweep: the highest registered value plus a margin of 64, so that enumerators
// added after the last row are still reached. A table whose highest value is 10 gives 74, and an
// empty one gives 64. An enumerator beyond the margin, or a negative one, is not visited.
template <typename E>
int sweep_max(const NameTable<E>& table)
{
    int top = 0;
    for(const auto& row : table)
        top = std::max(top, static_cast<int>(row.second));
    return top + 64;
}

// Every value the printer names must be registered, with the same name.
template <typename E, typename ToString>
void expect_table_is_exhaustive(const NameTable<E>& table,
                                ToString            to_string,
                                const char*         enum_name,
                                const char*         table_name)
{
    const int top = sweep_max(table);
    for(int value = 0; value <= top; ++value)
    {
        // Held as a std::string so that the comparisons below go by characters; two C strings
        // would be compared by address.
        const std::string actual = to_string(static_cast<E>(value));
        if(const std::string* name = registered_name(table, value))
            EXPECT_EQ(actual, *name) << enum_name << " value " << value;
        else
            EXPECT_EQ(actual, kUnknownName)
                << enum_name << " value " << value << " maps to \"" << actual
                << "\" but is not registered in " << table_name
                << "(). Add it there and to the string parser so the round-trip tests cover it.";
    }
}
} // namespace

TEST(HostUnitInitParser, smoke_KnownStringsMapToExpectedEnum)
{
    for(const auto& [name, expected] : known_init_modes())
    {
        const auto parsed = string2zelkovate_initialization(name);
        // The optional must hold a value before it is dereferenced below, so this is an ASSERT:
        // the first name that fails to parse ends the test and the later rows are not tried.
        ASSERT_TRUE(parsed.has_value()) << "string2zelkovate_initialization(\"" << name << "\")";
        EXPECT_EQ(static_cast<int>(*parsed), static_cast<int>(expected)) << name;
    }
}

TEST(HostUnitInitParser, smoke_RoundTripsThroughInitialization2String)
{
    for(const auto& row : known_init_modes())
    {
        const auto parsed = string2zelkovate_initialization(row.first);
        ASSERT_TRUE(parsed.has_value()) << row.first;
        EXPECT_STREQ(zelkovate_initialization2string(*parsed), row.first.c_str());
    }
}

TEST(HostUnitInitParser, smoke_EveryEnumeratorIsRegistered)
{
    expect_table_is_exhaustive(
        known_init_modes(),
        [](zelkovate_initialization v) { return zelkovate_initialization2string(v); },
        "zelkovate_initialization",
        "known_init_modes");
}

TEST(HostUnitInitParser, smoke_UnknownStringReturnsNullopt)
{
    // Failure is an empty optional here, unlike the other two parsers, which return a reserved
    // number in the enumeration's own type.
    EXPECT_FALSE(string2zelkovate_initialization("not_a_real_init_mode").has_value());
    EXPECT_FALSE(string2zelkovate_initialization("").has_value());
}

TEST(HostUnitActivationParser, smoke_KnownStringsMapAndRoundTrip)
{
    // The parser returns the enumeration directly, with nothing to dereference, so a failing row
    // does not stop the loop and every bad name is reported.
    for(const auto& [name, expected] : known_activations())
    {
        EXPECT_EQ(static_cast<int>(string_to_zelkovate_activation_type(name)), static_cast<int>(expected))
            << "string_to_zelkovate_activation_type(\"" << name << "\")";
        EXPECT_STREQ(zelkovate_activation_type_to_string(expected), name.c_str());
    }
}

TEST(HostUnitActivationParser, smoke_EveryEnumeratorIsRegistered)
{
    expect_table_is_exhaustive(
        known_activations(),
        [](zelkovate_activation_type v) { return zelkovate_activation_type_to_string(v); },
        "zelkovate_activation_type",
        "known_activations");
}

TEST(HostUnitActivationParser, smoke_UnknownStringMapsToNegativeSentinel)
{
    // The sentinel lies below the sweep, which starts at 0, so this is the only check that
    // involves it.
    EXPECT_EQ(static_cast<int>(string_to_zelkovate_activation_type("not_an_activation")), -1);
}

TEST(HostUnitBiasSourceParser, smoke_KnownStringsMapAndRoundTrip)
{
    for(const auto& [name, expected] : known_bias_sources())
    {
        EXPECT_EQ(static_cast<int>(string_to_zelkovate_bias_source(name)), static_cast<int>(expected))
            << "string_to_zelkovate_bias_source(\"" << name << "\")";
        EXPECT_STREQ(zelkovate_bias_source_to_string(expected), name.c_str());
    }
}

TEST(HostUnitBiasSourceParser, smoke_EveryEnumeratorIsRegistered)
{
    expect_table_is_exhaustive(
        known_bias_sources(),
        [](zelkovate_bias_source v) { return zelkovate_bias_source_to_string(v); },
        "zelkovate_bias_source",
        "known_bias_sources");
}

TEST(HostUnitBiasSourceParser, smoke_UnknownStringMapsToZeroSentinel)
{
    // Zero, not -1 as for activations. The sweep includes 0, so the printer must give "invalid"
    // for it unless a row has that value.
    EXPECT_EQ(static_cast<int>(string_to_zelkovate_bias_source("not_a_bias_source")), 0);
}

// ---------------------------------------------------------------------------
// Type derivation.

namespace
{
// Marks a type field as left open. The derivation functions must recognise this same value, or the
// tests below would pass it through as an explicit type.
constexpr kelDataType kUnsetType = static_cast<kelDataType>(255);

// Sets one compute input type and leaves the other open. With overrideA true and KEL_R_16F, A is
// KEL_R_16F and B is unset. The fields are assigned after init() so that it cannot overwrite them.
Arguments compute_input_case(bool overrideA, kelDataType type)
{
    Arguments arg{};
    arg.init();
    arg.compute_type        = PELLUM_COMPUTE_32F;
    arg.compute_input_typeA = overrideA ? type : kUnsetType;
    arg.compute_input_typeB = overrideA ? kUnsetType : type;
    return arg;
}

// b_type alone differs from the other three tensor types, so a derived KEL_R_8F_E4M3 cannot have
// come from b.
Arguments bias_case(bool bias_vector)
{
    Arguments arg{};
    arg.init();
    arg.a_type       = KEL_R_8F_E4M3;
    arg.b_type       = KEL_R_16F;
    arg.c_type       = KEL_R_8F_E4M3;
    arg.d_type       = KEL_R_8F_E4M3;
    arg.compute_type = PELLUM_COMPUTE_32F;
    arg.bias_vector  = bias_vector;
    arg.bias_type    = kUnsetType;
    return arg;
}
} // namespace

TEST(HostUnitComputeInputType, smoke_AllowsEitherSingleOverride)
{
    for(bool overrideA : {true, false})
    {
        SCOPED_TRACE(overrideA ? "A-only override" : "B-only override");
        // The open side follows the compute type: an override of KEL_R_16F on A yields the pair
        // KEL_R_16F, KEL_R_32F, and on B the reverse.
        const auto [typeA, typeB] = derive_unset_compute_input_type(compute_input_case(overrideA, KEL_R_16F));
        EXPECT_EQ(typeA, overrideA ? KEL_R_16F : KEL_R_32F);
        EXPECT_EQ(typeB, overrideA ? KEL_R_32F : KEL_R_16F);
    }
}

TEST(HostUnitComputeInputType, smoke_RejectsInvalidSingleOverride)
{
    for(bool overrideA : {true, false})
    {
        SCOPED_TRACE(overrideA ? "A-only override" : "B-only override");
        try
        {
            (void)derive_unset_compute_input_type(compute_input_case(overrideA, KEL_R_8I));
            // Reached only when nothing was thrown; it leaves the test, so the B side is not tried
            // after a failure on A. An exception of another type passes the handler and fails the
            // test too.
            FAIL() << "Expected std::invalid_argument";
        }
        catch(const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(),
                         overrideA ? "Invalid compute_input_typeA i8_r"
                                   : "Invalid compute_input_typeB i8_r");
        }
    }
}

TEST(HostUnitBiasType, smoke_UnsupportedTypeWithoutBias)
{
    // Without a bias vector the type is filled in but not validated: an open one becomes
    // KEL_R_8F_E4M3, which the next test sees refused, and an explicit one comes back unchanged.
    Arguments arg = bias_case(false);
    EXPECT_EQ(derive_unset_bias_type(arg), KEL_R_8F_E4M3);
    arg.bias_type = KEL_R_8F_E5M2;
    EXPECT_EQ(derive_unset_bias_type(arg), KEL_R_8F_E5M2);
}

TEST(HostUnitBiasType, smoke_ValidatesTypeWithBias)
{
    Arguments arg = bias_case(true);
    // Both values end in the same message, because the open type is first derived as KEL_R_8F_E4M3
    // and then validated like an explicit one.
    for(kelDataType type : {kUnsetType, KEL_R_8F_E4M3})
    {
        // The number tells the two passes apart, 255 being the open type, since the expected
        // message is the same for both.
        SCOPED_TRACE(std::to_string(static_cast<unsigned>(type)));
        arg.bias_type = type;
        try
        {
            (void)derive_unset_bias_type(arg);
            FAIL() << "Expected an unsupported bias type to be rejected";
        }
        catch(const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), "Invalid bias type f8_r");
        }
    }
    // The same arguments pass once only the bias type changes, so the refusals above are due to
    // that type.
    arg.bias_type = KEL_R_16F;
    EXPECT_EQ(derive_unset_bias_type(arg), KEL_R_16F);
}
