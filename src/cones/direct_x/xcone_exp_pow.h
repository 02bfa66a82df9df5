// Exponential and power direct-x cones: H = mu times the Hessian of the
// primal barrier at x, the combined right-hand side with its third-order
// correction, the fold, the recovery of dz_x, the backtracking step length and
// the power cones' starting values. Every kernel runs one block of 256 threads
// per problem; thread t takes the direct-x cones t, t + 256, ... of its kind.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// H at xcone_hess (packed 3 x 3) and the barrier gradient at xcone_work_b when
// x and z_x are interior; otherwise H = I and the gradient is kept.
__global__ void update_xcones_exp_scaling_kernel(
    const double* x, const double* z_x, const double* mu, const std::int64_t* kinds,
    const std::int64_t* sizes, const std::int64_t* offsets, const std::int64_t* hess_offsets,
    const std::int64_t* indices, double* hess, double* work_b, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t xcone_hess_total);

// Host launcher for the kernel above: the same arguments plus batch, the number of problems, and
// the stream. The kernel gets no batch, so n, xcone_total and xcone_hess_total are each problem's
// stretch of the x-shaped, z_x-shaped and hess arrays. The H left in hess and the gradient left in
// work_b are what the combined shift and the dz_x recovery read, so this must run on the current x
// and z_x first.
void update_xcones_exp_scaling(const double* x, const double* z_x, const double* mu,
                               const std::int64_t* kinds, const std::int64_t* sizes,
                               const std::int64_t* offsets, const std::int64_t* hess_offsets,
                               const std::int64_t* indices, double* hess, double* work_b,
                               std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                               std::int64_t xcone_total, std::int64_t xcone_hess_total,
                               cudaStream_t stream);

// Power counterpart of the scaling kernel above. It also takes power_index and power_alphas, since
// the power barrier and its Hessian depend on each cone's alpha, and it writes the same hess and
// work_b slots for cones of its own kind.
__global__ void update_xcones_pow_scaling_kernel(
    const double* x, const double* z_x, const double* mu, const std::int64_t* kinds,
    const std::int64_t* sizes, const std::int64_t* offsets, const std::int64_t* hess_offsets,
    const std::int64_t* indices, const std::int64_t* power_index, const double* power_alphas,
    double* hess, double* work_b, std::int64_t n, std::int64_t num_dir_cones,
    std::int64_t xcone_total, std::int64_t xcone_hess_total);

// Each kind's launch touches only cones of that kind, so a problem that mixes exponential and
// power cones needs both scaling launches before H is complete.
void update_xcones_pow_scaling(const double* x, const double* z_x, const double* mu,
                               const std::int64_t* kinds, const std::int64_t* sizes,
                               const std::int64_t* offsets, const std::int64_t* hess_offsets,
                               const std::int64_t* indices, const std::int64_t* power_index,
                               const double* power_alphas, double* hess, double* work_b,
                               std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                               std::int64_t xcone_total, std::int64_t xcone_hess_total,
                               cudaStream_t stream);

// rhs z_x = z_x on the cones of the kind.
__global__ void fill_step_rhs_zx_exp_affine_kernel(
    double* rhs_zx, const double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, std::int64_t num_dir_cones, std::int64_t xcone_total);

// The copy leaves entries of other kinds' cones untouched, so the power fill must run as well when
// power cones are present. Only z_x-shaped arrays are touched, hence no n.
void fill_step_rhs_zx_exp_affine(double* rhs_zx, const double* z_x, const std::int64_t* kinds,
                                 const std::int64_t* sizes, const std::int64_t* offsets,
                                 std::int64_t batch, std::int64_t num_dir_cones,
                                 std::int64_t xcone_total, cudaStream_t stream);

// Power counterpart with the same arguments; a plain copy needs no alpha.
__global__ void fill_step_rhs_zx_pow_affine_kernel(
    double* rhs_zx, const double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, std::int64_t num_dir_cones, std::int64_t xcone_total);

void fill_step_rhs_zx_pow_affine(double* rhs_zx, const double* z_x, const std::int64_t* kinds,
                                 const std::int64_t* sizes, const std::int64_t* offsets,
                                 std::int64_t batch, std::int64_t num_dir_cones,
                                 std::int64_t xcone_total, cudaStream_t stream);

// rhs z_x += sigma_mu g - eta, eta = mu^4 (1/2) D3 f(x)[dx, dx] clamped to
// half the largest |dx| entry; dx is the affine direction. corr, dz_x, hess,
// hess_offsets and xcone_hess_total are accepted and not read.
__global__ void add_combined_ds_shift_exp_kernel(
    double* rhs_zx, const double* sigma_mu, const double* corr, const double* mu, const double* x,
    const double* dx, const double* dz_x, const double* hess, const double* work_b,
    const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* hess_offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t xcone_hess_total);

// The five unread arguments must still be passed. work_b must hold the gradient from this
// iterate's scaling launch, and dx the affine direction, so this runs after the affine solve and
// before the combined one. With dx = (0.4, -0.2, 0.1), the bound on eta is 0.2.
void add_combined_ds_shift_exp(double* rhs_zx, const double* sigma_mu, const double* corr,
                               const double* mu, const double* x, const double* dx,
                               const double* dz_x, const double* hess, const double* work_b,
                               const std::int64_t* kinds, const std::int64_t* sizes,
                               const std::int64_t* offsets, const std::int64_t* hess_offsets,
                               const std::int64_t* indices, std::int64_t batch, std::int64_t n,
                               std::int64_t num_dir_cones, std::int64_t xcone_total,
                               std::int64_t xcone_hess_total, cudaStream_t stream);

// Power counterpart: the third derivative of the power barrier depends on alpha, hence power_index
// and power_alphas.
__global__ void add_combined_ds_shift_pow_kernel(
    double* rhs_zx, const double* sigma_mu, const double* corr, const double* mu, const double* x,
    const double* dx, const double* dz_x, const double* hess, const double* work_b,
    const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* hess_offsets, const std::int64_t* indices, const std::int64_t* power_index,
    const double* power_alphas, std::int64_t n, std::int64_t num_dir_cones,
    std::int64_t xcone_total, std::int64_t xcone_hess_total);

// As with the scaling, mixed problems need both the exponential and the power shift for rhs z_x to
// be complete.
void add_combined_ds_shift_pow(double* rhs_zx, const double* sigma_mu, const double* corr,
                               const double* mu, const double* x, const double* dx,
                               const double* dz_x, const double* hess, const double* work_b,
                               const std::int64_t* kinds, const std::int64_t* sizes,
                               const std::int64_t* offsets, const std::int64_t* hess_offsets,
                               const std::int64_t* indices, const std::int64_t* power_index,
                               const double* power_alphas, std::int64_t batch, std::int64_t n,
                               std::int64_t num_dir_cones, std::int64_t xcone_total,
                               std::int64_t xcone_hess_total, cudaStream_t stream);

// rhs x at the cone's indices -= rhs z_x (the fold term is rhs z_x itself).
__global__ void subtract_xcone_combined_from_workx_exp_kernel(
    double* rhs_x, const double* rhs_zx, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total);

// Subtracts whatever rhs z_x holds at launch, so every update of rhs z_x for this solve must come
// before it. Because H is mu times the barrier Hessian, the fold adds no product with H.
void subtract_xcone_combined_from_workx_exp(double* rhs_x, const double* rhs_zx,
                                            const std::int64_t* kinds, const std::int64_t* sizes,
                                            const std::int64_t* offsets,
                                            const std::int64_t* indices, std::int64_t batch,
                                            std::int64_t n, std::int64_t num_dir_cones,
                                            std::int64_t xcone_total, cudaStream_t stream);

// Power counterpart with the same arguments: the fold only moves rhs z_x entries into rhs x
// through indices, so it needs no alpha.
__global__ void subtract_xcone_combined_from_workx_pow_kernel(
    double* rhs_x, const double* rhs_zx, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total);

void subtract_xcone_combined_from_workx_pow(double* rhs_x, const double* rhs_zx,
                                            const std::int64_t* kinds, const std::int64_t* sizes,
                                            const std::int64_t* offsets,
                                            const std::int64_t* indices, std::int64_t batch,
                                            std::int64_t n, std::int64_t num_dir_cones,
                                            std::int64_t xcone_total, cudaStream_t stream);

// dz_x = -H dx - r: r is the iterate's z_x after the affine solve and the
// right-hand side's z_x after the combined one.
#define ZERBAL_XCONE_EXP_POW_RECOVERY(name)                                                    \
  __global__ void name##_kernel(                                                               \
      double* dz_x, const double* dx, const double* r, const double* hess,                     \
      const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,       \
      const std::int64_t* hess_offsets, const std::int64_t* indices, std::int64_t n,           \
      std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t xcone_hess_total);    \
  void name(double* dz_x, const double* dx, const double* r, const double* hess,               \
            const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets, \
            const std::int64_t* hess_offsets, const std::int64_t* indices, std::int64_t batch, \
            std::int64_t n, std::int64_t num_dir_cones, std::int64_t xcone_total,              \
            std::int64_t xcone_hess_total, cudaStream_t stream);

// Four kernel and launcher pairs with one signature: the affine pair gets the iterate's z_x as r,
// the combined pair the right-hand side's z_x, and hess must still hold this iterate's H. The
// power pairs need no alphas because H already carries them. With H = I, dx = (1, 0, 2) and r =
// (0.5, 0.5, 0.5), dz_x = (-1.5, -0.5, -2.5).
ZERBAL_XCONE_EXP_POW_RECOVERY(recover_dz_x_affine_exp)
ZERBAL_XCONE_EXP_POW_RECOVERY(recover_dz_x_combined_exp)
ZERBAL_XCONE_EXP_POW_RECOVERY(recover_dz_x_affine_pow)
ZERBAL_XCONE_EXP_POW_RECOVERY(recover_dz_x_combined_pow)

#undef ZERBAL_XCONE_EXP_POW_RECOVERY

// Lowers bound_b[b] to the largest backtracked step that keeps x inside the
// cones and bound_a[b] to the one that keeps z_x inside the dual cones.
__global__ void xcone_step_length_exp_reduce_kernel(
    double* bound_a, double* bound_b, const double* x, const double* z_x, const double* dx,
    const double* dz_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, double cap, double min_step,
    double backtrack);

// The kernel only lowers the bounds, so each problem's bound_a and bound_b must hold a starting
// value before the launch. The exponential and power launches can be chained on the same pair,
// leaving the minimum over both kinds.
void xcone_step_length_exp_reduce(double* bound_a, double* bound_b, const double* x,
                                  const double* z_x, const double* dx, const double* dz_x,
                                  const std::int64_t* kinds, const std::int64_t* sizes,
                                  const std::int64_t* offsets, const std::int64_t* indices,
                                  std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                  std::int64_t xcone_total, double cap, double min_step,
                                  double backtrack, cudaStream_t stream);

// Power counterpart: membership in a power cone and its dual depends on alpha, hence power_index
// and power_alphas.
__global__ void xcone_step_length_pow_reduce_kernel(
    double* bound_a, double* bound_b, const double* x, const double* z_x, const double* dx,
    const double* dz_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, const std::int64_t* power_index,
    const double* power_alphas, std::int64_t n, std::int64_t num_dir_cones,
    std::int64_t xcone_total, double cap, double min_step, double backtrack);

// Launch after both directions, dx and dz_x, are known, since each bound reads one of them.
void xcone_step_length_pow_reduce(double* bound_a, double* bound_b, const double* x,
                                  const double* z_x, const double* dx, const double* dz_x,
                                  const std::int64_t* kinds, const std::int64_t* sizes,
                                  const std::int64_t* offsets, const std::int64_t* indices,
                                  const std::int64_t* power_index, const double* power_alphas,
                                  std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                  std::int64_t xcone_total, double cap, double min_step,
                                  double backtrack, cudaStream_t stream);

// x and z_x of every power cone start at (sqrt(1 + a), sqrt(2 - a), 0).
__global__ void init_xcone_x_pow_kernel(double* x, const std::int64_t* kinds,
                                        const std::int64_t* sizes, const std::int64_t* offsets,
                                        const std::int64_t* indices,
                                        const std::int64_t* power_index, const double* power_alphas,
                                        std::int64_t n, std::int64_t num_dir_cones);

// Only x is written, at the positions indices gives, so n is taken and xcone_total is not. For a =
// 0.3 the start is about (1.140, 1.304, 0); for a = 0.5 the first two entries are equal, sqrt(1.5)
// ≈ 1.225.
void init_xcone_x_pow(double* x, const std::int64_t* kinds, const std::int64_t* sizes,
                      const std::int64_t* offsets, const std::int64_t* indices,
                      const std::int64_t* power_index, const double* power_alphas,
                      std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                      cudaStream_t stream);

// Writes the same starting triple into z_x, addressed through offsets rather than indices, so no n
// is taken.
__global__ void init_xcone_z_x_pow_kernel(double* z_x, const std::int64_t* kinds,
                                          const std::int64_t* sizes, const std::int64_t* offsets,
                                          const std::int64_t* power_index,
                                          const double* power_alphas, std::int64_t num_dir_cones,
                                          std::int64_t xcone_total);

// Running both power inits gives x and z_x the same triple on every power cone; other kinds'
// entries are left as they are.
void init_xcone_z_x_pow(double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
                        const std::int64_t* offsets, const std::int64_t* power_index,
                        const double* power_alphas, std::int64_t batch, std::int64_t num_dir_cones,
                        std::int64_t xcone_total, cudaStream_t stream);

}  // namespace zerbal
