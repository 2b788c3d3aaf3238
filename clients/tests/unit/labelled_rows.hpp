// Rows of a parameterised case's table, one case per row, so that ctest runs
// a table's rows side by side: each row has a label, which googletest prints
// for it (failure reports, the names ctest lists) and from which label_name
// makes the case's name.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

template <typename Data>
struct Labelled
{
    const char* label;
    Data        data;

    friend void PrintTo(const Labelled& row, std::ostream* os)
    {
        *os << row.label;
    }
};

// The label's words capitalised and all but letters and digits dropped:
// "client's process group" names the case ClientsProcessGroup.
template <typename Row>
std::string label_name(const testing::TestParamInfo<Row>& info)
{
    std::string name;
    bool        word_start = true;
    for(const unsigned char c : std::string_view(info.param.label))
    {
        if(std::isalnum(c))
        {
            name += char(word_start ? std::toupper(c) : c);
            word_start = false;
        }
        else if(c == ' ' || c == '_')
            word_start = true;
    }
    return name;
}
