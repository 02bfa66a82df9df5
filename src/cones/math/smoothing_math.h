// Per-cone smoothed projection: the point x strictly inside the cone with
// x + mu grad F(x) = v, F the barrier of the dual variable.
#pragma once

#include "cones/math/asymmetric_step.h"
#include "cones/math/exp_pow_math.h"
#include "cones/math/genpow_math.h"
#include "platform/cuda.h"

namespace zerbal::smoothing {

// The positive root of x^2 - t x - mu = 0, (t + sqrt(t^2 + 4 mu))/2, in a
// form that does not cancel for negative t.
__host__ __device__ inline double smoothPositive(double t, double mu) {
  const double root = sqrt(fma(t, t, 4.0 * mu));
  return t < 0.0 ? 2.0 * mu / (root - t) : (t + root) * 0.5;
}

// Second-order cone in its spectral frame: the spectral values v0 -+ ||v1||
// are smoothed one by one along the spectral directions of v.
__host__ __device__ inline void socSmoothing(const double* v, long long d, double mu, double* out) {
  double n2 = 0.0;
  for (long long i = 1; i < d; ++i) n2 += v[i] * v[i];
  const double n = sqrt(n2);
  const double lo = smoothPositive(v[0] - n, mu), hi = smoothPositive(v[0] + n, mu);
  out[0] = 0.5 * (lo + hi);
  const double tail = n > 0.0 ? 0.5 * (hi - lo) / n : 0.0;
  for (long long i = 1; i < d; ++i) out[i] = tail * v[i];
}

// ---- distance from the central path ----
// A slack pair (s, z) lies on the central path at t when its Jordan product
// is t e. The tests below compare the largest entry of s o z - t e with tol t
// plus the rounding that forming the product leaves, a few ulps of |s||z|:
// at a tiny t the entries of s and z near a boundary cancel in the product,
// and no pair can be closer than that. A pair holding a NaN or an infinity
// (its size is then not finite) is never central.

inline constexpr double kProductRounding = 16.0 * 2.220446049250313e-16;

__host__ __device__ inline bool withinCentral(double deviation, double size, double t, double tol) {
  const double allowed = tol * t + kProductRounding * size;
  return deviation <= allowed && allowed < INFINITY;
}

__host__ __device__ inline bool nonnegCentral(double s, double z, double t, double tol) {
  const double p = s * z;
  return withinCentral(fabs(p - t), fabs(p), t, tol);
}

// s o z = (s'z, s0 zb + z0 sb).
__host__ __device__ inline bool socCentral(const double* s, const double* z, long long d, double t,
                                           double tol) {
  double dot = s[0] * z[0], ss = 0.0, zz = 0.0, tail = 0.0;
  for (long long i = 1; i < d; ++i) {
    dot += s[i] * z[i];
    ss += s[i] * s[i];
    zz += z[i] * z[i];
    tail = fmax(tail, fabs(s[0] * z[i] + z[0] * s[i]));
  }
  const double size = fabs(s[0] * z[0]) + sqrt(ss * zz);
  return withinCentral(fmax(fabs(dot - t), tail), size, t, tol);
}

// Entry (i, j) of the symmetric matrix whose svec is v.
__host__ __device__ inline double svecEntry(const double* v, long long i, long long j) {
  const long long lo = i < j ? i : j, hi = i < j ? j : i;
  const double e = v[hi * (hi + 1) / 2 + lo];
  return lo == hi ? e : e * 0.7071067811865476;
}

// s o z = (SZ + ZS)/2 for svec s and z of order k.
__host__ __device__ inline bool psdCentral(const double* s, const double* z, long long k, double t,
                                           double tol) {
  double deviation = 0.0, ss = 0.0, zz = 0.0;
  for (long long i = 0; i < k * (k + 1) / 2; ++i) {
    ss += s[i] * s[i];
    zz += z[i] * z[i];
  }
  for (long long j = 0; j < k; ++j) {
    for (long long i = 0; i <= j; ++i) {
      double p = 0.0;
      for (long long l = 0; l < k; ++l) {
        p += svecEntry(s, i, l) * svecEntry(z, l, j) + svecEntry(z, i, l) * svecEntry(s, l, j);
      }
      deviation = fmax(deviation, fabs(0.5 * p - (i == j ? t : 0.0)));
    }
  }
  return withinCentral(deviation, sqrt(ss * zz), t, tol);
}

// Lower Cholesky factor l of the full symmetric d x d matrix a (row-major)
// plus shift on the diagonal; false when a pivot is not positive.
__host__ __device__ inline bool choleskyShifted(const double* a, long long d, double shift,
                                                double* l) {
  for (long long j = 0; j < d; ++j) {
    double diag = a[j * d + j] + shift;
    for (long long k = 0; k < j; ++k) diag -= l[j * d + k] * l[j * d + k];
    if (!(diag > 0.0)) return false;
    const double ljj = sqrt(diag);
    l[j * d + j] = ljj;
    for (long long i = j + 1; i < d; ++i) {
      double acc = a[i * d + j];
      for (long long k = 0; k < j; ++k) acc -= l[i * d + k] * l[j * d + k];
      l[i * d + j] = acc / ljj;
    }
  }
  return true;
}

__host__ __device__ inline void choleskySolve(const double* l, long long d, const double* b,
                                              double* x) {
  for (long long i = 0; i < d; ++i) {
    double acc = b[i];
    for (long long k = 0; k < i; ++k) acc -= l[i * d + k] * x[k];
    x[i] = acc / l[i * d + i];
  }
  for (long long i = d - 1; i >= 0; --i) {
    double acc = x[i];
    for (long long k = i + 1; k < d; ++k) acc -= l[k * d + i] * x[k];
    x[i] = acc / l[i * d + i];
  }
}

// Storage of one damped Newton solve of dimension d: iterate, previous
// iterate, residual, step, gradient and the d x d Jacobian and its factor.
struct NewtonWork {
  double *x, *prev, *res, *step, *grad, *jac, *chol;
};

constexpr double kResidualTol = 1.4901161193847656e-08;    // 2^-26
constexpr double kFullStepDecrement = 0.2679491924311228;  // 2 - sqrt(3)

// Damped Newton method on x + mu grad F(x) = v from w.x. Model supplies
// valid(x) (checked before each iteration; an invalid iterate is replaced by
// the previous one), grad(x, g) and hessian(x, h) (full d x d row-major).
template <class Model>
__host__ __device__ void dampedNewton(const Model& model, const double* v, long long d, double mu,
                                      const NewtonWork& w) {
  for (int it = 0; it < 100; ++it) {
    if (!model.valid(w.x)) {
      if (it > 0) {
        for (long long i = 0; i < d; ++i) w.x[i] = w.prev[i];
      }
      return;
    }
    model.grad(w.x, w.grad);
    double norm2 = 0.0;
    for (long long i = 0; i < d; ++i) {
      w.res[i] = w.x[i] + mu * w.grad[i] - v[i];
      norm2 += w.res[i] * w.res[i];
    }
    if (sqrt(norm2) < kResidualTol) return;
    model.hessian(w.x, w.jac);
    double maxDiag = 0.0;
    for (long long i = 0; i < d * d; ++i) w.jac[i] *= mu;
    for (long long i = 0; i < d; ++i) {
      w.jac[i * d + i] += 1.0;
      maxDiag = fmax(maxDiag, fabs(w.jac[i * d + i]));
    }
    const double eps = 2.220446049250313e-16 * maxDiag;
    int k = 0;
    while (k < 10 && !choleskyShifted(w.jac, d, k * eps, w.chol)) ++k;
    if (k == 10) return;
    choleskySolve(w.chol, d, w.res, w.step);
    double fd = 0.0;
    for (long long i = 0; i < d; ++i) fd += w.res[i] * w.step[i];
    const double nu = fd > 0.0 ? sqrt(fd / mu) : 0.0;
    const double damp = nu < kFullStepDecrement ? 1.0 : 1.0 / (1.0 + nu);
    for (long long i = 0; i < d; ++i) {
      w.prev[i] = w.x[i];
      w.x[i] -= damp * w.step[i];
    }
  }
}

__host__ __device__ inline void unpackSym3(const double* h, double* full) {
  const int idx[9] = {0, 1, 2, 1, 3, 4, 2, 4, 5};
  for (int i = 0; i < 9; ++i) full[i] = h[idx[i]];
}

struct ExpModel {
  __host__ __device__ bool valid(const double*) const { return true; }
  __host__ __device__ void grad(const double* x, double* g) const {
    double h[6];
    exppow::expDual(x, g, h);
  }
  __host__ __device__ void hessian(const double* x, double* full) const {
    double g[3], h[6];
    exppow::expDual(x, g, h);
    unpackSym3(h, full);
  }
};

struct PowModel {
  double alpha;
  __host__ __device__ bool valid(const double*) const { return true; }
  __host__ __device__ void grad(const double* x, double* g) const {
    double h[6];
    exppow::powDual(x, alpha, g, h);
  }
  __host__ __device__ void hessian(const double* x, double* full) const {
    double g[3], h[6];
    exppow::powDual(x, alpha, g, h);
    unpackSym3(h, full);
  }
};

// Generalized power cone: the representation goes to the caller's storage
// (p of d entries, q of dim1, r of dim2, d1 of dim1).
struct GenpowModel {
  genpow::Shape shape;
  double *p, *q, *r, *d1;
  __host__ __device__ bool valid(const double* x) const {
    for (long long i = 0; i < shape.dim1; ++i) {
      if (!(x[i] > 0.0)) return false;
    }
    return exp(genpow::logPhi(x, shape)) - genpow::tailSq(x, shape) > 0.0;
  }
  __host__ __device__ void grad(const double* x, double* g) const {
    double d2;
    genpow::dualRepresentation(x, shape, g, p, q, r, d1, &d2);
  }
  __host__ __device__ void hessian(const double* x, double* full) const {
    // grad() of the same iterate has just written the representation.
    const long long d = shape.dim();
    const double d2 = 2.0 / (exp(genpow::logPhi(x, shape)) - genpow::tailSq(x, shape));
    for (long long i = 0; i < d; ++i) {
      for (long long j = 0; j < d; ++j) {
        double h = p[i] * p[j];
        if (i < shape.dim1 && j < shape.dim1) h -= q[i] * q[j];
        if (i >= shape.dim1 && j >= shape.dim1) h -= r[i - shape.dim1] * r[j - shape.dim1];
        if (i == j) h += i < shape.dim1 ? d1[i] : d2;
        full[i * d + j] = h;
      }
    }
  }
};

// Moves v (d entries) along e(i) by t: first, then mu, 10 mu, 100 mu, ...
// until inside(v) holds or t passes largest; returns t. A mu that is not
// positive (or NaN) moves v by first alone.
template <class Direction, class Inside>
__host__ __device__ inline double shiftInside(double* v, long long d, Direction e, double first,
                                              double mu, double largest, Inside inside) {
  for (long long i = 0; i < d; ++i) v[i] += e(i) * first;
  if (!(mu > 0.0)) return first;
  double shift = first;
  while (!inside(v) && shift <= largest) {
    const double next = shift > 0.0 ? 10.0 * shift : mu;
    for (long long i = 0; i < d; ++i) v[i] += e(i) * (next - shift);
    shift = next;
  }
  return shift;
}

// The Newton method starts from out + t c, c the central point, for the
// least t of mu, 10 mu, 100 mu, ... up to about 1e3 max(1, mu) that lies
// inside the dual cone, else from c. out holds the previous result (in a
// warm start the user's z) and lies next to the solution; noise on a z at
// the boundary puts out + mu c outside, and from c itself the damped method
// cannot reach a solution of size mu in its 100 steps once mu is small.
template <class Inside>
__host__ __device__ inline void interiorStart(double* x, const double* c, long long d, double mu,
                                              Inside inside) {
  shiftInside(
      x, d, [c](long long i) { return c[i]; }, mu, mu, 1e3 * fmax(1.0, mu), inside);
  if (inside(x)) return;
  for (long long i = 0; i < d; ++i) x[i] = c[i];
}

// x holds the previous result on entry.
__host__ __device__ inline void expSmoothing(const double* v, double mu, double* x) {
  const double c[3] = {-1.051383945322714, 0.556409619469370, 1.258967884768947};
  double prev[3], res[3], step[3], grad[3], jac[9], chol[9];
  interiorStart(x, c, 3, mu, [](const double* y) { return asym::expDualInterior(y); });
  dampedNewton(ExpModel{}, v, 3, mu, NewtonWork{x, prev, res, step, grad, jac, chol});
}

__host__ __device__ inline void powSmoothing(const double* v, double a, double mu, double* x) {
  const double c[3] = {sqrt(1.0 + a), sqrt(2.0 - a), 0.0};
  double prev[3], res[3], step[3], grad[3], jac[9], chol[9];
  interiorStart(x, c, 3, mu, [a](const double* y) { return asym::powDualInterior(y, a); });
  dampedNewton(PowModel{a}, v, 3, mu, NewtonWork{x, prev, res, step, grad, jac, chol});
}

// w.x holds the previous result on entry; model carries the representation
// storage.
__host__ __device__ inline void genpowSmoothing(const double* v, const GenpowModel& model,
                                                double mu, const NewtonWork& w) {
  const genpow::Shape& c = model.shape;
  for (long long i = 0; i < c.dim(); ++i) w.prev[i] = i < c.dim1 ? sqrt(1.0 + c.alphas[i]) : 0.0;
  interiorStart(w.x, w.prev, c.dim(), mu,
                [&c](const double* y) { return asym::genpowInterior(y, c, true); });
  dampedNewton(model, v, c.dim(), mu, w);
}

}  // namespace zerbal::smoothing
