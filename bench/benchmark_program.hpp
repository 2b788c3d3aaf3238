// What every benchmark program here shares: Google Benchmark's own command
// line, a display that follows --benchmark_format and --benchmark_color and
// keeps each benchmark's repetitions for the program's own tables, the rule
// those tables print their targets by, and the tables themselves.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench
{
// A table row's target: a bound on one figure and the side of it the figure
// must lie on, shown in the figure's own unit, so that a row is judged
// against the very bound it prints: a share's bound is a share too, shown as
// a percentage, never a percentage compared with a share.
struct Target
{
    enum class Side
    {
        at_most,
        at_least
    };
    enum class Unit
    {
        plain,
        share, // printed as a percentage: 0.02 is "2%"
        ms,
        bytes
    };

    Side        side;
    double      bound;
    Unit        unit  = Unit::plain;
    const char* label = ""; // the figure's name, where a row has more than one target

    // A figure that is no number (a benchmark that did not run) meets none.
    bool met(double figure) const
    {
        return side == Side::at_most ? figure <= bound : figure >= bound;
    }
    // "faults at most 2%"
    std::string text() const
    {
        char number[64];
        if(unit == Unit::bytes)
            std::snprintf(number, sizeof(number), "%.0f bytes", bound);
        else
            std::snprintf(number, sizeof(number), unit == Unit::share ? "%g%%" : unit == Unit::ms ? "%g ms" : "%g",
                          unit == Unit::share ? 100 * bound : bound);
        return std::string(label) + (*label != '\0' ? " " : "") + (side == Side::at_most ? "at most " : "at least ")
               + number;
    }
};

inline Target at_most(double bound, Target::Unit unit = Target::Unit::plain, const char* label = "")
{
    return {Target::Side::at_most, bound, unit, label};
}

inline Target at_least(double bound, Target::Unit unit = Target::Unit::plain, const char* label = "")
{
    return {Target::Side::at_least, bound, unit, label};
}

// The command line, handed to Google Benchmark whole. Google Benchmark
// prefers a benchmark's own MinTime, Repetitions and Iterations to the
// command line, so a program sets those only while defaults() holds.
class Program
{
public:
    // An unknown flag ends the program with the library's message and status 1.
    Program(int* argc, char** argv)
    {
        bool given = false, timing = false;
        flag(*argc, argv, "benchmark_min_time", &given);
        timing = given;
        flag(*argc, argv, "benchmark_repetitions", &given);
        m_defaults = !(timing || given);
        m_format   = flag(*argc, argv, "benchmark_format", &given);
        if(!given)
            m_format = "console";
        bool              colourGiven = false, listGiven = false;
        const std::string colour      = flag(*argc, argv, "benchmark_color", &colourGiven);
        const std::string list        = flag(*argc, argv, "benchmark_list_tests", &listGiven);
        m_listing                     = listGiven && truthy(list);
        // Checked first: the library answers an unknown format with its usage
        // and status 0.
        if(m_format != "console" && m_format != "json" && m_format != "csv")
        {
            std::fprintf(stderr, "error: unknown --benchmark_format '%s' (console, json or csv)\n", m_format.c_str());
            std::exit(1);
        }

        benchmark::Initialize(argc, argv);
        if(benchmark::ReportUnrecognizedArguments(*argc, argv))
            std::exit(1);
        // A document on standard output is left whole: the tables go to the
        // error stream then.
        m_out = m_format == "console" ? stdout : stderr;
        const char* term = std::getenv("TERM");
        m_colour = isatty(fileno(m_out)) && term != nullptr && *term != '\0' && std::string(term) != "dumb"
                   && !falsy(colourGiven ? colour : "auto");
    }

    // No --benchmark_min_time or --benchmark_repetitions (nor their
    // environment variables): the program's own timing settings apply.
    bool defaults() const
    {
        return m_defaults;
    }
    // In milliseconds, with the fastest run as the "min" aggregate; by
    // default five repetitions shown as their aggregates (see Results), each
    // at least `min_time` seconds when one is given.
    benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* b, double min_time = 0) const;
    // Where the program's own lines go: standard output, or the error stream
    // when standard output holds a JSON or CSV document.
    std::FILE* out() const
    {
        return m_out;
    }
    // ANSI colour in the program's own lines: only on a terminal, and not
    // with --benchmark_color=false.
    bool colour() const
    {
        return m_colour;
    }
    // The target and the figure's verdict: "at most 1.15: met", the word
    // green or red in colour.
    std::string verdict(const Target& target, double figure) const
    {
        const bool        met  = target.met(figure);
        const std::string word = met ? "met" : "missed";
        return target.text() + ": " + (m_colour ? (met ? "\033[32m" : "\033[31m") + word + "\033[0m" : word);
    }
    const std::string& format() const
    {
        return m_format;
    }
    // --benchmark_list_tests: the library only prints the names, so the
    // program's own checks and tables are skipped too.
    bool listing() const
    {
        return m_listing;
    }

private:
    // The flag's value: the last --name=value (or a bare --name, "") on the
    // command line, else the environment variable Google Benchmark reads for
    // it (NAME in capitals).
    static std::string flag(int argc, char** argv, const char* name, bool* given)
    {
        const std::string bare = std::string("--") + name, prefix = bare + "=";
        for(int a = argc - 1; a > 0; --a)
        {
            const std::string word = argv[a];
            if(word == bare || word.rfind(prefix, 0) == 0)
            {
                *given = true;
                return word == bare ? "" : word.substr(prefix.size());
            }
        }
        std::string variable = name;
        for(char& c : variable)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        const char* value = std::getenv(variable.c_str());
        *given            = value != nullptr;
        return value ? value : "";
    }

    static bool falsy(std::string value)
    {
        for(char& c : value)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return value.empty() || value == "0" || value == "f" || value == "n" || value == "false" || value == "no"
               || value == "off";
    }

    // Google Benchmark's reading of a boolean flag: a bare flag is true.
    static bool truthy(const std::string& value)
    {
        return value.empty() || !falsy(value);
    }

    bool        m_defaults = true;
    bool        m_colour   = false;
    bool        m_listing  = false;
    std::string m_format;
    std::FILE*  m_out = stdout;
};

// Which of a benchmark's repetitions a table row shows: the one whose key
// figure is the least, the median (of an even count, the lower of the two
// middle ones) or the most.
enum class Pick
{
    least,
    median,
    most
};

// One repetition of a benchmark: its counters.
struct Repetition
{
    std::map<std::string, double> counters;

    // NaN for a counter the benchmark did not set.
    double counter(const std::string& name) const
    {
        const auto it = counters.find(name);
        return it == counters.end() ? NAN : it->second;
    }
};

// The display the command line asks for, keeping every repetition of each
// benchmark for the program's tables. A row that shows several figures of
// one benchmark takes them all from one repetition, so that a ratio printed
// beside them is theirs.
class Results : public benchmark::BenchmarkReporter
{
public:
    // By default a repeated benchmark shows only its aggregates: left out
    // here, not by the library's DisplayAggregatesOnly, which would keep the
    // repetitions from the tables too.
    explicit Results(const Program& program)
        : m_aggregatesOnly(program.defaults())
    {
        if(program.format() == "json")
            m_display = std::make_unique<benchmark::JSONReporter>();
        else if(program.format() == "csv")
        {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            m_display = std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
        }
        else
            m_display = std::make_unique<benchmark::ConsoleReporter>(
                program.colour() ? benchmark::ConsoleReporter::OO_Color : benchmark::ConsoleReporter::OO_None);
    }

    // Runs the benchmarks the command line names (or lists them), reporting
    // here. False when it names none, or its filter is no pattern, after the
    // library's message: a run that measured nothing must not pass.
    bool run()
    {
        const size_t matched = benchmark::RunSpecifiedBenchmarks(this);
        benchmark::Shutdown();
        return matched > 0;
    }

    bool ReportContext(const Context& context) override
    {
        return m_display->ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown;
        for(const Run& r : runs)
        {
            const bool repetition = r.run_type == Run::RT_Iteration;
            if(!(repetition && m_aggregatesOnly && r.repetitions > 1))
                shown.push_back(r);
            if(r.error_occurred || !(repetition || r.aggregate_name == "min"))
                continue;
            const std::string name
                = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            const double seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            // The "min" aggregate is the fastest repetition's time, all that
            // is left with --benchmark_display_aggregates_only; its counters
            // are each another repetition's least.
            const auto [least, added] = m_fastest.emplace(name, seconds);
            if(!added)
                least->second = std::min(least->second, seconds);
            if(!repetition)
                continue;
            Repetition& kept = m_repetitions[name].emplace_back();
            for(const auto& [counter, value] : r.counters)
                kept.counters[counter] = value.value;
        }
        if(!shown.empty())
            m_display->ReportRuns(shown);
    }
    void Finalize() override
    {
        m_display->Finalize();
    }

    // Seconds per iteration of the fastest repetition; NaN for a benchmark
    // that did not run.
    double seconds(const std::string& name) const
    {
        const auto it = m_fastest.find(name);
        return it == m_fastest.end() ? NAN : it->second;
    }
    // The repetition picked by its counter `key`, whole; none for a
    // benchmark that did not run or never set `key`.
    std::optional<Repetition> repetition(const std::string& name, const std::string& key, Pick pick) const
    {
        const auto it = m_repetitions.find(name);
        if(it == m_repetitions.end())
            return std::nullopt;
        std::vector<const Repetition*> keyed;
        for(const Repetition& r : it->second)
            if(!std::isnan(r.counter(key)))
                keyed.push_back(&r);
        if(keyed.empty())
            return std::nullopt;
        // Stable: of equal figures, the earliest repetition.
        std::stable_sort(keyed.begin(), keyed.end(), [&key](const Repetition* a, const Repetition* b) {
            return a->counter(key) < b->counter(key);
        });
        const size_t at = pick == Pick::least ? 0 : pick == Pick::most ? keyed.size() - 1 : (keyed.size() - 1) / 2;
        return *keyed[at];
    }

private:
    const bool                                     m_aggregatesOnly;
    std::unique_ptr<benchmark::BenchmarkReporter>  m_display;
    std::map<std::string, double>                  m_fastest;
    std::map<std::string, std::vector<Repetition>> m_repetitions;
};

// One of a program's tables: rows are gathered first and printed under their
// heading only if there is one, so a filter that ran none of the section's
// benchmarks prints nothing of it.
class Section
{
public:
    explicit Section(std::FILE* out)
        : m_out(out)
    {
    }
    template <typename... Values>
    void row(const char* format, Values... values)
    {
        m_rows += text(format, values...);
    }
    // Prints the heading and the rows gathered since the last print, if any;
    // the program's first table comes after a line saying what its targets
    // are.
    void print(const std::string& heading)
    {
        if(m_rows.empty())
            return;
        if(!s_targetsSaid)
            std::fprintf(m_out, "\nTargets are goals measured on an idle machine, each row saying what it compares "
                                "and, where one run can tell, whether its target was met; where other work shares "
                                "the processors a target can be missed without a fault\n");
        s_targetsSaid = true;
        std::fprintf(m_out, "\n%s%s", heading.c_str(), m_rows.c_str());
        m_rows.clear();
    }

    // printf into a string of whatever length the text needs.
    template <typename... Values>
    static std::string text(const char* format, Values... values)
    {
        std::string line(size_t(std::max(0, std::snprintf(nullptr, 0, format, values...))), '\0');
        std::snprintf(line.data(), line.size() + 1, format, values...);
        return line;
    }

private:
    std::FILE*         m_out;
    std::string        m_rows;
    static inline bool s_targetsSaid = false;
};

// The minimum of the repetitions, for ComputeStatistics("min", fastest): the
// fastest is the one least disturbed by other load.
inline double fastest(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

inline benchmark::internal::Benchmark* Program::repeated(benchmark::internal::Benchmark* b, double min_time) const
{
    b->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
    if(m_defaults)
    {
        if(min_time > 0)
            b->MinTime(min_time);
        b->Repetitions(5);
    }
    return b;
}
} // namespace bench
