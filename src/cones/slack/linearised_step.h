// Steps of expanded second-order cones taken from the linearised equations.
//
// A second-order cone of dimension 5 or more enters the KKT system expanded
// (diagonal plus rank-one columns), and near the boundary its scaling block H
// has a norm of order 1/mu. The cone's own product H dz then carries a
// rounding of order eps |H| |dz|, and dz itself is formed as dz1 + dtau dz2
// with the solution dz2 of the constant right-hand side, of order one, whose
// rounding H amplifies as well. Recovered from the product, ds (dz_x of a
// direct-x cone) misses the primal (dual) equation that the KKT system
// solved by that much: once mu is small the residual grows while the gap
// still falls. These entries therefore take their step from the equation:
//   ds   = b dtau - A dx - r_z                        (slack cones)
//   dz_x = P dx + A'dz + q dtau - r_x                 (direct-x cones)
// with r = (1 - sigma) times the iterate's residuals in the combined step.
// The rounding then lands in the complementarity equation instead, along the
// large eigenvector of H, where the scaling divides it by sqrt|H| before it
// meets lambda.
// A problem whose iterate has turned towards a certificate (kappa above
// tau) keeps the product: there s and x vanish with tau, steps taken from
// the equations were cut to a few thousandths of their length, and the
// certificate stalled short of the full tolerances.
#pragma once

#include <cstdint>

#include "cones/slack/slack_view.h"
#include "platform/cuda.h"

namespace zerbal {

// What the linearised equations of a direction read: the problem data (A by
// rows and, through the CSC tables, by columns; P by rows with both
// triangles), the direction's dx, dz and dtau, and the right-hand side's
// residuals r_x, r_z with their per-problem factor (null: 1), and the
// iterate's tau and kappa.
struct LinearisedRows {
  std::int64_t n, m;
  const std::int64_t *aRowOffsets, *aCols;
  const std::int64_t *aCscOffsets, *aCscRows, *aCscPositions;
  const double* aValues;
  std::int64_t nnzA;
  const std::int64_t *pRowOffsets, *pCols;
  const double* pValues;
  std::int64_t nnzP;
  const double *b, *q;
  const double *dx, *dz, *dtau;
  const double *rx, *rz, *residualFactor;
  const double *tau, *kappa;

  // Whether the problem takes its steps from the equations.
  __device__ bool linearised(std::int64_t problem) const {
    return !(kappa[problem] > tau[problem]);
  }
  __device__ double factor(std::int64_t problem) const {
    return residualFactor != nullptr ? residualFactor[problem] : 1.0;
  }
  // b_r dtau - (A dx)_r - r_z of slack row r.
  __device__ double slackStep(std::int64_t problem, std::int64_t r) const {
    const double* a = aValues + problem * nnzA;
    const double* x = dx + problem * n;
    const std::int64_t at = problem * m + r;
    double v = fma(b[at], dtau[problem], -factor(problem) * rz[at]);
    for (std::int64_t k = aRowOffsets[r]; k < aRowOffsets[r + 1]; ++k) v -= a[k] * x[aCols[k]];
    return v;
  }
  // (P dx)_j + (A'dz)_j + q_j dtau - r_x of variable j.
  __device__ double dualStep(std::int64_t problem, std::int64_t j) const {
    const std::int64_t at = problem * n + j;
    double v = fma(q[at], dtau[problem], -factor(problem) * rx[at]);
    const double* p = pValues + problem * nnzP;
    const double* x = dx + problem * n;
    for (std::int64_t k = pRowOffsets[j]; k < pRowOffsets[j + 1]; ++k) v += p[k] * x[pCols[k]];
    if (aCscOffsets == nullptr) return v;  // A without entries
    const double* a = aValues + problem * nnzA;
    const double* z = dz + problem * m;
    for (std::int64_t k = aCscOffsets[j]; k < aCscOffsets[j + 1]; ++k) {
      v += a[aCscPositions[k]] * z[aCscRows[k]];
    }
    return v;
  }
};

__global__ void large_soc_slack_step_kernel(SlackView v, LinearisedRows rows, double* ds,
                                            std::int64_t numLarge);

// Rewrites ds on the rows of every expanded slack second-order cone.
void largeSocSlackStep(const SlackView& v, const LinearisedRows& rows, double* ds,
                       std::int64_t numLarge, cudaStream_t stream);

}  // namespace zerbal
