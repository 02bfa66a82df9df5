#include <algorithm>

#include "cones/math/genpow_math.h"
#include "cones/math/genpow_pd_math.h"
#include "cones/slack/genpow_pd_scaling.h"
#include "core/batch_grid.h"

namespace zerbal {
namespace {

constexpr std::int64_t kGenPowerKind = 5;

unsigned coneBlock(std::int64_t count) {
  return count >= 256 ? 256u : static_cast<unsigned>((count + 31) / 32 * 32);
}

__global__ void try_compute_pd_axes_genpow_kernel(
    const double* s, const double*, const double* genpow_grad, const double* genpow_p,
    const double* genpow_q, const double* genpow_r, const double* genpow_d1,
    const double* genpow_d2, const double* genpow_z, const double* mu,
    const double* d_genpow_alphas, const std::int64_t* d_genpow_dim1s,
    const std::int64_t* d_genpow_dim2s, const std::int64_t* d_genpow_offsets,
    const std::int64_t* d_genpow_alpha_offsets, const std::int64_t* d_genpow_slack_offsets,
    std::int64_t num_gen_power_cones, std::int64_t genpow_total, std::int64_t genpow_dim1_total,
    std::int64_t genpow_dim2_total, std::int64_t m, std::int64_t genpow_start, std::int64_t,
    double* genpow_pd_axes, double* genpow_pd_coeffs, double* genpow_pd_scales,
    double* genpow_pd_values, double* genpow_pd_work, const std::int8_t* gate) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t i = threadIdx.x; i < num_gen_power_cones; i += blockDim.x) {
    const std::int64_t dim1 = d_genpow_dim1s[i], dim2 = d_genpow_dim2s[i], d = dim1 + dim2;
    const std::int64_t off = b * genpow_total + d_genpow_offsets[i];
    const std::int64_t aoff = d_genpow_alpha_offsets[i];
    const std::int64_t k6 = b * 6 * num_gen_power_cones + 6 * i;
    const pd::Output out{genpow_pd_axes + b * 6 * genpow_total + 6 * d_genpow_offsets[i],
                         genpow_pd_coeffs + k6, genpow_pd_scales + k6,
                         genpow_pd_values + b * num_gen_power_cones + i};
    if (gate != nullptr && gate[b] == 0) {
      pd::reset(out, d, 0.0);
      continue;
    }
    const genpow::Shape shape{d_genpow_alphas + aoff, dim1, dim2};
    double* work = genpow_pd_work + 8 * off;
    const double* sc = s + b * m + genpow_start + d_genpow_slack_offsets[i];
    genpow::primalGradient(sc, shape, work + pd::kCaller * d);
    const pd::Cone cone{shape, sc, genpow_z + off, work + pd::kCaller * d, genpow_grad + off, work};
    const pd::Base base{genpow_p + off,
                        genpow_q + b * genpow_dim1_total + aoff,
                        genpow_r + b * genpow_dim2_total + d_genpow_offsets[i] - aoff,
                        genpow_d1 + b * genpow_dim1_total + aoff,
                        genpow_d2[b * num_gen_power_cones + i],
                        mu[b]};
    pd::compute(cone, base, out);
  }
}

__global__ void try_compute_pd_axes_xgenpow_kernel(
    const double* x, const double* z_x, const double* xcone_work_b, const double* xcone_genpow_p,
    const double* xcone_genpow_q, const double* xcone_genpow_r, const double* xcone_genpow_d1,
    const double* xcone_genpow_d2, const double*, const std::int64_t* d_xcone_kinds,
    const std::int64_t* d_xcone_sizes, const std::int64_t* d_xcone_offsets,
    const std::int64_t* d_xcone_indices, const std::int64_t* d_xcone_genpow_index,
    const std::int64_t* d_xcone_genpow_dim1s, const std::int64_t* d_xcone_genpow_dim2s,
    const std::int64_t* d_xcone_genpow_alpha_offsets, const std::int64_t* d_xcone_genpow_offsets,
    const double* d_xcone_genpow_alphas, std::int64_t num_dir_cones, std::int64_t num_xcone_genpow,
    std::int64_t xcone_total, std::int64_t xcone_genpow_total, std::int64_t xcone_genpow_dim1_total,
    std::int64_t xcone_genpow_dim2_total, std::int64_t n, std::int64_t,
    double* xcone_genpow_pd_axes, double* xcone_genpow_pd_coeffs, double* xcone_genpow_pd_scales,
    double* xcone_genpow_pd_values, double* xcone_genpow_pd_work, const std::int8_t* gate) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < num_dir_cones; c += blockDim.x) {
    if (d_xcone_kinds[c] != kGenPowerKind) continue;
    const std::int64_t g = d_xcone_genpow_index[c];
    const std::int64_t dim1 = d_xcone_genpow_dim1s[g], dim2 = d_xcone_genpow_dim2s[g];
    const std::int64_t off = b * xcone_genpow_total + d_xcone_genpow_offsets[g];
    const std::int64_t aoff = d_xcone_genpow_alpha_offsets[g];
    const std::int64_t k6 = b * 6 * num_xcone_genpow + 6 * g;
    const pd::Output out{
        xcone_genpow_pd_axes + b * 6 * xcone_genpow_total + 6 * d_xcone_genpow_offsets[g],
        xcone_genpow_pd_coeffs + k6, xcone_genpow_pd_scales + k6,
        xcone_genpow_pd_values + b * num_xcone_genpow + g};
    pd::reset(out, d_xcone_sizes[c], 0.0);
    if (gate != nullptr && gate[b] == 0) continue;
    const std::int64_t d = dim1 + dim2;
    const genpow::Shape shape{d_xcone_genpow_alphas + aoff, dim1, dim2};
    double* work = xcone_genpow_pd_work + 8 * off;
    double* xc = work + pd::kCaller * d;
    double* gd = work + pd::kTmp * d;
    const std::int64_t zoff = b * xcone_total + d_xcone_offsets[c];
    for (std::int64_t j = 0; j < d; ++j) xc[j] = x[b * n + d_xcone_indices[d_xcone_offsets[c] + j]];
    // Dual barrier gradient at z_x.
    const double* zc = z_x + zoff;
    const double phi = exp(genpow::logPhi(zc, shape));
    const double psi = phi - genpow::tailSq(zc, shape);
    for (std::int64_t j = 0; j < dim1; ++j) {
      const double a = shape.alphas[j];
      gd[j] = phi * (-2.0 * a / zc[j]) / psi - (1.0 - a) / zc[j];
    }
    for (std::int64_t j = dim1; j < d; ++j) gd[j] = (2.0 / psi) * zc[j];
    const pd::Cone cone{shape, zc, xc, gd, xcone_work_b + zoff, work};
    const pd::Base base{
        xcone_genpow_p + off,
        xcone_genpow_q + b * xcone_genpow_dim1_total + aoff,
        xcone_genpow_r + b * xcone_genpow_dim2_total + d_xcone_genpow_offsets[g] - aoff,
        xcone_genpow_d1 + b * xcone_genpow_dim1_total + aoff,
        xcone_genpow_d2[b * num_xcone_genpow + g],
        1.0};
    pd::compute(cone, base, out);
  }
}

struct PdSlots {
  const std::int64_t* slot[6];
};

__global__ void apply_xgenpow_pd_to_kkt_kernel(
    double* kkt_values, const std::int64_t* d_xcone_kinds, const std::int64_t* d_xcone_genpow_index,
    const std::int64_t* d_xcone_genpow_dim1s, const std::int64_t* d_xcone_genpow_dim2s,
    const std::int64_t* d_xcone_genpow_offsets, const std::int64_t* d_xcone_genpow_large_index,
    const std::int64_t* d_xcone_genpow_large_offsets, const double* axes, const double* coeffs,
    const double* scales, const double* values, PdSlots slots, const std::int64_t* diag_slots,
    std::int64_t num_dir_cones, std::int64_t num_xcone_genpow, std::int64_t xcone_genpow_total,
    std::int64_t nnzK) {
  const std::int64_t b = blockIdx.x;
  double* kv = kkt_values + b * nnzK;
  for (std::int64_t c = threadIdx.x; c < num_dir_cones; c += blockDim.x) {
    if (d_xcone_kinds[c] != kGenPowerKind) continue;
    const std::int64_t g = d_xcone_genpow_index[c];
    const std::int64_t e = d_xcone_genpow_large_index[g];
    if (e < 0) continue;
    const std::int64_t d = d_xcone_genpow_dim1s[g] + d_xcone_genpow_dim2s[g];
    const std::int64_t k6 = b * 6 * num_xcone_genpow + 6 * g;
    const double* a0 = axes + b * 6 * xcone_genpow_total + 6 * d_xcone_genpow_offsets[g];
    const bool active = values[b * num_xcone_genpow + g] > 0.5;
    for (int k = 0; k < 6; ++k) {
      const double ck = coeffs[k6 + k], sk = scales[k6 + k];
      const double* a = a0 + k * d;
      double sq = 0.0;
      for (std::int64_t j = 0; j < d; ++j) sq += a[j] * a[j];
      double colScale, diag;
      const bool on = active && ck > 0.0;
      if (on && sq > 0.0 && ck * sq > 1e12) {
        colScale = -1.0 / sqrt(sq);
        diag = -sk / (ck * sq);
      } else if (on) {
        colScale = -sqrt(ck);
        diag = -sk;
      } else {
        colScale = 0.0;
        diag = sk >= 0.0 ? -1.0 : 1.0;
      }
      for (std::int64_t j = 0; j < d; ++j) {
        const double entry = on ? colScale * a[j] : (j == k % d ? 1e-8 : 0.0);
        kv[slots.slot[k][d_xcone_genpow_large_offsets[g] + j]] = entry;
      }
      kv[diag_slots[9 * e + 3 + k]] = diag;
    }
  }
}

__global__ void refresh_genpow_pd_dsigns_kernel(std::int8_t* diag_sign, const double* scales,
                                                const std::int64_t* large_index, std::int64_t count,
                                                std::int64_t base) {
  const std::int64_t i = elementIndex();
  if (i >= count || large_index[i] < 0) return;
  for (int k = 0; k < 6; ++k) {
    diag_sign[base + 9 * large_index[i] + 3 + k] = scales[6 * i + k] > 0.0 ? 1 : -1;
  }
}

__global__ void refresh_xgenpow_pd_dsigns_kernel(std::int8_t* diag_sign, const double* scales,
                                                 const std::int64_t* kinds,
                                                 const std::int64_t* genpow_index,
                                                 const std::int64_t* large_index,
                                                 std::int64_t num_dir_cones, std::int64_t base) {
  const std::int64_t i = elementIndex();
  if (i >= num_dir_cones || kinds[i] != kGenPowerKind) return;
  const std::int64_t g = genpow_index[i];
  const std::int64_t e = large_index[g];
  if (e < 0) return;
  for (int k = 0; k < 6; ++k) diag_sign[base + 9 * e + 3 + k] = scales[6 * g + k] > 0.0 ? -1 : 1;
}

}  // namespace

void try_compute_pd_axes_genpow(
    const double* s, const double* z, const double* genpow_grad, const double* genpow_p,
    const double* genpow_q, const double* genpow_r, const double* genpow_d1,
    const double* genpow_d2, const double* genpow_z, const double* mu,
    const double* d_genpow_alphas, const std::int64_t* d_genpow_dim1s,
    const std::int64_t* d_genpow_dim2s, const std::int64_t* d_genpow_offsets,
    const std::int64_t* d_genpow_alpha_offsets, const std::int64_t* d_genpow_slack_offsets,
    std::int64_t num_gen_power_cones, std::int64_t genpow_total, std::int64_t genpow_dim1_total,
    std::int64_t genpow_dim2_total, std::int64_t m, std::int64_t genpow_start, std::int64_t batch,
    double* genpow_pd_axes, double* genpow_pd_coeffs, double* genpow_pd_scales,
    double* genpow_pd_values, double* genpow_pd_work, const std::int8_t* gate,
    cudaStream_t stream) {
  if (num_gen_power_cones < 1 || batch < 1) return;
  launch<try_compute_pd_axes_genpow_kernel>(
      dim3(static_cast<unsigned>(batch)), dim3(std::max(32u, coneBlock(num_gen_power_cones))), 0,
      stream, s, z, genpow_grad, genpow_p, genpow_q, genpow_r, genpow_d1, genpow_d2, genpow_z, mu,
      d_genpow_alphas, d_genpow_dim1s, d_genpow_dim2s, d_genpow_offsets, d_genpow_alpha_offsets,
      d_genpow_slack_offsets, num_gen_power_cones, genpow_total, genpow_dim1_total,
      genpow_dim2_total, m, genpow_start, batch, genpow_pd_axes, genpow_pd_coeffs, genpow_pd_scales,
      genpow_pd_values, genpow_pd_work, gate);
}

void try_compute_pd_axes_genpow(const SlackView& v, const double* s, const double* mu,
                                const std::int8_t* gate, cudaStream_t stream) {
  try_compute_pd_axes_genpow(
      s, nullptr, v.genpowGrad, v.genpowP, v.genpowQ, v.genpowR, v.genpowD1, v.genpowD2, v.genpowZ,
      mu, v.genpowAlphas, v.genpowDim1s, v.genpowDim2s, v.genpowOffsets, v.genpowAlphaOffsets,
      v.genpowSlackOffsets, v.numGenpow, v.genpowTotal, v.genpowDim1Total, v.genpowDim2Total, v.m,
      v.genpowStart, v.batch, v.pdAxes, v.pdCoeffs, v.pdScales, v.pdValues, v.pdWork, gate, stream);
}

void try_compute_pd_axes_xgenpow(
    const double* x, const double* z_x, const double* xcone_work_b, const double* xcone_genpow_p,
    const double* xcone_genpow_q, const double* xcone_genpow_r, const double* xcone_genpow_d1,
    const double* xcone_genpow_d2, const double* mu, const std::int64_t* d_xcone_kinds,
    const std::int64_t* d_xcone_sizes, const std::int64_t* d_xcone_offsets,
    const std::int64_t* d_xcone_indices, const std::int64_t* d_xcone_genpow_index,
    const std::int64_t* d_xcone_genpow_dim1s, const std::int64_t* d_xcone_genpow_dim2s,
    const std::int64_t* d_xcone_genpow_alpha_offsets, const std::int64_t* d_xcone_genpow_offsets,
    const double* d_xcone_genpow_alphas, std::int64_t num_dir_cones, std::int64_t num_xcone_genpow,
    std::int64_t xcone_total, std::int64_t xcone_genpow_total, std::int64_t xcone_genpow_dim1_total,
    std::int64_t xcone_genpow_dim2_total, std::int64_t n, std::int64_t batch,
    double* xcone_genpow_pd_axes, double* xcone_genpow_pd_coeffs, double* xcone_genpow_pd_scales,
    double* xcone_genpow_pd_values, double* xcone_genpow_pd_work, const std::int8_t* gate,
    cudaStream_t stream) {
  if (num_xcone_genpow < 1 || batch < 1) return;
  launch<try_compute_pd_axes_xgenpow_kernel>(
      dim3(static_cast<unsigned>(batch)), dim3(coneBlock(num_xcone_genpow)), 0, stream, x, z_x,
      xcone_work_b, xcone_genpow_p, xcone_genpow_q, xcone_genpow_r, xcone_genpow_d1,
      xcone_genpow_d2, mu, d_xcone_kinds, d_xcone_sizes, d_xcone_offsets, d_xcone_indices,
      d_xcone_genpow_index, d_xcone_genpow_dim1s, d_xcone_genpow_dim2s,
      d_xcone_genpow_alpha_offsets, d_xcone_genpow_offsets, d_xcone_genpow_alphas, num_dir_cones,
      num_xcone_genpow, xcone_total, xcone_genpow_total, xcone_genpow_dim1_total,
      xcone_genpow_dim2_total, n, batch, xcone_genpow_pd_axes, xcone_genpow_pd_coeffs,
      xcone_genpow_pd_scales, xcone_genpow_pd_values, xcone_genpow_pd_work, gate);
}

void apply_xgenpow_pd_to_kkt(
    double* kkt_values, const std::int64_t* d_xcone_kinds, const std::int64_t*,
    const std::int64_t* d_xcone_genpow_index, const std::int64_t* d_xcone_genpow_dim1s,
    const std::int64_t* d_xcone_genpow_dim2s, const std::int64_t* d_xcone_genpow_offsets,
    const std::int64_t* d_xcone_genpow_large_index,
    const std::int64_t* d_xcone_genpow_large_offsets, const double* xcone_genpow_pd_axes,
    const double* xcone_genpow_pd_coeffs, const double* xcone_genpow_pd_scales,
    const double* xcone_genpow_pd_values, const std::int64_t* const pd_slots[6],
    const std::int64_t* diag_slots, std::int64_t num_dir_cones, std::int64_t num_xcone_genpow,
    std::int64_t xcone_genpow_total, std::int64_t nnzK, std::int64_t batch, cudaStream_t stream) {
  if (num_xcone_genpow < 1 || batch < 1) return;
  PdSlots slots{};
  for (int k = 0; k < 6; ++k) slots.slot[k] = pd_slots[k];
  launch<apply_xgenpow_pd_to_kkt_kernel>(
      dim3(static_cast<unsigned>(batch)), dim3(coneBlock(num_xcone_genpow)), 0, stream, kkt_values,
      d_xcone_kinds, d_xcone_genpow_index, d_xcone_genpow_dim1s, d_xcone_genpow_dim2s,
      d_xcone_genpow_offsets, d_xcone_genpow_large_index, d_xcone_genpow_large_offsets,
      xcone_genpow_pd_axes, xcone_genpow_pd_coeffs, xcone_genpow_pd_scales, xcone_genpow_pd_values,
      slots, diag_slots, num_dir_cones, num_xcone_genpow, xcone_genpow_total, nnzK);
}

void refresh_genpow_pd_dsigns(std::int8_t* diag_sign, const double* genpow_pd_scales,
                              const std::int64_t* d_genpow_large_index,
                              std::int64_t num_gen_power_cones, std::int64_t base,
                              cudaStream_t stream) {
  if (num_gen_power_cones < 1) return;
  const unsigned threads = num_gen_power_cones < 32 ? 32u : 256u;
  launch<refresh_genpow_pd_dsigns_kernel>(dim3(blocksFor(num_gen_power_cones, threads)),
                                          dim3(threads), 0, stream, diag_sign, genpow_pd_scales,
                                          d_genpow_large_index, num_gen_power_cones, base);
}

void refresh_xgenpow_pd_dsigns(std::int8_t* diag_sign, const double* xcone_genpow_pd_scales,
                               const std::int64_t* d_xcone_kinds,
                               const std::int64_t* d_xcone_genpow_index,
                               const std::int64_t* d_xcone_genpow_large_index,
                               std::int64_t num_dir_cones, std::int64_t num_xcone_genpow,
                               std::int64_t base, cudaStream_t stream) {
  if (num_dir_cones < 1 || num_xcone_genpow < 1) return;
  const unsigned threads = num_dir_cones < 32 ? 32u : 256u;
  launch<refresh_xgenpow_pd_dsigns_kernel>(dim3(blocksFor(num_dir_cones, threads)), dim3(threads),
                                           0, stream, diag_sign, xcone_genpow_pd_scales,
                                           d_xcone_kinds, d_xcone_genpow_index,
                                           d_xcone_genpow_large_index, num_dir_cones, base);
}

}  // namespace zerbal
