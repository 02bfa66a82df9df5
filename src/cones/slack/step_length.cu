// Largest steps that keep z + alpha dz and s + alpha ds inside every slack
// cone, merged into the per-problem bounds, which are only ever lowered.
#include <algorithm>

#include "cones/math/asymmetric_step.h"
#include "cones/math/soc_math.h"
#include "cones/math/step_bounds.h"
#include "cones/slack/slack_view.h"
#include "core/cones.h"

namespace zerbal {
namespace {

struct Directions {
  const double *dz, *ds, *z, *s;
  double *alphaZ, *alphaS;
};

__global__ void step_length_symmetric_kernel(SlackView v, Directions q) {
  const std::int64_t b = blockIdx.x;
  const double boundZ = q.alphaZ[b], boundS = q.alphaS[b];
  double rz = INFINITY, rs = INFINITY;
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x) {
    const std::int64_t row = b * v.m + v.nonnegStart + i;
    if (q.dz[row] < 0.0) rz = fmin(rz, -q.z[row] / q.dz[row]);
    if (q.ds[row] < 0.0) rs = fmin(rs, -q.s[row] / q.ds[row]);
  }
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    const std::int64_t row = b * v.m + v.socStart + v.socSlackOffsets[c], d = v.socDims[c];
    rz = fmin(rz, soc::stepLength(q.z + row, q.dz + row, d, boundZ));
    rs = fmin(rs, soc::stepLength(q.s + row, q.ds + row, d, boundS));
  }
  blockReduceToGlobal(q.alphaZ + b, rz, MinOp{});
  blockReduceToGlobal(q.alphaS + b, rs, MinOp{});
}

// Every cone's search starts from the problem's bound capped at 1 - 2^-26.
// Membership along a ray from an interior point is monotone, so the smallest
// per-cone result equals that of searches chained through the bound.
__global__ void step_length_asymmetric_kernel(SlackView v, Directions q, double backtrack,
                                              double minStep) {
  const std::int64_t b = blockIdx.x;
  const double startZ = fmin(q.alphaZ[b], asym::kStepCap);
  const double startS = fmin(q.alphaS[b], asym::kStepCap);
  double rz = asym::kStepCap, rs = asym::kStepCap;
  auto search3 = [&](std::int64_t row, auto dualTest, auto primalTest) {
    const double *z = q.z + row, *dz = q.dz + row, *s = q.s + row, *ds = q.ds + row;
    auto acceptZ = [&](double a) {
      const double x[3] = {z[0] + a * dz[0], z[1] + a * dz[1], z[2] + a * dz[2]};
      return dualTest(x);
    };
    auto acceptS = [&](double a) {
      const double x[3] = {s[0] + a * ds[0], s[1] + a * ds[1], s[2] + a * ds[2]};
      return primalTest(x);
    };
    rz = fmin(rz, asym::backtrack(acceptZ, startZ, backtrack, minStep));
    rs = fmin(rs, asym::backtrack(acceptS, startS, backtrack, minStep));
  };
  for (std::int64_t c = threadIdx.x; c < v.numExp; c += blockDim.x) {
    search3(b * v.m + v.expStart + 3 * c, asym::expDualInterior, asym::expPrimalInterior);
  }
  for (std::int64_t c = threadIdx.x; c < v.numPow; c += blockDim.x) {
    const double a = v.powAlphas[c];
    search3(
        b * v.m + v.powStart + 3 * c, [a](const double* x) { return asym::powDualInterior(x, a); },
        [a](const double* x) { return asym::powPrimalInterior(x, a); });
  }
  for (std::int64_t c = threadIdx.x; c < v.numGenpow; c += blockDim.x) {
    const std::int64_t row = b * v.m + v.genpowStart + v.genpowSlackOffsets[c];
    const genpow::Shape g{v.genpowAlphas + v.genpowAlphaOffsets[c], v.genpowDim1s[c],
                          v.genpowDim2s[c]};
    auto acceptZ = [&](double a) {
      return asym::genpowTrialInterior(q.z + row, q.dz + row, a, g, true);
    };
    auto acceptS = [&](double a) {
      return asym::genpowTrialInterior(q.s + row, q.ds + row, a, g, false);
    };
    rz = fmin(rz, asym::backtrack(acceptZ, startZ, backtrack, minStep));
    rs = fmin(rs, asym::backtrack(acceptS, startS, backtrack, minStep));
  }
  blockReduceToGlobal(q.alphaZ + b, rz, MinOp{});
  blockReduceToGlobal(q.alphaS + b, rs, MinOp{});
}

}  // namespace

void Cones::stepLengthAllCones(const BatchedVector& dz, const BatchedVector& ds,
                               const BatchedVector& z, const BatchedVector& s, BatchedVector&,
                               double backtrack, double min_step, BatchedVector& alpha_z,
                               BatchedVector& alpha_s, cudaStream_t stream) {
  const SlackView v = makeSlackView(*this);
  if (v.batch < 1) return;
  const Directions q{dz.data(), ds.data(), z.data(), s.data(), alpha_z.data(), alpha_s.data()};
  const dim3 grid(static_cast<unsigned>(v.batch));
  if (num_nonneg_cones > 0 || num_so_cones > 0) {
    launch<step_length_symmetric_kernel>(
        grid, dim3(allConesBlock(std::max(num_nonneg_cones, num_so_cones))), 0, stream, v, q);
  }
  if (num_exp_cones > 0 || num_power_cones > 0 || num_gen_power_cones > 0) {
    const std::int64_t count = std::max({num_exp_cones, num_power_cones, num_gen_power_cones});
    launch<step_length_asymmetric_kernel>(grid, dim3(allConesBlock(count)), 0, stream, v, q,
                                          backtrack, min_step);
  }
  if (num_psd_cones > 0) {
    psdStepLength(dz.data(), ds.data(), z.data(), s.data(), alpha_z.data(), alpha_s.data(),
                  v.psdStart, v.m, stream);
  }
}

}  // namespace zerbal
