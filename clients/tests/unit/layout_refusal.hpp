// The whole message with which the record reader refuses a binary test-data
// file, for death tests that expect it byte for byte.
#pragma once

#include <string>

inline std::string layout_refusal(const char* name)
{
    return std::string("Arguments field \"") + name
           + "\" does not match format.\n\n"
             "Fatal error: Binary test data does not match input format.\n"
             "Ensure that zelkovate_arguments and zelkovate_common.yaml\n"
             "define exactly the same Arguments, that zelkovate_gentest.py\n"
             "generates the data correctly, and that endianness is the same.\n";
}
