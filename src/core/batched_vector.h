// The batched device vector of doubles: problem b's entry i at b * n + i.
#pragma once

#include <cstdint>

#include "core/device_memory.h"
#include "platform/cuda.h"

namespace zerbal {

class BatchedVector {
 public:
  std::int64_t n = 0;
  std::int64_t batchSize = 0;
  DevicePtr<double> storage;
  double* external_ptr = nullptr;

  // Owning and zero-filled. n must lie in [0, 2^31 - 1] and batchSize in
  // [1, 2^31 - 1] ("BatchedVector: invalid dimensions", std::invalid_argument);
  // an n * batchSize whose byte count does not fit in 64 bits throws
  // std::overflow_error; out of memory throws std::bad_alloc.
  BatchedVector(std::int64_t n, std::int64_t batchSize);

  // A view of memory the caller keeps alive; owns and clears nothing.
  BatchedVector(double* external_ptr, std::int64_t n, std::int64_t batchSize);

  // The source is left empty (n = 0, no data); self-assignment is harmless.
  BatchedVector(BatchedVector&& other) noexcept;
  BatchedVector& operator=(BatchedVector&& other) noexcept;
  BatchedVector(const BatchedVector&) = delete;
  BatchedVector& operator=(const BatchedVector&) = delete;

  // The view when one is set, else the owned storage.
  double* data() const { return external_ptr != nullptr ? external_ptr : storage.get(); }

  // Fills all n * batchSize entries on the stream.
  void setConstant(double value, cudaStream_t stream);

  // Queues the copy of all entries to host memory on the stream; the caller
  // synchronises before reading.
  void copyTo(double* host, cudaStream_t stream) const;
};

}  // namespace zerbal
