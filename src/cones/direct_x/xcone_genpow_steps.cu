#include "cones/direct_x/xcone_cone_threads.h"
#include "cones/direct_x/xcone_genpow.h"
#include "cones/direct_x/xcone_genpow_cone.h"
#include "cones/math/asymmetric_step.h"
#include "cones/math/step_bounds.h"
#include "cones/math/xcone_primal_math.h"

namespace zerbal {

namespace {

// Visits the generalized power cones of this block's problem.
struct GenpowTables {
  const std::int64_t *kinds, *sizes, *offsets, *indices, *genpow_index, *dim1s, *alpha_offsets;
  const double* alphas;
  std::int64_t num_dir_cones;

  template <class Body>
  __device__ void forEach(Body body) const {
    forEachConeOf(XConeKind::GenPower, kinds, num_dir_cones, [&](std::int64_t c) {
      body(c, genpowCone(c, sizes, offsets, indices, genpow_index, dim1s, alpha_offsets, alphas));
    });
  }
};

// body(j) at every z_x position j (batched) of this problem's cones.
template <class Body>
__device__ void forEachGenpowPosition(const std::int64_t* kinds, const std::int64_t* sizes,
                                      const std::int64_t* offsets, std::int64_t num_dir_cones,
                                      std::int64_t xcone_total, Body body) {
  const std::int64_t base = static_cast<std::int64_t>(blockIdx.x) * xcone_total;
  forEachConeOf(XConeKind::GenPower, kinds, num_dir_cones, [&](std::int64_t c) {
    for (std::int64_t i = 0; i < sizes[c]; ++i) body(base + offsets[c] + i);
  });
}

__device__ double startValue(const GenpowCone& c, std::int64_t i) {
  return i < c.dim1 ? sqrt(1.0 + c.alphas[i]) : 0.0;
}

}  // namespace

__global__ void fill_step_rhs_zx_genpow_affine_kernel(
    double* rhs_zx, const double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, std::int64_t num_dir_cones, std::int64_t xcone_total) {
  forEachGenpowPosition(kinds, sizes, offsets, num_dir_cones, xcone_total,
                        [&](std::int64_t j) { rhs_zx[j] = z_x[j]; });
}

void fill_step_rhs_zx_genpow_affine(double* rhs_zx, const double* z_x, const std::int64_t* kinds,
                                    const std::int64_t* sizes, const std::int64_t* offsets,
                                    std::int64_t batch, std::int64_t num_dir_cones,
                                    std::int64_t xcone_total, cudaStream_t stream) {
  launchPerProblem<fill_step_rhs_zx_genpow_affine_kernel>(
      batch, num_dir_cones, stream, rhs_zx, z_x, kinds, sizes, offsets, num_dir_cones, xcone_total);
}

__global__ void add_combined_ds_shift_genpow_kernel(double* rhs_zx, const double* sigma_mu,
                                                    const double* work_b, const std::int64_t* kinds,
                                                    const std::int64_t* sizes,
                                                    const std::int64_t* offsets,
                                                    std::int64_t num_dir_cones,
                                                    std::int64_t xcone_total) {
  const double shift = sigma_mu[blockIdx.x];
  forEachGenpowPosition(kinds, sizes, offsets, num_dir_cones, xcone_total,
                        [&](std::int64_t j) { rhs_zx[j] += shift * work_b[j]; });
}

void add_combined_ds_shift_genpow(double* rhs_zx, const double* sigma_mu, const double* work_b,
                                  const std::int64_t* kinds, const std::int64_t* sizes,
                                  const std::int64_t* offsets, std::int64_t batch,
                                  std::int64_t num_dir_cones, std::int64_t xcone_total,
                                  cudaStream_t stream) {
  launchPerProblem<add_combined_ds_shift_genpow_kernel>(batch, num_dir_cones, stream, rhs_zx,
                                                        sigma_mu, work_b, kinds, sizes, offsets,
                                                        num_dir_cones, xcone_total);
}

__global__ void subtract_eta_primal_genpow_kernel(
    double* rhs_zx, const double* x, const double* dx, const double* dz_x, const double* mu,
    const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* indices, const std::int64_t* genpow_index, const std::int64_t* dim1s,
    const std::int64_t* alpha_offsets, const double* alphas, std::int64_t batch, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total) {
  const std::int64_t b = blockIdx.x;
  if (b >= batch) return;
  const double mu2 = mu[b] * mu[b];
  const double half = 0.5 * (mu2 * mu2);
  const double* dxb = dx + b * n;
  const GenpowTables tables{kinds, sizes,         offsets, indices,      genpow_index,
                            dim1s, alpha_offsets, alphas,  num_dir_cones};
  tables.forEach([&](std::int64_t cone, const GenpowCone& c) {
    const xprimal::GenpowPoint pt{x + b * n, c.idx, c.alphas, c.dim1, c.dim2};
    xprimal::GenpowThirdSums sums{};
    if (!xprimal::genpowThirdSums(pt, dxb, &sums)) return;
    const std::int64_t j0 = b * xcone_total + offsets[cone];
    double largestStep = 0.0, largestEta = 0.0;
    for (std::int64_t i = 0; i < c.dim(); ++i) {
      largestStep = fmax(largestStep, fabs(dz_x[j0 + i]));
      largestEta = fmax(largestEta, fabs(half * xprimal::genpowThirdEntry(pt, dxb, sums, i)));
    }
    const bool clamp = largestStep > 0.0 && largestEta > 1.5 * largestStep;
    const double factor = clamp ? 1.5 * largestStep / largestEta : 1.0;
    for (std::int64_t i = 0; i < c.dim(); ++i) {
      rhs_zx[j0 + i] -= half * xprimal::genpowThirdEntry(pt, dxb, sums, i) * factor;
    }
  });
}

void subtract_eta_primal_genpow(double* rhs_zx, const double* x, const double* dx,
                                const double* dz_x, const double* mu, const std::int64_t* kinds,
                                const std::int64_t* sizes, const std::int64_t* offsets,
                                const std::int64_t* indices, const std::int64_t* genpow_index,
                                const std::int64_t* dim1s, const std::int64_t* alpha_offsets,
                                const double* alphas, std::int64_t batch, std::int64_t n,
                                std::int64_t num_dir_cones, std::int64_t xcone_total,
                                cudaStream_t stream) {
  launchPerProblem<subtract_eta_primal_genpow_kernel>(
      batch, num_dir_cones, stream, rhs_zx, x, dx, dz_x, mu, kinds, sizes, offsets, indices,
      genpow_index, dim1s, alpha_offsets, alphas, batch, n, num_dir_cones, xcone_total);
}

__global__ void subtract_xcone_combined_from_workx_genpow_kernel(
    double* rhs_x, const double* rhs_zx, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total) {
  const std::int64_t b = blockIdx.x;
  forEachConeOf(XConeKind::GenPower, kinds, num_dir_cones, [&](std::int64_t c) {
    for (std::int64_t i = 0; i < sizes[c]; ++i) {
      rhs_x[b * n + indices[offsets[c] + i]] -= rhs_zx[b * xcone_total + offsets[c] + i];
    }
  });
}

void subtract_xcone_combined_from_workx_genpow(double* rhs_x, const double* rhs_zx,
                                               const std::int64_t* kinds, const std::int64_t* sizes,
                                               const std::int64_t* offsets,
                                               const std::int64_t* indices, std::int64_t batch,
                                               std::int64_t n, std::int64_t num_dir_cones,
                                               std::int64_t xcone_total, cudaStream_t stream) {
  launchPerProblem<subtract_xcone_combined_from_workx_genpow_kernel>(
      batch, num_dir_cones, stream, rhs_x, rhs_zx, kinds, sizes, offsets, indices, n, num_dir_cones,
      xcone_total);
}

namespace {

// The primal-dual terms of one large cone of one problem.
struct PdTerms {
  const double *axes, *coeffs, *scales;
  bool active;
};

// dz = -(D dx + <p, dx> p - <q, dx_u> q - <r, dx_w> r + active pd terms) - r,
// with dx gathered into the cone's first work vector.
__device__ void recoverLarge(const GenpowCone& c, const double* dxb, const double* diag,
                             const double* p, const double* q, const double* rr, const PdTerms& pd,
                             double* work, const double* t, double* dz) {
  const std::int64_t d = c.dim();
  double pdx = 0.0, qdx = 0.0, rdx = 0.0;
  for (std::int64_t i = 0; i < d; ++i) {
    work[i] = dxb[c.idx[i]];
    pdx += p[i] * work[i];
    if (i < c.dim1) qdx += q[i] * work[i];
    if (i >= c.dim1) rdx += rr[i - c.dim1] * work[i];
  }
  for (std::int64_t i = 0; i < d; ++i) {
    double y = diag[i] * work[i] + pdx * p[i];
    y -= i < c.dim1 ? qdx * q[i] : rdx * rr[i - c.dim1];
    dz[i] = -y - t[i];
  }
  if (!pd.active) return;
  for (int k = 0; k < 6; ++k) {
    if (pd.coeffs[k] == 0.0) continue;
    const double* a = pd.axes + k * d;
    double along = 0.0;
    for (std::int64_t i = 0; i < d; ++i) along += a[i] * work[i];
    const double weight = pd.coeffs[k] * pd.scales[k] * along;
    for (std::int64_t i = 0; i < d; ++i) dz[i] -= weight * a[i];
  }
}

__device__ void recoverSmall(const GenpowCone& c, const double* dxb, const double* h,
                             const double* t, double* dz) {
  double dxc[4], hdx[4];
  for (std::int64_t i = 0; i < c.dim(); ++i) dxc[i] = dxb[c.idx[i]];
  xprimal::mulPacked(h, dxc, c.dim(), hdx);
  for (std::int64_t i = 0; i < c.dim(); ++i) dz[i] = -hdx[i] - t[i];
}

__device__ void recoverGenpow(
    double* dz_x, const double* dx, const double* r, const double* hess, const double* genpow_p,
    const double* genpow_q, const double* genpow_r, const double* pd_axes, const double* pd_coeffs,
    const double* pd_scales, const double* pd_values, const GenpowTables& tables,
    const std::int64_t* hess_offsets, const std::int64_t* genpow_offsets,
    const std::int64_t* large_index, double* pd_work, std::int64_t n, std::int64_t num_xcone_genpow,
    std::int64_t xcone_total, std::int64_t xcone_hess_total, std::int64_t xcone_genpow_total,
    std::int64_t xcone_genpow_dim1_total, std::int64_t xcone_genpow_dim2_total) {
  const std::int64_t b = blockIdx.x;
  tables.forEach([&](std::int64_t cone, const GenpowCone& c) {
    const std::int64_t j0 = b * xcone_total + tables.offsets[cone];
    const double* h = hess + b * xcone_hess_total + hess_offsets[cone];
    if (large_index[c.g] < 0) {
      recoverSmall(c, dx + b * n, h, r + j0, dz_x + j0);
      return;
    }
    const std::int64_t goff = genpow_offsets[c.g], aoff = tables.alpha_offsets[c.g];
    const std::int64_t k6 = b * 6 * num_xcone_genpow + 6 * c.g;
    const PdTerms pd{pd_axes ? pd_axes + b * 6 * xcone_genpow_total + 6 * goff : nullptr,
                     pd_coeffs + k6, pd_scales + k6,
                     pd_axes != nullptr && pd_values[b * num_xcone_genpow + c.g] > 0.5};
    recoverLarge(c, dx + b * n, h, genpow_p + b * xcone_genpow_total + goff,
                 genpow_q + b * xcone_genpow_dim1_total + aoff,
                 genpow_r + b * xcone_genpow_dim2_total + goff - aoff, pd,
                 pd_work + 8 * (b * xcone_genpow_total + goff), r + j0, dz_x + j0);
  });
}

}  // namespace

// Both recoveries run identical code; the caller picks r.
#define ZERBAL_XCONE_GENPOW_RECOVERY(name)                                                         \
  __global__ void name##_kernel(                                                                   \
      double* dz_x, const double* dx, const double* r, const double* hess, const double* genpow_p, \
      const double* genpow_q, const double* genpow_r, const double* pd_axes,                       \
      const double* pd_coeffs, const double* pd_scales, const double* pd_values,                   \
      const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,           \
      const std::int64_t* hess_offsets, const std::int64_t* indices,                               \
      const std::int64_t* genpow_index, const std::int64_t* dim1s, const std::int64_t* dim2s,      \
      const std::int64_t* alpha_offsets, const std::int64_t* genpow_offsets,                       \
      const std::int64_t* large_index, const std::int64_t* large_offsets, double* pd_work,         \
      std::int64_t n, std::int64_t num_dir_cones, std::int64_t num_xcone_genpow,                   \
      std::int64_t xcone_total, std::int64_t xcone_hess_total, std::int64_t xcone_genpow_total,    \
      std::int64_t xcone_genpow_dim1_total, std::int64_t xcone_genpow_dim2_total,                  \
      std::int64_t num_xcone_large_genpow) {                                                       \
    const GenpowTables tables{kinds, sizes,         offsets, indices,      genpow_index,           \
                              dim1s, alpha_offsets, nullptr, num_dir_cones};                       \
    recoverGenpow(dz_x, dx, r, hess, genpow_p, genpow_q, genpow_r, pd_axes, pd_coeffs, pd_scales,  \
                  pd_values, tables, hess_offsets, genpow_offsets, large_index, pd_work, n,        \
                  num_xcone_genpow, xcone_total, xcone_hess_total, xcone_genpow_total,             \
                  xcone_genpow_dim1_total, xcone_genpow_dim2_total);                               \
  }                                                                                                \
  void name(double* dz_x, const double* dx, const double* r, const double* hess,                   \
            const double* genpow_p, const double* genpow_q, const double* genpow_r,                \
            const double* pd_axes, const double* pd_coeffs, const double* pd_scales,               \
            const double* pd_values, const std::int64_t* kinds, const std::int64_t* sizes,         \
            const std::int64_t* offsets, const std::int64_t* hess_offsets,                         \
            const std::int64_t* indices, const std::int64_t* genpow_index,                         \
            const std::int64_t* dim1s, const std::int64_t* dim2s,                                  \
            const std::int64_t* alpha_offsets, const std::int64_t* genpow_offsets,                 \
            const std::int64_t* large_index, const std::int64_t* large_offsets, double* pd_work,   \
            std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,                        \
            std::int64_t num_xcone_genpow, std::int64_t xcone_total,                               \
            std::int64_t xcone_hess_total, std::int64_t xcone_genpow_total,                        \
            std::int64_t xcone_genpow_dim1_total, std::int64_t xcone_genpow_dim2_total,            \
            std::int64_t num_xcone_large_genpow, cudaStream_t stream) {                            \
    launchPerProblem<name##_kernel>(                                                               \
        batch, num_dir_cones, stream, dz_x, dx, r, hess, genpow_p, genpow_q, genpow_r, pd_axes,    \
        pd_coeffs, pd_scales, pd_values, kinds, sizes, offsets, hess_offsets, indices,             \
        genpow_index, dim1s, dim2s, alpha_offsets, genpow_offsets, large_index, large_offsets,     \
        pd_work, n, num_dir_cones, num_xcone_genpow, xcone_total, xcone_hess_total,                \
        xcone_genpow_total, xcone_genpow_dim1_total, xcone_genpow_dim2_total,                      \
        num_xcone_large_genpow);                                                                   \
  }

ZERBAL_XCONE_GENPOW_RECOVERY(recover_dz_x_affine_genpow)
ZERBAL_XCONE_GENPOW_RECOVERY(recover_dz_x_combined_genpow)

#undef ZERBAL_XCONE_GENPOW_RECOVERY

__global__ void xcone_step_length_genpow_reduce_kernel(
    double* bound_a, double* bound_b, const double* x, const double* z_x, const double* dx,
    const double* dz_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, const std::int64_t* genpow_index,
    const std::int64_t* dim1s, const std::int64_t* alpha_offsets, const double* alphas,
    std::int64_t n, std::int64_t num_dir_cones, std::int64_t xcone_total, double cap,
    double min_step, double backtrack) {
  const std::int64_t b = blockIdx.x;
  const GenpowTables tables{kinds, sizes,         offsets, indices,      genpow_index,
                            dim1s, alpha_offsets, alphas,  num_dir_cones};
  tables.forEach([&](std::int64_t cone, const GenpowCone& c) {
    const xprimal::GenpowPoint pt{x + b * n, c.idx, c.alphas, c.dim1, c.dim2};
    const double* zc = z_x + b * xcone_total + offsets[cone];
    const double* dzc = dz_x + b * xcone_total + offsets[cone];
    const genpow::Shape shape{c.alphas, c.dim1, c.dim2};
    const double primal = xprimal::backtrackStep(
        [&](double t) { return xprimal::genpowTrialInterior(pt, dx + b * n, t); },
        fmin(cap, bound_b[b]), min_step, backtrack);
    const double dual = xprimal::backtrackStep(
        [&](double t) { return asym::genpowTrialInterior(zc, dzc, t, shape, true); },
        fmin(cap, bound_a[b]), min_step, backtrack);
    atomicMinDouble(bound_b + b, primal);
    atomicMinDouble(bound_a + b, dual);
  });
}

void xcone_step_length_genpow_reduce(double* bound_a, double* bound_b, const double* x,
                                     const double* z_x, const double* dx, const double* dz_x,
                                     const std::int64_t* kinds, const std::int64_t* sizes,
                                     const std::int64_t* offsets, const std::int64_t* indices,
                                     const std::int64_t* genpow_index, const std::int64_t* dim1s,
                                     const std::int64_t* alpha_offsets, const double* alphas,
                                     std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                     std::int64_t xcone_total, double cap, double min_step,
                                     double backtrack, cudaStream_t stream) {
  launchPerProblem<xcone_step_length_genpow_reduce_kernel>(
      batch, num_dir_cones, stream, bound_a, bound_b, x, z_x, dx, dz_x, kinds, sizes, offsets,
      indices, genpow_index, dim1s, alpha_offsets, alphas, n, num_dir_cones, xcone_total, cap,
      min_step, backtrack);
}

__global__ void init_xcone_x_genpow_kernel(double* x, const std::int64_t* kinds,
                                           const std::int64_t* sizes, const std::int64_t* offsets,
                                           const std::int64_t* indices,
                                           const std::int64_t* genpow_index,
                                           const std::int64_t* dim1s,
                                           const std::int64_t* alpha_offsets, const double* alphas,
                                           std::int64_t n, std::int64_t num_dir_cones) {
  double* xb = x + static_cast<std::int64_t>(blockIdx.x) * n;
  const GenpowTables tables{kinds, sizes,         offsets, indices,      genpow_index,
                            dim1s, alpha_offsets, alphas,  num_dir_cones};
  tables.forEach([&](std::int64_t, const GenpowCone& c) {
    for (std::int64_t i = 0; i < c.dim(); ++i) xb[c.idx[i]] = startValue(c, i);
  });
}

void init_xcone_x_genpow(double* x, const std::int64_t* kinds, const std::int64_t* sizes,
                         const std::int64_t* offsets, const std::int64_t* indices,
                         const std::int64_t* genpow_index, const std::int64_t* dim1s,
                         const std::int64_t* alpha_offsets, const double* alphas,
                         std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                         cudaStream_t stream) {
  launchPerProblem<init_xcone_x_genpow_kernel>(batch, num_dir_cones, stream, x, kinds, sizes,
                                               offsets, indices, genpow_index, dim1s, alpha_offsets,
                                               alphas, n, num_dir_cones);
}

__global__ void init_xcone_z_x_genpow_kernel(
    double* z_x, const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* genpow_index, const std::int64_t* dim1s, const std::int64_t* alpha_offsets,
    const double* alphas, std::int64_t num_dir_cones, std::int64_t xcone_total) {
  double* zb = z_x + static_cast<std::int64_t>(blockIdx.x) * xcone_total;
  const GenpowTables tables{kinds, sizes,         offsets, nullptr,      genpow_index,
                            dim1s, alpha_offsets, alphas,  num_dir_cones};
  tables.forEach([&](std::int64_t cone, const GenpowCone& c) {
    for (std::int64_t i = 0; i < c.dim(); ++i) zb[offsets[cone] + i] = startValue(c, i);
  });
}

void init_xcone_z_x_genpow(double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
                           const std::int64_t* offsets, const std::int64_t* genpow_index,
                           const std::int64_t* dim1s, const std::int64_t* alpha_offsets,
                           const double* alphas, std::int64_t batch, std::int64_t num_dir_cones,
                           std::int64_t xcone_total, cudaStream_t stream) {
  launchPerProblem<init_xcone_z_x_genpow_kernel>(batch, num_dir_cones, stream, z_x, kinds, sizes,
                                                 offsets, genpow_index, dim1s, alpha_offsets,
                                                 alphas, num_dir_cones, xcone_total);
}

}  // namespace zerbal
