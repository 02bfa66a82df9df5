/*
 * Tests how duals on decomposed cones are completed to full PSD matrices. The cases are filling
 * the entries no clique holds, spoiling only the cone whose separator block is not positive
 * definite, turning a problem's status into NumericalError, and the adjoint refusing gradients at
 * fill pairs. Matrices are packed column by column into the upper triangle that svec indexes, with
 * off-diagonals scaled by sqrt 2, and unpack reverses this. A dense Gauss-Jordan inverse and a
 * Cholesky test serve as references in the random test, where the completion's inverse must vanish
 * wherever no clique holds the pair.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "chordal/chordal_decomposition.h"
#include "chordal_test_support.h"
#include "core/settings.h"

namespace zerbal {
namespace {

using testing::decomposeSingleCone;
using testing::svec;
using Vec = std::vector<double>;
using Matrix = std::vector<Vec>;

const double kSqrt2 = std::sqrt(2.0);

// Column j starts at j(j+1)/2. For k = 3 the order is (0,0) (0,1) (1,1) (0,2) (1,2) (2,2). Scaling
// off-diagonals by sqrt 2 makes the packed dot product equal the trace inner product.
Vec pack(const Matrix& Y) {
  const auto k = std::int64_t(Y.size());
  Vec z(k * (k + 1) / 2);
  for (std::int64_t j = 0; j < k; ++j)
    for (std::int64_t i = 0; i <= j; ++i) z[svec(i, j)] = i == j ? Y[i][j] : Y[i][j] * kSqrt2;
  return z;
}

Matrix unpack(const Vec& z, std::int64_t k) {
  Matrix Y(k, Vec(k));
  for (std::int64_t j = 0; j < k; ++j)
    for (std::int64_t i = 0; i <= j; ++i)
      Y[i][j] = Y[j][i] = i == j ? z[svec(i, j)] : z[svec(i, j)] / kSqrt2;
  return Y;
}

// Pairs of matrix indices that share some clique of the cone.
std::vector<std::vector<bool>> cliqueCover(const DecomposedPsdCone& cone, std::int64_t k) {
  std::vector<std::vector<bool>> covered(k, std::vector<bool>(k, false));
  for (std::int64_t c = 0; c < cone.clique_count; ++c) {
    const auto v = testing::cliqueIndices(cone, c);
    for (std::int64_t a : v)
      for (std::int64_t b : v) covered[a][b] = true;
  }
  return covered;
}

// Gauss-Jordan inverse with partial pivoting; false when singular.
bool invert(Matrix M, Matrix& inv) {
  const std::size_t k = M.size();
  inv.assign(k, Vec(k, 0.0));
  for (std::size_t i = 0; i < k; ++i) inv[i][i] = 1.0;
  for (std::size_t c = 0; c < k; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < k; ++r)
      if (std::abs(M[r][c]) > std::abs(M[p][c])) p = r;
    if (M[p][c] == 0.0) return false;
    std::swap(M[p], M[c]);
    std::swap(inv[p], inv[c]);
    const double pivot = M[c][c];
    for (std::size_t j = 0; j < k; ++j) M[c][j] /= pivot, inv[c][j] /= pivot;
    for (std::size_t r = 0; r < k; ++r) {
      if (r == c) continue;
      const double f = M[r][c];
      for (std::size_t j = 0; j < k; ++j) M[r][j] -= f * M[c][j], inv[r][j] -= f * inv[c][j];
    }
  }
  return true;
}

// In-place Cholesky on a copy, reading only the lower triangle. !(x > 0) also rejects NaN.
bool positiveDefinite(Matrix A) {
  const std::size_t k = A.size();
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t p = 0; p < j; ++p) A[j][j] -= A[j][p] * A[j][p];
    if (!(A[j][j] > 0.0)) return false;
    A[j][j] = std::sqrt(A[j][j]);
    for (std::size_t i = j + 1; i < k; ++i) {
      for (std::size_t p = 0; p < j; ++p) A[i][j] -= A[i][p] * A[j][p];
      A[i][j] /= A[j][j];
    }
  }
  return true;
}

// The order-3 diagonal cone has cliques {0, 1} and {1, 2}, so (0, 2) is the only unknown. The
// largest-determinant value is Y01 * Y12 / Y11 = 1 * 1 / 2 = 0.5, stored as 0.5 sqrt 2, and every
// other row stays as it was.
TEST(PsdCompletion, OrderThreeExample) {
  const ChordalDecomposition d = decomposeSingleCone(3, {});
  Vec z = pack({{1, 1, 0}, {1, 2, 1}, {0, 1, 3}});
  const Vec before = z;
  d.completePsd(z.data(), 0);
  EXPECT_DOUBLE_EQ(z[svec(0, 2)], 0.5 * kSqrt2);
  for (std::size_t r = 0; r < z.size(); ++r) {
    if (r != std::size_t(svec(0, 2))) {
      EXPECT_EQ(z[r], before[r]) << "row " << r;
    }
  }
}

TEST(PsdCompletion, SeparatorNotPositiveDefiniteSpoilsOnlyItsCone) {
  // Two copies of the order-3 diagonal cone after one zero row.
  const std::int64_t k[] = {3, 3};
  // Row 0 is the zero row, rows 1..6 the first cone and rows 7..12 the second, so m = 13. Columns
  // mark only each cone's diagonal rows.
  testing::ColumnPattern A;
  A.addColumn({0});
  for (std::int64_t c = 0; c < 2; ++c)
    for (std::int64_t i = 0; i < 3; ++i) A.addColumn({1 + 6 * c + svec(i, i)});
  const std::vector<std::uint8_t> mask(13, 0);
  ChordalDecomposition d;
  build_chordal_decomposition(d, A.colptr.data(), A.rowidx.data(), A.n(), 13, k, 2, 1, 0, 0, 0, 0,
                              mask.data());
  ASSERT_EQ(d.decomposed_cones.size(), 2u);
  // The separator entry (1,1) is made zero, negative or NaN, each enough to fail positive
  // definiteness.
  for (const double separatorDiagonal : {0.0, -1.0, std::nan("")}) {
    SCOPED_TRACE(separatorDiagonal);
    Vec z{7.0};
    const Vec bad = pack({{1, 1, 0}, {1, separatorDiagonal, 1}, {0, 1, 3}});
    const Vec good = pack({{1, 1, 0}, {1, 2, 1}, {0, 1, 3}});
    z.insert(z.end(), bad.begin(), bad.end());
    z.insert(z.end(), good.begin(), good.end());
    // The call reports failure, leaves the zero row alone and fills all six rows of the bad cone
    // with NaN, yet still completes the second cone.
    EXPECT_FALSE(d.completePsd(z.data(), 1));
    EXPECT_EQ(z[0], 7.0);
    for (std::int64_t r = 1; r < 7; ++r) EXPECT_TRUE(std::isnan(z[r])) << "row " << r;
    EXPECT_DOUBLE_EQ(z[7 + svec(0, 2)], 0.5 * kSqrt2);
  }
}

// A batch of two problems: the first holds a separator block that is not
// positive definite, so its z is no solution and its status says so; the
// second keeps its status and gets its completion.
TEST(PsdCompletion, ProblemWhoseDualCannotBeCompletedBecomesNumericalError) {
  const std::int64_t k[] = {3};
  testing::ColumnPattern A;
  for (std::int64_t i = 0; i < 3; ++i) A.addColumn({svec(i, i)});
  const std::vector<std::uint8_t> mask(6, 0);
  ChordalDecomposition d;
  build_chordal_decomposition(d, A.colptr.data(), A.rowidx.data(), A.n(), 6, k, 1, 0, 0, 0, 0, 0,
                              mask.data());
  ASSERT_EQ(d.decomposed_cones.size(), 1u);
  const Vec bad = pack({{1, 1, 0}, {1, -1, 1}, {0, 1, 3}});
  const Vec good = pack({{1, 1, 0}, {1, 2, 1}, {0, 1, 3}});
  // Both problems are lifted back to back, m_aug values each, and recovered into two blocks of m.
  Vec zAug(2 * d.m_aug);
  d.liftDual(bad.data(), zAug.data());
  d.liftDual(good.data(), zAug.data() + d.m_aug);
  std::int32_t status[] = {static_cast<std::int32_t>(SolverStatus::Solved),
                           static_cast<std::int32_t>(SolverStatus::AlmostSolved)};
  Vec z(2 * d.m);
  // Problem 0 has Y11 = -1 in its separator, so its Solved status becomes NumericalError and its
  // rows become NaN. Problem 1 keeps AlmostSolved.
  d.recoverCompletedDuals(zAug.data(), z.data(), 2, status);
  EXPECT_EQ(status[0], static_cast<std::int32_t>(SolverStatus::NumericalError));
  EXPECT_EQ(status[1], static_cast<std::int32_t>(SolverStatus::AlmostSolved));
  for (std::int64_t r = 0; r < 6; ++r) EXPECT_TRUE(std::isnan(z[r])) << "row " << r;
  EXPECT_DOUBLE_EQ(z[6 + svec(0, 2)], 0.5 * kSqrt2);
  // Known entries come back exactly, not just close.
  EXPECT_EQ(z[6 + svec(1, 1)], 2.0);
}

// Random positive definite matrices known only on a chordal pattern come
// back completed: known entries untouched, the result positive definite, and
// its inverse zero wherever no clique holds the pair (the completion of
// largest determinant).
TEST(PsdCompletion, RandomChordalPatterns) {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  int completed = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const std::int64_t k = 3 + trial % 8;
    const ChordalDecomposition d = decomposeSingleCone(k, testing::randomPairs(k, 0.25, rng));
    if (d.decomposed_cones.empty()) continue;
    const auto covered = cliqueCover(d.decomposed_cones[0], k);
    Matrix G(k, Vec(k)), Y(k, Vec(k, 0.0));
    for (auto& row : G)
      for (double& g : row) g = normal(rng);
    for (std::int64_t i = 0; i < k; ++i)
      for (std::int64_t j = 0; j < k; ++j) {
        for (std::int64_t p = 0; p < k; ++p) Y[i][j] += G[i][p] * G[j][p];
        if (i == j) Y[i][j] += 1.0;
        if (!covered[i][j]) Y[i][j] = 0.0;
      }
    Vec z = pack(Y);
    const Vec known = z;
    d.completePsd(z.data(), 0);
    const Matrix C = unpack(z, k);
    SCOPED_TRACE(trial);
    Matrix inv;
    ASSERT_TRUE(positiveDefinite(C));
    ASSERT_TRUE(invert(C, inv));
    for (std::int64_t i = 0; i < k; ++i)
      for (std::int64_t j = i; j < k; ++j) {
        if (covered[i][j]) {
          EXPECT_EQ(z[svec(i, j)], known[svec(i, j)]);
        } else {
          // The tolerance scales with the inverse's diagonal.
          EXPECT_NEAR(inv[i][j], 0.0, 1e-9 * (1.0 + std::abs(inv[i][i])));
        }
      }
    ++completed;
  }
  // More than half of the 60 trials must decompose.
  EXPECT_GT(completed, 30);
}

// In the order-3 diagonal cone, (0, 2) is the fill pair. A zero gradient there passes through
// unchanged, while even 1e-6 makes the adjoint throw.
TEST(PsdCompletion, AdjointRefusesGradientsAtFillInPairs) {
  const ChordalDecomposition d = decomposeSingleCone(3, {});
  Vec g = pack({{1, 1, 0}, {1, 2, 1}, {0, 1, 3}});
  const Vec before = g;
  EXPECT_NO_THROW(adjoint_complete_z(d, g.data(), 0));
  EXPECT_EQ(g, before);
  g[svec(0, 2)] = 1e-6;
  EXPECT_THROW(adjoint_complete_z(d, g.data(), 0), std::runtime_error);
}

}  // namespace
}  // namespace zerbal
