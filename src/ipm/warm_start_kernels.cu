#include <cmath>

#include "core/batch_grid.h"
#include "ipm/warm_start_kernels.h"
#include "platform/collectives.h"

namespace zerbal {

namespace {

constexpr unsigned kInteriorizeThreads = 128;

// Entry j of the unit direction of direct-x cone c (0 for unknown kinds).
__device__ double unitDirection(const XconeDirectionTables& t, std::int64_t c, std::int64_t j) {
  switch (static_cast<XConeKind>(t.kinds[c])) {
    case XConeKind::Nonneg:
      return 1.0;
    case XConeKind::SOC:
      return j == 0 ? 1.0 : 0.0;
    case XConeKind::PSD: {
      // Diagonal positions of the packed triangle: k(k+3)/2.
      std::int64_t k = 0;
      while (k * (k + 3) / 2 < j) ++k;
      return k * (k + 3) / 2 == j ? 1.0 : 0.0;
    }
    case XConeKind::Exp: {
      const double e[3] = {-1.051383945322714, 0.55640961946937, 1.258967884768947};
      return e[j];
    }
    case XConeKind::Power: {
      const double a = t.powerAlphas[t.powerIndex[c]];
      return j == 0 ? sqrt(1.0 + a) : j == 1 ? sqrt(2.0 - a) : 0.0;
    }
    case XConeKind::GenPower: {
      const std::int64_t g = t.genpowIndex[c];
      if (j >= t.genpowDim1s[g]) return 0.0;
      return sqrt(1.0 + t.genpowAlphas[t.genpowAlphaOffsets[g] + j]);
    }
  }
  return 0.0;
}

__device__ bool knownKind(std::int64_t kind) {
  return kind >= static_cast<std::int64_t>(XConeKind::Nonneg) &&
         kind <= static_cast<std::int64_t>(XConeKind::GenPower);
}

}  // namespace

XconeDirectionTables xconeDirectionTables(const Cones& cones) {
  return {
      cones.d_xcone_kinds,        cones.d_xcone_sizes,        cones.d_xcone_offsets,
      cones.d_xcone_indices,      cones.d_xcone_power_index,  cones.d_xcone_power_alphas,
      cones.d_xcone_genpow_index, cones.d_xcone_genpow_dim1s, cones.d_xcone_genpow_alpha_offsets,
      cones.d_xcone_genpow_alphas};
}

__global__ void compute_warmness_mu_kernel(double* mu, WarmnessMetrics metrics, WarmConeRows rows) {
  const std::int64_t b = blockIdx.x;
  const double* s = rows.s + b * rows.m;
  const double* z = rows.z + b * rows.m;
  double ss = 0.0, zz = 0.0;
  for (std::int64_t i = rows.first + threadIdx.x; i < rows.m; i += blockDim.x) {
    ss += s[i] * s[i];
    zz += z[i] * z[i];
  }
  ss = blockReduce(ss, SumOp{});
  zz = blockReduce(zz, SumOp{});
  if (threadIdx.x == 0)
    mu[b] = warmnessMu(metrics.resPrimal[b], metrics.resDual[b], metrics.gapAbs[b],
                       metrics.gapRel[b], ss, zz, rows.m - rows.first);
}

void compute_warmness_mu(double* mu, WarmnessMetrics metrics, WarmConeRows rows, std::int64_t batch,
                         cudaStream_t stream) {
  if (batch < 1) return;
  launch<compute_warmness_mu_kernel>(dim3(static_cast<unsigned>(batch)), dim3(kThreadsPerBlock), 0,
                                     stream, mu, metrics, rows);
}

__global__ void interiorize_direct_warm_start_kernel(double* x, double* z_x, const double* mu,
                                                     WarmnessMetrics metrics,
                                                     WarmnessTolerances tol,
                                                     XconeDirectionTables tables, std::int64_t n,
                                                     std::int64_t totalXn, bool force) {
  const std::int64_t p = blockIdx.x;
  const std::int64_t c = blockIdx.y;
  const double step = mu[p];
  const bool nearOptimal = step <= 1.0 && metrics.resPrimal[p] < tol.tolFeas &&
                           metrics.resDual[p] < tol.tolFeas &&
                           (metrics.gapAbs[p] < tol.tolGapAbs || metrics.gapRel[p] < tol.tolGapRel);
  if ((!force && nearOptimal) || !knownKind(tables.kinds[c])) return;
  const std::int64_t start = tables.offsets[c];
  for (std::int64_t j = threadIdx.x; j < tables.sizes[c]; j += blockDim.x) {
    const double shift = unitDirection(tables, c, j) * step;
    x[p * n + tables.indices[start + j]] += shift;
    z_x[p * totalXn + start + j] += shift;
  }
}

void interiorize_direct_warm_start(double* x, double* z_x, const double* mu,
                                   WarmnessMetrics metrics, const WarmnessTolerances& tol,
                                   const XconeDirectionTables& tables, std::int64_t n,
                                   std::int64_t totalXn, std::int64_t numCones, std::int64_t batch,
                                   bool force, cudaStream_t stream) {
  if (batch < 1 || numCones < 1) return;
  launch<interiorize_direct_warm_start_kernel>(
      dim3(static_cast<unsigned>(batch), static_cast<unsigned>(numCones)),
      dim3(kInteriorizeThreads), 0, stream, x, z_x, mu, metrics, tol, tables, n, totalXn, force);
}

}  // namespace zerbal
