// Environment values as the library reads them: one normal form for every
// setting, so that blanks around a value and the case of its letters do not
// change what it means.
#pragma once

#include <string>

namespace brunnick
{
// Trims leading and trailing spaces and tabs (nothing else counts as blank)
// and lowers A to Z. Lowering is ASCII only on purpose: the C library's
// tolower follows the process locale, and a setting must not mean something
// else under another locale. `raw` must not be null.
inline std::string normalizeEnv(const char* raw)
{
    static constexpr const char* blanks = " \t";

    std::string s(raw);
    const auto  first = s.find_first_not_of(blanks);
    if(first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(blanks);
    s               = s.substr(first, last - first + 1);
    for(char& c : s)
        if(c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}
} // namespace brunnick
