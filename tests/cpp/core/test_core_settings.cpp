/*
 * Pins the defaults of IPMSettings and Settings, how Settings behaves when copied and moved, the
 * integer values of several enumerators, and the exact messages check_settings throws for values
 * it refuses. The default tests only construct objects and compare fields. The check test changes
 * one field of a fresh Settings for each case, calls check_settings, and requires a
 * std::invalid_argument whose text matches exactly. It then confirms that the boundary values and
 * a plain default Settings are accepted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/settings.h"
#include "core/settings_checks.h"

namespace zerbal {
namespace {

// Each double option is listed as its name, the value read from a default IPMSettings and the
// expected default, so one loop covers all of them and reports a mismatch by name. EXPECT_EQ
// compares exactly, so a default that is off by one rounding step also fails.
TEST(IPMSettings, DoubleDefaults) {
  const IPMSettings s;
  const std::pair<const char*, std::pair<double, double>> fields[] = {
      {"max_step_fraction", {s.max_step_fraction, 0.99}},
      {"tol_gap_abs", {s.tol_gap_abs, 1e-8}},
      {"tol_gap_rel", {s.tol_gap_rel, 1e-8}},
      {"tol_feas", {s.tol_feas, 1e-8}},
      {"tol_infeas_abs", {s.tol_infeas_abs, 1e-8}},
      {"tol_infeas_rel", {s.tol_infeas_rel, 1e-8}},
      {"tol_ktratio", {s.tol_ktratio, 1e-6}},
      {"reduced_tol_gap_abs", {s.reduced_tol_gap_abs, 5e-5}},
      {"reduced_tol_gap_rel", {s.reduced_tol_gap_rel, 5e-5}},
      {"reduced_tol_feas", {s.reduced_tol_feas, 1e-4}},
      {"reduced_tol_infeas_abs", {s.reduced_tol_infeas_abs, 5e-12}},
      {"reduced_tol_infeas_rel", {s.reduced_tol_infeas_rel, 5e-5}},
      {"reduced_tol_ktratio", {s.reduced_tol_ktratio, 1e-4}},
      {"equilibration_min_scaling", {s.equilibration_min_scaling, 1e-4}},
      {"equilibration_max_scaling", {s.equilibration_max_scaling, 1e4}},
      {"linesearch_backtrack_step", {s.linesearch_backtrack_step, 0.8}},
      {"min_switch_step_length", {s.min_switch_step_length, 0.1}},
      {"min_terminate_step_length", {s.min_terminate_step_length, 1e-4}},
      {"static_regularization_constant", {s.static_regularization_constant, 1e-8}},
      {"static_regularization_proportional",
       {s.static_regularization_proportional, 4.930380657631324e-32}},
      {"dynamic_regularization_eps", {s.dynamic_regularization_eps, 1e-13}},
      {"dynamic_regularization_delta", {s.dynamic_regularization_delta, 2e-7}},
      {"diff_smoothing_mu", {s.diff_smoothing_mu, 1e-4}},
      {"diff_smoothing_step_factor", {s.diff_smoothing_step_factor, 30.0}},
  };
  // The name streamed after the assertion labels the row that failed, because the loop itself
  // gives no other hint.
  for (const auto& [name, values] : fields) EXPECT_EQ(values.first, values.second) << name;
  // The proportional regularization default is also compared with 2^-104 built by ldexp, so the
  // decimal literal in the table and that power of two must be the same double.
  EXPECT_EQ(s.static_regularization_proportional, std::ldexp(1.0, -104));
}

TEST(IPMSettings, OtherDefaults) {
  const IPMSettings s;
  EXPECT_TRUE(s.equilibration_enable);
  EXPECT_EQ(s.equilibration_max_iter, 10);
  EXPECT_TRUE(s.static_regularization_enable);
  EXPECT_TRUE(s.dynamic_regularization_enable);
  EXPECT_EQ(s.kkt_solver_type, KKTSolverType::Auto);
  EXPECT_EQ(s.diff_method, DiffMethod::Auto);
  EXPECT_EQ(s.max_lu_nnz, -1);
  EXPECT_EQ(s.cudss_ir_steps, 2);
  EXPECT_FALSE(s.cudss_pivot_enable);
  EXPECT_TRUE(s.chordal_decomposition_enable);
  // The merge method is a std::string, so this compares its contents rather than a pointer.
  EXPECT_EQ(s.chordal_decomposition_merge_method, "clique_graph");
}

TEST(Settings, Defaults) {
  const Settings s;
  EXPECT_EQ(s.device_id, -1);
  EXPECT_EQ(s.solver, SolverType::IPM);
  EXPECT_EQ(s.max_iter, 200u);
  // isinf alone would also accept negative infinity, so the sign test requires the default time
  // limit to be positive infinity.
  EXPECT_TRUE(std::isinf(s.time_limit) && s.time_limit > 0);
  EXPECT_TRUE(s.verbose);
  EXPECT_FALSE(s.enable_grad);
  EXPECT_FALSE(s.yolo);
  EXPECT_EQ(s.yolo_num_iters, 15u);
  // The nested ipm member must carry the IPMSettings defaults; two of its fields, one string and
  // one double, stand in for the rest.
  EXPECT_EQ(s.ipm.chordal_decomposition_merge_method, "clique_graph");
  EXPECT_EQ(s.ipm.max_step_fraction, 0.99);
}

// A copy must own its own data. After copying, the original's merge method changes to "none", but
// the copy keeps "parent_child" and its tolerance of 1e-3. The object moved to from the copy keeps
// the string too.
TEST(Settings, CopiesAreIndependent) {
  Settings s;
  s.ipm.chordal_decomposition_merge_method = "parent_child";
  s.ipm.tol_feas = 1e-3;
  Settings copy = s;
  s.ipm.chordal_decomposition_merge_method = "none";
  EXPECT_EQ(copy.ipm.chordal_decomposition_merge_method, "parent_child");
  EXPECT_EQ(copy.ipm.tol_feas, 1e-3);
  const Settings moved = std::move(copy);
  EXPECT_EQ(moved.ipm.chordal_decomposition_merge_method, "parent_child");
}

// The enumerators' integer values are fixed here, so inserting or reordering enumerators makes
// this test fail.
TEST(Enums, Values) {
  EXPECT_EQ(static_cast<int>(SolverStatus::Unsolved), 0);
  EXPECT_EQ(static_cast<int>(SolverStatus::AlmostSolved), 4);
  EXPECT_EQ(static_cast<int>(SolverStatus::NumericalError), 9);
  EXPECT_EQ(static_cast<int>(SolverStatus::CallbackTerminated), 11);
  EXPECT_EQ(static_cast<int>(KKTSolverType::Woodbury), 3);
  EXPECT_EQ(static_cast<int>(DiffMethod::Smoothed), 2);
}

// The options no Python property reaches (the equilibration group) and
// enumeration values outside their lists; the ranges Python users set are
// covered by the module's tests.
TEST(SettingsChecks, RefusesWhatPythonCannotSet) {
  // Each case pairs a change to a default Settings with the exact message that check_settings must
  // throw. The enum cases cast integers outside the listed enumerators: 4 for the KKT type, -1 for
  // the diff method and 1 for the solver.
  const std::pair<std::function<void(Settings&)>, std::string> cases[] = {
      {[](Settings& s) { s.ipm.equilibration_max_iter = -1; },
       "Settings: equilibration_max_iter must lie in [0, 1000]"},
      {[](Settings& s) { s.ipm.equilibration_max_iter = 1001; },
       "Settings: equilibration_max_iter must lie in [0, 1000]"},
      {[](Settings& s) { s.ipm.equilibration_min_scaling = 0.0; },
       "Settings: equilibration_min_scaling must be positive and finite"},
      {[](Settings& s) { s.ipm.equilibration_max_scaling = 1e-5; },
       "Settings: equilibration_max_scaling must be finite and >= equilibration_min_scaling"},
      {[](Settings& s) { s.ipm.equilibration_max_scaling = INFINITY; },
       "Settings: equilibration_max_scaling must be finite and >= equilibration_min_scaling"},
      {[](Settings& s) { s.ipm.kkt_solver_type = static_cast<KKTSolverType>(4); },
       "Settings: kkt_solver_type must be Auto, CuDSS, Riccati or Woodbury"},
      {[](Settings& s) { s.ipm.diff_method = static_cast<DiffMethod>(-1); },
       "Settings: diff_method must be Auto, Exact or Smoothed"},
      {[](Settings& s) { s.solver = static_cast<SolverType>(1); },
       "Settings: solver must be SolverType.IPM"},
  };
  for (const auto& [set, message] : cases) {
    // A fresh Settings for each case keeps an earlier change from causing or hiding a later
    // refusal.
    Settings settings;
    set(settings);
    try {
      check_settings(settings);
      // This line runs only when check_settings returns normally, and the message names the case
      // that was wrongly accepted.
      ADD_FAILURE() << "accepted: " << message;
    } catch (const std::invalid_argument& e) {
      // what() returns const char*, and comparing it with a std::string makes EXPECT_EQ compare
      // the text itself.
      EXPECT_EQ(e.what(), message);
    }
  }
  // Boundary values must pass. Zero iterations is the low end of [0, 1000], and a max scaling
  // equal to the min scaling meets the >= rule.
  Settings edges;
  edges.ipm.equilibration_max_iter = 0;
  edges.ipm.equilibration_max_scaling = edges.ipm.equilibration_min_scaling;
  EXPECT_NO_THROW(check_settings(edges));
  EXPECT_NO_THROW(check_settings(Settings{}));
}

}  // namespace
}  // namespace zerbal
