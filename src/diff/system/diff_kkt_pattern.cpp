/*
 * Builds, on the host, the sparsity pattern of the upper triangle of the differentiation system,
 * along with the slot lists that the value kernels write through. The first dim rows belong to the
 * unknowns, in the order x, y, s, z_x, tau and then the expansion unknowns. Each of those rows
 * holds its own diagonal and then its J' entries, which sit in the equation columns dim + r. The
 * last dim rows hold only their diagonal. A slot is an entry's position in col_indices, and the P
 * and A lists also keep the source entry index. The builder places the direct-x cones and
 * slack-row owners before the row walk reads them, then reorders the cone lists into processing
 * order; diffKktSizes fixes the offsets that all of these steps share.
 */
#include "diff/system/diff_kkt_pattern.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "diff/direct_x_tables.h"

namespace zerbal {

namespace {

using Index = std::int64_t;
using List = std::vector<Index>;

// Large second-order cones get a rank-two derivative (two expansion
// unknowns); smaller ones a dense block.
constexpr Index kLargeSoc = 5;

// Linear is the default family. Rows that no cone claims in placeSlackRows keep it, including
// every zero and nonnegative row.
enum class SlackFamily { Linear, SmallSoc, LargeSoc, Psd, Exp, Pow, Genpow };

// The cone owning a slack row: its family, first row, row count and first
// expansion unknown.
struct SlackOwner {
  // The default owner is a one-row Linear cone, which is what the rows before the conic families
  // keep.
  SlackFamily family = SlackFamily::Linear;
  Index first = 0;
  Index size = 1;
  Index expansion = 0;
};

// Where a direct-x cone's entries and expansion unknowns lie.
struct XConePlace {
  XConeKind kind;
  Index first;      // first z_x position p0
  Index size;       // number of indices
  Index expansion;  // first expansion unknown (GenPower, large SOC)
  Index entry;      // entries of its expansion family before it
  bool rankTwo;     // a large SOC cone
};

// Uses the same kLargeSoc test as placeSlackRows, expansionRows and diffKktSizes, so the number of
// large-SOC expansion pairs agrees across all of them.
Index countLargeSoc(const std::vector<Index>& dims) {
  return std::count_if(dims.begin(), dims.end(), [](Index d) { return d >= kLargeSoc; });
}

// Prefix sums of the user-order cone sizes, dim1 + dim2. For example, sizes {3, 4} give {0, 3, 7},
// and entry i is the row offset of input cone i within the generalized power rows.
std::vector<Index> genpowUserOffsets(const Cones& cones) {
  std::vector<Index> offsets{0};
  for (std::size_t i = 0; i < cones.gen_power_dim1s_user.size(); ++i) {
    offsets.push_back(offsets.back() + cones.gen_power_dim1s_user[i] +
                      cones.gen_power_dim2s_user[i]);
  }
  return offsets;
}

// Regroups per-cone blocks of `from` (blockSize(c) entries of input cone c)
// into the processing order `order`, keeping only the cones `keep` accepts.
template <class Size, class Keep>
List regroup(const List& from, const std::vector<Index>& order, Size blockSize, Keep keep) {
  // starts is indexed by input cone, and cones that keep rejects take no room. For example, with
  // all cones kept, sizes 4 and 9 give starts {0, 4, 13}, and order {1, 0} yields from[4..13)
  // followed by from[0..4).
  std::vector<Index> starts{0};
  for (std::size_t c = 0; c < order.size(); ++c) {
    starts.push_back(starts.back() + (keep(static_cast<Index>(c)) ? blockSize(c) : 0));
  }
  List out;
  out.reserve(from.size());
  for (const Index c : order) {
    if (!keep(c)) continue;
    out.insert(out.end(), from.begin() + starts[c], from.begin() + starts[c + 1]);
  }
  return out;
}

class PatternBuilder {
 public:
  PatternBuilder(Index n, Index m, const HostCsrPattern& P, const HostCsrPattern& A,
                 const Cones& cones)
      : n_(n), m_(m), P_(P), A_(A), cones_(cones) {
    pattern_.sizes = diffKktSizes(n, m, cones);
  }

  // Both placement steps must run first: the row walk reads xMember_, rowOwner_ and the expansion
  // offsets they set. Rows are then walked in unknown order, so the k-th row's diagonal lands in
  // column k.
  DiffKktPattern build() {
    placeXCones();
    placeSlackRows();
    columnLists(P_, n_, Pcols_);
    columnLists(A_, m_, Acols_);
    auto& L = pattern_.lists;
    const DiffKktSizes& s = pattern_.sizes;
    L.x_tau_slots.resize(n_);
    L.tau_tau_slot.resize(1);
    pattern_.row_offsets.push_back(0);
    for (Index k = 0; k < n_; ++k) xRow(k);
    for (Index i = 0; i < m_; ++i) yRow(i);
    for (Index i = 0; i < m_; ++i) sRow(i);
    for (Index c = 0; c < static_cast<Index>(xcones_.size()); ++c) zxRows(c);
    tauRow();
    expansionRows();
    for (Index r = 0; r < s.dim; ++r) {
      L.eq_diag_slots.push_back(add(s.dim + r));
      endRow();
    }
    // nnz is fixed here. toProcessingOrder only permutes the contents of the slot lists; it never
    // touches col_indices or row_offsets.
    pattern_.sizes.nnz = static_cast<Index>(pattern_.col_indices.size());
    toProcessingOrder();
    return std::move(pattern_);
  }

 private:
  // The z_x unknowns follow x (n), y (m) and s (m). tau follows all nx of them.
  Index xRowStart() const { return n_ + 2 * m_; }
  Index tauIndex() const { return xRowStart() + pattern_.sizes.nx; }
  // Equation r sits in column dim + r, so every J' entry in an unknown row lies strictly above the
  // diagonal.
  Index eq(Index r) const { return pattern_.sizes.dim + r; }

  // Returns the new entry's slot, meaning its position in col_indices, which is what every slot
  // list stores.
  Index add(Index column) {
    pattern_.col_indices.push_back(column);
    return static_cast<Index>(pattern_.col_indices.size()) - 1;
  }
  void endRow() { pattern_.row_offsets.push_back(static_cast<Index>(pattern_.col_indices.size())); }

  // The diagonal of unknown row k, which is the k-th unknown row walked.
  void diag(Index k) { pattern_.lists.diag_slots.push_back(add(k)); }

  // Transposes a CSR pattern into per-column lists of (row, entry), keeping only columns in [0,
  // n). Rows are scanned in ascending order, so each list comes out in row order.
  void columnLists(const HostCsrPattern& M, Index rows,
                   std::vector<std::vector<std::pair<Index, Index>>>& out) {
    out.assign(static_cast<std::size_t>(n_), {});
    for (Index r = 0; r < rows; ++r) {
      for (Index e = M.rowOffsets[r]; e < M.rowOffsets[r + 1]; ++e) {
        const Index c = M.colIndices[e];
        if (c >= 0 && c < n_) out[c].emplace_back(r, e);
      }
    }
  }

  // z_x positions run consecutively through the cones in dir_cones order; for example, cones of 3
  // and 2 indices start at 0 and 3. A GenPower cone takes 3 expansion unknowns from xgenpowStart
  // and a rank-two SOC takes 2 from xbigsocStart. entry counts the entries of the same family that
  // came before.
  void placeXCones() {
    const DiffKktSizes& s = pattern_.sizes;
    const Index xgenpowStart = s.expansion_start + 2 * s.num_bigsoc + 3 * s.num_genpow;
    const Index xbigsocStart = xgenpowStart + 3 * s.num_xgenpow;
    Index p = 0, genpowEntries = 0, genpowCount = 0, socEntries = 0, socCount = 0;
    xMember_.assign(static_cast<std::size_t>(n_), {});
    for (const SupportedXConeT& cone : cones_.dir_cones) {
      XConePlace place{cone.kind, p, cone.numel(), 0, 0, isRankTwoSoc(cone)};
      if (cone.kind == XConeKind::GenPower) {
        place.expansion = xgenpowStart + 3 * genpowCount++;
        place.entry = genpowEntries;
        genpowEntries += place.size;
      } else if (isRankTwoSoc(cone)) {
        place.expansion = xbigsocStart + 2 * socCount++;
        place.entry = socEntries;
        socEntries += place.size;
      }
      // For each x index, records (cone, position) only at the index's first position within each
      // cone, and skips indices outside [0, n). As a result, an x row gets a cone's columns at
      // most once.
      const Index c = static_cast<Index>(xcones_.size());
      for (Index pos = 0; pos < place.size; ++pos) {
        const Index k = cone.indices[pos];
        if (k < 0 || k >= n_) continue;
        auto& members = xMember_[k];
        const bool seen = std::any_of(members.begin(), members.end(),
                                      [c](const auto& mp) { return mp.first == c; });
        if (!seen) members.emplace_back(c, pos);
      }
      xcones_.push_back(place);
      p += place.size;
    }
    auto& L = pattern_.lists;
    // These lists are sized to each family's total entry count and filled at entry + pos by
    // xConeColumns. The x rows are walked in x order, not cone order, so pushing entries would put
    // them in the wrong order.
    for (List* list : {&L.xgenpow_x_slots, &L.xgenpow_xcol0_slots, &L.xgenpow_xcol1_slots,
                       &L.xgenpow_xcol2_slots}) {
      list->assign(static_cast<std::size_t>(genpowEntries), 0);
    }
    for (List* list : {&L.xbigsoc_x_slots, &L.xbigsoc_xcol0_slots, &L.xbigsoc_xcol1_slots}) {
      list->assign(static_cast<std::size_t>(socEntries), 0);
    }
  }

  void placeSlackRows() {
    const DiffKktSizes& s = pattern_.sizes;
    rowOwner_.assign(static_cast<std::size_t>(m_), SlackOwner{});
    // The zero and nonnegative rows come first and keep the default Linear owner.
    Index row = cones_.num_zero_cones + cones_.num_nonneg_cones;
    // Gives size consecutive rows the same owner, starting at row, and then advances row past
    // them.
    auto own = [&](SlackFamily family, Index size, Index expansion) {
      for (Index i = 0; i < size; ++i) rowOwner_[row + i] = {family, row, size, expansion};
      row += size;
    };
    Index large = 0;
    for (const Index d : cones_.soc_cone_dims_user) {
      if (d >= kLargeSoc) {
        own(SlackFamily::LargeSoc, d, s.expansion_start + 2 * large++);
      } else {
        own(SlackFamily::SmallSoc, d, 0);
      }
    }
    for (const Index k : cones_.psd_cone_dims_user) own(SlackFamily::Psd, k * (k + 1) / 2, 0);
    for (Index c = 0; c < cones_.num_exp_cones; ++c) own(SlackFamily::Exp, 3, 0);
    for (Index c = 0; c < cones_.num_power_cones; ++c) own(SlackFamily::Pow, 3, 0);
    // The user-order cones lie consecutively after row. Processing-order cone g starts at its user
    // offset, and its three expansion unknowns follow the large-SOC pairs at 3g. row is not
    // advanced here because no family follows.
    const std::vector<Index> userOffsets = genpowUserOffsets(cones_);
    for (std::size_t g = 0; g < cones_.gen_power_order.size(); ++g) {
      const Index first = row + userOffsets[cones_.gen_power_order[g]];
      const Index size = cones_.gen_power_dim1s[g] + cones_.gen_power_dim2s[g];
      genpowFirst_.push_back(first);
      for (Index i = 0; i < size; ++i) {
        rowOwner_[first + i] = {SlackFamily::Genpow, first, size,
                                s.expansion_start + 2 * s.num_bigsoc + 3 * Index(g)};
      }
    }
  }

  // Unknown x_k appears in three places: in the x equations through P, in the y equations through
  // A(:, k), in the z_x equations of the cones that hold it, and in the tau equation.
  void xRow(Index k) {
    auto& L = pattern_.lists;
    diag(k);
    std::vector<std::pair<Index, Index>> neighbours;
    // Takes P's row k only at j >= k and takes the entries left of the diagonal from column k's
    // rows i < k. Each pair is therefore listed once, whether P stores its upper triangle or both
    // halves. Sorting by j orders the columns, and P_src keeps each entry's source index.
    for (Index e = P_.rowOffsets[k]; e < P_.rowOffsets[k + 1]; ++e) {
      const Index j = P_.colIndices[e];
      if (j >= k && j < n_) neighbours.emplace_back(j, e);
    }
    for (const auto& [i, e] : Pcols_[k]) {
      if (i < k) neighbours.emplace_back(i, e);
    }
    std::sort(neighbours.begin(), neighbours.end());
    for (const auto& [j, e] : neighbours) {
      L.P_slots.push_back(add(eq(j)));
      L.P_src.push_back(e);
    }
    // One slot per A entry in column k, placed in y equation n + i and listed in row order.
    for (const auto& [i, e] : Acols_[k]) {
      L.A_slots.push_back(add(eq(n_ + i)));
      L.A_src.push_back(e);
    }
    for (const auto& [c, pos] : xMember_[k]) xConeColumns(c, pos);
    // This list is indexed by k and was pre-sized in build, so it is assigned rather than pushed.
    L.x_tau_slots[k] = add(eq(tauIndex()));
    endRow();
  }

  // A GenPower or rank-two cone adds its z_x equation p and its 3 or 2 expansion equations, at
  // entry index x.entry + pos. A dense cone instead adds one slot per z_x equation of the cone,
  // recording the cone and the (row pos, column f) pair in its H block.
  void xConeColumns(Index c, Index pos) {
    auto& L = pattern_.lists;
    const XConePlace& x = xcones_[c];
    const Index p = x.first + pos, e = x.entry + pos;
    if (x.kind == XConeKind::GenPower) {
      L.xgenpow_x_slots[e] = add(eq(xRowStart() + p));
      L.xgenpow_xcol0_slots[e] = add(eq(x.expansion));
      L.xgenpow_xcol1_slots[e] = add(eq(x.expansion + 1));
      L.xgenpow_xcol2_slots[e] = add(eq(x.expansion + 2));
    } else if (x.rankTwo) {
      L.xbigsoc_x_slots[e] = add(eq(xRowStart() + p));
      L.xbigsoc_xcol0_slots[e] = add(eq(x.expansion));
      L.xbigsoc_xcol1_slots[e] = add(eq(x.expansion + 1));
    } else {
      for (Index f = 0; f < x.size; ++f) {
        L.x_block_slots.push_back(add(eq(xRowStart() + x.first + f)));
        L.x_block_cone.push_back(c);
        L.x_block_row.push_back(pos);
        L.x_block_col.push_back(f);
      }
    }
  }

  // y_i appears in the x equations of A's row i (the A' block), in its own y equation, in s
  // equation n + m + i and in the tau equation.
  void yRow(Index i) {
    auto& L = pattern_.lists;
    diag(n_ + i);
    for (Index e = A_.rowOffsets[i]; e < A_.rowOffsets[i + 1]; ++e) {
      L.At_slots.push_back(add(eq(A_.colIndices[e])));
      L.At_src.push_back(e);
    }
    L.yy_slots.push_back(add(eq(n_ + i)));
    L.ys_slots.push_back(add(eq(n_ + m_ + i)));
    L.y_tau_slots.push_back(add(eq(tauIndex())));
    endRow();
  }

  // s_i always appears in y equation n + i. Its own family then decides the rest: one slot for a
  // linear row, a dense row over its cone's equations, or its own equation plus 2 or 3 expansion
  // equations.
  void sRow(Index i) {
    auto& L = pattern_.lists;
    diag(n_ + m_ + i);
    L.sy_slots.push_back(add(eq(n_ + i)));
    const SlackOwner& o = rowOwner_[i];
    const Index own = eq(n_ + m_ + i);
    // Covers every row of the owning cone, so a dense cone of d rows adds d * d slots, all in
    // input cone order.
    auto block = [&](List& slots) {
      for (Index c = 0; c < o.size; ++c) slots.push_back(add(eq(n_ + m_ + o.first + c)));
    };
    switch (o.family) {
      case SlackFamily::Linear:
        L.lin_slots.push_back(add(own));
        break;
      case SlackFamily::SmallSoc:
        block(L.soc_block_slots);
        break;
      case SlackFamily::Psd:
        block(L.psd_block_slots);
        break;
      case SlackFamily::Exp:
        block(L.exp_block_slots);
        break;
      case SlackFamily::Pow:
        block(L.pow_block_slots);
        break;
      case SlackFamily::LargeSoc:
        L.bigsoc_diag_slots.push_back(add(own));
        L.bigsoc_col0_slots.push_back(add(eq(o.expansion)));
        L.bigsoc_col1_slots.push_back(add(eq(o.expansion + 1)));
        break;
      case SlackFamily::Genpow:
        L.genpow_diag_slots.push_back(add(own));
        L.genpow_col0_slots.push_back(add(eq(o.expansion)));
        L.genpow_col1_slots.push_back(add(eq(o.expansion + 1)));
        L.genpow_col2_slots.push_back(add(eq(o.expansion + 2)));
        break;
    }
    endRow();
  }

  // Each z_x row enters the x equation of its index, then either its own equation plus the
  // expansion equations, or a dense row over its cone's z_x equations.
  void zxRows(Index c) {
    auto& L = pattern_.lists;
    const XConePlace& x = xcones_[c];
    const std::vector<Index>& indices = cones_.dir_cones[c].indices;
    for (Index pos = 0; pos < x.size; ++pos) {
      const Index p = x.first + pos;
      diag(xRowStart() + p);
      L.zx_x_slots.push_back(add(eq(indices[pos])));
      L.zx_x_cone.push_back(c);
      L.zx_x_pos.push_back(pos);
      if (x.kind == XConeKind::GenPower) {
        L.xgenpow_diag_slots.push_back(add(eq(xRowStart() + p)));
        L.xgenpow_col0_slots.push_back(add(eq(x.expansion)));
        L.xgenpow_col1_slots.push_back(add(eq(x.expansion + 1)));
        L.xgenpow_col2_slots.push_back(add(eq(x.expansion + 2)));
      } else if (x.rankTwo) {
        L.xbigsoc_diag_slots.push_back(add(eq(xRowStart() + p)));
        L.xbigsoc_col0_slots.push_back(add(eq(x.expansion)));
        L.xbigsoc_col1_slots.push_back(add(eq(x.expansion + 1)));
      } else {
        for (Index l = 0; l < x.size; ++l) {
          L.zx_block_slots.push_back(add(eq(xRowStart() + x.first + l)));
          L.zx_block_cone.push_back(c);
          L.zx_block_row.push_back(pos);
          L.zx_block_col.push_back(l);
        }
      }
      endRow();
    }
  }

  // tau's row is dense: its diagonal, all n x equations, all m y equations and the tau equation,
  // which makes n + m + 2 entries.
  void tauRow() {
    auto& L = pattern_.lists;
    diag(tauIndex());
    for (Index l = 0; l < n_; ++l) L.tau_x_slots.push_back(add(eq(l)));
    for (Index l = 0; l < m_; ++l) L.tau_y_slots.push_back(add(eq(n_ + l)));
    L.tau_tau_slot[0] = add(eq(tauIndex()));
    endRow();
  }

  // One expansion row: diagonal, the cone's rows from `firstEquation`, its
  // own equation.
  void expansionRow(Index index, Index firstEquation, Index size, List& rowSlots, List& selfSlots) {
    diag(index);
    for (Index l = 0; l < size; ++l) rowSlots.push_back(add(eq(firstEquation + l)));
    selfSlots.push_back(add(eq(index)));
    endRow();
  }

  // The walk order is large SOC pairs, generalized power triples, direct-x GenPower triples and
  // then rank-two direct-x pairs. This matches the expansion offsets given out in placeSlackRows
  // and placeXCones.
  void expansionRows() {
    auto& L = pattern_.lists;
    Index index = pattern_.sizes.expansion_start;
    Index row = cones_.num_zero_cones + cones_.num_nonneg_cones;
    for (const Index d : cones_.soc_cone_dims_user) {
      if (d >= kLargeSoc) {
        expansionRow(index++, n_ + m_ + row, d, L.bigsoc_row0_slots, L.bigsoc_self_slots);
        expansionRow(index++, n_ + m_ + row, d, L.bigsoc_row1_slots, L.bigsoc_self_slots);
      }
      // row advances past small cones too, so each large cone's expansion rows point at its own
      // slack equations.
      row += d;
    }
    for (std::size_t g = 0; g < cones_.gen_power_order.size(); ++g) {
      const Index first = genpowFirst_[g];
      const Index d = cones_.gen_power_dim1s[g] + cones_.gen_power_dim2s[g];
      for (List* rows : {&L.genpow_row0_slots, &L.genpow_row1_slots, &L.genpow_row2_slots}) {
        expansionRow(index++, n_ + m_ + first, d, *rows, L.genpow_self_slots);
      }
      // One owner entry per slack row of cone g, already in processing order.
      for (Index l = 0; l < d; ++l) L.genpow_owner.push_back(static_cast<Index>(g));
    }
    Index ordinal = 0;
    for (const XConePlace& x : xcones_) {
      if (x.kind != XConeKind::GenPower) continue;
      for (List* rows : {&L.xgenpow_row0_slots, &L.xgenpow_row1_slots, &L.xgenpow_row2_slots}) {
        expansionRow(index++, xRowStart() + x.first, x.size, *rows, L.xgenpow_self_slots);
      }
      for (Index l = 0; l < x.size; ++l) L.xgenpow_owner.push_back(ordinal);
      ++ordinal;
    }
    ordinal = 0;
    for (Index c = 0; c < static_cast<Index>(xcones_.size()); ++c) {
      const XConePlace& x = xcones_[c];
      if (!x.rankTwo) continue;
      expansionRow(index++, xRowStart() + x.first, x.size, L.xbigsoc_row0_slots,
                   L.xbigsoc_self_slots);
      expansionRow(index++, xRowStart() + x.first, x.size, L.xbigsoc_row1_slots,
                   L.xbigsoc_self_slots);
      for (Index l = 0; l < x.size; ++l) L.xbigsoc_owner.push_back(ordinal);
      L.xbigsoc_start.push_back(x.entry);
      L.xbigsoc_cone.push_back(c);
      L.xbigsoc_size.push_back(x.size);
      ++ordinal;
    }
    // Closes the starts into offsets with the family total. For example, starts {0, 5} with
    // xbigsoc_len 11 become {0, 5, 11}.
    if (!L.xbigsoc_start.empty()) L.xbigsoc_start.push_back(pattern_.sizes.xbigsoc_len);
  }

  // The second-order and PSD blocks were met in input order and the
  // generalized power rows in row order; the derivative arrays they are
  // filled from run in the cone record's processing order.
  void toProcessingOrder() {
    auto& L = pattern_.lists;
    const std::vector<Index>& socDims = cones_.soc_cone_dims_user;
    auto small = [&](Index c) { return socDims[c] < kLargeSoc; };
    auto large = [&](Index c) { return socDims[c] >= kLargeSoc; };
    auto squared = [&](std::size_t c) { return socDims[c] * socDims[c]; };
    auto dimension = [&](std::size_t c) { return socDims[c]; };
    auto two = [](std::size_t) { return Index{2}; };
    const std::vector<Index>& socOrder = cones_.soc_order;
    // Keeps only the small cones' d * d blocks. The large cones' per-row lists, each holding d
    // entries per cone, and their 2 self slots are regrouped next.
    L.soc_block_slots = regroup(L.soc_block_slots, socOrder, squared, small);
    for (List* list : {&L.bigsoc_diag_slots, &L.bigsoc_col0_slots, &L.bigsoc_col1_slots,
                       &L.bigsoc_row0_slots, &L.bigsoc_row1_slots}) {
      *list = regroup(*list, socOrder, dimension, large);
    }
    L.bigsoc_self_slots = regroup(L.bigsoc_self_slots, socOrder, two, large);
    Index packed = 0, ordinal = 0;
    for (const Index c : socOrder) {
      const Index d = socDims[c];
      if (d >= kLargeSoc) {
        for (Index l = 0; l < d; ++l) L.bigsoc_owner.push_back(ordinal);
        ++ordinal;
        continue;
      }
      for (Index a = 0; a < d; ++a) {
        for (Index b = 0; b < d; ++b) {
          const Index mn = std::min(a, b), mx = std::max(a, b);
          // Maps block entry (a, b) to the row-major packed upper triangle of the cone. For
          // example, with d = 3, (0, 2) maps to 2, (1, 2) to 4 and (2, 2) to 5. packed advances
          // only for small cones.
          L.soc_block_src.push_back(packed + mn * (2 * d - mn + 1) / 2 + (mx - mn));
        }
      }
      packed += d * (d + 1) / 2;
    }
    const std::vector<Index>& psdDims = cones_.psd_cone_dims_user;
    auto svecSquared = [&](std::size_t c) {
      const Index t = psdDims[c] * (psdDims[c] + 1) / 2;
      return t * t;
    };
    auto all = [](Index) { return true; };
    L.psd_block_slots = regroup(L.psd_block_slots, cones_.psd_order, svecSquared, all);
    packed = 0;
    for (const Index c : cones_.psd_order) {
      const Index t = psdDims[c] * (psdDims[c] + 1) / 2;
      for (Index a = 0; a < t; ++a) {
        for (Index b = 0; b < t; ++b) {
          const Index mn = std::min(a, b), mx = std::max(a, b);
          // Maps (a, b) of the t x t block to the row-major packed lower triangle, at row mx and
          // column mn. For example, (2, 1) maps to 3 + 1 = 4.
          L.psd_block_src.push_back(packed + mx * (mx + 1) / 2 + mn);
        }
      }
      packed += t * (t + 1) / 2;
    }
    // Generalized power rows were met in row order, that is cone by cone in
    // input order.
    std::vector<Index> userSizes;
    for (std::size_t i = 0; i < cones_.gen_power_dim1s_user.size(); ++i) {
      userSizes.push_back(cones_.gen_power_dim1s_user[i] + cones_.gen_power_dim2s_user[i]);
    }
    auto genpowSize = [&](std::size_t c) { return userSizes[c]; };
    // Only the per-row lists that sRow built in input order need regrouping. The expansion row
    // lists and genpow_owner were already built in processing order.
    for (List* list :
         {&L.genpow_diag_slots, &L.genpow_col0_slots, &L.genpow_col1_slots, &L.genpow_col2_slots}) {
      *list = regroup(*list, cones_.gen_power_order, genpowSize, all);
    }
    directXTables();
  }

  void directXTables() {
    auto& L = pattern_.lists;
    const DirectXTables t = buildDirectXTables(cones_.dir_cones);
    L.xcone_kind = t.kinds;
    L.xcone_size = t.sizes;
    L.xcone_start = t.starts;
    L.xcone_indices = t.indices;
    L.xcone_h_offset = t.hOffsets;
    for (const SupportedXConeT& cone : cones_.dir_cones) {
      // One entry per direct-x cone, which is 0 except for PSD cones.
      L.xcone_psd_k.push_back(cone.kind == XConeKind::PSD ? cone.psd_k : 0);
    }
    // With no direct-x cones, xcone_start stays empty whatever the tables returned.
    if (cones_.dir_cones.empty()) L.xcone_start.clear();
    DiffKktSizes& s = pattern_.sizes;
    s.xnonneg_h_len = t.nonnegTotal;
    s.xsoc_h_len = t.socTotal;
    s.xpsd_h_len = t.psdTotal;
    s.xexp_h_len = t.expTotal;
    s.xpow_h_len = t.powerTotal;
  }

  Index n_, m_;
  const HostCsrPattern& P_;
  const HostCsrPattern& A_;
  const Cones& cones_;
  DiffKktPattern pattern_;
  // For each x column, the (row, entry) pairs of P and A that fall in that column.
  std::vector<std::vector<std::pair<Index, Index>>> Pcols_, Acols_;
  std::vector<XConePlace> xcones_;
  // For each x index, the (cone, position) pairs of the direct-x cones that contain it.
  std::vector<std::vector<std::pair<Index, Index>>> xMember_;
  // The owning cone of every slack row, indexed by row.
  std::vector<SlackOwner> rowOwner_;
  std::vector<Index> genpowFirst_;  // first slack row of each processing-order cone
};

}  // namespace

// Fixes every dimension, list length and offset that the builder and the value kernels address.
// Small SOC and PSD cones count packed and full block lengths, while large SOC and GenPower cones
// count one entry per row.
DiffKktSizes diffKktSizes(std::int64_t n, std::int64_t m, const Cones& cones) {
  DiffKktSizes s;
  s.n = n;
  s.m = m;
  s.num_xcones = static_cast<Index>(cones.dir_cones.size());
  for (const SupportedXConeT& cone : cones.dir_cones) {
    s.nx += cone.numel();
    if (cone.kind == XConeKind::GenPower) {
      ++s.num_xgenpow;
      s.xgenpow_len += cone.numel();
    } else if (isRankTwoSoc(cone)) {
      ++s.num_xbigsoc;
      s.xbigsoc_len += cone.numel();
    }
  }
  s.num_soc = cones.num_so_cones;
  for (const Index d : cones.soc_cone_dims_user) {
    if (d >= kLargeSoc) {
      s.bigsoc_len += d;
    } else {
      s.soc_packed_len += d * (d + 1) / 2;
      s.soc_block_len += d * d;
    }
  }
  s.num_bigsoc = countLargeSoc(cones.soc_cone_dims_user);
  s.num_psd = cones.num_psd_cones;
  for (const Index k : cones.psd_cone_dims_user) {
    const Index t = k * (k + 1) / 2;
    s.psd_packed_len += t * (t + 1) / 2;
    s.psd_block_len += t * t;
  }
  s.num_genpow = cones.num_gen_power_cones;
  for (std::size_t g = 0; g < cones.gen_power_dim1s.size(); ++g) {
    s.genpow_len += cones.gen_power_dim1s[g] + cones.gen_power_dim2s[g];
  }
  // The expansion unknowns start right after x, y, s, z_x and tau.
  s.expansion_start = n + 2 * m + s.nx + 1;
  s.dim = s.expansion_start + 2 * s.num_bigsoc + 3 * s.num_genpow + 3 * s.num_xgenpow +
          2 * s.num_xbigsoc;
  // dim is capped so that order = 2 * dim still fits in a 32-bit int; anything larger throws.
  if (s.dim > std::numeric_limits<std::int32_t>::max() / 2) {
    throw std::overflow_error("DiffKKT: system order exceeds 2^31 - 1");
  }
  s.order = 2 * s.dim;
  return s;
}

// Builds the pattern in a single pass. P and A must have n + 1 and m + 1 row offsets, and the cone
// record must match m and n.
DiffKktPattern buildDiffKktPattern(std::int64_t n, std::int64_t m, const HostCsrPattern& P,
                                   const HostCsrPattern& A, const Cones& cones) {
  return PatternBuilder(n, m, P, A, cones).build();
}

}  // namespace zerbal
