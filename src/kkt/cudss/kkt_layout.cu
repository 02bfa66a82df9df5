#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/cone_tables.h"
#include "kkt/cudss/kkt_layout.h"

namespace zerbal {
namespace {

constexpr std::int64_t kMaxCsrSize = std::numeric_limits<std::int32_t>::max();
// Row signs of the expansion rows of one large cone, slack and direct-x.
constexpr std::int8_t kSocSigns[2] = {-1, 1};
constexpr std::int8_t kGenpowSigns[9] = {-1, -1, 1, 1, 1, 1, 1, 1, 1};

bool isLargeDirect(const SupportedXConeT& cone, XConeKind kind) {
  return cone.kind == kind && cone.numel() >= kLargeConeSize;
}

// Whether the cone's H_x enters K as a dense block over its indices rather
// than on the diagonal (with expansion columns for large cones).
bool isDenseDirect(const SupportedXConeT& cone) {
  if (cone.kind == XConeKind::Nonneg) return false;
  if (cone.kind == XConeKind::SOC || cone.kind == XConeKind::GenPower) {
    return cone.numel() < kLargeConeSize;
  }
  return true;
}

std::int64_t genpowDim1(const SupportedXConeT& cone) {
  return static_cast<std::int64_t>(cone.gen_power_alphas.size());
}

// Where an x row sends its direct-x expansion entries.
struct ExpansionClaim {
  enum class Kind { None, Soc, Genpow } kind = Kind::None;
  std::int64_t firstColumn = 0;
  bool secondPart = false;  // generalized power: index past dim1
  std::int64_t entry = 0;   // position in the per-entry maps
  std::int64_t part = 0;    // generalized power: position in the q or r map
};

[[noreturn]] void throwIndexOutOfRange(const char* kind, std::int64_t index, std::int64_t n) {
  throw std::runtime_error(std::string("KKTData: direct-x ") + kind + "index " +
                           std::to_string(index) + " out of range [0, " + std::to_string(n) + ")");
}

void checkIndicesAscending(std::vector<std::int64_t> indices, const char* kind, std::int64_t n) {
  std::sort(indices.begin(), indices.end());
  for (const std::int64_t i : indices) {
    if (i < 0 || i >= n) throwIndexOutOfRange(kind, i, n);
  }
}

class LayoutBuilder {
 public:
  LayoutBuilder(std::int64_t n, std::int64_t m, const Cones& cones) : cones_(cones) {
    out_.n = n;
    out_.m = m;
  }

  KKTLayout build(const std::int64_t* pRowOffsets, const std::int64_t* pColIndices,
                  std::int64_t nnzP, const std::int64_t* aRowOffsets,
                  const std::int64_t* aColIndices, std::int64_t nnzA) {
    transposeA(aRowOffsets, aColIndices, nnzA);
    collectDirectBlocks();
    claimLargeDirectCones();
    out_.colIndices.reserve(static_cast<std::size_t>(out_.m + nnzP + nnzA + out_.n + out_.p));
    out_.rowOffsets.reserve(static_cast<std::size_t>(out_.order() + 1));
    out_.rowOffsets.push_back(0);
    layOutXRows(pRowOffsets, pColIndices, nnzP, nnzA);
    checkSize(out_.nnz + slackEntryCount());
    layOutSlackRows();
    if (static_cast<std::int64_t>(out_.rowOffsets.size()) - 1 != out_.n + out_.m) {
      throw std::runtime_error("KKTData: H block rows mismatch (constraint rows)");
    }
    layOutExpansionRows();
    if (nextColumn_ != out_.order()) {
      throw std::runtime_error("KKTData: expansion column count mismatch");
    }
    buildDirectSlots();
    buildDiagonalLists();
    return std::move(out_);
  }

  // Expansion columns of the system; counts the large direct-x cones.
  static std::int64_t expansionCount(const Cones& cones, std::int64_t& largeXsoc,
                                     std::int64_t& largeXgenpow) {
    largeXsoc = largeXgenpow = 0;
    for (const SupportedXConeT& cone : cones.dir_cones) {
      largeXsoc += isLargeDirect(cone, XConeKind::SOC) ? 1 : 0;
      largeXgenpow += isLargeDirect(cone, XConeKind::GenPower) ? 1 : 0;
    }
    return 2 * cones.num_large_soc + 9 * cones.num_large_genpow + 2 * largeXsoc + 9 * largeXgenpow;
  }

  void setExpansion(std::int64_t p, std::int64_t largeXsoc, std::int64_t largeXgenpow) {
    out_.p = p;
    largeXsoc_ = largeXsoc;
    largeXgenpow_ = largeXgenpow;
  }

  static void checkSize(std::int64_t size) {
    if (size > kMaxCsrSize) throw std::invalid_argument("CSR: invalid dimensions");
  }

 private:
  // ---- x rows ------------------------------------------------------------------------

  void transposeA(const std::int64_t* rowOffsets, const std::int64_t* colIndices,
                  std::int64_t nnzA) {
    out_.aToK.assign(static_cast<std::size_t>(nnzA), -1);
    aColStart_.assign(static_cast<std::size_t>(out_.n + 1), 0);
    for (std::int64_t i = 0; i < out_.m; ++i) {
      for (std::int64_t k = rowOffsets[i]; k < rowOffsets[i + 1]; ++k) {
        const std::int64_t c = colIndices[k];
        if (c >= 0 && c < out_.n) ++aColStart_[c + 1];
      }
    }
    std::partial_sum(aColStart_.begin(), aColStart_.end(), aColStart_.begin());
    std::vector<std::int64_t> fill(aColStart_.begin(), aColStart_.end() - 1);
    aColRow_.resize(static_cast<std::size_t>(aColStart_.back()));
    aColEntry_.resize(aColRow_.size());
    for (std::int64_t i = 0; i < out_.m; ++i) {
      for (std::int64_t k = rowOffsets[i]; k < rowOffsets[i + 1]; ++k) {
        const std::int64_t c = colIndices[k];
        if (c < 0 || c >= out_.n) continue;
        aColRow_[fill[c]] = i;
        aColEntry_[fill[c]++] = k;
      }
    }
  }

  void addDenseBlock(const std::vector<std::int64_t>& indices) {
    for (const std::int64_t a : indices) {
      for (const std::int64_t b : indices) {
        if (a <= b) blockColumns_[a].push_back(b);
      }
    }
  }

  void collectDirectBlocks() {
    const std::int64_t n = out_.n;
    blockColumns_.assign(static_cast<std::size_t>(n), {});
    for (const SupportedXConeT& cone : cones_.dir_cones) {
      switch (cone.kind) {
        case XConeKind::Nonneg:
          for (const std::int64_t i : cone.indices) {
            if (i < 0 || i >= n) throwIndexOutOfRange("cone ", i, n);
            blockColumns_[i].push_back(i);
          }
          continue;
        case XConeKind::SOC:
          checkIndicesAscending(cone.indices, "SOC cone ", n);
          break;
        case XConeKind::PSD:
          checkIndicesAscending(cone.indices, "PSD cone ", n);
          break;
        case XConeKind::Exp:
        case XConeKind::Power:
          if (cone.numel() != 3) {
            throw std::runtime_error(
                "KKTData: ExponentialXCone / PowerXCone must have exactly 3 indices");
          }
          checkIndicesAscending(cone.indices, "Exp/Power cone ", n);
          break;
        case XConeKind::GenPower:
          checkIndicesAscending(cone.indices, "GenPow cone ", n);
          break;
        default:
          throw std::runtime_error("KKTData: unknown XConeKind in cones.dir_cones");
      }
      if (isDenseDirect(cone)) {
        addDenseBlock(cone.indices);
      } else {
        for (const std::int64_t i : cone.indices) blockColumns_[i].push_back(i);
      }
    }
    for (std::vector<std::int64_t>& columns : blockColumns_) {
      std::sort(columns.begin(), columns.end());
      columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    }
  }

  void claim(std::int64_t index, const ExpansionClaim& claim) {
    ExpansionClaim& slot = claims_[index];
    if (slot.kind != ExpansionClaim::Kind::None) {
      throw std::runtime_error("KKTData: direct-x cone indices overlap at row " +
                               std::to_string(index) +
                               "; indices across dir_cones must be disjoint.");
    }
    slot = claim;
  }

  std::int64_t firstDirectExpansionColumn() const {
    return out_.n + out_.m + 2 * cones_.num_large_soc + 9 * cones_.num_large_genpow;
  }

  void claimLargeDirectCones() {
    claims_.assign(static_cast<std::size_t>(out_.n), {});
    std::int64_t column = firstDirectExpansionColumn();
    std::int64_t entries = 0;
    for (const SupportedXConeT& cone : cones_.dir_cones) {
      if (!isLargeDirect(cone, XConeKind::SOC)) continue;
      std::vector<std::int64_t> sorted = cone.indices;
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t j = 0; j < sorted.size(); ++j) {
        claim(sorted[j], {ExpansionClaim::Kind::Soc, column, false,
                          entries + static_cast<std::int64_t>(j), 0});
      }
      entries += cone.numel();
      column += 2;
    }
    out_.xsocU.assign(static_cast<std::size_t>(entries), 0);
    out_.xsocV.assign(static_cast<std::size_t>(entries), 0);

    entries = 0;
    std::int64_t dim1Total = 0, dim2Total = 0;
    for (const SupportedXConeT& cone : cones_.dir_cones) {
      if (!isLargeDirect(cone, XConeKind::GenPower)) continue;
      const std::int64_t dim1 = genpowDim1(cone);
      for (std::int64_t t = 0; t < cone.numel(); ++t) {
        const bool second = t >= dim1;
        claim(cone.indices[t], {ExpansionClaim::Kind::Genpow, column, second, entries + t,
                                second ? dim2Total + t - dim1 : dim1Total + t});
      }
      entries += cone.numel();
      dim1Total += dim1;
      dim2Total += cone.numel() - dim1;
      column += 9;
    }
    out_.xgenpowQ.assign(static_cast<std::size_t>(dim1Total), 0);
    out_.xgenpowR.assign(static_cast<std::size_t>(dim2Total), 0);
    out_.xgenpowP.assign(static_cast<std::size_t>(entries), 0);
    for (auto& map : out_.xgenpowPd) map.assign(static_cast<std::size_t>(entries), 0);
  }

  std::int64_t append(std::int64_t column) {
    out_.colIndices.push_back(column);
    return out_.nnz++;
  }

  void endRow() { out_.rowOffsets.push_back(out_.nnz); }

  // P's upper part merged with the direct-x block columns, then the diagonal
  // if neither held it.
  void layOutMergedPart(std::int64_t r, const std::int64_t* pRowOffsets,
                        const std::int64_t* pColIndices) {
    const std::vector<std::int64_t>& block = blockColumns_[r];
    std::size_t b = 0;
    bool diagonal = false;
    auto place = [&](std::int64_t column) {
      const std::int64_t position = append(column);
      if (column == r) {
        out_.xDiagSlot[r] = position;
        diagonal = true;
      }
      return position;
    };
    for (std::int64_t k = pRowOffsets[r]; k < pRowOffsets[r + 1]; ++k) {
      const std::int64_t column = pColIndices[k];
      if (column < r) continue;  // P's lower triangle stays at -1
      while (b < block.size() && block[b] < column) place(block[b++]);
      if (b < block.size() && block[b] == column) ++b;
      out_.pToK[k] = place(column);
    }
    while (b < block.size()) place(block[b++]);
    if (!diagonal) out_.xDiagSlot[r] = append(r);
  }

  void layOutDirectExpansion(const ExpansionClaim& claim) {
    const std::int64_t e = claim.firstColumn;
    if (claim.kind == ExpansionClaim::Kind::Soc) {
      out_.xsocV[claim.entry] = append(e);
      out_.xsocU[claim.entry] = append(e + 1);
    } else if (claim.kind == ExpansionClaim::Kind::Genpow) {
      if (claim.secondPart) {
        out_.xgenpowR[claim.part] = append(e + 1);
      } else {
        out_.xgenpowQ[claim.part] = append(e);
      }
      out_.xgenpowP[claim.entry] = append(e + 2);
      for (int k = 0; k < 6; ++k) out_.xgenpowPd[k][claim.entry] = append(e + 3 + k);
    }
  }

  void layOutXRows(const std::int64_t* pRowOffsets, const std::int64_t* pColIndices,
                   std::int64_t nnzP, std::int64_t nnzA) {
    out_.xDiagSlot.assign(static_cast<std::size_t>(out_.n), 0);
    out_.pToK.assign(static_cast<std::size_t>(nnzP), -1);
    out_.aToK.resize(static_cast<std::size_t>(nnzA), -1);
    for (std::int64_t r = 0; r < out_.n; ++r) {
      layOutMergedPart(r, pRowOffsets, pColIndices);
      for (std::int64_t t = aColStart_[r]; t < aColStart_[r + 1]; ++t) {
        out_.aToK[aColEntry_[t]] = append(out_.n + aColRow_[t]);
      }
      layOutDirectExpansion(claims_[r]);
      endRow();
    }
  }

  // ---- slack and expansion rows ---------------------------------------------------------

  // Entries of the slack and expansion rows, from the cone sizes alone.
  std::int64_t slackEntryCount() const {
    std::int64_t count = cones_.num_zero_cones + cones_.num_nonneg_cones + out_.p +
                         cones_.psd_hess_total +
                         6 * (cones_.num_exp_cones + cones_.num_power_cones);
    for (const std::int64_t d : cones_.soc_cone_dims_user) {
      count += d < kLargeConeSize ? d * (d + 1) / 2 : 3 * d;
    }
    for (std::size_t c = 0; c < cones_.gen_power_dim1s_user.size(); ++c) {
      const std::int64_t d = cones_.gen_power_dim1s_user[c] + cones_.gen_power_dim2s_user[c];
      count += d < kLargeConeSize ? d * (d + 1) / 2 : 9 * d;
    }
    return count;
  }

  // A dense upper block over the next `size` rows; returns the positions in
  // row-major order (0,0), (0,1), ..., (1,1), ...
  std::vector<std::int64_t> layOutDenseBlock(std::int64_t size) {
    const std::int64_t first = static_cast<std::int64_t>(out_.rowOffsets.size()) - 1;
    std::vector<std::int64_t> positions;
    positions.reserve(static_cast<std::size_t>(size * (size + 1) / 2));
    for (std::int64_t j = 0; j < size; ++j) {
      out_.conDiagSlot.push_back(out_.nnz);
      for (std::int64_t c = j; c < size; ++c) positions.push_back(append(first + c));
      endRow();
    }
    return positions;
  }

  // A diagonal row followed by the given columns; returns the diagonal's
  // position.
  std::int64_t layOutDiagonalRow() {
    const std::int64_t row = static_cast<std::int64_t>(out_.rowOffsets.size()) - 1;
    const std::int64_t position = append(row);
    out_.conDiagSlot.push_back(position);
    return position;
  }

  // Concatenates per-cone lists (user order) in processing order.
  static void appendInOrder(std::vector<std::int64_t>& out,
                            const std::vector<std::vector<std::int64_t>>& perCone,
                            const std::vector<std::int64_t>& order) {
    for (const std::int64_t c : order) out.insert(out.end(), perCone[c].begin(), perCone[c].end());
  }

  void layOutSocCones() {
    const std::vector<std::int64_t>& dims = cones_.soc_cone_dims_user;
    std::vector<std::vector<std::int64_t>> hess(dims.size()), u(dims.size()), v(dims.size());
    socColumns_.assign(dims.size(), -1);
    for (std::size_t c = 0; c < dims.size(); ++c) {
      const std::int64_t d = dims[c];
      if (d < kLargeConeSize) {
        hess[c] = layOutDenseBlock(d);
        continue;
      }
      const std::int64_t e = nextColumn_;
      nextColumn_ += 2;
      socColumns_[c] = e;
      for (std::int64_t j = 0; j < d; ++j) {
        hess[c].push_back(layOutDiagonalRow());
        v[c].push_back(append(e));
        u[c].push_back(append(e + 1));
        endRow();
      }
    }
    appendInOrder(out_.socHess, hess, cones_.soc_order);
    appendInOrder(out_.socU, u, cones_.soc_order);
    appendInOrder(out_.socV, v, cones_.soc_order);
  }

  void layOutPsdCones() {
    const std::vector<std::int64_t>& dims = cones_.psd_cone_dims_user;
    std::vector<std::vector<std::int64_t>> hess(dims.size());
    for (std::size_t c = 0; c < dims.size(); ++c) {
      const std::int64_t t = dims[c] * (dims[c] + 1) / 2;
      const std::vector<std::int64_t> rowMajor = layOutDenseBlock(t);
      // Row-major (i, j), i <= j, to packed svec order j(j+1)/2 + i.
      hess[c].resize(rowMajor.size());
      std::size_t r = 0;
      for (std::int64_t i = 0; i < t; ++i) {
        for (std::int64_t j = i; j < t; ++j) hess[c][j * (j + 1) / 2 + i] = rowMajor[r++];
      }
    }
    appendInOrder(out_.psdHess, hess, cones_.psd_order);
  }

  void layOutThreeByThree(std::int64_t count, std::vector<std::int64_t>& hess) {
    for (std::int64_t c = 0; c < count; ++c) {
      const std::vector<std::int64_t> block = layOutDenseBlock(3);
      hess.insert(hess.end(), block.begin(), block.end());
    }
  }

  void layOutGenpowCones() {
    const std::vector<std::int64_t>& dim1s = cones_.gen_power_dim1s_user;
    const std::vector<std::int64_t>& dim2s = cones_.gen_power_dim2s_user;
    const std::size_t count = dim1s.size();
    std::vector<std::vector<std::int64_t>> hess(count), q(count), r(count), p(count);
    std::array<std::vector<std::vector<std::int64_t>>, 6> pd;
    for (auto& lists : pd) lists.resize(count);
    // Cone c sits at processing position rank[c]; the large cones are the
    // tail of the processing order and take their nine columns in it.
    std::vector<std::int64_t> rank(count);
    for (std::size_t j = 0; j < count; ++j) rank[cones_.gen_power_order[j]] = j;
    const std::int64_t firstLarge = static_cast<std::int64_t>(count) - cones_.num_large_genpow;
    const std::int64_t base = out_.n + out_.m + 2 * cones_.num_large_soc;
    for (std::size_t c = 0; c < count; ++c) {
      const std::int64_t d = dim1s[c] + dim2s[c];
      if (d < kLargeConeSize) {
        hess[c] = layOutDenseBlock(d);
        continue;
      }
      const std::int64_t ordinal = rank[c] - firstLarge;
      const std::int64_t e = base + 9 * ordinal;
      nextColumn_ += 9;
      for (std::int64_t j = 0; j < d; ++j) {
        hess[c].push_back(layOutDiagonalRow());
        if (j < dim1s[c]) {
          q[c].push_back(append(e));
        } else {
          r[c].push_back(append(e + 1));
        }
        p[c].push_back(append(e + 2));
        for (int k = 0; k < 6; ++k) pd[k][c].push_back(append(e + 3 + k));
        endRow();
      }
    }
    const std::vector<std::int64_t>& order = cones_.gen_power_order;
    appendInOrder(out_.genpowHess, hess, order);
    appendInOrder(out_.genpowQ, q, order);
    appendInOrder(out_.genpowR, r, order);
    appendInOrder(out_.genpowP, p, order);
    for (int k = 0; k < 6; ++k) appendInOrder(out_.genpowPd[k], pd[k], order);
  }

  void layOutSlackRows() {
    nextColumn_ = out_.n + out_.m;
    for (std::int64_t i = 0; i < cones_.num_zero_cones + cones_.num_nonneg_cones; ++i) {
      layOutDiagonalRow();
      endRow();
    }
    layOutSocCones();
    layOutPsdCones();
    layOutThreeByThree(cones_.num_exp_cones, out_.expHess);
    layOutThreeByThree(cones_.num_power_cones, out_.powHess);
    layOutGenpowCones();
  }

  // `count` diagonal-only expansion rows; returns their diagonal positions.
  std::vector<std::int64_t> layOutExpansionGroup(std::int64_t count) {
    std::vector<std::int64_t> positions;
    for (std::int64_t t = 0; t < count; ++t) {
      positions.push_back(layOutDiagonalRow());
      endRow();
    }
    return positions;
  }

  void layOutExpansionRows() {
    // Large second-order cones: columns in user order, maps in processing order.
    std::vector<std::vector<std::int64_t>> socDiag(socColumns_.size());
    for (std::size_t c = 0; c < socColumns_.size(); ++c) {
      if (socColumns_[c] >= 0) socDiag[c] = layOutExpansionGroup(2);
    }
    appendInOrder(out_.socExpansionDiag, socDiag, cones_.soc_order);
    // Large generalized power cones: columns in processing order.
    for (std::int64_t o = 0; o < cones_.num_large_genpow; ++o) {
      const std::vector<std::int64_t> diag = layOutExpansionGroup(9);
      out_.genpowExpansionDiag.insert(out_.genpowExpansionDiag.end(), diag.begin(), diag.end());
    }
    const std::vector<std::int64_t> direct =
        layOutExpansionGroup(2 * largeXsoc_ + 9 * largeXgenpow_);
    out_.xconeExpansionDiag = direct;
    nextColumn_ += 2 * largeXsoc_ + 9 * largeXgenpow_;
  }

  // ---- lists read back from the pattern -----------------------------------------------------

  std::int64_t findEntry(std::int64_t row, std::int64_t column) const {
    for (std::int64_t k = out_.rowOffsets[row]; k < out_.rowOffsets[row + 1]; ++k) {
      if (out_.colIndices[k] == column) return k;
    }
    throw std::runtime_error("KKTData: direct-x (row=" + std::to_string(row) +
                             ", col=" + std::to_string(column) + ") missing from KKT");
  }

  void buildDirectSlots() {
    out_.xconeSlot.reserve(static_cast<std::size_t>(cones_.xcone_hess_total));
    for (const SupportedXConeT& cone : cones_.dir_cones) {
      const std::vector<std::int64_t>& x = cone.indices;
      if (!isDenseDirect(cone)) {
        for (const std::int64_t i : x) out_.xconeSlot.push_back(out_.xDiagSlot[i]);
        continue;
      }
      for (std::size_t j = 0; j < x.size(); ++j) {
        for (std::size_t i = 0; i <= j; ++i) {
          out_.xconeSlot.push_back(findEntry(std::min(x[i], x[j]), std::max(x[i], x[j])));
        }
      }
    }
  }

  void buildDiagonalLists() {
    std::vector<std::int8_t>& sign = out_.diagSign;
    sign.reserve(static_cast<std::size_t>(out_.order()));
    sign.assign(static_cast<std::size_t>(out_.n), 1);
    sign.resize(static_cast<std::size_t>(out_.n + out_.m), -1);
    for (std::int64_t c = 0; c < cones_.num_large_soc; ++c) {
      sign.insert(sign.end(), std::begin(kSocSigns), std::end(kSocSigns));
    }
    for (std::int64_t c = 0; c < cones_.num_large_genpow; ++c) {
      sign.insert(sign.end(), std::begin(kGenpowSigns), std::end(kGenpowSigns));
    }
    // Direct-x expansion rows carry the opposite signs.
    for (std::int64_t c = 0; c < largeXsoc_; ++c) {
      for (const std::int8_t s : kSocSigns) sign.push_back(static_cast<std::int8_t>(-s));
    }
    for (std::int64_t c = 0; c < largeXgenpow_; ++c) {
      for (const std::int8_t s : kGenpowSigns) sign.push_back(static_cast<std::int8_t>(-s));
    }
    out_.diagPos = out_.xDiagSlot;
    out_.diagPos.insert(out_.diagPos.end(), out_.conDiagSlot.begin(), out_.conDiagSlot.end());
  }

  const Cones& cones_;
  KKTLayout out_;
  std::int64_t largeXsoc_ = 0;
  std::int64_t largeXgenpow_ = 0;
  std::int64_t nextColumn_ = 0;
  // A's pattern by column: rows ascending, with the entry index of each.
  std::vector<std::int64_t> aColStart_, aColRow_, aColEntry_;
  std::vector<std::vector<std::int64_t>> blockColumns_;
  std::vector<ExpansionClaim> claims_;
  std::vector<std::int64_t> socColumns_;
};

}  // namespace

KKTLayout buildKKTLayout(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                         const std::int64_t* pRowOffsets, const std::int64_t* pColIndices,
                         std::int64_t nnzP, const std::int64_t* aRowOffsets,
                         const std::int64_t* aColIndices, std::int64_t nnzA, const Cones& cones) {
  std::int64_t largeXsoc = 0, largeXgenpow = 0;
  const std::int64_t p = LayoutBuilder::expansionCount(cones, largeXsoc, largeXgenpow);
  if (n < 0 || m < 0 || batchSize < 1) throw std::invalid_argument("KKTData: invalid dimensions");
  if (pRowOffsets == nullptr || (nnzP > 0 && pColIndices == nullptr) || aRowOffsets == nullptr ||
      (nnzA > 0 && aColIndices == nullptr)) {
    throw std::invalid_argument("KKTData: null P/A inputs");
  }
  // The order is known before anything of its size is built.
  LayoutBuilder::checkSize(std::max(n, m));
  LayoutBuilder::checkSize(n + m + p);
  LayoutBuilder builder(n, m, cones);
  builder.setExpansion(p, largeXsoc, largeXgenpow);
  return builder.build(pRowOffsets, pColIndices, std::max<std::int64_t>(nnzP, 0), aRowOffsets,
                       aColIndices, std::max<std::int64_t>(nnzA, 0));
}

}  // namespace zerbal
