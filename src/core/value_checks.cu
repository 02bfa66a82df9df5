#include <algorithm>
#include <iomanip>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/batch_grid.h"
#include "core/cuda_check.h"
#include "core/device_arrays.h"
#include "core/value_checks.h"
#include "platform/collectives.h"

namespace zerbal {

namespace {

constexpr unsigned long long kNoFailure = std::numeric_limits<unsigned long long>::max();

// The device cell tables of a SummedPattern.
struct CellView {
  const std::int64_t* offsets;
  const std::int64_t* positions;
  const std::int64_t* mirror;
  std::int64_t cells;
};

__host__ __device__ inline double cellSum(const double* v, const CellView& t, std::int64_t cell) {
  double sum = 0.0;
  for (std::int64_t i = t.offsets[cell]; i < t.offsets[cell + 1]; ++i) sum += v[t.positions[i]];
  return sum;
}

// The smaller first position of a cell and its mirror when their sums
// disagree; kNoFailure for the diagonal, for agreeing pairs and for the
// higher-numbered cell of a pair, which its partner checks.
__host__ __device__ inline unsigned long long pairFailure(const double* v, const CellView& t,
                                                          std::int64_t cell, double scale) {
  const std::int64_t mirror = t.mirror[cell];
  if (mirror <= cell || mirrorsAgree(cellSum(v, t, cell), cellSum(v, t, mirror), scale)) {
    return kNoFailure;
  }
  const std::int64_t a = t.positions[t.offsets[cell]], b = t.positions[t.offsets[mirror]];
  return static_cast<unsigned long long>(a < b ? a : b);
}

// One block per problem: the problem's largest |P| entry first, then the
// smallest failing position over the pairs, folded into the smallest
// failing position of the batch.
__global__ void p_symmetry_check_kernel(const double* values, CellView cells, std::int64_t nnz,
                                        std::int64_t batch, unsigned long long* first) {
  const std::int64_t p = problemIndex();
  if (p >= batch) return;
  const double* v = values + p * nnz;
  double largest = 0.0;
  for (std::int64_t k = threadIdx.x; k < nnz; k += blockDim.x) largest = fmax(largest, fabs(v[k]));
  const double scale = blockReduce(largest, MaxOp{});
  unsigned long long failure = kNoFailure;
  for (std::int64_t c = threadIdx.x; c < cells.cells; c += blockDim.x) {
    const unsigned long long at = pairFailure(v, cells, c, scale);
    if (at != kNoFailure && p * nnz + at < failure) failure = p * nnz + at;
  }
  blockReduceToGlobal(first, failure, MinOp{});
}

__global__ void first_not_positive_kernel(const double* values, std::int64_t count,
                                          unsigned long long* first) {
  const std::int64_t i = elementIndex();
  const bool fails = i < count && !positiveFinite(values[i]);
  blockReduceToGlobal(first, fails ? static_cast<unsigned long long>(i) : kNoFailure, MinOp{});
}

// The failing position a check kernel left at `first`, read back after the
// stream has run it.
std::optional<unsigned long long> readFailure(const unsigned long long* first,
                                              cudaStream_t stream) {
  unsigned long long position = kNoFailure;
  check_cuda(cudaMemcpyAsync(&position, first, sizeof(position), cudaMemcpyDeviceToHost, stream),
             __FILE__, __LINE__);
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  if (position == kNoFailure) return std::nullopt;
  return position;
}

std::string number(double value) {
  std::ostringstream text;
  text << std::setprecision(17) << value;
  return text.str();
}

}  // namespace

SummedPattern summed_pattern(std::int64_t n, const std::int64_t* offsets,
                             const std::int64_t* columns, std::int64_t nnz) {
  SummedPattern pattern;
  pattern.cellOf.resize(static_cast<std::size_t>(nnz));
  pattern.cellPositions.reserve(static_cast<std::size_t>(nnz));
  // Each row's positions ordered by column (stable, so that the copies of
  // an entry keep their order); equal columns form one cell.
  std::vector<std::int64_t> rowCells(static_cast<std::size_t>(n) + 1, 0);
  std::vector<std::int64_t> byColumn(static_cast<std::size_t>(nnz));
  for (std::int64_t r = 0; r < n; ++r) {
    rowCells[r] = pattern.cells();
    const auto first = byColumn.begin() + offsets[r], last = byColumn.begin() + offsets[r + 1];
    std::iota(first, last, offsets[r]);
    std::stable_sort(first, last,
                     [&](std::int64_t a, std::int64_t b) { return columns[a] < columns[b]; });
    for (auto it = first; it != last; ++it) {
      if (it == first || columns[*it] != columns[*(it - 1)]) {
        pattern.cellOffsets.push_back(static_cast<std::int64_t>(pattern.cellPositions.size()));
        pattern.rowOf.push_back(r);
        pattern.columnOf.push_back(columns[*it]);
        pattern.cellMirror.push_back(-1);
      }
      pattern.cellOf[*it] = pattern.cells() - 1;
      pattern.cellPositions.push_back(*it);
    }
  }
  rowCells[n] = pattern.cells();
  pattern.cellOffsets.push_back(nnz);
  for (std::int64_t c = 0; c < pattern.cells(); ++c) {
    const auto rowStart = pattern.columnOf.begin() + rowCells[pattern.columnOf[c]];
    const auto rowEnd = pattern.columnOf.begin() + rowCells[pattern.columnOf[c] + 1];
    const auto found = std::lower_bound(rowStart, rowEnd, pattern.rowOf[c]);
    if (found != rowEnd && *found == pattern.rowOf[c]) {
      pattern.cellMirror[c] = found - pattern.columnOf.begin();
    }
  }
  for (std::int64_t k = 0; k < nnz; ++k) {
    const std::int64_t c = pattern.cellOf[k];
    if (pattern.cellMirror[c] >= 0) continue;
    const std::string row = std::to_string(pattern.rowOf[c]);
    const std::string column = std::to_string(pattern.columnOf[c]);
    throw std::invalid_argument("P must hold both triangles of a symmetric matrix: entry " +
                                std::to_string(k) + " (row " + row + ", column " + column +
                                ") has no mirror entry (row " + column + ", column " + row +
                                ") in P_row_offsets and P_col_indices");
  }
  return pattern;
}

namespace {

CellView hostCells(const SummedPattern& p) {
  return CellView{p.cellOffsets.data(), p.cellPositions.data(), p.cellMirror.data(), p.cells()};
}

// "entry 4 (row 1, column 2) is 6", or for an entry stored more than once
// "entries 3, 4 (row 1, column 2) sum to 12".
std::string describeCell(const SummedPattern& pattern, const double* v, std::int64_t cell) {
  const CellView cells = hostCells(pattern);
  const std::int64_t first = pattern.cellOffsets[cell], last = pattern.cellOffsets[cell + 1];
  std::string positions;
  for (std::int64_t i = first; i < last; ++i) {
    positions += (i > first ? ", " : "") + std::to_string(pattern.cellPositions[i]);
  }
  return (last - first > 1 ? "entries " : "entry ") + positions + " (row " +
         std::to_string(pattern.rowOf[cell]) + ", column " +
         std::to_string(pattern.columnOf[cell]) + (last - first > 1 ? ") sum to " : ") is ") +
         number(cellSum(v, cells, cell));
}

}  // namespace

SymmetryCheck::SymmetryCheck(std::int64_t n, const std::int64_t* offsets,
                             const std::int64_t* columns, std::int64_t nnz)
    : nnz_(nnz), pattern_(summed_pattern(n, offsets, columns, nnz)) {
  for (std::int64_t c = 0; c < pattern_.cells(); ++c) {
    offDiagonal_ += pattern_.cellMirror[c] != c ? 1 : 0;
  }
  if (trivial()) return;
  deviceCellOffsets_ = uploadDeviceArray(pattern_.cellOffsets);
  deviceCellPositions_ = uploadDeviceArray(pattern_.cellPositions);
  deviceCellMirror_ = uploadDeviceArray(pattern_.cellMirror);
  first_ = allocateDeviceArray<unsigned long long>(1);
}

std::optional<std::int64_t> SymmetryCheck::firstInProblem(const double* v) const {
  double scale = 0.0;
  for (std::int64_t k = 0; k < nnz_; ++k) scale = std::fmax(scale, std::fabs(v[k]));
  const CellView cells = hostCells(pattern_);
  unsigned long long failure = kNoFailure;
  for (std::int64_t c = 0; c < cells.cells; ++c) {
    failure = std::min(failure, pairFailure(v, cells, c, scale));
  }
  if (failure == kNoFailure) return std::nullopt;
  return static_cast<std::int64_t>(failure);
}

std::optional<BatchEntry> SymmetryCheck::firstOnHost(const double* values,
                                                     std::int64_t batch) const {
  if (trivial()) return std::nullopt;
  for (std::int64_t p = 0; p < batch; ++p) {
    if (const std::optional<std::int64_t> k = firstInProblem(values + p * nnz_)) {
      return BatchEntry{p, *k};
    }
  }
  return std::nullopt;
}

std::optional<BatchEntry> SymmetryCheck::firstOnDevice(const double* values, std::int64_t batch,
                                                       cudaStream_t stream) const {
  if (trivial() || batch < 1) return std::nullopt;
  check_cuda(cudaMemsetAsync(first_.get(), 0xFF, sizeof(unsigned long long), stream), __FILE__,
             __LINE__);
  const CellView cells{deviceCellOffsets_.get(), deviceCellPositions_.get(),
                       deviceCellMirror_.get(), pattern_.cells()};
  launch<p_symmetry_check_kernel>(batchGrid(1, batch), dim3(kThreadsPerBlock), 0, stream, values,
                                  cells, nnz_, batch, first_.get());
  check_cuda(cudaGetLastError(), __FILE__, __LINE__);
  const std::optional<unsigned long long> failure = readFailure(first_.get(), stream);
  if (!failure) return std::nullopt;
  const auto position = static_cast<std::int64_t>(*failure);
  return BatchEntry{position / nnz_, position % nnz_};
}

void SymmetryCheck::requireSymmetricOnHost(const char* name, const double* values,
                                           std::int64_t batch) const {
  const std::optional<BatchEntry> at = firstOnHost(values, batch);
  if (!at) return;
  refuse(name, at->problem, values + at->problem * nnz_, at->entry);
}

void SymmetryCheck::requireSymmetricOnDevice(const char* name, const double* values,
                                             std::int64_t batch, cudaStream_t stream) const {
  const std::optional<BatchEntry> at = firstOnDevice(values, batch, stream);
  if (!at) return;
  std::vector<double> problem(static_cast<std::size_t>(nnz_));
  check_cuda(cudaMemcpy(problem.data(), values + at->problem * nnz_, sizeof(double) * nnz_,
                        cudaMemcpyDeviceToHost),
             __FILE__, __LINE__);
  refuse(name, at->problem, problem.data(), at->entry);
}

void SymmetryCheck::refuse(const char* name, std::int64_t problem, const double* v,
                           std::int64_t entry) const {
  const std::int64_t cell = pattern_.cellOf[entry];
  throw std::invalid_argument(std::string(name) + " of problem " + std::to_string(problem) +
                              " is not symmetric: " + describeCell(pattern_, v, cell) +
                              " but its mirror " +
                              describeCell(pattern_, v, pattern_.cellMirror[cell]) +
                              "; P must hold both triangles of a symmetric matrix");
}

std::optional<std::int64_t> first_not_positive(const double* values, std::int64_t count,
                                               cudaStream_t stream) {
  if (count < 1) return std::nullopt;
  const DevicePtr<unsigned long long> first = allocateDeviceArray<unsigned long long>(1);
  check_cuda(cudaMemsetAsync(first.get(), 0xFF, sizeof(unsigned long long), stream), __FILE__,
             __LINE__);
  launchFlat<first_not_positive_kernel>(count, stream, values, count, first.get());
  check_cuda(cudaGetLastError(), __FILE__, __LINE__);
  const std::optional<unsigned long long> failure = readFailure(first.get(), stream);
  if (!failure) return std::nullopt;
  return static_cast<std::int64_t>(*failure);
}

}  // namespace zerbal
