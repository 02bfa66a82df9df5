// The non-PSD part of Cones::smoothedProjection.
#pragma once

#include "cones/slack/slack_view.h"
#include "platform/cuda.h"

namespace zerbal {

// One block per problem; out's entries of the non-symmetric cones are read
// first, as the starting guess of their Newton solves.
void smoothing_all_cones(const SlackView& v, double* out, const double* in, const double* mu,
                         cudaStream_t stream);

}  // namespace zerbal
