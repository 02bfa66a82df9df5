// Moving test data between the host and device memory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/batched_vector.h"
#include "core/csr.h"
#include "platform/cuda.h"

namespace zerbal::testing {

// The first `count` entries of a device array.
template <class T>
std::vector<T> readTable(const T* table, std::int64_t count) {
  std::vector<T> host(static_cast<std::size_t>(count));
  if (count > 0) cudaMemcpy(host.data(), table, host.size() * sizeof(T), cudaMemcpyDeviceToHost);
  return host;
}

inline std::vector<double> readVector(const BatchedVector& v) {
  return readTable(v.data(), v.n * v.batchSize);
}

// Fills every problem of v from host, which must hold n x batchSize entries.
inline void writeVector(BatchedVector& v, const std::vector<double>& host) {
  ASSERT_EQ(static_cast<std::int64_t>(host.size()), v.n * v.batchSize);
  cudaMemcpy(v.data(), host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice);
}

// A batched vector holding values (n x batch entries, or none to leave zeros).
inline BatchedVector makeVector(const std::vector<double>& values, std::int64_t n,
                                std::int64_t batch) {
  BatchedVector v(static_cast<int>(n), static_cast<int>(batch));
  if (!values.empty()) writeVector(v, values);
  return v;
}

// A device copy of host (at least one element, so that empty arrays still
// have an address); the caller releases it with cudaFree.
template <class T>
T* deviceCopy(const std::vector<T>& host) {
  T* ptr = nullptr;
  cudaMalloc(&ptr, std::max<std::size_t>(1, host.size()) * sizeof(T));
  if (!host.empty()) cudaMemcpy(ptr, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
  return ptr;
}

// A batched CSR matrix with the given pattern and every problem's values
// (nnz x batch entries, or none to leave zeros).
inline std::unique_ptr<CSR> makeCsr(std::int64_t rows, std::int64_t cols,
                                    const std::vector<std::int64_t>& offsets,
                                    const std::vector<std::int64_t>& columns,
                                    const std::vector<double>& values, std::int64_t batch) {
  auto csr = std::make_unique<CSR>(rows, cols, std::int64_t(columns.size()), batch);
  csr->uploadStructure(offsets.data(), columns.data(), nullptr);
  if (!values.empty()) {
    cudaMemcpy(csr->values.get(), values.data(), values.size() * sizeof(double),
               cudaMemcpyHostToDevice);
  }
  return csr;
}

}  // namespace zerbal::testing
