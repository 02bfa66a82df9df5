// Dense reference computations for the KKT solver tests: a problem's K as a
// dense symmetric matrix, elimination of diagonal-only trailing rows, and a
// dense solve.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "../dense_test_support.h"
#include "../device_test_support.h"
#include "core/csr.h"

namespace zerbal::testing {

// The host copy of a batched CSR: its pattern and every problem's values.
struct HostCsr {
  std::int64_t rows = 0;
  std::int64_t nnz = 0;
  std::vector<std::int64_t> rowOffsets, colIndices;
  std::vector<double> values;
};

inline HostCsr readCsr(const CSR& m) {
  return {m.rows, m.nnz, readTable(m.row_offsets.get(), m.rows + 1),
          readTable(m.col_indices.get(), m.nnz), readTable(m.values.get(), m.nnz * m.batchSize)};
}

// A batched sparse matrix given by the columns of each row, with its host
// pattern (as the KKT constructors take it) and device copy.
struct BatchedPattern {
  std::vector<std::int64_t> rowOffsets{0};
  std::vector<std::int64_t> colIndices;
  std::unique_ptr<CSR> device;

  std::int64_t nnz() const { return static_cast<std::int64_t>(colIndices.size()); }
};

// value(b, row, col) gives problem b's value of each stored entry.
inline BatchedPattern makeBatchedPattern(
    std::int64_t rows, std::int64_t cols, const std::vector<std::vector<std::int64_t>>& entries,
    std::int64_t batch,
    const std::function<double(std::int64_t, std::int64_t, std::int64_t)>& value) {
  BatchedPattern m;
  for (const auto& row : entries) {
    m.colIndices.insert(m.colIndices.end(), row.begin(), row.end());
    m.rowOffsets.push_back(m.nnz());
  }
  m.device = std::make_unique<CSR>(rows, cols, m.nnz(), batch);
  m.device->uploadStructure(m.rowOffsets.data(), m.colIndices.data(), nullptr);
  std::vector<double> values;
  for (std::int64_t b = 0; b < batch; ++b) {
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t t = m.rowOffsets[r]; t < m.rowOffsets[r + 1]; ++t) {
        values.push_back(value(b, r, m.colIndices[t]));
      }
    }
  }
  if (!values.empty()) {
    cudaMemcpy(m.device->values.get(), values.data(), values.size() * sizeof(double),
               cudaMemcpyHostToDevice);
  }
  return m;
}

// Problem b's symmetric matrix from its stored upper triangle.
inline Dense symmetricFromUpper(const HostCsr& k, std::int64_t b) {
  Dense d(k.rows);
  for (std::int64_t r = 0; r < k.rows; ++r) {
    for (std::int64_t t = k.rowOffsets[r]; t < k.rowOffsets[r + 1]; ++t) {
      const std::int64_t c = k.colIndices[t];
      EXPECT_GE(c, r) << "entry below the diagonal in row " << r;
      d(r, c) = d(c, r) = k.values[b * k.nnz + t];
    }
  }
  return d;
}

// The leading `keep` rows and columns after eliminating the trailing ones,
// which couple to nothing but their own diagonal among themselves:
// K11 - K12 diag(K22)^-1 K21.
inline Dense eliminateTrailing(const Dense& k, std::int64_t keep) {
  Dense s(keep);
  for (std::int64_t i = 0; i < keep; ++i) {
    for (std::int64_t j = 0; j < keep; ++j) {
      double v = k(i, j);
      for (std::int64_t e = keep; e < k.n; ++e) {
        if (k(i, e) != 0.0 && k(e, j) != 0.0) v -= k(i, e) * k(e, j) / k(e, e);
      }
      s(i, j) = v;
    }
  }
  return s;
}

// Largest entry-wise difference relative to the largest entry of want (at
// least 1); a NaN anywhere makes it NaN.
inline double relativeError(const std::vector<double>& got, const std::vector<double>& want) {
  double diff = 0.0, scale = 1.0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double d = std::fabs(got[i] - want[i]);
    if (std::isnan(d) || d > diff) diff = d;
    scale = std::max(scale, std::fabs(want[i]));
  }
  return diff / scale;
}

}  // namespace zerbal::testing
