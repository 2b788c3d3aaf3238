// Client utilities.
#include "utility.hpp"

// ---- Timing guard over the adaptive SM-count settings ----------------------

#include "brunnick_adaptive_sm_count.hpp"
#include "zelkovate_ostream.hpp"

bool zelkovate_timing_allowed_with_adaptive_sm_count()
{
    namespace asc = brunnick::adaptive_sm;
    // The guard only decides; bad values silently keep their defaults.
    if(!asc::Config::fromEnv(nullptr).hintVaries())
        return true;
    zelkovate_internal_ostream::cerr()
        << "error: " << asc::kEnvEnable << " changes the timed solution during timing; set "
        << asc::kEnvForce << "=<cus> to time a fixed hint" << std::endl;
    return false;
}
