/*
 * Checks how direct-x cones start. init_xcone_z_x writes fixed starting values into the z_x blocks
 * it handles, shift_x_into_nonneg_interior raises the x entries of nonnegative cones, and
 * init_xcone_x_exp overwrites the x entries of exponential cones. The helper start runs the three
 * launchers in that order on the tables that Cones::setup builds, so setup must run first. x is
 * reached through each cone's index list, while z_x is laid out cone after cone. That is why
 * expected x is written by index and expected z_x by cone order. Further tests cover grids beyond
 * the y limit and the case with no direct cones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "cones/direct_x/xcone_start.h"
#include "core/batched_vector.h"
#include "core/cones.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::readVector;
using testing::writeVector;
using I64 = std::vector<std::int64_t>;
using Doubles = std::vector<double>;

// Written into every z_x entry before the start, so an entry the start does not write still reads
// 123 afterwards, as the power cone's block does.
constexpr double kSentinel = 123.0;

// Lays batch copies of one problem end to end, the layout in which entry p of problem b sits at b
// * n + p.
Doubles repeat(const Doubles& one, std::int64_t batch) {
  Doubles all;
  for (std::int64_t b = 0; b < batch; ++b) all.insert(all.end(), one.begin(), one.end());
  return all;
}

// Runs the start order of this file (z_x, nonnegative shift, exponential
// point) on the cone set-up tables.
void start(Cones& cones, BatchedVector& x, BatchedVector& z_x, std::int64_t batch, std::int64_t n) {
  init_xcone_z_x(z_x.data(), cones.d_xcone_kinds, cones.d_xcone_sizes, cones.d_xcone_offsets, batch,
                 cones.num_dir_cones, cones.xcone_total, nullptr);
  shift_x_into_nonneg_interior(x.data(), cones.d_xcone_kinds, cones.d_xcone_sizes,
                               cones.d_xcone_offsets, cones.d_xcone_indices, batch, n,
                               cones.num_dir_cones, nullptr);
  init_xcone_x_exp(x.data(), cones.d_xcone_kinds, cones.d_xcone_offsets, cones.d_xcone_indices,
                   batch, n, cones.num_dir_cones, nullptr);
}

// Parameterised over the host schedules; ZERBAL_SCHEDULED_SUITE below instantiates it, so each
// TEST_P runs once per schedule.
class XconeStartTest : public testing::ScheduledTest {};

// Every kind side by side, with the worked shift examples: (0, 0, 0) rises to
// (1, 1, 1); (−2, 30, 2) by 3.0666… to (1.0666…, 33.0666…, 4.0666…); (1, 1)
// stays. x entries outside the nonnegative and exponential cones stay.
TEST_P(XconeStartTest, EveryKindStartsFromItsFixedPointAndNonnegativeEntriesAreShifted) {
  // The seven cones together use every index 0 to 21, so x and z_x both hold 3 + 3 + 3 + 3 + 1 + 6
  // + 3 = 22 entries per problem.
  constexpr std::int64_t kN = 22;
  constexpr std::int64_t kBatch = 2;
  // Order 3 needs 3 · 4 / 2 = 6 indices, one per entry of the packed triangle.
  SupportedXConeT psd = directCone(XConeKind::PSD, {13, 14, 15, 16, 17, 18});
  psd.psd_k = 3;
  SupportedXConeT power = directCone(XConeKind::Power, {19, 20, 21});
  power.power_alpha = 0.3;
  Cones cones;
  // Index lists are out of order, e.g. {2, 0, 1}, so a kernel that ignored the index table and
  // wrote x in cone order would put values in the wrong slots.
  cones.dir_cones = {directCone(XConeKind::Nonneg, {2, 0, 1}),
                     directCone(XConeKind::SOC, {3, 4, 5}),
                     directCone(XConeKind::Nonneg, {8, 6, 7}),
                     directCone(XConeKind::Exp, {11, 9, 10}),
                     directCone(XConeKind::Nonneg, {12}),
                     psd,
                     power};
  cones.setup(kBatch, nullptr);
  ASSERT_EQ(cones.xcone_total, 22);

  // Entries not set below keep 0.5, and the SOC, PSD and power x entries must come back as 0.5,
  // showing that the start leaves them alone.
  Doubles x(kN, 0.5);
  x[0] = x[1] = x[2] = 0.0;
  x[8] = -2.0, x[6] = 30.0, x[7] = 2.0;
  x[12] = 1.0;
  BatchedVector dX(kN, kBatch), dZ(cones.xcone_total, kBatch);
  writeVector(dX, repeat(x, kBatch));
  dZ.setConstant(kSentinel, nullptr);
  start(cones, dX, dZ, kBatch, kN);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);

  // In cone order the second nonnegative cone holds (−2, 30, 2); its smallest entry, x[8], lands
  // on delta, and every entry rises by delta + 2.
  const double delta = 0.1 * 32.0 / 3.0;
  Doubles expectX = x;
  expectX[0] = expectX[1] = expectX[2] = 1.0;
  expectX[8] = delta, expectX[6] = 30.0 + (delta + 2.0), expectX[7] = 2.0 + (delta + 2.0);
  // The exponential x entries take these fixed values whatever they held before, here 0.5.
  expectX[11] = -1.051383945322714, expectX[9] = 0.55640961946937, expectX[10] = 1.258967884768947;
  const Doubles nonneg = {1, 1, 1};
  const Doubles soc = {1, 0, 0};
  const Doubles exp = {-1.051383945322714, 0.55640961946937, 1.258967884768947};
  // The identity of order 3 in the packed layout, with the diagonal at positions 0, 2 and 5.
  const Doubles psdIdentity = {1, 0, 1, 0, 0, 1};
  const Doubles untouchedPower = {kSentinel, kSentinel, kSentinel};
  Doubles expectZ;
  const Doubles single = {1};
  // Parts follow dir_cones order, because z_x is laid out cone by cone at each cone's offset, not
  // by x index.
  for (const Doubles* part :
       {&nonneg, &soc, &nonneg, &exp, &single, &psdIdentity, &untouchedPower}) {
    expectZ.insert(expectZ.end(), part->begin(), part->end());
  }
  const Doubles gotX = readVector(dX);
  const Doubles gotZ = readVector(dZ);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (std::int64_t p = 0; p < kN; ++p) {
      // x values come from arithmetic and get a tolerance; z_x values are written constants and
      // must match exactly.
      EXPECT_NEAR(gotX[b * kN + p], expectX[p], 1e-14) << "x " << p << " problem " << b;
    }
    for (std::int64_t j = 0; j < cones.xcone_total; ++j) {
      EXPECT_EQ(gotZ[b * cones.xcone_total + j], expectZ[j]) << "z_x " << j << " problem " << b;
    }
  }
  EXPECT_EQ(gotX[12], 1.0);
  EXPECT_NEAR(gotX[8], 1.0666666666666667, 1e-15);
}

ZERBAL_SCHEDULED_SUITE(XconeStartTest);

// A user who gives each bounded variable its own one-index cone has more
// cones than grid y holds; a batch of 65536 has more problems than it holds.
// About coverage, not order, so the natural schedule suffices.
TEST(XconeStartGrid, ConeWiseStartsCoverEveryConeAndEveryProblem) {
  struct Case {
    std::int64_t cones;
    std::int64_t batch;
  };
  for (const Case& c : {Case{70000, 2}, Case{2, 65536}}) {
    SCOPED_TRACE(::testing::Message() << c.cones << " cones, batch " << c.batch);
    Cones cones;
    for (std::int64_t k = 0; k < c.cones; ++k) {
      // Each cone has the single index k, so n equals the cone count and z_x has as many entries
      // per problem as x.
      cones.dir_cones.push_back(directCone(XConeKind::Nonneg, {k}));
    }
    cones.setup(c.batch, nullptr);
    const std::int64_t n = c.cones;
    Doubles x(static_cast<std::size_t>(n * c.batch));
    // Negative entries must rise to 1 while 5 must stay; with an even n the pattern is the same in
    // every problem.
    for (std::size_t t = 0; t < x.size(); ++t) x[t] = t % 2 == 0 ? -1.0 : 5.0;
    BatchedVector dX(n, c.batch), dZ(cones.xcone_total, c.batch);
    writeVector(dX, x);
    start(cones, dX, dZ, c.batch, n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const Doubles gotX = readVector(dX);
    const Doubles gotZ = readVector(dZ);
    // Counting mismatches, instead of asserting each of up to 140000 entries, keeps a failure to
    // two lines.
    std::int64_t wrongX = 0, wrongZ = 0;
    for (std::size_t t = 0; t < x.size(); ++t) {
      wrongX += gotX[t] != (t % 2 == 0 ? 1.0 : 5.0) ? 1 : 0;
      // Indexing z_x with t relies on xcone_total being equal to n, which holds because every cone
      // has one index.
      wrongZ += gotZ[t] != 1.0 ? 1 : 0;
    }
    EXPECT_EQ(wrongX, 0);
    EXPECT_EQ(wrongZ, 0);
  }
}

TEST(XconeStartLaunchers, WithoutDirectConesNothingIsLaunched) {
  Cones cones;
  // Only slack cones, so num_dir_cones stays 0 and setup builds no direct-x tables; the sizes of x
  // and z below do not matter.
  cones.num_nonneg_cones = 2;
  cones.setup(2, nullptr);
  BatchedVector x(3, 2), z(1, 2);
  const host::Counters before = host::counters();
  start(cones, x, z, 2, 3);
  // The launch counter must not move: with zero direct cones each launcher returns before
  // launching on the null tables.
  EXPECT_EQ(host::counters().launches, before.launches);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace zerbal
