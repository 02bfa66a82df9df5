#include "cones/direct_x/xcone_frame.h"

namespace zerbal {

__global__ void subtract_xcone_affine_from_workx_kernel(double* rhs_x, const double* z_x,
                                                        const std::int64_t* indices, std::int64_t n,
                                                        std::int64_t xcone_total) {
  const std::int64_t b = blockIdx.x;
  double* x = rhs_x + b * n;
  const double* z = z_x + b * xcone_total;
  for (std::int64_t j = threadIdx.x; j < xcone_total; j += blockDim.x) x[indices[j]] -= z[j];
}

void subtract_xcone_affine_from_workx(double* rhs_x, const double* z_x, const std::int64_t* indices,
                                      std::int64_t batch, std::int64_t n, std::int64_t xcone_total,
                                      cudaStream_t stream) {
  if (batch < 1 || xcone_total < 1) return;
  launch<subtract_xcone_affine_from_workx_kernel>(xconeProblemGrid(batch),
                                                  xconeBlockFor(xcone_total), 0, stream, rhs_x, z_x,
                                                  indices, n, xcone_total);
}

}  // namespace zerbal
