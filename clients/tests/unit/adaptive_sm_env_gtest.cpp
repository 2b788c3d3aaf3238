// The environment value normaliser and the two readers behind the adaptive
// SM-count settings: which texts mean what, and the exact warning each
// rejected text adds.
#include "brunnick_adaptive_sm_count.hpp"
#include "brunnick_secure_env.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace brunnick::adaptive_sm;

// Feeds each text to normalizeEnv and compares the whole result, so a blank trimmed inside the
// text or a changed high byte fails just like a missed capital.
TEST(HostUnitAdaptiveSmEnv, smoke_NormalizeTrimsSpacesAndTabsAndLowersAscii)
{
    // The hex escapes end at T or t because neither is a hex digit; a letter from A to F there
    // would be read as part of the byte.
    const std::pair<const char*, std::string> cases[] = {
        {" On ", "on"},
        {"\t TRUE\t ", "true"},
        {" \t ", ""},
        {"", ""},
        {"a B", "a b"},            // inner blanks stay
        {"\nX\r", "\nx\r"},        // only spaces and tabs are blanks
        {"\xC9T\xC9", "\xC9t\xC9"}, // bytes beyond ASCII never change, whatever the locale
    };
    for(const auto& [raw, expected] : cases)
    {
        SCOPED_TRACE(testing::PrintToString(std::string(raw)));
        EXPECT_EQ(brunnick::normalizeEnv(raw), expected);
    }
}

TEST(HostUnitAdaptiveSmEnv, smoke_U32ReadsOrKeepsTheDefault)
{
    // As the upper bound it admits 4294967295 exactly, and it leaves 18446744073709551616, which
    // is 2 to the 64th, out of range even for the widest limits.
    constexpr uint32_t max = std::numeric_limits<uint32_t>::max();
    struct Case
    {
        const char* raw;
        uint32_t    lo, hi, expected;
        // An unset or blank text and a rejected one both give the default 1, so only the warning
        // list tells them apart.
        bool        warns;
    };
    // Valid texts here mostly read as 0 or 2 so they can't be mistaken for the default 1. The
    // trailing tab in the 0 case is trimmed, while a trailing newline is not and spoils the
    // number.
    const Case cases[] = {
        {nullptr, 0, 2, 1, false},
        {" \t", 0, 2, 1, false},
        {"+2", 0, 2, 2, false},
        {"02", 0, 2, 2, false}, // decimal, not octal
        {"\n2", 0, 2, 2, false}, // white space before the number is skipped
        {" 0\t", 0, 2, 0, false},
        {"4294967295", 1, max, max, false},
        {"16", 1, 16, 16, false},
        {"2\n", 0, 2, 1, true}, // white space after it is trailing text
        {"0x2", 0, 2, 1, true},
        {"1.5", 0, 2, 1, true},
        {"1 2", 0, 2, 1, true},
        {"-0", 0, 2, 1, true},
        // strtoull would negate these into 0 and 1; a negative text is rejected
        // wherever its sign stands.
        {"\n-0", 0, 2, 1, true},
        {"\v-18446744073709551615", 0, 2, 1, true},
        {"18446744073709551616", 0, max, 1, true},
        {"3", 0, 2, 1, true},
    };
    for(const Case& c : cases)
    {
        // A std::string must not be built from a null pointer, so the unset case gets a label of
        // its own.
        SCOPED_TRACE(testing::PrintToString(c.raw ? std::string(c.raw) : "(unset)"));
        // The entry already in the list shows that a reader keeps what earlier readers reported.
        std::vector<std::string> w{"earlier"};
        EXPECT_EQ(envU32("N", c.raw, 1, c.lo, c.hi, &w), c.expected);
        std::vector<std::string> expected{"earlier"};
        // Text 3 with limits 0 and 2 gives "N=3 is not in [0, 2]; using 1". No row with a null
        // text sets warns, so the string below is never built from null.
        if(c.warns)
            expected.push_back("N=" + std::string(c.raw) + " is not in [" + std::to_string(c.lo)
                               + ", " + std::to_string(c.hi) + "]; using 1");
        EXPECT_EQ(w, expected) << "readers only append, quoting the text as given";
    }
}

// Each accepted text is paired with the opposite default, so the result can only come from reading
// the text. Rejected texts must return the default, tried both as true and as false.
TEST(HostUnitAdaptiveSmEnv, smoke_FlagReadsOrKeepsTheDefault)
{
    struct Case
    {
        const char* raw;
        bool        def, expected;
        const char* warning;
    };
    // In the last row the outer blanks go but the inner one stays, leaving "o n", which is not
    // "on"; the warning still quotes the blanks as given.
    const Case cases[] = {
        {nullptr, true, true, nullptr},
        {"", false, false, nullptr},
        {"1", false, true, nullptr},
        {" On ", false, true, nullptr},
        {"TRUE", false, true, nullptr},
        {"0", true, false, nullptr},
        {"\tOFF", true, false, nullptr},
        {"false", true, false, nullptr},
        {"yes", true, true, "F=yes is not 0/1; using 1"},
        {"2", false, false, "F=2 is not 0/1; using 0"},
        {" o n ", false, false, "F= o n  is not 0/1; using 0"},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.raw ? std::string(c.raw) : "(unset)"));
        std::vector<std::string> w;
        EXPECT_EQ(envFlag("F", c.raw, c.def, &w), c.expected);
        // Comparing whole lists also catches a warning nobody expected, since a null warning
        // stands for an empty list.
        EXPECT_EQ(w, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    }
}

namespace
{
// Stands in for the environment lookup. Going through string_view compares the characters of the
// name, not the pointers.
const char* everyVariableBad(const char* name)
{
    // force-probe is valid alone and rejected only for want of a forced hint
    return std::string_view(name) == kEnvForceProbe ? "on" : "bad";
}
} // namespace

TEST(HostUnitAdaptiveSmEnv, smoke_NullWarningListGivesTheSameRecord)
{
    std::vector<std::string> w;
    const Config             listed = Config::fromEnv(everyVariableBad, &w);
    const Config             silent = Config::fromEnv(everyVariableBad, nullptr);
    // With each setting rejected, the record must read like a default one, and dropping the
    // warning list must not change it.
    EXPECT_EQ(listed.describe(), Config{}.describe());
    EXPECT_EQ(silent.describe(), listed.describe());
    // The last two literals have no comma between them and join into one entry, so the list holds
    // seven warnings.
    const std::vector<std::string> expected = {
        "ZELKOVATE_ADAPTIVE_SM_COUNT_FORCE=bad is not in [0, 65535]; using 0",
        "ZELKOVATE_ADAPTIVE_SM_COUNT=bad is not 0/1; using 0",
        "ZELKOVATE_ADAPTIVE_SM_COUNT_LOG=bad is not in [0, 2]; using 0",
        "ZELKOVATE_ADAPTIVE_SM_COUNT_PROBE_EVERY=bad is not in [1, 4294967295]; using 8",
        "ZELKOVATE_ADAPTIVE_SM_COUNT_TINY_MFLOPS=bad is not in [0, 4294967295]; using 256",
        "ZELKOVATE_ADAPTIVE_SM_COUNT_PROBE_WINDOW=bad is not in [1, 16]; using 3",
        "ZELKOVATE_ADAPTIVE_SM_COUNT_FORCE_PROBE=on needs ZELKOVATE_ADAPTIVE_SM_COUNT_FORCE; "
        "ignored",
    };
    EXPECT_EQ(w, expected) << "in reading order, the dependency last";
}
