// PSD slack cone operations against dense linear algebra: the Nesterov-Todd
// scaling (R' Z R = Lambda = R^-1 S R^-T, W = R R'), the failure flags of
// indefinite blocks, the batch-wide start-up shift and the eigenvalue
// smoothing, on cones given out of order (k = 5, 1, 2).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "cones/slack/psd_ops.h"
#include "core/batched_vector.h"
#include "core/cones.h"

namespace zerbal {
namespace {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

constexpr std::int64_t kBatch = 2;

using testing::readVector;
using testing::writeVector;

Mat fromSvec(const double* sv, std::int64_t k) {
  Mat a(k, Vec(k));
  for (std::int64_t j = 0; j < k; ++j)
    for (std::int64_t i = 0; i <= j; ++i) {
      const double v = sv[j * (j + 1) / 2 + i] / (i == j ? 1.0 : std::sqrt(2.0));
      a[i][j] = a[j][i] = v;
    }
  return a;
}

void toSvec(const Mat& a, double* sv) {
  const std::int64_t k = a.size();
  for (std::int64_t j = 0; j < k; ++j)
    for (std::int64_t i = 0; i <= j; ++i) {
      sv[j * (j + 1) / 2 + i] = a[i][j] * (i == j ? 1.0 : std::sqrt(2.0));
    }
}

Mat colMajor(const double* p, std::int64_t k) {
  Mat a(k, Vec(k));
  for (std::int64_t j = 0; j < k; ++j)
    for (std::int64_t i = 0; i < k; ++i) a[i][j] = p[j * k + i];
  return a;
}

Mat mul(const Mat& a, const Mat& b, bool ta = false, bool tb = false) {
  const std::size_t k = a.size();
  Mat c(k, Vec(k, 0.0));
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t l = 0; l < k; ++l) {
        c[i][j] += (ta ? a[l][i] : a[i][l]) * (tb ? b[j][l] : b[l][j]);
      }
  return c;
}

Mat randomSpd(std::mt19937& rng, std::int64_t k, double shift) {
  std::normal_distribution<double> n(0.0, 1.0);
  Mat g(k, Vec(k));
  for (auto& r : g)
    for (double& e : r) e = n(rng);
  Mat a = mul(g, g, false, true);
  for (std::int64_t i = 0; i < k; ++i) a[i][i] += shift;
  return a;
}

Mat diag(const std::vector<double>& d) {
  Mat a(d.size(), Vec(d.size(), 0.0));
  for (std::size_t i = 0; i < d.size(); ++i) a[i][i] = d[i];
  return a;
}

class PsdOps : public testing::ScheduledTest {
 protected:
  Cones cones;
  const std::vector<std::int64_t> userDims{5, 1, 2};
  std::vector<std::int64_t> rows;  // first row of each user-order cone
  std::int64_t m = 0;
  std::mt19937 rng{5};

  void SetUp() override {
    testing::ScheduledTest::SetUp();
    cones.num_nonneg_cones = 1;  // the PSD region does not start at row 0
    cones.psd_cone_dims = userDims;
    cones.num_psd_cones = 3;
    cones.setup(kBatch, nullptr);
    std::int64_t row = 1;
    for (std::int64_t k : userDims) {
      rows.push_back(row);
      row += k * (k + 1) / 2;
    }
    m = row;
  }

  // Slack vector with the given user-order blocks in every problem.
  Vec slack(const std::vector<std::vector<Mat>>& perProblem) {
    Vec v(m * kBatch, 1.0);
    for (std::int64_t p = 0; p < kBatch; ++p)
      for (std::size_t c = 0; c < userDims.size(); ++c) {
        toSvec(perProblem[p][c], v.data() + p * m + rows[c]);
      }
    return v;
  }

  std::vector<std::vector<Mat>> randomBlocks(double shift) {
    std::vector<std::vector<Mat>> all(kBatch);
    for (auto& blocks : all)
      for (std::int64_t k : userDims) blocks.push_back(randomSpd(rng, k, shift));
    return all;
  }
};

ZERBAL_SCHEDULED_SUITE(PsdOps);

double maxDiff(const Mat& a, const Mat& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j) d = std::max(d, std::fabs(a[i][j] - b[i][j]));
  return d;
}

TEST_P(PsdOps, NesterovToddScalingOfEveryBlock) {
  const auto sBlocks = randomBlocks(0.5), zBlocks = randomBlocks(0.5);
  BatchedVector s(m, kBatch), z(m, kBatch);
  writeVector(s, slack(sBlocks));
  writeVector(z, slack(zBlocks));
  cones.scaling_ok[0] = cones.scaling_ok[1] = 1;
  cones.updatePsdScaling(s.data(), z.data(), m, cones.d_scaling_ok, nullptr);
  cudaStreamSynchronize(nullptr);
  EXPECT_EQ(cones.scaling_ok[0], 1);
  EXPECT_EQ(cones.scaling_ok[1], 1);
  const Vec r = readVector(cones.psd_r), rinv = readVector(cones.psd_r_inv);
  const Vec lambda = readVector(cones.psd_lambda);
  // Ordered cones: k = 1, 2, 5 are user cones 1, 2, 0.
  const std::int64_t userOf[3] = {1, 2, 0};
  for (std::int64_t p = 0; p < kBatch; ++p) {
    std::int64_t mat = p * cones.psd_dim_sq_total, vec = p * cones.psd_dim_total;
    for (std::int64_t c = 0; c < 3; ++c) {
      const std::int64_t k = cones.psd_cone_dims[c];
      const Mat R = colMajor(r.data() + mat, k), Ri = colMajor(rinv.data() + mat, k);
      const Mat& S = sBlocks[p][userOf[c]];
      const Mat& Z = zBlocks[p][userOf[c]];
      Mat L(k, Vec(k, 0.0));
      for (std::int64_t i = 0; i < k; ++i) L[i][i] = lambda[vec + i];
      EXPECT_LT(maxDiff(mul(mul(R, Z, true), R), L), 1e-9) << "R' Z R, k = " << k;
      EXPECT_LT(maxDiff(mul(mul(Ri, S), Ri, false, true), L), 1e-9) << "R^-1 S R^-T, k = " << k;
      const Mat W = mul(R, R, false, true);
      EXPECT_LT(maxDiff(mul(mul(W, Z), W), S), 1e-9) << "W Z W = S, k = " << k;
      if (k == 1) {
        const double a = S[0][0], cz = Z[0][0];
        EXPECT_NEAR(lambda[vec], std::sqrt(a * cz), 1e-12);
        EXPECT_NEAR(W[0][0], std::sqrt(a / cz), 1e-12);
      }
      mat += k * k;
      vec += k;
    }
  }
}

TEST_P(PsdOps, IndefiniteBlockClearsOnlyItsProblemsFlag) {
  auto sBlocks = randomBlocks(0.5);
  const auto zBlocks = randomBlocks(0.5);
  sBlocks[1][0][2][2] = -3.0;  // problem 1, k = 5: not positive definite
  BatchedVector s(m, kBatch), z(m, kBatch);
  writeVector(s, slack(sBlocks));
  writeVector(z, slack(zBlocks));
  cones.scaling_ok[0] = cones.scaling_ok[1] = 1;
  cones.updatePsdScaling(s.data(), z.data(), m, cones.d_scaling_ok, nullptr);
  cudaStreamSynchronize(nullptr);
  EXPECT_EQ(cones.scaling_ok[0], 1);
  EXPECT_EQ(cones.scaling_ok[1], 0);
}

TEST_P(PsdOps, StartUpShiftIsEachProblemsOwn) {
  // Problem 0 has a negative eigenvalue (-2, in its k = 2 block) and
  // positive ones summing to 14; problem 1 is inside its cones (smallest
  // eigenvalue 1, sum 16). The degree is 10, so d = max(0.1 S / 10, 1) = 1.
  std::vector<std::vector<Mat>> blocks(kBatch);
  blocks[0] = {diag({2, 2, 2, 2, 2}), diag({1}), diag({-2, 3})};
  blocks[1] = {diag({2, 2, 2, 2, 1}), diag({3}), diag({2, 2})};
  Vec v = slack(blocks);
  BatchedVector vv(m, kBatch);
  writeVector(vv, v);
  cones.shiftPsdIntoInterior(vv, nullptr, 10.0);
  const Vec after = readVector(vv);
  // Problem 0's diagonals grow by 2 to reach the boundary and then by d;
  // problem 1's smallest eigenvalue already reaches d, so it keeps its start
  // whatever problem 0 holds.
  const double shift[] = {3.0, 0.0};
  for (std::int64_t p = 0; p < kBatch; ++p) {
    EXPECT_EQ(after[p * m], 1.0);  // the nonnegative row is not touched
    for (std::size_t c = 0; c < userDims.size(); ++c) {
      const std::int64_t k = userDims[c];
      for (std::int64_t j = 0; j < k; ++j)
        for (std::int64_t i = 0; i <= j; ++i) {
          const std::int64_t at = p * m + rows[c] + j * (j + 1) / 2 + i;
          EXPECT_DOUBLE_EQ(after[at], v[at] + (i == j ? shift[p] : 0.0))
              << "problem " << p << " cone " << c;
        }
    }
  }
}

TEST_P(PsdOps, StartUpShiftIgnoresNotANumberEigenvalues) {
  // Problem 1's k = 5 block holds a NaN; its eigenvalues must not hide the
  // smallest eigenvalue -2 of the problem's k = 2 block, whichever block is
  // decomposed first.
  std::vector<std::vector<Mat>> blocks(kBatch);
  blocks[0] = {diag({2, 2, 2, 2, 2}), diag({2}), diag({-2, 3})};
  blocks[1] = blocks[0];
  blocks[1][0][0][1] = blocks[1][0][1][0] = std::nan("");
  Vec v = slack(blocks);
  BatchedVector vv(m, kBatch);
  writeVector(vv, v);
  // A large degree keeps d = 1 whatever the NaN block contributes to S.
  cones.shiftPsdIntoInterior(vv, nullptr, 1e12);
  const Vec after = readVector(vv);
  for (std::int64_t p = 0; p < kBatch; ++p)
    for (std::size_t c = 0; c < userDims.size(); ++c) {
      if (p == 1 && c == 0) continue;
      const std::int64_t k = userDims[c];
      for (std::int64_t j = 0; j < k; ++j) {
        const std::int64_t at = p * m + rows[c] + j * (j + 1) / 2 + j;
        EXPECT_DOUBLE_EQ(after[at], v[at] + 3.0) << "problem " << p << " cone " << c;
      }
    }
}

TEST_P(PsdOps, SmoothingSolvesTheCentralPathEquation) {
  std::normal_distribution<double> n(0.0, 2.0);
  std::vector<std::vector<Mat>> blocks(kBatch);
  for (auto& b : blocks)
    for (std::int64_t k : userDims) {
      Mat a(k, Vec(k));
      for (std::int64_t i = 0; i < k; ++i)
        for (std::int64_t j = 0; j <= i; ++j) a[i][j] = a[j][i] = n(rng);
      b.push_back(a);
    }
  BatchedVector in(m, kBatch), out(m, kBatch), mu(1, kBatch);
  writeVector(in, slack(blocks));
  writeVector(mu, {0.3, 1e-3});
  cones.smoothedProjection(out, in, mu, nullptr);
  cudaStreamSynchronize(nullptr);
  const Vec x = readVector(out);
  const double mus[kBatch] = {0.3, 1e-3};
  for (std::int64_t p = 0; p < kBatch; ++p)
    for (std::size_t c = 0; c < userDims.size(); ++c) {
      const std::int64_t k = userDims[c];
      const Mat X = fromSvec(x.data() + p * m + rows[c], k);
      // X - mu X^-1 = V  <=>  X^2 - V X - mu I = 0.
      Mat lhs = mul(X, X);
      const Mat vx = mul(blocks[p][c], X);
      for (std::int64_t i = 0; i < k; ++i)
        for (std::int64_t j = 0; j < k; ++j) lhs[i][j] -= vx[i][j] + (i == j ? mus[p] : 0.0);
      EXPECT_LT(maxDiff(lhs, Mat(k, Vec(k, 0.0))), 1e-9) << "k = " << k;
      // Strictly inside: a Cholesky factorisation exists.
      Mat l = X;
      for (std::int64_t j = 0; j < k; ++j) {
        for (std::int64_t t = 0; t < j; ++t) l[j][j] -= l[j][t] * l[j][t];
        ASSERT_GT(l[j][j], 0.0);
        l[j][j] = std::sqrt(l[j][j]);
        for (std::int64_t i = j + 1; i < k; ++i) {
          for (std::int64_t t = 0; t < j; ++t) l[i][j] -= l[i][t] * l[j][t];
          l[i][j] /= l[j][j];
        }
      }
    }
}

}  // namespace
}  // namespace zerbal
