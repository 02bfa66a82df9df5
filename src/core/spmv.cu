#include "core/batch_grid.h"
#include "core/spmv.h"

namespace zerbal {

namespace {

// beta = 0 writes t without reading y, so a NaN already in y does not survive.
__device__ __forceinline__ void storeWithBeta(double* y, double t, double beta) {
  *y = beta == 0.0 ? t : fma(*y, beta, t);
}

}  // namespace

__global__ void csrSpMVBatchedKernel(std::int64_t rows, std::int64_t cols, std::int64_t nnz,
                                     std::int64_t batch, const std::int64_t* row_offsets,
                                     const std::int64_t* col_indices, const double* values,
                                     const double* x, double* y, double alpha, double beta) {
  const std::int64_t r = elementIndex();
  const std::int64_t b = problemIndex();
  if (b >= batch || r >= rows) return;
  const double acc = csrRowDot(row_offsets, col_indices, values + b * nnz, x + b * cols, r);
  storeWithBeta(y + b * rows + r, acc * alpha, beta);
}

__global__ void csrSpMVBatchedWithInitKernel(std::int64_t rows, std::int64_t cols, std::int64_t nnz,
                                             std::int64_t batch, const std::int64_t* row_offsets,
                                             const std::int64_t* col_indices, const double* values,
                                             const double* x, double* y, const double* init,
                                             double alpha) {
  const std::int64_t r = elementIndex();
  const std::int64_t b = problemIndex();
  if (b >= batch || r >= rows) return;
  const double acc = csrRowDot(row_offsets, col_indices, values + b * nnz, x + b * cols, r);
  y[b * rows + r] = fma(acc, alpha, init[b * rows + r]);
}

__global__ void csrSpMVTransposeBatchedKernel_InitY(std::int64_t count, std::int64_t batch,
                                                    double* y, double beta) {
  const std::int64_t i = elementIndex();
  const std::int64_t b = problemIndex();
  if (b >= batch || i >= count) return;
  double* entry = y + b * count + i;
  *entry = beta == 0.0 ? 0.0 : *entry * beta;
}

__global__ void csrSpMVTransposeBatched_CSC_Kernel(
    std::int64_t cols, std::int64_t nnz, std::int64_t batch, const std::int64_t* col_offsets,
    const std::int64_t* row_of_entry, const std::int64_t* csr_position, const double* values,
    const double* x, double* y, double alpha, double beta, std::int64_t rows) {
  const std::int64_t j = elementIndex();
  const std::int64_t b = problemIndex();
  if (b >= batch || j >= cols) return;
  double acc = 0.0;
  for (std::int64_t k = col_offsets[j]; k < col_offsets[j + 1]; ++k) {
    acc = fma(values[b * nnz + csr_position[k]], x[b * rows + row_of_entry[k]], acc);
  }
  storeWithBeta(y + b * cols + j, acc * alpha, beta);
}

namespace {

// The products with nnz = 0: y <- beta * y over count entries per problem.
void scaleOutput(std::int64_t count, std::int64_t batch, double beta, double* y,
                 cudaStream_t stream) {
  if (beta == 0.0) {
    cudaMemsetAsync(y, 0, static_cast<std::size_t>(count * batch) * sizeof(double), stream);
  } else if (beta != 1.0) {
    launchBatched<csrSpMVTransposeBatchedKernel_InitY>(count, batch, stream, count, batch, y, beta);
  }
}

}  // namespace

void csrSpMVBatched(std::int64_t rows, std::int64_t cols, std::int64_t nnz, std::int64_t batch,
                    const std::int64_t* row_offsets, const std::int64_t* col_indices, double alpha,
                    double beta, const double* values, const double* x, double* y,
                    cudaStream_t stream) {
  if (rows < 1 || batch < 1) return;
  if (nnz == 0) {
    scaleOutput(rows, batch, beta, y, stream);
    return;
  }
  launchBatched<csrSpMVBatchedKernel>(rows, batch, stream, rows, cols, nnz, batch, row_offsets,
                                      col_indices, values, x, y, alpha, beta);
}

void csrSpMVBatchedWithInit(std::int64_t rows, std::int64_t cols, std::int64_t nnz,
                            std::int64_t batch, const std::int64_t* row_offsets,
                            const std::int64_t* col_indices, double alpha, const double* values,
                            const double* x, double* y, const double* init, cudaStream_t stream) {
  if (rows < 1 || batch < 1) return;
  if (nnz == 0) {
    cudaMemcpyAsync(y, init, static_cast<std::size_t>(rows * batch) * sizeof(double),
                    cudaMemcpyDeviceToDevice, stream);
    return;
  }
  launchBatched<csrSpMVBatchedWithInitKernel>(rows, batch, stream, rows, cols, nnz, batch,
                                              row_offsets, col_indices, values, x, y, init, alpha);
}

void csrSpMVTransposeBatched_CSC(std::int64_t rows, std::int64_t cols, std::int64_t nnz,
                                 std::int64_t batch, const std::int64_t* col_offsets,
                                 const std::int64_t* row_of_entry, double alpha, double beta,
                                 const std::int64_t* csr_position, const double* values,
                                 const double* x, double* y, cudaStream_t stream) {
  if (cols < 1 || batch < 1) return;
  if (nnz == 0) {
    scaleOutput(cols, batch, beta, y, stream);
    return;
  }
  launchBatched<csrSpMVTransposeBatched_CSC_Kernel>(cols, batch, stream, cols, nnz, batch,
                                                    col_offsets, row_of_entry, csr_position, values,
                                                    x, y, alpha, beta, rows);
}

}  // namespace zerbal
