// GEMM library entry points used by the clients.
#pragma once

#include <zelkovate/zelkovate_types.h>

pellumStatus_t zelkovateCreate(zelkovateHandle_t* handle);
pellumStatus_t zelkovateDestroy(zelkovateHandle_t handle);
pellumStatus_t zelkovateSetUniformSummationOrder(zelkovateHandle_t handle, int32_t order);
pellumStatus_t zelkovateGetVersion(zelkovateHandle_t handle, int* version);
// `rev` holds at least 128 bytes.
pellumStatus_t zelkovateGetGitRevision(zelkovateHandle_t handle, char* rev);

// Ends the process; never returns.
[[noreturn]] void zelkovate_abort();
