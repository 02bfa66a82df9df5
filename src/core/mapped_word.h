// One word of mapped pinned host memory with its device address: the device
// writes it, and the host reads it without waiting for the stream.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

#include "core/cuda_check.h"
#include "platform/cuda.h"

namespace zerbal {

template <class T>
class MappedWord {
 public:
  // `what` names the word in the errors of a failed allocation.
  MappedWord(const char* what, T initial) {
    void* mapped = nullptr;
    if (cudaHostAlloc(&mapped, sizeof(T), cudaHostAllocMapped) != cudaSuccess) {
      take_reported_error(cudaGetLastError());
      throw std::runtime_error(std::string("cudaHostAlloc failed for ") + what +
                               " \u2014 mapped pinned memory is required");
    }
    void* device = nullptr;
    if (cudaHostGetDevicePointer(&device, mapped, 0) != cudaSuccess) {
      take_reported_error(cudaGetLastError());
      cudaFreeHost(mapped);
      throw std::runtime_error(std::string("cudaHostGetDevicePointer failed for ") + what);
    }
    host_ = static_cast<T*>(mapped);
    device_ = static_cast<T*>(device);
    store(initial);
  }
  ~MappedWord() { report_cuda_error(cudaFreeHost(host_), __FILE__, __LINE__); }
  MappedWord(const MappedWord&) = delete;
  MappedWord& operator=(const MappedWord&) = delete;

  T* device() const { return device_; }
  // The word as the device last wrote it: an atomic load, so that the
  // compiler can neither cache it across a poll nor tear it.
  T load() const { return std::atomic_ref<T>(*host_).load(std::memory_order_acquire); }
  void store(T value) { std::atomic_ref<T>(*host_).store(value, std::memory_order_release); }

 private:
  T* host_ = nullptr;
  T* device_ = nullptr;
};

}  // namespace zerbal
