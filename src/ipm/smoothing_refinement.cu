// The walk back along the central path from a solve's saved solution to the
// smoothing parameter of the differentiation: pure centering steps toward
// targets that grow by the step factor from the point's own mu, capped at
// the smoothing mu, until every pair the derivatives read is central there.
// The smoothed derivative of a second-order cone reads z alone and takes s
// to be mu z^-1: a pair that is off-centre (as a solve leaves its boundary
// pairs) gives a derivative that is wrong by O(1), so the passes go on until
// the pairs are central rather than for a count fixed in advance.
#include <algorithm>

#include "cones/slack/slack_view.h"
#include "cones/slack/smoothed_projection.h"
#include "core/batch_grid.h"
#include "core/cuda_check.h"
#include "core/device_memory.h"
#include "core/settings_checks.h"
#include "core/vector_kernels.h"
#include "ipm/compiled_solver.h"
#include "ipm/directions.h"
#include "ipm/xcone_steps.h"

namespace zerbal {

namespace {

// A cap on the walk, about twice the passes that the climb from a solution
// to a smoothing mu of 1e-2 and the centering there take with boundary pairs.
constexpr int kMaxRefinementPasses = 50;
// Relative distance from the central point at which a pair counts as on it.
constexpr double kCentralTolerance = 1e-6;

void copyVector(BatchedVector& to, const BatchedVector& from, cudaStream_t stream) {
  const std::int64_t count = std::min(to.n * to.batchSize, from.n * from.batchSize);
  if (count > 0)
    check_cuda(cudaMemcpyAsync(to.data(), from.data(), sizeof(double) * count,
                               cudaMemcpyDeviceToDevice, stream),
               __FILE__, __LINE__);
}

// A problem is done once its target has reached the smoothing mu and its
// pairs are central there; a NaN target never is.
__global__ void count_unfinished_kernel(int* count, const std::int32_t* offCentre,
                                        const double* target, double smoothingMu,
                                        std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b < batch && (offCentre[b] != 0 || !(target[b] >= smoothingMu))) atomicAdd(count, 1);
}

// The per-problem flags and the count of the test, kept for the whole walk.
class CentralityTest {
 public:
  explicit CentralityTest(std::int64_t batch)
      : batch_(batch), flags_(sizeof(std::int32_t) * batch), count_(sizeof(int)) {}

  // Problems not yet done; waits for the stream.
  int unfinished(const Cones& cones, const IterateState& iterate, const BatchedVector& target,
                 double smoothingMu, cudaStream_t stream) {
    auto* flags = static_cast<std::int32_t*>(flags_.get());
    auto* count = static_cast<int*>(count_.get());
    mark_off_centre_pairs(makeSlackView(cones), iterate.s.data(), iterate.z.data(), target.data(),
                          kCentralTolerance, flags, stream);
    check_cuda(cudaMemsetAsync(count, 0, sizeof(int), stream), __FILE__, __LINE__);
    launchFlat<count_unfinished_kernel>(batch_, stream, count, flags, target.data(), smoothingMu,
                                        batch_);
    int host = 0;
    check_cuda(cudaMemcpyAsync(&host, count, sizeof(int), cudaMemcpyDeviceToHost, stream), __FILE__,
               __LINE__);
    check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
    return host;
  }

 private:
  std::int64_t batch_;
  DeviceBuffer flags_, count_;
};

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
  const std::int64_t n = this->n(), m = this->m(), batch = batchSize(), p = packedExpansion();

  solution.loadReportedPoint(iterate, stream);
  zero_factor.setConstant(0.0, stream);

  // The targets grow from the mu of the cone pairs, s'z plus the direct-x
  // products over the degree: the mu of the embedding also counts tau kappa,
  // which the walk leaves as it is, and would hold the pairs below target.
  BatchedVector pairMu(1, batch);
  CentralityTest test(batch);
  for (int pass = 0;; ++pass) {
    residuals.compute(iterate, problem, stream);
    iterate.computeMu(mu, residuals, cones, stream);
    copyVector(pairMu, residuals.sz, stream);
    scale_by_scalar(pairMu, 1.0 / static_cast<double>(cones.degree()), stream);
    compute_mu_step(smoothing_mu_target, pairMu, factor, smoothingMu, stream);
    if (pass == kMaxRefinementPasses ||
        test.unfinished(cones, iterate, smoothing_mu_target, smoothingMu, stream) == 0)
      break;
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

    // The direct-x pairs are centred with the others, as in the main loop's
    // combined direction: a walk that moved x alone would pin x against its
    // cone while z_x stays, and the steps would shrink to nothing.
    cones.ds_from_dz_offset_all_cones(ds_const, step_rhs.s, work_conic, iterate.z, stream);
    waxpby(work_conic, ds_const, step_rhs.z, 1.0, -1.0, stream);
    copyVector(workx, step_rhs.x, stream);
    foldXconeCombinedTerms(cones, workx.data(), step_rhs.z_x.data(), iterate.x.data(), n, stream);
    pack_interleaved(packed_rhs.data(), workx.data(), work_conic.data(), n, m, p, batch, stream);
    kkt_solver->solve(packed_rhs.data(), packed_sol.data(), stream);
    unpack_interleaved(x1.data(), z1.data(), packed_sol.data(), n, m, p, batch, stream);
    copyVector(direction.x, x1, stream);
    copyVector(direction.z, z1, stream);
    cones.mul_hs_all_cones(direction.s, direction.z, work_conic, stream);
    waxpby(direction.s, direction.s, ds_const, -1.0, -1.0, stream);
    direction.tau.setConstant(0.0, stream);
    direction.kappa.setConstant(0.0, stream);
    // A problem whose direction holds a NaN keeps its x, z and s; its
    // direct-x duals are recovered from that zero x direction, so that no NaN
    // reaches them either.
    zero_nan_step(direction.x, direction.z, direction.s, n, m, stream);
    recoverXconeCombinedDuals(cones, direction.z_x.data(), direction.x.data(), step_rhs.z_x.data(),
                              iterate.x.data(), n, stream);

    iterate.computeStepLength(direction, cones, 1, alpha, alpha_dual_bound, ipm.max_step_fraction,
                              ipm.linesearch_backtrack_step, ipm.min_terminate_step_length,
                              alpha_primal_bound, stream);
    sanitize_alpha(alpha, stream);
    iterate.applyStep(direction, alpha, stream);
  }

  copyVector(state.smooth_x, iterate.x, stream);
  copyVector(state.smooth_z, iterate.z, stream);
  copyVector(state.smooth_s, iterate.s, stream);
  copyVector(state.smooth_mu, mu, stream);
  state.smoothing_refined = true;
}

}  // namespace zerbal
