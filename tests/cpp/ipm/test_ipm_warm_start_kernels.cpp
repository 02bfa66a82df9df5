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
  // No cone rows, or a point without products: the relative measure alone.
  EXPECT_EQ(warmnessMu(1e-3, 1e-4, 1e-5, 1e-5, 0.0, 0.0, 0), 1e-3);
  EXPECT_EQ(warmnessMu(1e-3, 1e-4, 1e-5, 1e-5, 0.0, 5.0, 2), 1e-3);
  EXPECT_EQ(warmnessMu(1e-3, 1e-4, 1e-5, 1e-5, INFINITY, 5.0, 2), 1e-3);
}

// One cone of every kind on x of length 20; three problems: far from optimal
// (mu 2), near-optimal (mu 1), near-optimal but with a NaN mu.
TEST_P(WarmStartKernels, InteriorizationFollowsEachConesUnitDirection) {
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
  const std::int64_t batch = 3, n = 20;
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

  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "not forced");
    BatchedVector x(n, batch), zx(total, batch);
    const BatchedVector mu = makeVector({2.0, 1.0, kNaN}, 1, batch);
    const BatchedVector small = makeVector({1e-9, 1e-9, 1e-9}, 1, batch);
    interiorize_direct_warm_start(x.data(), zx.data(), mu.data(),
                                  {small.data(), small.data(), small.data(), small.data()},
                                  {1e-8, 1e-8, 1e-8}, xconeDirectionTables(cones), n, total,
                                  cones.num_dir_cones, batch, force, nullptr);
    const auto gotX = readVector(x), gotZ = readVector(zx);
    for (std::int64_t p = 0; p < batch; ++p) {
      const double step = p == 0 ? 2.0 : p == 1 ? (force ? 1.0 : 0.0) : kNaN;
      for (std::int64_t j = 0; j < total; ++j) {
        const double want = e[j] * step;
        const double gx = gotX[p * n + position[j]], gz = gotZ[p * total + j];
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(gx) && std::isnan(gz)) << p << " " << j;
        } else {
          EXPECT_EQ(gx, want) << p << " " << j;
          EXPECT_EQ(gz, want) << p << " " << j;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schedules, WarmStartKernels, ::testing::ValuesIn(testing::kSchedules),
                         testing::scheduleName);

}  // namespace
}  // namespace zerbal
