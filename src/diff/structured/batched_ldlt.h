// Batched in-place LDL^T factorisation without pivoting of small dense
// symmetric matrices, and solves with the factors: matrix p of order n at
// p * n * n, column-major; only the diagonal and the strict lower triangle are
// read, the strict upper triangle is left as it was. An exactly zero pivot
// skips its column and zeroes the matching solution entry; there is no other
// pivot test. Three kernel variants (one warp, one block or one thread per
// problem) are chosen by the order and the process-wide variant mode; the
// automatic choice is one thread up to order 16, a warp up to 32, a block up
// to 64 and one thread beyond (with several right-hand sides: a warp up to
// order 32 and 32 of them, else a block up to order 64, else one thread).
// Nothing here allocates, synchronises or checks launches.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// 0 automatic, 1 one thread, 2 one warp, 3 one block per problem; any other
// value acts as 0. A forced variant that cannot serve the order (a warp for
// n > 32, a block factorisation whose matrix exceeds the default shared
// memory of a block) falls back to the automatic choice.
void set_ldlt_kernel_mode(std::int32_t mode);
std::int32_t get_ldlt_kernel_mode();

void diff_wb_ldlt_factor(double* A, std::int64_t batch, std::int64_t n, cudaStream_t stream);
// x (n per problem) := A_p^-1 x.
void diff_wb_ldlt_solve(const double* LD, double* x, std::int64_t batch, std::int64_t n,
                        cudaStream_t stream);
// Every column of X_p (n x nrhs column-major at p * n * nrhs) := A_p^-1 column.
void diff_wb_ldlt_solve_mrhs(const double* LD, double* X, std::int64_t batch, std::int64_t n,
                             std::int64_t nrhs, cudaStream_t stream);

__global__ void diff_wb_ldlt_factor_warp_kernel(double* A, std::int64_t batch, std::int64_t n);
__global__ void diff_wb_ldlt_factor_block_kernel(double* A, std::int64_t batch, std::int64_t n);
__global__ void diff_wb_ldlt_factor_kernel(double* A, std::int64_t batch, std::int64_t n);
__global__ void diff_wb_ldlt_solve_warp_kernel(const double* LD, double* x, std::int64_t batch,
                                               std::int64_t n);
__global__ void diff_wb_ldlt_solve_block_kernel(const double* LD, double* x, std::int64_t batch,
                                                std::int64_t n);
__global__ void diff_wb_ldlt_solve_kernel(const double* LD, double* x, std::int64_t batch,
                                          std::int64_t n);
__global__ void diff_wb_ldlt_solve_mrhs_warp_kernel(const double* LD, double* X, std::int64_t batch,
                                                    std::int64_t n, std::int64_t nrhs);
__global__ void diff_wb_ldlt_solve_mrhs_block_kernel(const double* LD, double* X,
                                                     std::int64_t batch, std::int64_t n,
                                                     std::int64_t nrhs);
__global__ void diff_wb_ldlt_solve_mrhs_kernel(const double* LD, double* X, std::int64_t batch,
                                               std::int64_t n, std::int64_t nrhs);

}  // namespace zerbal
