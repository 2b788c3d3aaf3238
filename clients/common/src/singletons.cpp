// Process-wide client objects that live in function-local statics.
#include "zelkovate_data.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

std::string& Zelkovate_TestData::filename()
{
    static std::string name
        = "(Uninitialized data. Zelkovate_TestData::set_filename needs to be called first.)";
    return name;
}

namespace
{
// Registered after the name was built, so it runs before the name is gone.
void remove_data_file()
{
    std::error_code ec;
    std::filesystem::remove(Zelkovate_TestData::filename(), ec);
}
} // namespace

void Zelkovate_TestData::set_filename(std::string name, bool remove_atexit)
{
    filename() = std::move(name);
    if(remove_atexit)
    {
        std::atexit(remove_data_file);
        std::at_quick_exit(remove_data_file);
    }
}
