#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../cone_test_support.h"
#include "ipm/compiled_solver.h"
#include "ipm/pd_gate.h"
#include "ipm/solver_info.h"
#include "ipm/xcone_steps.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::readTable;
using testing::readVector;
using testing::writeVector;
using Doubles = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kCap = 0.9999999850988388;  // 1 - 2^-26

// Three nonnegative rows over two variables, one problem per row of the
// table below; optionally a nonnegative direct-x cone on x1.
struct StepFixture {
  static constexpr std::int64_t kN = 2, kM = 3;
  std::int64_t batch;
  Cones cones;
  IterateState iterate, direction;
  BatchedVector alpha, dualBound, primalBound;

  StepFixture(std::int64_t batch, bool directX)
      : batch(batch),
        cones(makeCones(directX)),
        iterate(kN, kM, batch, directX ? 1 : 0),
        direction(kN, kM, batch, directX ? 1 : 0),
        alpha(1, batch),
        dualBound(1, batch),
        primalBound(1, batch) {
    cones.setup(batch, nullptr);
    for (BatchedVector* v :
         {&iterate.x, &iterate.s, &iterate.z, &iterate.z_x, &iterate.tau, &iterate.kappa}) {
      v->setConstant(1.0, nullptr);
    }
  }

  static Cones makeCones(bool directX) {
    Cones c;
    c.num_nonneg_cones = kM;
    if (directX) c.dir_cones = {directCone(XConeKind::Nonneg, {1})};
    return c;
  }

  Doubles step(int mode) {
    iterate.computeStepLength(direction, cones, mode, alpha, dualBound, 0.99, 0.8, 1e-4,
                              primalBound, nullptr);
    return readVector(alpha);
  }
};

// Affine steps are not scaled, combined ones by max_step_fraction; tau,
// kappa and the slack cones bound the step, a NaN direction of tau or kappa
// does not.
TEST(StepLength, AffineAndCombinedSteps) {
  struct Row {
    const char* name;
    double dtau, dkappa, ds0, dz2;
    double affine;
  };
  const std::vector<Row> rows = {
      {"nothing binds", 0.5, 0.0, 1.0, 2.0, 1.0},
      {"tau halves", -2.0, 0.0, 0.0, 0.0, 0.5},
      {"kappa", 0.0, -4.0, 0.0, 0.0, 0.25},
      {"a slack entry", 0.0, 0.0, -5.0, 0.0, 0.2},
      {"a dual entry", 0.0, 0.0, 0.0, -8.0, 0.125},
      {"NaN tau and kappa directions", kNaN, kNaN, 0.0, 0.0, 1.0},
  };
  const std::int64_t batch = static_cast<std::int64_t>(rows.size());
  StepFixture f(batch, false);
  Doubles dtau, dkappa, ds(StepFixture::kM * batch, 0.0), dz(StepFixture::kM * batch, 0.0);
  for (std::int64_t p = 0; p < batch; ++p) {
    dtau.push_back(rows[p].dtau);
    dkappa.push_back(rows[p].dkappa);
    ds[p * StepFixture::kM] = rows[p].ds0;
    dz[p * StepFixture::kM + 2] = rows[p].dz2;
  }
  writeVector(f.direction.tau, dtau);
  writeVector(f.direction.kappa, dkappa);
  writeVector(f.direction.s, ds);
  writeVector(f.direction.z, dz);
  const Doubles affine = f.step(0);
  const Doubles combined = f.step(1);
  for (std::int64_t p = 0; p < batch; ++p) {
    SCOPED_TRACE(rows[p].name);
    EXPECT_EQ(affine[p], rows[p].affine);
    EXPECT_EQ(combined[p], rows[p].affine * 0.99);
  }
}

// A direct-x cone starts its problem's bounds at the cap, so even an
// unbounded direction gives an affine step below 1; its entries bound the
// step like slack entries.
TEST(StepLength, DirectConesCapTheStep) {
  StepFixture f(2, true);
  writeVector(f.direction.x, {0.0, 1.0, 0.0, -4.0});
  writeVector(f.direction.z_x, {3.0, 0.0});
  const Doubles affine = f.step(0);
  EXPECT_EQ(affine[0], kCap);
  EXPECT_EQ(affine[1], 0.25);
  EXPECT_EQ(readVector(f.primalBound)[0], kCap);
  EXPECT_EQ(readVector(f.dualBound)[0], kCap);
  EXPECT_EQ(f.step(1)[0], kCap * 0.99);
}

// A problem that already has a status takes a zero step before the switch,
// and so also loses its primal-dual scaling.
TEST(StepLength, TerminatedProblemLosesItsPrimalDualFlag) {
  BatchedVector alpha = testing::makeVector({0.9, 0.9}, 1, 2);
  DevicePtr<std::int32_t> status(testing::deviceCopy(std::vector<std::int32_t>{1, 0}));
  DevicePtr<std::int8_t> gate(testing::deviceCopy(std::vector<std::int8_t>{1, 1}));
  zero_alpha_for_terminated(alpha.data(), status.get(), 2, nullptr);
  switch_scaling_on_small_step(alpha.data(), gate.get(), 2, 0.1, nullptr);
  EXPECT_EQ(readTable(gate.get(), 2), (std::vector<std::int8_t>{0, 1}));
  EXPECT_EQ(readVector(alpha), (Doubles{0.0, 0.9}));
}

TEST(Step, MovesEveryPartByItsOwnStep) {
  for (const bool directX : {false, true}) {
    SCOPED_TRACE(directX ? "direct-x" : "no direct-x");
    StepFixture f(2, directX);
    for (BatchedVector* v : {&f.direction.x, &f.direction.s, &f.direction.z, &f.direction.z_x,
                             &f.direction.tau, &f.direction.kappa}) {
      v->setConstant(2.0, nullptr);
    }
    writeVector(f.alpha, {0.5, 0.0});
    f.iterate.applyStep(f.direction, f.alpha, nullptr);
    for (const BatchedVector* v :
         {&f.iterate.x, &f.iterate.s, &f.iterate.z, &f.iterate.tau, &f.iterate.kappa}) {
      const Doubles got = readVector(*v);
      for (std::int64_t i = 0; i < v->n; ++i) {
        EXPECT_EQ(got[i], 2.0);
        EXPECT_EQ(got[v->n + i], 1.0);
      }
    }
    // Without direct-x cones the placeholder z_x is never touched.
    EXPECT_EQ(readVector(f.iterate.z_x), directX ? (Doubles{2.0, 1.0}) : (Doubles{1.0, 1.0}));
  }
}

// One problem's failed PSD slack scaling is reported, and the direct-x
// scalings of every problem are still brought up to date.
TEST(ScalingUpdate, FailedPsdScalingDoesNotHoldBackOtherProblems) {
  Cones cones;
  cones.num_psd_cones = 1;
  cones.psd_cone_dims = {2};
  cones.dir_cones = {directCone(XConeKind::Nonneg, {0})};
  cones.setup(2, nullptr);
  IterateState it(1, 3, 2, 1);
  writeVector(it.s, {1.0, 0.0, -1.0, 1.0, 0.0, 1.0});  // problem 0: indefinite
  writeVector(it.z, {1.0, 0.0, 1.0, 1.0, 0.0, 1.0});
  writeVector(it.x, {2.0, 4.0});
  writeVector(it.z_x, {1.0, 1.0});
  BatchedVector mu = testing::makeVector({1.0, 1.0}, 1, 2);
  EXPECT_FALSE(it.updateScaling(cones, mu, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(cones.scaling_ok[0], 0);
  EXPECT_EQ(cones.scaling_ok[1], 1);
  EXPECT_EQ(readVector(cones.xcone_hess), (Doubles{0.5, 0.25}));
}

// Generalized power direct-x cones: an update outside mode 0 without a gate
// clears their primal-dual terms instead of computing them.
TEST(ScalingUpdate, PrimalDualTermsClearedOutsideModeZeroWithoutGate) {
  Cones cones;
  SupportedXConeT genpow = directCone(XConeKind::GenPower, {0, 1, 2});
  genpow.gen_power_alphas = {0.4, 0.6};
  genpow.gen_power_dim2 = 1;
  cones.dir_cones = {genpow};
  cones.setup(2, nullptr);
  IterateState it(3, 0, 2, 3);
  writeVector(it.x, {1.0, 1.0, 0.2, 1.2, 0.9, -0.1});
  writeVector(it.z_x, {0.8, 1.1, 0.1, 1.0, 1.0, 0.0});
  BatchedVector mu = testing::makeVector({1.0, 1.0}, 1, 2);
  BatchedVector& values = cones.xcone_genpow_pd_values;
  values.setConstant(7.0, nullptr);
  EXPECT_TRUE(it.updateScaling(cones, mu, 1, nullptr, nullptr, nullptr));
  EXPECT_EQ(readVector(values), Doubles(values.n * values.batchSize, 0.0));
}

}  // namespace
}  // namespace zerbal
