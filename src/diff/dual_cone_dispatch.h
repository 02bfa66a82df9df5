// Projection of a slack-shaped vector onto all dual cones, and the
// derivative of that projection, kind by kind in slack order.
#pragma once

#include <cstdint>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "diff/cone_deriv_workspace.h"
#include "platform/cuda.h"

namespace zerbal {

// out = P(in) on every row (m rows per problem, taken from in).
// genpowScratch holds genpowScratchLength (the sum of dim1 + dim2 over the
// generalized power cones) doubles per problem. The PSD step builds a
// ConeDerivWorkspace of its own (its allocation errors propagate).
void project_dual_cones(const BatchedVector& in, BatchedVector& out, const Cones& cones,
                        cudaStream_t stream, double* genpowScratch,
                        std::int64_t genpowScratchLength);

// The derivatives at u of every kind but the zero cones into the workspace,
// the generalized power ones through its own scratch. The PSD Jacobian needs
// project_psd_cones to have run on u with the same workspace.
void compute_projection_jacobian(const BatchedVector& u, ConeDerivWorkspace& workspace,
                                 const Cones& cones, cudaStream_t stream);

}  // namespace zerbal
