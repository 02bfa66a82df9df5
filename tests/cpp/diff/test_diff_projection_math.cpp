// The per-cone dual projections and their derivatives checked on the host:
// each derivative against central finite differences of its own projection
// at random points away from the case boundaries, the worked examples, and
// the membership properties that characterise a projection onto a cone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "diff/projections/exp_pow_projection_math.h"
#include "diff/projections/genpow_projection_math.h"
#include "diff/projections/soc_projection_math.h"

namespace zerbal {
namespace {

using Vec = std::vector<double>;
using Projection = std::function<Vec(const Vec&)>;

// The dense d x d Jacobian of f at u by central differences.
Vec finiteDifferenceJacobian(const Projection& f, const Vec& u, double h = 1e-6) {
  const std::size_t d = u.size();
  Vec J(d * d);
  for (std::size_t j = 0; j < d; ++j) {
    Vec up = u, down = u;
    up[j] += h;
    down[j] -= h;
    const Vec fu = f(up), fd = f(down);
    for (std::size_t i = 0; i < d; ++i) J[i * d + j] = (fu[i] - fd[i]) / (2 * h);
  }
  return J;
}

void expectMatrixNear(const Vec& actual, const Vec& expected, double tol, const Vec& u) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < actual.size(); ++k) {
    EXPECT_NEAR(actual[k], expected[k], tol) << "entry " << k << " at u[0] = " << u[0];
  }
}

Vec unpackUpper(const Vec& packed, std::size_t d) {
  Vec D(d * d);
  std::size_t k = 0;
  for (std::size_t r = 0; r < d; ++r) {
    for (std::size_t c = r; c < d; ++c, ++k) D[r * d + c] = D[c * d + r] = packed[k];
  }
  return D;
}

// ---- second-order cones ----------------------------------------------------------

Vec socProject(const Vec& u) {
  const long long d = static_cast<long long>(u.size());
  const double nrm = socproj::tailNorm(u.data(), d);
  Vec out(u.size());
  for (long long j = 0; j < d; ++j) out[j] = socproj::projectEntry(u.data(), j, nrm);
  return out;
}

Vec socDense(const Vec& u) {
  const std::size_t d = u.size();
  Vec packed(d * (d + 1) / 2);
  socproj::packedDerivative(u.data(), static_cast<long long>(d), socproj::tailNorm(u.data(), d),
                            packed.data());
  return unpackUpper(packed, d);
}

Vec socRankTwoDense(const Vec& u) {
  const std::size_t d = u.size();
  const socproj::RankTwo r =
      socproj::rankTwo(u[0], socproj::tailNorm(u.data(), d), socproj::kTailEpsilon);
  Vec diag(d), a(d), b(d), D(d * d);
  for (std::size_t k = 0; k < d; ++k) socproj::rankTwoEntry(r, k, u[k], &diag[k], &a[k], &b[k]);
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      D[i * d + j] = (i == j ? diag[i] : 0.0) + r.alpha * a[i] * a[j] + r.beta * b[i] * b[j];
    }
  }
  return D;
}

TEST(DiffSocProjection, BothDerivativeFormsMatchFiniteDifferencesInEveryCase) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> f(-1.0, 1.0);
  for (std::size_t d : {2u, 3u, 4u, 5u, 9u}) {
    for (double t : {3.0 * d, 0.3, -0.2, -3.0 * d}) {  // inside, boundary case twice, polar
      Vec u(d);
      u[0] = t;
      for (std::size_t k = 1; k < d; ++k) u[k] = f(rng);
      const Vec fd = finiteDifferenceJacobian(socProject, u);
      expectMatrixNear(socDense(u), fd, 1e-6, u);
      expectMatrixNear(socRankTwoDense(u), fd, 1e-6, u);
    }
  }
}

TEST(DiffSocProjection, WorkedExamplesAndBoundaries) {
  EXPECT_EQ(socProject({0, 3, 4}), (Vec{2.5, 1.5, 2.0}));
  Vec packed(6);
  socproj::packedDerivative(Vec{0, 3, 4}.data(), 3, 5.0, packed.data());
  expectMatrixNear(packed, {0.5, 0.3, 0.4, 0.5, 0.0, 0.5}, 1e-15, {0.0});

  const Vec u5{0, 3, 4, 0, 0};
  EXPECT_EQ(socProject(u5), (Vec{2.5, 1.5, 2.0, 0.0, 0.0}));
  const socproj::RankTwo r = socproj::rankTwo(0.0, 5.0, socproj::kTailEpsilon);
  EXPECT_EQ(r.alpha, 0.5);
  EXPECT_EQ(r.beta, -0.5);
  Vec diag(5), a(5), b(5);
  for (int k = 0; k < 5; ++k) socproj::rankTwoEntry(r, k, u5[k], &diag[k], &a[k], &b[k]);
  EXPECT_EQ(diag, (Vec{0, 0.5, 0.5, 0.5, 0.5}));
  expectMatrixNear(a, {1, 0.6, 0.8, 0, 0}, 1e-15, u5);
  expectMatrixNear(b, {0, 0.6, 0.8, 0, 0}, 1e-15, u5);

  // t = nrm is inside (identity), t = -nrm polar; u = 0 is inside.
  EXPECT_EQ(socProject({5, 3, 4}), (Vec{5, 3, 4}));
  EXPECT_EQ(socDense({5, 3, 4}), (Vec{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(socProject({-5, 3, 4}), (Vec{0, 0, 0}));
  EXPECT_EQ(socDense({-5, 3, 4}), Vec(9, 0.0));
  EXPECT_EQ(socDense({0, 0, 0}), (Vec{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // A NaN takes the boundary case and propagates.
  EXPECT_TRUE(std::isnan(socProject({NAN, 1, 0})[0]));
}

TEST(DiffSocProjection, ZeroTailOfADirectConeGetsTheDegenerateRankTwoForm) {
  const socproj::RankTwo r = socproj::rankTwo(0.0, 1e-301, 1e-300);
  ASSERT_EQ(r.c, socproj::Case::Boundary);
  double diag, a, b;
  socproj::rankTwoEntry(r, 0, 0.0, &diag, &a, &b);
  EXPECT_EQ((Vec{diag, a, b}), (Vec{0, 1, 0}));
  socproj::rankTwoEntry(r, 3, 0.0, &diag, &a, &b);
  EXPECT_EQ((Vec{diag, a, b}), (Vec{0, 0, 0}));
  EXPECT_EQ(r.alpha, 0.5);
  EXPECT_EQ(r.beta, 0.0);
}

TEST(DiffSocProjection, SmoothedDerivativeWorkedExampleAndLargeForm) {
  const Vec z{2, 1, 0};
  const socproj::Smoothed s = socproj::smoothed(2.0, 1.0, 1.0);
  EXPECT_DOUBLE_EQ(s.c0, 0.75);
  EXPECT_DOUBLE_EQ(s.gamma, 3.0 / 44.0);
  EXPECT_DOUBLE_EQ(s.h, 21.0 / 44.0);
  EXPECT_DOUBLE_EQ(s.rho, -44.0 / 45.0);
  Vec packed(6);
  socproj::smoothedPacked(s, z.data(), 3, packed.data());
  const Vec expected{0.7, 0.2, 0.0, 0.7, 0.0, 0.75};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(packed[k], expected[k], 1e-15) << k;
  // The large form states the same matrix: diag c0, a = e, b = f, alpha =
  // -gamma, beta = -rho.
  const Vec full = unpackUpper(packed, 3);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double di, ai, bi, dj, aj, bj;
      socproj::smoothedEntry(s, i, z[i], &di, &ai, &bi);
      socproj::smoothedEntry(s, j, z[j], &dj, &aj, &bj);
      EXPECT_NEAR((i == j ? di : 0.0) - s.gamma * ai * aj - s.rho * bi * bj, full[i * 3 + j],
                  1e-15);
    }
  }
  // On or outside the boundary of the interior: identity.
  EXPECT_TRUE(socproj::smoothed(1.0, 1.0, 1.0).identity);
  EXPECT_TRUE(socproj::smoothed(0.5, 1.0, 1.0).identity);
}

// On the central path s = mu z^-1 (Jordan inverse (z0, -zb) / Delta), so
// u = z - s is a function of z; the smoothed derivative dz/du is the inverse
// of its Jacobian.
Vec inverse(Vec a, std::size_t d) {
  Vec inv(d * d, 0.0);
  for (std::size_t i = 0; i < d; ++i) inv[i * d + i] = 1.0;
  for (std::size_t k = 0; k < d; ++k) {
    std::size_t piv = k;
    for (std::size_t i = k + 1; i < d; ++i) {
      if (std::fabs(a[i * d + k]) > std::fabs(a[piv * d + k])) piv = i;
    }
    for (std::size_t j = 0; j < d; ++j) {
      std::swap(a[k * d + j], a[piv * d + j]);
      std::swap(inv[k * d + j], inv[piv * d + j]);
    }
    const double p = a[k * d + k];
    for (std::size_t j = 0; j < d; ++j) {
      a[k * d + j] /= p;
      inv[k * d + j] /= p;
    }
    for (std::size_t i = 0; i < d; ++i) {
      if (i == k) continue;
      const double f = a[i * d + k];
      for (std::size_t j = 0; j < d; ++j) {
        a[i * d + j] -= f * a[k * d + j];
        inv[i * d + j] -= f * inv[k * d + j];
      }
    }
  }
  return inv;
}

TEST(DiffSocProjection, SmoothedDerivativeInvertsTheCentralPathMap) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> f(-1.0, 1.0);
  for (std::size_t d : {2u, 3u, 4u, 6u}) {
    for (double mu : {0.05, 0.7}) {
      Vec z(d);
      double tail = 0.0;
      for (std::size_t k = 1; k < d; ++k) {
        z[k] = f(rng);
        tail += z[k] * z[k];
      }
      z[0] = std::sqrt(tail) + 0.3 + 0.5 * (f(rng) + 1.0);
      auto centralU = [mu](const Vec& v) {
        double sq = 0.0;
        for (std::size_t k = 1; k < v.size(); ++k) sq += v[k] * v[k];
        const double delta = v[0] * v[0] - sq;
        Vec u(v.size());
        for (std::size_t k = 0; k < v.size(); ++k)
          u[k] = v[k] - mu * (k == 0 ? v[0] : -v[k]) / delta;
        return u;
      };
      const Vec expected = inverse(finiteDifferenceJacobian(centralU, z), d);
      Vec packed(d * (d + 1) / 2);
      socproj::smoothedPacked(socproj::smoothed(z[0], tail, mu), z.data(), d, packed.data());
      expectMatrixNear(unpackUpper(packed, d), expected, 1e-6, z);
    }
  }
}

// ---- exponential and power cones --------------------------------------------------------

Vec expDual(const Vec& u) {
  const expproj::Point p = expproj::projectPrimal(u[0], u[1], u[2]);
  return {u[0] + p.x, u[1] + p.y, u[2] + p.z};
}

Vec expDerivative(const Vec& u) {
  Vec D(9);
  expproj::derivative(u[0], u[1], u[2], D.data());
  return D;
}

Vec powDual(const Vec& u, double a) {
  Vec p(3);
  powproj::projectPrimal(u[0], u[1], u[2], a, p.data());
  return {u[0] + p[0], u[1] + p[1], u[2] + p[2]};
}

Vec powDerivative(const Vec& u, double a) {
  Vec D(9);
  powproj::derivative(u[0], u[1], u[2], a, D.data());
  return D;
}

// The Newton searches stop at 1e-8, which bounds the accuracy of the
// difference quotients. Random points reach every case (inside K*, inside -K, both heads positive,
// the boundary search) and, with this seed, none lies close enough to a
// boundary between cases for the difference quotient to straddle it. The
// exponential search stops at 1e-8, which bounds the quotient's accuracy.
std::vector<Vec> randomPoints(int count) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> f(-1.0, 1.0);
  std::vector<Vec> points;
  for (int i = 0; i < count; ++i) points.push_back({f(rng), f(rng), f(rng)});
  return points;
}

TEST(DiffExpProjection, DerivativeMatchesFiniteDifferencesInEveryCase) {
  for (const Vec& u : randomPoints(30)) {
    expectMatrixNear(expDerivative(u), finiteDifferenceJacobian(expDual, u, 1e-4), 2e-4, u);
  }
}

TEST(DiffExpProjection, WorkedExamples) {
  const expproj::Point p = expproj::projectPrimal(-1.0, 0.0, 0.2);
  EXPECT_NEAR(p.x, 0.0489, 5e-5);
  EXPECT_NEAR(p.y, 0.0466, 5e-5);
  EXPECT_NEAR(p.z, 0.1331, 5e-5);
  EXPECT_NEAR(p.y * std::exp(p.x / p.y), p.z, 1e-6);  // on the boundary of K
  const Vec P = expDual({-1.0, 0.0, 0.2});
  EXPECT_NEAR(P[0], -0.9511, 5e-5);
  EXPECT_NEAR(P[2], 0.3331, 5e-5);

  EXPECT_EQ(expDual({0, 0, 0}), (Vec{0, 0, 0}));
  const Vec D0 = expDerivative({0, 0, 0});
  const Vec third{1, 1, -1, 1, 1, -1, -1, -1, 1};
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(D0[k], third[k] / 3.0, 1e-12) << k;

  EXPECT_EQ(expDual({0.3, 0.5, 0.7}), (Vec{0, 0.5, 0.7}));
  EXPECT_EQ(expDual({0.3, 0.5, -0.7}), (Vec{0, 0.5, 0}));
  EXPECT_EQ(expDerivative({0.3, 0.5, 0.7}), (Vec{0, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(expDerivative({0.3, 0.5, -0.7}), (Vec{0, 0, 0, 0, 1, 0, 0, 0, 0}));
}

// Near the corner, where the projection lands on the face y = 0 (x0 > 0,
// y0 < 0: p = (0, 0, z0)), the curved boundary's implicit derivative had
// been taken: D was diag(0, 0, 1) instead of diag(1, 1, 0).
TEST(DiffExpProjection, DerivativeIsThatOfThePieceTheProjectionTook) {
  expectMatrixNear(expDerivative({-0.02, 0.5, -1.0}), {1, 0, 0, 0, 1, 0, 0, 0, 0}, 1e-9, {-0.02});
  // A grid across the case boundaries (faces y = 0 and x = 0, the corner,
  // both interiors, the curved boundary) at two scales, the second near the
  // origin. Points where the forward and backward quotients disagree
  // straddle a case boundary and have no derivative to compare with.
  const double h = 1e-4;
  for (double scale : {1.0, 0.1}) {
    for (double r = -0.3; r <= 0.3; r += 0.03) {
      for (double s = -0.3; s <= 1.0; s += 0.1) {
        for (double t = -1.0; t <= 0.5; t += 0.1) {
          const Vec u{scale * (r + 1.3e-3), scale * (s + 2.9e-3), scale * (t + 0.7e-3)};
          const Vec P = expDual(u);
          Vec central(9);
          bool kink = false;
          for (int j = 0; j < 3; ++j) {
            Vec up = u, down = u;
            up[j] += h;
            down[j] -= h;
            const Vec Pu = expDual(up), Pd = expDual(down);
            for (int i = 0; i < 3; ++i) {
              central[3 * i + j] = (Pu[i] - Pd[i]) / (2 * h);
              kink = kink || std::fabs((Pu[i] - P[i]) - (P[i] - Pd[i])) > 1e-2 * h;
            }
          }
          if (kink) continue;
          const Vec D = expDerivative(u);
          for (int k = 0; k < 9; ++k) {
            ASSERT_NEAR(D[k], central[k], 1e-2)
                << "entry " << k << " at u = (" << u[0] << ", " << u[1] << ", " << u[2] << ")";
          }
        }
      }
    }
  }
}

TEST(DiffPowProjection, DerivativeMatchesFiniteDifferencesInEveryCase) {
  for (double a : {0.35, 0.5, 0.8}) {
    for (const Vec& u : randomPoints(20)) {
      auto f = [a](const Vec& v) { return powDual(v, a); };
      expectMatrixNear(powDerivative(u, a), finiteDifferenceJacobian(f, u, 1e-5), 1e-4, u);
    }
  }
}

TEST(DiffPowProjection, FlatThirdEntry) {
  // |t| <= 1e-8 and neither interior test: P(u) = (max(r, 0), max(s, 0), t).
  const Vec P = powDual({-0.5, 0.8, 1e-9}, 0.4);
  EXPECT_EQ(P[0], 0.0);
  EXPECT_EQ(P[1], 0.8);
  EXPECT_EQ(P[2], 1e-9);
  // alpha = 1/2, r < 0 < s: D[2][2] = 1 - x0 / (2|y0| + x0).
  EXPECT_NEAR(powDerivative({-0.5, 0.8, 0.0}, 0.5)[8], 1.0 - 0.5 / (1.6 + 0.5), 1e-15);
  EXPECT_EQ(powDerivative({-0.5, 0.0, 0.0}, 0.5)[8], 1.0);
  // Other exponents: the dominant head decides.
  EXPECT_EQ(powDerivative({-0.5, 0.8, 0.0}, 0.7)[8], 0.0);
  EXPECT_EQ(powDerivative({-0.5, 0.8, 0.0}, 0.3)[8], 1.0);
}

// ---- generalized power cones -----------------------------------------------------

struct GenpowCase {
  Vec alphas;
  long long dim2;
};

Vec genpowDual(const Vec& u, const GenpowCase& c) {
  Vec v(u.size()), out(u.size());
  genpowproj::projectDual({u.data(), c.alphas.data(), (long long)c.alphas.size(), c.dim2, v.data()},
                          out.data());
  return out;
}

Vec genpowDerivative(const Vec& u, const GenpowCase& c) {
  const std::size_t d = u.size(), dim1 = c.alphas.size();
  Vec v(d), work(7 * dim1), dd(d), u1(d), w1(d), u2(d), w2(d), u3(d), D(d * d);
  double sigma = 0;
  genpowproj::Work w;
  for (int j = 0; j < 7; ++j) w.a[j] = work.data() + j * dim1;
  genpowproj::derivative(
      {u.data(), c.alphas.data(), (long long)dim1, c.dim2, v.data()}, w,
      {dd.data(), u1.data(), w1.data(), u2.data(), w2.data(), u3.data(), &sigma});
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j < d; ++j) {
      D[i * d + j] = (i == j ? dd[i] : 0.0) + u1[i] * w1[j] + u2[i] * w2[j] + sigma * u3[i] * u3[j];
    }
  }
  return D;
}

TEST(DiffGenpowProjection, DerivativeMatchesFiniteDifferencesInEveryCase) {
  const std::vector<std::pair<GenpowCase, Vec>> cases = {
      {{{0.4, 0.6}, 1}, {-0.3, 0.5, 0.8}},        // boundary, dim2 = 1
      {{{0.4, 0.6}, 2}, {0.6, -0.2, 0.9, -0.4}},  // boundary
      {{{0.2, 0.3, 0.5}, 3}, {-0.4, -0.6, 0.3, 1.0, 0.5, -0.7}},
      {{{0.5, 0.5}, 2}, {0.8, 0.9, 0.1, 0.2}},    // u inside K*: D = I
      {{{0.5, 0.5}, 2}, {-0.8, -0.9, 0.1, 0.2}},  // -u inside K: D = 0
  };
  for (const auto& [c, u] : cases) {
    auto f = [&c](const Vec& v) { return genpowDual(v, c); };
    expectMatrixNear(genpowDerivative(u, c), finiteDifferenceJacobian(f, u, 1e-6), 1e-5, u);
  }
}

TEST(DiffGenpowProjection, SpecialCases) {
  const GenpowCase c{{0.3, 0.7}, 2};
  // Zero tail: P(u) = u + (max(-u, 0) on the head, 0 on the tail); D has
  // 0 / 1 / 0.5 on the head by the sign of v, 1 on the tail.
  EXPECT_EQ(genpowDual({-0.5, 0.4, 0.0, 0.0}, c), (Vec{0.0, 0.4, 0.0, 0.0}));
  const Vec D = genpowDerivative({-0.5, 0.0, 0.0, 0.0}, c);
  EXPECT_EQ((Vec{D[0], D[5], D[10], D[15]}), (Vec{0.0, 0.5, 1.0, 1.0}));
  // dim2 = 1: the tail diagonal is exactly 1 and sigma 0.
  const GenpowCase one{{0.4, 0.6}, 1};
  Vec v(3), work(14), dd(3), u1(3), w1(3), u2(3), w2(3), u3(3);
  double sigma = -1;
  genpowproj::Work w;
  for (int j = 0; j < 7; ++j) w.a[j] = work.data() + 2 * j;
  const Vec u{-0.3, 0.5, 0.8};
  genpowproj::derivative(
      {u.data(), one.alphas.data(), 2, 1, v.data()}, w,
      {dd.data(), u1.data(), w1.data(), u2.data(), w2.data(), u3.data(), &sigma});
  EXPECT_EQ(dd[2], 1.0);
  EXPECT_EQ(sigma, 0.0);
}

// Phi(zeta) of a cone at v: the product of the head roots minus zeta.
double genpowPhi(const genpowproj::Cone& c, double zeta, double N) {
  double logSum = 0.0;
  for (long long k = 0; k < c.dim1; ++k) {
    logSum += c.alphas[k] * std::log(genpowproj::headRoot(c.v[k], c.alphas[k], zeta, N, 0.0));
  }
  return std::exp(logSum) - zeta;
}

// The derivative's Newton search leaves the floored head entries out of its
// slope and had stopped far from the projection's root (alpha = (0.128,
// 0.872), u = (1.6952, -2.0905, 0.8569): 0.1973 against 0.8324) on about
// 2% of random points, strongly negative heads most of all.
TEST(DiffGenpowProjection, DerivativeZetaIsTheProjectionsRoot) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> f(-1.0, 1.0), weight(0.05, 1.0);
  for (int trial = 0; trial < 4000; ++trial) {
    const long long dim1 = 2 + trial % 3, dim2 = 1 + trial / 3 % 3;
    Vec alphas(dim1), u(dim1 + dim2), v(dim1 + dim2), work(7 * dim1);
    double sum = 0.0;
    for (double& a : alphas) sum += a = weight(rng);
    for (double& a : alphas) a /= sum;
    for (double& x : u) x = 2.0 * f(rng);
    if (trial % 2 == 0) u[trial % dim1] = 3.0 + 2.0 * f(rng);  // a strongly negative head of v
    if (trial == 0) alphas = {0.128, 0.872}, u = {1.6952, -2.0905, 0.8569};
    const genpowproj::Cone c{u.data(), alphas.data(), dim1, dim2, v.data()};
    genpowproj::loadV(c);
    const double sq = genpowproj::tailSq(c);
    if (genpowproj::loadAndClassify(c, sq) != 0 || sq < 1e-16) continue;
    const double N = std::sqrt(sq);
    genpowproj::Work w;
    for (int j = 0; j < 7; ++j) w.a[j] = work.data() + j * dim1;
    const double projected = genpowproj::projectionZeta(c, N);
    const double derived = genpowproj::derivativeZeta(c, w, N);
    // Equal, or the derivative's the closer root where the projection's
    // looser stop leaves it on a flat Phi.
    if (std::fabs(derived - projected) > 1e-7 * (1.0 + N)) {
      EXPECT_LE(std::fabs(genpowPhi(c, derived, N)), std::fabs(genpowPhi(c, projected, N)))
          << "trial " << trial << ": zeta " << derived << " against " << projected;
    }
  }
}

// The projection onto K* is characterised by P(u) in K*, P(u) - u in K and
// <P(u), P(u) - u> = 0: an oracle independent of the root searches.
// u = P(u) - p with P(u) in K*, p in K and the two orthogonal.
void expectPowerMoreau(const Vec& u, double a, int trial) {
  const Vec Q = powDual(u, a);
  const Vec q{Q[0] - u[0], Q[1] - u[1], Q[2] - u[2]};
  EXPECT_NEAR(Q[0] * q[0] + Q[1] * q[1] + Q[2] * q[2], 0.0, 1e-6) << trial;
  EXPECT_GE(std::pow(q[0], a) * std::pow(q[1], 1 - a), std::fabs(q[2]) - 1e-6) << trial;
  EXPECT_GE(std::pow(Q[0] / a, a) * std::pow(Q[1] / (1 - a), 1 - a), std::fabs(Q[2]) - 1e-6)
      << trial;
}

// A strongly negative head made the plain Newton search cycle between 0 and
// an overshoot and stop far from the root.
TEST(DiffPowProjection, VanishingHeadStillReachesTheBoundary) {
  expectPowerMoreau({1.59, -1.72, 0.026}, 0.35, 0);
  const Vec Q = powDual({1.59, -1.72, 0.026}, 0.35);
  EXPECT_NEAR(-(Q[2] - 0.026), 0.02433, 5e-5);
}

TEST(DiffDualProjections, MoreauDecompositionHoldsForTheRootSearches) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> f(-2.0, 2.0);
  for (int trial = 0; trial < 40; ++trial) {
    const Vec u{f(rng), f(rng), f(rng)};
    const Vec P = expDual(u);
    const Vec p{P[0] - u[0], P[1] - u[1], P[2] - u[2]};  // in K
    EXPECT_NEAR(P[0] * p[0] + P[1] * p[1] + P[2] * p[2], 0.0, 1e-6) << trial;
    if (p[1] > 1e-6) {
      EXPECT_LE(p[1] * std::exp(p[0] / p[1]), p[2] + 1e-6) << trial;
    }

    expectPowerMoreau(u, 0.35, trial);

    const GenpowCase g{{0.2, 0.5, 0.3}, 2};
    const Vec ug{f(rng), f(rng), f(rng), f(rng), f(rng)};
    const Vec G = genpowDual(ug, g);
    double inner = 0.0, headDual = 0.0, tailP = 0.0, headPrimal = 0.0, tailG = 0.0;
    for (int k = 0; k < 5; ++k) {
      const double pk = G[k] - ug[k];
      inner += G[k] * pk;
      if (k < 3) {
        headDual += g.alphas[k] * std::log(G[k] / g.alphas[k]);
        headPrimal += g.alphas[k] * std::log(pk);
      } else {
        tailG += G[k] * G[k];
        tailP += pk * pk;
      }
    }
    EXPECT_NEAR(inner, 0.0, 1e-6) << trial;
    EXPECT_GE(std::exp(headDual), std::sqrt(tailG) - 1e-6) << trial;
    EXPECT_GE(std::exp(headPrimal), std::sqrt(tailP) - 1e-6) << trial;
  }
}

}  // namespace
}  // namespace zerbal
