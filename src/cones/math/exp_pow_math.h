// Per-cone mathematics of exponential and power cones: the dual barrier's
// gradient and Hessian, the primal gradient (the gradient of the conjugate
// barrier) and the primal-dual scaling built from both.
// Symmetric 3x3 matrices are packed as [H00, H01, H02, H11, H12, H22].
#pragma once

#include "platform/cuda.h"

namespace zerbal::exppow {

constexpr double kEps = 2.220446049250313e-16;
constexpr double kSqrtEps = 1.4901161193847656e-08;

__host__ __device__ inline double dot3(const double* a, const double* b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

__host__ __device__ inline void mulSym3(const double* h, const double* v, double* out) {
  out[0] = h[0] * v[0] + h[1] * v[1] + h[2] * v[2];
  out[1] = h[1] * v[0] + h[3] * v[1] + h[4] * v[2];
  out[2] = h[2] * v[0] + h[4] * v[1] + h[5] * v[2];
}

// Exponential cone, dual barrier -log(z1 - z0 - z0 log(-z2/z0)) - log(-z0) - log(z2).
__host__ __device__ inline void expDual(const double* z, double* g, double* h) {
  const double ratio = -z[2] / z[0];
  const double l = ratio > 0.0 ? log(ratio) : -INFINITY;
  const double psi = z[1] - z[0] * l - z[0];
  const double psi2 = psi * psi;
  g[0] = l / psi - 1.0 / z[0];
  g[1] = -1.0 / psi;
  g[2] = (z[0] / psi - 1.0) / z[2];
  h[0] = (z[0] * z[0] * l * l + psi2 - psi * z[0]) / (psi2 * z[0] * z[0]);
  h[1] = -l / psi2;
  h[2] = (z[1] - z[0]) / (psi2 * z[2]);
  h[3] = 1.0 / psi2;
  h[4] = -z[0] / (psi2 * z[2]);
  h[5] = (z[0] * z[0] + psi2 - psi * z[0]) / (psi2 * z[2] * z[2]);
}

// One step of Fritsch's iteration for w + log w = zeta, with residual rho.
__host__ __device__ inline double omegaStep(double w, double rho) {
  const double q = (1.0 + w) * (1.0 + w + 2.0 * rho / 3.0);
  return w * (1.0 + (rho / (1.0 + w)) * (q - rho / 2.0) / (q - rho));
}

// Wright omega function: the w with w + log(w) = zeta.
__host__ __device__ inline double wrightOmega(double zeta) {
  if (zeta < 0.0) return 1.0;
  double w;
  if (zeta < 1.0 + 3.141592653589793) {
    const double x = zeta - 1.0;
    w = 1.0 +
        x * (0.5 + x * (0.0625 + x * (-0.005208333333333333 +
                                      x * (-0.0003255208333333333 + x * 0.00021158854166666667))));
  } else {
    const double r = log(zeta);
    w = zeta - r + r / zeta + (r / (zeta * zeta)) * (r / 2.0 - 1.0) +
        (r / (zeta * zeta * zeta)) * (r * r / 3.0 - 1.5 * r + 1.0);
  }
  const double rho = zeta - w - log(w);
  const double w1 = omegaStep(w, rho);
  const double onePlus = 1.0 + w;
  const double rho1 = rho * rho * rho * rho * (2.0 * w1 * w1 - 8.0 * w1 - 1.0) /
                      (72.0 * onePlus * onePlus * onePlus * onePlus * onePlus * onePlus);
  return omegaStep(w1, rho1);
}

// Gradient of the conjugate barrier at the primal point s.
__host__ __device__ inline void expPrimalGradient(const double* s, double* zt) {
  const double zeta = 1.0 - s[0] / s[1] - log(s[1] / s[2]);
  const double w = wrightOmega(zeta);
  const double k = 1.0 / ((w - 1.0) * s[1]);
  zt[0] = k;
  zt[1] = k * log(w * s[1] / s[2]) + k - 1.0 / s[1];
  zt[2] = w / ((1.0 - w) * s[2]);
}

// Power cone with exponent a, dual barrier
// -log(phi - z2^2) - (1-a) log z0 - a log z1, phi = |z0/a|^(2a) |z1/(1-a)|^(2-2a).
__host__ __device__ inline double powPhi(double z0, double z1, double a) {
  return pow(fabs(z0 / a), 2.0 * a) * pow(fabs(z1 / (1.0 - a)), 2.0 - 2.0 * a);
}

__host__ __device__ inline double powPsi(double phi, double z2) {
  const double r = sqrt(phi);
  return (r - fabs(z2)) * (r + fabs(z2));
}

__host__ __device__ inline void powDual(const double* z, double a, double* g, double* h) {
  const double phi = powPhi(z[0], z[1], a);
  const double psi = powPsi(phi, z[2]);
  const double p0 = 2.0 * a * phi / (z[0] * psi);
  const double p1 = 2.0 * (1.0 - a) * phi / (z[1] * psi);
  const double p2 = 2.0 * z[2] / psi;
  g[0] = -p0 - (1.0 - a) / z[0];
  g[1] = -p1 - a / z[1];
  g[2] = p2;
  h[0] =
      (1.0 - a) / (z[0] * z[0]) + p0 * p0 - 2.0 * a * (2.0 * a - 1.0) * phi / (psi * z[0] * z[0]);
  h[1] = p0 * p1 - 4.0 * a * (1.0 - a) * phi / (psi * z[0] * z[1]);
  h[2] = p0 * (-p2);
  h[3] =
      a / (z[1] * z[1]) + p1 * p1 - 2.0 * (1.0 - a) * (1.0 - 2.0 * a) * phi / (psi * z[1] * z[1]);
  h[4] = p1 * (-p2);
  h[5] = p2 * p2 + 2.0 / psi;
}

// Gradient of the conjugate barrier at the primal point s, through a scalar
// Newton iteration on the magnitude of its last entry.
__host__ __device__ inline void powPrimalGradient(const double* s, double a, double* zt) {
  if (fabs(s[2]) <= kEps) {
    zt[0] = -(a + 1.0) / s[0];
    zt[1] = -(2.0 - a) / s[1];
    zt[2] = 0.0;
    return;
  }
  const double r = fabs(s[2]);
  const double phis = pow(fabs(s[0]), 2.0 * a) * pow(fabs(s[1]), 2.0 - 2.0 * a);
  const double constant = log(phis) + 2.0 * a * log(a) + 2.0 * (1.0 - a) * log(1.0 - a);
  double x = (2.0 * r + sqrt(3.0 * phis + phis * phis / (r * r))) / (phis - r * r) - 1.0 / r;
  for (int it = 0; it < 100; ++it) {
    const double t = 2.0 * x / r;
    const double q = x * x + t;
    const double f = 2.0 * a * log(2.0 * a * x * x + (1.0 + a) * t) +
                     2.0 * (1.0 - a) * log(2.0 * (1.0 - a) * x * x + (2.0 - a) * t) - log(q) -
                     2.0 * log(t) - constant;
    const double fp = 2.0 * a * a / (a * x + (1.0 + a) / r) +
                      2.0 * (1.0 - a) * (1.0 - a) / ((1.0 - a) * x + (2.0 - a) / r) -
                      2.0 * (x + 1.0 / r) / q;
    const double step = -f / fp;
    if (fabs(step) < kEps || fabs(step / x) < kSqrtEps || fabs(fp) < kEps) break;
    x += step;
  }
  const double y = s[2] < 0.0 ? -x : x;
  zt[0] = -(a + 1.0 + a * y * s[2]) / s[0];
  zt[1] = -(2.0 + (1.0 - a) * y * s[2] - a) / s[1];
  zt[2] = y;
}

// Primal-dual scaling Hs with Hs z = s and Hs (z + mu_c zt) = s + mu_c g,
// mu_c = <s, z>/3. Returns false (Hs untouched) when its tests fail.
__host__ __device__ inline bool primalDualScaling(const double* s, const double* z, const double* g,
                                                  const double* hd, const double* zt,
                                                  double axisFloor, double* hs) {
  const double sigma = dot3(s, z);
  const double muc = sigma / 3.0;
  const double mut = dot3(g, zt) / 3.0;
  double ds[3], dz[3], hzt[3];
  for (int i = 0; i < 3; ++i) {
    ds[i] = s[i] + muc * g[i];
    dz[i] = z[i] + muc * zt[i];
  }
  mulSym3(hd, zt, hzt);
  const double tau = dot3(zt, hzt) - 3.0 * mut * mut;
  const double dsdz = dot3(ds, dz);
  if (!(dsdz > 0.0 && sigma > 0.0 && fabs(muc * mut - 1.0) > kSqrtEps && fabs(tau) > kEps)) {
    return false;
  }
  double v[3];
  for (int i = 0; i < 3; ++i) v[i] = mut * g[i] - hzt[i];
  const int row[6] = {0, 0, 0, 1, 1, 2}, col[6] = {0, 1, 2, 1, 2, 2};
  double frob = 0.0;
  for (int k = 0; k < 6; ++k) {
    const double e = hd[k] - g[row[k]] * g[col[k]] / 3.0 - v[row[k]] * v[col[k]] / tau;
    frob += (row[k] == col[k] ? 1.0 : 2.0) * e * e;
  }
  const double t = muc * sqrt(frob);
  double n[3] = {z[1] * zt[2] - z[2] * zt[1], z[2] * zt[0] - z[0] * zt[2],
                 z[0] * zt[1] - z[1] * zt[0]};
  const double nn = sqrt(dot3(n, n));
  if (nn > axisFloor) {
    for (double& e : n) e /= nn;
  }
  for (int k = 0; k < 6; ++k) {
    const int i = row[k], j = col[k];
    hs[k] = s[i] * s[j] / sigma + ds[i] * ds[j] / dsdz + t * n[i] * n[j];
  }
  return true;
}

}  // namespace zerbal::exppow
