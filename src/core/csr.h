// A batched CSR matrix: one sparsity pattern shared by every problem, the
// values of problem b at b * nnz + k.
#pragma once

#include <cstdint>
#include <vector>

#include "core/device_memory.h"
#include "platform/cuda.h"

namespace zerbal {

// A pattern on the host: rows + 1 offsets and nnz column indices.
struct HostPattern {
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> columns;
};

class CSR {
 public:
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t nnz = 0;
  std::int64_t batchSize = 0;
  DevicePtr<std::int64_t> row_offsets;  // rows + 1 entries
  DevicePtr<std::int64_t> col_indices;  // nnz entries
  DevicePtr<double> values;             // nnz * batchSize entries
  cusparseSpMatDescr_t descr = nullptr;

  // rows, cols and nnz in [0, 2^31 - 1] and batchSize in [1, 2^31 - 1], else
  // std::invalid_argument "CSR: invalid dimensions" before any allocation;
  // nnz * batchSize values whose byte count exceeds 64 bits throw
  // std::overflow_error, also before any allocation.
  // Everything starts zeroed; allocation failures are those of
  // device_alloc_zeroed.
  CSR(std::int64_t rows, std::int64_t cols, std::int64_t nnz, std::int64_t batchSize);
  ~CSR();
  CSR(const CSR&) = delete;
  CSR& operator=(const CSR&) = delete;

  // Queues the copies of the pattern (rows + 1 and nnz int64 values); not
  // checked.
  void uploadStructure(const std::int64_t* hostRowOffsets, const std::int64_t* hostColIndices,
                       cudaStream_t stream);

  // The pattern copied back to the host; synchronous and checked.
  HostPattern downloadStructure() const;

  // Creates the cuSPARSE descriptor over problem 0's values (replacing an
  // existing one); nothing for 0 rows or 0 columns.
  void createDescriptor();
};

}  // namespace zerbal
