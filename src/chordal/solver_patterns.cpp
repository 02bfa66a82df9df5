/*
 * Checks compressed sparse patterns and turns them over by a counting sort that records where each
 * input entry lands; finish_decomposition_for_solver uses that record twice. The augmented A goes
 * from columns to rows, and the value template and A_map follow through the recorded positions.
 * The user's P, given by rows, goes to columns, is padded with empty columns up to n_aug and comes
 * back to rows over n_aug.
 */
#include "chordal/solver_patterns.h"

#include <numeric>
#include <stdexcept>
#include <string>

namespace zerbal {
namespace {

void checkPattern(const PatternNames& names, const std::int64_t* offsets,
                  const std::int64_t* indices, std::int64_t outer, std::int64_t inner,
                  std::int64_t nnz) {
  const std::string offsetsName = names.offsets, indicesName = names.indices;
  // offsets must hold outer + 1 entries. Order and duplicates within a line are not checked, so a
  // repeated index passes through as two entries.
  if (offsets[0] != 0 || offsets[outer] != nnz) {
    throw std::invalid_argument(offsetsName + " must start at 0 and end at the number of " +
                                "entries (" + std::to_string(nnz) + ")");
  }
  for (std::int64_t r = 0; r < outer; ++r) {
    if (offsets[r + 1] < offsets[r]) {
      throw std::invalid_argument(offsetsName + " decrease at " + std::to_string(r));
    }
  }
  for (std::int64_t k = 0; k < nnz; ++k) {
    if (indices[k] < 0 || indices[k] >= inner) {
      throw std::invalid_argument(indicesName + "[" + std::to_string(k) +
                                  "] = " + std::to_string(indices[k]) + " is outside [0, " +
                                  std::to_string(inner) + ")");
    }
  }
}

}  // namespace

TransposedPattern transpose_pattern(const PatternNames& names, const std::int64_t* offsets,
                                    const std::int64_t* indices, std::int64_t outer,
                                    std::int64_t inner, std::int64_t nnz) {
  checkPattern(names, offsets, indices, outer, inner, nnz);
  TransposedPattern t;
  t.offsets.assign(inner + 1, 0);
  // Counting at index + 1 lets the prefix sum turn counts into start offsets: rows {0, 2} and {2}
  // with inner 3 give counts [0, 1, 0, 2] and then offsets [0, 1, 1, 3].
  for (std::int64_t k = 0; k < nnz; ++k) ++t.offsets[indices[k] + 1];
  std::partial_sum(t.offsets.begin(), t.offsets.end(), t.offsets.begin());
  t.indices.resize(nnz);
  t.position.resize(nnz);
  // next[c] is the next free slot of output line c; in that example the entries land at 0, 1 and
  // 2, giving indices [0, 0, 1].
  IndexList next(t.offsets.begin(), t.offsets.end() - 1);
  // Visiting the input lines in order makes every output line ascend.
  for (std::int64_t r = 0; r < outer; ++r) {
    for (std::int64_t k = offsets[r]; k < offsets[r + 1]; ++k) {
      const std::int64_t at = next[indices[k]]++;
      t.indices[at] = r;
      t.position[k] = at;
    }
  }
  return t;
}

AugmentedPatterns finish_decomposition_for_solver(ChordalDecomposition& d,
                                                  const TransposedPattern& userAColumns,
                                                  const std::int64_t* P_row_offsets,
                                                  const std::int64_t* P_col_indices,
                                                  std::int64_t nnzP) {
  AugmentedPatterns out;
  const std::int64_t nnzAug = d.A_colptr[d.n_aug];
  TransposedPattern rows =
      transpose_pattern({"augmented A_colptr", "augmented A_rowidx"}, d.A_colptr.data(),
                        d.A_rowidx.data(), d.n_aug, d.m_aug, nnzAug);
  std::vector<double> reordered(d.A_values_template.size());
  // The template is in augmented column order; each value moves to the row-order slot of its
  // entry.
  for (std::int64_t p = 0; p < nnzAug; ++p) reordered[rows.position[p]] = d.A_values_template[p];
  d.A_values_template = std::move(reordered);
  IndexList map(d.nnzA);
  // On entry A_map takes a position in the user's A by columns to one in the augmented columns. A
  // user row-order entry k therefore goes through userAColumns.position, then the old A_map, then
  // rows.position.
  for (std::int64_t k = 0; k < d.nnzA; ++k)
    map[k] = rows.position[d.A_map[userAColumns.position[k]]];
  d.A_map = std::move(map);
  out.A_row_offsets = std::move(rows.offsets);
  out.A_col_indices = std::move(rows.indices);

  // The user's P is turned to columns even when empty: that checks it.
  TransposedPattern columns = transpose_pattern({"P_row_offsets", "P_col_indices"}, P_row_offsets,
                                                P_col_indices, d.n, d.n, nnzP);
  // With an empty P, P_col_indices stays empty and P_map, P_colptr, P_rowidx and d.nnzP keep their
  // values.
  if (nnzP < 1) {
    out.P_row_offsets.assign(d.n_aug + 1, 0);
    return out;
  }
  // The added variables' columns, and so their rows, stay empty.
  columns.offsets.resize(d.n_aug + 1, nnzP);
  TransposedPattern rowsP =
      transpose_pattern({"augmented P_colptr", "augmented P_rowidx"}, columns.offsets.data(),
                        columns.indices.data(), d.n_aug, d.n_aug, nnzP);
  d.nnzP = nnzP;
  d.P_map.resize(nnzP);
  // The second transpose sorts each row's indices, so P_map is the identity only when the user's
  // rows already ascend.
  for (std::int64_t k = 0; k < nnzP; ++k) d.P_map[k] = rowsP.position[columns.position[k]];
  d.P_colptr = std::move(columns.offsets);
  d.P_rowidx = std::move(columns.indices);
  out.P_row_offsets = std::move(rowsP.offsets);
  out.P_col_indices = std::move(rowsP.indices);
  return out;
}

}  // namespace zerbal
