// The binary test-data layout check, the raw record reader and the record's
// key/value line.
#include "datatype_interface.hpp"
#include "layout_refusal.hpp"
#include "test_files.hpp"
#include "zelkovate_arguments.hpp"
#include "zelkovate_data.hpp"
#include "zelkovate_parse_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// A file preamble written independently of Arguments::validate: header, the
// signature record (padding zero) and trailer.
std::string signature_preamble()
{
    std::string record(sizeof(Arguments), '\0');
    // Each byte combines its position in the field with a pattern for the field's index: byte 0
    // holds the pattern itself, byte 1 the pattern with its lowest bit flipped. Both the place of
    // a byte and the field it belongs to thus count.
    for(size_t k = 0; k < c_argument_field_count; ++k)
        for(size_t i = 0; i < c_argument_fields[k].size; ++i)
            record[c_argument_fields[k].offset + i] = char(i ^ argument_signature_pattern(k));
    // The lengths are explicit because the header's closing NUL belongs to the file; a string
    // built from the pointer alone would stop before it.
    return std::string(c_argument_header, sizeof(c_argument_header)) + record
           + std::string(c_argument_trailer, sizeof(c_argument_trailer));
}

constexpr size_t kRecordStart = sizeof(c_argument_header);

// Gives the offset in the whole file, header included, so code that indexes a bare record
// subtracts kRecordStart. An unknown name fails the test and yields 0, which lies in the header.
size_t field_offset(const char* name)
{
    for(const auto& f : c_argument_fields)
        if(!std::strcmp(f.name, name))
            return kRecordStart + f.offset;
    ADD_FAILURE() << "no field " << name;
    return 0;
}

// Runs in the child process of a death test. A mismatch is expected to abort inside validate(), so
// exit status 0 means that the layout check passed.
void validate_and_exit(const std::string& file)
{
    std::istringstream stream(file);
    Arguments::validate(stream);
    std::exit(0);
}

struct LayoutCase
{
    const char* label;
    std::string file;
    const char* reported; // nullptr: the check passes
};

std::vector<LayoutCase> layout_cases()
{
    const std::string good = signature_preamble();
    // Takes offsets in the file, not in the record. XOR with a non-zero value changes a byte
    // whatever it held, so the position is sure to differ from the good file.
    auto flipped = [&](std::initializer_list<size_t> positions) {
        std::string file = good;
        for(size_t p : positions)
            file[p] = char(file[p] ^ 0x5A);
        return file;
    };
    // One past the record, so the trailer's first byte; record_end + 9 is its tenth and last.
    const size_t record_end = kRecordStart + sizeof(Arguments);
    // When two fields differ, the earlier one is expected in the message, as with "name" before
    // "flush". For lde, 31 * 8 + 7 is the last byte of 32 eight-byte entries. The padding and
    // closing-byte offsets are bare numbers tied to the present layout, so they need checking
    // again when a field is added or resized.
    return {
        {"empty stream", "", "header"},
        {"wrong header", flipped({3}), "header"},
        {"header without its NUL", flipped({9}), "header"},
        {"header only", good.substr(0, kRecordStart), "trailer"},
        {"ends inside the signature record", good.substr(0, kRecordStart + 1000), "trailer"},
        {"ends before the trailer", good.substr(0, record_end), "trailer"},
        {"wrong trailer", flipped({record_end + 9}), "trailer"},
        {"name and flush differ", flipped({field_offset("name") + 5, field_offset("flush")}), "name"},
        {"last entry of lde", flipped({field_offset("lde") + 31 * 8 + 7}), "lde"},
        {"first byte of the first field", flipped({field_offset("function")}), "function"},
        {"first byte of flush alone", flipped({field_offset("flush")}), "flush"},
        {"last field", flipped({field_offset("sorrel_solution_selection_method") + 3}),
         "sorrel_solution_selection_method"},
        {"padding only", flipped({kRecordStart + 3721, kRecordStart + 3935, kRecordStart + 4287}), nullptr},
        {"closing bytes only", flipped({kRecordStart + 4292, kRecordStart + 4295}), nullptr},
        {"no test records", good, nullptr},
    };
}
} // namespace

TEST(HostUnitArgumentsLayoutDeathTest, smoke_ReportsTheFirstItemThatDiffers)
{
    // This style starts the test binary afresh for each child and runs the test again up to the
    // death statement, so the cases are rebuilt there and have to come out the same.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for(const LayoutCase& c : layout_cases())
    {
        SCOPED_TRACE(c.label);
        if(c.reported)
            EXPECT_EXIT(validate_and_exit(c.file),
                        testing::KilledBySignal(SIGABRT),
                        std::string("Arguments field \"") + c.reported + "\" does not match format\\.");
        else
            EXPECT_EXIT(validate_and_exit(c.file), testing::ExitedWithCode(0), "");
    }
}

TEST(HostUnitArgumentsLayoutDeathTest, smoke_FatalMessageSaysTheDataDoesNotMatch)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty stream is the shortest input that fails. The pattern need only occur somewhere in
    // the output, so the rest of the advice is not pinned.
    EXPECT_EXIT(validate_and_exit(""),
                testing::KilledBySignal(SIGABRT),
                "\n\nFatal error: Binary test data does not match input format\\.\nEnsure that");
}

namespace
{
// In a fresh scratch directory zelkovate-data-file-XXXXXX, names `entry` in it
// ("" the directory itself) after --data, writes `contents` there unless it
// is null, and reads the recorded file as a client does: ends with 0 when
// the layout check passes, 3 when the directory cannot be made.
[[noreturn]] void read_data_file_and_exit(const char* entry, const std::optional<std::string>& contents)
{
    // Status 3 is not among the outcomes the tests expect, so a failed setup cannot pass for a
    // result.
    if(!make_scratch_directory("zelkovate-data-file-"))
        std::exit(3);
    // An empty entry adds no slash, so the path is the directory itself. The string is not const
    // because argv needs a writable char*.
    std::string path = scratch_directory().string() + (*entry ? "/" : "") + entry;
    // A null value leaves the path absent, while an empty string creates a file of zero bytes. The
    // temporary stream closes at the end of the statement, so the contents are written out before
    // the file is opened for reading.
    if(contents)
        std::ofstream(path, std::ios::binary) << *contents;

    char  program[] = "program";
    char  option[]  = "--data";
    char* argv[]    = {program, option, path.data(), nullptr};
    int   argc      = 3;
    if(!zelkovate_parse_data(argc, argv, ""))
        std::exit(3);
    // Opens the name that parsing recorded rather than path, so the handling of --data is tested
    // along with the check.
    std::ifstream in(Zelkovate_TestData::filename(), std::ios::binary);
    // A file with bytes is not looked at again, and an abort runs no exit
    // handler: nothing may stay behind.
    if(contents && !contents->empty())
        remove_scratch_directory();
    Arguments::validate(in);
    std::exit(0);
}
} // namespace

// A data file that gives nothing to read is named with the reason and ends
// the client with status 1; a file that was read and does not match is
// still a layout mismatch.
TEST(HostUnitArgumentsLayoutDeathTest, smoke_UnreadableDataFileIsNoLayoutMismatch)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The last six characters of the scratch directory change from run to run, so they are matched
    // by class and the rest literally.
    const std::string directory = literal_regex(testing::TempDir()) + "zelkovate-data-file-[A-Za-z0-9]{6}";
    const std::string header(c_argument_header, sizeof(c_argument_header));
    struct Case
    {
        const char*                       label;
        const char*                       entry;
        std::optional<std::string>        contents; // nothing: no file written
        std::function<bool(int)>          ends;
        testing::Matcher<const std::string&> output;
    };
    // What separates the outcomes is whether there is a byte to read. Nothing at all ends with
    // status 1 and a reason, while a single "Z" already counts as data and fails on the header. A
    // complete header moves the failure on to the trailer.
    const Case cases[] = {
        {"missing file",
         "no-such-file",
         std::nullopt,
         testing::ExitedWithCode(1),
         testing::MatchesRegex("Cannot read test data file " + directory
                               + "/no-such-file: No such file or directory\n")},
        {"missing directory",
         "no-such-directory/data.bin",
         std::nullopt,
         testing::ExitedWithCode(1),
         testing::MatchesRegex("Cannot read test data file " + directory
                               + "/no-such-directory/data\\.bin: No such file or directory\n")},
        {"directory",
         "",
         std::nullopt,
         testing::ExitedWithCode(1),
         testing::MatchesRegex("Cannot read test data file " + directory + ": Is a directory\n")},
        {"empty file",
         "empty.bin",
         "",
         testing::ExitedWithCode(1),
         testing::MatchesRegex("Cannot read test data file " + directory + "/empty\\.bin: File is empty\n")},
        {"one byte", "short.bin", "Z", testing::KilledBySignal(SIGABRT), testing::Eq(layout_refusal("header"))},
        {"header only",
         "header.bin",
         header, // all ten bytes, its closing NUL included
         testing::KilledBySignal(SIGABRT),
         testing::Eq(layout_refusal("trailer"))},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EXIT(read_data_file_and_exit(c.entry, c.contents), c.ends, c.output);
    }
}

namespace
{
// In a process that never recorded a data-file name, opens `entry` of a
// fresh scratch directory zelkovate-data-file-XXXXXX as a file stream (after
// writing `contents` there unless it is null) and checks its layout: ends
// with 0 when the check passes, 3 when the directory cannot be made.
[[noreturn]] void validate_unrecorded_file_and_exit(const char* entry, const std::optional<std::string>& contents)
{
    if(!make_scratch_directory("zelkovate-data-file-"))
        std::exit(3);
    const std::string path = scratch_directory().string() + (*entry ? "/" : "") + entry;
    if(contents)
        std::ofstream(path, std::ios::binary) << *contents;
    // Has to happen before the directory is removed: on POSIX systems an open file stays readable
    // after its name is gone, but it could not be opened any more. For the absent file the stream
    // is already in a failed state when validate() gets it.
    std::ifstream in(path, std::ios::binary);
    // An abort runs no exit handler.
    remove_scratch_directory();
    Arguments::validate(in);
    std::exit(0);
}
} // namespace

// Without a recorded data-file name, a file stream that gives nothing to read
// is no data file that cannot be read, to be named by the placeholder: it
// fails the layout check on its header. Each death test's child runs this
// case alone, so nothing in it recorded a name.
TEST(HostUnitArgumentsLayoutDeathTest, smoke_UnrecordedFileStreamWithNothingToReadFailsOnItsHeader)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char*                label;
        const char*                entry;
        std::optional<std::string> contents; // nothing: no file written
    };
    const Case cases[] = {
        {"missing file", "no-such-file", std::nullopt},
        {"directory", "", std::nullopt},
        {"empty file", "empty.bin", ""},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EXIT(validate_unrecorded_file_and_exit(c.entry, c.contents),
                    testing::KilledBySignal(SIGABRT),
                    testing::Eq(layout_refusal("header")));
    }
}

namespace
{
// Reads every record of `file` as a client does: prints it and derives its
// bias type, which loads its bool fields.
void read_records_and_exit(const std::string& file)
{
    std::istringstream stream(file);
    Arguments::validate(stream);
    Arguments arg;
    // Ends at the first extraction that cannot fill a whole record, which for these files is the
    // end of the data.
    while(stream >> arg)
    {
        zelkovate_internal_ostream os;
        // Reading a bool whose byte is neither 0 nor 1 is undefined behaviour, and both calls here
        // load bool fields. The refusal therefore has to come from the extraction, before the loop
        // body runs.
        os << arg;
        (void)derive_unset_bias_type(arg);
    }
    std::exit(0);
}
} // namespace

TEST(HostUnitArgumentsLayoutDeathTest, smoke_RecordWithABoolByteOtherThanZeroOrOneIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Byte
    {
        const char*   field;
        unsigned char value;
    };
    struct Case
    {
        const char*       label;
        bool              bools_one;     // every bool field of both records holds 1
        std::vector<Byte> first, second; // then these bytes are set in the two records
        const char*       reported;      // nullptr: both records are read
    };
    // The "last bool field" case sets the other bools to 1, so valid non-zero bytes come before
    // the bad one. HMM is listed ahead of scaleC, but scaleC is declared first and is the one
    // reported. The one-byte integers and characters hold values no bool may have and still have
    // to be accepted.
    const Case cases[] = {
        {"bias_vector 2", false, {{"bias_vector", 2}}, {}, "bias_vector"},
        {"first bool field", false, {{"adaptive", 0xFF}}, {}, "adaptive"},
        {"last bool field", true, {{"flush", 0x80}}, {}, "flush"},
        {"first of two in field order", false, {{"HMM", 2}, {"scaleC", 3}}, {}, "scaleC"},
        {"second record", false, {}, {{"norm_check_assert", 2}}, "norm_check_assert"},
        {"every bool 1", true, {}, {}, nullptr},
        {"one-byte integers and texts are no bools",
         false,
         {{"norm_check", 2}, {"timing", 0xFF}, {"devices", 200}, {"transA", 'N'}, {"name", 0x80}},
         {},
         nullptr},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::string file = signature_preamble();
        for(const std::vector<Byte>* bytes : {&c.first, &c.second})
        {
            Arguments record{};
            record.init();
            // The bytes are changed in a raw copy, so no bool object in this process holds an
            // invalid value.
            std::string raw(reinterpret_cast<const char*>(&record), sizeof(record));
            // Comes before the case's own bytes are written, so that those win where both touch a
            // field, as with flush and 0x80.
            for(const ArgumentField& f : c_argument_fields)
                if(f.boolean && c.bools_one)
                    raw[f.offset] = 1;
            for(const Byte& b : *bytes)
                raw[field_offset(b.field) - kRecordStart] = char(b.value);
            file += raw;
        }
        if(c.reported)
            EXPECT_EXIT(read_records_and_exit(file),
                        testing::KilledBySignal(SIGABRT),
                        testing::Eq(layout_refusal(c.reported)));
        else
            EXPECT_EXIT(read_records_and_exit(file), testing::ExitedWithCode(0), testing::Eq(""));
    }
}

TEST(HostUnitArgumentsLayout, smoke_RecordsFollowTheTrailer)
{
    Arguments first{}, second{};
    first.init();
    second.init();
    second.M[0] = 7;
    // strcpy leaves "te-bench" of the default name behind the new NUL, so the memcmp below also
    // needs the bytes after the terminator to come through unchanged.
    std::strcpy(second.name, "second");

    std::string file = signature_preamble();
    file.append(reinterpret_cast<const char*>(&first), sizeof(first));
    file.append(reinterpret_cast<const char*>(&second), sizeof(second));
    file.append(100, 'x'); // a short record at the end

    std::istringstream stream(file);
    Arguments::validate(stream);
    // validate() has to stop right behind the ten-byte trailer, because the next extraction reads
    // from wherever the stream stands.
    EXPECT_EQ(stream.tellg(), std::streampos(kRecordStart + sizeof(Arguments) + 10));

    Arguments read{};
    ASSERT_TRUE(stream >> read);
    EXPECT_EQ(std::memcmp(&read, &first, sizeof(read)), 0);
    ASSERT_TRUE(stream >> read);
    EXPECT_EQ(std::memcmp(&read, &second, sizeof(read)), 0);

    std::memset(static_cast<void*>(&read), 0x11, sizeof(read));
    // Only 100 bytes are left, so the extraction fails, yet bytes 0 to 99 have already been
    // replaced. After a failed read the record is a mixture and not fit for use.
    EXPECT_FALSE(stream >> read);
    EXPECT_EQ(read.function[0], 'x');
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&read)[100], 0x11) << "bytes beyond the read stay";
}

// ---------------------------------------------------------------------------
// Key/value line.

namespace
{
std::string line_of(const Arguments& arg)
{
    zelkovate_internal_ostream os;
    os << arg;
    return os.str();
}

// repeated("-1", 2) gives "[-1, -1]" and a count of 0 gives "[]". Callers drop the opening bracket
// with substr(1) to continue a list whose first entry differs.
std::string repeated(const char* value, int count)
{
    std::string list = "[";
    for(int i = 0; i < count; ++i)
        list += (i ? ", " : "") + std::string(value);
    return list + "]";
}
} // namespace

TEST(HostUnitArgumentsPrint, smoke_DefaultRecordListsEveryFieldInOrder)
{
    Arguments arg{};
    arg.init();
    const std::string line = line_of(arg);

    const std::string head = "{ function: \"matmul\", name: \"zelkovate-bench\", category: \"\", "
                             "known_bug_platforms: \"\", alpha: 1.0, alphai: 0.0, beta: 0.0, betai: 0.0, ";
    EXPECT_EQ(line.substr(0, head.size()), head);
    const std::string tail = ", flush: false, sorrel_solution_selection_method: -1 }\n";
    // Without this check a shorter line would make the subtraction below wrap around and substr()
    // throw.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);

    // The commas at both ends pin the whole key and value, so a longer number cannot match by its
    // first digits. The form depends on the field: devices appears as a number, not a character,
    // and warmup_time as 50 where alpha is printed as 1.0.
    for(const char* fragment : {", warmup_time: 50, ",
                                ", noise_threshold: 0.01, ",
                                ", a_type: f16_r, ",
                                ", compute_type: f32_r, ",
                                ", compute_input_typeA: non-supported type, ",
                                ", initialization: \"hpl\", ",
                                ", transA: '*', ",
                                ", activation_type: \"none\", ",
                                ", activation_arg2: inf, ",
                                ", bias_source: \"d\", ",
                                ", scaleA: 0, ",
                                ", norm_check_assert: true, ",
                                ", devices: 0, a2a_world: 1, norm_check: 0, allclose_check: 0, unit_check: 1, ",
                                ", threads: 0, streams: 0, ",
                                ", require_solution_chip_ids: [0, 0, 0, 0], "})
        EXPECT_NE(line.find(fragment), std::string::npos) << fragment;
    // With the 31 entries and closing bracket from repeated(), the list has exactly 32 entries.
    EXPECT_NE(line.find(", M: [128, " + repeated("0", 31).substr(1)), std::string::npos);
    EXPECT_NE(line.find(", gsu_vector: [0, " + repeated("-1", 31).substr(1)), std::string::npos);

    // Every key once, in declaration order.
    size_t at = 0;
    // Each search starts behind the previous key, so a field printed too early is not found. The
    // position is 0 only for the first field, whose key follows the brace instead of a comma.
    for(const auto& f : c_argument_fields)
    {
        const std::string key = (at == 0 ? "{ " : ", ") + std::string(f.name) + ": ";
        size_t            pos = line.find(key, at);
        ASSERT_NE(pos, std::string::npos) << f.name;
        at = pos + key.size();
    }
}

TEST(HostUnitArgumentsPrint, smoke_ValueForms)
{
    struct Case
    {
        const char* label;
        void (*set)(Arguments&);
        const char* fragment;
    };
    // For the text without NUL, the key that follows in the fragment shows that printing stops at
    // the end of the array. 0.1 is printed with 17 significant digits, enough to restore the same
    // double. An unknown activation type or bias source prints as nothing, whereas initialization
    // 0 prints "invalid". A timing of 10 has to appear as digits, since the raw byte is a line
    // break.
    const Case cases[] = {
        {"escaped text", [](Arguments& a) { std::strcpy(a.name, "a\"b\\c"); }, "name: \"a\\\"b\\\\c\", "},
        {"text without NUL", [](Arguments& a) { std::memset(a.category, 'c', sizeof(a.category)); },
         ", category: \"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc\", known_bug"},
        {"alpha 2", [](Arguments& a) { a.alpha = 2.0; }, "alpha: 2.0, "},
        {"alpha 0.1", [](Arguments& a) { a.alpha = 0.1; }, "alpha: 0.10000000000000001, "},
        {"beta NaN", [](Arguments& a) { a.beta = std::numeric_limits<double>::quiet_NaN(); }, "beta: .nan, "},
        {"activation 7", [](Arguments& a) { a.activation_type = zelkovate_activation_type(7); },
         "activation_type: , activation_arg1"},
        {"bias source 0", [](Arguments& a) { a.bias_source = zelkovate_bias_source(0); },
         "bias_source: , bias_vector"},
        {"initialization 0", [](Arguments& a) { a.initialization = zelkovate_initialization(0); },
         "initialization: \"invalid\", "},
        {"pedantic compute", [](Arguments& a) { a.compute_type = PELLUM_COMPUTE_32F_PEDANTIC; },
         "compute_type: non-supported compute type, "},
        {"scaling format", [](Arguments& a) { a.scaleA = zelkovate_scaling_format::Block_32_UE8M0_128_4_EXT; },
         "scaleA: 1018, "},
        {"quote character", [](Arguments& a) { a.transB = '\''; }, "transB: '\\'', "},
        {"uint8", [](Arguments& a) { a.devices = 200; }, "devices: 200, "},
        {"negative int8", [](Arguments& a) { a.norm_check = -3; }, "norm_check: -3, "},
        {"newline byte", [](Arguments& a) { a.timing = 10; }, "timing: 10, "},
        {"array entry", [](Arguments& a) { a.lde[31] = -5; }, ", 0, -5], a2a_extent"},
    };
    for(const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        Arguments arg{};
        arg.init();
        c.set(arg);
        const std::string line = line_of(arg);
        EXPECT_NE(line.find(c.fragment), std::string::npos) << line;
        // The first newline has to be the last character, which rules out one inside a value.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    }
}

TEST(HostUnitArgumentsPrint, smoke_StandardStreamGetsTheSameText)
{
    Arguments arg{};
    arg.init();
    // Gives alpha a sign and a fraction, so the two streams are compared on more than the
    // defaults.
    arg.alpha = -0.5;
    std::ostringstream out;
    out << arg;
    EXPECT_EQ(out.str(), line_of(arg));
}
