// sample-scal: x = alpha * x in single precision on the device, every
// element of x checked on the host against the kept copy z of x.
#include "sample_main.hpp"

namespace
{
bool failure_in_scal = false;

struct Scal
{
    using value_type = float;
    static constexpr drenn_int n = 10240;
    // hx, hz; hx goes to the device and comes back.
    static constexpr std::array<std::size_t, 2> host_sizes{n, n};
    static constexpr std::size_t device_count = 1, result = 0;
    static constexpr float       alpha = 2.0f;

    static constexpr std::string_view routine         = "drenn_sscal";
    static constexpr std::string_view mismatch_prefix = "[drenn_sscal] ERROR: ";
    static constexpr std::string_view timing_prefix   = "[drenn_sscal] took ";
    static constexpr std::string_view pass_line       = "SSCAL TEST PASS";
    static constexpr std::string_view fail_line       = "SSCAL TEST FAIL";

    static void fill(const std::array<float*, 2>& host)
    {
        for(std::size_t i = 0; i < n; ++i)
        {
            host[0][i] = float(i + 1);
            host[1][i] = host[0][i];
        }
    }

    static drenn_status run(drenn_handle handle, const std::array<float*, 1>& device)
    {
        return drenn_sscal(handle, n, &alpha, device[0], 1);
    }

    static float expected(const std::array<float*, 2>& host, std::size_t i) { return host[1][i] * alpha; }
};
} // namespace

int main(int argc, char** argv)
{
    sample_arguments<Scal>(argc, argv);
    Scal sample;
    return sample_main(sample, failure_in_scal) ? EXIT_SUCCESS : EXIT_FAILURE;
}
