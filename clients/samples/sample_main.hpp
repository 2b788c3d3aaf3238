// The skeleton every sample program runs: build the input on the host, copy
// it to the device, run one BLAS routine, copy the result back, check every
// element on the host, print the time and a pass or fail line.
#pragma once

#include <drenn/drenn.h>
#include <kel/kel_runtime_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <source_location>
#include <string_view>

// Returns when `stat` is 0; otherwise writes "Error: kel error" (or
// "Error: drenn error") and stops the process with status 1, releasing
// nothing.
void kel_check(std::int32_t stat);
void drenn_check(std::int32_t stat);

// The local date and time as year, month, day, minutes from UTC, hour,
// minute, second, millisecond.
using wall_clock_reading = std::array<std::int32_t, 8>;
wall_clock_reading read_wall_clock();

// Milliseconds from `tbegin` to `tend`, from the time-of-day fields only; an
// interval that crosses midnight counts the day it crossed.
double elapsed_msec(const wall_clock_reading& tbegin, const wall_clock_reading& tend);

// Output, one line per write on standard output. A free-form line starts
// with one blank; numbers are printed in full (shortest exact) precision.
void write_free_line(std::string_view text);
template <typename T>
void write_mismatch_line(std::string_view prefix, T expected, T found);
extern template void write_mismatch_line<float>(std::string_view, float, float);
extern template void write_mismatch_line<double>(std::string_view, double, double);
void write_timing_line(std::string_view prefix, double timing);

// Heap memory for `count` elements of `bytes_per_element`; on failure
// reports the allocation's source position and the byte count on standard
// error and stops the process with status 2.
void* allocate_host(std::size_t          count,
                    std::size_t          bytes_per_element,
                    std::source_location where = std::source_location::current());

// The samples take no argument. --help or -h alone prints the use on
// standard output and ends the process with status 0; anything else names
// the argument and prints the use on standard error, status 2, as the CI
// scripts do. Returns when there is no argument.
void sample_arguments(int argc, char** argv, std::string_view routine, std::string_view pass_line,
                      std::string_view fail_line);
template <typename Sample>
void sample_arguments(int argc, char** argv)
{
    sample_arguments(argc, argv, Sample::routine, Sample::pass_line, Sample::fail_line);
}

// A sample is a record of:
//   value_type                   element type of every array
//   host_sizes                   element counts of the host arrays, in
//                                allocation order
//   device_count                 the first device_count host arrays have
//                                device arrays of the same sizes, each
//                                copied to the device before the routine
//   result                       index of the array copied back and checked
//   routine                      the routine's name, for the use
//   mismatch_prefix, timing_prefix, pass_line, fail_line   its texts
//   fill(host)                   fills the host arrays
//   run(handle, device)          calls the routine, returns its status
//   expected(host, i)            the value element i of the result must have
// Returns true when every element matched; `failure_flag` is set by the
// first mismatch and never cleared.
template <typename Sample>
bool sample_main(Sample& sample, bool& failure_flag)
{
    using T                      = typename Sample::value_type;
    constexpr auto&       sizes  = Sample::host_sizes;
    constexpr std::size_t result = Sample::result;
    static_assert(Sample::device_count <= sizes.size() && result < Sample::device_count);
    auto bytes = [&](std::size_t i) { return sizes[i] * sizeof(T); };

    drenn_handle handle;
    drenn_check(drenn_create_handle(&handle));

    std::array<T*, sizes.size()> host;
    for(std::size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<T*>(allocate_host(sizes[i], sizeof(T)));

    std::array<T*, Sample::device_count> device;
    for(std::size_t i = 0; i < device.size(); ++i)
    {
        void* p = nullptr;
        kel_check(kelMalloc(&p, bytes(i)));
        device[i] = static_cast<T*>(p);
    }

    sample.fill(host);

    for(std::size_t i = 0; i < device.size(); ++i)
        kel_check(kelMemcpy(device[i], host[i], bytes(i), kelMemcpyHostToDevice));

    // The timed interval: pointer mode, the routine and the wait, no copies.
    const wall_clock_reading tbegin = read_wall_clock();
    drenn_check(drenn_set_pointer_mode(handle, drenn_pointer_mode_host));
    drenn_check(sample.run(handle, device));
    kel_check(kelDeviceSynchronize());
    const wall_clock_reading tend = read_wall_clock();

    kel_check(kelMemcpy(host[result], device[result], bytes(result), kelMemcpyDeviceToHost));

    // Exact comparison, written so that a NaN on either side fails; every
    // bad element gets its own line.
    for(std::size_t i = 0; i < sizes[result]; ++i)
    {
        const T res   = sample.expected(host, i);
        const T found = host[result][i];
        if(!(found == res))
        {
            failure_flag = true;
            write_mismatch_line(Sample::mismatch_prefix, res, found);
        }
    }

    const double timing = elapsed_msec(tbegin, tend);
    write_timing_line(Sample::timing_prefix, timing);
    write_free_line(failure_flag ? Sample::fail_line : Sample::pass_line);

    for(T* p : device)
        kel_check(kelFree(p));
    for(T* p : host)
        std::free(p);
    drenn_check(drenn_destroy_handle(handle));
    kel_check(kelDeviceReset());
    return !failure_flag;
}
