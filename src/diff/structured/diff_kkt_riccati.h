// Block-tridiagonal back-end of the adjoint solve for problems with zero and
// nonnegative rows only, no direct-x cones, and P and A staged as the forward
// Riccati solver found them.
//
// The adjoint of the embedding is u = -J' lambda with (J J' + eps I) lambda =
// -g. Eliminating the diagonal slack block (1 + d^2 + eps per row, d the row's
// projection derivative, 1 on zero rows) leaves a system in (x, y, tau) whose
// (x, y) part is K + c c', c = (w_x, w_z), with
//   K_xx = P^2 + A' diag((d^2 + eps) / S) A + eps I
//   K_xy = P A' + A' diag((d^2 - d + eps) / S)
//   K_yy = A A' + diag(2 + eps - (1 + d)^2 / S),      S = 1 + d^2 + eps,
// ordered by stages so that K is block-tridiagonal whenever the products of
// the patterns stay between neighbouring stages. K is factored in shared
// memory per problem; c c' is applied by Sherman-Morrison and tau by
// bordering. Where the stages cannot hold K exactly (a product reaching two
// stages away), a stage exceeds the shared-memory bound or a pivot fails, the
// caller must solve on the general differentiation system instead.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/cones.h"
#include "core/device_memory.h"
#include "diff/adjoint_refinement.h"
#include "diff/structured/structured_adjoint_inputs.h"
#include "platform/cuda.h"

namespace zerbal {

struct BorderedView;

// One summand of an entry of K: kind says which product of P values, A values
// and row weights it is (see the assembly kernel).
struct RiccatiTerm {
  std::int32_t kind;
  std::int32_t first;
  std::int32_t second;
  std::int32_t row;
};

class DiffKKTRiccati {
 public:
  // Pattern arrays are host int64 CSR arrays (P with both triangles). blockSizes
  // and permutation are the detector's lists; a permutation whose length is
  // not n is replaced by the identity. Ends with a stream synchronisation.
  DiffKKTRiccati(std::int64_t n, std::int64_t m, std::int64_t batch,
                 const std::int64_t* PRowOffsets, const std::int64_t* PColIndices,
                 std::int64_t nnzP, const std::int64_t* ARowOffsets,
                 const std::int64_t* AColIndices, std::int64_t nnzA, const Cones& cones,
                 const std::vector<std::int32_t>& blockSizes,
                 const std::vector<std::int32_t>& permutation, cudaStream_t stream);
  DiffKKTRiccati(const DiffKKTRiccati&) = delete;
  DiffKKTRiccati& operator=(const DiffKKTRiccati&) = delete;

  // Whether the stages hold K exactly and the largest stage fits the device's
  // shared-memory kernels; when false, assembleAndFactorize refuses.
  bool usable() const;
  bool exact() const { return exact_; }

  // Borrows the problems' P and A values (nnzP and nnzA per problem, device)
  // that the assembly and the solves read until the next bind.
  void bindValues(const double* PValues, const double* AValues);
  // Assembles K from the bound values and the nonnegative rows' derivatives w
  // (num_nonneg per problem) and factors it, counting the problems that met a
  // pivot <= 0 into failedPivots(); false (nothing queued) when not usable.
  bool assembleAndFactorize(const double* w, cudaStream_t stream);
  // Device count of the problems whose last factorisation failed: their
  // solves are not to be used.
  const std::int32_t* failedPivots() const { return failed_.get(); }
  // In place solves with K, vectors of n + m per problem in stage order.
  void solve(double* x, cudaStream_t stream);
  void solve2(double* x1, double* x2, cudaStream_t stream);

  // out (n + 2m + 1 per problem, layout x, y, s, tau) := -J' lambda with
  // (J J' + eps I) lambda = -g. Needs a successful assembleAndFactorize with
  // the same nonneg_D.
  void solveAdjointBordered(const StructuredAdjointInputs& in, const double* g, double* out,
                            cudaStream_t stream);
  // The same refined against the unshifted system: out solves J out = g.
  // Queues the work without waiting for it.
  void solveAdjoint(const StructuredAdjointInputs& in, const double* g, double* out,
                    cudaStream_t stream);
  // r := g - J x, with J the unshifted Jacobian (the J' of the comment above).
  void unshiftedResidual(const StructuredAdjointInputs& in, const double* g, const double* x,
                         double* r, cudaStream_t stream) const;

  std::int64_t batch() const { return batch_; }
  std::int64_t n() const { return n_; }
  std::int64_t m() const { return m_; }

 private:
  void buildStages(const std::vector<std::int32_t>& blockSizes,
                   const std::vector<std::int32_t>& permutation);
  void buildTerms(const std::int64_t* PRowOffsets, const std::int64_t* PColIndices,
                  const std::int64_t* ARowOffsets, const std::int64_t* AColIndices);
  void uploadMaps(const std::int64_t* PRowOffsets, const std::int64_t* PColIndices,
                  const std::int64_t* ARowOffsets, const std::int64_t* AColIndices);
  BorderedView view(const StructuredAdjointInputs& in, const double* g, double* out) const;
  // The bordered solve; without formBorder it reuses the solved border
  // column and c of the previous call (same inputs), solving for r alone.
  void bordered(const StructuredAdjointInputs& in, const double* g, double* out, bool formBorder,
                cudaStream_t stream);

  std::int64_t n_, m_, size_, batch_, nnzP_, nnzA_, num_zero_, num_nonneg_;
  std::int64_t num_stages_ = 0;
  std::int32_t max_stage_size_ = 0;
  bool exact_ = true;
  double eps_ = 1e-8;

  // Host stage tables.
  std::vector<std::int32_t> stage_sizes_, stage_starts_, x_stage_, x_local_, row_stage_, row_local_;
  std::vector<std::int64_t> diag_offsets_, offdiag_offsets_;
  std::int64_t diag_len_ = 0, offdiag_len_ = 0;
  std::vector<std::int32_t> term_starts_;
  std::vector<RiccatiTerm> terms_;

  // Device tables.
  DevicePtr<std::int32_t> d_stage_sizes_, d_stage_starts_, d_x_pos_, d_row_pos_;
  DevicePtr<std::int64_t> d_diag_offsets_, d_offdiag_offsets_;
  DevicePtr<std::int32_t> d_term_starts_;
  DevicePtr<RiccatiTerm> d_terms_;
  DevicePtr<std::int64_t> d_P_row_offsets_, d_P_col_indices_, d_A_row_offsets_, d_A_col_indices_;
  DevicePtr<std::int32_t> d_At_col_starts_, d_At_rows_, d_At_positions_;

  // Per-problem device data.
  DevicePtr<double> diag_blocks_, offdiag_blocks_, factor_;
  const double* P_values_ = nullptr;
  const double* A_values_ = nullptr;
  DevicePtr<std::int32_t> info_, failed_;
  // Bordered solve, n + m per problem in stage order: r (then K^-1 r), the
  // border column w (then K^-1 w), c (then K^-1 c), the unsolved c and w;
  // tau and beta per problem; lambda (n + 2m + 1 per problem).
  DevicePtr<double> work0_, work1_, csolve_, cvec_, wcol_, scalars_, lambda_;
  std::unique_ptr<AdjointRefinement> refinement_;
};

}  // namespace zerbal
