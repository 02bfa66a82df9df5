#include "core/settings_checks.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/cuda.h"

namespace zerbal {

namespace {

[[noreturn]] void refuse(const char* name, const char* rule) {
  throw std::invalid_argument(std::string("Settings: ") + name + " must " + rule);
}

void requirePositive(const char* name, double value) {
  if (!(value > 0.0 && std::isfinite(value))) refuse(name, "be positive and finite");
}

void requireNonNegative(const char* name, double value) {
  if (!(value >= 0.0 && std::isfinite(value))) refuse(name, "be finite and >= 0");
}

// [0, 1): a step-length threshold of 1 or more would call every step small.
void requireStepThreshold(const char* name, double value) {
  if (!(value >= 0.0 && value < 1.0)) refuse(name, "lie in [0, 1)");
}

// One of the two gap measures may be switched off with 0, not both: the
// gap test would then never pass.
void requireGapPair(const char* absName, double abs, const char* relName, double rel,
                    const char* bothRule) {
  requireNonNegative(absName, abs);
  requireNonNegative(relName, rel);
  if (abs == 0.0 && rel == 0.0) refuse(absName, bothRule);
}

// A device the runtime does not know would fail only later, inside the
// solver's construction, with the runtime's bare "invalid device ordinal".
// A runtime that cannot count its devices leaves 0, and no number passes.
void checkDevice(std::int32_t deviceId) {
  int count = 0;
  (void)cudaGetDeviceCount(&count);
  if (deviceId < -1 || deviceId >= count) {
    const std::string rule = "be -1 (the current device) or a device below device_count() (" +
                             std::to_string(count) + ")";
    refuse("device_id", rule.c_str());
  }
}

void checkTolerances(const IPMSettings& ipm) {
  requireGapPair("tol_gap_abs", ipm.tol_gap_abs, "tol_gap_rel", ipm.tol_gap_rel,
                 "be positive when tol_gap_rel is 0");
  requirePositive("tol_feas", ipm.tol_feas);
  requirePositive("tol_infeas_abs", ipm.tol_infeas_abs);
  requirePositive("tol_infeas_rel", ipm.tol_infeas_rel);
  requirePositive("tol_ktratio", ipm.tol_ktratio);
  requireGapPair("reduced_tol_gap_abs", ipm.reduced_tol_gap_abs, "reduced_tol_gap_rel",
                 ipm.reduced_tol_gap_rel, "be positive when reduced_tol_gap_rel is 0");
  requirePositive("reduced_tol_feas", ipm.reduced_tol_feas);
  requirePositive("reduced_tol_infeas_abs", ipm.reduced_tol_infeas_abs);
  requirePositive("reduced_tol_infeas_rel", ipm.reduced_tol_infeas_rel);
  requirePositive("reduced_tol_ktratio", ipm.reduced_tol_ktratio);
}

void checkEquilibration(const IPMSettings& ipm) {
  if (ipm.equilibration_max_iter < 0 || ipm.equilibration_max_iter > 1000) {
    refuse("equilibration_max_iter", "lie in [0, 1000]");
  }
  requirePositive("equilibration_min_scaling", ipm.equilibration_min_scaling);
  if (!(ipm.equilibration_max_scaling >= ipm.equilibration_min_scaling &&
        std::isfinite(ipm.equilibration_max_scaling))) {
    refuse("equilibration_max_scaling", "be finite and >= equilibration_min_scaling");
  }
}

// A factor of 1 or less would make the backtracking search loop without end.
void checkSteps(const IPMSettings& ipm) {
  if (!(ipm.linesearch_backtrack_step > 0.0 && ipm.linesearch_backtrack_step < 1.0)) {
    refuse("linesearch_backtrack_step", "lie in (0, 1)");
  }
  requireStepThreshold("min_switch_step_length", ipm.min_switch_step_length);
  requireStepThreshold("min_terminate_step_length", ipm.min_terminate_step_length);
}

void checkRegularization(const IPMSettings& ipm) {
  requireNonNegative("static_regularization_constant", ipm.static_regularization_constant);
  requireNonNegative("static_regularization_proportional", ipm.static_regularization_proportional);
  requireNonNegative("dynamic_regularization_eps", ipm.dynamic_regularization_eps);
  requireNonNegative("dynamic_regularization_delta", ipm.dynamic_regularization_delta);
}

void checkChoices(const IPMSettings& ipm) {
  const auto kkt = static_cast<std::int32_t>(ipm.kkt_solver_type);
  if (kkt < static_cast<std::int32_t>(KKTSolverType::Auto) ||
      kkt > static_cast<std::int32_t>(KKTSolverType::Woodbury)) {
    refuse("kkt_solver_type", "be Auto, CuDSS, Riccati or Woodbury");
  }
  const auto diff = static_cast<std::int32_t>(ipm.diff_method);
  if (diff < static_cast<std::int32_t>(DiffMethod::Auto) ||
      diff > static_cast<std::int32_t>(DiffMethod::Smoothed)) {
    refuse("diff_method", "be Auto, Exact or Smoothed");
  }
}

// The linear solver's options: a refinement count of 2^31 - 1 would run for
// hours inside one solve, where the time limit is not looked at.
void checkLinearSolver(const IPMSettings& ipm) {
  if (ipm.max_lu_nnz != -1 && ipm.max_lu_nnz <= 0) {
    refuse("max_lu_nnz", "be -1 (the cuDSS default) or positive");
  }
  if (ipm.cudss_ir_steps < 0 || ipm.cudss_ir_steps > 100)
    refuse("cudss_ir_steps", "lie in [0, 100]");
}

void checkMergeMethod(const std::string& method) {
  if (method != "clique_graph" && method != "parent_child" && method != "none") {
    refuse("chordal_decomposition_merge_method", "be 'clique_graph', 'parent_child' or 'none'");
  }
}

}  // namespace

// The refinement walks the equilibrated problem, whose data have unit scale,
// back along the central path to diff_smoothing_mu: past 1 the point leaves
// the solution farther than the data's own scale (1e300 gave gradients of
// 1e51).
void check_smoothing_settings(const IPMSettings& ipm) {
  if (!(ipm.diff_smoothing_mu > 0.0 && ipm.diff_smoothing_mu <= 1.0)) {
    refuse("diff_smoothing_mu", "lie in (0, 1]");
  }
  if (!(ipm.diff_smoothing_step_factor > 1.0 && std::isfinite(ipm.diff_smoothing_step_factor))) {
    refuse("diff_smoothing_step_factor", "be finite and greater than 1");
  }
}

void check_settings(const Settings& settings) {
  checkDevice(settings.device_id);
  if (settings.solver != SolverType::IPM) refuse("solver", "be SolverType.IPM");
  if (!(settings.time_limit >= 0.0)) refuse("time_limit", "be >= 0 (infinity for no limit)");
  const IPMSettings& ipm = settings.ipm;
  // A whole step to the boundary leaves s or z with a zero entry, where the
  // cone scalings divide by it.
  if (!(ipm.max_step_fraction > 0.0 && ipm.max_step_fraction < 1.0)) {
    refuse("max_step_fraction", "lie in (0, 1)");
  }
  checkTolerances(ipm);
  checkEquilibration(ipm);
  checkSteps(ipm);
  checkRegularization(ipm);
  checkChoices(ipm);
  check_smoothing_settings(ipm);
  checkLinearSolver(ipm);
  checkMergeMethod(ipm.chordal_decomposition_merge_method);
}

}  // namespace zerbal
