// Batched sparse matrix-vector products over one shared CSR pattern: one
// thread per output entry, entries summed in stored order with fma, so every
// result is bitwise reproducible. Grids of (ceil(len / 256), batch) blocks of
// 256 threads; nothing happens when the output length or the batch is below 1.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// Row r of one problem's matrix times that problem's x: the stored entries in
// increasing order, accumulated with fma from 0.
__device__ __forceinline__ double csrRowDot(const std::int64_t* row_offsets,
                                            const std::int64_t* col_indices, const double* values,
                                            const double* x, std::int64_t r) {
  double acc = 0.0;
  for (std::int64_t k = row_offsets[r]; k < row_offsets[r + 1]; ++k) {
    acc = fma(values[k], x[col_indices[k]], acc);
  }
  return acc;
}

// y_b <- alpha * A_b x_b + beta * y_b; A is rows x cols. beta = 0 never reads
// y. With nnz = 0: beta 0 zero-fills y, beta 1 does nothing, other betas scale.
void csrSpMVBatched(std::int64_t rows, std::int64_t cols, std::int64_t nnz, std::int64_t batch,
                    const std::int64_t* row_offsets, const std::int64_t* col_indices, double alpha,
                    double beta, const double* values, const double* x, double* y,
                    cudaStream_t stream);

// y_b <- fma(A_b x_b, alpha, init_b); with nnz = 0 y is a copy of init.
void csrSpMVBatchedWithInit(std::int64_t rows, std::int64_t cols, std::int64_t nnz,
                            std::int64_t batch, const std::int64_t* row_offsets,
                            const std::int64_t* col_indices, double alpha, const double* values,
                            const double* x, double* y, const double* init, cudaStream_t stream);

// y_b <- alpha * A_b' x_b + beta * y_b through A's column-compressed view
// (column offsets, the row of each entry in column order and its position in
// A's CSR values); x has length rows, y length cols. nnz = 0 follows the beta
// rules of csrSpMVBatched.
void csrSpMVTransposeBatched_CSC(std::int64_t rows, std::int64_t cols, std::int64_t nnz,
                                 std::int64_t batch, const std::int64_t* col_offsets,
                                 const std::int64_t* row_of_entry, double alpha, double beta,
                                 const std::int64_t* csr_position, const double* values,
                                 const double* x, double* y, cudaStream_t stream);

}  // namespace zerbal
