#include "cones/direct_x/xcone_cone_threads.h"
#include "cones/direct_x/xcone_genpow.h"
#include "cones/direct_x/xcone_genpow_cone.h"
#include "cones/math/xcone_primal_math.h"
#include "platform/collectives.h"

namespace zerbal {

namespace {

constexpr int kSmall = 4;  // cones of at most 4 entries keep a dense block
using Block = double[kSmall][kSmall];

struct SmallCone {
  double x[kSmall], z[kSmall], g[kSmall];
  const double* alphas;
  std::int64_t dim1, d;
};

__device__ double dotN(const double* a, const double* b, std::int64_t d) {
  double acc = 0.0;
  for (std::int64_t i = 0; i < d; ++i) acc += a[i] * b[i];
  return acc;
}

__device__ void mulBlock(const Block& m, const double* v, std::int64_t d, double* out) {
  for (std::int64_t i = 0; i < d; ++i) out[i] = dotN(m[i], v, d);
}

// ||m v - want|| / max(||want||, 1).
__device__ double mapError(const Block& m, const double* v, const double* want, std::int64_t d) {
  double mv[kSmall], err = 0.0;
  mulBlock(m, v, d, mv);
  for (std::int64_t i = 0; i < d; ++i) err += (mv[i] - want[i]) * (mv[i] - want[i]);
  return sqrt(err) / fmax(sqrt(dotN(want, want, d)), 1.0);
}

// The dual barrier gradient at z; false when z is not in the dual interior.
__device__ bool dualGradient(const SmallCone& c, double* gd) {
  double logPhi = 0.0, tail = 0.0;
  for (std::int64_t j = 0; j < c.dim1; ++j) {
    if (!(c.z[j] > 0.0)) return false;
    logPhi += 2.0 * c.alphas[j] * log(c.z[j] / c.alphas[j]);
  }
  for (std::int64_t k = c.dim1; k < c.d; ++k) tail += c.z[k] * c.z[k];
  const double phi = exp(logPhi);
  const double psi = phi - tail;
  if (!(psi > 0.0)) return false;
  for (std::int64_t j = 0; j < c.dim1; ++j) {
    const double a = c.alphas[j];
    gd[j] = phi * (-2.0 * a / c.z[j]) / psi - (1.0 - a) / c.z[j];
  }
  for (std::int64_t k = c.dim1; k < c.d; ++k) gd[k] = 2.0 / psi * c.z[k];
  return true;
}

// H = (I - P0) Ha (I - P0) + z z'/<x, z> + dz dz'/<dx, dz>, P0 the projector
// onto span{x, dx}, so that H x = z and H dx = dz; false (h untouched) when a
// step degenerates or the result misses either identity.
__device__ bool primalDualBlock(const SmallCone& c, const Block& ha, Block& h) {
  const double g = xprimal::kGuard;
  const std::int64_t d = c.d;
  double gd[kSmall], dx[kSmall], dz[kSmall], xh[kSmall], v[kSmall], h1[kSmall], h2[kSmall];
  if (!dualGradient(c, gd)) return false;
  const double xz = dotN(c.x, c.z, d);
  if (!(xz > g)) return false;
  const double muc = xz / static_cast<double>(c.dim1 + 1);
  for (std::int64_t i = 0; i < d; ++i) {
    dx[i] = c.x[i] + muc * gd[i];
    dz[i] = c.z[i] + muc * c.g[i];
  }
  const double dxdz = dotN(dx, dz, d);
  const double nx = sqrt(dotN(c.x, c.x, d));
  if (!(dxdz > g) || !(nx > g)) return false;
  for (std::int64_t i = 0; i < d; ++i) xh[i] = c.x[i] / nx;
  const double along = dotN(dx, xh, d);
  for (std::int64_t i = 0; i < d; ++i) v[i] = dx[i] - along * xh[i];
  const double again = dotN(v, xh, d);
  for (std::int64_t i = 0; i < d; ++i) v[i] -= again * xh[i];
  const double nv = sqrt(dotN(v, v, d));
  if (!(nv > g)) return false;
  for (std::int64_t i = 0; i < d; ++i) v[i] /= nv;
  mulBlock(ha, xh, d, h1);
  mulBlock(ha, v, d, h2);
  const double ma = dotN(xh, h1, d), mb = dotN(xh, h2, d), mc = dotN(v, h2, d);
  Block out;
  for (std::int64_t i = 0; i < d; ++i) {
    for (std::int64_t j = 0; j < d; ++j) {
      out[i][j] = ha[i][j] - h1[i] * xh[j] - h2[i] * v[j] - xh[i] * h1[j] - v[i] * h2[j] +
                  ma * xh[i] * xh[j] + mb * (xh[i] * v[j] + v[i] * xh[j]) + mc * v[i] * v[j] +
                  c.z[i] * c.z[j] / xz + dz[i] * dz[j] / dxdz;
    }
  }
  if (!(mapError(out, c.x, c.z, d) <= 1e-7) || !(mapError(out, dx, dz, d) <= 1e-7)) return false;
  for (std::int64_t i = 0; i < d; ++i)
    for (std::int64_t j = 0; j < d; ++j) h[i][j] = out[i][j];
  return true;
}

// The compact representation's arrays of one cone of one problem.
struct Representation {
  double *p, *q, *r, *d1, *d2;
};

__device__ void identityScaling(const GenpowCone& c, bool large, double* h, Representation rep,
                                double* grad) {
  const std::int64_t d = c.dim();
  if (large) {
    for (std::int64_t i = 0; i < d; ++i) {
      h[i] = 1.0;
      rep.p[i] = 0.0;
    }
    for (std::int64_t j = 0; j < c.dim1; ++j) rep.q[j] = 0.0;
    for (std::int64_t k = 0; k < c.dim2; ++k) rep.r[k] = 0.0;
    *rep.d2 = 1.0;
  } else {
    xprimal::setPackedIdentity(h, d);
  }
  for (std::int64_t i = 0; i < d; ++i) grad[i] = 0.0;
}

__device__ xprimal::GenpowEntry entryAt(const xprimal::GenpowScalars& s,
                                        const xprimal::GenpowPoint& pt, std::int64_t i) {
  return i < pt.dim1 ? xprimal::genpowHead(s, pt.at(i), pt.alphas[i])
                     : xprimal::genpowTail(s, pt.at(i));
}

__device__ void largeScaling(const xprimal::GenpowScalars& s, const xprimal::GenpowPoint& pt,
                             double mu, double* h, Representation rep, double* grad) {
  const double root = sqrt(mu);
  for (std::int64_t i = 0; i < pt.dim(); ++i) {
    const xprimal::GenpowEntry e = entryAt(s, pt, i);
    grad[i] = e.grad;
    h[i] = mu * e.d0;
    rep.p[i] = -root * e.p;
    if (i < pt.dim1) {
      rep.d1[i] = mu * e.d0;
      rep.q[i] = -root * e.q;
    } else {
      rep.r[i - pt.dim1] = -root * e.r;
    }
  }
  *rep.d2 = 2.0 * mu / s.psi;
}

__device__ void smallScaling(const xprimal::GenpowScalars& s, const xprimal::GenpowPoint& pt,
                             const double* z, double mu, double* h, double* d2, double* grad) {
  SmallCone c{};
  c.alphas = pt.alphas;
  c.dim1 = pt.dim1;
  c.d = pt.dim();
  double P[kSmall], Q[kSmall], R[kSmall], D[kSmall];
  for (std::int64_t i = 0; i < c.d; ++i) {
    const xprimal::GenpowEntry e = entryAt(s, pt, i);
    grad[i] = c.g[i] = e.grad;
    c.x[i] = pt.at(i);
    c.z[i] = z[i];
    P[i] = e.p, Q[i] = e.q, R[i] = e.r, D[i] = e.d0;
  }
  Block ha, hs;
  for (std::int64_t i = 0; i < c.d; ++i) {
    for (std::int64_t j = 0; j < c.d; ++j) {
      ha[i][j] = mu * ((i == j ? D[i] : 0.0) + P[i] * P[j] - Q[i] * Q[j] - R[i] * R[j]);
    }
  }
  *d2 = 2.0 * mu / s.psi;
  if (!primalDualBlock(c, ha, hs)) {
    for (std::int64_t i = 0; i < c.d; ++i)
      for (std::int64_t j = 0; j < c.d; ++j) hs[i][j] = ha[i][j];
  }
  for (std::int64_t j = 0; j < c.d; ++j) {
    for (std::int64_t i = 0; i <= j; ++i)
      h[xprimal::packedIndex(i, j)] = 0.5 * (hs[i][j] + hs[j][i]);
  }
}

}  // namespace

__global__ void update_xcones_genpow_scaling_kernel(
    const double* x, const double* z_x, const double* mu, const std::int64_t* kinds,
    const std::int64_t* sizes, const std::int64_t* offsets, const std::int64_t* hess_offsets,
    const std::int64_t* indices, const std::int64_t* genpow_index, const std::int64_t* dim1s,
    const std::int64_t* dim2s, const std::int64_t* alpha_offsets,
    const std::int64_t* genpow_offsets, const std::int64_t* large_index,
    const std::int64_t* large_offsets, const std::int64_t* large_dim1_offsets,
    const std::int64_t* large_dim2_offsets, const double* alphas, double* hess, double* work_b,
    double* genpow_p, double* genpow_q, double* genpow_r, double* genpow_d1, double* genpow_d2,
    std::int64_t n, std::int64_t num_dir_cones, std::int64_t num_xcone_genpow,
    std::int64_t xcone_total, std::int64_t xcone_hess_total, std::int64_t xcone_genpow_total,
    std::int64_t xcone_genpow_dim1_total, std::int64_t xcone_genpow_dim2_total,
    std::int64_t num_xcone_large_genpow, std::int64_t xcone_large_genpow_total) {
  const std::int64_t b = blockIdx.x;
  const double mub = mu[b];
  forEachConeOf(XConeKind::GenPower, kinds, num_dir_cones, [&](std::int64_t cone) {
    const GenpowCone c =
        genpowCone(cone, sizes, offsets, indices, genpow_index, dim1s, alpha_offsets, alphas);
    const std::int64_t aoff = alpha_offsets[c.g], goff = genpow_offsets[c.g];
    const Representation rep{
        genpow_p + b * xcone_genpow_total + goff, genpow_q + b * xcone_genpow_dim1_total + aoff,
        genpow_r + b * xcone_genpow_dim2_total + goff - aoff,
        genpow_d1 + b * xcone_genpow_dim1_total + aoff, genpow_d2 + b * num_xcone_genpow + c.g};
    double* h = hess + b * xcone_hess_total + hess_offsets[cone];
    double* grad = work_b + b * xcone_total + offsets[cone];
    const bool large = large_index[c.g] >= 0;
    const xprimal::GenpowPoint pt{x + b * n, c.idx, c.alphas, c.dim1, c.dim2};
    double logPhi = 0.0, W = 0.0;
    if (!xprimal::genpowLogPhi(pt, &logPhi, &W) || !(exp(logPhi) - W > 0.0)) {
      identityScaling(c, large, h, rep, grad);
      return;
    }
    const xprimal::GenpowScalars s = xprimal::genpowScalars(logPhi, W);
    if (large) {
      largeScaling(s, pt, mub, h, rep, grad);
    } else {
      smallScaling(s, pt, z_x + b * xcone_total + offsets[cone], mub, h, rep.d2, grad);
    }
  });
}

void update_xcones_genpow_scaling(
    const double* x, const double* z_x, const double* mu, const std::int64_t* kinds,
    const std::int64_t* sizes, const std::int64_t* offsets, const std::int64_t* hess_offsets,
    const std::int64_t* indices, const std::int64_t* genpow_index, const std::int64_t* dim1s,
    const std::int64_t* dim2s, const std::int64_t* alpha_offsets,
    const std::int64_t* genpow_offsets, const std::int64_t* large_index,
    const std::int64_t* large_offsets, const std::int64_t* large_dim1_offsets,
    const std::int64_t* large_dim2_offsets, const double* alphas, double* hess, double* work_b,
    double* genpow_p, double* genpow_q, double* genpow_r, double* genpow_d1, double* genpow_d2,
    std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones, std::int64_t num_xcone_genpow,
    std::int64_t xcone_total, std::int64_t xcone_hess_total, std::int64_t xcone_genpow_total,
    std::int64_t xcone_genpow_dim1_total, std::int64_t xcone_genpow_dim2_total,
    std::int64_t num_xcone_large_genpow, std::int64_t xcone_large_genpow_total,
    cudaStream_t stream) {
  launchPerProblem<update_xcones_genpow_scaling_kernel>(
      batch, num_dir_cones, stream, x, z_x, mu, kinds, sizes, offsets, hess_offsets, indices,
      genpow_index, dim1s, dim2s, alpha_offsets, genpow_offsets, large_index, large_offsets,
      large_dim1_offsets, large_dim2_offsets, alphas, hess, work_b, genpow_p, genpow_q, genpow_r,
      genpow_d1, genpow_d2, n, num_dir_cones, num_xcone_genpow, xcone_total, xcone_hess_total,
      xcone_genpow_total, xcone_genpow_dim1_total, xcone_genpow_dim2_total, num_xcone_large_genpow,
      xcone_large_genpow_total);
}

namespace {

// A long column is written normalised with its diagonal divided by its
// squared norm, so the eliminated term sign * v v' is unchanged.
struct Column {
  double scale, diag;
};

__device__ Column columnFor(double squaredNorm, double sign) {
  if (squaredNorm > 1e12) return {1.0 / sqrt(squaredNorm), sign / squaredNorm};
  return {1.0, sign};
}

__device__ void writeSlot(double* kv, const std::int64_t* slots, std::int64_t at, double value) {
  const std::int64_t slot = slots[at];
  if (slot >= 0) kv[slot] = value;
}

}  // namespace

__global__ void refresh_xcone_genpow_expansion_kernel(
    double* kkt_values, const double* genpow_p, const double* genpow_q, const double* genpow_r,
    const std::int64_t* large_offsets, const std::int64_t* large_alpha_offsets,
    const std::int64_t* large_dim1_offsets, const std::int64_t* large_dim2_offsets,
    const std::int64_t* large_cones, const std::int64_t* dim1s, const std::int64_t* dim2s,
    const std::int64_t* genpow_offsets, const std::int64_t* q_slot, const std::int64_t* r_slot,
    const std::int64_t* p_slot, const std::int64_t* diag_slots, std::int64_t batch,
    std::int64_t nnzK, std::int64_t num_xcone_large_genpow, std::int64_t xcone_genpow_total,
    std::int64_t xcone_genpow_dim1_total, std::int64_t xcone_genpow_dim2_total) {
  const std::int64_t b = problemIndex();
  const std::int64_t e = xconeConeIndex();
  if (b >= batch || e >= num_xcone_large_genpow) return;
  const std::int64_t g = large_cones[e];
  const std::int64_t dim1 = dim1s[g], dim2 = dim2s[g];
  const std::int64_t aoff = large_alpha_offsets[e], goff = genpow_offsets[g];
  const double* p = genpow_p + b * xcone_genpow_total + goff;
  const double* q = genpow_q + b * xcone_genpow_dim1_total + aoff;
  const double* r = genpow_r + b * xcone_genpow_dim2_total + goff - aoff;
  double sq = 0.0, sr = 0.0, sp = 0.0;
  for (std::int64_t i = threadIdx.x; i < dim1 + dim2; i += blockDim.x) {
    sp += p[i] * p[i];
    if (i < dim1) sq += q[i] * q[i];
    if (i >= dim1) sr += r[i - dim1] * r[i - dim1];
  }
  sq = blockReduce(sq, SumOp{});
  sr = blockReduce(sr, SumOp{});
  sp = blockReduce(sp, SumOp{});
  const Column cq = columnFor(sq, 1.0), cr = columnFor(sr, 1.0), cp = columnFor(sp, -1.0);
  double* kv = kkt_values + b * nnzK;
  // The p slots of cone g start at its prefix over the large cones before it,
  // which the table holds at g (it counts small cones as 0).
  const std::int64_t pStart = large_offsets[g];
  for (std::int64_t i = threadIdx.x; i < dim1 + dim2; i += blockDim.x) {
    writeSlot(kv, p_slot, pStart + i, cp.scale * p[i]);
    if (i < dim1) writeSlot(kv, q_slot, large_dim1_offsets[e] + i, cq.scale * q[i]);
    if (i >= dim1) {
      writeSlot(kv, r_slot, large_dim2_offsets[e] + i - dim1, cr.scale * r[i - dim1]);
    }
  }
  if (threadIdx.x == 0) {
    writeSlot(kv, diag_slots, 9 * e, cq.diag);
    writeSlot(kv, diag_slots, 9 * e + 1, cr.diag);
    writeSlot(kv, diag_slots, 9 * e + 2, cp.diag);
  }
}

void refresh_xcone_genpow_expansion(
    double* kkt_values, const double* genpow_p, const double* genpow_q, const double* genpow_r,
    const std::int64_t* large_offsets, const std::int64_t* large_alpha_offsets,
    const std::int64_t* large_dim1_offsets, const std::int64_t* large_dim2_offsets,
    const std::int64_t* large_cones, const std::int64_t* dim1s, const std::int64_t* dim2s,
    const std::int64_t* genpow_offsets, const std::int64_t* q_slot, const std::int64_t* r_slot,
    const std::int64_t* p_slot, const std::int64_t* diag_slots, std::int64_t batch,
    std::int64_t nnzK, std::int64_t num_xcone_large_genpow, std::int64_t xcone_genpow_total,
    std::int64_t xcone_genpow_dim1_total, std::int64_t xcone_genpow_dim2_total,
    cudaStream_t stream) {
  if (batch < 1 || num_xcone_large_genpow < 1) return;
  launch<refresh_xcone_genpow_expansion_kernel>(
      xconeConeGrid(num_xcone_large_genpow, batch), dim3(kXconeThreads), 0, stream, kkt_values,
      genpow_p, genpow_q, genpow_r, large_offsets, large_alpha_offsets, large_dim1_offsets,
      large_dim2_offsets, large_cones, dim1s, dim2s, genpow_offsets, q_slot, r_slot, p_slot,
      diag_slots, batch, nnzK, num_xcone_large_genpow, xcone_genpow_total, xcone_genpow_dim1_total,
      xcone_genpow_dim2_total);
}

}  // namespace zerbal
