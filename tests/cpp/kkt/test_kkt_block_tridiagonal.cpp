#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kkt/block_tridiagonal.h"

namespace zerbal {
namespace {

// Host CSR patterns of P (n x n) and A (m x n).
struct Pattern {
  std::int64_t n = 0;
  std::vector<std::int64_t> Prowptr{0}, Pcol, Arowptr{0}, Acol;

  explicit Pattern(std::int64_t vars) : n(vars) { Prowptr.assign(vars + 1, 0); }

  // P entries given row by row in any order.
  void setP(std::vector<std::pair<std::int64_t, std::int64_t>> entries) {
    std::sort(entries.begin(), entries.end());
    Prowptr.assign(n + 1, 0);
    Pcol.clear();
    for (auto [i, j] : entries) {
      ++Prowptr[i + 1];
      Pcol.push_back(j);
    }
    std::partial_sum(Prowptr.begin(), Prowptr.end(), Prowptr.begin());
  }
  void diagonalP() {
    std::vector<std::pair<std::int64_t, std::int64_t>> d;
    for (std::int64_t i = 0; i < n; ++i) d.emplace_back(i, i);
    setP(d);
  }
  void addRow(const std::vector<std::int64_t>& cols) {
    Acol.insert(Acol.end(), cols.begin(), cols.end());
    Arowptr.push_back(static_cast<std::int64_t>(Acol.size()));
  }
  std::int64_t m() const { return static_cast<std::int64_t>(Arowptr.size()) - 1; }

  std::vector<std::int32_t> detect(const Cones& cones, bool reorder,
                                   std::vector<std::int32_t>* perm) const {
    return detect_block_tridiagonal(
        n, m(), Prowptr.data(), Pcol.data(), static_cast<std::int64_t>(Pcol.size()), Arowptr.data(),
        Acol.data(), static_cast<std::int64_t>(Acol.size()), cones, reorder, perm);
  }
};

Cones zeroAndNonneg(std::int64_t zero, std::int64_t nonneg) {
  Cones c;
  c.num_zero_cones = zero;
  c.num_nonneg_cones = nonneg;
  return c;
}

// Variables coupled along the path order[0] - order[1] - ..., through
// two-entry rows of A; P is diagonal.
Pattern pathThroughA(const std::vector<std::int64_t>& order) {
  Pattern p(static_cast<std::int64_t>(order.size()));
  p.diagonalP();
  for (std::size_t k = 0; k + 1 < order.size(); ++k) p.addRow({order[k], order[k + 1]});
  return p;
}

std::vector<std::int64_t> identityOrder(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Every coupling of the pattern joins positions in the same or neighbouring
// blocks of the (possibly permuted) order.
void expectBlockTridiagonal(const Pattern& p, const std::vector<std::int32_t>& sizes,
                            const std::vector<std::int32_t>& perm) {
  ASSERT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0}), p.n);
  std::vector<std::int64_t> blockOfVar(static_cast<std::size_t>(p.n));
  std::int64_t pos = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    for (std::int32_t i = 0; i < sizes[k]; ++i, ++pos) {
      blockOfVar[perm.empty() ? pos : perm[pos]] = static_cast<std::int64_t>(k);
    }
  }
  auto check = [&](std::int64_t u, std::int64_t v) {
    EXPECT_LE(std::abs(blockOfVar[u] - blockOfVar[v]), 1) << u << " - " << v;
  };
  for (std::int64_t i = 0; i < p.n; ++i) {
    for (std::int64_t k = p.Prowptr[i]; k < p.Prowptr[i + 1]; ++k) check(i, p.Pcol[k]);
  }
  for (std::int64_t r = 0; r < p.m(); ++r) {
    for (std::int64_t a = p.Arowptr[r]; a < p.Arowptr[r + 1]; ++a) {
      for (std::int64_t b = p.Arowptr[r]; b < p.Arowptr[r + 1]; ++b) check(p.Acol[a], p.Acol[b]);
    }
  }
}

TEST(BlockTridiagonalDetection, RefusesUnsuitableProblemsAndClearsThePermutation) {
  const Pattern chain9 = pathThroughA(identityOrder(9));
  Cones withSoc = zeroAndNonneg(1, 0);
  withSoc.num_so_cones = 1;
  Cones withXcone = zeroAndNonneg(1, 0);
  withXcone.num_dir_cones = 1;
  Cones withExp = zeroAndNonneg(1, 0);
  withExp.num_exp_cones = 1;
  struct Case {
    std::string name;
    const Pattern& pattern;
    const Cones& cones;
  };
  const Pattern chain5 = pathThroughA(identityOrder(5));
  const Cones noZero = zeroAndNonneg(0, 8);
  const Cones ok = zeroAndNonneg(1, 7);
  const Case cases[] = {
      {"n = 5", chain5, zeroAndNonneg(1, 3)}, {"no zero rows", chain9, noZero},
      {"second-order cone", chain9, withSoc}, {"exponential cone", chain9, withExp},
      {"direct-x cone", chain9, withXcone},
  };
  for (const Case& c : cases) {
    std::vector<std::int32_t> perm{7, 7, 7};
    EXPECT_TRUE(c.pattern.detect(c.cones, true, &perm).empty()) << c.name;
    EXPECT_TRUE(perm.empty()) << c.name;
  }
  // The same chain with suitable cones is accepted, and the caller may pass no
  // permutation at all.
  EXPECT_EQ(chain9.detect(ok, true, nullptr), std::vector<std::int32_t>(9, 1));
}

TEST(BlockTridiagonalDetection, RowTestBoundsRowLengthWithReorderAndColumnSpanWithout) {
  const Cones cones = zeroAndNonneg(1, 1);
  Pattern wide = pathThroughA(identityOrder(300));
  std::vector<std::int64_t> cols256(256);
  std::iota(cols256.begin(), cols256.end(), 0);
  wide.addRow(cols256);
  EXPECT_TRUE(wide.detect(cones, true, nullptr).empty());

  Pattern span256 = pathThroughA(identityOrder(300));
  span256.addRow({0, 256});
  EXPECT_TRUE(span256.detect(cones, false, nullptr).empty());

  Pattern span255 = pathThroughA(identityOrder(300));
  span255.addRow({0, 255});
  const auto sizes = span255.detect(cones, false, nullptr);
  ASSERT_FALSE(sizes.empty());
  expectBlockTridiagonal(span255, sizes, {});
}

TEST(BlockTridiagonalDetection, ChainGivesBlocksOfOneAndFewerThanThreeBlocksIsRejected) {
  const Cones cones = zeroAndNonneg(1, 1);
  std::vector<std::int32_t> perm;
  EXPECT_EQ(pathThroughA(identityOrder(9)).detect(cones, true, &perm),
            std::vector<std::int32_t>(9, 1));
  EXPECT_TRUE(perm.empty());

  // One row couples all six variables: at most two blocks in any order.
  Pattern dense(6);
  dense.diagonalP();
  dense.addRow(identityOrder(6));
  EXPECT_TRUE(dense.detect(cones, true, &perm).empty());
  EXPECT_TRUE(perm.empty());
}

TEST(BlockTridiagonalDetection, EqualLargestBlocksKeepTheSmallerFirstBlock) {
  // A path 0 - 1 - ... - 6 with the extra coupling 0 - 2 through P (upper
  // triangle only): first blocks of 1 and 2 both give a largest block of 2.
  Pattern p(7);
  std::vector<std::pair<std::int64_t, std::int64_t>> entries{{0, 2}};
  for (std::int64_t i = 0; i < 7; ++i) entries.emplace_back(i, i);
  for (std::int64_t i = 0; i + 1 < 7; ++i) entries.emplace_back(i, i + 1);
  p.setP(entries);
  p.addRow({3});
  EXPECT_EQ(p.detect(zeroAndNonneg(1, 0), true, nullptr),
            (std::vector<std::int32_t>{1, 2, 1, 1, 1, 1}));
}

TEST(BlockTridiagonalDetection, ReorderingIsReturnedOnlyWhenItShrinksTheLargestBlock) {
  const Cones cones = zeroAndNonneg(1, 1);
  // A path of 300 variables numbered by a stride through the variables: the
  // natural order gives no usable partition, the reordered one blocks of one.
  std::vector<std::int64_t> scrambled(300);
  for (std::int64_t k = 0; k < 300; ++k) scrambled[k] = (k * 77) % 300;
  const Pattern path = pathThroughA(scrambled);
  const auto natural = path.detect(cones, false, nullptr);
  EXPECT_TRUE(natural.empty() || *std::max_element(natural.begin(), natural.end()) > 128);

  std::vector<std::int32_t> perm;
  const auto sizes = path.detect(cones, true, &perm);
  EXPECT_EQ(sizes, std::vector<std::int32_t>(300, 1));
  ASSERT_EQ(perm.size(), 300u);
  EXPECT_EQ(std::set<std::int32_t>(perm.begin(), perm.end()).size(), 300u);
  expectBlockTridiagonal(path, sizes, perm);

  // A clique of 259 variables followed by two uncoupled ones: the natural
  // largest block is 130 and the reordered graph has the same shape, so the
  // natural sizes come back without a permutation.
  Pattern clique(261);
  std::vector<std::pair<std::int64_t, std::int64_t>> entries;
  for (std::int64_t i = 0; i < 259; ++i) {
    for (std::int64_t j = i; j < 259; ++j) entries.emplace_back(i, j);
  }
  entries.emplace_back(259, 259);
  entries.emplace_back(260, 260);
  clique.setP(entries);
  clique.addRow({0});
  perm = {1, 2};
  EXPECT_EQ(clique.detect(cones, true, &perm), (std::vector<std::int32_t>{129, 130, 1, 1}));
  EXPECT_TRUE(perm.empty());
}

TEST(BlockTridiagonalDetection, UncoupledVariableClosesABlockOfItsOwn) {
  // 0, 1, 2 coupled by one row, 3 free, then the path 4 - 5 - 6 - 7: the block
  // {1, 2} has no forward link, so 3 forms a block by itself.
  Pattern p(8);
  p.diagonalP();
  p.addRow({0, 1, 2});
  p.addRow({4, 5});
  p.addRow({5, 6});
  p.addRow({6, 7});
  EXPECT_EQ(p.detect(zeroAndNonneg(4, 0), false, nullptr),
            (std::vector<std::int32_t>{1, 2, 1, 1, 1, 1, 1}));
}

}  // namespace
}  // namespace zerbal
