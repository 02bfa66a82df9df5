// Launch shapes of batched kernels. A batch of up to 65536 problems does not
// fit the 65535-block limit of grid y, so every kernel that puts the problem
// on y takes its grid from batchGrid and its problem from problemIndex: a
// batch above the limit is folded into z, and blocks past the batch return.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/cuda.h"

namespace zerbal {

inline constexpr std::int64_t kThreadsPerBlock = 256;
inline constexpr std::int64_t kMaxGridYZ = 65535;

// ceil(count / threads), for count >= 0.
constexpr std::int64_t blocksFor(std::int64_t count, std::int64_t threads = kThreadsPerBlock) {
  return (count + threads - 1) / threads;
}

// Grid of blocksX x batch (x depth) blocks with the problem index on y. depth
// is the kernel's own z extent (1 for two-dimensional grids); z then holds
// depth slices per fold. batch >= 1; batch folds x depth must stay <= 65535.
inline dim3 batchGrid(std::int64_t blocksX, std::int64_t batch, std::int64_t depth = 1) {
  const std::int64_t folds = batch > kMaxGridYZ ? blocksFor(batch, kMaxGridYZ) : 1;
  const std::int64_t rowsY = blocksFor(batch, folds);
  return dim3(static_cast<unsigned>(blocksX), static_cast<unsigned>(rowsY),
              static_cast<unsigned>(folds * depth));
}

// The problem of this block in a batchGrid launch of the same depth; it may be
// at or past the batch size, and such a block must return at once.
__device__ __forceinline__ std::int64_t problemIndex(std::int64_t depth = 1) {
  return static_cast<std::int64_t>(blockIdx.y) +
         static_cast<std::int64_t>(gridDim.y) * (static_cast<std::int64_t>(blockIdx.z) / depth);
}

// The kernel's own z coordinate in a batchGrid launch of the given depth.
__device__ __forceinline__ std::int64_t depthIndex(std::int64_t depth) {
  return static_cast<std::int64_t>(blockIdx.z) % depth;
}

// The thread's element index along x, in 64 bits so that no count wraps.
__device__ __forceinline__ std::int64_t elementIndex() {
  return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// Launches kernel over a batchGrid of blocksFor(n) x batch blocks of 256
// threads without shared memory; nothing when n or batch is below 1.
template <auto kernel, class... Args>
void launchBatched(std::int64_t n, std::int64_t batch, cudaStream_t stream, Args&&... args) {
  if (n < 1 || batch < 1) return;
  launch<kernel>(batchGrid(blocksFor(n), batch), dim3(kThreadsPerBlock), 0, stream,
                 std::forward<Args>(args)...);
}

// Launches kernel over blocksFor(count) blocks of 256 threads; nothing when
// count is below 1.
template <auto kernel, class... Args>
void launchFlat(std::int64_t count, cudaStream_t stream, Args&&... args) {
  if (count < 1) return;
  launch<kernel>(dim3(static_cast<unsigned>(blocksFor(count))), dim3(kThreadsPerBlock), 0, stream,
                 std::forward<Args>(args)...);
}

}  // namespace zerbal
