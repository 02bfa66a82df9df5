// The patterns a solver is built with from a decomposition: the augmented A
// and P in compressed rows must hold the same matrices as the record's
// compressed-column form, whatever order the user's rows list their columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "chordal/solver_patterns.h"
#include "chordal_test_support.h"

namespace zerbal {
namespace {

using testing::Pair;
using Dense = std::vector<std::vector<double>>;

// A user matrix in compressed rows, columns in random order within a row.
struct RowPattern {
  // offsets starts with 0, and each row appends its end, so offsets has rows + 1 entries.
  IndexList offsets{0}, indices;
  std::vector<double> values;
  std::int64_t nnz() const { return std::int64_t(indices.size()); }
};

RowPattern randomRows(std::int64_t rows, std::int64_t cols, const std::vector<bool>& occupied,
                      std::mt19937& rng) {
  RowPattern p;
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  std::bernoulli_distribution pick(0.4);
  for (std::int64_t r = 0; r < rows; ++r) {
    IndexList cols_of_row;
    if (occupied[r]) {
      for (std::int64_t c = 0; c < cols; ++c)
        if (pick(rng)) cols_of_row.push_back(c);
      if (cols_of_row.empty()) cols_of_row.push_back(r % cols);
    }
    std::shuffle(cols_of_row.begin(), cols_of_row.end(), rng);
    for (std::int64_t c : cols_of_row) {
      p.indices.push_back(c);
      p.values.push_back(value(rng));
    }
    p.offsets.push_back(p.nnz());
  }
  return p;
}

// Entries are summed, so repeated indices would add up rather than overwrite.
Dense denseFromRows(const IndexList& offsets, const IndexList& indices, const double* values,
                    std::int64_t rows, std::int64_t cols) {
  Dense d(rows, std::vector<double>(cols, 0.0));
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t k = offsets[r]; k < offsets[r + 1]; ++k) d[r][indices[k]] += values[k];
  return d;
}

Dense denseFromColumns(const IndexList& colptr, const IndexList& rowidx, const double* values,
                       std::int64_t rows, std::int64_t cols) {
  Dense d(rows, std::vector<double>(cols, 0.0));
  for (std::int64_t c = 0; c < cols; ++c)
    for (std::int64_t k = colptr[c]; k < colptr[c + 1]; ++k) d[rowidx[k]][c] += values[k];
  return d;
}

// The matrix bordered by zero rows and columns up to order size.
Dense padded(Dense d, std::int64_t size) {
  for (auto& row : d) row.resize(size, 0.0);
  d.resize(size, std::vector<double>(size, 0.0));
  return d;
}

// Strictly ascending, so a repeated index within a line also fails.
void expectAscendingLines(const IndexList& offsets, const IndexList& indices) {
  for (std::size_t r = 0; r + 1 < offsets.size(); ++r)
    for (std::int64_t k = offsets[r] + 1; k < offsets[r + 1]; ++k)
      EXPECT_LT(indices[k - 1], indices[k]) << "line " << r;
}

// One zero row, one nonnegative row and a banded PSD cone of order 7 with
// two extra pairs; A marks the pattern.
struct Fixture {
  // m = 2 + 28 = 30: row 0 is the zero cone, row 1 is nonnegative and rows 2..29 hold the order-7
  // cone.
  static constexpr std::int64_t k = 7, n = 5;
  std::int64_t m = 2 + k * (k + 1) / 2;
  RowPattern A, P;

  explicit Fixture(std::mt19937& rng, bool withP) {
    std::vector<Pair> pairs{{0, 4}, {2, 6}};
    for (std::int64_t i = 0; i + 1 < k; ++i) pairs.emplace_back(i, i + 1);
    std::vector<bool> occupied(m, false);
    occupied[0] = occupied[1] = true;
    for (std::int64_t row : testing::patternRows(k, pairs)) occupied[2 + row] = true;
    A = randomRows(m, n, occupied, rng);
    // Without P, all n + 1 offsets are 0, giving an empty matrix.
    if (withP)
      P = randomRows(n, n, std::vector<bool>(n, true), rng);
    else
      P.offsets.assign(n + 1, 0);
  }

  ChordalDecomposition decompose(const TransposedPattern& columns) const {
    ChordalDecomposition d;
    const std::vector<std::uint8_t> mask(m, 0);
    const std::int64_t dims[] = {k};
    // The build takes compressed columns, so it gets the transposed pattern. The zero and
    // nonnegative counts of 1 match rows 0 and 1.
    build_chordal_decomposition(d, columns.offsets.data(), columns.indices.data(), n, m, dims, 1, 1,
                                1, 0, 0, 0, mask.data());
    return d;
  }
};

TEST(ChordalSolverPatterns, FinishedRecordHoldsTheAugmentedMatrices) {
  for (const bool withP : {true, false}) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (withP ? " with P" : " without P"));
      std::mt19937 rng(seed);
      const Fixture f(rng, withP);
      // columns.position[k] is where the k-th entry in the user's row order lands in column order.
      const TransposedPattern columns =
          transpose_pattern({"A_row_offsets", "A_col_indices"}, f.A.offsets.data(),
                            f.A.indices.data(), f.m, f.n, f.A.nnz());
      ChordalDecomposition d = f.decompose(columns);
      ASSERT_FALSE(d.decomposed_cones.empty());
      // The copy keeps the record as built. After finishing, d's expandAValues takes the user's
      // values in row order, while built still takes them in column order, and both must give the
      // same dense matrix.
      const ChordalDecomposition built = d;
      const AugmentedPatterns patterns = finish_decomposition_for_solver(
          d, columns, f.P.offsets.data(), f.P.indices.data(), f.P.nnz());

      // A: the record as built, fed the user's values in column order.
      std::vector<double> inColumnOrder(f.A.nnz());
      for (std::int64_t k = 0; k < f.A.nnz(); ++k)
        inColumnOrder[columns.position[k]] = f.A.values[k];
      const std::int64_t nnzAug = std::int64_t(d.A_values_template.size());
      std::vector<double> expected(nnzAug), got(nnzAug);
      built.expandAValues(inColumnOrder.data(), expected.data(), nnzAug);
      d.expandAValues(f.A.values.data(), got.data(), nnzAug);
      ASSERT_EQ(patterns.A_row_offsets.size(), std::size_t(d.m_aug + 1));
      EXPECT_EQ(
          denseFromRows(patterns.A_row_offsets, patterns.A_col_indices, got.data(), d.m_aug,
                        d.n_aug),
          denseFromColumns(built.A_colptr, built.A_rowidx, expected.data(), d.m_aug, d.n_aug));
      expectAscendingLines(patterns.A_row_offsets, patterns.A_col_indices);

      // P: the user's matrix, padded with empty rows and columns.
      ASSERT_EQ(patterns.P_row_offsets.size(), std::size_t(d.n_aug + 1));
      EXPECT_EQ(d.nnzP, f.P.nnz());
      // The buffer has at least one element, and null values are passed when P has no entries.
      std::vector<double> P(std::max<std::int64_t>(f.P.nnz(), 1));
      d.expandPValues(f.P.nnz() > 0 ? f.P.values.data() : nullptr, P.data(), f.P.nnz());
      EXPECT_EQ(
          denseFromRows(patterns.P_row_offsets, patterns.P_col_indices, P.data(), d.n_aug, d.n_aug),
          padded(denseFromRows(f.P.offsets, f.P.indices, f.P.values.data(), f.n, f.n), d.n_aug));
      expectAscendingLines(patterns.P_row_offsets, patterns.P_col_indices);
      // The compressed-column copy kept in the record holds the same pattern.
      const std::vector<double> ones(std::max<std::int64_t>(f.P.nnz(), 1), 1.0);
      // Ones compare only the pattern, which is done only when P has entries.
      if (withP) {
        EXPECT_EQ(denseFromColumns(d.P_colptr, d.P_rowidx, ones.data(), d.n_aug, d.n_aug),
                  padded(denseFromRows(f.P.offsets, f.P.indices, ones.data(), f.n, f.n), d.n_aug));
      }
    }
  }
}

TEST(ChordalSolverPatterns, MalformedPatternsAreRefused) {
  struct Case {
    IndexList offsets, indices;
    const char* message;
  };
  // The cases are offsets that do not start at 0 or end at the entry count, offsets that decrease,
  // and column indices outside [0, 3), with 3 the inner size passed. The two names supplied label
  // the messages.
  const std::vector<Case> cases = {
      {{1, 2, 3}, {0, 1, 0}, "rows must start at 0 and end at the number of entries (3)"},
      {{0, 2, 2}, {0, 1, 0}, "rows must start at 0 and end at the number of entries (3)"},
      {{0, 3, 2, 3}, {0, 1, 0}, "rows decrease at 1"},
      {{0, 2, 3}, {0, 3, 1}, "cols[1] = 3 is outside [0, 3)"},
      {{0, 2, 3}, {0, -1, 1}, "cols[1] = -1 is outside [0, 3)"},
  };
  for (const Case& c : cases) {
    const std::int64_t outer = std::int64_t(c.offsets.size()) - 1;
    try {
      transpose_pattern({"rows", "cols"}, c.offsets.data(), c.indices.data(), outer, 3,
                        std::int64_t(c.indices.size()));
      // Reaching this line means the bad pattern was accepted. Otherwise the exact message text
      // must match.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace zerbal
