// The walk back along the central path from a solve's saved solution to the
// smoothing parameter of the differentiation: a few pure centering steps
// toward targets that grow by the step factor, capped at the smoothing mu.
#include <algorithm>
#include <cmath>

#include "core/cuda_check.h"
#include "core/settings_checks.h"
#include "core/vector_kernels.h"
#include "ipm/compiled_solver.h"
#include "ipm/directions.h"

namespace zerbal {

namespace {

constexpr int kMaxRefinementPasses = 50;

void copyVector(BatchedVector& to, const BatchedVector& from, cudaStream_t stream) {
  const std::int64_t count = std::min(to.n * to.batchSize, from.n * from.batchSize);
  if (count > 0)
    check_cuda(cudaMemcpyAsync(to.data(), from.data(), sizeof(double) * count,
                               cudaMemcpyDeviceToDevice, stream),
               __FILE__, __LINE__);
}

// Passes that take the target from t up to mu_s by factors of f, two per
// factor, plus two; at most 50. A target of 0 (an absolute gap tolerance
// switched off) takes the most passes.
int refinementPasses(double smoothingMu, double factor, double target) {
  if (!(target > 0.0)) return kMaxRefinementPasses;
  const double steps = std::ceil(std::log(smoothingMu / target) / std::log(factor));
  return static_cast<int>(std::min(2.0 * steps + 2.0, double{kMaxRefinementPasses}));
}

}  // namespace

void CompiledSolver::refineSmoothingIterate(DiffState& state, cudaStream_t stream) {
  if (device_id >= 0) check_cuda(cudaSetDevice(device_id), __FILE__, __LINE__);
  const IPMSettings& ipm = settings.ipm;
  check_smoothing_settings(ipm);
  Cones& cones = problem.cones;
  const double smoothingMu = ipm.diff_smoothing_mu, factor = ipm.diff_smoothing_step_factor;
  if (ipm.diff_method != DiffMethod::Smoothed || cones.degree() == 0 ||
      ipm.tol_gap_abs >= smoothingMu) {
    state.smoothing_refined = false;
    return;
  }
  const int passes = refinementPasses(smoothingMu, factor, ipm.tol_gap_abs);
  const std::int64_t n = this->n(), m = this->m(), batch = batchSize(), p = packedExpansion();

  // The saved point, normalised by its tau, direct-x duals included.
  copyVector(iterate.x, solution.saved_x, stream);
  copyVector(iterate.s, solution.saved_s, stream);
  copyVector(iterate.z, solution.saved_z, stream);
  copyVector(iterate.tau, solution.saved_tau, stream);
  copyVector(iterate.kappa, solution.saved_kappa, stream);
  for (BatchedVector* v : {&iterate.x, &iterate.s, &iterate.z})
    div_per_batch(*v, *v, iterate.tau, stream);
  if (xConeTotal() >= 1) {
    copyVector(iterate.z_x, solution.saved_z_x, stream);
    div_per_batch(iterate.z_x, iterate.z_x, iterate.tau, stream);
  }
  elementwise_div(iterate.kappa, iterate.kappa, iterate.tau, stream);
  iterate.tau.setConstant(1.0, stream);
  zero_factor.setConstant(0.0, stream);

  for (int pass = 0; pass < passes; ++pass) {
    residuals.compute(iterate, problem, stream);
    iterate.computeMu(mu, residuals, cones, stream);
    compute_mu_step(smoothing_mu_target, mu, factor, smoothingMu, stream);
    if (!iterate.updateScaling(cones, mu, 0, stream, nullptr, nullptr)) break;
    // The direct-x blocks follow the new scalings, as in the main loop.
    kkt_solver->refreshXconeHs(cones, stream);
    if (!kkt_solver->updateFactorOnly(
            cones, iterate.s, iterate.z, mu, 0, ipm.static_regularization_constant,
            ipm.static_regularization_proportional, ipm.static_regularization_enable, problem.q,
            problem.b, workx, packed_rhs, packed_sol, x2, z2, stream))
      break;

    // A pure centering right-hand side: the correction weight is 0, and the
    // old direction it multiplies is cleared so that no NaN left in it
    // survives as 0 * NaN.
    step_rhs.buildAffineRhs(residuals, iterate, cones, stream);
    sigma.setConstant(1.0, stream);
    for (BatchedVector* v : {&direction.x, &direction.s, &direction.z, &direction.z_x,
                             &direction.tau, &direction.kappa})
      v->setConstant(0.0, stream);
    step_rhs.buildCombinedRhs(residuals, iterate, cones, direction, sigma, smoothing_mu_target,
                              zero_factor, stream);

    cones.ds_from_dz_offset_all_cones(ds_const, step_rhs.s, work_conic, iterate.z, stream);
    waxpby(work_conic, ds_const, step_rhs.z, 1.0, -1.0, stream);
    pack_interleaved(packed_rhs.data(), step_rhs.x.data(), work_conic.data(), n, m, p, batch,
                     stream);
    kkt_solver->solve(packed_rhs.data(), packed_sol.data(), stream);
    unpack_interleaved(x1.data(), z1.data(), packed_sol.data(), n, m, p, batch, stream);
    copyVector(direction.x, x1, stream);
    copyVector(direction.z, z1, stream);
    cones.mul_hs_all_cones(direction.s, direction.z, work_conic, stream);
    waxpby(direction.s, direction.s, ds_const, -1.0, -1.0, stream);
    direction.tau.setConstant(0.0, stream);
    direction.kappa.setConstant(0.0, stream);

    iterate.computeStepLength(direction, cones, 1, alpha, alpha_dual_bound, ipm.max_step_fraction,
                              ipm.linesearch_backtrack_step, ipm.min_terminate_step_length,
                              alpha_primal_bound, stream);
    sanitize_alpha(alpha, stream);
    zero_nan_step(direction.x, direction.z, direction.s, n, m, stream);
    if (xConeTotal() >= 1) direction.z_x.setConstant(0.0, stream);
    iterate.applyStep(direction, alpha, stream);
  }

  residuals.compute(iterate, problem, stream);
  iterate.computeMu(mu, residuals, cones, stream);
  copyVector(state.smooth_x, iterate.x, stream);
  copyVector(state.smooth_z, iterate.z, stream);
  copyVector(state.smooth_s, iterate.s, stream);
  copyVector(state.smooth_mu, mu, stream);
  state.smoothing_refined = true;
}

}  // namespace zerbal
