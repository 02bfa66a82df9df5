// Nonnegative direct-x cones: H = diag(z/x), the complementarity terms x∘z,
// their folds into the right-hand side, the recovery of dz_x and the step
// length. Kernels of the entry-wise and cone-serial shapes skip other kinds.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// Cone-serial kernel for H = diag(z/x) of the nonnegative cones: entry j of a cone reads x through
// indices[offsets[c] + j] within the problem's n-long slice, reads z_x at offsets[c] + j within
// its xcone_total-long slice, and writes the cone's diagonal at hess_offsets[c] in the problem's
// xcone_hess_total-long slice of hess. For example, x = 2 and z = 3 give a diagonal entry of 1.5.
__global__ void update_xcones_nonneg_scaling_kernel(
    const double* x, const double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* hess_offsets, const std::int64_t* indices,
    double* hess, std::int64_t n, std::int64_t num_dir_cones, std::int64_t xcone_total,
    std::int64_t xcone_hess_total);

// Launches the scaling kernel for all batch problems on stream. Both recoveries below read hess,
// so this must run on the current x and z_x before either of them.
void update_xcones_nonneg_scaling(const double* x, const double* z_x, const std::int64_t* kinds,
                                  const std::int64_t* sizes, const std::int64_t* offsets,
                                  const std::int64_t* hess_offsets, const std::int64_t* indices,
                                  double* hess, std::int64_t batch, std::int64_t n,
                                  std::int64_t num_dir_cones, std::int64_t xcone_total,
                                  std::int64_t xcone_hess_total, cudaStream_t stream);

// Entry-wise affine right-hand side: each direct-x position j whose entry_kinds value is
// nonnegative gets x[indices[j]]·z_x[j]. For example, x = 2 and z = 3 give 6. Positions of other
// kinds are left untouched.
__global__ void fill_step_rhs_zx_nonneg_affine_kernel(double* rhs_zx, const double* x,
                                                      const double* z_x,
                                                      const std::int64_t* indices,
                                                      const std::int64_t* entry_kinds,
                                                      std::int64_t n, std::int64_t xcone_total);

// Launches the affine fill for every problem. The combined shift below adds to the values left
// here rather than recomputing x∘z.
void fill_step_rhs_zx_nonneg_affine(double* rhs_zx, const double* x, const double* z_x,
                                    const std::int64_t* indices, const std::int64_t* entry_kinds,
                                    std::int64_t batch, std::int64_t n, std::int64_t xcone_total,
                                    cudaStream_t stream);

// dx and dz_x are the affine direction; the right-hand side z_x part becomes
// x∘z + corr·(dx∘dz_x) − σμ·1.
__global__ void add_combined_ds_shift_nonneg_kernel(double* rhs_zx, const double* dx,
                                                    const double* dz_x, const double* sigma_mu,
                                                    const double* corr, const std::int64_t* indices,
                                                    const std::int64_t* entry_kinds, std::int64_t n,
                                                    std::int64_t xcone_total);

// Takes no x or z_x, so it can only reach x∘z + corr·(dx∘dz_x) − σμ if rhs_zx still holds the
// affine fill. Calling it twice, or without that fill, gives a wrong right-hand side. Worked
// example: x∘z = 6, corr = 1, dx = −1, dz_x = −0.5 and σμ = 0.1 give 6 + 0.5 − 0.1 = 6.4.
void add_combined_ds_shift_nonneg(double* rhs_zx, const double* dx, const double* dz_x,
                                  const double* sigma_mu, const double* corr,
                                  const std::int64_t* indices, const std::int64_t* entry_kinds,
                                  std::int64_t batch, std::int64_t n, std::int64_t xcone_total,
                                  cudaStream_t stream);

// Folds the combined rhs_zx into rhs_x at indices[j], with x passed in alongside it. The term
// folded here and the rhs_zx / x term that recover_dz_x_combined_nonneg subtracts must come from
// the same rhs_zx and x for the eliminated system to match.
__global__ void subtract_xcone_combined_from_workx_kernel(double* rhs_x, const double* rhs_zx,
                                                          const double* x,
                                                          const std::int64_t* indices,
                                                          const std::int64_t* entry_kinds,
                                                          std::int64_t n, std::int64_t xcone_total);

// Needs the final combined rhs_zx, so it runs after add_combined_ds_shift_nonneg and before the
// reduced system is solved for dx.
void subtract_xcone_combined_from_workx(double* rhs_x, const double* rhs_zx, const double* x,
                                        const std::int64_t* indices,
                                        const std::int64_t* entry_kinds, std::int64_t batch,
                                        std::int64_t n, std::int64_t xcone_total,
                                        cudaStream_t stream);

// dz_x = −H dx − z_x.
__global__ void recover_dz_x_affine_nonneg_kernel(
    double* dz_x, const double* dx, const double* z_x, const double* hess,
    const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* hess_offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t xcone_hess_total);

// With H = z/x, each entry becomes −(z/x)·dx − z. For example, x = 2, z = 3 and dx = −1 give 1.5 −
// 3 = −1.5. Needs the hess written by the scaling update at the same x and z_x.
void recover_dz_x_affine_nonneg(double* dz_x, const double* dx, const double* z_x,
                                const double* hess, const std::int64_t* kinds,
                                const std::int64_t* sizes, const std::int64_t* offsets,
                                const std::int64_t* hess_offsets, const std::int64_t* indices,
                                std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                std::int64_t xcone_total, std::int64_t xcone_hess_total,
                                cudaStream_t stream);

// dz_x = −H dx − rhs_zx / x.
__global__ void recover_dz_x_combined_nonneg_kernel(
    double* dz_x, const double* dx, const double* rhs_zx, const double* x, const double* hess,
    const std::int64_t* kinds, const std::int64_t* sizes, const std::int64_t* offsets,
    const std::int64_t* hess_offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t xcone_hess_total);

// Divides by x, so the x entries must be nonzero. Example: H = 1.5, dx = −1, rhs_zx = 6.4 and x =
// 2 give 1.5 − 3.2 = −1.7.
void recover_dz_x_combined_nonneg(double* dz_x, const double* dx, const double* rhs_zx,
                                  const double* x, const double* hess, const std::int64_t* kinds,
                                  const std::int64_t* sizes, const std::int64_t* offsets,
                                  const std::int64_t* hess_offsets, const std::int64_t* indices,
                                  std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                  std::int64_t xcone_total, std::int64_t xcone_hess_total,
                                  cudaStream_t stream);

// Lowers bound_a[b] (primal) and bound_b[b] (dual) to the largest steps in
// (0, cap] that keep the nonnegative entries nonnegative.
__global__ void xcone_step_length_nonneg_reduce_kernel(double* bound_a, double* bound_b,
                                                       const double* x, const double* z_x,
                                                       const double* dx, const double* dz_x,
                                                       double cap, const std::int64_t* indices,
                                                       const std::int64_t* entry_kinds,
                                                       std::int64_t n, std::int64_t xcone_total);

// The bounds are only lowered, so the caller sets bound_a[b] and bound_b[b] beforehand, for
// example to cap. An entry limits the step only when its direction is negative, to −x/dx: x = 2
// and dx = −4 cap the primal step at 0.5.
void xcone_step_length_nonneg_reduce(double* bound_a, double* bound_b, const double* x,
                                     const double* z_x, const double* dx, const double* dz_x,
                                     double cap, const std::int64_t* indices,
                                     const std::int64_t* entry_kinds, std::int64_t batch,
                                     std::int64_t n, std::int64_t xcone_total, cudaStream_t stream);

}  // namespace zerbal
