// Unit tests of the tuning cache store: row round trips, rejection rules,
// legacy rows, build stamps, selection and retune outcomes, locale
// independence, appends after an interrupted line, appends beside other
// processes and forks, privileged processes.
//
// The cases change process-wide state (the tuning variables, the global and
// the numeric locale) under guards, so they must not run in parallel within
// one process. Temporary files go to testing::TempDir(), named after the
// process id, which anyone can foresee: point TEST_TMPDIR at a private
// directory.
#include "TuningCacheAppend.hpp"
#include "TuningCacheStore.hpp"
#include "sorrel_type_map.hpp"
#include "zelkovate_type_strings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <locale>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
    using SorrelLite::OverrideMap;
    using SorrelLite::ProblemOverride;
    using SorrelLite::TunedEntry;
    using SorrelLite::TuningSearch;

    const std::string                kStamp = "abc1234";
    const SorrelLite::TuningRowTypes kHalfTypes{"f16_r", "f16_r", "f16_r", "f16_r", "f32_r"};

    // A watchdog's limit in seconds: it fires for a hang only, far beyond what
    // any case takes on a busy machine with the sanitizers on (tens of
    // seconds with eight test programs on two busy cores).
    constexpr unsigned kHangSeconds = 300;

    class TuningStore : public testing::Test
    {
    protected:
        // Both tuning variables are saved before and restored after each
        // case; a case sets or unsets them itself.
        void SetUp() override
        {
            for(const char* name : {"ZELKOVATE_TUNING_MODE", "ZELKOVATE_TUNING_CACHE_PATH"})
            {
                const char* value = std::getenv(name);
                m_savedEnv.emplace_back(name,
                                        value ? std::optional<std::string>(value) : std::nullopt);
            }
        }

        void TearDown() override
        {
            for(const auto& [name, value] : m_savedEnv)
            {
                if(value)
                    setenv(name.c_str(), value->c_str(), 1);
                else
                    unsetenv(name.c_str());
            }
        }

        std::vector<std::pair<std::string, std::optional<std::string>>> m_savedEnv;
    };

    // ------------------------------------------------------------ builders

    ProblemOverride halfKey(size_t m = 1024, size_t n = 512, size_t k = 1024)
    {
        ProblemOverride key;
        key.m           = m;
        key.n           = n;
        key.k           = k;
        key.batchSize   = 1;
        key.inputTypeA  = quillon::DataType::Half;
        key.inputTypeB  = quillon::DataType::Half;
        key.outputTypeC = quillon::DataType::Half;
        key.outputTypeD = quillon::DataType::Half;
        key.computeType = quillon::DataType::Float;
        key.colStrideA  = m;
        key.colStrideB  = k;
        key.colStrideC  = m;
        key.colStrideD  = m;
        key.archName    = "kv22:quindle+:vorpel-";
        key.cuCount     = 256;
        return key;
    }

    constexpr TuningSearch rankedSearch(int32_t maxCandidates)
    {
        TuningSearch search;
        search.allKernels     = false;
        search.maxCandidates  = maxCandidates;
        search.workspaceBytes = 33554432;
        search.coldIters      = 2;
        search.hotIters       = 5;
        search.flushICache    = true;
        search.rotatingMb     = 160;
        return search;
    }

    TunedEntry tunedEntry(int32_t             index,
                          const std::string&  kernel,
                          bool                complete = true,
                          int64_t             budgetMs = 0,
                          const TuningSearch& search   = rankedSearch(16))
    {
        TunedEntry entry;
        entry.solutionIndex = index;
        entry.kernelName    = kernel;
        entry.schemaVersion = SorrelLite::TuningSchemaVersion::V2;
        entry.complete      = complete;
        entry.budgetMs      = budgetMs;
        entry.search        = search;
        entry.winnerTimeUs  = 12.5;
        return entry;
    }

    std::string tunedRow(const ProblemOverride& key, const TunedEntry& entry)
    {
        return SorrelLite::formatTuningRow(key, kHalfTypes, entry, kStamp);
    }

    // A record in the historical layout: no schema, build-stamp or search
    // column, half-precision spellings whatever the key holds.
    std::string legacyRow(const ProblemOverride&            key,
                          int32_t                           index,
                          const std::optional<std::string>& kernel = std::nullopt)
    {
        std::ostringstream names;
        std::ostringstream values;
        values.imbue(std::locale::classic());
        names << "    transA,transB,batch_count,m,n,k,lda,ldb,ldc,ldd,a_type,b_type,c_type,d_type,"
                 "compute_type,solution_index";
        values << (key.transA ? "T" : "N") << ',' << (key.transB ? "T" : "N") << ','
               << key.batchSize << ',' << key.m << ',' << key.n << ',' << key.k << ','
               << key.colStrideA << ',' << key.colStrideB << ',' << key.colStrideC << ','
               << key.colStrideD << ",f16_r,f16_r,f16_r,f16_r,f32_r," << index;
        if(kernel)
        {
            names << ",kernel_name";
            values << ',' << *kernel;
        }
        return names.str() + "\n" + values.str() + "\n";
    }

    std::string fileOf(const std::vector<std::string>& rows, const std::string& stamp = kStamp)
    {
        std::string text = "Git Version: " + stamp + "\n";
        for(const std::string& row : rows)
            text += row;
        return text;
    }

    SorrelLite::TuningRowsLoaded loadInto(OverrideMap& map, const std::string& text)
    {
        std::istringstream in(text, std::ios::in);
        return SorrelLite::loadTuningRows(in, map, kStamp);
    }

    std::vector<int> indexesOf(const std::vector<TunedEntry>& entries)
    {
        std::vector<int> indexes;
        for(const TunedEntry& entry : entries)
            indexes.push_back(entry.solutionIndex);
        return indexes;
    }

    // -------------------------------------------------------- row surgery

    struct RowCells
    {
        std::vector<std::string> names;
        std::vector<std::string> values;
    };

    // Cells taken unchanged; unlike the reader, a final comma gives one
    // more, empty cell, so joinCells undoes this exactly.
    std::vector<std::string> splitCells(const std::string& line)
    {
        std::vector<std::string> cells;
        if(line.empty())
            return cells;
        size_t pos = 0;
        for(;;)
        {
            const size_t comma = line.find(',', pos);
            cells.push_back(line.substr(pos, comma - pos));
            if(comma == std::string::npos)
                return cells;
            pos = comma + 1;
        }
    }

    std::string joinCells(const std::vector<std::string>& cells)
    {
        std::string line;
        for(size_t i = 0; i < cells.size(); ++i)
            line += (i == 0 ? "" : ",") + cells[i];
        return line;
    }

    RowCells cellsOf(const std::string& row)
    {
        const size_t feed      = row.find('\n');
        std::string  nameLine  = row.substr(0, feed);
        std::string  valueLine = feed == std::string::npos ? "" : row.substr(feed + 1);
        valueLine              = valueLine.substr(0, valueLine.find('\n'));
        nameLine.erase(0, nameLine.find_first_not_of(' '));
        return {splitCells(nameLine), splitCells(valueLine)};
    }

    std::string rowOf(const RowCells& cells)
    {
        return "    " + joinCells(cells.names) + "\n" + joinCells(cells.values) + "\n";
    }

    size_t columnIndex(const RowCells& cells, const std::string& column)
    {
        for(size_t i = 0; i < cells.names.size(); ++i)
            if(cells.names[i] == column)
                return i;
        ADD_FAILURE() << "the writer emits no " << column << " column";
        return 0;
    }

    std::string withCell(const std::string& row, const std::string& column, const std::string& value)
    {
        RowCells     cells = cellsOf(row);
        const size_t at    = columnIndex(cells, column);
        if(at >= cells.values.size())
        {
            ADD_FAILURE() << "the record has no cell for the " << column << " column";
            return row;
        }
        cells.values[at] = value;
        return rowOf(cells);
    }

    std::string withoutColumn(const std::string& row, const std::string& column)
    {
        RowCells     cells = cellsOf(row);
        const size_t at    = columnIndex(cells, column);
        if(at >= cells.values.size())
        {
            ADD_FAILURE() << "the record has no cell for the " << column << " column";
            return row;
        }
        cells.names.erase(cells.names.begin() + static_cast<std::ptrdiff_t>(at));
        cells.values.erase(cells.values.begin() + static_cast<std::ptrdiff_t>(at));
        return rowOf(cells);
    }

    std::string cutBefore(const std::string& row, const std::string& column)
    {
        RowCells cells = cellsOf(row);
        cells.values.resize(columnIndex(cells, column));
        return rowOf(cells);
    }

    // A record as the reader's row: each column name with its cell.
    std::map<std::string, std::string> rowMapOf(const std::string& row)
    {
        const RowCells                     cells = cellsOf(row);
        std::map<std::string, std::string> named;
        for(size_t i = 0; i < cells.names.size() && i < cells.values.size(); ++i)
            named.emplace(cells.names[i], cells.values[i]);
        return named;
    }

    std::string tempPath(const std::string& prefix)
    {
        return testing::TempDir() + prefix + std::to_string(getpid()) + ".txt";
    }
}

// ------------------------------------- round trip, locale, names, spellings

TEST_F(TuningStore, WrittenRowReadsBackAsItsKeyAndEntry)
{
    ProblemOverride key       = halfKey(768, 384, 640);
    key.transB                = true;
    key.conjugateB            = true;
    key.batchSize             = 4;
    key.batchStrideA          = 491520;
    key.batchStrideB          = 245760;
    key.batchStrideC          = 294912;
    key.batchStrideD          = 294912;
    key.colStrideE            = 768;
    key.batchStrideE          = 294912;
    key.epilogue              = 8;
    key.hasBias               = true;
    key.biasType              = 2;
    key.hasScaleA             = true;
    key.hasScaleAlphaVec      = true;
    key.swizzleA              = true;
    key.streamkTileScheduling = 1;
    key.smCountTarget         = 80;
    key.uniformSummationOrder = true;

    TunedEntry written
        = tunedEntry(4321, "QX_GEMM_TN_Half_Half_Float_WGT_64x32x64_UR_2", false, 1000, rankedSearch(16));
    written.requiredWorkspaceBytes = 4096;

    OverrideMap map;
    const auto  loaded = loadInto(map, fileOf({tunedRow(key, written)}));
    ASSERT_EQ(loaded.accepted, 1u);
    EXPECT_FALSE(loaded.readError);

    const auto found = map.find(key);
    ASSERT_EQ(found.size(), 1u) << "the row did not read back as the key it was written from";
    const TunedEntry& read = found[0];
    EXPECT_EQ(read.solutionIndex, 4321);
    EXPECT_EQ(read.kernelName, written.kernelName);
    EXPECT_EQ(read.schemaVersion, SorrelLite::kCurrentTuningSchemaVersion);
    EXPECT_EQ(read.buildStamp, kStamp);
    EXPECT_EQ(read.requiredWorkspaceBytes, 4096u);
    EXPECT_DOUBLE_EQ(read.winnerTimeUs, 12.5);
    EXPECT_FALSE(read.complete);
    EXPECT_EQ(read.budgetMs, 1000);
    ASSERT_TRUE(read.search.has_value());
    EXPECT_EQ(*read.search, *written.search);
}

TEST_F(TuningStore, ApplicationLocaleDoesNotChangeWrittenRows)
{
    // Comma decimal mark, full-stop grouping by threes: 1234 as 1.234.
    struct GroupedNumbers : std::numpunct<char>
    {
        char do_decimal_point() const override
        {
            return ',';
        }
        char do_thousands_sep() const override
        {
            return '.';
        }
        std::string do_grouping() const override
        {
            return "\3";
        }
    };
    struct RestoreLocale
    {
        std::locale previous;
        ~RestoreLocale()
        {
            std::locale::global(previous);
        }
    } restore;

    const ProblemOverride key   = halfKey();
    const TunedEntry      entry = tunedEntry(1234, "kernel");
    std::locale::global(std::locale::classic());
    const std::string expected = tunedRow(key, entry);
    std::locale::global(std::locale(std::locale::classic(), new GroupedNumbers));
    const std::string row = tunedRow(key, entry);
    EXPECT_EQ(row, expected);

    OverrideMap map;
    ASSERT_EQ(loadInto(map, fileOf({row})).accepted, 1u);
    const auto found = map.find(key);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].solutionIndex, entry.solutionIndex);
    EXPECT_DOUBLE_EQ(found[0].winnerTimeUs, entry.winnerTimeUs);
}

TEST_F(TuningStore, NumericLocaleDoesNotChangeReadTiming)
{
    struct RestoreNumericLocale
    {
        std::string previous = std::setlocale(LC_NUMERIC, nullptr);
        ~RestoreNumericLocale()
        {
            std::setlocale(LC_NUMERIC, previous.c_str());
        }
    } restore;

    bool selected = false;
    for(const char* name : {"en_DK.utf8", "de_DE.UTF-8", "German_Germany.1252"})
    {
        if(std::setlocale(LC_NUMERIC, name) != nullptr && std::localeconv()->decimal_point[0] == ',')
        {
            selected = true;
            break;
        }
    }
    if(!selected)
        GTEST_SKIP() << "No comma-decimal numeric locale is installed";

    OverrideMap       map;
    const std::string row = tunedRow(halfKey(), tunedEntry(7, "kernel"));
    ASSERT_EQ(loadInto(map, fileOf({row})).accepted, 1u);
    const auto found = map.find(halfKey());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_DOUBLE_EQ(found[0].winnerTimeUs, 12.5);
}

TEST_F(TuningStore, WrittenRowKeepsBothNames)
{
    TunedEntry solutionOnly   = tunedEntry(7, "");
    solutionOnly.kernelName   = std::nullopt;
    solutionOnly.solutionName = "QX_GEMM_TN_Half_Half_Float_WGT_64x32x64_UR_2_SN";
    TunedEntry both           = tunedEntry(9, "QX_GEMM_TN_Half_Half_Float_WGT_64x32x64_UR_2");
    both.solutionName         = "QX_GEMM_TN_Half_Half_Float_WGT_64x32x64_UR_2_SN";

    for(const TunedEntry& written : {solutionOnly, both})
    {
        SCOPED_TRACE(written.kernelName ? "both names" : "solution name only");
        OverrideMap map;
        ASSERT_EQ(loadInto(map, fileOf({tunedRow(halfKey(), written)})).accepted, 1u);
        const auto found = map.find(halfKey());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].kernelName, written.kernelName);
        EXPECT_EQ(found[0].solutionName, written.solutionName);
        EXPECT_TRUE(found[0].sameIdentity(written));
    }
}

TEST_F(TuningStore, FnuzSpellingsReadBackAsFnuzTypes)
{
    ProblemOverride key = halfKey();
    key.inputTypeA      = quillon::DataType::Float8_fnuz;
    key.inputTypeB      = quillon::DataType::BFloat8_fnuz;
    const SorrelLite::TuningRowTypes fnuz{"f8_fnuz_r", "bf8_fnuz_r", "f16_r", "f16_r", "f32_r"};
    const SorrelLite::TuningRowTypes ocp{"f8_r", "bf8_r", "f16_r", "f16_r", "f32_r"};

    OverrideMap fnuzMap;
    loadInto(fnuzMap, fileOf({SorrelLite::formatTuningRow(key, fnuz, tunedEntry(7, "kernel"), kStamp)}));
    EXPECT_EQ(fnuzMap.find(key).size(), 1u);

    OverrideMap ocpMap;
    loadInto(ocpMap, fileOf({SorrelLite::formatTuningRow(key, ocp, tunedEntry(7, "kernel"), kStamp)}));
    EXPECT_TRUE(ocpMap.find(key).empty()) << "an OCP spelling served an FNUZ problem";
}

// ---------------------------------------------------------- row rejection

TEST_F(TuningStore, RowFromANewerSchemaIsIgnored)
{
    OverrideMap       map;
    const std::string row = withCell(tunedRow(halfKey(), tunedEntry(7, "kernel")), "schema_version", "99");
    EXPECT_EQ(loadInto(map, fileOf({row})).accepted, 0u);
    EXPECT_EQ(map.size(), 0u);
}

TEST_F(TuningStore, DatatypeThatIsNotAGemmTypeIsRejected)
{
    OverrideMap       map;
    const std::string row = withCell(tunedRow(halfKey(), tunedEntry(7, "kernel")), "a_type", "e8_r");
    EXPECT_EQ(loadInto(map, fileOf({row})).accepted, 0u);
}

TEST_F(TuningStore, BlankKeyCellIsRejected)
{
    OverrideMap       map;
    const std::string row = withCell(tunedRow(halfKey(), tunedEntry(7, "kernel")), "stride_a", "");
    EXPECT_EQ(loadInto(map, fileOf({row})).accepted, 0u);
}

TEST_F(TuningStore, NumberWithTrailingTextIsRejected)
{
    OverrideMap       map;
    const std::string row = withCell(tunedRow(halfKey(), tunedEntry(7, "kernel")), "m", "1024junk");
    EXPECT_EQ(loadInto(map, fileOf({row})).accepted, 0u);
}

TEST_F(TuningStore, RowWithoutAKeyColumnIsRejected)
{
    for(const char* column : {"lda", "stride_e", "epilogue", "tepArchName", "CUs"})
    {
        SCOPED_TRACE(std::string("row without ") + column);
        OverrideMap       map;
        const std::string row = withoutColumn(tunedRow(halfKey(), tunedEntry(7, "kernel")), column);
        EXPECT_EQ(loadInto(map, fileOf({row})).accepted, 0u);
    }
}

TEST_F(TuningStore, RowWithoutItsCompletionColumnIsRejected)
{
    OverrideMap       map;
    const std::string row = withoutColumn(tunedRow(halfKey(), tunedEntry(7, "kernel")), "complete");
    EXPECT_EQ(loadInto(map, fileOf({row})).accepted, 0u);
}

TEST_F(TuningStore, RowCutShortIsRejected)
{
    const std::string row
        = tunedRow(halfKey(), tunedEntry(7, "kernel", false, 1000, rankedSearch(16)));
    for(const char* column :
        {"kernel_name", "required_workspace", "complete", "budget_ms", "rotating_mb"})
    {
        SCOPED_TRACE(std::string("value row cut before ") + column);
        OverrideMap map;
        EXPECT_EQ(loadInto(map, fileOf({cutBefore(row, column)})).accepted, 0u);
    }
}

TEST_F(TuningStore, LegacyRowCutShortIsRejected)
{
    const std::string whole     = legacyRow(halfKey(), 7, "kernel");
    const std::string cut       = cutBefore(whole, "kernel_name");
    std::string       withComma = cut;
    withComma.insert(withComma.size() - 1, ",");
    for(const std::string& row : {cut, withComma})
    {
        SCOPED_TRACE(row);
        OverrideMap map;
        EXPECT_EQ(loadInto(map, fileOf({row})).accepted, 0u);
        EXPECT_TRUE(map.findLegacy(halfKey()).empty());
    }
}

TEST_F(TuningStore, OrphanHeaderDoesNotHideTheNextRow)
{
    const std::string torn   = tunedRow(halfKey(), tunedEntry(7, "kernel"));
    const std::string whole  = tunedRow(halfKey(), tunedEntry(9, "other"));
    const std::string orphan = torn.substr(0, torn.find('\n') + 1);
    OverrideMap       map;
    EXPECT_EQ(loadInto(map, fileOf({orphan, whole})).accepted, 1u);
    EXPECT_EQ(indexesOf(map.find(halfKey())), std::vector<int>{9});
}

// ----------------------------- key columns, build stamps, solution indexes

TEST_F(TuningStore, RowDifferingInAKeyColumnServesOnlyItsOwnProblem)
{
    const ProblemOverride problem = halfKey();
    const std::string     row     = tunedRow(problem, tunedEntry(7, "kernel"));

    struct Change
    {
        const char*     column;
        const char*     value;
        ProblemOverride described;
    };
    std::vector<Change> changes;
    changes.push_back({"lde", "12345", problem});
    changes.back().described.colStrideE = 12345;
    changes.push_back({"stride_e", "12345", problem});
    changes.back().described.batchStrideE = 12345;
    changes.push_back({"uniform_summation_order", "1", problem});
    changes.back().described.uniformSummationOrder = true;
    changes.push_back({"tepArchName", "kv21:quindle+:vorpel-", problem});
    changes.back().described.archName = "kv21:quindle+:vorpel-";
    changes.push_back({"transA", "C", problem});
    changes.back().described.transA     = true;
    changes.back().described.conjugateA = true;

    for(const Change& change : changes)
    {
        SCOPED_TRACE(std::string(change.column) + "=" + change.value);
        OverrideMap map;
        EXPECT_EQ(loadInto(map, fileOf({withCell(row, change.column, change.value)})).accepted, 1u)
            << "the row was rejected rather than keyed on the column";
        EXPECT_TRUE(map.find(problem).empty());
        EXPECT_EQ(map.find(change.described).size(), 1u);
    }

    ProblemOverride transposed = problem;
    transposed.transA          = true;
    OverrideMap map;
    loadInto(map, fileOf({withCell(row, "transA", "C")}));
    EXPECT_TRUE(map.find(transposed).empty()) << "a conjugate-transpose row served a transpose";
}

TEST_F(TuningStore, UnnamedRowNeedsTheBuildThatWroteIt)
{
    const ProblemOverride key     = halfKey();
    const std::string     unnamed = withCell(tunedRow(key, tunedEntry(7, "kernel")), "kernel_name", "");

    OverrideMap sameBuild;
    EXPECT_EQ(loadInto(sameBuild, fileOf({legacyRow(key, 7)}, kStamp)).accepted, 1u);
    OverrideMap otherBuild;
    EXPECT_EQ(loadInto(otherBuild, fileOf({legacyRow(key, 7)}, "0000000")).accepted, 0u);
    OverrideMap named;
    EXPECT_EQ(loadInto(named, fileOf({legacyRow(key, 7, "kernel")}, "0000000")).accepted, 1u)
        << "a named row from another build is validated by its name, not the build";
    OverrideMap current;
    EXPECT_EQ(loadInto(current, fileOf({unnamed})).accepted, 0u)
        << "a current-schema row must carry a name";
}

TEST_F(TuningStore, BuildWithoutAStampTrustsNoUnnamedRow)
{
    const std::string row = legacyRow(halfKey(), 7);
    for(const std::string& text : {row, "Git Version:\n" + row, "Git Version: \n" + row})
    {
        SCOPED_TRACE(text);
        OverrideMap        map;
        std::istringstream in(text);
        const auto         loaded = SorrelLite::loadTuningRows(in, map, "");
        EXPECT_EQ(loaded.accepted, 0u);
        EXPECT_EQ(loaded.skippedUnnamed, 1u);
    }

    OverrideMap        named;
    std::istringstream in(legacyRow(halfKey(), 7, "kernel"));
    EXPECT_EQ(SorrelLite::loadTuningRows(in, named, "").accepted, 1u)
        << "a named row does not depend on the build stamp";
}

TEST_F(TuningStore, VersionLineIsReadTrimmed)
{
    const std::string text = "Git Version:   " + kStamp + "  \n" + legacyRow(halfKey(), 7);
    OverrideMap       map;
    const auto        loaded = loadInto(map, text);
    EXPECT_EQ(loaded.fileBuildStamp, kStamp);
    EXPECT_EQ(loaded.accepted, 1u);
}

TEST_F(TuningStore, SolutionIndexZeroIsAccepted)
{
    const ProblemOverride key = halfKey();
    OverrideMap           zero;
    EXPECT_EQ(loadInto(zero, fileOf({legacyRow(key, 0, "kernel")})).accepted, 1u);
    EXPECT_EQ(indexesOf(zero.findLegacy(key)), std::vector<int>{0});
    OverrideMap negative;
    EXPECT_EQ(loadInto(negative, fileOf({legacyRow(key, -1, "kernel")})).accepted, 0u);
}

// ------------------------- legacy rows, refresh, version one, selection order

TEST_F(TuningStore, LegacyRowMatchesOnTheHistoricalFields)
{
    const ProblemOverride key = halfKey();
    OverrideMap           map;
    ASSERT_EQ(loadInto(map, fileOf({legacyRow(key, 7, "kernel")})).accepted, 1u);
    EXPECT_TRUE(map.find(key).empty()) << "a legacy row was filed under the full key";

    ProblemOverride unrecorded = key;
    unrecorded.colStrideA      = 4096;
    unrecorded.epilogue        = 8;
    unrecorded.archName        = "kv21";
    EXPECT_EQ(indexesOf(map.findLegacy(unrecorded)), std::vector<int>{7});

    // Each historical field changed alone: another problem, no match.
    struct Change
    {
        const char*     field;
        ProblemOverride key;
    };
    std::vector<Change> changes;
    const auto          change = [&](const char* field) -> ProblemOverride& {
        changes.push_back({field, key});
        return changes.back().key;
    };
    change("transA").transA           = true;
    change("transB").transB           = true;
    change("m").m                     = 2048;
    change("n").n                     = 2048;
    change("k").k                     = 2048;
    change("batchSize").batchSize     = 2;
    change("inputTypeA").inputTypeA   = quillon::DataType::Float;
    change("inputTypeB").inputTypeB   = quillon::DataType::Float;
    change("outputTypeC").outputTypeC = quillon::DataType::Float;
    change("computeType").computeType = quillon::DataType::Double;
    for(const Change& changed : changes)
    {
        SCOPED_TRACE(std::string("other ") + changed.field);
        EXPECT_TRUE(map.findLegacy(changed.key).empty());
    }
}

TEST_F(TuningStore, LegacyRowsKeepFileOrder)
{
    const ProblemOverride key = halfKey();
    OverrideMap           map;
    loadInto(map, fileOf({legacyRow(key, 1, "first"), legacyRow(key, 2, "second")}));
    EXPECT_EQ(indexesOf(map.findLegacy(key)), (std::vector<int>{1, 2}));
}

TEST_F(TuningStore, RepeatedRowRefreshesAndRenamedRowIsKept)
{
    const ProblemOverride key       = halfKey();
    const TunedEntry      first     = tunedEntry(7, "kernel");
    TunedEntry            refreshed = first;
    refreshed.requiredWorkspaceBytes = 8192;

    OverrideMap map;
    EXPECT_EQ(loadInto(map, fileOf({tunedRow(key, first), tunedRow(key, refreshed)})).accepted, 1u);
    ASSERT_EQ(map.find(key).size(), 1u);
    EXPECT_EQ(map.find(key)[0].requiredWorkspaceBytes, 8192u);

    OverrideMap renamed;
    EXPECT_EQ(loadInto(renamed,
                       fileOf({tunedRow(key, tunedEntry(7, "NotARealKernelName")),
                               tunedRow(key, tunedEntry(7, "kernel"))}))
                  .accepted,
              2u);
    const auto found = renamed.find(key);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].kernelName, "kernel");
}

TEST_F(TuningStore, VersionOneRowsReadAsFinishedSearches)
{
    const ProblemOverride key = halfKey();
    std::string row = withCell(tunedRow(key, tunedEntry(7, "kernel")), "schema_version", "1");
    for(const char* column : {"complete",
                              "budget_ms",
                              "search_all_kernels",
                              "search_max_candidates",
                              "search_workspace",
                              "cold_iters",
                              "hot_iters",
                              "flush_icache",
                              "rotating_mb"})
        row = withoutColumn(row, column);

    OverrideMap map;
    ASSERT_EQ(loadInto(map, fileOf({row})).accepted, 1u);
    const auto found = map.find(key);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].schemaVersion, SorrelLite::TuningSchemaVersion::V1);
    EXPECT_TRUE(found[0].complete);
    EXPECT_FALSE(found[0].search.has_value());
    EXPECT_FALSE(map.needsRetune(key, rankedSearch(16), 0));
}

namespace
{
    // Two rows of one key loaded in file order, and the order find must give.
    struct SelectionCase
    {
        TunedEntry       first;
        TunedEntry       second;
        std::vector<int> expected;
    };

    void expectSelection(const std::vector<SelectionCase>& cases)
    {
        const ProblemOverride key = halfKey();
        for(const SelectionCase& selection : cases)
        {
            OverrideMap map;
            loadInto(map, fileOf({tunedRow(key, selection.first), tunedRow(key, selection.second)}));
            EXPECT_EQ(indexesOf(map.find(key)), selection.expected);
        }
    }
}

TEST_F(TuningStore, CompleteRowWinsOverPartialRows)
{
    expectSelection({
        {tunedEntry(1, "partial", false, 1000), tunedEntry(2, "finished"), {2, 1}},
        {tunedEntry(1, "finished"), tunedEntry(2, "partial", false, 1000), {1, 2}},
    });
}

TEST_F(TuningStore, NewestRowWinsWithinEachGroup)
{
    expectSelection({
        {tunedEntry(1, "older", false, 60000), tunedEntry(2, "newer", false, 1000), {2, 1}},
        {tunedEntry(1, "older"), tunedEntry(2, "newer"), {2, 1}},
    });
}

// ------------------------------------------------------------- retuning

TEST_F(TuningStore, PartialRowIsRetunedOnlyWhenThisRunCanGetFurther)
{
    const ProblemOverride key    = halfKey();
    const TuningSearch    search = rankedSearch(16);
    OverrideMap           map;
    loadInto(map, fileOf({tunedRow(key, tunedEntry(7, "kernel", false, 1000, search))}));
    EXPECT_FALSE(map.needsRetune(key, search, 1000));
    EXPECT_FALSE(map.needsRetune(key, search, 500));
    EXPECT_TRUE(map.needsRetune(key, search, 2000));
    EXPECT_TRUE(map.needsRetune(key, search, 0)) << "an unlimited run can finish any search";
    EXPECT_TRUE(map.needsRetune(key, rankedSearch(32), 1000));
}

TEST_F(TuningStore, PartialRowBesideCompleteRowDoesNotRetune)
{
    const ProblemOverride key    = halfKey();
    const TuningSearch    search = rankedSearch(16);
    OverrideMap           map;
    loadInto(map,
             fileOf({tunedRow(key, tunedEntry(1, "partial", false, 1000, search)),
                     tunedRow(key, tunedEntry(2, "finished", true, 0, search))}));
    EXPECT_FALSE(map.needsRetune(key, search, 1000));
}

TEST_F(TuningStore, FinishedSearchIsWidenedButNotRepeated)
{
    const ProblemOverride key = halfKey();
    OverrideMap           narrow;
    loadInto(narrow, fileOf({tunedRow(key, tunedEntry(7, "kernel", true, 0, rankedSearch(2)))}));
    EXPECT_TRUE(narrow.needsRetune(key, rankedSearch(16), 0));
    EXPECT_FALSE(narrow.needsRetune(key, rankedSearch(2), 0));

    OverrideMap wide;
    loadInto(wide, fileOf({tunedRow(key, tunedEntry(7, "kernel", true, 0, rankedSearch(16)))}));
    EXPECT_FALSE(wide.needsRetune(key, rankedSearch(2), 0));

    TuningSearch everyKernel = rankedSearch(0);
    everyKernel.allKernels   = true;
    EXPECT_TRUE(wide.needsRetune(key, everyKernel, 0));

    TuningSearch moreWorkspace   = rankedSearch(16);
    moreWorkspace.workspaceBytes = 268435456;
    EXPECT_TRUE(wide.needsRetune(key, moreWorkspace, 0))
        << "a result filtered by a smaller workspace was treated as final";
}

TEST_F(TuningStore, RowsWithoutARecordedSearchAreFinal)
{
    const ProblemOverride key = halfKey();
    OverrideMap           unrecorded;
    TunedEntry            entry = tunedEntry(7, "kernel");
    entry.search                = std::nullopt;
    unrecorded.addIfAbsent(key, entry);
    EXPECT_FALSE(unrecorded.needsRetune(key, rankedSearch(16), 0));

    OverrideMap legacy;
    loadInto(legacy, fileOf({legacyRow(key, 7, "kernel")}));
    EXPECT_FALSE(legacy.needsRetune(key, rankedSearch(16), 0));
}

TEST_F(TuningStore, BudgetComparison)
{
    using SorrelLite::tuningBudgetIsMoreGenerous;
    // (this run, recorded): unlimited or larger beats a positive record;
    // nothing beats an unlimited record; no record is always beaten.
    static_assert(tuningBudgetIsMoreGenerous(0, 1000));
    static_assert(tuningBudgetIsMoreGenerous(2000, 1000));
    static_assert(!tuningBudgetIsMoreGenerous(1000, 1000));
    static_assert(!tuningBudgetIsMoreGenerous(500, 1000));
    static_assert(!tuningBudgetIsMoreGenerous(-5, 1000));
    static_assert(!tuningBudgetIsMoreGenerous(0, 0));
    static_assert(!tuningBudgetIsMoreGenerous(2000, 0));
    static_assert(tuningBudgetIsMoreGenerous(1000, -1));
    static_assert(tuningBudgetIsMoreGenerous(0, -1));
}

TEST_F(TuningStore, SearchCoverage)
{
    using SorrelLite::tuningSearchCovers;
    constexpr TuningSearch everyKernel = [] {
        TuningSearch search = rankedSearch(0);
        search.allKernels   = true;
        return search;
    }();
    // `less` lowers one limit of a search by one step; the five objects
    // below pick the limit.
    constexpr auto less = [](TuningSearch search, auto lower) {
        lower(search);
        return search;
    };
    constexpr auto workspace = [](TuningSearch& s) { s.workspaceBytes /= 8; };
    constexpr auto cold      = [](TuningSearch& s) { --s.coldIters; };
    constexpr auto hot       = [](TuningSearch& s) { --s.hotIters; };
    constexpr auto flush     = [](TuningSearch& s) { s.flushICache = false; };
    constexpr auto rotating  = [](TuningSearch& s) { s.rotatingMb /= 2; };

    // Every search covers itself; candidates count only when ranked.
    static_assert(tuningSearchCovers(everyKernel, everyKernel));
    static_assert(tuningSearchCovers(everyKernel, rankedSearch(1 << 20)));
    static_assert(tuningSearchCovers(rankedSearch(16), rankedSearch(16)));
    static_assert(tuningSearchCovers(rankedSearch(16), rankedSearch(2)));
    static_assert(!tuningSearchCovers(rankedSearch(16), rankedSearch(32)));
    static_assert(!tuningSearchCovers(rankedSearch(1 << 20), everyKernel));
    // Each other limit: the wider search covers the narrower, not the reverse.
    static_assert(tuningSearchCovers(everyKernel, less(everyKernel, workspace)));
    static_assert(!tuningSearchCovers(less(everyKernel, workspace), everyKernel));
    static_assert(tuningSearchCovers(rankedSearch(16), less(rankedSearch(16), cold)));
    static_assert(!tuningSearchCovers(less(rankedSearch(16), cold), rankedSearch(16)));
    static_assert(tuningSearchCovers(rankedSearch(16), less(rankedSearch(16), hot)));
    static_assert(!tuningSearchCovers(less(rankedSearch(16), hot), rankedSearch(16)));
    static_assert(tuningSearchCovers(rankedSearch(16), less(rankedSearch(16), flush)));
    static_assert(!tuningSearchCovers(less(rankedSearch(16), flush), rankedSearch(16)));
    static_assert(tuningSearchCovers(everyKernel, less(everyKernel, rotating)));
    static_assert(!tuningSearchCovers(less(everyKernel, rotating), everyKernel));
    // Searching every kernel does not make up for a smaller workspace.
    static_assert(!tuningSearchCovers(less(everyKernel, workspace), rankedSearch(2)));
}

// ---------------------------------------------- append after a torn line

TEST_F(TuningStore, AppendAfterInterruptedLineKeepsTheNewRow)
{
    const std::string     path  = tempPath("zelkovate_tuning_torn_");
    const ProblemOverride key   = halfKey();
    const std::string     row   = tunedRow(key, tunedEntry(7, "old"));
    const size_t          value = row.find('\n') + 1;

    for(const size_t cut : {row.find("kernel_name"), row.find("f16_r", value)})
    {
        SCOPED_TRACE(cut);
        {
            std::ofstream out(path, std::ios::out | std::ios::trunc);
            out << fileOf({row.substr(0, cut)});
        }
        ASSERT_TRUE(SorrelLite::appendTuningRow(path, tunedRow(key, tunedEntry(9, "new")), kStamp));
        OverrideMap map;
        {
            std::ifstream in(path, std::ios::in);
            EXPECT_EQ(SorrelLite::loadTuningRows(in, map, kStamp).accepted, 1u);
        }
        std::remove(path.c_str());
        EXPECT_EQ(indexesOf(map.find(key)), std::vector<int>{9});
    }
}

// ------------------------------------------------------------ environment

TEST_F(TuningStore, PrivilegedProcessIgnoresTheTuningEnvironment)
{
    setenv("ZELKOVATE_TUNING_MODE", "tune", 1);
    setenv("ZELKOVATE_TUNING_CACHE_PATH", "tuning.txt", 1);

    const auto ordinary = SorrelLite::TuningModeConfig::fromEnvironment(false);
    EXPECT_EQ(ordinary.mode, SorrelLite::TuningMode::Tune);
    EXPECT_EQ(ordinary.cachePath, "tuning.txt");
    EXPECT_TRUE(ordinary.writes());
    EXPECT_FALSE(ordinary.suppressedForSecurity);

    const auto privileged = SorrelLite::TuningModeConfig::fromEnvironment(true);
    EXPECT_EQ(privileged.mode, SorrelLite::TuningMode::Off);
    EXPECT_TRUE(privileged.cachePath.empty());
    EXPECT_FALSE(privileged.reads());
    EXPECT_TRUE(privileged.suppressedForSecurity);
}

TEST_F(TuningStore, ModeNeedsAKnownValueAndAPath)
{
    setenv("ZELKOVATE_TUNING_MODE", "online", 1);
    setenv("ZELKOVATE_TUNING_CACHE_PATH", "tuning.txt", 1);
    EXPECT_EQ(SorrelLite::TuningModeConfig::fromEnvironment(false).mode, SorrelLite::TuningMode::Off);

    setenv("ZELKOVATE_TUNING_MODE", "cache", 1);
    const auto cache = SorrelLite::TuningModeConfig::fromEnvironment(false);
    EXPECT_TRUE(cache.reads());
    EXPECT_FALSE(cache.writes());

    setenv("ZELKOVATE_TUNING_MODE", "tune", 1);
    unsetenv("ZELKOVATE_TUNING_CACHE_PATH");
    const auto noPath = SorrelLite::TuningModeConfig::fromEnvironment(false);
    EXPECT_EQ(noPath.mode, SorrelLite::TuningMode::Tune);
    EXPECT_FALSE(noPath.reads());
    EXPECT_FALSE(noPath.writes());
    EXPECT_FALSE(noPath.suppressedForSecurity);
}

// -------------------------------- live entries, refresh, generation, file

TEST_F(TuningStore, LiveEntriesChooseAsTheReloadedFileDoes)
{
    const ProblemOverride key          = halfKey();
    const TunedEntry      narrow       = tunedEntry(1, "narrow", true, 0, rankedSearch(2));
    const TunedEntry      widerPartial = tunedEntry(2, "wider", false, 1000, rankedSearch(16));
    const TunedEntry      widerDone    = tunedEntry(3, "widest", true, 0, rankedSearch(16));
    const std::vector<std::pair<std::vector<TunedEntry>, std::vector<int>>> cases = {
        {{narrow, widerPartial}, {1, 2}},
        {{narrow, widerPartial, widerDone}, {3, 1, 2}},
    };

    for(const auto& [entries, expected] : cases)
    {
        SCOPED_TRACE(entries.size());
        OverrideMap              live;
        std::vector<std::string> rows;
        for(const TunedEntry& entry : entries)
        {
            live.addIfAbsent(key, entry);
            rows.push_back(tunedRow(key, entry));
        }
        OverrideMap reopened;
        ASSERT_EQ(loadInto(reopened, fileOf(rows)).accepted, entries.size());
        EXPECT_EQ(indexesOf(live.find(key)), expected);
        EXPECT_EQ(indexesOf(reopened.find(key)), expected);
    }

    OverrideMap reopened;
    loadInto(reopened, fileOf({tunedRow(key, narrow), tunedRow(key, widerPartial)}));
    EXPECT_FALSE(reopened.needsRetune(key, rankedSearch(16), 1000));
}

TEST_F(TuningStore, RefreshedWinnerIsNewestWithinItsGroup)
{
    const ProblemOverride key = halfKey();
    for(const bool complete : {false, true})
    {
        SCOPED_TRACE(complete ? "true" : "false");
        const TunedEntry first     = tunedEntry(1, "first", complete, 1000, rankedSearch(2));
        const TunedEntry second    = tunedEntry(2, "second", complete, 1000, rankedSearch(4));
        const TunedEntry refreshed = tunedEntry(1, "first", complete, 2000, rankedSearch(16));

        OverrideMap live;
        ASSERT_TRUE(live.addIfAbsent(key, first));
        ASSERT_TRUE(live.addIfAbsent(key, second));
        ASSERT_FALSE(live.addIfAbsent(key, refreshed));
        const auto found = live.find(key);
        EXPECT_EQ(indexesOf(found), (std::vector<int>{1, 2}));
        ASSERT_TRUE(!found.empty() && found[0].search.has_value());
        EXPECT_EQ(found[0].search->maxCandidates, 16);

        OverrideMap reopened;
        EXPECT_EQ(loadInto(reopened,
                           fileOf({tunedRow(key, first), tunedRow(key, second), tunedRow(key, refreshed)}))
                      .accepted,
                  2u);
        EXPECT_EQ(indexesOf(reopened.find(key)), (std::vector<int>{1, 2}));
    }

    OverrideMap legacy;
    loadInto(legacy,
             fileOf({legacyRow(key, 1, "first"), legacyRow(key, 2, "second"), legacyRow(key, 1, "first")}));
    EXPECT_EQ(indexesOf(legacy.findLegacy(key)), (std::vector<int>{1, 2}));
}

TEST_F(TuningStore, PartialRefreshKeepsTheSameKernelsCompletedSearch)
{
    const ProblemOverride key      = halfKey();
    const TunedEntry      complete = tunedEntry(1, "same", true, 0, rankedSearch(2));
    const TunedEntry      partial  = tunedEntry(1, "same", false, 1000, rankedSearch(16));

    OverrideMap live;
    live.addIfAbsent(key, complete);
    live.addIfAbsent(key, partial);
    OverrideMap reopened;
    loadInto(reopened, fileOf({tunedRow(key, complete), tunedRow(key, partial)}));

    for(const OverrideMap* map : {&live, &reopened})
    {
        const auto found = map->find(key);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_TRUE(found[0].complete);
        EXPECT_FALSE(found[1].complete);
        ASSERT_TRUE(found[0].search.has_value());
        EXPECT_EQ(found[0].search->maxCandidates, 2);
        EXPECT_FALSE(map->needsRetune(key, rankedSearch(2), 0));
        EXPECT_FALSE(map->needsRetune(key, rankedSearch(16), 1000));
        EXPECT_TRUE(map->needsRetune(key, rankedSearch(16), 0));
    }

    OverrideMap competing;
    competing.addIfAbsent(key, tunedEntry(2, "older", true, 0, rankedSearch(2)));
    competing.addIfAbsent(key, complete);
    competing.addIfAbsent(key, partial);
    const auto winners = competing.find(key);
    ASSERT_FALSE(winners.empty());
    EXPECT_EQ(winners[0].solutionIndex, 1);
}

TEST_F(TuningStore, RefreshingAnEntryMovesTheGeneration)
{
    const ProblemOverride key = halfKey();
    OverrideMap           map;
    ASSERT_TRUE(map.addIfAbsent(key, tunedEntry(1, "kernel", false, 1000)));
    const uint64_t added = map.generation();
    EXPECT_FALSE(map.addIfAbsent(key, tunedEntry(1, "kernel", false, 2000)));
    EXPECT_NE(map.generation(), added);
    const auto found = map.find(key);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].complete);
    EXPECT_EQ(found[0].budgetMs, 2000);
}

TEST_F(TuningStore, AppendedRowsReadBackFromTheFile)
{
    const std::string path = tempPath("zelkovate_tuning_store_");
    std::remove(path.c_str());
    ASSERT_TRUE(SorrelLite::appendTuningRow(path, tunedRow(halfKey(256, 256, 256), tunedEntry(1, "a")), kStamp));
    ASSERT_TRUE(SorrelLite::appendTuningRow(path, tunedRow(halfKey(512, 256, 256), tunedEntry(2, "b")), kStamp));

    std::ifstream in(path, std::ios::in);
    std::string   first;
    std::getline(in, first);
    EXPECT_EQ(first, "Git Version: " + kStamp);
    std::stringstream rest;
    rest << in.rdbuf();
    EXPECT_EQ(rest.str().find("Git Version:"), std::string::npos)
        << "the build stamp was repeated for a later row";

    std::ifstream again(path, std::ios::in);
    OverrideMap   map;
    EXPECT_EQ(SorrelLite::loadTuningRows(again, map, kStamp).accepted, 2u);
    EXPECT_EQ(indexesOf(map.find(halfKey(512, 256, 256))), std::vector<int>{2});
    std::remove(path.c_str());
}

// ================================================= beyond the store's suite

// Every spelling of the type tables reaches the kernel library's type the
// reader files it under; near misses give the "no type" answers.
TEST(TuningStoreTypeSpellings, SpellingsMapOnToTheirTypes)
{
    using quillon::DataType;
    struct Element
    {
        const char* spelling;
        unsigned    kel;
        DataType    sorrel;
    };
    const Element elements[] = {
        {"f32_r", KEL_R_32F, DataType::Float},          {"s", KEL_R_32F, DataType::Float},
        {"f64_r", KEL_R_64F, DataType::Double},         {"d", KEL_R_64F, DataType::Double},
        {"f16_r", KEL_R_16F, DataType::Half},           {"h", KEL_R_16F, DataType::Half},
        {"bf16_r", KEL_R_16BF, DataType::BFloat16},     {"i8_r", KEL_R_8I, DataType::Int8},
        {"i8", KEL_R_8I, DataType::Int8},               {"f32_c", KEL_C_32F, DataType::ComplexFloat},
        {"c", KEL_C_32F, DataType::ComplexFloat},       {"f64_c", KEL_C_64F, DataType::ComplexDouble},
        {"z", KEL_C_64F, DataType::ComplexDouble},      {"f6_r", KEL_R_6F_E2M3, DataType::Float6},
        {"bf6_r", KEL_R_6F_E3M2, DataType::BFloat6},    {"f4_r", KEL_R_4F_E2M1, DataType::Float4},
        {"i32_r", KEL_R_32I, DataType::Int32},          {"i", KEL_R_32I, DataType::Int32},
        {"f8_fnuz_r", KEL_R_8F_E4M3_FNUZ, DataType::Float8_fnuz},
        {"bf8_fnuz_r", KEL_R_8F_E5M2_FNUZ, DataType::BFloat8_fnuz},
        {"f8_r", KEL_R_8F_E4M3, DataType::Float8},      {"bf8_r", KEL_R_8F_E5M2, DataType::BFloat8},
        {"e8_r", KEL_R_8F_UE8M0, DataType::None},       {"e5m3_r", 34, DataType::None},
        {"i4_r", KEL_R_4I, DataType::Int4},             {"F32_R", 255, DataType::None},
        {" f32_r", 255, DataType::None},                {"f32", 255, DataType::None},
        {"", 255, DataType::None},
    };
    for(const Element& element : elements)
    {
        SCOPED_TRACE(std::string("element spelling \"") + element.spelling + "\"");
        const kelDataType type = string_to_kel_datatype(element.spelling);
        EXPECT_EQ(static_cast<unsigned>(type), element.kel);
        EXPECT_EQ(kelDataType_to_sorrel_type(type), element.sorrel);
    }

    struct Compute
    {
        const char* spelling;
        unsigned    pellum;
        DataType    sorrel; // through the back end's type of the same number
    };
    const Compute computes[] = {
        {"f32_r", PELLUM_COMPUTE_32F, DataType::Float},
        {"s", PELLUM_COMPUTE_32F, DataType::Float},
        {"f32_c", PELLUM_COMPUTE_32F, DataType::Float},
        {"c", PELLUM_COMPUTE_32F, DataType::Float},
        {"xf32_r", PELLUM_COMPUTE_32F_FAST_TF32, DataType::XFloat32},
        {"x", PELLUM_COMPUTE_32F_FAST_TF32, DataType::XFloat32},
        {"f64_r", PELLUM_COMPUTE_64F, DataType::Double},
        {"d", PELLUM_COMPUTE_64F, DataType::Double},
        {"z", PELLUM_COMPUTE_64F, DataType::Double},
        {"f64_c", PELLUM_COMPUTE_64F, DataType::Double},
        {"i32_r", PELLUM_COMPUTE_32I, DataType::Int32},
        {"i", PELLUM_COMPUTE_32I, DataType::Int32},
        {"f32_f16_r", PELLUM_COMPUTE_32F_FAST_16F, DataType::Float},
        {"f32_bf16_r", PELLUM_COMPUTE_32F_FAST_16BF, DataType::Float},
        {"f16_r", 0, DataType::Float},
        {"", 0, DataType::Float},
    };
    for(const Compute& compute : computes)
    {
        SCOPED_TRACE(std::string("compute spelling \"") + compute.spelling + "\"");
        const pellumComputeType_t type = string_to_pellum_computetype(compute.spelling);
        EXPECT_EQ(static_cast<unsigned>(type), compute.pellum);
        EXPECT_EQ(darComputeType_to_sorrel_type(static_cast<brunnick_compute_type>(type)),
                  compute.sorrel);
    }

    // Back-end types no spelling reaches.
    for(const unsigned number : {1u, 3u, 8u, 10u, 50u, 200u})
        EXPECT_EQ(darComputeType_to_sorrel_type(static_cast<brunnick_compute_type>(number)),
                  DataType::None)
            << number;
    for(const unsigned number : {100u, 103u, 104u, 107u})
        EXPECT_EQ(darComputeType_to_sorrel_type(static_cast<brunnick_compute_type>(number)),
                  DataType::Float)
            << number;
}

// Integer cells read as std::stoll reads them, as a whole and within range;
// the strict rules of current rows then bound them. Legacy rows read them
// leniently: the leading integer, or the field's fallback 0 when the cell
// holds none within 64 bits signed.
TEST(TuningStoreCells, IntegerCellsAreWholeNumbersInRange)
{
    const std::string row = tunedRow(halfKey(), tunedEntry(7, "kernel"));
    const struct
    {
        const char* column;
        const char* cell;
        bool        accepted;
    } cases[] = {
        {"m", "+1024", true},
        {"m", "9223372036854775807", true},
        {"m", "9223372036854775808", false},
        {"m", "18446744073709551616", false},
        {"m", "-1", false},
        {"m", "0x10", false},
        {"m", "1e3", false},
        {"m", "+", false},
        {"m", "--5", false},
        {"epilogue", "-2147483648", true},
        {"epilogue", "2147483648", false},
        {"solution_index", "2147483647", true},
        {"solution_index", "2147483648", false},
        {"budget_ms", "9223372036854775807", true},
        {"budget_ms", "-1", false},
        {"complete", "2", false},
        {"batch_count", "0", false},
    };
    for(const auto& [column, cell, accepted] : cases)
    {
        SCOPED_TRACE(std::string(column) + "=" + cell);
        OverrideMap map;
        EXPECT_EQ(loadInto(map, fileOf({withCell(row, column, cell)})).accepted, accepted ? 1u : 0u);
    }

    // The m a legacy row's "m" cell files the row under; the unsigned field
    // holds a negative reading as its two's complement.
    const std::string legacy = legacyRow(halfKey(), 7, "kernel");
    const struct
    {
        const char* cell;
        uint64_t    m;
    } legacyCases[] = {
        {"9223372036854775807", 9223372036854775807u},
        {"9223372036854775808", 0},
        {"-9223372036854775808", 9223372036854775808u},
        {"-9223372036854775809", 0},
        {"1024junk", 1024},
    };
    for(const auto& [cell, m] : legacyCases)
    {
        SCOPED_TRACE(std::string("legacy m=") + cell);
        OverrideMap map;
        EXPECT_EQ(loadInto(map, fileOf({withCell(legacy, "m", cell)})).accepted, 1u);
        ProblemOverride key = halfKey();
        key.m               = m;
        EXPECT_EQ(indexesOf(map.findLegacy(key)), std::vector<int>{7});
    }
}

// A column named twice in a header line counts with its first cell; the
// second changes nothing, be it another value or none at all.
TEST(TuningStoreCells, RepeatedColumnCountsWithItsFirstCell)
{
    const std::string row = tunedRow(halfKey(), tunedEntry(7, "kernel"));
    const struct
    {
        const char* column;
        const char* second;
    } cases[] = {
        {"m", "2048"},
        {"m", ""},
        {"kernel_name", "other"},
    };
    for(const auto& [column, second] : cases)
    {
        SCOPED_TRACE(std::string(column) + " twice, second " + (*second ? second : "empty"));
        // Right after the first, so that an empty second cell is not the
        // line's last, which the reader's split would drop.
        RowCells   cells = cellsOf(row);
        const auto at    = static_cast<std::ptrdiff_t>(columnIndex(cells, column)) + 1;
        cells.names.insert(cells.names.begin() + at, column);
        cells.values.insert(cells.values.begin() + at, second);
        OverrideMap map;
        EXPECT_EQ(loadInto(map, fileOf({rowOf(cells)})).accepted, 1u);
        std::vector<std::optional<std::string>> names;
        for(const TunedEntry& entry : map.find(halfKey()))
            names.push_back(entry.kernelName);
        EXPECT_EQ(names, std::vector<std::optional<std::string>>{"kernel"});
    }
}

// The winner time reads as a classic-locale stream extracts a double: a
// point as decimal mark, text after the number ignored, zero when the
// extraction fails (a cell that is no number, the writer's text for infinity,
// an exponent mark without digits, a value beyond the largest double); a hex
// cell reads as its leading 0. The record's own reader sees the same values
// with blanks around the cell.
TEST(TuningStoreCells, TimeCellReadsInTheClassicForm)
{
    const std::string row = tunedRow(halfKey(), tunedEntry(7, "kernel"));
    const struct
    {
        const char* cell;
        double      expected;
    } cases[] = {
        {"12.5", 12.5}, {"+2.5", 2.5}, {".5", 0.5},   {"1e+06", 1e6}, {"-3", -3.0},
        {"7us", 7.0},   {"inf", 0.0},  {"nan", 0.0},  {"", 0.0},      {".", 0.0},
        {"2.5e", 0.0},  {"2.5E+", 0.0}, {"7e-", 0.0}, {"1e5e", 1e5},  {"1e400", 0.0},
        {"-1e-400", -0.0}, {"0x1p3", 0.0},
    };
    for(const auto& [cell, expected] : cases)
    {
        SCOPED_TRACE(std::string("us=") + cell);
        OverrideMap map;
        ASSERT_EQ(loadInto(map, fileOf({withCell(row, "us", cell)})).accepted, 1u);
        const double read = map.find(halfKey()).at(0).winnerTimeUs;
        EXPECT_DOUBLE_EQ(read, expected);
        EXPECT_EQ(std::signbit(read), std::signbit(expected));

        auto cells  = rowMapOf(row);
        cells["us"] = std::string(" \t") + cell + " ";
        const auto parsed = SorrelLite::problemFromEntries(cells);
        EXPECT_TRUE(parsed.has_value());
        if(parsed)
        {
            EXPECT_DOUBLE_EQ(parsed->second.winnerTimeUs, expected) << "with blanks around the cell";
        }
    }
}

// A record the reader could not read back is refused whole: a name holding a
// comma or a line break, or a value line that reads as a header line.
TEST(TuningStoreAppend, RowThatCannotReadBackIsRefused)
{
    const std::string     path = tempPath("zelkovate_tuning_refused_");
    const ProblemOverride key  = halfKey();
    std::remove(path.c_str());

    TunedEntry comma = tunedEntry(7, "kernel,with,commas");
    TunedEntry feed  = tunedEntry(7, "kernel");
    feed.solutionName = "solution\nname";
    TunedEntry looksLikeHeader   = tunedEntry(7, "transA");
    looksLikeHeader.solutionName = "solution_index";
    const std::string good       = tunedRow(key, tunedEntry(7, "kernel"));
    const struct
    {
        const char* label;
        std::string row;
    } refused[] = {
        {"comma in the kernel name", tunedRow(key, comma)},
        {"line feed in the solution name", tunedRow(key, feed)},
        {"value line reads as a header", tunedRow(key, looksLikeHeader)},
        {"two records", good + good},
        {"header line alone", good.substr(0, good.find('\n') + 1)},
        {"value line cut short", cutBefore(good, "rotating_mb")},
        {"empty text", ""},
    };
    for(const auto& [label, row] : refused)
    {
        SCOPED_TRACE(label);
        EXPECT_FALSE(SorrelLite::appendTuningRow(path, row, kStamp));
        EXPECT_FALSE(std::ifstream(path).is_open()) << "a refused row touched the file";
    }
    EXPECT_FALSE(SorrelLite::appendTuningRow("", good, kStamp)) << "an empty path was accepted";

    ASSERT_TRUE(SorrelLite::appendTuningRow(path, good, kStamp));
    std::ifstream in(path);
    OverrideMap   map;
    EXPECT_EQ(SorrelLite::loadTuningRows(in, map, kStamp).accepted, 1u);
    std::remove(path.c_str());
}

namespace
{
    // Every field of `read` against `expected`, non-fatally.
    void expectSameEntry(const TunedEntry& read, const TunedEntry& expected)
    {
        EXPECT_EQ(read.solutionIndex, expected.solutionIndex);
        EXPECT_EQ(read.kernelName, expected.kernelName);
        EXPECT_EQ(read.solutionName, expected.solutionName);
        EXPECT_EQ(read.schemaVersion, expected.schemaVersion);
        EXPECT_EQ(read.buildStamp, expected.buildStamp);
        EXPECT_EQ(read.requiredWorkspaceBytes, expected.requiredWorkspaceBytes);
        EXPECT_EQ(read.winnerTimeUs, expected.winnerTimeUs);
        EXPECT_EQ(std::signbit(read.winnerTimeUs), std::signbit(expected.winnerTimeUs));
        EXPECT_EQ(read.baselineIndex, expected.baselineIndex);
        EXPECT_EQ(read.baselineTimeUs, expected.baselineTimeUs);
        EXPECT_EQ(read.complete, expected.complete);
        EXPECT_EQ(read.budgetMs, expected.budgetMs);
        EXPECT_EQ(read.search.has_value(), expected.search.has_value());
        if(read.search && expected.search)
        {
            EXPECT_TRUE(*read.search == *expected.search);
        }
    }
}

// A row the appender takes comes back from the file under the key it was
// written for, as the entry it was written from: the record carries no
// schema, entry stamp or baseline, gives an entry without a search the
// default search, and keeps six digits of a time and no non-finite time.
// Every other row is refused and makes no file.
TEST(TuningStoreAppend, AcceptedRowReadsBackAsWritten)
{
    constexpr uint64_t kTopBit    = uint64_t(1) << 63;
    constexpr uint64_t kMaxSigned = kTopBit - 1;
    constexpr int32_t  kMin32     = std::numeric_limits<int32_t>::min();
    constexpr int32_t  kMax32     = std::numeric_limits<int32_t>::max();
    constexpr double   kInfinity  = std::numeric_limits<double>::infinity();
    constexpr double   kNan       = std::numeric_limits<double>::quiet_NaN();

    const auto key = [](const std::function<void(ProblemOverride&)>& change) {
        ProblemOverride changed = halfKey();
        change(changed);
        return changed;
    };
    const auto entry = [](const std::function<void(TunedEntry&)>& change) {
        TunedEntry changed = tunedEntry(7, "kernel");
        change(changed);
        return changed;
    };
    const auto time = [&](double us) { return entry([=](TunedEntry& e) { e.winnerTimeUs = us; }); };
    // A default entry but for what the case sets.
    const auto bare = [](const std::function<void(TunedEntry&)>& change) {
        TunedEntry changed;
        changed.solutionIndex = 3;
        changed.kernelName    = "kernel";
        change(changed);
        return changed;
    };
    const auto unsized = [](ProblemOverride& k) {
        for(uint64_t* field : {&k.m, &k.n, &k.k, &k.batchSize, &k.colStrideA, &k.colStrideB,
                               &k.colStrideC, &k.colStrideD, &k.batchStrideA, &k.batchStrideB,
                               &k.batchStrideC, &k.batchStrideD, &k.colStrideE, &k.batchStrideE})
            *field = kMaxSigned;
    };
    const auto flagged = [](ProblemOverride& k) {
        for(bool* field : {&k.transA, &k.conjugateA, &k.transB, &k.gradient, &k.hasBias,
                           &k.hasScaleA, &k.hasScaleB, &k.hasScaleC, &k.hasScaleD, &k.hasScaleE,
                           &k.hasScaleAlphaVec, &k.hasAmaxD, &k.swizzleA, &k.swizzleB,
                           &k.uniformSummationOrder})
            *field = true;
    };
    const auto extremes32 = [](ProblemOverride& k) {
        k.computeInputTypeA     = kMin32;
        k.computeInputTypeB     = kMax32;
        k.batchMode             = -1;
        k.epilogue              = kMin32;
        k.biasType              = kMax32;
        k.biasStride            = -1;
        k.auxType               = kMin32;
        k.scaleAFormat          = kMax32;
        k.scaleBFormat          = -1;
        k.streamkTileScheduling = kMin32;
        k.smCountTarget         = kMax32;
        k.cuCount               = -1;
    };
    const auto arch = [&](const std::string& name) {
        return key([=](ProblemOverride& k) { k.archName = name; });
    };
    SorrelLite::TuningRowTypes blankType = kHalfTypes;
    blankType.a                          = " f16_r";

    const ProblemOverride half  = halfKey();
    const TunedEntry      plain = tunedEntry(7, "kernel");
    const struct
    {
        std::string                label;
        bool                       accepted;
        ProblemOverride            key;
        TunedEntry                 entry;
        std::optional<double>      readTime = std::nullopt; // when not the written one
        std::string                stamp    = kStamp;
        SorrelLite::TuningRowTypes types    = kHalfTypes;
    } cases[] = {
        {"default entry with a kernel name (no budget recorded)", false, half, bare([](TunedEntry&) {})},
        {"budget -1", false, half, entry([](TunedEntry& e) { e.budgetMs = -1; })},
        {"lowest budget", false, half, entry([](TunedEntry& e) { e.budgetMs = INT64_MIN; })},
        {"default key", false, ProblemOverride(), plain},
        {"no architecture name", false, arch(""), plain},
        {"architecture name with a leading blank", false, arch(" kv22"), plain},
        {"architecture name with a trailing blank", false, arch("kv22 "), plain},
        {"architecture name with a leading tab", false, arch("\tkv22"), plain},
        {"architecture name ending in a carriage return", false, arch("kv22\r"), plain},
        {"architecture name with a comma", false, arch("kv22,x"), plain},
        {"architecture name with a line feed", false, arch("kv22\nx"), plain},
        {"m of 2^63", false, key([](ProblemOverride& k) { k.m = kTopBit; }), plain},
        {"largest n", false, key([](ProblemOverride& k) { k.n = ~uint64_t(0); }), plain},
        {"lda of 2^63", false, key([](ProblemOverride& k) { k.colStrideA = kTopBit; }), plain},
        {"stride_e of 2^63", false, key([](ProblemOverride& k) { k.batchStrideE = kTopBit; }), plain},
        {"no batch", false, key([](ProblemOverride& k) { k.batchSize = 0; }), plain},
        {"workspace of 2^63", false, half, entry([](TunedEntry& e) { e.requiredWorkspaceBytes = kTopBit; })},
        {"search workspace of 2^63", false, half, entry([](TunedEntry& e) { e.search->workspaceBytes = kTopBit; })},
        {"solution index -1", false, half, entry([](TunedEntry& e) { e.solutionIndex = -1; })},
        {"lowest solution index", false, half, entry([](TunedEntry& e) { e.solutionIndex = kMin32; })},
        {"negative candidate count", false, half, entry([](TunedEntry& e) { e.search->maxCandidates = -1; })},
        {"negative cold iterations", false, half, entry([](TunedEntry& e) { e.search->coldIters = -1; })},
        {"negative hot iterations", false, half, entry([](TunedEntry& e) { e.search->hotIters = kMin32; })},
        {"negative rotating buffer", false, half, entry([](TunedEntry& e) { e.search->rotatingMb = -1; })},
        {"no names", false, half, entry([](TunedEntry& e) { e.kernelName.reset(); })},
        {"empty kernel name alone", false, half, entry([](TunedEntry& e) { e.kernelName = ""; })},
        {"kernel name with a leading blank", false, half, entry([](TunedEntry& e) { e.kernelName = " kernel"; })},
        {"solution name with a trailing tab", false, half, entry([](TunedEntry& e) { e.solutionName = "sol\t"; })},
        {"type spelling with a leading blank", false, half, plain, std::nullopt, kStamp, blankType},
        {"stamp with blanks around it", false, half, plain, std::nullopt, " abc1234 "},

        {"whole entry", true, half, plain},
        {"partial entry", true, half, tunedEntry(7, "kernel", false, 1000)},
        {"default entry with a kernel name and a budget", true, half, bare([](TunedEntry& e) { e.budgetMs = 0; })},
        {"largest signed sizes and strides", true, key(unsized), plain},
        {"every flag set, A conjugated", true, key(flagged), plain},
        {"extreme 32-bit key fields", true, key(extremes32), plain},
        {"largest workspaces and budget", true, half, entry([](TunedEntry& e) {
             e.requiredWorkspaceBytes = kMaxSigned;
             e.search->workspaceBytes = kMaxSigned;
             e.budgetMs               = INT64_MAX;
         })},
        {"largest search counts", true, half, entry([](TunedEntry& e) {
             e.search->maxCandidates = kMax32;
             e.search->coldIters     = kMax32;
             e.search->hotIters      = kMax32;
             e.search->rotatingMb    = kMax32;
         })},
        {"solution index 0", true, half, entry([](TunedEntry& e) { e.solutionIndex = 0; })},
        {"largest solution index", true, half, entry([](TunedEntry& e) { e.solutionIndex = kMax32; })},
        {"architecture name with inner blank, carriage return, NUL and byte 0xff", true,
         arch(std::string("kv22 x\ry\0z\xff", 11)), plain},
        {"solution name alone", true, half, entry([](TunedEntry& e) {
             e.kernelName.reset();
             e.solutionName = "solution";
         })},
        {"both names with inner blanks", true, half, entry([](TunedEntry& e) {
             e.kernelName   = "ker nel";
             e.solutionName = "solu\ttion";
         })},
        {"time of seven digits", true, half, time(1234567.0), 1234570.0},
        {"time of a third", true, half, time(1.0 / 3.0), 0.333333},
        {"time of minus zero", true, half, time(-0.0)},
        {"smallest time", true, half, time(std::numeric_limits<double>::denorm_min())},
        {"infinite time", true, half, time(kInfinity), 0.0},
        {"minus infinite time", true, half, time(-kInfinity), 0.0},
        {"time that is no number", true, half, time(kNan), 0.0},
        {"negative time that is no number", true, half, time(std::copysign(kNan, -1.0)), 0.0},
        {"empty stamp", true, half, plain, std::nullopt, ""},
        {"stamp with an inner blank", true, half, plain, std::nullopt, "abc 1234"},
    };

    const std::string path = tempPath("zelkovate_tuning_round_trip_");
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::remove(path.c_str());
        const std::string row = SorrelLite::formatTuningRow(c.key, c.types, c.entry, c.stamp);
        const bool        ok  = SorrelLite::appendTuningRow(path, row, c.stamp);
        if(!c.accepted)
        {
            EXPECT_FALSE(ok) << row;
            EXPECT_FALSE(std::ifstream(path).is_open()) << "a refused row touched the file";
            continue;
        }
        EXPECT_TRUE(ok) << row;
        if(!ok)
            continue;
        std::ifstream in(path);
        OverrideMap   map;
        const auto    loaded = SorrelLite::loadTuningRows(in, map, kStamp);
        EXPECT_EQ(loaded.accepted, 1u);
        EXPECT_EQ(loaded.fileBuildStamp, c.stamp);
        const auto found = map.find(c.key);
        EXPECT_EQ(found.size(), 1u) << "not found under the key it was written for";
        if(found.size() != 1)
            continue;

        TunedEntry expected     = c.entry;
        expected.schemaVersion  = SorrelLite::kCurrentTuningSchemaVersion;
        expected.buildStamp     = c.stamp;
        expected.baselineIndex  = -1;
        expected.baselineTimeUs = 0.0;
        expected.winnerTimeUs   = c.readTime.value_or(c.entry.winnerTimeUs);
        if(!expected.search)
            expected.search = TuningSearch{};
        expectSameEntry(found[0], expected);
    }
    std::remove(path.c_str());
}

// The version line's stamp reads back too: on a fresh file a stamp the
// reader would trim or cut at a line feed is refused; a file that already
// has its version line gets no stamp written, so it takes the row.
TEST(TuningStoreAppend, VersionLineStampThatWouldNotReadBackIsRefused)
{
    const std::string path = tempPath("zelkovate_tuning_stamp_");
    const std::string row  = tunedRow(halfKey(), tunedEntry(7, "kernel"));
    for(const std::string stamp : {" abc1234", "abc1234 ", "abc1234\r", "abc\n1234", "abc1234\n"})
    {
        SCOPED_TRACE("stamp \"" + stamp + "\"");
        std::remove(path.c_str());
        EXPECT_FALSE(SorrelLite::appendTuningRow(path, row, stamp));
        EXPECT_FALSE(std::ifstream(path).is_open()) << "a refused row touched the file";

        ASSERT_TRUE(SorrelLite::appendTuningRow(path, row, kStamp));
        EXPECT_TRUE(SorrelLite::appendTuningRow(path, row, stamp));
        std::ifstream in(path);
        OverrideMap   map;
        const auto    loaded = SorrelLite::loadTuningRows(in, map, kStamp);
        EXPECT_EQ(loaded.fileBuildStamp, kStamp);
        EXPECT_EQ(indexesOf(map.find(halfKey())), std::vector<int>{7});
    }
    for(const std::string stamp : {"", "abc 1234", "Git Version: 2"})
    {
        SCOPED_TRACE("stamp \"" + stamp + "\"");
        std::remove(path.c_str());
        ASSERT_TRUE(SorrelLite::appendTuningRow(path, row, stamp));
        std::ifstream in(path);
        OverrideMap   map;
        EXPECT_EQ(SorrelLite::loadTuningRows(in, map, kStamp).fileBuildStamp, stamp);
    }
    std::remove(path.c_str());
}

namespace
{
    // The store's bound on an append's wait for the others.
    constexpr auto kAppendWait = std::chrono::milliseconds(500);

    // When a case that appends beside others takes appends that wait out
    // their bound for appends held out for good: after a hang's time.
    std::chrono::steady_clock::time_point heldOutForGood()
    {
        return std::chrono::steady_clock::now() + std::chrono::seconds(kHangSeconds);
    }

    // Appends `row` beside other threads' appends. A busy machine can keep
    // the thread that holds the lock off the processor for longer than the
    // store's bound; an append that waited all of it returns false, having
    // written nothing, as it should, and is made again, counted in `again`.
    // False only for an append refused before its bound ran out, which no
    // load explains, or one that waits it out after `giveUp`.
    bool appendBesideOthers(const std::string&                    path,
                            const std::string&                    row,
                            std::chrono::steady_clock::time_point giveUp,
                            std::atomic<int>&                     again)
    {
        for(;;)
        {
            const auto start = std::chrono::steady_clock::now();
            if(SorrelLite::appendTuningRow(path, row, kStamp))
                return true;
            const auto now = std::chrono::steady_clock::now();
            if(now - start < kAppendWait || now >= giveUp)
                return false;
            ++again;
        }
    }
}

// Threads append rows to one file while others load it: every load sees
// only whole rows, no load sees fewer than the one before, and once the
// writers are done every row is back, once. No append is refused before its
// bound runs out (one that waits it out on a busy machine is made again).
TEST(TuningStoreConcurrency, AppendsAndLoadsKeepEveryRowWhole)
{
    constexpr int     kWriters = 4;
    constexpr int     kRows    = 50;
    constexpr int     kLoaders = 3;
    const std::string path     = tempPath("zelkovate_tuning_concurrent_");
    std::remove(path.c_str());

    const auto keyOf   = [](int writer, int row) { return halfKey(64 + writer, 1 + row, 64); };
    const auto entryOf = [](int writer, int row) {
        TunedEntry entry = tunedEntry(writer * 1000 + row,
                                      "QX_GEMM_" + std::to_string(writer) + "_" + std::to_string(row),
                                      row % 2 == 0,
                                      1000 + row,
                                      rankedSearch(1 + row));
        entry.requiredWorkspaceBytes = 4096u * static_cast<uint64_t>(row);
        return entry;
    };
    // The fields the file carries, compared whole.
    const auto sameAsWritten = [&](const TunedEntry& read, int writer, int row) {
        const TunedEntry written = entryOf(writer, row);
        return read.sameIdentity(written) && read.complete == written.complete
               && read.budgetMs == written.budgetMs && read.search == written.search
               && read.requiredWorkspaceBytes == written.requiredWorkspaceBytes
               && read.winnerTimeUs == written.winnerTimeUs && read.buildStamp == kStamp;
    };

    OverrideMap           live; // the writers also file their winners here
    std::atomic<int>      writersLeft{kWriters};
    std::atomic<int>      failedAppends{0};
    std::atomic<int>      madeAgain{0};
    const auto            giveUp = heldOutForGood();
    std::atomic<int>      badLoads{0};
    std::atomic<int>      loads{0};
    std::vector<std::thread> threads;
    for(int writer = 0; writer < kWriters; ++writer)
        threads.emplace_back([&, writer] {
            for(int row = 0; row < kRows; ++row)
            {
                if(!appendBesideOthers(path, tunedRow(keyOf(writer, row), entryOf(writer, row)), giveUp, madeAgain))
                    ++failedAppends;
                live.addIfAbsent(keyOf(writer, row), entryOf(writer, row));
            }
            --writersLeft;
        });
    for(int loader = 0; loader < kLoaders; ++loader)
        threads.emplace_back([&] {
            uint64_t previous = 0;
            do
            {
                std::ifstream in(path);
                OverrideMap   map;
                const auto    loaded = SorrelLite::loadTuningRows(in, map, kStamp);
                uint64_t      whole  = 0;
                for(int writer = 0; writer < kWriters; ++writer)
                    for(int row = 0; row < kRows; ++row)
                    {
                        const auto found = map.find(keyOf(writer, row));
                        if(found.size() > 1 || (found.size() == 1 && !sameAsWritten(found[0], writer, row)))
                            ++badLoads;
                        whole += found.size();
                        live.find(keyOf(writer, row)); // readers of the live map meanwhile
                    }
                if(whole != loaded.accepted || loaded.accepted < previous || loaded.readError)
                    ++badLoads;
                previous = loaded.accepted;
                ++loads;
            } while(writersLeft > 0);
        });
    for(std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(failedAppends.load(), 0) << "besides " << madeAgain.load() << " made again after a whole wait";
    EXPECT_EQ(badLoads.load(), 0) << "of " << loads.load() << " loads";
    constexpr uint64_t total = kWriters * kRows;
    EXPECT_EQ(live.size(), total);
    EXPECT_EQ(live.generation(), total);

    std::ifstream in(path);
    OverrideMap   map;
    EXPECT_EQ(SorrelLite::loadTuningRows(in, map, kStamp).accepted, total);
    for(int writer = 0; writer < kWriters; ++writer)
        for(int row = 0; row < kRows; ++row)
        {
            const auto found = map.find(keyOf(writer, row));
            ASSERT_EQ(found.size(), 1u) << "row " << row << " of writer " << writer;
            EXPECT_TRUE(sameAsWritten(found[0], writer, row)) << "row " << row << " of writer " << writer;
        }
    std::ifstream text(path);
    std::string   line;
    int           versionLines = 0;
    while(std::getline(text, line))
        versionLines += line.rfind("Git Version:", 0) == 0 ? 1 : 0;
    EXPECT_EQ(versionLines, 1);
    std::remove(path.c_str());
}

// A reader that meets the end of the file inside a value line is looking at
// an append in progress or one that was cut off: the record's last cell may
// be short, so the record is not read; the records before it are.
TEST(TuningStoreTornTail, ValueLineCutByTheEndOfFileIsNotRead)
{
    const std::string first  = tunedRow(halfKey(256, 256, 256), tunedEntry(3, "first"));
    const std::string second = tunedRow(halfKey(), tunedEntry(4, "second"));
    const std::string whole  = fileOf({first, second});

    for(size_t cut : {size_t(1), size_t(2), size_t(5)})
    {
        SCOPED_TRACE("bytes cut: " + std::to_string(cut));
        OverrideMap map;
        EXPECT_EQ(loadInto(map, whole.substr(0, whole.size() - cut)).accepted, 1u);
        EXPECT_EQ(map.find(halfKey(256, 256, 256)).size(), 1u);
        EXPECT_TRUE(map.find(halfKey()).empty());
    }
    OverrideMap map;
    EXPECT_EQ(loadInto(map, whole).accepted, 2u);
}

namespace
{
    // While it lives, the files of this process may grow to `bytes` at most,
    // with SIGXFSZ ignored: a write past the limit comes up short and the
    // next one fails, as on a full disk.
    class FileSizeLimit
    {
    public:
        explicit FileSizeLimit(off_t bytes)
        {
            struct sigaction ignore = {};
            ignore.sa_handler       = SIG_IGN;
            rlimit limit            = {};
            m_set = getrlimit(RLIMIT_FSIZE, &m_saved) == 0
                    && (m_saved.rlim_max == RLIM_INFINITY || rlim_t(bytes) <= m_saved.rlim_max)
                    && sigaction(SIGXFSZ, &ignore, &m_savedAction) == 0;
            limit.rlim_cur = rlim_t(bytes);
            limit.rlim_max = m_saved.rlim_max;
            m_set          = m_set && setrlimit(RLIMIT_FSIZE, &limit) == 0;
        }
        ~FileSizeLimit()
        {
            setrlimit(RLIMIT_FSIZE, &m_saved);
            sigaction(SIGXFSZ, &m_savedAction, nullptr);
        }
        FileSizeLimit(const FileSizeLimit&)            = delete;
        FileSizeLimit& operator=(const FileSizeLimit&) = delete;

        bool set() const
        {
            return m_set;
        }

    private:
        rlimit           m_saved       = {};
        struct sigaction m_savedAction = {};
        bool             m_set         = false;
    };

    std::string fileText(const std::string& path)
    {
        std::ifstream     in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    off_t fileSize(const std::string& path)
    {
        struct stat status;
        return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
    }

    // A record as written: its key, its entry and its text.
    struct Record
    {
        ProblemOverride key;
        TunedEntry      entry;
        std::string     row;
    };

    // Its last cell has several digits, so that a cut inside it leaves a
    // number.
    Record record(size_t m, int32_t index, const char* kernel)
    {
        TuningSearch search = rankedSearch(16);
        search.rotatingMb   = 728;
        Record made{halfKey(m, 64, 64), tunedEntry(index, kernel, true, 0, search), ""};
        made.row = tunedRow(made.key, made.entry);
        return made;
    }

    // `written` reads back from `map` alone under its key and exactly as
    // written, or when `mayBeGone` not at all.
    void expectExactly(const OverrideMap& map, const Record& written, bool mayBeGone)
    {
        const auto found = map.find(written.key);
        if(found.empty() && mayBeGone)
            return;
        ASSERT_EQ(found.size(), 1u) << "record " << written.entry.solutionIndex;
        TunedEntry expected    = written.entry;
        expected.buildStamp    = kStamp;
        expected.baselineIndex = -1;
        expectSameEntry(found[0], expected);
    }
}

// An append cut short at any byte (a full disk, a file-size limit, a kill)
// never leaves a record that reads back changed: a value line cut inside its
// last cell would read as a shorter number once the next append ends its
// line. The records before and after the cut one read back exactly. Real
// short writes: the file-size limit stops each cut append after a given
// number of its bytes, and a whole append follows.
TEST(TuningStoreTornTail, AppendCutAtAnyByteNeverReadsBackChanged)
{
    const Record              earlier = record(100, 1, "earlier");
    const Record              later   = record(400, 4, "later");
    const std::vector<Record> cutOnes = {record(200, 2, "cut"), record(300, 3, "cut_again")};

    // Where an append is cut: the bytes of it that land, counted from its
    // start, or when negative, short of its end (-1: all but the final line
    // feed; -2 and -3: inside the last cell; -4: just after the last comma).
    constexpr long          kEvery = std::numeric_limits<long>::min(); // every byte, one pass each
    const std::vector<long> some   = {0, 1, 300, 800, -4, -3, -2, -1};
    struct Case
    {
        const char*                    label;
        bool                           afterOthers;
        std::vector<std::vector<long>> cuts; // one list per cut append
    };
    const Case cases[] = {
        {"first record of a file", false, {{kEvery}}},
        {"after other records", true, {{kEvery}}},
        {"two cuts in a row, the first at every byte", true, {{kEvery}, {1, -2}}},
        {"two cuts in a row, the second at every byte", true, {{300, -2, -1}, {kEvery}}},
        {"two cuts in a row in a fresh file", false, {some, some}},
    };

    const std::string path    = tempPath("zelkovate_tuning_cut_");
    const std::string scratch = tempPath("zelkovate_tuning_cut_whole_");
    // The bytes a whole append of `row` adds to the file as it is now.
    const auto wholeSize = [&](const std::string& row) {
        std::remove(scratch.c_str());
        if(std::ifstream(path).is_open())
            std::ofstream(scratch, std::ios::binary) << fileText(path);
        EXPECT_TRUE(SorrelLite::appendTuningRow(scratch, row, kStamp));
        const off_t grown = fileSize(scratch) - fileSize(path);
        std::remove(scratch.c_str());
        return size_t(grown);
    };
    // From a fresh file: `earlier` when the case asks, each cut append, then
    // `later`; checks what reads back. Gives, per cut append, whether all of
    // it landed.
    const auto replay = [&](const Case& c, const std::vector<long>& positions) {
        std::remove(path.c_str());
        if(c.afterOthers)
        {
            EXPECT_TRUE(SorrelLite::appendTuningRow(path, earlier.row, kStamp));
        }
        std::vector<bool> whole;
        std::string       trace;
        for(size_t i = 0; i < positions.size(); ++i)
        {
            const Record& cut    = cutOnes[i];
            const size_t  landed = positions[i] >= 0 ? size_t(positions[i])
                                                     : wholeSize(cut.row) - size_t(-positions[i]);
            trace += " " + std::to_string(landed);
            bool ok = false, limited = false;
            {
                // Nothing may print while the limit holds: the output may be a file.
                const FileSizeLimit limit(fileSize(path) + off_t(landed));
                limited = limit.set();
                ok      = limited && SorrelLite::appendTuningRow(path, cut.row, kStamp);
            }
            if(!limited)
            {
                ADD_FAILURE() << "the file-size limit cannot be set";
                whole.assign(positions.size(), true);
                return whole;
            }
            whole.push_back(ok);
        }
        SCOPED_TRACE("bytes landed of each cut append:" + trace);
        EXPECT_TRUE(SorrelLite::appendTuningRow(path, later.row, kStamp));

        std::ifstream in(path);
        OverrideMap   map;
        const auto    loaded = SorrelLite::loadTuningRows(in, map, kStamp);
        uint64_t      found  = (c.afterOthers ? 1 : 0) + 1;
        if(c.afterOthers)
            expectExactly(map, earlier, false);
        expectExactly(map, later, false);
        for(size_t i = 0; i < positions.size(); ++i)
        {
            expectExactly(map, cutOnes[i], !whole[i]);
            found += map.find(cutOnes[i].key).size();
        }
        EXPECT_EQ(loaded.accepted, found);
        if(::testing::Test::HasFailure())
            ADD_FAILURE() << "file:\n" << fileText(path);
        return whole;
    };

    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // An odometer over the cuts of each append; a digit that takes every
        // byte turns over once its append lands whole.
        std::vector<size_t> digit(c.cuts.size(), 0);
        for(bool done = false; !done && !HasFailure();)
        {
            std::vector<long> positions;
            for(size_t d = 0; d < digit.size(); ++d)
                positions.push_back(c.cuts[d][0] == kEvery ? long(digit[d]) : c.cuts[d][digit[d]]);
            const std::vector<bool> whole = replay(c, positions);
            for(size_t d = digit.size();; )
            {
                if(d == 0)
                {
                    done = true;
                    break;
                }
                --d;
                ++digit[d];
                if(c.cuts[d][0] == kEvery ? !whole[d] : digit[d] < c.cuts[d].size())
                    break;
                digit[d] = 0;
            }
        }
    }
    std::remove(path.c_str());
}

// A named pipe is no cache file: an append to it would wait on another
// process, holding the process's one append lock meanwhile. It is refused at
// once, and an append to an ordinary file after it goes through. The appends
// run one after the other (on two threads, the file's could run out its bound
// behind a pipe append kept off the processor) in a child under a
// watchdog, so a wait fails the case instead of hanging the program.
TEST(TuningStoreAppend, NamedPipeIsRefusedWithoutWaiting)
{
    const std::string pipe = tempPath("zelkovate_tuning_pipe_");
    const std::string file = tempPath("zelkovate_tuning_beside_pipe_");
    std::remove(pipe.c_str());
    std::remove(file.c_str());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0) << pipe << ": " << std::strerror(errno);
    const std::string row = tunedRow(halfKey(), tunedEntry(7, "kernel"));
    EXPECT_EXIT(
        {
            alarm(kHangSeconds);
            const bool toPipe = SorrelLite::appendTuningRow(pipe, row, kStamp);
            const bool toFile = SorrelLite::appendTuningRow(file, row, kStamp);
            std::fprintf(stderr, "to the pipe: %d, to the file: %d\n", int(toPipe), int(toFile));
            std::_Exit(!toPipe && toFile ? 0 : 1);
        },
        testing::ExitedWithCode(0), "to the pipe: 0, to the file: 1")
        << "killed by SIGALRM (14): an append waited";
    OverrideMap map;
    std::ifstream in(file);
    EXPECT_EQ(SorrelLite::loadTuningRows(in, map, kStamp).accepted, 1u);
    std::remove(pipe.c_str());
    std::remove(file.c_str());
}

// A version line that lacks its line feed is ended with a line feed alone:
// the lone-header ending is for a record's line, and would become part of
// the file's stamp, which a row without a stamp of its own takes.
TEST(TuningStoreTornTail, UnfinishedVersionLineKeepsItsStamp)
{
    const std::string path = tempPath("zelkovate_tuning_unfinished_version_");
    const std::string row  = SorrelLite::formatTuningRow(halfKey(), kHalfTypes, tunedEntry(7, "kernel"), "");
    for(const std::string version : {"Git Version: abc1234", "  Git Version: abc1234 ", "Git Version: abc1234\r"})
    {
        SCOPED_TRACE(testing::PrintToString(version));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << version;
        ASSERT_TRUE(SorrelLite::appendTuningRow(path, row, kStamp));
        EXPECT_EQ(fileText(path), version + "\n" + row);
        std::ifstream in(path);
        OverrideMap   map;
        const auto    loaded = SorrelLite::loadTuningRows(in, map, kStamp);
        EXPECT_EQ(loaded.accepted, 1u);
        EXPECT_EQ(loaded.fileBuildStamp, "abc1234");
        const auto found = map.find(halfKey());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].buildStamp, "abc1234");
    }
    std::remove(path.c_str());
}

// A terminal that nobody reads fills up: appends to it go through until it
// is full, then return false at once. The terminal moves what it was given
// along on its own time, so room can open after a refusal, but nobody reads
// it and it holds only so much: of two hundred appends, some go through and
// most are refused. The appends run in a child under a watchdog, so a wait
// fails the case instead of hanging the program.
TEST(TuningStoreAppend, TerminalNobodyReadsDoesNotHoldTheAppend)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if(master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr)
        GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    const std::string terminal = ptsname(master);
    const std::string row      = tunedRow(halfKey(), tunedEntry(7, "kernel"));
    EXPECT_EXIT(
        {
            alarm(kHangSeconds);
            int appended = 0;
            int refused  = 0;
            for(int attempt = 0; attempt < 200; ++attempt)
                ++(SorrelLite::appendTuningRow(terminal, row, kStamp) ? appended : refused);
            std::fprintf(stderr, "%d appends, %d refused\n", appended, refused);
            std::_Exit(appended > 0 && refused > appended ? 0 : 1);
        },
        testing::ExitedWithCode(0), "appends, [0-9]+ refused")
        << "killed by SIGALRM (14): an append waited";
    close(master);
}

// An append to a terminal reads nothing from it: what the user typed is all
// there for the terminal's reader afterwards, in canonical mode (a line at
// a time) and in raw mode.
TEST(TuningStoreAppend, TypedInputStaysWithTheTerminalsReader)
{
    const std::string      row   = tunedRow(halfKey(), tunedEntry(7, "kernel"));
    const std::string_view typed = "hello\n";
    struct Mode
    {
        const char* label;
        bool        raw;
    };
    for(const Mode mode : {Mode{"canonical", false}, Mode{"raw", true}})
    {
        SCOPED_TRACE(mode.label);
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if(master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr)
            GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
        const std::string terminal = ptsname(master);
        const int         reader   = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0) << terminal << ": " << std::strerror(errno);
        termios settings{};
        ASSERT_EQ(tcgetattr(reader, &settings), 0);
        if(mode.raw)
            cfmakeraw(&settings);
        ASSERT_EQ(tcsetattr(reader, TCSANOW, &settings), 0);

        ASSERT_EQ(write(master, typed.data(), typed.size()), ssize_t(typed.size()));
        // The terminal takes in what was typed on its own time: wait until
        // all of it is there to be read.
        int ready = 0;
        while(ioctl(reader, FIONREAD, &ready) == 0 && ready < int(typed.size()))
        {
            pollfd input{reader, POLLIN, 0};
            poll(&input, 1, 10);
        }
        ASSERT_EQ(ready, int(typed.size()));

        EXPECT_TRUE(SorrelLite::appendTuningRow(terminal, row, kStamp));
        std::string   got(64, '\0');
        const ssize_t count = read(reader, got.data(), got.size());
        got.resize(count > 0 ? size_t(count) : 0);
        EXPECT_EQ(got, typed);
        close(reader);
        close(master);
    }
}

// ------------------------------------------- beside other processes, forks

// The store's calls of write(), pread() and flock() in this program go
// through the wrappers below (the program is linked with --wrap for each).
// Armed, the next such call of the process says so on `held` and waits for a
// byte on `go` before it returns: a pread() once it has read, a write() once
// `through` of its bytes have landed, returning them as a short write, a
// flock() once it has found the file locked, asking again after the wait. So
// a test can hold one append between its look at the end of the file and its
// write, inside its write, or in its wait for the file's lock (for as long as
// the test needs, whatever the append's own bound), while other processes act.
// The wait for the other appends of the process (pthread_mutex_clocklock)
// goes through a wrapper too, which only watches: for one thread, it keeps
// the end of that wait, the one deadline the append is to keep in all, and
// the flock() wrapper counts that thread's asks for the lock, those begun
// after the deadline apart. Armed with a path, close() closes that file's
// next descriptor and then reports a write error, as a network file system
// reports one that it finds only as the file is closed.
namespace
{
    enum class HeldCall
    {
        None,
        Read,
        Write,
        LockWait,
    };

    struct CallHold
    {
        std::atomic<HeldCall> armed{HeldCall::None};
        size_t                through = 0;
        int                   held    = -1;
        int                   go      = -1;
    };
    CallHold g_hold;

    // The file whose next close() fails, as /proc/self/fd names it.
    struct CloseFailure
    {
        std::atomic<bool> armed{false};
        char              path[4096] = {};
    };
    CloseFailure g_closeFailure;

    // One thread's append as the wrappers see it; nanoseconds of the
    // monotonic clock, which is the steady clock's.
    struct AppendWatch
    {
        std::atomic<pid_t>   thread{0};
        std::atomic<int64_t> deadline{0}; // 0 until it waits for the others
        std::atomic<int>     asks{0};
        std::atomic<int>     lateAsks{0};
    };
    AppendWatch g_watch;

    int64_t steadyNanoseconds()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Before each flock() of the watched thread.
    void noteAsk()
    {
        if(g_watch.thread.load() != gettid())
            return;
        ++g_watch.asks;
        const int64_t deadline = g_watch.deadline.load();
        if(deadline != 0 && steadyNanoseconds() > deadline)
            ++g_watch.lateAsks;
    }

    // Whether this call is the one to hold; disarms.
    bool holds(HeldCall call)
    {
        HeldCall armed = call;
        return g_hold.armed.compare_exchange_strong(armed, HeldCall::None);
    }

    void holdHere();
}

extern "C" ssize_t __real_write(int fd, const void* data, size_t size);
extern "C" ssize_t __real_pread(int fd, void* data, size_t size, off_t offset);
extern "C" int     __real_flock(int fd, int operation);
extern "C" int     __real_pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* until);
extern "C" int     __real_close(int fd);

extern "C" ssize_t __wrap_write(int fd, const void* data, size_t size)
{
    if(!holds(HeldCall::Write))
        return __real_write(fd, data, size);
    const ssize_t landed = __real_write(fd, data, std::min(g_hold.through, size));
    holdHere();
    return landed;
}

extern "C" ssize_t __wrap_pread(int fd, void* data, size_t size, off_t offset)
{
    const ssize_t got = __real_pread(fd, data, size, offset);
    if(holds(HeldCall::Read))
        holdHere();
    return got;
}

extern "C" int __wrap_flock(int fd, int operation)
{
    noteAsk();
    const int locked = __real_flock(fd, operation);
    if(locked == 0 || errno != EWOULDBLOCK || !holds(HeldCall::LockWait))
        return locked;
    holdHere();
    noteAsk();
    return __real_flock(fd, operation);
}

extern "C" int __wrap_close(int fd)
{
    if(!g_closeFailure.armed.load())
        return __real_close(fd);
    char          named[sizeof(g_closeFailure.path)];
    const ssize_t length
        = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), named, sizeof(named) - 1);
    const bool fails = length > 0 && std::string_view(named, size_t(length)) == g_closeFailure.path
                       && g_closeFailure.armed.exchange(false);
    const int closed = __real_close(fd);
    if(!fails || closed != 0)
        return closed;
    errno = EIO;
    return -1;
}

extern "C" int __wrap_pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* until)
{
    if(clock == CLOCK_MONOTONIC && g_watch.thread.load() == gettid())
        g_watch.deadline = int64_t(until->tv_sec) * 1000000000 + until->tv_nsec;
    return __real_pthread_mutex_clocklock(mutex, clock, until);
}

namespace
{
    void holdHere()
    {
        char word = 'h';
        __real_write(g_hold.held, &word, 1);
        while(read(g_hold.go, &word, 1) < 0 && errno == EINTR)
        {
        }
    }

    // The line between a test and the call it holds, a socket pair: arm() in
    // the process whose call is held, held() and release() in the test.
    class HoldLine
    {
    public:
        HoldLine()
        {
            m_open = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_ends) == 0;
        }
        ~HoldLine()
        {
            for(const int fd : m_ends)
                if(fd >= 0)
                    close(fd);
        }
        HoldLine(const HoldLine&)            = delete;
        HoldLine& operator=(const HoldLine&) = delete;

        bool open() const
        {
            return m_open;
        }
        void arm(HeldCall call, size_t through = 0) const
        {
            g_hold.through = through;
            g_hold.held = g_hold.go = m_ends[1];
            g_hold.armed            = call;
        }
        // In the test, once the holder is a process of its own: held() then
        // sees it end.
        void leaveToHolder()
        {
            close(std::exchange(m_ends[1], -1));
        }
        bool held() const
        {
            char word = 0;
            return read(m_ends[0], &word, 1) == 1;
        }
        // False, and no SIGPIPE, when the holder is gone.
        bool release() const
        {
            return send(m_ends[0], "g", 1, MSG_NOSIGNAL) == 1;
        }

    private:
        int  m_ends[2] = {-1, -1}; // the test's, the holder's
        bool m_open    = false;
    };

    // Runs `body` in a child process under a watchdog of `seconds`; the
    // child ends with the status that `body` returns, without running any
    // exit handler.
    template <typename Body>
    pid_t inChild(Body&& body, unsigned seconds = kHangSeconds)
    {
        const pid_t pid = fork();
        if(pid == 0)
        {
            alarm(seconds);
            std::_Exit(body());
        }
        return pid;
    }

    // How a child ended: "exit N", "signal N" (14 is the watchdog's).
    std::string endOf(pid_t pid)
    {
        int status = 0;
        while(waitpid(pid, &status, 0) < 0)
            if(errno != EINTR)
                return std::string("no child: ") + std::strerror(errno);
        return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                 : "signal " + std::to_string(WTERMSIG(status));
    }

    // The status of a child that appends `row`: 0 when the append returned
    // true, 1 when false.
    int appendIn(const std::string& path, const std::string& row)
    {
        return SorrelLite::appendTuningRow(path, row, kStamp) ? 0 : 1;
    }
}

// One process's append is held between its look at the end of the file and
// its write, or inside its write, while another process appends: the other
// append waits a bounded time for the first and, still kept out, returns
// false and writes nothing. An append acknowledged true reads back whole and
// exactly; one cut short never reads back changed. Once the held append is
// done, the next one goes through.
TEST(TuningStoreProcesses, AppendHeldOpenLetsNoOtherAppendIn)
{
    const Record earlier = record(100, 1, "earlier");
    const Record held    = record(200, 2, "held");
    const Record other   = record(300, 3, "other");
    const Record after   = record(400, 4, "after");
    struct Case
    {
        const char* label;
        HeldCall    call;
        size_t      through;  // bytes of a held write that land before the hold
        bool        stopped;  // the held process is stopped too
        long        otherCut; // bytes short of its end where the other append is cut; 0: whole
    };
    const Case cases[] = {
        // A second write() sends the rest of a short one: nothing may land
        // in between.
        {"held after a short write, another process appends", HeldCall::Write, 518, false, 0},
        // A cut append that the look did not see: a plain line feed would end
        // it as a record with a shorter last cell.
        {"held after its look, another process's append is cut in its last cell", HeldCall::Read, 0, false, 2},
        {"stopped after a short write, another process appends", HeldCall::Write, 518, true, 0},
    };
    const std::string path  = tempPath("zelkovate_tuning_held_");
    bool              shown = false;
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::remove(path.c_str());
        ASSERT_TRUE(SorrelLite::appendTuningRow(path, earlier.row, kStamp));

        HoldLine line;
        ASSERT_TRUE(line.open());
        const pid_t holder = inChild([&] {
            line.arm(c.call, c.through);
            return appendIn(path, held.row);
        });
        line.leaveToHolder();
        const bool isHeld = line.held();
        if(isHeld && c.stopped)
        {
            int status = 0;
            kill(holder, SIGSTOP);
            EXPECT_EQ(waitpid(holder, &status, WUNTRACED), holder);
        }

        const off_t before  = fileSize(path);
        const pid_t another = inChild([&] {
            // The size limit cuts the append where its bytes would end: a
            // line feed, then the row.
            const FileSizeLimit limit(c.otherCut ? fileSize(path) + off_t(1 + other.row.size()) - c.otherCut
                                                 : std::numeric_limits<off_t>::max());
            return limit.set() ? appendIn(path, other.row) : 2;
        });
        const std::string otherEnd = endOf(another);
        const off_t       between  = fileSize(path);
        if(c.stopped)
            kill(holder, SIGCONT);
        EXPECT_TRUE(line.release());
        const std::string heldEnd = endOf(holder);
        ASSERT_TRUE(isHeld) << "the held append never got to the held call: " << heldEnd;

        EXPECT_TRUE(otherEnd == "exit 0" || otherEnd == "exit 1") << "the other append: " << otherEnd;
        if(otherEnd == "exit 1")
        {
            EXPECT_EQ(between, before) << "a refused append wrote";
        }
        EXPECT_EQ(heldEnd, "exit 0") << "the held append";
        EXPECT_TRUE(SorrelLite::appendTuningRow(path, after.row, kStamp)) << "after the held append";

        std::ifstream in(path);
        OverrideMap   map;
        const auto    loaded = SorrelLite::loadTuningRows(in, map, kStamp);
        expectExactly(map, earlier, false);
        expectExactly(map, held, heldEnd != "exit 0");
        expectExactly(map, other, otherEnd != "exit 0");
        expectExactly(map, after, false);
        EXPECT_EQ(loaded.accepted, 2 + map.find(held.key).size() + map.find(other.key).size());
        if(HasFailure() && !shown)
        {
            shown = true;
            ADD_FAILURE() << "file of the first case that failed:\n" << fileText(path);
        }
    }
    std::remove(path.c_str());
}

// An append that waits for the file's lock looks at the end of the file only
// once it holds the lock. The holder, another process's append held after its
// own look, is cut inside its last cell (by a size limit) while this append
// waits, and lets go as it ends; this append must end the cut line, so that
// the reader drops the cut record and reads this one back exactly. One that
// looked before its wait would end the cut line with a plain line feed, and
// the cut record would read back with a shorter last cell. The waiting append
// is held in its wait until the holder has ended, so its bound never runs out.
TEST(TuningStoreProcesses, AppendLooksAtTheEndOnceItHoldsTheLock)
{
    const Record      earlier = record(100, 1, "earlier");
    const Record      cut     = record(200, 2, "cut");
    const Record      waiting = record(300, 3, "waiting");
    const std::string path    = tempPath("zelkovate_tuning_lock_wait_");
    std::remove(path.c_str());
    ASSERT_TRUE(SorrelLite::appendTuningRow(path, earlier.row, kStamp));

    // The holder's bytes are a line feed and the row; two short of their end
    // is inside the last cell.
    const off_t cutAt = fileSize(path) + off_t(1 + cut.row.size()) - 2;
    HoldLine    holderLine;
    ASSERT_TRUE(holderLine.open());
    const pid_t holder = inChild([&] {
        const FileSizeLimit limit(cutAt);
        holderLine.arm(HeldCall::Read);
        return limit.set() ? appendIn(path, cut.row) : 2;
    });
    holderLine.leaveToHolder();
    const bool holderLooked = holderLine.held();

    // Opened after the holder's fork, so that only the waiter holds its end.
    HoldLine waiterLine;
    ASSERT_TRUE(waiterLine.open());
    const pid_t waiter = inChild([&] {
        waiterLine.arm(HeldCall::LockWait);
        return appendIn(path, waiting.row);
    });
    waiterLine.leaveToHolder();
    const bool waited = waiterLine.held();
    EXPECT_TRUE(holderLine.release());
    const std::string holderEnd = endOf(holder);
    EXPECT_TRUE(waiterLine.release());
    const std::string waiterEnd = endOf(waiter);
    ASSERT_TRUE(holderLooked) << "the holder never got to its look: " << holderEnd;
    ASSERT_TRUE(waited) << "the other append never waited for the lock: " << waiterEnd;
    EXPECT_EQ(holderEnd, "exit 1") << "the holder's append, cut";
    EXPECT_EQ(waiterEnd, "exit 0") << "the append that waited";

    std::ifstream in(path);
    OverrideMap   map;
    const auto    loaded = SorrelLite::loadTuningRows(in, map, kStamp);
    expectExactly(map, earlier, false);
    EXPECT_TRUE(map.find(cut.key).empty()) << "the cut record was read";
    expectExactly(map, waiting, false);
    EXPECT_EQ(loaded.accepted, 2u);
    if(HasFailure())
        ADD_FAILURE() << "file:\n" << fileText(path);
    std::remove(path.c_str());
}

// An append waits for the other threads' appends no longer than for another
// process's: held in its write, it keeps another thread's append out for a
// bounded time, and that append returns false. Both threads run in a child
// under the watchdog.
TEST(TuningStoreProcesses, AppendHeldOpenKeepsAnotherThreadOutForABoundedTime)
{
    const Record      earlier = record(100, 1, "earlier");
    const Record      held    = record(200, 2, "held");
    const Record      other   = record(300, 3, "other");
    const std::string path    = tempPath("zelkovate_tuning_held_thread_");
    std::remove(path.c_str());
    ASSERT_TRUE(SorrelLite::appendTuningRow(path, earlier.row, kStamp));
    HoldLine line;
    ASSERT_TRUE(line.open());
    const pid_t child = inChild([&] {
        line.arm(HeldCall::Write, 518);
        bool        heldAppended = false;
        std::thread holder([&] { heldAppended = SorrelLite::appendTuningRow(path, held.row, kStamp); });
        const bool  isHeld        = line.held();
        const bool  otherAppended = SorrelLite::appendTuningRow(path, other.row, kStamp);
        const bool  released      = line.release();
        holder.join();
        return isHeld && released && heldAppended && !otherAppended ? 0 : 1;
    });
    EXPECT_EQ(endOf(child), "exit 0") << "signal 14: the other thread's append waited";
    std::ifstream in(path);
    OverrideMap   map;
    EXPECT_EQ(SorrelLite::loadTuningRows(in, map, kStamp).accepted, 2u);
    expectExactly(map, earlier, false);
    expectExactly(map, held, false);
    std::remove(path.c_str());
}

namespace
{
    using SteadyClock = std::chrono::steady_clock;

    std::string millisecondsOf(SteadyClock::duration span)
    {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) + " ms";
    }

    // The attempts of the case below, in a process whose other appends are
    // this function's: "" once an append kept its bound, else what went
    // wrong. Another process holds the file's lock throughout.
    std::string bothWaitsFailure(const std::string& path, const std::string& otherRow, const std::string& timedRow)
    {
        // About half a second: the bound, a last ask for the lock and a
        // wake-up or two.
        constexpr auto kAboutTheBound = kAppendWait + kAppendWait / 5;
        const auto     giveUp         = heldOutForGood();
        HoldLine       line;
        if(!line.open())
            return "no socket pair: " + std::string(std::strerror(errno));
        std::string slow; // why the last attempt was made again
        for(int again = 0;; ++again)
        {
            if(SteadyClock::now() >= giveUp)
                return "made again " + std::to_string(again) + " times, the last because " + slow;
            line.arm(HeldCall::LockWait);
            bool        otherAppended = true;
            std::thread other([&] { otherAppended = SorrelLite::appendTuningRow(path, otherRow, kStamp); });
            // The other append holds the process's turn in its wait for the
            // lock; by the end of this sleep its own bound is over, so once
            // let go it gives up at once.
            const bool isHeld = line.held();
            std::this_thread::sleep_for(kAppendWait);

            g_watch.deadline = 0;
            g_watch.asks     = 0;
            g_watch.lateAsks = 0;
            g_watch.thread   = gettid();
            std::atomic<bool> returned{false};
            // Lets the other append go once this one has waited half its
            // bound for it, or has returned without waiting (no deadline).
            std::thread releaser([&] {
                int64_t deadline = 0;
                while((deadline = g_watch.deadline.load()) == 0 && !returned)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if(deadline != 0)
                    std::this_thread::sleep_until(SteadyClock::time_point(std::chrono::nanoseconds(deadline))
                                                  - kAppendWait / 2);
                line.release();
            });
            const auto start    = SteadyClock::now();
            const bool appended = SorrelLite::appendTuningRow(path, timedRow, kStamp);
            const auto took     = SteadyClock::now() - start;
            returned            = true;
            g_watch.thread      = 0;
            releaser.join();
            other.join();

            if(!isHeld)
                return "the other thread's append never waited for the lock";
            if(appended || otherAppended)
                return "an append went in while another process held the lock";
            if(g_watch.deadline == 0)
                return "the append did not wait for the other thread's (no pthread_mutex_clocklock)";
            // Its deadline is half a second after the call at the earliest.
            if(took < kAppendWait)
                return "the append gave up " + millisecondsOf(took) + " after the call, before its half second";
            if(g_watch.lateAsks > 1)
                return "the append asked for the lock " + std::to_string(g_watch.lateAsks)
                       + " times after its half second had run out, and returned " + millisecondsOf(took)
                       + " after the call";
            // Let go too late, after this append's whole bound: it never got
            // to the lock.
            if(g_watch.asks == 0)
            {
                slow = "the append gave up waiting for the other thread's after " + millisecondsOf(took);
                continue;
            }
            // Its deadline kept, a busy machine can still keep it off the
            // processor past the bound.
            if(took > kAboutTheBound)
            {
                slow = "the append returned " + millisecondsOf(took) + " after the call";
                continue;
            }
            return "";
        }
    }
}

// An append's half second is for its whole wait, for another thread's append
// and then for the file's lock, which another process holds: another
// process's append, held after its look. The other thread's append, held in
// its own wait for the lock, keeps this process's turn until this append has
// waited half its bound for it; this append then waits for the lock for the
// rest of its half second, no less and no more, returning false about half a
// second after the call, and asks for the lock at most once after its
// deadline (one that gave the lock a half second of its own goes on asking).
// An attempt that a busy machine kept from the lock, or off the processor
// past the bound, is made again, until a hang's time. The threads run in a
// child under a watchdog beyond that time.
TEST(TuningStoreProcesses, WaitForAnotherThreadAndForTheLockIsHalfASecondInAll)
{
    const Record      earlier = record(100, 1, "earlier");
    const Record      holding = record(200, 2, "holding");
    const Record      other   = record(300, 3, "other");
    const Record      timed   = record(400, 4, "timed");
    const std::string path    = tempPath("zelkovate_tuning_both_waits_");
    std::remove(path.c_str());
    ASSERT_TRUE(SorrelLite::appendTuningRow(path, earlier.row, kStamp));
    const std::string before = fileText(path);

    HoldLine holderLine;
    ASSERT_TRUE(holderLine.open());
    const pid_t holder = inChild(
        [&] {
            holderLine.arm(HeldCall::Read);
            return appendIn(path, holding.row);
        },
        2 * kHangSeconds);
    holderLine.leaveToHolder();
    if(!holderLine.held())
        FAIL() << "the holder never got to its look: " << endOf(holder);

    int account[2] = {-1, -1}; // the child's account of what went wrong
    ASSERT_EQ(pipe2(account, O_CLOEXEC), 0);
    const pid_t child = inChild(
        [&] {
            close(account[0]);
            const std::string failure = bothWaitsFailure(path, other.row, timed.row);
            std::string_view  rest    = failure;
            ssize_t           written = 0;
            while(!rest.empty() && (written = write(account[1], rest.data(), rest.size())) > 0)
                rest.remove_prefix(size_t(written));
            return failure.empty() ? 0 : 1;
        },
        2 * kHangSeconds);
    close(account[1]);
    std::string said;
    char        buffer[256];
    ssize_t     got = 0;
    while((got = read(account[0], buffer, sizeof(buffer))) > 0 || (got < 0 && errno == EINTR))
        said.append(buffer, size_t(std::max<ssize_t>(got, 0)));
    close(account[0]);
    const std::string childEnd = endOf(child);
    const std::string between  = fileText(path);
    EXPECT_TRUE(holderLine.release());
    const std::string holderEnd = endOf(holder);

    EXPECT_EQ(childEnd, "exit 0") << said << (childEnd == "signal 14" ? "a wait did not end" : "");
    EXPECT_EQ(between, before) << "an append wrote while the lock was held";
    EXPECT_EQ(holderEnd, "exit 0") << "the holder's append";
    std::ifstream in(path);
    OverrideMap   map;
    EXPECT_EQ(SorrelLite::loadTuningRows(in, map, kStamp).accepted, 2u);
    expectExactly(map, earlier, false);
    expectExactly(map, holding, false);
    std::remove(path.c_str());
}

namespace
{
    // Whether thread `tid` of this process sleeps (in a wait of its own, not
    // for the disk), as the kernel says.
    bool asleep(pid_t tid)
    {
        std::ifstream     in("/proc/self/task/" + std::to_string(tid) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t      name = stat.rfind(')');
        return name != std::string::npos && stat.compare(name, 3, ") S") == 0;
    }
}

// A child forked while another thread's append is held in its write appends
// to the same file itself, under a watchdog: it neither waits for the append
// that its parent had in progress nor finds the file locked by it. The held
// append goes on once the forking thread sleeps: in the fork, which waits
// for it, or after the fork, waiting for the child. Neither helper thread
// ends before the fork is done: under the sanitizers a child forked while a
// thread ends can find the allocator locked. Parent and child run in a
// process of their own, so that a wait fails the case instead of hanging the
// program.
TEST(TuningStoreProcesses, ChildForkedDuringAnAppendCanAppend)
{
    const Record      held  = record(200, 2, "held");
    const Record      child = record(300, 3, "child");
    const std::string path  = tempPath("zelkovate_tuning_fork_");
    std::remove(path.c_str());
    EXPECT_EXIT(
        {
            alarm(2 * kHangSeconds);
            HoldLine line;
            line.arm(HeldCall::Write, 518);
            std::atomic<bool> forked{false};
            bool              heldAppended = false;
            std::thread       appender([&] {
                heldAppended = SorrelLite::appendTuningRow(path, held.row, kStamp);
                forked.wait(false);
            });
            const bool  isHeld = line.held();
            const pid_t forker = gettid();
            std::thread releaser([&] {
                while(!asleep(forker))
                    std::this_thread::yield();
                line.release();
                forked.wait(false);
            });
            const pid_t forkedChild = inChild([&] { return appendIn(path, child.row); });
            forked = true;
            forked.notify_all();
            const std::string end = endOf(forkedChild);
            releaser.join();
            appender.join();
            std::fprintf(stderr, "held: %d, appended: %d, the child: %s\n", int(isHeld), int(heldAppended), end.c_str());
            std::_Exit(isHeld && heldAppended && end == "exit 0" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "held: 1, appended: 1, the child: exit 0")
        << "the child: exit 1: its append was refused; signal 14: it waited";
    std::ifstream in(path);
    OverrideMap   map;
    EXPECT_EQ(SorrelLite::loadTuningRows(in, map, kStamp).accepted, 2u);
    expectExactly(map, held, false);
    expectExactly(map, child, false);
    std::remove(path.c_str());
}

// ============================================ reader, map and file details

namespace
{
    // `row` with one more column at its end.
    std::string withExtraColumn(const std::string& row, const std::string& column, const std::string& value)
    {
        RowCells cells = cellsOf(row);
        cells.names.push_back(column);
        cells.values.push_back(value);
        return rowOf(cells);
    }

    // A key column and the field it fills.
    template <typename T>
    struct KeyColumn
    {
        const char* column;
        T ProblemOverride::*field;
    };

    // The key that problemFromEntries rebuilds from `row`, if any.
    std::optional<ProblemOverride> keyOf(const std::string& row)
    {
        const auto parsed = SorrelLite::problemFromEntries(rowMapOf(row));
        if(!parsed)
            return std::nullopt;
        return parsed->first;
    }
}

// Every key column fills its own field: each numeric cell gets a value of
// its own, so two columns read into each other's field show; each flag is
// set alone.
TEST(TuningStoreCells, EachKeyColumnFillsItsOwnField)
{
    const std::string written = tunedRow(halfKey(), tunedEntry(7, "kernel"));
    ProblemOverride   expected = halfKey();
    std::string       row      = written;
    const KeyColumn<uint64_t> unsignedColumns[] = {
        {"m", &ProblemOverride::m},
        {"n", &ProblemOverride::n},
        {"k", &ProblemOverride::k},
        {"batch_count", &ProblemOverride::batchSize},
        {"lda", &ProblemOverride::colStrideA},
        {"ldb", &ProblemOverride::colStrideB},
        {"ldc", &ProblemOverride::colStrideC},
        {"ldd", &ProblemOverride::colStrideD},
        {"stride_a", &ProblemOverride::batchStrideA},
        {"stride_b", &ProblemOverride::batchStrideB},
        {"stride_c", &ProblemOverride::batchStrideC},
        {"stride_d", &ProblemOverride::batchStrideD},
        {"lde", &ProblemOverride::colStrideE},
        {"stride_e", &ProblemOverride::batchStrideE},
    };
    const KeyColumn<int32_t> signedColumns[] = {
        {"compute_input_type_a", &ProblemOverride::computeInputTypeA},
        {"compute_input_type_b", &ProblemOverride::computeInputTypeB},
        {"batch_mode", &ProblemOverride::batchMode},
        {"epilogue", &ProblemOverride::epilogue},
        {"bias_type", &ProblemOverride::biasType},
        {"bias_stride", &ProblemOverride::biasStride},
        {"aux_type", &ProblemOverride::auxType},
        {"scaleA_format", &ProblemOverride::scaleAFormat},
        {"scaleB_format", &ProblemOverride::scaleBFormat},
        {"streamk_tile_scheduling", &ProblemOverride::streamkTileScheduling},
        {"sm_count_target", &ProblemOverride::smCountTarget},
        {"CUs", &ProblemOverride::cuCount},
    };
    int32_t    next  = 101;
    const auto apart = [&](const auto& columns) {
        for(const auto& [column, field] : columns)
        {
            using Field     = std::remove_reference_t<decltype(expected.*field)>;
            expected.*field = static_cast<Field>(next);
            row             = withCell(row, column, std::to_string(next++));
        }
    };
    apart(unsignedColumns);
    apart(signedColumns);
    const auto numbers = keyOf(row);
    ASSERT_TRUE(numbers.has_value());
    EXPECT_TRUE(numbers->key_tuple() == expected.key_tuple())
        << "a numeric key column was read into another field";

    const KeyColumn<bool> flagColumns[] = {
        {"gradient", &ProblemOverride::gradient},
        {"bias_vector", &ProblemOverride::hasBias},
        {"scaleA", &ProblemOverride::hasScaleA},
        {"scaleB", &ProblemOverride::hasScaleB},
        {"scaleC", &ProblemOverride::hasScaleC},
        {"scaleD", &ProblemOverride::hasScaleD},
        {"scaleE", &ProblemOverride::hasScaleE},
        {"scaleAlphaVec", &ProblemOverride::hasScaleAlphaVec},
        {"amaxD", &ProblemOverride::hasAmaxD},
        {"swizzle_a", &ProblemOverride::swizzleA},
        {"swizzle_b", &ProblemOverride::swizzleB},
        {"uniform_summation_order", &ProblemOverride::uniformSummationOrder},
    };
    for(const auto& [column, field] : flagColumns)
    {
        SCOPED_TRACE(std::string(column) + "=1 alone");
        ProblemOverride flagged = halfKey();
        flagged.*field          = true;
        const auto read         = keyOf(withCell(written, column, "1"));
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(read->key_tuple() == flagged.key_tuple());
    }
}

// Records of different layouts in one file each read as they would alone:
// nothing of one record's header or cells carries into the next. Line ends
// of carriage return and line feed read as line feeds alone.
TEST(TuningStoreRecords, MixedLayoutsInOneFileReadAsEachAlone)
{
    const ProblemOverride current = halfKey(256, 128, 64);
    const ProblemOverride legacy  = halfKey(96, 80, 48);
    const ProblemOverride cut     = halfKey(40, 24, 8);
    const ProblemOverride versionOne = halfKey(72, 56, 16);
    const std::string     v1Row
        = withoutColumn(withCell(tunedRow(versionOne, tunedEntry(4, "one")), "schema_version", "1"),
                        "complete");
    const std::vector<std::string> rows = {
        tunedRow(current, tunedEntry(1, "current")),
        legacyRow(legacy, 2, "legacy"),
        legacyRow(cut, 3), // unnamed, trusted through the file's stamp
        v1Row,
        tunedRow(current, tunedEntry(5, "again", false, 1000)),
    };
    std::string lf = fileOf(rows);
    std::string crlf;
    for(const char c : lf)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

    for(const auto& [label, text] : {std::pair<const char*, const std::string&>{"line feeds", lf},
                                     {"carriage returns and line feeds", crlf}})
    {
        SCOPED_TRACE(label);
        OverrideMap map;
        const auto  loaded = loadInto(map, text);
        EXPECT_EQ(loaded.accepted, 5u);
        EXPECT_EQ(loaded.skippedUnnamed, 0u);
        EXPECT_EQ(loaded.fileBuildStamp, kStamp);
        EXPECT_EQ(indexesOf(map.find(current)), (std::vector<int>{1, 5}));
        EXPECT_EQ(indexesOf(map.findLegacy(legacy)), std::vector<int>{2});
        EXPECT_EQ(indexesOf(map.findLegacy(cut)), std::vector<int>{3});
        EXPECT_EQ(indexesOf(map.find(versionOne)), std::vector<int>{4});
        EXPECT_TRUE(map.find(legacy).empty()) << "a legacy row was read as a current one";
        const auto again = map.find(current);
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again[1].kernelName, "again");
        EXPECT_FALSE(again[1].complete);
    }
}

// An unnamed legacy row is trusted by the stamp that wrote it: its own
// "git_version" cell, else the file's version line, where a version line
// without a stamp leaves a later one free to set it.
TEST(TuningStoreRecords, UnnamedRowTrustsTheStampThatWroteIt)
{
    const std::string unnamed = legacyRow(halfKey(), 7);
    const struct
    {
        const char* label;
        std::string text;
        uint64_t    accepted;
        uint64_t    skipped;
    } cases[] = {
        {"own stamp of this build, file of another",
         fileOf({withExtraColumn(unnamed, "git_version", kStamp)}, "0000000"), 1, 0},
        {"own stamp of another build, file of this one",
         fileOf({withExtraColumn(unnamed, "git_version", "0000000")}), 0, 1},
        {"empty version line, then this build's",
         "Git Version:\nGit Version: " + kStamp + "\n" + unnamed, 1, 0},
    };
    for(const auto& [label, text, accepted, skipped] : cases)
    {
        SCOPED_TRACE(label);
        OverrideMap map;
        const auto  loaded = loadInto(map, text);
        EXPECT_EQ(loaded.accepted, accepted);
        EXPECT_EQ(loaded.skippedUnnamed, skipped);
    }
}

// Cells a historical writer left out or left empty read with their
// documented meaning.
TEST(TuningStoreLegacy, MissingAndEmptyCellsReadAsTheirDefaults)
{
    const std::string row = legacyRow(halfKey(), 7, "kernel");
    // What a legacy row of halfKey() reads back as: the ten historical
    // fields plus the four strides and the D type; the rest stays default.
    ProblemOverride base;
    const ProblemOverride half = halfKey();
    base.m = half.m, base.n = half.n, base.k = half.k, base.batchSize = 1;
    base.inputTypeA = base.inputTypeB = base.outputTypeC = base.outputTypeD = half.inputTypeA;
    base.computeType = half.computeType;
    base.colStrideA = half.colStrideA, base.colStrideB = half.colStrideB;
    base.colStrideC = half.colStrideC, base.colStrideD = half.colStrideD;

    std::vector<std::pair<std::string, ProblemOverride>> cases;
    const auto add = [&](std::string edited) -> ProblemOverride& {
        cases.emplace_back(std::move(edited), base);
        return cases.back().second;
    };
    add(row);
    add(withoutColumn(row, "d_type")); // the D type follows the C type
    add(withoutColumn(row, "batch_count")); // one problem, not none
    add(withCell(row, "transA", "")).transA = true;
    ProblemOverride& conjugate = add(withCell(row, "transB", "C"));
    conjugate.transB = conjugate.conjugateB = true;
    for(const auto& [edited, expected] : cases)
    {
        SCOPED_TRACE(edited);
        const auto read = keyOf(edited);
        ASSERT_TRUE(read.has_value());
        EXPECT_TRUE(read->key_tuple() == expected.key_tuple());
    }
}

// A legacy entry serves every problem that agrees on the ten historical
// fields, whatever the others hold.
TEST(TuningStoreLegacy, LookupIgnoresTheFieldsAHistoricalRowLacks)
{
    OverrideMap map;
    ASSERT_EQ(loadInto(map, fileOf({legacyRow(halfKey(), 7, "kernel")})).accepted, 1u);
    std::vector<std::pair<const char*, ProblemOverride>> lookups;
    const auto lookup = [&](const char* field) -> ProblemOverride& {
        lookups.emplace_back(field, halfKey());
        return lookups.back().second;
    };
    lookup("outputTypeD").outputTypeD = quillon::DataType::Float;
    lookup("conjugateA").conjugateA   = true;
    lookup("colStrideB").colStrideB   = 4096;
    lookup("batchStrideD").batchStrideD = 4096;
    lookup("hasBias").hasBias         = true;
    lookup("cuCount").cuCount         = 80;
    for(const auto& [field, key] : lookups)
    {
        SCOPED_TRACE(std::string("other ") + field);
        EXPECT_EQ(indexesOf(map.findLegacy(key)), std::vector<int>{7});
    }
}

// The change counter moves by one per add, whatever the add did, and not
// at all for a lookup.
TEST(TuningStoreMap, EveryAddMovesTheGenerationByOne)
{
    const ProblemOverride key = halfKey();
    OverrideMap           map;
    const struct
    {
        const char*                          label;
        std::function<bool(OverrideMap&)>    call;
        std::optional<bool>                  result; // none: a lookup
    } steps[] = {
        {"new entry", [&](OverrideMap& m) { return m.addIfAbsent(key, tunedEntry(1, "a")); }, true},
        {"refresh", [&](OverrideMap& m) { return m.addIfAbsent(key, tunedEntry(1, "a")); }, false},
        {"other completeness",
         [&](OverrideMap& m) { return m.addIfAbsent(key, tunedEntry(1, "a", false, 1000)); }, true},
        {"new legacy entry",
         [&](OverrideMap& m) { return m.addLegacyIfAbsent(key, tunedEntry(1, "a")); }, true},
        {"legacy overwrite",
         [&](OverrideMap& m) { return m.addLegacyIfAbsent(key, tunedEntry(1, "a", true, 5)); }, false},
        {"lookups",
         [&](OverrideMap& m) {
             m.find(key);
             m.findLegacy(key);
             m.size();
             return m.needsRetune(key, rankedSearch(16), 0);
         },
         std::nullopt},
    };
    for(const auto& [label, call, result] : steps)
    {
        SCOPED_TRACE(label);
        const uint64_t before = map.generation();
        const bool     got    = call(map);
        if(result)
        {
            EXPECT_EQ(got, *result);
        }
        EXPECT_EQ(map.generation(), before + (result ? 1 : 0));
    }
    const auto legacy = map.findLegacy(key);
    ASSERT_EQ(legacy.size(), 1u);
    EXPECT_EQ(legacy[0].budgetMs, 5) << "the legacy overwrite did not take the new values";
}

// A partial result of a solution whose finished entry came later refreshes
// the partial entry, walking past the finished one, and piles up no third
// entry.
TEST(TuningStoreMap, PartialRefreshBesideALaterFinishedEntry)
{
    const ProblemOverride key = halfKey();
    OverrideMap           map;
    EXPECT_TRUE(map.addIfAbsent(key, tunedEntry(1, "same", false, 1000)));
    EXPECT_TRUE(map.addIfAbsent(key, tunedEntry(1, "same", true, 0)));
    EXPECT_FALSE(map.addIfAbsent(key, tunedEntry(1, "same", false, 2000)));
    const auto found = map.find(key);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(found[0].complete);
    EXPECT_EQ(found[1].budgetMs, 2000);
}

// needsRetune looks only at the entries its filter lets through.
TEST(TuningStoreMap, RetuneFilterSkipsRejectedEntries)
{
    const ProblemOverride key = halfKey();
    OverrideMap           map;
    map.addIfAbsent(key, tunedEntry(1, "partial", false, 1000, rankedSearch(32)));
    map.addIfAbsent(key, tunedEntry(2, "final", true, 0, rankedSearch(16)));
    const auto notIndex = [](int32_t index) {
        return [index](const TunedEntry& entry) { return entry.solutionIndex != index; };
    };
    EXPECT_FALSE(map.needsRetune(key, rankedSearch(16), 0)) << "the finished entry covers the search";
    EXPECT_FALSE(map.needsRetune(key, rankedSearch(16), 0, [](const TunedEntry&) { return false; }))
        << "no usable entry";
    EXPECT_TRUE(map.needsRetune(key, rankedSearch(16), 0, notIndex(2)))
        << "the partial entry of another search alone";
    EXPECT_FALSE(map.needsRetune(key, rankedSearch(16), 0, notIndex(1)));
}

// Each combination of the two tuning variables, for an ordinary and a
// privileged process. Unset is a null pointer; the empty text counts as set.
class TuningStoreEnvironment : public TuningStore
{
};

TEST_F(TuningStoreEnvironment, ModeAndPathForOrdinaryAndPrivilegedProcesses)
{
    using SorrelLite::TuningMode;
    const struct
    {
        const char* mode;
        const char* path;
        TuningMode  expected;
        bool        reads;
        bool        writes;
        bool        suppressed; // when privileged
    } cases[] = {
        {nullptr, nullptr, TuningMode::Off, false, false, false},
        {"tune", "tuning.txt", TuningMode::Tune, true, true, true},
        {"cache", "tuning.txt", TuningMode::Cache, true, false, true},
        {"tune", nullptr, TuningMode::Tune, false, false, true},
        {nullptr, "tuning.txt", TuningMode::Off, false, false, true},
        {"", "", TuningMode::Off, false, false, true},
        {"Tune", "tuning.txt", TuningMode::Off, false, false, true},
        {" tune", "tuning.txt", TuningMode::Off, false, false, true},
        {"tune ", "tuning.txt", TuningMode::Off, false, false, true},
        {"cached", "tuning.txt", TuningMode::Off, false, false, true},
    };
    const auto set = [](const char* name, const char* value) {
        if(value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    for(const auto& [mode, path, expected, reads, writes, suppressed] : cases)
    {
        SCOPED_TRACE(std::string("mode ") + (mode ? "\"" + std::string(mode) + "\"" : "unset")
                     + ", path " + (path ? "\"" + std::string(path) + "\"" : "unset"));
        set("ZELKOVATE_TUNING_MODE", mode);
        set("ZELKOVATE_TUNING_CACHE_PATH", path);
        const auto ordinary = SorrelLite::TuningModeConfig::fromEnvironment(false);
        EXPECT_EQ(ordinary.mode, expected);
        EXPECT_EQ(ordinary.cachePath, path ? path : "");
        EXPECT_EQ(ordinary.reads(), reads);
        EXPECT_EQ(ordinary.writes(), writes);
        EXPECT_FALSE(ordinary.suppressedForSecurity);

        const auto privileged = SorrelLite::TuningModeConfig::fromEnvironment(true);
        EXPECT_EQ(privileged.mode, TuningMode::Off);
        EXPECT_TRUE(privileged.cachePath.empty());
        EXPECT_EQ(privileged.suppressedForSecurity, suppressed);
    }
}

// Threads released together add to one map, refresh a key's entries and look
// them up, round after round: a refresh never shows a reader a key with an
// entry missing or doubled, and after each round every add is in the map.
TEST(TuningStoreConcurrency, AddsRefreshesAndLookupsFromThreadsStartedTogether)
{
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr int kShared  = 8; // entries of the key every writer refreshes
    constexpr int kOwn     = 64; // new current and legacy entries per writer
    constexpr int kRounds  = 40;
    const ProblemOverride shared = halfKey(48, 40, 24);
    const auto ownKey = [](int writer, int i) { return halfKey(128 + writer, 1 + i, 32); };
    const auto sharedEntry = [](int i) { return tunedEntry(i, "shared_" + std::to_string(i)); };
    std::vector<int> sharedIndexes(kShared);
    std::iota(sharedIndexes.begin(), sharedIndexes.end(), 0);

    for(int round = 0; round < kRounds; ++round)
    {
        OverrideMap map;
        for(int i = 0; i < kShared; ++i)
            map.addIfAbsent(shared, sharedEntry(i));
        std::latch       start(kWriters + kReaders);
        std::atomic<int> badLookups{0};
        std::vector<std::thread> threads;
        for(int writer = 0; writer < kWriters; ++writer)
            threads.emplace_back([&, writer] {
                start.arrive_and_wait();
                for(int i = 0; i < kOwn; ++i)
                {
                    map.addIfAbsent(shared, sharedEntry((writer + i) % kShared));
                    map.addIfAbsent(ownKey(writer, i), tunedEntry(i, "own"));
                    map.addLegacyIfAbsent(ownKey(writer, i), tunedEntry(i, "legacy"));
                }
            });
        for(int reader = 0; reader < kReaders; ++reader)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                // As many lookups as a writer makes adds: a reader that spun
                // until the writers were done would starve them of the lock.
                for(int lookup = 0; lookup < 3 * kOwn; ++lookup)
                {
                    std::vector<int> indexes = indexesOf(map.find(shared));
                    std::sort(indexes.begin(), indexes.end());
                    if(indexes != sharedIndexes)
                        ++badLookups;
                }
            });
        for(std::thread& thread : threads)
            thread.join();

        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(badLookups.load(), 0);
        EXPECT_EQ(map.size(), static_cast<size_t>(kShared + 2 * kWriters * kOwn));
        EXPECT_EQ(map.generation(), static_cast<uint64_t>(kShared + 3 * kWriters * kOwn));
        for(int writer = 0; writer < kWriters; ++writer)
            for(int i = 0; i < kOwn; ++i)
            {
                EXPECT_EQ(indexesOf(map.find(ownKey(writer, i))), std::vector<int>{i});
                EXPECT_EQ(indexesOf(map.findLegacy(ownKey(writer, i))), std::vector<int>{i});
            }
        if(HasFailure())
            return;
    }
}

// Threads released together append the first records of a fresh file,
// round after round: one of them writes the version line, and every record
// reads back (an append that waits out its bound on a busy machine is made
// again).
TEST(TuningStoreConcurrency, FirstAppendsToAFreshFileWriteOneVersionLine)
{
    constexpr int     kThreads = 8;
    constexpr int     kRounds  = 40;
    const std::string path     = tempPath("zelkovate_tuning_fresh_");
    std::atomic<int>  madeAgain{0};
    const auto        giveUp = heldOutForGood();
    for(int round = 0; round < kRounds; ++round)
    {
        std::remove(path.c_str());
        std::latch               start(kThreads);
        std::atomic<int>         failed{0};
        std::vector<std::thread> threads;
        for(int thread = 0; thread < kThreads; ++thread)
            threads.emplace_back([&, thread] {
                const std::string row = tunedRow(halfKey(64 + thread, 64, 64), tunedEntry(thread, "k"));
                start.arrive_and_wait();
                if(!appendBesideOthers(path, row, giveUp, madeAgain))
                    ++failed;
            });
        for(std::thread& thread : threads)
            thread.join();

        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(failed.load(), 0) << "besides " << madeAgain.load() << " made again after a whole wait";
        std::ifstream text(path);
        std::string   line;
        int           versionLines = 0;
        while(std::getline(text, line))
            versionLines += line.rfind("Git Version:", 0) == 0 ? 1 : 0;
        EXPECT_EQ(versionLines, 1);
        std::ifstream in(path);
        OverrideMap   map;
        EXPECT_EQ(SorrelLite::loadTuningRows(in, map, kStamp).accepted, static_cast<uint64_t>(kThreads));
        if(HasFailure())
            break;
    }
    std::remove(path.c_str());
}

// A write the system refuses is reported, not taken for done.
TEST(TuningStoreAppend, FailedWriteIsReported)
{
    if(!std::ofstream("/dev/full", std::ios::app).is_open())
        GTEST_SKIP() << "/dev/full cannot be opened";
    EXPECT_FALSE(SorrelLite::appendTuningRow("/dev/full", tunedRow(halfKey(), tunedEntry(7, "kernel")), kStamp));
    EXPECT_FALSE(SorrelLite::appendTuningRow(testing::TempDir() + "no-such-folder/tuning.txt",
                                             tunedRow(halfKey(), tunedEntry(7, "kernel")), kStamp));
}

// A write error reported only as the file is closed fails the append, though
// every write went through: the record may never reach the file.
TEST(TuningStoreAppend, FailedCloseIsReported)
{
    const std::string     path = tempPath("zelkovate_tuning_close_");
    const ProblemOverride key  = halfKey();
    const std::string     first = tunedRow(key, tunedEntry(7, "first")), second = tunedRow(key, tunedEntry(9, "second"));
    std::remove(path.c_str());
    const struct
    {
        const char* label;
        std::string row;
        bool        created; // the append creates the file
    } cases[] = {
        {"the first record, which makes the file", first, true},
        {"a record after another", second, false},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string before = c.created ? "" : fileText(path);
        // The directory's name as the system resolves it: the file may not
        // exist yet.
        const std::string named
            = std::filesystem::canonical(std::filesystem::path(path).parent_path()) / std::filesystem::path(path).filename();
        ASSERT_LT(named.size(), sizeof(g_closeFailure.path));
        std::strcpy(g_closeFailure.path, named.c_str());
        g_closeFailure.armed = true;
        EXPECT_FALSE(SorrelLite::appendTuningRow(path, c.row, kStamp)) << "a close that failed was taken for done";
        EXPECT_FALSE(g_closeFailure.armed.exchange(false)) << "the append never closed the file";
        const std::string after = fileText(path);
        EXPECT_TRUE(after.size() > before.size() && after.ends_with(c.row))
            << "the record was not written before the close: " << after;
    }
    EXPECT_TRUE(SorrelLite::appendTuningRow(path, first, kStamp)) << "the next append, whose close succeeds";
    std::remove(path.c_str());
}

// A file that exists but is empty is fresh: its first line is the version
// line.
TEST(TuningStoreAppend, EmptyFileStartsWithTheVersionLine)
{
    const std::string path = tempPath("zelkovate_tuning_empty_");
    std::ofstream(path, std::ios::trunc).close();
    const std::string row = tunedRow(halfKey(), tunedEntry(7, "kernel"));
    ASSERT_TRUE(SorrelLite::appendTuningRow(path, row, kStamp));
    std::ifstream     in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "Git Version: " + kStamp + "\n" + row);
    std::remove(path.c_str());
}
