#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../cone_test_support.h"
#include "../device_test_support.h"
#include "../host_schedules.h"
#include "core/cones.h"
#include "ipm/warm_start_kernels.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::makeVector;
using testing::readVector;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class WarmStartKernels : public testing::ScheduledTest {};

TEST_P(WarmStartKernels, WarmnessMuIsTheWorstMeasureWithAFloor) {
  const std::vector<double> rp = {1e-3, 1e-9, 1e-9, 2.0, kNaN};
  const std::vector<double> rd = {1e-4, 1e-9, 1e-9, 0.0, 1e-2};
  const std::vector<double> ga = {1e-1, 1e-9, 5e-3, 1.0, 1e-3};
  const std::vector<double> gr = {1e-2, 1e-8, 1e-1, 3.0, 1e-3};
  const std::int64_t batch = 5;
  const BatchedVector a = makeVector(rp, 1, batch), b = makeVector(rd, 1, batch),
                      c = makeVector(ga, 1, batch), d = makeVector(gr, 1, batch);
  // One zero row, then two cone rows whose s and z have rms 1: the products
  // of these points are in units of 1.
  const std::vector<double> unit = {7.0, 1.0, -1.0};
  std::vector<double> s, z;
  for (std::int64_t p = 0; p < batch; ++p) {
    s.insert(s.end(), unit.begin(), unit.end());
    z.insert(z.end(), unit.begin(), unit.end());
  }
  const BatchedVector sv = makeVector(s, 3, batch), zv = makeVector(z, 3, batch);
  BatchedVector mu(1, batch);
  compute_warmness_mu(mu.data(), {a.data(), b.data(), c.data(), d.data()},
                      {sv.data(), zv.data(), 1, 3}, batch, nullptr);
  EXPECT_EQ(readVector(mu), (std::vector<double>{1e-2, 1e-6, 5e-3, 2.0, 1e-2}));
}

TEST(WarmnessMu, IsInTheUnitsOfTheProducts) {
  // rms(s) = 2 and rms(z) = 3 over two rows: products in units of 6.
  EXPECT_DOUBLE_EQ(warmnessMu(1e-3, 1e-4, 1e-5, 1e-5, 8.0, 18.0, 2), 6e-3);
  // Scaling z by 1e4, as a cost scale does, scales mu alike.
  EXPECT_DOUBLE_EQ(warmnessMu(1e-3, 1e-4, 1e-5, 1e-5, 8.0, 18e8, 2), 60.0);
  // A solution's products in units of 1e-2.
  EXPECT_DOUBLE_EQ(warmnessMu(1e-9, 1e-9, 1e-9, 1e-9, 2e-4, 2.0, 2), 1e-8);
  // No cone rows, or a point without products: the units of the frame.
  EXPECT_EQ(warmnessMu(1e-3, 1e-4, 1e-5, 1e-5, 0.0, 0.0, 0), 1e-3);
  EXPECT_EQ(warmnessMu(1e-3, 1e-4, 1e-5, 1e-5, 0.0, 5.0, 2), 1e-3);
  EXPECT_EQ(warmnessMu(1e-3, 1e-4, 1e-5, 1e-5, INFINITY, 5.0, 2), 1e-3);
  // x = 0, s = z = 1e-6 e: products of 1e-12 far below the error 0.8
  // squared, or 3 and its square capped at 1.
  EXPECT_DOUBLE_EQ(warmnessMu(0.8, 0.5, 1.0, 0.3, 2e-12, 2e-12, 2), 0.8 * 0.64);
  EXPECT_DOUBLE_EQ(warmnessMu(3.0, 0.5, 4.0, 3.0, 2e-12, 2e-12, 2), 3.0);
  // The error 0.2 of a neighbour's solution in units of 0.09.
  EXPECT_NEAR(warmnessMu(0.2, 0.01, 0.3, 0.2, 0.18, 0.18, 2), 0.2 * 0.09, 1e-17);
}

// One cone of every kind on x of length 20; each problem starts x and z_x at
// one multiple a of the unit directions and expects another, b:
//   a = 0, mu 2: on the boundaries, moved in by mu;
//   a = 0, mu 1, near-optimal: on the boundaries all the same, moved by mu;
//   a NaN mu;
//   a = 3, mu 1, near-optimal: inside, left there unless forced;
//   a = -5, mu 2: outside, moved by the least of 2, 20, ... that reaches in.
TEST_P(WarmStartKernels, InteriorizationMovesEachConeInsideAlongItsUnitDirection) {
  Cones cones;
  cones.num_nonneg_cones = 1;
  SupportedXConeT psd = directCone(XConeKind::PSD, {6, 7, 8, 9, 10, 11});
  psd.psd_k = 3;
  SupportedXConeT power = directCone(XConeKind::Power, {12, 13, 14});
  power.power_alpha = 0.3;
  SupportedXConeT genpow = directCone(XConeKind::GenPower, {15, 16, 17, 18});
  genpow.gen_power_alphas = {0.25, 0.75};
  genpow.gen_power_dim2 = 2;
  cones.dir_cones = {directCone(XConeKind::Nonneg, {1, 0}),
                     directCone(XConeKind::SOC, {2, 3}),
                     directCone(XConeKind::Exp, {5, 4, 19}),
                     psd,
                     power,
                     genpow};
  const std::int64_t batch = 5, n = 20;
  cones.setup(batch, nullptr);
  const std::int64_t total = cones.xcone_total;

  const std::vector<double> e = {1,
                                 1,  // nonneg
                                 1,
                                 0,  // soc
                                 -1.051383945322714,
                                 0.55640961946937,
                                 1.258967884768947,  // exp
                                 1,
                                 0,
                                 1,
                                 0,
                                 0,
                                 1,  // psd diagonal
                                 std::sqrt(1.3),
                                 std::sqrt(1.7),
                                 0,  // power
                                 std::sqrt(1.25),
                                 std::sqrt(1.75),
                                 0,
                                 0};  // genpow
  ASSERT_EQ(static_cast<std::int64_t>(e.size()), total);
  std::vector<std::int64_t> position;
  for (const SupportedXConeT& cone : cones.dir_cones)
    position.insert(position.end(), cone.indices.begin(), cone.indices.end());
  const std::vector<double> from = {0.0, 0.0, 0.0, 3.0, -5.0};

  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    const std::vector<double> to = {2.0, 1.0, kNaN, force ? 4.0 : 3.0, 15.0};
    std::vector<double> x0(n * batch, 0.0), zx0(total * batch, 0.0);
    for (std::int64_t p = 0; p < batch; ++p) {
      for (std::int64_t j = 0; j < total; ++j) {
        x0[p * n + position[j]] = e[j] * from[p];
        zx0[p * total + j] = e[j] * from[p];
      }
    }
    BatchedVector x = makeVector(x0, n, batch), zx = makeVector(zx0, total, batch);
    const BatchedVector mu = makeVector({2.0, 1.0, kNaN, 1.0, 2.0}, 1, batch);
    const BatchedVector small = makeVector(std::vector<double>(batch, 1e-9), 1, batch);
    interiorize_direct_warm_start(
        x.data(), zx.data(), mu.data(), {small.data(), small.data(), small.data(), small.data()},
        {1e-8, 1e-8, 1e-8}, xconeDirectionTables(cones), xconeInteriorScratch(cones), n, total,
        cones.num_dir_cones, batch, force, nullptr);
    const auto gotX = readVector(x), gotZ = readVector(zx);
    for (std::int64_t p = 0; p < batch; ++p) {
      for (std::int64_t j = 0; j < total; ++j) {
        const double want = e[j] * to[p];
        const double gx = gotX[p * n + position[j]], gz = gotZ[p * total + j];
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(gx) && std::isnan(gz)) << p << " " << j;
        } else {
          EXPECT_NEAR(gx, want, 1e-14) << p << " " << j;
          EXPECT_NEAR(gz, want, 1e-14) << p << " " << j;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schedules, WarmStartKernels, ::testing::ValuesIn(testing::kSchedules),
                         testing::scheduleName);

}  // namespace
}  // namespace zerbal
