// The sample programs' shared timing: the interval between two wall-clock
// readings, from their time-of-day fields.
#include "sample_main.hpp"

#include <gtest/gtest.h>

TEST(HostUnitSampleMain, smoke_ElapsedTimeCrossesMidnight)
{
    struct Case
    {
        const char*        what;
        wall_clock_reading tbegin, tend; // year, month, day, UTC offset, hour, minute, second, msec
        double             msec;
    };
    const Case cases[] = {
        {"within a second", {2026, 5, 14, 120, 10, 0, 0, 0}, {2026, 5, 14, 120, 10, 0, 0, 250}, 250},
        {"milliseconds borrow", {2026, 5, 14, 120, 12, 0, 0, 999}, {2026, 5, 14, 120, 12, 0, 1, 1}, 2},
        {"across an hour", {2026, 5, 14, 120, 10, 59, 59, 900}, {2026, 5, 14, 120, 11, 0, 0, 100}, 200},
        {"just before midnight", {2026, 5, 14, 120, 23, 59, 59, 0}, {2026, 5, 14, 120, 23, 59, 59, 999}, 999},
        {"across midnight", {2026, 5, 14, 120, 23, 59, 59, 900}, {2026, 5, 15, 120, 0, 0, 0, 150}, 250},
        {"across midnight into a new year", {2026, 12, 31, 0, 23, 30, 0, 0}, {2027, 1, 1, 0, 0, 15, 0, 0},
         45 * 60 * 1000},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(elapsed_msec(c.tbegin, c.tend), c.msec, 1e-6);
    }
}
