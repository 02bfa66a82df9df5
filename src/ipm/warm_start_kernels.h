// Kernels of the warm start: the barrier parameter chosen from the quality of
// the user's point, and the push of the direct-x blocks inward along each
// cone's unit direction.
#pragma once

#include <cmath>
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

// The warm point's cone rows in the equilibrated frame: rows [first, m) of s
// and z, the rows past the zero cones.
struct WarmConeRows {
  const double *s, *z;
  std::int64_t first, m;
};

// The barrier parameter of a warm start: the worst relative measure of the
// point, max(res_primal, res_dual, min(gap_abs, gap_rel), 1e-6), in the units
// of its complementary products, rms(s) rms(z) over the cone rows (1 where
// that is not a positive number). The relative measures carry no units, and
// a cost or b scaled by the equilibration scales every product s_i z_i:
// taken as they are, they smoothed a warm point far from its solution.
__host__ __device__ inline double warmnessMu(double resPrimal, double resDual, double gapAbs,
                                             double gapRel, double sumSquaresS, double sumSquaresZ,
                                             std::int64_t rows) {
  const double worst = fmax(fmax(resPrimal, resDual), fmax(fmin(gapAbs, gapRel), 1e-6));
  const auto count = static_cast<double>(rows);
  const double products = sqrt(sumSquaresS / count) * sqrt(sumSquaresZ / count);
  return products > 0.0 && products < INFINITY ? worst * products : worst;
}

__global__ void compute_warmness_mu_kernel(double* mu, WarmnessMetrics metrics, WarmConeRows rows);

// mu = warmnessMu of each problem's metrics and cone rows; one block per problem.
void compute_warmness_mu(double* mu, WarmnessMetrics metrics, WarmConeRows rows, std::int64_t batch,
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
