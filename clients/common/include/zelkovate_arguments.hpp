// Arguments: the client's record for one GEMM test or benchmark case, and
// the binary test-data layout it is stored in. The field list is
// zelkovate_arguments.def.
#pragma once

#include "zelkovate_datatype2string.hpp"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <type_traits>

struct Arguments
{
#define ZELKOVATE_ARGUMENT(type, field, offset, value) std::type_identity_t<type> field;
#include "zelkovate_arguments.def"

    // Every byte zero, then the defaults of the field list; the result does
    // not depend on what the record held before.
    void init();

    // Reads the header, the signature record and the trailer of a binary
    // test-data file and returns with the stream at the first test record.
    // On any mismatch it reports the first item that differs and ends the
    // process through zelkovate_abort(). A file stream that yields no byte
    // while the recorded data file (Zelkovate_TestData::filename()) cannot
    // be opened, is a directory or is empty is no mismatch: the file and the
    // reason are reported and the process ends with status 1. In a process
    // that recorded no data file, such a stream fails on its header.
    static void validate(std::istream& stream);
};

// One raw record, unformatted: a short read leaves the stream failed and the
// bytes beyond those read unchanged. A complete record whose bool field holds
// a byte other than 0 or 1 is refused like a layout mismatch: the first such
// field is reported and the process ends through zelkovate_abort().
std::istream& operator>>(std::istream& stream, Arguments& arg);

// The record as one flow-style YAML map of every field, ended by a line
// break; the first form does not flush.
zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, const Arguments& arg);
std::ostream&               operator<<(std::ostream& os, const Arguments& arg);

// Calls f(name, record.field...) for every field, in declaration order, with
// the same field of each record.
template <typename F, typename... Records>
void for_each_argument_field(F&& f, Records&... records)
{
#define ZELKOVATE_ARGUMENT(type, field, offset, value) f(#field, records.field...);
#include "zelkovate_arguments.def"
}

// Position, name and extent of every field, in declaration order; the
// position k drives the signature pattern. A bool field of a test record
// must hold 0 or 1.
struct ArgumentField
{
    const char* name;
    size_t      offset;
    size_t      size;
    bool        boolean;
};

inline constexpr ArgumentField c_argument_fields[] = {
#define ZELKOVATE_ARGUMENT(type, field, offset, value)                 \
    {#field, offsetof(Arguments, field), sizeof(Arguments::field), \
     std::is_same_v<std::type_identity_t<type>, bool>},
#include "zelkovate_arguments.def"
};

inline constexpr size_t c_argument_field_count = std::size(c_argument_fields);

// Binary test-data file: header, signature record, trailer, then raw records.
inline constexpr char c_argument_header[10]  = "Zelkovate";
inline constexpr char c_argument_trailer[10] = "ZELkovatE";

// The signature multiplier shared with the generator script (set once by
// the build); byte i of field k of the signature record holds
// i ^ argument_signature_pattern(k).
extern const uint8_t c_argument_signature_multiplier;

inline uint8_t argument_signature_pattern(size_t k)
{
    return static_cast<uint8_t>(k * c_argument_signature_multiplier);
}
