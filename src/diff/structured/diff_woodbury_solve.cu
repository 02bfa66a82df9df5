// The adjoint solve on top of M0^-1: Sherman-Morrison for the tau row's
// g g', the refinement against J' out = r, and the products with J and J'.
#include <cmath>

#include "core/device_arrays.h"
#include "diff/per_problem_launch.h"
#include "diff/structured/diff_woodbury.h"
#include "diff/structured/diff_woodbury_kernels.h"
#include "platform/collectives.h"
#include "platform/launch.h"

namespace zerbal {

namespace {

// g = (w_x, w_z, 0, w_tau) in the adjoint layout.
__global__ void diff_wb_build_g_rhs_kernel(double* out, StructuredAdjointInputs in, std::int64_t n,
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

// relres[p] = max|rhs - (J' J + eps I) x| / (1 + max|rhs|) from the
// residual r = rhs - J' J x (adjoint layout) and x in split form; NaN as soon
// as any entry is NaN (a NaN must never pass as accurate).
__global__ void diff_wb_normal_residual_kernel(double* relres, const double* r, WoodburySplit x,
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
    res = NanMaxOp()(res, fabs(r[e] - eps * xi));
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

void DiffWoodbury::solve(const double* rhs, double* out, cudaStream_t stream) {
  prepare(stream);
  launchPerProblem<diff_wb_build_g_rhs_kernel>(jdim_, batch_, stream, g_vec_.get(), view_.in, n_,
                                               m_);
  // gv = M0^-1 g and g . gv, kept for every Sherman-Morrison step of this
  // solve.
  applyInverse(g_vec_.get(), gvSplit(), false, stream);
  const WoodburySplit x = partSplit();
  applyInverse(rhs, x, true, stream);
  diff_wb_J_matvec(view_, x, out, stream);
  // The structured inverse is checked where it acts: the residual of the
  // normal equations at its own solution, from that of J' out = rhs, which
  // is also the refinement's first residual.
  diff_wb_Jt_matvec(view_, out, rhs, residual0_.get(), stream);
  launchPerProblem<diff_wb_normal_residual_kernel>(
      jdim_, batch_, stream, relres_.get(), residual0_.get(), x, rhs, n_, m_, kRegularisation);
  launch<diff_wb_count_rejected_kernel>(dim3(1), dim3(perProblemThreads(batch_)), 0, stream,
                                        rejected_.get(), relres_.get(), batch_);
  bool first = true;
  view_.active = refinement_->active();
  refinement_->refine(
      out,
      [&](const double* at, double* r, cudaStream_t s) {
        if (first) {
          copyDeviceAsync(r, residual0_.get(), batch_ * jdim_, s);
        } else {
          diff_wb_Jt_matvec(view_, at, rhs, r, s);
        }
        first = false;
      },
      [&](const double* r, double* dx, cudaStream_t s) {
        applyInverse(r, x, true, s);
        diff_wb_J_matvec(view_, x, dx, s);
      },
      stream);
  view_.active = nullptr;
}

}  // namespace zerbal
