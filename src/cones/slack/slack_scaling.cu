// Scaling update of the slack cones: Nesterov-Todd scaling of the
// nonnegative and second-order cones, primal-dual scaling of the exponential
// and power cones, dual scaling of the generalized power cones (with the
// primal-dual terms on top) and the PSD scaling.
#include <algorithm>

#include "cones/math/exp_pow_math.h"
#include "cones/math/genpow_math.h"
#include "cones/math/soc_math.h"
#include "cones/slack/genpow_pd_scaling.h"
#include "cones/slack/slack_scaling.h"
#include "cones/slack/slack_view.h"
#include "core/batch_grid.h"
#include "core/cones.h"
#include "core/cuda_check.h"

namespace zerbal {
namespace {

constexpr std::int64_t kWideGenpow = 33;

__device__ void writeSmallSocStorage(const SlackView& v, std::int64_t b, std::int64_t c,
                                     const soc::NtScalars& r, const double* w) {
  const std::int64_t d = v.socDims[c];
  const std::int64_t off = b * v.socTotal + v.socOffsets[c];
  double* hess = v.socHess + b * v.socHessTotal + v.socHessOffsets[c];
  if (r.status == soc::NtStatus::Ok) {
    soc::packedHessian(w, r.eta, d, hess);
  } else {
    const double e2 = r.eta * r.eta;
    std::int64_t k = 0;
    for (std::int64_t i = 0; i < d; ++i)
      for (std::int64_t j = i; j < d; ++j) hess[k++] = i == j ? e2 : 0.0;
  }
  for (std::int64_t i = 0; i < d; ++i) {
    v.socU[off + i] = 0.0;
    v.socV[off + i] = 0.0;
  }
  v.socD[b * v.numSoc + c] = 0.0;
}

__device__ void updateSmallSoc(const SlackView& v, std::int64_t b, std::int64_t c, const double* s,
                               const double* z) {
  const std::int64_t off = b * v.socTotal + v.socOffsets[c];
  const std::int64_t row = b * v.m + v.socStart + v.socSlackOffsets[c];
  double* w = v.socW + off;
  const soc::NtScalars r = soc::ntScaling(s + row, z + row, v.socDims[c], w, v.socLambda + off);
  v.socEta[b * v.numSoc + c] = r.eta;
  if (r.status != soc::NtStatus::Ok) v.scalingOk[b] = 0;
  writeSmallSocStorage(v, b, c, r, w);
}

__device__ void updateExp(const SlackView& v, std::int64_t b, std::int64_t c, const double* s,
                          const double* z) {
  const std::int64_t row = b * v.m + v.expStart + 3 * c;
  const std::int64_t k = b * v.numExp + c;
  double* g = v.expGrad + 3 * k;
  double* hd = v.expHessDual + 6 * k;
  double* hs = v.expHess + 6 * k;
  exppow::expDual(z + row, g, hd);
  for (int i = 0; i < 3; ++i) v.expZ[3 * k + i] = z[row + i];
  double zt[3];
  exppow::expPrimalGradient(s + row, zt);
  if (!exppow::primalDualScaling(s + row, z + row, g, hd, zt, exppow::kEps, hs)) {
    const double muc = exppow::dot3(s + row, z + row) / 3.0;
    for (int i = 0; i < 6; ++i) hs[i] = muc * hd[i];
  }
}

__device__ void updatePow(const SlackView& v, std::int64_t b, std::int64_t c, const double* s,
                          const double* z, double mu, int mode) {
  const std::int64_t row = b * v.m + v.powStart + 3 * c;
  const std::int64_t k = b * v.numPow + c;
  const double a = v.powAlphas[c];
  double* g = v.powGrad + 3 * k;
  double* hd = v.powHessDual + 6 * k;
  double* hs = v.powHess + 6 * k;
  exppow::powDual(z + row, a, g, hd);
  for (int i = 0; i < 3; ++i) v.powZ[3 * k + i] = z[row + i];
  if (mode == 0) {
    double zt[3];
    exppow::powPrimalGradient(s + row, a, zt);
    if (exppow::primalDualScaling(s + row, z + row, g, hd, zt, 1e-16, hs)) return;
  }
  for (int i = 0; i < 6; ++i) hs[i] = mu * hd[i];
}

// Slices of one generalized power cone of problem b in the workspaces.
struct GenpowSlices {
  genpow::Shape shape;
  const double* z;
  double *grad, *zCopy, *p, *q, *r, *d1, *d2, *hess;
};

__device__ GenpowSlices genpowSlices(const SlackView& v, std::int64_t b, std::int64_t c,
                                     const double* z) {
  const std::int64_t dim1 = v.genpowDim1s[c], dim2 = v.genpowDim2s[c];
  const std::int64_t off = b * v.genpowTotal + v.genpowOffsets[c];
  const std::int64_t aoff = v.genpowAlphaOffsets[c];
  return GenpowSlices{{v.genpowAlphas + aoff, dim1, dim2},
                      z + b * v.m + v.genpowStart + v.genpowSlackOffsets[c],
                      v.genpowGrad + off,
                      v.genpowZ + off,
                      v.genpowP + off,
                      v.genpowQ + b * v.genpowDim1Total + aoff,
                      v.genpowR + b * v.genpowDim2Total + v.genpowOffsets[c] - aoff,
                      v.genpowD1 + b * v.genpowDim1Total + aoff,
                      v.genpowD2 + b * v.numGenpow + c,
                      v.genpowHess + b * v.genpowHessTotal + v.genpowHessOffsets[c]};
}

// The scaling block of a cone: the diagonal mu D for d >= 5, else the packed
// row-major upper triangle of mu (D + pp' - qq' - rr').
__device__ void writeGenpowHess(const GenpowSlices& g, double mu) {
  const std::int64_t dim1 = g.shape.dim1, d = g.shape.dim();
  if (d >= 5) {
    for (std::int64_t i = 0; i < d; ++i) g.hess[i] = mu * (i < dim1 ? g.d1[i] : *g.d2);
    return;
  }
  std::int64_t k = 0;
  for (std::int64_t i = 0; i < d; ++i) {
    for (std::int64_t j = i; j < d; ++j, ++k) {
      double h = g.p[i] * g.p[j];
      if (j < dim1) h -= g.q[i] * g.q[j];
      if (i >= dim1) h -= g.r[i - dim1] * g.r[j - dim1];
      if (i == j) h += i < dim1 ? g.d1[i] : *g.d2;
      g.hess[k] = mu * h;
    }
  }
}

__device__ void updateGenpow(const SlackView& v, std::int64_t b, std::int64_t c, const double* z,
                             double mu) {
  const GenpowSlices g = genpowSlices(v, b, c, z);
  if (!genpow::dualRepresentation(g.z, g.shape, g.grad, g.p, g.q, g.r, g.d1, g.d2)) {
    v.scalingOk[b] = 0;
    return;
  }
  for (std::int64_t i = 0; i < g.shape.dim(); ++i) g.zCopy[i] = g.z[i];
  writeGenpowHess(g, mu);
}

__global__ void update_scaling_all_cones_kernel(SlackView v, const double* s, const double* z,
                                                const double* mu, int mode) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x) {
    const double si = s[b * v.m + v.nonnegStart + i], zi = z[b * v.m + v.nonnegStart + i];
    v.nonnegLambda[b * v.numNonneg + i] = sqrt(si * zi);
    v.nonnegW[b * v.numNonneg + i] = sqrt(si / zi);
  }
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    if (v.socDims[c] <= 4) updateSmallSoc(v, b, c, s, z);
  }
  for (std::int64_t c = threadIdx.x; c < v.numExp; c += blockDim.x) updateExp(v, b, c, s, z);
  for (std::int64_t c = threadIdx.x; c < v.numPow; c += blockDim.x) {
    updatePow(v, b, c, s, z, mu[b], mode);
  }
  for (std::int64_t c = threadIdx.x; c < v.numGenpow; c += blockDim.x) {
    if (v.genpowDim1s[c] + v.genpowDim2s[c] < kWideGenpow) updateGenpow(v, b, c, z, mu[b]);
  }
}

// One block per large cone (d >= 5) and problem; the large cones are the
// last ones of the ascending order.
__global__ void update_large_soc_scaling_kernel(SlackView v, const double* s, const double* z,
                                                std::int64_t numLarge) {
  const std::int64_t b = problemIndex();
  if (b >= v.batch) return;
  const std::int64_t c = v.numSoc - numLarge + blockIdx.x;
  const std::int64_t d = v.socDims[c];
  const double* sc = s + b * v.m + v.socStart + v.socSlackOffsets[c];
  const double* zc = z + b * v.m + v.socStart + v.socSlackOffsets[c];
  double sSq = 0.0, zSq = 0.0;
  for (std::int64_t i = 1 + threadIdx.x; i < d; i += blockDim.x) {
    sSq += sc[i] * sc[i];
    zSq += zc[i] * zc[i];
  }
  const double ss = soc::sqrtDet(sc[0], blockReduce(sSq, SumOp{}));
  const double zs = soc::sqrtDet(zc[0], blockReduce(zSq, SumOp{}));
  double wbarSq = 0.0;
  if (ss != 0.0 && zs != 0.0) {
    for (std::int64_t i = 1 + threadIdx.x; i < d; i += blockDim.x) {
      const double wb = sc[i] / ss - zc[i] / zs;
      wbarSq += wb * wb;
    }
  }
  const soc::NtScalars r = soc::ntScalars(sc[0], zc[0], ss, zs, blockReduce(wbarSq, SumOp{}));
  const soc::Expansion e = soc::expansion(r);
  const double e2 = r.eta * r.eta;
  const std::int64_t off = b * v.socTotal + v.socOffsets[c];
  double* hess = v.socHess + b * v.socHessTotal + v.socHessOffsets[c];
  for (std::int64_t i = 1 + threadIdx.x; i < d; i += blockDim.x) {
    const double wi = soc::wTail(r, sc[i], zc[i]);
    v.socW[off + i] = wi;
    v.socLambda[off + i] = soc::lambdaTail(r, sc[i], zc[i]);
    v.socU[off + i] = e.uTail * wi;
    v.socV[off + i] = e.vTail * wi;
    hess[i] = e2;
  }
  if (threadIdx.x == 0) {
    v.socW[off] = r.w0;
    v.socLambda[off] = r.lam0;
    v.socU[off] = e.u0;
    v.socV[off] = 0.0;
    hess[0] = e2 * e.dc;
    v.socD[b * v.numSoc + c] = e.dc;
    v.socEta[b * v.numSoc + c] = r.eta;
    if (r.status != soc::NtStatus::Ok) v.scalingOk[b] = 0;
  }
}

// One block per wide generalized power cone (d >= 33) and problem; the wide
// cones are the last ones of the ascending order.
__global__ void update_large_genpow_scaling_kernel(SlackView v, const double* z, const double* mu,
                                                   std::int64_t numWide) {
  const std::int64_t b = problemIndex();
  if (b >= v.batch) return;
  const GenpowSlices g = genpowSlices(v, b, v.numGenpow - numWide + blockIdx.x, z);
  const std::int64_t dim1 = g.shape.dim1, d = g.shape.dim();
  int bad = 0;
  double logPhi = 0.0, W = 0.0;
  for (std::int64_t i = threadIdx.x; i < d; i += blockDim.x) {
    if (i < dim1) {
      bad += !(g.z[i] > 0.0);
      logPhi += 2.0 * g.shape.alphas[i] * log(g.z[i] / g.shape.alphas[i]);
    } else {
      W += g.z[i] * g.z[i];
    }
  }
  bad = blockReduce(bad, SumOp{});
  const genpow::DualScalars sc =
      genpow::dualScalars(blockReduce(logPhi, SumOp{}), blockReduce(W, SumOp{}));
  if (bad > 0 || !(sc.psi > 0.0)) {
    if (threadIdx.x == 0) v.scalingOk[b] = 0;
    return;
  }
  const double m = mu[b];
  for (std::int64_t i = threadIdx.x; i < d; i += blockDim.x) {
    g.zCopy[i] = g.z[i];
    if (i < dim1) {
      genpow::dualHead(sc, g.z[i], g.shape.alphas[i], g.grad + i, g.d1 + i, g.p + i, g.q + i);
      g.hess[i] = m * g.d1[i];
    } else {
      genpow::dualTail(sc, g.z[i], g.grad + i, g.p + i, g.r + i - dim1);
      g.hess[i] = m * 2.0 / sc.psi;
    }
  }
  if (threadIdx.x == 0) *g.d2 = 2.0 / sc.psi;
}

}  // namespace

void update_scaling_all_cones(const SlackView& v, const double* s, const double* z,
                              const double* mu, int mode, std::int64_t count, cudaStream_t stream) {
  if (count < 1 || v.batch < 1) return;
  launch<update_scaling_all_cones_kernel>(dim3(static_cast<unsigned>(v.batch)),
                                          dim3(allConesBlock(count)), 0, stream, v, s, z, mu,
                                          mode != 0 ? 1 : 0);
}

void update_large_soc_scaling(const SlackView& v, const double* s, const double* z,
                              std::int64_t numLarge, cudaStream_t stream) {
  if (numLarge < 1 || v.batch < 1) return;
  launch<update_large_soc_scaling_kernel>(batchGrid(numLarge, v.batch), dim3(kThreadsPerBlock), 0,
                                          stream, v, s, z, numLarge);
}

bool Cones::updateSlackScaling(const BatchedVector& s, const BatchedVector& z,
                               const BatchedVector& mu, int mode, cudaStream_t stream,
                               const std::int8_t* gate) {
  const SlackView v = makeSlackView(*this);
  if ((num_so_cones > 0 || num_gen_power_cones > 0) && v.batch > 0) {
    std::fill(scaling_ok, scaling_ok + v.batch, 1);
  }
  const std::int64_t count =
      std::max({num_power_cones, num_exp_cones, num_nonneg_cones,
                num_gen_power_cones - num_wide_genpow, num_so_cones - num_large_soc_scaling});
  update_scaling_all_cones(v, s.data(), z.data(), mu.data(), mode, count, stream);
  update_large_soc_scaling(v, s.data(), z.data(), num_large_soc_scaling, stream);
  if (num_wide_genpow > 0 && v.batch > 0) {
    launch<update_large_genpow_scaling_kernel>(batchGrid(num_wide_genpow, v.batch),
                                               dim3(kThreadsPerBlock), 0, stream, v, z.data(),
                                               mu.data(), num_wide_genpow);
  }
  bool ok = true;
  if (num_psd_cones > 0) {
    updatePsdScaling(s.data(), z.data(), v.m, d_scaling_ok, stream);
    if (scaling_ok != nullptr) {
      cudaStreamSynchronize(stream);
      ok = std::all_of(scaling_ok, scaling_ok + v.batch, [](std::int32_t f) { return f != 0; });
    }
  }
  if (num_large_genpow > 0) {
    check_cuda(cudaMemcpyAsync(genpow_mu.data(), mu.data(), v.batch * sizeof(double),
                               cudaMemcpyDeviceToDevice, stream),
               __FILE__, __LINE__);
  }
  if (num_gen_power_cones > 0) {
    if (mode != 0) {
      genpow_pd_values.setConstant(0.0, stream);
      genpow_pd_coeffs.setConstant(0.0, stream);
    } else {
      try_compute_pd_axes_genpow(v, s.data(), mu.data(), gate, stream);
    }
  }
  return ok;
}

}  // namespace zerbal
