#include <limits>
#include <stdexcept>

#include "core/csr.h"
#include "core/cuda_check.h"

namespace zerbal {

namespace {

constexpr std::int64_t kMaxDimension = std::numeric_limits<std::int32_t>::max();
// The largest count of doubles whose byte size fits in 64 bits.
constexpr std::int64_t kMaxDoubles = (std::int64_t{1} << 61) - 1;

bool validDimension(std::int64_t value, std::int64_t lowest) {
  return value >= lowest && value <= kMaxDimension;
}

template <class T>
T* allocateZeroed(std::int64_t count) {
  return static_cast<T*>(device_alloc_zeroed(static_cast<std::size_t>(count) * sizeof(T)));
}

}  // namespace

CSR::CSR(std::int64_t rows, std::int64_t cols, std::int64_t nnz, std::int64_t batchSize)
    : rows(rows), cols(cols), nnz(nnz), batchSize(batchSize) {
  if (!validDimension(rows, 0) || !validDimension(cols, 0) || !validDimension(nnz, 0) ||
      !validDimension(batchSize, 1)) {
    throw std::invalid_argument("CSR: invalid dimensions");
  }
  // Both factors fit 32 bits, but the byte count of their product need not
  // fit 64: it would wrap to an undersized values array.
  if (nnz > 0 && kMaxDoubles / nnz < batchSize) {
    throw std::overflow_error("CSR: allocation size overflow (nnz * batchSize too large)");
  }
  row_offsets.reset(allocateZeroed<std::int64_t>(rows + 1));
  col_indices.reset(allocateZeroed<std::int64_t>(nnz));
  values.reset(allocateZeroed<double>(nnz * batchSize));
}

CSR::~CSR() {
  if (descr != nullptr) cusparseDestroySpMat(descr);
}

void CSR::uploadStructure(const std::int64_t* hostRowOffsets, const std::int64_t* hostColIndices,
                          cudaStream_t stream) {
  cudaMemcpyAsync(row_offsets.get(), hostRowOffsets,
                  static_cast<std::size_t>(rows + 1) * sizeof(std::int64_t), cudaMemcpyHostToDevice,
                  stream);
  cudaMemcpyAsync(col_indices.get(), hostColIndices,
                  static_cast<std::size_t>(nnz) * sizeof(std::int64_t), cudaMemcpyHostToDevice,
                  stream);
}

HostPattern CSR::downloadStructure() const {
  HostPattern pattern{std::vector<std::int64_t>(static_cast<std::size_t>(rows + 1)),
                      std::vector<std::int64_t>(static_cast<std::size_t>(nnz))};
  check_cuda(cudaMemcpy(pattern.offsets.data(), row_offsets.get(),
                        pattern.offsets.size() * sizeof(std::int64_t), cudaMemcpyDeviceToHost),
             __FILE__, __LINE__);
  if (nnz > 0) {
    check_cuda(cudaMemcpy(pattern.columns.data(), col_indices.get(),
                          pattern.columns.size() * sizeof(std::int64_t), cudaMemcpyDeviceToHost),
               __FILE__, __LINE__);
  }
  return pattern;
}

void CSR::createDescriptor() {
  if (rows == 0 || cols == 0) return;
  if (descr != nullptr) cusparseDestroySpMat(descr);
  descr = nullptr;
  cusparseCreateCsr(&descr, rows, cols, nnz, row_offsets.get(), col_indices.get(), values.get(),
                    CUSPARSE_INDEX_64I, CUSPARSE_INDEX_64I, CUSPARSE_INDEX_BASE_ZERO, CUDA_R_64F);
}

}  // namespace zerbal
