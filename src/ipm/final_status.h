// What a problem that ended without convergence is finally reported as,
// judged from the metrics of the point it returns.
#pragma once

#include "core/settings.h"
#include "platform/cuda.h"

namespace zerbal {

// The last metrics of one problem.
struct FinalMetrics {
  double gapAbs, gapRel, resPrimal, resDual, ktratio, resPrimalInf, resDualInf;
};

// The final status from the metrics of the point that is reported. Solved
// and AlmostSolved stand only where that point passes the status's own
// residual and gap tests (AlmostSolved: the reduced tolerances, kappa/tau at
// most 1); one that fails them is judged as a problem that ended
// InsufficientProgress. MaxIterations, MaxTime, NumericalError and
// InsufficientProgress become PrimalInfeasible or DualInfeasible where the
// point is a certificate by the full tolerances, else AlmostSolved,
// AlmostPrimalInfeasible or AlmostDualInfeasible where the metrics allow; a
// point that ended Solved and meets only the reduced tolerances is
// AlmostSolved. A certificate is judged by its error alone: the iterations
// are over, and with them every delay of the termination test.
// Infeasibility statuses are returned as they are. A NaN metric fails every
// comparison it enters.
SolverStatus reclassifyFinalStatus(SolverStatus status, const FinalMetrics& metrics,
                                   const IPMSettings& ipm);

class CompiledSolver;

// Evaluates the residuals and the solver information at the point each
// problem reports as a solution: its saved slots divided by their tau. The
// metrics then describe that point as the user receives it: an iterate whose
// tau and kappa have both vanished can meet the tests as a homogeneous point
// while its quotient by tau, a point of norm 1e9 or more, is dominated by
// rounding and is no solution.
void evaluate_reported_points(CompiledSolver& solver, cudaStream_t stream);

}  // namespace zerbal
