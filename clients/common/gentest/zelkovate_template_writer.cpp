// Writes zelkovate_template.yaml, the description of the binary test-data
// format that zelkovate_gentest.py packs records by: the header and trailer,
// the signature multiplier, every Arguments field (offset, size, element
// kind, default) and the names the enumeration fields accept. It is built
// from the Arguments field list and the library's name functions, so the
// script cannot drift from the record.
//
// Usage: zelkovate_template_writer <output.yaml>
#include "auxiliary.hpp"
#include "zelkovate_arguments.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>

namespace
{
// Wraps the text in double quotes for YAML, putting a backslash before each quote or backslash
// inside it, so a"b becomes "a\"b". Other characters pass through unchanged.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for(char c : text)
    {
        if(c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// A YAML float that reads back to the same value: always a '.', an exact
// number of digits, and the YAML spellings of infinity and NaN.
std::string yaml_real(double value, int digits)
{
    // NaN and infinity have to leave before the formatting below: printf would spell them nan and
    // inf, and the missing-point step would turn those into nan.0 and inf.0.
    if(std::isnan(value))
        return ".nan";
    if(std::isinf(value))
        return value < 0 ? "-.inf" : ".inf";
    char text[40];
    std::snprintf(text, sizeof(text), "%.*g", digits, value);
    std::string s = text;
    // %g drops the point from whole numbers, so .0 goes in before any exponent, or at the end if
    // there is none: 1 becomes 1.0 and 1e+20 becomes 1.0e+20.
    if(s.find('.') == std::string::npos)
    {
        size_t e = s.find_first_of("eE");
        s.insert(e == std::string::npos ? s.size() : e, ".0");
    }
    return s;
}

// struct-module code of an integer of type T.
template <typename T>
char integer_code()
{
    constexpr bool s = std::is_signed_v<T>;
    switch(sizeof(T))
    {
    case 1: return s ? 'b' : 'B';
    case 2: return s ? 'h' : 'H';
    case 4: return s ? 'i' : 'I';
    default: return s ? 'q' : 'Q';
    }
}

// The name table an enumeration field accepts besides numbers, if any.
template <typename E>
const char* names_of()
{
    if constexpr(std::is_same_v<E, kelDataType>)
        return "kelDataType";
    else if constexpr(std::is_same_v<E, pellumComputeType_t>)
        return "pellumComputeType_t";
    else if constexpr(std::is_same_v<E, zelkovate_initialization>)
        return "zelkovate_initialization";
    else if constexpr(std::is_same_v<E, zelkovate_activation_type>)
        return "zelkovate_activation_type";
    else if constexpr(std::is_same_v<E, zelkovate_bias_source>)
        return "zelkovate_bias_source";
    else
        return nullptr;
}

// Formats one default as YAML. Nine significant digits are enough to restore any float and
// seventeen any double, so 0.1f is written as 0.100000001. Enumerations are written as their
// underlying number, and one-byte integers also come out as digits because std::to_string promotes
// them to int.
template <typename T>
std::string scalar_value(const T& value)
{
    if constexpr(std::is_same_v<T, bool>)
        return value ? "true" : "false";
    else if constexpr(std::is_same_v<T, char>)
        return quoted(std::string(1, value));
    else if constexpr(std::is_same_v<T, float>)
        return yaml_real(value, 9);
    else if constexpr(std::is_same_v<T, double>)
        return yaml_real(value, 17);
    else if constexpr(std::is_enum_v<T>)
        return std::to_string(static_cast<std::underlying_type_t<T>>(value));
    else
        return std::to_string(value);
}

// Builds the kind part of a field's entry. bool and char are tested first because both are
// integral types and would otherwise fall through to the integer branch. int8_t is a distinct type
// from char, so it is described as an integer with code b.
template <typename T>
std::string kind_of()
{
    if constexpr(std::is_same_v<T, bool>)
        return "kind: bool";
    else if constexpr(std::is_same_v<T, char>)
        return "kind: char";
    else if constexpr(std::is_floating_point_v<T>)
        return std::string("kind: real, code: ") + (sizeof(T) == 4 ? 'f' : 'd');
    else if constexpr(std::is_enum_v<T>)
    {
        std::string kind = std::string("kind: integer, code: ")
                           + integer_code<std::underlying_type_t<T>>();
        // The string from names_of must equal a table key that write_template puts under names:.
        // An enumeration without a table gets a null pointer here and simply has no names entry.
        if(const char* names = names_of<T>())
            kind += std::string(", names: ") + names;
        return kind;
    }
    else
        return std::string("kind: integer, code: ") + integer_code<T>();
}

void field_line(std::ostream& out, const char* name, size_t offset, size_t size, const std::string& rest)
{
    out << "  - {name: " << name << ", offset: " << offset << ", size: " << size << ", " << rest
        << "}\n";
}

template <typename T>
void describe(std::ostream& out, const char* name, size_t offset, const T& value)
{
    field_line(out, name, offset, sizeof(T), kind_of<T>() + ", default: " + scalar_value(value));
}

// Overload for fixed char arrays; it is more specialized than the general array overload below, so
// text is not listed character by character. strnlen stops at the first NUL or at N, so an array
// filled to its last byte is not read past its end.
template <size_t N>
void describe(std::ostream& out, const char* name, size_t offset, const char (&value)[N])
{
    field_line(out, name, offset, N, "kind: text, default: " + quoted(std::string(value, strnlen(value, N))));
}

template <typename T, size_t N>
void describe(std::ostream& out, const char* name, size_t offset, const T (&value)[N])
{
    // size covers the whole array while the kind describes one element: an int32_t[3] holding 1,
    // 2, 3 gives size 12, code i, count 3 and default [1, 2, 3].
    std::string list;
    for(size_t i = 0; i < N; ++i)
        list += (i ? ", " : "") + scalar_value(value[i]);
    field_line(out, name, offset, sizeof(value), kind_of<T>() + ", count: " + std::to_string(N) + ", default: [" + list + "]");
}

// Every named value of a runtime or library enumeration, by walking values.
template <typename E, typename F>
void named_values(std::ostream& out, const char* table, unsigned top, F to_string, const char* unnamed)
{
    out << "  " << table << ":\n";
    // top is included in the walk. Values without a name are recognised by comparing the text
    // to_string returns, so unnamed must match that function's fallback string exactly; otherwise
    // each unassigned value would add a row under the same key.
    for(unsigned v = 0; v <= top; ++v)
    {
        const char* name = to_string(static_cast<E>(v));
        if(std::strcmp(name, unnamed) != 0)
            out << "    " << name << ": " << v << "\n";
    }
}

void write_template(std::ostream& out)
{
    out << "# The binary test-data format that zelkovate_gentest.py writes: written by\n"
           "# the build from the Arguments field list; edit that list, not this file.\n";
    out << "format:\n"
        << "  header: " << quoted(c_argument_header) << "\n"
        << "  trailer: " << quoted(c_argument_trailer) << "\n"
        << "  record_size: " << sizeof(Arguments) << "\n"
        << "  signature_multiplier: " << unsigned(c_argument_signature_multiplier) << "\n";

    out << "names:\n";
    named_values<kelDataType>(out, "kelDataType", 2047, kel_datatype_to_string, "non-supported type");
    named_values<pellumComputeType_t>(
        out, "pellumComputeType_t", 1023, pellum_computetype_to_string, "non-supported compute type");
// Each row carries its own semicolon, which is why the list macros below are invoked without one.
// The one-argument wrappers supply the enumeration type.
#define ZELKOVATE_NAME_ROW(enum_type, e) \
    out << "    " #e ": " << static_cast<int>(enum_type::e) << "\n";
#define ZELKOVATE_INIT_ROW(e) ZELKOVATE_NAME_ROW(zelkovate_initialization, e)
#define ZELKOVATE_ACTIVATION_ROW(e) ZELKOVATE_NAME_ROW(zelkovate_activation_type, e)
#define ZELKOVATE_BIAS_SOURCE_ROW(e) ZELKOVATE_NAME_ROW(zelkovate_bias_source, e)
    out << "  zelkovate_initialization:\n";
    ZELKOVATE_INITIALIZATION_NAMES(ZELKOVATE_INIT_ROW)
    out << "  zelkovate_activation_type:\n";
    ZELKOVATE_ACTIVATION_NAMES(ZELKOVATE_ACTIVATION_ROW)
    out << "  zelkovate_bias_source:\n";
    ZELKOVATE_BIAS_SOURCE_NAMES(ZELKOVATE_BIAS_SOURCE_ROW)
#undef ZELKOVATE_INIT_ROW
#undef ZELKOVATE_ACTIVATION_ROW
#undef ZELKOVATE_BIAS_SOURCE_ROW
#undef ZELKOVATE_NAME_ROW

    Arguments defaults;
    // The defaults written below are the values the fields hold after init().
    defaults.init();
    out << "fields:\n";
    size_t k = 0;
    // Names and values come from the visitor but offsets from c_argument_fields, paired only by
    // the counter k, so both must list the fields in the same order. Taking the value as const
    // auto& keeps arrays from decaying to pointers, which lets describe pick its array overloads.
    for_each_argument_field(
        [&](const char* name, const auto& value) {
            describe(out, name, c_argument_fields[k++].offset, value);
        },
        defaults);
}
} // namespace

int main(int argc, char** argv)
{
    if(argc != 2)
    {
        std::cerr << "usage: zelkovate_template_writer <output.yaml>\n";
        return 2;
    }
    // The whole description is built in memory before the output is opened, so an exception while
    // building it leaves an existing file untouched.
    std::ostringstream text;
    write_template(text);
    std::ofstream out(argv[1], std::ios::out | std::ios::trunc);
    out << text.str();
    // Closing flushes the buffered text, so the single check that follows catches a failed open,
    // write or final flush.
    out.close();
    if(!out)
    {
        std::cerr << "zelkovate_template_writer: cannot write " << argv[1] << ": "
                  << std::strerror(errno) << "\n";
        return 1;
    }
    return 0;
}
