#include "TuningCacheStore.hpp"

#include "zelkovate_type_strings.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>

namespace SorrelLite
{
    // ---------------------------------------------------------------- mode

    TuningModeConfig TuningModeConfig::fromEnvironment(bool isPrivileged)
    {
        TuningModeConfig config;
        const char*      mode = std::getenv("ZELKOVATE_TUNING_MODE");
        if(isPrivileged)
        {
            // An empty value counts as set: the caller asked for something.
            config.suppressedForSecurity
                = mode != nullptr || std::getenv("ZELKOVATE_TUNING_CACHE_PATH") != nullptr;
            return config;
        }
        if(mode != nullptr)
        {
            const std::string_view value(mode);
            if(value == "tune")
                config.mode = TuningMode::Tune;
            else if(value == "cache")
                config.mode = TuningMode::Cache;
        }
        if(const char* path = std::getenv("ZELKOVATE_TUNING_CACHE_PATH"))
            config.cachePath = path;
        return config;
    }

    // ------------------------------------------------------------- records

    ProblemOverride ProblemOverride::legacyKey() const
    {
        ProblemOverride legacy;
        legacy.transA      = transA;
        legacy.transB      = transB;
        legacy.m           = m;
        legacy.n           = n;
        legacy.k           = k;
        legacy.batchSize   = batchSize;
        legacy.inputTypeA  = inputTypeA;
        legacy.inputTypeB  = inputTypeB;
        legacy.outputTypeC = outputTypeC;
        legacy.computeType = computeType;
        return legacy;
    }

    // ------------------------------------------------------- override map

    size_t OverrideMap::size() const
    {
        std::shared_lock lock(m_mutex);
        return m_override.size() + m_legacy.size();
    }

    std::vector<TunedEntry> OverrideMap::find(const ProblemOverride& key) const
    {
        std::vector<TunedEntry> found;
        {
            std::shared_lock lock(m_mutex);
            const auto [first, last] = m_override.equal_range(key);
            for(auto it = first; it != last; ++it)
                found.push_back(it->second);
        }
        // Table order is age; hand out newest first, complete before partial.
        std::reverse(found.begin(), found.end());
        std::stable_partition(
            found.begin(), found.end(), [](const TunedEntry& entry) { return entry.complete; });
        return found;
    }

    std::vector<TunedEntry> OverrideMap::findLegacy(const ProblemOverride& key) const
    {
        const ProblemOverride   legacy = key.legacyKey();
        std::vector<TunedEntry> found;
        std::shared_lock        lock(m_mutex);
        const auto [first, last] = m_legacy.equal_range(legacy);
        for(auto it = first; it != last; ++it)
            found.push_back(it->second);
        return found;
    }

    bool OverrideMap::addTo(Entries& entries, const ProblemOverride& key, const TunedEntry& entry)
    {
        const bool legacy = &entries == &m_legacy;
        const auto equal  = [&](Entries::const_iterator it) {
            return Comparison<ProblemOverride, ProblemOverride>::compare(it->first, key) == 0;
        };
        // One descent to the key's range; the walk finds its end.
        auto it = entries.lower_bound(key);
        for(; it != entries.end() && equal(it); ++it)
        {
            if(!it->second.sameIdentity(entry))
                continue;
            if(legacy)
            {
                // Legacy entries keep the place of their first appearance.
                it->second = entry;
                ++m_generation;
                return false;
            }
            // A partial result never replaces a finished one, nor the reverse.
            if(it->second.complete != entry.complete)
                continue;
            // Move the same node to the end of the key's range, as the newest.
            auto last = std::next(it);
            while(last != entries.end() && equal(last))
                ++last;
            auto node     = entries.extract(it);
            node.mapped() = entry;
            entries.insert(last, std::move(node));
            ++m_generation;
            return false;
        }
        // `it` is the end of the key's range: insert just before it.
        entries.emplace_hint(it, key, entry);
        ++m_generation;
        return true;
    }

    bool OverrideMap::needsRetune(const ProblemOverride&                         key,
                                  const TuningSearch&                            now,
                                  int64_t                                        currentBudgetMs,
                                  const std::function<bool(const TunedEntry&)>& usable) const
    {
        bool any = false;
        for(const TunedEntry& entry : find(key))
        {
            if(usable && !usable(entry))
                continue;
            if(entry.complete)
            {
                if(!entry.search || tuningSearchCovers(*entry.search, now))
                    return false;
            }
            else if(!entry.search || *entry.search == now)
            {
                // The same search again gets further only with more time.
                if(!tuningBudgetIsMoreGenerous(currentBudgetMs, entry.budgetMs))
                    return false;
            }
            any = true;
        }
        return any;
    }

    // ------------------------------------------------------------ the file

    namespace
    {
        // Every column of a version 2 record, in the order written:
        //   X(id, name, kind, value)
        // Key kinds name a field of the key and tell the reader how the cell is
        // checked and read; TypeText names a field of TuningRowTypes; Other
        // gives the writer's expression and is read by hand.
#define SORREL_TUNING_COLUMNS(X)                                                       \
    X(schema_version, "schema_version", Other, static_cast<uint32_t>(kCurrentTuningSchemaVersion)) \
    X(git_version, "git_version", Other, buildStamp)                                  \
    X(transA, "transA", Other, transposeCell(key.transA, key.conjugateA))            \
    X(transB, "transB", Other, transposeCell(key.transB, key.conjugateB))            \
    X(m, "m", KeyU64, m)                                                               \
    X(n, "n", KeyU64, n)                                                               \
    X(k, "k", KeyU64, k)                                                               \
    X(batch_count, "batch_count", KeyU64, batchSize)                                   \
    X(a_type, "a_type", TypeText, a)                                                   \
    X(b_type, "b_type", TypeText, b)                                                   \
    X(c_type, "c_type", TypeText, c)                                                   \
    X(d_type, "d_type", TypeText, d)                                                   \
    X(compute_type, "compute_type", TypeText, compute)                                 \
    X(compute_input_type_a, "compute_input_type_a", KeyI32, computeInputTypeA)         \
    X(compute_input_type_b, "compute_input_type_b", KeyI32, computeInputTypeB)         \
    X(lda, "lda", KeyU64, colStrideA)                                                  \
    X(ldb, "ldb", KeyU64, colStrideB)                                                  \
    X(ldc, "ldc", KeyU64, colStrideC)                                                  \
    X(ldd, "ldd", KeyU64, colStrideD)                                                  \
    X(stride_a, "stride_a", KeyU64, batchStrideA)                                      \
    X(stride_b, "stride_b", KeyU64, batchStrideB)                                      \
    X(stride_c, "stride_c", KeyU64, batchStrideC)                                      \
    X(stride_d, "stride_d", KeyU64, batchStrideD)                                      \
    X(lde, "lde", KeyU64, colStrideE)                                                  \
    X(stride_e, "stride_e", KeyU64, batchStrideE)                                      \
    X(batch_mode, "batch_mode", KeyI32, batchMode)                                     \
    X(epilogue, "epilogue", KeyI32, epilogue)                                          \
    X(gradient, "gradient", KeyFlag, gradient)                                         \
    X(bias_type, "bias_type", KeyI32, biasType)                                        \
    X(bias_stride, "bias_stride", KeyI32, biasStride)                                  \
    X(bias_vector, "bias_vector", KeyFlag, hasBias)                                    \
    X(aux_type, "aux_type", KeyI32, auxType)                                           \
    X(scaleA_format, "scaleA_format", KeyI32, scaleAFormat)                            \
    X(scaleB_format, "scaleB_format", KeyI32, scaleBFormat)                            \
    X(scaleA, "scaleA", KeyFlag, hasScaleA)                                            \
    X(scaleB, "scaleB", KeyFlag, hasScaleB)                                            \
    X(scaleC, "scaleC", KeyFlag, hasScaleC)                                            \
    X(scaleD, "scaleD", KeyFlag, hasScaleD)                                            \
    X(scaleE, "scaleE", KeyFlag, hasScaleE)                                            \
    X(scaleAlphaVec, "scaleAlphaVec", KeyFlag, hasScaleAlphaVec)                       \
    X(amaxD, "amaxD", KeyFlag, hasAmaxD)                                               \
    X(swizzle_a, "swizzle_a", KeyFlag, swizzleA)                                       \
    X(swizzle_b, "swizzle_b", KeyFlag, swizzleB)                                       \
    X(streamk_tile_scheduling, "streamk_tile_scheduling", KeyI32, streamkTileScheduling) \
    X(sm_count_target, "sm_count_target", KeyI32, smCountTarget)                       \
    X(uniform_summation_order, "uniform_summation_order", KeyFlag, uniformSummationOrder) \
    X(tepArchName, "tepArchName", KeyText, archName)                                   \
    X(CUs, "CUs", KeyI32, cuCount)                                                     \
    X(solution_index, "solution_index", Other, entry.solutionIndex)                    \
    X(kernel_name, "kernel_name", Other, entry.kernelName.value_or(std::string()))     \
    X(solution_name, "solution_name", Other, entry.solutionName.value_or(std::string())) \
    X(required_workspace, "required_workspace", Other, entry.requiredWorkspaceBytes)   \
    X(us, "us", Other, entry.winnerTimeUs)                                             \
    X(complete, "complete", Other, static_cast<int32_t>(entry.complete))               \
    X(budget_ms, "budget_ms", Other, entry.budgetMs)                                   \
    X(search_all_kernels, "search_all_kernels", Other, static_cast<int32_t>(search.allKernels)) \
    X(search_max_candidates, "search_max_candidates", Other, search.maxCandidates)     \
    X(search_workspace, "search_workspace", Other, search.workspaceBytes)              \
    X(cold_iters, "cold_iters", Other, search.coldIters)                               \
    X(hot_iters, "hot_iters", Other, search.hotIters)                                  \
    X(flush_icache, "flush_icache", Other, static_cast<int32_t>(search.flushICache))   \
    X(rotating_mb, "rotating_mb", Other, search.rotatingMb)

        enum class Col : uint8_t
        {
#define SORREL_COLUMN_ID(id, name, kind, value) id,
            SORREL_TUNING_COLUMNS(SORREL_COLUMN_ID)
#undef SORREL_COLUMN_ID
        };

        constexpr std::string_view kColumnNames[] = {
#define SORREL_COLUMN_NAME(id, name, kind, value) name,
            SORREL_TUNING_COLUMNS(SORREL_COLUMN_NAME)
#undef SORREL_COLUMN_NAME
        };
        constexpr size_t kColumnCount = std::size(kColumnNames);
        static_assert(kColumnCount == 62, "a version 2 record has 62 columns");
        constexpr int    kNoColumn    = -1;

        // The known column of a header cell, or kNoColumn.
        int columnOf(std::string_view name)
        {
            struct Named
            {
                std::string_view name;
                int              column;
            };
            static const auto sorted = [] {
                std::array<Named, kColumnCount> table{};
                for(size_t i = 0; i < kColumnCount; ++i)
                    table[i] = {kColumnNames[i], static_cast<int>(i)};
                std::sort(table.begin(), table.end(), [](const Named& a, const Named& b) {
                    return a.name < b.name;
                });
                return table;
            }();
            const auto it = std::lower_bound(
                sorted.begin(), sorted.end(), name, [](const Named& a, std::string_view b) {
                    return a.name < b;
                });
            return it != sorted.end() && it->name == name ? it->column : kNoColumn;
        }

        const char* transposeCell(bool transposed, bool conjugated)
        {
            return !transposed ? "N" : (conjugated ? "C" : "T");
        }

        // ------------------------------------------------ text functions

        // The white space that trimming removes: space, tab, line feed,
        // carriage return, form feed, vertical tab.
        constexpr bool isBlank(char c)
        {
            return c == ' ' || (c >= '\t' && c <= '\r');
        }

        std::string_view trimmed(std::string_view text)
        {
            size_t first = 0;
            size_t last  = text.size();
            while(first < last && isBlank(text[first]))
                ++first;
            while(last > first && isBlank(text[last - 1]))
                --last;
            return text.substr(first, last - first);
        }

        // Calls `cell` with each trimmed cell, with the semantics of repeated
        // getline at commas: an empty line has no cell, a final comma adds no
        // empty cell. Stops early when `cell` returns false.
        template <typename F>
        void forEachCell(std::string_view line, F&& cell)
        {
            size_t start = 0;
            for(size_t pos = 0; pos < line.size(); ++pos)
            {
                if(line[pos] != ',')
                    continue;
                if(!cell(trimmed(line.substr(start, pos - start))))
                    return;
                start = pos + 1;
            }
            if(start < line.size())
                cell(trimmed(line.substr(start)));
        }

        // Every cell of every value line is asked this, so most cells are
        // turned away at their first character.
        bool isHeaderCell(std::string_view cell, bool& transA, bool& solutionIndex)
        {
            if(!cell.empty() && (cell.front() == 't' || cell.front() == 's'))
            {
                transA        = transA || cell == "transA";
                solutionIndex = solutionIndex || cell == "solution_index";
            }
            return transA && solutionIndex;
        }

        // Splits a line into `cells`; true when it reads as a header line (it
        // names both transA and solution_index).
        bool splitCsv(std::string_view line, std::vector<std::string_view>& cells)
        {
            bool transA = false, solutionIndex = false;
            cells.clear();
            forEachCell(line, [&](std::string_view cell) {
                cells.push_back(cell);
                isHeaderCell(cell, transA, solutionIndex);
                return true;
            });
            return transA && solutionIndex;
        }

        bool isTransposeCell(std::string_view text)
        {
            return text == "N" || text == "T" || text == "C";
        }

        // ------------------------------------------------- cell readers

        // A base-10 integer as std::stoll reads one: leading white space, an
        // optional sign, at least one digit, within 64 bits signed; `whole`
        // when nothing follows the digits. Written out because stoll is slow
        // and throws, and every record holds some fifty integers.
        struct Integer
        {
            int64_t value = 0;
            bool    read  = false;
            bool    whole = false;
        };

        Integer parseInteger(std::string_view text)
        {
            const char* p   = text.data();
            const char* end = p + text.size();
            while(p < end && isBlank(*p))
                ++p;
            const bool negative = p < end && *p == '-';
            if(p < end && (*p == '-' || *p == '+'))
                ++p;
            const char* digits    = p;
            uint64_t    magnitude = 0;
            for(; p < end && static_cast<unsigned char>(*p - '0') < 10; ++p)
                if(__builtin_mul_overflow(magnitude, 10u, &magnitude)
                   || __builtin_add_overflow(magnitude, static_cast<unsigned>(*p - '0'), &magnitude))
                    return {};
            constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
            if(p == digits || magnitude > limit + (negative ? 1 : 0))
                return {};
            return {negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude),
                    true,
                    p == end};
        }

        // The cells of one record by known column, with each cell's integer
        // reading. A column that appears twice keeps its first cell; unknown
        // columns are not kept.
        struct Cells
        {
            std::array<std::string_view, kColumnCount> text;
            std::array<Integer, kColumnCount>          integers;
            std::bitset<kColumnCount>                  present;

            void set(Col column, std::string_view cell)
            {
                const auto at = static_cast<size_t>(column);
                text[at]      = cell;
                integers[at]  = parseInteger(cell);
                present[at]   = true;
            }
        };

        bool has(const Cells& cells, Col column)
        {
            return cells.present[static_cast<size_t>(column)];
        }

        // The cell when the column is present (also when empty), else the fallback.
        std::string_view str(const Cells& cells, Col column, std::string_view fallback)
        {
            return has(cells, column) ? cells.text[static_cast<size_t>(column)] : fallback;
        }

        // The present, non-empty cell of a column.
        std::optional<std::string_view> filled(const Cells& cells, Col column)
        {
            if(!has(cells, column) || cells.text[static_cast<size_t>(column)].empty())
                return std::nullopt;
            return cells.text[static_cast<size_t>(column)];
        }

        // Strict: the whole non-empty cell is one integer.
        std::optional<int64_t> exactNum(const Cells& cells, Col column)
        {
            if(!filled(cells, column))
                return std::nullopt;
            const Integer& integer = cells.integers[static_cast<size_t>(column)];
            return integer.whole ? std::optional<int64_t>(integer.value) : std::nullopt;
        }

        // Lenient: the leading integer, text after it ignored.
        int64_t num(const Cells& cells, Col column, int64_t fallback)
        {
            if(!filled(cells, column))
                return fallback;
            const Integer& integer = cells.integers[static_cast<size_t>(column)];
            return integer.read ? integer.value : fallback;
        }

        bool isInt32(const Cells& cells, Col column)
        {
            const auto value = exactNum(cells, column);
            return value && *value >= std::numeric_limits<int32_t>::min()
                   && *value <= std::numeric_limits<int32_t>::max();
        }

        bool isNonNegative(const Cells& cells, Col column)
        {
            const auto value = exactNum(cells, column);
            return value && *value >= 0;
        }

        bool isZeroOrOne(const Cells& cells, Col column)
        {
            const auto value = exactNum(cells, column);
            return value && (*value == 0 || *value == 1);
        }

        bool flag(const Cells& cells, Col column, bool fallback)
        {
            const auto cell = filled(cells, column);
            if(!cell)
                return fallback;
            if(*cell == "true" || *cell == "True" || *cell == "TRUE")
                return true;
            if(*cell == "false" || *cell == "False" || *cell == "FALSE")
                return false;
            return num(cells, column, 0) != 0;
        }

        // A double as a classic-locale stream extracts it (a point as decimal
        // mark whatever the process locale, text after the number ignored),
        // the fallback when the extraction fails.
        double real(const Cells& cells, Col column, double fallback)
        {
            const auto cell = filled(cells, column);
            if(!cell)
                return fallback;
            std::string_view text = *cell;
            while(!text.empty() && isBlank(text.front()))
                text.remove_prefix(1);
            // Only a digit or the decimal point starts a number, after at most
            // one sign: no "inf" or "nan", which a stream does not read either.
            const size_t digits = !text.empty() && (text.front() == '+' || text.front() == '-') ? 1 : 0;
            if(text.size() <= digits
               || !(std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
                return fallback;
            if(text.front() == '+')
                text.remove_prefix(1); // from_chars takes a minus sign only
            // from_chars is locale-free and builds no stream; it agrees with
            // the stream on every plain number. It leaves out an exponent
            // mark without digits ("2.5e", "7e-"), which the stream takes in
            // and then fails on, and it reports a value out of range where the
            // stream fails only on overflow: both go to the stream itself.
            double     value  = 0.0;
            const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
            const bool dangling
                = result.ptr != text.data() + text.size() && (*result.ptr == 'e' || *result.ptr == 'E');
            if(result.ec == std::errc() && !dangling)
                return value;
            std::istringstream stream{std::string(*cell)};
            stream.imbue(std::locale::classic());
            return stream >> value ? value : fallback;
        }

        bool isGemmElementType(kelDataType type)
        {
            switch(type)
            {
            case KEL_R_32F:
            case KEL_R_64F:
            case KEL_R_16F:
            case KEL_R_8I:
            case KEL_C_32F:
            case KEL_C_64F:
            case KEL_R_32I:
            case KEL_R_16BF:
            case KEL_R_8F_E4M3:
            case KEL_R_8F_E5M2:
            case KEL_R_6F_E2M3:
            case KEL_R_6F_E3M2:
            case KEL_R_4F_E2M1:
            case KEL_R_8F_E4M3_FNUZ:
            case KEL_R_8F_E5M2_FNUZ: return true;
            default: return false;
            }
        }

        std::optional<quillon::DataType> dataType(const Cells& cells, Col column)
        {
            const auto cell = filled(cells, column);
            if(!cell)
                return std::nullopt;
            const kelDataType type = string_to_kel_datatype(std::string(*cell));
            if(!isGemmElementType(type))
                return std::nullopt;
            return kelDataType_to_sorrel_type(type);
        }

        // --------------------------------------------- acceptance rules

        // The checks of version 1 and 2 rows, generated from the column list.
        constexpr Col kRequiredText[] = {
#define SORREL_IF_TEXT_KeyText(id) Col::id,
#define SORREL_IF_TEXT_TypeText(id) Col::id,
#define SORREL_IF_TEXT_KeyU64(id)
#define SORREL_IF_TEXT_KeyI32(id)
#define SORREL_IF_TEXT_KeyFlag(id)
#define SORREL_IF_TEXT_Other(id)
#define SORREL_IF_TEXT(id, name, kind, value) SORREL_IF_TEXT_##kind(id)
            SORREL_TUNING_COLUMNS(SORREL_IF_TEXT)};

        bool hasRequiredKeyedColumns(const Cells& cells)
        {
            if(!isTransposeCell(str(cells, Col::transA, ""))
               || !isTransposeCell(str(cells, Col::transB, "")))
                return false;
            for(Col column : kRequiredText)
                if(!filled(cells, column))
                    return false;
#define SORREL_CHECK_KeyU64(id) && isNonNegative(cells, Col::id)
#define SORREL_CHECK_KeyI32(id) && isInt32(cells, Col::id)
#define SORREL_CHECK_KeyFlag(id) && isZeroOrOne(cells, Col::id)
#define SORREL_CHECK_KeyText(id)
#define SORREL_CHECK_TypeText(id)
#define SORREL_CHECK_Other(id)
#define SORREL_CHECK(id, name, kind, value) SORREL_CHECK_##kind(id)
            const bool numbers = isNonNegative(cells, Col::required_workspace)
                                 SORREL_TUNING_COLUMNS(SORREL_CHECK);
            if(!numbers || exactNum(cells, Col::batch_count) == 0)
                return false;
            return filled(cells, Col::kernel_name) || filled(cells, Col::solution_name);
        }

        bool hasRequiredSearchColumns(const Cells& cells)
        {
            for(Col column : {Col::budget_ms, Col::search_workspace})
                if(!isNonNegative(cells, column))
                    return false;
            for(Col column :
                {Col::search_max_candidates, Col::cold_iters, Col::hot_iters, Col::rotating_mb})
                if(!isInt32(cells, column) || !isNonNegative(cells, column))
                    return false;
            for(Col column : {Col::complete, Col::search_all_kernels, Col::flush_icache})
                if(!isZeroOrOne(cells, column))
                    return false;
            return true;
        }

        std::optional<std::string> nameOf(const Cells& cells, Col column)
        {
            if(const auto cell = filled(cells, column))
                return std::string(*cell);
            return std::nullopt;
        }

        std::optional<std::pair<ProblemOverride, TunedEntry>> problemFromCells(const Cells& cells)
        {
            auto schema = TuningSchemaVersion::Legacy;
            if(has(cells, Col::schema_version))
            {
                const auto number = exactNum(cells, Col::schema_version);
                if(number == 1)
                    schema = TuningSchemaVersion::V1;
                else if(number == 2)
                    schema = TuningSchemaVersion::V2;
                else
                    return std::nullopt;
                if(!hasRequiredKeyedColumns(cells))
                    return std::nullopt;
                if(schema == TuningSchemaVersion::V2 && !hasRequiredSearchColumns(cells))
                    return std::nullopt;
            }
            const auto index = exactNum(cells, Col::solution_index);
            if(!index || *index < 0 || *index > std::numeric_limits<int32_t>::max())
                return std::nullopt;

            ProblemOverride key;
            // Any cell but "N" means transposed; only "C" adds the conjugate.
            key.transA     = has(cells, Col::transA) && str(cells, Col::transA, "") != "N";
            key.transB     = has(cells, Col::transB) && str(cells, Col::transB, "") != "N";
            key.conjugateA = str(cells, Col::transA, "") == "C";
            key.conjugateB = str(cells, Col::transB, "") == "C";
#define SORREL_READ_KeyU64(field, id) key.field = static_cast<uint64_t>(num(cells, Col::id, 0));
#define SORREL_READ_KeyI32(field, id) key.field = static_cast<int32_t>(num(cells, Col::id, 0));
#define SORREL_READ_KeyFlag(field, id) key.field = flag(cells, Col::id, false);
#define SORREL_READ_KeyText(field, id) key.field = std::string(str(cells, Col::id, ""));
#define SORREL_READ_TypeText(field, id)
#define SORREL_READ_Other(field, id)
#define SORREL_READ(id, name, kind, value) SORREL_READ_##kind(value, id)
            SORREL_TUNING_COLUMNS(SORREL_READ)
            // A record without a batch count describes one problem, not none.
            key.batchSize = static_cast<uint64_t>(num(cells, Col::batch_count, 1));

            const auto a = dataType(cells, Col::a_type);
            const auto b = dataType(cells, Col::b_type);
            const auto c = dataType(cells, Col::c_type);
            if(!a || !b || !c)
                return std::nullopt;
            key.inputTypeA  = *a;
            key.inputTypeB  = *b;
            key.outputTypeC = *c;
            key.outputTypeD = *c;
            if(has(cells, Col::d_type))
            {
                const auto d = dataType(cells, Col::d_type);
                if(!d)
                    return std::nullopt;
                key.outputTypeD = *d;
            }
            const auto compute
                = string_to_pellum_computetype(std::string(str(cells, Col::compute_type, "")));
            if(compute == 0)
                return std::nullopt;
            key.computeType
                = darComputeType_to_sorrel_type(static_cast<brunnick_compute_type>(compute));

            TunedEntry entry;
            entry.solutionIndex          = static_cast<int32_t>(*index);
            entry.kernelName             = nameOf(cells, Col::kernel_name);
            entry.solutionName           = nameOf(cells, Col::solution_name);
            entry.schemaVersion          = schema;
            entry.buildStamp             = std::string(str(cells, Col::git_version, ""));
            entry.requiredWorkspaceBytes = static_cast<uint64_t>(
                std::max<int64_t>(0, num(cells, Col::required_workspace, 0)));
            entry.winnerTimeUs = real(cells, Col::us, 0.0);
            if(schema == TuningSchemaVersion::V2)
            {
                // Every cell below passed the strict checks.
                const auto exact = [&](Col column) { return *exactNum(cells, column); };
                entry.complete   = exact(Col::complete) != 0;
                entry.budgetMs   = exact(Col::budget_ms);
                TuningSearch search;
                search.allKernels     = exact(Col::search_all_kernels) != 0;
                search.maxCandidates  = static_cast<int32_t>(exact(Col::search_max_candidates));
                search.workspaceBytes = static_cast<uint64_t>(exact(Col::search_workspace));
                search.coldIters      = static_cast<int32_t>(exact(Col::cold_iters));
                search.hotIters       = static_cast<int32_t>(exact(Col::hot_iters));
                search.flushICache    = exact(Col::flush_icache) != 0;
                search.rotatingMb     = static_cast<int32_t>(exact(Col::rotating_mb));
                entry.search          = search;
            }
            return std::make_pair(std::move(key), std::move(entry));
        }

        // The column of each cell of a candidate header line; repeated names
        // keep their first place. Kept across records, since the header lines
        // of a file are nearly always the same text.
        struct HeaderLayout
        {
            std::string      text;
            std::vector<int> columns;
            bool             isHeader = false; // names transA and solution_index

            // Takes `line` as the current header; true when it is one.
            bool assign(std::string_view line)
            {
                if(line == text && !text.empty())
                    return isHeader;
                text.assign(line);
                columns.clear();
                std::bitset<kColumnCount> seen;
                forEachCell(text, [&](std::string_view name) {
                    int column = columnOf(name);
                    if(column != kNoColumn && seen.test(static_cast<size_t>(column)))
                        column = kNoColumn;
                    if(column != kNoColumn)
                        seen.set(static_cast<size_t>(column));
                    columns.push_back(column);
                    return true;
                });
                isHeader = seen.test(static_cast<size_t>(Col::transA))
                           && seen.test(static_cast<size_t>(Col::solution_index));
                return isHeader;
            }
        };

        enum class ValueLine
        {
            Record, // paired with the header; its cells are in `cells`
            Header, // a header line itself: the one before was a lone header
            Other,  // not one cell per name of the header
        };

        // What the reader makes of the trimmed line after a header line.
        ValueLine readValueLine(const HeaderLayout&            layout,
                                std::string_view               value,
                                std::vector<std::string_view>& values,
                                Cells&                         cells)
        {
            if(splitCsv(value, values))
                return ValueLine::Header;
            if(values.size() != layout.columns.size())
                return ValueLine::Other;
            cells.present.reset();
            for(size_t i = 0; i < values.size(); ++i)
                if(layout.columns[i] != kNoColumn)
                    cells.set(static_cast<Col>(layout.columns[i]), values[i]);
            return ValueLine::Record;
        }

        // The stamp of a trimmed version line; no value for any other line.
        std::optional<std::string_view> versionStamp(std::string_view line)
        {
            const std::string_view header(kGitVersionHeader);
            const size_t           at = line.find(header);
            if(at == std::string_view::npos)
                return std::nullopt;
            return trimmed(line.substr(at + header.size()));
        }
    }

    std::optional<std::string> tuningVersionLine(const std::string& buildStamp)
    {
        std::string line = std::string(kGitVersionHeader) + " " + buildStamp + "\n";
        // The reader takes the stamp back from the first line only, trimmed.
        const auto read = versionStamp(trimmed(std::string_view(line).substr(0, line.find('\n'))));
        return read && *read == buildStamp ? std::optional<std::string>(std::move(line)) : std::nullopt;
    }

    bool isTuningVersionLine(std::string_view line)
    {
        return trimmed(line).starts_with(kGitVersionHeader);
    }

    bool tuningRowReadsBack(std::string_view row)
    {
        const size_t feed = row.find('\n');
        if(feed == std::string_view::npos)
            return false;
        HeaderLayout layout;
        if(!layout.assign(trimmed(row.substr(0, feed))))
            return false;
        const std::string_view        rest = row.substr(feed + 1);
        std::vector<std::string_view> values;
        Cells                         cells{};
        if(readValueLine(layout, trimmed(rest.substr(0, rest.find('\n'))), values, cells)
           != ValueLine::Record)
            return false;
        auto parsed = problemFromCells(cells);
        if(!parsed)
            return false;
        auto& [key, entry] = *parsed;
        const auto text    = [&](Col column) { return std::string(str(cells, column, "")); };
        const TuningRowTypes types{text(Col::a_type),
                                   text(Col::b_type),
                                   text(Col::c_type),
                                   text(Col::d_type),
                                   text(Col::compute_type)};
        const std::string    stamp = text(Col::git_version);
        if(formatTuningRow(key, types, entry, stamp) == row)
            return true;
        // A time that is no finite number is written as the stream spells
        // it and reads back as none; the rest of the record still counts.
        constexpr double infinity = std::numeric_limits<double>::infinity();
        constexpr double nan      = std::numeric_limits<double>::quiet_NaN();
        for(const double time : {infinity, -infinity, nan, std::copysign(nan, -1.0)})
        {
            entry.winnerTimeUs = time;
            if(formatTuningRow(key, types, entry, stamp) == row)
                return true;
        }
        return false;
    }

    std::string formatTuningRow(const ProblemOverride& key,
                                const TuningRowTypes&  types,
                                const TunedEntry&      entry,
                                const std::string&     buildStamp)
    {
        std::ostringstream names;
        std::ostringstream values;
        values.imbue(std::locale::classic());
        const TuningSearch search = entry.search.value_or(TuningSearch{});

        bool       first  = true;
        const auto column = [&](const char* name, const auto& value) {
            if(!first)
            {
                names << ',';
                values << ',';
            }
            first = false;
            names << name;
            values << value;
        };
#define SORREL_WRITE_KeyU64(value) column(name, key.value);
#define SORREL_WRITE_KeyI32(value) column(name, key.value);
#define SORREL_WRITE_KeyFlag(value) column(name, static_cast<int32_t>(key.value));
#define SORREL_WRITE_KeyText(value) column(name, key.value);
#define SORREL_WRITE_TypeText(value) column(name, types.value);
#define SORREL_WRITE_Other(value) column(name, value);
#define SORREL_WRITE(id, name_, kind, value) \
    {                                        \
        const char* name = name_;            \
        SORREL_WRITE_##kind(value)           \
    }
        SORREL_TUNING_COLUMNS(SORREL_WRITE)
        return "    " + names.str() + "\n" + values.str() + "\n";
    }

    std::optional<std::pair<ProblemOverride, TunedEntry>>
        problemFromEntries(const std::map<std::string, std::string>& row)
    {
        Cells cells{};
        for(const auto& [name, cell] : row)
            if(const int column = columnOf(name); column != kNoColumn)
                cells.set(static_cast<Col>(column), cell);
        return problemFromCells(cells);
    }

    TuningRowsLoaded
        loadTuningRows(std::istream& in, OverrideMap& map, const std::string& currentBuildStamp)
    {
        TuningRowsLoaded              loaded;
        std::string                   fileBuildStamp;
        std::string                   line;
        std::string                   pendingHeader;
        std::string                   valueLine;
        HeaderLayout                  layout;
        std::vector<std::string_view> values;
        Cells                         cells{};

        for(;;)
        {
            if(!pendingHeader.empty())
            {
                line.swap(pendingHeader);
                pendingHeader.clear();
            }
            else if(!std::getline(in, line))
                break;
            const std::string_view header = trimmed(line);
            if(header.empty())
                continue;
            if(fileBuildStamp.empty())
            {
                // A version line with an empty stamp leaves the search open.
                if(const auto stamp = versionStamp(header))
                {
                    fileBuildStamp = *stamp;
                    continue;
                }
            }
            if(!layout.assign(header))
                continue; // a stray or torn line
            if(!std::getline(in, valueLine))
                break; // a header line at the end is dropped
            // A value line that the end of the file cuts short belongs to a
            // record still being appended, or to one an append left torn; its
            // last cell may be incomplete, so it is not read.
            if(in.eof())
                break;
            const std::string_view value = trimmed(valueLine);
            const ValueLine        read  = readValueLine(layout, value, values, cells);
            if(read == ValueLine::Header)
            {
                // The first header was a lone one; pair the second with the
                // line after it.
                pendingHeader.assign(value);
                continue;
            }
            if(read != ValueLine::Record)
                continue;

            auto parsed = problemFromCells(cells);
            if(!parsed)
                continue;
            auto& [key, entry] = *parsed;
            if(entry.buildStamp.empty())
                entry.buildStamp = fileBuildStamp;
            // A row that names no solution is only as good as the build that
            // wrote it: trust it from this very build alone.
            if(!entry.kernelName && !entry.solutionName
               && (currentBuildStamp.empty() || currentBuildStamp != entry.buildStamp))
            {
                ++loaded.skippedUnnamed;
                continue;
            }
            const bool added = entry.schemaVersion == TuningSchemaVersion::Legacy
                                   ? map.addLegacyIfAbsent(key, entry)
                                   : map.addIfAbsent(key, entry);
            if(added)
                ++loaded.accepted;
        }
        loaded.fileBuildStamp = fileBuildStamp;
        loaded.readError      = in.bad();
        return loaded;
    }
}
