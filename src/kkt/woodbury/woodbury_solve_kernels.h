// Kernels of the Woodbury solves and of the regularised KKT product. Packed
// vectors are [x (n); zero rows (z); nonnegative rows (l)] per row of the
// launch; "rows" counts packed vectors (B, or 2B for a pair), a column-problem
// b' of a two-column workspace is column b' / B of problem b' mod B. Every
// wrapper but the fused one runs a flat grid of 256-thread blocks over its
// element count, the last argument before the stream, and launches nothing
// when that count is below 1. The differentiation's adjoint solve calls
// woodbury_elementwise_mul, woodbury_dlam_empty and woodbury_scatter_dlam_dense.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// out[i] = d_inv[i] (g[i] - at_w[i]).
void woodbury_dx_recovery(double* out, const double* d_inv, const double* g, const double* at_w,
                          std::int64_t count, cudaStream_t stream);
// out[i] = a[i] b[i].
void woodbury_elementwise_mul(double* out, const double* a, const double* b, std::int64_t count,
                              cudaStream_t stream);
// out[i] = w[i] - c_diag[i] rhs_k[i] over B·k entries.
void woodbury_dy_recovery(double* out, const double* w, const double* c_diag, const double* rhs_k,
                          std::int64_t B, std::int64_t k, cudaStream_t stream);
// out[i] = a[i] - b[i]; out may be b.
void woodbury_refine_residual(double* out, const double* a, const double* b, std::int64_t count,
                              cudaStream_t stream);
// y[i] += x[i].
void woodbury_axpy(double* y, const double* x, std::int64_t count, cudaStream_t stream);

// Packed rows into x (n per row), y (z per row) and nn (l per row).
void woodbury_unpack_rhs(const double* in, double* x, double* y, double* nn, std::int64_t rows,
                         std::int64_t n, std::int64_t z, std::int64_t l, cudaStream_t stream);
// The same with y in k-long blocks: entries z..k-1 of each block are left
// for the dense gather.
void woodbury_unpack_rhs_kt(const double* in, double* x, double* y, double* nn, std::int64_t rows,
                            std::int64_t n, std::int64_t z, std::int64_t k, std::int64_t l,
                            cudaStream_t stream);
void woodbury_pack_sol(double* out, const double* x, const double* y, const double* nn,
                       std::int64_t rows, std::int64_t n, std::int64_t z, std::int64_t l,
                       cudaStream_t stream);
void woodbury_pack_sol_kt(double* out, const double* x, const double* y, const double* nn,
                          std::int64_t rows, std::int64_t n, std::int64_t z, std::int64_t k,
                          std::int64_t l, cudaStream_t stream);

// rhs_k[b·k + z + q] = rhs_nonneg[b·l + dense_rows[q]] over rows·(k - z).
void woodbury_gather_dense_rhs(double* rhs_k, const double* rhs_nonneg,
                               const std::int64_t* dense_rows, std::int64_t rows, std::int64_t z,
                               std::int64_t k, std::int64_t l, cudaStream_t stream);
// out[p·out_stride + rows[j]] = sol[p·sol_stride + offset + j] for every
// problem p < batch and j < count.
void woodbury_scatter_dlam_dense(double* out, const double* sol, std::int64_t batch,
                                 std::int64_t offset, std::int64_t sol_stride,
                                 std::int64_t out_stride, const std::int64_t* rows,
                                 std::int64_t count, cudaStream_t stream);

// out = rhs_x + per column the sum over its singletons of (coef h~inv) r.
void woodbury_rhs_adj_sparse(double* out, const double* rhs_x, const double* h_tilde_inv,
                             const double* rhs_nonneg, const double* coef,
                             const std::int64_t* singleton_rows, const std::int64_t* col_ptr,
                             const std::int64_t* by_col, std::int64_t B, std::int64_t n,
                             std::int64_t l, std::int64_t s, cudaStream_t stream);
// Singleton row r of column c: out = h~inv (coef dx_c - r).
void woodbury_dlam_sparse(double* out, const double* h_tilde_inv, const double* dx,
                          const double* rhs_nonneg, const double* coef,
                          const std::int64_t* singleton_cols, const std::int64_t* singleton_rows,
                          std::int64_t B, std::int64_t n, std::int64_t l, std::int64_t s,
                          cudaStream_t stream);
// out[e] = -(dz_inv[e] rhs[e]) at e = p·stride + rows[j], p < batch, j < count.
void woodbury_dlam_empty(double* out, const double* dz_inv, const double* rhs,
                         const std::int64_t* rows, std::int64_t batch, std::int64_t stride,
                         std::int64_t count, cudaStream_t stream);

// out = (p + eps + Hx) v on the x rows; var_to_xcone may be null.
void woodbury_kkt_matvec_x(double* out, const double* v, const double* p_diag, const double* eps,
                           const double* xcone_h, const std::int64_t* var_to_xcone, std::int64_t x,
                           std::int64_t B, std::int64_t n, cudaStream_t stream);
// out += the singleton rows' coef v at their columns (one column block).
void woodbury_kkt_As_T_dlam(double* out, const double* v_nonneg, const double* coef,
                            const std::int64_t* singleton_rows, const std::int64_t* col_ptr,
                            const std::int64_t* by_col, std::int64_t B, std::int64_t n,
                            std::int64_t l, std::int64_t s, cudaStream_t stream);
// Singleton rows: out = coef v_x[c] - (h + eps) v.
void woodbury_kkt_matvec_sparse_z(double* out, const double* v_x, const double* v_nonneg,
                                  const double* h, const double* eps, const double* coef,
                                  const std::int64_t* singleton_cols,
                                  const std::int64_t* singleton_rows, std::int64_t B,
                                  std::int64_t n, std::int64_t l, std::int64_t s,
                                  cudaStream_t stream);
// Empty rows: out = -((h + eps) v).
void woodbury_kkt_matvec_empty_z(double* out, const double* v_nonneg, const double* h,
                                 const double* eps, const std::int64_t* empty_rows, std::int64_t B,
                                 std::int64_t l, std::int64_t e, cudaStream_t stream);
// A_k rows: out -= (eps + h on dense rows) v_k over columns·k entries.
void woodbury_kkt_matvec_nu_sub(double* out, const double* v_k, const double* eps, const double* h,
                                const std::int64_t* dense_rows, std::int64_t B,
                                std::int64_t columns, std::int64_t z, std::int64_t d,
                                std::int64_t k, std::int64_t l, cudaStream_t stream);

// Dynamic shared memory of the single-block solve of nrhs right-hand sides.
std::size_t woodbury_fused_solve_bytes(std::int64_t n, std::int64_t k, std::int64_t l, int nrhs);

// The whole solve of one problem and nrhs right-hand sides in one block of n
// threads (rhs and sol may be the same). Nothing for n = 0 or n > 1024; the
// kernel's shared-memory limit is raised when the need exceeds the default,
// and a need beyond the device's opt-in maximum throws std::runtime_error.
void woodbury_fused_solve(double* sol, const double* rhs, const double* a_k,
                          const double* d_tilde_inv, const double* h_tilde_inv,
                          const double* c_diag, const double* chol, const double* coef,
                          const std::int64_t* singleton_rows, const std::int64_t* singleton_cols,
                          const std::int64_t* col_ptr, const std::int64_t* by_col,
                          const std::int64_t* dense_rows, const std::int64_t* empty_rows,
                          std::int64_t n, std::int64_t m, std::int64_t z, std::int64_t d,
                          std::int64_t k, std::int64_t l, std::int64_t s, std::int64_t e, int nrhs,
                          cudaStream_t stream);

// The opt-in shared memory per block of the current device, in bytes.
std::size_t woodbury_optin_shared_bytes();

}  // namespace zerbal
