// One generalized power direct-x cone as its kernels see it: its ordinal,
// its two part sizes, its x indices and its weights.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

struct GenpowCone {
  std::int64_t g, dim1, dim2;
  const std::int64_t* idx;
  const double* alphas;
  __device__ std::int64_t dim() const { return dim1 + dim2; }
};

// Direct-x cone c; indices and alphas may be null for kernels that do not
// read them.
__device__ inline GenpowCone genpowCone(std::int64_t c, const std::int64_t* sizes,
                                        const std::int64_t* offsets, const std::int64_t* indices,
                                        const std::int64_t* genpow_index, const std::int64_t* dim1s,
                                        const std::int64_t* alpha_offsets, const double* alphas) {
  const std::int64_t g = genpow_index[c];
  const std::int64_t dim1 = dim1s[g];
  return {g, dim1, sizes[c] - dim1, indices ? indices + offsets[c] : nullptr,
          alphas ? alphas + alpha_offsets[g] : nullptr};
}

}  // namespace zerbal
