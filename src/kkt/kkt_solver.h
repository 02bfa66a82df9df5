// The interface through which the interior-point solver and the
// differentiation pass drive whichever KKT solver the factory chose, and the
// record that tells where the direct-x blocks lie in the system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/csr.h"
#include "platform/cuda.h"

namespace zerbal {

// Where the direct-x blocks lie in the KKT values; every index counts values
// of one problem (problem b's value k at b * kktNnz + k). All zero for a
// solver without direct-x support.
struct KKTXconeView {
  double* kktValues = nullptr;
  // Saved values at the direct-x slots, one per slot per problem; null when
  // the system has no direct-x slots.
  double* xconeSnapshot = nullptr;
  // One KKT index per direct-x H entry, in direct-x cone order.
  const std::int64_t* xconeSlots = nullptr;
  // Large second-order direct-x cones: their rows in the second and first
  // expansion columns.
  const std::int64_t* xsocColB = nullptr;
  const std::int64_t* xsocColA = nullptr;
  // Diagonals of the direct-x expansion rows: two per large second-order
  // cone, then nine per large generalized power cone.
  const std::int64_t* xconeExpansionDiag = nullptr;
  // Large generalized power direct-x cones: first-part members in column 1,
  // second-part members in column 2, all members in column 3 and in the six
  // primal-dual columns 4 to 9.
  const std::int64_t* xgenpowColA = nullptr;
  const std::int64_t* xgenpowColB = nullptr;
  const std::int64_t* xgenpowColC = nullptr;
  const std::int64_t* xgenpowPdCols[6] = {};
  std::int64_t reserved = 0;
  std::int64_t kktNnz = 0;
};

static_assert(sizeof(KKTXconeView) == 17 * sizeof(std::int64_t),
              "the direct-x view is a record of 17 machine words");

// Right-hand sides and solutions are packed KKT vectors in batched layout:
// per problem the x part (n), the constraint part (m), then the expansion
// entries of the implementation.
class KKTSolver {
 public:
  virtual ~KKTSolver() = default;

  // Loads the current values of P and A and marks the system populated.
  virtual void populate(const CSR& P, const CSR& A, cudaStream_t stream) = 0;

  // Writes the current slack-cone scaling blocks into the system; mu is one
  // double per problem, or null.
  virtual void updateHBlocks(Cones& cones, const double* mu, cudaStream_t stream) = 0;

  // Scaling update, H blocks, factorisation and the solve of [-q; b] into
  // xOut and zOut; false when the scaling or the factorisation failed.
  virtual bool update(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                      const BatchedVector& mu, int mode, double regConstant, double regProportional,
                      bool staticReg, const BatchedVector& q, const BatchedVector& b,
                      BatchedVector& aux, BatchedVector& rhsWork, BatchedVector& solWork,
                      BatchedVector& xOut, BatchedVector& zOut, cudaStream_t stream) = 0;

  // update without any solve.
  virtual bool updateAndFactor(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                               const BatchedVector& mu, int mode, double regConstant,
                               double regProportional, bool staticReg, cudaStream_t stream) = 0;

  // H blocks, factorisation and the constant right-hand side, for a caller
  // that has already updated the cone scalings. After this and solveWithConst
  // (with xConst, zConst = xOut, zOut) both solutions are in place.
  virtual bool updateFactorOnly(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                                const BatchedVector& mu, int mode, double regConstant,
                                double regProportional, bool staticReg, const BatchedVector& q,
                                const BatchedVector& b, BatchedVector& aux, BatchedVector& rhsWork,
                                BatchedVector& solWork, BatchedVector& xOut, BatchedVector& zOut,
                                cudaStream_t stream) = 0;

  // K sol = rhs for every problem with the current factorisation.
  virtual void solve(const double* rhs, double* sol, cudaStream_t stream) = 0;

  // Two right-hand sides one full batched packed length apart.
  virtual void solve2(const double* rhs, double* sol, cudaStream_t stream) = 0;

  virtual bool factor(bool staticReg, cudaStream_t stream, double regConstant,
                      double regProportional) = 0;

  // Estimated device bytes held by the solver.
  virtual std::size_t memoryUsage() const = 0;

  // 1, 2 or 3 as in KKTSolverType.
  virtual int solverType() const = 0;

  // The constant solution was already produced by updateFactorOnly, so
  // xConst and zConst are left alone unless a solver defers that solve.
  virtual void solveWithConst(const double* rhs, double* sol, double* xConst, double* zConst,
                              cudaStream_t stream);

  // The solver borrows the handle; it does not own it.
  virtual void setCublasHandle(cublasHandle_t handle);

  // Saves the KKT values at the direct-x slots after populate.
  virtual void snapshotXconeSlots(const Cones& cones, cudaStream_t stream);

  // Rebuilds the direct-x slots as saved value plus current H.
  virtual void refreshXconeHs(const Cones& cones, cudaStream_t stream);

  virtual KKTXconeView xconeView() const;
};

}  // namespace zerbal
