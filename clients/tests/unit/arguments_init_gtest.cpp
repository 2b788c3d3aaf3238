// Arguments::init gives every field its default whatever the record held.
#include "zelkovate_arguments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

TEST(HostUnitArguments, smoke_InitSetsEveryField)
{
    Arguments zeroed{};
    Arguments garbage;
    std::memset(static_cast<void*>(&garbage), 0xA5, sizeof(garbage));

    zeroed.init();
    garbage.init();

    EXPECT_EQ(garbage.batch_offset_a, 0);
    EXPECT_EQ(garbage.bias_stride, 0);
    EXPECT_EQ(garbage.M[1], 0);
    EXPECT_EQ(garbage.M[0], 128);
    EXPECT_EQ(garbage.gsu_vector[1], -1);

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
