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
// The exit status of a program whose control variable is malformed or names
// an entry the stand-in does not have: a status no program under test ends
// with, so a broken test set-up cannot pass for any outcome of the program.
inline constexpr int kBadControlStatus = EX_CONFIG;

// A broken test set-up: stop loudly rather than run the program as if
// nothing had been asked. Nothing else runs, not even exit handlers, so the
// message is the program's only output.
[[noreturn]] inline void badEnvironment(const char* variable, const char* value, std::string_view problem)
{
    std::fprintf(stderr, "%s=\"%s\": %.*s\n", variable, value, int(problem.size()), problem.data());
    std::_Exit(kBadControlStatus);
}

// `entry`, taken from `variable`'s `value`, must be one of `known`: a misspelt
// name would arm nothing, and a test that means to inject a fault would pass
// without one.
inline void requireKnownEntry(const char*                        variable,
                              const char*                        value,
                              std::string_view                   entry,
                              std::span<const std::string_view> known)
{
    if(std::find(known.begin(), known.end(), entry) == known.end())
        badEnvironment(variable, value, "unknown entry \"" + std::string(entry) + "\"");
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

    void arm(const std::string& entry, Status status, int after)
    {
        m_failures[entry] = Pending{status, after < 0 ? 0 : after};
    }

    // `variable` = "entry" or "entry:after" arms that entry, one of the
    // known ones, with `status`; unset or empty arms nothing.
    void armFromEnvironment(const char* variable, Status status)
    {
        const char* value = std::getenv(variable);
        if(!value || !*value)
            return;
        auto fields = split(value, ':');
        int  after  = 0;
        if(fields.size() > 2 || fields[0].empty() || (fields.size() == 2 && !parseCount(fields[1], after)))
            badEnvironment(variable, value, "expected entry[:after]");
        requireKnownEntry(variable, value, fields[0], m_known);
        arm(std::string(fields[0]), status, after);
    }

    // True when this call of `entry` is to fail; `status` is then its status
    // and the failure is used up.
    bool consume(const char* entry, Status& status)
    {
        // A call site whose name the list lacks could never be armed from
        // the environment: the stand-in itself is wrong.
        if(std::find(m_known.begin(), m_known.end(), std::string_view(entry)) == m_known.end())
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
    std::span<const std::string_view>           m_known;
    std::map<std::string, Pending, std::less<>> m_failures;
};

} // namespace standin
