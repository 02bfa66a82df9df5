// Exponential and power cone scalings against the barriers they come from:
// gradients and Hessians by central differences of the dual barrier, the
// primal gradient through the conjugacy s = -grad F*(-zt), and the secant
// conditions of the primal-dual scaling.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>

#include "cones/math/exp_pow_math.h"

namespace {

using namespace zerbal::exppow;
using Vec3 = std::array<double, 3>;

// Dual exponential barrier -log(psi) - log(-z0) - log(z2), with psi = z1 - z0 - z0 log(-z2/z0). It
// is finite only where z0 < 0, z2 > 0 and psi > 0; elsewhere a log of a negative number yields
// NaN.
double expBarrier(const Vec3& z) {
  return -std::log(z[1] - z[0] - z[0] * std::log(-z[2] / z[0])) - std::log(-z[0]) - std::log(z[2]);
}

std::function<double(const Vec3&)> powBarrier(double a) {
  return [a](const Vec3& z) {
    // phi = (z0/a)^(2a) (z1/(1-a))^(2-2a); the barrier needs z0, z1 > 0 and z2^2 < phi.
    const double phi = std::pow(z[0] / a, 2.0 * a) * std::pow(z[1] / (1.0 - a), 2.0 - 2.0 * a);
    return -std::log(phi - z[2] * z[2]) - (1.0 - a) * std::log(z[0]) - a * std::log(z[1]);
  };
}

Vec3 fdGradient(const std::function<double(const Vec3&)>& f, const Vec3& z) {
  Vec3 g{};
  for (int i = 0; i < 3; ++i) {
    // The step scales with the entry, so large entries get the same relative perturbation: z = 3
    // gives h = 3e-6, while z = 0.2 keeps h = 1e-6.
    const double h = 1e-6 * std::max(1.0, std::fabs(z[i]));
    Vec3 p = z, m = z;
    p[i] += h;
    m[i] -= h;
    g[i] = (f(p) - f(m)) / (2 * h);
  }
  return g;
}

// Random interior points of the dual cones.
Vec3 randomExpDual(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.2, 3.0);
  const double z0 = -u(rng), z2 = u(rng);
  // Substituting into psi = z1 - z0 - z0 log(-z2/z0) leaves psi equal to the last draw, so psi is
  // at least 0.2.
  const double z1 = z0 * std::log(-z2 / z0) + z0 + u(rng);  // psi > 0
  return {z0, z1, z2};
}

Vec3 randomPowDual(std::mt19937& rng, double a) {
  std::uniform_real_distribution<double> u(0.2, 3.0), f(-0.95, 0.95);
  const double z0 = u(rng), z1 = u(rng);
  // bound is sqrt(phi), and the last entry takes at most 0.95 of it, so phi - z2^2 stays positive.
  const double bound = std::pow(z0 / a, a) * std::pow(z1 / (1 - a), 1 - a);
  return {z0, z1, f(rng) * bound};
}

Vec3 randomExpPrimal(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.2, 3.0);
  const double s1 = u(rng), s2 = u(rng);
  // The first entry sits at least 0.2 below s1 log(s2/s1), which keeps the point strictly inside
  // the primal exponential cone.
  return {s1 * std::log(s2 / s1) - u(rng), s1, s2};
}

Vec3 randomPowPrimal(std::mt19937& rng, double a) {
  std::uniform_real_distribution<double> u(0.2, 3.0), f(-0.95, 0.95);
  const double s0 = u(rng), s1 = u(rng);
  return {s0, s1, f(rng) * std::pow(s0, a) * std::pow(s1, 1 - a)};
}

// The floor of 1 in the denominator makes entries near zero compare absolutely instead of
// relatively.
double rel(double a, double b) {
  return std::fabs(a - b) / std::max(1.0, std::fabs(b));
}

void expectDualDerivatives(const std::function<double(const Vec3&)>& barrier,
                           const std::function<void(const double*, double*, double*)>& dual,
                           const Vec3& z) {
  double g[3], h[6];
  dual(z.data(), g, h);
  const Vec3 fd = fdGradient(barrier, z);
  for (int i = 0; i < 3; ++i) EXPECT_LT(rel(g[i], fd[i]), 1e-6) << "gradient " << i;
  // Hessian columns by central differences of the analytic gradient.
  const int idx[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
  for (int j = 0; j < 3; ++j) {
    const double step = 1e-6 * std::max(1.0, std::fabs(z[j]));
    Vec3 p = z, m = z;
    p[j] += step;
    m[j] -= step;
    double gp[3], gm[3], hh[6];
    // hh only receives the Hessians at the shifted points, which are discarded; just the gradients
    // gp and gm are used.
    dual(p.data(), gp, hh);
    dual(m.data(), gm, hh);
    for (int i = 0; i < 3; ++i) {
      EXPECT_LT(rel(h[idx[i][j]], (gp[i] - gm[i]) / (2 * step)), 1e-5) << i << "," << j;
    }
  }
}

TEST(ExpPowMath, ExpDualGradientAndHessianMatchTheBarrier) {
  std::mt19937 rng(1);
  for (int t = 0; t < 50; ++t) expectDualDerivatives(expBarrier, expDual, randomExpDual(rng));
}

TEST(ExpPowMath, PowDualGradientAndHessianMatchTheBarrier) {
  std::mt19937 rng(2);
  for (double a : {0.1, 0.3, 0.5, 0.77, 0.95}) {
    auto dual = [a](const double* z, double* g, double* h) { powDual(z, a, g, h); };
    for (int t = 0; t < 30; ++t) expectDualDerivatives(powBarrier(a), dual, randomPowDual(rng, a));
  }
}

TEST(ExpPowMath, WrightOmegaSolvesItsEquation) {
  for (double zeta : {0.0, 0.5, 1.0, 1.5, 3.0, 4.14, 4.15, 10.0, 100.0, 1e6}) {
    const double w = wrightOmega(zeta);
    // The tolerance grows with zeta, so for zeta = 1e6 the residual of w + log w may reach 1e-7.
    EXPECT_NEAR(w + std::log(w), zeta, 1e-13 * std::max(1.0, zeta)) << zeta;
  }
}

// -grad F*(-zt) = s: zt is the gradient of the conjugate barrier at s.
void expectConjugate(const std::function<void(const double*, double*, double*)>& dual,
                     const Vec3& s, const double* zt, double tol) {
  // The dual gradient is taken at -zt, and negating it must give back s.
  const double y[3] = {-zt[0], -zt[1], -zt[2]};
  double g[3], h[6];
  dual(y, g, h);
  for (int i = 0; i < 3; ++i) EXPECT_LT(rel(-g[i], s[i]), tol) << i;
  // s dot zt must equal minus the barrier degree, which is 3 for both three-dimensional cones
  // here.
  EXPECT_NEAR(s[0] * zt[0] + s[1] * zt[1] + s[2] * zt[2], -3.0, tol);
}

TEST(ExpPowMath, ExpPrimalGradientIsConjugateToTheDualBarrier) {
  std::mt19937 rng(3);
  for (int t = 0; t < 200; ++t) {
    const Vec3 s = randomExpPrimal(rng);
    double zt[3];
    expPrimalGradient(s.data(), zt);
    expectConjugate(expDual, s, zt, 1e-10);
  }
}

TEST(ExpPowMath, PowPrimalGradientIsConjugateToTheDualBarrier) {
  std::mt19937 rng(4);
  for (double a : {0.05, 0.2, 0.5, 0.8, 0.97}) {
    auto dual = [a](const double* z, double* g, double* h) { powDual(z, a, g, h); };
    for (int t = 0; t < 200; ++t) {
      const Vec3 s = randomPowPrimal(rng, a);
      double zt[3];
      powPrimalGradient(s.data(), a, zt);
      // The Newton iteration stops on a relative step below 2^-26 without
      // taking it, which bounds the accuracy.
      expectConjugate(dual, s, zt, 1e-7);
    }
  }
}

TEST(ExpPowMath, PowPrimalGradientClosedFormWithZeroLastEntry) {
  // With s2 = 0 the expected gradient is -(a+1)/s0 = -1.3/2 = -0.65, then -(2-a)/s1 = -1.7/0.5 =
  // -3.4, and exactly 0 for the last entry.
  const double s[3] = {2.0, 0.5, 0.0}, a = 0.3;
  double zt[3];
  powPrimalGradient(s, a, zt);
  EXPECT_DOUBLE_EQ(zt[0], -(a + 1.0) / 2.0);
  EXPECT_DOUBLE_EQ(zt[1], -(2.0 - a) / 0.5);
  EXPECT_EQ(zt[2], 0.0);
}

void expectSecant(const double* hs, const Vec3& s, const Vec3& z, const double* g,
                  const double* zt) {
  // muc is <s,z>/3, the complementarity divided by the degree.
  const double muc = (s[0] * z[0] + s[1] * z[1] + s[2] * z[2]) / 3.0;
  double hz[3], dz[3], hdz[3];
  mulSym3(hs, z.data(), hz);
  // dz = z + muc zt and ds = s + muc g are the shifted points; Hs must map z to s and dz to ds.
  for (int i = 0; i < 3; ++i) dz[i] = z[i] + muc * zt[i];
  mulSym3(hs, dz, hdz);
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(rel(hz[i], s[i]), 1e-9) << "Hs z = s, entry " << i;
    EXPECT_NEAR(hdz[i], s[i] + muc * g[i], 1e-9 * std::max(1.0, std::fabs(s[i])))
        << "Hs dz = ds, entry " << i;
  }
}

TEST(ExpPowMath, ExpPrimalDualScalingMeetsBothSecantConditions) {
  std::mt19937 rng(5);
  int used = 0;
  for (int t = 0; t < 100; ++t) {
    const Vec3 s = randomExpPrimal(rng), z = randomExpDual(rng);
    double g[3], hd[6], zt[3], hs[6];
    expDual(z.data(), g, hd);
    expPrimalGradient(s.data(), zt);
    // A refused pair is skipped instead of failing the test, but the count below demands more than
    // 90 of the 100 pairs.
    if (!primalDualScaling(s.data(), z.data(), g, hd, zt, kEps, hs)) continue;
    ++used;
    expectSecant(hs, s, z, g, zt);
  }
  EXPECT_GT(used, 90);
}

TEST(ExpPowMath, PowPrimalDualScalingMeetsBothSecantConditions) {
  std::mt19937 rng(6);
  for (double a : {0.25, 0.5, 0.9}) {
    int used = 0;
    for (int t = 0; t < 100; ++t) {
      const Vec3 s = randomPowPrimal(rng, a), z = randomPowDual(rng, a);
      double g[3], hd[6], zt[3], hs[6];
      powDual(z.data(), a, g, hd);
      powPrimalGradient(s.data(), a, zt);
      if (!primalDualScaling(s.data(), z.data(), g, hd, zt, 1e-16, hs)) continue;
      ++used;
      expectSecant(hs, s, z, g, zt);
    }
    EXPECT_GT(used, 90);
  }
}

TEST(ExpPowMath, PrimalDualScalingRefusesTheCentralPath) {
  // On the central path s = -mu g(z) the shifted points vanish.
  const double z[3] = {-1.051383945322714, 0.556409619469370, 1.258967884768947};
  // hs is filled with 7 so that a write by a refusing call can be seen.
  double g[3], hd[6], zt[3], hs[6] = {7, 7, 7, 7, 7, 7};
  expDual(z, g, hd);
  // s = -g(z) puts the pair on the central path with mu = 1, where both shifted points are zero.
  const double s[3] = {-g[0], -g[1], -g[2]};
  expPrimalGradient(s, zt);
  EXPECT_FALSE(primalDualScaling(s, z, g, hd, zt, kEps, hs));
  // A refusal must leave the output untouched; only the first entry is inspected.
  EXPECT_EQ(hs[0], 7.0);
}

}  // namespace
