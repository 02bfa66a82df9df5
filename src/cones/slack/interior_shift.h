// Shift of a slack-shaped vector into the interior of the nonnegative,
// second-order, exponential and power cones (one block per problem).
#pragma once

#include "cones/slack/slack_view.h"
#include "platform/cuda.h"

namespace zerbal {

// Per problem: the smallest margin a (1e300 when none) and the sum S of the
// positive margins; with d = max(1, 0.1 S / degree) every cone moves by
// d - a when a < d. With primal set the zero-cone rows are cleared.
void fused_margins_and_shift(const SlackView& v, double* x, bool primal, double degree,
                             cudaStream_t stream);

}  // namespace zerbal
