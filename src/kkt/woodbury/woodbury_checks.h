// Allocation and library checks of the Woodbury solver, also used by the
// Woodbury-structured adjoint solve.
#pragma once

#include <cstdint>

#include "core/device_memory.h"
#include "platform/cuda.h"

namespace zerbal {

// cudaMalloc of count elements into *out (0 elements: a 0-byte request).
// Out of memory throws std::bad_alloc, like every other device allocation of
// the system; any other failure std::runtime_error "cudaMalloc failed: " +
// the runtime's error string.
void cuda_malloc_bytes_checked(void** out, std::size_t bytes);

template <class T>
void cuda_malloc_checked(T** out, std::int64_t count) {
  void* raw = nullptr;
  cuda_malloc_bytes_checked(&raw, static_cast<std::size_t>(count) * sizeof(T));
  *out = static_cast<T*>(raw);
}

// An owned allocation of count elements, checked as above.
template <class T>
DevicePtr<T> woodbury_alloc(std::int64_t count) {
  T* raw = nullptr;
  cuda_malloc_checked(&raw, count);
  return DevicePtr<T>(raw);
}

// Throws std::runtime_error "cuSOLVER error at <file>:<line>: status <n>"
// when status is nonzero.
void check_cusolver(cusolverStatus_t status, const char* file, int line);

}  // namespace zerbal
