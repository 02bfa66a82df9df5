// Second-order direct-x cones: the Nesterov-Todd scaling (a dense H block for
// cones of at most four indices, the expansion form D + uu' - vv' for larger
// ones), the complementarity terms λ∘λ and their Mehrotra shift, the combined
// fold, both recoveries of dz_x, the step length and the start shift.
//
// Every kernel runs one block per (cone, problem) on xconeConeGrid; blocks of
// other kinds, and blocks past the batch of a folded grid, return at once.
// "tables" are d_xcone_kinds, d_xcone_sizes and d_xcone_offsets.
#pragma once

#include <cstdint>

#include "cones/slack/linearised_step.h"
#include "platform/cuda.h"

namespace zerbal {

__global__ void update_xcones_soc_scaling_kernel(
    const double* x, const double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* hess_offsets, const std::int64_t* indices,
    const std::int64_t* large_soc_index, const std::int64_t* large_soc_offsets, double* w,
    double* lambda, double* eta, double* hess, double* soc_u, double* soc_v, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t xcone_hess_total,
    std::int64_t xcone_large_soc_total, std::int64_t batch);

// A point outside the interior (or a degenerate pair) gets w = e and the
// identity scaling η²·I written to H, u and v alike, so that the recoveries
// and the factored KKT matrix agree. sorted_positions orders the KKT writes
// of an update that writes through a view; this one writes none.
void update_xcones_soc_scaling(const double* x, const double* z_x, const std::int64_t* kinds,
                               const std::int64_t* sizes, const std::int64_t* offsets,
                               const std::int64_t* hess_offsets, const std::int64_t* indices,
                               const std::int64_t* large_soc_index,
                               const std::int64_t* large_soc_offsets,
                               const std::int64_t* sorted_positions, double* w, double* lambda,
                               double* eta, double* hess, double* soc_u, double* soc_v,
                               std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                               std::int64_t xcone_total, std::int64_t xcone_hess_total,
                               std::int64_t xcone_large_soc_total, cudaStream_t stream);

__global__ void fill_step_rhs_zx_soc_affine_kernel(double* rhs_zx, const double* lambda,
                                                   const std::int64_t* kinds,
                                                   const std::int64_t* sizes,
                                                   const std::int64_t* offsets,
                                                   std::int64_t num_dir_cones,
                                                   std::int64_t xcone_total, std::int64_t batch);

// rhs z_x of the cone = λ∘λ.
void fill_step_rhs_zx_soc_affine(double* rhs_zx, const double* lambda, const std::int64_t* kinds,
                                 const std::int64_t* sizes, const std::int64_t* offsets,
                                 std::int64_t batch, std::int64_t num_dir_cones,
                                 std::int64_t xcone_total, cudaStream_t stream);

__global__ void add_combined_ds_shift_soc_kernel(
    double* rhs_zx, const double* dx, const double* dz_x, const double* sigma_mu,
    const double* corr, const double* w, const double* eta, const std::int64_t* kinds,
    const std::int64_t* sizes, const std::int64_t* offsets, const std::int64_t* indices,
    std::int64_t n, std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t batch);

// rhs z_x of the cone += (W dx)∘(W⁻¹ corr·dz_x) − σμ·e, with the affine
// direction dx, dz_x.
void add_combined_ds_shift_soc(double* rhs_zx, const double* dx, const double* dz_x,
                               const double* sigma_mu, const double* corr, const double* w,
                               const double* eta, const std::int64_t* kinds,
                               const std::int64_t* sizes, const std::int64_t* offsets,
                               const std::int64_t* indices, std::int64_t batch, std::int64_t n,
                               std::int64_t num_dir_cones, std::int64_t xcone_total,
                               cudaStream_t stream);

__global__ void subtract_xcone_combined_from_workx_soc_kernel(
    double* rhs_x, const double* rhs_zx, const double* x, const double* w, const double* lambda,
    const double* eta, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t batch);

// rhs x at the cone's indices −= t = W (λ \ r), r the cone's rhs z_x.
void subtract_xcone_combined_from_workx_soc(double* rhs_x, const double* rhs_zx, const double* x,
                                            const double* w, const double* lambda,
                                            const double* eta, const std::int64_t* kinds,
                                            const std::int64_t* sizes, const std::int64_t* offsets,
                                            const std::int64_t* indices, std::int64_t batch,
                                            std::int64_t n, std::int64_t num_dir_cones,
                                            std::int64_t xcone_total, cudaStream_t stream);

__global__ void recover_dz_x_affine_soc_kernel(double* dz_x, const double* dx, const double* z_x,
                                               const double* w, const double* eta,
                                               const std::int64_t* kinds, const std::int64_t* sizes,
                                               const std::int64_t* offsets,
                                               const std::int64_t* indices, std::int64_t n,
                                               std::int64_t num_dir_cones, std::int64_t xcone_total,
                                               std::int64_t batch);

// dz_x = −H dx − z_x.
void recover_dz_x_affine_soc(double* dz_x, const double* dx, const double* z_x, const double* w,
                             const double* eta, const std::int64_t* kinds,
                             const std::int64_t* sizes, const std::int64_t* offsets,
                             const std::int64_t* indices, std::int64_t batch, std::int64_t n,
                             std::int64_t num_dir_cones, std::int64_t xcone_total,
                             cudaStream_t stream);

__global__ void recover_dz_x_combined_soc_kernel(
    double* dz_x, const double* dx, const double* rhs_zx, const double* x, const double* w,
    const double* lambda, const double* eta, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t batch);

// dz_x = −H dx − W (λ \ r), r the cone's rhs z_x.
void recover_dz_x_combined_soc(double* dz_x, const double* dx, const double* rhs_zx,
                               const double* x, const double* w, const double* lambda,
                               const double* eta, const std::int64_t* kinds,
                               const std::int64_t* sizes, const std::int64_t* offsets,
                               const std::int64_t* indices, std::int64_t batch, std::int64_t n,
                               std::int64_t num_dir_cones, std::int64_t xcone_total,
                               cudaStream_t stream);

__global__ void dz_x_from_dual_rows_soc_kernel(double* dz_x, LinearisedRows rows,
                                               const std::int64_t* kinds, const std::int64_t* sizes,
                                               const std::int64_t* offsets,
                                               const std::int64_t* indices,
                                               std::int64_t xcone_total, std::int64_t batch);

// dz_x of every expanded cone (more than 4 indices) from the dual equation:
// the dual-row counterpart of largeSocSlackStep (cones/slack/linearised_step.h).
void dz_x_from_dual_rows_soc(double* dz_x, const LinearisedRows& rows, const std::int64_t* kinds,
                             const std::int64_t* sizes, const std::int64_t* offsets,
                             const std::int64_t* indices, std::int64_t batch,
                             std::int64_t num_dir_cones, std::int64_t xcone_total,
                             cudaStream_t stream);

__global__ void xcone_step_length_soc_reduce_kernel(
    double* bound_a, double* bound_b, const double* x, const double* z_x, const double* dx,
    const double* dz_x, double cap, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t n,
    std::int64_t num_dir_cones, std::int64_t xcone_total, std::int64_t batch);

// Lowers bound_a[b] (primal) and bound_b[b] (dual) to the largest steps in
// [0, cap] that keep each cone's x and z_x in the cone; several blocks share
// a problem, so the bounds are lowered atomically.
void xcone_step_length_soc_reduce(double* bound_a, double* bound_b, const double* x,
                                  const double* z_x, const double* dx, const double* dz_x,
                                  double cap, const std::int64_t* kinds, const std::int64_t* sizes,
                                  const std::int64_t* offsets, const std::int64_t* indices,
                                  std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                  std::int64_t xcone_total, cudaStream_t stream);

__global__ void shift_x_into_soc_interior_kernel(double* x, const std::int64_t* kinds,
                                                 const std::int64_t* sizes,
                                                 const std::int64_t* offsets,
                                                 const std::int64_t* indices, std::int64_t n,
                                                 std::int64_t num_dir_cones, std::int64_t batch);

// Raises x_0 of a cone so that x_0 − ‖x̄‖ is at least δ = max(1, 0.1·r),
// r = x_0 − ‖x̄‖; the tail entries never change.
void shift_x_into_soc_interior(double* x, const std::int64_t* kinds, const std::int64_t* sizes,
                               const std::int64_t* offsets, const std::int64_t* indices,
                               std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                               cudaStream_t stream);

}  // namespace zerbal
