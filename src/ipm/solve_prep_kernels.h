// Kernels that prepare the data of a solve: the repair and flagging of
// infinite entries of b, and the norms of the unscaled q, b, rows of A and P
// that the solver information reads.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// Bits of the per-problem device flag of the infinite-b scan.
inline constexpr std::int32_t kInfBUnrepairable = 1;  // inf on a zero row, -inf on a nonnegative
inline constexpr std::int32_t kInfBRepaired = 2;      // +inf on a nonnegative row, repaired

// Row ranges of the scan: zero rows [zeroBegin, zeroEnd), nonnegative rows
// [nonnegBegin, nonnegEnd).
struct InfBRows {
  std::int64_t zeroBegin, zeroEnd, nonnegBegin, nonnegEnd;
};

__global__ void sanitize_inf_b_kernel_impl(double* b, double* A_values,
                                           const std::int64_t* A_row_offsets, std::int32_t* flags,
                                           InfBRows rows, std::int64_t m, std::int64_t nnzA,
                                           std::int64_t batch, bool repair);

// Per problem: an infinite b on a zero row, or -inf on a nonnegative row,
// sets the unrepairable bit; +inf on a nonnegative row sets the repaired bit
// and, with repair, becomes 1 with that row of the problem's A emptied. The
// flags are cleared first. Nothing when there are no such rows or problems.
void sanitize_inf_b(double* b, double* A_values, const std::int64_t* A_row_offsets,
                    std::int32_t* flags, const InfBRows& rows, std::int64_t m, std::int64_t nnzA,
                    std::int64_t batch, bool repair, cudaStream_t stream);

__global__ void restore_repaired_rows_impl(double* A_values, const double* original,
                                           const double* originalB,
                                           const std::int64_t* A_row_offsets,
                                           const std::int64_t* A_col_indices, const double* e,
                                           const double* d, InfBRows rows, std::int64_t n,
                                           std::int64_t m, std::int64_t nnzA, std::int64_t batch);

// Gives the rows that sanitize_inf_b emptied their values back from the
// original A values (recognised by +inf in the original b), scaled by
// e_row * value * d_col when e and d are given (the scaling computed after
// the repair), else as they were.
void restore_repaired_rows(double* A_values, const double* original, const double* originalB,
                           const std::int64_t* A_row_offsets, const std::int64_t* A_col_indices,
                           const double* e, const double* d, const InfBRows& rows, std::int64_t n,
                           std::int64_t m, std::int64_t nnzA, std::int64_t batch,
                           cudaStream_t stream);

__global__ void compute_cached_norms_kernel_impl(double* norm_b, double* norm_q, const double* b,
                                                 const double* q, const double* e_inv,
                                                 const double* d_inv, const double* c,
                                                 std::int64_t n, std::int64_t m,
                                                 std::int64_t batch);

// norm_b = max |e_inv .* b|, norm_q = (1 / c) max |d_inv .* q| per problem.
void compute_cached_norms(double* norm_b, double* norm_q, const double* b, const double* q,
                          const double* e_inv, const double* d_inv, const double* c, std::int64_t n,
                          std::int64_t m, std::int64_t batch, cudaStream_t stream);

// A matrix of the batch as the solver holds it, scaled: entry k of problem p
// is left[row k] * value * right[column k] / divisor[p] in the user's frame
// (no divisor when null). Its value is values[positions[k]], or values[k]
// when positions is null: so A's column-compressed view is A' itself.
struct ScaledMatrix {
  const double* values;
  const std::int64_t* offsets;  // rowCount + 1 row offsets; null: no entries
  const std::int64_t* rows;     // row of every stored entry
  const std::int64_t* cols;
  std::int64_t nnz, rowCount, colCount;
  const double* left;
  const double* right;
  const double* divisor;
  const std::int64_t* positions = nullptr;
};

__global__ void compute_unscaled_matrix_norm_kernel_impl(double* norm, ScaledMatrix matrix,
                                                         std::int64_t batch);

// norm = the largest |entry| of each problem's matrix in the user's frame, 0
// for a matrix without entries.
void compute_unscaled_matrix_norm(double* norm, const ScaledMatrix& matrix, std::int64_t batch,
                                  cudaStream_t stream);

__global__ void compute_unscaled_row_norms_kernel_impl(double* norms, ScaledMatrix matrix,
                                                       std::int64_t batch);

// norms = the Euclidean norm of every row of each problem's matrix in the
// user's frame (rowCount per problem); a row without entries, or whose
// entries are all 0, takes the smallest norm of the problem's other rows (0
// when no row has entries). One block per problem.
void compute_unscaled_row_norms(double* norms, const ScaledMatrix& matrix, std::int64_t batch,
                                cudaStream_t stream);

}  // namespace zerbal
