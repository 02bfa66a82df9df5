// By-value views of what the dual-cone projection kernels read from a set-up
// zerbal::Cones (where each kind starts in a slack-shaped vector, counts and
// processing-order tables) and of the derivative arrays of a
// ConeDerivWorkspace they write.
#pragma once

#include <cstdint>

#include "core/cones.h"
#include "diff/cone_deriv_workspace.h"
#include "platform/cuda.h"

namespace zerbal {

struct DualConeView {
  std::int64_t m, batch;
  std::int64_t numZero, numNonneg, numSoc, numPsd, numExp, numPow, numGenpow;
  std::int64_t nonnegStart, socStart, psdStart, expStart, powStart, genpowStart;
  // Second-order cones in processing order: dimension, user-layout row offset
  // within the block, large-entry offset and large ordinal (-1 for d <= 4).
  const std::int64_t *socDims, *socRowOffsets, *socLargeOffsets, *socLargeIndex;
  std::int64_t numLargeSoc;
  const double* powAlphas;
  // Generalized power cones in processing order.
  const double* genpowAlphas;
  const std::int64_t *genpowDim1s, *genpowDim2s, *genpowStarts, *genpowAlphaOffsets,
      *genpowRowOffsets;
  std::int64_t genpowTotal, genpowDim1Total;
};

// m and batch describe the slack-shaped vectors the kernels run over.
DualConeView makeDualConeView(const Cones& cones, std::int64_t m, std::int64_t batch);

// Rank-two form D = diag(diag) + alpha a a' + beta b b': entries at their
// offsets + problem * total, scalars at ordinal + problem * count.
struct RankTwoView {
  double *diag, *a, *b, *alpha, *beta;
  std::int64_t total, count;
};

RankTwoView makeRankTwoView(SocRankTwoArrays& arrays);

// Entry k of the cone of problem b whose entries start at offset.
__host__ __device__ inline void writeRankTwoEntry(const RankTwoView& out, std::int64_t b,
                                                  std::int64_t offset, std::int64_t k, double diag,
                                                  double a, double bv) {
  const std::int64_t at = b * out.total + offset + k;
  out.diag[at] = diag;
  out.a[at] = a;
  out.b[at] = bv;
}

__host__ __device__ inline void writeRankTwoScalars(const RankTwoView& out, std::int64_t b,
                                                    std::int64_t ordinal, double alpha,
                                                    double beta) {
  out.alpha[b * out.count + ordinal] = alpha;
  out.beta[b * out.count + ordinal] = beta;
}

struct GenpowDerivativeView {
  double *dd, *u1, *w1, *u2, *w2, *u3, *sigma;
  double *v, *work;  // scratch
};

GenpowDerivativeView makeGenpowDerivativeView(GenpowDerivativeArrays& arrays,
                                              GenpowScratch& scratch);

struct ConeDerivView {
  double* nonnegD;
  double* socD;
  const std::int64_t* socSmallStarts;
  std::int64_t socSmallTotal;
  RankTwoView socLarge;
  double *expD, *powD;
  GenpowDerivativeView genpow;
};

ConeDerivView makeConeDerivView(ConeDerivWorkspace& workspace);

}  // namespace zerbal
