// A by-value view of everything the slack-cone kernels read from a set-up
// zerbal::Cones: counts, where each kind starts in a slack-shaped vector, the
// ascending-order tables and the workspace addresses. Kernels take it as one
// argument; an absent family's addresses point at placeholders and are never
// touched because its count is 0.
#pragma once

#include <cstdint>

#include "core/cones.h"
#include "platform/cuda.h"

namespace zerbal {

struct SlackView {
  std::int64_t m;
  std::int64_t batch;
  std::int64_t numZero, numNonneg, numSoc, numPsd, numExp, numPow, numGenpow;
  std::int64_t nonnegStart, socStart, psdStart, expStart, powStart, genpowStart;

  // second-order cones
  const std::int64_t *socDims, *socOffsets, *socSlackOffsets, *socHessOffsets;
  std::int64_t socTotal, socHessTotal;
  double *socW, *socLambda, *socEta, *socHess, *socU, *socV, *socD;

  double *nonnegW, *nonnegLambda;

  double *expHessDual, *expHess, *expGrad, *expZ;
  double *powHessDual, *powHess, *powGrad, *powZ;
  const double* powAlphas;

  // generalized power cones
  const double* genpowAlphas;
  const std::int64_t *genpowDim1s, *genpowDim2s, *genpowOffsets, *genpowAlphaOffsets,
      *genpowHessOffsets, *genpowSlackOffsets, *genpowDimSqOffsets;
  std::int64_t genpowTotal, genpowDim1Total, genpowDim2Total, genpowHessTotal, genpowDimSqTotal;
  double *genpowGrad, *genpowZ, *genpowHess, *genpowP, *genpowQ, *genpowR, *genpowD1, *genpowD2;
  double* genpowMu;
  double *genpowShiftA, *genpowShiftB;
  double *pdAxes, *pdCoeffs, *pdScales, *pdValues, *pdWork;
  double *smoothA, *smoothB, *smoothC, *smoothD, *smoothMatA, *smoothMatB;

  // PSD cones
  const std::int64_t *psdDims, *psdSlackOffsets, *psdHessOffsets, *psdDimOffsets;
  std::int64_t psdHessTotal, psdDimTotal;
  double *psdLambda, *psdHess;

  std::int32_t* scalingOk;
};

SlackView makeSlackView(const Cones& cones);

// Block size of a one-block-per-problem kernel over `count` items: 256 above
// 255, else count rounded up to a multiple of 32, at least 32.
constexpr unsigned allConesBlock(std::int64_t count) {
  return count > 255 ? 256u : count < 1 ? 32u : static_cast<unsigned>((count + 31) / 32 * 32);
}

}  // namespace zerbal
