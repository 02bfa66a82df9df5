#include <utility>

#include "cones/direct_x/xcone_frame.h"
#include "cones/direct_x/xcone_soc.h"
#include "cones/math/soc_math.h"
#include "cones/math/step_bounds.h"
#include "core/cone_tables.h"
#include "platform/collectives.h"

namespace zerbal {

namespace {

// The second-order cone of a cone-wise block: problem b, cone c of d entries
// starting at z_x position offset.
struct SocBlock {
  std::int64_t b, c, d, offset;
};

// False when the block's cone is of another kind or its problem lies past
// the batch of a folded grid; the whole block then returns together.
__device__ bool socBlock(const std::int64_t* kinds, const std::int64_t* sizes,
                         const std::int64_t* offsets, std::int64_t batch, SocBlock& out) {
  out.b = problemIndex();
  out.c = xconeConeIndex();
  if (out.b >= batch || !isKind(kinds[out.c], XConeKind::SOC)) return false;
  out.d = sizes[out.c];
  out.offset = offsets[out.c];
  return true;
}

// Σ_{i≥1} term(i) over the cone's tail, returned to every thread.
template <class Term>
__device__ double tailSum(std::int64_t d, Term term) {
  double acc = 0.0;
  for (std::int64_t i = 1 + threadIdx.x; i < d; i += blockDim.x) acc += term(i);
  return blockReduce(acc, SumOp{});
}

// The cone's x entries, read through its index list.
struct ConeX {
  const double* x;
  const std::int64_t* idx;
  __device__ double operator[](std::int64_t i) const { return x[idx[i]]; }
};

__device__ ConeX coneX(const double* x, const std::int64_t* indices, const SocBlock& k,
                       std::int64_t n) {
  return ConeX{x + k.b * n, indices + k.offset};
}

__device__ double square(double v) {
  return v * v;
}

// Packed column-major upper entries j(j+1)/2 + i of η²(2ww' − J), d <= 4.
__device__ void writeDenseHessian(double* h, const double* w, double eta, std::int64_t d) {
  const double e2 = eta * eta;
  for (std::int64_t j = 0; j < d; ++j) {
    for (std::int64_t i = 0; i <= j; ++i) {
      const double diagonal = i != j ? 0.0 : (i == 0 ? -e2 : e2);
      h[j * (j + 1) / 2 + i] = 2.0 * e2 * w[i] * w[j] + diagonal;
    }
  }
}

// The combined fold term t = W (λ \ r) of one cone, entry by entry, using
// det λ = η² det x.
struct CombinedFold {
  double eta, theta, beta, lam0, x0, rhoW;
  __device__ double head() const { return (eta * rhoW + x0 * theta) / lam0; }
  __device__ double tail(double ri, double wi, double xi) const {
    return (eta * (ri + beta * wi) - theta * xi) / lam0;
  }
};

__device__ CombinedFold combinedFold(const double* r, const ConeX& xc, const double* w,
                                     const double* lambda, double eta, std::int64_t d) {
  const double xTail = sqrt(tailSum(d, [&](std::int64_t i) { return square(xc[i]); }));
  const double rhoL = tailSum(d, [&](std::int64_t i) { return r[i] * lambda[i]; });
  const double rhoW = tailSum(d, [&](std::int64_t i) { return r[i] * w[i]; });
  const double x0 = xc[0];
  const double theta = (r[0] * lambda[0] - rhoL) / ((x0 - xTail) * (x0 + xTail));
  return CombinedFold{eta, theta, rhoW / (1.0 + w[0]), lambda[0], x0, rhoW};
}

// dz = −H dx − t with H = η²(2ww' − J); fold(i) gives t_i.
template <class Fold>
__device__ void recoverSocBlock(double* dz, const ConeX& dxc, const double* w, double eta,
                                std::int64_t d, Fold fold) {
  const double s = w[0] * dxc[0] + tailSum(d, [&](std::int64_t i) { return w[i] * dxc[i]; });
  const double e2 = eta * eta;
  if (threadIdx.x == 0) dz[0] = -e2 * (2.0 * s * w[0] - dxc[0]) - fold(0);
  for (std::int64_t i = 1 + threadIdx.x; i < d; i += blockDim.x) {
    dz[i] = -e2 * (2.0 * s * w[i] + dxc[i]) - fold(i);
  }
}

// Every cone-wise launch of this file: nothing for an empty batch or no
// direct-x cones; the kernel takes the batch last to stop folded blocks.
template <auto kernel, class... Args>
void launchSocBlocks(std::int64_t batch, std::int64_t num_dir_cones, cudaStream_t stream,
                     Args&&... args) {
  if (batch < 1 || num_dir_cones < 1) return;
  launch<kernel>(xconeConeGrid(num_dir_cones, batch), dim3(kXconeThreads), 0, stream,
                 std::forward<Args>(args)..., batch);
}

}  // namespace

__global__ void update_xcones_soc_scaling_kernel(
    const double* x, const double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* hess_offsets, const std::int64_t* indices,
    const std::int64_t* large_soc_index, const std::int64_t* large_soc_offsets, double* w,
    double* lambda, double* eta, double* hess, double* soc_u, double* soc_v, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t xcone_hess_total,
    std::int64_t xcone_large_soc_total, std::int64_t batch) {
  SocBlock k;
  if (!socBlock(kinds, sizes, offsets, batch, k)) return;
  const ConeX xc = coneX(x, indices, k, n);
  const double* zc = z_x + k.b * xcone_total + k.offset;
  const double dx =
      soc::sqrtDet(xc[0], tailSum(k.d, [&](std::int64_t i) { return square(xc[i]); }));
  const double dz =
      soc::sqrtDet(zc[0], tailSum(k.d, [&](std::int64_t i) { return square(zc[i]); }));
  double spread = 0.0;
  if (dx > 0.0 && dz > 0.0) {
    spread = tailSum(k.d, [&](std::int64_t i) { return square(zc[i] / dz - xc[i] / dx); });
  }
  // The slack-cone scalars with z_x in the role of s and x in that of z:
  // W x = W⁻¹ z_x = λ, η = sqrt(dz / dx); the identity when degenerate.
  const soc::NtScalars r = soc::ntScalars(zc[0], xc[0], dz, dx, spread);
  double* wc = w + k.b * xcone_total + k.offset;
  double* lc = lambda + k.b * xcone_total + k.offset;
  double* hc = hess + k.b * xcone_hess_total + hess_offsets[k.c];
  const double e2 = r.eta * r.eta;
  const std::int64_t large = large_soc_index[k.c];
  const soc::Expansion ex = soc::expansion(r);
  const std::int64_t expansionAt = k.b * xcone_large_soc_total + large_soc_offsets[k.c];
  for (std::int64_t i = 1 + threadIdx.x; i < k.d; i += blockDim.x) {
    const double wi = soc::wTail(r, zc[i], xc[i]);
    wc[i] = wi;
    lc[i] = soc::lambdaTail(r, zc[i], xc[i]);
    if (large < 0) continue;
    soc_u[expansionAt + i] = ex.uTail * wi;
    soc_v[expansionAt + i] = ex.vTail * wi;
    hc[i] = e2;
  }
  if (threadIdx.x != 0) return;
  wc[0] = r.w0;
  lc[0] = r.lam0;
  eta[k.b * num_dir_cones + k.c] = r.eta;
  if (large >= 0) {
    soc_u[expansionAt] = ex.u0;
    soc_v[expansionAt] = 0.0;
    hc[0] = e2 * ex.dc;
    return;
  }
  double wSmall[4] = {r.w0, 0.0, 0.0, 0.0};
  for (std::int64_t i = 1; i < k.d; ++i) wSmall[i] = soc::wTail(r, zc[i], xc[i]);
  writeDenseHessian(hc, wSmall, r.eta, k.d);
}

void update_xcones_soc_scaling(
    const double* x, const double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* hess_offsets, const std::int64_t* indices,
    const std::int64_t* large_soc_index, const std::int64_t* large_soc_offsets, const std::int64_t*,
    double* w, double* lambda, double* eta, double* hess, double* soc_u, double* soc_v,
    std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones, std::int64_t xcone_total,
    std::int64_t xcone_hess_total, std::int64_t xcone_large_soc_total, cudaStream_t stream) {
  launchSocBlocks<update_xcones_soc_scaling_kernel>(
      batch, num_dir_cones, stream, x, z_x, kinds, sizes, offsets, hess_offsets, indices,
      large_soc_index, large_soc_offsets, w, lambda, eta, hess, soc_u, soc_v, n, num_dir_cones,
      xcone_total, xcone_hess_total, xcone_large_soc_total);
}

__global__ void fill_step_rhs_zx_soc_affine_kernel(double* rhs_zx, const double* lambda,
                                                   const std::int64_t* kinds,
                                                   const std::int64_t* sizes,
                                                   const std::int64_t* offsets,
                                                   std::int64_t num_dir_cones,
                                                   std::int64_t xcone_total, std::int64_t batch) {
  SocBlock k;
  if (!socBlock(kinds, sizes, offsets, batch, k)) return;
  const double* lc = lambda + k.b * xcone_total + k.offset;
  double* out = rhs_zx + k.b * xcone_total + k.offset;
  const double tail = tailSum(k.d, [&](std::int64_t i) { return square(lc[i]); });
  for (std::int64_t i = 1 + threadIdx.x; i < k.d; i += blockDim.x) out[i] = 2.0 * lc[0] * lc[i];
  if (threadIdx.x == 0) out[0] = lc[0] * lc[0] + tail;
}

void fill_step_rhs_zx_soc_affine(double* rhs_zx, const double* lambda, const std::int64_t* kinds,
                                 const std::int64_t* sizes, const std::int64_t* offsets,
                                 std::int64_t batch, std::int64_t num_dir_cones,
                                 std::int64_t xcone_total, cudaStream_t stream) {
  launchSocBlocks<fill_step_rhs_zx_soc_affine_kernel>(batch, num_dir_cones, stream, rhs_zx, lambda,
                                                      kinds, sizes, offsets, num_dir_cones,
                                                      xcone_total);
}

__global__ void add_combined_ds_shift_soc_kernel(
    double* rhs_zx, const double* dx, const double* dz_x, const double* sigma_mu,
    const double* corr, const double* w, const double* eta, const std::int64_t* kinds,
    const std::int64_t* sizes, const std::int64_t* offsets, const std::int64_t* indices,
    std::int64_t n, std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t batch) {
  SocBlock k;
  if (!socBlock(kinds, sizes, offsets, batch, k)) return;
  const ConeX dxc = coneX(dx, indices, k, n);
  const double* dzc = dz_x + k.b * xcone_total + k.offset;
  const double* wc = w + k.b * xcone_total + k.offset;
  double* out = rhs_zx + k.b * xcone_total + k.offset;
  const double e = eta[k.b * num_dir_cones + k.c];
  const double omega = corr[k.b];
  const double w0 = wc[0];
  // p = W dx and q = W⁻¹ (ω dz), entry by entry.
  const double sx = tailSum(k.d, [&](std::int64_t i) { return wc[i] * dxc[i]; });
  const double sz = tailSum(k.d, [&](std::int64_t i) { return wc[i] * (omega * dzc[i]); });
  const double p0 = e * (w0 * dxc[0] + sx);
  const double q0 = (w0 * (omega * dzc[0]) - sz) / e;
  const double pShift = dxc[0] + sx / (1.0 + w0);
  const double qShift = sz / (1.0 + w0) - omega * dzc[0];
  auto p = [&](std::int64_t i) { return e * (dxc[i] + wc[i] * pShift); };
  auto q = [&](std::int64_t i) { return (omega * dzc[i] + wc[i] * qShift) / e; };
  const double pq = tailSum(k.d, [&](std::int64_t i) { return p(i) * q(i); });
  for (std::int64_t i = 1 + threadIdx.x; i < k.d; i += blockDim.x) out[i] += q0 * p(i) + p0 * q(i);
  if (threadIdx.x == 0) out[0] += p0 * q0 + pq - sigma_mu[k.b];
}

void add_combined_ds_shift_soc(double* rhs_zx, const double* dx, const double* dz_x,
                               const double* sigma_mu, const double* corr, const double* w,
                               const double* eta, const std::int64_t* kinds,
                               const std::int64_t* sizes, const std::int64_t* offsets,
                               const std::int64_t* indices, std::int64_t batch, std::int64_t n,
                               std::int64_t num_dir_cones, std::int64_t xcone_total,
                               cudaStream_t stream) {
  launchSocBlocks<add_combined_ds_shift_soc_kernel>(batch, num_dir_cones, stream, rhs_zx, dx, dz_x,
                                                    sigma_mu, corr, w, eta, kinds, sizes, offsets,
                                                    indices, n, num_dir_cones, xcone_total);
}

__global__ void subtract_xcone_combined_from_workx_soc_kernel(
    double* rhs_x, const double* rhs_zx, const double* x, const double* w, const double* lambda,
    const double* eta, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t batch) {
  SocBlock k;
  if (!socBlock(kinds, sizes, offsets, batch, k)) return;
  const std::int64_t at = k.b * xcone_total + k.offset;
  const ConeX xc = coneX(x, indices, k, n);
  const double* r = rhs_zx + at;
  const double* wc = w + at;
  const CombinedFold t = combinedFold(r, xc, wc, lambda + at, eta[k.b * num_dir_cones + k.c], k.d);
  double* out = rhs_x + k.b * n;
  const std::int64_t* idx = indices + k.offset;
  for (std::int64_t i = 1 + threadIdx.x; i < k.d; i += blockDim.x) {
    out[idx[i]] -= t.tail(r[i], wc[i], xc[i]);
  }
  if (threadIdx.x == 0) out[idx[0]] -= t.head();
}

void subtract_xcone_combined_from_workx_soc(double* rhs_x, const double* rhs_zx, const double* x,
                                            const double* w, const double* lambda,
                                            const double* eta, const std::int64_t* kinds,
                                            const std::int64_t* sizes, const std::int64_t* offsets,
                                            const std::int64_t* indices, std::int64_t batch,
                                            std::int64_t n, std::int64_t num_dir_cones,
                                            std::int64_t xcone_total, cudaStream_t stream) {
  launchSocBlocks<subtract_xcone_combined_from_workx_soc_kernel>(
      batch, num_dir_cones, stream, rhs_x, rhs_zx, x, w, lambda, eta, kinds, sizes, offsets,
      indices, n, num_dir_cones, xcone_total);
}

__global__ void recover_dz_x_affine_soc_kernel(double* dz_x, const double* dx, const double* z_x,
                                               const double* w, const double* eta,
                                               const std::int64_t* kinds, const std::int64_t* sizes,
                                               const std::int64_t* offsets,
                                               const std::int64_t* indices, std::int64_t n,
                                               std::int64_t num_dir_cones, std::int64_t xcone_total,
                                               std::int64_t batch) {
  SocBlock k;
  if (!socBlock(kinds, sizes, offsets, batch, k)) return;
  const std::int64_t at = k.b * xcone_total + k.offset;
  const double* zc = z_x + at;
  recoverSocBlock(dz_x + at, coneX(dx, indices, k, n), w + at, eta[k.b * num_dir_cones + k.c], k.d,
                  [&](std::int64_t i) { return zc[i]; });
}

void recover_dz_x_affine_soc(double* dz_x, const double* dx, const double* z_x, const double* w,
                             const double* eta, const std::int64_t* kinds,
                             const std::int64_t* sizes, const std::int64_t* offsets,
                             const std::int64_t* indices, std::int64_t batch, std::int64_t n,
                             std::int64_t num_dir_cones, std::int64_t xcone_total,
                             cudaStream_t stream) {
  launchSocBlocks<recover_dz_x_affine_soc_kernel>(batch, num_dir_cones, stream, dz_x, dx, z_x, w,
                                                  eta, kinds, sizes, offsets, indices, n,
                                                  num_dir_cones, xcone_total);
}

__global__ void recover_dz_x_combined_soc_kernel(
    double* dz_x, const double* dx, const double* rhs_zx, const double* x, const double* w,
    const double* lambda, const double* eta, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t batch) {
  SocBlock k;
  if (!socBlock(kinds, sizes, offsets, batch, k)) return;
  const std::int64_t at = k.b * xcone_total + k.offset;
  const ConeX xc = coneX(x, indices, k, n);
  const double* r = rhs_zx + at;
  const double* wc = w + at;
  const double e = eta[k.b * num_dir_cones + k.c];
  const CombinedFold t = combinedFold(r, xc, wc, lambda + at, e, k.d);
  recoverSocBlock(dz_x + at, coneX(dx, indices, k, n), wc, e, k.d,
                  [&](std::int64_t i) { return i == 0 ? t.head() : t.tail(r[i], wc[i], xc[i]); });
}

void recover_dz_x_combined_soc(double* dz_x, const double* dx, const double* rhs_zx,
                               const double* x, const double* w, const double* lambda,
                               const double* eta, const std::int64_t* kinds,
                               const std::int64_t* sizes, const std::int64_t* offsets,
                               const std::int64_t* indices, std::int64_t batch, std::int64_t n,
                               std::int64_t num_dir_cones, std::int64_t xcone_total,
                               cudaStream_t stream) {
  launchSocBlocks<recover_dz_x_combined_soc_kernel>(batch, num_dir_cones, stream, dz_x, dx, rhs_zx,
                                                    x, w, lambda, eta, kinds, sizes, offsets,
                                                    indices, n, num_dir_cones, xcone_total);
}

__global__ void dz_x_from_dual_rows_soc_kernel(double* dz_x, LinearisedRows rows,
                                               const std::int64_t* kinds, const std::int64_t* sizes,
                                               const std::int64_t* offsets,
                                               const std::int64_t* indices,
                                               std::int64_t xcone_total, std::int64_t batch) {
  SocBlock k;
  if (!socBlock(kinds, sizes, offsets, batch, k) || k.d < kLargeConeSize || !rows.linearised(k.b))
    return;
  for (std::int64_t i = threadIdx.x; i < k.d; i += blockDim.x) {
    dz_x[k.b * xcone_total + k.offset + i] = rows.dualStep(k.b, indices[k.offset + i]);
  }
}

void dz_x_from_dual_rows_soc(double* dz_x, const LinearisedRows& rows, const std::int64_t* kinds,
                             const std::int64_t* sizes, const std::int64_t* offsets,
                             const std::int64_t* indices, std::int64_t batch,
                             std::int64_t num_dir_cones, std::int64_t xcone_total,
                             cudaStream_t stream) {
  launchSocBlocks<dz_x_from_dual_rows_soc_kernel>(batch, num_dir_cones, stream, dz_x, rows, kinds,
                                                  sizes, offsets, indices, xcone_total);
}

__global__ void xcone_step_length_soc_reduce_kernel(
    double* bound_a, double* bound_b, const double* x, const double* z_x, const double* dx,
    const double* dz_x, double cap, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t batch) {
  SocBlock k;
  if (!socBlock(kinds, sizes, offsets, batch, k)) return;
  const ConeX xc = coneX(x, indices, k, n);
  const ConeX dxc = coneX(dx, indices, k, n);
  const double* zc = z_x + k.b * xcone_total + k.offset;
  const double* dzc = dz_x + k.b * xcone_total + k.offset;
  const double xx = tailSum(k.d, [&](std::int64_t i) { return square(xc[i]); });
  const double dd = tailSum(k.d, [&](std::int64_t i) { return square(dxc[i]); });
  const double xd = tailSum(k.d, [&](std::int64_t i) { return xc[i] * dxc[i]; });
  const double zz = tailSum(k.d, [&](std::int64_t i) { return square(zc[i]); });
  const double ee = tailSum(k.d, [&](std::int64_t i) { return square(dzc[i]); });
  const double ze = tailSum(k.d, [&](std::int64_t i) { return zc[i] * dzc[i]; });
  if (threadIdx.x != 0) return;
  atomicMinDouble(bound_a + k.b, soc::stepFromSums(xc[0], dxc[0], xx, dd, xd, cap));
  atomicMinDouble(bound_b + k.b, soc::stepFromSums(zc[0], dzc[0], zz, ee, ze, cap));
}

void xcone_step_length_soc_reduce(double* bound_a, double* bound_b, const double* x,
                                  const double* z_x, const double* dx, const double* dz_x,
                                  double cap, const std::int64_t* kinds, const std::int64_t* sizes,
                                  const std::int64_t* offsets, const std::int64_t* indices,
                                  std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                  std::int64_t xcone_total, cudaStream_t stream) {
  launchSocBlocks<xcone_step_length_soc_reduce_kernel>(
      batch, num_dir_cones, stream, bound_a, bound_b, x, z_x, dx, dz_x, cap, kinds, sizes, offsets,
      indices, n, num_dir_cones, xcone_total);
}

__global__ void shift_x_into_soc_interior_kernel(double* x, const std::int64_t* kinds,
                                                 const std::int64_t* sizes,
                                                 const std::int64_t* offsets,
                                                 const std::int64_t* indices, std::int64_t n,
                                                 std::int64_t num_dir_cones, std::int64_t batch) {
  SocBlock k;
  if (!socBlock(kinds, sizes, offsets, batch, k)) return;
  const ConeX xc = coneX(x, indices, k, n);
  const double margin = xc[0] - sqrt(tailSum(k.d, [&](std::int64_t i) { return square(xc[i]); }));
  const double floor = fmax(1.0, 0.1 * fmax(margin, 0.0));
  if (threadIdx.x == 0 && margin < floor) x[k.b * n + indices[k.offset]] += floor - margin;
}

void shift_x_into_soc_interior(double* x, const std::int64_t* kinds, const std::int64_t* sizes,
                               const std::int64_t* offsets, const std::int64_t* indices,
                               std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                               cudaStream_t stream) {
  launchSocBlocks<shift_x_into_soc_interior_kernel>(batch, num_dir_cones, stream, x, kinds, sizes,
                                                    offsets, indices, n, num_dir_cones);
}

}  // namespace zerbal
