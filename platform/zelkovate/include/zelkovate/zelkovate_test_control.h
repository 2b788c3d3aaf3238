// Test-only controls of the GEMM library stand-in.
// Code under test never includes this header.
#pragma once

#include <zelkovate/zelkovate.h>

// The next call of the named entry point ("zelkovateCreate",
// "zelkovateSetUniformSummationOrder", ...) returns `status` and does nothing.
// A name that is no such entry point would arm nothing: it ends the program
// there with the line
// zelkovateTestFailCall: unknown entry "<name>"
// on stderr (the name escaped as by the runtime's controls) and exit status
// 78 (EX_CONFIG).
void zelkovateTestFailCall(const char* entry, pellumStatus_t status);

// The uniform summation order last set on `handle`; -1 if never set.
int32_t zelkovateTestUniformSummationOrder(zelkovateHandle_t handle);

// Handles created and not yet destroyed.
int zelkovateTestLiveHandles();

// Clears pending failures.
void zelkovateTestReset();
