#include <algorithm>

#include "core/batch_grid.h"
#include "ipm/compiled_solver.h"
#include "ipm/solver_info.h"

namespace zerbal {

namespace {

constexpr std::int64_t kSmallInfoThreads = 32;
constexpr std::int64_t kLargeInfoThreads = 256;
constexpr std::int64_t kSmallInfoLength = 512;
constexpr std::int32_t kMaxTime = static_cast<std::int32_t>(SolverStatus::MaxTime);

}  // namespace

// |scale o v| of this block's problem, returned to every thread.
__device__ double norm_scaled_device(const double* v, const double* scale, std::int64_t len) {
  double sum = 0.0;
  for (std::int64_t i = threadIdx.x; i < len; i += blockDim.x) {
    const double t = scale[i] * v[i];
    sum = fma(t, t, sum);
  }
  return sqrt(blockReduce(sum, SumOp{}));
}

// |scale o (v - w)| of this block's problem, returned to every thread.
__device__ double norm_scaled_difference_device(const double* v, const double* w,
                                                const double* scale, std::int64_t len) {
  double sum = 0.0;
  for (std::int64_t i = threadIdx.x; i < len; i += blockDim.x) {
    const double t = scale[i] * (v[i] - w[i]);
    sum = fma(t, t, sum);
  }
  return sqrt(blockReduce(sum, SumOp{}));
}

// sum over i of weight_i |scale_i v_i| of this block's problem, over all i
// or only where mask_i != 0, returned to every thread.
__device__ double weighted_abs_sum_device(const double* v, const double* scale,
                                          const double* weight, std::int64_t len,
                                          const double* mask = nullptr) {
  double sum = 0.0;
  for (std::int64_t i = threadIdx.x; i < len; i += blockDim.x) {
    if (mask == nullptr || mask[i] != 0.0) sum = fma(weight[i], fabs(scale[i] * v[i]), sum);
  }
  return blockReduce(sum, SumOp{});
}

// |(scale_i v_i / weight_i)_i| of this block's problem, a zero weight taken
// as 1, returned to every thread.
__device__ double norm_scaled_over_device(const double* v, const double* scale,
                                          const double* weight, std::int64_t len) {
  double sum = 0.0;
  for (std::int64_t i = threadIdx.x; i < len; i += blockDim.x) {
    const double t = scale[i] * v[i] / (weight[i] == 0.0 ? 1.0 : weight[i]);
    sum = fma(t, t, sum);
  }
  return sqrt(blockReduce(sum, SumOp{}));
}

// sum over i of |v_i w_i| of this block's problem, returned to every thread.
__device__ double abs_product_sum_device(const double* v, const double* w, std::int64_t len) {
  double sum = 0.0;
  for (std::int64_t i = threadIdx.x; i < len; i += blockDim.x) sum += fabs(v[i] * w[i]);
  return blockReduce(sum, SumOp{});
}

__global__ void update_info_kernel_impl(InfoOutputs out, InfoInputs in) {
  const std::int64_t p = blockIdx.x;
  if (p >= in.batch) return;
  const std::int64_t n = in.n, m = in.m;
  const double* d = in.d + p * n;
  const double* d_inv = in.d_inv + p * n;
  const double* e = in.e + p * m;
  const double* e_inv = in.e_inv + p * m;
  info::Norms N;
  const double* rowNorms = in.A_row_norms + p * m;
  N.x = norm_scaled_device(in.x + p * n, d, n);
  N.s = norm_scaled_device(in.s + p * m, e_inv, m);
  N.rx_inf = norm_scaled_device(in.rx_inf + p * n, d_inv, n);
  N.z_rows = weighted_abs_sum_device(in.z + p * m, e, rowNorms, m);
  N.z_b_rows = weighted_abs_sum_device(in.z + p * m, e, rowNorms, m, in.b + p * m);
  N.rz_inf_rows = norm_scaled_over_device(in.rz_inf + p * m, e_inv, rowNorms, m);
  N.Px = norm_scaled_device(in.Px + p * n, d_inv, n);
  N.rz = norm_scaled_device(in.rz + p * m, e_inv, m);
  N.rx = norm_scaled_device(in.rx + p * n, d_inv, n);
  N.Ax = norm_scaled_difference_device(in.rz_inf + p * m, in.s + p * m, e_inv, m);
  N.bz_terms = abs_product_sum_device(in.b + p * m, in.z + p * m, m);
  N.qx_terms = abs_product_sum_device(in.q + p * n, in.x + p * n, n);
  N.z = norm_scaled_device(in.z + p * m, e, m);
  N.rz_inf = norm_scaled_device(in.rz_inf + p * m, e_inv, m);
  N.x_q_cols = weighted_abs_sum_device(in.x + p * n, d, in.A_col_norms + p * n, n, in.q + p * n);
  if (threadIdx.x != 0) return;
  info::Scalars v;
  v.tau = in.tau[p];
  v.kappa = in.kappa[p];
  v.c = in.c[p];
  v.xPx = in.xPx[p];
  v.qx = in.qx[p];
  v.bz = in.bz[p];
  v.norm_b = in.norm_b[p];
  v.norm_q = in.norm_q[p];
  v.norm_P = in.norm_P[p];
  const info::Metrics r = info::metrics(v, N, n, m);
  out.cost_primal[p] = r.cost_primal;
  out.cost_dual[p] = r.cost_dual;
  out.res_primal[p] = r.res_primal;
  out.res_dual[p] = r.res_dual;
  out.res_primal_inf[p] = r.res_primal_inf;
  out.res_dual_inf[p] = r.res_dual_inf;
  out.gap_abs[p] = r.gap_abs;
  out.gap_rel[p] = r.gap_rel;
  out.ktratio[p] = r.ktratio;
  out.own_point[p] = r.own_point;
}

std::int64_t infoBlockThreads(std::int64_t n, std::int64_t m, std::int64_t total_xn) {
  return std::max({n, m, total_xn}) <= kSmallInfoLength ? kSmallInfoThreads : kLargeInfoThreads;
}

void update_info(const InfoOutputs& out, const InfoInputs& in, cudaStream_t stream) {
  if (in.batch < 1) return;
  const std::int64_t threads = infoBlockThreads(in.n, in.m, in.total_xn);
  launch<update_info_kernel_impl>(dim3(static_cast<unsigned>(in.batch)),
                                  dim3(static_cast<unsigned>(threads)), 0, stream, out, in);
}

info::Tolerances tolerancesOf(const IPMSettings& ipm) {
  return {ipm.tol_gap_abs,         ipm.tol_gap_rel,      ipm.tol_feas,
          ipm.tol_infeas_rel,      ipm.tol_ktratio,      ipm.reduced_tol_gap_abs,
          ipm.reduced_tol_gap_rel, ipm.reduced_tol_feas, ipm.reduced_tol_ktratio};
}

__global__ void check_termination_impl(TerminationView view, info::Tolerances tolerances,
                                       std::int64_t iteration, std::int64_t max_iter,
                                       double elapsed, double time_limit, std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch) return;
  const auto record = [&](std::int32_t status) {
    view.status[b] = status;
    view.termination_iteration[b] = static_cast<std::int32_t>(iteration);
  };
  view.delayed[b] = 0;
  if (elapsed > time_limit) {
    if (view.status[b] == 0) record(kMaxTime);
    atomicAdd(view.counter, 1);
    return;
  }
  if (view.status[b] != 0) {
    atomicAdd(view.counter, 1);
    return;
  }
  const info::TestInput input{view.gap_abs[b],      view.gap_rel[b],         view.res_primal[b],
                              view.res_dual[b],     view.ktratio[b],         view.res_primal_inf[b],
                              view.res_dual_inf[b], view.prev_res_primal[b], view.prev_res_dual[b],
                              view.prev_gap_abs[b], view.prev_gap_rel[b],    view.own_point[b]};
  const std::int32_t status = info::terminationStatus(input, tolerances, iteration, max_iter);
  if (!info::isVerdict(status) && info::certificateDelayed(input, tolerances)) view.delayed[b] = 1;
  if (status == 0) return;
  record(status);
  atomicAdd(view.counter, 1);
}

void check_termination(const TerminationView& view, const info::Tolerances& tolerances,
                       std::int64_t iteration, std::int64_t max_iter, double elapsed,
                       double time_limit, std::int64_t batch, cudaStream_t stream) {
  cudaMemsetAsync(view.counter, 0, sizeof(std::int32_t), stream);
  launchFlat<check_termination_impl>(batch, stream, view, tolerances, iteration, max_iter, elapsed,
                                     time_limit, batch);
}

__global__ void set_all_status_impl(std::int32_t* status, std::int32_t* termination_iteration,
                                    std::int32_t value, std::int64_t iteration,
                                    std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch) return;
  status[b] = value;
  termination_iteration[b] = static_cast<std::int32_t>(iteration);
}

void set_all_status(std::int32_t* status, std::int32_t* termination_iteration, std::int32_t value,
                    std::int64_t iteration, std::int64_t batch, cudaStream_t stream) {
  launchFlat<set_all_status_impl>(batch, stream, status, termination_iteration, value, iteration,
                                  batch);
}

__global__ void set_unsaved_status_impl(std::int32_t* status, std::int32_t* termination_iteration,
                                        const std::int32_t* saved, std::int32_t value,
                                        std::int64_t iteration, std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch || saved[b] != 0) return;
  status[b] = value;
  termination_iteration[b] = static_cast<std::int32_t>(iteration);
}

void set_unsaved_status(std::int32_t* status, std::int32_t* termination_iteration,
                        const std::int32_t* saved, std::int32_t value, std::int64_t iteration,
                        std::int64_t batch, cudaStream_t stream) {
  launchFlat<set_unsaved_status_impl>(batch, stream, status, termination_iteration, saved, value,
                                      iteration, batch);
}

__global__ void set_unsaved_status_where_failed_impl(std::int32_t* status,
                                                     std::int32_t* termination_iteration,
                                                     const std::int32_t* saved, std::int32_t value,
                                                     std::int64_t iteration, std::int64_t batch,
                                                     const volatile std::int32_t* ok) {
  const std::int64_t b = elementIndex();
  if (b >= batch || saved[b] != 0 || ok[b] != 0) return;
  status[b] = value;
  termination_iteration[b] = static_cast<std::int32_t>(iteration);
}

void set_unsaved_status_where_failed(std::int32_t* status, std::int32_t* termination_iteration,
                                     const std::int32_t* saved, std::int32_t value,
                                     std::int64_t iteration, std::int64_t batch,
                                     const std::int32_t* ok, cudaStream_t stream) {
  launchFlat<set_unsaved_status_where_failed_impl>(batch, stream, status, termination_iteration,
                                                   saved, value, iteration, batch,
                                                   static_cast<const volatile std::int32_t*>(ok));
}

__global__ void remember_previous_metrics_impl(PreviousMetrics metrics, const double* step,
                                               bool afterStep, std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch || (afterStep && step[b] == 0.0)) return;
  for (int k = 0; k < 6; ++k) metrics.to[k][b] = metrics.from[k][b];
}

void remember_previous_metrics(const PreviousMetrics& metrics, const double* step, bool afterStep,
                               std::int64_t batch, cudaStream_t stream) {
  launchFlat<remember_previous_metrics_impl>(batch, stream, metrics, step, afterStep, batch);
}

__global__ void small_step_terminate_impl(const double* step, std::int32_t* status,
                                          std::int32_t* termination_iteration, double min_step,
                                          std::int64_t iteration, std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch || status[b] != 0 || !(step[b] <= min_step)) return;
  status[b] = static_cast<std::int32_t>(SolverStatus::InsufficientProgress);
  termination_iteration[b] = static_cast<std::int32_t>(iteration);
}

void small_step_terminate(const double* step, std::int32_t* status,
                          std::int32_t* termination_iteration, double min_step,
                          std::int64_t iteration, std::int64_t batch, cudaStream_t stream) {
  launchFlat<small_step_terminate_impl>(batch, stream, step, status, termination_iteration,
                                        min_step, iteration, batch);
}

__global__ void zero_alpha_for_terminated_impl(double* step, const std::int32_t* status,
                                               std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b < batch && status[b] != 0) step[b] = 0.0;
}

void zero_alpha_for_terminated(double* step, const std::int32_t* status, std::int64_t batch,
                               cudaStream_t stream) {
  launchFlat<zero_alpha_for_terminated_impl>(batch, stream, step, status, batch);
}

// ---- SolverInfo ----------------------------------------------------------------

namespace {

void copyScalars(BatchedVector& to, const BatchedVector& from, cudaStream_t stream) {
  cudaMemcpyAsync(to.data(), from.data(), static_cast<std::size_t>(from.batchSize) * sizeof(double),
                  cudaMemcpyDeviceToDevice, stream);
}

}  // namespace

void SolverInfo::recordStep(const BatchedVector& mu_, const BatchedVector& step_,
                            const BatchedVector& sigma_, std::int32_t iteration_,
                            cudaStream_t stream) {
  copyScalars(mu, mu_, stream);
  copyScalars(step, step_, stream);
  copyScalars(sigma, sigma_, stream);
  iteration = iteration_;
}

void SolverInfo::update(const ProblemData& problem, const IterateState& iterate,
                        const ResidualWorkspace& workspace, cudaStream_t stream) {
  const PreviousMetrics metrics{
      {prev_cost_primal.data(), prev_cost_dual.data(), prev_res_primal.data(), prev_res_dual.data(),
       prev_gap_abs.data(), prev_gap_rel.data()},
      {cost_primal.data(), cost_dual.data(), res_primal.data(), res_dual.data(), gap_abs.data(),
       gap_rel.data()}};
  remember_previous_metrics(metrics, step.data(), iteration >= 1, cost_primal.batchSize, stream);
  const Equilibration& eq = problem.equilibration;
  const InfoOutputs out{cost_primal.data(), cost_dual.data(),      res_primal.data(),
                        res_dual.data(),    res_primal_inf.data(), res_dual_inf.data(),
                        gap_abs.data(),     gap_rel.data(),        ktratio.data(),
                        own_point.get()};
  const InfoInputs in{workspace.rx.data(),
                      workspace.rz.data(),
                      workspace.qx.data(),
                      workspace.bz.data(),
                      iterate.tau.data(),
                      iterate.kappa.data(),
                      workspace.xPx.data(),
                      workspace.rx_inf.data(),
                      workspace.rz_inf.data(),
                      workspace.Px.data(),
                      iterate.x.data(),
                      iterate.z.data(),
                      iterate.s.data(),
                      problem.b.data(),
                      problem.q.data(),
                      iterate.x_cone_total,
                      problem.unscaled_b_norm.data(),
                      problem.unscaled_q_norm.data(),
                      problem.unscaled_A_row_norms.data(),
                      problem.unscaled_A_col_norms.data(),
                      problem.unscaled_P_norm.data(),
                      eq.d.data(),
                      eq.d_inv.data(),
                      eq.e.data(),
                      eq.e_inv.data(),
                      eq.c.data(),
                      problem.n,
                      problem.m,
                      batch_size};
  update_info(out, in, stream);
}

void SolverInfo::launchTerminationCheck(const ResidualWorkspace& workspace,
                                        const Settings& settings, std::int32_t iteration_,
                                        cudaStream_t stream, double elapsed) {
  terminated_count->store(0);
  std::int32_t* const counter = terminated_count->device();
  const TerminationView view{status.get(),
                             counter,
                             termination_iteration.get(),
                             gap_abs.data(),
                             gap_rel.data(),
                             res_primal.data(),
                             res_dual.data(),
                             ktratio.data(),
                             res_primal_inf.data(),
                             res_dual_inf.data(),
                             prev_res_primal.data(),
                             prev_res_dual.data(),
                             prev_gap_abs.data(),
                             prev_gap_rel.data(),
                             own_point.get(),
                             certificate_delayed.get()};
  check_termination(view, tolerancesOf(settings.ipm), iteration_,
                    static_cast<std::int64_t>(settings.max_iter), elapsed, settings.time_limit,
                    batch_size, stream);
}

bool SolverInfo::checkTermination(const ResidualWorkspace& workspace, const Settings& settings,
                                  std::int32_t iteration_, cudaStream_t stream, double elapsed) {
  launchTerminationCheck(workspace, settings, iteration_, stream, elapsed);
  constexpr std::int64_t kQueryEvery = 256;
  constexpr std::int64_t kReadsBeforeSync = 100000;
  for (std::int64_t reads = 0;;) {
    if (terminated_count->load() >= batch_size) return true;
    if (reads % kQueryEvery == kQueryEvery - 1 && cudaStreamQuery(stream) == cudaSuccess) {
      return terminated_count->load() >= batch_size;
    }
    if (++reads == kReadsBeforeSync) {
      cudaStreamSynchronize(stream);
      return terminated_count->load() >= batch_size;
    }
  }
}

void SolverInfo::resetStatuses(cudaStream_t stream) {
  const std::size_t bytes = static_cast<std::size_t>(batch_size) * sizeof(std::int32_t);
  cudaMemsetAsync(status.get(), 0, bytes, stream);
  cudaMemsetAsync(termination_iteration.get(), 0, bytes, stream);
  cudaMemsetAsync(best_saved.get(), 0, bytes, stream);
  delayed_ktratio.setConstant(0.0, stream);
}

}  // namespace zerbal
