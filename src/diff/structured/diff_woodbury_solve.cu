// The adjoint solve on top of M0^-1: Sherman-Morrison for the tau row's
// g g', the refinement against J' out = r, and the products with J and J'.
#include <cmath>

#include "core/batch_grid.h"
#include "core/cuda_check.h"
#include "diff/structured/diff_device_arrays.h"
#include "diff/structured/diff_woodbury.h"
#include "diff/structured/diff_woodbury_kernels.h"
#include "kkt/check_cublas.h"
#include "kkt/woodbury/woodbury_solve_kernels.h"
#include "platform/collectives.h"
#include "platform/launch.h"

namespace zerbal {

namespace {

constexpr double kRegularisation = 1e-8;

struct Split {
  double* x;
  double* y;
  double* s;
  double* tau;
};

// out[p] = w_x . x + w_z . y + w_tau tau (g has no s block).
__global__ void diff_wb_gap_dot_kernel(double* out, Split v, WoodburyAdjointInputs in,
                                       std::int64_t n, std::int64_t m) {
  const std::int64_t p = blockIdx.x;
  double sum = 0.0;
  for (std::int64_t i = threadIdx.x; i < n; i += blockDim.x)
    sum += in.w_x[p * n + i] * v.x[p * n + i];
  for (std::int64_t j = threadIdx.x; j < m; j += blockDim.x)
    sum += in.w_z[p * m + j] * v.y[p * m + j];
  sum = blockReduce(sum, SumOp());
  if (threadIdx.x == 0) out[p] = fma(in.w_tau[p], v.tau[p], sum);
}

// v -= (num / (1 + den)) gv, per problem: M^-1 r from M0^-1 r and M0^-1 g.
__global__ void diff_wb_sherman_morrison_kernel(Split v, Split gv, const double* num,
                                                const double* den, std::int64_t n, std::int64_t m) {
  const std::int64_t p = blockIdx.x;
  const double coef = num[p] / (den[p] + 1.0);
  for (std::int64_t i = threadIdx.x; i < n; i += blockDim.x)
    v.x[p * n + i] -= coef * gv.x[p * n + i];
  for (std::int64_t j = threadIdx.x; j < m; j += blockDim.x) {
    v.y[p * m + j] -= coef * gv.y[p * m + j];
    v.s[p * m + j] -= coef * gv.s[p * m + j];
  }
  if (threadIdx.x == 0) v.tau[p] -= coef * gv.tau[p];
}

// g = (w_x, w_z, 0, w_tau) in the adjoint layout.
__global__ void diff_wb_build_g_rhs_kernel(double* out, WoodburyAdjointInputs in, std::int64_t n,
                                           std::int64_t m) {
  const std::int64_t p = blockIdx.x, jdim = n + 2 * m + 1;
  double* o = out + p * jdim;
  for (std::int64_t i = threadIdx.x; i < n; i += blockDim.x) o[i] = in.w_x[p * n + i];
  for (std::int64_t j = threadIdx.x; j < m; j += blockDim.x) {
    o[n + j] = in.w_z[p * m + j];
    o[n + m + j] = 0.0;
  }
  if (threadIdx.x == 0) o[jdim - 1] = in.w_tau[p];
}

// relres[p] = max|rhs - (J' J + eps I) x| / (1 + max|rhs|) with J' J x
// given as Jt_Jx (adjoint layout) and x in split form; NaN as soon as any
// entry is NaN (a NaN must never pass as accurate).
__global__ void diff_wb_normal_residual_kernel(double* relres, const double* Jt_Jx, Split x,
                                               const double* rhs, std::int64_t n, std::int64_t m,
                                               double eps) {
  const std::int64_t p = blockIdx.x, jdim = n + 2 * m + 1;
  double res = 0.0, scale = 0.0;
  for (std::int64_t i = threadIdx.x; i < jdim; i += blockDim.x) {
    const double xi = i < n           ? x.x[p * n + i]
                      : i < n + m     ? x.y[p * m + i - n]
                      : i < n + 2 * m ? x.s[p * m + i - n - m]
                                      : x.tau[p];
    const std::int64_t e = p * jdim + i;
    res = NanMaxOp()(res, fabs(rhs[e] - fma(eps, xi, Jt_Jx[e])));
    scale = NanMaxOp()(scale, fabs(rhs[e]));
  }
  res = blockReduce(res, NanMaxOp());
  scale = blockReduce(scale, NanMaxOp());
  if (threadIdx.x == 0) relres[p] = res / (1.0 + scale);
}

// rejected = the number of problems whose residual is not accepted (NaN
// included).
__global__ void diff_wb_count_rejected_kernel(std::int32_t* rejected, const double* relres,
                                              std::int64_t batch) {
  std::int32_t count = 0;
  for (std::int64_t p = threadIdx.x; p < batch; p += blockDim.x)
    count += relres[p] <= DiffWoodbury::kAcceptedResidual ? 0 : 1;
  count = blockReduce(count, SumOp());
  if (threadIdx.x == 0) *rejected = count;
}

}  // namespace

void DiffWoodbury::applySolve(const double* rhs, cudaStream_t stream) {
  applyM0Inverse(rhs, stream);
  const Split v{part_x_.get(), part_y_.get(), part_s_.get(), part_tau_.get()};
  const Split gv{gv_x_.get(), gv_y_.get(), gv_s_.get(), gv_tau_.get()};
  const dim3 grid{unsigned(batch_)}, block{unsigned(kThreadsPerBlock)};
  launch<diff_wb_gap_dot_kernel>(grid, block, 0, stream, gap_num_.get(), v, view_.in, n_, m_);
  launch<diff_wb_sherman_morrison_kernel>(grid, block, 0, stream, v, gv, gap_num_.get(),
                                          gap_den_.get(), n_, m_);
}

void DiffWoodbury::applyJ(double* out, cudaStream_t stream) {
  check_cublas(cublasSetStream_v2(cublas_, stream), __LINE__);
  diff_wb_gather_dense(view_, part_y_.get(), m_, 0, nullptr, dense_work_.get(), stream);
  gemmAk(true, dense_work_.get(), k1_, n_work_.get(), n_, 1.0, 0.0);
  gemmAk(false, part_x_.get(), n_, cap_res_.get(), k1_, 1.0, 0.0);
  diff_wb_J_matvec(view_, part_x_.get(), part_y_.get(), part_s_.get(), part_tau_.get(),
                   n_work_.get(), cap_res_.get(), out, stream);
}

void DiffWoodbury::applyJt(const double* in, double* out, cudaStream_t stream) {
  check_cublas(cublasSetStream_v2(cublas_, stream), __LINE__);
  diff_wb_gather_dense(view_, in, jdim_, n_, nullptr, dense_work_.get(), stream);
  gemmAk(true, dense_work_.get(), k1_, n_work_.get(), n_, 1.0, 0.0);
  gemmAk(false, in, jdim_, cap_res_.get(), k1_, 1.0, 0.0);
  diff_wb_Jt_matvec(view_, in, n_work_.get(), cap_res_.get(), out, stream);
}

void DiffWoodbury::solve(const double* rhs, double* out, cudaStream_t stream) {
  prepare(stream);
  const dim3 grid{unsigned(batch_)}, block{unsigned(kThreadsPerBlock)};
  launch<diff_wb_build_g_rhs_kernel>(grid, block, 0, stream, g_vec_.get(), view_.in, n_, m_);
  // v = M0^-1 g, kept for every Sherman-Morrison application of this solve.
  applyM0Inverse(g_vec_.get(), stream);
  const Split gv{gv_x_.get(), gv_y_.get(), gv_s_.get(), gv_tau_.get()};
  copyDeviceAsync(gv.x, part_x_.get(), batch_ * n_, stream);
  copyDeviceAsync(gv.y, part_y_.get(), batch_ * m_, stream);
  copyDeviceAsync(gv.s, part_s_.get(), batch_ * m_, stream);
  copyDeviceAsync(gv.tau, part_tau_.get(), batch_, stream);
  launch<diff_wb_gap_dot_kernel>(grid, block, 0, stream, gap_den_.get(), gv, view_.in, n_, m_);
  applySolve(rhs, stream);
  applyJ(out, stream);
  // The structured inverse is checked where it acts: the residual of the
  // normal equations at its own solution.
  applyJt(out, Jt_out_.get(), stream);
  const Split x0{part_x_.get(), part_y_.get(), part_s_.get(), part_tau_.get()};
  launch<diff_wb_normal_residual_kernel>(grid, block, 0, stream, relres_.get(), Jt_out_.get(), x0,
                                         rhs, n_, m_, kRegularisation);
  launch<diff_wb_count_rejected_kernel>(dim3(1), block, 0, stream, rejected_.get(), relres_.get(),
                                        batch_);
  // The first residual is that of out, whose product with J' the check has
  // just formed.
  bool first = true;
  refinement_->refine(
      out,
      [&](const double* x, double* r, cudaStream_t s) {
        if (!first) applyJt(x, r, s);
        woodbury_refine_residual(r, rhs, first ? Jt_out_.get() : r, batch_ * jdim_, s);
        first = false;
      },
      [&](const double* r, double* dx, cudaStream_t s) {
        applySolve(r, s);
        applyJ(dx, s);
      },
      stream);
}

}  // namespace zerbal
