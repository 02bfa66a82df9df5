// PSD direct-x cones: the kernels behind the Cones::*XConePsd operations.
// They run over all PSD direct-x cones (ordinal p on grid x) and problems
// (folded on y/z); the dense per-block work between them goes through the
// libraries in xcone_psd.cu.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// Where the blocks of the PSD direct-x cones lie: per ordinal its order k,
// its k x k block among the matrices, its k-value block and its first
// position o_p in z_x and in the index table.
struct XconePsdBlocks {
  const std::int64_t* dims;
  const std::int64_t* dimSqOffsets;
  const std::int64_t* dimOffsets;
  const std::int64_t* starts;
  const std::int64_t* indices;
  std::int64_t count;
  std::int64_t batch;
  std::int64_t matStride;  // sum of k*k
  std::int64_t vecStride;  // sum of k
};

// An svec-ordered vector of the iteration: x-shaped ones reach entry j of
// cone p through indices[o_p + j], z_x-shaped ones at o_p + j.
struct XconeSvecVector {
  double* data;
  std::int64_t stride;
  bool atX;
};

// mats block (p, b) = the symmetric matrix of the cone's svec entries of src,
// times weight[b] when weight is given; with lambda given, it is then solved
// for Y in (Lambda Y + Y Lambda)/2 = X.
__global__ void xcone_psd_svec_to_mat_kernel(double* mats, XconeSvecVector src,
                                             const double* weight, const double* lambda,
                                             XconePsdBlocks blocks);

// dst += sign * svec(mats block), minus sigma_mu[b] on the diagonal when given.
// x-shaped targets are added atomically.
__global__ void xcone_psd_add_mat_to_svec_kernel(XconeSvecVector dst, const double* mats,
                                                 double sign, const double* sigma_mu,
                                                 XconePsdBlocks blocks);

// svec(Lambda Lambda): lambda_i^2 on the diagonal entries, 0 elsewhere.
__global__ void xcone_fill_step_rhs_zx_psd_affine_kernel(double* rhs_zx, const double* lambda,
                                                         std::int64_t xcone_total,
                                                         XconePsdBlocks blocks);

// Copies each PSD cone's packed H into its H_x block and clears ok[b] when a
// copied value is not finite (ok may be null).
__global__ void scatter_xcone_psd_hs_kernel(
    double* xcone_hess, const double* psd_hess, const std::int64_t* kinds,
    const std::int64_t* psd_index, const std::int64_t* hess_offsets,
    const std::int64_t* psd_hess_offsets, std::int64_t num_dir_cones, std::int64_t xcone_hess_total,
    std::int64_t psd_hess_total, std::int64_t batch, std::int32_t* ok);

// dz_x = -H_x dx - t_zx on the PSD cones, H_x read packed from xcone_hess.
__global__ void recover_dz_x_psd_kernel(double* dz_x, const double* dx, const double* t_zx,
                                        const double* xcone_hess, const std::int64_t* kinds,
                                        const std::int64_t* sizes, const std::int64_t* offsets,
                                        const std::int64_t* hess_offsets,
                                        const std::int64_t* indices, std::int64_t n,
                                        std::int64_t xcone_total, std::int64_t xcone_hess_total,
                                        std::int64_t num_dir_cones, std::int64_t batch);

// Scales entry (i, j) of both matrix sets by d_i d_j, d the block's
// 1/sqrt(lambda).
__global__ void xcone_psd_lrscale_kernel(double* mats_a, double* mats_b,
                                         const double* lambda_inv_sqrt, XconePsdBlocks blocks);

// From the eigenvalues of the scaled x and z_x directions (the first k values
// of the block's matrix in eig_x, the k values at o_p of the z_x-shaped
// eig_zx) lowers alpha_p[b] and alpha_d[b] to min(-1/e_min, cap), or cap
// when e_min is not negative.
__global__ void xcone_psd_step_bound_kernel(double* alpha_p, double* alpha_d, const double* eig_x,
                                            const double* eig_zx, double cap,
                                            std::int64_t xcone_total, XconePsdBlocks blocks);

// Adds shifts[b * count + p] to the diagonal x entries of cone p of problem b.
__global__ void xcone_psd_add_alpha_to_x_diag_kernel(double* x, const double* shifts,
                                                     std::int64_t n, XconePsdBlocks blocks);

}  // namespace zerbal
