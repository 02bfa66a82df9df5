// The pieces of the backward pass around the differentiation system: its
// construction for the solver's batch, the adjoint solve on it, the
// projection derivatives of the nonnegative and second-order direct-x cones,
// and the check that the adjoint solution is finite.
#pragma once

#include <cstdint>

#include "diff/cone_deriv_workspace.h"
#include "diff/diff_state.h"
#include "ipm/compiled_solver.h"
#include "platform/cuda.h"

namespace zerbal {

// Builds the DiffKKT of the solver's patterns for the batch and installs it,
// replacing the previous one only once the new one exists.
void ensure_diff_kkt(CompiledSolver& solver, cudaStream_t stream);

// Populates, factors and solves the solver's DiffKKT for the adjoint right-hand
// side of the state (rebuilding it first when it is missing or of another
// batch size).
void solve_with_diff_kkt(CompiledSolver& solver, DiffState& state, ConeDerivWorkspace& workspace,
                         cudaStream_t stream);

// Per problem b, the derivative blocks of its nonnegative and second-order
// (at most 4 indices) direct-x cones at u = z_x - x[indices]: nonnegative
// entries at b * nonnegTotal + hOffset, second-order L x L blocks row by row
// at b * socTotal + hOffset. Other kinds are skipped.
struct XConeHTables {
  const std::int64_t *kinds, *sizes, *indices, *starts, *hOffsets;
  std::int64_t numXCones, n, total_xn, nonnegTotal, socTotal;
};
__global__ void compute_xcone_H_kernel(double* nonnegH, double* socH, const double* x,
                                       const double* z_x, XConeHTables t, std::int64_t batch);

// The one wait of a backward pass. Reports rejected when the device count
// `rejected` of a structured solve (null: none) is above 0, so that the
// caller solves on the general system instead, and masked when some entry of
// mask (DiffState::solution_mask) is NaN: that problem holds no solution, and
// its gradients must be made NaN. Otherwise throws std::runtime_error naming
// the problems whose adjoint solution is not finite although their
// right-hand side is: a singular (or numerically singular) differentiation
// system at their solution; problems whose mask is NaN are not named.
// Synchronises the stream.
struct AdjointCheck {
  bool rejected = false;
  bool masked = false;
};
AdjointCheck check_adjoint_solution(const BatchedVector& rhs, const BatchedVector& sol,
                                    const BatchedVector& mask, const std::int32_t* rejected,
                                    cudaStream_t stream);

}  // namespace zerbal
