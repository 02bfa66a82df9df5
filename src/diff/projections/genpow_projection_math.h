// Dual projection of a generalized power cone (head x >= 0 with weights
// alpha summing to 1, tail w: prod x_k^alpha_k >= ||w||) and its derivative,
// through the primal cone: v = -u, p = P_K(v), P(u) = u + p, D = I - J.
// The head quantities live in caller-provided arrays so that cones of any
// dim1 fit; v is kept in the scratch array the caller hands over.
#pragma once

#include "platform/cuda.h"

namespace zerbal::genpowproj {

inline constexpr double kTiny = 1e-8;

// One cone: its d = dim1 + dim2 entries of u, its exponents and the scratch
// copy of v.
struct Cone {
  const double* u;
  const double* alphas;
  long long dim1, dim2;
  double* v;
  __host__ __device__ long long dim() const { return dim1 + dim2; }
};

// The seven head work arrays of a cone (dim1 entries each).
struct Work {
  double* a[7];
};

// D = diag(dd) + u1 w1' + u2 w2' + sigma u3 u3', the cone's entries.
struct Derivative {
  double *dd, *u1, *w1, *u2, *w2, *u3, *sigma;
};

__host__ __device__ inline double tailSq(const Cone& c) {
  double sq = 0.0;
  for (long long k = c.dim1; k < c.dim(); ++k) sq += c.v[k] * c.v[k];
  return sq;
}

// Writes v = -u and classifies: 1 when v lies inside K, 2 when u lies inside
// K* (both with margin), 0 otherwise.
__host__ __device__ inline int loadAndClassify(const Cone& c, double sq) {
  bool headPos = true, headNeg = true;
  double logPrimal = 0.0, logDual = 0.0;
  for (long long k = 0; k < c.dim1; ++k) {
    const double vk = c.v[k];
    headPos = headPos && vk > 1e-6;
    headNeg = headNeg && vk < -1e-6;
    if (headPos) logPrimal += 2.0 * c.alphas[k] * log(vk);
    if (headNeg) logDual += 2.0 * c.alphas[k] * log(-vk / c.alphas[k]);
  }
  if (headPos && exp(logPrimal) >= sq + 1e-6) return 1;
  if (headNeg && exp(logDual) >= sq + 1e-6) return 2;
  return 0;
}

__host__ __device__ inline void loadV(const Cone& c) {
  for (long long k = 0; k < c.dim(); ++k) c.v[k] = -c.u[k];
}

__host__ __device__ inline double headRoot(double vk, double ak, double zeta, double N,
                                           double floor) {
  return fmax((vk + sqrt(fmax(vk * vk + 4.0 * ak * zeta * (N - zeta), floor))) / 2.0, kTiny);
}

// Newton's method of the projection on zeta, the norm of the projected tail.
__host__ __device__ inline double projectionZeta(const Cone& c, double N) {
  double zeta = N / 2.0;
  for (int step = 0; step < 200; ++step) {
    double logSum = 0.0, slope = 0.0;
    for (long long k = 0; k < c.dim1; ++k) {
      const double ak = c.alphas[k], vk = c.v[k];
      const double xk = headRoot(vk, ak, zeta, N, 0.0);
      logSum += ak * log(xk);
      if (fabs(2.0 * xk - vk) < kTiny) return zeta;
      slope += ak * (ak * (N - 2.0 * zeta) / (2.0 * xk - vk)) / xk;
    }
    const double Pi = exp(logSum);
    const double phi = Pi - zeta;
    if (fabs(phi) < kTiny) break;
    const double dphi = slope * Pi - 1.0;
    if (fabs(dphi) < kTiny) break;
    zeta = fmin(fmax(zeta - phi / dphi, 0.0), N);
  }
  return zeta;
}

// out = u + P_K(-u) on the cone's entries.
__host__ __device__ inline void projectDual(const Cone& c, double* out) {
  loadV(c);
  const double sq = tailSq(c);
  const int where = loadAndClassify(c, sq);
  const long long d = c.dim();
  if (where == 1) {
    for (long long k = 0; k < d; ++k) out[k] = c.v[k];
  } else if (where == 2) {
    for (long long k = 0; k < d; ++k) out[k] = 0.0;
  } else if (sq < 1e-16) {
    for (long long k = 0; k < d; ++k) out[k] = k < c.dim1 ? fmax(c.v[k], 0.0) : 0.0;
  } else {
    const double N = sqrt(sq);
    const double zeta = projectionZeta(c, N);
    for (long long k = 0; k < c.dim1; ++k) out[k] = headRoot(c.v[k], c.alphas[k], zeta, N, 0.0);
    for (long long k = c.dim1; k < d; ++k) out[k] = N > kTiny ? (zeta / N) * c.v[k] : 0.0;
  }
  for (long long k = 0; k < d; ++k) out[k] += c.u[k];
}

// 2x - v shifted away from zero by 1e-8 with its own sign.
__host__ __device__ inline double guarded(double x) {
  return x + copysign(kTiny, x);
}

// Newton's method of the derivative: tighter tolerances, no early stop, the
// slope only over head entries above the floor. Leaves x_k in work a[0].
// Phi falls from Phi(0) > 0 to below 0 at the root, so every evaluation
// narrows a bracket of the root; without the floored entries the slope can
// send plain Newton far from it (or cycle), so a step that leaves the
// bracket, or a flat slope, bisects instead: zeta is then the projection's.
__host__ __device__ inline double derivativeZeta(const Cone& c, const Work& w, double N) {
  double zeta = N / 2.0, lo = 0.0, hi = N;
  for (int step = 0; step < 200; ++step) {
    double logSum = 0.0;
    for (long long k = 0; k < c.dim1; ++k) {
      w.a[0][k] = headRoot(c.v[k], c.alphas[k], zeta, N, 0.0);
      logSum += c.alphas[k] * log(w.a[0][k]);
    }
    const double Pi = exp(logSum);
    double slope = 0.0;
    for (long long k = 0; k < c.dim1; ++k) {
      const double ak = c.alphas[k], xk = w.a[0][k];
      if (xk > kTiny) slope += Pi * ak * (ak * (N - 2.0 * zeta) / guarded(2.0 * xk - c.v[k])) / xk;
    }
    const double phi = Pi - zeta;
    if (fabs(phi) < 1e-12) break;
    if (phi > 0.0) {
      lo = zeta;
    } else {
      hi = zeta;
    }
    const double dphi = slope - 1.0;
    const double next = fabs(dphi) < 1e-14 ? lo : zeta - phi / dphi;
    zeta = next > lo && next < hi ? next : 0.5 * (lo + hi);
  }
  return zeta;
}

__host__ __device__ inline void fill(const Derivative& D, long long d, double diag) {
  for (long long k = 0; k < d; ++k) {
    D.dd[k] = diag;
    D.u1[k] = D.w1[k] = D.u2[k] = D.w2[k] = D.u3[k] = 0.0;
  }
  *D.sigma = 0.0;
}

__host__ __device__ inline void derivative(const Cone& c, const Work& w, const Derivative& D) {
  loadV(c);
  const double sq = tailSq(c);
  const int where = loadAndClassify(c, sq);
  const long long d = c.dim();
  if (where != 0) {
    fill(D, d, where == 1 ? 0.0 : 1.0);
    return;
  }
  const double N = sqrt(sq);
  if (N <= kTiny) {
    fill(D, d, 1.0);
    for (long long k = 0; k < c.dim1; ++k) {
      const double vk = c.v[k];
      D.dd[k] = 1.0 - (vk > kTiny ? 1.0 : vk < -kTiny ? 0.0 : 0.5);
    }
    return;
  }
  const double zeta = derivativeZeta(c, w, N);
  double logSum = 0.0;
  for (long long k = 0; k < c.dim1; ++k) {
    const double ak = c.alphas[k], vk = c.v[k];
    w.a[0][k] = headRoot(vk, ak, zeta, N, 0.0);
    logSum += ak * log(w.a[0][k]);
    w.a[1][k] = sqrt(fmax(vk * vk + 4.0 * ak * zeta * (N - zeta), 1e-8));
    w.a[2][k] = w.a[0][k] / w.a[1][k];
    w.a[3][k] = ak * (N - 2.0 * zeta) / guarded(2.0 * w.a[0][k] - vk);
    w.a[4][k] = ak * zeta / w.a[1][k];
  }
  const double Pi = exp(logSum);
  double phiZeta = -1.0, phiN = 0.0;
  for (long long k = 0; k < c.dim1; ++k) {
    const double ak = c.alphas[k], xk = w.a[0][k];
    const bool live = xk > kTiny;
    w.a[5][k] = live ? Pi * ak * w.a[2][k] / xk : 0.0;
    if (live) {
      phiZeta += Pi * ak * w.a[3][k] / xk;
      phiN += Pi * ak * w.a[4][k] / xk;
    }
  }
  const double den = guarded(phiZeta);
  const double dZetaDN = -phiN / den;
  for (long long k = 0; k < c.dim1; ++k) {
    w.a[6][k] = -w.a[5][k] / den;
    D.dd[k] = 1.0 - w.a[2][k];
    D.u1[k] = -w.a[3][k];
    D.w1[k] = w.a[6][k];
    D.u2[k] = -w.a[4][k];
    D.w2[k] = 0.0;
    D.u3[k] = 0.0;
  }
  const bool single = c.dim2 == 1;
  for (long long k = c.dim1; k < d; ++k) {
    const double wk = c.v[k];
    D.dd[k] = single ? 1.0 : 1.0 - zeta / N;
    D.u1[k] = -wk / N;
    D.w1[k] = dZetaDN * wk / N;
    D.u2[k] = 0.0;
    D.w2[k] = wk / N;
    D.u3[k] = single ? 0.0 : wk;
  }
  *D.sigma = single ? 0.0 : zeta / (N * N * N);
}

}  // namespace zerbal::genpowproj
