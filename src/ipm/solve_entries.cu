// The entries a binding calls: setup, the two solves and the loading of a
// problem's values for the backward pass, with the preparation of a solve.
#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/cuda_check.h"
#include "core/device_memory.h"
#include "ipm/compiled_solver.h"
#include "ipm/solve_prep_kernels.h"

namespace zerbal {

namespace {

using Clock = std::chrono::system_clock;

void selectDevice(std::int32_t deviceId) {
  if (deviceId >= 0) check_cuda(cudaSetDevice(deviceId), __FILE__, __LINE__);
}

void copyValues(double* to, const double* from, std::int64_t count, cudaStream_t stream) {
  if (count > 0)
    check_cuda(cudaMemcpyAsync(to, from, sizeof(double) * static_cast<std::size_t>(count),
                               cudaMemcpyDeviceToDevice, stream),
               __FILE__, __LINE__);
}

void clearFlags(std::int32_t* flags, std::int64_t batch, cudaStream_t stream) {
  check_cuda(
      cudaMemsetAsync(flags, 0, sizeof(std::int32_t) * static_cast<std::size_t>(batch), stream),
      __FILE__, __LINE__);
}

InfBRows infBRows(const Cones& cones) {
  const std::int64_t z = cones.num_zero_cones, l = cones.num_nonneg_cones;
  return {0, z, z, z + l};
}

// Runs the infinite-b scan and brings its flags to the host: the
// unrepairable bit into inf_b_flags. Returns whether some problem has a +inf
// entry on a nonnegative row.
bool scanInfB(CompiledSolver& solver, bool repair, cudaStream_t stream) {
  std::fill(solver.inf_b_flags.begin(), solver.inf_b_flags.end(), 0);
  const Cones& cones = solver.problem.cones;
  if (cones.num_zero_cones + cones.num_nonneg_cones == 0) return false;
  ProblemData& problem = solver.problem;
  const std::int64_t batch = solver.batchSize();
  sanitize_inf_b(problem.b.data(), problem.A.values.get(), problem.A.row_offsets.get(),
                 solver.inf_b_flags_device.get(), infBRows(cones), problem.m, problem.A.nnz, batch,
                 repair, stream);
  std::vector<std::int32_t> flags(static_cast<std::size_t>(batch));
  check_cuda(cudaMemcpyAsync(flags.data(), solver.inf_b_flags_device.get(),
                             sizeof(std::int32_t) * flags.size(), cudaMemcpyDeviceToHost, stream),
             __FILE__, __LINE__);
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  bool repairable = false;
  for (std::size_t b = 0; b < flags.size(); ++b) {
    solver.inf_b_flags[b] = (flags[b] & kInfBUnrepairable) != 0 ? 1 : 0;
    repairable = repairable || (flags[b] & kInfBRepaired) != 0;
  }
  return repairable;
}

// The repair of +inf entries of b on nonnegative rows for one solve: the
// emptied rows of A get their values back when the solve ends, so that a
// later solve without a new setup sees the problem's own A.
class InfBRepair {
 public:
  InfBRepair(CompiledSolver& solver, cudaStream_t stream) : solver_(solver) {
    if (!scanInfB(solver, false, stream)) return;
    ProblemData& problem = solver.problem;
    const std::int64_t batch = solver.batchSize();
    const std::int64_t aCount = problem.A.nnz * batch, bCount = problem.m * batch;
    backup_ =
        std::make_unique<DeviceBuffer>(sizeof(double) * static_cast<std::size_t>(aCount + bCount));
    copyValues(originalA(), problem.A.values.get(), aCount, stream);
    copyValues(originalB(), problem.b.data(), bCount, stream);
    sanitize_inf_b(problem.b.data(), problem.A.values.get(), problem.A.row_offsets.get(),
                   solver.inf_b_flags_device.get(), infBRows(problem.cones), problem.m,
                   problem.A.nnz, batch, true, stream);
  }

  // rescaled: the equilibration of this solve was computed after the repair,
  // so the original values are scaled to it on their way back.
  void restore(bool rescaled, cudaStream_t stream) {
    if (!backup_) return;
    ProblemData& problem = solver_.problem;
    const Equilibration& eq = problem.equilibration;
    restore_repaired_rows(problem.A.values.get(), originalA(), originalB(),
                          problem.A.row_offsets.get(), problem.A.col_indices.get(),
                          rescaled ? eq.e.data() : nullptr, rescaled ? eq.d.data() : nullptr,
                          infBRows(problem.cones), problem.n, problem.m, problem.A.nnz,
                          solver_.batchSize(), stream);
    check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
    backup_.reset();
  }

 private:
  double* originalA() const { return static_cast<double*>(backup_->get()); }
  double* originalB() const { return originalA() + solver_.problem.A.nnz * solver_.batchSize(); }

  CompiledSolver& solver_;
  std::unique_ptr<DeviceBuffer> backup_;
};

// The solve body around either start.
template <class Start>
void runSolve(CompiledSolver& solver, const double* q, const double* b, cudaStream_t stream,
              Start&& start) {
  selectDevice(solver.device_id);
  cudaGetLastError();
  const std::int64_t batch = solver.batchSize();
  solver.info.resetStatuses(stream);
  clearFlags(solver.solution.saved.get(), batch, stream);
  ProblemData& problem = solver.problem;
  Cones& cones = problem.cones;
  const Settings& settings = solver.settings;
  solver.info.printBanner(settings, problem, cones, solver.kkt_solver->solverType());
  solver.info.printHeader(settings);
  copyValues(problem.q.data(), q, solver.n() * batch, stream);
  copyValues(problem.b.data(), b, solver.m() * batch, stream);

  InfBRepair repair(solver, stream);
  bool rescaled = false;
  if (settings.ipm.equilibration_enable) {
    if (solver.equilibration_computed) {
      problem.equilibration.applyToVectors(problem.P, problem.d_P_row_index, problem.q, problem.b,
                                           settings.ipm, stream);
    } else {
      problem.equilibration.equilibrate(problem.P, problem.d_P_row_index, problem.A,
                                        problem.d_A_row_index, problem.q, problem.b, settings.ipm,
                                        cones, stream);
      solver.equilibration_computed = true;
      rescaled = true;
    }
  }
  solver.kkt_solver->populate(problem.P, problem.A, stream);
  solver.kkt_solver->snapshotXconeSlots(cones, stream);
  solver.computeCachedNorms(stream);
  start();
  solver.runIterations(stream);
  repair.restore(rescaled, stream);

  for (std::int64_t i = 0; i < batch; ++i) {
    if (solver.inf_b_flags[static_cast<std::size_t>(i)] == 0) continue;
    solver.info.status_host[static_cast<std::size_t>(i)] = SolverStatus::PrimalInfeasible;
    const auto status = static_cast<std::int32_t>(SolverStatus::PrimalInfeasible);
    // Both status arrays, so that every output path reports the override.
    check_cuda(
        cudaMemcpy(solver.info.status.get() + i, &status, sizeof(status), cudaMemcpyHostToDevice),
        __FILE__, __LINE__);
    check_cuda(cudaMemcpy(solver.solution.status.get() + i, &status, sizeof(status),
                          cudaMemcpyHostToDevice),
               __FILE__, __LINE__);
  }
  if (DiffState* state = solver.diff_state()) state->cacheNewSolve(solver, stream);
}

}  // namespace

void CompiledSolver::setup(const double* P_values, const double* A_values, cudaStream_t stream) {
  selectDevice(device_id);
  const Clock::time_point start = Clock::now();
  copyValues(problem.P.values.get(), P_values, problem.P.nnz * batchSize(), stream);
  copyValues(problem.A.values.get(), A_values, problem.A.nnz * batchSize(), stream);
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  info.setup_time =
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
      1e9;
  setup_done = true;
  equilibration_computed = false;
}

void CompiledSolver::solve(const double* q, const double* b, cudaStream_t stream) {
  if (!setup_done) throw std::runtime_error("setup() must be called before solve()");
  solveImpl(q, b, stream);
}

void CompiledSolver::solveWarmStart(const double* q, const double* b, const double* warm_x,
                                    const double* warm_z, const double* warm_s, cudaStream_t stream,
                                    const double* warm_z_x) {
  if (!setup_done) throw std::runtime_error("setup() must be called before solve()");
  solveWarmStartImpl(q, b, warm_x, warm_z, warm_s, warm_z_x, stream);
}

void CompiledSolver::solveImpl(const double* q, const double* b, cudaStream_t stream) {
  runSolve(*this, q, b, stream, [&] { defaultStart(stream); });
}

void CompiledSolver::solveWarmStartImpl(const double* q, const double* b, const double* warm_x,
                                        const double* warm_z, const double* warm_s,
                                        const double* warm_z_x, cudaStream_t stream) {
  runSolve(*this, q, b, stream, [&] { warmStart(warm_x, warm_z, warm_s, warm_z_x, stream); });
}

void CompiledSolver::loadProblemData(const double* P_values, const double* A_values,
                                     const double* q, const double* b, cudaStream_t stream) {
  selectDevice(device_id);
  const std::int64_t batch = batchSize();
  copyValues(problem.P.values.get(), P_values, problem.P.nnz * batch, stream);
  copyValues(problem.A.values.get(), A_values, problem.A.nnz * batch, stream);
  copyValues(problem.q.data(), q, n() * batch, stream);
  copyValues(problem.b.data(), b, m() * batch, stream);
  sanitizeInfB(stream);
  equilibration_computed = false;
  if (settings.ipm.equilibration_enable) {
    problem.equilibration.equilibrate(problem.P, problem.d_P_row_index, problem.A,
                                      problem.d_A_row_index, problem.q, problem.b, settings.ipm,
                                      problem.cones, stream);
    equilibration_computed = true;
  }
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
}

void CompiledSolver::sanitizeInfB(cudaStream_t stream) {
  scanInfB(*this, true, stream);
}

void CompiledSolver::computeCachedNorms(cudaStream_t stream) {
  const Equilibration& eq = problem.equilibration;
  compute_cached_norms(problem.unscaled_b_norm.data(), problem.unscaled_q_norm.data(),
                       problem.b.data(), problem.q.data(), eq.e_inv.data(), eq.d_inv.data(),
                       eq.c.data(), n(), m(), batchSize(), stream);
  const CSR& A = problem.A;
  const CSR& P = problem.P;
  compute_unscaled_row_norms(
      problem.unscaled_A_row_norms.data(),
      {A.values.get(), A.row_offsets.get(), problem.d_A_row_index, A.col_indices.get(), A.nnz, m(),
       n(), eq.e_inv.data(), eq.d_inv.data(), nullptr},
      batchSize(), stream);
  compute_unscaled_row_norms(
      problem.unscaled_A_col_norms.data(),
      {A.values.get(), problem.d_A_csc_col_offsets, nullptr, problem.d_A_csc_rows, A.nnz, n(), m(),
       eq.d_inv.data(), eq.e_inv.data(), nullptr, problem.d_A_csc_positions},
      batchSize(), stream);
  compute_unscaled_matrix_norm(
      problem.unscaled_P_norm.data(),
      {P.values.get(), P.row_offsets.get(), problem.d_P_row_index, P.col_indices.get(), P.nnz, n(),
       n(), eq.d_inv.data(), eq.d_inv.data(), eq.c.data()},
      batchSize(), stream);
}

}  // namespace zerbal
