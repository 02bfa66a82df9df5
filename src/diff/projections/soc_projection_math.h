// Projection of u onto a second-order cone (self-dual, so it is also the dual
// projection) and the derivative of that projection, exact or smoothed along
// the central path. u = (t, x) with x the tail; nrm = ||x||.
#pragma once

#include "platform/cuda.h"

namespace zerbal::socproj {

// 2^-52: below it the tail direction is taken as undefined.
inline constexpr double kTailEpsilon = 2.220446049250313e-16;

enum class Case { Inside, Polar, Boundary };

// Tested in this order, so a NaN in t or nrm lands on Boundary.
__host__ __device__ inline Case classify(double t, double nrm) {
  if (t >= nrm) return Case::Inside;
  if (t <= -nrm) return Case::Polar;
  return Case::Boundary;
}

__host__ __device__ inline double tailNorm(const double* u, long long d) {
  double sq = 0.0;
  for (long long j = 1; j < d; ++j) sq += u[j] * u[j];
  return d < 2 ? 0.0 : sqrt(fmax(sq, 0.0));
}

__host__ __device__ inline double inverseNorm(double nrm, double floor) {
  return fabs(nrm) > floor ? 1.0 / nrm : 0.0;
}

// Entry j of the projection of the cone u whose tail norm is nrm.
__host__ __device__ inline double projectEntry(const double* u, long long j, double nrm) {
  switch (classify(u[0], nrm)) {
    case Case::Inside:
      return u[j];
    case Case::Polar:
      return 0.0;
    default: {
      const double a = (u[0] + nrm) / 2.0;
      return j == 0 ? a : (a * u[j]) * inverseNorm(nrm, kTailEpsilon);
    }
  }
}

// The derivative D as the packed upper triangle, row by row:
// D = 1/2 [[1, w'], [w, (1 + t/nrm) I - (t/nrm) w w']] on the boundary case.
__host__ __device__ inline void packedDerivative(const double* u, long long d, double nrm,
                                                 double* D) {
  const Case c = classify(u[0], nrm);
  const double inv = inverseNorm(nrm, kTailEpsilon);
  const double ratio = u[0] * inv;
  long long k = 0;
  for (long long r = 0; r < d; ++r) {
    for (long long col = r; col < d; ++col, ++k) {
      const double delta = r == col ? 1.0 : 0.0;
      if (c == Case::Inside) {
        D[k] = delta;
      } else if (c == Case::Polar) {
        D[k] = 0.0;
      } else if (r == 0) {
        D[k] = col == 0 ? 0.5 : 0.5 * inv * u[col];
      } else {
        D[k] = 0.5 * (delta + ratio * (delta - (u[r] * inv) * (u[col] * inv)));
      }
    }
  }
}

// The derivative as diag(diag) + alpha a a' + beta b b', cone-wide scalars.
struct RankTwo {
  Case c;
  double inv, diagTail, alpha, beta;
};

__host__ __device__ inline RankTwo rankTwo(double t, double nrm, double floor) {
  RankTwo r{classify(t, nrm), inverseNorm(nrm, floor), 0.0, 0.0, 0.0};
  if (r.c == Case::Boundary) {
    r.diagTail = ((t + nrm) / 2.0) * r.inv;
    r.alpha = 0.5;
    r.beta = -r.diagTail;
  }
  return r;
}

// Entry k of diag, a and b for the cone entry uk.
__host__ __device__ inline void rankTwoEntry(const RankTwo& r, long long k, double uk, double* diag,
                                             double* a, double* b) {
  if (r.c != Case::Boundary) {
    *diag = r.c == Case::Inside ? 1.0 : 0.0;
    *a = 0.0;
    *b = 0.0;
    return;
  }
  const double w = uk * r.inv;
  *diag = k == 0 ? 0.0 : r.diagTail;
  *a = k == 0 ? 1.0 : w;
  *b = k == 0 ? 0.0 : w;
}

// Smoothed derivative on the central path, from the cone's z and mu:
// D = c0 I - gamma e e' - rho f f' with e = (z0, -zb), f = (h, gamma z0 zb).
struct Smoothed {
  bool identity;
  double z0, c0, gamma, rho, h;
};

__host__ __device__ inline Smoothed smoothed(double z0, double tailSq, double mu) {
  Smoothed s{true, z0, 1.0, 0.0, 0.0, 0.0};
  const double delta = z0 * z0 - tailSq;
  if (delta <= 0.0) return s;
  const double q = 1.0 + mu / delta;
  const double beta2 = 2.0 * mu / (delta * delta);
  s.identity = false;
  s.c0 = 1.0 / q;
  s.gamma = beta2 / (q * (q + beta2 * (z0 * z0 + tailSq)));
  s.h = s.c0 - s.gamma * z0 * z0;
  const double kappa = -2.0 * mu / delta;
  s.rho = kappa / (1.0 + kappa * s.h);
  return s;
}

__host__ __device__ inline double smoothedE(long long k, double zk) {
  return k == 0 ? zk : -zk;
}

__host__ __device__ inline double smoothedF(const Smoothed& s, long long k, double zk) {
  return k == 0 ? s.h : s.gamma * s.z0 * zk;
}

__host__ __device__ inline void smoothedPacked(const Smoothed& s, const double* z, long long d,
                                               double* D) {
  long long k = 0;
  for (long long r = 0; r < d; ++r) {
    for (long long c = r; c < d; ++c, ++k) {
      if (s.identity) {
        D[k] = r == c ? 1.0 : 0.0;
        continue;
      }
      D[k] = (r == c ? s.c0 : 0.0) - s.gamma * smoothedE(r, z[r]) * smoothedE(c, z[c]) -
             s.rho * smoothedF(s, r, z[r]) * smoothedF(s, c, z[c]);
    }
  }
}

// Large form of the smoothed derivative, entry k.
__host__ __device__ inline void smoothedEntry(const Smoothed& s, long long k, double zk,
                                              double* diag, double* a, double* b) {
  if (s.identity) {
    *diag = 1.0;
    *a = 0.0;
    *b = 0.0;
    return;
  }
  *diag = s.c0;
  *a = smoothedE(k, zk);
  *b = smoothedF(s, k, zk);
}

}  // namespace zerbal::socproj
