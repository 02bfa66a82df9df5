// Kernels of the Woodbury-structured adjoint solve: one block per problem
// (up to 256 threads striding over the problem's rows, variables or entries),
// all addressing through WoodburyDiffView. Singleton rows are eliminated
// column by column: the single-entry rows of one column form a
// diagonal-plus-rank-one block, with beta_e = 1 / delta of the row, and
// couple to their column's x and to the capacitance unknowns (dense rows and
// tau) through zeta_e = (a_e A_k(:, i), tau_y of the row).
#pragma once

#include <cstdint>

#include "diff/structured/diff_woodbury.h"
#include "platform/cuda.h"

namespace zerbal {

// The problem's values and where the structured solve finds them: P's
// diagonal, A_k and the singleton entries (positions in the P and A values,
// -1 where there is none).
struct WoodburyValueSlots {
  const double* P_values;
  std::int64_t nnzP;
  const double* A_values;
  std::int64_t nnzA;
  const std::int64_t* P_diag;
  const std::int64_t* A_k;
  const std::int64_t* singleton;
};
// P_diag (n), A_k (k x n) and singleton (num_singleton) of every problem,
// gathered from its values (0 where a slot is -1).
void diff_wb_gather_values(const WoodburyDiffView& v, const WoodburyValueSlots& slots,
                           double* P_diag, double* A_k, double* singleton, cudaStream_t stream);

// W, s_comp, s_cross and delta of every row.
void diff_wb_s_elim_diagonals(const WoodburyDiffView& v, cudaStream_t stream);
// The tau column without the dense rows' shares: tau_x = P_d q - A_s'(s_comp
// b), tau_y = A_s q - (1 - s_cross) b, tau_tau = q.q + sum s_comp b^2 + eps.
void diff_wb_tau_elim_diag(const WoodburyDiffView& v, cudaStream_t stream);
// F_ext (dense rows' x coupling, tau_x last), G, and D_x / D_x_inv, all after
// the elimination of the singleton rows; D_x is floored at 1e-3.
void diff_wb_build_F_ext_backward(const WoodburyDiffView& v, cudaStream_t stream);
// cap_base holds A_k A_k' in its leading k x k block; adds the row diagonals,
// the tau row and column, the empty rows' share of tau_tau and the singleton
// rows' elimination.
void diff_wb_build_B_corrections(const WoodburyDiffView& v, cudaStream_t stream);

// Slack elimination of a right-hand side r (adjoint layout): rhs_x (singleton
// share), rhs_y, rhs_tau, and the dense rows' W r_s into dense (k1 stride).
void diff_wb_s_elim_rhs(const WoodburyDiffView& v, const double* r, double* rhs_x, double* rhs_y,
                        double* rhs_tau, double* dense, cudaStream_t stream);
// The capacitance right-hand side z_rhs (k1) and the x right-hand side x_red
// after eliminating the empty and singleton rows.
void diff_wb_rhs_reduce(const WoodburyDiffView& v, const double* rhs_x, const double* rhs_y,
                        const double* rhs_tau, double* z_rhs, double* x_red, cudaStream_t stream);
// y of every row and tau from the capacitance solution z and x.
void diff_wb_back_substitute(const WoodburyDiffView& v, const double* rhs_y, const double* z,
                             const double* x, double* y, double* tau, cudaStream_t stream);
// s = W (r_s + A x + (1 + d) y - b tau); Akx holds A_k x (k1 stride).
void diff_wb_recover_y_s(const WoodburyDiffView& v, const double* r, const double* x,
                         const double* y, const double* tau, const double* Akx, double* s,
                         cudaStream_t stream);
// out[c] = weights[s(c)] src[s(c)] over the dense rows c < k (out k1 stride,
// src stride srcStride from offset, weights m per problem or null).
void diff_wb_gather_dense(const WoodburyDiffView& v, const double* src, std::int64_t srcStride,
                          std::int64_t offset, const double* weights, double* out,
                          cudaStream_t stream);
// dst[s(c)] += src[c] over the dense rows (dst m per problem, src k1).
void diff_wb_scatter_dense_add(const WoodburyDiffView& v, const double* src, double* dst,
                               cudaStream_t stream);
// M += I for the batch of k1 x k1 matrices.
void diff_wb_add_identity(const WoodburyDiffView& v, double* M, cudaStream_t stream);

// out = J v for v in split form; AtY = A_k' (v_y at the dense rows) (n),
// Akx = A_k v_x (k1 stride).
void diff_wb_J_matvec(const WoodburyDiffView& v, const double* x, const double* y, const double* s,
                      const double* tau, const double* AtY, const double* Akx, double* out,
                      cudaStream_t stream);
// out = J' in (adjoint layout); AtY = A_k' (in_y at the dense rows), Akx =
// A_k in_x.
void diff_wb_Jt_matvec(const WoodburyDiffView& v, const double* in, const double* AtY,
                       const double* Akx, double* out, cudaStream_t stream);

}  // namespace zerbal
