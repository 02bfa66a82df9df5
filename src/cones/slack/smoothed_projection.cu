// Smoothed projection of a slack-shaped vector onto every slack cone: the
// point strictly inside with x + mu grad F(x) = v, one mu per problem.
#include <algorithm>

#include "cones/math/smoothing_math.h"
#include "cones/slack/smoothed_projection.h"
#include "core/cones.h"
#include "platform/collectives.h"

namespace zerbal {
namespace {

__device__ void smoothGenpow(const SlackView& v, std::int64_t b, std::int64_t c, double* out,
                             const double* in, double mu) {
  const genpow::Shape shape{v.genpowAlphas + v.genpowAlphaOffsets[c], v.genpowDim1s[c],
                            v.genpowDim2s[c]};
  const std::int64_t d = shape.dim();
  const std::int64_t row = b * v.m + v.genpowStart + v.genpowSlackOffsets[c];
  const std::int64_t off = b * v.genpowTotal + v.genpowOffsets[c];
  const std::int64_t aoff = b * v.genpowDim1Total + v.genpowAlphaOffsets[c];
  const std::int64_t sq = b * v.genpowDimSqTotal + v.genpowDimSqOffsets[c];
  // The scaling's representation storage serves as work space; the next
  // scaling update rewrites it.
  const smoothing::GenpowModel model{
      shape, v.genpowP + off, v.genpowQ + aoff,
      v.genpowR + b * v.genpowDim2Total + v.genpowOffsets[c] - v.genpowAlphaOffsets[c],
      v.genpowD1 + aoff};
  const smoothing::NewtonWork w{v.smoothA + off,  v.smoothC + off,    v.smoothB + off,
                                v.smoothD + off,  v.genpowGrad + off, v.smoothMatA + sq,
                                v.smoothMatB + sq};
  for (std::int64_t i = 0; i < d; ++i) w.x[i] = out[row + i];
  smoothing::genpowSmoothing(in + row, model, mu, w);
  for (std::int64_t i = 0; i < d; ++i) out[row + i] = w.x[i];
}

__global__ void smoothing_all_cones_kernel(SlackView v, double* out, const double* in,
                                           const double* mu) {
  const std::int64_t b = blockIdx.x;
  const double m = mu[b];
  for (std::int64_t i = threadIdx.x; i < v.numZero; i += blockDim.x) {
    out[b * v.m + i] = in[b * v.m + i];
  }
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x) {
    const std::int64_t row = b * v.m + v.nonnegStart + i;
    out[row] = smoothing::smoothPositive(in[row], m);
  }
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    const std::int64_t row = b * v.m + v.socStart + v.socSlackOffsets[c];
    smoothing::socSmoothing(in + row, v.socDims[c], m, out + row);
  }
  for (std::int64_t c = threadIdx.x; c < v.numExp; c += blockDim.x) {
    const std::int64_t row = b * v.m + v.expStart + 3 * c;
    smoothing::expSmoothing(in + row, m, out + row);
  }
  for (std::int64_t c = threadIdx.x; c < v.numPow; c += blockDim.x) {
    const std::int64_t row = b * v.m + v.powStart + 3 * c;
    smoothing::powSmoothing(in + row, v.powAlphas[c], m, out + row);
  }
  for (std::int64_t c = threadIdx.x; c < v.numGenpow; c += blockDim.x) {
    smoothGenpow(v, b, c, out, in, m);
  }
}

__global__ void mark_off_centre_pairs_kernel(SlackView v, const double* s, const double* z,
                                             const double* target, double tol,
                                             std::int32_t* offCentre) {
  const std::int64_t b = blockIdx.x;
  const double t = target[b];
  int off = 0;
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x) {
    const std::int64_t row = b * v.m + v.nonnegStart + i;
    off |= !smoothing::nonnegCentral(s[row], z[row], t, tol);
  }
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    const std::int64_t row = b * v.m + v.socStart + v.socSlackOffsets[c];
    off |= !smoothing::socCentral(s + row, z + row, v.socDims[c], t, tol);
  }
  for (std::int64_t c = threadIdx.x; c < v.numPsd; c += blockDim.x) {
    const std::int64_t row = b * v.m + v.psdStart + v.psdSlackOffsets[c];
    off |= !smoothing::psdCentral(s + row, z + row, v.psdDims[c], t, tol);
  }
  off = blockReduce(off, MaxOp{});
  if (threadIdx.x == 0) offCentre[b] = off;
}

}  // namespace

void mark_off_centre_pairs(const SlackView& v, const double* s, const double* z,
                           const double* target, double tol, std::int32_t* offCentre,
                           cudaStream_t stream) {
  if (v.batch < 1) return;
  const std::int64_t count = std::max({v.numNonneg, v.numSoc, v.numPsd});
  launch<mark_off_centre_pairs_kernel>(dim3(static_cast<unsigned>(v.batch)),
                                       dim3(allConesBlock(count)), 0, stream, v, s, z, target, tol,
                                       offCentre);
}

void smoothing_all_cones(const SlackView& v, double* out, const double* in, const double* mu,
                         cudaStream_t stream) {
  const std::int64_t count =
      std::max({v.numZero, v.numGenpow, v.numPow, v.numExp, v.numSoc, v.numNonneg});
  if (count == 0 || v.batch < 1) return;
  launch<smoothing_all_cones_kernel>(dim3(static_cast<unsigned>(v.batch)),
                                     dim3(allConesBlock(count)), 0, stream, v, out, in, mu);
}

void Cones::smoothedProjection(BatchedVector& out, const BatchedVector& in, const BatchedVector& mu,
                               cudaStream_t stream) {
  const SlackView v = makeSlackView(*this);
  smoothing_all_cones(v, out.data(), in.data(), mu.data(), stream);
  if (num_psd_cones > 0) psdSmoothing(out.data(), in.data(), mu.data(), v.psdStart, v.m, stream);
}

}  // namespace zerbal
