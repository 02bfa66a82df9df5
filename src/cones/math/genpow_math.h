// Per-cone mathematics of generalized power cones (u, w), u of length dim1
// with weights alpha_i summing to 1, w of length dim2. The dual barrier is
// F*(z) = -log(phi - ||w||^2) - sum (1 - alpha_i) log u_i with
// phi = prod (u_i / alpha_i)^(2 alpha_i); its Hessian is kept in the compact
// form D + p p' - q q' - r r' (D = diag(d1 on u, d2 on w), q on u, r on w).
#pragma once

#include "platform/cuda.h"

namespace zerbal::genpow {

struct Shape {
  const double* alphas;
  long long dim1, dim2;
  __host__ __device__ long long dim() const { return dim1 + dim2; }
};

// The cone-wide scalars of the representation, from sum 2 alpha_i
// log(z_i / alpha_i) and W = ||w||^2 (block-reduced for wide cones).
struct DualScalars {
  double phi, W, psi, hOverPsi, pTail, qHead, rTail;
};

__host__ __device__ inline DualScalars dualScalars(double logPhi, double W) {
  DualScalars r{};
  r.phi = exp(logPhi);
  r.W = W;
  r.psi = r.phi - W;
  const double h = sqrt(r.phi * (r.phi + W) / 2.0);
  const double P = h > 1e-300 ? -2.0 * r.phi / h : 0.0;
  const double R = r.phi + W > 1e-300 ? 2.0 * sqrt((r.phi - W) / (r.phi + W)) : 0.0;
  r.hOverPsi = h / r.psi;
  r.pTail = P / r.psi;
  r.qHead = sqrt(r.phi * (r.phi - W) / 2.0) / r.psi;
  r.rTail = R / r.psi;
  return r;
}

// Head entry i: gradient, d1, p and q.
__host__ __device__ inline void dualHead(const DualScalars& r, double zi, double ai, double* grad,
                                         double* d1, double* p, double* q) {
  const double t = 2.0 * ai / zi;
  *grad = -r.phi * t / r.psi - (1.0 - ai) / zi;
  *d1 = (1.0 - ai) / (zi * zi) + r.phi * t / (r.psi * zi);
  *p = r.hOverPsi * t;
  *q = r.qHead * t;
}

// Tail entry j: gradient, p and r.
__host__ __device__ inline void dualTail(const DualScalars& r, double wj, double* grad, double* p,
                                         double* rr) {
  *grad = 2.0 * wj / r.psi;
  *p = r.pTail * wj;
  *rr = r.rTail * wj;
}

__host__ __device__ inline double logPhi(const double* z, const Shape& c) {
  double acc = 0.0;
  for (long long i = 0; i < c.dim1; ++i) acc += 2.0 * c.alphas[i] * log(z[i] / c.alphas[i]);
  return acc;
}

__host__ __device__ inline double tailSq(const double* z, const Shape& c) {
  double acc = 0.0;
  for (long long j = c.dim1; j < c.dim(); ++j) acc += z[j] * z[j];
  return acc;
}

// The representation at z; false (nothing written) when z is not interior.
__host__ __device__ inline bool dualRepresentation(const double* z, const Shape& c, double* grad,
                                                   double* p, double* q, double* r, double* d1,
                                                   double* d2) {
  for (long long i = 0; i < c.dim1; ++i) {
    if (!(z[i] > 0.0)) return false;
  }
  const DualScalars sc = dualScalars(logPhi(z, c), tailSq(z, c));
  if (!(sc.psi > 0.0)) return false;
  for (long long i = 0; i < c.dim1; ++i)
    dualHead(sc, z[i], c.alphas[i], grad + i, d1 + i, p + i, q + i);
  for (long long j = 0; j < c.dim2; ++j) {
    dualTail(sc, z[c.dim1 + j], grad + c.dim1 + j, p + c.dim1 + j, r + j);
  }
  *d2 = 2.0 / sc.psi;
  return true;
}

// out = (D + p p' - q q' - r r') v.
__host__ __device__ inline void mulRepresentation(const Shape& c, const double* p, const double* q,
                                                  const double* r, const double* d1, double d2,
                                                  const double* v, double* out) {
  double pv = 0.0, qv = 0.0, rv = 0.0;
  for (long long i = 0; i < c.dim1; ++i) {
    pv += p[i] * v[i];
    qv += q[i] * v[i];
  }
  for (long long j = 0; j < c.dim2; ++j) {
    pv += p[c.dim1 + j] * v[c.dim1 + j];
    rv += r[j] * v[c.dim1 + j];
  }
  for (long long i = 0; i < c.dim1; ++i) out[i] = d1[i] * v[i] + pv * p[i] - qv * q[i];
  for (long long j = 0; j < c.dim2; ++j) {
    const long long k = c.dim1 + j;
    out[k] = d2 * v[k] + pv * p[k] - rv * r[j];
  }
}

// Determinant of m with column col replaced by rhs (col < 0: m itself).
__host__ __device__ inline double det3(const double (&m)[3][3], const double* rhs, int col) {
  double a[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] = j == col ? rhs[i] : m[i][j];
  return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
         a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
         a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// u = (D + p p' - q q' - r r')^-1 v by the Woodbury identity with a 3x3
// capacitance matrix solved by Cramer's rule; false when its determinant is
// below 1e-300 in magnitude.
__host__ __device__ inline bool solveRepresentation(const Shape& c, const double* p,
                                                    const double* q, const double* r,
                                                    const double* d1, double d2, const double* v,
                                                    double* u) {
  double pp = 0, pq = 0, pr = 0, qq = 0, rr = 0, pv = 0, qv = 0, rv = 0;
  for (long long i = 0; i < c.dim1; ++i) {
    pp += p[i] * p[i] / d1[i];
    pq += p[i] * q[i] / d1[i];
    qq += q[i] * q[i] / d1[i];
    pv += p[i] * v[i] / d1[i];
    qv += q[i] * v[i] / d1[i];
  }
  for (long long j = 0; j < c.dim2; ++j) {
    const long long k = c.dim1 + j;
    pp += p[k] * p[k] / d2;
    pr += p[k] * r[j] / d2;
    rr += r[j] * r[j] / d2;
    pv += p[k] * v[k] / d2;
    rv += r[j] * v[k] / d2;
  }
  const double m[3][3] = {{1.0 + pp, pq, pr}, {pq, -1.0 + qq, 0.0}, {pr, 0.0, -1.0 + rr}};
  const double rhs[3] = {pv, qv, rv};
  const double det = det3(m, rhs, -1);
  if (!(fabs(det) >= 1e-300)) return false;
  const double y0 = det3(m, rhs, 0) / det;
  const double y1 = det3(m, rhs, 1) / det;
  const double y2 = det3(m, rhs, 2) / det;
  for (long long i = 0; i < c.dim1; ++i) u[i] = (v[i] - y0 * p[i] - y1 * q[i]) / d1[i];
  for (long long j = 0; j < c.dim2; ++j) {
    const long long k = c.dim1 + j;
    u[k] = (v[k] - y0 * p[k] - y2 * r[j]) / d2;
  }
  return true;
}

// Gradient of the conjugate barrier at the primal point s: -grad F*(-zt) = s.
// A scalar Newton iteration on t with zt_w = (t/||w||) w; a non-converged t
// is used as it stands (the callers verify what they build from it).
__host__ __device__ inline void primalGradient(const double* s, const Shape& c, double* zt) {
  const double* u = s;
  const double* w = s + c.dim1;
  double sumSq = 0.0, logPhi2 = 0.0, nw2 = 0.0;
  for (long long i = 0; i < c.dim1; ++i) {
    sumSq += c.alphas[i] * c.alphas[i];
    logPhi2 += 2.0 * c.alphas[i] * log(u[i]);
  }
  for (long long j = 0; j < c.dim2; ++j) nw2 += w[j] * w[j];
  const double nw = sqrt(nw2);
  if (nw <= 1e-15) {
    for (long long i = 0; i < c.dim1; ++i) zt[i] = -(c.alphas[i] + 1.0) / u[i];
    for (long long j = 0; j < c.dim2; ++j) zt[c.dim1 + j] = 0.0;
    return;
  }
  const double psi = sumSq > 0.0 ? 1.0 / sumSq : 1.0;
  const double phi2 = exp(logPhi2);
  double t = (psi * nw + sqrt(fmax(phi2 * (psi * psi + phi2 / nw2 - 1.0), 0.0))) /
                 fmax(phi2 - nw2, 1e-300) -
             1.0 / nw;
  for (int it = 0; it < 50; ++it) {
    const double Q = t * t + 2.0 * t / nw;
    if (!(Q > 0.0)) {
      t *= 0.5;
      continue;
    }
    double F = -log(Q), Fp = -(2.0 / nw + 2.0 * t) / Q;
    for (long long i = 0; i < c.dim1; ++i) {
      const double a = c.alphas[i];
      const double arg = nw * t + (1.0 + a) / a;
      F += 2.0 * a * (log(arg) - log(u[i]));
      Fp += 2.0 * a * nw / arg;
    }
    if (fabs(F) < 1e-12 || fabs(Fp) < 1e-300) break;
    const double step = F / Fp;
    t -= step;
    if (fabs(step) < (fabs(t) + 1.0) * 1e-12) break;
  }
  for (long long i = 0; i < c.dim1; ++i) {
    const double a = c.alphas[i];
    zt[i] = -(nw * t * a + a + 1.0) / u[i];
  }
  for (long long j = 0; j < c.dim2; ++j) zt[c.dim1 + j] = (t / nw) * w[j];
}

}  // namespace zerbal::genpow
