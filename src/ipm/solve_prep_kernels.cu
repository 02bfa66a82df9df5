#include <cmath>

#include "core/batch_grid.h"
#include "ipm/solve_prep_kernels.h"
#include "platform/collectives.h"

namespace zerbal {

namespace {

__device__ std::int64_t rowCount(const InfBRows& rows) {
  return (rows.zeroEnd - rows.zeroBegin) + (rows.nonnegEnd - rows.nonnegBegin);
}

// The row of local index k of the scan: zero rows first.
__device__ std::int64_t scanRow(const InfBRows& rows, std::int64_t k, bool& zeroRow) {
  const std::int64_t zeros = rows.zeroEnd - rows.zeroBegin;
  zeroRow = k < zeros;
  return zeroRow ? rows.zeroBegin + k : rows.nonnegBegin + k - zeros;
}

std::int64_t hostRowCount(const InfBRows& rows) {
  return (rows.zeroEnd - rows.zeroBegin) + (rows.nonnegEnd - rows.nonnegBegin);
}

// flag |= bit, by compare-and-swap from a guess of 0.
__device__ void setFlagBit(std::int32_t* flag, std::int32_t bit) {
  std::int32_t old = 0;
  while ((old & bit) == 0) {
    const std::int32_t seen = atomicCAS(flag, old, old | bit);
    if (seen == old) return;
    old = seen;
  }
}

// Max over this thread's strided share of |scale .* v|, then over the block.
__device__ double normInfScaled(const double* v, const double* scale, std::int64_t length) {
  double local = 0.0;
  for (std::int64_t i = threadIdx.x; i < length; i += blockDim.x)
    local = fmax(local, fabs(scale[i] * v[i]));
  return blockReduce(local, MaxOp{});
}

}  // namespace

__global__ void sanitize_inf_b_kernel_impl(double* b, double* A_values,
                                           const std::int64_t* A_row_offsets, std::int32_t* flags,
                                           InfBRows rows, std::int64_t m, std::int64_t nnzA,
                                           std::int64_t batch, bool repair) {
  const std::int64_t count = rowCount(rows);
  const std::int64_t t = elementIndex();
  if (t >= count * batch) return;
  const std::int64_t p = t / count;
  bool zeroRow = false;
  const std::int64_t row = scanRow(rows, t % count, zeroRow);
  double& value = b[p * m + row];
  if (!isinf(value)) return;
  if (zeroRow || value < 0.0) {
    setFlagBit(&flags[p], kInfBUnrepairable);
    return;
  }
  setFlagBit(&flags[p], kInfBRepaired);
  if (!repair) return;
  value = 1.0;
  for (std::int64_t k = A_row_offsets[row]; k < A_row_offsets[row + 1]; ++k)
    A_values[p * nnzA + k] = 0.0;
}

void sanitize_inf_b(double* b, double* A_values, const std::int64_t* A_row_offsets,
                    std::int32_t* flags, const InfBRows& rows, std::int64_t m, std::int64_t nnzA,
                    std::int64_t batch, bool repair, cudaStream_t stream) {
  const std::int64_t count = hostRowCount(rows);
  if (count < 1 || batch < 1) return;
  cudaMemsetAsync(flags, 0, sizeof(std::int32_t) * static_cast<std::size_t>(batch), stream);
  launchFlat<sanitize_inf_b_kernel_impl>(count * batch, stream, b, A_values, A_row_offsets, flags,
                                         rows, m, nnzA, batch, repair);
}

__global__ void restore_repaired_rows_impl(double* A_values, const double* original,
                                           const double* originalB,
                                           const std::int64_t* A_row_offsets,
                                           const std::int64_t* A_col_indices, const double* e,
                                           const double* d, InfBRows rows, std::int64_t n,
                                           std::int64_t m, std::int64_t nnzA, std::int64_t batch) {
  const std::int64_t count = rows.nonnegEnd - rows.nonnegBegin;
  const std::int64_t t = elementIndex();
  if (t >= count * batch) return;
  const std::int64_t p = t / count;
  const std::int64_t row = rows.nonnegBegin + t % count;
  const double bValue = originalB[p * m + row];
  if (!(isinf(bValue) && bValue > 0.0)) return;
  for (std::int64_t k = A_row_offsets[row]; k < A_row_offsets[row + 1]; ++k) {
    const double value = original[p * nnzA + k];
    A_values[p * nnzA + k] =
        e == nullptr ? value : e[p * m + row] * value * d[p * n + A_col_indices[k]];
  }
}

void restore_repaired_rows(double* A_values, const double* original, const double* originalB,
                           const std::int64_t* A_row_offsets, const std::int64_t* A_col_indices,
                           const double* e, const double* d, const InfBRows& rows, std::int64_t n,
                           std::int64_t m, std::int64_t nnzA, std::int64_t batch,
                           cudaStream_t stream) {
  launchFlat<restore_repaired_rows_impl>((rows.nonnegEnd - rows.nonnegBegin) * batch, stream,
                                         A_values, original, originalB, A_row_offsets,
                                         A_col_indices, e, d, rows, n, m, nnzA, batch);
}

__global__ void compute_cached_norms_kernel_impl(double* norm_b, double* norm_q, const double* b,
                                                 const double* q, const double* e_inv,
                                                 const double* d_inv, const double* c,
                                                 std::int64_t n, std::int64_t m,
                                                 std::int64_t batch) {
  const std::int64_t p = blockIdx.x;
  if (p >= batch) return;
  const double nb = normInfScaled(b + p * m, e_inv + p * m, m);
  const double nq = normInfScaled(q + p * n, d_inv + p * n, n);
  if (threadIdx.x == 0) {
    norm_b[p] = nb;
    norm_q[p] = (1.0 / c[p]) * nq;
  }
}

void compute_cached_norms(double* norm_b, double* norm_q, const double* b, const double* q,
                          const double* e_inv, const double* d_inv, const double* c, std::int64_t n,
                          std::int64_t m, std::int64_t batch, cudaStream_t stream) {
  if (batch < 1) return;
  const unsigned threads = (n > m ? n : m) > 512 ? 256u : 32u;
  launch<compute_cached_norms_kernel_impl>(dim3(static_cast<unsigned>(batch)), dim3(threads), 0,
                                           stream, norm_b, norm_q, b, q, e_inv, d_inv, c, n, m,
                                           batch);
}

__global__ void compute_unscaled_matrix_norm_kernel_impl(double* norm, ScaledMatrix matrix,
                                                         std::int64_t batch) {
  const std::int64_t p = blockIdx.x;
  if (p >= batch) return;
  const double* values = matrix.values + p * matrix.nnz;
  const double* left = matrix.left + p * matrix.rowCount;
  const double* right = matrix.right + p * matrix.colCount;
  double local = 0.0;
  for (std::int64_t k = threadIdx.x; k < matrix.nnz; k += blockDim.x)
    local = fmax(local, fabs(left[matrix.rows[k]] * values[k] * right[matrix.cols[k]]));
  const double largest = blockReduce(local, MaxOp{});
  if (threadIdx.x == 0) norm[p] = matrix.divisor == nullptr ? largest : largest / matrix.divisor[p];
}

void compute_unscaled_matrix_norm(double* norm, const ScaledMatrix& matrix, std::int64_t batch,
                                  cudaStream_t stream) {
  if (batch < 1) return;
  const unsigned threads = matrix.nnz > 512 ? 256u : 32u;
  launch<compute_unscaled_matrix_norm_kernel_impl>(dim3(static_cast<unsigned>(batch)),
                                                   dim3(threads), 0, stream, norm, matrix, batch);
}

__global__ void compute_unscaled_row_norms_kernel_impl(double* norms, ScaledMatrix matrix,
                                                       std::int64_t batch) {
  const std::int64_t p = blockIdx.x;
  if (p >= batch) return;
  const double* values = matrix.values + p * matrix.nnz;
  const double* right = matrix.right + p * matrix.colCount;
  double* out = norms + p * matrix.rowCount;
  double smallest = INFINITY;
  for (std::int64_t i = threadIdx.x; i < matrix.rowCount; i += blockDim.x) {
    const double left = matrix.left[p * matrix.rowCount + i];
    double sum = 0.0;
    const std::int64_t begin = matrix.offsets == nullptr ? 0 : matrix.offsets[i];
    const std::int64_t end = matrix.offsets == nullptr ? 0 : matrix.offsets[i + 1];
    for (std::int64_t k = begin; k < end; ++k) {
      const double value = values[matrix.positions == nullptr ? k : matrix.positions[k]];
      const double t = left * value * right[matrix.cols[k]];
      sum = fma(t, t, sum);
    }
    out[i] = sqrt(sum);
    if (out[i] > 0.0) smallest = fmin(smallest, out[i]);
  }
  smallest = blockReduce(smallest, MinOp{});
  if (smallest == INFINITY) return;
  for (std::int64_t i = threadIdx.x; i < matrix.rowCount; i += blockDim.x) {
    if (out[i] == 0.0) out[i] = smallest;
  }
}

void compute_unscaled_row_norms(double* norms, const ScaledMatrix& matrix, std::int64_t batch,
                                cudaStream_t stream) {
  if (batch < 1 || matrix.rowCount < 1) return;
  const unsigned threads = matrix.rowCount > 512 ? 256u : 32u;
  launch<compute_unscaled_row_norms_kernel_impl>(dim3(static_cast<unsigned>(batch)), dim3(threads),
                                                 0, stream, norms, matrix, batch);
}

}  // namespace zerbal
