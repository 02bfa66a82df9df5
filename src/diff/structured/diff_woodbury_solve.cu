// The adjoint solve on top of M0^-1: Sherman-Morrison for the tau row's
// g g', iterative refinement on (J' J + eps I) x = r, and the products with J
// and J'.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/batch_grid.h"
#include "core/cuda_check.h"
#include "diff/structured/diff_woodbury.h"
#include "diff/structured/diff_woodbury_kernels.h"
#include "kkt/check_cublas.h"
#include "kkt/woodbury/woodbury_solve_kernels.h"
#include "platform/collectives.h"
#include "platform/launch.h"

namespace zerbal {

namespace {

constexpr double kRegularisation = 1e-8;
// The normal equations are refined only as far as the acceptance needs: the
// refinement against the unshifted adjoint equation that follows corrects
// the rest. A problem that four steps leave above the threshold goes to the
// general system.
constexpr int kMaxRefinements = 4;

struct Split {
  double* x;
  double* y;
  double* s;
  double* tau;
};

__global__ void diff_wb_pack_jdim_kernel(double* out, Split v, std::int64_t n, std::int64_t m) {
  const std::int64_t p = blockIdx.x, jdim = n + 2 * m + 1;
  double* o = out + p * jdim;
  for (std::int64_t i = threadIdx.x; i < n; i += blockDim.x) o[i] = v.x[p * n + i];
  for (std::int64_t j = threadIdx.x; j < m; j += blockDim.x) {
    o[n + j] = v.y[p * m + j];
    o[n + m + j] = v.s[p * m + j];
  }
  if (threadIdx.x == 0) o[jdim - 1] = v.tau[p];
}

__global__ void diff_wb_unpack_jdim_kernel(Split v, const double* in, std::int64_t n,
                                           std::int64_t m) {
  const std::int64_t p = blockIdx.x, jdim = n + 2 * m + 1;
  const double* a = in + p * jdim;
  for (std::int64_t i = threadIdx.x; i < n; i += blockDim.x) v.x[p * n + i] = a[i];
  for (std::int64_t j = threadIdx.x; j < m; j += blockDim.x) {
    v.y[p * m + j] = a[n + j];
    v.s[p * m + j] = a[n + m + j];
  }
  if (threadIdx.x == 0) v.tau[p] = a[jdim - 1];
}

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

// Mx += eps x; resid = rhs - Mx; relres[p] = max|resid| / (1 + max|rhs|),
// NaN as soon as any entry is NaN (a NaN must never pass as accurate).

__global__ void diff_wb_relresid_kernel(double* relres, double* resid, double* Mx, const double* x,
                                        const double* rhs, std::int64_t jdim, double eps) {
  const std::int64_t p = blockIdx.x;
  double res = 0.0, scale = 0.0;
  for (std::int64_t i = threadIdx.x; i < jdim; i += blockDim.x) {
    const std::int64_t e = p * jdim + i;
    Mx[e] += eps * x[e];
    resid[e] = rhs[e] - Mx[e];
    res = NanMaxOp()(res, fabs(resid[e]));
    scale = NanMaxOp()(scale, fabs(rhs[e]));
  }
  res = blockReduce(res, NanMaxOp());
  scale = blockReduce(scale, NanMaxOp());
  if (threadIdx.x == 0) relres[p] = res / (1.0 + scale);
}

// A problem refines while its residual is not accepted (a NaN one never
// refines); previous keeps the residual to beat.
__global__ void diff_wb_refine_start_kernel(std::int32_t* active, double* previous,
                                            std::int32_t* goingOn, const double* relres,
                                            std::int64_t batch) {
  const std::int64_t p = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (p >= batch) return;
  previous[p] = relres[p];
  const bool refining = relres[p] > DiffWoodbury::kAcceptedResidual;
  active[p] = refining ? 1 : 0;
  if (refining) atomicAdd(goingOn, 1);
}

// sol += corr on the problems still refining.
__global__ void diff_wb_masked_add_kernel(double* sol, const double* corr,
                                          const std::int32_t* active, std::int64_t jdim) {
  const std::int64_t p = blockIdx.x;
  if (active[p] == 0) return;
  for (std::int64_t i = threadIdx.x; i < jdim; i += blockDim.x)
    sol[p * jdim + i] += corr[p * jdim + i];
}

// After a step: a problem goes on while its residual falls and is not yet
// accepted; the correction it has just taken stays either way.
__global__ void diff_wb_refine_update_kernel(std::int32_t* active, double* previous,
                                             std::int32_t* goingOn, const double* relres,
                                             std::int64_t batch) {
  const std::int64_t p = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (p >= batch || active[p] == 0) return;
  const bool more = relres[p] < previous[p] && relres[p] > DiffWoodbury::kAcceptedResidual;
  previous[p] = relres[p];
  active[p] = more ? 1 : 0;
  if (more) atomicAdd(goingOn, 1);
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

void DiffWoodbury::pack(double* out, const double* x, const double* y, const double* s,
                        const double* tau, cudaStream_t stream) {
  const Split v{const_cast<double*>(x), const_cast<double*>(y), const_cast<double*>(s),
                const_cast<double*>(tau)};
  launch<diff_wb_pack_jdim_kernel>(dim3(unsigned(batch_)), dim3(kThreadsPerBlock), 0, stream, out,
                                   v, n_, m_);
}

void DiffWoodbury::unpack(const double* in, cudaStream_t stream) {
  const Split v{part_x_.get(), part_y_.get(), part_s_.get(), part_tau_.get()};
  launch<diff_wb_unpack_jdim_kernel>(dim3(unsigned(batch_)), dim3(kThreadsPerBlock), 0, stream, v,
                                     in, n_, m_);
}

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

void DiffWoodbury::relativeResidual(const double* rhs, double* out, cudaStream_t stream) {
  unpack(sol_.get(), stream);
  applyJ(out, stream);
  applyJt(out, Mx_.get(), stream);
  launch<diff_wb_relresid_kernel>(dim3(unsigned(batch_)), dim3(kThreadsPerBlock), 0, stream,
                                  relres_.get(), resid_.get(), Mx_.get(), sol_.get(), rhs, jdim_,
                                  kRegularisation);
}

void DiffWoodbury::refineNormalEquations(const double* rhs, double* out, cudaStream_t stream) {
  const dim3 grid{unsigned(batch_)}, block{unsigned(kThreadsPerBlock)};
  const dim3 flat{unsigned((batch_ + kThreadsPerBlock - 1) / kThreadsPerBlock)};
  applySolve(rhs, stream);
  pack(sol_.get(), part_x_.get(), part_y_.get(), part_s_.get(), part_tau_.get(), stream);
  relativeResidual(rhs, out, stream);
  progress_.begin(stream);
  launch<diff_wb_refine_start_kernel>(flat, block, 0, stream, active_.get(), previous_.get(),
                                      progress_.goingOn(), relres_.get(), batch_);
  progress_.report(0, stream);
  for (int step = 0; step < kMaxRefinements && !progress_.finishedAfter(step); ++step) {
    applySolve(resid_.get(), stream);
    pack(corr_.get(), part_x_.get(), part_y_.get(), part_s_.get(), part_tau_.get(), stream);
    launch<diff_wb_masked_add_kernel>(grid, block, 0, stream, sol_.get(), corr_.get(),
                                      active_.get(), jdim_);
    relativeResidual(rhs, out, stream);
    launch<diff_wb_refine_update_kernel>(flat, block, 0, stream, active_.get(), previous_.get(),
                                         progress_.goingOn(), relres_.get(), batch_);
    progress_.report(step + 1, stream);
  }
  launch<diff_wb_count_rejected_kernel>(dim3(1), block, 0, stream, rejected_.get(), relres_.get(),
                                        batch_);
}

void DiffWoodbury::solve(const double* rhs, double* out, cudaStream_t stream) {
  prepare(stream);
  const dim3 grid{unsigned(batch_)}, block{unsigned(kThreadsPerBlock)};
  launch<diff_wb_build_g_rhs_kernel>(grid, block, 0, stream, g_vec_.get(), view_.in, n_, m_);
  // v = M0^-1 g, kept for every Sherman-Morrison application of this solve.
  applyM0Inverse(g_vec_.get(), stream);
  pack(corr_.get(), part_x_.get(), part_y_.get(), part_s_.get(), part_tau_.get(), stream);
  const Split gv{gv_x_.get(), gv_y_.get(), gv_s_.get(), gv_tau_.get()};
  launch<diff_wb_unpack_jdim_kernel>(grid, block, 0, stream, gv, corr_.get(), n_, m_);
  launch<diff_wb_gap_dot_kernel>(grid, block, 0, stream, gap_den_.get(), gv, view_.in, n_, m_);

  refineNormalEquations(rhs, out, stream);
  refinement_->refine(
      out,
      [&](const double* x, double* r, cudaStream_t s) {
        applyJt(x, r, s);
        woodbury_refine_residual(r, rhs, r, batch_ * jdim_, s);
      },
      [&](const double* r, double* dx, cudaStream_t s) {
        applySolve(r, s);
        applyJ(dx, s);
      },
      stream);
}

}  // namespace zerbal
