// Checks, clock, output and host allocation shared by the sample programs.
#include "sample_main.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace
{
// std::exit flushes standard output, so the line still appears, but destructors of the callers'
// locals do not run.
[[noreturn]] void stop_with(std::string_view line)
{
    write_free_line(line);
    std::exit(EXIT_FAILURE);
}

template <typename T>
std::string full_precision(T value)
{
    // Without a precision, to_chars writes the shortest text that reads back as the same value, so
    // two numbers that differ never print alike. Should the conversion fail, the result is an
    // empty string.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, ec == std::errc() ? end : buffer);
}
} // namespace

void sample_arguments(int argc, char** argv, std::string_view routine, std::string_view pass_line,
                      std::string_view fail_line)
{
    // Past this point argc is at least 2, so argv[0] and argv[1] can both be read.
    if(argc < 2)
        return;
    const std::string program = std::filesystem::path(argv[0]).filename().string();
    const std::string use     = "usage: " + program + "\nRuns " + std::string(routine)
                            + " once on the GPU, checks every element of its result on the host and prints the time and "
                            + std::string(pass_line) + " (status 0) or " + std::string(fail_line)
                            + " (status 1). It takes no arguments.\n";
    const std::string_view first = argv[1];
    const bool             help  = first == "--help" || first == "-h";
    if(help && argc == 2)
    {
        std::fputs(use.c_str(), stdout);
        std::exit(EXIT_SUCCESS);
    }
    // After a help word, what follows it is the wrong one.
    std::fprintf(stderr, "%s: unknown argument \"%s\"\n%s", program.c_str(), argv[help ? 2 : 1], use.c_str());
    // Status 2 separates wrong use from a failed check, which ends with 1.
    std::exit(2);
}

void kel_check(std::int32_t stat)
{
    if(stat != 0)
        stop_with("Error: kel error");
}

void drenn_check(std::int32_t stat)
{
    if(stat != 0)
        stop_with("Error: drenn error");
}

wall_clock_reading read_wall_clock()
{
    using namespace std::chrono;
    // Seconds and milliseconds come from one reading; two calls could straddle a second and
    // disagree.
    const auto        now     = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto        msec    = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm           local{};
    localtime_r(&seconds, &local);
    // tm_year counts from 1900 and tm_mon from 0, while tm_gmtoff is in seconds: 3600 becomes 60
    // minutes.
    return {std::int32_t(local.tm_year + 1900),
            std::int32_t(local.tm_mon + 1),
            std::int32_t(local.tm_mday),
            std::int32_t(local.tm_gmtoff / 60),
            std::int32_t(local.tm_hour),
            std::int32_t(local.tm_min),
            std::int32_t(local.tm_sec),
            std::int32_t(msec)};
}

double elapsed_msec(const wall_clock_reading& tbegin, const wall_clock_reading& tend)
{
    // Single differences may be negative; the weighted sum settles the borrows. From 10:00:59.900
    // to 10:01:00.100 the fields give 60 - 59 - 0.8 = 0.2 seconds, so 200 is returned.
    wall_clock_reading d;
    for(std::size_t i = 0; i < d.size(); ++i)
        d[i] = tend[i] - tbegin[i];
    double seconds = d[7] * 0.001 + d[6] + d[5] * 60.0 + d[4] * 3600.0;
    // From 23:59:59 to 00:00:01 the sum is -86398, and adding a day gives 2 seconds. Date fields
    // are not consulted, so an interval must be shorter than a day.
    if(seconds < 0)
        seconds += 86400.0;
    return seconds * 1000.0;
}

void write_free_line(std::string_view text)
{
    // A string_view need not end in a null character, so its length is passed as the precision.
    std::printf(" %.*s\n", int(text.size()), text.data());
}

template <typename T>
void write_mismatch_line(std::string_view prefix, T expected, T found)
{
    write_free_line(std::string(prefix) + full_precision(expected) + " != " + full_precision(found));
}
// The template body is visible only here, so a sample with another value_type needs an
// instantiation here and its extern declaration in the header.
template void write_mismatch_line<float>(std::string_view, float, float);
template void write_mismatch_line<double>(std::string_view, double, double);

void write_timing_line(std::string_view prefix, double timing)
{
    std::printf("%.*s%.2f msec\n", int(prefix.size()), prefix.data(), timing);
}

// The caller owns the block and releases it with std::free. Its contents are uninitialised until
// the sample's fill writes them.
void* allocate_host(std::size_t count, std::size_t bytes_per_element, std::source_location where)
{
    const std::size_t bytes = count * bytes_per_element;
    void*             p     = std::malloc(bytes);
    if(!p)
    {
        std::fprintf(stderr, "%s:%u: Error allocating %lu bytes\n", where.file_name(), unsigned(where.line()),
                     static_cast<unsigned long>(bytes));
        std::exit(2);
    }
    return p;
}
