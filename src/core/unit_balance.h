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

// Whether a typical magnitude or a unit is there: positive and finite.
__host__ __device__ inline bool isMagnitude(double v) {
  return v > 0.0 && v < INFINITY;
}

// The factor that brings a typical magnitude to 1; 1 for none.
__host__ __device__ inline double balanceFactor(double typical) {
  if (!isMagnitude(typical)) return 1.0;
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
// left as it is. Where one of the two units is missing, the other is x's
// unit. With b = 0 the rows are cones and scale with x, so they put no unit
// on it: x* solves min 1/2 x'Px + q'x over a cone, and multiplying q by t
// multiplies x* by t, P by t divides it by t. x* then lies at the typical
// |q| against the mean row norm of P, as the cost alone says. With q = 0, P
// takes no part in where x* lies (min 1/2 x'Px over the rows, P by t leaves
// x* as it is) and multiplying b by t multiplies x* by t: x* lies at the
// typical |b|. A QP with both zero has x* = 0, and is left as it is. The one
// unit is judged as two that agree: within kUnitTolerance of 1, x is left
// where it is. A lasso split as x = u - v with u, v >= 0 (b = 0) in units
// 1e8 of x, and a regulator driven to rest (q = 0) in units 1e4, ended 80%
// off and InsufficientProgress while left in their units. A QP with b = 0
// whose cost pushes x into its rows has x* = 0 and no unit at all: brought to
// its cost's, its iterates start that far from 0, and the tests' floors in
// the user's units then take more iterations as that unit grows (planted QPs
// with b set to 0 in units 1e10 of x: up to 80% more).
__host__ __device__ inline double quadraticBalanceFactor(double typicalB, double typicalQ,
                                                         double pMean) {
  const double rows = typicalB;
  const double cost = typicalQ / pMean;
  double unit = 1.0;
  if (isMagnitude(rows) && isMagnitude(cost)) {
    if (rows > kUnitAgreement * cost || cost > kUnitAgreement * rows) return 1.0;
    unit = sqrt(rows * cost);
  } else if (isMagnitude(rows)) {
    unit = rows;
  } else if (isMagnitude(cost)) {
    unit = cost;
  }
  if (unit <= kUnitTolerance && unit * kUnitTolerance >= 1.0) return 1.0;
  return balanceFactor(unit);
}

}  // namespace zerbal::units
