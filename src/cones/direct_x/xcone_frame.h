// What every direct-x cone operation shares: the launch shapes and the fold of
// the affine term, which is the same for every kind.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/batch_grid.h"
#include "core/cones.h"
#include "platform/cuda.h"

namespace zerbal {

inline constexpr std::int64_t kXconeThreads = 256;

// Entry-wise and cone-serial kernels run one block per problem on grid x.
inline dim3 xconeBlockFor(std::int64_t count) {
  return dim3(static_cast<unsigned>(std::min(count, kXconeThreads)));
}

inline dim3 xconeProblemGrid(std::int64_t batch) {
  return dim3(static_cast<unsigned>(batch));
}

// Cone-wise kernels run one block per (cone, problem). The cones go on grid x
// and the problems on the folded y/z of batchGrid, so that neither a user
// with a one-index cone per bounded variable nor a batch of 65536 meets the
// 65535-block limit; blocks past the batch return at once.
inline dim3 xconeConeGrid(std::int64_t numCones, std::int64_t batch) {
  return batchGrid(numCones, batch);
}

__device__ __forceinline__ std::int64_t xconeConeIndex() {
  return static_cast<std::int64_t>(blockIdx.x);
}

__device__ __forceinline__ bool isKind(std::int64_t kind, XConeKind wanted) {
  return kind == static_cast<std::int64_t>(wanted);
}

// Every direct-x position j subtracts its z_x from the right-hand side's x
// entry at d_xcone_indices[j] (the affine fold term of every kind is z_x).
__global__ void subtract_xcone_affine_from_workx_kernel(double* rhs_x, const double* z_x,
                                                        const std::int64_t* indices, std::int64_t n,
                                                        std::int64_t xcone_total);

void subtract_xcone_affine_from_workx(double* rhs_x, const double* z_x, const std::int64_t* indices,
                                      std::int64_t batch, std::int64_t n, std::int64_t xcone_total,
                                      cudaStream_t stream);

}  // namespace zerbal
