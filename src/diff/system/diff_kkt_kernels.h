// The value kernels of the differentiation system (one block per problem,
// 256 threads striding over each slot list, every value written once through
// its slot) and the kernels that place a right-hand side into the stored
// system and take a solution out of it.
#pragma once

#include <cstdint>

#include "diff/system/diff_kkt.h"
#include "platform/cuda.h"

namespace zerbal {

__global__ void init_diff_kkt_values_kernel(DiffKktView v, double delta);
__global__ void populate_J_blocks_kernel(DiffKktView v, DiffKktInputs in);
__global__ void populate_H_blocks_kernel(DiffKktView v, DiffKktInputs in);
__global__ void populate_xcone_H_blocks_kernel(DiffKktView v, DiffKktInputs in);
__global__ void populate_xcone_soc_rank2_kernel(DiffKktView v, DiffKktInputs in);
__global__ void populate_xcone_genpow_rank3_kernel(DiffKktView v, DiffKktInputs in);

// out = [0 (dim); g (N); 0 (dim - N)] per problem.
__global__ void build_aug_rhs_kernel(double* out, const double* g, std::int64_t N, std::int64_t dim,
                                     std::int64_t order, std::int64_t batch);
// out = the first N entries of every problem's solution.
__global__ void extract_lam_kernel(double* out, const double* sol, std::int64_t N,
                                   std::int64_t order, std::int64_t batch);
// out = [h (N); 0 (dim - N); 0 (dim)] per problem.
__global__ void build_forward_aug_rhs_kernel(double* out, const double* h, std::int64_t N,
                                             std::int64_t dim, std::int64_t order,
                                             std::int64_t batch);
// out = entries dim .. dim + N - 1 of every problem's solution.
__global__ void extract_sol_kernel(double* out, const double* sol, std::int64_t N, std::int64_t dim,
                                   std::int64_t order, std::int64_t batch);
// The stored upper triangle of M (CSR) and its strictly upper entries by
// column (the lower triangle), the values of every problem at nnz apart.
struct SymmetricProduct {
  const std::int64_t *row_offsets, *col_indices;
  const std::int64_t *lower_offsets, *lower_rows, *lower_slots;
  const double* values;
  std::int64_t nnz, dim, order;
};
// r = rhs - M0 x per problem, M0 the system without its -delta I on the
// equation half; a problem whose active flag is 0 is left as it is (active
// null: every problem).
__global__ void unshifted_residual_kernel(double* r, const double* rhs, const double* x,
                                          SymmetricProduct M, const std::int32_t* active,
                                          double delta);

}  // namespace zerbal
