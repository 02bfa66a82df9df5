// The direct-x cone work of one interior-point iteration, kind by kind in
// the solver's fixed order: nonnegative and second-order cones whenever any
// direct-x cone exists (their kernels skip other kinds), the others only
// when cones of their kind exist. Every function does nothing without
// direct-x cones. Vectors are device addresses in batched layout: x parts of
// length n, z_x parts of the direct-x total, scalars one per problem.
#pragma once

#include <cstdint>

#include "core/cones.h"
#include "platform/cuda.h"

namespace zerbal {

// Every direct-x step bound starts no higher than 1 - 2^-26.
inline constexpr double kXconeStepCap = 0.9999999850988388;

// The scalings of every direct-x cone from x and z_x (mu for the
// non-symmetric kinds). gate selects primal-dual or dual scaling of the
// generalized power cones per problem; with mode not 0 and no gate their
// primal-dual terms are cleared instead of computed.
void updateXconeScalings(Cones& cones, const double* x, const double* z_x, const double* mu,
                         int mode, const std::int8_t* gate, std::int64_t n, cudaStream_t stream);

// rhs_zx := the affine complementarity terms at x, z_x.
void fillXconeAffineRhs(Cones& cones, double* rhs_zx, const double* x, const double* z_x,
                        std::int64_t n, cudaStream_t stream);

// rhs_zx += the corrector shifts from the affine direction (dx, dz_x),
// sigma * mu and the correction weight.
void addXconeCombinedShifts(Cones& cones, double* rhs_zx, const double* x, const double* dx,
                            const double* dz_x, const double* sigma_mu, const double* weight,
                            const double* mu, std::int64_t n, cudaStream_t stream);

// Folds the combined direct-x terms of rhs_zx into the x part workx.
void foldXconeCombinedTerms(Cones& cones, double* workx, const double* rhs_zx, const double* x,
                            std::int64_t n, cudaStream_t stream);

// dz_x of the affine direction from dx and the iterate's z_x.
void recoverXconeAffineDuals(Cones& cones, double* dz_x, const double* dx, const double* z_x,
                             std::int64_t n, cudaStream_t stream);

// dz_x of the combined direction from dx, rhs_zx and the iterate's x.
void recoverXconeCombinedDuals(Cones& cones, double* dz_x, const double* dx, const double* rhs_zx,
                               const double* x, std::int64_t n, cudaStream_t stream);

// Lowers the primal bound (x along dx) and the dual bound (z_x along dz_x)
// of every problem; the non-symmetric kinds backtrack from the bounds as
// they stand.
void lowerXconeStepBounds(Cones& cones, double* primalBound, double* dualBound, const double* x,
                          const double* z_x, const double* dx, const double* dz_x, double minStep,
                          double backtrack, std::int64_t n, cudaStream_t stream);

}  // namespace zerbal
