// The KKT solver for a diagonal P, zero and nonnegative rows and nonnegative
// direct-x cones. It never assembles K: nonnegative rows with one entry are
// eliminated into the x diagonal, empty rows decouple, and the zero rows with
// the remaining (dense) nonnegative rows form a k x n block A_k whose k x k
// capacitance matrix C = A_k D~^-1 A_k' + E is factored per problem, so that
// the x block is solved by the Woodbury identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/csr.h"
#include "core/device_memory.h"
#include "kkt/kkt_solver.h"
#include "platform/cuda.h"

namespace zerbal {

// Whether a problem may use WoodburyKKTData: no cones beyond zero and
// nonnegative rows (at least one zero row), only nonnegative direct-x cones, a
// diagonal P pattern, fewer zero-plus-dense rows than variables, and every
// variable covered by a P diagonal entry, a single-entry nonnegative row or a
// direct-x index. Reads the patterns only (nnzA is not read); a malformed
// pattern throws std::invalid_argument.
bool woodbury_structure_compatible(std::int64_t n, std::int64_t m, const std::int64_t* PRowOffsets,
                                   const std::int64_t* PColIndices, std::int64_t nnzP,
                                   const std::int64_t* ARowOffsets, const std::int64_t* AColIndices,
                                   std::int64_t nnzA, const Cones& cones);

class WoodburyKKTData final : public KKTSolver {
 public:
  // Classifies the nonnegative rows of A's pattern, uploads the index tables,
  // creates the library handles and allocates every workspace; ends with a
  // stream synchronisation. The P pattern is not read. A malformed A pattern
  // throws std::invalid_argument, out of memory std::bad_alloc, other
  // failures std::runtime_error.
  WoodburyKKTData(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                  const std::int64_t* PRowOffsets, const std::int64_t* PColIndices,
                  const std::int64_t* ARowOffsets, const std::int64_t* AColIndices,
                  const Cones& cones, cudaStream_t stream);
  ~WoodburyKKTData() override;
  WoodburyKKTData(const WoodburyKKTData&) = delete;
  WoodburyKKTData& operator=(const WoodburyKKTData&) = delete;

  // ---- KKTSolver ----
  void populate(const CSR& P, const CSR& A, cudaStream_t stream) override;
  void updateHBlocks(Cones& cones, const double* mu, cudaStream_t stream) override;
  bool update(Cones& cones, const BatchedVector& s, const BatchedVector& z, const BatchedVector& mu,
              int mode, double regConstant, double regProportional, bool staticReg,
              const BatchedVector& q, const BatchedVector& b, BatchedVector& aux,
              BatchedVector& rhsWork, BatchedVector& solWork, BatchedVector& xOut,
              BatchedVector& zOut, cudaStream_t stream) override;
  bool updateAndFactor(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                       const BatchedVector& mu, int mode, double regConstant,
                       double regProportional, bool staticReg, cudaStream_t stream) override;
  bool updateFactorOnly(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                        const BatchedVector& mu, int mode, double regConstant,
                        double regProportional, bool staticReg, const BatchedVector& q,
                        const BatchedVector& b, BatchedVector& aux, BatchedVector& rhsWork,
                        BatchedVector& solWork, BatchedVector& xOut, BatchedVector& zOut,
                        cudaStream_t stream) override;
  // One Woodbury solve and one refinement step; rhs and sol must differ.
  void solve(const double* rhs, double* sol, cudaStream_t stream) override;
  void solve2(const double* rhs, double* sol, cudaStream_t stream) override;
  // Without static regularisation eps is 1e-13; with it c + r * max_j |p_j +
  // sum over the singletons of column j of a^2 h|. False when some problem's
  // capacitance matrix is not positive definite (the whole batch fails).
  bool factor(bool staticReg, cudaStream_t stream, double regConstant,
              double regProportional) override;
  std::size_t memoryUsage() const override;
  int solverType() const override { return 3; }

  // ---- the unrefined solves and the regularised KKT product ----
  // rhs and sol may be the same buffer.
  void solveOnce(const double* rhs, double* sol, cudaStream_t stream);
  void solve2Once(const double* rhs, double* sol, cudaStream_t stream);
  void kktMatVec2(const double* in, double* out, cudaStream_t stream);

  // Whether solveOnce runs the single-block kernel for nrhs right-hand sides:
  // one problem, at most 256 variables, and its shared memory within what the
  // device grants the kernel.
  bool fusedPathFits(int nrhs) const;

  // ---- sizes ----
  std::int64_t n_ = 0;
  std::int64_t m_ = 0;
  std::int64_t num_zero_ = 0;
  std::int64_t num_nonneg_ = 0;
  std::int64_t batch_size_ = 0;
  std::int64_t num_dense_ = 0;
  std::int64_t k_total_ = 0;

  // ---- row classes (indices within the nonnegative block, ascending) ----
  std::vector<std::int64_t> dense_rows_;
  DevicePtr<std::int64_t> d_dense_rows_;
  std::int64_t num_singleton_ = 0;
  std::vector<std::int64_t> singleton_rows_;
  std::vector<std::int64_t> singleton_cols_;
  // The singletons of column j are singleton_by_col_[ptr_j .. ptr_(j+1)).
  std::vector<std::int64_t> singleton_col_ptr_;
  std::vector<std::int64_t> singleton_by_col_;
  DevicePtr<std::int64_t> d_singleton_rows_;
  DevicePtr<std::int64_t> d_singleton_cols_;
  DevicePtr<std::int64_t> d_singleton_by_col_;
  DevicePtr<std::int64_t> d_singleton_col_ptr_;
  std::int64_t num_empty_ = 0;
  std::vector<std::int64_t> empty_rows_;
  DevicePtr<std::int64_t> d_empty_rows_;

  // ---- values ----
  // k x n column-major (entry (r, j) at r + k * j): the zero rows, then the
  // dense rows; Ak_stride_ apart per problem (0 when every problem shares
  // the values). The store always holds B copies.
  DevicePtr<double> d_Ak_;
  DevicePtr<double> d_P_diag_;
  DevicePtr<double> d_singleton_coef_;
  bool A_shared_ = true;
  std::int64_t Ak_stride_ = 0;

  // ---- direct-x entries ----
  std::int64_t num_xcone_ = 0;
  std::vector<std::int64_t> xcone_vars_;
  std::vector<std::int64_t> xcone_slots_;
  DevicePtr<std::int64_t> d_xcone_vars_;
  DevicePtr<std::int64_t> d_xcone_slots_;
  DevicePtr<double> d_xcone_H_;
  // Per variable its direct-x entry, -1 when none (a later entry wins).
  DevicePtr<std::int64_t> d_var_to_xcone_;

  // ---- factorisation ----
  DevicePtr<double> d_H_;
  DevicePtr<double> d_D_tilde_inv_;
  DevicePtr<double> d_H_tilde_inv_;
  DevicePtr<double> d_F_;
  // Column-major k x k per problem; its lower triangle holds the Cholesky
  // factor after a factorisation.
  DevicePtr<double> d_C_;
  DevicePtr<double> d_eps_;
  DevicePtr<double> d_C_diag_;

  // ---- solve workspaces, two columns each ----
  DevicePtr<double> d_rhs_x_;
  DevicePtr<double> d_rhs_x_adj_;
  DevicePtr<double> d_dinv_rhs_;
  DevicePtr<double> d_At_lam_;
  DevicePtr<double> d_dx_;
  DevicePtr<double> d_rhs_k_;
  DevicePtr<double> d_work_k_;
  DevicePtr<double> d_cap_rhs_;
  DevicePtr<double> d_dlam_k_;
  DevicePtr<double> d_rhs_nonneg_;
  DevicePtr<double> d_dlam_nonneg_;

  // ---- batched dense factorisation ----
  DevicePtr<double*> d_C_ptrs_;
  DevicePtr<double*> d_cap_rhs_ptrs_;
  DevicePtr<double*> d_cap_rhs2_ptrs_;
  DevicePtr<int> d_potrf_info_;
  DevicePtr<double> d_potrf_work_;
  int potrf_lwork_ = 0;
  DevicePtr<double> d_refine_work_;

  cublasHandle_t cublas_ = nullptr;
  cusolverDnHandle_t cusolver_ = nullptr;
  bool owns_handles_ = false;
  bool populated_ = false;

 private:
  void classifyRows(const std::int64_t* ARowOffsets, const std::int64_t* AColIndices);
  void groupSingletonsByColumn();
  void collectXconeEntries(const Cones& cones);
  void uploadTables();
  void createHandles();
  void destroyHandles() noexcept;
  void allocateWorkspaces();
  void buildPointerArrays();
  void queryPotrfWorkspace(cudaStream_t stream);

  void loadPDiagonal(const CSR& P, cudaStream_t stream);
  void loadA(const CSR& A, cudaStream_t stream);

  void bindHandles(cudaStream_t stream);
  void computeEps(bool staticReg, double regConstant, double regProportional, cudaStream_t stream);
  void formCapacitance(cudaStream_t stream);
  bool choleskyAll(cudaStream_t stream);
  bool solveConstant(const BatchedVector& q, const BatchedVector& b, BatchedVector& aux,
                     BatchedVector& rhsWork, BatchedVector& solWork, BatchedVector& xOut,
                     BatchedVector& zOut, cudaStream_t stream);

  // nrhs packed vectors into their x, A_k-row and nonnegative parts (the
  // dense rows' entries gathered into the A_k part), and back.
  void unpackInto(const double* in, double* x, double* yk, double* nonneg, int nrhs,
                  cudaStream_t stream);
  void packFrom(double* out, const double* x, const double* yk, double* nonneg, int nrhs,
                cudaStream_t stream);
  void fusedSolve(const double* rhs, double* sol, int nrhs, cudaStream_t stream);
  void generalSolve(const double* rhs, double* sol, int nrhs, cudaStream_t stream);
  void matVec(const double* in, double* out, int nrhs, cudaStream_t stream);
  void refine(const double* rhs, double* sol, int nrhs, cudaStream_t stream);
  void capacitanceSolve(int nrhs);
  void recoverNonnegRows(int column, cudaStream_t stream);

  // op(A_k) times nrhs columns of per-problem vectors, on the stream the
  // handles were last bound to.
  void productAk(bool transposed, const double* in, double* out, double beta, int nrhs);
};

}  // namespace zerbal
