// The kernels of the solver information, the termination test and the
// status changes between tests. One thread (or block) per problem.
#pragma once

#include <cstdint>

#include "core/settings.h"
#include "ipm/info_math.h"
#include "platform/cuda.h"

namespace zerbal {

// The nine metrics written by the information kernel, one value per problem.
struct InfoOutputs {
  double* cost_primal;
  double* cost_dual;
  double* res_primal;
  double* res_dual;
  double* res_primal_inf;
  double* res_dual_inf;
  double* gap_abs;
  double* gap_rel;
  double* ktratio;
  std::int32_t* own_point;  // info::kPrimalOwnPoint | info::kDualOwnPoint
};

// What the information kernel reads: the residual workspace, the iterate and
// the equilibration; total_xn, the direct-x entries per problem, only sizes
// the blocks.
struct InfoInputs {
  const double* rx;
  const double* rz;
  const double* qx;
  const double* bz;
  const double* tau;
  const double* kappa;
  const double* xPx;
  const double* rx_inf;
  const double* rz_inf;
  const double* Px;
  const double* x;
  const double* z;
  const double* s;
  const double* b;  // equilibrated
  const double* q;  // equilibrated
  std::int64_t total_xn;
  const double* norm_b;
  const double* norm_q;
  const double* A_row_norms;  // m per problem
  const double* A_col_norms;  // n per problem
  const double* norm_P;
  const double* d;
  const double* d_inv;
  const double* e;
  const double* e_inv;
  const double* c;
  std::int64_t n;
  std::int64_t m;
  std::int64_t batch;
};

__global__ void update_info_kernel_impl(InfoOutputs out, InfoInputs in);

// One block per problem: 32 threads when no vector of a problem is longer
// than 512 entries, 256 otherwise.
void update_info(const InfoOutputs& out, const InfoInputs& in, cudaStream_t stream);

// Threads per block of the information kernel for these lengths.
std::int64_t infoBlockThreads(std::int64_t n, std::int64_t m, std::int64_t total_xn);

// The metrics of the last distinct iterate, which the progress and stall
// rules of the termination test compare with the current ones.
struct PreviousMetrics {
  double* to[6];
  const double* from[6];
};

__global__ void remember_previous_metrics_impl(PreviousMetrics metrics, const double* step,
                                               bool afterStep, std::int64_t batch);

// Copies each metric into its previous value, except, after a step, for the
// problems whose step was zero: their iterate has not moved, and comparing
// it with itself would read as a stalled gap.
void remember_previous_metrics(const PreviousMetrics& metrics, const double* step, bool afterStep,
                               std::int64_t batch, cudaStream_t stream);

// What the termination test reads and writes.
struct TerminationView {
  std::int32_t* status;
  std::int32_t* counter;  // device alias of the mapped counter
  std::int32_t* termination_iteration;
  const double* gap_abs;
  const double* gap_rel;
  const double* res_primal;
  const double* res_dual;
  const double* ktratio;
  const double* res_primal_inf;
  const double* res_dual_inf;
  const double* prev_res_primal;
  const double* prev_res_dual;
  const double* prev_gap_abs;
  const double* prev_gap_rel;
  const std::int32_t* own_point;
  std::int32_t* delayed;  // 1 where the test delays a certificate of the iterate
};

info::Tolerances tolerancesOf(const IPMSettings& ipm);

__global__ void check_termination_impl(TerminationView view, info::Tolerances tolerances,
                                       std::int64_t iteration, std::int64_t max_iter,
                                       double elapsed, double time_limit, std::int64_t batch);

// Zeroes the counter on the stream, then tests every problem; each problem
// with a status afterwards adds 1 to the counter. delayed is written for
// every problem: 1 where the iterate holds a certificate that the test
// delays and the problem has no verdict.
void check_termination(const TerminationView& view, const info::Tolerances& tolerances,
                       std::int64_t iteration, std::int64_t max_iter, double elapsed,
                       double time_limit, std::int64_t batch, cudaStream_t stream);

// The status kernels below also record the iteration at which they set a
// status, so that the reported iteration count is never left from an
// earlier solve.

__global__ void set_all_status_impl(std::int32_t* status, std::int32_t* termination_iteration,
                                    std::int32_t value, std::int64_t iteration, std::int64_t batch);
// status := value for every problem.
void set_all_status(std::int32_t* status, std::int32_t* termination_iteration, std::int32_t value,
                    std::int64_t iteration, std::int64_t batch, cudaStream_t stream);

__global__ void set_unsaved_status_impl(std::int32_t* status, std::int32_t* termination_iteration,
                                        const std::int32_t* saved, std::int32_t value,
                                        std::int64_t iteration, std::int64_t batch);
// status := value where saved is 0.
void set_unsaved_status(std::int32_t* status, std::int32_t* termination_iteration,
                        const std::int32_t* saved, std::int32_t value, std::int64_t iteration,
                        std::int64_t batch, cudaStream_t stream);

__global__ void set_unsaved_status_where_failed_impl(std::int32_t* status,
                                                     std::int32_t* termination_iteration,
                                                     const std::int32_t* saved, std::int32_t value,
                                                     std::int64_t iteration, std::int64_t batch,
                                                     const volatile std::int32_t* ok);
// status := value where saved is 0 and the (mapped) ok flag is 0.
void set_unsaved_status_where_failed(std::int32_t* status, std::int32_t* termination_iteration,
                                     const std::int32_t* saved, std::int32_t value,
                                     std::int64_t iteration, std::int64_t batch,
                                     const std::int32_t* ok, cudaStream_t stream);

__global__ void small_step_terminate_impl(const double* step, std::int32_t* status,
                                          std::int32_t* termination_iteration, double min_step,
                                          std::int64_t iteration, std::int64_t batch);
// A running problem whose step is at most min_step (not NaN) ends with
// InsufficientProgress.
void small_step_terminate(const double* step, std::int32_t* status,
                          std::int32_t* termination_iteration, double min_step,
                          std::int64_t iteration, std::int64_t batch, cudaStream_t stream);

__global__ void zero_alpha_for_terminated_impl(double* step, const std::int32_t* status,
                                               std::int64_t batch);
// step := 0 for every problem with a status.
void zero_alpha_for_terminated(double* step, const std::int32_t* status, std::int64_t batch,
                               cudaStream_t stream);

}  // namespace zerbal
