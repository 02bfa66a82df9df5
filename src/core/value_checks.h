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

// For every stored entry (r, c) of a square compressed-row pattern, the
// position of its mirror (c, r); the j-th copy of a repeated entry pairs with
// the j-th copy of its mirror. The pattern must be well formed (offsets from
// 0 to nnz, never decreasing; columns in [0, n)). An entry without a mirror
// throws std::invalid_argument naming the first one.
std::vector<std::int64_t> mirror_positions(std::int64_t n, const std::int64_t* offsets,
                                           const std::int64_t* columns, std::int64_t nnz);

// A stored entry of one problem of a batch.
struct BatchEntry {
  std::int64_t problem = 0;
  std::int64_t entry = 0;
};

// The symmetry check of one P pattern for batch-major values (nnz per
// problem), with its mirror table on the host and on the device.
class SymmetryCheck {
 public:
  SymmetryCheck(std::int64_t n, const std::int64_t* offsets, const std::int64_t* columns,
                std::int64_t nnz);

  // The first pair of batch-major host values that disagrees, by problem and
  // entry.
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
  [[noreturn]] void refuse(const char* name, const BatchEntry& at, double value,
                           double mirror) const;

  std::int64_t nnz_;
  std::vector<std::int64_t> offsets_;
  std::vector<std::int64_t> columns_;
  std::vector<std::int64_t> mirror_;
  std::int64_t offDiagonal_ = 0;
  DevicePtr<std::int64_t> deviceMirror_;
  DevicePtr<unsigned long long> first_;
};

// Position of the first of count device values that is not positive and
// finite, if any: one kernel, then a copy of one position; waits for the
// stream.
std::optional<std::int64_t> first_not_positive(const double* values, std::int64_t count,
                                               cudaStream_t stream);

}  // namespace zerbal
