// The GEMM library's log stream. Text collects in a per-object buffer and
// reaches the descriptor whole at each end of line, so lines from different
// threads never mix. The descriptor side (constructor, destructor, flush and
// the writer) lives in the library; the printing operators are inline here.
#pragma once

#include "auxiliary.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

class zelkovate_internal_ostream
{
public:
    class worker; // the library's writer for one descriptor

    // Collects text only; never flushed.
    zelkovate_internal_ostream() = default;
    // A stream whose flush() writes to `fd`.
    explicit zelkovate_internal_ostream(int fd);
    virtual ~zelkovate_internal_ostream();

    zelkovate_internal_ostream(const zelkovate_internal_ostream&)            = delete;
    zelkovate_internal_ostream& operator=(const zelkovate_internal_ostream&) = delete;

    // All text collected so far; the buffer keeps it.
    std::string str() const
    {
        return m_os.str();
    }

    // Hands the text collected since the previous flush to the writer.
    void flush();

    // The calling thread's streams on descriptors 2 and 1.
    static zelkovate_internal_ostream& cerr()
    {
        thread_local zelkovate_internal_ostream t_cerr(2);
        return t_cerr;
    }
    static zelkovate_internal_ostream& cout()
    {
        thread_local zelkovate_internal_ostream t_cout(1);
        return t_cout;
    }

    // For the printing operators.
    std::ostringstream& buffer()
    {
        return m_os;
    }
    bool yaml() const
    {
        return m_yaml;
    }
    void set_yaml(bool on)
    {
        m_yaml = on;
    }

private:
    std::ostringstream      m_os;
    std::shared_ptr<worker> m_worker;
    bool                    m_yaml = false;
};

// Text given as a pointer to constant characters: quoted and escaped in YAML
// mode. A null pointer prints nothing and leaves the stream usable.
inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, const char* s)
{
    if(!s)
        return os;
    if(!os.yaml())
    {
        os.buffer() << s;
        return os;
    }
    std::string quoted;
    quoted.reserve(std::strlen(s) + 2);
    quoted += '"';
    for(const char* p = s; *p; ++p)
    {
        if(*p == '"' || *p == '\\')
            quoted += '\\';
        quoted += *p;
    }
    quoted += '"';
    os.buffer() << quoted;
    return os;
}

template <std::size_t N>
inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, const char (&s)[N])
{
    return os << static_cast<const char*>(s);
}

// Text in a modifiable array is printed as it is, never quoted.
template <std::size_t N>
inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, char (&s)[N])
{
    os.buffer() << s;
    return os;
}

// Exact and round-trippable in YAML mode; the buffer's standard form outside.
inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, double x)
{
    if(!os.yaml())
    {
        os.buffer() << x;
        return os;
    }
    if(std::isnan(x))
        os.buffer() << ".nan";
    else if(std::isinf(x))
        os.buffer() << (x < 0 ? "-.inf" : ".inf");
    else
    {
        char text[30];
        std::snprintf(text, sizeof(text), "%.17g", x);
        os.buffer() << text;
        if(!std::strpbrk(text, ".eE"))
            os.buffer() << ".0";
    }
    return os;
}

#define ZELKOVATE_OSTREAM_PLAIN(T)                                                  \
    inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, T x) \
    {                                                                               \
        os.buffer() << x;                                                           \
        return os;                                                                  \
    }
ZELKOVATE_OSTREAM_PLAIN(int32_t)
ZELKOVATE_OSTREAM_PLAIN(uint32_t)
ZELKOVATE_OSTREAM_PLAIN(int64_t)
ZELKOVATE_OSTREAM_PLAIN(uint64_t)
#undef ZELKOVATE_OSTREAM_PLAIN

inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, bool b)
{
    os.buffer() << (b ? "true" : "false");
    return os;
}

// Single-quoted in YAML mode; a NUL gives ''.
inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, char c)
{
    if(!os.yaml())
    {
        os.buffer() << c;
        return os;
    }
    os.buffer() << '\'';
    if(c == '\'' || c == '\\')
        os.buffer() << '\\';
    if(c != '\0')
        os.buffer() << c;
    os.buffer() << '\'';
    return os;
}

inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, kelDataType t)
{
    os.buffer() << kel_datatype_to_string(t);
    return os;
}

inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, pellumComputeType_t t)
{
    os.buffer() << pellum_computetype_to_string(t);
    return os;
}

// Everything else in the buffer's standard form, never quoted: other
// enumerations as their number, float with six digits, 8-bit integers as a
// character, pointers as addresses, std::string and modifiable char text as is.
template <typename T>
inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os, const T& x)
{
    if constexpr(std::is_enum_v<T>)
        os.buffer() << +static_cast<std::underlying_type_t<T>>(x);
    else if constexpr(std::is_same_v<T, char*>)
    {
        if(x)
            os.buffer() << x;
    }
    else
        os.buffer() << x;
    return os;
}

// key: value, with the value printed in YAML mode.
template <typename T>
inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream&      os,
                                              const std::pair<const char*, T>& p)
{
    os << p.first << ": ";
    os.set_yaml(true);
    os << p.second;
    os.set_yaml(false);
    return os;
}

// std::endl: a line break, then the line goes out whole.
inline zelkovate_internal_ostream& operator<<(zelkovate_internal_ostream& os,
                                              std::ostream& (*manip)(std::ostream&))
{
    manip(os.buffer());
    os.flush();
    return os;
}

inline std::ostream& operator<<(std::ostream& os, const zelkovate_internal_ostream& str)
{
    return os << str.str();
}
