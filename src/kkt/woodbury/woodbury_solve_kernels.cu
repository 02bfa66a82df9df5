#include "core/batch_grid.h"
#include "kkt/woodbury/woodbury_solve_kernels.h"

namespace zerbal {

// ---- element-wise ----------------------------------------------------------------

__global__ void woodbury_dx_recovery_kernel(double* out, const double* d_inv, const double* g,
                                            const double* at_w, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i < count) out[i] = d_inv[i] * (g[i] - at_w[i]);
}

void woodbury_dx_recovery(double* out, const double* d_inv, const double* g, const double* at_w,
                          std::int64_t count, cudaStream_t stream) {
  launchFlat<woodbury_dx_recovery_kernel>(count, stream, out, d_inv, g, at_w, count);
}

__global__ void woodbury_elementwise_mul_kernel(double* out, const double* a, const double* b,
                                                std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i < count) out[i] = a[i] * b[i];
}

void woodbury_elementwise_mul(double* out, const double* a, const double* b, std::int64_t count,
                              cudaStream_t stream) {
  launchFlat<woodbury_elementwise_mul_kernel>(count, stream, out, a, b, count);
}

__global__ void woodbury_dy_recovery_kernel(double* out, const double* w, const double* c_diag,
                                            const double* rhs_k, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i < count) out[i] = w[i] - c_diag[i] * rhs_k[i];
}

void woodbury_dy_recovery(double* out, const double* w, const double* c_diag, const double* rhs_k,
                          std::int64_t B, std::int64_t k, cudaStream_t stream) {
  launchFlat<woodbury_dy_recovery_kernel>(B * k, stream, out, w, c_diag, rhs_k, B * k);
}

__global__ void woodbury_refine_residual_kernel(double* out, const double* a, const double* b,
                                                std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i < count) out[i] = a[i] - b[i];
}

void woodbury_refine_residual(double* out, const double* a, const double* b, std::int64_t count,
                              cudaStream_t stream) {
  launchFlat<woodbury_refine_residual_kernel>(count, stream, out, a, b, count);
}

__global__ void woodbury_axpy_kernel(double* y, const double* x, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i < count) y[i] = y[i] + x[i];
}

void woodbury_axpy(double* y, const double* x, std::int64_t count, cudaStream_t stream) {
  launchFlat<woodbury_axpy_kernel>(count, stream, y, x, count);
}

// ---- packing ------------------------------------------------------------------------

namespace {

// Where entry p of a packed row b lives: x, the zero rows (yStride entries
// per row, the first z used) or the nonnegative rows.
template <class T>
__device__ __forceinline__ T* packedSlot(std::int64_t b, std::int64_t p, T* x, T* y, T* nn,
                                         std::int64_t n, std::int64_t z, std::int64_t yStride,
                                         std::int64_t l) {
  if (p < n) return x + b * n + p;
  if (p < n + z) return y + b * yStride + (p - n);
  return nn + b * l + (p - n - z);
}

}  // namespace

__global__ void woodbury_unpack_rhs_kernel(const double* in, double* x, double* y, double* nn,
                                           std::int64_t n, std::int64_t z, std::int64_t yStride,
                                           std::int64_t l, std::int64_t L, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count) return;
  const std::int64_t b = i / L;
  *packedSlot(b, i - b * L, x, y, nn, n, z, yStride, l) = in[i];
}

__global__ void woodbury_pack_sol_kernel(double* out, const double* x, const double* y,
                                         const double* nn, std::int64_t n, std::int64_t z,
                                         std::int64_t yStride, std::int64_t l, std::int64_t L,
                                         std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count) return;
  const std::int64_t b = i / L;
  out[i] = *packedSlot(b, i - b * L, x, y, nn, n, z, yStride, l);
}

void woodbury_unpack_rhs(const double* in, double* x, double* y, double* nn, std::int64_t rows,
                         std::int64_t n, std::int64_t z, std::int64_t l, cudaStream_t stream) {
  woodbury_unpack_rhs_kt(in, x, y, nn, rows, n, z, z, l, stream);
}

void woodbury_unpack_rhs_kt(const double* in, double* x, double* y, double* nn, std::int64_t rows,
                            std::int64_t n, std::int64_t z, std::int64_t k, std::int64_t l,
                            cudaStream_t stream) {
  const std::int64_t L = n + z + l;
  launchFlat<woodbury_unpack_rhs_kernel>(rows * L, stream, in, x, y, nn, n, z, k, l, L, rows * L);
}

void woodbury_pack_sol(double* out, const double* x, const double* y, const double* nn,
                       std::int64_t rows, std::int64_t n, std::int64_t z, std::int64_t l,
                       cudaStream_t stream) {
  woodbury_pack_sol_kt(out, x, y, nn, rows, n, z, z, l, stream);
}

void woodbury_pack_sol_kt(double* out, const double* x, const double* y, const double* nn,
                          std::int64_t rows, std::int64_t n, std::int64_t z, std::int64_t k,
                          std::int64_t l, cudaStream_t stream) {
  const std::int64_t L = n + z + l;
  launchFlat<woodbury_pack_sol_kernel>(rows * L, stream, out, x, y, nn, n, z, k, l, L, rows * L);
}

// ---- dense rows -------------------------------------------------------------------------

__global__ void woodbury_gather_dense_rhs_kernel(double* rhs_k, const double* rhs_nonneg,
                                                 const std::int64_t* dense_rows, std::int64_t z,
                                                 std::int64_t k, std::int64_t l, std::int64_t d,
                                                 std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count) return;
  const std::int64_t b = i / d, q = i - b * d;
  rhs_k[b * k + z + q] = rhs_nonneg[b * l + dense_rows[q]];
}

void woodbury_gather_dense_rhs(double* rhs_k, const double* rhs_nonneg,
                               const std::int64_t* dense_rows, std::int64_t rows, std::int64_t z,
                               std::int64_t k, std::int64_t l, cudaStream_t stream) {
  const std::int64_t d = k - z;
  launchFlat<woodbury_gather_dense_rhs_kernel>(rows * d, stream, rhs_k, rhs_nonneg, dense_rows, z,
                                               k, l, d, rows * d);
}

__global__ void woodbury_scatter_dlam_dense_kernel(double* out, const double* sol,
                                                   std::int64_t offset, std::int64_t sol_stride,
                                                   std::int64_t out_stride,
                                                   const std::int64_t* rows, std::int64_t count,
                                                   std::int64_t total) {
  const std::int64_t i = elementIndex();
  if (i >= total) return;
  const std::int64_t p = i / count, j = i - p * count;
  out[p * out_stride + rows[j]] = sol[p * sol_stride + offset + j];
}

void woodbury_scatter_dlam_dense(double* out, const double* sol, std::int64_t batch,
                                 std::int64_t offset, std::int64_t sol_stride,
                                 std::int64_t out_stride, const std::int64_t* rows,
                                 std::int64_t count, cudaStream_t stream) {
  if (count < 1) return;
  launchFlat<woodbury_scatter_dlam_dense_kernel>(
      batch * count, stream, out, sol, offset, sol_stride, out_stride, rows, count, batch * count);
}

// ---- singleton and empty rows ---------------------------------------------------------------

__global__ void woodbury_rhs_adj_sparse_kernel(double* out, const double* rhs_x,
                                               const double* h_tilde_inv, const double* rhs_nonneg,
                                               const double* coef,
                                               const std::int64_t* singleton_rows,
                                               const std::int64_t* col_ptr,
                                               const std::int64_t* by_col, std::int64_t n,
                                               std::int64_t l, std::int64_t s, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count) return;
  const std::int64_t b = i / n, j = i - b * n;
  double sum = rhs_x[i];
  for (std::int64_t t = col_ptr[j]; t < col_ptr[j + 1]; ++t) {
    const std::int64_t u = by_col[t], r = b * l + singleton_rows[u];
    sum = fma(coef[b * s + u] * h_tilde_inv[r], rhs_nonneg[r], sum);
  }
  out[i] = sum;
}

void woodbury_rhs_adj_sparse(double* out, const double* rhs_x, const double* h_tilde_inv,
                             const double* rhs_nonneg, const double* coef,
                             const std::int64_t* singleton_rows, const std::int64_t* col_ptr,
                             const std::int64_t* by_col, std::int64_t B, std::int64_t n,
                             std::int64_t l, std::int64_t s, cudaStream_t stream) {
  launchFlat<woodbury_rhs_adj_sparse_kernel>(B * n, stream, out, rhs_x, h_tilde_inv, rhs_nonneg,
                                             coef, singleton_rows, col_ptr, by_col, n, l, s, B * n);
}

__global__ void woodbury_dlam_sparse_kernel(double* out, const double* h_tilde_inv,
                                            const double* dx, const double* rhs_nonneg,
                                            const double* coef, const std::int64_t* singleton_cols,
                                            const std::int64_t* singleton_rows, std::int64_t n,
                                            std::int64_t l, std::int64_t s, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count) return;
  const std::int64_t b = i / s, u = i - b * s, r = b * l + singleton_rows[u];
  out[r] = h_tilde_inv[r] * (coef[i] * dx[b * n + singleton_cols[u]] - rhs_nonneg[r]);
}

void woodbury_dlam_sparse(double* out, const double* h_tilde_inv, const double* dx,
                          const double* rhs_nonneg, const double* coef,
                          const std::int64_t* singleton_cols, const std::int64_t* singleton_rows,
                          std::int64_t B, std::int64_t n, std::int64_t l, std::int64_t s,
                          cudaStream_t stream) {
  launchFlat<woodbury_dlam_sparse_kernel>(B * s, stream, out, h_tilde_inv, dx, rhs_nonneg, coef,
                                          singleton_cols, singleton_rows, n, l, s, B * s);
}

__global__ void woodbury_dlam_empty_kernel(double* out, const double* dz_inv, const double* rhs,
                                           const std::int64_t* rows, std::int64_t stride,
                                           std::int64_t count, std::int64_t total) {
  const std::int64_t i = elementIndex();
  if (i >= total) return;
  const std::int64_t p = i / count, e = p * stride + rows[i - p * count];
  out[e] = -(dz_inv[e] * rhs[e]);
}

void woodbury_dlam_empty(double* out, const double* dz_inv, const double* rhs,
                         const std::int64_t* rows, std::int64_t batch, std::int64_t stride,
                         std::int64_t count, cudaStream_t stream) {
  if (count < 1) return;
  launchFlat<woodbury_dlam_empty_kernel>(batch * count, stream, out, dz_inv, rhs, rows, stride,
                                         count, batch * count);
}

// ---- the regularised KKT product ----------------------------------------------------------------

__global__ void woodbury_kkt_matvec_x_kernel(double* out, const double* v, const double* p_diag,
                                             const double* eps, const double* xcone_h,
                                             const std::int64_t* var_to_xcone, std::int64_t x,
                                             std::int64_t B, std::int64_t n, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count) return;
  const std::int64_t column = i / n, j = i - column * n, b = column % B;
  double H = 0.0;
  if (var_to_xcone != nullptr && var_to_xcone[j] >= 0) H = xcone_h[b * x + var_to_xcone[j]];
  out[i] = (p_diag[b * n + j] + eps[b] + H) * v[i];
}

void woodbury_kkt_matvec_x(double* out, const double* v, const double* p_diag, const double* eps,
                           const double* xcone_h, const std::int64_t* var_to_xcone, std::int64_t x,
                           std::int64_t B, std::int64_t n, cudaStream_t stream) {
  launchFlat<woodbury_kkt_matvec_x_kernel>(B * n, stream, out, v, p_diag, eps, xcone_h,
                                           var_to_xcone, x, B, n, B * n);
}

__global__ void woodbury_kkt_As_T_dlam_kernel(double* out, const double* v_nonneg,
                                              const double* coef,
                                              const std::int64_t* singleton_rows,
                                              const std::int64_t* col_ptr,
                                              const std::int64_t* by_col, std::int64_t n,
                                              std::int64_t l, std::int64_t s, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count) return;
  const std::int64_t b = i / n, j = i - b * n;
  double sum = 0.0;
  for (std::int64_t t = col_ptr[j]; t < col_ptr[j + 1]; ++t) {
    const std::int64_t u = by_col[t];
    sum += coef[b * s + u] * v_nonneg[b * l + singleton_rows[u]];
  }
  out[i] += sum;
}

void woodbury_kkt_As_T_dlam(double* out, const double* v_nonneg, const double* coef,
                            const std::int64_t* singleton_rows, const std::int64_t* col_ptr,
                            const std::int64_t* by_col, std::int64_t B, std::int64_t n,
                            std::int64_t l, std::int64_t s, cudaStream_t stream) {
  launchFlat<woodbury_kkt_As_T_dlam_kernel>(B * n, stream, out, v_nonneg, coef, singleton_rows,
                                            col_ptr, by_col, n, l, s, B * n);
}

__global__ void woodbury_kkt_matvec_sparse_z_kernel(
    double* out, const double* v_x, const double* v_nonneg, const double* h, const double* eps,
    const double* coef, const std::int64_t* singleton_cols, const std::int64_t* singleton_rows,
    std::int64_t B, std::int64_t n, std::int64_t l, std::int64_t s, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count) return;
  const std::int64_t column = i / s, u = i - column * s, b = column % B;
  const std::int64_t r = singleton_rows[u];
  out[column * l + r] = coef[b * s + u] * v_x[column * n + singleton_cols[u]] -
                        (h[b * l + r] + eps[b]) * v_nonneg[column * l + r];
}

void woodbury_kkt_matvec_sparse_z(double* out, const double* v_x, const double* v_nonneg,
                                  const double* h, const double* eps, const double* coef,
                                  const std::int64_t* singleton_cols,
                                  const std::int64_t* singleton_rows, std::int64_t B,
                                  std::int64_t n, std::int64_t l, std::int64_t s,
                                  cudaStream_t stream) {
  launchFlat<woodbury_kkt_matvec_sparse_z_kernel>(B * s, stream, out, v_x, v_nonneg, h, eps, coef,
                                                  singleton_cols, singleton_rows, B, n, l, s,
                                                  B * s);
}

__global__ void woodbury_kkt_matvec_empty_z_kernel(double* out, const double* v_nonneg,
                                                   const double* h, const double* eps,
                                                   const std::int64_t* empty_rows, std::int64_t B,
                                                   std::int64_t l, std::int64_t e,
                                                   std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count) return;
  const std::int64_t column = i / e, b = column % B, r = empty_rows[i - column * e];
  out[column * l + r] = -((h[b * l + r] + eps[b]) * v_nonneg[column * l + r]);
}

void woodbury_kkt_matvec_empty_z(double* out, const double* v_nonneg, const double* h,
                                 const double* eps, const std::int64_t* empty_rows, std::int64_t B,
                                 std::int64_t l, std::int64_t e, cudaStream_t stream) {
  launchFlat<woodbury_kkt_matvec_empty_z_kernel>(B * e, stream, out, v_nonneg, h, eps, empty_rows,
                                                 B, l, e, B * e);
}

__global__ void woodbury_kkt_matvec_nu_sub_kernel(double* out, const double* v_k, const double* eps,
                                                  const double* h, const std::int64_t* dense_rows,
                                                  std::int64_t B, std::int64_t z, std::int64_t k,
                                                  std::int64_t l, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count) return;
  const std::int64_t column = i / k, j = i - column * k, b = column % B;
  out[i] -= (eps[b] + (j >= z ? h[b * l + dense_rows[j - z]] : 0.0)) * v_k[i];
}

void woodbury_kkt_matvec_nu_sub(double* out, const double* v_k, const double* eps, const double* h,
                                const std::int64_t* dense_rows, std::int64_t B,
                                std::int64_t columns, std::int64_t z, std::int64_t /*d*/,
                                std::int64_t k, std::int64_t l, cudaStream_t stream) {
  launchFlat<woodbury_kkt_matvec_nu_sub_kernel>(columns * k, stream, out, v_k, eps, h, dense_rows,
                                                B, z, k, l, columns * k);
}

}  // namespace zerbal
