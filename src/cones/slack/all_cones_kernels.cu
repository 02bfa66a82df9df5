// The all-cones kernels of the iteration on slack-shaped vectors: start
// point, affine term, slack step from a complementarity residual, Hessian
// product and combined term. One block per problem; the threads take the rows
// or whole cones of each kind in turn. PSD cones get kernels of their own.
#include <algorithm>

#include "cones/math/exp_pow_math.h"
#include "cones/math/genpow_math.h"
#include "cones/math/soc_math.h"
#include "cones/math/third_order_corrections.h"
#include "cones/slack/slack_view.h"
#include "core/batch_grid.h"
#include "core/cones.h"

namespace zerbal {
namespace {

__device__ __forceinline__ std::int64_t socRow(const SlackView& v, std::int64_t b, std::int64_t c) {
  return b * v.m + v.socStart + v.socSlackOffsets[c];
}

__device__ __forceinline__ std::int64_t genpowRow(const SlackView& v, std::int64_t b,
                                                  std::int64_t c) {
  return b * v.m + v.genpowStart + v.genpowSlackOffsets[c];
}

__device__ __forceinline__ genpow::Shape genpowShape(const SlackView& v, std::int64_t c) {
  return {v.genpowAlphas + v.genpowAlphaOffsets[c], v.genpowDim1s[c], v.genpowDim2s[c]};
}

// The stored compact dual Hessian of generalized power cone c of problem b.
__device__ third_order::GenpowHessian genpowHessian(const SlackView& v, std::int64_t b,
                                                    std::int64_t c) {
  const std::int64_t off = b * v.genpowTotal + v.genpowOffsets[c];
  const std::int64_t aoff = b * v.genpowDim1Total + v.genpowAlphaOffsets[c];
  return {v.genpowP + off, v.genpowQ + aoff,
          v.genpowR + b * v.genpowDim2Total + v.genpowOffsets[c] - v.genpowAlphaOffsets[c],
          v.genpowD1 + aoff, v.genpowD2[b * v.numGenpow + c]};
}

// Rows of the exponential, power and generalized power cones, which several
// operations copy through unchanged.
__device__ void copyNonSymmetricRows(const SlackView& v, std::int64_t b, double* out,
                                     const double* in) {
  const std::int64_t rows = v.m - v.expStart;
  for (std::int64_t i = threadIdx.x; i < rows; i += blockDim.x) {
    out[b * v.m + v.expStart + i] = in[b * v.m + v.expStart + i];
  }
}

__global__ void initAllConesKernel(SlackView v, double* s, double* z) {
  const std::int64_t b = blockIdx.x;
  auto both = [&](std::int64_t row, double value) { s[row] = z[row] = value; };
  for (std::int64_t i = threadIdx.x; i < v.numZero; i += blockDim.x) both(b * v.m + i, 0.0);
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x) {
    both(b * v.m + v.nonnegStart + i, 1.0);
  }
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    for (std::int64_t i = 0; i < v.socDims[c]; ++i) both(socRow(v, b, c) + i, i == 0 ? 1.0 : 0.0);
  }
  const double e[3] = {-1.051383945322714, 0.556409619469370, 1.258967884768947};
  for (std::int64_t c = threadIdx.x; c < v.numExp; c += blockDim.x) {
    for (int i = 0; i < 3; ++i) both(b * v.m + v.expStart + 3 * c + i, e[i]);
  }
  for (std::int64_t c = threadIdx.x; c < v.numPow; c += blockDim.x) {
    const double a = v.powAlphas[c];
    const std::int64_t row = b * v.m + v.powStart + 3 * c;
    both(row, sqrt(1.0 + a));
    both(row + 1, sqrt((1.0 - a) + 1.0));
    both(row + 2, 0.0);
  }
  for (std::int64_t c = threadIdx.x; c < v.numGenpow; c += blockDim.x) {
    const genpow::Shape g = genpowShape(v, c);
    for (std::int64_t i = 0; i < g.dim(); ++i) {
      both(genpowRow(v, b, c) + i, i < g.dim1 ? sqrt(1.0 + g.alphas[i]) : 0.0);
    }
  }
}

// PSD blocks: problem on x, cone on y (folded into z past 65535 cones).
struct PsdRows {
  const std::int64_t *dims, *slackOffsets, *dimOffsets, *hessOffsets;
  std::int64_t count, start, m, dimTotal, hessTotal;
};

__device__ __forceinline__ bool isDiagonal(std::int64_t idx) {
  std::int64_t j = 0;
  while ((j + 1) * (j + 2) / 2 <= idx) ++j;
  return idx - j * (j + 1) / 2 == j;
}

__global__ void initPsdConesKernel(PsdRows p, double* s, double* z) {
  const std::int64_t c = problemIndex();
  if (c >= p.count) return;
  const std::int64_t b = blockIdx.x, k = p.dims[c];
  const std::int64_t row = b * p.m + p.start + p.slackOffsets[c];
  for (std::int64_t idx = threadIdx.x; idx < k * (k + 1) / 2; idx += blockDim.x) {
    s[row + idx] = z[row + idx] = isDiagonal(idx) ? 1.0 : 0.0;
  }
}

__global__ void affine_ds_all_cones_kernel(SlackView v, double* ds, const double* s) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t i = threadIdx.x; i < v.numZero; i += blockDim.x) ds[b * v.m + i] = 0.0;
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x) {
    const double l = v.nonnegLambda[b * v.numNonneg + i];
    ds[b * v.m + v.nonnegStart + i] = l * l;
  }
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    const std::int64_t d = v.socDims[c];
    const double* l = v.socLambda + b * v.socTotal + v.socOffsets[c];
    double* out = ds + socRow(v, b, c);
    out[0] = l[0] * l[0] + soc::tailDot(l, l, d);
    for (std::int64_t i = 1; i < d; ++i) out[i] = 2.0 * l[0] * l[i];
  }
  copyNonSymmetricRows(v, b, ds, s);
}

__global__ void psd_affine_ds_kernel(PsdRows p, double* ds, const double* lambda) {
  const std::int64_t c = problemIndex();
  if (c >= p.count) return;
  const std::int64_t b = blockIdx.x, k = p.dims[c];
  const std::int64_t row = b * p.m + p.start + p.slackOffsets[c];
  const double* l = lambda + b * p.dimTotal + p.dimOffsets[c];
  for (std::int64_t idx = threadIdx.x; idx < k * (k + 1) / 2; idx += blockDim.x) {
    std::int64_t j = 0;
    while ((j + 1) * (j + 2) / 2 <= idx) ++j;
    ds[row + idx] = idx - j * (j + 1) / 2 == j ? l[j] * l[j] : 0.0;
  }
}

__global__ void ds_from_dz_offset_all_cones_kernel(SlackView v, double* out, const double* ds,
                                                   const double* z) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t i = threadIdx.x; i < v.numZero; i += blockDim.x) out[b * v.m + i] = 0.0;
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x) {
    const std::int64_t row = b * v.m + v.nonnegStart + i;
    out[row] = ds[row] / z[row];
  }
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    const std::int64_t off = b * v.socTotal + v.socOffsets[c], row = socRow(v, b, c);
    soc::dsFromDzOffset(v.socLambda + off, v.socW + off, v.socEta[b * v.numSoc + c], ds + row,
                        z + row, v.socDims[c], out + row);
  }
  copyNonSymmetricRows(v, b, out, ds);
}

__device__ void mulGenpow(const SlackView& v, std::int64_t b, std::int64_t c, const double* x,
                          double* out) {
  const genpow::Shape g = genpowShape(v, c);
  const std::int64_t d = g.dim();
  if (d <= 4) {
    const double* h = v.genpowHess + b * v.genpowHessTotal + v.genpowHessOffsets[c];
    for (std::int64_t r = 0; r < d; ++r) {
      double acc = 0.0;
      for (std::int64_t col = 0; col < d; ++col) {
        const std::int64_t lo = r < col ? r : col, hi = r < col ? col : r;
        acc += h[lo * d - lo * (lo + 1) / 2 + hi] * x[col];
      }
      out[r] = acc;
    }
    return;
  }
  const third_order::GenpowHessian h = genpowHessian(v, b, c);
  genpow::mulRepresentation(g, h.p, h.q, h.r, h.d1, h.d2, x, out);
  const double mu = v.genpowMu[b];
  for (std::int64_t i = 0; i < d; ++i) out[i] *= mu;
  if (!(v.pdValues[b * v.numGenpow + c] > 0.5)) return;
  const double* axes = v.pdAxes + b * 6 * v.genpowTotal + 6 * v.genpowOffsets[c];
  const std::int64_t k6 = b * 6 * v.numGenpow + 6 * c;
  for (int k = 0; k < 6; ++k) {
    const double ck = v.pdCoeffs[k6 + k];
    if (ck == 0.0) continue;
    const double* a = axes + k * d;
    double ax = 0.0;
    for (std::int64_t i = 0; i < d; ++i) ax += a[i] * x[i];
    const double f = ck * v.pdScales[k6 + k] * ax;
    for (std::int64_t i = 0; i < d; ++i) out[i] += f * a[i];
  }
}

__global__ void mul_hs_all_cones_kernel(SlackView v, double* out, const double* x) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t i = threadIdx.x; i < v.numZero; i += blockDim.x) out[b * v.m + i] = 0.0;
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x) {
    const double w = v.nonnegW[b * v.numNonneg + i];
    const std::int64_t row = b * v.m + v.nonnegStart + i;
    out[row] = w * w * x[row];
  }
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    const std::int64_t row = socRow(v, b, c);
    soc::mulHs(v.socW + b * v.socTotal + v.socOffsets[c], v.socEta[b * v.numSoc + c], x + row,
               v.socDims[c], out + row);
  }
  for (std::int64_t c = threadIdx.x; c < v.numExp; c += blockDim.x) {
    const std::int64_t row = b * v.m + v.expStart + 3 * c;
    exppow::mulSym3(v.expHess + 6 * (b * v.numExp + c), x + row, out + row);
  }
  for (std::int64_t c = threadIdx.x; c < v.numPow; c += blockDim.x) {
    const std::int64_t row = b * v.m + v.powStart + 3 * c;
    exppow::mulSym3(v.powHess + 6 * (b * v.numPow + c), x + row, out + row);
  }
  for (std::int64_t c = threadIdx.x; c < v.numGenpow; c += blockDim.x) {
    const std::int64_t row = genpowRow(v, b, c);
    mulGenpow(v, b, c, x + row, out + row);
  }
}

__global__ void psd_mul_Hs_kernel(PsdRows p, double* out, const double* x, const double* hess) {
  const std::int64_t c = problemIndex();
  if (c >= p.count) return;
  const std::int64_t b = blockIdx.x, k = p.dims[c], t = k * (k + 1) / 2;
  const std::int64_t row = b * p.m + p.start + p.slackOffsets[c];
  const double* h = hess + b * p.hessTotal + p.hessOffsets[c];
  for (std::int64_t i = threadIdx.x; i < t; i += blockDim.x) {
    double acc = 0.0;
    for (std::int64_t j = 0; j < t; ++j) {
      const std::int64_t lo = i < j ? i : j, hi = i < j ? j : i;
      acc += h[lo + hi * (hi + 1) / 2] * x[row + j];
    }
    out[row + i] = acc;
  }
}

__device__ void shiftExpPow(const double* g, const double* hd, const double* z, const double* dz,
                            const double* ds, double sigmaMu, double alpha, bool isExp,
                            double* shift) {
  double u[3], eta[3] = {0.0, 0.0, 0.0};
  if (third_order::solveSym3(hd, ds, u)) {
    if (isExp) {
      third_order::expCorrection(z, u, dz, eta);
    } else {
      third_order::powCorrection(z, alpha, u, dz, eta);
    }
  }
  for (int i = 0; i < 3; ++i) shift[i] = sigmaMu * g[i] - eta[i];
}

__global__ void combined_ds_shift_all_cones_kernel(SlackView v, double* shift, double* stepZ,
                                                   double* stepS, const double* sigmaMu) {
  const std::int64_t b = blockIdx.x;
  const double sm = sigmaMu[b];
  for (std::int64_t i = threadIdx.x; i < v.numZero; i += blockDim.x) shift[b * v.m + i] = 0.0;
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x) {
    const std::int64_t row = b * v.m + v.nonnegStart + i;
    shift[row] = stepS[row] * stepZ[row] - sm;
  }
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    const std::int64_t row = socRow(v, b, c);
    soc::combinedShift(v.socW + b * v.socTotal + v.socOffsets[c], v.socEta[b * v.numSoc + c],
                       stepZ + row, stepS + row, sm, v.socDims[c], shift + row);
  }
  for (std::int64_t c = threadIdx.x; c < v.numExp; c += blockDim.x) {
    const std::int64_t row = b * v.m + v.expStart + 3 * c, k = b * v.numExp + c;
    shiftExpPow(v.expGrad + 3 * k, v.expHessDual + 6 * k, v.expZ + 3 * k, stepZ + row, stepS + row,
                sm, 0.0, true, shift + row);
  }
  for (std::int64_t c = threadIdx.x; c < v.numPow; c += blockDim.x) {
    const std::int64_t row = b * v.m + v.powStart + 3 * c, k = b * v.numPow + c;
    shiftExpPow(v.powGrad + 3 * k, v.powHessDual + 6 * k, v.powZ + 3 * k, stepZ + row, stepS + row,
                sm, v.powAlphas[c], false, shift + row);
  }
  for (std::int64_t c = threadIdx.x; c < v.numGenpow; c += blockDim.x) {
    const std::int64_t row = genpowRow(v, b, c);
    const std::int64_t off = b * v.genpowTotal + v.genpowOffsets[c];
    const genpow::Shape g = genpowShape(v, c);
    double* eta = shift + row;
    third_order::genpowCorrection(g, genpowHessian(v, b, c), v.genpowZ + off, stepZ + row,
                                  stepS + row, v.genpowShiftA + off, v.genpowShiftB + off, eta);
    for (std::int64_t i = 0; i < g.dim(); ++i) eta[i] = sm * v.genpowGrad[off + i] - eta[i];
  }
}

PsdRows psdRows(const Cones& c, const SlackView& v) {
  return PsdRows{c.d_psd_dims,
                 c.d_psd_slack_offsets,
                 c.d_psd_dim_offsets,
                 c.d_psd_hess_offsets,
                 c.num_psd_cones,
                 v.psdStart,
                 v.m,
                 c.psd_dim_total,
                 c.psd_hess_total};
}

dim3 psdGrid(const Cones& c) {
  return batchGrid(c.setup_batch_size, c.num_psd_cones);
}

dim3 problemGrid(const SlackView& v) {
  return dim3(static_cast<unsigned>(v.batch));
}

}  // namespace

void Cones::initAllCones(BatchedVector& s, BatchedVector& z, cudaStream_t stream) {
  const SlackView v = makeSlackView(*this);
  const std::int64_t count = std::max({num_zero_cones, num_nonneg_cones, num_exp_cones,
                                       num_power_cones, num_so_cones, num_gen_power_cones});
  if (v.m == 0 || v.batch < 1) return;
  if (count > 0) {
    launch<initAllConesKernel>(problemGrid(v), dim3(allConesBlock(count)), 0, stream, v, s.data(),
                               z.data());
  }
  // PSD-only cone sets still get their identity start.
  if (num_psd_cones > 0) {
    launch<initPsdConesKernel>(psdGrid(*this), dim3(kThreadsPerBlock), 0, stream, psdRows(*this, v),
                               s.data(), z.data());
  }
  cudaStreamSynchronize(stream);
}

void Cones::affine_ds_all_cones(BatchedVector& ds, const BatchedVector& s, cudaStream_t stream) {
  const SlackView v = makeSlackView(*this);
  if (v.batch < 1) return;
  const std::int64_t count = std::max({num_zero_cones, num_nonneg_cones, num_gen_power_cones,
                                       num_so_cones, 3 * num_exp_cones, 3 * num_power_cones});
  launch<affine_ds_all_cones_kernel>(problemGrid(v), dim3(allConesBlock(count)), 0, stream, v,
                                     ds.data(), s.data());
  if (num_psd_cones > 0) {
    launch<psd_affine_ds_kernel>(psdGrid(*this), dim3(kThreadsPerBlock), 0, stream,
                                 psdRows(*this, v), ds.data(), psd_lambda.data());
  }
}

void Cones::ds_from_dz_offset_all_cones(BatchedVector& out, const BatchedVector& ds, BatchedVector&,
                                        const BatchedVector& z, cudaStream_t stream) {
  const SlackView v = makeSlackView(*this);
  if (v.batch < 1) return;
  const std::int64_t count = std::max({num_zero_cones, num_nonneg_cones, num_gen_power_cones,
                                       num_so_cones, 3 * num_exp_cones, 3 * num_power_cones});
  launch<ds_from_dz_offset_all_cones_kernel>(problemGrid(v), dim3(allConesBlock(count)), 0, stream,
                                             v, out.data(), ds.data(), z.data());
  if (num_psd_cones >= 1) psdDsFromDzOffset(out.data(), ds.data(), v.psdStart, v.m, stream);
}

void Cones::mul_hs_all_cones(BatchedVector& out, const BatchedVector& x, BatchedVector&,
                             cudaStream_t stream) {
  const SlackView v = makeSlackView(*this);
  if (v.batch < 1) return;
  const std::int64_t count = std::max({num_zero_cones, num_nonneg_cones, num_exp_cones,
                                       num_power_cones, num_gen_power_cones, num_so_cones});
  launch<mul_hs_all_cones_kernel>(problemGrid(v), dim3(allConesBlock(count)), 0, stream, v,
                                  out.data(), x.data());
  if (num_psd_cones > 0) {
    launch<psd_mul_Hs_kernel>(psdGrid(*this), dim3(kThreadsPerBlock), 0, stream, psdRows(*this, v),
                              out.data(), x.data(), psd_hess.data());
  }
}

void Cones::combined_ds_shift_all_cones(BatchedVector& shift, BatchedVector& step_z,
                                        BatchedVector& step_s, const BatchedVector& sigma_mu,
                                        cudaStream_t stream) {
  const SlackView v = makeSlackView(*this);
  if (v.batch < 1) return;
  const std::int64_t count = std::max({num_zero_cones, num_nonneg_cones, num_exp_cones,
                                       num_power_cones, num_gen_power_cones, num_so_cones});
  launch<combined_ds_shift_all_cones_kernel>(problemGrid(v), dim3(allConesBlock(count)), 0, stream,
                                             v, shift.data(), step_z.data(), step_s.data(),
                                             sigma_mu.data());
  if (num_psd_cones > 0) {
    psdCombinedDsShift(shift.data(), step_z.data(), step_s.data(), sigma_mu.data(), v.psdStart, v.m,
                       stream);
  }
}

}  // namespace zerbal
