/*
 * Computes a sparse L D L' factorisation of a symmetric matrix given only by the upper triangle of
 * a CSR pattern. The constructor checks the pattern, picks an AMD fill-reducing permutation,
 * scatters the permuted upper entries by column while remembering each entry's source slot, and
 * runs the symbolic factorisation that fixes where every entry of L is stored. factor then turns
 * one value array into lower and diagonal arrays, and solve permutes a right-hand side, runs
 * forward, diagonal and backward substitution, optionally refines against the values, and permutes
 * back. The analysis is only read after construction, which is why factor and solve are const and
 * share no mutable state.
 */
#include "platform/host/cudss_ldlt.h"

#include <suitesparse/amd.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace zerbal::host {
namespace {

// Order 0 returns early once the sizes are non-negative, so an empty pattern is accepted.
void checkPattern(const UpperCsrPattern& pattern) {
  const std::int64_t n = pattern.order;
  if (n < 0 || pattern.slots < 0 || (n > 0 && pattern.rowStart == nullptr) ||
      (pattern.slots > 0 && pattern.colIndices == nullptr)) {
    throw std::invalid_argument("malformed CSR pattern");
  }
  if (n == 0) return;
  // rowStart has order + 1 entries, and its last must equal slots so that the rows cover
  // colIndices exactly.
  if (pattern.rowStart[0] != 0 || pattern.rowStart[n] != pattern.slots) {
    throw std::invalid_argument("malformed CSR row starts");
  }
  // Non-decreasing row starts keep every later loop over [rowStart[r], rowStart[r + 1]) inside
  // colIndices.
  for (std::int64_t r = 0; r < n; ++r) {
    if (pattern.rowStart[r + 1] < pattern.rowStart[r]) {
      throw std::invalid_argument("malformed CSR row starts");
    }
  }
  for (std::int64_t k = 0; k < pattern.slots; ++k) {
    if (pattern.colIndices[k] < 0 || pattern.colIndices[k] >= n) {
      throw std::invalid_argument("CSR column index out of range");
    }
  }
}

// With epsilon 1e-8, d = -3e-10 becomes -1e-8 and d = 0 becomes +1e-8; a NaN fails the comparison
// and is returned unchanged, and epsilon <= 0 turns the replacement off.
double replaceTinyPivot(double d, double epsilon) {
  if (epsilon > 0.0 && std::fabs(d) < epsilon) return d < 0.0 ? -epsilon : epsilon;
  return d;
}

}  // namespace

LdltAnalysis::LdltAnalysis(const UpperCsrPattern& pattern)
    : order_(pattern.order), slots_(pattern.slots) {
  // The order is required: the ordering needs a checked pattern, scatterPattern needs perm_, and
  // symbolic needs the scattered columns.
  checkPattern(pattern);
  chooseOrdering(pattern);
  scatterPattern(pattern);
  symbolic();
}

// AMD orders the pattern of A + A', so the upper triangle alone describes the
// symmetric matrix; unsorted and repeated entries are allowed.
void LdltAnalysis::chooseOrdering(const UpperCsrPattern& pattern) {
  const std::int64_t n = order_;
  std::vector<SuiteSparse_long> start(static_cast<std::size_t>(n) + 1, 0);
  std::vector<SuiteSparse_long> index;
  index.reserve(static_cast<std::size_t>(slots_));
  // AMD reads these arrays as columns, so it sees the transpose of the upper triangle; since it
  // orders A + A', the result is the same.
  for (std::int64_t r = 0; r < n; ++r) {
    for (std::int64_t k = pattern.rowStart[r]; k < pattern.rowStart[r + 1]; ++k) {
      if (pattern.colIndices[k] >= r) index.push_back(pattern.colIndices[k]);
    }
    start[r + 1] = static_cast<SuiteSparse_long>(index.size());
  }
  perm_.assign(static_cast<std::size_t>(n), 0);
  std::vector<SuiteSparse_long> p(static_cast<std::size_t>(n));
  // p[k] is the old index placed at position k; AMD_OK_BUT_JUMBLED only reports unsorted or
  // repeated indices, which are allowed.
  const auto status = amd_l_order(n, start.data(), index.data(), p.data(), nullptr, nullptr);
  if (status == AMD_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != AMD_OK && status != AMD_OK_BUT_JUMBLED) {
    throw std::invalid_argument("AMD rejected the pattern");
  }
  std::copy(p.begin(), p.end(), perm_.begin());
}

void LdltAnalysis::scatterPattern(const UpperCsrPattern& pattern) {
  const std::int64_t n = order_;
  std::vector<std::int64_t> inverse(static_cast<std::size_t>(n));
  // inverse maps an old index to its new position: perm_ = {2, 0, 1} gives inverse = {1, 2, 0}.
  for (std::int64_t k = 0; k < n; ++k) inverse[perm_[k]] = k;
  columnStart_.assign(static_cast<std::size_t>(n) + 1, 0);
  // Entry (r, c) moves to (inverse[r], inverse[c]); taking min and max keeps it in the permuted
  // upper triangle, filed under the larger index as its column.
  auto forEachUpperEntry = [&](auto&& visit) {
    for (std::int64_t r = 0; r < n; ++r) {
      for (std::int64_t k = pattern.rowStart[r]; k < pattern.rowStart[r + 1]; ++k) {
        const std::int64_t c = pattern.colIndices[k];
        if (c < r) continue;
        const std::int64_t i = inverse[r];
        const std::int64_t j = inverse[c];
        visit(std::min(i, j), std::max(i, j), k);
      }
    }
  };
  // The first pass counts entries per column into columnStart_[col + 1]; the prefix sum turns
  // counts {2, 1, 3} into starts {0, 2, 3, 6}.
  forEachUpperEntry([&](std::int64_t, std::int64_t col, std::int64_t) { ++columnStart_[col + 1]; });
  for (std::int64_t c = 0; c < n; ++c) columnStart_[c + 1] += columnStart_[c];
  entryRow_.resize(static_cast<std::size_t>(columnStart_[n]));
  entrySlot_.resize(entryRow_.size());
  // next[c] is the next free position in column c. Repeated slots stay separate entries here and
  // are summed by factor.
  std::vector<std::int64_t> next(columnStart_.begin(), columnStart_.end() - 1);
  forEachUpperEntry([&](std::int64_t row, std::int64_t col, std::int64_t slot) {
    const std::int64_t p = next[col]++;
    entryRow_[p] = row;
    entrySlot_[p] = slot;
  });
}

// The up-looking symbolic factorisation: row k of L is the set of nodes
// reached from the entries of column k by climbing the elimination tree,
// which is built on the way. Each climb is stored reversed so that a column
// is always finished before the columns it updates.
void LdltAnalysis::symbolic() {
  const std::int64_t n = order_;
  // parent is the elimination tree, with -1 for a node that has no parent yet; flag[i] == k marks
  // i as already in row k's pattern, so each climb stops at a visited node.
  std::vector<std::int64_t> parent(static_cast<std::size_t>(n), -1);
  std::vector<std::int64_t> flag(static_cast<std::size_t>(n), -1);
  std::vector<std::int64_t> count(static_cast<std::size_t>(n), 0);
  std::vector<std::int64_t> stack(static_cast<std::size_t>(n));
  std::vector<std::int64_t> rowPattern(static_cast<std::size_t>(n));
  rowStart_.assign(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t k = 0; k < n; ++k) {
    // Marking k first stops every climb at the diagonal, so a diagonal entry adds nothing to row
    // k.
    flag[k] = k;
    std::int64_t top = n;
    for (std::int64_t p = columnStart_[k]; p < columnStart_[k + 1]; ++p) {
      std::int64_t length = 0;
      // A node still without a parent gets k, which builds the tree one row at a time.
      for (std::int64_t i = entryRow_[p]; flag[i] != k; i = parent[i]) {
        if (parent[i] == -1) parent[i] = k;
        stack[length++] = i;
        flag[i] = k;
      }
      while (length > 0) rowPattern[--top] = stack[--length];
    }
    // lowerPos_ first holds the rank of row k within column rowPattern[t]; rows enter each column
    // in increasing k.
    for (std::int64_t t = top; t < n; ++t) {
      rowColumn_.push_back(rowPattern[t]);
      lowerPos_.push_back(count[rowPattern[t]]++);
    }
    rowStart_[k + 1] = static_cast<std::int64_t>(rowColumn_.size());
  }
  lowerStart_.assign(static_cast<std::size_t>(n) + 1, 0);
  // count[j] is the number of strictly lower entries of column j; the prefix sum gives each
  // column's start.
  for (std::int64_t j = 0; j < n; ++j) lowerStart_[j + 1] = lowerStart_[j] + count[j];
  lowerRow_.resize(static_cast<std::size_t>(lowerStart_[n]));
  for (std::int64_t k = 0; k < n; ++k) {
    for (std::int64_t t = rowStart_[k]; t < rowStart_[k + 1]; ++t) {
      // Adding the column start turns the rank into an absolute position in lower, and lowerRow_
      // fills each column in ascending row order.
      lowerPos_[t] += lowerStart_[rowColumn_[t]];
      lowerRow_[lowerPos_[t]] = k;
    }
  }
}

// Up-looking L D L': row k of L solves a triangular system with the rows
// above it, scattered in y, which is all zero again at the end of each row.
void LdltAnalysis::factor(const double* values, double pivotEpsilon, double* lower,
                          double* diagonal) const {
  std::vector<double> y(static_cast<std::size_t>(order_), 0.0);
  for (std::int64_t k = 0; k < order_; ++k) {
    for (std::int64_t p = columnStart_[k]; p < columnStart_[k + 1]; ++p) {
      // Scatters A(i, k) for i <= k into y, summing repeated slots.
      y[entryRow_[p]] += values[entrySlot_[p]];
    }
    double d = y[k];
    // The diagonal term is taken out of y so that only columns i < k take part in the row's solve.
    y[k] = 0.0;
    for (std::int64_t t = rowStart_[k]; t < rowStart_[k + 1]; ++t) {
      const std::int64_t i = rowColumn_[t];
      const double yi = y[i];
      y[i] = 0.0;
      // Entries of column i stored before lowerPos_[t] lie in rows above k, already finished;
      // their update reaches y only for columns that come later in this row's order.
      for (std::int64_t p = lowerStart_[i]; p < lowerPos_[t]; ++p) y[lowerRow_[p]] -= lower[p] * yi;
      // l is L(k, i) = y_i / D_i, and l * yi equals L(k, i)^2 D_i, the amount column i takes from
      // the pivot.
      const double l = yi / diagonal[i];
      d -= l * yi;
      lower[lowerPos_[t]] = l;
    }
    // The pivot is replaced only after every column update has been applied.
    diagonal[k] = replaceTinyPivot(d, pivotEpsilon);
  }
}

void LdltAnalysis::substitute(const double* lower, const double* diagonal,
                              std::vector<double>& y) const {
  // Forward substitution with unit lower L, one column at a time.
  for (std::int64_t j = 0; j < order_; ++j) {
    for (std::int64_t p = lowerStart_[j]; p < lowerStart_[j + 1]; ++p) {
      y[lowerRow_[p]] -= lower[p] * y[j];
    }
  }
  // Divides by D between the two triangular solves.
  for (std::int64_t j = 0; j < order_; ++j) y[j] /= diagonal[j];
  // Backward substitution with L', reading column j of L as row j of L'.
  for (std::int64_t j = order_ - 1; j >= 0; --j) {
    for (std::int64_t p = lowerStart_[j]; p < lowerStart_[j + 1]; ++p) {
      y[j] -= lower[p] * y[lowerRow_[p]];
    }
  }
}

// r -= A x in the permuted ordering, A given by its upper entries.
void LdltAnalysis::subtractProduct(const double* values, const std::vector<double>& x,
                                   std::vector<double>& r) const {
  // Each stored upper entry is applied once and mirrored unless it lies on the diagonal, so
  // repeated slots add up here just as factor sums them.
  for (std::int64_t col = 0; col < order_; ++col) {
    for (std::int64_t p = columnStart_[col]; p < columnStart_[col + 1]; ++p) {
      const std::int64_t row = entryRow_[p];
      const double v = values[entrySlot_[p]];
      r[row] -= v * x[col];
      if (row != col) r[col] -= v * x[row];
    }
  }
}

void LdltAnalysis::solve(const double* lower, const double* diagonal, const double* values,
                         int refinementSteps, const double* b, double* x) const {
  const auto n = static_cast<std::size_t>(order_);
  std::vector<double> rhs(n);
  // rhs[k] = b[perm_[k]]. b is read in full before x is written, which lets b and x alias.
  for (std::size_t k = 0; k < n; ++k) rhs[k] = b[perm_[k]];
  std::vector<double> sol = rhs;
  substitute(lower, diagonal, sol);
  std::vector<double> correction(n);
  // Each step solves for the residual rhs - A sol and adds the result; refinementSteps <= 0 runs
  // none.
  for (int step = 0; step < refinementSteps; ++step) {
    correction = rhs;
    subtractProduct(values, sol, correction);
    substitute(lower, diagonal, correction);
    for (std::size_t k = 0; k < n; ++k) sol[k] += correction[k];
  }
  for (std::size_t k = 0; k < n; ++k) x[perm_[k]] = sol[k];
}

}  // namespace zerbal::host
