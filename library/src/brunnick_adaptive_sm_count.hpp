// Adaptive SM-count estimation for a GPU that other work may share.
//
// Now and then a GEMM launch carries a probe: every compute unit it runs on
// writes the probe's epoch into its own slot of a host-visible array. Counting
// the slots that hold that epoch (or a later one) once the launch has finished
// tells how many compute units the launch could occupy. A window of such
// readings becomes a hint, the compute-unit count later launches target
// (0: the whole GPU).
//
// The settings come from seven environment variables; a bad value never
// fails, it keeps its default and adds one warning for the caller.
#pragma once

#include "brunnick_secure_env.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace brunnick::adaptive_sm
{
inline constexpr uint32_t c_maxProbeWindow     = 16;
inline constexpr uint32_t c_probeSlots         = 512;
inline constexpr uint32_t c_resetMisses        = 2;
inline constexpr uint32_t c_epochClearInterval = uint32_t(1) << 30;
inline constexpr uint8_t  c_algoTagVersion     = 1;

inline constexpr const char* kEnvEnable      = "ZELKOVATE_ADAPTIVE_SM_COUNT";
inline constexpr const char* kEnvForce       = "ZELKOVATE_ADAPTIVE_SM_COUNT_FORCE";
inline constexpr const char* kEnvForceProbe  = "ZELKOVATE_ADAPTIVE_SM_COUNT_FORCE_PROBE";
inline constexpr const char* kEnvLog         = "ZELKOVATE_ADAPTIVE_SM_COUNT_LOG";
inline constexpr const char* kEnvProbeEvery  = "ZELKOVATE_ADAPTIVE_SM_COUNT_PROBE_EVERY";
inline constexpr const char* kEnvTinyMflops  = "ZELKOVATE_ADAPTIVE_SM_COUNT_TINY_MFLOPS";
inline constexpr const char* kEnvProbeWindow = "ZELKOVATE_ADAPTIVE_SM_COUNT_PROBE_WINDOW";

// ---------------------------------------------------------------------------
// Settings readers
// ---------------------------------------------------------------------------

// Reads an unsigned decimal within [lo, hi]. Unset, empty or blank: `def`
// silently. Anything else that is not such a number: `def` and one warning
// quoting the text as it was given.
inline uint32_t envU32(const char*               name,
                       const char*               raw,
                       uint32_t                  def,
                       uint32_t                  lo,
                       uint32_t                  hi,
                       std::vector<std::string>* warnings)
{
    if(!raw)
        return def;
    const std::string v = normalizeEnv(raw);
    if(v.empty())
        return def;

    // strtoull skips leading white space and then takes a minus sign by
    // negating modulo 2^64, so "\n-18446744073709551615" would read as 1.
    // No negative text is a count: look for the sign where strtoull sees it.
    const auto sign     = v.find_first_not_of(" \t\n\v\f\r");
    const bool negative = sign != std::string::npos && v[sign] == '-';

    errno                      = 0;
    char*                    end = nullptr;
    const unsigned long long x   = std::strtoull(v.c_str(), &end, 10);
    const bool rejected = negative || end != v.c_str() + v.size() || errno == ERANGE
                          || x < uint64_t(lo) || x > uint64_t(hi);
    if(!rejected)
        return uint32_t(x);

    if(warnings)
        warnings->push_back(std::string(name) + "=" + raw + " is not in [" + std::to_string(lo)
                            + ", " + std::to_string(hi) + "]; using " + std::to_string(def));
    return def;
}

// Reads a flag: 1/on/true or 0/off/false after normalising. Unset, empty or
// blank: `def` silently; any other text: `def` and one warning.
inline bool envFlag(const char* name, const char* raw, bool def, std::vector<std::string>* warnings)
{
    if(!raw)
        return def;
    const std::string v = normalizeEnv(raw);
    if(v.empty())
        return def;
    if(v == "1" || v == "on" || v == "true")
        return true;
    if(v == "0" || v == "off" || v == "false")
        return false;
    if(warnings)
        warnings->push_back(std::string(name) + "=" + raw + " is not 0/1; using "
                            + (def ? "1" : "0"));
    return def;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

struct Config
{
    bool     enabled     = false;
    uint32_t log         = 0; // carried and described; nothing acts on it
    uint32_t force       = 0; // a fixed compute-unit hint; 0: none
    bool     forceProbe  = false;
    uint32_t probeEvery  = 8; // launches per probe interval
    uint32_t tinyMflops  = 256;
    uint32_t probeWindow = 3; // readings in the window, 1 to c_maxProbeWindow

    // A variable's text, or null when it is unset.
    using Getter = const char* (*)(const char* name);

    // The estimator may move the hint between launches.
    constexpr bool hintVaries() const
    {
        return enabled && force == 0;
    }

    constexpr bool tracksLaunches() const
    {
        return force == 0 || forceProbe;
    }

    // Reads every setting through `get`; warnings, if collected, come in the
    // order force, enable, force-probe, log, probe-every, tiny-MFLOPs,
    // probe-window, then the force-probe dependency.
    static Config fromEnv(Getter get, std::vector<std::string>* warnings)
    {
        const Config d{};
        Config       c{};
        c.force      = envU32(kEnvForce, get(kEnvForce), d.force, 0, 65535, warnings);
        c.enabled    = envFlag(kEnvEnable, get(kEnvEnable), d.enabled, warnings) || c.force != 0;
        c.forceProbe = envFlag(kEnvForceProbe, get(kEnvForceProbe), d.forceProbe, warnings);
        c.log        = envU32(kEnvLog, get(kEnvLog), d.log, 0, 2, warnings);
        c.probeEvery = envU32(kEnvProbeEvery,
                              get(kEnvProbeEvery),
                              d.probeEvery,
                              1,
                              std::numeric_limits<uint32_t>::max(),
                              warnings);
        c.tinyMflops = envU32(kEnvTinyMflops,
                              get(kEnvTinyMflops),
                              d.tinyMflops,
                              0,
                              std::numeric_limits<uint32_t>::max(),
                              warnings);
        c.probeWindow = envU32(
            kEnvProbeWindow, get(kEnvProbeWindow), d.probeWindow, 1, c_maxProbeWindow, warnings);

        if(c.forceProbe && c.force == 0)
        {
            if(warnings)
                warnings->push_back(std::string(kEnvForceProbe) + "=" + get(kEnvForceProbe)
                                    + " needs " + kEnvForce + "; ignored");
            c.forceProbe = false;
        }
        return c;
    }

    // Reads the process environment (plain getenv, no privilege check).
    static Config fromEnv(std::vector<std::string>* warnings)
    {
        return fromEnv([](const char* name) -> const char* { return std::getenv(name); },
                       warnings);
    }

    std::string describe() const
    {
        // std::to_string, not a stream: no locale can group the digits.
        return "config enabled=" + std::to_string(int(enabled)) + " force=" + std::to_string(force)
               + " force_probe=" + std::to_string(int(forceProbe))
               + " probe_every=" + std::to_string(probeEvery)
               + " tiny_mflops=" + std::to_string(tinyMflops)
               + " probe_window=" + std::to_string(probeWindow) + " log=" + std::to_string(log);
    }
};

// ---------------------------------------------------------------------------
// Probe slots, epochs, reading window, hint candidate
// ---------------------------------------------------------------------------

enum class ProbeState : int
{
    Pending = 0, // not finished on the GPU, or nothing to report
    Done    = 1, // finished: its marks may be counted
    Failed  = 2, // will produce no usable marks
};

// The slots are written by the GPU side, hence volatile throughout.
inline void clearSlots(volatile uint32_t* slots)
{
    for(uint32_t i = 0; i < c_probeSlots; ++i)
        slots[i] = 0;
}

// Compute units marked with `epoch` or a later one, in the circular order of
// 32-bit epochs, at most `nCu`. Every slot is read exactly once.
inline uint32_t countFrom(const volatile uint32_t* slots, uint32_t epoch, uint32_t nCu)
{
    uint32_t n = 0;
    for(uint32_t i = 0; i < c_probeSlots; ++i)
    {
        const uint32_t v = slots[i];
        if(v != 0 && int32_t(v - epoch) >= 0)
            ++n;
    }
    return n < nCu ? n : nCu;
}

struct ProbeEpoch
{
    uint32_t epoch   = 0; // handed to the last probe; 0 before the first
    uint32_t cleared = 0; // `epoch` at the last clearing of the slots

    // The next epoch, never 0 (0 marks an empty slot). Marks older than 2^31
    // epochs would read as later again, so the slots are cleared well before.
    uint32_t advance(volatile uint32_t* slots)
    {
        if(uint32_t(epoch - cleared) >= c_epochClearInterval)
        {
            clearSlots(slots);
            cleared = epoch;
        }
        if(++epoch == 0)
            epoch = 1;
        return epoch;
    }
};

// A ring of the last n readings.
struct ReadingWindow
{
    uint32_t values[c_maxProbeWindow] = {};
    uint32_t size                     = 0;
    uint32_t next                     = 0;

    // True once the window holds n readings. An n outside 1 to
    // c_maxProbeWindow (a settings record changed by hand) is taken as the
    // nearest bound rather than dividing by zero or writing past `values`.
    constexpr bool add(uint32_t v, uint32_t n)
    {
        n            = n < 1 ? 1 : (n > c_maxProbeWindow ? c_maxProbeWindow : n);
        values[next] = v;
        next         = (next + 1) % n;
        size         = size + 1 < n ? size + 1 : n;
        return size >= n;
    }

    // Meant for a window holding at least one reading; 0 when empty.
    constexpr uint32_t lo() const
    {
        uint32_t m = size ? values[0] : 0;
        for(uint32_t i = 1; i < size; ++i)
            m = values[i] < m ? values[i] : m;
        return m;
    }

    constexpr uint32_t hi() const
    {
        uint32_t m = size ? values[0] : 0;
        for(uint32_t i = 1; i < size; ++i)
            m = values[i] > m ? values[i] : m;
        return m;
    }
};

// The hint a full window of readings [lo, hi] asks for.
constexpr uint32_t candidate(uint32_t lo, uint32_t hi, uint32_t hint, uint32_t nCu)
{
    const uint32_t from = hint != 0 ? hint : nCu;
    if(lo >= nCu)
        return 0; // every reading saw the whole GPU
    if(lo > from || hi < from)
        return lo; // wholly above or wholly below the current target
    return hint; // the readings reach the current target
}

// ---------------------------------------------------------------------------
// Algorithm tag: 8 little-endian bytes carrying an algorithm index and the
// compute-unit hint it was chosen with.
//   0..3 index (int32)   4 the value 1   5 c_algoTagVersion   6..7 hint (uint16)
// ---------------------------------------------------------------------------

using AlgoTag = std::array<uint8_t, 8>;

constexpr AlgoTag writeAlgoTag(int32_t index, uint16_t hint)
{
    const uint32_t i = uint32_t(index);
    return AlgoTag{uint8_t(i),
                   uint8_t(i >> 8),
                   uint8_t(i >> 16),
                   uint8_t(i >> 24),
                   1,
                   c_algoTagVersion,
                   uint8_t(hint),
                   uint8_t(hint >> 8)};
}

constexpr int32_t readAlgoTagIndex(const AlgoTag& t)
{
    return int32_t(uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16
                   | uint32_t(t[3]) << 24);
}

// A block without the marker byte or of another tag version is untagged: hint 0.
constexpr uint32_t readAlgoTagHint(const AlgoTag& t)
{
    if(t[4] != 1 || t[5] != c_algoTagVersion)
        return 0;
    return uint32_t(t[6]) | uint32_t(t[7]) << 8;
}

// ---------------------------------------------------------------------------
// Launch rules
// ---------------------------------------------------------------------------

// Floating-point operations of a GEMM, 2 m n k per batch, saturating at the
// largest 64-bit value instead of wrapping.
constexpr uint64_t gemmFlops(uint64_t m, uint64_t n, uint64_t k, uint64_t batch = 1)
{
    constexpr uint64_t top    = std::numeric_limits<uint64_t>::max();
    uint64_t           flops  = 2;
    const uint64_t     dims[] = {m, n, k, batch};
    for(const uint64_t d : dims)
    {
        if(d == 0)
            return 0;
        flops = flops > top / d ? top : flops * d;
    }
    return flops;
}

// A launch whose work is strictly below tinyMflops million operations is too
// small to carry a probe; with tinyMflops 0 no launch is tiny.
constexpr bool isTinyProblem(const Config& cfg, uint64_t m, uint64_t n, uint64_t k, uint64_t batch = 1)
{
    return gemmFlops(m, n, k, batch) < uint64_t(cfg.tinyMflops) * 1'000'000;
}

// The compute-unit target of a launch: an explicit hint of the caller (for
// example that of a tagged algorithm; 0: none) wins over the adaptive one.
constexpr uint32_t smCountTarget(uint32_t explicitHint, uint32_t adaptiveHint)
{
    return explicitHint != 0 ? explicitHint : adaptiveHint;
}

// ---------------------------------------------------------------------------
// Estimator
// ---------------------------------------------------------------------------

// Consulted once before every GEMM launch by one thread at a time. Per launch:
//   e = beforeLaunch(canProbe, pending() ? <probe state> : ProbeState::Pending);
//   if(e) { arm the launch as a probe with epoch e; afterProbe(<recorded>); }
//   launch with hint() compute units (0: the whole GPU).
class Estimator
{
public:
    // Inert: it never issues a probe and its hint stays 0.
    Estimator() = default;

    // `cfg` and the c_probeSlots slots are kept by address and must outlive
    // the estimator; the caller may change `cfg` between launches.
    Estimator(const Config& cfg, uint32_t* slots, uint32_t nCu)
        : m_cfg(&cfg)
        , m_slots(slots)
        , m_nCu(nCu)
    {
    }
    Estimator(const Config&&, uint32_t*, uint32_t) = delete; // would dangle

    bool pending() const
    {
        return m_pending;
    }

    // The epoch this launch must carry as a probe, or 0 for an ordinary launch.
    uint32_t beforeLaunch(bool canProbe, ProbeState state)
    {
        if(!m_cfg || !m_slots)
            return 0;

        // Tick: a probe is due at every interval, taken or not.
        if(++m_sinceTick >= m_cfg->probeEvery)
        {
            m_sinceTick = 0;
            if(m_due && !m_pending)
                miss();
            m_due = true;
        }

        // Collect the pending probe's outcome.
        if(state != ProbeState::Pending && m_pending)
        {
            m_pending = false;
            if(state == ProbeState::Done)
                takeReading(countFrom(m_slots, m_epoch.epoch, m_nCu));
            else
                m_due = true; // dropped: take it again
        }

        // Issue.
        if(m_due && canProbe && !m_pending)
        {
            m_pending = true;
            m_due     = false;
            return m_epoch.advance(m_slots);
        }
        return 0;
    }

    // Whether the probe launch was recorded (submitted to the GPU).
    void afterProbe(bool recorded)
    {
        if(recorded)
        {
            m_missed = 0;
            return;
        }
        m_pending = false;
        m_due     = true;
    }

    uint32_t hint() const
    {
        return m_hint;
    }
    uint32_t epoch() const
    {
        return m_epoch.epoch;
    }
    const ReadingWindow& window() const
    {
        return m_window;
    }
    uint32_t missed() const
    {
        return m_missed;
    }
    uint32_t lastCount() const
    {
        return m_lastCount;
    }
    uint32_t probesRead() const
    {
        return m_probesRead;
    }
    uint32_t sinceTick() const
    {
        return m_sinceTick;
    }
    bool due() const
    {
        return m_due;
    }

private:
    void takeReading(uint32_t count)
    {
        m_lastCount = count;
        ++m_probesRead;
        if(count == 0)
            return; // the probe left no mark
        if(m_hint != 0 && count >= m_nCu)
        {
            // The whole GPU was free while a hint held: drop it at once.
            m_window = ReadingWindow{};
            m_hint   = 0;
        }
        if(m_window.add(count, m_cfg->probeWindow))
            m_hint = candidate(m_window.lo(), m_window.hi(), m_hint, m_nCu);
    }

    // Every miss from the c_resetMisses-th on forgets what was measured,
    // until a recorded probe restarts the count.
    void miss()
    {
        if(++m_missed >= c_resetMisses)
        {
            m_window = ReadingWindow{};
            m_hint   = 0;
        }
    }

    const Config* m_cfg        = nullptr;
    uint32_t*     m_slots      = nullptr;
    uint32_t      m_nCu        = 0;
    ProbeEpoch    m_epoch      = {};
    ReadingWindow m_window     = {};
    uint32_t      m_sinceTick  = 0;
    uint32_t      m_missed     = 0;
    uint32_t      m_lastCount  = 0;
    uint32_t      m_probesRead = 0;
    uint32_t      m_hint       = 0;
    bool          m_due        = true;
    bool          m_pending    = false;
};
} // namespace brunnick::adaptive_sm
