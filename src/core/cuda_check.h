// Turning CUDA failures into exceptions, or into one line on standard error
// where throwing is not allowed (destructors).
#pragma once

#include "platform/cuda.h"

namespace zerbal {

// Throws std::runtime_error "CUDA error at <file>:<line>: <error string>" when
// error is not cudaSuccess.
void check_cuda(cudaError_t error, const char* file, int line);

// The non-throwing twin: prints the same text on standard error, except for
// cudaErrorCudartUnloading, which is expected while the process exits.
void report_cuda_error(cudaError_t error, const char* file, int line) noexcept;

// Releases a device address (null does nothing) and reports a failed release.
void checked_cuda_free(void* ptr) noexcept;

}  // namespace zerbal

// Checks a runtime call with the caller's own file and line.
#define ZERBAL_CHECK_CUDA(call) ::zerbal::check_cuda((call), __FILE__, __LINE__)
