#include <cmath>

#include "core/batch_grid.h"
#include "kkt/woodbury/woodbury_factor_kernels.h"

namespace zerbal {

namespace {

// Raises *slot to value; a value that is not greater (NaN included) changes
// nothing, so the final value is the maximum of the non-NaN values in any
// order of the updates.
__device__ __forceinline__ void atomicRaise(double* slot, double value) {
  auto* word = reinterpret_cast<unsigned long long*>(slot);
  unsigned long long seen = *word;
  while (value > __longlong_as_double(static_cast<long long>(seen))) {
    const unsigned long long assumed = seen;
    seen = atomicCAS(word, assumed, static_cast<unsigned long long>(__double_as_longlong(value)));
    if (seen == assumed) return;
  }
}

// Sum over the singletons of column j of coef^2 * weight[row], in column order.
__device__ __forceinline__ double singletonSquares(double start, std::int64_t j, std::int64_t b,
                                                   const double* weight, const double* coef,
                                                   const std::int64_t* rows,
                                                   const std::int64_t* col_ptr,
                                                   const std::int64_t* by_col, std::int64_t l,
                                                   std::int64_t s) {
  double d = start;
  for (std::int64_t k = col_ptr[j]; k < col_ptr[j + 1]; ++k) {
    const std::int64_t t = by_col[k];
    const double a = coef[t + b * s];
    d += a * a * weight[rows[t] + b * l];
  }
  return d;
}

}  // namespace

__global__ void woodbury_compute_H_nonneg_kernel(double* H, const double* w, std::int64_t total) {
  const std::int64_t i = elementIndex();
  if (i < total) H[i] = w[i] * w[i];
}

void woodbury_compute_H_nonneg(double* H, const double* w, std::int64_t total,
                               cudaStream_t stream) {
  launchFlat<woodbury_compute_H_nonneg_kernel>(total, stream, H, w, total);
}

__global__ void woodbury_gather_xcone_nonneg_hs_kernel(double* out, const double* Hx,
                                                       const std::int64_t* slots, std::int64_t L,
                                                       std::int64_t count, std::int64_t total) {
  const std::int64_t i = elementIndex();
  if (i >= total) return;
  const std::int64_t b = i / count;
  out[i] = Hx[slots[i - b * count] + b * L];
}

void woodbury_gather_xcone_nonneg_hs(double* out, const double* Hx, const std::int64_t* slots,
                                     std::int64_t L, std::int64_t count, std::int64_t total,
                                     cudaStream_t stream) {
  if (count < 1) return;
  launchFlat<woodbury_gather_xcone_nonneg_hs_kernel>(total, stream, out, Hx, slots, L, count,
                                                     total);
}

__global__ void woodbury_fill_constant_kernel(double* out, double value, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i < count) out[i] = value;
}

void woodbury_fill_constant(double* out, double value, std::int64_t count, cudaStream_t stream) {
  launchFlat<woodbury_fill_constant_kernel>(count, stream, out, value, count);
}

__global__ void woodbury_max_diag_sparse_kernel(double* out, const double* p, const double* H,
                                                const double* coef, const std::int64_t* rows,
                                                const std::int64_t* col_ptr,
                                                const std::int64_t* by_col, std::int64_t n,
                                                std::int64_t l, std::int64_t s,
                                                std::int64_t total) {
  const std::int64_t i = elementIndex();
  if (i >= total) return;
  const std::int64_t b = i / n;
  const double d = singletonSquares(p[i], i - b * n, b, H, coef, rows, col_ptr, by_col, l, s);
  atomicRaise(out + b, fabs(d));
}

void woodbury_max_diag_sparse(double* out, const double* p, const double* H, const double* coef,
                              const std::int64_t* rows, const std::int64_t* col_ptr,
                              const std::int64_t* by_col, std::int64_t n, std::int64_t l,
                              std::int64_t s, std::int64_t total, cudaStream_t stream) {
  launchFlat<woodbury_max_diag_sparse_kernel>(total, stream, out, p, H, coef, rows, col_ptr, by_col,
                                              n, l, s, total);
}

__global__ void woodbury_compute_eps_kernel(double* eps, double c, double r, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i < count) eps[i] = fma(eps[i], r, c);
}

void woodbury_compute_eps(double* eps, double c, double r, std::int64_t count,
                          cudaStream_t stream) {
  launchFlat<woodbury_compute_eps_kernel>(count, stream, eps, c, r, count);
}

__global__ void woodbury_h_tilde_inv_all_kernel(double* Hinv, const double* H, const double* eps,
                                                std::int64_t l, std::int64_t total) {
  const std::int64_t i = elementIndex();
  if (i < total) Hinv[i] = 1.0 / (H[i] + eps[i / l]);
}

void woodbury_h_tilde_inv_all(double* Hinv, const double* H, const double* eps, std::int64_t l,
                              std::int64_t total, cudaStream_t stream) {
  if (l < 1) return;
  launchFlat<woodbury_h_tilde_inv_all_kernel>(total, stream, Hinv, H, eps, l, total);
}

__global__ void woodbury_d_tilde_inv_sparse_kernel(
    double* Dinv, const double* p, const double* Hinv, const double* coef, const double* eps,
    const std::int64_t* rows, const std::int64_t* col_ptr, const std::int64_t* by_col,
    const double* Hx, const std::int64_t* var_to_xcone, std::int64_t x, std::int64_t n,
    std::int64_t l, std::int64_t s, std::int64_t total) {
  const std::int64_t i = elementIndex();
  if (i >= total) return;
  const std::int64_t b = i / n, j = i - b * n;
  double d = singletonSquares(p[i] + eps[b], j, b, Hinv, coef, rows, col_ptr, by_col, l, s);
  if (var_to_xcone != nullptr && var_to_xcone[j] >= 0) d += Hx[var_to_xcone[j] + b * x];
  Dinv[i] = 1.0 / d;
}

void woodbury_d_tilde_inv_sparse(double* Dinv, const double* p, const double* /*H*/,
                                 const double* Hinv, const double* coef, const double* eps,
                                 const std::int64_t* rows, const std::int64_t* col_ptr,
                                 const std::int64_t* by_col, const double* Hx,
                                 const std::int64_t* var_to_xcone, std::int64_t x, std::int64_t n,
                                 std::int64_t l, std::int64_t s, std::int64_t total,
                                 cudaStream_t stream) {
  launchFlat<woodbury_d_tilde_inv_sparse_kernel>(total, stream, Dinv, p, Hinv, coef, eps, rows,
                                                 col_ptr, by_col, Hx, var_to_xcone, x, n, l, s,
                                                 total);
}

__global__ void woodbury_scale_F_kernel(double* out, const double* F, const double* dinv,
                                        std::int64_t n, std::int64_t rows, bool shared,
                                        std::int64_t total) {
  const std::int64_t i = elementIndex();
  if (i >= total) return;
  const std::int64_t perProblem = n * rows;
  const std::int64_t b = i / perProblem, e = i - b * perProblem;
  out[i] = F[shared ? e : i] * dinv[b * n + e / rows];
}

void woodbury_scale_F(double* out, const double* F, const double* dinv, std::int64_t batch,
                      std::int64_t n, std::int64_t rows, bool shared, cudaStream_t stream) {
  const std::int64_t total = batch * n * rows;
  launchFlat<woodbury_scale_F_kernel>(total, stream, out, F, dinv, n, rows, shared, total);
}

__global__ void woodbury_add_eps_diagonal_kernel(double* C, const double* eps, std::int64_t k,
                                                 std::int64_t total) {
  const std::int64_t i = elementIndex();
  if (i >= total) return;
  const std::int64_t b = i / k;
  C[i * k + (i - b * k)] += eps[b];
}

void woodbury_add_eps_diagonal(double* C, const double* eps, std::int64_t k, std::int64_t total,
                               cudaStream_t stream) {
  launchFlat<woodbury_add_eps_diagonal_kernel>(total, stream, C, eps, k, total);
}

namespace {

// E of the capacitance row r of problem b: eps, plus h on a dense row.
__device__ __forceinline__ double rowRegularisation(std::int64_t b, std::int64_t r,
                                                    const double* eps, const double* H,
                                                    const std::int64_t* dense_rows,
                                                    std::int64_t num_zero, std::int64_t l) {
  return r < num_zero ? eps[b] : eps[b] + H[dense_rows[r - num_zero] + b * l];
}

}  // namespace

__global__ void woodbury_set_C_all_inv_diagonal_kernel(double* C, const double* eps,
                                                       const double* H,
                                                       const std::int64_t* dense_rows,
                                                       std::int64_t num_zero, std::int64_t k,
                                                       std::int64_t l, std::int64_t total) {
  const std::int64_t i = elementIndex();
  if (i >= total) return;
  const std::int64_t b = i / k, r = i - b * k;
  C[i * k + r] += rowRegularisation(b, r, eps, H, dense_rows, num_zero, l);
}

void woodbury_set_C_all_inv_diagonal(double* C, const double* eps, const double* H,
                                     const std::int64_t* dense_rows, std::int64_t num_zero,
                                     std::int64_t /*num_dense*/, std::int64_t k, std::int64_t l,
                                     std::int64_t total, cudaStream_t stream) {
  launchFlat<woodbury_set_C_all_inv_diagonal_kernel>(total, stream, C, eps, H, dense_rows, num_zero,
                                                     k, l, total);
}

__global__ void woodbury_compute_C_diag_kernel(double* C_diag, const double* eps, std::int64_t k,
                                               std::int64_t total) {
  const std::int64_t i = elementIndex();
  if (i < total) C_diag[i] = 1.0 / eps[i / k];
}

void woodbury_compute_C_diag(double* C_diag, const double* eps, std::int64_t k, std::int64_t total,
                             cudaStream_t stream) {
  launchFlat<woodbury_compute_C_diag_kernel>(total, stream, C_diag, eps, k, total);
}

__global__ void woodbury_compute_C_all_kernel(double* C_diag, const double* eps, const double* H,
                                              const std::int64_t* dense_rows, std::int64_t num_zero,
                                              std::int64_t k, std::int64_t l, std::int64_t total) {
  const std::int64_t i = elementIndex();
  if (i >= total) return;
  const std::int64_t b = i / k;
  C_diag[i] = 1.0 / rowRegularisation(b, i - b * k, eps, H, dense_rows, num_zero, l);
}

void woodbury_compute_C_all(double* C_diag, const double* eps, const double* H,
                            const std::int64_t* dense_rows, std::int64_t num_zero,
                            std::int64_t /*num_dense*/, std::int64_t k, std::int64_t l,
                            std::int64_t total, cudaStream_t stream) {
  launchFlat<woodbury_compute_C_all_kernel>(total, stream, C_diag, eps, H, dense_rows, num_zero, k,
                                            l, total);
}

}  // namespace zerbal
