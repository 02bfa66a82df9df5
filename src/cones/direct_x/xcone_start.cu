#include <limits>

#include "cones/direct_x/xcone_frame.h"
#include "cones/direct_x/xcone_start.h"
#include "platform/collectives.h"

namespace zerbal {

namespace {

// Entry i of the central point of the exponential cone, the start of x and
// z_x alike.
__device__ double expStartPoint(std::int64_t i) {
  if (i == 0) return -1.051383945322714;
  return i == 1 ? 0.55640961946937 : 1.258967884768947;
}

// svec position i is a diagonal entry when i = j(j+3)/2 for some j >= 0.
__device__ bool isSvecDiagonal(std::int64_t i) {
  std::int64_t j = 0;
  while (j * (j + 3) / 2 < i) ++j;
  return j * (j + 3) / 2 == i;
}

__device__ double zxStartValue(std::int64_t kind, std::int64_t i) {
  if (isKind(kind, XConeKind::Nonneg)) return 1.0;
  if (isKind(kind, XConeKind::SOC)) return i == 0 ? 1.0 : 0.0;
  if (isKind(kind, XConeKind::PSD)) return isSvecDiagonal(i) ? 1.0 : 0.0;
  return expStartPoint(i);
}

}  // namespace

__global__ void init_xcone_z_x_kernel(double* z_x, const std::int64_t* kinds,
                                      const std::int64_t* sizes, const std::int64_t* offsets,
                                      std::int64_t num_dir_cones, std::int64_t xcone_total,
                                      std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t c = xconeConeIndex();
  if (b >= batch || c >= num_dir_cones) return;
  const std::int64_t kind = kinds[c];
  if (isKind(kind, XConeKind::Power) || isKind(kind, XConeKind::GenPower)) return;
  double* zc = z_x + b * xcone_total + offsets[c];
  const std::int64_t size = isKind(kind, XConeKind::Exp) ? 3 : sizes[c];
  for (std::int64_t i = threadIdx.x; i < size; i += blockDim.x) zc[i] = zxStartValue(kind, i);
}

void init_xcone_z_x(double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
                    const std::int64_t* offsets, std::int64_t batch, std::int64_t num_dir_cones,
                    std::int64_t xcone_total, cudaStream_t stream) {
  if (batch < 1 || num_dir_cones < 1 || xcone_total < 1) return;
  launch<init_xcone_z_x_kernel>(xconeConeGrid(num_dir_cones, batch), dim3(kXconeThreads), 0, stream,
                                z_x, kinds, sizes, offsets, num_dir_cones, xcone_total, batch);
}

__global__ void shift_x_into_nonneg_interior_kernel(
    double* x, const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* indices, std::int64_t n, std::int64_t num_dir_cones, std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t c = xconeConeIndex();
  // The whole block leaves together, so no thread misses the reductions.
  if (b >= batch || c >= num_dir_cones || !isKind(kinds[c], XConeKind::Nonneg)) return;
  double* xb = x + b * n;
  const std::int64_t* idx = indices + offsets[c];
  const std::int64_t size = sizes[c];
  double smallest = std::numeric_limits<double>::infinity();
  double positive = 0.0;
  for (std::int64_t i = threadIdx.x; i < size; i += blockDim.x) {
    const double v = xb[idx[i]];
    smallest = fmin(smallest, v);
    positive += fmax(v, 0.0);
  }
  smallest = blockReduce(smallest, MinOp{});
  positive = blockReduce(positive, SumOp{});
  const double floor = fmax(1.0, 0.1 * positive / static_cast<double>(size));
  if (!(smallest < floor)) return;
  const double rise = floor - smallest;
  for (std::int64_t i = threadIdx.x; i < size; i += blockDim.x) xb[idx[i]] += rise;
}

void shift_x_into_nonneg_interior(double* x, const std::int64_t* kinds, const std::int64_t* sizes,
                                  const std::int64_t* offsets, const std::int64_t* indices,
                                  std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                  cudaStream_t stream) {
  if (batch < 1 || num_dir_cones < 1) return;
  launch<shift_x_into_nonneg_interior_kernel>(xconeConeGrid(num_dir_cones, batch),
                                              dim3(kXconeThreads), 0, stream, x, kinds, sizes,
                                              offsets, indices, n, num_dir_cones, batch);
}

__global__ void init_xcone_x_exp_kernel(double* x, const std::int64_t* kinds,
                                        const std::int64_t* offsets, const std::int64_t* indices,
                                        std::int64_t n, std::int64_t num_dir_cones) {
  double* xb = x + static_cast<std::int64_t>(blockIdx.x) * n;
  for (std::int64_t c = threadIdx.x; c < num_dir_cones; c += blockDim.x) {
    if (!isKind(kinds[c], XConeKind::Exp)) continue;
    const std::int64_t* idx = indices + offsets[c];
    for (int i = 0; i < 3; ++i) xb[idx[i]] = expStartPoint(i);
  }
}

void init_xcone_x_exp(double* x, const std::int64_t* kinds, const std::int64_t* offsets,
                      const std::int64_t* indices, std::int64_t batch, std::int64_t n,
                      std::int64_t num_dir_cones, cudaStream_t stream) {
  if (batch < 1 || num_dir_cones < 1) return;
  launch<init_xcone_x_exp_kernel>(xconeProblemGrid(batch), dim3(kXconeThreads), 0, stream, x, kinds,
                                  offsets, indices, n, num_dir_cones);
}

}  // namespace zerbal
