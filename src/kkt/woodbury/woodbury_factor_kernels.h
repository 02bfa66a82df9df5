// Kernels of the Woodbury factorisation: the scaling diagonals, the
// regularisation, D~^-1, F = A_k diag(D~^-1) and the diagonal of the
// capacitance matrix. Every wrapper runs a flat grid of 256-thread blocks over
// its element count (nothing when that count is below 1); the sizes are
// those of WoodburyKKTData (B problems, n variables, l nonnegative rows, s
// singletons, k = zero + dense rows).
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// H[i] = w[i]^2 over B·l entries.
void woodbury_compute_H_nonneg(double* H, const double* w, std::int64_t total, cudaStream_t stream);

// out[b·count + j] = Hx[slots[j] + b·L] over B·count entries.
void woodbury_gather_xcone_nonneg_hs(double* out, const double* Hx, const std::int64_t* slots,
                                     std::int64_t L, std::int64_t count, std::int64_t total,
                                     cudaStream_t stream);

void woodbury_fill_constant(double* out, double value, std::int64_t count, cudaStream_t stream);

// out[b] = max(out[b], |p_j + sum over the singletons t of column j of
// coef_t^2 H_t|) over every variable j; out must start at 0. NaN terms are
// skipped, so the result does not depend on the order of the atomic updates.
void woodbury_max_diag_sparse(double* out, const double* p, const double* H, const double* coef,
                              const std::int64_t* rows, const std::int64_t* col_ptr,
                              const std::int64_t* by_col, std::int64_t n, std::int64_t l,
                              std::int64_t s, std::int64_t total, cudaStream_t stream);

// eps[i] = fma(eps[i], r, c) over count problems.
void woodbury_compute_eps(double* eps, double c, double r, std::int64_t count, cudaStream_t stream);

// Hinv[i] = 1 / (H[i] + eps[i / l]).
void woodbury_h_tilde_inv_all(double* Hinv, const double* H, const double* eps, std::int64_t l,
                              std::int64_t total, cudaStream_t stream);

// Dinv = 1 / (p + eps + sum over the column's singletons of coef^2 Hinv + the
// direct-x entry's Hx when var_to_xcone is given and names one). H is not read.
void woodbury_d_tilde_inv_sparse(double* Dinv, const double* p, const double* H, const double* Hinv,
                                 const double* coef, const double* eps, const std::int64_t* rows,
                                 const std::int64_t* col_ptr, const std::int64_t* by_col,
                                 const double* Hx, const std::int64_t* var_to_xcone, std::int64_t x,
                                 std::int64_t n, std::int64_t l, std::int64_t s, std::int64_t total,
                                 cudaStream_t stream);

// out_p = F_p diag(dinv_p) for the batch of rows x n column-major matrices
// (F_p the single copy F when shared).
void woodbury_scale_F(double* out, const double* F, const double* dinv, std::int64_t batch,
                      std::int64_t n, std::int64_t rows, bool shared, cudaStream_t stream);

// C_b[r, r] += eps[b] over B·k entries.
void woodbury_add_eps_diagonal(double* C, const double* eps, std::int64_t k, std::int64_t total,
                               cudaStream_t stream);

// C_b[r, r] += eps[b], plus h of the dense row on rows r >= num_zero.
void woodbury_set_C_all_inv_diagonal(double* C, const double* eps, const double* H,
                                     const std::int64_t* dense_rows, std::int64_t num_zero,
                                     std::int64_t num_dense, std::int64_t k, std::int64_t l,
                                     std::int64_t total, cudaStream_t stream);

// C_diag[i] = 1 / eps[i / k].
void woodbury_compute_C_diag(double* C_diag, const double* eps, std::int64_t k, std::int64_t total,
                             cudaStream_t stream);

// C_diag = 1/eps on the zero rows, 1/(eps + h) on the dense rows.
void woodbury_compute_C_all(double* C_diag, const double* eps, const double* H,
                            const std::int64_t* dense_rows, std::int64_t num_zero,
                            std::int64_t num_dense, std::int64_t k, std::int64_t l,
                            std::int64_t total, cudaStream_t stream);

}  // namespace zerbal
