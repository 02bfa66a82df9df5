#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/batched_vector.h"
#include "core/vector_kernels.h"

namespace zerbal {

namespace {

constexpr std::int64_t kMaxDimension = std::numeric_limits<std::int32_t>::max();
// The largest count of doubles whose byte size fits in 64 bits.
constexpr std::int64_t kMaxDoubles = (std::int64_t{1} << 61) - 1;

void checkDimensions(std::int64_t n, std::int64_t batchSize) {
  if (n < 0 || n > kMaxDimension || batchSize < 1 || batchSize > kMaxDimension) {
    throw std::invalid_argument("BatchedVector: invalid dimensions");
  }
}

double* allocateZeroed(std::int64_t n, std::int64_t batchSize) {
  if (n > 0 && kMaxDoubles / n < batchSize) {
    throw std::overflow_error("BatchedVector: allocation size overflow (n * batchSize too large)");
  }
  const std::size_t bytes = static_cast<std::size_t>(n * batchSize) * sizeof(double);
  if (bytes == 0) return nullptr;
  double* block = nullptr;
  const cudaError_t error = take_reported_error(cudaMalloc(&block, bytes));
  if (error == cudaErrorMemoryAllocation) throw std::bad_alloc();
  if (error != cudaSuccess) throw std::runtime_error(cudaGetErrorString(error));
  const cudaError_t fill = take_reported_error(cudaMemset(block, 0, bytes));
  if (fill != cudaSuccess) {
    cudaFree(block);
    throw std::runtime_error(std::string("cudaMemset failed: ") + cudaGetErrorString(fill));
  }
  return block;
}

}  // namespace

BatchedVector::BatchedVector(std::int64_t n, std::int64_t batchSize) : n(n), batchSize(batchSize) {
  checkDimensions(n, batchSize);
  storage.reset(allocateZeroed(n, batchSize));
}

BatchedVector::BatchedVector(double* external_ptr, std::int64_t n, std::int64_t batchSize)
    : n(n), batchSize(batchSize), external_ptr(external_ptr) {
  checkDimensions(n, batchSize);
  if (n > 0 && external_ptr == nullptr) {
    throw std::invalid_argument(
        "BatchedVector view: external_ptr cannot be null for non-empty vector");
  }
}

BatchedVector::BatchedVector(BatchedVector&& other) noexcept
    : n(std::exchange(other.n, 0)),
      batchSize(other.batchSize),
      storage(std::move(other.storage)),
      external_ptr(std::exchange(other.external_ptr, nullptr)) {}

BatchedVector& BatchedVector::operator=(BatchedVector&& other) noexcept {
  if (this != &other) {
    n = std::exchange(other.n, 0);
    batchSize = other.batchSize;
    storage = std::move(other.storage);
    external_ptr = std::exchange(other.external_ptr, nullptr);
  }
  return *this;
}

void BatchedVector::setConstant(double value, cudaStream_t stream) {
  ::setConstant(data(), n * batchSize, value, stream);
}

void BatchedVector::copyTo(double* host, cudaStream_t stream) const {
  const std::size_t bytes = static_cast<std::size_t>(n * batchSize) * sizeof(double);
  if (bytes == 0) return;
  check_cuda(cudaMemcpyAsync(host, data(), bytes, cudaMemcpyDeviceToHost, stream), __FILE__,
             __LINE__);
}

}  // namespace zerbal
