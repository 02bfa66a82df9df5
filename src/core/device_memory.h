// Unique owners of device allocations and the zeroed allocator.
#pragma once

#include <cstddef>
#include <memory>

#include "core/cuda_check.h"

namespace zerbal {

struct CudaFreeDeleter {
  void operator()(void* ptr) const noexcept { checked_cuda_free(ptr); }
};

// Owner of one cudaMalloc'ed address: DevicePtr<double> or DevicePtr<void>.
// reset() stores the new address before releasing the old one.
template <class T = double>
using DevicePtr = std::unique_ptr<T, CudaFreeDeleter>;

// An owning raw byte buffer; the memory is not cleared.
class DeviceBuffer {
 public:
  // Throws std::runtime_error "CUDA error in cudaMalloc(&ptr_, bytes): ..." on
  // any allocation failure, out of memory included. 0 bytes gives null.
  explicit DeviceBuffer(std::size_t bytes);
  ~DeviceBuffer();
  DeviceBuffer(DeviceBuffer&& other) noexcept;
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  void* get() const { return ptr_; }

 private:
  void* ptr_ = nullptr;
};

// Null for 0 bytes; otherwise zero-filled device memory. Out of memory throws
// std::bad_alloc, any other failure std::runtime_error with the bare error
// string. The caller owns the result (release with checked_cuda_free).
void* device_alloc_zeroed(std::size_t bytes);

}  // namespace zerbal
