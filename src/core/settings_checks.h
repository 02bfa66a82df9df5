// The documented range of every option, checked once when a solver is built
// so that no value reaches the iterations, the KKT solvers or the
// differentiation unchecked. NaN lies in no range.
//
//   device_id                           -1 (the current device) or in
//                                       [0, device_count())
//   solver                              SolverType::IPM
//   max_iter, yolo_num_iters            any (0: the starting point is returned)
//   time_limit                          >= 0, +infinity for no limit
//   max_step_fraction                   (0, 1)
//   tol_gap_abs, tol_gap_rel            finite, >= 0, not both 0 (one gap
//                                       measure alone may decide)
//   reduced_tol_gap_abs, _rel           the same rule for the reduced pair
//   every other tolerance               finite, > 0
//   equilibration_max_iter              [0, 1000]
//   equilibration_min_scaling           finite, > 0
//   equilibration_max_scaling           finite, >= equilibration_min_scaling
//   linesearch_backtrack_step           (0, 1)
//   min_switch_step_length              [0, 1)
//   min_terminate_step_length           [0, 1)
//   static_regularization_constant      finite, >= 0
//   static_regularization_proportional  finite, >= 0
//   dynamic_regularization_eps, _delta  finite, >= 0
//   kkt_solver_type, diff_method        a value of their enumeration
//   diff_smoothing_mu                   (0, 1]
//   diff_smoothing_step_factor          finite, > 1
//   max_lu_nnz                          -1 (the cuDSS default) or > 0
//   cudss_ir_steps                      [0, 100]
//   chordal_decomposition_merge_method  "clique_graph", "parent_child" or "none"
#pragma once

#include "core/settings.h"

namespace zerbal {

// Throws std::invalid_argument "Settings: <name> must ..." for the first
// value outside its range, in the records' field order.
void check_settings(const Settings& settings);

// The two options of the smoothing refinement; part of check_settings, and
// checked again where the refinement reads them.
void check_smoothing_settings(const IPMSettings& ipm);

}  // namespace zerbal
