/*
 * Builds, from a problem's A pattern and cone sizes, an augmented problem in which each sparse PSD
 * slack cone becomes one PSD block per clique of its chordal decomposition. Consensus variables
 * tie each child block's separator entries to the matching entries of its parent block.
 * build_chordal_decomposition decomposes the cones, counts the augmented rows and columns, lays
 * out the slack rows (rows ahead of the PSD section, then each PSD cone with its clique blocks
 * root first, then the tail) and compresses the augmented A. The expand, gather, recover and lift
 * methods then carry values across through row_map, A_map and forEachCorrespondence, which replays
 * the same layout.
 */
#include "chordal/chordal_decomposition.h"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "core/cone_tables.h"

namespace zerbal {
namespace {

// Length of the packed triangle of a d by d symmetric matrix; d = 3 gives 6.
std::int64_t packedSize(std::int64_t d) {
  return d * (d + 1) / 2;
}

// The PSD totals the cone set-up bounds, with its messages, checked before
// anything is sized by them: a cone whose packed size wraps would otherwise
// ask for an absurd allocation.
void checkPsdTotals(const IndexList& dims) {
  std::int64_t dimTotal = 0, svecTotal = 0;
  for (const std::int64_t k : dims) addToTotal(dimTotal, k, "psd_dim_total");
  for (const std::int64_t k : dims) addToTotal(svecTotal, packedSize(k), "psd_svec_total");
}

// Matrix indices of a clique's vertices, ascending.
IndexList cliqueMatrixIndices(const DecomposedPsdCone& cone, std::int64_t c) {
  IndexList v;
  for (std::int64_t x : cone.residual[c]) v.push_back(cone.perm[x]);
  for (std::int64_t x : cone.separator[c]) v.push_back(cone.perm[x]);
  // Sorting puts the vertices in the order the clique's packed block uses, so position() gives a
  // vertex's row and column within that block.
  std::sort(v.begin(), v.end());
  return v;
}

IndexList mappedSorted(const IndexList& vertices, const IndexList& perm) {
  IndexList v;
  for (std::int64_t x : vertices) v.push_back(perm[x]);
  std::sort(v.begin(), v.end());
  return v;
}

// Index of the first element not below value in an ascending list; for a value that is present,
// this is its slot.
std::int64_t position(const IndexList& sorted, std::int64_t value) {
  return std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin();
}

// One row of a clique block: the pair (i, j), i <= j, of matrix indices.
struct BlockEntry {
  std::int64_t i, j;
  // True for a pair with both ends in the clique's separator, whose value the parent block also
  // holds.
  bool consensus;
};

// Every pair of the clique block with i <= j: separator by separator, residual by residual, and
// residual by separator. Sorting by (j, i) lists the pairs column by column over the sorted
// clique, which is the order forEachCorrespondence walks a block in. So the k-th entry is the
// block's k-th packed row.
std::vector<BlockEntry> blockEntries(const IndexList& S, const IndexList& R) {
  std::vector<BlockEntry> entries;
  for (std::size_t a = 0; a < S.size(); ++a)
    for (std::size_t b = a; b < S.size(); ++b) entries.push_back({S[a], S[b], true});
  for (std::size_t a = 0; a < R.size(); ++a)
    for (std::size_t b = a; b < R.size(); ++b) entries.push_back({R[a], R[b], false});
  for (std::int64_t r : R)
    for (std::int64_t s : S) entries.push_back({std::min(r, s), std::max(r, s), false});
  std::sort(entries.begin(), entries.end(), [](const BlockEntry& x, const BlockEntry& y) {
    return std::tie(x.j, x.i) < std::tie(y.j, y.i);
  });
  return entries;
}

// The augmented A under construction: one record per entry, user entries
// first (in the user's compressed-column order), then two per consensus
// variable.
struct AugmentedEntries {
  // Parallel arrays. Entry e < nnzA is user entry e of A, and entries nnzA + 2t and nnzA + 2t + 1
  // are the +1 and -1 of consensus variable t.
  IndexList column, row;
  std::vector<double> value;
  // User entries grouped by user row.
  IndexList byRowStart, byRow;

  // Points every user entry of userRow at augmented row augRow; byRow lists those entries without
  // a scan of all of A.
  void moveUserRow(std::int64_t userRow, std::int64_t augRow) {
    for (std::int64_t t = byRowStart[userRow]; t < byRowStart[userRow + 1]; ++t)
      row[byRow[t]] = augRow;
  }
};

AugmentedEntries initialEntries(const std::int64_t* colptr, const std::int64_t* rowidx,
                                std::int64_t n, std::int64_t m, std::int64_t consensusCount) {
  const std::int64_t nnzA = colptr[n];
  AugmentedEntries a;
  a.column.resize(nnzA + 2 * consensusCount);
  // User values stay 1.0 in the template until expandAValues is given an A.
  a.value.assign(a.column.size(), 1.0);
  // Rows stay kNoIndex until the layout assigns them.
  a.row.assign(a.column.size(), kNoIndex);
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t e = colptr[j]; e < colptr[j + 1]; ++e) a.column[e] = j;
  for (std::int64_t t = 0; t < consensusCount; ++t) {
    a.column[nnzA + 2 * t] = a.column[nnzA + 2 * t + 1] = n + t;
    a.value[nnzA + 2 * t + 1] = -1.0;
  }
  // Counting sort of the user entries by row: the counts are shifted by one, prefix sums give each
  // row's start, and next hands out slots in entry order.
  a.byRowStart.assign(m + 1, 0);
  for (std::int64_t e = 0; e < nnzA; ++e) ++a.byRowStart[rowidx[e] + 1];
  std::partial_sum(a.byRowStart.begin(), a.byRowStart.end(), a.byRowStart.begin());
  a.byRow.resize(nnzA);
  IndexList next(a.byRowStart.begin(), a.byRowStart.end() - 1);
  for (std::int64_t e = 0; e < nnzA; ++e) a.byRow[next[rowidx[e]]++] = e;
  return a;
}

// Rows [u, u + count) of the user's slack move unchanged to [a, a + count).
void mapRowsOneToOne(ChordalDecomposition& d, AugmentedEntries& entries, std::int64_t u,
                     std::int64_t a, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    // row_map records the user row that this augmented row carries, for expandB and reduceB.
    d.row_map[a + i] = u + i;
    entries.moveUserRow(u + i, a + i);
  }
}

// Lays out the clique blocks of one decomposed cone from augmented row a on,
// root first; returns the row after the last block.
std::int64_t layOutCliqueBlocks(ChordalDecomposition& d, AugmentedEntries& entries,
                                std::int64_t coneIndex, std::int64_t u, std::int64_t a,
                                std::int64_t& consensus) {
  const DecomposedPsdCone& cone = d.decomposed_cones[coneIndex];
  IndexList blockStart(cone.clique_count);
  std::int64_t running = a;
  // order lists the root last, so walking p downward lays the root first. blockStart is filled for
  // every clique before any consensus entry needs its parent's start. A root of size 3 and a child
  // of size 2 starting at row 10 give the root rows 10 to 15 and the child rows 16 to 18.
  for (std::int64_t p = cone.clique_count - 1; p >= 0; --p) {
    blockStart[cone.order[p]] = running;
    running += packedSize((*cone.clique_sizes)[p]);
  }
  for (std::int64_t p = cone.clique_count - 1; p >= 0; --p) {
    const std::int64_t c = cone.order[p];
    const IndexList S = mappedSorted(cone.separator[c], cone.perm);
    const IndexList R = mappedSorted(cone.residual[c], cone.perm);
    const std::int64_t parent = cone.parent[c];
    const IndexList parentVertices =
        parent == kNoIndex ? IndexList{} : cliqueMatrixIndices(cone, parent);
    // Each entry takes the next augmented row a, in the block's packed order.
    for (const BlockEntry& e : blockEntries(S, R)) {
      if (e.consensus) {
        // Consensus variable t puts +1 in this block's row for the separator pair and -1 in the
        // parent block's row for the same pair, found from the pair's positions among the parent's
        // sorted vertices. No user row is moved here, so the pair's user entries land only where
        // it is not a separator pair.
        const std::int64_t plus = d.nnzA + 2 * consensus, minus = plus + 1;
        entries.row[plus] = a;
        entries.row[minus] = blockStart[parent] + svecIndex(position(parentVertices, e.i),
                                                            position(parentVertices, e.j));
        ++consensus;
      } else {
        // u is the cone's first user row, so the pair (i, j) of matrix indices is user row u +
        // svecIndex(i, j).
        const std::int64_t userRow = u + svecIndex(e.i, e.j);
        d.row_map[a] = userRow;
        entries.moveUserRow(userRow, a);
      }
      ++a;
    }
    // One record per clique, in the same root-first order that forEachCorrespondence replays.
    d.psd_dims_aug.push_back(std::int64_t(S.size() + R.size()));
    d.augmented_blocks.push_back({cone.psd_index, coneIndex, p});
  }
  return a;
}

// Compressed columns of the augmented A, rows ascending in each column.
void compressAugmented(ChordalDecomposition& d, const AugmentedEntries& entries) {
  const auto total = std::int64_t(entries.column.size());
  d.A_colptr.assign(d.n_aug + 1, 0);
  // Counting sort of all entries by column, then a stable sort by row inside each column. A_map
  // keeps each user entry's final position, so values can be scattered and gathered without
  // redoing the sort.
  for (std::int64_t col : entries.column) ++d.A_colptr[col + 1];
  std::partial_sum(d.A_colptr.begin(), d.A_colptr.end(), d.A_colptr.begin());
  IndexList placed(total);
  IndexList next(d.A_colptr.begin(), d.A_colptr.end() - 1);
  for (std::int64_t e = 0; e < total; ++e) placed[next[entries.column[e]]++] = e;
  for (std::int64_t j = 0; j < d.n_aug; ++j)
    std::stable_sort(
        placed.begin() + d.A_colptr[j], placed.begin() + d.A_colptr[j + 1],
        [&](std::int64_t x, std::int64_t y) { return entries.row[x] < entries.row[y]; });
  d.A_rowidx.resize(total);
  d.A_values_template.resize(total);
  d.A_map.resize(d.nnzA);
  for (std::int64_t pos = 0; pos < total; ++pos) {
    const std::int64_t e = placed[pos];
    d.A_rowidx[pos] = entries.row[e];
    d.A_values_template[pos] = entries.value[e];
    if (e < d.nnzA) d.A_map[e] = pos;
  }
}

}  // namespace

void build_chordal_decomposition(ChordalDecomposition& out, const std::int64_t* A_colptr,
                                 const std::int64_t* A_rowidx, std::int64_t n, std::int64_t m,
                                 const std::int64_t* psd_dims, std::int64_t num_psd,
                                 std::int64_t num_zero, std::int64_t num_nonneg,
                                 std::int64_t soc_total, std::int64_t num_exp,
                                 std::int64_t num_power, const std::uint8_t* mask) {
  // Resetting leaves decomposed_cones empty and n_aug and m_aug at zero when the function returns
  // early.
  out = ChordalDecomposition{};
  out.n = n;
  out.m = m;
  out.num_zero = num_zero;
  out.num_nonneg = num_nonneg;
  out.soc_total = soc_total;
  out.num_exp = num_exp;
  out.num_power = num_power;
  out.psd_dims.assign(psd_dims, psd_dims + num_psd);
  checkPsdTotals(out.psd_dims);

  // A row is occupied when A has an entry in it or the mask marks it; each cone gets its own slice
  // of these bits, indexed by packed position.
  const std::vector<bool> occupied = mark_nonzero_rows(A_colptr, A_rowidx, n, m, mask);
  const std::int64_t p0 = out.psdOffset();
  // userStart[t] is the first user row of PSD cone t; userStart[num_psd] is the first row after
  // the PSD section.
  IndexList userStart(num_psd + 1, p0);
  for (std::int64_t t = 0; t < num_psd; ++t) {
    const std::int64_t size = packedSize(out.psd_dims[t]);
    userStart[t + 1] = userStart[t] + size;
    decompose_psd_cone(
        out.decomposed_cones,
        std::vector<bool>(occupied.begin() + userStart[t], occupied.begin() + userStart[t + 1]),
        out.psd_dims[t], t);
  }
  if (out.decomposed_cones.empty()) return;

  // A decomposed cone trades its user rows for the packed rows of all its cliques, and each clique
  // adds one consensus variable per packed separator pair. A cone of order 3 with cliques {0, 1}
  // and {1, 2} and separator {1} gives m - 6 + 3 + 3 = m rows and one consensus variable.
  std::int64_t consensusCount = 0, mAug = m;
  for (const DecomposedPsdCone& cone : out.decomposed_cones) {
    mAug -= packedSize(out.psd_dims[cone.psd_index]);
    for (std::int64_t c = 0; c < cone.clique_count; ++c) {
      consensusCount += packedSize(std::int64_t(cone.separator[c].size()));
      mAug += packedSize(std::int64_t(cone.residual[c].size() + cone.separator[c].size()));
    }
  }
  out.n_aug = n + consensusCount;
  out.m_aug = mAug;
  out.nnzP = 0;
  out.nnzA = A_colptr[n];

  AugmentedEntries entries = initialEntries(A_colptr, A_rowidx, n, m, consensusCount);
  // Rows left unset keep kNoIndex: the separator-pair rows of child blocks, which carry no user
  // row.
  out.row_map.assign(out.m_aug, kNoIndex);
  mapRowsOneToOne(out, entries, 0, 0, p0);

  std::int64_t a = p0, consensus = 0;
  std::size_t nextDecomposed = 0;
  for (std::int64_t t = 0; t < num_psd; ++t) {
    // decomposed_cones were pushed in ascending psd_index, so a single cursor matches them to t in
    // one pass.
    const bool decomposed = nextDecomposed < out.decomposed_cones.size() &&
                            out.decomposed_cones[nextDecomposed].psd_index == t;
    if (decomposed) {
      a = layOutCliqueBlocks(out, entries, std::int64_t(nextDecomposed++), userStart[t], a,
                             consensus);
    } else {
      const std::int64_t size = packedSize(out.psd_dims[t]);
      mapRowsOneToOne(out, entries, userStart[t], a, size);
      out.psd_dims_aug.push_back(out.psd_dims[t]);
      out.augmented_blocks.push_back({t, -1, -1});
      a += size;
    }
  }
  // Rows after the PSD section keep their order, starting wherever the PSD layout ended.
  const std::int64_t tail = userStart[num_psd];
  mapRowsOneToOne(out, entries, tail, a, m - tail);
  compressAugmented(out, entries);
}

// Calls visit(augRow, userRow, inClique) for every augmented slack row that
// corresponds to a user row: one to one outside the decomposed cones, and
// every entry of every clique block, in augmented order.
template <class Visit>
void ChordalDecomposition::forEachCorrespondence(Visit&& visit) const {
  const std::int64_t p0 = psdOffset();
  for (std::int64_t r = 0; r < p0; ++r) visit(r, r, false);
  IndexList userStart(psd_dims.size() + 1, p0);
  for (std::size_t t = 0; t < psd_dims.size(); ++t)
    userStart[t + 1] = userStart[t] + packedSize(psd_dims[t]);
  // a retraces the augmented rows in the order build_chordal_decomposition laid them out, which
  // relies on augmented_blocks being in that order.
  std::int64_t a = p0;
  for (const AugmentedPsdBlock& block : augmented_blocks) {
    const std::int64_t u = userStart[block.user_psd_index];
    if (block.decomposed_index < 0) {
      const std::int64_t size = packedSize(psd_dims[block.user_psd_index]);
      for (std::int64_t i = 0; i < size; ++i) visit(a + i, u + i, false);
      a += size;
      continue;
    }
    const DecomposedPsdCone& cone = decomposed_cones[block.decomposed_index];
    // Within a clique block, rows run column by column over the sorted clique vertices, matching
    // blockEntries. Separator pairs are visited too, so a user pair held by several cliques is
    // visited once per block.
    const IndexList v = cliqueMatrixIndices(cone, cone.order[block.order_position]);
    for (std::size_t j = 0; j < v.size(); ++j)
      for (std::size_t i = 0; i <= j; ++i) visit(a++, u + svecIndex(v[i], v[j]), true);
  }
  const std::int64_t tail = userStart[psd_dims.size()];
  for (std::int64_t i = 0; tail + i < m; ++i) visit(a + i, tail + i, false);
}

void ChordalDecomposition::expandQ(const double* q, double* q_aug) const {
  // Consensus variables, columns n to n_aug - 1, get zero cost.
  std::fill(q_aug, q_aug + n_aug, 0.0);
  if (q != nullptr) std::copy(q, q + n, q_aug);
}

void ChordalDecomposition::expandPValues(const double* P, double* P_aug, std::int64_t count) const {
  std::fill(P_aug, P_aug + count, 0.0);
  if (P == nullptr) return;
  for (std::int64_t i = 0; i < nnzP; ++i) P_aug[P_map[i]] = P[i];
}

void ChordalDecomposition::expandAValues(const double* A, double* A_aug, std::int64_t count) const {
  // The template supplies the consensus +1 and -1 values; user values are then scattered through
  // A_map. count caps the copy.
  std::copy(A_values_template.begin(), A_values_template.begin() + count, A_aug);
  if (A == nullptr) return;
  for (std::int64_t i = 0; i < nnzA; ++i) A_aug[A_map[i]] = A[i];
}

void ChordalDecomposition::expandB(const double* b, double* b_aug) const {
  std::fill(b_aug, b_aug + m_aug, 0.0);
  if (b == nullptr) return;
  // Rows with no user row, such as the separator rows of child blocks, get 0.
  for (std::int64_t r = 0; r < m_aug; ++r)
    if (row_map[r] != kNoIndex) b_aug[r] = b[row_map[r]];
}

void ChordalDecomposition::gatherPValues(const double* dP_aug, double* dP) const {
  for (std::int64_t i = 0; i < nnzP; ++i) dP[i] = dP_aug[P_map[i]];
}

void ChordalDecomposition::gatherAValues(const double* dA_aug, double* dA) const {
  for (std::int64_t i = 0; i < nnzA; ++i) dA[i] = dA_aug[A_map[i]];
}

void ChordalDecomposition::reduceB(const double* db_aug, double* db) const {
  std::fill(db, db + m, 0.0);
  // Adjoint of expandB: each augmented row's gradient is added to the user row it was copied from.
  for (std::int64_t r = 0; r < m_aug; ++r)
    if (row_map[r] != kNoIndex) db[row_map[r]] += db_aug[r];
}

void ChordalDecomposition::recoverSlack(const double* s_aug, double* s) const {
  std::fill(s, s + m, 0.0);
  forEachCorrespondence([&](std::int64_t a, std::int64_t u, bool inClique) {
    // Clique entries add, so a pair held by several blocks sums their slacks; other rows are
    // copied.
    s[u] = inClique ? s[u] + s_aug[a] : s_aug[a];
  });
}

void ChordalDecomposition::recoverDual(const double* z_aug, double* z) const {
  std::fill(z, z + m, 0.0);
  forEachCorrespondence([&](std::int64_t a, std::int64_t u, bool) { z[u] = z_aug[a]; });
}

void ChordalDecomposition::liftSlack(const double* s, double* s_aug) const {
  std::fill(s_aug, s_aug + m_aug, 0.0);
  forEachCorrespondence([&](std::int64_t a, std::int64_t u, bool) { s_aug[a] = s[u]; });
}

void ChordalDecomposition::liftDual(const double* z, double* z_aug) const {
  std::fill(z_aug, z_aug + m_aug, 0.0);
  // owner ends as the last augmented row visited for each user row. That is the same row whose
  // value recoverDual keeps, since its writes overwrite one another in visiting order.
  IndexList owner(m, -1);
  forEachCorrespondence([&](std::int64_t a, std::int64_t u, bool) { owner[u] = a; });
  for (std::int64_t u = 0; u < m; ++u)
    if (owner[u] >= 0) z_aug[owner[u]] = z[u];
}

}  // namespace zerbal
