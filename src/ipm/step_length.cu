#include "core/batch_grid.h"
#include "core/vector_kernels.h"
#include "ipm/compiled_solver.h"
#include "ipm/info_math.h"
#include "ipm/step_length.h"
#include "ipm/xcone_steps.h"

namespace zerbal {

__global__ void calc_step_length_tau_kappa_init_kernel_impl(double* alpha, const double* tau,
                                                            const double* dtau, const double* kappa,
                                                            const double* dkappa, double* bound1,
                                                            double* bound2, std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch) return;
  double a = 1.0;
  if (dtau[b] < 0.0) a = info::metricMin(a, -tau[b] / dtau[b]);
  if (dkappa[b] < 0.0) a = info::metricMin(a, -kappa[b] / dkappa[b]);
  alpha[b] = a;
  if (bound1 != nullptr) bound1[b] = a;
  if (bound2 != nullptr) bound2[b] = a;
}

void calc_step_length_tau_kappa_init(double* alpha, const double* tau, const double* dtau,
                                     const double* kappa, const double* dkappa, double* bound1,
                                     double* bound2, std::int64_t batch, cudaStream_t stream) {
  launchFlat<calc_step_length_tau_kappa_init_kernel_impl>(batch, stream, alpha, tau, dtau, kappa,
                                                          dkappa, bound1, bound2, batch);
}

__global__ void fused_step_length_finalize_kernel_impl(double* alpha, const double* a,
                                                       const double* c, double f,
                                                       std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b < batch) alpha[b] = info::metricMin(a[b], c[b]) * f;
}

void fused_step_length_finalize(double* alpha, const double* a, const double* c, double f,
                                std::int64_t batch, cudaStream_t stream) {
  launchFlat<fused_step_length_finalize_kernel_impl>(batch, stream, alpha, a, c, f, batch);
}

bool IterateState::updateScaling(Cones& cones, const BatchedVector& mu, int mode,
                                 cudaStream_t stream, KKTSolver* solver, const std::int8_t* gate) {
  const bool ok = cones.updateSlackScaling(s, z, mu, mode, stream, gate);
  // Problems are independent: a failed slack scaling of one problem (which
  // that problem's flag reports) does not hold back the direct-x scalings
  // of the others.
  updateXconeScalings(cones, x.data(), z_x.data(), mu.data(), mode, gate, x.n, stream);
  if (solver != nullptr) solver->refreshXconeHs(cones, stream);
  return ok;
}

void IterateState::computeStepLength(const IterateState& direction, Cones& cones, int mode,
                                     BatchedVector& alpha, BatchedVector& alphaDualBound,
                                     double stepFraction, double backtrack, double minStep,
                                     BatchedVector& alphaPrimalBound, cudaStream_t stream) const {
  const std::int64_t batch = alpha.batchSize;
  calc_step_length_tau_kappa_init(alpha.data(), tau.data(), direction.tau.data(), kappa.data(),
                                  direction.kappa.data(), alphaDualBound.data(),
                                  alphaPrimalBound.data(), batch, stream);
  cones.stepLengthAllCones(direction.z, direction.s, z, s, alpha, backtrack, minStep,
                           alphaDualBound, alphaPrimalBound, stream);
  lowerXconeStepBounds(cones, alphaPrimalBound.data(), alphaDualBound.data(), x.data(), z_x.data(),
                       direction.x.data(), direction.z_x.data(), minStep, backtrack, x.n, stream);
  fused_step_length_finalize(alpha.data(), alphaDualBound.data(), alphaPrimalBound.data(),
                             mode == 1 ? stepFraction : 1.0, batch, stream);
}

void IterateState::applyStep(const IterateState& direction, const BatchedVector& alpha,
                             cudaStream_t stream) {
  apply_step(x, direction.x, s, direction.s, z, direction.z, tau, direction.tau, kappa,
             direction.kappa, alpha, stream);
  if (x_cone_total >= 1) apply_step_z_x(z_x, direction.z_x, alpha, x_cone_total, stream);
}

}  // namespace zerbal
