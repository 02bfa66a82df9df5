// The predictor-corrector iteration of the homogeneous embedding and the
// finishing work that turns the saved slots into the reported solution.
#include <chrono>
#include <iostream>

#include "core/cuda_check.h"
#include "ipm/best_iterate.h"
#include "ipm/compiled_solver.h"
#include "ipm/directions.h"
#include "ipm/final_status.h"
#include "ipm/pd_gate.h"
#include "ipm/solver_info.h"

namespace zerbal {

namespace {

using Clock = std::chrono::system_clock;

double secondsSince(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return static_cast<double>(ns.count()) / 1e9;
}

bool hasGenpowCones(const Cones& cones) {
  return cones.num_gen_power_cones > 0 || cones.num_xcone_genpow > 0;
}

void copyDevice(double* to, const double* from, std::int64_t count, cudaStream_t stream) {
  if (count > 0)
    check_cuda(cudaMemcpyAsync(to, from, sizeof(double) * static_cast<std::size_t>(count),
                               cudaMemcpyDeviceToDevice, stream),
               __FILE__, __LINE__);
}

// Problems whose last scaling update failed end NumericalError unless they
// hold saved slots. The kernel reads the mapped flags on the device, so they
// are set back to 1 only once it has run.
void markScalingFailures(CompiledSolver& solver, std::int64_t iteration, cudaStream_t stream) {
  Cones& cones = solver.problem.cones;
  if (cones.scaling_ok == nullptr) return;
  const std::int64_t batch = solver.batchSize();
  bool anyFailed = false;
  for (std::int64_t b = 0; b < batch; ++b) anyFailed = anyFailed || cones.scaling_ok[b] == 0;
  if (!anyFailed) return;
  set_unsaved_status_where_failed(solver.info.status.get(), solver.info.termination_iteration.get(),
                                  solver.solution.saved.get(),
                                  static_cast<std::int32_t>(SolverStatus::NumericalError),
                                  iteration, batch, cones.d_scaling_ok, stream);
  cudaStreamSynchronize(stream);
  for (std::int64_t b = 0; b < batch; ++b) cones.scaling_ok[b] = 1;
}

}  // namespace

void CompiledSolver::runIterations(cudaStream_t stream) {
  Cones& cones = problem.cones;
  const std::int64_t n = this->n(), m = this->m(), batch = batchSize(), totalXn = xConeTotal();
  const IPMSettings& ipm = settings.ipm;
  const bool yolo = settings.yolo;
  std::int8_t* gate = hasGenpowCones(cones) ? pd_enabled.get() : nullptr;

  sigma.setConstant(1.0, stream);
  alpha.setConstant(0.0, stream);
  if (gate != nullptr) init_pd_enabled_per_batch(gate, batch, 1, stream);
  const Clock::time_point t0 = Clock::now();
  if (cones.scaling_ok != nullptr) {
    // The flags are written by device work of the start; only an idle
    // stream may have them reset.
    cudaStreamSynchronize(stream);
    for (std::int64_t b = 0; b < batch; ++b) cones.scaling_ok[b] = 1;
  }
  if (yolo) yolo_guard(*this, stream);

  std::int64_t k = 0;
  bool factorFailed = false;
  for (;;) {
    residuals.compute(iterate, problem, stream);
    iterate.computeMu(mu, residuals, cones, stream);
    if (!yolo) {
      info.recordStep(mu, alpha, sigma, static_cast<std::int32_t>(k), stream);
      info.update(problem, iterate, residuals, stream);
      info.printIteration(settings, stream);
      updateBestIterate(iterate, solution, info, batch, stream);
      const bool allDone = info.checkTermination(residuals, settings, static_cast<std::int32_t>(k),
                                                 stream, secondsSince(t0));
      saveTerminatedSolutions(iterate, solution, info, info.status.get(), batch, stream);
      if (allDone) break;
      // Terminated problems stay frozen on their saved slots. A running
      // problem that holds a best iterate goes on from its current one, as it
      // would alone: putting it back on the best iterate would repeat the
      // same step from the same point for good, so a batch would end
      // problems AlmostSolved that solve on their own.
      if (batch > 1) freeze_terminated_problems(*this, stream);
      markScalingFailures(*this, k, stream);
    } else if (k >= static_cast<std::int64_t>(settings.yolo_num_iters)) {
      break;
    }

    iterate.updateScaling(cones, mu, 0, stream, nullptr, gate);
    ++k;
    kkt_solver->refreshXconeHs(cones, stream);
    const bool factored = kkt_solver->updateFactorOnly(
        cones, iterate.s, iterate.z, mu, 0, ipm.static_regularization_constant,
        ipm.static_regularization_proportional, ipm.static_regularization_enable, problem.q,
        problem.b, workx, packed_rhs, packed_sol, x2, z2, stream);
    if (!factored && !yolo) {
      factorFailed = true;
      break;
    }

    // Predictor.
    step_rhs.buildAffineRhs(residuals, iterate, cones, stream);
    solveAffineDirection(direction, step_rhs, stream);
    iterate.computeStepLength(direction, cones, 0, alpha, alpha_dual_bound, ipm.max_step_fraction,
                              ipm.linesearch_backtrack_step, ipm.min_terminate_step_length,
                              alpha_primal_bound, stream);
    calc_solver_parameters(sigma.data(), mehrotra_factor.data(), alpha.data(), k, batch, stream);

    // Corrector.
    step_rhs.buildCombinedRhs(residuals, iterate, cones, direction, sigma, mu, mehrotra_factor,
                              stream);
    solveCombinedDirection(direction, step_rhs, stream);
    iterate.computeStepLength(direction, cones, 1, alpha, alpha_dual_bound, ipm.max_step_fraction,
                              ipm.linesearch_backtrack_step, ipm.min_terminate_step_length,
                              alpha_primal_bound, stream);
    // Inside the cones is not enough. The corrector linearises s z = sigma mu
    // and the gap row x'Px / tau: from a pair with s and z both far below mu
    // the step can raise mu well above its value here, and a convex QP then
    // jumps from one constraint to another and back, its residuals going to
    // 0 while its gap stays. The step ends before mu comes back up. The
    // first step is exempt: the mu of a start point is not yet the
    // problem's, and the first step must be free to raise it (b in units of
    // 1e8 does).
    if (k > 1) iterate.capStepAtMuRise(direction, cones, alpha, stream);
    if (!yolo)
      small_step_terminate(alpha.data(), info.status.get(), info.termination_iteration.get(),
                           ipm.min_terminate_step_length, k, batch, stream);
    zero_alpha_for_terminated(alpha.data(), info.status.get(), batch, stream);
    if (gate != nullptr)
      switch_scaling_on_small_step(alpha.data(), gate, batch, ipm.min_switch_step_length, stream);
    iterate.applyStep(direction, alpha, stream);
    if (yolo) yolo_guard(*this, stream);
  }

  if (yolo) {
    set_all_status(info.status.get(), info.termination_iteration.get(),
                   static_cast<std::int32_t>(SolverStatus::MaxIterations), k, batch, stream);
    if (totalXn >= 1)
      copyDevice(solution.saved_z_x.data(), yolo_z_x.data(), totalXn * batch, stream);
    info.iteration = static_cast<std::int32_t>(k);
    // The loop computed no information; the objectives reported are those
    // of the point returned, evaluated once here.
    evaluate_reported_points(*this, stream);
    copyDevice(solution.saved_pcost.data(), info.cost_primal.data(), batch, stream);
    copyDevice(solution.saved_dcost.data(), info.cost_dual.data(), batch, stream);
    info.copyStatusToHost(stream);
    if (totalXn >= 1)
      copyDevice(iterate.z_x.data(), solution.saved_z_x.data(), totalXn * batch, stream);
  } else {
    if (factorFailed) {
      if (settings.verbose)
        std::cerr << "NumericalError: KKT factor failure at iter " << k << "\n" << std::flush;
      set_running_status(info.status.get(), info.termination_iteration.get(),
                         static_cast<std::int32_t>(SolverStatus::NumericalError), k, batch, stream);
    }
    saveTerminatedSolutions(iterate, solution, info, info.status.get(), batch, stream);
    info.restoreBestIterate(batch, stream);
    evaluate_reported_points(*this, stream);
    info.copyFinalToHost(settings, stream);
    if (totalXn >= 1)
      copyDevice(iterate.z_x.data(), solution.saved_z_x.data(), totalXn * batch, stream);
  }

  solution.finalize(n, m, batch, problem.equilibration, info, ipm.equilibration_enable, stream);
  info.setSolveTime(secondsSince(t0));
  solution.copySolveTime(info);
  cudaStreamSynchronize(stream);
  info.printSummary(settings, stream);
}

}  // namespace zerbal
