// The backward cache filled from a compiled solver.
#include "diff/diff_state.h"
#include "ipm/compiled_solver.h"

namespace zerbal {

namespace {

SolutionSource sourceOf(const CompiledSolver& solver) {
  const std::int64_t t = solver.xConeTotal();
  return {solver.solution.x,
          solver.solution.z,
          solver.solution.s,
          t > 0 ? &solver.solution.saved_z_x : nullptr,
          t,
          solver.solution.saved_tau,
          solver.problem.equilibration,
          solver.problem.cones,
          solver.solution.status.get()};
}

}  // namespace

void DiffState::cacheSolution(const CompiledSolver& solver, cudaStream_t stream) {
  cacheSolution(sourceOf(solver), stream);
}

void DiffState::cacheNewSolve(const CompiledSolver& solver, cudaStream_t stream) {
  cacheNewSolve(sourceOf(solver), stream);
}

}  // namespace zerbal
