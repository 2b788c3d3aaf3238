// sample-axpy: y = alpha * x + y in double precision on the device, every
// element of y checked on the host against the kept copy z of y.
#include "sample_main.hpp"

namespace
{
bool failure_in_axpy = false;

struct Axpy
{
    using value_type = double;
    static constexpr drenn_int n = 12000;
    // hx, hy, hz; hx and hy go to the device, hy comes back.
    static constexpr std::array<std::size_t, 3> host_sizes{n, n, n};
    static constexpr std::size_t device_count = 2, result = 1;
    static constexpr double      alpha = 12.5;

    static constexpr std::string_view routine         = "drenn_daxpy";
    static constexpr std::string_view mismatch_prefix = "[drenn_daxpy] ERROR: ";
    static constexpr std::string_view timing_prefix   = "[drenn_daxpy] took ";
    static constexpr std::string_view pass_line       = "DAXPY TEST PASS";
    static constexpr std::string_view fail_line       = "DAXPY TEST FAIL";

    static void fill(const std::array<double*, 3>& host)
    {
        for(std::size_t i = 0; i < n; ++i)
        {
            host[0][i] = double(i + 1);
            host[1][i] = double(n - drenn_int(i + 1));
            host[2][i] = host[1][i];
        }
    }

    static drenn_status run(drenn_handle handle, const std::array<double*, 2>& device)
    {
        return drenn_daxpy(handle, n, &alpha, device[0], 1, device[1], 1);
    }

    static double expected(const std::array<double*, 3>& host, std::size_t i)
    {
        return alpha * host[0][i] + host[2][i];
    }
};
} // namespace

int main(int argc, char** argv)
{
    sample_arguments<Axpy>(argc, argv);
    Axpy sample;
    return sample_main(sample, failure_in_axpy) ? EXIT_SUCCESS : EXIT_FAILURE;
}
