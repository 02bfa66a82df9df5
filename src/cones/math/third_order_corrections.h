// Third-order (Mehrotra-type) corrections of the non-symmetric cones:
// eta = (1/2) grad^3 F*(z)[u, v] with v = dz and u = H^-1 ds, H the stored
// dual Hessian at the stored z.
#pragma once

#include "cones/math/genpow_math.h"
#include "platform/cuda.h"

namespace zerbal::third_order {

// u = H^-1 v for a packed symmetric 3x3 H by an explicit Cholesky
// factorisation; false when a pivot is not above 1e-12.
__host__ __device__ inline bool solveSym3(const double* h, const double* v, double* u) {
  // H is read as the packed upper triangle row by row (h[0]=H00, h[1]=H01, h[2]=H02, h[3]=H11,
  // h[4]=H12, h[5]=H22), factored as L L'. Each pivot test is written as !(l > 1e-12), so a NaN
  // from the square root of a negative number also returns false.
  const double l00 = sqrt(h[0]);
  if (!(l00 > 1e-12)) return false;
  const double l10 = h[1] / l00, l20 = h[2] / l00;
  const double l11 = sqrt(h[3] - l10 * l10);
  if (!(l11 > 1e-12)) return false;
  const double l21 = (h[4] - l20 * l10) / l11;
  const double l22 = sqrt(h[5] - l20 * l20 - l21 * l21);
  if (!(l22 > 1e-12)) return false;
  // Forward substitution L y = v, then back substitution L' u = y, solving in place of a full
  // inverse.
  const double y0 = v[0] / l00;
  const double y1 = (v[1] - l10 * y0) / l11;
  const double y2 = (v[2] - l20 * y0 - l21 * y1) / l22;
  u[2] = y2 / l22;
  u[1] = (y1 - l21 * u[2]) / l11;
  u[0] = (y0 - l10 * u[1] - l20 * u[2]) / l00;
  return true;
}

__host__ __device__ inline void expCorrection(const double* z, const double* u, const double* v,
                                              double* eta) {
  // The 1e-16 keeps the log finite when z[0] is zero.
  const double r = -z[0] / z[2];
  const double l = log(fabs(r) + 1e-16);
  const double psi = z[0] * l - z[0] + z[1];
  const double psi2 = psi * psi;
  // The gradient of psi here is (l, 1, r), so du and dv are psi'[u] and psi'[v].
  const double du = l * u[0] + u[1] + r * u[2];
  const double dv = l * v[0] + v[1] + r * v[2];
  // psi'' is nonzero only on the (z0, z2) entries, so uHv = psi''[u, v] needs no z[1] term.
  const double uHv =
      (v[0] / z[0] - v[2] / z[2]) * u[0] + ((z[0] * v[2] / z[2] - v[0]) / z[2]) * u[2];
  // kappa = (psi psi''[u,v] - 2 psi'[u] psi'[v]) / psi^3 multiplies the gradient in every entry.
  // eta[1] gets only this part because psi is linear in z[1].
  const double kappa = (uHv * psi - 2.0 * du * dv) / (psi2 * psi);
  const double z0sq = z[0] * z[0], z2sq = z[2] * z[2];
  eta[0] = 0.5 * (kappa * l + (dv / psi2) * (u[0] / z[0] - u[2] / z[2]) +
                  (du / psi2) * (v[0] / z[0] - v[2] / z[2]) +
                  v[0] * u[0] * (1.0 / psi - 2.0 / z[0]) / z0sq - v[2] * u[2] / (z2sq * psi));
  eta[1] = 0.5 * kappa;
  eta[2] = 0.5 * (kappa * r + (dv / psi2) * (z[0] * u[2] / z2sq - u[0] / z[2]) +
                  (du / psi2) * (z[0] * v[2] / z2sq - v[0] / z[2]) +
                  2.0 * v[2] * u[2] * (z[0] / psi - 1.0) / (z2sq * z[2]) -
                  (v[0] * u[2] + v[2] * u[0]) / (z2sq * psi));
}

__host__ __device__ inline void powCorrection(const double* z, double a, const double* u,
                                              const double* v, double* eta) {
  // phi uses |z0/a| and |z1/(1-a)|, but its derivatives g and h depend only on the exponents.
  // Writing psi = (sqrt(phi) - |z2|)(sqrt(phi) + |z2|) avoids forming phi - z2^2 directly.
  const double phi = pow(fabs(z[0] / a), 2.0 * a) * pow(fabs(z[1] / (1.0 - a)), 2.0 - 2.0 * a);
  const double sp = sqrt(phi);
  const double psi = (sp - fabs(z[2])) * (sp + fabs(z[2]));
  const double psi2 = psi * psi;
  const double g[3] = {2.0 * a * phi / z[0], 2.0 * (1.0 - a) * phi / z[1], -2.0 * z[2]};
  // hu and hv are psi'' times u and v. Example: a = 0.5 gives h00 = h11 = 0, and kappa2 = 0 too,
  // because of its 2a - 1 factor.
  const double h00 = 2.0 * a * (2.0 * a - 1.0) * phi / (z[0] * z[0]);
  const double h01 = 4.0 * a * (1.0 - a) * phi / (z[0] * z[1]);
  const double h11 = 2.0 * (1.0 - a) * (1.0 - 2.0 * a) * phi / (z[1] * z[1]);
  const double hv[3] = {h00 * v[0] + h01 * v[1], h01 * v[0] + h11 * v[1], -2.0 * v[2]};
  const double hu[3] = {h00 * u[0] + h01 * u[1], h01 * u[0] + h11 * u[1], -2.0 * u[2]};
  const double du = g[0] * u[0] + g[1] * u[1] + g[2] * u[2];
  const double dv = g[0] * v[0] + g[1] * v[1] + g[2] * v[2];
  const double uHv = u[0] * hv[0] + u[1] * hv[1] + u[2] * hv[2];
  const double kappa = (psi * uHv - 2.0 * du * dv) / (psi2 * psi);
  const double kappa2 = 4.0 * a * (2.0 * a - 1.0) * (1.0 - a) * phi * (u[0] / z[0] - u[1] / z[1]) *
                        (v[0] / z[0] - v[1] / z[1]) / psi;
  eta[0] = 0.5 * (kappa * g[0] - 2.0 * (1.0 - a) * u[0] * v[0] / (z[0] * z[0] * z[0]) +
                  kappa2 / z[0] + hv[0] * du / psi2 + hu[0] * dv / psi2);
  eta[1] = 0.5 * (kappa * g[1] - 2.0 * a * u[1] * v[1] / (z[1] * z[1] * z[1]) - kappa2 / z[1] +
                  hv[1] * du / psi2 + hu[1] * dv / psi2);
  eta[2] = 0.5 * (kappa * g[2] - 2.0 * v[2] * du / psi2 - 2.0 * u[2] * dv / psi2);
}

// Stored compact dual Hessian of a generalized power cone.
struct GenpowHessian {
  // These are the cone's stored factors and are read only by genpow::solveRepresentation.
  const double *p, *q, *r, *d1;
  double d2;
};

// eta for a generalized power cone; u and gpsi are the cone's scratch slices
// (u = H^-1 ds, gpsi the gradient of psi). eta = 0 when the capacitance
// matrix or psi degenerate; a correction far larger than ds is clamped.
__host__ __device__ inline void genpowCorrection(const genpow::Shape& c, const GenpowHessian& h,
                                                 const double* z, const double* v, const double* ds,
                                                 double* u, double* gpsi, double* eta) {
  const long long d = c.dim();
  // eta is zeroed first, so each early return leaves a zero correction.
  for (long long i = 0; i < d; ++i) eta[i] = 0.0;
  if (!genpow::solveRepresentation(c, h.p, h.q, h.r, h.d1, h.d2, ds, u)) return;
  const double phi = exp(genpow::logPhi(z, c));
  const double psi = phi - genpow::tailSq(z, c);
  // psi must be at least about sqrt(eps) times phi. Example: phi = 1 and tailSq = 0.99999999 give
  // psi = 1e-8, which is below 1.49e-8, so eta stays 0.
  if (psi <= 0.0 || psi < 1.4901161193847656e-08 * phi) return;
  double A = 0.0, B = 0.0, C = 0.0;
  // For the head entries, A and B are the derivative of ln phi along u and v, and C is its
  // second-order sum. Together they give phi''[u,v] = phi (A B - C).
  for (long long i = 0; i < c.dim1; ++i) {
    const double ta = 2.0 * c.alphas[i];
    gpsi[i] = ta * phi / z[i];
    A += ta * u[i] / z[i];
    B += ta * v[i] / z[i];
    C += ta * u[i] * v[i] / (z[i] * z[i]);
  }
  double du = 0.0, dv = 0.0, T = 0.0;
  // For the tail entries, psi's gradient is -2 w and T = <u_w, v_w>, which gives the -2T term of
  // psi''[u,v].
  for (long long j = c.dim1; j < d; ++j) {
    gpsi[j] = -2.0 * z[j];
    T += u[j] * v[j];
  }
  for (long long i = 0; i < d; ++i) {
    du += gpsi[i] * u[i];
    dv += gpsi[i] * v[i];
  }
  const double psi2 = psi * psi;
  const double kappa = (psi * (phi * (A * B - C) - 2.0 * T) - 2.0 * du * dv) / (psi2 * psi);
  for (long long i = 0; i < c.dim1; ++i) {
    const double ui = u[i] / z[i], vi = v[i] / z[i];
    const double hu = (A - ui) * gpsi[i], hv = (B - vi) * gpsi[i];
    const double tau = (2.0 * ui * vi + (A * B - C) - B * ui - A * vi) * gpsi[i];
    // Head entries add tau, phi's third derivative along u and v, and the barrier's -2(1 - alpha)
    // u v / z^3 term.
    eta[i] = 0.5 * ((dv * hu + du * hv) / psi2 + kappa * gpsi[i] - tau / psi -
                    2.0 * (1.0 - c.alphas[i]) * u[i] * v[i] / (z[i] * z[i] * z[i]));
  }
  for (long long j = c.dim1; j < d; ++j) {
    // -||w||^2 is quadratic, so the tail has no third-derivative or log term.
    eta[j] = 0.5 * ((dv * (-2.0 * u[j]) + du * (-2.0 * v[j])) / psi2 + kappa * gpsi[j]);
  }
  double maxEta = 0.0, maxDs = 0.0;
  for (long long i = 0; i < d; ++i) {
    maxEta = fmax(maxEta, fabs(eta[i]));
    maxDs = fmax(maxDs, fabs(ds[i]));
  }
  // The clamp rescales the whole vector, which keeps its direction. Example: maxDs = 2 and maxEta
  // = 28 give f = 0.5. When ds is zero nothing is scaled.
  if (maxDs > 0.0 && maxEta > 7.0 * maxDs) {
    const double f = 7.0 * maxDs / maxEta;
    for (long long i = 0; i < d; ++i) eta[i] *= f;
  }
}

}  // namespace zerbal::third_order
