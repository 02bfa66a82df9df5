#include <algorithm>
#include <cmath>

#include "diff/per_problem_launch.h"
#include "diff/structured/diff_woodbury_kernels.h"
#include "platform/collectives.h"
#include "platform/launch.h"

namespace zerbal {

namespace {

using View = WoodburyDiffView;

// Projection derivative of row j: 1 on zero rows.
__device__ inline double rowD(const View& v, std::int64_t p, std::int64_t j) {
  return j < v.num_zero ? 1.0 : v.in.nonneg_D[p * v.num_nonneg + j - v.num_zero];
}

// Row of dense row c.
__device__ inline std::int64_t denseRow(const View& v, std::int64_t c) {
  return c < v.num_zero ? c : v.num_zero + v.dense_nonneg_rows[c - v.num_zero];
}

__device__ inline double Ak(const View& v, std::int64_t p, std::int64_t c, std::int64_t i) {
  return v.A_k[p * v.k * v.n + c + i * v.k];
}

// Singleton entry e of problem p in column i.
struct Singleton {
  double a, beta;
  std::int64_t row;
};

__device__ inline Singleton singleton(const View& v, std::int64_t p, std::int64_t e) {
  const std::int64_t row = v.num_zero + v.singleton_rows[e];
  return {v.singleton_values[p * v.num_singleton + e], 1.0 / v.delta[p * v.m + row], row};
}

// Coupling of a singleton row of column i with x_i.
__device__ inline double phi(const View& v, std::int64_t p, const Singleton& s, std::int64_t i) {
  return s.a * ((v.P_diag[p * v.n + i] + 1.0) - v.s_cross[p * v.m + s.row]);
}

// 1 + sum of a^2 beta over the singleton rows of column i.
__device__ inline double columnSa(const View& v, std::int64_t p, std::int64_t i) {
  double Sa = 1.0;
  for (std::int64_t t = v.singleton_col_ptr[i]; t < v.singleton_col_ptr[i + 1]; ++t) {
    const Singleton s = singleton(v, p, v.singleton_by_col[t]);
    Sa += s.a * s.a * s.beta;
  }
  return Sa;
}

// f' Y^-1 g over the singleton rows of column i, Y = diag(1 / beta) + a a'.
// An active row has 1 / beta of order eps, so the Sherman-Morrison form
// sum beta f g - (sum beta a f)(sum beta a g) / Sa subtracts terms of order
// 1 / eps to leave one of order 1, losing eight digits whenever f or g lies
// along a. The same sum in the Binet-Cauchy form,
//   (sum_e beta_e f_e g_e
//    + sum_{e<e'} beta_e beta_e' (f_e a_e' - f_e' a_e)(g_e a_e' - g_e' a_e)) / Sa,
// has no such cancellation: the part of f and g along a drops out of the
// differences exactly.
template <class F, class Gf>
__device__ inline double columnForm(const View& v, std::int64_t p, std::int64_t i, double Sa, F f,
                                    Gf g) {
  double sum = 0.0;
  const std::int64_t first = v.singleton_col_ptr[i], last = v.singleton_col_ptr[i + 1];
  for (std::int64_t t = first; t < last; ++t) {
    const Singleton s = singleton(v, p, v.singleton_by_col[t]);
    const double fe = f(s), ge = g(s);
    sum += s.beta * fe * ge;
    for (std::int64_t u = t + 1; u < last; ++u) {
      const Singleton o = singleton(v, p, v.singleton_by_col[u]);
      sum += (s.beta * o.beta) * ((fe * o.a - f(o) * s.a) * (ge * o.a - g(o) * s.a));
    }
  }
  return sum / Sa;
}

// (sum beta a f) / Sa over the singleton rows of column i: f' Y^-1 a, the
// share of Y^-1 along a.
template <class F>
__device__ inline double alongA(const View& v, std::int64_t p, std::int64_t i, double Sa, F f) {
  double sum = 0.0;
  for (std::int64_t t = v.singleton_col_ptr[i]; t < v.singleton_col_ptr[i + 1]; ++t) {
    const Singleton s = singleton(v, p, v.singleton_by_col[t]);
    sum += s.beta * s.a * f(s);
  }
  return sum / Sa;
}

__device__ inline bool hasSingletons(const View& v, std::int64_t i) {
  return v.singleton_col_ptr[i + 1] > v.singleton_col_ptr[i];
}

__device__ inline bool isEmptyRow(const View& v, std::int64_t j) {
  return j >= v.num_zero && v.row_dense[j] < 0 && v.row_singleton[j] < 0;
}

// A problem whose refinement has stopped.
__device__ inline bool stopped(const View& v) {
  return v.active != nullptr && v.active[blockIdx.x] == 0;
}

// sum_c A_k(c, i) y[s(c)] over the dense rows; y per-problem based.
__device__ inline double denseAtY(const View& v, std::int64_t p, std::int64_t i, const double* y) {
  double sum = 0.0;
  for (std::int64_t c = 0; c < v.k; ++c) sum += Ak(v, p, c, i) * y[denseRow(v, c)];
  return sum;
}

// Row c of A_k times x (n entries, per-problem based).
__device__ inline double denseRowTimes(const View& v, std::int64_t p, std::int64_t c,
                                       const double* x) {
  double sum = 0.0;
  for (std::int64_t i = 0; i < v.n; ++i) sum += Ak(v, p, c, i) * x[i];
  return sum;
}

// A x at row j: the dense product, a singleton's single term, or 0.
__device__ inline double rowTimesX(const View& v, std::int64_t p, std::int64_t j, const double* x) {
  const std::int32_t c = v.row_dense[j];
  if (c >= 0) return denseRowTimes(v, p, c, x);
  const std::int32_t e = v.row_singleton[j];
  if (e >= 0) return v.singleton_values[p * v.num_singleton + e] * x[v.singleton_cols[e]];
  return 0.0;
}

// A_s' y at variable i (the singleton share of A' y); y per-problem based.
__device__ inline double singletonAtY(const View& v, std::int64_t p, std::int64_t i,
                                      const double* y) {
  double sum = 0.0;
  for (std::int64_t t = v.singleton_col_ptr[i]; t < v.singleton_col_ptr[i + 1]; ++t) {
    const Singleton s = singleton(v, p, v.singleton_by_col[t]);
    sum += s.a * y[s.row];
  }
  return sum;
}

// One block per problem, its threads striding over the problem's rows,
// variables and capacitance unknowns.
template <auto kernel, class... Args>
void launchForView(const View& v, cudaStream_t stream, Args... args) {
  launchPerProblem<kernel>(std::max(v.n, v.m), v.batch, stream, v, args...);
}

__device__ inline double valueAt(const double* values, std::int64_t slot) {
  return slot >= 0 ? values[slot] : 0.0;
}

__global__ void diff_wb_gather_values_kernel(View v, WoodburyValueSlots s, double* P_diag,
                                             double* A_k, double* singleton) {
  const std::int64_t p = blockIdx.x;
  const double* Pv = s.P_values + p * s.nnzP;
  const double* Av = s.A_values + p * s.nnzA;
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x)
    P_diag[p * v.n + i] = valueAt(Pv, s.P_diag[i]);
  for (std::int64_t e = threadIdx.x; e < v.k * v.n; e += blockDim.x)
    A_k[p * v.k * v.n + e] = valueAt(Av, s.A_k[e]);
  for (std::int64_t e = threadIdx.x; e < v.num_singleton; e += blockDim.x)
    singleton[p * v.num_singleton + e] = valueAt(Av, s.singleton[e]);
}

__global__ void diff_wb_s_elim_diagonals_kernel(View v) {
  const std::int64_t p = blockIdx.x;
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    const double d = rowD(v, p, j);
    const double W = 1.0 / ((d * d + 1.0) + v.eps);
    const std::int64_t e = p * v.m + j;
    v.W[e] = W;
    v.s_comp[e] = 1.0 - W;
    v.s_cross[e] = (d + 1.0) * W;
    // (2 + eps) - (d + 1)^2 W, which is of order eps on an active row
    // (d = 1), in a form that does not cancel.
    v.delta[e] = ((d - 1.0) * (d - 1.0) + v.eps * ((d * d + 3.0) + v.eps)) * W;
  }
}

__global__ void diff_wb_tau_elim_diag_kernel(View v) {
  const std::int64_t p = blockIdx.x;
  const double* q = v.in.q + p * v.n;
  const double* b = v.in.b + p * v.m;
  const double* s_comp = v.s_comp + p * v.m;
  double sum = 0.0;
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    double t = v.P_diag[p * v.n + i] * q[i];
    for (std::int64_t c = v.singleton_col_ptr[i]; c < v.singleton_col_ptr[i + 1]; ++c) {
      const Singleton s = singleton(v, p, v.singleton_by_col[c]);
      t -= (s.a * s_comp[s.row]) * b[s.row];
    }
    for (std::int64_t c = 0; c < v.k; ++c) {
      const std::int64_t row = denseRow(v, c);
      t -= Ak(v, p, c, i) * (s_comp[row] * b[row]);
    }
    v.tau_x[p * v.n + i] = t;
    sum += q[i] * q[i];
  }
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    double t = -(1.0 - v.s_cross[p * v.m + j]) * b[j];
    const std::int32_t e = v.row_singleton[j];
    if (e >= 0) t += v.singleton_values[p * v.num_singleton + e] * q[v.singleton_cols[e]];
    const std::int32_t c = v.row_dense[j];
    if (c >= 0) t += denseRowTimes(v, p, c, q);
    v.tau_y[p * v.m + j] = t;
    sum += s_comp[j] * b[j] * b[j];
  }
  sum = blockReduce(sum, SumOp());
  if (threadIdx.x == 0) v.tau_tau[p] = sum + v.eps;
}

__global__ void diff_wb_build_F_ext_backward_kernel(View v) {
  const std::int64_t p = blockIdx.x;
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    const double Pd = v.P_diag[p * v.n + i];
    const std::int64_t col = p * v.n + i;
    double* F = v.F_ext + col * v.k1;
    double* G = v.G + col * v.k1;
    const bool singletons = hasSingletons(v, i);
    const double Sa = singletons ? columnSa(v, p, i) : 1.0;
    const auto ph = [&](const Singleton& s) { return phi(v, p, s, i); };
    const auto ty = [&](const Singleton& s) { return v.tau_y[p * v.m + s.row]; };
    const double phiAlong = singletons ? alongA(v, p, i, Sa, ph) : 0.0;
    for (std::int64_t c = 0; c < v.k; ++c) {
      const std::int64_t row = denseRow(v, c);
      const double a = Ak(v, p, c, i);
      F[c] = ((Pd + 1.0) - v.s_cross[p * v.m + row]) * a - a * phiAlong;
      G[c] = sqrt(v.s_comp[p * v.m + row]) * a;
      v.A_scaled[col * v.k + c] = a / Sa;
    }
    F[v.k] = v.tau_x[col] - (singletons ? columnForm(v, p, i, Sa, ph, ty) : 0.0);
    G[v.k] = 0.0;
    v.col_tau[col] = singletons ? alongA(v, p, i, Sa, ty) : 0.0;
    v.col_tau_form[col] = singletons ? columnForm(v, p, i, Sa, ty, ty) : 0.0;
    double Dx = Pd * Pd + v.eps;
    if (singletons) {
      for (std::int64_t t = v.singleton_col_ptr[i]; t < v.singleton_col_ptr[i + 1]; ++t) {
        const Singleton s = singleton(v, p, v.singleton_by_col[t]);
        Dx += s.a * s.a * v.s_comp[p * v.m + s.row];
      }
      Dx -= columnForm(v, p, i, Sa, ph, ph);
    }
    Dx = fmax(Dx, 1e-3);
    v.D_x_inv[col] = 1.0 / Dx;
  }
}

__global__ void diff_wb_build_B_corrections_kernel(View v) {
  const std::int64_t p = blockIdx.x;
  double* B = v.cap + p * v.k1 * v.k1;
  for (std::int64_t c = threadIdx.x; c < v.k1; c += blockDim.x) {
    if (c < v.k) {
      const std::int64_t row = denseRow(v, c);
      B[c * v.k1 + c] += v.delta[p * v.m + row];
      const double value = v.tau_y[p * v.m + row] - denseRowTimes(v, p, c, v.col_tau + p * v.n);
      B[c * v.k1 + v.k] = value;
      B[v.k * v.k1 + c] = value;
      continue;
    }
    double value = v.tau_tau[p];
    for (std::int64_t j = v.num_zero; j < v.m; ++j) {
      if (isEmptyRow(v, j))
        value -= v.tau_y[p * v.m + j] * v.tau_y[p * v.m + j] / v.delta[p * v.m + j];
    }
    for (std::int64_t i = 0; i < v.n; ++i) value -= v.col_tau_form[p * v.n + i];
    B[v.k * v.k1 + v.k] = value;
  }
}

__global__ void diff_wb_add_identity_kernel(View v, double* M) {
  const std::int64_t p = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < v.k1; c += blockDim.x) M[(p * v.k1 + c) * v.k1 + c] += 1.0;
}

// The reduced right-hand sides of r (slack rows, then empty and singleton
// rows eliminated): x_sol = D_x^-1 x_red, the capacitance right-hand side
// and inner_t = G x_sol.
__global__ void diff_wb_reduce_rhs_kernel(View v, const double* r) {
  if (stopped(v)) return;
  const std::int64_t p = blockIdx.x;
  const double* rp = r + p * v.jdim;
  const double* ry = rp + v.n;
  const double* rs = ry + v.m;
  const double* W = v.W + p * v.m;
  // y's right-hand side after the slack elimination.
  const auto rho = [&](std::int64_t j) { return ry[j] + v.s_cross[p * v.m + j] * rs[j]; };
  const auto rhoAt = [&](const Singleton& s) { return rho(s.row); };
  double tauShare = 0.0;
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    double x = rp[i];
    for (std::int64_t c = v.singleton_col_ptr[i]; c < v.singleton_col_ptr[i + 1]; ++c) {
      const Singleton s = singleton(v, p, v.singleton_by_col[c]);
      x += (s.a * W[s.row]) * rs[s.row];
    }
    for (std::int64_t c = 0; c < v.k; ++c) {
      const std::int64_t row = denseRow(v, c);
      x += Ak(v, p, c, i) * (W[row] * rs[row]);
    }
    double along = 0.0;
    if (hasSingletons(v, i)) {
      const double Sa = columnSa(v, p, i);
      x -= columnForm(
          v, p, i, Sa, [&](const Singleton& s) { return phi(v, p, s, i); }, rhoAt);
      along = alongA(v, p, i, Sa, rhoAt);
      tauShare -= columnForm(
          v, p, i, Sa, [&](const Singleton& s) { return v.tau_y[p * v.m + s.row]; }, rhoAt);
    }
    v.col_r[p * v.n + i] = along;
    v.x_sol[p * v.n + i] = x * v.D_x_inv[p * v.n + i];
  }
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    tauShare -= (v.in.b[p * v.m + j] * W[j]) * rs[j];
    if (isEmptyRow(v, j)) tauShare -= v.tau_y[p * v.m + j] * rho(j) / v.delta[p * v.m + j];
  }
  // Also the barrier after which col_r and x_sol are complete.
  tauShare = blockReduce(tauShare, SumOp());
  const double* x = v.x_sol + p * v.n;
  for (std::int64_t c = threadIdx.x; c < v.k1; c += blockDim.x) {
    v.cap_rhs[p * v.k1 + c] = c < v.k
                                  ? rho(denseRow(v, c)) - denseRowTimes(v, p, c, v.col_r + p * v.n)
                                  : rp[v.jdim - 1] + tauShare;
    const double* G = v.G + p * v.n * v.k1 + c;
    double t = 0.0;
    for (std::int64_t i = 0; i < v.n; ++i) t += G[i * v.k1] * x[i];
    v.inner_t[p * v.k1 + c] = t;
  }
}

// x_sol -= G_xinv' inner_t (X^-1 of the reduced x right-hand side), then
// cap_sol = cap_rhs - F_ext x_sol.
__global__ void diff_wb_solve_x_kernel(View v) {
  if (stopped(v)) return;
  const std::int64_t p = blockIdx.x;
  const double* t = v.inner_t + p * v.k1;
  double* x = v.x_sol + p * v.n;
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    const double* Gx = v.G_xinv + (p * v.n + i) * v.k1;
    double value = x[i];
    for (std::int64_t c = 0; c < v.k1; ++c) value -= Gx[c] * t[c];
    x[i] = value;
  }
  __syncthreads();
  for (std::int64_t c = threadIdx.x; c < v.k1; c += blockDim.x) {
    const double* F = v.F_ext + p * v.n * v.k1 + c;
    double value = v.cap_rhs[p * v.k1 + c];
    for (std::int64_t i = 0; i < v.n; ++i) value -= F[i * v.k1] * x[i];
    v.cap_sol[p * v.k1 + c] = value;
  }
}

// x, y, s and tau from the capacitance solution z: x = x_sol - F_xinv' z,
// y of the dense rows from z, of the empty rows from their own equation, of
// the singleton rows of column i from Y^-1 u, then s from its row's
// equation; g . (x, y, tau), and the Sherman-Morrison step with it.
__global__ void diff_wb_back_substitute_kernel(View v, const double* r, WoodburySplit out,
                                               WoodburySplit gv, double* gap) {
  if (stopped(v)) return;
  const std::int64_t p = blockIdx.x;
  const double* z = v.cap_sol + p * v.k1;
  const double t = z[v.k];
  const double* ry = r + p * v.jdim + v.n;
  const double* rs = ry + v.m;
  const auto rho = [&](std::int64_t j) { return ry[j] + v.s_cross[p * v.m + j] * rs[j]; };
  double* x = out.x + p * v.n;
  double* y = out.y + p * v.m;
  double dot = 0.0;
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    const double* Fx = v.F_xinv + (p * v.n + i) * v.k1;
    double xi = v.x_sol[p * v.n + i];
    for (std::int64_t c = 0; c < v.k1; ++c) xi -= Fx[c] * z[c];
    x[i] = xi;
    dot += v.in.w_x[p * v.n + i] * xi;
    if (!hasSingletons(v, i)) continue;
    double AtZ = 0.0;
    for (std::int64_t c = 0; c < v.k; ++c) AtZ += Ak(v, p, c, i) * z[c];
    const auto u = [&](const Singleton& s) {
      return ((rho(s.row) - phi(v, p, s, i) * xi) - s.a * AtZ) - v.tau_y[p * v.m + s.row] * t;
    };
    // y_e = beta_e (u_e - a_e (a' y)), written as columnForm is, without
    // the cancellation of u's part along a.
    const double Sa = columnSa(v, p, i);
    for (std::int64_t e = v.singleton_col_ptr[i]; e < v.singleton_col_ptr[i + 1]; ++e) {
      const Singleton s = singleton(v, p, v.singleton_by_col[e]);
      const double ue = u(s);
      double sum = ue;
      for (std::int64_t f = v.singleton_col_ptr[i]; f < v.singleton_col_ptr[i + 1]; ++f) {
        if (f == e) continue;
        const Singleton o = singleton(v, p, v.singleton_by_col[f]);
        sum += o.beta * o.a * (ue * o.a - s.a * u(o));
      }
      y[s.row] = s.beta * sum / Sa;
    }
  }
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    const std::int32_t c = v.row_dense[j];
    if (c >= 0) {
      y[j] = z[c];
    } else if (v.row_singleton[j] < 0) {
      y[j] = (rho(j) - v.tau_y[p * v.m + j] * t) / v.delta[p * v.m + j];
    }
  }
  __syncthreads();
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    const std::int64_t e = p * v.m + j;
    out.s[e] =
        v.W[e] * (rs[j] + rowTimesX(v, p, j, x) + (1.0 + rowD(v, p, j)) * y[j] - v.in.b[e] * t);
    dot += v.in.w_z[e] * y[j];
  }
  dot = fma(v.in.w_tau[p], t, blockReduce(dot, SumOp()));
  if (gv.x == nullptr) {
    if (threadIdx.x == 0) {
      gap[p] = dot;
      out.tau[p] = t;
    }
    return;
  }
  // M^-1 r = M0^-1 r - gv (g . M0^-1 r) / (1 + g . gv).
  const double coef = dot / (gap[p] + 1.0);
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) x[i] -= coef * gv.x[p * v.n + i];
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    y[j] -= coef * gv.y[p * v.m + j];
    out.s[p * v.m + j] -= coef * gv.s[p * v.m + j];
  }
  if (threadIdx.x == 0) out.tau[p] = t - coef * gv.tau[p];
}

__global__ void diff_wb_J_matvec_kernel(View v, WoodburySplit in, double* out) {
  if (stopped(v)) return;
  const std::int64_t p = blockIdx.x;
  const double* xp = in.x + p * v.n;
  const double* yp = in.y + p * v.m;
  const double* sp = in.s + p * v.m;
  const double t = in.tau[p];
  double* o = out + p * v.jdim;
  double sum = 0.0;
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    o[i] = v.P_diag[p * v.n + i] * xp[i] + denseAtY(v, p, i, yp) + singletonAtY(v, p, i, yp) +
           v.in.q[p * v.n + i] * t;
    sum += v.in.w_x[p * v.n + i] * xp[i];
  }
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    o[v.n + j] = rowTimesX(v, p, j, xp) + yp[j] - sp[j] - v.in.b[p * v.m + j] * t;
    o[v.n + v.m + j] = yp[j] - rowD(v, p, j) * sp[j];
    sum += v.in.w_z[p * v.m + j] * yp[j];
  }
  sum = blockReduce(sum, SumOp());
  if (threadIdx.x == 0) o[v.jdim - 1] = v.in.w_tau[p] * t + sum;
}

__global__ void diff_wb_Jt_matvec_kernel(View v, const double* in, const double* rhs, double* out) {
  if (stopped(v)) return;
  const std::int64_t p = blockIdx.x;
  const double* ip = in + p * v.jdim;
  const double* iy = ip + v.n;
  const double* is = iy + v.m;
  const double t = ip[v.jdim - 1];
  const double* rp = rhs != nullptr ? rhs + p * v.jdim : nullptr;
  double* o = out + p * v.jdim;
  const auto put = [&](std::int64_t e, double value) {
    o[e] = rp != nullptr ? rp[e] - value : value;
  };
  double sum = 0.0;
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    put(i, v.P_diag[p * v.n + i] * ip[i] + denseAtY(v, p, i, iy) + singletonAtY(v, p, i, iy) +
               v.in.w_x[p * v.n + i] * t);
    sum += v.in.q[p * v.n + i] * ip[i];
  }
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    put(v.n + j, rowTimesX(v, p, j, ip) + iy[j] + is[j] + v.in.w_z[p * v.m + j] * t);
    put(v.n + v.m + j, -iy[j] - rowD(v, p, j) * is[j]);
    sum -= v.in.b[p * v.m + j] * iy[j];
  }
  sum = blockReduce(sum, SumOp());
  if (threadIdx.x == 0) put(v.jdim - 1, v.in.w_tau[p] * t + sum);
}

}  // namespace

void diff_wb_gather_values(const View& v, const WoodburyValueSlots& slots, double* P_diag,
                           double* A_k, double* singleton, cudaStream_t stream) {
  launchForView<diff_wb_gather_values_kernel>(v, stream, slots, P_diag, A_k, singleton);
}
void diff_wb_s_elim_diagonals(const View& v, cudaStream_t stream) {
  launchForView<diff_wb_s_elim_diagonals_kernel>(v, stream);
}
void diff_wb_tau_elim_diag(const View& v, cudaStream_t stream) {
  launchForView<diff_wb_tau_elim_diag_kernel>(v, stream);
}
void diff_wb_build_F_ext_backward(const View& v, cudaStream_t stream) {
  launchForView<diff_wb_build_F_ext_backward_kernel>(v, stream);
}
void diff_wb_build_B_corrections(const View& v, cudaStream_t stream) {
  launchPerProblem<diff_wb_build_B_corrections_kernel>(v.k1, v.batch, stream, v);
}
void diff_wb_add_identity(const View& v, double* M, cudaStream_t stream) {
  launchPerProblem<diff_wb_add_identity_kernel>(v.k1, v.batch, stream, v, M);
}
void diff_wb_reduce_rhs(const View& v, const double* r, cudaStream_t stream) {
  launchForView<diff_wb_reduce_rhs_kernel>(v, stream, r);
}
void diff_wb_solve_x(const View& v, cudaStream_t stream) {
  launchForView<diff_wb_solve_x_kernel>(v, stream);
}
void diff_wb_back_substitute(const View& v, const double* r, const WoodburySplit& out,
                             const WoodburySplit& gv, double* gap, cudaStream_t stream) {
  launchForView<diff_wb_back_substitute_kernel>(v, stream, r, out, gv, gap);
}
void diff_wb_J_matvec(const View& v, const WoodburySplit& in, double* out, cudaStream_t stream) {
  launchForView<diff_wb_J_matvec_kernel>(v, stream, in, out);
}
void diff_wb_Jt_matvec(const View& v, const double* in, const double* rhs, double* out,
                       cudaStream_t stream) {
  launchForView<diff_wb_Jt_matvec_kernel>(v, stream, in, rhs, out);
}

}  // namespace zerbal
