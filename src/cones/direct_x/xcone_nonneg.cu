#include "cones/direct_x/xcone_frame.h"
#include "cones/direct_x/xcone_nonneg.h"
#include "platform/collectives.h"

namespace zerbal {

namespace {

// Cone-serial visit of one problem's nonnegative cones: body(j, k) for each
// entry at z_x position j whose H entry is k, threads striding per cone.
template <class Body>
__device__ void forEachNonnegEntry(const std::int64_t* kinds, const std::int64_t* sizes,
                                   const std::int64_t* offsets, const std::int64_t* hess_offsets,
                                   std::int64_t num_dir_cones, Body body) {
  for (std::int64_t c = 0; c < num_dir_cones; ++c) {
    if (!isKind(kinds[c], XConeKind::Nonneg)) continue;
    for (std::int64_t i = threadIdx.x; i < sizes[c]; i += blockDim.x) {
      body(offsets[c] + i, hess_offsets[c] + i);
    }
  }
}

// Entry-wise visit of one problem's nonnegative positions: body(j).
template <class Body>
__device__ void forEachNonnegPosition(const std::int64_t* entry_kinds, std::int64_t xcone_total,
                                      Body body) {
  for (std::int64_t j = threadIdx.x; j < xcone_total; j += blockDim.x) {
    if (isKind(entry_kinds[j], XConeKind::Nonneg)) body(j);
  }
}

// dz_x = −H dx − t at every nonnegative entry of this block's problem, with
// fold(j, p) the fold term t of z_x position j whose x entry is p.
template <class Fold>
__device__ void recoverNonnegBlock(double* dz_x, const double* dx, const double* hess,
                                   const std::int64_t* kinds, const std::int64_t* sizes,
                                   const std::int64_t* offsets, const std::int64_t* hess_offsets,
                                   const std::int64_t* indices, std::int64_t n,
                                   std::int64_t num_dir_cones, std::int64_t xcone_total,
                                   std::int64_t xcone_hess_total, Fold fold) {
  const std::int64_t b = blockIdx.x;
  double* out = dz_x + b * xcone_total;
  const double* dxb = dx + b * n;
  const double* hb = hess + b * xcone_hess_total;
  forEachNonnegEntry(kinds, sizes, offsets, hess_offsets, num_dir_cones,
                     [&](std::int64_t j, std::int64_t k) {
                       const std::int64_t p = indices[j];
                       out[j] = -hb[k] * dxb[p] - fold(j, p);
                     });
}

bool coneSerialRuns(std::int64_t batch, std::int64_t num_dir_cones, std::int64_t xcone_total) {
  return batch >= 1 && num_dir_cones >= 1 && xcone_total >= 1;
}

}  // namespace

__global__ void update_xcones_nonneg_scaling_kernel(
    const double* x, const double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* hess_offsets, const std::int64_t* indices,
    double* hess, std::int64_t n, std::int64_t num_dir_cones, std::int64_t xcone_total,
    std::int64_t xcone_hess_total) {
  const std::int64_t b = blockIdx.x;
  const double* xb = x + b * n;
  const double* zb = z_x + b * xcone_total;
  double* hb = hess + b * xcone_hess_total;
  forEachNonnegEntry(kinds, sizes, offsets, hess_offsets, num_dir_cones,
                     [&](std::int64_t j, std::int64_t k) { hb[k] = zb[j] / xb[indices[j]]; });
}

void update_xcones_nonneg_scaling(const double* x, const double* z_x, const std::int64_t* kinds,
                                  const std::int64_t* sizes, const std::int64_t* offsets,
                                  const std::int64_t* hess_offsets, const std::int64_t* indices,
                                  double* hess, std::int64_t batch, std::int64_t n,
                                  std::int64_t num_dir_cones, std::int64_t xcone_total,
                                  std::int64_t xcone_hess_total, cudaStream_t stream) {
  if (!coneSerialRuns(batch, num_dir_cones, xcone_total)) return;
  launch<update_xcones_nonneg_scaling_kernel>(
      xconeProblemGrid(batch), xconeBlockFor(xcone_total), 0, stream, x, z_x, kinds, sizes, offsets,
      hess_offsets, indices, hess, n, num_dir_cones, xcone_total, xcone_hess_total);
}

__global__ void fill_step_rhs_zx_nonneg_affine_kernel(double* rhs_zx, const double* x,
                                                      const double* z_x,
                                                      const std::int64_t* indices,
                                                      const std::int64_t* entry_kinds,
                                                      std::int64_t n, std::int64_t xcone_total) {
  const std::int64_t b = blockIdx.x;
  const double* xb = x + b * n;
  const double* zb = z_x + b * xcone_total;
  double* rb = rhs_zx + b * xcone_total;
  forEachNonnegPosition(entry_kinds, xcone_total,
                        [&](std::int64_t j) { rb[j] = xb[indices[j]] * zb[j]; });
}

void fill_step_rhs_zx_nonneg_affine(double* rhs_zx, const double* x, const double* z_x,
                                    const std::int64_t* indices, const std::int64_t* entry_kinds,
                                    std::int64_t batch, std::int64_t n, std::int64_t xcone_total,
                                    cudaStream_t stream) {
  if (batch < 1 || xcone_total < 1) return;
  launch<fill_step_rhs_zx_nonneg_affine_kernel>(xconeProblemGrid(batch), xconeBlockFor(xcone_total),
                                                0, stream, rhs_zx, x, z_x, indices, entry_kinds, n,
                                                xcone_total);
}

__global__ void add_combined_ds_shift_nonneg_kernel(double* rhs_zx, const double* dx,
                                                    const double* dz_x, const double* sigma_mu,
                                                    const double* corr, const std::int64_t* indices,
                                                    const std::int64_t* entry_kinds, std::int64_t n,
                                                    std::int64_t xcone_total) {
  const std::int64_t b = blockIdx.x;
  const double* dxb = dx + b * n;
  const double* dzb = dz_x + b * xcone_total;
  double* rb = rhs_zx + b * xcone_total;
  const double weight = corr[b];
  const double shift = sigma_mu[b];
  forEachNonnegPosition(entry_kinds, xcone_total, [&](std::int64_t j) {
    rb[j] += dxb[indices[j]] * (weight * dzb[j]) - shift;
  });
}

void add_combined_ds_shift_nonneg(double* rhs_zx, const double* dx, const double* dz_x,
                                  const double* sigma_mu, const double* corr,
                                  const std::int64_t* indices, const std::int64_t* entry_kinds,
                                  std::int64_t batch, std::int64_t n, std::int64_t xcone_total,
                                  cudaStream_t stream) {
  if (batch < 1 || xcone_total < 1) return;
  launch<add_combined_ds_shift_nonneg_kernel>(xconeProblemGrid(batch), xconeBlockFor(xcone_total),
                                              0, stream, rhs_zx, dx, dz_x, sigma_mu, corr, indices,
                                              entry_kinds, n, xcone_total);
}

__global__ void subtract_xcone_combined_from_workx_kernel(
    double* rhs_x, const double* rhs_zx, const double* x, const std::int64_t* indices,
    const std::int64_t* entry_kinds, std::int64_t n, std::int64_t xcone_total) {
  const std::int64_t b = blockIdx.x;
  double* wb = rhs_x + b * n;
  const double* xb = x + b * n;
  const double* rb = rhs_zx + b * xcone_total;
  forEachNonnegPosition(entry_kinds, xcone_total, [&](std::int64_t j) {
    const std::int64_t p = indices[j];
    wb[p] -= rb[j] / xb[p];
  });
}

void subtract_xcone_combined_from_workx(double* rhs_x, const double* rhs_zx, const double* x,
                                        const std::int64_t* indices,
                                        const std::int64_t* entry_kinds, std::int64_t batch,
                                        std::int64_t n, std::int64_t xcone_total,
                                        cudaStream_t stream) {
  if (batch < 1 || xcone_total < 1) return;
  launch<subtract_xcone_combined_from_workx_kernel>(
      xconeProblemGrid(batch), xconeBlockFor(xcone_total), 0, stream, rhs_x, rhs_zx, x, indices,
      entry_kinds, n, xcone_total);
}

__global__ void recover_dz_x_affine_nonneg_kernel(
    double* dz_x, const double* dx, const double* z_x, const double* hess,
    const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* hess_offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t xcone_hess_total) {
  const double* zb = z_x + static_cast<std::int64_t>(blockIdx.x) * xcone_total;
  recoverNonnegBlock(dz_x, dx, hess, kinds, sizes, offsets, hess_offsets, indices, n, num_dir_cones,
                     xcone_total, xcone_hess_total,
                     [&](std::int64_t j, std::int64_t) { return zb[j]; });
}

void recover_dz_x_affine_nonneg(double* dz_x, const double* dx, const double* z_x,
                                const double* hess, const std::int64_t* kinds,
                                const std::int64_t* sizes, const std::int64_t* offsets,
                                const std::int64_t* hess_offsets, const std::int64_t* indices,
                                std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                std::int64_t xcone_total, std::int64_t xcone_hess_total,
                                cudaStream_t stream) {
  if (!coneSerialRuns(batch, num_dir_cones, xcone_total)) return;
  launch<recover_dz_x_affine_nonneg_kernel>(
      xconeProblemGrid(batch), xconeBlockFor(xcone_total), 0, stream, dz_x, dx, z_x, hess, kinds,
      sizes, offsets, hess_offsets, indices, n, num_dir_cones, xcone_total, xcone_hess_total);
}

__global__ void recover_dz_x_combined_nonneg_kernel(
    double* dz_x, const double* dx, const double* rhs_zx, const double* x, const double* hess,
    const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* hess_offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t xcone_hess_total) {
  const std::int64_t b = blockIdx.x;
  const double* xb = x + b * n;
  const double* rb = rhs_zx + b * xcone_total;
  recoverNonnegBlock(dz_x, dx, hess, kinds, sizes, offsets, hess_offsets, indices, n, num_dir_cones,
                     xcone_total, xcone_hess_total,
                     [&](std::int64_t j, std::int64_t p) { return rb[j] / xb[p]; });
}

void recover_dz_x_combined_nonneg(double* dz_x, const double* dx, const double* rhs_zx,
                                  const double* x, const double* hess, const std::int64_t* kinds,
                                  const std::int64_t* sizes, const std::int64_t* offsets,
                                  const std::int64_t* hess_offsets, const std::int64_t* indices,
                                  std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                  std::int64_t xcone_total, std::int64_t xcone_hess_total,
                                  cudaStream_t stream) {
  if (!coneSerialRuns(batch, num_dir_cones, xcone_total)) return;
  launch<recover_dz_x_combined_nonneg_kernel>(xconeProblemGrid(batch), xconeBlockFor(xcone_total),
                                              0, stream, dz_x, dx, rhs_zx, x, hess, kinds, sizes,
                                              offsets, hess_offsets, indices, n, num_dir_cones,
                                              xcone_total, xcone_hess_total);
}

__global__ void xcone_step_length_nonneg_reduce_kernel(double* bound_a, double* bound_b,
                                                       const double* x, const double* z_x,
                                                       const double* dx, const double* dz_x,
                                                       double cap, const std::int64_t* indices,
                                                       const std::int64_t* entry_kinds,
                                                       std::int64_t n, std::int64_t xcone_total) {
  const std::int64_t b = blockIdx.x;
  const double* xb = x + b * n;
  const double* dxb = dx + b * n;
  const double* zb = z_x + b * xcone_total;
  const double* dzb = dz_x + b * xcone_total;
  double primal = cap;
  double dual = cap;
  // A zero, positive or NaN step component leaves its bound alone.
  forEachNonnegPosition(entry_kinds, xcone_total, [&](std::int64_t j) {
    const std::int64_t p = indices[j];
    if (dxb[p] < 0.0) primal = fmin(primal, -xb[p] / dxb[p]);
    if (dzb[j] < 0.0) dual = fmin(dual, -zb[j] / dzb[j]);
  });
  primal = blockReduce(primal, MinOp{});
  dual = blockReduce(dual, MinOp{});
  if (threadIdx.x != 0) return;
  // One block owns problem b, and the kernels lowering these bounds run one
  // after another on the stream, so plain stores suffice.
  if (primal < bound_a[b]) bound_a[b] = primal;
  if (dual < bound_b[b]) bound_b[b] = dual;
}

void xcone_step_length_nonneg_reduce(double* bound_a, double* bound_b, const double* x,
                                     const double* z_x, const double* dx, const double* dz_x,
                                     double cap, const std::int64_t* indices,
                                     const std::int64_t* entry_kinds, std::int64_t batch,
                                     std::int64_t n, std::int64_t xcone_total,
                                     cudaStream_t stream) {
  if (batch < 1 || xcone_total < 1) return;
  launch<xcone_step_length_nonneg_reduce_kernel>(xconeProblemGrid(batch), dim3(kXconeThreads), 0,
                                                 stream, bound_a, bound_b, x, z_x, dx, dz_x, cap,
                                                 indices, entry_kinds, n, xcone_total);
}

}  // namespace zerbal
