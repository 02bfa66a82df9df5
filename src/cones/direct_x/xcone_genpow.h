// Generalized power direct-x cones (u, w): H = mu times the Hessian of the
// primal barrier at x, kept as diag(D) + p p' - q q' - r r' for cones of 5
// or more entries (expanded into the KKT system) and as a dense block with a
// primal-dual correction for smaller ones; the combined right-hand side with
// its third-order correction, the fold, the recoveries, the backtracking step
// length and the starting values. Every kernel but the expansion refresh runs
// one block of 256 threads per problem, thread t taking the direct-x cones t,
// t + 256, ... of this kind.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// An x outside the cone gives the identity (small) or D = 1, p = q = r = 0
// (large) and a zero gradient; z_x is read only by the small cones'
// correction.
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
    std::int64_t num_xcone_large_genpow, std::int64_t xcone_large_genpow_total);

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
    cudaStream_t stream);

// rhs z_x = z_x at every entry of the cones.
__global__ void fill_step_rhs_zx_genpow_affine_kernel(
    double* rhs_zx, const double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, std::int64_t num_dir_cones, std::int64_t xcone_total);

void fill_step_rhs_zx_genpow_affine(double* rhs_zx, const double* z_x, const std::int64_t* kinds,
                                    const std::int64_t* sizes, const std::int64_t* offsets,
                                    std::int64_t batch, std::int64_t num_dir_cones,
                                    std::int64_t xcone_total, cudaStream_t stream);

// rhs z_x += sigma_mu g with g the gradient of the last scaling update.
__global__ void add_combined_ds_shift_genpow_kernel(double* rhs_zx, const double* sigma_mu,
                                                    const double* work_b, const std::int64_t* kinds,
                                                    const std::int64_t* sizes,
                                                    const std::int64_t* offsets,
                                                    std::int64_t num_dir_cones,
                                                    std::int64_t xcone_total);

void add_combined_ds_shift_genpow(double* rhs_zx, const double* sigma_mu, const double* work_b,
                                  const std::int64_t* kinds, const std::int64_t* sizes,
                                  const std::int64_t* offsets, std::int64_t batch,
                                  std::int64_t num_dir_cones, std::int64_t xcone_total,
                                  cudaStream_t stream);

// rhs z_x -= eta, eta = mu^4 (1/2) D3 f(x)[dx, dx] clamped to 1.5 times the
// largest |dz_x| entry of the cone (dx, dz_x the affine direction).
__global__ void subtract_eta_primal_genpow_kernel(
    double* rhs_zx, const double* x, const double* dx, const double* dz_x, const double* mu,
    const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* indices, const std::int64_t* genpow_index, const std::int64_t* dim1s,
    const std::int64_t* alpha_offsets, const double* alphas, std::int64_t batch, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total);

void subtract_eta_primal_genpow(double* rhs_zx, const double* x, const double* dx,
                                const double* dz_x, const double* mu, const std::int64_t* kinds,
                                const std::int64_t* sizes, const std::int64_t* offsets,
                                const std::int64_t* indices, const std::int64_t* genpow_index,
                                const std::int64_t* dim1s, const std::int64_t* alpha_offsets,
                                const double* alphas, std::int64_t batch, std::int64_t n,
                                std::int64_t num_dir_cones, std::int64_t xcone_total,
                                cudaStream_t stream);

// rhs x at the cone's indices -= rhs z_x.
__global__ void subtract_xcone_combined_from_workx_genpow_kernel(
    double* rhs_x, const double* rhs_zx, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total);

void subtract_xcone_combined_from_workx_genpow(double* rhs_x, const double* rhs_zx,
                                               const std::int64_t* kinds, const std::int64_t* sizes,
                                               const std::int64_t* offsets,
                                               const std::int64_t* indices, std::int64_t batch,
                                               std::int64_t n, std::int64_t num_dir_cones,
                                               std::int64_t xcone_total, cudaStream_t stream);

// dz_x = -H dx - r; a large cone adds its active primal-dual terms to H.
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
      std::int64_t num_xcone_large_genpow);                                                        \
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
            std::int64_t num_xcone_large_genpow, cudaStream_t stream);

ZERBAL_XCONE_GENPOW_RECOVERY(recover_dz_x_affine_genpow)
ZERBAL_XCONE_GENPOW_RECOVERY(recover_dz_x_combined_genpow)

#undef ZERBAL_XCONE_GENPOW_RECOVERY

// Lowers bound_b[b] with the primal (x) and bound_a[b] with the dual (z_x)
// backtracked step.
__global__ void xcone_step_length_genpow_reduce_kernel(
    double* bound_a, double* bound_b, const double* x, const double* z_x, const double* dx,
    const double* dz_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, const std::int64_t* genpow_index,
    const std::int64_t* dim1s, const std::int64_t* alpha_offsets, const double* alphas,
    std::int64_t n, std::int64_t num_dir_cones, std::int64_t xcone_total, double cap,
    double min_step, double backtrack);

void xcone_step_length_genpow_reduce(double* bound_a, double* bound_b, const double* x,
                                     const double* z_x, const double* dx, const double* dz_x,
                                     const std::int64_t* kinds, const std::int64_t* sizes,
                                     const std::int64_t* offsets, const std::int64_t* indices,
                                     const std::int64_t* genpow_index, const std::int64_t* dim1s,
                                     const std::int64_t* alpha_offsets, const double* alphas,
                                     std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                     std::int64_t xcone_total, double cap, double min_step,
                                     double backtrack, cudaStream_t stream);

// u entries start at sqrt(1 + alpha_j), w entries at 0, for x and z_x alike.
__global__ void init_xcone_x_genpow_kernel(double* x, const std::int64_t* kinds,
                                           const std::int64_t* sizes, const std::int64_t* offsets,
                                           const std::int64_t* indices,
                                           const std::int64_t* genpow_index,
                                           const std::int64_t* dim1s,
                                           const std::int64_t* alpha_offsets, const double* alphas,
                                           std::int64_t n, std::int64_t num_dir_cones);

void init_xcone_x_genpow(double* x, const std::int64_t* kinds, const std::int64_t* sizes,
                         const std::int64_t* offsets, const std::int64_t* indices,
                         const std::int64_t* genpow_index, const std::int64_t* dim1s,
                         const std::int64_t* alpha_offsets, const double* alphas,
                         std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                         cudaStream_t stream);

__global__ void init_xcone_z_x_genpow_kernel(
    double* z_x, const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* genpow_index, const std::int64_t* dim1s, const std::int64_t* alpha_offsets,
    const double* alphas, std::int64_t num_dir_cones, std::int64_t xcone_total);

void init_xcone_z_x_genpow(double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
                           const std::int64_t* offsets, const std::int64_t* genpow_index,
                           const std::int64_t* dim1s, const std::int64_t* alpha_offsets,
                           const double* alphas, std::int64_t batch, std::int64_t num_dir_cones,
                           std::int64_t xcone_total, cudaStream_t stream);

// Writes the q, r and p columns of every large cone into the KKT values
// (position + b * nnzK; a negative slot is skipped) and their diagonals to
// entries 9e, 9e + 1, 9e + 2 of diag_slots, which the caller has advanced past
// the large direct-x second-order cones. A column of squared norm s above
// 1e12 is written normalised with diagonal +-1/s. One block per large cone and
// problem, the cones on grid x and the problems on the folded y/z.
__global__ void refresh_xcone_genpow_expansion_kernel(
    double* kkt_values, const double* genpow_p, const double* genpow_q, const double* genpow_r,
    const std::int64_t* large_offsets, const std::int64_t* large_alpha_offsets,
    const std::int64_t* large_dim1_offsets, const std::int64_t* large_dim2_offsets,
    const std::int64_t* large_cones, const std::int64_t* dim1s, const std::int64_t* dim2s,
    const std::int64_t* genpow_offsets, const std::int64_t* q_slot, const std::int64_t* r_slot,
    const std::int64_t* p_slot, const std::int64_t* diag_slots, std::int64_t batch,
    std::int64_t nnzK, std::int64_t num_xcone_large_genpow, std::int64_t xcone_genpow_total,
    std::int64_t xcone_genpow_dim1_total, std::int64_t xcone_genpow_dim2_total);

void refresh_xcone_genpow_expansion(
    double* kkt_values, const double* genpow_p, const double* genpow_q, const double* genpow_r,
    const std::int64_t* large_offsets, const std::int64_t* large_alpha_offsets,
    const std::int64_t* large_dim1_offsets, const std::int64_t* large_dim2_offsets,
    const std::int64_t* large_cones, const std::int64_t* dim1s, const std::int64_t* dim2s,
    const std::int64_t* genpow_offsets, const std::int64_t* q_slot, const std::int64_t* r_slot,
    const std::int64_t* p_slot, const std::int64_t* diag_slots, std::int64_t batch,
    std::int64_t nnzK, std::int64_t num_xcone_large_genpow, std::int64_t xcone_genpow_total,
    std::int64_t xcone_genpow_dim1_total, std::int64_t xcone_genpow_dim2_total,
    cudaStream_t stream);

}  // namespace zerbal
