// Test-only controls of the GPU BLAS stand-in.
// Code under test never includes this header.
#pragma once

#include <drenn/drenn.h>

#ifdef __cplusplus
extern "C" {
#endif

// The next call of the named entry point ("drenn_create_handle",
// "drenn_dgemv", ...) returns `status` without doing anything; `after`
// successful calls of it are let through first.
void drennTestFailCall(const char* entry, drenn_status status, int after);

// The next call of the named routine ("drenn_dgemv", "drenn_daxpy",
// "drenn_sscal") computes its result and then stores `value` (converted to
// the element type) into element `index` of the result vector (counted in
// elements, the increment applied). Several corruptions of one routine all
// apply to its next call; an index outside the result is ignored.
void drennTestCorruptResult(const char* entry, int index, double value);

// For programs run as separate processes, two environment variables are read
// as the program starts:
//   DRENN_TEST_FAIL_CALL=entry[:after]
//     as drennTestFailCall(entry, drenn_status_internal_error, after);
//   DRENN_TEST_CORRUPT_RESULT=entry:index:value[,entry:index:value...]
//     as drennTestCorruptResult for each item; entry is one of the three
//     routines, value is any strtod form ("nan", "-1.5", ...).
// A malformed value, or an entry that cannot fail (or has no result to
// corrupt), ends the program there with a message on stderr naming the
// variable and its value, and exit status 78 (EX_CONFIG).

// Clears pending failures and corruptions; destroys no handle.
void drennTestReset(void);

#ifdef __cplusplus
}
#endif
