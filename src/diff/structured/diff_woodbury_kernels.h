// Kernels of the Woodbury-structured adjoint solve: one block per problem
// (up to 256 threads striding over the problem's rows, variables or entries),
// all addressing through WoodburyDiffView. Singleton rows are eliminated
// column by column: the single-entry rows of one column form a
// diagonal-plus-rank-one block Y = diag(1 / beta) + a a', with beta_e = 1 /
// delta of the row, and couple to their column's x and to the capacitance
// unknowns (dense rows and tau) through zeta_e = (a_e A_k(:, i), tau_y of the
// row). A coupling along a, such as a_e A_k(c, i), passes Y^-1 as a scalar
// per column ((sum beta a f) / Sa), so the dense rows see the singleton rows
// of a column through its A_k column alone. The kernels of a solve return at
// once for a problem whose active flag is 0.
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
// The tau column after the slack elimination: tau_x = P_d q - A'(s_comp b),
// tau_y = A q - (1 - s_cross) b, tau_tau = q.q + sum s_comp b^2 + eps.
void diff_wb_tau_elim_diag(const WoodburyDiffView& v, cudaStream_t stream);
// F_ext (dense rows' x coupling, tau_x last), G, D_x_inv (the inverse of x's
// diagonal floored at 1e-3), the per-column sums and A_scaled, all after the
// elimination of the singleton rows.
void diff_wb_build_F_ext_backward(const WoodburyDiffView& v, cudaStream_t stream);
// cap holds A_k A_scaled' in its leading k x k block and 0 elsewhere;
// adds the row diagonals and sets the tau row and column.
void diff_wb_build_B_corrections(const WoodburyDiffView& v, cudaStream_t stream);
// M += I for the batch of k1 x k1 matrices.
void diff_wb_add_identity(const WoodburyDiffView& v, double* M, cudaStream_t stream);

// The stages of M0^-1 r (r in the adjoint layout) around the two
// capacitance solves: cap_rhs, col_r, x_sol = D_x^-1 x_red and inner_t = G
// x_sol from r; then x_sol -= G_xinv' inner_t and cap_sol = cap_rhs - F_ext
// x_sol; then the back substitution into out, with the Sherman-Morrison step
// when gv.x is not null (gap holds g . gv) or gap := g . out otherwise.
void diff_wb_reduce_rhs(const WoodburyDiffView& v, const double* r, cudaStream_t stream);
void diff_wb_solve_x(const WoodburyDiffView& v, cudaStream_t stream);
void diff_wb_back_substitute(const WoodburyDiffView& v, const double* r, const WoodburySplit& out,
                             const WoodburySplit& gv, double* gap, cudaStream_t stream);

// out = J v for v in split form (adjoint layout).
void diff_wb_J_matvec(const WoodburyDiffView& v, const WoodburySplit& in, double* out,
                      cudaStream_t stream);
// out = J' in, or rhs - J' in when rhs is not null (adjoint layout).
void diff_wb_Jt_matvec(const WoodburyDiffView& v, const double* in, const double* rhs, double* out,
                       cudaStream_t stream);

}  // namespace zerbal
