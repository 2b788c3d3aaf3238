// Data-file front end: takes "--data <path>" and "--yaml <path>" out of a
// client's argument vector and records the test-data file of the process.
#pragma once

#include <string>

// Walks `argv` up to its null pointer, removes the data options and their
// paths, keeps every other argument in order (printing the usage line for the
// first "-h" or "--help") and sets `argc` to what is left. A YAML test list
// is converted into a temporary binary test-data file by the generator script
// beside the executable; that file is removed at exit, and also soon after
// the process ends by an abort or a signal, once the generator it started
// (and what that started) has ended too. Returns true when a data file was
// recorded (`default_file` when no option names one). Misuse of the options
// or a failed conversion ends the process with status 1.
bool zelkovate_parse_data(int& argc, char** argv, const std::string& default_file);
