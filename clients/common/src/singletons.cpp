// Process-wide client objects that live in function-local statics.
#include "zelkovate_data.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace
{
constexpr const char* unrecorded_name
    = "(Uninitialized data. Zelkovate_TestData::set_filename needs to be called first.)";
} // namespace

std::string& Zelkovate_TestData::filename()
{
    static std::string name = unrecorded_name;
    return name;
}

bool Zelkovate_TestData::filename_recorded()
{
    return filename() != unrecorded_name;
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
