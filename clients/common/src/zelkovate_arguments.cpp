// Arguments: defaults, the raw reader, the layout check and the printers.
#include "zelkovate_arguments.hpp"

#include "zelkovate_data.hpp"

#include <zelkovate/zelkovate.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#ifndef ZELKOVATE_SIGNATURE_MULTIPLIER
#error "ZELKOVATE_SIGNATURE_MULTIPLIER is set by the build (clients/common/CMakeLists.txt)"
#endif

// ---------------------------------------------------------------------------
// Layout: the offsets of the field list, the size and the alignment are the
// file format.

#define ZELKOVATE_ARGUMENT(type, field, offset, value)       \
    static_assert(offsetof(Arguments, field) == (offset),   \
                  "Arguments field " #field " is not at its file offset");
#include "zelkovate_arguments.def"

static_assert(sizeof(Arguments) == 4296, "Arguments must be 4296 bytes");
static_assert(alignof(Arguments) == 8, "Arguments must be 8-byte aligned");
static_assert(c_argument_field_count == 121, "Arguments has 121 fields");
static_assert(std::is_trivially_copyable_v<Arguments> && std::is_standard_layout_v<Arguments>,
              "Arguments is stored as raw bytes");

namespace
{
constexpr size_t field_bytes()
{
    size_t total = 0;
    for(const auto& f : c_argument_fields)
        total += f.size;
    return total;
}
static_assert(field_bytes() == 4269, "27 bytes of Arguments are padding");

// An odd multiplier is invertible modulo 256, so the 121 patterns differ and
// a field that moved or changed width cannot match another's pattern.
constexpr bool patterns_differ(unsigned multiplier)
{
    bool seen[256] = {};
    for(size_t k = 0; k < c_argument_field_count; ++k)
    {
        unsigned p = (k * multiplier) & 0xFF;
        if(seen[p])
            return false;
        seen[p] = true;
    }
    return true;
}
static_assert(ZELKOVATE_SIGNATURE_MULTIPLIER > 0 && ZELKOVATE_SIGNATURE_MULTIPLIER < 256
                  && ZELKOVATE_SIGNATURE_MULTIPLIER % 2 == 1,
              "the signature multiplier is an odd 8-bit constant");
static_assert(patterns_differ(ZELKOVATE_SIGNATURE_MULTIPLIER),
              "every field needs its own signature pattern");
} // namespace

const uint8_t c_argument_signature_multiplier = ZELKOVATE_SIGNATURE_MULTIPLIER;

// ---------------------------------------------------------------------------
// Defaults: the last column of the field list.

namespace
{
namespace argument_defaults
{
    struct zero_t
    {
    };
    constexpr zero_t zero;

    constexpr kelDataType unset_type = static_cast<kelDataType>(255);

    struct text
    {
        const char* value;
    };

    template <typename V>
    struct head
    {
        V first;
    };

    template <typename V>
    struct head_then
    {
        V first;
        V rest;
    };

    // The record is all zero before these run.
    template <typename T>
    void apply(T&, zero_t)
    {
    }

    template <typename T, typename V>
        requires(!std::is_array_v<T>)
    void apply(T& field, const V& value)
    {
        field = static_cast<T>(value);
    }

    template <size_t N>
    void apply(char (&field)[N], text value)
    {
        // Leaves at least one NUL at the end.
        std::strncpy(field, value.value, N - 1);
    }

    template <typename T, size_t N, typename V>
    void apply(T (&field)[N], head<V> value)
    {
        field[0] = static_cast<T>(value.first);
    }

    template <typename T, size_t N, typename V>
    void apply(T (&field)[N], head_then<V> value)
    {
        field[0] = static_cast<T>(value.first);
        std::fill(field + 1, field + N, static_cast<T>(value.rest));
    }
} // namespace argument_defaults
} // namespace

void Arguments::init()
{
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    using namespace argument_defaults;
#define ZELKOVATE_ARGUMENT(type, field, offset, value) apply(this->field, value);
#include "zelkovate_arguments.def"
}

// ---------------------------------------------------------------------------
// Raw reader and layout check.

namespace
{
[[noreturn]] void validation_error(const char* name)
{
    zelkovate_internal_ostream::cerr()
        << "Arguments field \"" << name
        << "\" does not match format.\n\n"
           "Fatal error: Binary test data does not match input format.\n"
           "Ensure that zelkovate_arguments and zelkovate_common.yaml\n"
           "define exactly the same Arguments, that zelkovate_gentest.py\n"
           "generates the data correctly, and that endianness is the same."
        << std::endl;
    zelkovate_abort();
}

// Why the data file `name` gives no byte: it cannot be opened, is a
// directory or is an empty regular file. Nothing when it is none of these
// (the stream read some other file): the layout message then stands.
std::optional<std::string> unreadable_reason(const std::string& name)
{
    // Non-blocking, so that a pipe without a writer does not hold us here.
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if(fd < 0)
        return std::strerror(errno);
    std::optional<std::string> reason;
    struct stat                about;
    if(fstat(fd, &about) != 0)
        reason = std::strerror(errno);
    else if(S_ISDIR(about.st_mode))
        reason = std::strerror(EISDIR);
    else if(S_ISREG(about.st_mode) && about.st_size == 0)
        reason = "File is empty";
    close(fd);
    return reason;
}

// Reports the first field, in declaration order, whose bytes `matches`
// refuses; `matches(k, field, bytes)` sees the field's bytes only.
template <typename Matches>
void check_fields(const unsigned char* record, Matches matches)
{
    for(size_t k = 0; k < c_argument_field_count; ++k)
    {
        const ArgumentField& f = c_argument_fields[k];
        if(!matches(k, f, record + f.offset))
            validation_error(f.name);
    }
}
} // namespace

std::istream& operator>>(std::istream& stream, Arguments& arg)
{
    // A bool is checked as the unsigned byte it is stored in: loading a
    // value other than 0 or 1 as bool is undefined.
    if(stream.read(reinterpret_cast<char*>(&arg), sizeof(arg)))
        check_fields(reinterpret_cast<const unsigned char*>(&arg),
                     [](size_t, const ArgumentField& f, const unsigned char* bytes) {
                         return !f.boolean || bytes[0] <= 1;
                     });
    return stream;
}

void Arguments::validate(std::istream& stream)
{
    // Whatever a short stream does not supply stays zero.
    char          header[sizeof(c_argument_header)]   = {};
    char          trailer[sizeof(c_argument_trailer)] = {};
    unsigned char record[sizeof(Arguments)]           = {};

    stream.read(header, sizeof(header));
    // A file stream that gives no byte at all read no test data: when the
    // process's data file cannot be read, that is what the client is told.
    // A process that recorded no data file has none to name; its stream
    // fails the layout check.
    if(stream.gcount() == 0 && dynamic_cast<std::filebuf*>(stream.rdbuf())
       && Zelkovate_TestData::filename_recorded())
    {
        const std::string& name = Zelkovate_TestData::filename();
        if(const auto reason = unreadable_reason(name))
        {
            zelkovate_internal_ostream::cerr()
                << "Cannot read test data file " << name.c_str() << ": " << reason->c_str() << std::endl;
            std::exit(1);
        }
    }
    stream.read(reinterpret_cast<char*>(record), sizeof(record));
    stream.read(trailer, sizeof(trailer));

    if(std::memcmp(header, c_argument_header, sizeof(header)) != 0)
        validation_error("header");
    if(std::memcmp(trailer, c_argument_trailer, sizeof(trailer)) != 0)
        validation_error("trailer");

    check_fields(record, [](size_t k, const ArgumentField& f, const unsigned char* bytes) {
        const uint8_t p = argument_signature_pattern(k);
        for(size_t i = 0; i < f.size; ++i)
            if(bytes[i] != static_cast<uint8_t>(i ^ p))
                return false;
        return true;
    });
}

// ---------------------------------------------------------------------------
// Printers.

namespace
{
// An integer array prints as a flow list of all its elements.
template <typename T, size_t N>
struct flow_list
{
    const T (&values)[N];
};

template <typename T, size_t N>
zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, const flow_list<T, N>& list)
{
    os.buffer() << '[';
    for(size_t i = 0; i < N; ++i)
        os.buffer() << (i ? ", " : "") << list.values[i];
    os.buffer() << ']';
    return os;
}

template <typename V>
void print_pair(zelkovate_internal_ostream& os, const char* key, const V& value)
{
    os << std::pair<const char*, V>(key, value);
}

template <typename T>
void print_value(zelkovate_internal_ostream& os, const char* key, const T& value)
{
    // One- and two-byte integers print as numbers, never as characters.
    if constexpr(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>
                 && sizeof(T) < sizeof(int32_t))
        print_pair(os, key, static_cast<int32_t>(value));
    else
        print_pair(os, key, value);
}

template <size_t N>
void print_value(zelkovate_internal_ostream& os, const char* key, const char (&value)[N])
{
    // The text up to its NUL, never beyond the array, quoted by the stream.
    const std::string text(value, strnlen(value, N));
    print_pair(os, key, text.c_str());
}

template <typename T, size_t N>
void print_value(zelkovate_internal_ostream& os, const char* key, const T (&value)[N])
{
    print_pair(os, key, flow_list<T, N>{value});
}
} // namespace

zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, const Arguments& arg)
{
    const char* delim = "{ ";
    for_each_argument_field(
        [&](const char* name, const auto& value) {
            os << delim;
            print_value(os, name, value);
            delim = ", ";
        },
        arg);
    os << " }\n";
    return os;
}

std::ostream& operator<<(std::ostream& os, const Arguments& arg)
{
    zelkovate_internal_ostream text;
    text << arg;
    return os << text;
}
