// Test-only controls of the GPU BLAS stand-in.
// Code under test never includes this header.
#pragma once

#include <drenn/drenn.h>

#ifdef __cplusplus
extern "C" {
#endif

// The next call of the named entry point ("drenn_create_handle",
// "drenn_dgemv", ...) returns `status` without doing anything; `after`
// successful calls of it are let through first. A name that is no entry
// point here would arm nothing: it ends the program there with the line
// drennTestFailCall: unknown entry "<name>"
// on stderr and exit status 78 (EX_CONFIG).
void drennTestFailCall(const char* entry, drenn_status status, int after);

// The next call of the named routine ("drenn_dgemv", "drenn_daxpy",
// "drenn_sscal") computes its result and then stores `value` (converted to
// the element type) into element `index` of the result vector (counted in
// elements, the increment applied). Several corruptions of one routine all
// apply to its next call. A corruption that would store nothing, or not the
// value asked for, ends the program with one line on stderr beginning
// "drennTestCorruptResult: " and exit status 78 (EX_CONFIG): a name that is
// no such routine, a negative index or a finite value that overflows the
// element type (1e39 for drenn_sscal's floats) as it is armed, an index past
// the end of the result at the call.
void drennTestCorruptResult(const char* entry, int index, double value);

// For programs run as separate processes, two environment variables are read
// as the program starts:
//   DRENN_TEST_FAIL_CALL=entry[:after]
//     as drennTestFailCall(entry, drenn_status_internal_error, after);
//   DRENN_TEST_CORRUPT_RESULT=entry:index:value[,entry:index:value...]
//     as drennTestCorruptResult for each item; entry is one of the three
//     routines, value is any strtod form ("nan", "-1.5", "inf", ...) but a
//     finite number that overflows the element type ("1e999"; "1e39" for
//     drenn_sscal).
// A malformed value, or an entry that cannot fail (or has no result to
// corrupt), ends the program there with one line on stderr naming the
// variable and its value, and exit status 78 (EX_CONFIG); so does an index
// past the end of the result, at the routine's call.
//
// Every such message is one line: the names and values it echoes show a
// quote or a backslash behind a backslash, and a line break, a tab or any
// other byte outside printable ASCII as an escape ("\n", "\x01").

// Clears pending failures and corruptions; destroys no handle.
void drennTestReset(void);

#ifdef __cplusplus
}
#endif
