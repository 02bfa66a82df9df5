// Internal steps of the slack-cone scaling update (Cones::updateSlackScaling).
#pragma once

#include <cstdint>

#include "cones/slack/slack_view.h"
#include "platform/cuda.h"

namespace zerbal {

// Nonnegative rows, second-order cones with d <= 4, exponential and power
// cones and generalized power cones with d < 33: one block per problem of a
// size derived from count; mode 0 is primal-dual scaling.
void update_scaling_all_cones(const SlackView& v, const double* s, const double* z,
                              const double* mu, int mode, std::int64_t count, cudaStream_t stream);

// Second-order cones with d >= 5 (the last numLarge of the ascending order):
// one block of 256 threads per cone and problem.
void update_large_soc_scaling(const SlackView& v, const double* s, const double* z,
                              std::int64_t numLarge, cudaStream_t stream);

}  // namespace zerbal
