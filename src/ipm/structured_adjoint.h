// The adjoint solve on the structure the forward KKT solver found: the
// Woodbury-structured solve behind the Woodbury solver, the block-tridiagonal
// one behind the Riccati solver (both only without direct-x cones). Either
// may decline, and the caller then solves on the general differentiation
// system.
#pragma once

#include "diff/cone_deriv_workspace.h"
#include "diff/diff_state.h"
#include "ipm/compiled_solver.h"
#include "platform/cuda.h"

namespace zerbal {

// Writes state.adjoint_sol from state.adjoint_rhs (refined against the
// unshifted differentiation system, as the general solve is) and returns true, or
// returns false (adjoint_sol then undefined) when there is no structured
// solver for the forward solver, the structured solver refuses (a stage
// above the shared-memory bound, products reaching beyond neighbouring
// stages, a failed pivot), or its refined result is not accurate (largest
// relative residual above 1e-6, or NaN).
bool solve_structured_adjoint(CompiledSolver& solver, DiffState& state,
                              ConeDerivWorkspace& workspace, cudaStream_t stream);

}  // namespace zerbal
