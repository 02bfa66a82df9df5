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
  const std::int64_t *genpowIndex, *genpowDim1s, *genpowDim2s, *genpowAlphaOffsets;
  const double* genpowAlphas;
  const std::int64_t *psdIndex, *psdDims, *psdDimSqOffsets;
  std::int64_t psdDimSqTotal;
};

XconeDirectionTables xconeDirectionTables(const Cones& cones);

// Scratch of the interiorisation, per problem: x's direct-x entries in z_x's
// layout (direct-x total), and two k x k matrices per PSD cone (the PSD
// matrix work of the cones; null without PSD cones).
struct XconeInteriorScratch {
  double* gathered;
  double *matrix, *factor;
};

XconeInteriorScratch xconeInteriorScratch(Cones& cones);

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
// point, w = max(res_primal, res_dual, min(gap_abs, gap_rel), 1e-6), in the
// units of its complementary products, P = rms(s) rms(z) over the cone rows
// (1 where that is not a positive number): mu = w max(P, min(w, 1)^2). The
// relative measures carry no units, and a cost or b scaled by the
// equilibration scales every product s_i z_i. A point whose products lie
// below the square of its own error (x = 0 with s = z = 1e-6 e) sits next to
// the origin rather than to a solution and has no units of its own: those
// of the frame, whose data are near 1, serve.
__host__ __device__ inline double warmnessMu(double resPrimal, double resDual, double gapAbs,
                                             double gapRel, double sumSquaresS, double sumSquaresZ,
                                             std::int64_t rows) {
  const double worst = fmax(fmax(resPrimal, resDual), fmax(fmin(gapAbs, gapRel), 1e-6));
  const auto count = static_cast<double>(rows);
  const double products = sqrt(sumSquaresS / count) * sqrt(sumSquaresZ / count);
  const double units = products > 0.0 && products < INFINITY ? products : 1.0;
  const double floor = fmin(worst, 1.0);
  return worst * fmax(units, floor * floor);
}

__global__ void compute_warmness_mu_kernel(double* mu, WarmnessMetrics metrics, WarmConeRows rows);

// mu = warmnessMu of each problem's metrics and cone rows; one block per problem.
void compute_warmness_mu(double* mu, WarmnessMetrics metrics, WarmConeRows rows, std::int64_t batch,
                         cudaStream_t stream);

__global__ void interiorize_direct_warm_start_kernel(double* x, double* z_x, const double* mu,
                                                     WarmnessMetrics metrics,
                                                     WarmnessTolerances tol,
                                                     XconeDirectionTables tables,
                                                     XconeInteriorScratch scratch, std::int64_t n,
                                                     std::int64_t totalXn, bool force);

// Adds t times the cone's unit direction to x, and t' times it to z_x, of
// every direct-x cone of every problem: t the least of mu, 10 mu, 100 mu, ...
// that puts x inside the cone (t' z_x inside the dual cone). In problems
// whose point is already near-optimal (mu <= 1 and within the feasibility and
// gap tolerances) the search starts at 0 unless forced, so that a point
// inside stays where it is.
void interiorize_direct_warm_start(double* x, double* z_x, const double* mu,
                                   WarmnessMetrics metrics, const WarmnessTolerances& tol,
                                   const XconeDirectionTables& tables,
                                   const XconeInteriorScratch& scratch, std::int64_t n,
                                   std::int64_t totalXn, std::int64_t numCones, std::int64_t batch,
                                   bool force, cudaStream_t stream);

}  // namespace zerbal
