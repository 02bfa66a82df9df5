#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/device_memory.h"

namespace zerbal {

DeviceBuffer::DeviceBuffer(std::size_t bytes) {
  if (bytes == 0) return;
  const cudaError_t error = take_reported_error(cudaMalloc(&ptr_, bytes));
  if (error != cudaSuccess) {
    ptr_ = nullptr;
    throw std::runtime_error(std::string("CUDA error in cudaMalloc(&ptr_, bytes): ") +
                             cudaGetErrorString(error));
  }
}

DeviceBuffer::~DeviceBuffer() {
  checked_cuda_free(ptr_);
}

DeviceBuffer::DeviceBuffer(DeviceBuffer&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)) {}

DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& other) noexcept {
  if (this != &other) {
    checked_cuda_free(ptr_);
    ptr_ = std::exchange(other.ptr_, nullptr);
  }
  return *this;
}

void* device_alloc_zeroed(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* ptr = nullptr;
  const cudaError_t error = take_reported_error(cudaMalloc(&ptr, bytes));
  if (error == cudaErrorMemoryAllocation) throw std::bad_alloc();
  if (error != cudaSuccess) throw std::runtime_error(cudaGetErrorString(error));
  cudaMemset(ptr, 0, bytes);
  return ptr;
}

}  // namespace zerbal
