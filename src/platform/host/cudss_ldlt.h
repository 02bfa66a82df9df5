// The sparse L D L' factorisation behind the cuDSS stand-in: one analysis per
// pattern (fill-reducing ordering and symbolic factorisation), then numeric
// factors and solves per set of values.
#pragma once

#include <cstdint>
#include <vector>

namespace zerbal::host {

// A symmetric pattern given by its upper triangle in zero-based CSR. Columns
// may be unsorted within a row and repeated; entries below the diagonal are
// ignored. Entry k of a value array belongs to slot k of this pattern.
struct UpperCsrPattern {
  std::int64_t order;
  std::int64_t slots;
  const std::int64_t* rowStart;
  const std::int64_t* colIndices;
};

class LdltAnalysis {
 public:
  // Throws std::invalid_argument for a malformed pattern and std::bad_alloc
  // when memory runs out.
  explicit LdltAnalysis(const UpperCsrPattern& pattern);

  std::int64_t order() const { return order_; }
  std::int64_t slots() const { return slots_; }
  // Number of strictly lower entries of L.
  std::int64_t factorSize() const { return static_cast<std::int64_t>(lowerRow_.size()); }

  // Factors the matrix whose slot values are `values` into lower (factorSize)
  // and diagonal (order). Repeated slots are summed. A pivot whose magnitude
  // is below pivotEpsilon (when positive) becomes +/-pivotEpsilon with the
  // pivot's sign (+ for zero); NaN pivots are kept.
  void factor(const double* values, double pivotEpsilon, double* lower, double* diagonal) const;

  // x = A^-1 b with the factors, then refinementSteps corrections against the
  // matrix whose slot values are `values`. b and x may alias.
  void solve(const double* lower, const double* diagonal, const double* values, int refinementSteps,
             const double* b, double* x) const;

 private:
  void chooseOrdering(const UpperCsrPattern& pattern);
  void scatterPattern(const UpperCsrPattern& pattern);
  void symbolic();
  void substitute(const double* lower, const double* diagonal, std::vector<double>& y) const;
  void subtractProduct(const double* values, const std::vector<double>& x,
                       std::vector<double>& r) const;

  std::int64_t order_ = 0;
  std::int64_t slots_ = 0;
  // perm_[new] = old index; the factored matrix is A(perm_, perm_).
  std::vector<std::int64_t> perm_;
  // Permuted upper triangle by column: entry p is at row entryRow_[p] of
  // column c for p in [columnStart_[c], columnStart_[c + 1]), with the value
  // of slot entrySlot_[p].
  std::vector<std::int64_t> columnStart_;
  std::vector<std::int64_t> entryRow_;
  std::vector<std::int64_t> entrySlot_;
  // L by column: rows lowerRow_[p] for p in [lowerStart_[j], lowerStart_[j + 1]).
  std::vector<std::int64_t> lowerStart_;
  std::vector<std::int64_t> lowerRow_;
  // Row k of L, in an order where every column comes before the columns it
  // updates: column rowColumn_[t] with its entry at lowerPos_[t], for t in
  // [rowStart_[k], rowStart_[k + 1]).
  std::vector<std::int64_t> rowStart_;
  std::vector<std::int64_t> rowColumn_;
  std::vector<std::int64_t> lowerPos_;
};

}  // namespace zerbal::host
