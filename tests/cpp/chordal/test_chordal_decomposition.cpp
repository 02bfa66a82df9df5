#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "chordal/chordal_decomposition.h"
#include "chordal_test_support.h"

namespace zerbal {
namespace {

using testing::ColumnPattern;
using testing::decomposeSingleCone;
using testing::svec;
using Vec = std::vector<double>;

Vec randomVector(std::int64_t size, std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Vec v(size);
  for (double& x : v) x = normal(rng);
  return v;
}

double dot(const Vec& a, const Vec& b) {
  return std::inner_product(a.begin(), a.end(), b.begin(), 0.0);
}

// Order-3 cone whose A and mask touch only its diagonal: cliques {0, 1}
// (separator {1}) and the root {1, 2}.
ChordalDecomposition diagonalCone3() {
  return decomposeSingleCone(3, {});
}

TEST(ChordalDecomposition, DiagonalConeOfOrderThreeLayout) {
  const ChordalDecomposition d = diagonalCone3();
  const std::int64_t n = 3, nnzA = 3;  // one column per diagonal row
  EXPECT_EQ(d.n_aug, n + 1);
  EXPECT_EQ(d.m_aug, 6);
  EXPECT_EQ(std::int64_t(d.A_rowidx.size()), nnzA + 2);
  EXPECT_EQ(d.psd_dims_aug, (IndexList{2, 2}));
  // Root block (1,1) (1,2) (2,2), then the block of {0, 1}: (0,0) (0,1) and
  // the consensus row (1,1).
  EXPECT_EQ(d.row_map,
            (IndexList{svec(1, 1), svec(1, 2), svec(2, 2), svec(0, 0), svec(0, 1), kNoIndex}));
  // The consensus column: +1 in its own row, -1 in the root's (1,1) row.
  const std::int64_t col = n;
  ASSERT_EQ(d.A_colptr[col + 1] - d.A_colptr[col], 2);
  const std::int64_t at = d.A_colptr[col];
  EXPECT_EQ(d.A_rowidx[at], 0);
  EXPECT_EQ(d.A_values_template[at], -1.0);
  EXPECT_EQ(d.A_rowidx[at + 1], 5);
  EXPECT_EQ(d.A_values_template[at + 1], 1.0);
}

TEST(ChordalDecomposition, DiagonalConeOfOrderThreeMaps) {
  const ChordalDecomposition d = diagonalCone3();
  const Vec aug{10, 11, 12, 13, 14, 15};
  Vec user(6);
  d.recoverSlack(aug.data(), user.data());
  EXPECT_EQ(user[svec(1, 1)], 10 + 15);
  EXPECT_EQ(user[svec(0, 2)], 0.0);
  d.recoverDual(aug.data(), user.data());
  EXPECT_EQ(user[svec(1, 1)], 15);  // the block of {0, 1} comes last
  EXPECT_EQ(user[svec(0, 2)], 0.0);
  const Vec db{1, 2, 3, 4, 5, 6};
  Vec reduced(6);
  d.reduceB(db.data(), reduced.data());
  EXPECT_EQ(reduced, (Vec{4, 5, 1, 0, 2, 3}));
}

TEST(ChordalDecomposition, ArrowConeOfOrderFour) {
  const ChordalDecomposition d = decomposeSingleCone(4, {{0, 1}, {0, 2}, {0, 3}});
  const std::int64_t n = 7, m = 10, nnzA = 7;
  EXPECT_EQ(d.n_aug, n + 2);
  EXPECT_EQ(d.m_aug, m - 1);
  EXPECT_EQ(std::int64_t(d.A_rowidx.size()), nnzA + 4);
  EXPECT_EQ(d.psd_dims_aug, (IndexList{2, 2, 2}));
  // Blocks {0, 3} (root), {0, 2}, {0, 1}; the consensus variables tie the
  // (0,0) rows of the two leaves to the root's (0,0) row, which carries the
  // user's (0,0).
  EXPECT_EQ(d.row_map, (IndexList{svec(0, 0), svec(0, 3), svec(3, 3), kNoIndex, svec(0, 2),
                                  svec(2, 2), kNoIndex, svec(0, 1), svec(1, 1)}));
  for (std::int64_t t = 0; t < 2; ++t) {
    const std::int64_t at = d.A_colptr[n + t];
    EXPECT_EQ(d.A_rowidx[at], 0);
    EXPECT_EQ(d.A_values_template[at], -1.0);
    EXPECT_EQ(d.A_rowidx[at + 1], 3 + 3 * t);
    EXPECT_EQ(d.A_values_template[at + 1], 1.0);
  }
  Vec reduced(m);
  const Vec ones(d.m_aug, 1.0);
  d.reduceB(ones.data(), reduced.data());
  for (const auto& [i, j] : std::vector<testing::Pair>{{1, 2}, {1, 3}, {2, 3}})
    EXPECT_EQ(reduced[svec(i, j)], 0.0);
}

TEST(ChordalDecomposition, ExpandAWithoutValuesGivesTheTemplate) {
  const ChordalDecomposition d = diagonalCone3();
  Vec values(d.A_rowidx.size());
  d.expandAValues(nullptr, values.data(), std::int64_t(values.size()));
  EXPECT_EQ(values, d.A_values_template);
  EXPECT_EQ(std::count(values.begin(), values.end(), 1.0), 4);
  EXPECT_EQ(std::count(values.begin(), values.end(), -1.0), 1);
}

// A problem with every section around two PSD cones: zero, nonnegative and
// second-order rows, a dense cone, a sparse one, then an exponential tail.
struct MixedProblem {
  std::int64_t n = 0, m = 0;
  ColumnPattern A;
  ChordalDecomposition d;
  Vec Avalues;
};

MixedProblem mixedProblem(std::mt19937& rng) {
  MixedProblem p;
  const std::int64_t zero = 1, nonneg = 2, soc = 3, dense = 2, sparse = 5, exp = 1;
  const std::int64_t p0 = zero + nonneg + soc;
  const std::int64_t sparseStart = p0 + 3;
  p.m = sparseStart + 15 + 3 * exp;
  const std::int64_t psd[] = {dense, sparse};
  // Columns touch rows before, inside and after the PSD section; the sparse
  // cone's pattern is a path with one chord.
  p.A.addColumn({0, 2, 4, p0 + 1});
  p.A.addColumn({1, p0, p0 + 2, sparseStart + svec(0, 1)});
  for (std::int64_t i = 0; i < sparse; ++i) p.A.addColumn({sparseStart + svec(i, i)});
  p.A.addColumn({sparseStart + svec(1, 2), sparseStart + svec(2, 3), sparseStart + svec(1, 4)});
  p.A.addColumn({3, sparseStart + svec(3, 4), p.m - 3, p.m - 1});
  p.n = p.A.n();
  std::vector<std::uint8_t> mask(p.m, 0);
  build_chordal_decomposition(p.d, p.A.colptr.data(), p.A.rowidx.data(), p.n, p.m, psd, 2, zero,
                              nonneg, soc, exp, 0, mask.data());
  p.Avalues = randomVector(std::int64_t(p.A.rowidx.size()), rng);
  return p;
}

// y = A x for compressed columns.
Vec multiply(const IndexList& colptr, const IndexList& rowidx, const Vec& values, const Vec& x,
             std::int64_t rows) {
  Vec y(rows, 0.0);
  for (std::size_t j = 0; j + 1 < colptr.size(); ++j)
    for (std::int64_t e = colptr[j]; e < colptr[j + 1]; ++e) y[rowidx[e]] += values[e] * x[j];
  return y;
}

TEST(ChordalDecomposition, AugmentedProductCarriesEveryUserRow) {
  std::mt19937 rng(3);
  MixedProblem p = mixedProblem(rng);
  const ChordalDecomposition& d = p.d;
  ASSERT_EQ(d.decomposed_cones.size(), 1u);
  EXPECT_EQ(d.decomposed_cones[0].psd_index, 1);
  EXPECT_EQ(d.augmented_blocks.front().decomposed_index, -1);
  Vec Aaug(d.A_rowidx.size());
  d.expandAValues(p.Avalues.data(), Aaug.data(), std::int64_t(Aaug.size()));
  // With the consensus variables at 0 the augmented rows carry the user's
  // rows exactly once.
  const Vec x = randomVector(p.n, rng);
  Vec xaug(d.n_aug, 0.0);
  d.expandQ(x.data(), xaug.data());
  const Vec y = multiply(p.A.colptr, p.A.rowidx, p.Avalues, x, p.m);
  const Vec yaug = multiply(d.A_colptr, d.A_rowidx, Aaug, xaug, d.m_aug);
  Vec reduced(p.m);
  d.reduceB(yaug.data(), reduced.data());
  EXPECT_EQ(reduced, y);
  Vec gathered(p.Avalues.size());
  d.gatherAValues(Aaug.data(), gathered.data());
  EXPECT_EQ(gathered, p.Avalues);
  // Rows ascend within every column.
  for (std::int64_t j = 0; j < d.n_aug; ++j)
    EXPECT_TRUE(
        std::is_sorted(d.A_rowidx.begin() + d.A_colptr[j], d.A_rowidx.begin() + d.A_colptr[j + 1]));
}

TEST(ChordalDecomposition, LiftsAreAdjointsOfTheRecoveries) {
  std::mt19937 rng(5);
  MixedProblem p = mixedProblem(rng);
  const ChordalDecomposition& d = p.d;
  const Vec aug = randomVector(d.m_aug, rng), user = randomVector(p.m, rng);
  Vec recovered(p.m), lifted(d.m_aug);
  d.recoverSlack(aug.data(), recovered.data());
  d.liftSlack(user.data(), lifted.data());
  EXPECT_NEAR(dot(recovered, user), dot(aug, lifted), 1e-12);
  d.recoverDual(aug.data(), recovered.data());
  d.liftDual(user.data(), lifted.data());
  EXPECT_NEAR(dot(recovered, user), dot(aug, lifted), 1e-12);
  Vec expanded(d.m_aug);
  d.expandB(user.data(), expanded.data());
  d.reduceB(aug.data(), recovered.data());
  EXPECT_NEAR(dot(expanded, aug), dot(user, recovered), 1e-12);
  // recoverDual after liftDual returns every value a clique holds.
  d.liftDual(user.data(), lifted.data());
  d.recoverDual(lifted.data(), recovered.data());
  Vec carried(p.m, 0.0);
  const Vec ones(d.m_aug, 1.0);
  d.reduceB(ones.data(), carried.data());
  for (std::int64_t r = 0; r < p.m; ++r) {
    if (carried[r] != 0.0) {
      EXPECT_EQ(recovered[r], user[r]) << "row " << r;
    }
  }
}

}  // namespace
}  // namespace zerbal
