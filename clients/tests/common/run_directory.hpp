// A test program's own temporary directory, which goes with everything in
// it however the program ends, but for a kill that no handler sees.
#pragma once

#include <string>

// Makes a fresh directory "<parent><program>-XXXXXX" (`parent` ending in
// "/") the run's: TEST_TMPDIR and TMPDIR name it from then on, so that
// googletest, the cases and every process they start (a death test's
// child, the generator script) make their files in it. It is removed at
// exit and on SIGINT, SIGTERM, SIGHUP or SIGPIPE, after which the program
// dies of that signal as it would have; a signal ignored at start stays
// ignored.
// So are the files made with mkstemp outside it (up to eight at once):
// googletest 1.12 makes its captured-stream files in /tmp, whatever
// TEST_TMPDIR says. Only the
// process that made it removes it: a forked child's exit or signal leaves
// it to its parent. Returns why it could not be made; empty when it was.
std::string make_run_directory(const std::string& parent, const std::string& program);
