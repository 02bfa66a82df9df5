// Dual projections of exponential and power cones and their derivatives,
// through the primal cone K: with u = (r, s, t) and v = -u, p = P_K(v), the
// dual projection is u + p and its derivative D = I - J, J = dP_K/dv at v.
// Neither projection has a closed form: a scalar root search finds p.
#pragma once

#include "platform/cuda.h"

namespace zerbal::expproj {

inline constexpr double kTiny = 1e-8;

struct Point {
  double x, y, z;
};

// The boundary point of K reached from v along rho = x0 - x, and the signed
// distance g(rho) to the boundary: the inner Newton iteration solves for the
// multiplier q of the Lagrangian in one unknown. onFace marks a point where
// that iteration clamped the multiplier (y = 0 and z = z0 or z = 0).
struct Evaluation {
  Point p;
  double g;
  bool onFace;
};

__host__ __device__ inline Evaluation evaluate(double rho, double x0, double s, double t) {
  const double rhoSafe = fmax(fabs(rho), 1e-10);
  double q = fmax(t, 1e-6);
  double w = 0.0;
  bool onFace = false;
  for (int step = 0; step < 200; ++step) {
    const double qs = fmax(q, 1e-12);
    const double F = qs * (qs - t) / (rhoSafe * rhoSafe) + s / rhoSafe + log(qs / rhoSafe) + 1.0;
    const double dF = 1.0 / qs + (2.0 * qs - t) / (rhoSafe * rhoSafe);
    if (fabs(dF) < 1e-15) break;
    q = q - F / dF;
    if (q <= t) {
      w = 0.0;
      onFace = true;
      break;
    }
    if (q <= 0.0) {
      w = -t;
      onFace = true;
      break;
    }
    if (fabs(F) < kTiny) break;
  }
  if (!onFace) w = q - t;
  Evaluation e;
  e.p.z = w;
  e.p.y = w * (t + w) / rho;
  e.p.x = x0 - rho;
  e.g = w > 1e-12 && e.p.y > 1e-12 ? e.p.y * log(e.p.y / w) + e.p.x : e.p.x;
  e.onFace = onFace;
  return e;
}

// The derivative differentiates the piece of K the projection took. On the
// face y = 0 of K (x <= 0, z >= 0) the projection is (min(x0, 0), 0,
// max(z0, 0)); the boundary search ends on that face too when its last
// evaluation clamped the multiplier (x = x0 - rho driven to x0 or 0), which
// implicit differentiation of the curved piece does not describe.
struct Projection {
  Point p;
  bool onFace;
};

// P_K(-u) for u = (r, s, t).
__host__ __device__ inline Projection project(double r, double s, double t) {
  const Point v{-r, -s, -t};
  if (r >= 0.0 && fabs(s) <= kTiny && t <= 0.0) return {v, false};
  if (s < 0.0 && t - s * exp(fmin(r / s, 500.0)) <= kTiny) return {v, false};
  if (fabs(r) <= kTiny && s >= 0.0 && t >= 0.0) return {{0.0, 0.0, 0.0}, false};
  if (r < 0.0 && -r * exp(fmin(s / r - 1.0, 500.0)) - t <= kTiny) return {{0.0, 0.0, 0.0}, false};
  if (r > 0.0 && s > 0.0) return {{v.x, 0.0, fmax(v.z, 0.0)}, true};
  double lo = 0.0, hi = 0.125;
  while (evaluate(hi, v.x, s, t).g > 0.0) {
    lo = hi;
    hi *= 2.0;
  }
  Projection pr{{0.0, 0.0, 0.0}, false};
  for (int step = 0; step < 200; ++step) {
    const double mid = (lo + hi) / 2.0;
    const Evaluation e = evaluate(mid, v.x, s, t);
    pr = {e.p, e.onFace};
    if (e.g > 0.0) {
      lo = mid;
    } else {
      hi = mid;
    }
    if (hi - lo < kTiny) break;
  }
  return pr;
}

__host__ __device__ inline Point projectPrimal(double r, double s, double t) {
  return project(r, s, t).p;
}

// Inverse of the 4 x 4 matrix m by Gauss-Jordan elimination with partial
// pivoting; pivots below 1e-12 in magnitude are raised to it.
__host__ __device__ inline void invert4(const double (&m)[4][4], double (&inv)[4][4]) {
  double a[4][8];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      a[i][j] = m[i][j];
      a[i][j + 4] = i == j ? 1.0 : 0.0;
    }
  }
  for (int k = 0; k < 4; ++k) {
    int piv = k;
    for (int i = k + 1; i < 4; ++i) {
      if (fabs(a[i][k]) > fabs(a[piv][k])) piv = i;
    }
    if (piv != k) {
      for (int j = 0; j < 8; ++j) {
        const double tmp = a[k][j];
        a[k][j] = a[piv][j];
        a[piv][j] = tmp;
      }
    }
    double pivot = a[k][k];
    if (fabs(pivot) < 1e-12) pivot = copysign(1e-12, pivot);
    for (int j = 0; j < 8; ++j) a[k][j] /= pivot;
    for (int i = 0; i < 4; ++i) {
      if (i == k) continue;
      const double f = a[i][k];
      for (int j = 0; j < 8; ++j) a[i][j] -= f * a[k][j];
    }
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) inv[i][j] = a[i][j + 4];
  }
}

__host__ __device__ inline void identityMinus(const double (&J)[3][3], double* D) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) D[3 * i + j] = (i == j ? 1.0 : 0.0) - J[i][j];
  }
}

// J of the curved boundary at its point p by implicit differentiation of
// p + mu grad g(p) = v, g(p) = 0 with g = y exp(x / y) - z.
__host__ __device__ inline void curvedJacobian(const Point& p, double t, double (&J)[3][3]) {
  const double y = fmax(p.y, 1e-10);
  const double E = exp(fmin(p.x / y, 500.0));
  const double mu = t + p.z;
  const double M[4][4] = {
      {E, (1.0 - p.x / y) * E, -1.0, 0.0},
      {1.0 + mu * E / y, -mu * p.x * E / (y * y), 0.0, E},
      {-mu * p.x * E / (y * y), 1.0 + mu * p.x * p.x * E / (y * y * y), 0.0, (1.0 - p.x / y) * E},
      {0.0, 0.0, 1.0, -1.0}};
  double Minv[4][4];
  invert4(M, Minv);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) J[i][j] = Minv[i][j + 1];
  }
}

// J of a point of the face y = 0 whose x follows x0 (or stays at 0) and
// whose z follows z0 (or stays at 0).
__host__ __device__ inline void faceJacobian(bool xFollows, bool zFollows, double (&J)[3][3]) {
  J[0][0] = xFollows ? 1.0 : 0.0;
  J[2][2] = zFollows ? 1.0 : 0.0;
}

// D = I - J, row by row, at u = (r, s, t).
__host__ __device__ inline void derivative(double r, double s, double t, double* D) {
  double J[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  if (s < -1e-6 && -s * exp(fmin(r / s, 500.0)) + 1e-6 < -t) {
    J[0][0] = J[1][1] = J[2][2] = 1.0;
  } else if (r < -1e-6 && 1e-6 - r * exp(fmin(s / r - 1.0, 500.0)) < t) {
  } else if (r > 1e-6 && s > 1e-6) {
    faceJacobian(true, t <= 0.0, J);
  } else {
    const Projection pr = project(r, s, t);
    if (pr.onFace) {
      faceJacobian(r > 0.0, pr.p.z != 0.0, J);
    } else {
      curvedJacobian(pr.p, t, J);
    }
  }
  identityMinus(J, D);
}

}  // namespace zerbal::expproj

namespace zerbal::powproj {

inline constexpr double kTiny = 1e-8;

__host__ __device__ inline bool primalInterior(double r, double s, double t, double a) {
  return r < -1e-6 && s < -1e-6 && pow(-r, a) * pow(-s, 1.0 - a) >= fabs(t) + 1e-6;
}

__host__ __device__ inline bool dualInterior(double r, double s, double t, double a) {
  return r > 1e-6 && s > 1e-6 && pow(r / a, a) * pow(s / (1.0 - a), 1.0 - a) >= fabs(t) + 1e-6;
}

// Newton's method on zeta = |z| of the projection of v = -u; x and y are
// those of the last evaluation, zeta the final iterate. Phi falls from
// Phi(0) >= 0 to Phi(|t|) < 0, so every evaluation narrows a bracket of the
// root; a Newton step that leaves it (the steep x^alpha near a vanishing head
// makes plain Newton cycle between 0 and an overshoot) bisects instead.
struct Newton {
  double x, y, zeta;
};

__host__ __device__ inline double headRoot(double v0, double a, double zeta, double T) {
  return fmax((v0 + sqrt(fmax(v0 * v0 + 4.0 * a * zeta * (T - zeta), 0.0))) / 2.0, kTiny);
}

__host__ __device__ inline Newton newton(double x0, double y0, double T, double a) {
  Newton nt{0.0, 0.0, T / 2.0};
  double lo = 0.0, hi = T;
  for (int step = 0; step < 50; ++step) {
    nt.x = headRoot(x0, a, nt.zeta, T);
    nt.y = headRoot(y0, 1.0 - a, nt.zeta, T);
    const double prod = pow(nt.x, a) * pow(nt.y, 1.0 - a);
    const double phi = prod - nt.zeta;
    if (fabs(phi) < kTiny) break;
    if (phi > 0.0) {
      lo = nt.zeta;
    } else {
      hi = nt.zeta;
    }
    const double ex = 2.0 * nt.x - x0, ey = 2.0 * nt.y - y0;
    const double dx = fabs(ex) < kTiny ? 0.0 : a * (T - 2.0 * nt.zeta) / ex;
    const double dy = fabs(ey) < kTiny ? 0.0 : (1.0 - a) * (T - 2.0 * nt.zeta) / ey;
    double slope = 0.0;
    if (nt.x > kTiny) slope += a * dx / nt.x;
    if (nt.y > kTiny) slope += (1.0 - a) * dy / nt.y;
    const double dphi = slope * prod - 1.0;
    if (fabs(dphi) < kTiny) break;
    const double next = nt.zeta - phi / dphi;
    nt.zeta = next > lo && next < hi ? next : 0.5 * (lo + hi);
  }
  return nt;
}

// P_K(-u) for u = (r, s, t) as three entries.
__host__ __device__ inline void projectPrimal(double r, double s, double t, double a, double* p) {
  if (primalInterior(r, s, t, a)) {
    p[0] = -r;
    p[1] = -s;
    p[2] = -t;
  } else if (dualInterior(r, s, t, a)) {
    p[0] = p[1] = p[2] = 0.0;
  } else if (fabs(t) <= kTiny) {
    p[0] = fmax(-r, 0.0);
    p[1] = fmax(-s, 0.0);
    p[2] = 0.0;
  } else {
    const Newton nt = newton(-r, -s, fabs(t), a);
    p[0] = nt.x;
    p[1] = nt.y;
    p[2] = t <= 0.0 ? nt.zeta : -nt.zeta;
  }
}

__host__ __device__ inline double halfStep(double v0) {
  return v0 > kTiny ? 1.0 : v0 < -kTiny ? 0.0 : 0.5;
}

// The z entry of J when |t| is negligible: which head dominates decides.
__host__ __device__ inline double flatZ(double r, double s, double a, double x0, double y0) {
  if (r < 0.0 && s > 0.0) {
    if (a != 0.5) return a > 0.5 ? 1.0 : 0.0;
    return fabs(y0) <= kTiny ? 1.0 : x0 / (2.0 * fabs(y0) + x0);
  }
  if (r > 0.0 && s < 0.0) {
    if (a != 0.5) return a < 0.5 ? 1.0 : 0.0;
    return fabs(x0) <= kTiny ? 1.0 : y0 / (2.0 * fabs(x0) + y0);
  }
  return 0.0;
}

// D = I - J, row by row, at u = (r, s, t).
__host__ __device__ inline void derivative(double r, double s, double t, double a, double* D) {
  const double x0 = -r, y0 = -s;
  double J[3][3] = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  if (primalInterior(r, s, t, a)) {
    J[0][0] = J[1][1] = J[2][2] = 1.0;
  } else if (dualInterior(r, s, t, a)) {
  } else if (fabs(t) <= kTiny) {
    J[0][0] = halfStep(x0);
    J[1][1] = halfStep(y0);
    J[2][2] = flatZ(r, s, a, x0, y0);
  } else {
    // Implicit differentiation of log Phi at the Newton point.
    const double T = fabs(t);
    const Newton nt = newton(x0, y0, T, a);
    const double z = nt.zeta, b = 1.0 - a;
    const double Sx = sqrt(fmax(x0 * x0 + 4.0 * a * z * (T - z), 1e-8));
    const double Sy = sqrt(fmax(y0 * y0 + 4.0 * b * z * (T - z), 1e-8));
    const double sigma = t != 0.0 ? (-t > 0.0 ? 1.0 : -1.0) : 1.0;
    const double ax = 0.5 + x0 / (2.0 * Sx), bx = a * z / Sx, cx = a * (T - 2.0 * z) / Sx;
    const double ay = 0.5 + y0 / (2.0 * Sy), by = b * z / Sy, cy = b * (T - 2.0 * z) / Sy;
    const double g0 = a * z * ax / nt.x, g1 = b * z * ay / nt.y;
    const double g2 = a * z * bx / nt.x + b * z * by / nt.y;
    const double g3 = a * z * cx / nt.x + b * z * cy / nt.y - 1.0;
    const bool flat = !(fabs(g3) > 1e-8);
    const double k0 = flat ? 0.0 : -g0 / g3, k1 = flat ? 0.0 : -g1 / g3, k2 = flat ? 0.0 : -g2 / g3;
    J[0][0] = ax + cx * k0;
    J[0][1] = cx * k1;
    J[0][2] = sigma * (bx + cx * k2);
    J[1][0] = cy * k0;
    J[1][1] = ay + cy * k1;
    J[1][2] = sigma * (by + cy * k2);
    J[2][0] = sigma * k0;
    J[2][1] = sigma * k1;
    J[2][2] = k2;
  }
  expproj::identityMinus(J, D);
}

}  // namespace zerbal::powproj
