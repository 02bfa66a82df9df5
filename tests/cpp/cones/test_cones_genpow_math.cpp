// Generalized power cone mathematics against the dual barrier
// F*(z) = -log(phi - ||w||^2) - sum (1 - a_i) log u_i: gradient and compact
// Hessian by central differences, the Woodbury solve by the product, and the
// primal gradient through conjugacy.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <vector>

#include "cones/math/genpow_math.h"

namespace {

using namespace zerbal;
using Vec = std::vector<double>;

// shape() points into alphas, so the Shape stays valid only while the Cone lives and alphas is not
// resized.
struct Cone {
  Vec alphas;
  long long dim2;
  genpow::Shape shape() const { return {alphas.data(), (long long)alphas.size(), dim2}; }
};

double barrier(const Cone& c, const Vec& z) {
  double logphi = 0.0, w = 0.0, rest = 0.0;
  for (size_t i = 0; i < c.alphas.size(); ++i) {
    // Summing 2 a_i log(z_i/a_i) gives log phi, so exp(logphi) is phi itself; w collects the
    // squared norm of the trailing dim2 entries.
    logphi += 2 * c.alphas[i] * std::log(z[i] / c.alphas[i]);
    rest += (1 - c.alphas[i]) * std::log(z[i]);
  }
  for (size_t j = c.alphas.size(); j < z.size(); ++j) w += z[j] * z[j];
  return -std::log(std::exp(logphi) - w) - rest;
}

// Rep holds the gradient and the compact Hessian factors: p spans the whole cone, q and d1 span
// the dim1 head, r spans the dim2 tail, and d2 is a scalar.
struct Rep {
  Vec grad, p, q, r, d1;
  double d2 = 0.0;
};

Rep represent(const Cone& c, const Vec& z) {
  const size_t d1 = c.alphas.size(), d = z.size();
  Rep rep{Vec(d), Vec(d), Vec(d1), Vec(c.dim2), Vec(d1)};
  // EXPECT_TRUE rather than ASSERT_TRUE, because the helper returns a value; a refusal is recorded
  // and the Rep is still returned.
  EXPECT_TRUE(genpow::dualRepresentation(z.data(), c.shape(), rep.grad.data(), rep.p.data(),
                                         rep.q.data(), rep.r.data(), rep.d1.data(), &rep.d2));
  return rep;
}

Vec hessianTimes(const Cone& c, const Rep& rep, const Vec& v) {
  Vec out(v.size());
  genpow::mulRepresentation(c.shape(), rep.p.data(), rep.q.data(), rep.r.data(), rep.d1.data(),
                            rep.d2, v.data(), out.data());
  return out;
}

// Weights drawn in [0.2, 1) and then divided by their sum add up to 1, so none is zero and the
// largest is under five times the smallest; for example, 0.5 and 1.0 become 1/3 and 2/3.
Cone randomCone(std::mt19937& rng, size_t dim1, long long dim2) {
  std::uniform_real_distribution<double> u(0.2, 1.0);
  Vec a(dim1);
  double sum = 0.0;
  for (auto& x : a) sum += (x = u(rng));
  for (auto& x : a) x /= sum;
  return {a, dim2};
}

// Interior point of the dual cone (divided: u_i / a_i in phi) or of the
// primal cone, with ||w|| at a random fraction of its largest value.
Vec randomPoint(std::mt19937& rng, const Cone& c, bool dual) {
  std::uniform_real_distribution<double> u(0.3, 2.0), f(-1.0, 1.0);
  const size_t d1 = c.alphas.size();
  Vec z(d1 + c.dim2);
  double logphi = 0.0;
  for (size_t i = 0; i < d1; ++i) {
    z[i] = u(rng);
    logphi += c.alphas[i] * std::log(dual ? z[i] / c.alphas[i] : z[i]);
  }
  double n = 0.0;
  for (size_t j = d1; j < z.size(); ++j) n += (z[j] = f(rng)) * z[j];
  // logphi here is half of log phi, so the tail norm becomes a fraction below 0.95 of sqrt(phi),
  // keeping phi - ||w||^2 positive.
  const double scale =
      std::uniform_real_distribution<double>(0.0, 0.95)(rng) * std::exp(logphi) / std::sqrt(n);
  for (size_t j = d1; j < z.size(); ++j) z[j] *= scale;
  return z;
}

struct Dims {
  size_t dim1;
  long long dim2;
};

// Listed as "dim1xdim2" rather than as the struct's bytes.
void PrintTo(const Dims& d, std::ostream* out) {
  *out << d.dim1 << "x" << d.dim2;
}

class GenpowMath : public ::testing::TestWithParam<Dims> {};

TEST_P(GenpowMath, RepresentationMatchesBarrierDerivatives) {
  // The seed is derived from the shape, so each instantiation draws its own reproducible cones:
  // 1x1 gives 32 and 20x20 gives 640.
  std::mt19937 rng(GetParam().dim1 * 31 + GetParam().dim2);
  for (int t = 0; t < 20; ++t) {
    const Cone c = randomCone(rng, GetParam().dim1, GetParam().dim2);
    const Vec z = randomPoint(rng, c, true);
    const Rep rep = represent(c, z);
    for (size_t j = 0; j < z.size(); ++j) {
      const double h = 1e-6 * std::max(1.0, std::fabs(z[j]));
      Vec zp = z, zm = z;
      zp[j] += h;
      zm[j] -= h;
      EXPECT_NEAR(rep.grad[j], (barrier(c, zp) - barrier(c, zm)) / (2 * h),
                  1e-6 * std::max(1.0, std::fabs(rep.grad[j])));
      // Hessian column j against differences of the gradient.
      const Rep rp = represent(c, zp), rm = represent(c, zm);
      Vec e(z.size(), 0.0);
      e[j] = 1.0;
      const Vec col = hessianTimes(c, rep, e);
      for (size_t i = 0; i < z.size(); ++i) {
        const double fd = (rp.grad[i] - rm.grad[i]) / (2 * h);
        EXPECT_NEAR(col[i], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << i << "," << j;
      }
    }
  }
}

TEST_P(GenpowMath, WoodburySolveInvertsTheProduct) {
  std::mt19937 rng(GetParam().dim1 * 7 + GetParam().dim2);
  std::normal_distribution<double> n(0.0, 1.0);
  for (int t = 0; t < 20; ++t) {
    const Cone c = randomCone(rng, GetParam().dim1, GetParam().dim2);
    const Rep rep = represent(c, randomPoint(rng, c, true));
    Vec v(c.alphas.size() + c.dim2), u(v.size());
    for (auto& x : v) x = n(rng);
    ASSERT_TRUE(genpow::solveRepresentation(c.shape(), rep.p.data(), rep.q.data(), rep.r.data(),
                                            rep.d1.data(), rep.d2, v.data(), u.data()));
    const Vec back = hessianTimes(c, rep, u);
    // The tolerance is absolute because v has standard-normal entries.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(back[i], v[i], 1e-9);
  }
}

TEST_P(GenpowMath, PrimalGradientIsConjugateToTheDualBarrier) {
  std::mt19937 rng(GetParam().dim1 * 13 + GetParam().dim2);
  for (int t = 0; t < 50; ++t) {
    const Cone c = randomCone(rng, GetParam().dim1, GetParam().dim2);
    const Vec s = randomPoint(rng, c, false);
    Vec zt(s.size()), y(s.size());
    genpow::primalGradient(s.data(), c.shape(), zt.data());
    for (size_t i = 0; i < s.size(); ++i) y[i] = -zt[i];
    const Rep rep = represent(c, y);
    double sz = 0.0;
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_NEAR(-rep.grad[i], s[i], 1e-9 * std::max(1.0, std::fabs(s[i])));
      sz += s[i] * zt[i];
    }
    // The degree of the barrier is dim1 + 1, so, for example, five weights require <s, zt> = -6.
    EXPECT_NEAR(sz, -(double)(c.alphas.size() + 1), 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, GenpowMath,
                         ::testing::Values(Dims{1, 1}, Dims{2, 1}, Dims{2, 3}, Dims{3, 2},
                                           Dims{5, 4}, Dims{20, 20}));

TEST(GenpowMathEdges, ZeroTailTakesTheClosedFormGradient) {
  const Cone c{{0.25, 0.75}, 2};
  const Vec s = {1.5, 0.5, 0.0, 0.0};
  Vec zt(4);
  genpow::primalGradient(s.data(), c.shape(), zt.data());
  // A zero tail gives zt_i = -(1 + a_i)/s_i on the head, here -1.25/1.5 and -1.75/0.5, and exactly
  // zero on the tail.
  EXPECT_DOUBLE_EQ(zt[0], -1.25 / 1.5);
  EXPECT_DOUBLE_EQ(zt[1], -1.75 / 0.5);
  EXPECT_EQ(zt[2], 0.0);
  EXPECT_EQ(zt[3], 0.0);
}

TEST(GenpowMathEdges, NonInteriorDualPointIsRefused) {
  const Cone c{{0.5, 0.5}, 1};
  // Every output is filled with 9 so that writes by a refusing call can be detected; grad[0] is
  // checked below.
  Vec grad(3, 9), p(3, 9), q(2, 9), r(1, 9), d1(2, 9);
  double d2 = 9;
  // With weights 0.5 and heads 1, phi = 2 * 2 = 4, while the tail 2.5 squares to 6.25, so the
  // second point lies outside the dual cone.
  const Vec negativeHead = {-1.0, 1.0, 0.1}, outside = {1.0, 1.0, 2.5};
  for (const Vec& z : {negativeHead, outside}) {
    EXPECT_FALSE(genpow::dualRepresentation(z.data(), c.shape(), grad.data(), p.data(), q.data(),
                                            r.data(), d1.data(), &d2));
  }
  EXPECT_EQ(grad[0], 9.0);
}

}  // namespace
