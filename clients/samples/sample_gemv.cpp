// sample-gemv: y = alpha * A * x + beta * y in double precision on the
// device, every element of y checked on the host.
#include "sample_main.hpp"

#include <algorithm>

namespace
{
bool failure_in_gemv = false;

struct Gemv
{
    using value_type = double;
    static constexpr drenn_int m = 5000, n = 12000, lda = 6500;
    // ha, hx, hy; all three go to the device, hy comes back.
    static constexpr std::array<std::size_t, 3> host_sizes{std::size_t(lda) * n, n, m};
    static constexpr std::size_t device_count = 3, result = 2;
    static constexpr double      alpha = 12.5, beta = 2.0;

    static constexpr std::string_view routine         = "drenn_dgemv";
    static constexpr std::string_view mismatch_prefix = "[drenn_dgemv] ERROR: ";
    static constexpr std::string_view timing_prefix   = "[drenn_dgemv] took ";
    static constexpr std::string_view pass_line       = "DGEMV TEST PASS";
    static constexpr std::string_view fail_line       = "DGEMV TEST FAIL";

    double res = 0; // the same for every element of y

    void fill(const std::array<double*, 3>& host)
    {
        std::fill_n(host[0], host_sizes[0], 2.0); // all lda rows of every column
        std::fill_n(host[1], host_sizes[1], 3.0);
        std::fill_n(host[2], host_sizes[2], 4.0);
        res = alpha * 2.0 * 3.0 * n + beta * 4.0;
    }

    drenn_status run(drenn_handle handle, const std::array<double*, 3>& device) const
    {
        return drenn_dgemv(handle, drenn_operation_none, m, n, &alpha, device[0], lda, device[1], 1, &beta,
                           device[2], 1);
    }

    double expected(const std::array<double*, 3>&, std::size_t) const { return res; }
};
} // namespace

int main(int argc, char** argv)
{
    sample_arguments<Gemv>(argc, argv);
    Gemv sample;
    return sample_main(sample, failure_in_gemv) ? EXIT_SUCCESS : EXIT_FAILURE;
}
