// Second-order cone mathematics against dense references: the Nesterov-Todd
// scaling matrix W = eta [w0 w1'; w1 I + w1 w1'/(1 + w0)] must give
// W z = W^-1 s = lambda, and the step length must agree with bisection on
// cone membership.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "cones/math/soc_math.h"

namespace {

using namespace zerbal;
using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

// Builds the dense scaling matrix row by row. Because it is symmetric, m[0][i] and m[i][0] are set
// together. For a w with w0^2 - |w1|^2 = 1 (the test checks this), w0 is at least 1, so the 1 + w0
// denominator is at least 2.
Mat ntMatrix(const Vec& w, double eta) {
  const size_t d = w.size();
  Mat m(d, Vec(d, 0.0));
  m[0][0] = eta * w[0];
  for (size_t i = 1; i < d; ++i) {
    m[0][i] = m[i][0] = eta * w[i];
    for (size_t j = 1; j < d; ++j) m[i][j] = eta * ((i == j) + w[i] * w[j] / (1.0 + w[0]));
  }
  return m;
}

// Multiplies a square dense matrix by a vector. The matrix must be at least v.size() by v.size().
Vec mul(const Mat& m, const Vec& v) {
  Vec r(v.size(), 0.0);
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t j = 0; j < v.size(); ++j) r[i] += m[i][j] * v[j];
  return r;
}

// Takes a and b by value because elimination overwrites them. There is no pivot check: a zero
// pivot yields inf or NaN, which then fails the maxDiff comparisons.
Vec solve(Mat a, Vec b) {  // Gaussian elimination with partial pivoting
  const size_t n = b.size();
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    std::swap(b[c], b[p]);
    for (size_t r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      for (size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  Vec x(n);
  // The i-- > 0 form counts from n - 1 down to 0 without wrapping the unsigned index below zero.
  for (size_t i = n; i-- > 0;) {
    double acc = b[i];
    for (size_t k = i + 1; k < n; ++k) acc -= a[i][k] * x[k];
    x[i] = acc / a[i][i];
  }
  return x;
}

// Jordan product and its inverse: x o y = (<x, y>, x0 y1 + y0 x1).
Vec jordan(const Vec& x, const Vec& y) {
  Vec r(x.size());
  r[0] = 0.0;
  for (size_t i = 0; i < x.size(); ++i) r[0] += x[i] * y[i];
  for (size_t i = 1; i < x.size(); ++i) r[i] = x[0] * y[i] + y[0] * x[i];
  return r;
}

// Builds the matrix of y -> l o y one column at a time, by applying the product to each unit
// vector, then solves it densely.
Vec jordanSolve(const Vec& l, const Vec& v) {  // l o x = v
  Mat a(l.size(), Vec(l.size(), 0.0));
  for (size_t i = 0; i < l.size(); ++i) {
    Vec e(l.size(), 0.0);
    e[i] = 1.0;
    const Vec c = jordan(l, e);
    for (size_t r = 0; r < l.size(); ++r) a[r][i] = c[r];
  }
  return solve(a, v);
}

// x0 exceeds the tail norm by 0.05 to 2, so each point lies strictly inside the cone with a
// margin.
Vec randomInterior(std::mt19937& rng, size_t d) {
  std::normal_distribution<double> n(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.05, 2.0);
  Vec x(d);
  double t = 0.0;
  for (size_t i = 1; i < d; ++i) {
    x[i] = n(rng);
    t += x[i] * x[i];
  }
  x[0] = std::sqrt(t) + u(rng);
  return x;
}

// The error is relative where |b| > 1 and absolute otherwise. For example, a = 101 and b = 100
// give 0.01.
double maxDiff(const Vec& a, const Vec& b) {
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i)
    m = std::max(m, std::fabs(a[i] - b[i]) / std::max(1.0, std::fabs(b[i])));
  return m;
}

// The parameter is the cone dimension. Each test also seeds its generator from it, so every
// dimension sees fixed data.
class SocMath : public ::testing::TestWithParam<int> {};

TEST_P(SocMath, NesterovToddIdentities) {
  const size_t d = GetParam();
  std::mt19937 rng(d);
  for (int t = 0; t < 40; ++t) {
    const Vec s = randomInterior(rng, d), z = randomInterior(rng, d);
    Vec w(d), lambda(d);
    const soc::NtScalars r = soc::ntScaling(s.data(), z.data(), d, w.data(), lambda.data());
    ASSERT_EQ(r.status, soc::NtStatus::Ok);
    // w is normalised to unit determinant, so W's scale lives in eta alone.
    EXPECT_NEAR(w[0] * w[0] - soc::tailDot(w.data(), w.data(), d), 1.0, 1e-10);
    const Mat wm = ntMatrix(w, r.eta);
    EXPECT_LT(maxDiff(mul(wm, z), lambda), 1e-10);
    // W^-1 s is checked by solving W x = s rather than by forming an inverse.
    EXPECT_LT(maxDiff(solve(wm, s), lambda), 1e-10);

    // W^2 in all stored forms: the product, the packed block and the expansion.
    const Vec v = randomInterior(rng, d);
    const Vec ref = mul(wm, mul(wm, v));
    Vec out(d);
    soc::mulHs(w.data(), r.eta, v.data(), d, out.data());
    EXPECT_LT(maxDiff(out, ref), 1e-10);
    // The packed form holds the upper triangle row by row in d(d+1)/2 entries, and k follows (i,
    // j) with j >= i. Since W is symmetric, column j of W^2 is W times row j of W.
    Vec packed(d * (d + 1) / 2);
    soc::packedHessian(w.data(), r.eta, d, packed.data());
    for (size_t i = 0, k = 0; i < d; ++i)
      for (size_t j = i; j < d; ++j, ++k) {
        EXPECT_NEAR(packed[k], mul(wm, wm[j])[i], 1e-10 * std::max(1.0, std::fabs(packed[k])));
      }
    // The expansion writes W^2 as eta^2 (D + u u' - v v'), where D is diagonal with dc first and 1
    // elsewhere. Both u and v have tails proportional to w's tail, and v has a zero head.
    const soc::Expansion e = soc::expansion(r);
    const double e2 = r.eta * r.eta;
    Vec u(d), vv(d);
    u[0] = e.u0;
    vv[0] = 0.0;
    for (size_t i = 1; i < d; ++i) {
      u[i] = e.uTail * w[i];
      vv[i] = e.vTail * w[i];
    }
    for (size_t i = 0; i < d; ++i)
      for (size_t j = 0; j < d; ++j) {
        const double dij = i == j ? (i == 0 ? e.dc : 1.0) : 0.0;
        const double h = e2 * (dij + u[i] * u[j] - vv[i] * vv[j]);
        EXPECT_NEAR(h, mul(wm, wm[j])[i], 1e-9 * std::max(1.0, std::fabs(h)));
      }
  }
}

TEST_P(SocMath, ScaledProductsMatchDenseForms) {
  const size_t d = GetParam();
  std::mt19937 rng(100 + d);
  std::normal_distribution<double> n(0.0, 1.0);
  for (int t = 0; t < 20; ++t) {
    const Vec s = randomInterior(rng, d), z = randomInterior(rng, d);
    Vec w(d), lambda(d), ds(d), dz(d);
    const soc::NtScalars r = soc::ntScaling(s.data(), z.data(), d, w.data(), lambda.data());
    for (size_t i = 0; i < d; ++i) {
      ds[i] = n(rng);
      dz[i] = n(rng);
    }
    const Mat wm = ntMatrix(w, r.eta);

    // ds_from_dz: W (lambda \ ds).
    Vec out(d);
    soc::dsFromDzOffset(lambda.data(), w.data(), r.eta, ds.data(), z.data(), d, out.data());
    // The reference divides ds by lambda in the Jordan sense through jordanSolve, then applies W.
    EXPECT_LT(maxDiff(out, mul(wm, jordanSolve(lambda, ds))), 1e-9);

    // combined shift: (W^-1 ds) o (W dz) - sigma mu e, with the scaled steps.
    const Vec a = solve(wm, ds), b = mul(wm, dz);
    Vec ref = jordan(a, b);
    // sigma mu = 0.3 is taken from the first entry only, since the identity of the product is (1,
    // 0, ..., 0).
    ref[0] -= 0.3;
    Vec shift(d), dzs = dz, dss = ds;
    // combinedShift overwrites its step arguments with the scaled steps W dz and W^-1 ds. Copies
    // are therefore passed and checked afterwards.
    soc::combinedShift(w.data(), r.eta, dzs.data(), dss.data(), 0.3, d, shift.data());
    EXPECT_LT(maxDiff(shift, ref), 1e-9);
    EXPECT_LT(maxDiff(dzs, b), 1e-10);
    EXPECT_LT(maxDiff(dss, a), 1e-10);
  }
}

// Dimension 2 has a single tail entry, and 40 exercises the long loops.
INSTANTIATE_TEST_SUITE_P(Dimensions, SocMath, ::testing::Values(2, 3, 4, 5, 9, 40));

TEST(SocMathFailures, BoundaryAndDegeneratePoints) {
  // s has s0 equal to its tail norm, so its determinant is 0. ntScaling then reports NotInterior
  // and still fills eta, w and lambda with the identity-like values checked below.
  const double s[3] = {1.0, 1.0, 0.0}, z[3] = {2.0, 0.5, 0.1};
  double w[3], l[3];
  const soc::NtScalars r = soc::ntScaling(s, z, 3, w, l);
  EXPECT_EQ(r.status, soc::NtStatus::NotInterior);
  EXPECT_EQ(r.eta, 1.0);
  EXPECT_EQ(w[0], 1.0);
  EXPECT_EQ(l[0], 1.0);
  EXPECT_EQ(w[1], 0.0);
  EXPECT_EQ(l[2], 0.0);
  const soc::Expansion e = soc::expansion(r);
  EXPECT_EQ(e.dc, 0.5);
  EXPECT_EQ(e.u0, 0.7071067811865476);
  EXPECT_EQ(e.uTail, 0.0);
}

TEST(SocMathFailures, PointsOfTheNegativeConeAreNotInterior) {
  // s and z strictly inside -K have positive determinants, yet neither lies
  // in the cone.
  const double s[3] = {-2.0, 0.5, 0.0}, z[3] = {-3.0, 1.0, 0.0};
  double w[3], l[3];
  // s0 = -2 with squared tail 0.25 gives s0^2 - 0.25 > 0, yet sqrtDet returns 0 because s0 is
  // negative.
  EXPECT_EQ(soc::sqrtDet(s[0], 0.25), 0.0);
  EXPECT_EQ(soc::ntScaling(s, z, 3, w, l).status, soc::NtStatus::NotInterior);
}

// The relative slack of 1e-14 lets points that rounding leaves just on the boundary count as
// members.
bool inCone(const double* x, const double* dir, double a, size_t d) {
  double t = 0.0;
  for (size_t i = 1; i < d; ++i) t += (x[i] + a * dir[i]) * (x[i] + a * dir[i]);
  return x[0] + a * dir[0] >= std::sqrt(t) * (1 - 1e-14);
}

// Returns bound if that step stays in the cone. Otherwise it halves [0, bound] 200 times, far more
// than double precision can resolve, and returns the last step known to stay inside.
double bisect(const double* x, const double* dir, size_t d, double bound) {
  if (inCone(x, dir, bound, d)) return bound;
  double lo = 0.0, hi = bound;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (inCone(x, dir, mid, d) ? lo : hi) = mid;
  }
  return lo;
}

TEST(SocMathStep, AgreesWithBisectionOnMembership) {
  std::mt19937 rng(7);
  std::normal_distribution<double> n(0.0, 1.0);
  for (size_t d : {2, 3, 6}) {
    for (int t = 0; t < 500; ++t) {
      const Vec x = randomInterior(rng, d);
      Vec dir(d);
      for (auto& v : dir) v = 3 * n(rng);
      const double bound = 10.0;
      // The step is capped at bound, and the bisection gets the same cap.
      const double r = soc::stepLength(x.data(), dir.data(), d, bound);
      EXPECT_NEAR(r, bisect(x.data(), dir.data(), d, bound), 1e-8 * std::max(1.0, r));
      EXPECT_LE(r, bound);
    }
  }
}

TEST(SocMathStep, LinearAndBoundaryCases) {
  struct Case {
    Vec x, dir;
    double bound, expected;
  };
  // Worked examples: in the first case, (1, 0) + a(-1, 1) = (1 - a, a) stays inside while 1 - a >=
  // a, so a = 0.5. In the last case, (1, 1 - a, 0.5a) is on the boundary when 1 = (1 - a)^2 +
  // 0.25a^2, so 1.25a^2 = 2a and a = 1.6.
  const std::vector<Case> cases = {
      {{1, 0}, {-1, 1}, 1.0, 0.5},          // a = 0: the linear root binds
      {{1, 0}, {1, 1}, 1.0, 1.0},           // a = 0, moving inward: no bound
      {{2, 0, 0}, {1, 0, 0}, 0.7, 0.7},     // no component limits: the bound stands
      {{1, 1, 0}, {0, 1, 0}, 1.0, 0.0},     // boundary, leaving at once
      {{1, 1, 0}, {1, 0, 0}, 1.0, 1.0},     // boundary, moving inside
      {{1, 1, 0}, {0, -1, 0.5}, 9.0, 1.6},  // boundary, back on it at -b/a
  };
  for (const Case& c : cases) {
    const double r = soc::stepLength(c.x.data(), c.dir.data(), c.x.size(), c.bound);
    EXPECT_NEAR(r, c.expected, 1e-15) << c.x[0] << " " << c.dir[0];
    EXPECT_NEAR(r, bisect(c.x.data(), c.dir.data(), c.x.size(), c.bound), 1e-9);
  }
}

}  // namespace
