// What a problem that ended without convergence is finally reported as,
// judged from its last metrics against the reduced tolerances.
#pragma once

#include "core/settings.h"

namespace zerbal {

// The last metrics of one problem, with q'x and b'z of the equilibrated
// problem from the last residual evaluation.
struct FinalMetrics {
  double gapAbs, gapRel, resPrimal, resDual, ktratio, resPrimalInf, resDualInf, qx, bz;
};

// MaxIterations, MaxTime, NumericalError and InsufficientProgress become
// AlmostSolved, AlmostPrimalInfeasible or AlmostDualInfeasible where the
// metrics allow; every other status is returned as it is. A NaN metric fails
// every comparison it enters.
SolverStatus reclassifyFinalStatus(SolverStatus status, const FinalMetrics& metrics,
                                   const IPMSettings& ipm);

}  // namespace zerbal
