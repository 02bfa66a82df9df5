// Primal barriers of the non-symmetric direct-x cones at x: their gradients,
// Hessians and third-order terms (1/2) D3 f(x)[h, h], the packed storage of a
// dense symmetric block and the backtracking search of the step lengths.
//
// Every barrier here has the form f = -ln psi(x) - sum_i c_i ln x_i, so
//   D3 f[h, h]_i = -psi'''[h, h]_i / psi
//                 + (2 (psi'' h)_i <psi', h> + psi'_i <h, psi'' h>) / psi^2
//                 - 2 psi'_i <psi', h>^2 / psi^3 - 2 c_i h_i^2 / x_i^3.
// The power cone is the generalized power cone with weights (a, 1 - a) on
// (x0, x1) and the single tail entry x2, so both share one third-order term.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal::xprimal {

constexpr double kGuard = 1.4901161193847656e-08;
constexpr double kEps = 2.220446049250313e-16;

// Entry (i, j) of a packed symmetric block: j(j+1)/2 + i for i <= j.
__host__ __device__ inline std::int64_t packedIndex(std::int64_t i, std::int64_t j) {
  return i <= j ? j * (j + 1) / 2 + i : i * (i + 1) / 2 + j;
}

// out = H v for a packed symmetric d x d block.
__host__ __device__ inline void mulPacked(const double* h, const double* v, std::int64_t d,
                                          double* out) {
  for (std::int64_t i = 0; i < d; ++i) {
    double acc = 0.0;
    for (std::int64_t j = 0; j < d; ++j) acc += h[packedIndex(i, j)] * v[j];
    out[i] = acc;
  }
}

__host__ __device__ inline void setPackedIdentity(double* h, std::int64_t d) {
  for (std::int64_t j = 0; j < d; ++j) {
    for (std::int64_t i = 0; i <= j; ++i) h[packedIndex(i, j)] = i == j ? 1.0 : 0.0;
  }
}

// ---- exponential cone: psi = x1 ln(x2/x1) - x0, f = -ln psi - ln x1 - ln x2 ----

// Gradient and mu times the Hessian (packed) at an interior x.
__host__ __device__ inline void expBarrier(const double* x, double mu, double* g, double* h) {
  const double l = log(x[2] / x[1]);
  const double psi = x[1] * l - x[0];
  const double r = x[1] / x[2];
  const double lm = l - 1.0;
  const double psi2 = psi * psi;
  g[0] = 1.0 / psi;
  g[1] = -lm / psi - 1.0 / x[1];
  g[2] = -r / psi - 1.0 / x[2];
  h[0] = mu * (1.0 / psi2);
  h[1] = mu * (-lm / psi2);
  h[2] = mu * (lm * lm / psi2 + 1.0 / (psi * x[1]) + 1.0 / (x[1] * x[1]));
  h[3] = mu * (-r / psi2);
  h[4] = mu * (lm * r / psi2 - 1.0 / (psi * x[2]));
  h[5] = mu * (1.0 / (x[2] * x[2]) + r * r / psi2 + x[1] / (psi * x[2] * x[2]));
}

// eta = (1/2) D3 f(x)[h, h]; zero near the boundary of the barrier's domain.
__host__ __device__ inline void expThirdOrder(const double* x, const double* h, double* eta) {
  const double psi = x[1] * log(x[2] / x[1]) - x[0];
  if (fabs(x[1]) <= kGuard || fabs(x[2]) <= kGuard || fabs(psi) <= kGuard) {
    eta[0] = eta[1] = eta[2] = 0.0;
    return;
  }
  const double dpsi[3] = {-1.0, log(x[2] / x[1]) - 1.0, x[1] / x[2]};
  const double ddh[3] = {0.0, -h[1] / x[1] + h[2] / x[2],
                         h[1] / x[2] - x[1] * h[2] / (x[2] * x[2])};
  const double dddhh[3] = {
      0.0, h[1] * h[1] / (x[1] * x[1]) - h[2] * h[2] / (x[2] * x[2]),
      -2.0 * h[1] * h[2] / (x[2] * x[2]) + 2.0 * x[1] * h[2] * h[2] / (x[2] * x[2] * x[2])};
  const double slope = dpsi[0] * h[0] + dpsi[1] * h[1] + dpsi[2] * h[2];
  const double curve = ddh[1] * h[1] + ddh[2] * h[2];
  const double psi2 = psi * psi;
  for (int i = 0; i < 3; ++i) {
    double t = -dddhh[i] / psi + (2.0 * ddh[i] * slope + dpsi[i] * curve) / psi2 -
               2.0 * dpsi[i] * slope * slope / (psi2 * psi);
    if (i > 0) t -= 2.0 * h[i] * h[i] / (x[i] * x[i] * x[i]);
    eta[i] = 0.5 * t;
  }
}

// ---- power cone: psi = x0^(2a) x1^(2(1-a)) - x2^2,
//      f = -ln psi - (1-a) ln x0 - a ln x1 ----

__host__ __device__ inline double powPhi(const double* x, double a) {
  return pow(x[0], 2.0 * a) * pow(x[1], 2.0 * (1.0 - a));
}

__host__ __device__ inline void powBarrier(const double* x, double a, double mu, double* g,
                                           double* h) {
  const double phi = powPhi(x, a);
  const double psi = phi - x[2] * x[2];
  const double A = 2.0 * a * phi / (x[0] * psi);
  const double B = 2.0 * (1.0 - a) * phi / (x[1] * psi);
  const double C = -2.0 * x[2] / psi;
  g[0] = -A - (1.0 - a) / x[0];
  g[1] = -B - a / x[1];
  g[2] = -C;
  h[0] = mu * ((1.0 - a) / (x[0] * x[0]) + A * A -
               2.0 * a * (2.0 * a - 1.0) * phi / (psi * x[0] * x[0]));
  h[1] = mu * (A * B - 4.0 * a * (1.0 - a) * phi / (psi * x[0] * x[1]));
  h[2] = mu * (a / (x[1] * x[1]) + B * B -
               2.0 * (1.0 - a) * (1.0 - 2.0 * a) * phi / (psi * x[1] * x[1]));
  h[3] = mu * (A * C);
  h[4] = mu * (B * C);
  h[5] = mu * (C * C + 2.0 / psi);
}

// ---- generalized power cone (u, w): psi = prod u_j^(2 alpha_j) - ||w||^2,
//      f = -ln psi - sum (1 - alpha_j) ln u_j ----

// A cone of x entries read through an index list: entry i is x[idx[i]].
struct GenpowPoint {
  const double* x;
  const std::int64_t* idx;
  const double* alphas;
  std::int64_t dim1, dim2;
  __host__ __device__ double at(std::int64_t i) const { return x[idx[i]]; }
  __host__ __device__ std::int64_t dim() const { return dim1 + dim2; }
};

// ln phi = sum 2 alpha_j ln u_j and ||w||^2; false when some u_j is not
// positive.
__host__ __device__ inline bool genpowLogPhi(const GenpowPoint& c, double* logPhi, double* W) {
  double lp = 0.0, w2 = 0.0;
  for (std::int64_t j = 0; j < c.dim1; ++j) {
    const double u = c.at(j);
    if (!(u > 0.0)) return false;
    lp += 2.0 * c.alphas[j] * log(u);
  }
  for (std::int64_t k = c.dim1; k < c.dim(); ++k) w2 += c.at(k) * c.at(k);
  *logPhi = lp;
  *W = w2;
  return true;
}

// Interior test of x + t dx, both read through the same index list.
__host__ __device__ inline bool genpowTrialInterior(const GenpowPoint& x, const double* dx,
                                                    double t) {
  double lp = 0.0, w2 = 0.0;
  for (std::int64_t j = 0; j < x.dim1; ++j) {
    const double u = x.at(j) + t * dx[x.idx[j]];
    if (!(u > 0.0)) return false;
    lp += 2.0 * x.alphas[j] * log(u);
  }
  for (std::int64_t k = x.dim1; k < x.dim(); ++k) {
    const double w = x.at(k) + t * dx[x.idx[k]];
    w2 += w * w;
  }
  return exp(lp) - w2 > 0.0;
}

// The Hessian as diag(D0) + P P' - Q Q' - R R' (Q on u, R on w): the
// cone-wide factors; entry values follow from genpowHead and genpowTail.
struct GenpowScalars {
  double phi, psi, pHead, qHead, pTail, rTail;
};

__host__ __device__ inline GenpowScalars genpowScalars(double logPhi, double W) {
  GenpowScalars s{};
  s.phi = exp(logPhi);
  s.psi = s.phi - W;
  const double s1 = sqrt(s.phi * (s.phi + W) / 2.0);
  const double s2 = sqrt(s.phi * s.psi / 2.0);
  const double cw = s1 > kEps ? -2.0 * s.phi / s1 : 0.0;
  const double cr = s.phi + W > kEps ? 2.0 * sqrt(s.psi / (s.phi + W)) : 0.0;
  s.pHead = s1 / s.psi;
  s.qHead = s2 / s.psi;
  s.pTail = cw / s.psi;
  s.rTail = cr / s.psi;
  return s;
}

struct GenpowEntry {
  double grad, d0, p, q, r;
};

__host__ __device__ inline GenpowEntry genpowHead(const GenpowScalars& s, double u, double alpha) {
  const double a = 2.0 * alpha / u;
  return {-s.phi * a / s.psi - (1.0 - alpha) / u, (1.0 - alpha) / (u * u) + s.phi * a / (s.psi * u),
          s.pHead * a, s.qHead * a, 0.0};
}

__host__ __device__ inline GenpowEntry genpowTail(const GenpowScalars& s, double w) {
  return {2.0 * w / s.psi, 2.0 / s.psi, s.pTail * w, 0.0, s.rTail * w};
}

// The direction's sums that every entry of D3 f(x)[dx, dx] needs.
struct GenpowThirdSums {
  double phi, psi, A1, A12mA2, dpsi, K;
};

// false when some u_j is not positive.
__host__ __device__ inline bool genpowThirdSums(const GenpowPoint& c, const double* dx,
                                                GenpowThirdSums* out) {
  double logPhi, W;
  if (!genpowLogPhi(c, &logPhi, &W)) return false;
  double A1 = 0.0, A2 = 0.0, wdx = 0.0, dxw2 = 0.0;
  for (std::int64_t j = 0; j < c.dim1; ++j) {
    const double u = c.at(j), h = dx[c.idx[j]];
    A1 += 2.0 * c.alphas[j] * h / u;
    A2 += 2.0 * c.alphas[j] * h * h / (u * u);
  }
  for (std::int64_t k = c.dim1; k < c.dim(); ++k) {
    const double h = dx[c.idx[k]];
    wdx += c.at(k) * h;
    dxw2 += h * h;
  }
  GenpowThirdSums s{};
  s.phi = exp(logPhi);
  s.psi = s.phi - W;
  s.A1 = A1;
  s.A12mA2 = A1 * A1 - A2;
  s.dpsi = s.phi * A1 - 2.0 * wdx;
  const double d2psi = s.phi * s.A12mA2 - 2.0 * dxw2;
  s.K = (s.psi * d2psi - 2.0 * s.dpsi * s.dpsi) / (s.psi * s.psi * s.psi);
  *out = s;
  return true;
}

// Entry i of D3 f(x)[dx, dx] (without the factor 1/2).
__host__ __device__ inline double genpowThirdEntry(const GenpowPoint& c, const double* dx,
                                                   const GenpowThirdSums& s, std::int64_t i) {
  const double h = dx[c.idx[i]];
  const double slope = 2.0 * s.dpsi / (s.psi * s.psi);
  if (i >= c.dim1) return slope * (-2.0 * h) + s.K * (-2.0 * c.at(i));
  const double u = c.at(i), alpha = c.alphas[i];
  const double cj = s.phi * 2.0 * alpha / u;
  const double hu = h / u;
  return slope * (s.A1 - hu) * cj + s.K * cj -
         (s.A12mA2 - 2.0 * s.A1 * hu + 2.0 * hu * hu) * cj / s.psi -
         2.0 * (1.0 - alpha) * h * h / (u * u * u);
}

// ---- step length ----

// From t while t > minStep: the first t whose point passes the test, shrinking
// by backtrack; 0 when none does. A factor that does not shrink t ends the
// search, which would otherwise never stop.
template <class Inside>
__host__ __device__ double backtrackStep(Inside inside, double t, double minStep,
                                         double backtrack) {
  while (t > minStep) {
    if (inside(t)) return t;
    const double next = t * backtrack;
    if (!(next < t)) break;
    t = next;
  }
  return 0.0;
}

}  // namespace zerbal::xprimal
