// The sequential LDL^T recurrences of one problem, shared by the one-thread
// kernels and by the per-lane or per-thread multi-right-hand-side solves.
// Column-major n x n storage (entry (i, j) at i + j * n): the unit lower factor
// in the strict lower triangle, D on the diagonal; the strict upper triangle
// is never touched.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// Entry (i, j) of column j of row i below the diagonal after the updates of
// the earlier columns, before the scaling by 1 / D_j.
__host__ __device__ inline double ldltColumnEntry(const double* A, std::int64_t n, std::int64_t i,
                                                  std::int64_t j) {
  double s = A[i + j * n];
  for (std::int64_t t = 0; t < j; ++t) s -= (A[i + t * n] * A[j + t * n]) * A[t + t * n];
  return s;
}

// A zero pivot leaves its column below the diagonal as it was.
__host__ __device__ inline void ldltFactorSequential(double* A, std::int64_t n) {
  for (std::int64_t j = 0; j < n; ++j) {
    double pivot = A[j + j * n];
    for (std::int64_t t = 0; t < j; ++t) pivot -= (A[j + t * n] * A[j + t * n]) * A[t + t * n];
    A[j + j * n] = pivot;
    if (pivot == 0.0) continue;
    const double r = 1.0 / pivot;
    for (std::int64_t i = j + 1; i < n; ++i) A[i + j * n] = r * ldltColumnEntry(A, n, i, j);
  }
}

// y_i := y_i / D_i, or 0 for an exactly zero pivot.
__host__ __device__ inline double ldltDiagonalStep(double y, double pivot) {
  return pivot == 0.0 ? 0.0 : y / pivot;
}

// Solves L D L^T y = y for one vector whose entry i is at y[i * stride].
__host__ __device__ inline void ldltSolveSequential(const double* LD, double* y, std::int64_t n,
                                                    std::int64_t stride) {
  for (std::int64_t i = 0; i < n; ++i) {
    double v = y[i * stride];
    for (std::int64_t t = 0; t < i; ++t) v -= LD[i + t * n] * y[t * stride];
    y[i * stride] = v;
  }
  for (std::int64_t i = 0; i < n; ++i)
    y[i * stride] = ldltDiagonalStep(y[i * stride], LD[i + i * n]);
  for (std::int64_t i = n - 1; i >= 0; --i) {
    double v = y[i * stride];
    for (std::int64_t t = i + 1; t < n; ++t) v -= LD[t + i * n] * y[t * stride];
    y[i * stride] = v;
  }
}

}  // namespace zerbal
