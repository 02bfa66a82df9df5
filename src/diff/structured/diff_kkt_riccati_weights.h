// Row weights left by eliminating the slack unknowns from the regularised
// normal equations of the adjoint: the slack block of row i is
// S_i = 1 + d_i^2 + eps, d_i being the row's projection derivative (1 on
// zero rows).
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

struct RiccatiRowWeights {
  double d;      // projection derivative
  double S;      // 1 + d^2 + eps
  double alpha;  // weight of A_r' A_r in the x block: (d^2 + eps) / S
  double beta;   // weight of A_r' in the x-y block: 1 - (1 + d) / S
  double gamma;  // y diagonal without its eps: 2 - (1 + d)^2 / S
  double cross;  // (1 + d) / S, the y-s coupling after elimination
};

__host__ __device__ inline RiccatiRowWeights riccatiRowWeights(double d, double eps) {
  RiccatiRowWeights w;
  w.d = d;
  w.S = 1.0 + d * d + eps;
  w.alpha = (d * d + eps) / w.S;
  w.cross = (1.0 + d) / w.S;
  w.beta = 1.0 - w.cross;
  w.gamma = 2.0 - (1.0 + d) * w.cross;
  return w;
}

// d of row r of problem p: nonneg_D on the nonnegative rows, 1 elsewhere.
__host__ __device__ inline double riccatiRowDerivative(const double* nonnegD, std::int64_t p,
                                                       std::int64_t r, std::int64_t numZero,
                                                       std::int64_t numNonneg) {
  const std::int64_t i = r - numZero;
  return (i >= 0 && i < numNonneg) ? nonnegD[p * numNonneg + i] : 1.0;
}

}  // namespace zerbal
