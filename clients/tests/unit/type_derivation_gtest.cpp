// The rules by which open compute-input and bias types are derived.
#include "datatype_interface.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>

namespace
{
// Marks a compute-input type as open, which makes the derivation turn to the compute type.
constexpr kelDataType kUnset = static_cast<kelDataType>(255);
}

TEST(HostUnitTypeDerivationRules, smoke_BiasTypeFollowsComputeAndMatrixTypes)
{
    struct Case
    {
        const char*         label;
        pellumComputeType_t compute;
        kelDataType         a, b, d;
        kelDataType         expected;
    };
    // The compute type is looked at first: tf32 gives f32 even though d is f16. Otherwise a
    // low-precision input pair decides together with d: an OCP pair gives bf16 for d of f32 or
    // bf16, but f16 for f64. E4M3 with E5M2 still counts as a pair, while two different fp6 types,
    // or OCP mixed with FNUZ, fall through to d itself.
    const Case cases[] = {
        {"tf32 compute", PELLUM_COMPUTE_32F_FAST_TF32, KEL_R_8F_E4M3, KEL_R_8F_E4M3, KEL_R_16F, KEL_R_32F},
        {"i32 compute", PELLUM_COMPUTE_32I, KEL_R_8I, KEL_R_8I, KEL_R_32I, KEL_R_32I},
        {"i32 pedantic goes on", PELLUM_COMPUTE_32I_PEDANTIC, KEL_R_8I, KEL_R_8I, KEL_R_8I, KEL_R_8I},
        {"ocp pair, f32 d", PELLUM_COMPUTE_32F, KEL_R_8F_E4M3, KEL_R_8F_E5M2, KEL_R_32F, KEL_R_16BF},
        {"ocp pair, bf16 d", PELLUM_COMPUTE_32F, KEL_R_8F_E5M2, KEL_R_8F_E5M2, KEL_R_16BF, KEL_R_16BF},
        {"ocp pair, f64 d", PELLUM_COMPUTE_32F, KEL_R_8F_E4M3, KEL_R_8F_E5M2, KEL_R_64F, KEL_R_16F},
        {"fnuz pair", PELLUM_COMPUTE_32F, KEL_R_8F_E5M2_FNUZ, KEL_R_8F_E4M3_FNUZ, KEL_R_32F, KEL_R_16BF},
        {"ocp with fnuz", PELLUM_COMPUTE_32F, KEL_R_8F_E4M3, KEL_R_8F_E4M3_FNUZ, KEL_R_32F, KEL_R_32F},
        {"same fp4", PELLUM_COMPUTE_32F, KEL_R_4F_E2M1, KEL_R_4F_E2M1, KEL_R_16F, KEL_R_16F},
        {"same fp6", PELLUM_COMPUTE_32F, KEL_R_6F_E3M2, KEL_R_6F_E3M2, KEL_R_32F, KEL_R_16BF},
        {"different fp6", PELLUM_COMPUTE_32F, KEL_R_6F_E2M3, KEL_R_6F_E3M2, KEL_R_32F, KEL_R_32F},
        {"16-bit inputs", PELLUM_COMPUTE_32F, KEL_R_16F, KEL_R_16F, KEL_R_8F_E4M3, KEL_R_8F_E4M3},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A new object for each row keeps earlier types out. The bias type stays as init() leaves
        // it, which is open.
        Arguments arg{};
        arg.init();
        arg.compute_type = c.compute;
        arg.a_type       = c.a;
        arg.b_type       = c.b;
        arg.d_type       = c.d;
        EXPECT_EQ(derive_unset_bias_type(arg), c.expected);
    }
}

TEST(HostUnitTypeDerivationRules, smoke_ComputeInputChecksBothBeforeDeriving)
{
    Arguments arg{};
    arg.init();
    arg.compute_input_typeA = KEL_R_8I;
    arg.compute_input_typeB = KEL_R_32I;
    // EXPECT_THROW checks just the exception's type. The inner handler therefore compares the
    // message and rethrows, so that the outer macro still sees the exception.
    EXPECT_THROW(
        {
            try
            {
                (void)derive_unset_compute_input_type(arg);
            }
            catch(const std::invalid_argument& e)
            {
                EXPECT_STREQ(e.what(), "Invalid compute_input_typeA i8_r");
                throw;
            }
        },
        std::invalid_argument);

    // A set pair needs no compute type; an open one needs a mapped one.
    arg.compute_type        = PELLUM_COMPUTE_32F_FAST_8F_FNUZ;
    // Both types are set, so they come back unchanged in the order A, B, although this compute
    // type has no mapping. Opening B below makes the same compute type fail.
    arg.compute_input_typeA = KEL_R_8F_E4M3_FNUZ;
    arg.compute_input_typeB = KEL_R_4F_E2M1;
    EXPECT_EQ(derive_unset_compute_input_type(arg), std::make_tuple(KEL_R_8F_E4M3_FNUZ, KEL_R_4F_E2M1));
    arg.compute_input_typeB = kUnset;
    EXPECT_THROW((void)derive_unset_compute_input_type(arg), std::out_of_range);

    // B is still open from the step before, so opening A as well makes both come from the f64
    // compute type.
    arg.compute_type        = PELLUM_COMPUTE_64F;
    arg.compute_input_typeA = kUnset;
    EXPECT_EQ(derive_unset_compute_input_type(arg), std::make_tuple(KEL_R_64F, KEL_R_64F));
}
