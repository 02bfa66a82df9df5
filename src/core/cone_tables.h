// Building blocks of Cones::setup: device tables uploaded from host lists,
// prefix sums, and scaling workspaces whose per-problem length is checked
// against the 32-bit limit the cone kernels index with.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/batched_vector.h"
#include "core/cuda_check.h"
#include "platform/cuda.h"

namespace zerbal {

inline constexpr std::int64_t kMaxWorkspaceLength = std::numeric_limits<std::int32_t>::max();

// Allocates `table` for the list and queues its upload; an empty list leaves
// it null. The address is stored before the copy so the owner releases it
// even when the copy fails.
template <class T>
void uploadTable(T*& table, const std::vector<T>& host, cudaStream_t stream) {
  if (host.empty()) return;
  const std::size_t bytes = host.size() * sizeof(T);
  const cudaError_t status = cudaMalloc(&table, bytes);
  if (status != cudaSuccess) {
    table = nullptr;
    throw std::runtime_error(cudaGetErrorString(status));
  }
  check_cuda(cudaMemcpyAsync(table, host.data(), bytes, cudaMemcpyHostToDevice, stream), __FILE__,
             __LINE__);
}

// Throws std::overflow_error unless count * perItem entries per problem stay
// within the workspace limit.
inline std::int64_t checkedLength(std::int64_t count, std::int64_t perItem, const char* what) {
  if (count > kMaxWorkspaceLength / perItem) {
    throw std::overflow_error(std::string("Cones: ") + what + " per problem (" +
                              std::to_string(count) + " x " + std::to_string(perItem) +
                              ") exceeds 2147483647 entries");
  }
  return count * perItem;
}

// Adds one cone's size to a per-problem total, refusing a total past the
// workspace limit before it can wrap.
inline void addToTotal(std::int64_t& total, std::int64_t size, const char* what) {
  if (size > kMaxWorkspaceLength - total) {
    throw std::overflow_error(std::string("Cones: ") + what +
                              " per problem exceeds 2147483647 entries");
  }
  total += size;
}

// A zero-filled workspace of count * perItem entries per problem.
inline BatchedVector makeWorkspace(std::int64_t count, std::int64_t perItem, std::int64_t batch,
                                   const char* what) {
  return BatchedVector(checkedLength(count, perItem, what), batch);
}

// {0, v0, v0 + v1, ...}: count + 1 entries.
inline std::vector<std::int64_t> prefixSums(const std::vector<std::int64_t>& values) {
  std::vector<std::int64_t> sums(values.size() + 1, 0);
  for (std::size_t i = 0; i < values.size(); ++i) sums[i + 1] = sums[i] + values[i];
  return sums;
}

// Storage of a cone's scaling block: the packed triangle while it is small
// enough to enter the KKT matrix densely, the diagonal from 5 entries on.
inline std::int64_t hessianStorage(std::int64_t d) {
  return d <= 4 ? d * (d + 1) / 2 : d;
}

inline constexpr std::int64_t kLargeConeSize = 5;

}  // namespace zerbal
