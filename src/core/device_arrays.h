// Typed device arrays allocated, filled and copied in one call: every
// allocation holds at least one element so that empty tables still have an
// address, and every failure throws in the CUDA error form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/cuda_check.h"
#include "core/device_memory.h"
#include "platform/cuda.h"

namespace zerbal {

template <class T = double>
DevicePtr<T> allocateDeviceArray(std::int64_t count) {
  T* ptr = nullptr;
  const auto elements = static_cast<std::size_t>(std::max<std::int64_t>(count, 1));
  check_cuda(cudaMalloc(&ptr, elements * sizeof(T)), __FILE__, __LINE__);
  return DevicePtr<T>(ptr);
}

inline DevicePtr<double> zeroedDeviceArray(std::int64_t count) {
  DevicePtr<double> d = allocateDeviceArray<double>(count);
  const auto elements = static_cast<std::size_t>(std::max<std::int64_t>(count, 1));
  check_cuda(cudaMemset(d.get(), 0, elements * sizeof(double)), __FILE__, __LINE__);
  return d;
}

// A synchronous copy of a host list.
template <class T>
DevicePtr<T> uploadDeviceArray(const std::vector<T>& host) {
  DevicePtr<T> d = allocateDeviceArray<T>(static_cast<std::int64_t>(host.size()));
  if (!host.empty()) {
    check_cuda(cudaMemcpy(d.get(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice),
               __FILE__, __LINE__);
  }
  return d;
}

inline void copyDeviceAsync(double* dst, const double* src, std::int64_t count,
                            cudaStream_t stream) {
  if (count < 1) return;
  check_cuda(cudaMemcpyAsync(dst, src, static_cast<std::size_t>(count) * sizeof(double),
                             cudaMemcpyDeviceToDevice, stream),
             __FILE__, __LINE__);
}

}  // namespace zerbal
