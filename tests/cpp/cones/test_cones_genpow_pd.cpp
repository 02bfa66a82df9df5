// Primal-dual terms of the generalized power slack cones through the scaling
// update: the corrected H = mu H*(z) + sum sigma_k c_k a_k a_k' meets both
// secant conditions H z = s and H dz = ds, the gate resets a problem, the
// central path and a scaling mode other than 0 leave the cones on dual
// scaling; the KKT sign rows follow problem 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "cones/math/genpow_math.h"
#include "cones/slack/genpow_pd_scaling.h"
#include "core/batched_vector.h"
#include "core/cones.h"

namespace zerbal {
namespace {

using Vec = std::vector<double>;

// Three problems, so the gate vector below can switch off the middle one alone.
constexpr std::int64_t kBatch = 3;

using testing::readVector;
using testing::writeVector;

double dot(const double* a, const double* b, std::int64_t n) {
  double r = 0.0;
  for (std::int64_t i = 0; i < n; ++i) r += a[i] * b[i];
  return r;
}

// User order: a wide cone (dim1 3, dim2 34) ahead of a small large one
// (dim1 2, dim2 3), so the ascending order reverses them.
class GenpowPd : public testing::ScheduledTest {
 protected:
  Cones cones;
  const Vec alphas0{0.2, 0.3, 0.5}, alphas1{0.4, 0.6};
  // User cone 0 takes rows 0-36 (3 + 34) and user cone 1 rows 37-41 (2 + 3), which gives m = 42.
  const std::int64_t rows[2] = {0, 37};
  const std::int64_t m = 42;
  std::mt19937 rng{17};

  void SetUp() override {
    testing::ScheduledTest::SetUp();
    cones.gen_power_dim1s = {3, 2};
    cones.gen_power_dim2s = {34, 3};
    cones.gen_power_alphas = {0.2, 0.3, 0.5, 0.4, 0.6};
    cones.num_gen_power_cones = 2;
    cones.setup(kBatch, nullptr);
  }

  // The returned Shape points into the fixture's alpha vectors and matches the dims passed to
  // setup.
  genpow::Shape shape(int user) const {
    return user == 0 ? genpow::Shape{alphas0.data(), 3, 34} : genpow::Shape{alphas1.data(), 2, 3};
  }

  void point(const genpow::Shape& c, bool dual, double* x) {
    std::uniform_real_distribution<double> u(0.4, 2.0), f(-1.0, 1.0);
    double logphi = 0.0, t = 0.0;
    for (std::int64_t i = 0; i < c.dim1; ++i) {
      x[i] = u(rng);
      logphi += c.alphas[i] * std::log(dual ? x[i] / c.alphas[i] : x[i]);
    }
    for (std::int64_t j = c.dim1; j < c.dim(); ++j) {
      x[j] = f(rng);
      t += x[j] * x[j];
    }
    // The tail norm is fixed at 0.7 of exp(logphi), the square root of phi, so every point lies
    // strictly inside the cone.
    const double scale = 0.7 * std::exp(logphi) / std::sqrt(t);
    for (std::int64_t j = c.dim1; j < c.dim(); ++j) x[j] *= scale;
  }

  Vec randomPoints(bool dual) {
    // Layout is problem-major: problem p's slice starts at p * m, and each cone starts at its row
    // within it.
    Vec v(m * kBatch);
    for (std::int64_t p = 0; p < kBatch; ++p)
      for (int c = 0; c < 2; ++c) point(shape(c), dual, v.data() + p * m + rows[c]);
    return v;
  }

  // Runs the update with the given gate and mode.
  bool update(const Vec& s, const Vec& z, double mu, const std::vector<std::int8_t>& gate,
              int mode) {
    BatchedVector sv(m, kBatch), zv(m, kBatch), muv(1, kBatch);
    writeVector(sv, s);
    writeVector(zv, z);
    muv.setConstant(mu, nullptr);
    std::int8_t* g = nullptr;
    // An empty gate passes a null pointer to updateSlackScaling; cudaFree on that null pointer
    // does nothing.
    if (!gate.empty()) {
      cudaMalloc(&g, gate.size());
      cudaMemcpy(g, gate.data(), gate.size(), cudaMemcpyHostToDevice);
    }
    const bool ok = cones.updateSlackScaling(sv, zv, muv, mode, nullptr, g);
    // Synchronizing before cudaFree and before the caller reads back the outputs ensures the
    // update has finished.
    cudaStreamSynchronize(nullptr);
    cudaFree(g);
    return ok;
  }
};

ZERBAL_SCHEDULED_SUITE(GenpowPd);

TEST_P(GenpowPd, TermsMeetBothSecantConditionsAndTheGateResets) {
  const Vec s = randomPoints(false), z = randomPoints(true);
  const double mu = 0.6;
  // Gate {1, 0, 1} switches off problem 1 only.
  ASSERT_TRUE(update(s, z, mu, {1, 0, 1}, 0));
  const Vec axes = readVector(cones.genpow_pd_axes), coeffs = readVector(cones.genpow_pd_coeffs);
  const Vec scales = readVector(cones.genpow_pd_scales),
            values = readVector(cones.genpow_pd_values);
  const std::int64_t total = cones.genpow_total;
  for (std::int64_t p = 0; p < kBatch; ++p) {
    for (std::int64_t j = 0; j < 2; ++j) {  // ascending order: user cone 1 - j
      const int user = static_cast<int>(1 - j);
      const genpow::Shape c = shape(user);
      // In processing order the five-dimensional cone comes first, so the second cone's six axes
      // start after 6 * 5 entries; coeffs and scales hold 6 per cone and 12 per problem.
      const std::int64_t d = c.dim(), off = j == 0 ? 0 : 5;
      const double* a = axes.data() + p * 6 * total + 6 * off;
      const double* ck = coeffs.data() + p * 12 + 6 * j;
      const double* sk = scales.data() + p * 12 + 6 * j;
      // A gated-off problem must show value 0, zero coefficients, unit scales and zero axes.
      if (p == 1) {  // gated off
        EXPECT_EQ(values[p * 2 + j], 0.0);
        for (int k = 0; k < 6; ++k) {
          EXPECT_EQ(ck[k], 0.0);
          EXPECT_EQ(sk[k], 1.0);
        }
        for (std::int64_t i = 0; i < 6 * d; ++i) EXPECT_EQ(a[i], 0.0);
        continue;
      }
      ASSERT_EQ(values[p * 2 + j], 1.0);
      const double* sc = s.data() + p * m + rows[user];
      const double* zc = z.data() + p * m + rows[user];
      // The dual scaling and the shifted points from the barriers.
      Vec g(d), pp(d), q(c.dim1), r(c.dim2), d1(c.dim1), zt(d);
      double d2;
      ASSERT_TRUE(genpow::dualRepresentation(zc, c, g.data(), pp.data(), q.data(), r.data(),
                                             d1.data(), &d2));
      genpow::primalGradient(sc, c, zt.data());
      // muc divides by the degree dim1 + 1, the same degree the conjugacy test checks.
      const double sz = dot(sc, zc, d), muc = sz / (c.dim1 + 1);
      Vec ds(d), dz(d);
      for (std::int64_t i = 0; i < d; ++i) {
        ds[i] = sc[i] + muc * g[i];
        dz[i] = zc[i] + muc * zt[i];
      }
      // The fifth and sixth coefficients are 1/<s,z> and 1/<ds,dz>; the second is checked with a
      // relative tolerance of 1e-12.
      EXPECT_DOUBLE_EQ(ck[4], 1.0 / sz);
      EXPECT_NEAR(ck[5], 1.0 / dot(ds.data(), dz.data(), d), 1e-12 / dot(ds.data(), dz.data(), d));
      // applyH forms mu H*(z) y plus sum_k sk ck (a_k . y) a_k, where each scale sk must be
      // exactly +1 or -1.
      auto applyH = [&](const Vec& y) {
        Vec out(d);
        genpow::mulRepresentation(c, pp.data(), q.data(), r.data(), d1.data(), d2, y.data(),
                                  out.data());
        for (double& e : out) e *= mu;
        for (int k = 0; k < 6; ++k) {
          EXPECT_TRUE(sk[k] == 1.0 || sk[k] == -1.0);
          const double f = sk[k] * ck[k] * dot(a + k * d, y.data(), d);
          for (std::int64_t i = 0; i < d; ++i) out[i] += f * a[k * d + i];
        }
        return out;
      };
      const Vec hz = applyH(Vec(zc, zc + d)), hdz = applyH(dz);
      for (std::int64_t i = 0; i < d; ++i) {
        EXPECT_NEAR(hz[i], sc[i], 1e-8 * std::max(1.0, std::fabs(sc[i]))) << "H z = s";
        EXPECT_NEAR(hdz[i], ds[i], 1e-8 * std::max(1.0, std::fabs(ds[i]))) << "H dz = ds";
      }
    }
  }
}

TEST_P(GenpowPd, CentralPathAndDualModeStayOnDualScaling) {
  Vec z = randomPoints(true), s(m * kBatch);
  // s = -mu_c g*(z): the shifted slack vanishes.
  for (std::int64_t p = 0; p < kBatch; ++p)
    for (int c = 0; c < 2; ++c) {
      const genpow::Shape sh = shape(c);
      const double* zc = z.data() + p * m + rows[c];
      Vec g(sh.dim()), pp(sh.dim()), q(sh.dim1), r(sh.dim2), d1(sh.dim1);
      double d2;
      genpow::dualRepresentation(zc, sh, g.data(), pp.data(), q.data(), r.data(), d1.data(), &d2);
      // s = -0.5 g with mu = 0.5: since <g,z> = -(dim1+1), muc comes out as 0.5 and ds = s + muc g
      // is exactly zero.
      for (std::int64_t i = 0; i < sh.dim(); ++i) s[p * m + rows[c] + i] = -0.5 * g[i];
    }
  ASSERT_TRUE(update(s, z, 0.5, {}, 0));
  // A zero value marks a cone left on dual scaling.
  for (double v : readVector(cones.genpow_pd_values)) EXPECT_EQ(v, 0.0);

  const Vec s2 = randomPoints(false);
  ASSERT_TRUE(update(s2, z, 0.5, {}, 0));
  for (double v : readVector(cones.genpow_pd_values)) EXPECT_EQ(v, 1.0);
  // Mode 1 on the same pair turns every value and coefficient back to zero.
  ASSERT_TRUE(update(s2, z, 0.5, {}, 1));
  for (double v : readVector(cones.genpow_pd_values)) EXPECT_EQ(v, 0.0);
  for (double v : readVector(cones.genpow_pd_coeffs)) EXPECT_EQ(v, 0.0);
}

TEST_P(GenpowPd, DiagonalSignsFollowProblemZeroInProcessingOrder) {
  const Vec s = randomPoints(false), z = randomPoints(true);
  ASSERT_TRUE(update(s, z, 0.6, {}, 0));
  const Vec scales = readVector(cones.genpow_pd_scales);
  const std::int64_t base = 4;
  // Four leading rows plus 9 rows for each of the two cones, all filled with 7 so that untouched
  // rows can be recognised.
  std::vector<std::int8_t> host(base + 18, 7);
  std::int8_t* signs = nullptr;
  cudaMalloc(&signs, host.size());
  cudaMemcpy(signs, host.data(), host.size(), cudaMemcpyHostToDevice);
  refresh_genpow_pd_dsigns(signs, cones.genpow_pd_scales.data(), cones.d_genpow_large_index, 2,
                           base, nullptr);
  cudaMemcpy(host.data(), signs, host.size(), cudaMemcpyDeviceToHost);
  cudaFree(signs);
  for (std::int64_t o = 0; o < 2; ++o) {
    // The first three rows of each cone keep the fill value; the six after them take the sign of
    // problem 0's scale for that cone in processing order.
    for (int t = 0; t < 3; ++t) EXPECT_EQ(host[base + 9 * o + t], 7);  // q, r, p rows untouched
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(host[base + 9 * o + 3 + k], scales[6 * o + k] > 0.0 ? 1 : -1);
    }
  }
}

}  // namespace
}  // namespace zerbal
