#include "ipm/final_status.h"

namespace zerbal {

SolverStatus reclassifyFinalStatus(SolverStatus status, const FinalMetrics& metrics,
                                   const IPMSettings& ipm) {
  const auto value = static_cast<int>(status);
  if (value < static_cast<int>(SolverStatus::MaxIterations) ||
      value > static_cast<int>(SolverStatus::InsufficientProgress))
    return status;
  const FinalMetrics& r = metrics;
  if (r.resPrimal < ipm.reduced_tol_feas && r.resDual < ipm.reduced_tol_feas &&
      (r.gapAbs < ipm.reduced_tol_gap_abs || r.gapRel < ipm.reduced_tol_gap_rel) &&
      r.ktratio <= 1.0)
    return SolverStatus::AlmostSolved;
  if (!(r.ktratio > 1000.0 / ipm.reduced_tol_ktratio)) return status;
  if (r.bz < -ipm.reduced_tol_infeas_abs && r.resPrimalInf < -(ipm.reduced_tol_infeas_rel * r.bz))
    return SolverStatus::AlmostPrimalInfeasible;
  if (r.qx < -ipm.reduced_tol_infeas_abs && r.resDualInf < -(ipm.reduced_tol_infeas_rel * r.qx))
    return SolverStatus::AlmostDualInfeasible;
  return status;
}

}  // namespace zerbal
