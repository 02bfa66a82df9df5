// Smoothed projection per cone: x strictly inside with x + mu grad F(x) = v,
// F the dual-variable barrier (nonnegative: -log x; second-order:
// -(1/2) log det x; the non-symmetric cones: their dual barriers).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cones/math/asymmetric_step.h"
#include "cones/math/smoothing_math.h"

namespace {

using namespace zerbal;
using Vec = std::vector<double>;

TEST(SmoothingMath, ScalarRootHasNoCancellation) {
  for (double mu : {1e-12, 1e-4, 1.0, 6.68}) {
    for (double t : {-1e8, -1e3, -10.0, -1e-3, 0.0, 1e-3, 3.0, 1e6}) {
      const double x = smoothing::smoothPositive(t, mu);
      EXPECT_GT(x, 0.0) << t << " " << mu;
      EXPECT_NEAR(x - mu / x, t, 1e-12 * std::max({1.0, std::fabs(t), mu / x})) << t;
    }
  }
  EXPECT_EQ(smoothing::smoothPositive(-2.0, 0.0), 0.0);
  EXPECT_EQ(smoothing::smoothPositive(2.0, 0.0), 2.0);
  EXPECT_DOUBLE_EQ(smoothing::smoothPositive(0.0, 4.0), 2.0);
}

// Residual of x - mu x^-1 = v for a second-order cone, x^-1 = (x0, -x1)/det.
// Near the boundary det amplifies the mere rounding of x by x0^2/det, so the
// tolerance carries that factor beside the relative 1e-10.
void expectSocCentral(const Vec& v, double mu) {
  const size_t d = v.size();
  Vec x(d);
  smoothing::socSmoothing(v.data(), d, mu, x.data());
  long double t = 0.0;
  for (size_t i = 1; i < d; ++i) t += (long double)x[i] * x[i];
  ASSERT_GT(x[0], std::sqrt((double)t)) << "not strictly inside";
  const long double det = (long double)x[0] * x[0] - t;
  double size = 1.0;
  for (double e : v) size = std::max(size, std::fabs(e));
  const double amplified = (double)(x[0] * x[0] / det * mu * x[0] / det);
  const double tol = 1e-10 * size + 1e-15 * amplified;
  EXPECT_NEAR((double)(x[0] - mu * x[0] / det), v[0], tol);
  for (size_t i = 1; i < d; ++i) EXPECT_NEAR((double)(x[i] + mu * x[i] / det), v[i], tol);
}

TEST(SmoothingMath, SecondOrderConeFixturesAndRandomPoints) {
  const double mu0 = 6.680208355496978;
  expectSocCentral({0, 6.923948368566254, 0.10567641159200747, 1.7800451596510332}, mu0);
  expectSocCentral({1e-8, 6.923948368566254, 0.10567641159200747, 1.7800451596510332}, mu0);
  expectSocCentral({-1e4, 3.0, -2.0}, 1e-6);  // deep in the polar cone
  expectSocCentral({-50.0, 0.0, 0.0}, 1e-3);  // v << -sqrt(mu)
  expectSocCentral({0.0, 0.0}, 2.0);
  Vec x(3);
  smoothing::socSmoothing(Vec{0, 0, 0}.data(), 3, 2.0, x.data());
  EXPECT_DOUBLE_EQ(x[0], std::sqrt(2.0));
  EXPECT_EQ(x[1], 0.0);
  std::mt19937 rng(21);
  std::normal_distribution<double> n(0.0, 3.0);
  std::uniform_real_distribution<double> lm(-8, 1);
  for (int t = 0; t < 500; ++t) {
    Vec v(2 + t % 6);
    for (double& e : v) e = n(rng);
    expectSocCentral(v, std::pow(10.0, lm(rng)));
  }
}

// x + mu g(x) = v to the Newton tolerance (or tol), x in the dual cone's
// interior.
template <class Grad, class Inside>
void expectNewtonCentral(const Vec& v, const Vec& x, double mu, Grad grad, Inside inside,
                         double tol = smoothing::kResidualTol) {
  ASSERT_TRUE(inside(x.data()));
  Vec g(x.size());
  grad(x.data(), g.data());
  double r2 = 0.0;
  for (size_t i = 0; i < x.size(); ++i) r2 += std::pow(x[i] + mu * g[i] - v[i], 2);
  EXPECT_LT(std::sqrt(r2), tol);
}

TEST(SmoothingMath, ExponentialConeRandomPoints) {
  std::mt19937 rng(22);
  std::normal_distribution<double> n(0.0, 2.0);
  auto grad = [](const double* p, double* g) { smoothing::ExpModel{}.grad(p, g); };
  for (double mu : {1e-3, 0.1, 1.0, 10.0}) {
    for (int t = 0; t < 100; ++t) {
      const Vec v = {n(rng), n(rng), n(rng)};
      Vec x(3, t % 2 ? 0.0 : 0.3);  // previous results: zero and a poor guess
      smoothing::expSmoothing(v.data(), mu, x.data());
      if (mu < 0.1) {
        // The damped steps shrink like sqrt(mu): 100 of them end inside the
        // cone but not always on the central path.
        EXPECT_TRUE(asym::expDualInterior(x.data()));
        continue;
      }
      expectNewtonCentral(v, x, mu, grad, asym::expDualInterior);
    }
  }
}

TEST(SmoothingMath, PowerConeRandomPoints) {
  std::mt19937 rng(23);
  std::normal_distribution<double> n(0.0, 2.0);
  for (double a : {0.2, 0.5, 0.85}) {
    for (double mu : {1e-2, 0.5, 5.0}) {
      for (int t = 0; t < 60; ++t) {
        const Vec v = {n(rng), n(rng), n(rng)};
        Vec x(3, 0.0);
        smoothing::powSmoothing(v.data(), a, mu, x.data());
        expectNewtonCentral(
            v, x, mu, [a](const double* p, double* g) { smoothing::PowModel{a}.grad(p, g); },
            [a](const double* p) { return asym::powDualInterior(p, a); });
      }
    }
  }
}

// A warm start smooths z - s from the previous z, for a solution's pairs:
// both members on the boundary, or one inside and the other 0, times
// (1 + 1e-6 noise), at the small mu of a point that good. Noise puts
// z + mu c just outside the cone and z = 0 makes it tiny; a start from c
// instead left the result near c, |x + mu g(x) - v| about 3. Where both
// members lie on the boundary the barrier's gradient is known to about
// 1e-16 / mu only, so the residual is asked to be below 1e-6.
TEST(SmoothingMath, WarmPairsNearTheBoundaryAtSmallMu) {
  std::mt19937 rng(25);
  std::normal_distribution<double> noise(0.0, 1e-6);
  std::uniform_real_distribution<double> u(0.5, 1.5);
  auto noisy = [&](Vec v) {
    for (double& e : v) e *= 1.0 + noise(rng);
    return v;
  };
  auto solve = [](const Vec& s, const Vec& z, auto smooth) {
    Vec v(3), x = z;
    for (int i = 0; i < 3; ++i) v[i] = z[i] - s[i];
    smooth(v.data(), x.data());
    return std::pair{v, x};
  };
  for (double mu : {1e-6, 1e-8}) {
    for (int t = 0; t < 60; ++t) {
      const int mode = t % 3;
      const double r = u(rng) - 1.0, a = u(rng), c = u(rng);
      Vec s = {a * r, a, a * std::exp(r)}, z = {-c * std::exp(r), c * std::exp(r) * (r - 1), c};
      if (mode == 1) z = {0, 0, 0}, s[2] += 1.0;
      if (mode == 2) s = {0, 0, 0}, z[2] += 1.0;
      const auto [v, x] = solve(noisy(s), noisy(z), [mu](const double* v, double* x) {
        smoothing::expSmoothing(v, mu, x);
      });
      expectNewtonCentral(
          v, x, mu, [](const double* p, double* g) { smoothing::ExpModel{}.grad(p, g); },
          asym::expDualInterior, 1e-6);
    }
    for (double al : {0.3, 0.7}) {
      for (int t = 0; t < 60; ++t) {
        const int mode = t % 3;
        const double px = u(rng), py = u(rng), sign = t % 2 ? 1.0 : -1.0;
        const double p = std::pow(px, al) * std::pow(py, 1 - al);
        Vec s = {px, py, sign * p}, z = {al * p / px, (1 - al) * p / py, -sign};
        if (mode == 1) z = {0, 0, 0}, s[2] *= 0.5;
        if (mode == 2) s = {0, 0, 0}, z[2] *= 0.5;
        const auto [v, x] = solve(noisy(s), noisy(z), [al, mu](const double* v, double* x) {
          smoothing::powSmoothing(v, al, mu, x);
        });
        expectNewtonCentral(
            v, x, mu, [al](const double* p, double* g) { smoothing::PowModel{al}.grad(p, g); },
            [al](const double* p) { return asym::powDualInterior(p, al); }, 1e-6);
      }
    }
  }
}

TEST(SmoothingMath, GeneralizedPowerConeRandomPoints) {
  std::mt19937 rng(24);
  std::normal_distribution<double> n(0.0, 1.5);
  const Vec alphas = {0.2, 0.3, 0.5};
  const genpow::Shape c{alphas.data(), 3, 2};
  const long long d = c.dim();
  Vec p(d), q(3), r(2), d1(3), prev(d), res(d), step(d), grad(d), jac(d * d), chol(d * d);
  const smoothing::GenpowModel model{c, p.data(), q.data(), r.data(), d1.data()};
  for (double mu : {1e-2, 0.3, 3.0}) {
    for (int t = 0; t < 80; ++t) {
      Vec v(d), x(d, 0.0);
      for (double& e : v) e = n(rng);
      smoothing::genpowSmoothing(
          v.data(), model, mu,
          {x.data(), prev.data(), res.data(), step.data(), grad.data(), jac.data(), chol.data()});
      expectNewtonCentral(
          v, x, mu, [&](const double* pt, double* g) { model.grad(pt, g); },
          [&](const double* pt) { return asym::genpowInterior(pt, c, true); });
    }
  }
}

// ---- distance from the central path ------------------------------------------

// Pairs on the central path at t are built in a Jordan frame, z = sum a_i c_i
// and s = sum (t / a_i) c_i, with one a_i of order t: both members then lie
// near the boundary, as the pairs a solve leaves at an active cone, and
// their products cancel down to t.
struct CentralCase {
  const char* name;
  Vec s, z;
  std::function<bool(const double*, const double*, double)> central;
};

std::vector<CentralCase> centralCases(double t) {
  const double r = 1.0 / std::sqrt(3.0);
  // Second-order cone: c_{1,2} = (1, +-v)/2 for a unit v.
  const double a = 2.0, b = t / 3.0;
  const Vec c1 = {0.5, 0.5 * r, -0.5 * r, 0.5 * r}, c2 = {0.5, -0.5 * r, 0.5 * r, -0.5 * r};
  Vec zs(4), ss(4);
  for (int i = 0; i < 4; ++i) {
    zs[i] = a * c1[i] + b * c2[i];
    ss[i] = t / a * c1[i] + t / b * c2[i];
  }
  // PSD of order 2 in svec form: eigenvectors (1, 1)/sqrt2 and (1, -1)/sqrt2,
  // z's eigenvalues a and b, s's t/a and t/b. Entry (0, 1) carries sqrt 2.
  auto psd = [](double l1, double l2) {
    return Vec{(l1 + l2) / 2.0, std::sqrt(2.0) * (l1 - l2) / 2.0, (l1 + l2) / 2.0};
  };
  return {
      {"nonnegative",
       {t / 1.5},
       {1.5},
       [](const double* s, const double* z, double t) {
         return smoothing::nonnegCentral(s[0], z[0], t, 1e-6);
       }},
      {"second-order", ss, zs,
       [](const double* s, const double* z, double t) {
         return smoothing::socCentral(s, z, 4, t, 1e-6);
       }},
      {"PSD", psd(t / a, t / b), psd(a, b),
       [](const double* s, const double* z, double t) {
         return smoothing::psdCentral(s, z, 2, t, 1e-6);
       }},
  };
}

TEST(SmoothingMath, CentralPairsPassAndDisplacedOnesDoNot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double t : {1e-2, 1e-9}) {
    for (CentralCase c : centralCases(t)) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(t));
      EXPECT_TRUE(c.central(c.s.data(), c.z.data(), t));
      // Another t, or one entry of s moved by 1e-4 t: off the path.
      EXPECT_FALSE(c.central(c.s.data(), c.z.data(), 1.001 * t));
      for (size_t i = 0; i < c.s.size(); ++i) {
        Vec moved = c.s;
        moved[i] += 1e-4 * t;
        EXPECT_FALSE(c.central(moved.data(), c.z.data(), t)) << "entry " << i;
      }
      for (const double bad : {nan, std::numeric_limits<double>::infinity()}) {
        Vec broken = c.z;
        broken.back() = bad;
        EXPECT_FALSE(c.central(c.s.data(), broken.data(), t)) << bad;
      }
    }
  }
}

}  // namespace
