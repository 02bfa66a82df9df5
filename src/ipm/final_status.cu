#include <vector>

#include "core/cuda_check.h"
#include "core/vector_kernels.h"
#include "ipm/compiled_solver.h"
#include "ipm/final_status.h"
#include "ipm/info_math.h"

namespace zerbal {

namespace {

std::size_t bytesOf(std::int64_t count, std::size_t size) {
  return size * static_cast<std::size_t>(count);
}

void copyDeviceToDevice(void* to, const void* from, std::size_t bytes, cudaStream_t stream) {
  if (bytes > 0)
    check_cuda(cudaMemcpyAsync(to, from, bytes, cudaMemcpyDeviceToDevice, stream), __FILE__,
               __LINE__);
}

bool meetsSolved(const FinalMetrics& r, const IPMSettings& ipm) {
  return info::solves(r.gapAbs, r.gapRel, r.resPrimal, r.resDual, r.ktratio, ipm.tol_gap_abs,
                      ipm.tol_gap_rel, ipm.tol_feas);
}

bool meetsAlmostSolved(const FinalMetrics& r, const IPMSettings& ipm) {
  return info::solves(r.gapAbs, r.gapRel, r.resPrimal, r.resDual, r.ktratio,
                      ipm.reduced_tol_gap_abs, ipm.reduced_tol_gap_rel, ipm.reduced_tol_feas);
}

}  // namespace

SolverStatus reclassifyFinalStatus(SolverStatus status, const FinalMetrics& metrics,
                                   const IPMSettings& ipm) {
  const FinalMetrics& r = metrics;
  // A point that met the Solved tests while iterating and meets the reduced
  // ones as returned is a solution, whatever else it passes: the duals of an
  // optimum far out pass the certificate's rules (a chain of second-order
  // links, Solved at 1e8 and missing the full tolerances by a hair as
  // returned, was reported PrimalInfeasible).
  if (status == SolverStatus::Solved && !meetsSolved(r, ipm))
    status =
        meetsAlmostSolved(r, ipm) ? SolverStatus::AlmostSolved : SolverStatus::InsufficientProgress;
  else if (status == SolverStatus::AlmostSolved && !meetsAlmostSolved(r, ipm))
    status = SolverStatus::InsufficientProgress;
  if (!info::endsWithoutVerdict(static_cast<std::int32_t>(status))) return status;
  // The returned point is judged as it stands: a certificate by the full
  // tolerances, a solution by the reduced ones, a certificate by those.
  // kappa/tau takes no part: tau and kappa can both vanish on the way along
  // a ray, and the certificate measures do not depend on the point's scale.
  // Nor does the own-point test: the iterations are over, and a certificate
  // it delayed stands now.
  if (info::certifies(r.resPrimalInf, ipm.tol_infeas_rel)) return SolverStatus::PrimalInfeasible;
  if (info::certifies(r.resDualInf, ipm.tol_infeas_rel)) return SolverStatus::DualInfeasible;
  if (meetsAlmostSolved(r, ipm)) return SolverStatus::AlmostSolved;
  if (info::certifies(r.resPrimalInf, ipm.reduced_tol_infeas_rel))
    return SolverStatus::AlmostPrimalInfeasible;
  if (info::certifies(r.resDualInf, ipm.reduced_tol_infeas_rel))
    return SolverStatus::AlmostDualInfeasible;
  return status;
}

void SolverInfo::copyStatusToHost(cudaStream_t stream) {
  std::vector<std::int32_t> statuses(static_cast<std::size_t>(batch_size), 0);
  cudaMemcpyAsync(statuses.data(), status.get(), bytesOf(batch_size, sizeof(std::int32_t)),
                  cudaMemcpyDeviceToHost, stream);
  cudaMemcpyAsync(iterations.data(), termination_iteration.get(),
                  bytesOf(batch_size, sizeof(std::int32_t)), cudaMemcpyDeviceToHost, stream);
  cudaStreamSynchronize(stream);
  for (std::size_t b = 0; b < statuses.size(); ++b)
    status_host[b] = static_cast<SolverStatus>(statuses[b]);
}

void SolverInfo::copyFinalToHost(const Settings& settings, cudaStream_t stream) {
  copyStatusToHost(stream);
  const auto batch = static_cast<std::size_t>(batch_size);
  std::vector<double> host[7];
  const BatchedVector* sources[7] = {&gap_abs, &gap_rel,        &res_primal,  &res_dual,
                                     &ktratio, &res_primal_inf, &res_dual_inf};
  for (int k = 0; k < 7; ++k) {
    host[k].resize(batch);
    sources[k]->copyTo(host[k].data(), stream);
  }
  cudaStreamSynchronize(stream);
  for (std::size_t b = 0; b < batch; ++b) {
    const FinalMetrics metrics{host[0][b], host[1][b], host[2][b], host[3][b],
                               host[4][b], host[5][b], host[6][b]};
    status_host[b] = reclassifyFinalStatus(status_host[b], metrics, settings.ipm);
  }
  std::vector<std::int32_t> upload(batch);
  for (std::size_t b = 0; b < batch; ++b) upload[b] = static_cast<std::int32_t>(status_host[b]);
  cudaMemcpy(status.get(), upload.data(), bytesOf(batch_size, sizeof(std::int32_t)),
             cudaMemcpyHostToDevice);
  cudaStreamSynchronize(stream);
}

void SolverSolution::loadReportedPoint(IterateState& point, cudaStream_t stream) const {
  div_per_batch(point.x, saved_x, saved_tau, stream);
  div_per_batch(point.s, saved_s, saved_tau, stream);
  div_per_batch(point.z, saved_z, saved_tau, stream);
  if (saved_z_x.n >= 1) div_per_batch(point.z_x, saved_z_x, saved_tau, stream);
  elementwise_div(point.kappa, saved_kappa, saved_tau, stream);
  point.tau.setConstant(1.0, stream);
}

void evaluate_reported_points(CompiledSolver& solver, cudaStream_t stream) {
  // The direction record is free once the loop has ended.
  IterateState& point = solver.direction;
  solver.solution.loadReportedPoint(point, stream);
  solver.residuals.compute(point, solver.problem, stream);
  solver.info.update(solver.problem, point, solver.residuals, stream);
}

void SolverSolution::finalize(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                              const Equilibration& equilibration, const SolverInfo& info,
                              bool equilibrationEnabled, cudaStream_t stream) {
  copyDeviceToDevice(status.get(), info.status.get(), bytesOf(batchSize, sizeof(std::int32_t)),
                     stream);
  iterations = info.iteration;
  const std::size_t scalars = bytesOf(batchSize, sizeof(double));
  copyDeviceToDevice(obj_val.data(), saved_pcost.data(), scalars, stream);
  copyDeviceToDevice(dual_obj_val.data(), saved_dcost.data(), scalars, stream);
  copyDeviceToDevice(res_primal.data(), info.res_primal.data(), scalars, stream);
  copyDeviceToDevice(res_dual.data(), info.res_dual.data(), scalars, stream);
  set_infeasible_obj_nan(obj_val, dual_obj_val, status.get(), batchSize, stream);
  build_normalization_scale(scale, saved_tau, saved_kappa, status.get(), batchSize, stream);

  BatchedVector tx(n, batchSize), ts(m, batchSize), tz(m, batchSize);
  div_per_batch(tx, saved_x, scale, stream);
  div_per_batch(ts, saved_s, scale, stream);
  div_per_batch(tz, saved_z, scale, stream);
  if (equilibrationEnabled) {
    elementwise_div(x, tx, equilibration.d_inv, stream);
    BatchedVector tw(m, batchSize);
    elementwise_div(tw, tz, equilibration.e_inv, stream);
    div_per_batch(z, tw, equilibration.c, stream);
    elementwise_div(s, ts, equilibration.e, stream);
  } else {
    copyDeviceToDevice(x.data(), tx.data(), bytesOf(n * batchSize, sizeof(double)), stream);
    copyDeviceToDevice(z.data(), tz.data(), bytesOf(m * batchSize, sizeof(double)), stream);
    copyDeviceToDevice(s.data(), ts.data(), bytesOf(m * batchSize, sizeof(double)), stream);
  }
}

}  // namespace zerbal
