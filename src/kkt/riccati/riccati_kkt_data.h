// The KKT solver for problems with only zero and nonnegative slack rows, no
// direct-x cones and a block-tridiagonal coupling of the variables. It
// eliminates the constraint rows: with h_i = 1/eps on zero rows and 1/w_i^2
// on nonnegative ones it factors M + eps I, M = P + A' diag(h) A, blockwise in
// shared memory, and for a packed right-hand side [r_x; r_z] computes
//   (M + eps I) x = r_x + A' diag(h) r_z,   z = diag(h) (A x - r_z),
// the solution of the regularised system, which it then refines against the
// unregularised one ([[P, A'], [A, -diag(w^2)]], 0 on the zero rows). eps is
// 1e-8, or the static regularisation constant when the caller asks for
// static regularisation, raised to 1e-12 when it is smaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/device_memory.h"
#include "kkt/kkt_solver.h"
#include "kkt/riccati/riccati_layout.h"
#include "kkt/riccati/riccati_refinement.h"

namespace zerbal {

class RiccatiKKTData : public KKTSolver {
 public:
  // Refinement steps of every solve against the unregularised system, as
  // many as the cuDSS solver takes by default.
  static constexpr int kRefinementSteps = 2;

  // Host CSR patterns (64-bit offsets and columns) of P and A, and the block
  // sizes and permutation from detect_block_tridiagonal. The cones are not
  // read. Only P's upper triangle (row <= column) enters M, as in the cuDSS
  // system: a P given as its lower triangle counts with its diagonal alone,
  // whichever solver the factory picks. Throws RiccatiIndexLimit before touching the device when
  // the pattern exceeds the 32-bit index tables, and "CUDA error at ..." on a failed allocation or
  // upload. Returns after a synchronisation of stream.
  RiccatiKKTData(std::int64_t n, std::int64_t m, std::int64_t batch, const std::int64_t* Prowptr,
                 const std::int64_t* Pcol, std::int64_t nnzP, const std::int64_t* Arowptr,
                 const std::int64_t* Acol, std::int64_t nnzA, const Cones& cones,
                 const std::vector<std::int32_t>& blockSizes,
                 const std::vector<std::int32_t>& permutation, cudaStream_t stream);
  ~RiccatiKKTData() override = default;
  RiccatiKKTData(const RiccatiKKTData&) = delete;
  RiccatiKKTData& operator=(const RiccatiKKTData&) = delete;

  void populate(const CSR& P, const CSR& A, cudaStream_t stream) override;
  // h from the nonnegative scaling w of cones; mu is not used.
  void updateHBlocks(Cones& cones, const double* mu, cudaStream_t stream) override;
  bool update(Cones& cones, const BatchedVector& s, const BatchedVector& z, const BatchedVector& mu,
              int mode, double regConstant, double regProportional, bool staticReg,
              const BatchedVector& q, const BatchedVector& b, BatchedVector& aux,
              BatchedVector& rhsWork, BatchedVector& solWork, BatchedVector& xOut,
              BatchedVector& zOut, cudaStream_t stream) override;
  bool updateAndFactor(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                       const BatchedVector& mu, int mode, double regConstant,
                       double regProportional, bool staticReg, cudaStream_t stream) override;
  // Factors and keeps -q and b; the constant solution itself is produced by
  // the next solveWithConst, so xOut and zOut are not written here.
  bool updateFactorOnly(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                        const BatchedVector& mu, int mode, double regConstant,
                        double regProportional, bool staticReg, const BatchedVector& q,
                        const BatchedVector& b, BatchedVector& aux, BatchedVector& rhsWork,
                        BatchedVector& solWork, BatchedVector& xOut, BatchedVector& zOut,
                        cudaStream_t stream) override;
  // The solves are refined against the unregularised system.
  void solve(const double* rhs, double* sol, cudaStream_t stream) override;
  void solve2(const double* rhs, double* sol, cudaStream_t stream) override;
  // Also solves [-q; b] kept by the last successful updateFactorOnly (zeros
  // before any) into xConst (n per problem) and zConst (m per problem).
  void solveWithConst(const double* rhs, double* sol, double* xConst, double* zConst,
                      cudaStream_t stream) override;
  // False when the block bound or the batch refuses the factorisation, or when
  // any problem's pivot failed (one synchronisation reads the statuses back).
  bool factor(bool staticReg, cudaStream_t stream, double regConstant,
              double regProportional) override;
  std::size_t memoryUsage() const override;
  int solverType() const override { return 2; }
  void setCublasHandle(cublasHandle_t handle) override { cublas_ = handle; }

 private:
  void setEps(bool staticReg, double regConstant);
  // One pass through the factors, without refinement.
  void solveOnce(const double* rhs, double* sol, cudaStream_t stream);
  void solve2Once(const double* rhs, double* sol, cudaStream_t stream);
  // Refines copies (1 or 2) packed solutions of rhs in place.
  void refine(const double* rhs, double* sol, int copies, cudaStream_t stream);
  RiccatiResidualView residualView() const;
  bool assembleAndFactor(cudaStream_t stream);
  enum class FactorOutcome { Factored, PivotFailed, Refused };
  // Factors M + shift I for every problem and reads the statuses back.
  FactorOutcome factorWithShift(double shift, cudaStream_t stream);
  const std::int32_t* perm() const;
  // out := the reduced x scattered to variable order.
  void toVariableOrder(double* out, const double* reduced, cudaStream_t stream) const;

  RiccatiLayout layout_;
  std::int64_t batch_;
  double eps_ = 1e-8;
  cublasHandle_t cublas_ = nullptr;

  // Device arrays in the order of acquisition, so that they are released in
  // the reverse order.
  DevicePtr<std::int32_t> blockSizes_, blockStarts_;
  DevicePtr<std::int64_t> diagOffset_, offDiagOffset_;
  DevicePtr<std::int32_t> permutation_;
  DevicePtr<double> D_, E_, X_, h_;
  DevicePtr<std::int64_t> colPtr_;
  DevicePtr<std::int32_t> colRows_, colEntries_, rowOffsets_, colPositions_;
  DevicePtr<double> Avalues_, Pvalues_;
  DevicePtr<std::int32_t> entryPtr_, pIndex_;
  DevicePtr<ProductPair> pairs_;
  DevicePtr<std::int32_t> pairRows_;
  DevicePtr<double> xWork_, x2Work_, zWork_, z2Work_, negQ_, storedB_;
  DevicePtr<std::int32_t> status_;
  // P's upper triangle by row, for the residuals of the refinement.
  DevicePtr<std::int32_t> pRowPtr_, pCols_, pEntries_;
  // Residuals, corrections, and the right-hand sides and solutions of a
  // refined pair: 2 (n + m) per problem each.
  DevicePtr<double> refineRes_, refineCorr_, refineRhs_, refinePair_;
};

}  // namespace zerbal
