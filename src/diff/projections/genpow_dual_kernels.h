// Dual projection and derivative of the generalized power slack cones and
// the derivative of the generalized power direct-x cones, one thread per cone
// and one block per problem. Queued on the stream; nothing for an empty
// family or batch.
#pragma once

#include <cstdint>

#include "core/cones.h"
#include "diff/projections/dual_cone_kernels.h"
#include "diff/projections/dual_cone_view.h"
#include "platform/cuda.h"

namespace zerbal {

// out = P(u) on the generalized power rows; scratch receives v = -u at
// b * scratchStride + the cone's entry start.
void project_genpow_cone_dual(double* out, const double* u, const DualConeView& v, double* scratch,
                              std::int64_t scratchStride, cudaStream_t stream);

// D = diag(dd) + u1 w1' + u2 w2' + sigma u3 u3' at u, per-entry arrays with
// v.genpowTotal entries per problem, sigma one per cone; the scratch and work
// arrays of d are overwritten.
void compute_genpow_derivative_sparse(const double* u, const DualConeView& v,
                                      const GenpowDerivativeView& d, cudaStream_t stream);

// The direct-x generalized power cones of a set-up Cones, in dir_cones order.
struct XConeGenpowTables {
  const std::int64_t* kinds;    // per direct-x cone
  const std::int64_t* ordinal;  // per direct-x cone: its GenPower ordinal
  const std::int64_t *dim1s, *dim2s, *alphaOffsets, *entryOffsets;  // per ordinal
  const double* alphas;
  std::int64_t coneCount, genpowCount, totalEntries, totalDim1;
};

XConeGenpowTables makeXConeGenpowTables(const Cones& cones);

// The derivative of every GenPower direct-x cone at u = z_x - x[indices] in
// the expansion form of d (entries at b * totalEntries + entry offset, sigma
// at b * genpowCount + ordinal).
void compute_xcone_genpow_derivative(const GenpowDerivativeView& d, const DirectXInputs& in,
                                     const XConeGenpowTables& t, std::int64_t batch,
                                     cudaStream_t stream);

}  // namespace zerbal
