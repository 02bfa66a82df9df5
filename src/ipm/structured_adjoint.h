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

// Queues the solve of state.adjoint_sol from state.adjoint_rhs (refined
// against the unshifted differentiation system, as the general solve is) and
// returns a device count of the problems whose structured solution must not
// be used (a failed pivot, a relative residual above 1e-6 or NaN), valid once
// the queued work has run; a count above 0 sends the batch to the general
// system. Returns null, queuing nothing, when there is no structured solver
// for the forward solver or it refuses the structure (a stage above the
// shared-memory bound, products reaching beyond neighbouring stages).
const std::int32_t* solve_structured_adjoint(CompiledSolver& solver, DiffState& state,
                                             ConeDerivWorkspace& workspace, cudaStream_t stream);

}  // namespace zerbal
