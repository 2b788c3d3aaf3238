// Root of the kernel library's problem descriptions.
#pragma once

#include <string>

namespace SorrelLite
{
class Problem
{
public:
    virtual ~Problem(); // the library's; runs last in every problem destructor

    // A one-line text of the problem for the library's own logs.
    virtual std::string description() const = 0;
};
} // namespace SorrelLite
