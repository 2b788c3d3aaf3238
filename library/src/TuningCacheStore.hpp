// Tuning cache store: the tuning-mode configuration, the problem key and
// tuned entry records, the in-memory override map with its selection and
// retune rules, and the plain-text cache file's format (row writer, reader).
// Appending to a file is TuningCacheAppend.hpp.
//
// The store never throws or prints for bad data; it reports through return
// values only. Numbers in the file are always in the classic locale.
#pragma once

#include "sorrel_type_map.hpp"

#include <Sorrel/Comparison.hpp>

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace SorrelLite
{
    // ---------------------------------------------------------------- mode

    enum class TuningMode : uint32_t
    {
        Off   = 0, // the cache is neither read nor written
        Cache = 1, // results are read, none are written
        Tune  = 2, // results are read and new ones written
    };

    struct TuningModeConfig
    {
        TuningMode  mode = TuningMode::Off;
        std::string cachePath; // exactly as found in the environment
        // A privileged caller found a tuning variable set and ignored it.
        bool suppressedForSecurity = false;

        // Reads ZELKOVATE_TUNING_MODE and ZELKOVATE_TUNING_CACHE_PATH. Whether
        // the process is privileged is the caller's judgement.
        static TuningModeConfig fromEnvironment(bool isPrivileged);

        bool reads() const
        {
            return mode != TuningMode::Off && !cachePath.empty();
        }
        bool writes() const
        {
            return mode == TuningMode::Tune && !cachePath.empty();
        }
    };

    // ------------------------------------------------------------- records

    // The problem key: the whole description of one GEMM problem.
    class ProblemOverride
    {
    public:
        bool              transA     = false;
        bool              transB     = false;
        bool              conjugateA = false; // meaningful with transA
        bool              conjugateB = false; // meaningful with transB
        uint64_t          m          = 0;
        uint64_t          n          = 0;
        uint64_t          k          = 0;
        uint64_t          batchSize  = 0;
        quillon::DataType inputTypeA = quillon::DataType::None;
        quillon::DataType inputTypeB = quillon::DataType::None;
        quillon::DataType outputTypeC = quillon::DataType::None;
        quillon::DataType outputTypeD = quillon::DataType::None;
        quillon::DataType computeType = quillon::DataType::None;
        int32_t           computeInputTypeA     = 0;
        int32_t           computeInputTypeB     = 0;
        uint64_t          colStrideA            = 0;
        uint64_t          colStrideB            = 0;
        uint64_t          colStrideC            = 0;
        uint64_t          colStrideD            = 0;
        uint64_t          batchStrideA          = 0;
        uint64_t          batchStrideB          = 0;
        uint64_t          batchStrideC          = 0;
        uint64_t          batchStrideD          = 0;
        uint64_t          colStrideE            = 0;
        uint64_t          batchStrideE          = 0;
        int32_t           batchMode             = 0;
        int32_t           epilogue              = 0;
        bool              gradient              = false;
        int32_t           biasType              = 0;
        int32_t           biasStride            = 0;
        bool              hasBias               = false;
        int32_t           auxType               = 0;
        int32_t           scaleAFormat          = 0;
        int32_t           scaleBFormat          = 0;
        bool              hasScaleA             = false;
        bool              hasScaleB             = false;
        bool              hasScaleC             = false;
        bool              hasScaleD             = false;
        bool              hasScaleE             = false;
        bool              hasScaleAlphaVec      = false;
        bool              hasAmaxD              = false;
        bool              swizzleA              = false;
        bool              swizzleB              = false;
        int32_t           streamkTileScheduling = 0;
        int32_t           smCountTarget         = 0;
        bool              uniformSummationOrder = false;
        std::string       archName; // target id such as "kv22:quindle+:vorpel-"
        int32_t           cuCount = 0;

        ProblemOverride() = default;

        // All 48 fields by reference, in declaration order, so that the key
        // order is one lexicographic comparison.
        auto key_tuple() const
        {
            return std::tie(transA, transB, conjugateA, conjugateB, m, n, k, batchSize,
                            inputTypeA, inputTypeB, outputTypeC, outputTypeD, computeType,
                            computeInputTypeA, computeInputTypeB, colStrideA, colStrideB,
                            colStrideC, colStrideD, batchStrideA, batchStrideB, batchStrideC,
                            batchStrideD, colStrideE, batchStrideE, batchMode, epilogue, gradient,
                            biasType, biasStride, hasBias, auxType, scaleAFormat, scaleBFormat,
                            hasScaleA, hasScaleB, hasScaleC, hasScaleD, hasScaleE,
                            hasScaleAlphaVec, hasAmaxD, swizzleA, swizzleB,
                            streamkTileScheduling, smCountTarget, uniformSummationOrder,
                            archName, cuCount);
        }

        // Only the ten fields that historical records carry; every other
        // field keeps its default.
        ProblemOverride legacyKey() const;
    };

    template <>
    struct Comparison<ProblemOverride, ProblemOverride>
    {
        static int compare(const ProblemOverride& lhs, const ProblemOverride& rhs)
        {
            const auto order = lhs.key_tuple() <=> rhs.key_tuple();
            return order < 0 ? -1 : (order > 0 ? 1 : 0);
        }
    };

    // Parameters of one tuning search.
    struct TuningSearch
    {
        bool     allKernels     = true; // every kernel, not a ranked short list
        int32_t  maxCandidates  = 0;
        uint64_t workspaceBytes = 0; // candidates needing more are left out
        int32_t  coldIters      = 0;
        int32_t  hotIters       = 0;
        bool     flushICache    = false;
        int32_t  rotatingMb     = 0;

        bool operator==(const TuningSearch& other) const = default;
    };

    // Whether the finished search `done` already covers what `now` would do.
    constexpr bool tuningSearchCovers(const TuningSearch& done, const TuningSearch& now)
    {
        const bool candidates
            = done.allKernels || (!now.allKernels && done.maxCandidates >= now.maxCandidates);
        return candidates && done.workspaceBytes >= now.workspaceBytes
               && done.coldIters >= now.coldIters && done.hotIters >= now.hotIters
               && (done.flushICache || !now.flushICache) && done.rotatingMb >= now.rotatingMb;
    }

    // Whether a run with budget `nowMs` may get further than one recorded
    // with `thenMs`. 0 is unlimited; a negative record means none was kept.
    constexpr bool tuningBudgetIsMoreGenerous(int64_t nowMs, int64_t thenMs)
    {
        if(thenMs < 0)
            return true;
        if(thenMs == 0)
            return false;
        return nowMs == 0 || nowMs > thenMs;
    }

    enum class TuningSchemaVersion : uint32_t
    {
        Legacy = 0, // historical layout, without a schema column
        V1     = 1,
        V2     = 2,
    };

    inline constexpr TuningSchemaVersion kCurrentTuningSchemaVersion = TuningSchemaVersion::V2;

    // The tuned result filed under a key.
    struct TunedEntry
    {
        int32_t                    solutionIndex = 0;
        std::optional<std::string> kernelName;
        std::optional<std::string> solutionName;
        TuningSchemaVersion        schemaVersion = TuningSchemaVersion::Legacy;
        std::string                buildStamp;
        uint64_t                   requiredWorkspaceBytes = 0;
        double                     winnerTimeUs           = 0.0;
        int32_t                    baselineIndex          = -1; // -1: none
        double                     baselineTimeUs         = 0.0;
        bool                       complete               = true; // false: partial result
        int64_t                    budgetMs = -1; // 0 unlimited, negative none recorded
        std::optional<TuningSearch> search;

        // Same solution: equal index and equal names (absent equals absent).
        bool sameIdentity(const TunedEntry& other) const
        {
            return solutionIndex == other.solutionIndex && kernelName == other.kernelName
                   && solutionName == other.solutionName;
        }
    };

    // The spellings the row writer puts into the five type cells.
    struct TuningRowTypes
    {
        std::string a;
        std::string b;
        std::string c;
        std::string d;
        std::string compute;
    };

    struct TuningRowsLoaded
    {
        uint64_t    accepted       = 0; // records newly stored in the map
        uint64_t    skippedUnnamed = 0; // unnamed legacy records of another build
        std::string fileBuildStamp;     // from the version line, trimmed
        bool        readError = false;  // the stream's bad bit was set
    };

    // ------------------------------------------------------- override map

    class OverrideMap
    {
    public:
        OverrideMap() = default;
        OverrideMap(const OverrideMap&)            = delete;
        OverrideMap& operator=(const OverrideMap&) = delete;

        // Current plus legacy entries.
        size_t size() const;

        // Entries filed under exactly `key`: complete first, newest first
        // within each group.
        std::vector<TunedEntry> find(const ProblemOverride& key) const;

        // Legacy entries filed under the legacy key of `key`, oldest first.
        std::vector<TunedEntry> findLegacy(const ProblemOverride& key) const;

        // Files `entry`, or refreshes the entry of the same identity and
        // completeness. True when a new entry was stored.
        bool addIfAbsent(const ProblemOverride& key, const TunedEntry& entry)
        {
            std::unique_lock lock(m_mutex);
            return addTo(m_override, key, entry);
        }
        // Files under the legacy key of `key`; a refresh keeps its place.
        bool addLegacyIfAbsent(const ProblemOverride& key, const TunedEntry& entry)
        {
            const ProblemOverride legacy = key.legacyKey();
            std::unique_lock      lock(m_mutex);
            return addTo(m_legacy, legacy, entry);
        }

        // Whether a run with search `now` and budget `currentBudgetMs`
        // (0 unlimited) should tune `key` again. `usable`, when set, skips
        // entries it rejects; it runs with no lock held.
        bool needsRetune(const ProblemOverride&                         key,
                         const TuningSearch&                            now,
                         int64_t                                        currentBudgetMs,
                         const std::function<bool(const TunedEntry&)>& usable = {}) const;

        // The change counter: one step per add, read without the lock.
        uint64_t generation() const
        {
            return m_generation.load();
        }

        // Process-wide store of the library; not part of this build.
        static OverrideMap& getMap();
        bool                isLoaded(const std::string& path) const;
        void                markLoaded(const std::string& path);
        std::mutex&         getLock();
        void                resetForTest();

    private:
        struct KeyLess
        {
            bool operator()(const ProblemOverride& lhs, const ProblemOverride& rhs) const
            {
                return Comparison<ProblemOverride, ProblemOverride>::compare(lhs, rhs) < 0;
            }
        };
        using Entries = std::multimap<ProblemOverride, TunedEntry, KeyLess>;

        // Insert-or-refresh; the caller holds m_mutex exclusively.
        bool addTo(Entries& entries, const ProblemOverride& key, const TunedEntry& entry);

        Entries                   m_override;
        Entries                   m_legacy;
        std::set<std::string>     m_loaded;
        std::mutex                m_guard;
        mutable std::shared_timed_mutex m_mutex;
        std::atomic<uint64_t>     m_generation{0};
    };

    // ------------------------------------------------------------ the file

    // First text of the version line of a cache file.
    inline constexpr const char kGitVersionHeader[] = "Git Version:";

    // One record: four spaces and the column names, a line feed, the cells,
    // a line feed. Validates nothing.
    std::string formatTuningRow(const ProblemOverride& key,
                                const TuningRowTypes&  types,
                                const TunedEntry&      entry,
                                const std::string&     buildStamp);

    // The format's own rules for what the appender writes, so that it writes
    // only what the reader takes back.

    // Whether `row` reads back as written: the reader takes it as it takes a
    // record of a file, and formatTuningRow, given what was read, writes `row`
    // again. So every field a cell carries comes back unchanged; a value the
    // reader refuses, text it trims and any layout but the writer's own do
    // not pass.
    bool tuningRowReadsBack(std::string_view row);

    // The version line that starts a file written for `buildStamp`, with its
    // line feed; no value when the reader would not take the same stamp back.
    std::optional<std::string> tuningVersionLine(const std::string& buildStamp);

    // Whether `line`, the whole last line of a file, is a version line as the
    // writer puts one: the version header first, after blanks. A record's
    // line never is.
    bool isTuningVersionLine(std::string_view line);

    // Validates one record (column name to trimmed cell) and rebuilds its
    // key and entry; no value for a record to refuse.
    std::optional<std::pair<ProblemOverride, TunedEntry>>
        problemFromEntries(const std::map<std::string, std::string>& row);

    // Reads a cache file into `map`. Forgiving about the file, strict about
    // each record; never throws for bad input.
    TuningRowsLoaded
        loadTuningRows(std::istream& in, OverrideMap& map, const std::string& currentBuildStamp);
}
