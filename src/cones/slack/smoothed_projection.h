// The non-PSD part of Cones::smoothedProjection, and the test of whether a
// point lies on the central path that the smoothed projection follows.
#pragma once

#include "cones/slack/slack_view.h"
#include "platform/cuda.h"

namespace zerbal {

// One block per problem; out's entries of the non-symmetric cones are read
// first, as the starting guess of their Newton solves.
void smoothing_all_cones(const SlackView& v, double* out, const double* in, const double* mu,
                         cudaStream_t stream);

// offCentre[b] := 1 when some nonnegative, second-order or PSD pair (s, z)
// of problem b is off the central path at target[b] by more than tol
// (relative, beyond rounding: smoothing::withinCentral), else 0. The other
// kinds are not tested. One block per problem.
void mark_off_centre_pairs(const SlackView& v, const double* s, const double* z,
                           const double* target, double tol, std::int32_t* offCentre,
                           cudaStream_t stream);

}  // namespace zerbal
