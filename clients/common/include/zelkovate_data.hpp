// The process's binary test-data file, recorded once by the data-file front
// end for the reader of the test records.
#pragma once

#include <string>

class Zelkovate_TestData
{
public:
    // The recorded name; a placeholder text until set_filename is called.
    static std::string& filename();

    // Whether a name was recorded: filename() no longer holds the placeholder.
    static bool filename_recorded();

    // Records `name`; with `remove_atexit` the file is also removed when the
    // process exits normally (exit and quick_exit).
    static void set_filename(std::string name, bool remove_atexit);
};
