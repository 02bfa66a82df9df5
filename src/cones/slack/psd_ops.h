// PSD cone operations shared beyond the slack cones: the Nesterov-Todd
// scaling of a set of k x k blocks and the unit shift of the PSD rows.
#pragma once

#include <cstdint>
#include <vector>

#include "core/cones.h"
#include "platform/cuda.h"

namespace zerbal {

// Nesterov-Todd scaling of `count` ordered blocks per problem from the factors
// F1 (first_mats) and F2 (second_mats), both symmetric positive definite:
// R with W = R R', W F2 W = F1, R' F2 R = Lambda; R^-1; lambda; the floored
// 1/sqrt(lambda); and the packed svec Hessian of X -> W X W. Afterwards
// first_mats holds W and second_mats the eigenvectors. A problem whose
// Cholesky factorisation or eigen-decomposition fails has its ok flag
// cleared (ok_flags may be null). Returns true.
bool compute_psd_nt_scaling(cusolverDnHandle_t cusolver, cublasHandle_t cublas, int* info,
                            double* potrf_work, int potrf_lwork, double* syevd_work,
                            int syevd_lwork, std::int64_t B, std::int64_t count,
                            std::int64_t mat_stride, std::int64_t vec_stride,
                            const std::vector<std::int64_t>& orders, double* first_mats,
                            double* second_mats, double* work_mats, double* R_out,
                            double* R_inv_out, double* lambda_out, double* lambda_inv_sqrt_out,
                            double* H_out, const std::int64_t* d_orders,
                            const std::int64_t* d_mat_offsets, const std::int64_t* d_hess_offsets,
                            std::int32_t* ok_flags, cudaStream_t stream);

// Adds shifts[b] to every diagonal svec entry of every PSD block of problem
// b of the slack-shaped v.
void psd_scaled_unit_shift(BatchedVector& v, std::int64_t offset, std::int64_t m,
                           const Cones& cones, cudaStream_t stream, const double* shifts);

}  // namespace zerbal
