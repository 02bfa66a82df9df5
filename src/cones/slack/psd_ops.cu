// PSD slack cone operations: scaling update, ds-from-dz offset, combined
// shift, step length, start-up shift and smoothing, block by block through
// the dense libraries plus small kernels.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cones/math/smoothing_math.h"
#include "cones/math/step_bounds.h"
#include "cones/slack/psd_ops.h"
#include "core/batch_grid.h"
#include "core/cuda_check.h"
#include "core/device_arrays.h"

namespace zerbal {
namespace {

constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kNoBound = 1e30;

// Block layout of the PSD region: cone c of problem b, as the block grid
// addresses it (problem on x, cone on y folded into z past 65535 cones).
struct PsdBlocks {
  const std::int64_t *dims, *slackOffsets, *dimSqOffsets;
  std::int64_t count, offset, stride, matStride;
  std::int64_t minOrder;  // mat_to_svec leaves the blocks of smaller order alone
};

__device__ __forceinline__ void svecIndex(std::int64_t idx, std::int64_t& i, std::int64_t& j) {
  j = 0;
  while ((j + 1) * (j + 2) / 2 <= idx) ++j;
  i = idx - j * (j + 1) / 2;
}

__global__ void svec_to_mat_kernel(double* mats, const double* src, PsdBlocks p) {
  const std::int64_t c = problemIndex();
  if (c >= p.count) return;
  const std::int64_t b = blockIdx.x, k = p.dims[c];
  const double* sv = src + b * p.stride + p.offset + p.slackOffsets[c];
  double* mat = mats + b * p.matStride + p.dimSqOffsets[c];
  for (std::int64_t idx = threadIdx.x; idx < k * (k + 1) / 2; idx += blockDim.x) {
    std::int64_t i, j;
    svecIndex(idx, i, j);
    const double val = i == j ? sv[idx] : sv[idx] * kInvSqrt2;
    mat[j * k + i] = val;
    mat[i * k + j] = val;
  }
}

__global__ void mat_to_svec_kernel(double* dst, const double* mats, PsdBlocks p) {
  const std::int64_t c = problemIndex();
  if (c >= p.count) return;
  const std::int64_t b = blockIdx.x, k = p.dims[c];
  if (k < p.minOrder) return;
  double* sv = dst + b * p.stride + p.offset + p.slackOffsets[c];
  const double* mat = mats + b * p.matStride + p.dimSqOffsets[c];
  for (std::int64_t idx = threadIdx.x; idx < k * (k + 1) / 2; idx += blockDim.x) {
    std::int64_t i, j;
    svecIndex(idx, i, j);
    sv[idx] = i == j ? mat[j * k + i] : mat[j * k + i] * kSqrt2;
  }
}

__global__ void psd_subtract_sigma_mu_kernel(double* out, const double* sigma_mu, PsdBlocks p) {
  const std::int64_t c = problemIndex();
  if (c >= p.count) return;
  const std::int64_t b = blockIdx.x, k = p.dims[c];
  double* sv = out + b * p.stride + p.offset + p.slackOffsets[c];
  for (std::int64_t i = threadIdx.x; i < k; i += blockDim.x) sv[i * (i + 3) / 2] -= sigma_mu[b];
}

__global__ void psd_scaled_unit_shift_kernel(double* v, const double* shifts, PsdBlocks p) {
  const std::int64_t c = problemIndex();
  if (c >= p.count) return;
  const std::int64_t b = blockIdx.x, k = p.dims[c];
  double* sv = v + b * p.stride + p.offset + p.slackOffsets[c];
  for (std::int64_t i = threadIdx.x; i < k; i += blockDim.x) sv[i * (i + 3) / 2] += shifts[b];
}

__global__ void psd_smoothing_1x1_kernel(double* out, const double* in, const double* mu,
                                         PsdBlocks p) {
  const std::int64_t c = problemIndex();
  if (c >= p.count || p.dims[c] != 1 || threadIdx.x != 0) return;
  const std::int64_t b = blockIdx.x;
  const std::int64_t row = b * p.stride + p.offset + p.slackOffsets[c];
  out[row] = smoothing::smoothPositive(in[row], mu[b]);
}

// ---- per-block kernels (entry grid over k x k, vector grid over k) ----

__global__ void zero_upper_triangle_kernel(double* a, std::int64_t k) {
  const std::int64_t idx = elementIndex();
  if (idx < k * k && idx % k < idx / k) a[idx] = 0.0;
}

// Clears the problem's flag when the info word of the last factorisation or
// eigen-decomposition reports failure.
__global__ void psd_syevd_mark_failure_kernel(const int* info, std::int32_t* ok) {
  if (*info != 0) *ok = 0;
}

__global__ void sqrt_positive_kernel(double* lambda, std::int64_t k) {
  const std::int64_t i = elementIndex();
  if (i < k) lambda[i] = lambda[i] > 0.0 ? sqrt(lambda[i]) : 0.0;
}

__global__ void scale_columns_by_inv_kernel(double* a, const double* lambda, std::int64_t k) {
  const std::int64_t idx = elementIndex();
  if (idx >= k * k) return;
  const double l = lambda[idx / k];
  a[idx] = l > 1e-15 ? a[idx] / l : 0.0;
}

__global__ void compute_lambdaisqrt_kernel(double* out, const double* lambda, std::int64_t k) {
  const std::int64_t i = elementIndex();
  if (i < k) out[i] = rsqrt(fmax(lambda[i], 1e-10));
}

__global__ void scale_columns_by_vector_kernel(double* a, const double* d, std::int64_t k) {
  const std::int64_t idx = elementIndex();
  if (idx < k * k) a[idx] *= d[idx / k];
}

__global__ void scale_rows_by_vector_kernel(double* a, const double* d, std::int64_t k) {
  const std::int64_t idx = elementIndex();
  if (idx < k * k) a[idx] *= d[idx % k];
}

__global__ void lrscale_kernel(double* a, const double* d, std::int64_t k) {
  const std::int64_t idx = elementIndex();
  if (idx < k * k) a[idx] *= d[idx % k] * d[idx / k];
}

// X(i, j) <- 2 X(i, j) / (lambda_i + lambda_j): solves (Lambda Y + Y Lambda)/2 = X.
__global__ void psd_lambda_inv_circ_kernel(double* a, const double* lambda, std::int64_t k) {
  const std::int64_t idx = elementIndex();
  if (idx >= k * k) return;
  const double sum = lambda[idx % k] + lambda[idx / k];
  a[idx] = fabs(sum) > 1e-15 ? 2.0 * a[idx] / sum : 0.0;
}

__global__ void min_eigval_to_alpha_kernel(double* alpha, const double* eig, std::int64_t k,
                                           double cap) {
  double emin = eig[0];
  for (std::int64_t i = 1; i < k; ++i) {
    if (eig[i] < emin) emin = eig[i];
  }
  atomicMinDouble(alpha, emin < 0.0 ? fmin(-1.0 / emin, cap) : cap);
}

__global__ void smooth_eigenvalues_kernel(double* eig, const double* mu, std::int64_t k,
                                          std::int64_t b) {
  const std::int64_t i = elementIndex();
  if (i < k) eig[i] = smoothing::smoothPositive(eig[i], mu[b]);
}

__global__ void smoothing_scale_columns_kernel(double* dst, const double* v, const double* f,
                                               std::int64_t k) {
  const std::int64_t idx = elementIndex();
  if (idx < k * k) dst[idx] = v[idx] * f[idx / k];
}

// skron: entry (p, q) of the svec matrix of X -> W X W. Blocks along x walk
// the cones (tBlocks per cone); the problem is on y (folded into z).
__global__ void skron_kernel(double* H, const double* W, const std::int64_t* dims,
                             const std::int64_t* hessOffsets, const std::int64_t* dimSqOffsets,
                             std::int64_t tBlocks, std::int64_t hessTotal, std::int64_t matStride,
                             std::int64_t B) {
  const std::int64_t b = problemIndex();
  if (b >= B) return;
  const std::int64_t c = blockIdx.x / tBlocks;
  const std::int64_t idx = (blockIdx.x % tBlocks) * blockDim.x + threadIdx.x;
  const std::int64_t k = dims[c], t = k * (k + 1) / 2;
  if (idx >= t * (t + 1) / 2) return;
  std::int64_t q = static_cast<std::int64_t>(floor((sqrt(8.0 * idx + 1.0) - 1.0) / 2.0));
  while (q * (q + 1) / 2 > idx) --q;
  while ((q + 1) * (q + 2) / 2 <= idx) ++q;
  const std::int64_t p = idx - q * (q + 1) / 2;
  std::int64_t i1, j1, i2, j2;
  svecIndex(p, i1, j1);
  svecIndex(q, i2, j2);
  const double* w = W + b * matStride + dimSqOffsets[c];
  auto at = [&](std::int64_t r, std::int64_t s) { return w[s * k + r]; };
  double val = at(i1, i2) * at(j1, j2) + at(i1, j2) * at(j1, i2);
  const bool pd = i1 == j1, qd = i2 == j2;
  if (pd && qd) {
    val *= 0.5;
  } else if (pd || qd) {
    val *= kInvSqrt2;
  }
  H[b * hessTotal + hessOffsets[c] + idx] = val;
}

__global__ void check_finite_kernel_impl(const double* H, std::int64_t total, std::int64_t count,
                                         std::int32_t* ok) {
  const std::int64_t idx = elementIndex();
  if (idx < count && !(fabs(H[idx]) < INFINITY)) atomicMin(ok + idx / total, 0);
}

// ---- host helpers ----

dim3 entryGrid(std::int64_t k) {
  return dim3(static_cast<unsigned>(blocksFor(k * k)));
}

void gemm(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, std::int64_t k,
          const double* a, const double* b, double* c, double alpha = 1.0, double beta = 0.0) {
  const int n = static_cast<int>(k);
  cublasDgemm_v2(h, ta, tb, n, n, n, &alpha, a, n, b, n, &beta, c, n);
}

void copyDevice(double* dst, const double* src, std::int64_t count, cudaStream_t stream) {
  cudaMemcpyAsync(dst, src, count * sizeof(double), cudaMemcpyDeviceToDevice, stream);
}

// Per-problem block offsets of each ordered cone: running sums of k*k and k.
template <class Body>
void forEachBlock(const std::vector<std::int64_t>& orders, std::int64_t B, std::int64_t matStride,
                  std::int64_t vecStride, Body body) {
  std::int64_t mat = 0, vec = 0;
  for (std::size_t c = 0; c < orders.size(); ++c) {
    const std::int64_t k = orders[c];
    if (k > 0) {
      for (std::int64_t b = 0; b < B; ++b) {
        body(static_cast<std::int64_t>(c), b, k, b * matStride + mat, b * vecStride + vec);
      }
    }
    mat += k * k;
    vec += k;
  }
}

void checkCusolver(cusolverStatus_t status, const char* file, int line) {
  if (status != CUSOLVER_STATUS_SUCCESS) {
    throw std::runtime_error(std::string("cuSOLVER error at ") + file + ":" + std::to_string(line) +
                             ": status " + std::to_string(static_cast<int>(status)));
  }
}

}  // namespace

bool compute_psd_nt_scaling(cusolverDnHandle_t cusolver, cublasHandle_t cublas, int* info,
                            double* potrf_work, int potrf_lwork, double* syevd_work,
                            int syevd_lwork, std::int64_t B, std::int64_t count,
                            std::int64_t mat_stride, std::int64_t vec_stride,
                            const std::vector<std::int64_t>& orders, double* first_mats,
                            double* second_mats, double* work_mats, double* R_out,
                            double* R_inv_out, double* lambda_out, double* lambda_inv_sqrt_out,
                            double* H_out, const std::int64_t* d_orders,
                            const std::int64_t* d_mat_offsets, const std::int64_t* d_hess_offsets,
                            std::int32_t* ok_flags, cudaStream_t stream) {
  if (count == 0) return true;
  cusolverDnSetStream(cusolver, stream);
  cublasSetStream_v2(cublas, stream);
  const dim3 threads(kThreadsPerBlock);
  auto markFailure = [&](std::int64_t b) {
    if (ok_flags != nullptr) {
      launch<psd_syevd_mark_failure_kernel>(dim3(1), dim3(1), 0, stream, info, ok_flags + b);
    }
  };
  auto cholesky = [&](double* dst, const double* src, std::int64_t k, std::int64_t b) {
    copyDevice(dst, src, k * k, stream);
    cusolverDnDpotrf(cusolver, CUBLAS_FILL_MODE_LOWER, static_cast<int>(k), dst,
                     static_cast<int>(k), potrf_work, potrf_lwork, info);
    // A factor that is not positive definite would yield a finite but
    // meaningless scaling.
    markFailure(b);
    launch<zero_upper_triangle_kernel>(entryGrid(k), threads, 0, stream, dst, k);
  };
  forEachBlock(orders, B, mat_stride, vec_stride,
               [&](std::int64_t, std::int64_t b, std::int64_t k, std::int64_t mo, std::int64_t vo) {
                 double* F1 = first_mats + mo;
                 double* F2 = second_mats + mo;
                 double* work = work_mats + mo;
                 double* R = R_out + mo;
                 double* Rinv = R_inv_out + mo;
                 double* lambda = lambda_out + vo;
                 double* lis = lambda_inv_sqrt_out + vo;
                 const dim3 entries = entryGrid(k), values(blocksFor(k));
                 cholesky(R, F1, k, b);                                      // L1
                 cholesky(Rinv, F2, k, b);                                   // L2
                 gemm(cublas, CUBLAS_OP_T, CUBLAS_OP_N, k, Rinv, R, work);   // C = L2' L1
                 gemm(cublas, CUBLAS_OP_T, CUBLAS_OP_N, k, work, work, F1);  // G = C'C
                 cusolverDnDsyevd(cusolver, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER,
                                  static_cast<int>(k), F1, static_cast<int>(k), lambda, syevd_work,
                                  syevd_lwork, info);
                 markFailure(b);
                 launch<sqrt_positive_kernel>(values, threads, 0, stream, lambda, k);
                 copyDevice(F2, F1, k * k, stream);                        // V
                 gemm(cublas, CUBLAS_OP_N, CUBLAS_OP_N, k, work, F2, F1);  // C V
                 launch<scale_columns_by_inv_kernel>(entries, threads, 0, stream, F1, lambda, k);
                 launch<compute_lambdaisqrt_kernel>(values, threads, 0, stream, lis, lambda, k);
                 gemm(cublas, CUBLAS_OP_N, CUBLAS_OP_N, k, R, F2, work);  // L1 V
                 launch<scale_columns_by_vector_kernel>(entries, threads, 0, stream, work, lis, k);
                 copyDevice(R, work, k * k, stream);
                 gemm(cublas, CUBLAS_OP_T, CUBLAS_OP_T, k, F1, Rinv, work);  // U' L2'
                 launch<scale_rows_by_vector_kernel>(entries, threads, 0, stream, work, lis, k);
                 copyDevice(Rinv, work, k * k, stream);
                 gemm(cublas, CUBLAS_OP_N, CUBLAS_OP_T, k, R, R, work);  // W = R R'
                 copyDevice(F1, work, k * k, stream);
               });
  std::int64_t tMax = 0, hessTotal = 0;
  for (std::int64_t k : orders) {
    const std::int64_t t = k * (k + 1) / 2;
    tMax = std::max(tMax, t * (t + 1) / 2);
    hessTotal += t * (t + 1) / 2;
  }
  if (tMax > 0) {
    const std::int64_t tBlocks = blocksFor(tMax);
    launch<skron_kernel>(batchGrid(tBlocks * count, B), threads, 0, stream, H_out, first_mats,
                         d_orders, d_hess_offsets, d_mat_offsets, tBlocks, hessTotal, mat_stride,
                         B);
  }
  return true;
}

namespace {

PsdBlocks slackBlocks(const Cones& c, std::int64_t offset, std::int64_t m) {
  return PsdBlocks{c.d_psd_dims,
                   c.d_psd_slack_offsets,
                   c.d_psd_dim_sq_offsets,
                   c.num_psd_cones,
                   offset,
                   m,
                   c.psd_dim_sq_total,
                   0};
}

dim3 blockGrid(const Cones& c) {
  return batchGrid(c.setup_batch_size, c.num_psd_cones);
}

}  // namespace

void psd_scaled_unit_shift(BatchedVector& v, std::int64_t offset, std::int64_t m,
                           const Cones& cones, cudaStream_t stream, const double* shifts) {
  if (cones.num_psd_cones == 0) return;
  launch<psd_scaled_unit_shift_kernel>(blockGrid(cones), dim3(kThreadsPerBlock), 0, stream,
                                       v.data(), shifts, slackBlocks(cones, offset, m));
}

void Cones::updatePsdScaling(const double* s, const double* z, std::int64_t m,
                             std::int32_t* ok_flags, cudaStream_t stream) {
  if (num_psd_cones == 0) return;
  const std::int64_t p0 = num_zero_cones + num_nonneg_cones + soc_total;
  const PsdBlocks blocks = slackBlocks(*this, p0, m);
  const dim3 grid = blockGrid(*this), threads(kThreadsPerBlock);
  launch<svec_to_mat_kernel>(grid, threads, 0, stream, psd_s_mat.data(), s, blocks);
  launch<svec_to_mat_kernel>(grid, threads, 0, stream, psd_z_mat.data(), z, blocks);
  compute_psd_nt_scaling(cusolver_handle, cublas_handle, d_solver_info, d_potrf_work, potrf_lwork,
                         d_syevd_work, syevd_lwork, setup_batch_size, num_psd_cones,
                         psd_dim_sq_total, psd_dim_total, psd_cone_dims, psd_s_mat.data(),
                         psd_z_mat.data(), psd_work_mat.data(), psd_r.data(), psd_r_inv.data(),
                         psd_lambda.data(), psd_lambda_inv_sqrt.data(), psd_hess.data(), d_psd_dims,
                         d_psd_dim_sq_offsets, d_psd_hess_offsets, ok_flags, stream);
  if (ok_flags != nullptr && psd_hess_total > 0) {
    const std::int64_t total = setup_batch_size * psd_hess_total;
    launch<check_finite_kernel_impl>(dim3(blocksFor(total)), threads, 0, stream, psd_hess.data(),
                                     psd_hess_total, total, ok_flags);
  }
}

void Cones::psdDsFromDzOffset(double* out, const double* in, std::int64_t offset, std::int64_t m,
                              cudaStream_t stream) {
  if (num_psd_cones == 0) return;
  cusolverDnSetStream(cusolver_handle, stream);
  cublasSetStream_v2(cublas_handle, stream);
  const PsdBlocks blocks = slackBlocks(*this, offset, m);
  const dim3 grid = blockGrid(*this), threads(kThreadsPerBlock);
  launch<svec_to_mat_kernel>(grid, threads, 0, stream, psd_s_mat.data(), in, blocks);
  forEachBlock(psd_cone_dims, setup_batch_size, psd_dim_sq_total, psd_dim_total,
               [&](std::int64_t, std::int64_t, std::int64_t k, std::int64_t mo, std::int64_t vo) {
                 double* x = psd_s_mat.data() + mo;
                 const double* r = psd_r.data() + mo;
                 launch<psd_lambda_inv_circ_kernel>(entryGrid(k), threads, 0, stream, x,
                                                    psd_lambda.data() + vo, k);
                 gemm(cublas_handle, CUBLAS_OP_N, CUBLAS_OP_T, k, x, r, psd_z_mat.data() + mo);
                 gemm(cublas_handle, CUBLAS_OP_N, CUBLAS_OP_N, k, r, psd_z_mat.data() + mo,
                      psd_work_mat.data() + mo);
               });
  launch<mat_to_svec_kernel>(grid, threads, 0, stream, out, psd_work_mat.data(), blocks);
}

void Cones::psdCombinedDsShift(double* out, double* dz_term, double* ds_term,
                               const double* sigma_mu, std::int64_t offset, std::int64_t m,
                               cudaStream_t stream) {
  if (num_psd_cones == 0) return;
  cublasSetStream_v2(cublas_handle, stream);
  const PsdBlocks blocks = slackBlocks(*this, offset, m);
  const dim3 grid = blockGrid(*this), threads(kThreadsPerBlock);
  launch<svec_to_mat_kernel>(grid, threads, 0, stream, psd_s_mat.data(), dz_term, blocks);
  launch<svec_to_mat_kernel>(grid, threads, 0, stream, psd_z_mat.data(), ds_term, blocks);
  forEachBlock(psd_cone_dims, setup_batch_size, psd_dim_sq_total, psd_dim_total,
               [&](std::int64_t, std::int64_t, std::int64_t k, std::int64_t mo, std::int64_t) {
                 double* a1 = psd_s_mat.data() + mo;
                 double* a2 = psd_z_mat.data() + mo;
                 double* work = psd_work_mat.data() + mo;
                 const double* r = psd_r.data() + mo;
                 const double* rinv = psd_r_inv.data() + mo;
                 gemm(cublas_handle, CUBLAS_OP_T, CUBLAS_OP_N, k, r, a1, work);
                 gemm(cublas_handle, CUBLAS_OP_N, CUBLAS_OP_N, k, work, r, a1);
                 gemm(cublas_handle, CUBLAS_OP_N, CUBLAS_OP_T, k, a2, rinv, work);
                 gemm(cublas_handle, CUBLAS_OP_N, CUBLAS_OP_N, k, rinv, work, a2);
                 gemm(cublas_handle, CUBLAS_OP_N, CUBLAS_OP_N, k, a2, a1, work, 0.5, 0.0);
                 gemm(cublas_handle, CUBLAS_OP_N, CUBLAS_OP_N, k, a1, a2, work, 0.5, 1.0);
               });
  launch<mat_to_svec_kernel>(grid, threads, 0, stream, dz_term, psd_s_mat.data(), blocks);
  launch<mat_to_svec_kernel>(grid, threads, 0, stream, ds_term, psd_z_mat.data(), blocks);
  launch<mat_to_svec_kernel>(grid, threads, 0, stream, out, psd_work_mat.data(), blocks);
  launch<psd_subtract_sigma_mu_kernel>(grid, threads, 0, stream, out, sigma_mu, blocks);
}

void Cones::psdStepLength(const double* dz, const double* ds, const double*, const double*,
                          double* alpha_z, double* alpha_s, std::int64_t offset, std::int64_t m,
                          cudaStream_t stream) {
  if (num_psd_cones == 0) return;
  cusolverDnSetStream(cusolver_handle, stream);
  cublasSetStream_v2(cublas_handle, stream);
  const PsdBlocks blocks = slackBlocks(*this, offset, m);
  const dim3 grid = blockGrid(*this), threads(kThreadsPerBlock);
  launch<svec_to_mat_kernel>(grid, threads, 0, stream, psd_s_mat.data(), dz, blocks);
  launch<svec_to_mat_kernel>(grid, threads, 0, stream, psd_z_mat.data(), ds, blocks);
  forEachBlock(
      psd_cone_dims, setup_batch_size, psd_dim_sq_total, psd_dim_total,
      [&](std::int64_t, std::int64_t b, std::int64_t k, std::int64_t mo, std::int64_t vo) {
        double* work = psd_work_mat.data() + mo;
        const double* r = psd_r.data() + mo;
        const double* rinv = psd_r_inv.data() + mo;
        const double* lis = psd_lambda_inv_sqrt.data() + vo;
        double* eig = psd_svec_work.data() + b * psd_svec_total;
        auto bound = [&](double* scaled, double* alpha) {
          launch<lrscale_kernel>(entryGrid(k), threads, 0, stream, scaled, lis, k);
          cudaMemsetAsync(d_solver_info, 0, sizeof(int), stream);
          cusolverDnDsyevd(cusolver_handle, CUSOLVER_EIG_MODE_NOVECTOR, CUBLAS_FILL_MODE_LOWER,
                           static_cast<int>(k), scaled, static_cast<int>(k), eig, d_syevd_work,
                           syevd_lwork, d_solver_info);
          launch<min_eigval_to_alpha_kernel>(dim3(1), dim3(1), 0, stream, alpha, eig, k, kNoBound);
        };
        double* mz = psd_s_mat.data() + mo;
        gemm(cublas_handle, CUBLAS_OP_T, CUBLAS_OP_N, k, r, mz, work);
        gemm(cublas_handle, CUBLAS_OP_N, CUBLAS_OP_N, k, work, r, mz);
        bound(mz, alpha_z + b);
        double* ms = psd_z_mat.data() + mo;
        gemm(cublas_handle, CUBLAS_OP_N, CUBLAS_OP_T, k, ms, rinv, work);
        gemm(cublas_handle, CUBLAS_OP_N, CUBLAS_OP_N, k, rinv, work, ms);
        bound(ms, alpha_s + b);
      });
}

void Cones::shiftPsdIntoInterior(BatchedVector& v, cudaStream_t stream, double degree) {
  if (num_psd_cones == 0) return;
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  if (setup_batch_size < 1) return;
  const std::int64_t p0 = num_zero_cones + num_nonneg_cones + soc_total;
  const std::int64_t m = v.n;
  const PsdBlocks blocks = slackBlocks(*this, p0, m);
  launch<svec_to_mat_kernel>(blockGrid(*this), dim3(kThreadsPerBlock), 0, stream, psd_s_mat.data(),
                             v.data(), blocks);
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  const auto batch = static_cast<std::size_t>(setup_batch_size);
  std::vector<double> eMin(batch, 1e30), sum(batch, 0.0), eig;
  forEachBlock(
      psd_cone_dims, setup_batch_size, psd_dim_sq_total, psd_dim_total,
      [&](std::int64_t, std::int64_t b, std::int64_t k, std::int64_t mo, std::int64_t) {
        check_cuda(cudaMemset(d_solver_info, 0, sizeof(int)), __FILE__, __LINE__);
        checkCusolver(cusolverDnSetStream(cusolver_handle, stream), __FILE__, __LINE__);
        double* values = psd_work_mat.data() + mo;
        checkCusolver(
            cusolverDnDsyevd(cusolver_handle, CUSOLVER_EIG_MODE_NOVECTOR, CUBLAS_FILL_MODE_LOWER,
                             static_cast<int>(k), psd_s_mat.data() + mo, static_cast<int>(k),
                             values, d_syevd_work, syevd_lwork, d_solver_info),
            __FILE__, __LINE__);
        check_cuda(cudaDeviceSynchronize(), __FILE__, __LINE__);
        eig.resize(k);
        check_cuda(cudaMemcpy(eig.data(), values, k * sizeof(double), cudaMemcpyDeviceToHost),
                   __FILE__, __LINE__);
        for (double e : eig) {
          // A NaN eigenvalue compares false and leaves the minimum as it is.
          if (e < eMin[b]) eMin[b] = e;
          if (e > 0.0) sum[b] += e;
        }
      });
  // Each problem is shifted by its own eigenvalues: one shift for the whole
  // batch made a problem's start depend on the others, and grew with the
  // batch size.
  std::vector<double> first(batch, 0.0), second(batch, 0.0);
  for (std::size_t b = 0; b < batch; ++b) {
    const double q = sum[b] * 0.1 / degree;
    const double d = q > 1.0 ? q : 1.0;
    if (eMin[b] <= 0.0) {
      first[b] = -eMin[b];
      second[b] = d;
    } else if (eMin[b] < d) {
      first[b] = d - eMin[b];
    }
  }
  // Released only after the shifts have run: freeing device memory waits for the device.
  const DevicePtr<double> firstShifts = uploadDeviceArray(first);
  const DevicePtr<double> secondShifts = uploadDeviceArray(second);
  psd_scaled_unit_shift(v, p0, m, *this, stream, firstShifts.get());
  psd_scaled_unit_shift(v, p0, m, *this, stream, secondShifts.get());
}

void Cones::psdSmoothing(double* out, const double* in, const double* mu, std::int64_t offset,
                         std::int64_t m, cudaStream_t stream) {
  if (num_psd_cones == 0) return;
  const PsdBlocks blocks = slackBlocks(*this, offset, m);
  const dim3 grid = blockGrid(*this), threads(kThreadsPerBlock);
  launch<psd_smoothing_1x1_kernel>(grid, threads, 0, stream, out, in, mu, blocks);
  if (psd_cone_dims.back() < 2) return;
  cusolverDnSetStream(cusolver_handle, stream);
  cublasSetStream_v2(cublas_handle, stream);
  launch<svec_to_mat_kernel>(grid, threads, 0, stream, psd_s_mat.data(), in, blocks);
  forEachBlock(psd_cone_dims, setup_batch_size, psd_dim_sq_total, psd_dim_total,
               [&](std::int64_t, std::int64_t b, std::int64_t k, std::int64_t mo, std::int64_t vo) {
                 if (k < 2) return;
                 double* vecs = psd_s_mat.data() + mo;
                 double* eig = psd_lambda.data() + vo;
                 cusolverDnDsyevd(cusolver_handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER,
                                  static_cast<int>(k), vecs, static_cast<int>(k), eig, d_syevd_work,
                                  syevd_lwork, d_solver_info);
                 launch<smooth_eigenvalues_kernel>(dim3(blocksFor(k)), threads, 0, stream, eig, mu,
                                                   k, b);
                 launch<smoothing_scale_columns_kernel>(entryGrid(k), threads, 0, stream,
                                                        psd_z_mat.data() + mo, vecs, eig, k);
                 gemm(cublas_handle, CUBLAS_OP_N, CUBLAS_OP_T, k, psd_z_mat.data() + mo, vecs,
                      psd_work_mat.data() + mo);
               });
  // Blocks of order 1 were written above; the larger ones come back from
  // their smoothed matrices.
  PsdBlocks larger = blocks;
  larger.minOrder = 2;
  launch<mat_to_svec_kernel>(grid, threads, 0, stream, out, psd_work_mat.data(), larger);
}

}  // namespace zerbal
