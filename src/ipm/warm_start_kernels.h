// Kernels of the warm start: the barrier parameter chosen from the quality of
// the user's point, and the push of the direct-x blocks inward along each
// cone's unit direction.
#pragma once

#include <cstdint>

#include "core/cones.h"
#include "platform/cuda.h"

namespace zerbal {

// The direct-x tables the interiorisation reads (user order of the cones).
struct XconeDirectionTables {
  const std::int64_t *kinds, *sizes, *offsets, *indices;
  const std::int64_t* powerIndex;
  const double* powerAlphas;
  const std::int64_t *genpowIndex, *genpowDim1s, *genpowAlphaOffsets;
  const double* genpowAlphas;
};

XconeDirectionTables xconeDirectionTables(const Cones& cones);

// The metrics of the warm point, one value per problem each.
struct WarmnessMetrics {
  const double *resPrimal, *resDual, *gapAbs, *gapRel;
};

struct WarmnessTolerances {
  double tolFeas, tolGapAbs, tolGapRel;
};

__global__ void compute_warmness_mu_kernel(double* mu, WarmnessMetrics metrics, std::int64_t batch);

// mu = max(res_primal, res_dual, min(gap_abs, gap_rel), 1e-6) per problem.
void compute_warmness_mu(double* mu, WarmnessMetrics metrics, std::int64_t batch,
                         cudaStream_t stream);

__global__ void interiorize_direct_warm_start_kernel(double* x, double* z_x, const double* mu,
                                                     WarmnessMetrics metrics,
                                                     WarmnessTolerances tol,
                                                     XconeDirectionTables tables, std::int64_t n,
                                                     std::int64_t totalXn, bool force);

// Adds mu times the cone's unit direction to x and z_x of every direct-x cone
// of every problem, except, unless forced, in problems whose point is already
// near-optimal (mu <= 1 and within the feasibility and gap tolerances).
void interiorize_direct_warm_start(double* x, double* z_x, const double* mu,
                                   WarmnessMetrics metrics, const WarmnessTolerances& tol,
                                   const XconeDirectionTables& tables, std::int64_t n,
                                   std::int64_t totalXn, std::int64_t numCones, std::int64_t batch,
                                   bool force, cudaStream_t stream);

}  // namespace zerbal
