// Option records of a solver: the interior-point options and the solver
// options that embed them, with the enums they select from. Plain records:
// their ranges are checked when a solver is built (settings_checks.h).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace zerbal {

enum class SolverStatus : std::int32_t {
  Unsolved = 0,
  Solved = 1,
  PrimalInfeasible = 2,
  DualInfeasible = 3,
  AlmostSolved = 4,
  AlmostPrimalInfeasible = 5,
  AlmostDualInfeasible = 6,
  MaxIterations = 7,
  MaxTime = 8,
  NumericalError = 9,
  InsufficientProgress = 10,
  CallbackTerminated = 11,
};

enum class KKTSolverType : std::int32_t { Auto = 0, CuDSS = 1, Riccati = 2, Woodbury = 3 };

enum class DiffMethod : std::int32_t { Auto = 0, Exact = 1, Smoothed = 2 };

enum class SolverType : std::int32_t { IPM = 0 };

struct IPMSettings {
  double max_step_fraction = 0.99;
  double tol_gap_abs = 1e-8;
  double tol_gap_rel = 1e-8;
  double tol_feas = 1e-8;
  double tol_infeas_abs = 1e-8;  // not read: a certificate's b'z need only beat its rounding
  double tol_infeas_rel = 1e-8;
  double tol_ktratio = 1e-6;
  double reduced_tol_gap_abs = 5e-5;
  double reduced_tol_gap_rel = 5e-5;
  double reduced_tol_feas = 1e-4;
  double reduced_tol_infeas_abs = 5e-12;  // not read either
  double reduced_tol_infeas_rel = 5e-5;
  double reduced_tol_ktratio = 1e-4;
  // The equilibration group: the three fields after the switch have no
  // Python property; the equilibration reads the group from this record.
  bool equilibration_enable = true;
  std::int32_t equilibration_max_iter = 10;
  double equilibration_min_scaling = 1e-4;
  double equilibration_max_scaling = 1e4;
  double linesearch_backtrack_step = 0.8;
  double min_switch_step_length = 0.1;
  double min_terminate_step_length = 1e-4;
  bool static_regularization_enable = true;
  double static_regularization_constant = 1e-8;
  // The square of the double machine epsilon, 2^-104.
  double static_regularization_proportional =
      std::numeric_limits<double>::epsilon() * std::numeric_limits<double>::epsilon();
  bool dynamic_regularization_enable = true;
  double dynamic_regularization_eps = 1e-13;
  double dynamic_regularization_delta = 2e-7;
  KKTSolverType kkt_solver_type = KKTSolverType::Auto;
  DiffMethod diff_method = DiffMethod::Auto;
  double diff_smoothing_mu = 1e-4;
  double diff_smoothing_step_factor = 30.0;
  std::int64_t max_lu_nnz = -1;
  std::int32_t cudss_ir_steps = 2;
  bool cudss_pivot_enable = false;
  bool chordal_decomposition_enable = true;
  // Checked against the known methods and kept with the record; no part of
  // the solver reads it.
  std::string chordal_decomposition_merge_method = "clique_graph";
};

struct Settings {
  std::int32_t device_id = -1;
  SolverType solver = SolverType::IPM;
  std::uint32_t max_iter = 200;
  double time_limit = std::numeric_limits<double>::infinity();
  bool verbose = true;
  bool enable_grad = false;
  bool yolo = false;
  std::uint32_t yolo_num_iters = 15;
  IPMSettings ipm;
};

}  // namespace zerbal
