// Sparse PSD patterns for the chordal decomposition tests: a cone of order k
// whose pattern is given by its off-diagonal pairs, posed as a problem whose
// A has one column per pattern entry, so that A alone marks the pattern.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "chordal/chordal_decomposition.h"

namespace zerbal::testing {

using Pair = std::pair<std::int64_t, std::int64_t>;

inline std::int64_t svec(std::int64_t i, std::int64_t j) {
  if (i > j) std::swap(i, j);
  return j * (j + 1) / 2 + i;
}

// Slack rows of the cone's pattern: the diagonal and the given pairs.
inline std::vector<std::int64_t> patternRows(std::int64_t k, const std::vector<Pair>& pairs) {
  std::set<std::int64_t> rows;
  for (std::int64_t i = 0; i < k; ++i) rows.insert(svec(i, i));
  for (const auto& [i, j] : pairs) rows.insert(svec(i, j));
  return {rows.begin(), rows.end()};
}

// A in compressed columns with one column per listed row, shifted by offset.
struct ColumnPattern {
  std::vector<std::int64_t> colptr{0}, rowidx;
  std::int64_t n() const { return std::int64_t(colptr.size()) - 1; }
  void addColumn(std::vector<std::int64_t> rows) {
    rowidx.insert(rowidx.end(), rows.begin(), rows.end());
    colptr.push_back(std::int64_t(rowidx.size()));
  }
};

// A problem of one PSD cone of order k and nothing else, its pattern marked
// by A alone (the mask marks no row).
inline ChordalDecomposition decomposeSingleCone(std::int64_t k, const std::vector<Pair>& pairs) {
  ColumnPattern A;
  for (std::int64_t row : patternRows(k, pairs)) A.addColumn({row});
  const std::int64_t m = k * (k + 1) / 2;
  const std::vector<std::uint8_t> mask(m, 0);
  ChordalDecomposition d;
  build_chordal_decomposition(d, A.colptr.data(), A.rowidx.data(), A.n(), m, &k, 1, 0, 0, 0, 0, 0,
                              mask.data());
  return d;
}

inline std::vector<Pair> randomPairs(std::int64_t k, double density, std::mt19937& rng) {
  std::bernoulli_distribution pick(density);
  std::vector<Pair> pairs;
  for (std::int64_t j = 1; j < k; ++j)
    for (std::int64_t i = 0; i < j; ++i)
      if (pick(rng)) pairs.emplace_back(i, j);
  return pairs;
}

// Matrix indices of a clique's vertices, ascending.
inline std::vector<std::int64_t> cliqueIndices(const DecomposedPsdCone& cone, std::int64_t c) {
  std::vector<std::int64_t> v;
  for (std::int64_t x : cone.residual[c]) v.push_back(cone.perm[x]);
  for (std::int64_t x : cone.separator[c]) v.push_back(cone.perm[x]);
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace zerbal::testing
