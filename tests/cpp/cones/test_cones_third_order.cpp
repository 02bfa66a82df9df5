// Third-order corrections against central differences of the dual barrier
// Hessians: eta = (1/2) (d/dh) H(z + h u) v at h = 0, with u = H^-1 ds.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "cones/math/exp_pow_math.h"
#include "cones/math/genpow_math.h"
#include "cones/math/third_order_corrections.h"

namespace {

using namespace zerbal;
using Vec = std::vector<double>;

// For the central differences, truncation error is of order kStep^2 (about 1e-10) and rounding
// error is of order 1e-16 / kStep (about 1e-11). Both are far below the 1e-5 tolerance.
constexpr double kStep = 1e-5;

// Returns (H(z + h u) v - H(z - h u) v) / 2h with h = kStep. The Hessian comes back from hess as
// six packed entries of a symmetric 3x3 matrix, and mulSym3 applies it.
Vec directionalHessian3(void (*hess)(const double*, double, double*), const double* z, double a,
                        const double* u, const double* v) {
  double zp[3], zm[3], hp[6], hm[6], rp[3], rm[3];
  for (int i = 0; i < 3; ++i) {
    zp[i] = z[i] + kStep * u[i];
    zm[i] = z[i] - kStep * u[i];
  }
  hess(zp, a, hp);
  hess(zm, a, hm);
  exppow::mulSym3(hp, v, rp);
  exppow::mulSym3(hm, v, rm);
  return {(rp[0] - rm[0]) / (2 * kStep), (rp[1] - rm[1]) / (2 * kStep),
          (rp[2] - rm[2]) / (2 * kStep)};
}

// These adapters drop the gradient so both cones fit directionalHessian3's signature. The
// exponential cone has no parameter, so a is ignored.
void expHess(const double* z, double, double* h) {
  double g[3];
  exppow::expDual(z, g, h);
}
void powHess(const double* z, double a, double* h) {
  double g[3];
  exppow::powDual(z, a, g, h);
}

// eta must equal half the difference quotient. The tolerance is relative where |fd| > 1 and
// absolute otherwise.
void expectCorrection(const double* eta, const Vec& fd) {
  for (size_t i = 0; i < fd.size(); ++i) {
    EXPECT_NEAR(eta[i], 0.5 * fd[i], 1e-5 * std::max(1.0, std::fabs(fd[i]))) << i;
  }
}

TEST(ThirdOrder, ExponentialConeMatchesDifferencesOfTheHessian) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u01(0.2, 3.0);
  std::normal_distribution<double> n(0.0, 0.3);
  for (int t = 0; t < 100; ++t) {
    // z0 is negative and z2 is positive, and z1 exceeds z0 log(-z2/z0) + z0 by a margin of 0.2 to
    // 3.
    const double z0 = -u01(rng), z2 = u01(rng);
    const double z[3] = {z0, z0 * std::log(-z2 / z0) + z0 + u01(rng), z2};
    double g[3], h[6], ds[3], v[3], u[3], eta[3];
    exppow::expDual(z, g, h);
    for (int i = 0; i < 3; ++i) {
      ds[i] = n(rng);
      v[i] = n(rng);
    }
    // u = H^-1 ds is the direction the correction is differentiated along. The back-product
    // confirms the solve before it is used.
    ASSERT_TRUE(third_order::solveSym3(h, ds, u));
    double back[3];
    exppow::mulSym3(h, u, back);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], ds[i], 1e-10);
    third_order::expCorrection(z, u, v, eta);
    expectCorrection(eta, directionalHessian3(expHess, z, 0.0, u, v));
  }
}

TEST(ThirdOrder, PowerConeMatchesDifferencesOfTheHessian) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<double> u01(0.3, 2.0), f(-0.9, 0.9);
  std::normal_distribution<double> n(0.0, 0.3);
  for (double a : {0.2, 0.5, 0.7}) {
    for (int t = 0; t < 60; ++t) {
      const double z0 = u01(rng), z1 = u01(rng);
      // |z2| stays below (z0/a)^a (z1/(1-a))^(1-a) by the factor |f|, which is at most 0.9.
      const double z[3] = {z0, z1, f(rng) * std::pow(z0 / a, a) * std::pow(z1 / (1 - a), 1 - a)};
      double g[3], h[6], ds[3], v[3], u[3], eta[3];
      exppow::powDual(z, a, g, h);
      for (int i = 0; i < 3; ++i) {
        ds[i] = n(rng);
        v[i] = n(rng);
      }
      ASSERT_TRUE(third_order::solveSym3(h, ds, u));
      third_order::powCorrection(z, a, u, v, eta);
      expectCorrection(eta, directionalHessian3(powHess, z, a, u, v));
    }
  }
}

TEST(ThirdOrder, SingularHessianGivesNoFactor) {
  // The packed entries describe a singular matrix, so solveSym3 must refuse to factor it.
  const double h[6] = {1, 1, 0, 1, 0, 1}, v[3] = {1, 2, 3};
  double u[3];
  EXPECT_FALSE(third_order::solveSym3(h, v, u));
}

// alphas sets the first block's exponents and its size. dim2 sets the size of the second block.
struct GenpowCase {
  Vec alphas;
  long long dim2;
};

TEST(ThirdOrder, GeneralizedPowerConeMatchesDifferencesOfTheHessian) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> u01(0.3, 2.0), f(-1.0, 1.0);
  std::normal_distribution<double> n(0.0, 0.05);
  const std::vector<GenpowCase> cases = {{{0.3, 0.7}, 1}, {{0.2, 0.3, 0.5}, 3}, {{1.0}, 2}};
  int checked = 0;
  for (const GenpowCase& gc : cases) {
    const genpow::Shape c{gc.alphas.data(), (long long)gc.alphas.size(), gc.dim2};
    const size_t d = c.dim();
    for (int t = 0; t < 40; ++t) {
      Vec z(d);
      double logphi = 0.0, w = 0.0;
      // The first block is positive, with logphi = sum alpha_i log(z_i / alpha_i). The second
      // block is then rescaled so that its norm is 0.8 exp(logphi).
      for (long long i = 0; i < c.dim1; ++i) {
        z[i] = u01(rng);
        logphi += gc.alphas[i] * std::log(z[i] / gc.alphas[i]);
      }
      for (size_t j = c.dim1; j < d; ++j) w += (z[j] = f(rng)) * z[j];
      const double scale = 0.8 * std::exp(logphi) / std::sqrt(w);
      for (size_t j = c.dim1; j < d; ++j) z[j] *= scale;

      // Resets every output buffer to its size, calls dualRepresentation, and passes on its
      // success flag. The gradient is discarded.
      auto rep = [&](const Vec& at, Vec& p, Vec& q, Vec& r, Vec& d1, double& d2) {
        Vec grad(d);
        p.assign(d, 0);
        q.assign(c.dim1, 0);
        r.assign(c.dim2, 0);
        d1.assign(c.dim1, 0);
        return genpow::dualRepresentation(at.data(), c, grad.data(), p.data(), q.data(), r.data(),
                                          d1.data(), &d2);
      };
      Vec p, q, r, d1, ds(d), v(d), u(d), gpsi(d), eta(d);
      double d2;
      ASSERT_TRUE(rep(z, p, q, r, d1, d2));
      for (size_t i = 0; i < d; ++i) {
        ds[i] = n(rng);
        v[i] = n(rng);
      }
      third_order::genpowCorrection(c, {p.data(), q.data(), r.data(), d1.data(), d2}, z.data(),
                                    v.data(), ds.data(), u.data(), gpsi.data(), eta.data());
      double maxEta = 0, maxDs = 0;
      for (size_t i = 0; i < d; ++i) {
        maxEta = std::max(maxEta, std::fabs(eta[i]));
        maxDs = std::max(maxDs, std::fabs(ds[i]));
      }
      // genpowCorrection caps max |eta| at 7 max |ds|. Capped samples are not the plain
      // derivative, so they are skipped. The 1e-12 slack catches caps that rounding left just
      // below the limit.
      if (maxEta >= 7 * maxDs * (1 - 1e-12)) continue;  // clamped: not the plain derivative
      ++checked;
      Vec zp(d), zm(d), hp(d), hm(d);
      for (size_t i = 0; i < d; ++i) {
        zp[i] = z[i] + kStep * u[i];
        zm[i] = z[i] - kStep * u[i];
      }
      Vec pp, qp, rp, d1p, pm, qm, rm, d1m;
      double d2p, d2m;
      ASSERT_TRUE(rep(zp, pp, qp, rp, d1p, d2p));
      ASSERT_TRUE(rep(zm, pm, qm, rm, d1m, d2m));
      genpow::mulRepresentation(c, pp.data(), qp.data(), rp.data(), d1p.data(), d2p, v.data(),
                                hp.data());
      genpow::mulRepresentation(c, pm.data(), qm.data(), rm.data(), d1m.data(), d2m, v.data(),
                                hm.data());
      Vec fd(d);
      for (size_t i = 0; i < d; ++i) fd[i] = (hp[i] - hm[i]) / (2 * kStep);
      expectCorrection(eta.data(), fd);
    }
  }
  // Of the 120 samples (3 cases times 40), more than 60 must escape the cap, so the comparison is
  // not mostly skipped.
  EXPECT_GT(checked, 60);
}

TEST(ThirdOrder, GeneralizedPowerCorrectionIsClampedToSevenTimesDs) {
  const Vec alphas = {0.5, 0.5};
  const genpow::Shape c{alphas.data(), 2, 1};
  // Close to the boundary the correction dwarfs a small ds.
  const Vec z = {1.0, 1.0, 1.999};
  Vec p(3), q(2), r(1), d1(2), grad(3), u(3), gpsi(3), eta(3);
  double d2;
  ASSERT_TRUE(genpow::dualRepresentation(z.data(), c, grad.data(), p.data(), q.data(), r.data(),
                                         d1.data(), &d2));
  const Vec v = {0.5, -0.5, 0.5}, ds = {1e-3, 1e-3, -1e-3};
  third_order::genpowCorrection(c, {p.data(), q.data(), r.data(), d1.data(), d2}, z.data(),
                                v.data(), ds.data(), u.data(), gpsi.data(), eta.data());
  double maxEta = 0;
  for (double e : eta) maxEta = std::max(maxEta, std::fabs(e));
  // The largest |ds| is 1e-3, so the capped max |eta| must be exactly 7e-3.
  EXPECT_NEAR(maxEta, 7e-3, 1e-15);
}

}  // namespace
