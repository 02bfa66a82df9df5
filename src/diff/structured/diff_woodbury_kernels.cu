#include <cmath>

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
  return v.A_k[(v.A_k_stride > 0 ? p * v.A_k_stride : 0) + c + i * v.k];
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

// Coupling of a singleton row of column i with capacitance unknown c.
__device__ inline double zeta(const View& v, std::int64_t p, const Singleton& s, std::int64_t i,
                              std::int64_t c) {
  return c < v.k ? s.a * Ak(v, p, c, i) : v.tau_y[p * v.m + s.row];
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

__device__ inline bool hasSingletons(const View& v, std::int64_t i) {
  return v.singleton_col_ptr[i + 1] > v.singleton_col_ptr[i];
}

__device__ inline bool isEmptyRow(const View& v, std::int64_t j) {
  return j >= v.num_zero && v.row_dense[j] < 0 && v.row_singleton[j] < 0;
}

unsigned threadsFor(const View& v) {
  const std::int64_t count = std::max(v.n + v.m, v.k1 * v.k1);
  return static_cast<unsigned>(count < 256 ? count : 256);
}

template <auto kernel, class... Args>
void launchPerProblem(const View& v, cudaStream_t stream, Args... args) {
  if (v.batch < 1) return;
  launch<kernel>(dim3(static_cast<unsigned>(v.batch)), dim3(threadsFor(v)), 0, stream, v, args...);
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
    v.tau_x[p * v.n + i] = t;
    sum += q[i] * q[i];
  }
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    double t = -(1.0 - v.s_cross[p * v.m + j]) * b[j];
    const std::int32_t e = v.row_singleton[j];
    if (e >= 0) t += v.singleton_values[p * v.num_singleton + e] * q[v.singleton_cols[e]];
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
    double* F = v.F_ext + (p * v.n + i) * v.k1;
    double* G = v.G + (p * v.n + i) * v.k1;
    for (std::int64_t c = 0; c < v.k; ++c) {
      const std::int64_t row = denseRow(v, c);
      const double a = Ak(v, p, c, i);
      F[c] = ((Pd + 1.0) - v.s_cross[p * v.m + row]) * a;
      G[c] = sqrt(v.s_comp[p * v.m + row]) * a;
    }
    F[v.k] = v.tau_x[p * v.n + i];
    G[v.k] = 0.0;
    double Dx = Pd * Pd + v.eps;
    if (hasSingletons(v, i)) {
      const double Sa = columnSa(v, p, i);
      const auto ph = [&](const Singleton& s) { return phi(v, p, s, i); };
      for (std::int64_t c = 0; c < v.k1; ++c) {
        F[c] -=
            columnForm(v, p, i, Sa, ph, [&](const Singleton& s) { return zeta(v, p, s, i, c); });
      }
      for (std::int64_t t = v.singleton_col_ptr[i]; t < v.singleton_col_ptr[i + 1]; ++t) {
        const Singleton s = singleton(v, p, v.singleton_by_col[t]);
        Dx += s.a * s.a * v.s_comp[p * v.m + s.row];
      }
      Dx -= columnForm(v, p, i, Sa, ph, ph);
    }
    Dx = fmax(Dx, 1e-3);
    v.D_x[p * v.n + i] = Dx;
    v.D_x_inv[p * v.n + i] = 1.0 / Dx;
  }
}

__global__ void diff_wb_build_B_corrections_kernel(View v) {
  const std::int64_t p = blockIdx.x;
  for (std::int64_t e = threadIdx.x; e < v.k1 * v.k1; e += blockDim.x) {
    const std::int64_t c = e % v.k1, cc = e / v.k1;
    double value = v.cap_base[p * v.k1 * v.k1 + e];
    if (c < v.k && cc < v.k) {
      if (c == cc) value += v.delta[p * v.m + denseRow(v, c)];
    } else if (c < v.k || cc < v.k) {
      value = v.tau_y[p * v.m + denseRow(v, c < v.k ? c : cc)];
    } else {
      value = v.tau_tau[p];
      for (std::int64_t j = v.num_zero; j < v.m; ++j) {
        if (isEmptyRow(v, j))
          value -= v.tau_y[p * v.m + j] * v.tau_y[p * v.m + j] / v.delta[p * v.m + j];
      }
    }
    for (std::int64_t i = 0; i < v.n; ++i) {
      if (!hasSingletons(v, i)) continue;
      value -= columnForm(
          v, p, i, columnSa(v, p, i), [&](const Singleton& s) { return zeta(v, p, s, i, c); },
          [&](const Singleton& s) { return zeta(v, p, s, i, cc); });
    }
    v.cap_base[p * v.k1 * v.k1 + e] = value;
  }
}

__global__ void diff_wb_s_elim_rhs_kernel(View v, const double* r, double* rhs_x, double* rhs_y,
                                          double* rhs_tau, double* dense) {
  const std::int64_t p = blockIdx.x;
  const double* rp = r + p * v.jdim;
  const double* rs = rp + v.n + v.m;
  const double* W = v.W + p * v.m;
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    double t = rp[i];
    for (std::int64_t c = v.singleton_col_ptr[i]; c < v.singleton_col_ptr[i + 1]; ++c) {
      const Singleton s = singleton(v, p, v.singleton_by_col[c]);
      t += (s.a * W[s.row]) * rs[s.row];
    }
    rhs_x[p * v.n + i] = t;
  }
  double sum = 0.0;
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    rhs_y[p * v.m + j] = rp[v.n + j] + v.s_cross[p * v.m + j] * rs[j];
    sum += (v.in.b[p * v.m + j] * W[j]) * rs[j];
  }
  for (std::int64_t c = threadIdx.x; c < v.k; c += blockDim.x) {
    const std::int64_t row = denseRow(v, c);
    dense[p * v.k1 + c] = W[row] * rs[row];
  }
  sum = blockReduce(sum, SumOp());
  if (threadIdx.x == 0) rhs_tau[p] = rp[v.jdim - 1] - sum;
}

__global__ void diff_wb_rhs_reduce_kernel(View v, const double* rhs_x, const double* rhs_y,
                                          const double* rhs_tau, double* z_rhs, double* x_red) {
  const std::int64_t p = blockIdx.x;
  const double* rho = rhs_y + p * v.m;
  const auto ry = [&](const Singleton& s) { return rho[s.row]; };
  for (std::int64_t c = threadIdx.x; c < v.k1; c += blockDim.x) {
    double z;
    if (c < v.k) {
      z = rho[denseRow(v, c)];
    } else {
      z = rhs_tau[p];
      for (std::int64_t j = v.num_zero; j < v.m; ++j) {
        if (isEmptyRow(v, j)) z -= v.tau_y[p * v.m + j] * rho[j] / v.delta[p * v.m + j];
      }
    }
    for (std::int64_t i = 0; i < v.n; ++i) {
      if (!hasSingletons(v, i)) continue;
      z -= columnForm(
          v, p, i, columnSa(v, p, i), [&](const Singleton& s) { return zeta(v, p, s, i, c); }, ry);
    }
    z_rhs[p * v.k1 + c] = z;
  }
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    double x = rhs_x[p * v.n + i];
    if (hasSingletons(v, i)) {
      x -= columnForm(
          v, p, i, columnSa(v, p, i), [&](const Singleton& s) { return phi(v, p, s, i); }, ry);
    }
    x_red[p * v.n + i] = x;
  }
}

__global__ void diff_wb_back_substitute_kernel(View v, const double* rhs_y, const double* z,
                                               const double* x, double* y, double* tau) {
  const std::int64_t p = blockIdx.x;
  const double* zp = z + p * v.k1;
  const double t = zp[v.k];
  if (threadIdx.x == 0) tau[p] = t;
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    const std::int32_t c = v.row_dense[j];
    if (c >= 0) {
      y[p * v.m + j] = zp[c];
    } else if (v.row_singleton[j] < 0) {
      y[p * v.m + j] = (rhs_y[p * v.m + j] - v.tau_y[p * v.m + j] * t) / v.delta[p * v.m + j];
    }
  }
  // Singleton rows of column i: Y^-1 u with u = rho - phi x_i - zeta' z.
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    if (!hasSingletons(v, i)) continue;
    const auto u = [&](const Singleton& s) {
      double value = rhs_y[p * v.m + s.row] - phi(v, p, s, i) * x[p * v.n + i];
      for (std::int64_t c = 0; c < v.k1; ++c) value -= zeta(v, p, s, i, c) * zp[c];
      return value;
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
      y[p * v.m + s.row] = s.beta * sum / Sa;
    }
  }
}

// A x at row j: the dense product, a singleton's single term, or 0.
__device__ inline double rowTimesX(const View& v, std::int64_t p, std::int64_t j, const double* x,
                                   const double* Akx) {
  const std::int32_t c = v.row_dense[j];
  if (c >= 0) return Akx[p * v.k1 + c];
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

__global__ void diff_wb_recover_y_s_kernel(View v, const double* r, const double* x,
                                           const double* y, const double* tau, const double* Akx,
                                           double* s) {
  const std::int64_t p = blockIdx.x;
  const double* rs = r + p * v.jdim + v.n + v.m;
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    const std::int64_t e = p * v.m + j;
    s[e] = v.W[e] * (rs[j] + rowTimesX(v, p, j, x + p * v.n, Akx) + (1.0 + rowD(v, p, j)) * y[e] -
                     v.in.b[e] * tau[p]);
  }
}

__global__ void diff_wb_gather_dense_kernel(View v, const double* src, std::int64_t srcStride,
                                            std::int64_t offset, const double* weights,
                                            double* out) {
  const std::int64_t p = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < v.k; c += blockDim.x) {
    const std::int64_t row = denseRow(v, c);
    const double value = src[p * srcStride + offset + row];
    out[p * v.k1 + c] = weights ? weights[p * v.m + row] * value : value;
  }
}

__global__ void diff_wb_scatter_dense_add_kernel(View v, const double* src, double* dst) {
  const std::int64_t p = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < v.k; c += blockDim.x) {
    dst[p * v.m + denseRow(v, c)] += src[p * v.k1 + c];
  }
}

__global__ void diff_wb_add_identity_kernel(View v, double* M) {
  const std::int64_t p = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < v.k1; c += blockDim.x) M[(p * v.k1 + c) * v.k1 + c] += 1.0;
}

__global__ void diff_wb_J_matvec_kernel(View v, const double* x, const double* y, const double* s,
                                        const double* tau, const double* AtY, const double* Akx,
                                        double* out) {
  const std::int64_t p = blockIdx.x;
  const double* xp = x + p * v.n;
  const double* yp = y + p * v.m;
  const double* sp = s + p * v.m;
  const double t = tau[p];
  double* o = out + p * v.jdim;
  double sum = 0.0;
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    o[i] = v.P_diag[p * v.n + i] * xp[i] + AtY[p * v.n + i] + singletonAtY(v, p, i, yp) +
           v.in.q[p * v.n + i] * t;
    sum += v.in.w_x[p * v.n + i] * xp[i];
  }
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    o[v.n + j] = rowTimesX(v, p, j, xp, Akx) + yp[j] - sp[j] - v.in.b[p * v.m + j] * t;
    o[v.n + v.m + j] = yp[j] - rowD(v, p, j) * sp[j];
    sum += v.in.w_z[p * v.m + j] * yp[j];
  }
  sum = blockReduce(sum, SumOp());
  if (threadIdx.x == 0) o[v.jdim - 1] = v.in.w_tau[p] * t + sum;
}

__global__ void diff_wb_Jt_matvec_kernel(View v, const double* in, const double* AtY,
                                         const double* Akx, double* out) {
  const std::int64_t p = blockIdx.x;
  const double* ip = in + p * v.jdim;
  const double* iy = ip + v.n;
  const double* is = iy + v.m;
  const double t = ip[v.jdim - 1];
  double* o = out + p * v.jdim;
  double sum = 0.0;
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    o[i] = v.P_diag[p * v.n + i] * ip[i] + AtY[p * v.n + i] + singletonAtY(v, p, i, iy) +
           v.in.w_x[p * v.n + i] * t;
    sum += v.in.q[p * v.n + i] * ip[i];
  }
  for (std::int64_t j = threadIdx.x; j < v.m; j += blockDim.x) {
    o[v.n + j] = rowTimesX(v, p, j, ip, Akx) + iy[j] + is[j] + v.in.w_z[p * v.m + j] * t;
    o[v.n + v.m + j] = -iy[j] - rowD(v, p, j) * is[j];
    sum -= v.in.b[p * v.m + j] * iy[j];
  }
  sum = blockReduce(sum, SumOp());
  if (threadIdx.x == 0) o[v.jdim - 1] = v.in.w_tau[p] * t + sum;
}

}  // namespace

void diff_wb_gather_values(const View& v, const WoodburyValueSlots& slots, double* P_diag,
                           double* A_k, double* singleton, cudaStream_t stream) {
  launchPerProblem<diff_wb_gather_values_kernel>(v, stream, slots, P_diag, A_k, singleton);
}
void diff_wb_s_elim_diagonals(const View& v, cudaStream_t stream) {
  launchPerProblem<diff_wb_s_elim_diagonals_kernel>(v, stream);
}
void diff_wb_tau_elim_diag(const View& v, cudaStream_t stream) {
  launchPerProblem<diff_wb_tau_elim_diag_kernel>(v, stream);
}
void diff_wb_build_F_ext_backward(const View& v, cudaStream_t stream) {
  launchPerProblem<diff_wb_build_F_ext_backward_kernel>(v, stream);
}
void diff_wb_build_B_corrections(const View& v, cudaStream_t stream) {
  launchPerProblem<diff_wb_build_B_corrections_kernel>(v, stream);
}
void diff_wb_s_elim_rhs(const View& v, const double* r, double* rhs_x, double* rhs_y,
                        double* rhs_tau, double* dense, cudaStream_t stream) {
  launchPerProblem<diff_wb_s_elim_rhs_kernel>(v, stream, r, rhs_x, rhs_y, rhs_tau, dense);
}
void diff_wb_rhs_reduce(const View& v, const double* rhs_x, const double* rhs_y,
                        const double* rhs_tau, double* z_rhs, double* x_red, cudaStream_t stream) {
  launchPerProblem<diff_wb_rhs_reduce_kernel>(v, stream, rhs_x, rhs_y, rhs_tau, z_rhs, x_red);
}
void diff_wb_back_substitute(const View& v, const double* rhs_y, const double* z, const double* x,
                             double* y, double* tau, cudaStream_t stream) {
  launchPerProblem<diff_wb_back_substitute_kernel>(v, stream, rhs_y, z, x, y, tau);
}
void diff_wb_recover_y_s(const View& v, const double* r, const double* x, const double* y,
                         const double* tau, const double* Akx, double* s, cudaStream_t stream) {
  launchPerProblem<diff_wb_recover_y_s_kernel>(v, stream, r, x, y, tau, Akx, s);
}
void diff_wb_gather_dense(const View& v, const double* src, std::int64_t srcStride,
                          std::int64_t offset, const double* weights, double* out,
                          cudaStream_t stream) {
  launchPerProblem<diff_wb_gather_dense_kernel>(v, stream, src, srcStride, offset, weights, out);
}
void diff_wb_scatter_dense_add(const View& v, const double* src, double* dst, cudaStream_t stream) {
  launchPerProblem<diff_wb_scatter_dense_add_kernel>(v, stream, src, dst);
}
void diff_wb_add_identity(const View& v, double* M, cudaStream_t stream) {
  launchPerProblem<diff_wb_add_identity_kernel>(v, stream, M);
}
void diff_wb_J_matvec(const View& v, const double* x, const double* y, const double* s,
                      const double* tau, const double* AtY, const double* Akx, double* out,
                      cudaStream_t stream) {
  launchPerProblem<diff_wb_J_matvec_kernel>(v, stream, x, y, s, tau, AtY, Akx, out);
}
void diff_wb_Jt_matvec(const View& v, const double* in, const double* AtY, const double* Akx,
                       double* out, cudaStream_t stream) {
  launchPerProblem<diff_wb_Jt_matvec_kernel>(v, stream, in, AtY, Akx, out);
}

}  // namespace zerbal
