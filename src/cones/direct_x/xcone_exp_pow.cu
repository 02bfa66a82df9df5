#include "cones/direct_x/xcone_cone_threads.h"
#include "cones/direct_x/xcone_exp_pow.h"
#include "cones/math/asymmetric_step.h"
#include "cones/math/step_bounds.h"
#include "cones/math/xcone_primal_math.h"

namespace zerbal {

namespace {

// The two kinds differ only in their cone tests, barrier and third-order term.
struct ExpCone {
  __device__ bool primalInside(const double* x) const { return asym::expPrimalInterior(x); }
  __device__ bool dualInside(const double* z) const { return asym::expDualInterior(z); }
  __device__ void barrier(const double* x, double mu, double* g, double* h) const {
    xprimal::expBarrier(x, mu, g, h);
  }
  __device__ void thirdOrder(const double* x, const double* dx, double* eta) const {
    xprimal::expThirdOrder(x, dx, eta);
  }
};

struct PowCone {
  double a;
  __device__ bool primalInside(const double* x) const { return asym::powPrimalInterior(x, a); }
  __device__ bool dualInside(const double* z) const { return asym::powDualInterior(z, a); }
  __device__ void barrier(const double* x, double mu, double* g, double* h) const {
    xprimal::powBarrier(x, a, mu, g, h);
  }
  // The power barrier is the generalized power barrier with weights (a, 1 - a)
  // and the tail x2.
  __device__ void thirdOrder(const double* x, const double* dx, double* eta) const {
    eta[0] = eta[1] = eta[2] = 0.0;
    const double psi = xprimal::powPhi(x, a) - x[2] * x[2];
    const double g = xprimal::kGuard;
    if (fabs(x[0]) <= g || fabs(x[1]) <= g || fabs(psi) <= g) return;
    const double alphas[2] = {a, 1.0 - a};
    const std::int64_t idx[3] = {0, 1, 2};
    const xprimal::GenpowPoint point{x, idx, alphas, 2, 1};
    xprimal::GenpowThirdSums sums{};
    if (!xprimal::genpowThirdSums(point, dx, &sums)) return;
    for (int i = 0; i < 3; ++i) eta[i] = 0.5 * xprimal::genpowThirdEntry(point, dx, sums, i);
  }
};

struct PowTables {
  static constexpr XConeKind kKind = XConeKind::Power;
  const std::int64_t* power_index;
  const double* power_alphas;
  __device__ PowCone operator()(std::int64_t c) const { return {power_alphas[power_index[c]]}; }
};

struct ExpTables {
  static constexpr XConeKind kKind = XConeKind::Exp;
  __device__ ExpCone operator()(std::int64_t) const { return {}; }
};

__device__ void gather3(const double* src, const std::int64_t* idx, double* out) {
  for (int i = 0; i < 3; ++i) out[i] = src[idx[i]];
}

template <class Tables>
__device__ void updateScaling(const double* x, const double* z_x, const double* mu,
                              const std::int64_t* kinds, const std::int64_t* offsets,
                              const std::int64_t* hess_offsets, const std::int64_t* indices,
                              double* hess, double* work_b, std::int64_t n,
                              std::int64_t num_dir_cones, std::int64_t xcone_total,
                              std::int64_t xcone_hess_total, Tables tables) {
  const std::int64_t b = blockIdx.x;
  const double mub = mu[b];
  forEachConeOf(Tables::kKind, kinds, num_dir_cones, [&](std::int64_t c) {
    const auto cone = tables(c);
    double xc[3];
    gather3(x + b * n, indices + offsets[c], xc);
    const double* zc = z_x + b * xcone_total + offsets[c];
    double* h = hess + b * xcone_hess_total + hess_offsets[c];
    if (!cone.primalInside(xc) || !cone.dualInside(zc)) {
      xprimal::setPackedIdentity(h, 3);
      return;
    }
    cone.barrier(xc, mub, work_b + b * xcone_total + offsets[c], h);
  });
}

template <XConeKind kKind>
__device__ void fillAffine(double* rhs_zx, const double* z_x, const std::int64_t* kinds,
                           const std::int64_t* offsets, std::int64_t num_dir_cones,
                           std::int64_t xcone_total) {
  const std::int64_t base = static_cast<std::int64_t>(blockIdx.x) * xcone_total;
  forEachConeOf(kKind, kinds, num_dir_cones, [&](std::int64_t c) {
    for (int i = 0; i < 3; ++i) rhs_zx[base + offsets[c] + i] = z_x[base + offsets[c] + i];
  });
}

template <class Tables>
__device__ void combinedShift(double* rhs_zx, const double* sigma_mu, const double* mu,
                              const double* x, const double* dx, const double* work_b,
                              const std::int64_t* kinds, const std::int64_t* offsets,
                              const std::int64_t* indices, std::int64_t n,
                              std::int64_t num_dir_cones, std::int64_t xcone_total, Tables tables) {
  const std::int64_t b = blockIdx.x;
  const double mu2 = mu[b] * mu[b];
  const double mu4 = mu2 * mu2;
  const double shift = sigma_mu[b];
  forEachConeOf(Tables::kKind, kinds, num_dir_cones, [&](std::int64_t c) {
    double xc[3], dxc[3], eta[3];
    gather3(x + b * n, indices + offsets[c], xc);
    gather3(dx + b * n, indices + offsets[c], dxc);
    tables(c).thirdOrder(xc, dxc, eta);
    double largestStep = 0.0, largestEta = 0.0;
    for (int i = 0; i < 3; ++i) {
      eta[i] *= mu4;
      largestStep = fmax(largestStep, fabs(dxc[i]));
      largestEta = fmax(largestEta, fabs(eta[i]));
    }
    if (largestStep > 0.0 && largestEta > 0.5 * largestStep) {
      const double factor = 0.5 * largestStep / largestEta;
      for (double& e : eta) e *= factor;
    }
    const std::int64_t j = b * xcone_total + offsets[c];
    for (int i = 0; i < 3; ++i) rhs_zx[j + i] = rhs_zx[j + i] + shift * work_b[j + i] - eta[i];
  });
}

template <XConeKind kKind>
__device__ void foldCombined(double* rhs_x, const double* rhs_zx, const std::int64_t* kinds,
                             const std::int64_t* offsets, const std::int64_t* indices,
                             std::int64_t n, std::int64_t num_dir_cones, std::int64_t xcone_total) {
  const std::int64_t b = blockIdx.x;
  forEachConeOf(kKind, kinds, num_dir_cones, [&](std::int64_t c) {
    for (int i = 0; i < 3; ++i) {
      rhs_x[b * n + indices[offsets[c] + i]] -= rhs_zx[b * xcone_total + offsets[c] + i];
    }
  });
}

template <XConeKind kKind>
__device__ void recover(double* dz_x, const double* dx, const double* r, const double* hess,
                        const std::int64_t* kinds, const std::int64_t* offsets,
                        const std::int64_t* hess_offsets, const std::int64_t* indices,
                        std::int64_t n, std::int64_t num_dir_cones, std::int64_t xcone_total,
                        std::int64_t xcone_hess_total) {
  const std::int64_t b = blockIdx.x;
  forEachConeOf(kKind, kinds, num_dir_cones, [&](std::int64_t c) {
    double dxc[3], hdx[3];
    gather3(dx + b * n, indices + offsets[c], dxc);
    xprimal::mulPacked(hess + b * xcone_hess_total + hess_offsets[c], dxc, 3, hdx);
    const std::int64_t j = b * xcone_total + offsets[c];
    for (int i = 0; i < 3; ++i) dz_x[j + i] = -hdx[i] - r[j + i];
  });
}

template <class Tables>
__device__ void stepLength(double* bound_a, double* bound_b, const double* x, const double* z_x,
                           const double* dx, const double* dz_x, const std::int64_t* kinds,
                           const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
                           std::int64_t num_dir_cones, std::int64_t xcone_total, double cap,
                           double min_step, double backtrack, Tables tables) {
  const std::int64_t b = blockIdx.x;
  forEachConeOf(Tables::kKind, kinds, num_dir_cones, [&](std::int64_t c) {
    const auto cone = tables(c);
    double xc[3], dxc[3];
    gather3(x + b * n, indices + offsets[c], xc);
    gather3(dx + b * n, indices + offsets[c], dxc);
    const double* zc = z_x + b * xcone_total + offsets[c];
    const double* dzc = dz_x + b * xcone_total + offsets[c];
    const double primal = xprimal::backtrackStep(
        [&](double t) {
          const double trial[3] = {xc[0] + t * dxc[0], xc[1] + t * dxc[1], xc[2] + t * dxc[2]};
          return cone.primalInside(trial);
        },
        fmin(cap, bound_b[b]), min_step, backtrack);
    const double dual = xprimal::backtrackStep(
        [&](double t) {
          const double trial[3] = {zc[0] + t * dzc[0], zc[1] + t * dzc[1], zc[2] + t * dzc[2]};
          return cone.dualInside(trial);
        },
        fmin(cap, bound_a[b]), min_step, backtrack);
    atomicMinDouble(bound_b + b, primal);
    atomicMinDouble(bound_a + b, dual);
  });
}

__device__ double powStart(double a, int i) {
  if (i == 2) return 0.0;
  return sqrt(i == 0 ? 1.0 + a : 2.0 - a);
}

}  // namespace

__global__ void update_xcones_exp_scaling_kernel(
    const double* x, const double* z_x, const double* mu, const std::int64_t* kinds,
    const std::int64_t* sizes, const std::int64_t* offsets, const std::int64_t* hess_offsets,
    const std::int64_t* indices, double* hess, double* work_b, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t xcone_hess_total) {
  updateScaling(x, z_x, mu, kinds, offsets, hess_offsets, indices, hess, work_b, n, num_dir_cones,
                xcone_total, xcone_hess_total, ExpTables{});
}

void update_xcones_exp_scaling(const double* x, const double* z_x, const double* mu,
                               const std::int64_t* kinds, const std::int64_t* sizes,
                               const std::int64_t* offsets, const std::int64_t* hess_offsets,
                               const std::int64_t* indices, double* hess, double* work_b,
                               std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                               std::int64_t xcone_total, std::int64_t xcone_hess_total,
                               cudaStream_t stream) {
  launchPerProblem<update_xcones_exp_scaling_kernel>(
      batch, num_dir_cones, stream, x, z_x, mu, kinds, sizes, offsets, hess_offsets, indices, hess,
      work_b, n, num_dir_cones, xcone_total, xcone_hess_total);
}

__global__ void update_xcones_pow_scaling_kernel(
    const double* x, const double* z_x, const double* mu, const std::int64_t* kinds,
    const std::int64_t* sizes, const std::int64_t* offsets, const std::int64_t* hess_offsets,
    const std::int64_t* indices, const std::int64_t* power_index, const double* power_alphas,
    double* hess, double* work_b, std::int64_t n, std::int64_t num_dir_cones,
    std::int64_t xcone_total, std::int64_t xcone_hess_total) {
  updateScaling(x, z_x, mu, kinds, offsets, hess_offsets, indices, hess, work_b, n, num_dir_cones,
                xcone_total, xcone_hess_total, PowTables{power_index, power_alphas});
}

void update_xcones_pow_scaling(const double* x, const double* z_x, const double* mu,
                               const std::int64_t* kinds, const std::int64_t* sizes,
                               const std::int64_t* offsets, const std::int64_t* hess_offsets,
                               const std::int64_t* indices, const std::int64_t* power_index,
                               const double* power_alphas, double* hess, double* work_b,
                               std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                               std::int64_t xcone_total, std::int64_t xcone_hess_total,
                               cudaStream_t stream) {
  launchPerProblem<update_xcones_pow_scaling_kernel>(
      batch, num_dir_cones, stream, x, z_x, mu, kinds, sizes, offsets, hess_offsets, indices,
      power_index, power_alphas, hess, work_b, n, num_dir_cones, xcone_total, xcone_hess_total);
}

__global__ void fill_step_rhs_zx_exp_affine_kernel(
    double* rhs_zx, const double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, std::int64_t num_dir_cones, std::int64_t xcone_total) {
  fillAffine<XConeKind::Exp>(rhs_zx, z_x, kinds, offsets, num_dir_cones, xcone_total);
}

void fill_step_rhs_zx_exp_affine(double* rhs_zx, const double* z_x, const std::int64_t* kinds,
                                 const std::int64_t* sizes, const std::int64_t* offsets,
                                 std::int64_t batch, std::int64_t num_dir_cones,
                                 std::int64_t xcone_total, cudaStream_t stream) {
  launchPerProblem<fill_step_rhs_zx_exp_affine_kernel>(
      batch, num_dir_cones, stream, rhs_zx, z_x, kinds, sizes, offsets, num_dir_cones, xcone_total);
}

__global__ void fill_step_rhs_zx_pow_affine_kernel(
    double* rhs_zx, const double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, std::int64_t num_dir_cones, std::int64_t xcone_total) {
  fillAffine<XConeKind::Power>(rhs_zx, z_x, kinds, offsets, num_dir_cones, xcone_total);
}

void fill_step_rhs_zx_pow_affine(double* rhs_zx, const double* z_x, const std::int64_t* kinds,
                                 const std::int64_t* sizes, const std::int64_t* offsets,
                                 std::int64_t batch, std::int64_t num_dir_cones,
                                 std::int64_t xcone_total, cudaStream_t stream) {
  launchPerProblem<fill_step_rhs_zx_pow_affine_kernel>(
      batch, num_dir_cones, stream, rhs_zx, z_x, kinds, sizes, offsets, num_dir_cones, xcone_total);
}

__global__ void add_combined_ds_shift_exp_kernel(
    double* rhs_zx, const double* sigma_mu, const double* corr, const double* mu, const double* x,
    const double* dx, const double* dz_x, const double* hess, const double* work_b,
    const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* hess_offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t xcone_hess_total) {
  combinedShift(rhs_zx, sigma_mu, mu, x, dx, work_b, kinds, offsets, indices, n, num_dir_cones,
                xcone_total, ExpTables{});
}

void add_combined_ds_shift_exp(double* rhs_zx, const double* sigma_mu, const double* corr,
                               const double* mu, const double* x, const double* dx,
                               const double* dz_x, const double* hess, const double* work_b,
                               const std::int64_t* kinds, const std::int64_t* sizes,
                               const std::int64_t* offsets, const std::int64_t* hess_offsets,
                               const std::int64_t* indices, std::int64_t batch, std::int64_t n,
                               std::int64_t num_dir_cones, std::int64_t xcone_total,
                               std::int64_t xcone_hess_total, cudaStream_t stream) {
  launchPerProblem<add_combined_ds_shift_exp_kernel>(
      batch, num_dir_cones, stream, rhs_zx, sigma_mu, corr, mu, x, dx, dz_x, hess, work_b, kinds,
      sizes, offsets, hess_offsets, indices, n, num_dir_cones, xcone_total, xcone_hess_total);
}

__global__ void add_combined_ds_shift_pow_kernel(
    double* rhs_zx, const double* sigma_mu, const double* corr, const double* mu, const double* x,
    const double* dx, const double* dz_x, const double* hess, const double* work_b,
    const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* hess_offsets, const std::int64_t* indices, const std::int64_t* power_index,
    const double* power_alphas, std::int64_t n, std::int64_t num_dir_cones,
    std::int64_t xcone_total, std::int64_t xcone_hess_total) {
  combinedShift(rhs_zx, sigma_mu, mu, x, dx, work_b, kinds, offsets, indices, n, num_dir_cones,
                xcone_total, PowTables{power_index, power_alphas});
}

void add_combined_ds_shift_pow(double* rhs_zx, const double* sigma_mu, const double* corr,
                               const double* mu, const double* x, const double* dx,
                               const double* dz_x, const double* hess, const double* work_b,
                               const std::int64_t* kinds, const std::int64_t* sizes,
                               const std::int64_t* offsets, const std::int64_t* hess_offsets,
                               const std::int64_t* indices, const std::int64_t* power_index,
                               const double* power_alphas, std::int64_t batch, std::int64_t n,
                               std::int64_t num_dir_cones, std::int64_t xcone_total,
                               std::int64_t xcone_hess_total, cudaStream_t stream) {
  launchPerProblem<add_combined_ds_shift_pow_kernel>(
      batch, num_dir_cones, stream, rhs_zx, sigma_mu, corr, mu, x, dx, dz_x, hess, work_b, kinds,
      sizes, offsets, hess_offsets, indices, power_index, power_alphas, n, num_dir_cones,
      xcone_total, xcone_hess_total);
}

__global__ void subtract_xcone_combined_from_workx_exp_kernel(
    double* rhs_x, const double* rhs_zx, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total) {
  foldCombined<XConeKind::Exp>(rhs_x, rhs_zx, kinds, offsets, indices, n, num_dir_cones,
                               xcone_total);
}

void subtract_xcone_combined_from_workx_exp(double* rhs_x, const double* rhs_zx,
                                            const std::int64_t* kinds, const std::int64_t* sizes,
                                            const std::int64_t* offsets,
                                            const std::int64_t* indices, std::int64_t batch,
                                            std::int64_t n, std::int64_t num_dir_cones,
                                            std::int64_t xcone_total, cudaStream_t stream) {
  launchPerProblem<subtract_xcone_combined_from_workx_exp_kernel>(
      batch, num_dir_cones, stream, rhs_x, rhs_zx, kinds, sizes, offsets, indices, n, num_dir_cones,
      xcone_total);
}

__global__ void subtract_xcone_combined_from_workx_pow_kernel(
    double* rhs_x, const double* rhs_zx, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total) {
  foldCombined<XConeKind::Power>(rhs_x, rhs_zx, kinds, offsets, indices, n, num_dir_cones,
                                 xcone_total);
}

void subtract_xcone_combined_from_workx_pow(double* rhs_x, const double* rhs_zx,
                                            const std::int64_t* kinds, const std::int64_t* sizes,
                                            const std::int64_t* offsets,
                                            const std::int64_t* indices, std::int64_t batch,
                                            std::int64_t n, std::int64_t num_dir_cones,
                                            std::int64_t xcone_total, cudaStream_t stream) {
  launchPerProblem<subtract_xcone_combined_from_workx_pow_kernel>(
      batch, num_dir_cones, stream, rhs_x, rhs_zx, kinds, sizes, offsets, indices, n, num_dir_cones,
      xcone_total);
}

// The affine and combined recoveries run identical code; the caller picks r.
#define ZERBAL_XCONE_EXP_POW_RECOVERY(name, kind)                                                  \
  __global__ void name##_kernel(                                                                   \
      double* dz_x, const double* dx, const double* r, const double* hess,                         \
      const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,           \
      const std::int64_t* hess_offsets, const std::int64_t* indices, std::int64_t n,               \
      std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t xcone_hess_total) {       \
    recover<kind>(dz_x, dx, r, hess, kinds, offsets, hess_offsets, indices, n, num_dir_cones,      \
                  xcone_total, xcone_hess_total);                                                  \
  }                                                                                                \
  void name(double* dz_x, const double* dx, const double* r, const double* hess,                   \
            const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,     \
            const std::int64_t* hess_offsets, const std::int64_t* indices, std::int64_t batch,     \
            std::int64_t n, std::int64_t num_dir_cones, std::int64_t xcone_total,                  \
            std::int64_t xcone_hess_total, cudaStream_t stream) {                                  \
    launchPerProblem<name##_kernel>(batch, num_dir_cones, stream, dz_x, dx, r, hess, kinds, sizes, \
                                    offsets, hess_offsets, indices, n, num_dir_cones, xcone_total, \
                                    xcone_hess_total);                                             \
  }

ZERBAL_XCONE_EXP_POW_RECOVERY(recover_dz_x_affine_exp, XConeKind::Exp)
ZERBAL_XCONE_EXP_POW_RECOVERY(recover_dz_x_combined_exp, XConeKind::Exp)
ZERBAL_XCONE_EXP_POW_RECOVERY(recover_dz_x_affine_pow, XConeKind::Power)
ZERBAL_XCONE_EXP_POW_RECOVERY(recover_dz_x_combined_pow, XConeKind::Power)

#undef ZERBAL_XCONE_EXP_POW_RECOVERY

__global__ void xcone_step_length_exp_reduce_kernel(
    double* bound_a, double* bound_b, const double* x, const double* z_x, const double* dx,
    const double* dz_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, double cap, double min_step,
    double backtrack) {
  stepLength(bound_a, bound_b, x, z_x, dx, dz_x, kinds, offsets, indices, n, num_dir_cones,
             xcone_total, cap, min_step, backtrack, ExpTables{});
}

void xcone_step_length_exp_reduce(double* bound_a, double* bound_b, const double* x,
                                  const double* z_x, const double* dx, const double* dz_x,
                                  const std::int64_t* kinds, const std::int64_t* sizes,
                                  const std::int64_t* offsets, const std::int64_t* indices,
                                  std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                  std::int64_t xcone_total, double cap, double min_step,
                                  double backtrack, cudaStream_t stream) {
  launchPerProblem<xcone_step_length_exp_reduce_kernel>(
      batch, num_dir_cones, stream, bound_a, bound_b, x, z_x, dx, dz_x, kinds, sizes, offsets,
      indices, n, num_dir_cones, xcone_total, cap, min_step, backtrack);
}

__global__ void xcone_step_length_pow_reduce_kernel(
    double* bound_a, double* bound_b, const double* x, const double* z_x, const double* dx,
    const double* dz_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, const std::int64_t* power_index,
    const double* power_alphas, std::int64_t n, std::int64_t num_dir_cones,
    std::int64_t xcone_total, double cap, double min_step, double backtrack) {
  stepLength(bound_a, bound_b, x, z_x, dx, dz_x, kinds, offsets, indices, n, num_dir_cones,
             xcone_total, cap, min_step, backtrack, PowTables{power_index, power_alphas});
}

void xcone_step_length_pow_reduce(double* bound_a, double* bound_b, const double* x,
                                  const double* z_x, const double* dx, const double* dz_x,
                                  const std::int64_t* kinds, const std::int64_t* sizes,
                                  const std::int64_t* offsets, const std::int64_t* indices,
                                  const std::int64_t* power_index, const double* power_alphas,
                                  std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                  std::int64_t xcone_total, double cap, double min_step,
                                  double backtrack, cudaStream_t stream) {
  launchPerProblem<xcone_step_length_pow_reduce_kernel>(
      batch, num_dir_cones, stream, bound_a, bound_b, x, z_x, dx, dz_x, kinds, sizes, offsets,
      indices, power_index, power_alphas, n, num_dir_cones, xcone_total, cap, min_step, backtrack);
}

__global__ void init_xcone_x_pow_kernel(double* x, const std::int64_t* kinds,
                                        const std::int64_t* sizes, const std::int64_t* offsets,
                                        const std::int64_t* indices,
                                        const std::int64_t* power_index, const double* power_alphas,
                                        std::int64_t n, std::int64_t num_dir_cones) {
  double* xb = x + static_cast<std::int64_t>(blockIdx.x) * n;
  forEachConeOf(XConeKind::Power, kinds, num_dir_cones, [&](std::int64_t c) {
    const double a = power_alphas[power_index[c]];
    for (int i = 0; i < 3; ++i) xb[indices[offsets[c] + i]] = powStart(a, i);
  });
}

void init_xcone_x_pow(double* x, const std::int64_t* kinds, const std::int64_t* sizes,
                      const std::int64_t* offsets, const std::int64_t* indices,
                      const std::int64_t* power_index, const double* power_alphas,
                      std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                      cudaStream_t stream) {
  launchPerProblem<init_xcone_x_pow_kernel>(batch, num_dir_cones, stream, x, kinds, sizes, offsets,
                                            indices, power_index, power_alphas, n, num_dir_cones);
}

__global__ void init_xcone_z_x_pow_kernel(double* z_x, const std::int64_t* kinds,
                                          const std::int64_t* sizes, const std::int64_t* offsets,
                                          const std::int64_t* power_index,
                                          const double* power_alphas, std::int64_t num_dir_cones,
                                          std::int64_t xcone_total) {
  double* zb = z_x + static_cast<std::int64_t>(blockIdx.x) * xcone_total;
  forEachConeOf(XConeKind::Power, kinds, num_dir_cones, [&](std::int64_t c) {
    const double a = power_alphas[power_index[c]];
    for (int i = 0; i < 3; ++i) zb[offsets[c] + i] = powStart(a, i);
  });
}

void init_xcone_z_x_pow(double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
                        const std::int64_t* offsets, const std::int64_t* power_index,
                        const double* power_alphas, std::int64_t batch, std::int64_t num_dir_cones,
                        std::int64_t xcone_total, cudaStream_t stream) {
  launchPerProblem<init_xcone_z_x_pow_kernel>(batch, num_dir_cones, stream, z_x, kinds, sizes,
                                              offsets, power_index, power_alphas, num_dir_cones,
                                              xcone_total);
}

}  // namespace zerbal
