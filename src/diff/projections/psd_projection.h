// Projection of the PSD blocks of a slack-shaped vector onto the PSD cone by
// eigen-decomposition, P(U) = V max(Lambda, 0) V', and the Jacobian of that
// projection in svec coordinates, for the slack PSD cones (packed upper
// triangle by columns, processing order) and for the PSD direct-x cones
// (dense, row by row, dir_cones order). The host loops over cones and
// problems; every launch and library call goes to the stream, on the cone
// record's handles bound to it. Library failures throw std::runtime_error.
#pragma once

#include <cstdint>

#include "core/cones.h"
#include "diff/cone_deriv_workspace.h"
#include "platform/cuda.h"

namespace zerbal {

// Writes only the PSD entries of out (same stride as in); leaves the
// eigen-decomposition of every block in the workspace when some block has
// order above 1.
void project_psd_cones(double* out, const double* in, std::int64_t psdOffset, const Cones& cones,
                       ConeDerivWorkspace& workspace, std::int64_t batch, std::int64_t stride,
                       cudaStream_t stream);

// Needs project_psd_cones to have run on the same u, workspace and stream; u
// is read only for order-1 blocks.
void psd_projection_jacobian(double* jacobian, const double* u, std::int64_t psdOffset,
                             const Cones& cones, ConeDerivWorkspace& workspace, std::int64_t batch,
                             std::int64_t stride, cudaStream_t stream);

// u = z_x - x[indices] per PSD direct-x cone; the dense blocks are written at
// p * jacobianStride + the sum of d^2 over the PSD direct-x cones before.
// Returns after the stream has drained.
void xcone_psd_projection_jacobian(double* jacobian, const double* x, const double* z_x,
                                   const Cones& cones, ConeDerivWorkspace& workspace,
                                   std::int64_t totalXIndices, std::int64_t jacobianStride,
                                   std::int64_t xStride, std::int64_t batch, cudaStream_t stream);

}  // namespace zerbal
