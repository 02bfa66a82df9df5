// Checks of the values a caller hands in, run where the values lie (host
// arrays on the host, device addresses by one kernel whose only result is
// the position of the first failure): the symmetry of P and the positivity
// of equilibration scalings.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/device_memory.h"
#include "platform/cuda.h"

namespace zerbal {

// P is read twice: its upper triangle by the KKT assembly, the whole of it by
// the residuals, the objective and the gradients; the two agree only when
// P_ij = P_ji. Differences at the rounding level (a symmetric product formed
// in two orders, a gradient step on both triangles) change nothing that the
// tolerances can see, so a pair may differ by this much relative to the
// problem's largest |P| entry.
inline constexpr double kSymmetryTolerance = 1e-12;

// NaN and infinite values pass: they are no question of symmetry, and the
// solver reports what they do.
__host__ __device__ inline bool mirrorsAgree(double value, double mirror, double scale) {
  return !(fabs(value - mirror) > kSymmetryTolerance * scale);
}

__host__ __device__ inline bool positiveFinite(double value) {
  return value > 0.0 && value <= DBL_MAX;
}

// A square compressed-row pattern as the solver reads it: the copies of an
// entry stored more than once are summed. Each cell is one distinct (row,
// column) of the pattern, with its stored positions and its mirror cell
// (column, row); cells are numbered row by row, by column within a row.
struct SummedPattern {
  std::vector<std::int64_t> cellOffsets;    // cell c holds cellPositions[cellOffsets[c]..[c+1])
  std::vector<std::int64_t> cellPositions;  // stored positions, in CSR order within a cell
  std::vector<std::int64_t> cellMirror;
  std::vector<std::int64_t> cellOf;  // the cell of every stored position
  std::vector<std::int64_t> rowOf;   // the row of every cell
  std::vector<std::int64_t> columnOf;

  std::int64_t cells() const { return static_cast<std::int64_t>(cellMirror.size()); }
};

// The cells of a well-formed pattern (offsets from 0 to nnz, never
// decreasing; columns in [0, n)). A stored entry whose (column, row) is
// stored nowhere throws std::invalid_argument naming the first such entry.
SummedPattern summed_pattern(std::int64_t n, const std::int64_t* offsets,
                             const std::int64_t* columns, std::int64_t nnz);

// A stored entry of one problem of a batch.
struct BatchEntry {
  std::int64_t problem = 0;
  std::int64_t entry = 0;
};

// The symmetry check of one P pattern for batch-major values (nnz per
// problem): the sum over each cell's copies against the sum over its
// mirror's, with the cell tables on the host and on the device. A failure
// is named by the first stored position of the two cells.
class SymmetryCheck {
 public:
  SymmetryCheck(std::int64_t n, const std::int64_t* offsets, const std::int64_t* columns,
                std::int64_t nnz);

  // The first problem whose values disagree, and the smallest failing
  // position in it.
  std::optional<BatchEntry> firstOnHost(const double* values, std::int64_t batch) const;
  // The same for device values: one kernel over the batch, then a copy of
  // one position; waits for the stream.
  std::optional<BatchEntry> firstOnDevice(const double* values, std::int64_t batch,
                                          cudaStream_t stream) const;
  // Throw std::invalid_argument naming `name`, the first problem and entry
  // that disagree, the entry's mirror and both values.
  void requireSymmetricOnHost(const char* name, const double* values, std::int64_t batch) const;
  void requireSymmetricOnDevice(const char* name, const double* values, std::int64_t batch,
                                cudaStream_t stream) const;

  // A pattern with no off-diagonal entry is symmetric whatever its values.
  bool trivial() const { return offDiagonal_ == 0; }

 private:
  // The failing position of one problem's values, if any.
  std::optional<std::int64_t> firstInProblem(const double* v) const;
  [[noreturn]] void refuse(const char* name, std::int64_t problem, const double* v,
                           std::int64_t entry) const;

  std::int64_t nnz_;
  SummedPattern pattern_;
  std::int64_t offDiagonal_ = 0;
  DevicePtr<std::int64_t> deviceCellOffsets_;
  DevicePtr<std::int64_t> deviceCellPositions_;
  DevicePtr<std::int64_t> deviceCellMirror_;
  DevicePtr<unsigned long long> first_;
};

// Position of the first of count device values that is not positive and
// finite, if any: one kernel, then a copy of one position; waits for the
// stream.
std::optional<std::int64_t> first_not_positive(const double* values, std::int64_t count,
                                               cudaStream_t stream);

}  // namespace zerbal
