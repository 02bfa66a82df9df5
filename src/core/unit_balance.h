// The factors that bring a problem to typical entries of 1 once the passes
// have balanced its rows and columns, as pure functions of a few typical
// magnitudes: the balance kernel is a thin loop around them.
#pragma once

#include <cmath>

#include "platform/cuda.h"

namespace zerbal::units {

// Farther apart than this the units are left partly to the iterations: the
// factors must keep the cumulative scalings finite.
inline constexpr double kMaxBalance = 1e20;

// The factor that brings a typical magnitude to 1; 1 for none.
__host__ __device__ inline double balanceFactor(double typical) {
  if (!(typical > 0.0 && typical < INFINITY)) return 1.0;
  return fmax(1.0 / kMaxBalance, fmin(1.0 / typical, kMaxBalance));
}

// A QP has a third unit besides those of b and q: that of x. Written with x
// = k x', its b becomes k b, its q becomes q / k and its P becomes P / k^2;
// the cost step of the passes scales P and q by one factor and cannot undo
// that, so x stays k times farther out in the scaled problem than in its
// copy in units 1. The problem says where x lies twice: its rows, near 1
// after the passes, put x at the typical |b| (Ax = b), its cost at the
// typical |q| against the mean row norm of P (Px = -q). Both move by k with
// the units of x, and their ratio does not. Where they agree within
// kUnitAgreement, x is brought to their geometric mean as its unit, and
// every copy of the problem in other units of x is scaled alike. Where they
// disagree, the problem is in other units of b or of q, or its constraints
// stop x short of where its cost would put it, or hold it beyond: only the
// solution tells which of the two is x's unit, a wrong guess moves x* up to
// their ratio away from 1, and the problem is left as the passes left it
// (b's unit for every QP cost the scale table 21 rays of unbounded QPs and
// gave 8 points Solved without a solution; the mean of the two, 12 rays of
// QPs with one cost 1e8 times the others). So is a unit within
// kUnitTolerance of 1: x is already where the iterations start, and bringing
// its cost to 1 only moved which of a few sensitive problems converged
// (CONT-300 took 23 iterations to AlmostSolved instead of 11 to Solved).
inline constexpr double kUnitAgreement = 100.0;
inline constexpr double kUnitTolerance = 20.0;

// The factor b is multiplied by to bring x to its unit, from the typical
// magnitudes of b and q and the mean row norm of P; 1 where the problem is
// left as it is.
__host__ __device__ inline double quadraticBalanceFactor(double typicalB, double typicalQ,
                                                         double pMean) {
  const double rows = typicalB, cost = typicalQ / pMean;
  if (!(rows > 0.0 && rows < INFINITY && cost > 0.0 && cost < INFINITY)) return 1.0;
  if (!(rows <= kUnitAgreement * cost && cost <= kUnitAgreement * rows)) return 1.0;
  const double unit = sqrt(rows * cost);
  if (unit <= kUnitTolerance && unit * kUnitTolerance >= 1.0) return 1.0;
  return balanceFactor(unit);
}

}  // namespace zerbal::units
