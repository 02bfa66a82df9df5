/*
 * Tests ResidualWorkspace::compute together with IterateState::computeMu. Every field is checked
 * against a dense host reference over twelve problem shapes. The same evaluation is repeated under
 * a shuffled host schedule and must match bit for bit. mu is also checked when the degree is zero.
 * evaluate returns ten workspace vectors followed by mu in a fixed order, and the checks index
 * into that order. The reference computes rx_inf = -A'z + J'z_x, rz_inf = A x + s, rx = rx_inf - P
 * x - tau q, rz = rz_inf - tau b, r_tau = kappa + q'x + b'z + x'Px/tau, and mu = (s'z + x_J'z_x +
 * tau kappa)/(degree + 1).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../cone_test_support.h"
#include "ipm/compiled_solver.h"
#include "ipm_test_support.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::Dense;
using testing::DenseProblem;
using testing::directCone;
using testing::readVector;
using testing::slice;

struct Case {
  bool withP;
  std::int64_t m;    // 0, or 4 rows (one zero row, three nonnegative)
  double aDensity;   // 0 gives an A without stored entries
  bool withDirectX;  // a nonnegative cone on x3, x0 and a second-order one on x1, x4
  std::string name() const {
    return std::string(withP ? "P" : "noP") + "_m" + std::to_string(m) +
           (aDensity > 0 ? "_A" : "_noA") + (withDirectX ? "_directX" : "");
  }
};

// kPositions lists the direct-x indices in cone order, {3, 0} and then {1, 4}, so z_x entry j
// pairs with x[kPositions[j]].
constexpr std::int64_t kN = 5;
constexpr std::int64_t kBatch = 3;
const std::vector<std::int64_t> kPositions{3, 0, 1, 4};

DenseProblem makeProblem(const Case& c) {
  Cones cones;
  if (c.m > 0) {
    cones.num_zero_cones = 1;
    // One zero row comes first and the remaining m - 1 rows are nonnegative.
    cones.num_nonneg_cones = c.m - 1;
  }
  if (c.withDirectX) {
    cones.dir_cones = {directCone(XConeKind::Nonneg, {3, 0}), directCone(XConeKind::SOC, {1, 4})};
  }
  return DenseProblem(kN, c.m, kBatch, cones, c.withP ? 0.5 : 0.0, c.aDensity, 11);
}

struct Reference {
  Dense rx, rz, rx_inf, rz_inf, Px;
  double qx, bz, sz, xPx, r_tau, mu;
};

Reference reference(const DenseProblem& d, const Dense& x, const Dense& s, const Dense& z,
                    const Dense& zx, double tau, double kappa, std::int64_t p, double degree) {
  Reference r;
  const std::int64_t n = d.n, m = d.m;
  r.Px = DenseProblem::multiply(d.P[p], x, n, n);
  r.rx_inf = DenseProblem::multiplyTransposed(d.A[p], z, m, n);
  for (double& v : r.rx_inf) v = -v;
  // Scatters the direct-x duals into their variables' positions, which is the J'z_x term.
  for (std::size_t j = 0; j < zx.size(); ++j) r.rx_inf[kPositions[j]] += zx[j];
  r.rz_inf = DenseProblem::multiply(d.A[p], x, m, n);
  for (std::int64_t i = 0; i < m; ++i) r.rz_inf[i] += s[i];
  r.rx.resize(n);
  for (std::int64_t i = 0; i < n; ++i) r.rx[i] = r.rx_inf[i] - r.Px[i] - tau * d.q[p][i];
  r.rz.resize(m);
  for (std::int64_t i = 0; i < m; ++i) r.rz[i] = r.rz_inf[i] - tau * d.b[p][i];
  r.qx = testing::dot(d.q[p], x);
  r.bz = testing::dot(d.b[p], z);
  r.xPx = testing::dot(x, r.Px);
  r.sz = testing::dot(s, z);
  // Direct-x pairs add x_J'z_x to the complementarity.
  for (std::size_t j = 0; j < zx.size(); ++j) r.sz += x[kPositions[j]] * zx[j];
  r.r_tau = kappa + r.qx + r.bz + r.xPx / tau;
  // The +1 in the denominator counts the tau·kappa pair.
  r.mu = (r.sz + tau * kappa) / (degree + 1.0);
  return r;
}

void expectNear(const Dense& actual, const Dense& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // The tolerance is 1e-13, scaled by the size of the expected value.
    EXPECT_NEAR(actual[i], expected[i], 1e-13 * (1.0 + std::abs(expected[i]))) << what << i;
  }
}

struct Evaluation {
  std::vector<std::vector<double>> fields;  // the ten workspace vectors, then mu
};

Evaluation evaluate(ResidualWorkspace& ws, const IterateState& it, const ProblemData& data,
                    BatchedVector& mu) {
  ws.compute(it, data, nullptr);
  it.computeMu(mu, ws, data.cones, nullptr);
  Evaluation e;
  // Index map: 0 rx, 1 rz, 2 r_tau, 3 rx_inf, 4 rz_inf, 5 qx, 6 bz, 7 sz, 8 xPx, 9 Px, 10 mu.
  for (const BatchedVector* v : {&ws.rx, &ws.rz, &ws.r_tau, &ws.rx_inf, &ws.rz_inf, &ws.qx, &ws.bz,
                                 &ws.sz, &ws.xPx, &ws.Px, &mu}) {
    e.fields.push_back(readVector(*v));
  }
  return e;
}

// Every field against a dense reference, over the shapes that take
// different branches: P with or without entries, no rows, rows with an
// empty A, a generic A, with and without direct-x duals.
TEST(Residuals, MatchDenseReferenceOverEveryShape) {
  std::vector<Case> cases;
  for (const bool withP : {false, true}) {
    // 2 × 3 × 2 = 12 shapes.
    for (const auto& [m, density] : {std::pair{0L, 0.0}, {4L, 0.0}, {4L, 0.6}}) {
      for (const bool withDirectX : {false, true})
        cases.push_back({withP, m, density, withDirectX});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name());
    const DenseProblem d = makeProblem(c);
    const auto data = d.upload();
    // Two direct cones of two indices each give 4 z_x entries per problem.
    const std::int64_t total = c.withDirectX ? 4 : 0;
    IterateState it(kN, c.m, kBatch, total);
    std::mt19937_64 rng(5);
    testing::fillRandom(it.x, rng, -1.0, 1.0);
    // s and z are drawn from [0.1, 1] and tau from [0.5, 2], so both are positive and the division
    // by tau in r_tau is defined.
    testing::fillRandom(it.s, rng, 0.1, 1.0);
    testing::fillRandom(it.z, rng, 0.1, 1.0);
    testing::fillRandom(it.z_x, rng, 0.1, 1.0);
    testing::fillRandom(it.tau, rng, 0.5, 2.0);
    testing::fillRandom(it.kappa, rng, 0.5, 2.0);
    ResidualWorkspace ws(kN, c.m, kBatch);
    BatchedVector mu(1, kBatch);
    const Evaluation e = evaluate(ws, it, *data, mu);

    // The zero row adds nothing to the degree and each nonnegative row adds 1. The direct cones
    // add 3: 2 for the nonnegative pair and 1 for the second-order cone. For example, m = 4 with
    // direct-x gives degree 6, so mu is divided by 7.
    const double degree = (c.m > 0 ? c.m - 1 : 0) + (c.withDirectX ? 3 : 0);
    const auto x = readVector(it.x), s = readVector(it.s), z = readVector(it.z);
    const auto zx = readVector(it.z_x), tau = readVector(it.tau), kappa = readVector(it.kappa);
    for (std::int64_t p = 0; p < kBatch; ++p) {
      const Reference r = reference(d, slice(x, kN, p), slice(s, c.m, p), slice(z, c.m, p),
                                    slice(zx, total, p), tau[p], kappa[p], p, degree);
      expectNear(slice(e.fields[0], kN, p), r.rx, "rx");
      expectNear(slice(e.fields[1], c.m, p), r.rz, "rz");
      expectNear(slice(e.fields[3], kN, p), r.rx_inf, "rx_inf");
      expectNear(slice(e.fields[4], c.m, p), r.rz_inf, "rz_inf");
      expectNear(slice(e.fields[9], kN, p), r.Px, "Px");
      // The scalar fields hold one entry per problem, so problem p reads entry p.
      expectNear({e.fields[2][p], e.fields[5][p], e.fields[6][p], e.fields[7][p], e.fields[8][p],
                  e.fields[10][p]},
                 {r.r_tau, r.qx, r.bz, r.sz, r.xPx, r.mu}, "scalars r_tau qx bz sz xPx mu: ");
      // Comparing with EXPECT_EQ demands exact equality rather than nearness.
      if (c.m > 0 && c.aDensity == 0.0) {
        // Without entries in A, A x + s is s itself, to the bit.
        EXPECT_EQ(slice(e.fields[4], c.m, p), slice(s, c.m, p));
      }
    }
  }
}

// One iterate evaluated again, under another block and thread order, gives
// the same bits in every field.
TEST(Residuals, RepeatBitwiseUnderAnySchedule) {
  // P, rows, a generic A and direct-x duals: the shape in which every term of every field is
  // present.
  const Case c{true, 4, 0.6, true};
  const DenseProblem d = makeProblem(c);
  const auto data = d.upload();
  IterateState it(kN, c.m, kBatch, 4);
  std::mt19937_64 rng(9);
  for (BatchedVector* v : {&it.x, &it.s, &it.z, &it.z_x, &it.tau, &it.kappa}) {
    testing::fillRandom(*v, rng, 0.1, 3.0);
  }
  ResidualWorkspace ws(kN, c.m, kBatch);
  BatchedVector mu(1, kBatch);
  const Evaluation first = evaluate(ws, it, *data, mu);
  // The default schedule is restored before any ASSERT can return early, so later tests start from
  // the default.
  host::setSchedule({true, host::ThreadOrder::Shuffled, 3});
  const Evaluation second = evaluate(ws, it, *data, mu);
  host::setSchedule({});
  ASSERT_EQ(first.fields.size(), second.fields.size());
  // memcmp compares raw bits, so even differences in rounding or the sign of zero fail the test.
  for (std::size_t f = 0; f < first.fields.size(); ++f) {
    ASSERT_EQ(first.fields[f].size(), second.fields[f].size());
    EXPECT_EQ(std::memcmp(first.fields[f].data(), second.fields[f].data(),
                          first.fields[f].size() * sizeof(double)),
              0)
        << "field " << f;
  }
}

// Only zero rows and no direct-x cones: the degree is 0 and mu = s'z + tau kappa.
TEST(Residuals, MuWithZeroDegreeIsTheWholeComplementarity) {
  Cones cones;
  cones.num_zero_cones = 2;
  // Two variables, two zero rows and a batch of one.
  const DenseProblem d(2, 2, 1, cones, 0.0, 1.0, 3);
  const auto data = d.upload();
  IterateState it(2, 2, 1, 0);
  testing::writeVector(it.s, {0.5, 2.0});
  testing::writeVector(it.z, {3.0, 0.25});
  testing::writeVector(it.tau, {2.0});
  testing::writeVector(it.kappa, {0.75});
  ResidualWorkspace ws(2, 2, 1);
  BatchedVector mu(1, 1);
  ws.compute(it, *data, nullptr);
  it.computeMu(mu, ws, data->cones, nullptr);
  // 0.5·3 + 2·0.25 + 2·0.75 = 1.5 + 0.5 + 1.5 = 3.5, divided by degree + 1 = 1.
  EXPECT_EQ(readVector(mu)[0], 0.5 * 3.0 + 2.0 * 0.25 + 2.0 * 0.75);
}

}  // namespace
}  // namespace zerbal
