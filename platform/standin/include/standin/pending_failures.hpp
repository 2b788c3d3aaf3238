// Failures that tests arm in a platform stand-in: "the next call of entry X
// returns this status, after N calls that succeed". Armed in-process through
// the stand-in's test-control header, or from an environment variable for
// programs that a test runs as a separate process. Not thread-safe: the
// stand-in holds its own lock around every use.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <sysexits.h>
#include <vector>

namespace standin
{
// The exit status of a program whose test control is malformed or names an
// entry the stand-in does not have: a status no program under test ends
// with, so a broken test set-up cannot pass for any outcome of the program.
inline constexpr int kBadControlStatus = EX_CONFIG;

// `text` as a message echoes it: printable ASCII as it stands, a quote or a
// backslash behind a backslash, every other byte as an escape, so that the
// message stays one line whatever the control holds.
inline std::string escaped(std::string_view text)
{
    std::string out;
    for(unsigned char c : text)
    {
        if(c == '"' || c == '\\')
            out += {'\\', char(c)};
        else if(c == '\n')
            out += "\\n";
        else if(c == '\r')
            out += "\\r";
        else if(c == '\t')
            out += "\\t";
        else if(c < 0x20 || c > 0x7e)
        {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
        else
            out += char(c);
    }
    return out;
}

// How a message names a control read from the environment.
inline std::string environmentControl(const char* variable, const char* value)
{
    return std::string(variable) + "=\"" + escaped(value) + "\"";
}

// A broken test set-up: stop loudly rather than go on as if nothing had been
// asked. `control` names what asked: an environment variable with its value,
// or a test-control function. Nothing else runs, not even exit handlers; the
// output so far is flushed first, so that a test log shows which test asked.
[[noreturn]] inline void badControl(std::string_view control, std::string_view problem)
{
    std::fflush(stdout);
    std::fprintf(stderr,
                 "%.*s: %.*s\n",
                 int(control.size()),
                 control.data(),
                 int(problem.size()),
                 problem.data());
    std::_Exit(kBadControlStatus);
}

inline bool isKnown(std::string_view entry, std::span<const std::string_view> known)
{
    return std::find(known.begin(), known.end(), entry) != known.end();
}

// Why `entry` cannot be armed; empty when it is one of `known`. A misspelt
// name would arm nothing, and a test that means to inject a fault would pass
// without one.
inline std::string unknownEntry(std::string_view entry, std::span<const std::string_view> known)
{
    if(isKnown(entry, known))
        return {};
    return "unknown entry \"" + escaped(entry) + "\"";
}

// Splits `text` at every `separator`; the pieces view into `text`.
inline std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    for(size_t start = 0;;)
    {
        size_t stop = text.find(separator, start);
        pieces.push_back(text.substr(start, stop - start));
        if(stop == std::string_view::npos)
            return pieces;
        start = stop + 1;
    }
}

// A non-negative decimal count, all of `digits`.
inline bool parseCount(std::string_view digits, int& count)
{
    const char* end = digits.data() + digits.size();
    auto [stop, ec] = std::from_chars(digits.data(), end, count);
    return !digits.empty() && ec == std::errc() && stop == end && count >= 0;
}

template <typename Status>
class PendingFailures
{
public:
    // `known`: every entry the stand-in's calls consume, each named as its
    // call site names it.
    explicit PendingFailures(std::span<const std::string_view> known)
        : m_known(known)
    {
    }

    // Arms `entry` for a test-control function named `control`, which stops
    // the program when the entry is not one of the known ones.
    void arm(const char* control, const char* entry, Status status, int after)
    {
        std::string_view name = entry ? entry : "";
        if(std::string problem = unknownEntry(name, m_known); !problem.empty())
            badControl(control, problem);
        store(name, status, after);
    }

    // `text` = "entry" or "entry:after" arms that entry, one of the known
    // ones, with `status`. Returns why it cannot; empty when armed.
    std::string armFromText(std::string_view text, Status status)
    {
        auto fields = split(text, ':');
        int  after  = 0;
        if(fields.size() > 2 || fields[0].empty() || (fields.size() == 2 && !parseCount(fields[1], after)))
            return "expected entry[:after]";
        if(std::string problem = unknownEntry(fields[0], m_known); !problem.empty())
            return problem;
        store(fields[0], status, after);
        return {};
    }

    // As armFromText with the value of `variable`; unset or empty arms
    // nothing, and a value that cannot be armed stops the program.
    void armFromEnvironment(const char* variable, Status status)
    {
        const char* value = std::getenv(variable);
        if(!value || !*value)
            return;
        if(std::string problem = armFromText(value, status); !problem.empty())
            badControl(environmentControl(variable, value), problem);
    }

    // True when this call of `entry` is to fail; `status` is then its status
    // and the failure is used up.
    bool consume(const char* entry, Status& status)
    {
        // A call site whose name the list lacks could never be armed: the
        // stand-in itself is wrong.
        if(!isKnown(entry, m_known))
        {
            std::fprintf(stderr, "stand-in entry \"%s\" is missing from its list of known entries\n", entry);
            std::abort();
        }
        auto it = m_failures.find(entry);
        if(it == m_failures.end())
            return false;
        if(it->second.after > 0)
        {
            --it->second.after;
            return false;
        }
        status = it->second.status;
        m_failures.erase(it);
        return true;
    }

    void clear() { m_failures.clear(); }

private:
    struct Pending
    {
        Status status;
        int    after;
    };

    void store(std::string_view entry, Status status, int after)
    {
        m_failures[std::string(entry)] = Pending{status, after < 0 ? 0 : after};
    }

    std::span<const std::string_view>           m_known;
    std::map<std::string, Pending, std::less<>> m_failures;
};

} // namespace standin
