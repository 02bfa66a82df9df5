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

__global__ void cap_step_at_mu_rise_kernel_impl(double* alpha, ComplementarityPath p) {
  const std::int64_t b = blockIdx.x;
  double slope = 0.0, curvature = 0.0;
  for (std::int64_t i = threadIdx.x; i < p.m; i += blockDim.x) {
    const std::int64_t k = b * p.m + i;
    slope += p.s[k] * p.dz[k] + p.z[k] * p.ds[k];
    curvature += p.ds[k] * p.dz[k];
  }
  for (std::int64_t i = threadIdx.x; i < p.xTotal; i += blockDim.x) {
    const std::int64_t j = b * p.n + p.xPositions[i], k = b * p.xTotal + i;
    slope += p.x[j] * p.dzX[k] + p.zX[k] * p.dx[j];
    curvature += p.dx[j] * p.dzX[k];
  }
  slope = blockReduce(slope, SumOp{});
  curvature = blockReduce(curvature, SumOp{});
  if (threadIdx.x != 0) return;
  slope += p.tau[b] * p.dkappa[b] + p.kappa[b] * p.dtau[b];
  curvature += p.dtau[b] * p.dkappa[b];
  if (!(slope < 0.0 && curvature > 0.0)) return;
  const double root = -slope / curvature;
  if (root < alpha[b]) alpha[b] = root;
}

void cap_step_at_mu_rise(double* alpha, const ComplementarityPath& path, std::int64_t batch,
                         cudaStream_t stream) {
  if (batch < 1) return;
  launch<cap_step_at_mu_rise_kernel_impl>(dim3(static_cast<unsigned>(batch)),
                                          dim3(kThreadsPerBlock), 0, stream, alpha, path);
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

void IterateState::capStepAtMuRise(const IterateState& direction, const Cones& cones,
                                   BatchedVector& alpha, cudaStream_t stream) const {
  const ComplementarityPath path{s.data(),
                                 direction.s.data(),
                                 z.data(),
                                 direction.z.data(),
                                 tau.data(),
                                 direction.tau.data(),
                                 kappa.data(),
                                 direction.kappa.data(),
                                 x.data(),
                                 direction.x.data(),
                                 z_x.data(),
                                 direction.z_x.data(),
                                 cones.d_xcone_indices,
                                 x.n,
                                 s.n,
                                 x_cone_total};
  cap_step_at_mu_rise(alpha.data(), path, alpha.batchSize, stream);
}

void IterateState::applyStep(const IterateState& direction, const BatchedVector& alpha,
                             cudaStream_t stream) {
  apply_step(x, direction.x, s, direction.s, z, direction.z, tau, direction.tau, kappa,
             direction.kappa, alpha, stream);
  if (x_cone_total >= 1) apply_step_z_x(z_x, direction.z_x, alpha, x_cone_total, stream);
}

}  // namespace zerbal
