// Iterative refinement of the adjoint solves against the unregularised
// differentiation system. Every back-end factors its system with a small
// shift delta, so its solution solves a nearby system and carries a bias of
// about delta / sigma_min^2 relative, sigma_min being the smallest singular
// value of the embedding's Jacobian: far more than the solution's own error
// when the solve was tight. Refinement forms the residual of the unshifted
// system and corrects with the shifted factors; each step divides the bias
// by about sigma_min^2 / delta.
//
// Every step is applied: a step kept or dropped by the size of its residual
// would make the solution depend non-linearly on the right-hand side, and
// gradients must stay linear in the upstream gradients. A problem stops once
// its next correction, extrapolated from the last two, falls below 1e-12 of
// its solution (the residual cannot fall any further), or after kMaxSteps;
// on a (nearly) singular system the steps then only move the solution
// towards its unshifted limit by a bounded amount.
//
// The device decides the stop of every problem; the host never waits for
// it (RefinementProgress): it stops queuing steps once the device has
// reported that no problem goes on, and the steps it queues otherwise leave
// every stopped problem unchanged.
#pragma once

#include <cstdint>
#include <functional>

#include "core/device_memory.h"
#include "diff/refinement_progress.h"
#include "platform/cuda.h"

namespace zerbal {

// The entries of each problem's vector whose convergence decides the stop:
// the part of the solution the caller uses (count < 0: all of it). The other
// entries are refined alike; a singular system may leave them drifting in
// its null directions, which the used part does not see.
struct RefinementWindow {
  std::int64_t offset = 0;
  std::int64_t count = -1;
};

class AdjointRefinement {
 public:
  // r := b - A x for the unregularised A (len entries per problem).
  using Residual = std::function<void(const double* x, double* r, cudaStream_t stream)>;
  // dx := the regularised solve of r.
  using Correction = std::function<void(const double* r, double* dx, cudaStream_t stream)>;

  static constexpr int kMaxSteps = 4;

  AdjointRefinement(std::int64_t len, std::int64_t batch);
  AdjointRefinement(const AdjointRefinement&) = delete;
  AdjointRefinement& operator=(const AdjointRefinement&) = delete;

  // x (len per problem) holds the regularised solution on entry and the
  // refined one once the queued work has run. Returns the number of steps
  // queued (at most kMaxSteps); never synchronises.
  int refine(double* x, const Residual& residual, const Correction& correct, cudaStream_t stream,
             RefinementWindow window = {});

  // Per problem 1 while its refinement goes on, 0 once it has stopped: valid
  // on the device for the work that the residual and correction queue, which
  // may leave the stopped problems' outputs as they are.
  const std::int32_t* active() const { return active_.get(); }

  // Device bytes held.
  std::int64_t bytes() const { return 8 * (2 * len_ * batch_ + batch_) + 4 * (batch_ + 1); }

 private:
  std::int64_t len_, batch_;
  DevicePtr<double> res_, dx_, last_;
  DevicePtr<std::int32_t> active_;
  RefinementProgress progress_;
};

}  // namespace zerbal
