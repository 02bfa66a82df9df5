#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/batch_grid.h"
#include "core/cone_tables.h"
#include "core/cuda_check.h"
#include "core/equilibration_kernels.h"
#include "diff/per_problem_launch.h"
#include "diff/projections/psd_projection.h"
#include "kkt/check_cublas.h"

namespace zerbal {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kInvSqrt2 = 0.7071067811865476;

// (i, j), i <= j, of svec index t: j is the largest with j(j+1)/2 <= t.
__device__ void svecPosition(std::int64_t t, std::int64_t& i, std::int64_t& j) {
  j = static_cast<std::int64_t>((sqrt(8.0 * static_cast<double>(t) + 1.0) - 1.0) / 2.0);
  while (j * (j + 1) / 2 > t) --j;
  while ((j + 1) * (j + 2) / 2 <= t) ++j;
  i = t - j * (j + 1) / 2;
}

__global__ void project_psd_1x1_kernel(double* out, const double* in, std::int64_t psdOffset,
                                       std::int64_t coneCount, const std::int64_t* dims,
                                       const std::int64_t* svecOffsets, std::int64_t stride) {
  const std::int64_t p = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < coneCount; c += blockDim.x) {
    if (dims[c] != 1) continue;
    const std::int64_t at = p * stride + psdOffset + svecOffsets[c];
    out[at] = fmax(in[at], 0.0);
  }
}

__global__ void psd_derivative_1x1_kernel(double* out, const double* in, std::int64_t psdOffset,
                                          std::int64_t coneCount, const std::int64_t* dims,
                                          const std::int64_t* svecOffsets,
                                          const std::int64_t* outOffsets, std::int64_t outStride,
                                          std::int64_t inStride) {
  const std::int64_t p = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < coneCount; c += blockDim.x) {
    if (dims[c] != 1) continue;
    out[outOffsets[c] + p * outStride] =
        in[p * inStride + psdOffset + svecOffsets[c]] >= 0.0 ? 1.0 : 0.0;
  }
}

__global__ void diff_svec_to_mat_kernel(double* M, const double* v, std::int64_t k) {
  const std::int64_t t = elementIndex();
  if (t >= k * (k + 1) / 2) return;
  std::int64_t i, j;
  svecPosition(t, i, j);
  if (i == j) {
    M[j * k + j] = v[t];
  } else {
    M[i + j * k] = M[j + i * k] = v[t] * kInvSqrt2;
  }
}

__global__ void diff_mat_to_svec_kernel(double* v, const double* M, std::int64_t k) {
  const std::int64_t t = elementIndex();
  if (t >= k * (k + 1) / 2) return;
  std::int64_t i, j;
  svecPosition(t, i, j);
  v[t] = i == j ? M[i + j * k] : M[i + j * k] * kSqrt2;
}

__global__ void clamp_eigenvalues_kernel(double* out, const double* in, std::int64_t count) {
  const std::int64_t t = elementIndex();
  if (t < count) out[t] = fmax(in[t], 0.0);
}

// out = V diag(d).
__global__ void scale_columns_kernel(double* out, const double* V, const double* d,
                                     std::int64_t k) {
  const std::int64_t t = elementIndex();
  if (t < k * k) out[t] = V[t] * d[t / k];
}

// The divided differences of max(., 0) between eigenvalues; equal-sign pairs
// never divide.
__global__ void build_omega_kernel(double* omega, const double* lambda, std::int64_t k) {
  const std::int64_t t = elementIndex();
  if (t >= k * k) return;
  const std::int64_t r = t % k, c = t / k;
  const double a = lambda[r], b = lambda[c];
  if (r == c) {
    omega[t] = a >= 0.0 ? 1.0 : 0.0;
  } else if (a >= 0.0 && b >= 0.0) {
    omega[t] = 1.0;
  } else if (a <= 0.0 && b <= 0.0) {
    omega[t] = 0.0;
  } else {
    omega[t] = (fmax(a, 0.0) - fmax(b, 0.0)) / (a - b);
  }
}

// The matrix of the svec unit vector `index`.
__global__ void build_E_k_matrix_kernel(double* E, std::int64_t index, std::int64_t k) {
  const std::int64_t t = elementIndex();
  if (t >= k * k) return;
  std::int64_t i, j;
  svecPosition(index, i, j);
  const std::int64_t r = t % k, c = t / k;
  double value = 0.0;
  if (i == j) {
    value = r == i && c == i ? 1.0 : 0.0;
  } else if ((r == i && c == j) || (r == j && c == i)) {
    value = kInvSqrt2;
  }
  E[t] = value;
}

__global__ void scatter_jacobian_col_kernel(double* J, const double* col, std::int64_t j) {
  const std::int64_t t = elementIndex();
  if (t <= j) J[j * (j + 1) / 2 + t] = col[t];
}

__global__ void scatter_jacobian_col_dense_kernel(double* J, const double* col, std::int64_t j,
                                                  std::int64_t d) {
  const std::int64_t t = elementIndex();
  if (t < d) J[t * d + j] = col[t];
}

__global__ void gather_xcone_psd_u_kernel(double* u, const double* x, const double* z_x,
                                          const std::int64_t* indices, std::int64_t indexOffset,
                                          std::int64_t d) {
  const std::int64_t t = elementIndex();
  if (t < d) u[t] = z_x[indexOffset + t] - x[indices[indexOffset + t]];
}

void checkSolver(cusolverStatus_t status, int line) {
  if (status != CUSOLVER_STATUS_SUCCESS) {
    throw std::runtime_error(std::string("cuSOLVER error at ") + __FILE__ + ":" +
                             std::to_string(line) + ": status " +
                             std::to_string(static_cast<int>(status)));
  }
}

// C = op(A) op(B), all k x k.
void gemm(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, std::int64_t k,
          const double* A, const double* B, double* C) {
  const double one = 1.0, zero = 0.0;
  const int n = static_cast<int>(k);
  check_cublas(cublasDgemm_v2(h, ta, tb, n, n, n, &one, A, n, B, n, &zero, C, n), __LINE__);
}

// The eigen-solver work area of one call: the workspace's when it is large
// enough, else its own.
struct EigenArea {
  double* work;
  int lwork;
  int* info;
};

void eigenDecompose(const Cones& cones, std::int64_t k, double* V, double* lambda,
                    const EigenArea& area) {
  const int n = static_cast<int>(k);
  checkSolver(
      cusolverDnDsyevd(cones.cusolver_handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER, n,
                       V, n, lambda, area.work, area.lwork, area.info),
      __LINE__);
}

// The k x k scratch matrices of one block.
struct BlockSlots {
  double *V, *lambda, *omega, *E, *C, *col;
};

// Column j of the Jacobian V (Omega o (V' E_j V)) V' into slots.col.
void jacobianColumn(cublasHandle_t h, std::int64_t k, std::int64_t j, const BlockSlots& s,
                    cudaStream_t stream) {
  launchFlat<build_E_k_matrix_kernel>(k * k, stream, s.E, j, k);
  gemm(h, CUBLAS_OP_T, CUBLAS_OP_N, k, s.V, s.E, s.C);
  gemm(h, CUBLAS_OP_N, CUBLAS_OP_N, k, s.C, s.V, s.E);
  hadamard(s.E, s.omega, k * k, 1, stream);
  gemm(h, CUBLAS_OP_N, CUBLAS_OP_N, k, s.V, s.E, s.C);
  gemm(h, CUBLAS_OP_N, CUBLAS_OP_T, k, s.C, s.V, s.E);
  launchFlat<diff_mat_to_svec_kernel>(k * (k + 1) / 2, stream, s.col, s.E, k);
}

bool hasBlockAbove1(const std::vector<std::int64_t>& orders) {
  return std::any_of(orders.begin(), orders.end(), [](std::int64_t k) { return k > 1; });
}

std::vector<std::int64_t> userSvecOffsets(const Cones& cones) {
  std::vector<std::int64_t> sizes;
  for (const std::int64_t k : cones.psd_cone_dims_user) sizes.push_back(k * (k + 1) / 2);
  const std::vector<std::int64_t> sums = prefixSums(sizes);
  std::vector<std::int64_t> offsets;
  for (const std::int64_t user : cones.psd_order) offsets.push_back(sums[user]);
  return offsets;
}

}  // namespace

void project_psd_cones(double* out, const double* in, std::int64_t psdOffset, const Cones& cones,
                       ConeDerivWorkspace& w, std::int64_t batch, std::int64_t stride,
                       cudaStream_t stream) {
  const std::int64_t count = cones.num_psd_cones;
  if (count < 1 || batch < 1) return;
  launchPerProblem<project_psd_1x1_kernel>(count, batch, stream, out, in, psdOffset, count,
                                           cones.d_psd_dims, cones.d_psd_slack_offsets, stride);
  if (!hasBlockAbove1(cones.psd_cone_dims)) return;
  cusolverDnSetStream(cones.cusolver_handle, stream);
  cublasSetStream_v2(cones.cublas_handle, stream);
  static const double kOne = 1.0;
  const std::vector<std::int64_t> offsets = userSvecOffsets(cones);
  const EigenArea area{w.syevd_work.get(), w.syevd_lwork, w.syevd_info.get()};
  std::int64_t dimAt = 0, sqAt = 0;
  for (std::int64_t c = 0; c < count; ++c) {
    const std::int64_t k = cones.psd_cone_dims[c];
    for (std::int64_t p = 0; p < batch; ++p) {
      double* V = w.psd_eigenvectors.data() + p * w.psd_eigenvectors.n + sqAt;
      double* lambda = w.psd_eigenvalues.data() + p * w.psd_eigenvalues.n + dimAt;
      const double* src = in + p * stride + psdOffset + offsets[c];
      if (k == 1) {
        check_cuda(cudaMemcpyAsync(lambda, src, sizeof(double), cudaMemcpyDeviceToDevice, stream),
                   __FILE__, __LINE__);
        check_cuda(cudaMemcpyAsync(V, &kOne, sizeof(double), cudaMemcpyHostToDevice, stream),
                   __FILE__, __LINE__);
        continue;
      }
      double* A = w.psd_scratch_a.data() + p * w.psd_scratch_a.n + sqAt;
      double* B = w.psd_scratch_b.data() + p * w.psd_scratch_b.n + sqAt;
      double* C = w.psd_scratch_c.data() + p * w.psd_scratch_c.n + sqAt;
      launchFlat<diff_svec_to_mat_kernel>(k * (k + 1) / 2, stream, V, src, k);
      eigenDecompose(cones, k, V, lambda, area);
      launchFlat<clamp_eigenvalues_kernel>(k, stream, A, lambda, k);
      launchFlat<scale_columns_kernel>(k * k, stream, B, V, A, k);
      gemm(cones.cublas_handle, CUBLAS_OP_N, CUBLAS_OP_T, k, B, V, C);
      launchFlat<diff_mat_to_svec_kernel>(k * (k + 1) / 2, stream,
                                          out + p * stride + psdOffset + offsets[c], C, k);
    }
    dimAt += k;
    sqAt += k * k;
  }
}

void psd_projection_jacobian(double* jacobian, const double* u, std::int64_t psdOffset,
                             const Cones& cones, ConeDerivWorkspace& w, std::int64_t batch,
                             std::int64_t stride, cudaStream_t stream) {
  const std::int64_t count = cones.num_psd_cones;
  if (count < 1 || batch < 1) return;
  launchPerProblem<psd_derivative_1x1_kernel>(
      count, batch, stream, jacobian, u, psdOffset, count, cones.d_psd_dims,
      cones.d_psd_slack_offsets, cones.d_psd_hess_offsets, cones.psd_hess_total, stride);
  if (!hasBlockAbove1(cones.psd_cone_dims)) return;
  cublasSetStream_v2(cones.cublas_handle, stream);
  std::int64_t dimAt = 0, sqAt = 0, svecAt = 0, packedAt = 0;
  for (std::int64_t c = 0; c < count; ++c) {
    const std::int64_t k = cones.psd_cone_dims[c], d = k * (k + 1) / 2;
    for (std::int64_t p = 0; k > 1 && p < batch; ++p) {
      const BlockSlots s{w.psd_eigenvectors.data() + p * w.psd_eigenvectors.n + sqAt,
                         w.psd_eigenvalues.data() + p * w.psd_eigenvalues.n + dimAt,
                         w.psd_scratch_a.data() + p * w.psd_scratch_a.n + sqAt,
                         w.psd_scratch_b.data() + p * w.psd_scratch_b.n + sqAt,
                         w.psd_scratch_c.data() + p * w.psd_scratch_c.n + sqAt,
                         w.psd_svec_column.data() + p * w.psd_svec_column.n + svecAt};
      double* Jp = jacobian + p * cones.psd_hess_total + packedAt;
      launchFlat<build_omega_kernel>(k * k, stream, s.omega, s.lambda, k);
      for (std::int64_t j = 0; j < d; ++j) {
        jacobianColumn(cones.cublas_handle, k, j, s, stream);
        launchFlat<scatter_jacobian_col_kernel>(j + 1, stream, Jp, s.col, j);
      }
    }
    dimAt += k;
    sqAt += k * k;
    svecAt += d;
    packedAt += d * (d + 1) / 2;
  }
}

void xcone_psd_projection_jacobian(double* jacobian, const double* x, const double* z_x,
                                   const Cones& cones, ConeDerivWorkspace& w,
                                   std::int64_t totalXIndices, std::int64_t jacobianStride,
                                   std::int64_t xStride, std::int64_t batch, cudaStream_t stream) {
  std::int64_t kmax = 0, dmax = 0;
  for (const SupportedXConeT& cone : cones.dir_cones) {
    if (cone.kind != XConeKind::PSD) continue;
    kmax = std::max(kmax, cone.psd_k);
    dmax = std::max(dmax, cone.numel());
  }
  if (kmax < 1) return;
  cusolverDnSetStream(cones.cusolver_handle, stream);
  cublasSetStream_v2(cones.cublas_handle, stream);
  int lwork = 0;
  const int order = static_cast<int>(kmax);
  checkSolver(
      cusolverDnDsyevd_bufferSize(cones.cusolver_handle, CUSOLVER_EIG_MODE_VECTOR,
                                  CUBLAS_FILL_MODE_LOWER, order, nullptr, order, nullptr, &lwork),
      __LINE__);
  auto zeroed = [](std::int64_t count, std::size_t size) {
    return DevicePtr<void>(device_alloc_zeroed(static_cast<std::size_t>(count) * size));
  };
  const bool ownWork = !w.syevd_work || w.syevd_lwork < lwork;
  DevicePtr<void> work = ownWork ? zeroed(std::max(lwork, 1), sizeof(double)) : nullptr;
  DevicePtr<void> info = w.syevd_info ? nullptr : zeroed(1, sizeof(int));
  const EigenArea area{ownWork ? static_cast<double*>(work.get()) : w.syevd_work.get(),
                       ownWork ? lwork : w.syevd_lwork,
                       info ? static_cast<int*>(info.get()) : w.syevd_info.get()};
  DevicePtr<void> scratch = zeroed(4 * kmax * kmax + kmax + 2 * dmax, sizeof(double));
  double* base = static_cast<double*>(scratch.get());
  const BlockSlots s{base,
                     base + kmax * kmax,
                     base + kmax * kmax + kmax,
                     base + 2 * kmax * kmax + kmax,
                     base + 3 * kmax * kmax + kmax,
                     base + 4 * kmax * kmax + kmax};
  double* u = s.col + dmax;
  std::vector<std::int64_t> hostIndices;
  hostIndices.reserve(static_cast<std::size_t>(totalXIndices));
  for (const SupportedXConeT& cone : cones.dir_cones) {
    hostIndices.insert(hostIndices.end(), cone.indices.begin(), cone.indices.end());
  }
  DevicePtr<void> indices = zeroed(totalXIndices, sizeof(std::int64_t));
  check_cuda(cudaMemcpyAsync(indices.get(), hostIndices.data(),
                             static_cast<std::size_t>(totalXIndices) * sizeof(std::int64_t),
                             cudaMemcpyHostToDevice, stream),
             __FILE__, __LINE__);
  const auto* d_indices = static_cast<const std::int64_t*>(indices.get());
  std::int64_t indexAt = 0, blockAt = 0;
  for (const SupportedXConeT& cone : cones.dir_cones) {
    const std::int64_t d = cone.numel();
    if (cone.kind == XConeKind::PSD) {
      const std::int64_t k = cone.psd_k;
      for (std::int64_t p = 0; p < batch; ++p) {
        launchFlat<gather_xcone_psd_u_kernel>(d, stream, u, x + p * xStride,
                                              z_x + p * totalXIndices, d_indices, indexAt, d);
        launchFlat<diff_svec_to_mat_kernel>(d, stream, s.V, u, k);
        eigenDecompose(cones, k, s.V, s.lambda, area);
        launchFlat<build_omega_kernel>(k * k, stream, s.omega, s.lambda, k);
        for (std::int64_t j = 0; j < d; ++j) {
          jacobianColumn(cones.cublas_handle, k, j, s, stream);
          launchFlat<scatter_jacobian_col_dense_kernel>(
              d, stream, jacobian + p * jacobianStride + blockAt, s.col, j, d);
        }
      }
      blockAt += d * d;
    }
    indexAt += d;
  }
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
}

}  // namespace zerbal
