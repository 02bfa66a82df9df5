#include <cmath>

#include "cones/math/asymmetric_step.h"
#include "cones/math/smoothing_math.h"
#include "cones/math/soc_math.h"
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
  return {cones.d_xcone_kinds,         cones.d_xcone_sizes,
          cones.d_xcone_offsets,       cones.d_xcone_indices,
          cones.d_xcone_power_index,   cones.d_xcone_power_alphas,
          cones.d_xcone_genpow_index,  cones.d_xcone_genpow_dim1s,
          cones.d_xcone_genpow_dim2s,  cones.d_xcone_genpow_alpha_offsets,
          cones.d_xcone_genpow_alphas, cones.d_xcone_psd_index,
          cones.d_xcone_psd_dims,      cones.d_xcone_psd_dim_sq_offsets,
          cones.xcone_psd_dim_sq_total};
}

XconeInteriorScratch xconeInteriorScratch(Cones& cones) {
  if (cones.num_xcone_psd == 0) return {cones.xcone_work_b.data(), nullptr, nullptr};
  return {cones.xcone_work_b.data(), cones.xcone_psd_mat_a.data(), cones.xcone_psd_mat_b.data()};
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

namespace {

// Whether v, the local entries of direct-x cone c, lies inside the cone
// (dual: its dual cone); a PSD cone is factored in its scratch matrices.
__device__ bool insideCone(const XconeDirectionTables& t, std::int64_t c, const double* v,
                           bool dual, double* matrix, double* factor) {
  const std::int64_t size = t.sizes[c];
  switch (static_cast<XConeKind>(t.kinds[c])) {
    case XConeKind::Nonneg:
      for (std::int64_t j = 0; j < size; ++j) {
        if (!(v[j] > 0.0)) return false;
      }
      return true;
    case XConeKind::SOC:
      return v[0] > sqrt(soc::tailDot(v, v, size));
    case XConeKind::PSD: {
      const std::int64_t k = t.psdDims[t.psdIndex[c]];
      for (std::int64_t i = 0; i < k; ++i) {
        for (std::int64_t j = 0; j < k; ++j) matrix[i * k + j] = smoothing::svecEntry(v, i, j);
      }
      return smoothing::choleskyShifted(matrix, k, 0.0, factor);
    }
    case XConeKind::Exp:
      return dual ? asym::expDualInterior(v) : asym::expPrimalInterior(v);
    case XConeKind::Power: {
      const double a = t.powerAlphas[t.powerIndex[c]];
      return dual ? asym::powDualInterior(v, a) : asym::powPrimalInterior(v, a);
    }
    case XConeKind::GenPower: {
      const std::int64_t g = t.genpowIndex[c];
      const genpow::Shape shape{t.genpowAlphas + t.genpowAlphaOffsets[g], t.genpowDim1s[g],
                                t.genpowDim2s[g]};
      return asym::genpowInterior(v, shape, dual);
    }
  }
  return true;
}

// The least t of first, mu, 10 mu, 100 mu, ... with v + t e inside, e the
// cone's unit direction, moving v there; the search ends beyond 1e3 times the
// larger of mu and |v|inf, where every cone holds v + t e.
__device__ double moveInside(const XconeDirectionTables& t, std::int64_t c, double* v, bool dual,
                             double first, double mu, double* matrix, double* factor) {
  double largest = mu;
  for (std::int64_t j = 0; j < t.sizes[c]; ++j) largest = fmax(largest, fabs(v[j]));
  return smoothing::shiftInside(
      v, t.sizes[c], [&](long long j) { return unitDirection(t, c, j); }, first, mu, 1e3 * largest,
      [&](const double* y) { return insideCone(t, c, y, dual, matrix, factor); });
}

}  // namespace

__global__ void interiorize_direct_warm_start_kernel(double* x, double* z_x, const double* mu,
                                                     WarmnessMetrics metrics,
                                                     WarmnessTolerances tol,
                                                     XconeDirectionTables tables,
                                                     XconeInteriorScratch scratch, std::int64_t n,
                                                     std::int64_t totalXn, bool force) {
  const std::int64_t p = blockIdx.x;
  const std::int64_t c = blockIdx.y;
  if (!knownKind(tables.kinds[c])) return;
  const double step = mu[p];
  const bool nearOptimal = step <= 1.0 && metrics.resPrimal[p] < tol.tolFeas &&
                           metrics.resDual[p] < tol.tolFeas &&
                           (metrics.gapAbs[p] < tol.tolGapAbs || metrics.gapRel[p] < tol.tolGapRel);
  const double first = !force && nearOptimal ? 0.0 : step;
  const std::int64_t start = tables.offsets[c], size = tables.sizes[c];
  double* xc = x + p * n;
  double* gathered = scratch.gathered + p * totalXn + start;
  for (std::int64_t j = threadIdx.x; j < size; j += blockDim.x)
    gathered[j] = xc[tables.indices[start + j]];
  __syncthreads();
  // One thread searches the cone; the others wait for its shift of x.
  double shift = 0.0;
  if (threadIdx.x == 0) {
    const bool psd = static_cast<XConeKind>(tables.kinds[c]) == XConeKind::PSD;
    const std::int64_t at =
        psd ? p * tables.psdDimSqTotal + tables.psdDimSqOffsets[tables.psdIndex[c]] : 0;
    double* matrix = psd ? scratch.matrix + at : nullptr;
    double* factor = psd ? scratch.factor + at : nullptr;
    shift = moveInside(tables, c, gathered, false, first, step, matrix, factor);
    moveInside(tables, c, z_x + p * totalXn + start, true, first, step, matrix, factor);
  }
  shift = blockReduce(shift, SumOp{});  // thread 0's alone: the others add 0
  for (std::int64_t j = threadIdx.x; j < size; j += blockDim.x)
    xc[tables.indices[start + j]] += unitDirection(tables, c, j) * shift;
}

void interiorize_direct_warm_start(double* x, double* z_x, const double* mu,
                                   WarmnessMetrics metrics, const WarmnessTolerances& tol,
                                   const XconeDirectionTables& tables,
                                   const XconeInteriorScratch& scratch, std::int64_t n,
                                   std::int64_t totalXn, std::int64_t numCones, std::int64_t batch,
                                   bool force, cudaStream_t stream) {
  if (batch < 1 || numCones < 1) return;
  launch<interiorize_direct_warm_start_kernel>(
      dim3(static_cast<unsigned>(batch), static_cast<unsigned>(numCones)),
      dim3(kInteriorizeThreads), 0, stream, x, z_x, mu, metrics, tol, tables, scratch, n, totalXn,
      force);
}

}  // namespace zerbal
