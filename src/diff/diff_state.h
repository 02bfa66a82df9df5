// The backward cache of one solver: the solution of the last solve with the
// scaling it was computed under, the adjoint vectors of the embedding, the
// refined iterate of the smoothed path and the gradients. Also the
// per-batch-size equilibrated iterate (DiffWorkspace) and the owner deleters
// the solver releases its differentiation objects with.
#pragma once

#include <cstdint>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/equilibration.h"
#include "platform/cuda.h"

namespace zerbal {

class CompiledSolver;

// What a finished solve hands to the cache: final x, z, s in the user frame,
// the direct-x duals of the same point (equilibrated frame, null without
// direct-x cones) with their count, the final tau per problem, the scaling
// and cones, and the final status per problem (device, null when there is
// none).
struct SolutionSource {
  const BatchedVector& x;
  const BatchedVector& z;
  const BatchedVector& s;
  const BatchedVector* z_x;
  std::int64_t total_xn;
  const BatchedVector& tau;
  const Equilibration& equilibration;
  const Cones& cones;
  const std::int32_t* status = nullptr;
};

class DiffState {
 public:
  // Throws the BatchedVector errors (an adjoint length n + 2m + total_xn + 1
  // past 2^31 - 1 rows is an invalid dimension).
  DiffState(std::int64_t n, std::int64_t m, std::int64_t batch, std::int64_t nnzP,
            std::int64_t nnzA, cudaStream_t stream, std::int64_t total_xn);
  DiffState(const DiffState&) = delete;
  DiffState& operator=(const DiffState&) = delete;

  // Caches a solution again (the same solve): the refined iterate of the
  // smoothed path stays valid.
  void cacheSolution(const SolutionSource& source, cudaStream_t stream);
  // Caches the result of a new solve: an earlier refined iterate belongs to
  // another solution and is dropped.
  void cacheNewSolve(const SolutionSource& source, cudaStream_t stream);
  // The same from the solver's final solution, the direct-x duals saved with
  // it (the iterate's may since have moved: the smoothing refinement works
  // on the iterate) and the tau it reports.
  void cacheSolution(const CompiledSolver& solver, cudaStream_t stream);
  void cacheNewSolve(const CompiledSolver& solver, cudaStream_t stream);
  // An installed solution comes with no status: every problem counts as
  // having a solution to differentiate.
  void forgetStatuses(cudaStream_t stream);
  // Resizes z_x and the adjoint vectors (zero-filled) for t direct-x
  // indices; nothing when t is the current count. A failed allocation leaves
  // the state as it was.
  void resizeDirectX(std::int64_t t);

  // The backward pass at the cached point: gradients of the loss with
  // respect to the values of P, q, A and b (user frame) into dP_values, dq,
  // dA_values and db, queued on the stream. dx (n), dz and ds (m) and dz_x
  // (total_xn, or null) are upstream gradients in the user frame.
  void backward(const BatchedVector& dx, const BatchedVector& dz, const BatchedVector& ds,
                CompiledSolver& solver, cudaStream_t stream);
  void backwardWithDzX(const BatchedVector& dx, const BatchedVector& dz, const BatchedVector& ds,
                       const BatchedVector* dz_x, CompiledSolver& solver, cudaStream_t stream);
  void runBackward(const BatchedVector& dx, const BatchedVector& dz, const BatchedVector& ds,
                   const BatchedVector* dz_x, CompiledSolver& solver, cudaStream_t stream);

  std::int64_t n, m, batch;
  BatchedVector x, z, s, tau, u, proj_u;
  BatchedVector z_x;
  std::int64_t total_xn;
  // Per problem 1 when the cached point is a solution, NaN when its final
  // status says it holds an infeasibility certificate ((Almost)Primal- or
  // (Almost)DualInfeasible): there is nothing to differentiate, and the
  // backward pass multiplies its gradients by it. 1 everywhere for a point
  // given without statuses.
  BatchedVector solution_mask;
  BatchedVector d, d_inv, e, e_inv, c;
  BatchedVector work_x, work_z, work_s;
  BatchedVector adjoint_rhs, adjoint_sol;
  BatchedVector hsde_coef_x, hsde_coef_z, hsde_coef_tau;
  BatchedVector smooth_x, smooth_z, smooth_s, smooth_mu;
  bool smoothing_refined = false;
  BatchedVector dP_values, dq, dA_values, db;
};

// The equilibrated iterate of a backward pass, for one batch size.
struct DiffWorkspace {
  DiffWorkspace(std::int64_t n, std::int64_t m, std::int64_t batch, cudaStream_t stream);
  std::int64_t n, m, batch;
  BatchedVector x_bar, z_bar, s_bar, u, proj_u, Px, mu;
};

void delete_diff_state(DiffState* state) noexcept;

struct DiffStateDeleter {
  void operator()(DiffState* state) const noexcept { delete_diff_state(state); }
};

}  // namespace zerbal
