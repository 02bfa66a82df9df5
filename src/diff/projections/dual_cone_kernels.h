// Dual-cone projections P(u) = u + P_K(-u) and their derivatives D = I - J
// for the zero, nonnegative, second-order, exponential and power slack cones,
// alone or fused with u = z - s over all of them, and the derivatives of the
// second-order, exponential and power direct-x cones. Every operation queues
// kernels on the stream (last argument), checks nothing and launches nothing
// for an empty family or batch. Slack-shaped vectors hold m rows per problem.
#pragma once

#include <cstdint>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "diff/cone_deriv_workspace.h"
#include "diff/projections/dual_cone_view.h"
#include "platform/cuda.h"

namespace zerbal {

// out = P(u) on the rows of one family.
void project_zero_cone_dual(double* out, const double* u, const DualConeView& v,
                            cudaStream_t stream);
void project_nonneg_cone_dual(double* out, const double* u, const DualConeView& v,
                              cudaStream_t stream);
void project_soc_cone_dual(double* out, const double* u, const DualConeView& v,
                           cudaStream_t stream);
void project_exp_cone_dual(double* out, const double* u, const DualConeView& v,
                           cudaStream_t stream);
void project_power_cone_dual(double* out, const double* u, const DualConeView& v,
                             cudaStream_t stream);

// Derivatives at u into the workspace arrays of d. Second-order cones of
// dimension 5 or more take the rank-two form, one block per cone.
void compute_nonneg_derivative(const double* u, const DualConeView& v, const ConeDerivView& d,
                               cudaStream_t stream);
void compute_soc_derivative(const double* u, const DualConeView& v, const ConeDerivView& d,
                            cudaStream_t stream);
void compute_exp_derivative(const double* u, const DualConeView& v, const ConeDerivView& d,
                            cudaStream_t stream);
void compute_power_derivative(const double* u, const DualConeView& v, const ConeDerivView& d,
                              cudaStream_t stream);

// u = z - s, P(u) and the derivatives on the zero, nonnegative, second-order,
// exponential and power rows; PSD and generalized power rows are untouched.
void fused_proj_deriv_all_cones(BatchedVector& uOut, BatchedVector& projOut,
                                ConeDerivWorkspace& workspace, const BatchedVector& z,
                                const BatchedVector& s, const Cones& cones, cudaStream_t stream);
// The same without derivatives.
void fused_u_and_proj_all_cones(BatchedVector& uOut, BatchedVector& projOut, const BatchedVector& z,
                                const BatchedVector& s, const Cones& cones, cudaStream_t stream);

// The direct-x inputs: u of a cone is z_x - x[indices] over its entries.
struct DirectXInputs {
  const double* x;              // equilibrated x, n per problem
  const double* z_x;            // cached direct-x duals, nx per problem
  const std::int64_t* indices;  // all cones' indices concatenated
  const std::int64_t* starts;   // first position of each cone in indices
  std::int64_t n, nx;
};

// Rank-two derivatives of the second-order direct-x cones of more than 4
// indices: ordinal q is cone coneOfOrdinal[q] of sizeOfOrdinal[q] entries,
// written at entryOffsets[q].
void compute_xcone_soc_rank2(const RankTwoView& out, const DirectXInputs& in,
                             const std::int64_t* entryOffsets, const std::int64_t* coneOfOrdinal,
                             const std::int64_t* sizeOfOrdinal, std::int64_t batch,
                             cudaStream_t stream);

// 3 x 3 derivatives (row by row) of the exponential and power direct-x cones
// at b * stride + hOffsets[c] of their kind's buffer; other kinds are
// skipped. The power exponent of cone c is powerAlphas[powerAlphaIndex[c]].
struct AsymmetricXConeH {
  double *expH, *powH;
  std::int64_t expStride, powStride;
};
void compute_xcone_asymm_H(const AsymmetricXConeH& out, const DirectXInputs& in,
                           const std::int64_t* kinds, const std::int64_t* hOffsets,
                           const std::int64_t* powerAlphaIndex, const double* powerAlphas,
                           std::int64_t coneCount, std::int64_t batch, cudaStream_t stream);

}  // namespace zerbal
