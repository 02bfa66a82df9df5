// The augmented problem in which every sparse PSD slack cone is replaced by
// one PSD cone per clique, tied together by consensus variables, and the maps
// that carry values, results and gradients between the user's problem and the
// augmented one. Host code; each map acts on one problem's arrays.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "chordal/clique_tree.h"

namespace zerbal {

// Origin of one PSD cone of the augmented problem; -1 in the last two fields
// for a cone that is not decomposed.
struct AugmentedPsdBlock {
  std::int64_t user_psd_index = 0;
  std::int64_t decomposed_index = -1;
  std::int64_t order_position = -1;
};

struct ChordalDecomposition {
  std::int64_t n = 0;
  std::int64_t m = 0;
  std::int64_t num_zero = 0;
  std::int64_t num_nonneg = 0;
  std::int64_t soc_total = 0;
  std::int64_t num_exp = 0;
  std::int64_t num_power = 0;
  IndexList psd_dims;
  std::vector<DecomposedPsdCone> decomposed_cones;
  std::vector<AugmentedPsdBlock> augmented_blocks;
  IndexList P_colptr;
  IndexList P_rowidx;
  IndexList A_colptr;
  IndexList A_rowidx;
  std::vector<double> A_values_template;
  IndexList P_map;
  IndexList A_map;
  std::int64_t n_aug = 0;
  std::int64_t m_aug = 0;
  std::int64_t nnzP = 0;
  std::int64_t nnzA = 0;
  // Per augmented slack row, the user row it carries, or kNoIndex.
  IndexList row_map;
  IndexList psd_dims_aug;

  // First row of the PSD section of the slack vector.
  std::int64_t psdOffset() const { return num_zero + num_nonneg + soc_total; }

  void expandQ(const double* q, double* q_aug) const;
  void expandPValues(const double* P, double* P_aug, std::int64_t count) const;
  void expandAValues(const double* A, double* A_aug, std::int64_t count) const;
  void expandB(const double* b, double* b_aug) const;
  void gatherPValues(const double* dP_aug, double* dP) const;
  void gatherAValues(const double* dA_aug, double* dA) const;
  void reduceB(const double* db_aug, double* db) const;
  // Slacks of the blocks that hold a pair add up to the user's slack.
  void recoverSlack(const double* s_aug, double* s) const;
  // The last block in augmented order that holds a pair gives its dual; pairs
  // in no clique stay 0 for completePsd.
  void recoverDual(const double* z_aug, double* z) const;
  // Adjoint of recoverSlack: every block that holds a pair gets its value.
  void liftSlack(const double* s, double* s_aug) const;
  // Adjoint of recoverDual: the value goes to the block recoverDual reads.
  void liftDual(const double* z, double* z_aug) const;

  // Fills the pairs of every decomposed cone that lie in no common clique
  // with the positive semidefinite completion of the known entries. A cone
  // whose completion meets a separator block that is not positive definite
  // (or holds NaN) comes back filled with NaN; the other cones are completed.
  // False when any cone came back filled with NaN.
  bool completePsd(double* z, std::int64_t offset) const;
  // The user's duals of a batch (m per problem) from the augmented ones
  // (m_aug per problem): recoverDual, then completePsd. status holds one
  // status per problem; a problem with a cone that cannot be completed
  // becomes NumericalError, since its z holds NaN and is no solution.
  void recoverCompletedDuals(const double* z_aug, double* z, std::int64_t batch,
                             std::int32_t* status) const;

 private:
  template <class Visit>
  void forEachCorrespondence(Visit&& visit) const;
};

// Decomposes the sparse PSD cones of a problem whose A is given in compressed
// columns (rows ascending in each column). mask: one byte per slack row, 1
// where b may be nonzero; null means every row is occupied, so nothing is
// decomposed. decomposed_cones stays empty when no cone is sparse enough.
// PSD orders whose per-problem totals pass 2^31 - 1 throw std::overflow_error
// as the cone set-up does.
void build_chordal_decomposition(ChordalDecomposition& out, const std::int64_t* A_colptr,
                                 const std::int64_t* A_rowidx, std::int64_t n, std::int64_t m,
                                 const std::int64_t* psd_dims, std::int64_t num_psd,
                                 std::int64_t num_zero, std::int64_t num_nonneg,
                                 std::int64_t soc_total, std::int64_t num_exp,
                                 std::int64_t num_power, const std::uint8_t* mask);

// Entry (i, j) of the symmetric matrix whose packed triangle (off-diagonal
// entries scaled by sqrt 2) starts at packed.
inline double packedEntry(const double* packed, std::int64_t i, std::int64_t j) {
  if (i > j) std::swap(i, j);
  const double v = packed[svecIndex(i, j)];
  return i == j ? v : v / std::sqrt(2.0);
}

// Throws when a gradient with respect to z is nonzero (above 1e-12) at a pair
// that completePsd fills: the completion's derivative is not available.
void adjoint_complete_z(const ChordalDecomposition& decomposition, double* g, std::int64_t offset);

}  // namespace zerbal
