#include "cones/direct_x/xcone_exp_pow.h"
#include "cones/direct_x/xcone_frame.h"
#include "cones/direct_x/xcone_genpow.h"
#include "cones/direct_x/xcone_nonneg.h"
#include "cones/direct_x/xcone_soc.h"
#include "cones/slack/genpow_pd_scaling.h"
#include "core/vector_kernels.h"
#include "ipm/xcone_steps.h"

namespace zerbal {

namespace {

bool hasDirectCones(const Cones& c) {
  return c.num_dir_cones > 0 && c.xcone_total > 0;
}

std::int64_t batchOf(const Cones& c) {
  return c.setup_batch_size;
}

}  // namespace

void updateXconeScalings(Cones& c, const double* x, const double* z_x, const double* mu, int mode,
                         const std::int8_t* gate, std::int64_t n, cudaStream_t stream) {
  if (!hasDirectCones(c)) return;
  const std::int64_t B = batchOf(c);
  if (c.num_xcone_psd > 0) c.updateXConePsdScaling(x, z_x, n, stream);
  update_xcones_nonneg_scaling(x, z_x, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                               c.d_xcone_hess_offsets, c.d_xcone_indices, c.xcone_hess.data(), B, n,
                               c.num_dir_cones, c.xcone_total, c.xcone_hess_total, stream);
  update_xcones_soc_scaling(
      x, z_x, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets, c.d_xcone_hess_offsets,
      c.d_xcone_indices, c.d_xcone_large_soc_index, c.d_xcone_large_soc_offsets,
      c.d_xcone_sorted_positions, c.xcone_w.data(), c.xcone_lambda.data(), c.xcone_eta.data(),
      c.xcone_hess.data(), c.xcone_soc_u.data(), c.xcone_soc_v.data(), B, n, c.num_dir_cones,
      c.xcone_total, c.xcone_hess_total, c.xcone_large_soc_total, stream);
  if (c.num_xcone_exp > 0) {
    update_xcones_exp_scaling(x, z_x, mu, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                              c.d_xcone_hess_offsets, c.d_xcone_indices, c.xcone_hess.data(),
                              c.xcone_work_b.data(), B, n, c.num_dir_cones, c.xcone_total,
                              c.xcone_hess_total, stream);
  }
  if (c.num_xcone_power > 0) {
    update_xcones_pow_scaling(x, z_x, mu, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                              c.d_xcone_hess_offsets, c.d_xcone_indices, c.d_xcone_power_index,
                              c.d_xcone_power_alphas, c.xcone_hess.data(), c.xcone_work_b.data(), B,
                              n, c.num_dir_cones, c.xcone_total, c.xcone_hess_total, stream);
  }
  if (c.num_xcone_genpow == 0) return;
  update_xcones_genpow_scaling(
      x, z_x, mu, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets, c.d_xcone_hess_offsets,
      c.d_xcone_indices, c.d_xcone_genpow_index, c.d_xcone_genpow_dim1s, c.d_xcone_genpow_dim2s,
      c.d_xcone_genpow_alpha_offsets, c.d_xcone_genpow_offsets, c.d_xcone_genpow_large_index,
      c.d_xcone_genpow_large_offsets, c.d_xcone_genpow_large_dim1_offsets,
      c.d_xcone_genpow_large_dim2_offsets, c.d_xcone_genpow_alphas, c.xcone_hess.data(),
      c.xcone_work_b.data(), c.xcone_genpow_p.data(), c.xcone_genpow_q.data(),
      c.xcone_genpow_r.data(), c.xcone_genpow_d1.data(), c.xcone_genpow_d2.data(), B, n,
      c.num_dir_cones, c.num_xcone_genpow, c.xcone_total, c.xcone_hess_total, c.xcone_genpow_total,
      c.xcone_genpow_dim1_total, c.xcone_genpow_dim2_total, c.num_xcone_large_genpow,
      c.xcone_large_genpow_total, stream);
  if (mode != 0 && gate == nullptr) {
    BatchedVector& values = c.xcone_genpow_pd_values;
    setConstant(values.data(), values.n * values.batchSize, 0.0, stream);
    return;
  }
  try_compute_pd_axes_xgenpow(
      x, z_x, c.xcone_work_b.data(), c.xcone_genpow_p.data(), c.xcone_genpow_q.data(),
      c.xcone_genpow_r.data(), c.xcone_genpow_d1.data(), c.xcone_genpow_d2.data(), mu,
      c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets, c.d_xcone_indices,
      c.d_xcone_genpow_index, c.d_xcone_genpow_dim1s, c.d_xcone_genpow_dim2s,
      c.d_xcone_genpow_alpha_offsets, c.d_xcone_genpow_offsets, c.d_xcone_genpow_alphas,
      c.num_dir_cones, c.num_xcone_genpow, c.xcone_total, c.xcone_genpow_total,
      c.xcone_genpow_dim1_total, c.xcone_genpow_dim2_total, n, B, c.xcone_genpow_pd_axes.data(),
      c.xcone_genpow_pd_coeffs.data(), c.xcone_genpow_pd_scales.data(),
      c.xcone_genpow_pd_values.data(), c.xcone_genpow_pd_work.data(), gate, stream);
}

void fillXconeAffineRhs(Cones& c, double* rhs_zx, const double* x, const double* z_x,
                        std::int64_t n, cudaStream_t stream) {
  if (!hasDirectCones(c)) return;
  const std::int64_t B = batchOf(c);
  fill_step_rhs_zx_nonneg_affine(rhs_zx, x, z_x, c.d_xcone_indices, c.d_xcone_entry_kinds, B, n,
                                 c.xcone_total, stream);
  fill_step_rhs_zx_soc_affine(rhs_zx, c.xcone_lambda.data(), c.d_xcone_kinds, c.d_xcone_sizes,
                              c.d_xcone_offsets, B, c.num_dir_cones, c.xcone_total, stream);
  if (c.num_xcone_exp > 0) {
    fill_step_rhs_zx_exp_affine(rhs_zx, z_x, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets, B,
                                c.num_dir_cones, c.xcone_total, stream);
  }
  if (c.num_xcone_power > 0) {
    fill_step_rhs_zx_pow_affine(rhs_zx, z_x, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets, B,
                                c.num_dir_cones, c.xcone_total, stream);
  }
  if (c.num_xcone_psd > 0) c.xcone_fill_step_rhs_zx_psd_affine(rhs_zx, stream);
  if (c.num_xcone_genpow > 0) {
    fill_step_rhs_zx_genpow_affine(rhs_zx, z_x, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                                   B, c.num_dir_cones, c.xcone_total, stream);
  }
}

void addXconeCombinedShifts(Cones& c, double* rhs_zx, const double* x, const double* dx,
                            const double* dz_x, const double* sigma_mu, const double* weight,
                            const double* mu, std::int64_t n, cudaStream_t stream) {
  if (!hasDirectCones(c)) return;
  const std::int64_t B = batchOf(c);
  add_combined_ds_shift_nonneg(rhs_zx, dx, dz_x, sigma_mu, weight, c.d_xcone_indices,
                               c.d_xcone_entry_kinds, B, n, c.xcone_total, stream);
  add_combined_ds_shift_soc(rhs_zx, dx, dz_x, sigma_mu, weight, c.xcone_w.data(),
                            c.xcone_eta.data(), c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                            c.d_xcone_indices, B, n, c.num_dir_cones, c.xcone_total, stream);
  if (c.num_xcone_exp > 0) {
    add_combined_ds_shift_exp(rhs_zx, sigma_mu, weight, mu, x, dx, dz_x, c.xcone_hess.data(),
                              c.xcone_work_b.data(), c.d_xcone_kinds, c.d_xcone_sizes,
                              c.d_xcone_offsets, c.d_xcone_hess_offsets, c.d_xcone_indices, B, n,
                              c.num_dir_cones, c.xcone_total, c.xcone_hess_total, stream);
  }
  if (c.num_xcone_power > 0) {
    add_combined_ds_shift_pow(rhs_zx, sigma_mu, weight, mu, x, dx, dz_x, c.xcone_hess.data(),
                              c.xcone_work_b.data(), c.d_xcone_kinds, c.d_xcone_sizes,
                              c.d_xcone_offsets, c.d_xcone_hess_offsets, c.d_xcone_indices,
                              c.d_xcone_power_index, c.d_xcone_power_alphas, B, n, c.num_dir_cones,
                              c.xcone_total, c.xcone_hess_total, stream);
  }
  if (c.num_xcone_psd > 0) {
    c.addCombinedDsShiftXConePsd(rhs_zx, dx, dz_x, sigma_mu, weight, n, stream);
  }
  if (c.num_xcone_genpow == 0) return;
  add_combined_ds_shift_genpow(rhs_zx, sigma_mu, c.xcone_work_b.data(), c.d_xcone_kinds,
                               c.d_xcone_sizes, c.d_xcone_offsets, B, c.num_dir_cones,
                               c.xcone_total, stream);
  subtract_eta_primal_genpow(rhs_zx, x, dx, dz_x, mu, c.d_xcone_kinds, c.d_xcone_sizes,
                             c.d_xcone_offsets, c.d_xcone_indices, c.d_xcone_genpow_index,
                             c.d_xcone_genpow_dim1s, c.d_xcone_genpow_alpha_offsets,
                             c.d_xcone_genpow_alphas, B, n, c.num_dir_cones, c.xcone_total, stream);
}

void foldXconeCombinedTerms(Cones& c, double* workx, const double* rhs_zx, const double* x,
                            std::int64_t n, cudaStream_t stream) {
  if (!hasDirectCones(c)) return;
  const std::int64_t B = batchOf(c);
  subtract_xcone_combined_from_workx(workx, rhs_zx, x, c.d_xcone_indices, c.d_xcone_entry_kinds, B,
                                     n, c.xcone_total, stream);
  subtract_xcone_combined_from_workx_soc(workx, rhs_zx, x, c.xcone_w.data(), c.xcone_lambda.data(),
                                         c.xcone_eta.data(), c.d_xcone_kinds, c.d_xcone_sizes,
                                         c.d_xcone_offsets, c.d_xcone_indices, B, n,
                                         c.num_dir_cones, c.xcone_total, stream);
  if (c.num_xcone_exp > 0) {
    subtract_xcone_combined_from_workx_exp(workx, rhs_zx, c.d_xcone_kinds, c.d_xcone_sizes,
                                           c.d_xcone_offsets, c.d_xcone_indices, B, n,
                                           c.num_dir_cones, c.xcone_total, stream);
  }
  if (c.num_xcone_power > 0) {
    subtract_xcone_combined_from_workx_pow(workx, rhs_zx, c.d_xcone_kinds, c.d_xcone_sizes,
                                           c.d_xcone_offsets, c.d_xcone_indices, B, n,
                                           c.num_dir_cones, c.xcone_total, stream);
  }
  if (c.num_xcone_psd > 0) c.subtractXConeCombinedFromWorkxPsd(workx, rhs_zx, n, stream);
  if (c.num_xcone_genpow > 0) {
    subtract_xcone_combined_from_workx_genpow(workx, rhs_zx, c.d_xcone_kinds, c.d_xcone_sizes,
                                              c.d_xcone_offsets, c.d_xcone_indices, B, n,
                                              c.num_dir_cones, c.xcone_total, stream);
  }
}

namespace {

// The recovery of the generalized power cones, affine or combined: they
// differ only in r.
template <auto recovery>
void recoverGenpowDuals(Cones& c, double* dz_x, const double* dx, const double* r, std::int64_t n,
                        cudaStream_t stream) {
  recovery(dz_x, dx, r, c.xcone_hess.data(), c.xcone_genpow_p.data(), c.xcone_genpow_q.data(),
           c.xcone_genpow_r.data(), c.xcone_genpow_pd_axes.data(), c.xcone_genpow_pd_coeffs.data(),
           c.xcone_genpow_pd_scales.data(), c.xcone_genpow_pd_values.data(), c.d_xcone_kinds,
           c.d_xcone_sizes, c.d_xcone_offsets, c.d_xcone_hess_offsets, c.d_xcone_indices,
           c.d_xcone_genpow_index, c.d_xcone_genpow_dim1s, c.d_xcone_genpow_dim2s,
           c.d_xcone_genpow_alpha_offsets, c.d_xcone_genpow_offsets, c.d_xcone_genpow_large_index,
           c.d_xcone_genpow_large_offsets, c.xcone_genpow_pd_work.data(), batchOf(c), n,
           c.num_dir_cones, c.num_xcone_genpow, c.xcone_total, c.xcone_hess_total,
           c.xcone_genpow_total, c.xcone_genpow_dim1_total, c.xcone_genpow_dim2_total,
           c.num_xcone_large_genpow, stream);
}

// The exponential or power recovery of either direction.
template <auto recovery>
void recoverExpPowDuals(Cones& c, double* dz_x, const double* dx, const double* r, std::int64_t n,
                        cudaStream_t stream) {
  recovery(dz_x, dx, r, c.xcone_hess.data(), c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
           c.d_xcone_hess_offsets, c.d_xcone_indices, batchOf(c), n, c.num_dir_cones, c.xcone_total,
           c.xcone_hess_total, stream);
}

}  // namespace

void recoverXconeAffineDuals(Cones& c, double* dz_x, const double* dx, const double* z_x,
                             std::int64_t n, cudaStream_t stream) {
  if (!hasDirectCones(c)) return;
  const std::int64_t B = batchOf(c);
  recover_dz_x_affine_nonneg(dz_x, dx, z_x, c.xcone_hess.data(), c.d_xcone_kinds, c.d_xcone_sizes,
                             c.d_xcone_offsets, c.d_xcone_hess_offsets, c.d_xcone_indices, B, n,
                             c.num_dir_cones, c.xcone_total, c.xcone_hess_total, stream);
  recover_dz_x_affine_soc(dz_x, dx, z_x, c.xcone_w.data(), c.xcone_eta.data(), c.d_xcone_kinds,
                          c.d_xcone_sizes, c.d_xcone_offsets, c.d_xcone_indices, B, n,
                          c.num_dir_cones, c.xcone_total, stream);
  if (c.num_xcone_exp > 0) recoverExpPowDuals<recover_dz_x_affine_exp>(c, dz_x, dx, z_x, n, stream);
  if (c.num_xcone_power > 0) {
    recoverExpPowDuals<recover_dz_x_affine_pow>(c, dz_x, dx, z_x, n, stream);
  }
  if (c.num_xcone_psd > 0) c.recover_dz_x_psd(dz_x, dx, z_x, n, stream);
  if (c.num_xcone_genpow > 0) {
    recoverGenpowDuals<recover_dz_x_affine_genpow>(c, dz_x, dx, z_x, n, stream);
  }
}

void recoverXconeCombinedDuals(Cones& c, double* dz_x, const double* dx, const double* rhs_zx,
                               const double* x, std::int64_t n, cudaStream_t stream) {
  if (!hasDirectCones(c)) return;
  const std::int64_t B = batchOf(c);
  recover_dz_x_combined_nonneg(dz_x, dx, rhs_zx, x, c.xcone_hess.data(), c.d_xcone_kinds,
                               c.d_xcone_sizes, c.d_xcone_offsets, c.d_xcone_hess_offsets,
                               c.d_xcone_indices, B, n, c.num_dir_cones, c.xcone_total,
                               c.xcone_hess_total, stream);
  recover_dz_x_combined_soc(dz_x, dx, rhs_zx, x, c.xcone_w.data(), c.xcone_lambda.data(),
                            c.xcone_eta.data(), c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                            c.d_xcone_indices, B, n, c.num_dir_cones, c.xcone_total, stream);
  if (c.num_xcone_exp > 0) {
    recoverExpPowDuals<recover_dz_x_combined_exp>(c, dz_x, dx, rhs_zx, n, stream);
  }
  if (c.num_xcone_power > 0) {
    recoverExpPowDuals<recover_dz_x_combined_pow>(c, dz_x, dx, rhs_zx, n, stream);
  }
  if (c.num_xcone_psd > 0) c.recoverDzXCombinedPsd(dz_x, dx, rhs_zx, n, stream);
  if (c.num_xcone_genpow > 0) {
    recoverGenpowDuals<recover_dz_x_combined_genpow>(c, dz_x, dx, rhs_zx, n, stream);
  }
}

void lowerXconeStepBounds(Cones& c, double* primalBound, double* dualBound, const double* x,
                          const double* z_x, const double* dx, const double* dz_x, double minStep,
                          double backtrack, std::int64_t n, cudaStream_t stream) {
  if (!hasDirectCones(c)) return;
  const std::int64_t B = batchOf(c);
  xcone_step_length_nonneg_reduce(primalBound, dualBound, x, z_x, dx, dz_x, kXconeStepCap,
                                  c.d_xcone_indices, c.d_xcone_entry_kinds, B, n, c.xcone_total,
                                  stream);
  xcone_step_length_soc_reduce(primalBound, dualBound, x, z_x, dx, dz_x, kXconeStepCap,
                               c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                               c.d_xcone_indices, B, n, c.num_dir_cones, c.xcone_total, stream);
  if (c.num_xcone_exp > 0) {
    xcone_step_length_exp_reduce(primalBound, dualBound, x, z_x, dx, dz_x, c.d_xcone_kinds,
                                 c.d_xcone_sizes, c.d_xcone_offsets, c.d_xcone_indices, B, n,
                                 c.num_dir_cones, c.xcone_total, kXconeStepCap, minStep, backtrack,
                                 stream);
  }
  if (c.num_xcone_power > 0) {
    xcone_step_length_pow_reduce(
        primalBound, dualBound, x, z_x, dx, dz_x, c.d_xcone_kinds, c.d_xcone_sizes,
        c.d_xcone_offsets, c.d_xcone_indices, c.d_xcone_power_index, c.d_xcone_power_alphas, B, n,
        c.num_dir_cones, c.xcone_total, kXconeStepCap, minStep, backtrack, stream);
  }
  if (c.num_xcone_psd > 0) {
    c.stepLengthXConePsd(primalBound, dualBound, x, z_x, dx, kXconeStepCap, dz_x, n, stream);
  }
  if (c.num_xcone_genpow > 0) {
    xcone_step_length_genpow_reduce(
        primalBound, dualBound, x, z_x, dx, dz_x, c.d_xcone_kinds, c.d_xcone_sizes,
        c.d_xcone_offsets, c.d_xcone_indices, c.d_xcone_genpow_index, c.d_xcone_genpow_dim1s,
        c.d_xcone_genpow_alpha_offsets, c.d_xcone_genpow_alphas, B, n, c.num_dir_cones,
        c.xcone_total, kXconeStepCap, minStep, backtrack, stream);
  }
}

}  // namespace zerbal
