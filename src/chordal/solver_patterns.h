// What the solver needs of a finished decomposition: the augmented P and A
// patterns in compressed rows, with the record's value template and position
// maps rewritten to that order. Host code, run once when a solver is built.
#pragma once

#include <cstdint>

#include "chordal/chordal_decomposition.h"

namespace zerbal {

// A compressed pattern turned over: offsets over the other dimension, the
// indices of each line ascending, and for every input entry its position in
// the output.
struct TransposedPattern {
  IndexList offsets;
  IndexList indices;
  IndexList position;
};

// The counting arrays are indexed with the pattern's indices, so a malformed
// pattern (offsets not from 0 to nnz or decreasing, an index outside
// [0, inner)) throws std::invalid_argument naming the array.
struct PatternNames {
  const char* offsets;
  const char* indices;
};

TransposedPattern transpose_pattern(const PatternNames& names, const std::int64_t* offsets,
                                    const std::int64_t* indices, std::int64_t outer,
                                    std::int64_t inner, std::int64_t nnz);

struct AugmentedPatterns {
  IndexList P_row_offsets;
  IndexList P_col_indices;
  IndexList A_row_offsets;
  IndexList A_col_indices;
};

// Finishes a record whose decomposition split at least one cone: the
// augmented A in compressed rows with the template and A_map in that order
// (A_map indexed by the user's compressed-row entries; userAColumns is the
// user's A turned to columns), and the user's P padded to n_aug rows with
// P_map, P_colptr, P_rowidx and nnzP filled.
AugmentedPatterns finish_decomposition_for_solver(ChordalDecomposition& d,
                                                  const TransposedPattern& userAColumns,
                                                  const std::int64_t* P_row_offsets,
                                                  const std::int64_t* P_col_indices,
                                                  std::int64_t nnzP);

}  // namespace zerbal
