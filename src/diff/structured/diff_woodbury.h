// Woodbury-structured adjoint solve for problems solved by the Woodbury KKT
// solver (diagonal P, zero and nonnegative rows, no direct-x cones).
//
// The adjoint solution is J x with (J' J + eps I) x = r, J mapping
// v = (v_x, v_y, v_s, v_tau) to
//   (P_d v_x + A' v_y + q v_tau,  A v_x + v_y - v_s - b v_tau,
//    v_y - D v_s,  w_x' v_x + w_z' v_y + w_tau v_tau).
// J' J = J0' J0 + g g' with g the tau row; M0 = J0' J0 + eps I is factored by
// block elimination (slack rows, then the y of empty and single-entry rows,
// then x through an inner Woodbury identity, leaving a capacitance matrix over
// the dense rows and tau) and g g' is applied by Sherman-Morrison. One
// application of the inverse is five launches: the reduced right-hand sides,
// the two capacitance solves with the x update between them, and the back
// substitution with the Sherman-Morrison step. The
// solution x of the normal equations is kept when their relative residual is
// accurate enough (the caller otherwise solves on the general
// differentiation system; a NaN residual never counts as accurate), and
// J x is refined against the unshifted adjoint equation J' out = r, stopping
// on the device; the kernels of a refinement step return at once for the
// problems it has stopped. Nothing here waits for the device.
//
// The eliminations are written so that they do not cancel: an active row's
// slack-eliminated diagonal is of order eps, and forms that subtract terms of
// order 1 / eps lose eight digits, which no refinement recovers quickly.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/cones.h"
#include "core/csr.h"
#include "core/device_memory.h"
#include "diff/adjoint_refinement.h"
#include "diff/structured/structured_adjoint_inputs.h"
#include "kkt/woodbury/woodbury_kkt_data.h"
#include "platform/cuda.h"

namespace zerbal {

// A vector of the adjoint layout split into its blocks x (n), y (m), s (m)
// and tau (1), each per problem.
struct WoodburySplit {
  double* x;
  double* y;
  double* s;
  double* tau;
};

// Device addresses and sizes the kernels share (bound per backward pass).
struct WoodburyDiffView {
  std::int64_t n, m, num_zero, num_nonneg, k, k1, num_singleton, jdim, batch;
  double eps;
  // P diagonal, A_k (k x n per problem) and the singleton values, taken from
  // the problem's values at every bind; from the forward solver (borrowed):
  // the singleton rows (nonnegative-relative), columns and column lists.
  const double* P_diag;
  const double* A_k;
  const double* singleton_values;
  const std::int64_t* singleton_rows;
  const std::int64_t* singleton_cols;
  const std::int64_t* singleton_col_ptr;
  const std::int64_t* singleton_by_col;
  const std::int64_t* dense_nonneg_rows;
  // Per row (m): its dense index or -1, its singleton entry or -1.
  const std::int32_t* row_dense;
  const std::int32_t* row_singleton;
  StructuredAdjointInputs in;
  // Per problem 0 where a refinement has stopped: the solve's kernels then
  // leave the problem as it is (null while no refinement runs).
  const std::int32_t* active;
  // Elimination data (m per problem unless noted).
  double* W;
  double* s_comp;
  double* s_cross;
  double* delta;  // y diagonal after the slack elimination, without A A'
  double* tau_x;  // n
  double* tau_y;
  double* tau_tau;  // 1
  double* D_x_inv;  // n: the inverse of x's diagonal after the eliminations
  // Per column (n), over its singleton rows, Sa = 1 + sum a^2 beta:
  // (sum beta a tau_y) / Sa and tau_y' Y^-1 tau_y (0 without singleton
  // rows).
  double* col_tau;
  double* col_tau_form;
  double* A_scaled;  // k x n: A_k(:, i) / Sa_i
  double* F_ext;     // k1 x n
  double* G;         // k1 x n
  double* G_xinv;    // k1 x n: G D_x^-1
  double* F_xinv;    // k1 x n: F_ext X^-1
  double* cap;       // k1 x k1: the capacitance matrix, factored in place
  // One application of M0^-1: the capacitance right-hand side (k1), the
  // singleton rows' share of the dense rows' right-hand side per column (n),
  // x during the inner Woodbury solve (n), the inner capacitance's
  // right-hand side (k1) and the capacitance solution (k1).
  double* cap_rhs;
  double* col_r;
  double* x_sol;
  double* inner_t;
  double* cap_sol;
};

class DiffWoodbury {
 public:
  DiffWoodbury(std::int64_t n, std::int64_t m, std::int64_t batch, const Cones& cones,
               cudaStream_t stream);
  DiffWoodbury(const DiffWoodbury&) = delete;
  DiffWoodbury& operator=(const DiffWoodbury&) = delete;

  // Borrows the forward solver's row classification and the backward pass's
  // vectors, and gathers the values of P's diagonal, A's dense rows and its
  // singleton entries from the problem's P and A (the first bind reads their
  // patterns, synchronising).
  void bind(const WoodburyKKTData& wb, const CSR& P, const CSR& A,
            const StructuredAdjointInputs& in, cudaStream_t stream);

  // out (jdim per problem) := J x for (J' J + eps I) x = rhs, refined until
  // J' out = rhs holds as well as it can. Queues the work without waiting for
  // it; relres() then holds every problem's relative residual
  // max|M x - rhs| / (1 + max|rhs|) of the normal equations, and rejected()
  // the number of problems whose residual is not accepted.
  void solve(const double* rhs, double* out, cudaStream_t stream);

  // Whether a relative residual is accurate enough to keep (never NaN).
  static bool accepted(double residual) { return residual <= kAcceptedResidual; }
  static constexpr double kAcceptedResidual = 1e-6;

  std::int64_t batch() const { return batch_; }
  const double* relres() const { return relres_.get(); }
  const std::int32_t* rejected() const { return rejected_.get(); }

  // Pieces of solve, public for tests: the factorisation of M0, and the split
  // vector (part) := M0^-1 rhs.
  void prepare(cudaStream_t stream);
  void applyM0Inverse(const double* rhs, cudaStream_t stream);
  const double* part(int block) const;

 private:
  // out := M0^-1 rhs and gap := g . out; with tauRow, out := M^-1 rhs by
  // Sherman-Morrison from gv = M0^-1 g and gap = g . gv.
  void applyInverse(const double* rhs, const WoodburySplit& out, bool tauRow, cudaStream_t stream);
  void allocateDense();
  void buildValueSlots(const WoodburyKKTData& wb, const CSR& P, const CSR& A);
  WoodburySplit partSplit() const;
  WoodburySplit gvSplit() const;

  // The shift of the normal equations J' J + eps I.
  static constexpr double kRegularisation = 1e-8;

  std::int64_t n_, m_, batch_, num_zero_, num_nonneg_, jdim_;
  std::int64_t k_ = -1, k1_ = 0;
  cublasHandle_t cublas_ = nullptr;
  WoodburyDiffView view_{};

  DevicePtr<std::int32_t> row_dense_, row_singleton_;
  DevicePtr<double> W_, s_comp_, s_cross_, delta_, tau_x_, tau_y_, tau_tau_, D_x_inv_;
  DevicePtr<double> col_tau_, col_tau_form_, col_r_, x_sol_;
  DevicePtr<double> A_scaled_, F_ext_, G_, G_xinv_, F_xinv_, inner_, cap_, cap_work_;
  DevicePtr<double> cap_rhs_, inner_t_, cap_sol_;
  DevicePtr<double> part_x_, part_y_, part_s_, part_tau_;
  DevicePtr<double> gv_x_, gv_y_, gv_s_, gv_tau_, g_vec_, gap_den_;
  DevicePtr<double> residual0_, relres_;
  DevicePtr<std::int32_t> rejected_;
  // Positions in the problem's P and A values of P's diagonal (n), of A_k
  // (k x n, column-major; -1 where A has no entry) and of the singleton
  // entries; the values gathered through them.
  DevicePtr<std::int64_t> P_diag_slot_, A_k_slot_, singleton_slot_;
  DevicePtr<double> P_diag_, A_k_, singleton_values_;
  std::unique_ptr<AdjointRefinement> refinement_;
};

}  // namespace zerbal
