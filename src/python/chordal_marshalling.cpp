/*
 * Builds the chordal decomposition a Solver needs from the user's CSR patterns, and moves
 * batch-major arrays between the user's layout and the augmented one. decompose_for_solver
 * transposes A to columns, sums the second-order cone sizes, hands everything to
 * build_chordal_decomposition, and finishes the augmented patterns only when some cone was split.
 * ChordalBatchMaps keeps only a reference to the decomposition plus the batch size, so the
 * decomposition must outlive it. expandProblem and liftPoint map user rows forward and
 * reduceSolution maps augmented rows back. Each of them works one problem at a time through
 * mapRows.
 */
#include "python/chordal_marshalling.h"

#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zerbal::python {
namespace {

// Applies a per-problem map to every row of a batch-major array; a null
// input gives every row a null input.
template <class Map>
std::vector<double> mapRows(const double* in, std::int64_t inLength, std::int64_t outLength,
                            std::int64_t batch, Map&& map) {
  // The output is value-initialised to zeros, with row b starting at b * outLength. For example,
  // outLength 5 and batch 3 give 15 values, and row 2 starts at offset 10. The input rows are
  // stepped by inLength on their own.
  std::vector<double> out(static_cast<std::size_t>(outLength * batch));
  for (std::int64_t b = 0; b < batch; ++b) {
    // With a null input, every call gets null, so each map decides for itself what a missing input
    // means.
    map(in != nullptr ? in + b * inLength : nullptr, out.data() + b * outLength);
  }
  return out;
}

// The bools are copied to bytes because std::vector<bool> has no contiguous data(). The result is
// empty when no pattern is given, and the caller then passes null instead of mask.data().
std::vector<std::uint8_t> rowMask(const std::optional<std::vector<bool>>& rowPattern) {
  if (!rowPattern) return {};
  return std::vector<std::uint8_t>(rowPattern->begin(), rowPattern->end());
}

}  // namespace

std::unique_ptr<ChordalDecomposition> decompose_for_solver(
    std::int64_t n, std::int64_t m, const std::int64_t* P_row_offsets,
    const std::int64_t* P_col_indices, std::int64_t nnzP, const std::int64_t* A_row_offsets,
    const std::int64_t* A_col_indices, std::int64_t nnzA, const Cones& cones,
    const std::optional<std::vector<bool>>& rowPattern, AugmentedPatterns& patterns) {
  const std::vector<std::uint8_t> mask = rowMask(rowPattern);
  // The decomposition reads A column by column, so the row-major pattern is transposed first; the
  // two argument names travel with the arrays.
  const TransposedPattern columns = transpose_pattern({"A_row_offsets", "A_col_indices"},
                                                      A_row_offsets, A_col_indices, m, n, nnzA);
  // Second-order cones reach the decomposition only as their total row count. For example, dims
  // {3, 4} give 7.
  const std::int64_t socTotal =
      std::accumulate(cones.soc_cone_dims.begin(), cones.soc_cone_dims.end(), std::int64_t{0});
  auto d = std::make_unique<ChordalDecomposition>();
  build_chordal_decomposition(
      *d, columns.offsets.data(), columns.indices.data(), n, m, cones.psd_cone_dims.data(),
      static_cast<std::int64_t>(cones.psd_cone_dims.size()), cones.num_zero_cones,
      cones.num_nonneg_cones, socTotal, cones.num_exp_cones, cones.num_power_cones,
      rowPattern ? mask.data() : nullptr);
  // When no cone was split, null is returned and patterns is left untouched, so the caller goes on
  // with the user's own patterns.
  if (d->decomposed_cones.empty()) return nullptr;
  // patterns is filled only on this path, from the finished decomposition, the transposed A and
  // the user's P pattern.
  patterns = finish_decomposition_for_solver(*d, columns, P_row_offsets, P_col_indices, nnzP);
  return d;
}

void ChordalBatchMaps::checkCarried(const double* b) const {
  // Marks every user row that row_map sends somewhere; entries equal to kNoIndex carry no row and
  // are skipped.
  std::vector<bool> carried(static_cast<std::size_t>(d_.m), false);
  for (const std::int64_t u : d_.row_map) {
    if (u != kNoIndex) carried[static_cast<std::size_t>(u)] = true;
  }
  for (std::int64_t k = 0; k < batch_; ++k) {
    for (std::int64_t u = 0; u < d_.m; ++u) {
      const double value = b[k * d_.m + u];
      // Carried rows and zero values pass. The first nonzero value in a row that is not carried
      // throws, naming problem k and row u.
      if (carried[static_cast<std::size_t>(u)] || value == 0.0) continue;
      std::ostringstream text;
      text << "b[" << k << ", " << u << "] = " << value
           << " is not zero, but b_sparsity_pattern declares row " << u
           << " absent and the chordal decomposition has no row for it; mark the row True in "
              "b_sparsity_pattern";
      throw std::invalid_argument(text.str());
    }
  }
}

AugmentedProblem ChordalBatchMaps::expandProblem(const double* P, const double* A, const double* q,
                                                 const double* b) const {
  // The check runs before any output is built, so a bad b throws before anything is expanded.
  checkCarried(b);
  // augmentedNnzP is d_.nnzP, so P keeps its value count: input and output rows below have the
  // same length. A takes its length from the size of A_values_template.
  const std::int64_t nnzP = augmentedNnzP(), nnzA = augmentedNnzA();
  AugmentedProblem out;
  out.P = mapRows(P, d_.nnzP, nnzP, batch_,
                  [&](const double* in, double* to) { d_.expandPValues(in, to, nnzP); });
  out.A = mapRows(A, d_.nnzA, nnzA, batch_,
                  [&](const double* in, double* to) { d_.expandAValues(in, to, nnzA); });
  out.q =
      mapRows(q, d_.n, d_.n_aug, batch_, [&](const double* in, double* to) { d_.expandQ(in, to); });
  out.b =
      mapRows(b, d_.m, d_.m_aug, batch_, [&](const double* in, double* to) { d_.expandB(in, to); });
  return out;
}

BatchPoint ChordalBatchMaps::liftPoint(const double* x, const double* z, const double* s) const {
  BatchPoint out;
  out.x =
      mapRows(x, d_.n, d_.n_aug, batch_, [&](const double* in, double* to) { d_.expandQ(in, to); });
  // z goes through liftDual, not expandB, unlike b and s.
  out.z = mapRows(z, d_.m, d_.m_aug, batch_,
                  [&](const double* in, double* to) { d_.liftDual(in, to); });
  out.s =
      mapRows(s, d_.m, d_.m_aug, batch_, [&](const double* in, double* to) { d_.expandB(in, to); });
  return out;
}

BatchPoint ChordalBatchMaps::reduceSolution(const double* x, const double* z, const double* s,
                                            std::int32_t* status) const {
  BatchPoint out;
  // Copies the first n of the n_aug values in each row, so the user's variables are taken to lead
  // the augmented x.
  out.x = mapRows(x, d_.n_aug, d_.n, batch_,
                  [&](const double* in, double* to) { std::copy(in, in + d_.n, to); });
  out.s = mapRows(s, d_.m_aug, d_.m, batch_,
                  [&](const double* in, double* to) { d_.recoverSlack(in, to); });
  // z bypasses mapRows because recoverCompletedDuals handles the whole batch at once and writes
  // into status for problems whose cones cannot be completed.
  out.z.resize(static_cast<std::size_t>(d_.m * batch_));
  d_.recoverCompletedDuals(z, out.z.data(), batch_, status);
  return out;
}

}  // namespace zerbal::python
