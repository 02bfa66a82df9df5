#include <stdexcept>

#include "core/batch_grid.h"
#include "diff/per_problem_launch.h"
#include "diff/projections/dual_cone_view.h"
#include "diff/projections/smoothed_derivative.h"
#include "diff/projections/soc_projection_math.h"
#include "platform/collectives.h"

namespace zerbal {

namespace {

__global__ void smoothed_nonneg_derivative_kernel(const double* z, const double* mu, DualConeView v,
                                                  ConeDerivView d) {
  const std::int64_t b = blockIdx.x;
  const double m = mu[b];
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x) {
    const double zi = z[b * v.m + v.nonnegStart + i];
    d.nonnegD[b * v.numNonneg + i] = zi * zi / (m + zi * zi);
  }
}

// One thread per cone of dimension 4 or less.
__global__ void smoothed_soc_dense_derivative_kernel(const double* z, const double* mu,
                                                     DualConeView v, ConeDerivView d) {
  const std::int64_t b = blockIdx.x;
  const double m = mu[b];
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    if (v.socLargeIndex[c] >= 0) continue;
    const std::int64_t dim = v.socDims[c];
    const double* zc = z + b * v.m + v.socStart + v.socRowOffsets[c];
    double sq = 0.0;
    for (std::int64_t k = 1; k < dim; ++k) sq += zc[k] * zc[k];
    socproj::smoothedPacked(socproj::smoothed(zc[0], sq, m), zc, dim,
                            d.socD + b * d.socSmallTotal + d.socSmallStarts[c]);
  }
}

// One block of 256 threads per large cone and problem.
__global__ void smoothed_soc_sparse_derivative_large_kernel(const double* z, const double* mu,
                                                            DualConeView v, ConeDerivView d) {
  const std::int64_t b = problemIndex();
  if (b >= v.batch) return;
  const std::int64_t c = v.numSoc - v.numLargeSoc + blockIdx.x;
  const std::int64_t large = v.socLargeIndex[c];
  if (large < 0) return;
  const std::int64_t dim = v.socDims[c];
  const double* zc = z + b * v.m + v.socStart + v.socRowOffsets[c];
  double sq = 0.0;
  for (std::int64_t k = 1 + threadIdx.x; k < dim; k += blockDim.x) sq += zc[k] * zc[k];
  const socproj::Smoothed sm = socproj::smoothed(zc[0], blockReduce(sq, SumOp{}), mu[b]);
  for (std::int64_t k = threadIdx.x; k < dim; k += blockDim.x) {
    double dg, a, bv;
    socproj::smoothedEntry(sm, k, zc[k], &dg, &a, &bv);
    writeRankTwoEntry(d.socLarge, b, v.socLargeOffsets[c], k, dg, a, bv);
  }
  if (threadIdx.x == 0) {
    writeRankTwoScalars(d.socLarge, b, large, sm.identity ? 0.0 : -sm.gamma,
                        sm.identity ? 0.0 : -sm.rho);
  }
}

}  // namespace

void compute_smoothed_derivative(const BatchedVector& z, const BatchedVector&,
                                 const BatchedVector& mu, ConeDerivWorkspace& workspace,
                                 const Cones& cones, cudaStream_t stream) {
  if (cones.num_exp_cones > 0 || cones.num_power_cones > 0 || cones.num_gen_power_cones > 0) {
    throw std::runtime_error(
        "Smoothed differentiation only supports zero + nonneg + SOC cones. Use "
        "diff_method='exact'.");
  }
  const DualConeView v = makeDualConeView(cones, z.n, z.batchSize);
  const ConeDerivView d = makeConeDerivView(workspace);
  launchPerProblem<smoothed_nonneg_derivative_kernel>(v.numNonneg, v.batch, stream, z.data(),
                                                      mu.data(), v, d);
  if (d.socSmallTotal > 0) {
    launchPerProblem<smoothed_soc_dense_derivative_kernel>(v.numSoc, v.batch, stream, z.data(),
                                                           mu.data(), v, d);
  }
  if (v.numLargeSoc > 0 && v.batch > 0) {
    launch<smoothed_soc_sparse_derivative_large_kernel>(batchGrid(v.numLargeSoc, v.batch),
                                                        dim3(kThreadsPerBlock), 0, stream, z.data(),
                                                        mu.data(), v, d);
  }
}

}  // namespace zerbal
