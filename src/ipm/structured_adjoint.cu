#include <memory>
#include <vector>

#include "core/cuda_check.h"
#include "core/device_arrays.h"
#include "core/settings.h"
#include "diff/structured/diff_kkt_riccati.h"
#include "diff/structured/diff_woodbury.h"
#include "diff/structured/structured_adjoint_inputs.h"
#include "ipm/structured_adjoint.h"
#include "kkt/block_tridiagonal.h"
#include "kkt/woodbury/woodbury_kkt_data.h"

namespace zerbal {

namespace {

const std::int32_t* solveWoodbury(CompiledSolver& solver, DiffState& state,
                                  const StructuredAdjointInputs& in, cudaStream_t stream) {
  ProblemData& p = solver.problem;
  const auto& wb = dynamic_cast<const WoodburyKKTData&>(*solver.kkt_solver);
  auto& owner = solver.diff_woodbury_owner;
  if (!owner || owner->batch() != p.batchSize) {
    owner = std::make_unique<DiffWoodbury>(p.n, p.m, p.batchSize, p.cones, stream);
  }
  // The values come from the problem, which holds what was loaded for the
  // backward pass, not from the forward solver's copies.
  owner->bind(wb, p.P, p.A, in, stream);
  owner->solve(state.adjoint_rhs.data(), state.adjoint_sol.data(), stream);
  return owner->rejected();
}

const std::int32_t* solveRiccati(CompiledSolver& solver, DiffState& state,
                                 const StructuredAdjointInputs& in, cudaStream_t stream) {
  ProblemData& p = solver.problem;
  auto& owner = solver.diff_riccati_owner;
  if (!owner || owner->batch() != p.batchSize) {
    owner.reset();
    check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
    const HostPattern P = p.P.downloadStructure(), A = p.A.downloadStructure();
    std::vector<std::int32_t> permutation;
    const std::vector<std::int32_t> blocks = detect_block_tridiagonal(
        p.n, p.m, P.offsets.data(), P.columns.data(), p.P.nnz, A.offsets.data(), A.columns.data(),
        p.A.nnz, p.cones, true, &permutation);
    if (blocks.empty()) return nullptr;
    owner = std::make_unique<DiffKKTRiccati>(
        p.n, p.m, p.batchSize, P.offsets.data(), P.columns.data(), p.P.nnz, A.offsets.data(),
        A.columns.data(), p.A.nnz, p.cones, blocks, permutation, stream);
  }
  if (!owner->usable()) return nullptr;
  owner->bindValues(p.P.values.get(), p.A.values.get());
  if (!owner->assembleAndFactorize(in.nonneg_D, stream)) return nullptr;
  owner->solveAdjoint(in, state.adjoint_rhs.data(), state.adjoint_sol.data(), stream);
  return owner->failedPivots();
}

}  // namespace

const std::int32_t* solve_structured_adjoint(CompiledSolver& solver, DiffState& state,
                                             ConeDerivWorkspace& workspace, cudaStream_t stream) {
  const ProblemData& p = solver.problem;
  if (!p.cones.dir_cones.empty()) return nullptr;
  const StructuredAdjointInputs in{p.q.data(),
                                   p.b.data(),
                                   state.hsde_coef_x.data(),
                                   state.hsde_coef_z.data(),
                                   state.hsde_coef_tau.data(),
                                   workspace.nonneg_D.data()};
  switch (static_cast<KKTSolverType>(solver.kkt_solver->solverType())) {
    case KKTSolverType::Woodbury:
      return solveWoodbury(solver, state, in, stream);
    case KKTSolverType::Riccati:
      return solveRiccati(solver, state, in, stream);
    default:
      return nullptr;
  }
}

}  // namespace zerbal
