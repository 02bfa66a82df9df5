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

// Consumes the error that a failed runtime call left pending, once the caller
// reports that failure itself (an exception, a line on standard error): left
// pending, it would be blamed on the next launch check. Returns the error.
cudaError_t take_reported_error(cudaError_t error) noexcept;

// Releases a device address (null does nothing) and reports a failed release.
void checked_cuda_free(void* ptr) noexcept;

}  // namespace zerbal
