#include <algorithm>
#include <cmath>

#include "core/batch_grid.h"
#include "ipm/best_iterate.h"
#include "ipm/compiled_solver.h"
#include "ipm/info_math.h"

namespace zerbal {

namespace {

constexpr double kMachineEps = 2.220446049250313e-16;

// The largest of the residuals and the absolute gap, each in units of its
// full tolerance.
__device__ double bestMetric(double resPrimal, double resDual, double gapAbs,
                             const BestIterateTolerances& tol) {
  const double fs = fmax(tol.tolFeas, kMachineEps);
  const double fg = fmax(tol.tolGapAbs, kMachineEps);
  return fmax(fmax(resPrimal / fs, resDual / fs), gapAbs / fg);
}

// AlmostSolved and the ends without a verdict: the statuses a best iterate
// stands in for.
__device__ bool keepsBestIterate(std::int32_t status) {
  return status == 4 || info::endsWithoutVerdict(status);
}

// Copies entry j of problem b's point; the j = 0 thread also takes the
// scalars.
__device__ void copyPointEntry(const PointRefs& to, const PointRefs& from, std::int64_t b,
                               std::int64_t j, std::int64_t n, std::int64_t m) {
  if (j < n) to.x[b * n + j] = from.x[b * n + j];
  if (j < m) {
    to.s[b * m + j] = from.s[b * m + j];
    to.z[b * m + j] = from.z[b * m + j];
  }
  if (j == 0) {
    to.tau[b] = from.tau[b];
    to.kappa[b] = from.kappa[b];
  }
}

// Grid of one thread per (problem, entry) pair over max(n, m) entries.
template <auto kernel, class... Args>
void launchPerEntry(std::int64_t n, std::int64_t m, std::int64_t batch, cudaStream_t stream,
                    Args&&... args) {
  launchFlat<kernel>(std::max(n, m) * batch, stream, std::forward<Args>(args)...);
}

}  // namespace

__global__ void mark_best_iterate_impl(SaveFlags flags, const std::int32_t* status,
                                       MetricRefs current, MetricRefs best,
                                       BestIterateTolerances tol, std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch) return;
  flags.toSave[b] = 0;
  if (status[b] != 0) return;
  const bool candidate =
      (current.gapAbs[b] < tol.reducedGapAbs || current.gapRel[b] < tol.reducedGapRel) &&
      current.resPrimal[b] < tol.reducedFeas && current.resDual[b] < tol.reducedFeas &&
      current.ktratio[b] <= tol.reducedKtratio;
  if (!candidate) return;
  if (flags.bestSaved[b] == 1) {
    const double now = bestMetric(current.resPrimal[b], current.resDual[b], current.gapAbs[b], tol);
    const double recorded = bestMetric(best.resPrimal[b], best.resDual[b], best.gapAbs[b], tol);
    if (!(now < recorded)) return;
  }
  flags.toSave[b] = 1;
  flags.saved[b] = 1;
  flags.bestSaved[b] = 1;
}

__global__ void copy_best_iterate_impl(PointRefs from, MetricRefs current, SavedRefs to,
                                       MetricRefs best, const std::int32_t* toSave, std::int64_t n,
                                       std::int64_t m, std::int64_t batch) {
  const std::int64_t width = n > m ? n : m;
  const std::int64_t t = elementIndex();
  if (t >= width * batch) return;
  const std::int64_t b = t / width;
  const std::int64_t j = t % width;
  if (toSave[b] == 0) return;
  copyPointEntry(to.point, from, b, j, n, m);
  if (j != 0) return;
  to.pcost[b] = current.costPrimal[b];
  to.dcost[b] = current.costDual[b];
  best.resPrimal[b] = current.resPrimal[b];
  best.resDual[b] = current.resDual[b];
  best.gapAbs[b] = current.gapAbs[b];
  best.gapRel[b] = current.gapRel[b];
  best.ktratio[b] = current.ktratio[b];
}

void copy_best_iterate(SaveFlags flags, const std::int32_t* status, PointRefs iterate,
                       MetricRefs current, SavedRefs slots, MetricRefs best,
                       const BestIterateTolerances& tol, std::int64_t n, std::int64_t m,
                       std::int64_t batch, cudaStream_t stream) {
  launchFlat<mark_best_iterate_impl>(batch, stream, flags, status, current, best, tol, batch);
  launchPerEntry<copy_best_iterate_impl>(n, m, batch, stream, iterate, current, slots, best,
                                         flags.toSave, n, m, batch);
}

__global__ void mark_batches_to_save_impl(SaveFlags flags, const std::int32_t* status,
                                          DelayedCertificates certificates, std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch) return;
  flags.toSave[b] = 0;
  const double kt = certificates.ktratio[b];
  double& held = certificates.heldKtratio[b];
  if (info::turnedBack(kt, held)) {
    held = 0.0;
    flags.saved[b] = flags.bestSaved[b];
  }
  // A delayed certificate of this iterate replaces the one held.
  if (certificates.delayed[b] != 0 && flags.bestSaved[b] == 0) {
    held = kt;
    flags.toSave[b] = 1;
    flags.saved[b] = 1;
    return;
  }
  if (status[b] == 0) return;
  if (held > 0.0 && !info::endsWithoutVerdict(status[b])) {
    held = 0.0;
    flags.toSave[b] = 1;
    return;
  }
  if (flags.bestSaved[b] != 0 && !keepsBestIterate(status[b])) {
    flags.bestSaved[b] = 0;
    flags.toSave[b] = 1;
    return;
  }
  if (flags.saved[b] == 0 && atomicCAS(&flags.saved[b], 0, 1) == 0) flags.toSave[b] = 1;
}

__global__ void copy_terminated_solutions_impl(PointRefs from, const double* costPrimal,
                                               const double* costDual, SavedRefs to,
                                               const std::int32_t* toSave, std::int64_t n,
                                               std::int64_t m, std::int64_t batch) {
  const std::int64_t width = n > m ? n : m;
  const std::int64_t t = elementIndex();
  if (t >= width * batch) return;
  const std::int64_t b = t / width;
  const std::int64_t j = t % width;
  if (toSave[b] == 0) return;
  copyPointEntry(to.point, from, b, j, n, m);
  if (j != 0) return;
  to.pcost[b] = costPrimal[b];
  to.dcost[b] = costDual[b];
}

void copy_terminated_solutions(SaveFlags flags, const std::int32_t* status,
                               DelayedCertificates certificates, PointRefs iterate,
                               const double* costPrimal, const double* costDual, SavedRefs slots,
                               std::int64_t n, std::int64_t m, std::int64_t batch,
                               cudaStream_t stream) {
  launchFlat<mark_batches_to_save_impl>(batch, stream, flags, status, certificates, batch);
  launchPerEntry<copy_terminated_solutions_impl>(n, m, batch, stream, iterate, costPrimal, costDual,
                                                 slots, flags.toSave, n, m, batch);
}

__global__ void restore_best_iterate_impl(MetricRefs current, MetricRefs best, std::int32_t* status,
                                          const std::int32_t* bestSaved, std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch || bestSaved[b] == 0 || !keepsBestIterate(status[b])) return;
  current.resPrimal[b] = best.resPrimal[b];
  current.resDual[b] = best.resDual[b];
  current.gapAbs[b] = best.gapAbs[b];
  current.gapRel[b] = best.gapRel[b];
  current.ktratio[b] = best.ktratio[b];
  current.costPrimal[b] = best.costPrimal[b];
  current.costDual[b] = best.costDual[b];
  status[b] = 4;
}

void restore_best_iterate(MetricRefs current, MetricRefs best, std::int32_t* status,
                          const std::int32_t* bestSaved, std::int64_t batch, cudaStream_t stream) {
  launchFlat<restore_best_iterate_impl>(batch, stream, current, best, status, bestSaved, batch);
}

__global__ void restore_terminated_variables_impl(PointRefs to, PointRefs from,
                                                  const std::int32_t* flag, std::int64_t n,
                                                  std::int64_t m, std::int64_t batch) {
  const std::int64_t width = n > m ? n : m;
  const std::int64_t t = elementIndex();
  if (t >= width * batch) return;
  const std::int64_t b = t / width;
  if (flag[b] != 0) copyPointEntry(to, from, b, t % width, n, m);
}

void restore_terminated_variables(PointRefs iterate, PointRefs saved, const std::int32_t* flag,
                                  std::int64_t n, std::int64_t m, std::int64_t batch,
                                  cudaStream_t stream) {
  launchPerEntry<restore_terminated_variables_impl>(n, m, batch, stream, iterate, saved, flag, n, m,
                                                    batch);
}

__global__ void copy_direct_duals_masked_kernel(double* dst, const double* src,
                                                const std::int32_t* mask, std::int64_t count,
                                                std::int64_t batch) {
  const std::int64_t t = elementIndex();
  if (t < count * batch && mask[t / count] != 0) dst[t] = src[t];
}

void copy_direct_duals_masked(double* dst, const double* src, const std::int32_t* mask,
                              std::int64_t count, std::int64_t batch, cudaStream_t stream) {
  if (count < 1 || batch < 1) return;
  launchFlat<copy_direct_duals_masked_kernel>(count * batch, stream, dst, src, mask, count, batch);
}

__global__ void set_running_status_impl(std::int32_t* status, std::int32_t* termination_iteration,
                                        std::int32_t value, std::int64_t iteration,
                                        std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch || status[b] != 0) return;
  status[b] = value;
  termination_iteration[b] = static_cast<std::int32_t>(iteration);
}

void set_running_status(std::int32_t* status, std::int32_t* termination_iteration,
                        std::int32_t value, std::int64_t iteration, std::int64_t batch,
                        cudaStream_t stream) {
  launchFlat<set_running_status_impl>(batch, stream, status, termination_iteration, value,
                                      iteration, batch);
}

__global__ void yolo_check_nan_impl(std::int32_t* flags, PointRefs iterate, const double* z_x,
                                    std::int64_t n, std::int64_t m, std::int64_t totalXn,
                                    std::int64_t batch) {
  const std::int64_t b = blockIdx.x;
  if (b >= batch) return;
  const std::int64_t length = n + 2 * m + 2 + totalXn;
  for (std::int64_t i = threadIdx.x; i < length; i += blockDim.x) {
    std::int64_t k = i;
    double value;
    if (k < n) {
      value = iterate.x[b * n + k];
    } else if ((k -= n) < m) {
      value = iterate.s[b * m + k];
    } else if ((k -= m) < m) {
      value = iterate.z[b * m + k];
    } else if ((k -= m) == 0) {
      value = iterate.tau[b];
    } else if (k == 1) {
      value = iterate.kappa[b];
    } else {
      value = z_x[b * totalXn + k - 2];
    }
    if (isnan(value)) {
      atomicMax(&flags[b], 1);
      break;
    }
  }
}

__global__ void yolo_conditional_copy_impl(const std::int32_t* flags, PointRefs from,
                                           const double* z_x, PointRefs to, double* saved_z_x,
                                           std::int64_t n, std::int64_t m, std::int64_t totalXn,
                                           std::int64_t batch) {
  const std::int64_t b = blockIdx.x;
  if (b >= batch || flags[b] != 0) return;
  const std::int64_t width = n > m ? (n > totalXn ? n : totalXn) : (m > totalXn ? m : totalXn);
  for (std::int64_t j = threadIdx.x; j < width; j += blockDim.x) {
    if (j < n) to.x[b * n + j] = from.x[b * n + j];
    if (j < m) {
      to.s[b * m + j] = from.s[b * m + j];
      to.z[b * m + j] = from.z[b * m + j];
    }
    if (j < totalXn) saved_z_x[b * totalXn + j] = z_x[b * totalXn + j];
  }
  if (threadIdx.x == 0) {
    to.tau[b] = from.tau[b];
    to.kappa[b] = from.kappa[b];
  }
}

void yolo_conditional_copy(PointRefs iterate, const double* z_x, PointRefs snapshot,
                           double* snapshot_z_x, std::int32_t* nanFlags, std::int64_t n,
                           std::int64_t m, std::int64_t totalXn, std::int64_t batch,
                           cudaStream_t stream) {
  if (batch < 1) return;
  cudaMemsetAsync(nanFlags, 0, sizeof(std::int32_t) * static_cast<std::size_t>(batch), stream);
  const dim3 grid(static_cast<unsigned>(batch));
  const dim3 block(static_cast<unsigned>(kThreadsPerBlock));
  launch<yolo_check_nan_impl>(grid, block, 0, stream, nanFlags, iterate, z_x, n, m, totalXn, batch);
  launch<yolo_conditional_copy_impl>(grid, block, 0, stream, nanFlags, iterate, z_x, snapshot,
                                     snapshot_z_x, n, m, totalXn, batch);
}

// ---- the solver's steps over these kernels --------------------------------------------

namespace {

PointRefs pointOf(IterateState& state) {
  return {state.x.data(), state.s.data(), state.z.data(), state.tau.data(), state.kappa.data()};
}

SavedRefs slotsOf(SolverSolution& solution) {
  return {{solution.saved_x.data(), solution.saved_s.data(), solution.saved_z.data(),
           solution.saved_tau.data(), solution.saved_kappa.data()},
          solution.saved_pcost.data(),
          solution.saved_dcost.data()};
}

MetricRefs currentOf(SolverInfo& info) {
  return {info.cost_primal.data(), info.cost_dual.data(), info.res_primal.data(),
          info.res_dual.data(),    info.gap_abs.data(),   info.gap_rel.data(),
          info.ktratio.data()};
}

MetricRefs bestOf(SolverInfo& info) {
  return {info.best_cost_primal.data(), info.best_cost_dual.data(), info.best_res_primal.data(),
          info.best_res_dual.data(),    info.best_gap_abs.data(),   info.best_gap_rel.data(),
          info.best_ktratio.data()};
}

}  // namespace

void CompiledSolver::updateBestIterate(IterateState& iterate, SolverSolution& solution,
                                       SolverInfo& info, std::int64_t batchSize,
                                       cudaStream_t stream) {
  const IPMSettings& ipm = settings.ipm;
  const BestIterateTolerances tol{ipm.tol_gap_abs,         ipm.tol_feas,
                                  ipm.reduced_tol_gap_abs, ipm.reduced_tol_gap_rel,
                                  ipm.reduced_tol_feas,    ipm.reduced_tol_ktratio};
  copy_best_iterate({solution.to_save.get(), solution.saved.get(), info.best_saved.get()},
                    info.status.get(), pointOf(iterate), currentOf(info), slotsOf(solution),
                    bestOf(info), tol, n(), m(), batchSize, stream);
  copy_direct_duals_masked(solution.saved_z_x.data(), iterate.z_x.data(), solution.to_save.get(),
                           xConeTotal(), batchSize, stream);
  const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(batchSize);
  cudaMemcpyAsync(info.best_cost_primal.data(), solution.saved_pcost.data(), bytes,
                  cudaMemcpyDeviceToDevice, stream);
  cudaMemcpyAsync(info.best_cost_dual.data(), solution.saved_dcost.data(), bytes,
                  cudaMemcpyDeviceToDevice, stream);
}

void CompiledSolver::saveTerminatedSolutions(IterateState& iterate, SolverSolution& solution,
                                             SolverInfo& info, const std::int32_t* status,
                                             std::int64_t batchSize, cudaStream_t stream) {
  copy_terminated_solutions(
      {solution.to_save.get(), solution.saved.get(), info.best_saved.get()}, status,
      {info.certificate_delayed.get(), info.ktratio.data(), info.delayed_ktratio.data()},
      pointOf(iterate), info.cost_primal.data(), info.cost_dual.data(), slotsOf(solution), n(), m(),
      batchSize, stream);
  copy_direct_duals_masked(solution.saved_z_x.data(), iterate.z_x.data(), solution.to_save.get(),
                           xConeTotal(), batchSize, stream);
}

void SolverInfo::restoreBestIterate(std::int64_t batchSize, cudaStream_t stream) {
  restore_best_iterate(currentOf(*this), bestOf(*this), status.get(), best_saved.get(), batchSize,
                       stream);
}

void freeze_terminated_problems(CompiledSolver& solver, cudaStream_t stream) {
  SolverSolution& solution = solver.solution;
  // A final status marks exactly the terminated problems, all of which hold
  // saved slots by now.
  const std::int32_t* terminated = solver.info.status.get();
  restore_terminated_variables(pointOf(solver.iterate), slotsOf(solution).point, terminated,
                               solver.n(), solver.m(), solver.batchSize(), stream);
  copy_direct_duals_masked(solver.iterate.z_x.data(), solution.saved_z_x.data(), terminated,
                           solver.xConeTotal(), solver.batchSize(), stream);
}

void yolo_guard(CompiledSolver& solver, cudaStream_t stream) {
  yolo_conditional_copy(pointOf(solver.iterate), solver.iterate.z_x.data(),
                        slotsOf(solver.solution).point, solver.yolo_z_x.data(),
                        solver.yolo_nan_flags.get(), solver.n(), solver.m(), solver.xConeTotal(),
                        solver.batchSize(), stream);
}

}  // namespace zerbal
