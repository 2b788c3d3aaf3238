// The log stream: key/value and YAML printing, end-of-line flushing, and
// whole lines from concurrent threads.
#include "zelkovate_datatype2string.hpp"
#include "zelkovate_ostream.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace
{
// Uses a new stream for each value, so no formatting mode carries over from one case to the next.
template <typename T>
std::string printed(const T& x)
{
    zelkovate_internal_ostream os;
    os << x;
    return os.str();
}

// Callers passing a literal name T as const char* explicitly; deduction would give an array type,
// which the pair cannot be built from.
template <typename T>
std::string pair(const T& value)
{
    return printed(std::pair<const char*, T>("x", value));
}

// Owns both ends of a pipe. A value of -1 in fd[1] means the write end is already closed, and
// whoever closes it early must set that, or the destructor closes the descriptor number twice.
struct Pipe
{
    int fd[2];
    Pipe()
    {
        if(pipe(fd) != 0)
            throw std::runtime_error("pipe");
    }
    ~Pipe()
    {
        close(fd[0]);
        if(fd[1] >= 0)
            close(fd[1]);
    }
    bool readable() const
    {
        pollfd p{fd[0], POLLIN, 0};
        // A timeout of 0 makes this a check without waiting. Poll also reports a hang-up, so the
        // answer means "data has arrived" only while the write end is open.
        return poll(&p, 1, 0) > 0;
    }
    std::string readAll()
    {
        // End of file comes only once no writer is left, so without this close the loop below
        // would block after the last byte. Nothing drains the pipe before this call, so earlier
        // writes must fit its capacity.
        close(fd[1]);
        fd[1] = -1;
        std::string out;
        char        buf[65536];
        ssize_t     n;
        while((n = read(fd[0], buf, sizeof(buf))) > 0)
            out.append(buf, size_t(n));
        return out;
    }
};
} // namespace

TEST(HostUnitOstream, smoke_PairsPrintYamlValues)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* name;
        std::string got, expect;
    };
    // Doubles in a pair get 17 significant digits and a ".0" when they would look like integers,
    // while floats keep the six-digit default. Text from a char pointer is quoted and escaped, but
    // std::string is printed bare. Enum values without a name differ by type: some print nothing,
    // the element type prints a phrase.
    const Case cases[] = {
        {"double 3", pair(3.0), "x: 3.0"},
        {"double NaN", pair(std::nan("")), "x: .nan"},
        {"minus infinity", pair(-inf), "x: -.inf"},
        {"plus infinity", pair(inf), "x: .inf"},
        {"0.1 exactly", pair(0.1), "x: 0.10000000000000001"},
        {"minus zero", pair(-0.0), "x: -0.0"},
        {"2.5", pair(2.5), "x: 2.5"},
        {"1e20", pair(1e20), "x: 1e+20"},
        {"text", pair<const char*>("a\"b\\c"), "x: \"a\\\"b\\\\c\""},
        {"empty text", pair<const char*>(""), "x: \"\""},
        {"std::string is not quoted", pair(std::string("plain")), "x: plain"},
        {"char", pair('N'), "x: 'N'"},
        {"single quote char", pair('\''), "x: '\\''"},
        {"NUL char", pair('\0'), "x: ''"},
        {"bool", pair(true), "x: true"},
        {"int", pair(int32_t(10)), "x: 10"},
        {"uint64", pair(uint64_t(1) << 40), "x: 1099511627776"},
        {"element type", pair(KEL_R_16F), "x: f16_r"},
        {"unset element type", pair(static_cast<kelDataType>(255)), "x: non-supported type"},
        {"compute type", pair(PELLUM_COMPUTE_32F_FAST_TF32), "x: xf32_r"},
        {"initialization", pair(zelkovate_initialization::hpl), "x: \"hpl\""},
        {"activation", pair(zelkovate_activation_type::gelu), "x: \"gelu\""},
        {"unknown activation", pair(static_cast<zelkovate_activation_type>(6)), "x: "},
        {"bias source", pair(zelkovate_bias_source::d), "x: \"d\""},
        {"unknown bias source", pair(static_cast<zelkovate_bias_source>(0)), "x: "},
        {"scaling format", pair(zelkovate_scaling_format::Block_32_UE8M0_128_4_EXT), "x: 1018"},
        {"float keeps six digits", pair(0.1f), "x: 0.1"},
    };
    for(const Case& c : cases)
        EXPECT_EQ(c.got, c.expect) << c.name;
}

TEST(HostUnitOstream, smoke_PlainPrintingOutsidePairs)
{
    // Without a pair the usual stream defaults apply: six significant digits, no added ".0", and
    // no quoting or escaping.
    EXPECT_EQ(printed(3.0), "3");
    EXPECT_EQ(printed(std::nan("")), "nan");
    EXPECT_EQ(printed(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(printed(0.1), "0.1");
    EXPECT_EQ(printed(-0.0), "-0");
    EXPECT_EQ(printed("a\"b"), "a\"b");
    EXPECT_EQ(printed(zelkovate_initialization::hpl), "hpl");
    EXPECT_EQ(printed(static_cast<zelkovate_initialization>(1)), "invalid");

    // After a pair the stream is out of YAML mode, even if it was in it (the
    // key and the separator were then printed as YAML texts).
    zelkovate_internal_ostream os;
    // With the mode already on, the key comes out as "k" in quotes and the separator as a quoted
    // ": ", which explains the doubled quotes in the expected text. The number still prints as
    // 1.0, and the 2.0 after the pair as plain 2.
    os.set_yaml(true);
    os << std::pair<const char*, double>("k", 1.0) << " " << "t" << " " << 2.0;
    EXPECT_FALSE(os.yaml());
    EXPECT_EQ(os.str(), "\"k\"\": \"1.0 t 2");

    std::ostringstream twice;
    // Inserting the stream into another copies its text without consuming it, so the second
    // insertion gives the same text again.
    twice << os << os;
    EXPECT_EQ(twice.str(), os.str() + os.str());
}

TEST(HostUnitOstream, smoke_NullTextLeavesStreamUsable)
{
    zelkovate_internal_ostream os;
    // Inserting a null char pointer into a standard stream is undefined and may leave it in a
    // failed state that swallows later output. The text that follows shows that this stream skips
    // the null and carries on.
    os << static_cast<const char*>(nullptr) << "after" << 1;
    EXPECT_EQ(os.str(), "after1");
    char* none = nullptr;
    os << none << "!";
    EXPECT_EQ(os.str(), "after1!");
}

TEST(HostUnitOstream, smoke_TextReachesDescriptorAtEndOfLine)
{
    Pipe p;
    {
        zelkovate_internal_ostream os(p.fd[1]);
        os << "first " << 1;
        // Text stays buffered until std::endl, so the pipe must still be empty here.
        EXPECT_FALSE(p.readable());
        os << std::endl;
        EXPECT_TRUE(p.readable());
        os << "unterminated";
    } // the rest goes out when the stream ends
    EXPECT_EQ(p.readAll(), "first 1\nunterminated");
}

TEST(HostUnitOstream, smoke_ThreadStreamsAreSeparate)
{
    zelkovate_internal_ostream* mine = &zelkovate_internal_ostream::cerr();
    EXPECT_EQ(mine, &zelkovate_internal_ostream::cerr());
    EXPECT_NE(static_cast<void*>(mine), static_cast<void*>(&zelkovate_internal_ostream::cout()));
    zelkovate_internal_ostream* other = nullptr;
    // The join orders the write to other before the comparison. The pointer is compared by address
    // and not dereferenced, since the thread that obtained it has ended.
    std::thread([&] { other = &zelkovate_internal_ostream::cerr(); }).join();
    EXPECT_NE(mine, other);
}

// Lines longer than the pipe's atomic size, from two threads at once, arrive
// whole.
TEST(HostUnitOstream, smoke_ConcurrentLinesDoNotInterleave)
{
    Pipe              p;
    // 10000 bytes exceed the 4096 that Linux writes to a pipe atomically, so the kernel alone
    // would not keep such lines whole.
    const size_t      kLine = 10000;
    const int         kLines = 50;
    std::string       received;
    // The writers send about a million bytes, more than a pipe normally holds, so they would block
    // for good unless this thread drains it meanwhile.
    std::thread       reader([&] {
        char    buf[65536];
        ssize_t n;
        while((n = read(p.fd[0], buf, sizeof(buf))) > 0)
            received.append(buf, size_t(n));
    });
    auto writer = [&](char c) {
        // Each thread has its own stream on the same descriptor, so whole lines cannot result from
        // sharing one stream object.
        zelkovate_internal_ostream os(p.fd[1]);
        const std::string          line(kLine, c);
        for(int i = 0; i < kLines; ++i)
            os << line.c_str() << std::endl;
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    // The order matters: the writers finish, then the write end closes so that the reader sees end
    // of file, and received is read only after the reader has joined.
    a.join();
    b.join();
    close(p.fd[1]);
    p.fd[1] = -1;
    reader.join();

    std::istringstream in(received);
    std::string        line;
    int                count[2] = {0, 0};
    while(std::getline(in, line))
    {
        // The length check comes first, and it also guarantees that line[0] exists for the next
        // check.
        ASSERT_EQ(line.size(), kLine);
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "mixed line";
        // The comparison gives index 0 for lines of 'a' and 1 for lines of 'b'; the totals below
        // show that no line was lost or duplicated.
        ++count[line[0] == 'b'];
    }
    EXPECT_EQ(count[0], kLines);
    EXPECT_EQ(count[1], kLines);
}
