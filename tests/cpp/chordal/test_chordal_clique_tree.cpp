/*
 * Checks the clique trees built for one PSD cone whose pattern is marked only by A. It covers
 * cones that are left whole, known trees and orders, the minimum degree ordering on its own, and
 * the structural rules a stored tree must keep over random patterns. The helpers map clique
 * vertices through perm back to matrix indices and sort them, so expected cliques are written in
 * the user's indices. The random test hands each decomposed cone to expectValidTree, which checks
 * residual ranges, postorder, separator containment, child lists, the cover of every pattern pair
 * and the permutation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "chordal/clique_tree.h"
#include "chordal_test_support.h"

namespace zerbal {
namespace {

using testing::cliqueIndices;
using testing::decomposeSingleCone;
using testing::Pair;
using Cliques = std::vector<std::vector<std::int64_t>>;

// The cliques of the only decomposed cone in matrix indices, in tree order.
Cliques cliquesInOrder(const ChordalDecomposition& d) {
  // at(0) throws when nothing was decomposed, so callers must pass a pattern that does decompose.
  const DecomposedPsdCone& cone = d.decomposed_cones.at(0);
  Cliques out;
  for (std::int64_t c : cone.order) out.push_back(cliqueIndices(cone, c));
  return out;
}

// Only the separator, mapped through perm and sorted, so the comparison does not depend on the
// stored order.
IndexList mappedSeparator(const DecomposedPsdCone& cone, std::int64_t c) {
  IndexList v;
  for (std::int64_t x : cone.separator[c]) v.push_back(cone.perm[x]);
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CliqueTree, ConesLeftWhole) {
  struct Case {
    const char* name;
    std::int64_t k;
    std::vector<Pair> pairs;
  };
  // Every case must leave no decomposed cone: a lone vertex, a two-vertex diagonal that the forest
  // join turns into a single clique, and a fully dense pattern.
  const Case cases[] = {
      {"order 1", 1, {}},
      {"order 2, diagonal only: one clique after the forest join", 2, {}},
      {"dense order 3", 3, {{0, 1}, {0, 2}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(decomposeSingleCone(c.k, c.pairs).decomposed_cones.empty());
  }
}

// With a null mask, and A touching only row 0 of the order-4 cone's ten rows, the cone still is
// not decomposed.
TEST(CliqueTree, WithoutMaskEveryConeIsDense) {
  const std::vector<std::int64_t> colptr{0, 1}, rowidx{0};
  const std::int64_t k = 4;
  ChordalDecomposition d;
  build_chordal_decomposition(d, colptr.data(), rowidx.data(), 1, 10, &k, 1, 0, 0, 0, 0, 0,
                              nullptr);
  EXPECT_TRUE(d.decomposed_cones.empty());
}

TEST(CliqueTree, KnownTrees) {
  struct Case {
    const char* name;
    std::int64_t k;
    std::vector<Pair> pairs;
    Cliques cliques;  // in tree order, matrix indices
  };
  // The isolated vertices of a diagonal pattern are joined into a chain of consecutive pairs, each
  // sharing one vertex with the next.
  const Case cases[] = {
      {"diagonal of order 5: a chain of pairs", 5, {}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {"arrow of order 4", 4, {{0, 1}, {0, 2}, {0, 3}}, {{0, 1}, {0, 2}, {0, 3}}},
      {"path of order 4", 4, {{0, 1}, {1, 2}, {2, 3}}, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cliquesInOrder(decomposeSingleCone(c.k, c.pairs)), c.cliques);
  }
}

TEST(CliqueTree, PathKeepsItsOrderAndSeparators) {
  const ChordalDecomposition d = decomposeSingleCone(4, {{0, 1}, {1, 2}, {2, 3}});
  const DecomposedPsdCone& cone = d.decomposed_cones.at(0);
  // A path is already a perfect elimination order, so perm is the identity. Each clique shares its
  // upper vertex with the next one in tree order, and the root shares none.
  EXPECT_EQ(cone.perm, (IndexList{0, 1, 2, 3}));
  std::vector<IndexList> separators;
  for (std::int64_t c : cone.order) separators.push_back(mappedSeparator(cone, c));
  EXPECT_EQ(separators, (std::vector<IndexList>{{1}, {2}, {}}));
  EXPECT_EQ(*cone.clique_sizes, (IndexList{2, 2, 2}));
}

TEST(MinimumDegree, TiesGoToTheLowestVertexAndFillIsTracked) {
  struct Case {
    const char* name;
    std::int64_t k;
    std::vector<Pair> pairs;
    IndexList perm;
  };
  // Cycle: all degrees are 2 and vertex 0 goes first, which adds the fill edge 1-3. Vertices 1, 2
  // and 3 then have degree 2 each, and the tie goes to 1. Arrow: leaves 1 and 2 have degree 1 and
  // go first, which drops hub 0 to degree 1, tied with 3, so 0 wins.
  const Case cases[] = {
      {"cycle of 4: equal degrees", 4, {{0, 1}, {1, 2}, {2, 3}, {0, 3}}, {0, 1, 2, 3}},
      {"arrow of 4: leaves first, hub when its degree drops",
       4,
       {{0, 1}, {0, 2}, {0, 3}},
       {1, 2, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the upper triangle, diagonal included, in compressed columns with ascending rows.
    // count matches pairs only as (i, j) with i < j, which is how the cases list them.
    IndexList colptr(c.k + 1, 0), rowidx;
    for (std::int64_t j = 0; j < c.k; ++j) {
      for (std::int64_t i = 0; i <= j; ++i)
        if (i == j || std::count(c.pairs.begin(), c.pairs.end(), Pair{i, j})) rowidx.push_back(i);
      colptr[j + 1] = std::int64_t(rowidx.size());
    }
    IndexList perm, iperm;
    minimum_degree_ordering(colptr, rowidx, c.k, perm, iperm);
    EXPECT_EQ(perm, c.perm);
    // iperm must invert perm.
    for (std::int64_t s = 0; s < c.k; ++s) EXPECT_EQ(iperm[perm[s]], s);
  }
}

// Every property a stored clique tree promises, checked against the pattern.
void expectValidTree(const DecomposedPsdCone& cone, std::int64_t k,
                     const std::vector<Pair>& pairs) {
  // A stored tree holds at least two cliques, one order entry per clique and the sizes by
  // position.
  const std::int64_t count = cone.clique_count;
  ASSERT_GE(count, 2);
  ASSERT_EQ(std::int64_t(cone.order.size()), count);
  ASSERT_TRUE(cone.clique_sizes.has_value());
  // Residuals, read in order, are consecutive ranges covering 0..k-1.
  std::int64_t next = 0;
  // Residuals read in tree order must number 0, 1, 2, ... without gaps. clique_sizes is indexed by
  // position p, not by clique id.
  for (std::int64_t p = 0; p < count; ++p) {
    const std::int64_t c = cone.order[p];
    ASSERT_FALSE(cone.residual[c].empty());
    for (std::int64_t v : cone.residual[c]) EXPECT_EQ(v, next++);
    EXPECT_EQ((*cone.clique_sizes)[p],
              std::int64_t(cone.residual[c].size() + cone.separator[c].size()));
  }
  EXPECT_EQ(next, k);
  // Postorder: parents after children, root last; separators inside parents.
  std::vector<std::int64_t> position(count);
  // position is the inverse of order.
  for (std::int64_t p = 0; p < count; ++p) position[cone.order[p]] = p;
  for (std::int64_t c = 0; c < count; ++c) {
    const auto& sep = cone.separator[c];
    EXPECT_TRUE(std::is_sorted(sep.begin(), sep.end()));
    // A root has no parent, sits last and has an empty separator. Only one clique can sit at
    // position count - 1, so a second root fails here.
    if (cone.parent[c] == kNoIndex) {
      EXPECT_EQ(position[c], count - 1);
      EXPECT_TRUE(sep.empty());
      continue;
    }
    const std::int64_t parent = cone.parent[c];
    EXPECT_LT(position[c], position[parent]);
    EXPECT_FALSE(sep.empty());
    // Each separator vertex lies outside its own residual and inside the parent's residual or
    // separator. The binary searches rely on both being sorted.
    for (std::int64_t v : sep) {
      EXPECT_FALSE(std::binary_search(cone.residual[c].begin(), cone.residual[c].end(), v));
      const bool inParent =
          std::binary_search(cone.residual[parent].begin(), cone.residual[parent].end(), v) ||
          std::binary_search(cone.separator[parent].begin(), cone.separator[parent].end(), v);
      EXPECT_TRUE(inParent);
    }
    // The parent's child list must be sorted and must contain c.
    EXPECT_TRUE(std::binary_search(cone.children[parent].begin(), cone.children[parent].end(), c));
  }
  // Chordal cover: every pattern pair lies in some clique.
  for (const auto& [i, j] : pairs) {
    bool covered = false;
    for (std::int64_t c = 0; c < count && !covered; ++c) {
      const auto v = cliqueIndices(cone, c);
      covered =
          std::binary_search(v.begin(), v.end(), i) && std::binary_search(v.begin(), v.end(), j);
    }
    EXPECT_TRUE(covered) << "pair (" << i << ", " << j << ")";
  }
  // perm is a permutation.
  IndexList sorted = cone.perm;
  std::sort(sorted.begin(), sorted.end());
  for (std::int64_t v = 0; v < k; ++v) EXPECT_EQ(sorted[v], v);
}

// k runs from 2 to 15, and density cycles through 0.05, 0.125, 0.2, 0.275 and 0.35 as trial % 5
// goes from 0 to 4.
TEST(CliqueTree, RandomPatternsGiveValidTrees) {
  std::mt19937 rng(7);
  int decomposed = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::int64_t k = 2 + trial % 14;
    const auto pairs = testing::randomPairs(k, 0.05 + 0.3 * (trial % 5) / 4.0, rng);
    const ChordalDecomposition d = decomposeSingleCone(k, pairs);
    if (d.decomposed_cones.empty()) continue;
    ++decomposed;
    SCOPED_TRACE(trial);
    expectValidTree(d.decomposed_cones[0], k, pairs);
    // Stops at the first failing trial so one fault does not flood the output.
    if (::testing::Test::HasFailure()) return;
  }
  // More than half of the trials must decompose, so the checks are not vacuous.
  EXPECT_GT(decomposed, 150);
}

}  // namespace
}  // namespace zerbal
