// The Solver's side of a chordal decomposition: the construction step that
// asks for it and finishes it, and the batch-wide maps between the user's
// layout and the augmented problem. Host work on batch-major arrays, one
// problem (row) at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "chordal/chordal_decomposition.h"
#include "chordal/solver_patterns.h"
#include "core/cones.h"

namespace zerbal::python {

inline constexpr const char* kChordalWarmZxMessage =
    "warm_z_x with chordal-decomposed PSD slack cones is not yet supported on the CUDA path; "
    "either disable chordal decomposition or omit warm_z_x.";

// The decomposition of the sparse slack PSD cones and the augmented patterns
// the solver is built with; null when no cone was split (the pattern absent,
// or no cone sparse enough). The user's patterns are checked first; the
// Solver has checked that rowPattern, if given, has m entries.
std::unique_ptr<ChordalDecomposition> decompose_for_solver(
    std::int64_t n, std::int64_t m, const std::int64_t* P_row_offsets,
    const std::int64_t* P_col_indices, std::int64_t nnzP, const std::int64_t* A_row_offsets,
    const std::int64_t* A_col_indices, std::int64_t nnzA, const Cones& cones,
    const std::optional<std::vector<bool>>& rowPattern, AugmentedPatterns& patterns);

// One batch in one layout; x has n values per problem, z and s m.
struct BatchPoint {
  std::vector<double> x, z, s;
};

struct AugmentedProblem {
  std::vector<double> P, A, q, b;
};

class ChordalBatchMaps {
 public:
  ChordalBatchMaps(const ChordalDecomposition& d, std::int64_t batchSize)
      : d_(d), batch_(batchSize) {}

  std::int64_t augmentedNnzP() const { return d_.nnzP; }
  std::int64_t augmentedNnzA() const {
    return static_cast<std::int64_t>(d_.A_values_template.size());
  }

  // P or A may be null when the user's matrix has no entries. A nonzero b
  // in a row that the decomposition carries nowhere (a row the sparsity
  // pattern declared absent) throws std::invalid_argument: it would be lost.
  AugmentedProblem expandProblem(const double* P, const double* A, const double* q,
                                 const double* b) const;
  // A point for the augmented solver that the reduction gives back: x padded
  // with zeros, z through liftDual, s through expandB.
  BatchPoint liftPoint(const double* x, const double* z, const double* s) const;
  // The user's x, s and z of an augmented solution; z completed to PSD
  // matrices (NaN where a cone cannot be completed). status holds the
  // solver's statuses of the batch: a problem with a cone that cannot be
  // completed becomes NumericalError, as its z is no solution.
  BatchPoint reduceSolution(const double* x, const double* z, const double* s,
                            std::int32_t* status) const;

 private:
  void checkCarried(const double* b) const;

  const ChordalDecomposition& d_;
  std::int64_t batch_;
};

}  // namespace zerbal::python
