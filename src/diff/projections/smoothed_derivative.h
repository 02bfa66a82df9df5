// Smoothed derivatives of the nonnegative and second-order slack cones on
// the central path, from the refined iterate's z and its mu, in the forms of
// the exact ones.
#pragma once

#include "core/batched_vector.h"
#include "core/cones.h"
#include "diff/cone_deriv_workspace.h"
#include "platform/cuda.h"

namespace zerbal {

// z is slack-shaped (m rows), mu one value per problem; s is not read (on the
// central path s_i z_i = mu). Throws std::runtime_error before any work when
// the cones include exponential, power or generalized power cones.
void compute_smoothed_derivative(const BatchedVector& z, const BatchedVector& s,
                                 const BatchedVector& mu, ConeDerivWorkspace& workspace,
                                 const Cones& cones, cudaStream_t stream);

}  // namespace zerbal
