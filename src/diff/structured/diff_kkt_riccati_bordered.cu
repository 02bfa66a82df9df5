// The adjoint solve of the block-tridiagonal back-end. With the slack rows
// eliminated, the normal equations in (lambda_x, lambda_y, lambda_tau) read
//   [K + c c'  w    ] [lambda_xy ]   [r  ]
//   [w'        sigma] [lambda_tau] = [r_t]
// where, with S_i = 1 + d_i^2 + eps:
//   r_x = -g_x - A' (g_s / S),            r_y = -g_y - (1 + d) g_s / S,
//   w_x = P q + w_x w_tau - A' ((d^2 + eps) b / S),
//   w_y = A q + w_z w_tau - b + (1 + d) b / S,
//   sigma = w_tau^2 + |q|^2 + |b|^2 + eps - sum b_i^2 / S_i,
//   r_t = -g_tau + sum b_i g_s,i / S_i.
// K is factored; c c' is applied by Sherman-Morrison and tau by bordering.
#include <cmath>

#include "core/batch_grid.h"
#include "core/device_arrays.h"
#include "diff/structured/diff_kkt_riccati.h"
#include "diff/structured/diff_kkt_riccati_weights.h"
#include "platform/collectives.h"
#include "platform/launch.h"

namespace zerbal {

struct BorderedView {
  const double* g;
  StructuredAdjointInputs in;
  const double* P;
  const double* A;
  const std::int64_t* PRow;
  const std::int64_t* PCol;
  const std::int64_t* ARow;
  const std::int64_t* ACol;
  const std::int32_t* AtStarts;
  const std::int32_t* AtRows;
  const std::int32_t* AtPositions;
  const std::int32_t* xPos;
  const std::int32_t* rowPos;
  double* u1;       // right-hand side r, then K^-1 r
  double* w;        // border column, then u2 = K^-1 w
  double* c;        // (w_x, w_z), then u3 = K^-1 c
  double* wcol;     // the border column, unsolved
  double* cvec;     // c, unsolved
  double* scalars;  // tau and beta per problem
  double* lambda;
  double* out;
  std::int64_t n, m, numZero, numNonneg, nnzP, nnzA;
  double eps;
  // Whether to form and solve the border column and c; a refinement step
  // keeps them from the first solve, as they do not depend on g.
  bool formBorder = true;

  __device__ std::int64_t dim() const { return n + 2 * m + 1; }
  __device__ RiccatiRowWeights row(std::int64_t p, std::int64_t i) const {
    return riccatiRowWeights(riccatiRowDerivative(in.nonneg_D, p, i, numZero, numNonneg), eps);
  }
};

namespace {

// (problem, index) of a one-dimensional launch over count entries per problem.
__device__ inline bool flatIndex(std::int64_t count, std::int64_t batch, std::int64_t& p,
                                 std::int64_t& k) {
  const std::int64_t t = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= count * batch) return false;
  p = t / count;
  k = t % count;
  return true;
}

template <auto kernel>
void launchFlat(std::int64_t count, std::int64_t batch, cudaStream_t stream,
                const BorderedView& v) {
  if (count * batch < 1) return;
  launch<kernel>(dim3(static_cast<unsigned>(blocksFor(count * batch))), dim3(kThreadsPerBlock), 0,
                 stream, v, batch);
}

// Row i of A (as stored) against a per-problem vector x of length n.
__device__ inline double rowTimes(const BorderedView& v, const double* A, std::int64_t i,
                                  const double* x) {
  double sum = 0.0;
  for (std::int64_t k = v.ARow[i]; k < v.ARow[i + 1]; ++k) sum += A[k] * x[v.ACol[k]];
  return sum;
}

__global__ void backward_form_rhs_x_kernel(BorderedView v, std::int64_t batch) {
  std::int64_t p, k;
  if (!flatIndex(v.n, batch, p, k)) return;
  const double* A = v.A + p * v.nnzA;
  const double* P = v.P + p * v.nnzP;
  const double* q = v.in.q + p * v.n;
  const double* b = v.in.b + p * v.m;
  const double* gs = v.g + p * v.dim() + v.n + v.m;
  double r = -v.g[p * v.dim() + k];
  double w = v.in.w_x[p * v.n + k] * v.in.w_tau[p];
  for (std::int64_t e = v.PRow[k]; e < v.PRow[k + 1]; ++e) w += P[e] * q[v.PCol[e]];
  for (std::int32_t e = v.AtStarts[k]; e < v.AtStarts[k + 1]; ++e) {
    const std::int64_t i = v.AtRows[e];
    const RiccatiRowWeights rw = v.row(p, i);
    const double a = A[v.AtPositions[e]];
    r -= a * gs[i] / rw.S;
    w -= a * b[i] * rw.alpha;
  }
  const std::int64_t pos = p * (v.n + v.m) + v.xPos[k];
  v.u1[pos] = r;
  if (!v.formBorder) return;
  v.w[pos] = w;
  v.cvec[pos] = v.in.w_x[p * v.n + k];
}

__global__ void backward_form_rhs_w_kernel(BorderedView v, std::int64_t batch) {
  std::int64_t p, i;
  if (!flatIndex(v.m, batch, p, i)) return;
  const RiccatiRowWeights rw = v.row(p, i);
  const double bi = v.in.b[p * v.m + i];
  const double gy = v.g[p * v.dim() + v.n + i];
  const double gs = v.g[p * v.dim() + v.n + v.m + i];
  const std::int64_t pos = p * (v.n + v.m) + v.rowPos[i];
  v.u1[pos] = -gy - rw.cross * gs;
  if (!v.formBorder) return;
  v.w[pos] = rowTimes(v, v.A + p * v.nnzA, i, v.in.q + p * v.n) +
             v.in.w_z[p * v.m + i] * v.in.w_tau[p] + rw.cross * bi - bi;
  v.cvec[pos] = v.in.w_z[p * v.m + i];
}

// One block per problem: the Sherman-Morrison factors of c c' and the
// bordering of tau. A vanishing or undefined denominator sets tau to 0.
__global__ void backward_sm_bordering_kernel(BorderedView v, std::int64_t batch) {
  const std::int64_t p = blockIdx.x;
  if (p >= batch) return;
  const std::int64_t len = v.n + v.m, base = p * len;
  double gamma = 0.0, a1 = 0.0, a2 = 0.0, sqb = 0.0, rt = 0.0;
  for (std::int64_t k = threadIdx.x; k < len; k += blockDim.x) {
    const double c = v.cvec[base + k];
    gamma += c * v.c[base + k];
    a1 += c * v.u1[base + k];
    a2 += c * v.w[base + k];
  }
  for (std::int64_t k = threadIdx.x; k < v.n; k += blockDim.x) {
    const double q = v.in.q[p * v.n + k];
    sqb += q * q;
  }
  for (std::int64_t i = threadIdx.x; i < v.m; i += blockDim.x) {
    const RiccatiRowWeights rw = v.row(p, i);
    const double b = v.in.b[p * v.m + i];
    sqb += b * b - b * b / rw.S;
    rt += b * v.g[p * v.dim() + v.n + v.m + i] / rw.S;
  }
  gamma = blockReduce(gamma, SumOp());
  a1 = blockReduce(a1, SumOp());
  a2 = blockReduce(a2, SumOp());
  sqb = blockReduce(sqb, SumOp());
  rt = blockReduce(rt, SumOp());
  const double f1 = a1 / (gamma + 1.0), f2 = a2 / (gamma + 1.0);
  double t1 = 0.0, t2 = 0.0;
  for (std::int64_t k = threadIdx.x; k < len; k += blockDim.x) {
    const double wk = v.wcol[base + k], u3 = v.c[base + k];
    t1 += wk * (v.u1[base + k] - f1 * u3);
    t2 += wk * (v.w[base + k] - f2 * u3);
  }
  t1 = blockReduce(t1, SumOp());
  t2 = blockReduce(t2, SumOp());
  if (threadIdx.x != 0) return;
  const double wtau = v.in.w_tau[p];
  const double den = wtau * wtau + sqb + v.eps - t2;
  const double gtau = v.g[p * v.dim() + v.dim() - 1];
  // Also false for a NaN denominator.
  const double tau = fabs(den) > 1e-15 ? (rt - gtau - t1) / den : 0.0;
  v.scalars[2 * p] = tau;
  v.scalars[2 * p + 1] = f1 - f2 * tau;
}

// lambda_x and lambda_y in natural order: u1 - tau u2 - beta u3.
__global__ void backward_unpack_lam_kernel(BorderedView v, std::int64_t batch) {
  std::int64_t p, k;
  if (!flatIndex(v.n + v.m, batch, p, k)) return;
  const std::int64_t pos = p * (v.n + v.m) + (k < v.n ? v.xPos[k] : v.rowPos[k - v.n]);
  const double tau = v.scalars[2 * p], beta = v.scalars[2 * p + 1];
  v.lambda[p * v.dim() + k] = v.u1[pos] - tau * v.w[pos] - beta * v.c[pos];
}

// lambda_s from the slack rows, lambda_tau = tau.
__global__ void backward_recover_lam_u_kernel(BorderedView v, std::int64_t batch) {
  std::int64_t p, i;
  if (!flatIndex(v.m, batch, p, i)) return;
  double* lam = v.lambda + p * v.dim();
  const RiccatiRowWeights rw = v.row(p, i);
  const double tau = v.scalars[2 * p];
  const double gs = v.g[p * v.dim() + v.n + v.m + i];
  lam[v.n + v.m + i] = ((1.0 + rw.d) * lam[v.n + i] + rowTimes(v, v.A + p * v.nnzA, i, lam) - gs -
                        tau * v.in.b[p * v.m + i]) /
                       rw.S;
  if (i == 0) lam[v.dim() - 1] = tau;
}

__global__ void backward_store_tau_kernel(BorderedView v, std::int64_t batch) {
  std::int64_t p, i;
  if (!flatIndex(1, batch, p, i)) return;
  v.lambda[p * v.dim() + v.dim() - 1] = v.scalars[2 * p];
}

// Row k of J u (transposed: of J' u) for problem p, J the unshifted Jacobian
// of the x, y, s and tau equations:
//   x: P u_x + A' u_y + w_x u_tau        (J': q in place of w_x)
//   y: A u_x + u_y + u_s + w_z u_tau     (J': - u_s, - b in place of w_z)
//   s: - u_y - d u_s                     (J': + u_y)
//   tau: q' u_x - b' u_y + w_tau u_tau   (J': w_x and w_z in place of q, -b)
__device__ double jacobianRow(const BorderedView& v, std::int64_t p, std::int64_t k,
                              const double* u, bool transposed) {
  const std::int64_t n = v.n, m = v.m;
  const double utau = u[v.dim() - 1];
  const double* A = v.A + p * v.nnzA;
  const double* q = v.in.q + p * n;
  const double* b = v.in.b + p * m;
  const double* wx = v.in.w_x + p * n;
  const double* wz = v.in.w_z + p * m;
  double y;
  if (k < n) {
    const double* P = v.P + p * v.nnzP;
    y = (transposed ? q[k] : wx[k]) * utau;
    for (std::int64_t e = v.PRow[k]; e < v.PRow[k + 1]; ++e) y += P[e] * u[v.PCol[e]];
    for (std::int32_t e = v.AtStarts[k]; e < v.AtStarts[k + 1]; ++e) {
      y += A[v.AtPositions[e]] * u[n + v.AtRows[e]];
    }
  } else if (k < n + m) {
    const std::int64_t i = k - n;
    const double us = transposed ? -u[n + m + i] : u[n + m + i];
    y = rowTimes(v, A, i, u) + u[n + i] + us + (transposed ? -b[i] : wz[i]) * utau;
  } else if (k < n + 2 * m) {
    const std::int64_t i = k - n - m;
    y = (transposed ? u[n + i] : -u[n + i]) - v.row(p, i).d * u[n + m + i];
  } else {
    y = v.in.w_tau[p] * utau;
    for (std::int64_t j = 0; j < n; ++j) y += (transposed ? wx[j] : q[j]) * u[j];
    for (std::int64_t i = 0; i < m; ++i) y += (transposed ? wz[i] : -b[i]) * u[n + i];
  }
  return y;
}

// out = -J' lambda.
__global__ void backward_compute_y_kernel(BorderedView v, std::int64_t batch) {
  std::int64_t p, k;
  if (!flatIndex(v.dim(), batch, p, k)) return;
  v.out[p * v.dim() + k] = -jacobianRow(v, p, k, v.lambda + p * v.dim(), true);
}

// r = g - J x.
__global__ void backward_unshifted_residual_kernel(BorderedView v, const double* x, double* r,
                                                   std::int64_t batch) {
  std::int64_t p, k;
  if (!flatIndex(v.dim(), batch, p, k)) return;
  r[p * v.dim() + k] = v.g[p * v.dim() + k] - jacobianRow(v, p, k, x + p * v.dim(), false);
}

}  // namespace

BorderedView DiffKKTRiccati::view(const StructuredAdjointInputs& in, const double* g,
                                  double* out) const {
  return BorderedView{g,
                      in,
                      P_values_,
                      A_values_,
                      d_P_row_offsets_.get(),
                      d_P_col_indices_.get(),
                      d_A_row_offsets_.get(),
                      d_A_col_indices_.get(),
                      d_At_col_starts_.get(),
                      d_At_rows_.get(),
                      d_At_positions_.get(),
                      d_x_pos_.get(),
                      d_row_pos_.get(),
                      work0_.get(),
                      work1_.get(),
                      csolve_.get(),
                      wcol_.get(),
                      cvec_.get(),
                      scalars_.get(),
                      lambda_.get(),
                      out,
                      n_,
                      m_,
                      num_zero_,
                      num_nonneg_,
                      nnzP_,
                      nnzA_,
                      eps_};
}

void DiffKKTRiccati::solveAdjointBordered(const StructuredAdjointInputs& in, const double* g,
                                          double* out, cudaStream_t stream) {
  bordered(in, g, out, true, stream);
}

void DiffKKTRiccati::bordered(const StructuredAdjointInputs& in, const double* g, double* out,
                              bool formBorder, cudaStream_t stream) {
  BorderedView v = view(in, g, out);
  v.formBorder = formBorder;
  const std::int64_t dim = n_ + 2 * m_ + 1;
  launchFlat<backward_form_rhs_x_kernel>(n_, batch_, stream, v);
  launchFlat<backward_form_rhs_w_kernel>(m_, batch_, stream, v);
  if (formBorder) {
    copyDeviceAsync(wcol_.get(), work1_.get(), size_ * batch_, stream);
    copyDeviceAsync(csolve_.get(), cvec_.get(), size_ * batch_, stream);
    solve2(work0_.get(), work1_.get(), stream);
    solve(csolve_.get(), stream);
  } else {
    solve(work0_.get(), stream);
  }
  launch<backward_sm_bordering_kernel>(dim3(static_cast<unsigned>(batch_)), dim3(kThreadsPerBlock),
                                       0, stream, v, batch_);
  launchFlat<backward_unpack_lam_kernel>(size_, batch_, stream, v);
  launchFlat<backward_recover_lam_u_kernel>(m_, batch_, stream, v);
  if (m_ == 0) launchFlat<backward_store_tau_kernel>(1, batch_, stream, v);
  launchFlat<backward_compute_y_kernel>(dim, batch_, stream, v);
}

void DiffKKTRiccati::unshiftedResidual(const StructuredAdjointInputs& in, const double* g,
                                       const double* x, double* r, cudaStream_t stream) const {
  const std::int64_t count = (n_ + 2 * m_ + 1) * batch_;
  launch<backward_unshifted_residual_kernel>(dim3(static_cast<unsigned>(blocksFor(count))),
                                             dim3(kThreadsPerBlock), 0, stream, view(in, g, r), x,
                                             r, batch_);
}

void DiffKKTRiccati::solveAdjoint(const StructuredAdjointInputs& in, const double* g, double* out,
                                  cudaStream_t stream) {
  solveAdjointBordered(in, g, out, stream);
  refinement_->refine(
      out, [&](const double* x, double* r, cudaStream_t s) { unshiftedResidual(in, g, x, r, s); },
      [&](const double* r, double* dx, cudaStream_t s) { bordered(in, r, dx, false, s); }, stream);
}

}  // namespace zerbal
