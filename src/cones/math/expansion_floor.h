// The diagonal floor of a generalized power cone held in the KKT system by
// its expansion (diagonal plus rank-one columns).
//
// A dense block sums its rank-one terms entry by entry and so carries their
// rounding, about the machine epsilon times the terms' size, in every entry;
// that bounds its conditioning the way the double precision of the scaling
// itself does. The expanded form keeps the terms apart and, solved exactly,
// would resolve eigenvalues far below that bound, which the cones' own
// products (formed in double from the same scaling) cannot match: near the
// boundary the directions then leave the linearised equations. So the
// cone's rows get the floor a dense block would have: epsilon times the
// trace of the rank-one part, added to their diagonal with the rows' sign.
// Expanded second-order cones take no floor: it would be one more difference
// between the system and the cone's product, of order eps |H|, which is what
// their steps must not carry near the boundary; they take ds and dz_x from
// the linearised equations instead (cones/slack/linearised_step.h).
#pragma once

#include <cfloat>

#include "platform/cuda.h"

namespace zerbal {

__host__ __device__ inline double expansionFloor(double rankOneTrace) {
  return DBL_EPSILON * rankOneTrace;
}

}  // namespace zerbal
