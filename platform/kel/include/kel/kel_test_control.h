// Test-only controls of the host-memory GPU runtime stand-in.
// Code under test never includes this header.
#pragma once

#include <kel/kel_runtime_api.h>

#ifdef __cplusplus
extern "C" {
#endif

// The next call of the named entry point ("kelMalloc", "kelMemcpy", ...)
// returns `error` without doing anything; `after` successful calls of it are
// let through first. A name that is no entry point here (a misspelling, the
// "kelGetDevicePropertiesV2" behind kelGetDeviceProperties) would arm
// nothing: it ends the program there with the line
// kelTestFailCall: unknown entry "<name>"
// on stderr and exit status 78 (EX_CONFIG).
void kelTestFailCall(const char* entry, kelError_t error, int after);

// For programs run as separate processes: when the environment variable
// KEL_TEST_FAIL_CALL is set to "entry" or "entry:after" as the program
// starts, that failure is armed as by kelTestFailCall(entry, kelErrorUnknown,
// after). A malformed value, or an entry that cannot fail, ends the program
// there with one line on stderr naming the variable and its value, and exit
// status 78 (EX_CONFIG). kelTestReset clears it like any other pending
// failure.
//
// Every such message is one line: the names and values it echoes show a
// quote or a backslash behind a backslash, and a line break, a tab or any
// other byte outside printable ASCII as an escape ("\n", "\x01").

// Number of devices and the property record of each; every device starts
// with the default record.
void kelTestSetDeviceCount(int count);
void kelTestSetDeviceProperties(int device, const kelDeviceProp_t* prop);
void kelTestDefaultDeviceProperties(kelDeviceProp_t* prop);

// Bytes currently allocated through kelMalloc and not yet freed.
size_t kelTestBytesInUse(void);

// Back to one default device, no pending failures; frees nothing.
void kelTestReset(void);

#ifdef __cplusplus
}
#endif
