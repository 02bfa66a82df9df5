#include <algorithm>
#include <iomanip>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/batch_grid.h"
#include "core/cuda_check.h"
#include "core/value_checks.h"
#include "platform/collectives.h"

namespace zerbal {

namespace {

constexpr unsigned long long kNoFailure = std::numeric_limits<unsigned long long>::max();

// One block per problem: the problem's largest |P| entry first, then the
// first entry whose pair disagrees, folded into the smallest failing
// position of the batch.
__global__ void p_symmetry_check_kernel(const double* values, const std::int64_t* mirror,
                                        std::int64_t nnz, std::int64_t batch,
                                        unsigned long long* first) {
  const std::int64_t p = problemIndex();
  if (p >= batch) return;
  const double* v = values + p * nnz;
  double largest = 0.0;
  for (std::int64_t k = threadIdx.x; k < nnz; k += blockDim.x) largest = fmax(largest, fabs(v[k]));
  const double scale = blockReduce(largest, MaxOp{});
  unsigned long long failure = kNoFailure;
  for (std::int64_t k = threadIdx.x; k < nnz; k += blockDim.x) {
    if (!mirrorsAgree(v[k], v[mirror[k]], scale)) {
      failure = static_cast<unsigned long long>(p * nnz + k);
      break;
    }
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

template <class T>
DevicePtr<T> deviceArray(std::size_t count) {
  return DevicePtr<T>(static_cast<T*>(device_alloc_zeroed(count * sizeof(T))));
}

std::string number(double value) {
  std::ostringstream text;
  text << std::setprecision(17) << value;
  return text.str();
}

}  // namespace

std::vector<std::int64_t> mirror_positions(std::int64_t n, const std::int64_t* offsets,
                                           const std::int64_t* columns, std::int64_t nnz) {
  // Each row's positions ordered by column (stable, so that repeated entries
  // keep their order), the columns in that order, and each entry's rank
  // among the copies of its column in its row.
  std::vector<std::int64_t> byColumn(static_cast<std::size_t>(nnz));
  std::vector<std::int64_t> sortedColumns(static_cast<std::size_t>(nnz));
  std::vector<std::int64_t> rank(static_cast<std::size_t>(nnz), 0);
  for (std::int64_t r = 0; r < n; ++r) {
    const auto first = byColumn.begin() + offsets[r], last = byColumn.begin() + offsets[r + 1];
    std::iota(first, last, offsets[r]);
    std::stable_sort(first, last,
                     [&](std::int64_t a, std::int64_t b) { return columns[a] < columns[b]; });
    for (std::int64_t i = offsets[r]; i < offsets[r + 1]; ++i) {
      sortedColumns[i] = columns[byColumn[i]];
      if (i > offsets[r] && sortedColumns[i] == sortedColumns[i - 1]) {
        rank[byColumn[i]] = rank[byColumn[i - 1]] + 1;
      }
    }
  }
  std::vector<std::int64_t> mirror(static_cast<std::size_t>(nnz));
  for (std::int64_t r = 0; r < n; ++r) {
    for (std::int64_t k = offsets[r]; k < offsets[r + 1]; ++k) {
      const std::int64_t c = columns[k];
      const auto rowOfC = sortedColumns.begin();
      const auto [lo, hi] = std::equal_range(rowOfC + offsets[c], rowOfC + offsets[c + 1], r);
      if (rank[k] >= hi - lo) {
        throw std::invalid_argument("P must hold both triangles of a symmetric matrix: entry " +
                                    std::to_string(k) + " (row " + std::to_string(r) + ", column " +
                                    std::to_string(c) + ") has no mirror entry (row " +
                                    std::to_string(c) + ", column " + std::to_string(r) +
                                    ") in P_row_offsets and P_col_indices");
      }
      mirror[k] = byColumn[(lo - rowOfC) + rank[k]];
    }
  }
  return mirror;
}

SymmetryCheck::SymmetryCheck(std::int64_t n, const std::int64_t* offsets,
                             const std::int64_t* columns, std::int64_t nnz)
    : nnz_(nnz),
      offsets_(offsets, offsets + n + 1),
      columns_(columns, columns + nnz),
      mirror_(mirror_positions(n, offsets, columns, nnz)) {
  for (std::int64_t k = 0; k < nnz; ++k) offDiagonal_ += mirror_[k] != k ? 1 : 0;
  if (trivial()) return;
  deviceMirror_ = deviceArray<std::int64_t>(static_cast<std::size_t>(nnz));
  check_cuda(cudaMemcpy(deviceMirror_.get(), mirror_.data(), sizeof(std::int64_t) * nnz,
                        cudaMemcpyHostToDevice),
             __FILE__, __LINE__);
  first_ = deviceArray<unsigned long long>(1);
}

std::optional<BatchEntry> SymmetryCheck::firstOnHost(const double* values,
                                                     std::int64_t batch) const {
  if (trivial()) return std::nullopt;
  for (std::int64_t p = 0; p < batch; ++p) {
    const double* v = values + p * nnz_;
    double scale = 0.0;
    for (std::int64_t k = 0; k < nnz_; ++k) scale = std::fmax(scale, std::fabs(v[k]));
    for (std::int64_t k = 0; k < nnz_; ++k) {
      if (!mirrorsAgree(v[k], v[mirror_[k]], scale)) return BatchEntry{p, k};
    }
  }
  return std::nullopt;
}

std::optional<BatchEntry> SymmetryCheck::firstOnDevice(const double* values, std::int64_t batch,
                                                       cudaStream_t stream) const {
  if (trivial() || batch < 1) return std::nullopt;
  check_cuda(cudaMemsetAsync(first_.get(), 0xFF, sizeof(unsigned long long), stream), __FILE__,
             __LINE__);
  launch<p_symmetry_check_kernel>(batchGrid(1, batch), dim3(kThreadsPerBlock), 0, stream, values,
                                  deviceMirror_.get(), nnz_, batch, first_.get());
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
  const double* v = values + at->problem * nnz_;
  refuse(name, *at, v[at->entry], v[mirror_[at->entry]]);
}

void SymmetryCheck::requireSymmetricOnDevice(const char* name, const double* values,
                                             std::int64_t batch, cudaStream_t stream) const {
  const std::optional<BatchEntry> at = firstOnDevice(values, batch, stream);
  if (!at) return;
  const double* v = values + at->problem * nnz_;
  double pair[2] = {0.0, 0.0};
  check_cuda(cudaMemcpy(&pair[0], v + at->entry, sizeof(double), cudaMemcpyDeviceToHost), __FILE__,
             __LINE__);
  check_cuda(cudaMemcpy(&pair[1], v + mirror_[at->entry], sizeof(double), cudaMemcpyDeviceToHost),
             __FILE__, __LINE__);
  refuse(name, *at, pair[0], pair[1]);
}

void SymmetryCheck::refuse(const char* name, const BatchEntry& at, double value,
                           double mirror) const {
  const std::int64_t k = at.entry, j = mirror_[k];
  const std::int64_t row =
      std::upper_bound(offsets_.begin(), offsets_.end(), k) - offsets_.begin() - 1;
  const std::int64_t column = columns_[k];
  throw std::invalid_argument(
      std::string(name) + " of problem " + std::to_string(at.problem) +
      " is not symmetric: entry " + std::to_string(k) + " (row " + std::to_string(row) +
      ", column " + std::to_string(column) + ") is " + number(value) + " but its mirror entry " +
      std::to_string(j) + " (row " + std::to_string(column) + ", column " + std::to_string(row) +
      ") is " + number(mirror) + "; P must hold both triangles of a symmetric matrix");
}

std::optional<std::int64_t> first_not_positive(const double* values, std::int64_t count,
                                               cudaStream_t stream) {
  if (count < 1) return std::nullopt;
  const DevicePtr<unsigned long long> first = deviceArray<unsigned long long>(1);
  check_cuda(cudaMemsetAsync(first.get(), 0xFF, sizeof(unsigned long long), stream), __FILE__,
             __LINE__);
  launchFlat<first_not_positive_kernel>(count, stream, values, count, first.get());
  check_cuda(cudaGetLastError(), __FILE__, __LINE__);
  const std::optional<unsigned long long> failure = readFailure(first.get(), stream);
  if (!failure) return std::nullopt;
  return static_cast<std::int64_t>(*failure);
}

}  // namespace zerbal
