// Membership tests of the exponential, power and generalized power cones and
// their duals, and the backtracking search for the step length.
#pragma once

#include "cones/math/genpow_math.h"
#include "platform/cuda.h"

namespace zerbal::asym {

// The cap of every step when a non-symmetric cone exists: 1 - 2^-26.
constexpr double kStepCap = 0.9999999850988388;
constexpr int kMaxCandidates = 100;

__host__ __device__ inline bool expDualInterior(const double* x) {
  return x[2] > 0.0 && x[0] < 0.0 && x[1] - x[0] - x[0] * log(-x[2] / x[0]) > 0.0;
}

__host__ __device__ inline bool expPrimalInterior(const double* x) {
  return x[1] > 0.0 && x[2] > 0.0 && x[1] * log(x[2] / x[1]) - x[0] > 0.0;
}

__host__ __device__ inline bool powDualInterior(const double* x, double a) {
  return x[0] > 0.0 && x[1] > 0.0 &&
         exp(2.0 * a * log(x[0] / a) + 2.0 * (1.0 - a) * log(x[1] / (1.0 - a))) - x[2] * x[2] > 0.0;
}

__host__ __device__ inline bool powPrimalInterior(const double* x, double a) {
  return x[0] > 0.0 && x[1] > 0.0 &&
         exp(2.0 * a * log(x[0]) + 2.0 * (1.0 - a) * log(x[1])) - x[2] * x[2] > 0.0;
}

// dual: the weights divide the head entries inside the logarithms.
__host__ __device__ inline bool genpowInterior(const double* x, const genpow::Shape& c, bool dual) {
  double logPhi = 0.0;
  for (long long i = 0; i < c.dim1; ++i) {
    if (!(x[i] > 0.0)) return false;
    logPhi += 2.0 * c.alphas[i] * log(dual ? x[i] / c.alphas[i] : x[i]);
  }
  return exp(logPhi) - genpow::tailSq(x, c) > 0.0;
}

// genpowInterior of the trial point x + alpha d, formed entry by entry.
__host__ __device__ inline bool genpowTrialInterior(const double* x, const double* d, double alpha,
                                                    const genpow::Shape& c, bool dual) {
  double logPhi = 0.0, tail = 0.0;
  for (long long i = 0; i < c.dim1; ++i) {
    const double xi = x[i] + alpha * d[i];
    if (!(xi > 0.0)) return false;
    logPhi += 2.0 * c.alphas[i] * log(dual ? xi / c.alphas[i] : xi);
  }
  for (long long j = c.dim1; j < c.dim(); ++j) {
    const double xj = x[j] + alpha * d[j];
    tail += xj * xj;
  }
  return exp(logPhi) - tail > 0.0;
}

// Backtracking from alpha0 by factor beta: the first candidate the test
// accepts, or 0 once a candidate falls below minStep or the candidates are
// exhausted (a step is only ever returned after it has passed the test).
template <class Accept>
__host__ __device__ double backtrack(Accept accept, double alpha0, double beta, double minStep) {
  double alpha = alpha0;
  for (int k = 0; k < kMaxCandidates; ++k) {
    if (accept(alpha)) return alpha;
    alpha *= beta;
    if (alpha < minStep) return 0.0;
  }
  return 0.0;
}

}  // namespace zerbal::asym
