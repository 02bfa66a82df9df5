// ProblemData construction: pattern checks before anything is allocated, the
// set-up of the solver's cone copy, and the per-entry row index and the
// column-compressed view of A uploaded once.
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cuda_check.h"
#include "core/problem_data.h"

namespace zerbal {

namespace {

// The kernels index host and device arrays with these patterns, so a bad
// one would write out of bounds: offsets from 0, never decreasing, ending
// at nnz; column indices in [0, cols).
void checkPattern(const char* name, std::int64_t rows, std::int64_t cols, std::int64_t nnz,
                  const std::int64_t* offsets, const std::int64_t* columns) {
  if (rows < 0 || cols < 0 || nnz < 0) return;  // the CSR constructor reports sizes
  const std::string prefix = std::string("ProblemData: ") + name;
  if (offsets == nullptr || (nnz > 0 && columns == nullptr)) {
    throw std::invalid_argument(prefix + " pattern arrays must not be null");
  }
  if (offsets[0] != 0 || offsets[rows] != nnz) {
    throw std::invalid_argument(prefix + " row offsets must start at 0 and end at nnz (" +
                                std::to_string(nnz) + ")");
  }
  for (std::int64_t r = 0; r < rows; ++r) {
    if (offsets[r + 1] < offsets[r]) {
      throw std::invalid_argument(prefix + " row offsets decrease at row " + std::to_string(r));
    }
  }
  for (std::int64_t k = 0; k < nnz; ++k) {
    if (columns[k] < 0 || columns[k] >= cols) {
      throw std::invalid_argument(prefix + " column index " + std::to_string(columns[k]) +
                                  " at entry " + std::to_string(k) + " is outside [0, " +
                                  std::to_string(cols) + ")");
    }
  }
}

std::int64_t checkedPatterns(std::int64_t n, std::int64_t m, const std::int64_t* PRowOffsets,
                             const std::int64_t* PColIndices, std::int64_t nnzP,
                             const std::int64_t* ARowOffsets, const std::int64_t* AColIndices,
                             std::int64_t nnzA) {
  checkPattern("P", n, n, nnzP, PRowOffsets, PColIndices);
  checkPattern("A", m, n, nnzA, ARowOffsets, AColIndices);
  return n;
}

// Entry k gets the row r with offsets[r] <= k < offsets[r + 1].
std::vector<std::int64_t> rowIndex(const std::int64_t* offsets, std::int64_t rows,
                                   std::int64_t nnz) {
  std::vector<std::int64_t> index(static_cast<std::size_t>(nnz), 0);
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t k = offsets[r]; k < offsets[r + 1]; ++k) index[k] = r;
  }
  return index;
}

// A checked device copy of a host list; null for an empty one.
std::int64_t* upload(const std::vector<std::int64_t>& host) {
  if (host.empty()) return nullptr;
  const std::size_t bytes = host.size() * sizeof(std::int64_t);
  std::int64_t* device = nullptr;
  check_cuda(cudaMalloc(&device, bytes), __FILE__, __LINE__);
  const cudaError_t status =
      cudaMemcpyAsync(device, host.data(), bytes, cudaMemcpyHostToDevice, nullptr);
  if (status != cudaSuccess) {
    (void)cudaFree(device);
    check_cuda(status, __FILE__, __LINE__);
  }
  return device;
}

}  // namespace

std::string cone_rows_mismatch(std::int64_t m, std::int64_t rows, const Cones& given) {
  std::string message = "m (" + std::to_string(m) +
                        ") must equal the number of rows the cones describe (" +
                        std::to_string(rows) + ")";
  const auto alphas = static_cast<std::int64_t>(given.power_alphas.size());
  if (alphas > 0 && alphas != given.num_power_cones) {
    message += "; num_power_cones is " + std::to_string(given.num_power_cones) +
               " but power_alphas has length " + std::to_string(alphas) +
               ": each power cone takes one alpha, and the solver counts the alphas";
  }
  return message;
}

ProblemData::ProblemData(std::int64_t n_, std::int64_t m_, std::int64_t batchSize_,
                         const std::int64_t* PRowOffsets, const std::int64_t* PColIndices,
                         std::int64_t nnzP, const std::int64_t* ARowOffsets,
                         const std::int64_t* AColIndices, std::int64_t nnzA_, const Cones& cones_)
    : n(checkedPatterns(n_, m_, PRowOffsets, PColIndices, nnzP, ARowOffsets, AColIndices, nnzA_)),
      m(m_),
      batchSize(batchSize_),
      P(n_, n_, nnzP, batchSize_),
      A(m_, n_, nnzA_, batchSize_),
      q(n_, batchSize_),
      b(m_, batchSize_),
      cones(cones_),
      equilibration(n_, m_, batchSize_),
      unscaled_b_norm(1, batchSize_),
      unscaled_q_norm(1, batchSize_),
      unscaled_A_row_norms(m_, batchSize_),
      unscaled_A_col_norms(n_, batchSize_),
      unscaled_P_norm(1, batchSize_),
      nnzA(nnzA_) {
  cones.setup(batchSize, nullptr);
  const std::int64_t rows = cones.total_constraints();
  if (rows != m) throw std::invalid_argument("ProblemData: " + cone_rows_mismatch(m, rows, cones_));
  try {
    uploadIndexArrays(PRowOffsets, nnzP, ARowOffsets, AColIndices);
    check_cuda(cudaStreamSynchronize(nullptr), __FILE__, __LINE__);
  } catch (...) {
    releaseIndexArrays();
    throw;
  }
  P.uploadStructure(PRowOffsets, PColIndices, nullptr);
  A.uploadStructure(ARowOffsets, AColIndices, nullptr);
  P.createDescriptor();
  A.createDescriptor();
}

void ProblemData::uploadIndexArrays(const std::int64_t* PRowOffsets, std::int64_t nnzP,
                                    const std::int64_t* ARowOffsets,
                                    const std::int64_t* AColIndices) {
  d_P_row_index = upload(rowIndex(PRowOffsets, n, nnzP));
  const std::vector<std::int64_t> ARows = rowIndex(ARowOffsets, m, nnzA);
  d_A_row_index = upload(ARows);
  if (nnzA <= 0 || n <= 0 || m <= 0) return;
  std::vector<std::int64_t> colOffsets(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t k = 0; k < nnzA; ++k) ++colOffsets[AColIndices[k] + 1];
  for (std::int64_t j = 0; j < n; ++j) colOffsets[j + 1] += colOffsets[j];
  std::vector<std::int64_t> next(colOffsets.begin(), colOffsets.end() - 1);
  std::vector<std::int64_t> cscRows(static_cast<std::size_t>(nnzA));
  std::vector<std::int64_t> cscPositions(static_cast<std::size_t>(nnzA));
  for (std::int64_t k = 0; k < nnzA; ++k) {
    const std::int64_t slot = next[AColIndices[k]]++;
    cscRows[slot] = ARows[k];
    cscPositions[slot] = k;
  }
  d_A_csc_col_offsets = upload(colOffsets);
  d_A_csc_rows = upload(cscRows);
  d_A_csc_positions = upload(cscPositions);
}

ProblemData::~ProblemData() {
  releaseIndexArrays();
}

void ProblemData::releaseIndexArrays() noexcept {
  for (std::int64_t** array :
       {&d_A_csc_col_offsets, &d_A_csc_rows, &d_A_csc_positions, &d_P_row_index, &d_A_row_index}) {
    (void)cudaFree(*array);
    *array = nullptr;
  }
}

}  // namespace zerbal
