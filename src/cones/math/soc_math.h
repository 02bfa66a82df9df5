// Per-cone mathematics of second-order cones: Nesterov-Todd scaling, the
// scaled products of the iteration and the largest feasible step.
// A cone is x = (x0, x1) with x0 >= ||x1||; ||.|| and <.,.> without index
// run over the tail entries 1..d-1.
#pragma once

#include "platform/cuda.h"

namespace zerbal::soc {

__host__ __device__ inline double tailDot(const double* a, const double* b, long long d) {
  double acc = 0.0;
  for (long long i = 1; i < d; ++i) acc += a[i] * b[i];
  return acc;
}

// sqrt(x0^2 - ||x1||^2) computed as a product of factors (no cancellation),
// 0 when the point is not strictly inside (a point of -K has a positive
// determinant too).
__host__ __device__ inline double sqrtDet(double x0, double tailSq) {
  const double n = sqrt(tailSq);
  const double p = (x0 - n) * (x0 + n);
  return x0 > 0.0 && p > 0.0 ? sqrt(p) : 0.0;
}

enum class NtStatus { Ok, NotInterior, DegenerateW };

// The scalars of the Nesterov-Todd scaling of one cone, from which every
// entry follows element-wise: w_i = wbar_i * wScale and
// lambda_i = lamS * s_i + lamZ * z_i for i >= 1.
struct NtScalars {
  NtStatus status;
  double ss, zs;  // sqrt of the determinants of s and z
  double eta, w0, wScale, lam0, lamS, lamZ;
  double omega;  // w0^2 + ||w1||^2
};

// wbarSq = ||s1/ss - z1/zs||^2; ss, zs from sqrtDet.
__host__ __device__ inline NtScalars ntScalars(double s0, double z0, double ss, double zs,
                                               double wbarSq) {
  NtScalars r{};
  r.ss = ss;
  r.zs = zs;
  if (ss == 0.0 || zs == 0.0) {
    r.status = NtStatus::NotInterior;
    r.eta = 1.0;
    r.w0 = 1.0;
    r.lam0 = 1.0;
    r.omega = 1.0;
    return r;
  }
  const double sn = s0 / ss, zn = z0 / zs;
  const double wbarNorm = sqrt(wbarSq);
  const double g2p = (sn + zn - wbarNorm) * (sn + zn + wbarNorm);
  const double gamma2 = g2p > 0.0 ? sqrt(g2p) : 0.0;
  r.eta = sqrt(ss / zs);
  if (gamma2 == 0.0) {
    r.status = NtStatus::DegenerateW;
    r.w0 = 1.0;
    r.lam0 = sqrt(ss * zs);
    r.omega = 1.0;
    return r;
  }
  r.status = NtStatus::Ok;
  r.wScale = 1.0 / gamma2;
  const double tailSq = wbarSq / (gamma2 * gamma2);
  r.w0 = sqrt(tailSq + 1.0);
  r.omega = r.w0 * r.w0 + tailSq;
  const double gamma = gamma2 / 2.0;
  const double c = 2.0 * gamma + sn + zn;
  const double root = sqrt(ss * zs);
  r.lam0 = gamma * root;
  r.lamS = root * ((zn + gamma) / ss) / c;
  r.lamZ = root * ((sn + gamma) / zs) / c;
  return r;
}

// Tail entry i >= 1 of w and lambda (identity values when the scaling failed).
__host__ __device__ inline double wTail(const NtScalars& r, double si, double zi) {
  return r.status == NtStatus::Ok ? (si / r.ss - zi / r.zs) * r.wScale : 0.0;
}
__host__ __device__ inline double lambdaTail(const NtScalars& r, double si, double zi) {
  return r.status == NtStatus::Ok ? r.lamS * si + r.lamZ * zi : 0.0;
}

// Sparse expansion of a large cone: eta^2 (2ww' - J) = eta^2 (D + uu' - vv')
// with D = diag(dc, 1, ..., 1).
struct Expansion {
  double dc, u0, uTail, vTail;  // u_i = uTail * w_i, v_i = vTail * w_i (i >= 1)
};

__host__ __device__ inline Expansion expansion(const NtScalars& r) {
  if (r.status != NtStatus::Ok) return Expansion{0.5, 0.7071067811865476, 0.0, 0.0};
  const double om = r.omega;
  const double dc = 0.5 / om;
  const double u0 = sqrt(om - dc);
  return Expansion{dc, u0, 2.0 * r.w0 / u0, sqrt(2.0 * (2.0 + 1.0 / om) / (2.0 * om - 1.0 / om))};
}

// Writes w, lambda (d entries) and returns the scalars, for a cone handled by
// one thread.
__host__ __device__ inline NtScalars ntScaling(const double* s, const double* z, long long d,
                                               double* w, double* lambda) {
  const double ss = sqrtDet(s[0], tailDot(s, s, d));
  const double zs = sqrtDet(z[0], tailDot(z, z, d));
  double wbarSq = 0.0;
  if (ss != 0.0 && zs != 0.0) {
    for (long long i = 1; i < d; ++i) {
      const double wb = s[i] / ss - z[i] / zs;
      wbarSq += wb * wb;
    }
  }
  const NtScalars r = ntScalars(s[0], z[0], ss, zs, wbarSq);
  w[0] = r.w0;
  lambda[0] = r.lam0;
  for (long long i = 1; i < d; ++i) {
    w[i] = wTail(r, s[i], z[i]);
    lambda[i] = lambdaTail(r, s[i], z[i]);
  }
  return r;
}

// Packed row-major upper triangle of eta^2 (2ww' - J) for a small cone.
__host__ __device__ inline void packedHessian(const double* w, double eta, long long d,
                                              double* out) {
  const double e2 = eta * eta;
  long long k = 0;
  for (long long r = 0; r < d; ++r) {
    for (long long c = r; c < d; ++c, ++k) {
      if (r == 0 && c == 0) {
        const double rt = 1.4142135623730951 * w[0];
        out[k] = e2 * (rt + 1.0) * (rt - 1.0);
      } else if (r == c) {
        out[k] = 2.0 * e2 * w[r] * w[r] + e2;
      } else {
        out[k] = 2.0 * e2 * w[r] * w[c];
      }
    }
  }
}

// out = eta^2 (2ww' - J) v.
__host__ __device__ inline void mulHs(const double* w, double eta, const double* v, long long d,
                                      double* out) {
  const double zeta = w[0] * v[0] + tailDot(w, v, d);
  const double e2 = eta * eta;
  out[0] = e2 * (2.0 * zeta * w[0] - v[0]);
  for (long long i = 1; i < d; ++i) out[i] = e2 * (2.0 * zeta * w[i] + v[i]);
}

// Slack step from the complementarity residual ds: W (lambda \ ds) in the
// scaled frame.
__host__ __device__ inline void dsFromDzOffset(const double* lambda, const double* w, double eta,
                                               const double* ds, const double* z, long long d,
                                               double* out) {
  const double zn = sqrt(tailDot(z, z, d));
  const double t = (lambda[0] * ds[0] - tailDot(lambda, ds, d)) / ((z[0] - zn) * (z[0] + zn));
  const double zeta = tailDot(w, ds, d);
  const double inv = 1.0 / lambda[0];
  out[0] = (eta * zeta + z[0] * t) * inv;
  for (long long i = 1; i < d; ++i) {
    out[i] = (eta * (ds[i] + (zeta / (w[0] + 1.0)) * w[i]) - t * z[i]) * inv;
  }
}

// Combined complementarity term (W^-1 ds) o (W dz) - sigma_mu e; dz and ds are
// replaced by W dz and W^-1 ds.
__host__ __device__ inline void combinedShift(const double* w, double eta, double* dz, double* ds,
                                              double sigmaMu, long long d, double* shift) {
  const double zetaZ = tailDot(w, dz, d);
  const double zetaS = tailDot(w, ds, d);
  const double b0 = eta * (w[0] * dz[0] + zetaZ);
  const double a0 = (1.0 / eta) * (w[0] * ds[0] - zetaS);
  const double cz = zetaZ / (1.0 + w[0]) + dz[0];
  const double cs = zetaS / (1.0 + w[0]) - ds[0];
  double ab = a0 * b0;
  for (long long i = 1; i < d; ++i) {
    const double bi = eta * (dz[i] + cz * w[i]);
    const double ai = (1.0 / eta) * (ds[i] + cs * w[i]);
    ab += ai * bi;
    shift[i] = a0 * bi + b0 * ai;
    dz[i] = bi;
    ds[i] = ai;
  }
  shift[0] = ab - sigmaMu;
  dz[0] = b0;
  ds[0] = a0;
}

// Largest step r <= bound with x + r d in the cone, from the roots of
// det(x + r d) = a r^2 + b r + c, given the heads and the tail sums |x|^2,
// |d|^2 and x'd (callers may gather a cone's entries through an index list).
// A vanishing quadratic coefficient leaves a linear condition whose root must
// still be honoured.
__host__ __device__ inline double stepFromSums(double x0, double d0, double xx, double dd,
                                               double xd, double bound) {
  if (x0 >= 0.0 && d0 < 0.0) bound = fmin(bound, -x0 / d0);
  const double a = d0 * d0 - dd;
  const double b = 2.0 * (x0 * d0 - xd);
  const double c = fmax(0.0, x0 * x0 - xx);
  const double disc = b * b - 4.0 * a * c;
  if (a == 0.0) {
    if (b < 0.0) return fmin(bound, c / -b);
    return bound;
  }
  if ((a > 0.0 && b > 0.0) || disc < 0.0) return bound;
  if (c == 0.0) {
    // On the boundary det(x + r d) = r (a r + b): leaving at once, staying,
    // or coming back to the boundary at -b/a.
    if (b < 0.0) return 0.0;
    if (a >= 0.0) return bound;
    return fmin(bound, -b / a);
  }
  const double t = b < 0.0 ? sqrt(disc) - b : -b - sqrt(disc);
  double r1 = 2.0 * c / t;
  double r2 = t / (2.0 * a);
  if (r1 < 0.0) r1 = INFINITY;
  if (r2 < 0.0) r2 = INFINITY;
  return fmin(bound, fmin(r1, r2));
}

// The same for a contiguous cone of dimension d.
__host__ __device__ inline double stepLength(const double* x, const double* dir, long long d,
                                             double bound) {
  return stepFromSums(x[0], dir[0], tailDot(x, x, d), tailDot(dir, dir, d), tailDot(x, dir, d),
                      bound);
}

}  // namespace zerbal::soc
