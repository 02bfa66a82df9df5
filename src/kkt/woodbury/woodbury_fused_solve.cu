// The whole Woodbury solve of a single problem in one thread block: thread i
// owns variable i, threads j < k also own row j of A_k; every intermediate
// vector lives in shared memory and A_k is read from global memory in both
// orientations.
#include <stdexcept>
#include <string>

#include "core/cuda_check.h"
#include "kkt/woodbury/woodbury_solve_kernels.h"

namespace zerbal {

namespace {

constexpr std::size_t kDefaultSharedBytes = 48 * 1024;

// L L' w = w in place for the lower factor L (column-major, leading dimension k).
__device__ void choleskySolveInPlace(double* w, const double* L, std::int64_t k) {
  for (std::int64_t j = 0; j < k; ++j) {
    double v = w[j];
    for (std::int64_t p = 0; p < j; ++p) v -= L[j + p * k] * w[p];
    w[j] = v / L[j + j * k];
  }
  for (std::int64_t j = k - 1; j >= 0; --j) {
    double v = w[j];
    for (std::int64_t p = j + 1; p < k; ++p) v -= L[p + j * k] * w[p];
    w[j] = v / L[j + j * k];
  }
}

}  // namespace

__global__ void woodbury_fused_solve_kernel(
    double* sol, const double* rhs, const double* a_k, const double* d_tilde_inv,
    const double* h_tilde_inv, const double* c_diag, const double* chol, const double* coef,
    const std::int64_t* singleton_rows, const std::int64_t* singleton_cols,
    const std::int64_t* col_ptr, const std::int64_t* by_col, const std::int64_t* dense_rows,
    const std::int64_t* empty_rows, std::int64_t n, std::int64_t m, std::int64_t z, std::int64_t d,
    std::int64_t k, std::int64_t l, std::int64_t s, std::int64_t e, int nrhs) {
  ZERBAL_DYNAMIC_SHARED(double, smem);
  double* const shared = smem;
  const std::int64_t i = threadIdx.x;
  double* const T = shared + nrhs * (2 * k + l);
  double* const U = T + k;
  for (int c = 0; c < nrhs; ++c) {
    const double* in = rhs + c * (n + m);
    double* out = sol + c * (n + m);
    double* const RK = shared + c * k;
    double* const RN = shared + nrhs * k + c * l;
    double* const W = shared + nrhs * (k + l) + c * k;

    for (std::int64_t j = i; j < k; j += n) RK[j] = j < z ? in[n + j] : 0.0;
    for (std::int64_t j = i; j < l; j += n) RN[j] = in[n + z + j];
    __syncthreads();
    for (std::int64_t q = i; q < d; q += n) RK[z + q] = RN[dense_rows[q]];
    __syncthreads();
    // g = r~_x + A_k' E_k^-1 r_k, kept in a register.
    double g = in[i];
    for (std::int64_t t = col_ptr[i]; t < col_ptr[i + 1]; ++t) {
      const std::int64_t u = by_col[t], r = singleton_rows[u];
      g = fma(coef[u] * h_tilde_inv[r], RN[r], g);
    }
    if (i < k) T[i] = c_diag[i] * RK[i];
    __syncthreads();
    double acc = 0.0;
    for (std::int64_t j = 0; j < k; ++j) acc += a_k[j + i * k] * T[j];
    g += acc;
    __syncthreads();
    U[i] = g * d_tilde_inv[i];
    __syncthreads();
    if (i < k) {
      double row = 0.0;
      for (std::int64_t v = 0; v < n; ++v) row += a_k[i + v * k] * U[v];
      T[i] = row;
    }
    __syncthreads();
    if (i < k) W[i] = T[i];
    __syncthreads();
    if (i == 0) choleskySolveInPlace(W, chol, k);
    __syncthreads();
    double back = 0.0;
    for (std::int64_t j = 0; j < k; ++j) back += a_k[j + i * k] * W[j];
    const double x = (g - back) * d_tilde_inv[i];
    if (i < k) T[i] = W[i] - c_diag[i] * RK[i];
    __syncthreads();
    U[i] = x;
    __syncthreads();
    out[i] = x;
    if (i < z) out[n + i] = T[i];
    for (std::int64_t j = i; j < l; j += n) out[n + z + j] = 0.0;
    __syncthreads();
    for (std::int64_t t = i; t < s; t += n) {
      const std::int64_t r = singleton_rows[t];
      out[n + z + r] = h_tilde_inv[r] * (coef[t] * U[singleton_cols[t]] - RN[r]);
    }
    for (std::int64_t v = i; v < e; v += n) {
      const std::int64_t r = empty_rows[v];
      out[n + z + r] = -(h_tilde_inv[r] * RN[r]);
    }
    for (std::int64_t q = i; q < d; q += n) out[n + z + dense_rows[q]] = T[z + q];
    __syncthreads();
  }
}

std::size_t woodbury_fused_solve_bytes(std::int64_t n, std::int64_t k, std::int64_t l, int nrhs) {
  return static_cast<std::size_t>(nrhs * (2 * k + l) + k + n) * sizeof(double);
}

std::size_t woodbury_optin_shared_bytes() {
  int device = 0, bytes = 0;
  check_cuda(cudaGetDevice(&device), __FILE__, __LINE__);
  check_cuda(cudaDeviceGetAttribute(&bytes, cudaDevAttrMaxSharedMemoryPerBlockOptin, device),
             __FILE__, __LINE__);
  return static_cast<std::size_t>(bytes);
}

void woodbury_fused_solve(double* sol, const double* rhs, const double* a_k,
                          const double* d_tilde_inv, const double* h_tilde_inv,
                          const double* c_diag, const double* chol, const double* coef,
                          const std::int64_t* singleton_rows, const std::int64_t* singleton_cols,
                          const std::int64_t* col_ptr, const std::int64_t* by_col,
                          const std::int64_t* dense_rows, const std::int64_t* empty_rows,
                          std::int64_t n, std::int64_t m, std::int64_t z, std::int64_t d,
                          std::int64_t k, std::int64_t l, std::int64_t s, std::int64_t e, int nrhs,
                          cudaStream_t stream) {
  if (n < 1 || n > 1024) return;
  const std::size_t bytes = woodbury_fused_solve_bytes(n, k, l, nrhs);
  if (bytes > kDefaultSharedBytes) {
    // Beyond the opt-in maximum the launch could only fail, leaving sol
    // unwritten: callers take the general path instead.
    if (bytes > woodbury_optin_shared_bytes()) {
      throw std::runtime_error("woodbury_fused_solve: " + std::to_string(bytes) +
                               " bytes of shared memory exceed the device's limit");
    }
    check_cuda(cudaFuncSetAttribute(woodbury_fused_solve_kernel,
                                    cudaFuncAttributeMaxDynamicSharedMemorySize, int(bytes)),
               __FILE__, __LINE__);
  }
  launch<woodbury_fused_solve_kernel>(dim3(1), dim3(static_cast<unsigned>(n)), bytes, stream, sol,
                                      rhs, a_k, d_tilde_inv, h_tilde_inv, c_diag, chol, coef,
                                      singleton_rows, singleton_cols, col_ptr, by_col, dense_rows,
                                      empty_rows, n, m, z, d, k, l, s, e, nrhs);
}

}  // namespace zerbal
