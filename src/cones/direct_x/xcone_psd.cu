// PSD direct-x cones: Nesterov-Todd scaling with Z_x in the first and X in
// the second factor role (W X W = Z_x, R' X R = Lambda = R^-1 Z_x R^-T), the
// complementarity terms, the fold into the x part of the right-hand side,
// the recoveries of dz_x, the step length and the start shift of x.
#include <cmath>
#include <vector>

#include "cones/direct_x/xcone_frame.h"
#include "cones/direct_x/xcone_psd.h"
#include "cones/math/step_bounds.h"
#include "cones/slack/psd_ops.h"
#include "core/cuda_check.h"
#include "core/device_memory.h"

namespace zerbal {
namespace {

constexpr double kHalfSqrt2 = 0.7071067811865476;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr std::int64_t kRecoveryThreads = 64;
constexpr std::int64_t kShiftThreads = 32;

// Row i and column j (i <= j) of svec index idx = j(j+1)/2 + i.
__device__ __forceinline__ void svecPosition(std::int64_t idx, std::int64_t& i, std::int64_t& j) {
  j = static_cast<std::int64_t>((sqrt(8.0 * static_cast<double>(idx) + 1.0) - 1.0) / 2.0);
  while (j * (j + 1) / 2 > idx) --j;
  while ((j + 1) * (j + 2) / 2 <= idx) ++j;
  i = idx - j * (j + 1) / 2;
}

__device__ __forceinline__ std::int64_t svecEntry(const XconeSvecVector& v, std::int64_t b,
                                                  std::int64_t position,
                                                  const std::int64_t* indices) {
  return b * v.stride + (v.atX ? indices[position] : position);
}

// The PSD direct-x cone of block (p, b) of a cone grid; false past the batch.
__device__ __forceinline__ bool coneBlock(const XconePsdBlocks& t, std::int64_t& p,
                                          std::int64_t& b) {
  p = xconeConeIndex();
  b = problemIndex();
  return b < t.batch && p < t.count;
}

}  // namespace

__global__ void xcone_psd_svec_to_mat_kernel(double* mats, XconeSvecVector src,
                                             const double* weight, const double* lambda,
                                             XconePsdBlocks blocks) {
  std::int64_t p, b;
  if (!coneBlock(blocks, p, b)) return;
  const std::int64_t k = blocks.dims[p], o = blocks.starts[p];
  double* mat = mats + b * blocks.matStride + blocks.dimSqOffsets[p];
  const double* l =
      lambda == nullptr ? nullptr : lambda + b * blocks.vecStride + blocks.dimOffsets[p];
  for (std::int64_t idx = threadIdx.x; idx < k * (k + 1) / 2; idx += blockDim.x) {
    std::int64_t i, j;
    svecPosition(idx, i, j);
    double v = src.data[svecEntry(src, b, o + idx, blocks.indices)];
    if (weight != nullptr) v *= weight[b];
    if (i != j) v *= kHalfSqrt2;
    if (l != nullptr) {
      const double sum = l[i] + l[j];
      v = fabs(sum) > 1e-15 ? 2.0 * v / sum : 0.0;
    }
    mat[j * k + i] = v;
    mat[i * k + j] = v;
  }
}

__global__ void xcone_psd_add_mat_to_svec_kernel(XconeSvecVector dst, const double* mats,
                                                 double sign, const double* sigma_mu,
                                                 XconePsdBlocks blocks) {
  std::int64_t p, b;
  if (!coneBlock(blocks, p, b)) return;
  const std::int64_t k = blocks.dims[p], o = blocks.starts[p];
  const double* mat = mats + b * blocks.matStride + blocks.dimSqOffsets[p];
  for (std::int64_t idx = threadIdx.x; idx < k * (k + 1) / 2; idx += blockDim.x) {
    std::int64_t i, j;
    svecPosition(idx, i, j);
    const double v = sign * (i == j ? mat[j * k + i] : mat[j * k + i] * kSqrt2);
    double* target = dst.data + svecEntry(dst, b, o + idx, blocks.indices);
    if (dst.atX) {
      atomicAdd(target, v);
    } else {
      *target += v;
      if (sigma_mu != nullptr && i == j) *target -= sigma_mu[b];
    }
  }
}

__global__ void xcone_fill_step_rhs_zx_psd_affine_kernel(double* rhs_zx, const double* lambda,
                                                         std::int64_t xcone_total,
                                                         XconePsdBlocks blocks) {
  std::int64_t p, b;
  if (!coneBlock(blocks, p, b)) return;
  const std::int64_t k = blocks.dims[p];
  double* out = rhs_zx + b * xcone_total + blocks.starts[p];
  const double* l = lambda + b * blocks.vecStride + blocks.dimOffsets[p];
  for (std::int64_t idx = threadIdx.x; idx < k * (k + 1) / 2; idx += blockDim.x) {
    std::int64_t i, j;
    svecPosition(idx, i, j);
    out[idx] = i == j ? l[i] * l[i] : 0.0;
  }
}

__global__ void scatter_xcone_psd_hs_kernel(
    double* xcone_hess, const double* psd_hess, const std::int64_t* kinds,
    const std::int64_t* psd_index, const std::int64_t* hess_offsets,
    const std::int64_t* psd_hess_offsets, std::int64_t num_dir_cones, std::int64_t xcone_hess_total,
    std::int64_t psd_hess_total, std::int64_t batch, std::int32_t* ok) {
  const std::int64_t c = xconeConeIndex(), b = problemIndex();
  if (b >= batch || c >= num_dir_cones || !isKind(kinds[c], XConeKind::PSD) || psd_index[c] < 0) {
    return;
  }
  const double* src = psd_hess + b * psd_hess_total + psd_hess_offsets[psd_index[c]];
  double* dst = xcone_hess + b * xcone_hess_total + hess_offsets[c];
  const std::int64_t count = hess_offsets[c + 1] - hess_offsets[c];
  for (std::int64_t e = threadIdx.x; e < count; e += blockDim.x) {
    dst[e] = src[e];
    if (ok != nullptr && !(fabs(src[e]) < INFINITY)) atomicMin(ok + b, 0);
  }
}

__global__ void recover_dz_x_psd_kernel(double* dz_x, const double* dx, const double* t_zx,
                                        const double* xcone_hess, const std::int64_t* kinds,
                                        const std::int64_t* sizes, const std::int64_t* offsets,
                                        const std::int64_t* hess_offsets,
                                        const std::int64_t* indices, std::int64_t n,
                                        std::int64_t xcone_total, std::int64_t xcone_hess_total,
                                        std::int64_t num_dir_cones, std::int64_t batch) {
  const std::int64_t c = xconeConeIndex(), b = problemIndex();
  if (b >= batch || c >= num_dir_cones || !isKind(kinds[c], XConeKind::PSD)) return;
  const std::int64_t d = sizes[c], o = offsets[c];
  const double* H = xcone_hess + b * xcone_hess_total + hess_offsets[c];
  const double* step = dx + b * n;
  for (std::int64_t i = threadIdx.x; i < d; i += blockDim.x) {
    double acc = 0.0;
    for (std::int64_t j = 0; j < d; ++j) {
      const std::int64_t lo = i < j ? i : j, hi = i < j ? j : i;
      acc += H[lo + hi * (hi + 1) / 2] * step[indices[o + j]];
    }
    const std::int64_t at = b * xcone_total + o + i;
    dz_x[at] = -acc - t_zx[at];
  }
}

__global__ void xcone_psd_lrscale_kernel(double* mats_a, double* mats_b,
                                         const double* lambda_inv_sqrt, XconePsdBlocks blocks) {
  std::int64_t p, b;
  if (!coneBlock(blocks, p, b)) return;
  const std::int64_t k = blocks.dims[p];
  const std::int64_t mo = b * blocks.matStride + blocks.dimSqOffsets[p];
  const double* d = lambda_inv_sqrt + b * blocks.vecStride + blocks.dimOffsets[p];
  for (std::int64_t idx = threadIdx.x; idx < k * k; idx += blockDim.x) {
    const double scale = d[idx % k] * d[idx / k];
    mats_a[mo + idx] *= scale;
    mats_b[mo + idx] *= scale;
  }
}

namespace {

// The smallest of k values by a scan from the first (a NaN after the first
// is passed over; a NaN first value stays) turned into a step bound.
__device__ double eigenvalueBound(const double* eig, std::int64_t k, double cap) {
  double smallest = eig[0];
  for (std::int64_t i = 1; i < k; ++i) {
    if (eig[i] < smallest) smallest = eig[i];
  }
  return smallest < 0.0 ? fmin(-1.0 / smallest, cap) : cap;
}

}  // namespace

__global__ void xcone_psd_step_bound_kernel(double* alpha_p, double* alpha_d, const double* eig_x,
                                            const double* eig_zx, double cap,
                                            std::int64_t xcone_total, XconePsdBlocks blocks) {
  std::int64_t p, b;
  if (!coneBlock(blocks, p, b) || threadIdx.x != 0) return;
  const std::int64_t k = blocks.dims[p];
  atomicMinDouble(alpha_p + b,
                  eigenvalueBound(eig_x + b * blocks.matStride + blocks.dimSqOffsets[p], k, cap));
  atomicMinDouble(alpha_d + b,
                  eigenvalueBound(eig_zx + b * xcone_total + blocks.starts[p], k, cap));
}

__global__ void xcone_psd_add_alpha_to_x_diag_kernel(double* x, const double* shifts,
                                                     std::int64_t n, XconePsdBlocks blocks) {
  std::int64_t p, b;
  if (!coneBlock(blocks, p, b)) return;
  const std::int64_t k = blocks.dims[p], o = blocks.starts[p];
  const double shift = shifts[b * blocks.count + p];
  for (std::int64_t i = threadIdx.x; i < k; i += blockDim.x) {
    x[b * n + blocks.indices[o + i * (i + 3) / 2]] += shift;
  }
}

namespace {

XconePsdBlocks psdBlocks(const Cones& c) {
  return XconePsdBlocks{c.d_xcone_psd_dims,        c.d_xcone_psd_dim_sq_offsets,
                        c.d_xcone_psd_dim_offsets, c.d_xcone_psd_starts,
                        c.d_xcone_indices,         c.num_xcone_psd,
                        c.setup_batch_size,        c.xcone_psd_dim_sq_total,
                        c.xcone_psd_dim_total};
}

dim3 psdConeGrid(const Cones& c) {
  return xconeConeGrid(c.num_xcone_psd, c.setup_batch_size);
}

XconeSvecVector atX(const double* v, std::int64_t n) {
  return XconeSvecVector{const_cast<double*>(v), n, true};
}

XconeSvecVector atZx(const double* v, const Cones& c) {
  return XconeSvecVector{const_cast<double*>(v), c.xcone_total, false};
}

// One k x k block of one problem: its ordinal p, order k, first z_x
// position o_p, and where its matrix and its k values start.
struct XconePsdBlock {
  std::int64_t p, b, k, start, mat, vec;
};

// Ordinals outside, problems inside, as the dense work is issued.
template <class Body>
void forEachXconePsdBlock(const Cones& c, Body body) {
  std::int64_t p = 0, start = 0, matStart = 0, vecStart = 0;
  for (const SupportedXConeT& cone : c.dir_cones) {
    if (cone.kind == XConeKind::PSD) {
      const std::int64_t k = cone.psd_k;
      for (std::int64_t b = 0; b < c.setup_batch_size; ++b) {
        body(XconePsdBlock{p, b, k, start, b * c.xcone_psd_dim_sq_total + matStart,
                           b * c.xcone_psd_dim_total + vecStart});
      }
      ++p;
      matStart += k * k;
      vecStart += k;
    }
    start += cone.numel();
  }
}

// c = alpha op(a) op(b) + beta c on k x k column-major blocks.
void product(cublasHandle_t handle, bool transA, bool transB, std::int64_t k, const double* a,
             const double* b, double* c, double alpha = 1.0, double beta = 0.0) {
  const int order = static_cast<int>(k);
  cublasDgemm_v2(handle, transA ? CUBLAS_OP_T : CUBLAS_OP_N, transB ? CUBLAS_OP_T : CUBLAS_OP_N,
                 order, order, order, &alpha, a, order, b, order, &beta, c, order);
}

void eigenvaluesOnly(const Cones& c, std::int64_t k, double* a, double* values) {
  cusolverDnDsyevd(c.cusolver_handle, CUSOLVER_EIG_MODE_NOVECTOR, CUBLAS_FILL_MODE_LOWER,
                   static_cast<int>(k), a, static_cast<int>(k), values, c.d_syevd_work,
                   c.syevd_lwork, c.d_solver_info);
}

void bindHandles(const Cones& c, cudaStream_t stream) {
  cusolverDnSetStream(c.cusolver_handle, stream);
  cublasSetStream_v2(c.cublas_handle, stream);
}

// Shift that brings a block with eigenvalues eig into the interior: the
// smallest eigenvalue is raised to d = max(0.1 S / degree, 1), S the sum of
// the positive eigenvalues, when it lies below d; none for a NaN minimum.
double startShift(const double* eig, std::int64_t k, double degree) {
  double smallest = eig[0], positive = 0.0;
  for (std::int64_t i = 0; i < k; ++i) {
    if (eig[i] < smallest) smallest = eig[i];
    if (eig[i] > 0.0) positive += eig[i];
  }
  const double q = positive * 0.1 / degree;
  const double d = q > 1.0 ? q : 1.0;
  return smallest < d ? d - smallest : 0.0;
}

}  // namespace

bool Cones::updateXConePsdScaling(const double* x, const double* z_x, std::int64_t n,
                                  cudaStream_t stream) {
  if (num_xcone_psd == 0) return true;
  const XconePsdBlocks blocks = psdBlocks(*this);
  const dim3 grid = psdConeGrid(*this), threads(kXconeThreads);
  launch<xcone_psd_svec_to_mat_kernel>(grid, threads, 0, stream, xcone_psd_mat_a.data(),
                                       atZx(z_x, *this), nullptr, nullptr, blocks);
  launch<xcone_psd_svec_to_mat_kernel>(grid, threads, 0, stream, xcone_psd_mat_b.data(), atX(x, n),
                                       nullptr, nullptr, blocks);
  compute_psd_nt_scaling(
      cusolver_handle, cublas_handle, d_solver_info, d_potrf_work, potrf_lwork, d_syevd_work,
      syevd_lwork, setup_batch_size, num_xcone_psd, xcone_psd_dim_sq_total, xcone_psd_dim_total,
      xcone_psd_dims, xcone_psd_mat_a.data(), xcone_psd_mat_b.data(), xcone_psd_mat_c.data(),
      xcone_psd_r.data(), xcone_psd_r_inv.data(), xcone_psd_lambda.data(),
      xcone_psd_lambda_inv_sqrt.data(), xcone_psd_hess.data(), d_xcone_psd_dims,
      d_xcone_psd_dim_sq_offsets, d_xcone_psd_hess_offsets, d_scaling_ok, stream);
  // The copy into H_x also checks every PSD Hessian value for finiteness.
  launch<scatter_xcone_psd_hs_kernel>(xconeConeGrid(num_dir_cones, setup_batch_size), threads, 0,
                                      stream, xcone_hess.data(), xcone_psd_hess.data(),
                                      d_xcone_kinds, d_xcone_psd_index, d_xcone_hess_offsets,
                                      d_xcone_psd_hess_offsets, num_dir_cones, xcone_hess_total,
                                      xcone_psd_hess_total, setup_batch_size, d_scaling_ok);
  return true;
}

void Cones::xcone_fill_step_rhs_zx_psd_affine(double* rhs_zx, cudaStream_t stream) {
  if (num_xcone_psd == 0) return;
  launch<xcone_fill_step_rhs_zx_psd_affine_kernel>(psdConeGrid(*this), dim3(kXconeThreads), 0,
                                                   stream, rhs_zx, xcone_psd_lambda.data(),
                                                   xcone_total, psdBlocks(*this));
}

void Cones::addCombinedDsShiftXConePsd(double* rhs_zx, const double* dx, const double* dz_x,
                                       const double* sigma_mu, const double* weight, std::int64_t n,
                                       cudaStream_t stream) {
  if (num_xcone_psd == 0) return;
  bindHandles(*this, stream);
  const XconePsdBlocks blocks = psdBlocks(*this);
  const dim3 grid = psdConeGrid(*this), threads(kXconeThreads);
  launch<xcone_psd_svec_to_mat_kernel>(grid, threads, 0, stream, xcone_psd_mat_a.data(), atX(dx, n),
                                       nullptr, nullptr, blocks);
  launch<xcone_psd_svec_to_mat_kernel>(grid, threads, 0, stream, xcone_psd_mat_b.data(),
                                       atZx(dz_x, *this), weight, nullptr, blocks);
  forEachXconePsdBlock(*this, [&](const XconePsdBlock& blk) {
    double* a1 = xcone_psd_mat_a.data() + blk.mat;
    double* a2 = xcone_psd_mat_b.data() + blk.mat;
    double* work = xcone_psd_mat_c.data() + blk.mat;
    const double* r = xcone_psd_r.data() + blk.mat;
    const double* rinv = xcone_psd_r_inv.data() + blk.mat;
    product(cublas_handle, true, false, blk.k, r, a1, work);   // R' dX
    product(cublas_handle, false, false, blk.k, work, r, a1);  // A1 = R' dX R
    product(cublas_handle, false, true, blk.k, a2, rinv, work);
    product(cublas_handle, false, false, blk.k, rinv, work, a2);  // A2 = R^-1 dZ R^-T
    product(cublas_handle, false, false, blk.k, a2, a1, work, 0.5, 0.0);
    product(cublas_handle, false, false, blk.k, a1, a2, work, 0.5, 1.0);
  });
  launch<xcone_psd_add_mat_to_svec_kernel>(grid, threads, 0, stream, atZx(rhs_zx, *this),
                                           xcone_psd_mat_c.data(), 1.0, sigma_mu, blocks);
}

namespace {

// Leaves T(r) = R (Lambda o^-1 mat(r)) R' of every block in xcone_psd_mat_c:
// the combined fold term of the right-hand side's z_x part r.
void combinedFoldTerm(Cones& c, const double* r_zx, cudaStream_t stream) {
  bindHandles(c, stream);
  launch<xcone_psd_svec_to_mat_kernel>(psdConeGrid(c), dim3(kXconeThreads), 0, stream,
                                       c.xcone_psd_mat_a.data(), atZx(r_zx, c), nullptr,
                                       c.xcone_psd_lambda.data(), psdBlocks(c));
  forEachXconePsdBlock(c, [&](const XconePsdBlock& blk) {
    const double* r = c.xcone_psd_r.data() + blk.mat;
    double* rx = c.xcone_psd_mat_b.data() + blk.mat;
    product(c.cublas_handle, false, false, blk.k, r, c.xcone_psd_mat_a.data() + blk.mat, rx);
    product(c.cublas_handle, false, true, blk.k, rx, r, c.xcone_psd_mat_c.data() + blk.mat);
  });
}

void recoverPsd(const Cones& c, double* dz_x, const double* dx, const double* t_zx, std::int64_t n,
                cudaStream_t stream) {
  launch<recover_dz_x_psd_kernel>(
      xconeConeGrid(c.num_dir_cones, c.setup_batch_size), dim3(kRecoveryThreads), 0, stream, dz_x,
      dx, t_zx, c.xcone_hess.data(), c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
      c.d_xcone_hess_offsets, c.d_xcone_indices, n, c.xcone_total, c.xcone_hess_total,
      c.num_dir_cones, c.setup_batch_size);
}

}  // namespace

void Cones::subtractXConeCombinedFromWorkxPsd(double* workx, const double* r_zx, std::int64_t n,
                                              cudaStream_t stream) {
  if (num_xcone_psd == 0) return;
  combinedFoldTerm(*this, r_zx, stream);
  launch<xcone_psd_add_mat_to_svec_kernel>(psdConeGrid(*this), dim3(kXconeThreads), 0, stream,
                                           atX(workx, n), xcone_psd_mat_c.data(), -1.0, nullptr,
                                           psdBlocks(*this));
}

void Cones::recover_dz_x_psd(double* dz_x, const double* dx, const double* t_zx, std::int64_t n,
                             cudaStream_t stream) {
  if (num_xcone_psd == 0 || num_dir_cones == 0) return;
  recoverPsd(*this, dz_x, dx, t_zx, n, stream);
}

void Cones::recoverDzXCombinedPsd(double* dz_x, const double* dx, const double* r_zx,
                                  std::int64_t n, cudaStream_t stream) {
  if (num_xcone_psd == 0 || num_dir_cones == 0) return;
  combinedFoldTerm(*this, r_zx, stream);
  double* term = xcone_psd_entry_work.data();
  cudaMemsetAsync(term, 0, setup_batch_size * xcone_total * sizeof(double), stream);
  launch<xcone_psd_add_mat_to_svec_kernel>(psdConeGrid(*this), dim3(kXconeThreads), 0, stream,
                                           atZx(term, *this), xcone_psd_mat_c.data(), 1.0, nullptr,
                                           psdBlocks(*this));
  recoverPsd(*this, dz_x, dx, term, n, stream);
}

void Cones::stepLengthXConePsd(double* alpha_p, double* alpha_d, const double*, const double*,
                               const double* dx, double cap, const double* dz_x, std::int64_t n,
                               cudaStream_t stream) {
  if (num_xcone_psd == 0) return;
  bindHandles(*this, stream);
  const XconePsdBlocks blocks = psdBlocks(*this);
  const dim3 grid = psdConeGrid(*this), threads(kXconeThreads);
  double* mx = xcone_psd_mat_a.data();
  double* mz = xcone_psd_mat_b.data();
  launch<xcone_psd_svec_to_mat_kernel>(grid, threads, 0, stream, mx, atX(dx, n), nullptr, nullptr,
                                       blocks);
  launch<xcone_psd_svec_to_mat_kernel>(grid, threads, 0, stream, mz, atZx(dz_x, *this), nullptr,
                                       nullptr, blocks);
  forEachXconePsdBlock(*this, [&](const XconePsdBlock& blk) {
    double* work = xcone_psd_mat_c.data() + blk.mat;
    const double* r = xcone_psd_r.data() + blk.mat;
    const double* rinv = xcone_psd_r_inv.data() + blk.mat;
    product(cublas_handle, true, false, blk.k, r, mx + blk.mat, work);
    product(cublas_handle, false, false, blk.k, work, r, mx + blk.mat);  // R' dX R
    product(cublas_handle, false, true, blk.k, mz + blk.mat, rinv, work);
    product(cublas_handle, false, false, blk.k, rinv, work, mz + blk.mat);  // R^-1 dZ R^-T
  });
  launch<xcone_psd_lrscale_kernel>(grid, threads, 0, stream, mx, mz,
                                   xcone_psd_lambda_inv_sqrt.data(), blocks);
  // The eigenvalues of the x direction go to the start of the block's matrix
  // scratch, those of z_x to the cone's own positions of the entry scratch,
  // so that one launch turns all of them into bounds.
  double* eigZx = xcone_psd_entry_work.data();
  forEachXconePsdBlock(*this, [&](const XconePsdBlock& blk) {
    eigenvaluesOnly(*this, blk.k, mx + blk.mat, xcone_psd_mat_c.data() + blk.mat);
    eigenvaluesOnly(*this, blk.k, mz + blk.mat, eigZx + blk.b * xcone_total + blk.start);
  });
  launch<xcone_psd_step_bound_kernel>(grid, dim3(1), 0, stream, alpha_p, alpha_d,
                                      xcone_psd_mat_c.data(), eigZx, cap, xcone_total, blocks);
}

void Cones::initXConePsd(double* x, std::int64_t n, cudaStream_t stream, double degree) {
  if (num_xcone_psd == 0) return;
  cusolverDnSetStream(cusolver_handle, stream);
  const XconePsdBlocks blocks = psdBlocks(*this);
  const dim3 grid = psdConeGrid(*this);
  launch<xcone_psd_svec_to_mat_kernel>(grid, dim3(kXconeThreads), 0, stream, xcone_psd_mat_a.data(),
                                       atX(x, n), nullptr, nullptr, blocks);
  forEachXconePsdBlock(*this, [&](const XconePsdBlock& blk) {
    eigenvaluesOnly(*this, blk.k, xcone_psd_mat_a.data() + blk.mat,
                    xcone_psd_mat_c.data() + blk.mat);
  });
  std::vector<double> eig(static_cast<std::size_t>(setup_batch_size * xcone_psd_dim_sq_total));
  cudaStreamSynchronize(stream);
  cudaMemcpy(eig.data(), xcone_psd_mat_c.data(), eig.size() * sizeof(double),
             cudaMemcpyDeviceToHost);
  const double deg = degree > 0.0 ? degree : 1.0;
  std::vector<double> shifts(static_cast<std::size_t>(setup_batch_size * num_xcone_psd));
  forEachXconePsdBlock(*this, [&](const XconePsdBlock& blk) {
    shifts[blk.b * num_xcone_psd + blk.p] = startShift(eig.data() + blk.mat, blk.k, deg);
  });
  // An unchecked failure here would leave the kernel writing through null.
  DeviceBuffer device(shifts.size() * sizeof(double));
  cudaMemcpyAsync(device.get(), shifts.data(), shifts.size() * sizeof(double),
                  cudaMemcpyHostToDevice, stream);
  launch<xcone_psd_add_alpha_to_x_diag_kernel>(grid, dim3(kShiftThreads), 0, stream, x,
                                               static_cast<const double*>(device.get()), n, blocks);
  cudaStreamSynchronize(stream);
}

}  // namespace zerbal
