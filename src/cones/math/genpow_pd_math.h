// The primal-dual correction of one generalized power cone: six signed
// rank-one terms sigma_k c_k a_k a_k' on top of a base scaling Ha (the compact
// Hessian D + pp' - qq' - rr' times a factor) such that the corrected H maps
// the point `from` onto `to` and the shifted from + mu_c gradTo onto the
// shifted to + mu_c gradFrom, mu_c = <to, from>/(dim1 + 1).
// Slack cones map z to s; direct-x cones map x to z_x.
#pragma once

#include "cones/math/genpow_math.h"
#include "platform/cuda.h"

namespace zerbal::pd {

constexpr int kTerms = 6;
constexpr double kSqrtEps = 1.4901161193847656e-08;

struct Output {
  double *axes, *coeffs, *scales, *value;  // 6 d, 6, 6, 1
};

struct Base {
  const double *p, *q, *r, *d1;
  double d2, factor;
};

// The cone's state and scratch: to, from, the gradient paired with each, and
// work (8 d entries, the slots below).
struct Cone {
  genpow::Shape shape;
  const double *to, *from, *gradAtTo, *gradAtFrom;
  double* work;
};

__host__ __device__ inline void reset(const Output& o, long long d, double value) {
  for (int k = 0; k < kTerms; ++k) {
    o.coeffs[k] = 0.0;
    o.scales[k] = 1.0;
  }
  for (long long i = 0; i < kTerms * d; ++i) o.axes[i] = 0.0;
  *o.value = value;
}

__host__ __device__ inline double dot(const double* a, const double* b, long long d) {
  double acc = 0.0;
  for (long long i = 0; i < d; ++i) acc += a[i] * b[i];
  return acc;
}

// y -= <y, u> u (u of unit length).
__host__ __device__ inline void removeComponent(double* y, const double* u, long long d) {
  const double c = dot(y, u, d);
  for (long long i = 0; i < d; ++i) y[i] -= c * u[i];
}

// (Ha y)_i for all i at once into out.
__host__ __device__ inline void mulBase(const genpow::Shape& c, const Base& h, const double* y,
                                        double* out) {
  genpow::mulRepresentation(c, h.p, h.q, h.r, h.d1, h.d2, y, out);
  for (long long i = 0; i < c.dim(); ++i) out[i] *= h.factor;
}

// Eigen-decomposition of a symmetric 4x4 matrix by cyclic Jacobi rotations;
// c ends diagonal, v holds the eigenvectors as columns.
__host__ __device__ inline void jacobi4(double (&c)[4][4], double (&v)[4][4]) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) v[i][j] = i == j ? 1.0 : 0.0;
  const int pairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  for (int sweep = 0; sweep < 30; ++sweep) {
    double off = 0.0;
    for (const auto& pq : pairs) off = fmax(off, fabs(c[pq[0]][pq[1]]));
    if (off < 1e-15) return;
    for (const auto& pq : pairs) {
      const int p = pq[0], q = pq[1];
      const double cpq = c[p][q];
      if (fabs(cpq) < 1e-15) continue;
      const double theta = (c[q][q] - c[p][p]) / (2.0 * cpq);
      const double sgn = theta < 0.0 ? -1.0 : 1.0;
      const double t = 1.0 / (theta + sgn * sqrt(theta * theta + 1.0));
      const double cs = 1.0 / sqrt(t * t + 1.0), sn = t * cs;
      c[p][p] -= t * cpq;
      c[q][q] += t * cpq;
      c[p][q] = c[q][p] = 0.0;
      for (int r = 0; r < 4; ++r) {
        if (r == p || r == q) continue;
        const double rp = c[r][p], rq = c[r][q];
        c[r][p] = c[p][r] = cs * rp - sn * rq;
        c[r][q] = c[q][r] = sn * rp + cs * rq;
      }
      for (int r = 0; r < 4; ++r) {
        const double vp = v[r][p], vq = v[r][q];
        v[r][p] = cs * vp - sn * vq;
        v[r][q] = sn * vp + cs * vq;
      }
    }
  }
}

// ||H y - target|| / max(||target||, 1) for the corrected H.
__host__ __device__ inline double residual(const Cone& cn, const Base& h, const Output& o,
                                           const double* y, const double* target, double* tmp) {
  const long long d = cn.shape.dim();
  mulBase(cn.shape, h, y, tmp);
  for (int k = 0; k < kTerms; ++k) {
    if (o.coeffs[k] == 0.0) continue;
    const double* a = o.axes + k * d;
    const double f = o.scales[k] * o.coeffs[k] * dot(a, y, d);
    for (long long i = 0; i < d; ++i) tmp[i] += f * a[i];
  }
  double r2 = 0.0;
  for (long long i = 0; i < d; ++i) r2 += (tmp[i] - target[i]) * (tmp[i] - target[i]);
  return sqrt(r2) / fmax(sqrt(dot(target, target, d)), 1.0);
}

// Work slots (each d entries). Slots 0 and 7 are free for the caller's inputs
// (the gradients, a gathered point): slot 0 is never written here, slot 7
// only by the final check.
enum Slot { kCaller = 0, kDt = 1, kDf = 2, kFh = 3, kV = 4, kE1 = 5, kE2 = 6, kTmp = 7 };

__host__ __device__ inline void compute(const Cone& cn, const Base& h, const Output& o) {
  const long long d = cn.shape.dim();
  double* w[8];
  for (int k = 0; k < 8; ++k) w[k] = cn.work + k * d;
  const double tf = dot(cn.to, cn.from, d);
  if (!(tf > 0.0)) return reset(o, d, 0.0);
  reset(o, d, *o.value);
  const double muc = tf / (cn.shape.dim1 + 1);
  const double nf = sqrt(dot(cn.from, cn.from, d));
  if (tf <= kSqrtEps || nf <= kSqrtEps) {
    *o.value = 0.0;
    return;
  }
  double* dt = w[kDt];
  double* df = w[kDf];
  for (long long i = 0; i < d; ++i) {
    dt[i] = cn.to[i] + muc * cn.gradAtFrom[i];
    df[i] = cn.from[i] + muc * cn.gradAtTo[i];
  }
  const double dtdf = dot(dt, df, d);
  if (dtdf <= kSqrtEps) {
    *o.value = 0.0;
    return;
  }
  for (long long i = 0; i < d; ++i) {
    o.axes[4 * d + i] = cn.to[i];
    o.axes[5 * d + i] = dt[i];
  }
  o.coeffs[4] = 1.0 / tf;
  o.coeffs[5] = 1.0 / dtdf;

  // Orthonormal basis of span{from, df}.
  double* fh = w[kFh];
  double* v = w[kV];
  for (long long i = 0; i < d; ++i) fh[i] = cn.from[i] / nf;
  for (long long i = 0; i < d; ++i) v[i] = df[i];
  removeComponent(v, fh, d);
  removeComponent(v, fh, d);
  const double nv = sqrt(dot(v, v, d));
  if (nv <= kSqrtEps) {
    *o.value = 0.0;
    return;
  }
  for (long long i = 0; i < d; ++i) v[i] /= nv;

  // Completion of the basis by the parts of Ha fh and Ha v outside it.
  double* e1 = w[kE1];
  double* e2 = w[kE2];
  mulBase(cn.shape, h, fh, e1);
  mulBase(cn.shape, h, v, e2);
  const double ma = dot(fh, e1, d), mb = dot(fh, e2, d), mc = dot(v, e2, d);
  for (long long i = 0; i < d; ++i) e1[i] -= ma * fh[i] + mb * v[i];
  const double c1f = dot(e1, fh, d), c1v = dot(e1, v, d);
  for (long long i = 0; i < d; ++i) e1[i] -= c1f * fh[i] + c1v * v[i];
  double rho1 = sqrt(dot(e1, e1, d));
  const bool ok1 = rho1 > kSqrtEps;
  if (ok1) {
    for (long long i = 0; i < d; ++i) e1[i] /= rho1;
  }
  for (long long i = 0; i < d; ++i) e2[i] -= mb * fh[i] + mc * v[i];
  double rho12 = 0.0;
  if (ok1) {
    rho12 = dot(e2, e1, d);
    for (long long i = 0; i < d; ++i) e2[i] -= rho12 * e1[i];
  }
  const double c2f = dot(e2, fh, d), c2v = dot(e2, v, d);
  for (long long i = 0; i < d; ++i) e2[i] -= c2f * fh[i] + c2v * v[i];
  if (ok1) removeComponent(e2, e1, d);
  double rho2 = sqrt(dot(e2, e2, d));
  const bool ok2 = rho2 > kSqrtEps;
  if (ok2) {
    for (long long i = 0; i < d; ++i) e2[i] /= rho2;
  }
  if (!ok1) rho1 = rho12 = 0.0;
  if (!ok2) rho2 = 0.0;

  // P Ha P - P Ha - Ha P in the basis (fh, v, e1, e2), diagonalised.
  double cm[4][4] = {{-ma, -mb, -rho1, 0.0},
                     {-mb, -mc, -rho12, -rho2},
                     {-rho1, -rho12, 0.0, 0.0},
                     {0.0, -rho2, 0.0, 0.0}};
  double vm[4][4];
  jacobi4(cm, vm);
  for (int k = 0; k < 4; ++k) {
    const double lambda = cm[k][k];
    if (!(fabs(lambda) > 2.22044604925031e-16)) continue;
    o.coeffs[k] = fabs(lambda);
    o.scales[k] = lambda >= 0.0 ? 1.0 : -1.0;
    const double c2 = ok1 ? vm[2][k] : 0.0, c3 = ok2 ? vm[3][k] : 0.0;
    for (long long i = 0; i < d; ++i) {
      o.axes[k * d + i] = vm[0][k] * fh[i] + vm[1][k] * v[i] + c2 * e1[i] + c3 * e2[i];
    }
  }

  double cmax = 0.0;
  for (int k = 0; k < kTerms; ++k) cmax = fmax(cmax, o.coeffs[k]);
  const double tol = fmax(cmax * sqrt(static_cast<double>(d)) * 2.220446049250313e-16, 1e-7);
  const bool exact = residual(cn, h, o, cn.from, cn.to, w[kTmp]) <= tol &&
                     residual(cn, h, o, df, dt, w[kTmp]) <= tol;
  if (!exact) return reset(o, d, 0.0);
  *o.value = 1.0;
}

}  // namespace zerbal::pd
