#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "cones/direct_x/xcone_seed.h"
#include "core/batched_vector.h"
#include "core/cones.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::deviceCopy;
using testing::writeVector;

using testing::directCone;
using testing::readTable;
using testing::readVector;
using I64 = std::vector<std::int64_t>;
using Vec = std::vector<double>;

constexpr double kRootHalf = 0.7071067811865476;

I64 range(std::int64_t from, std::int64_t count) {
  I64 v(count);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Every kind with its storage form: nonnegative, small and large
// second-order (one listed in descending index order), PSD of order 6 (231
// packed entries, so that the packed index map meets larger roots),
// exponential, power, small and large generalized power cones; two problems.
class XconeSeedTest : public testing::ScheduledTest {
 protected:
  static constexpr std::int64_t kBatch = 2;

  Cones cones;
  std::int64_t n = 0;
  I64 kinds, sizes, hessOffsets, largeOffsets, sortedPositions, offsets;
  std::mt19937 rng{130};

  void SetUp() override {
    testing::ScheduledTest::SetUp();
    SupportedXConeT psd = directCone(XConeKind::PSD, range(34, 21));
    psd.psd_k = 6;
    SupportedXConeT power = directCone(XConeKind::Power, {16, 17, 18});
    power.power_alpha = 0.3;
    SupportedXConeT smallGen = directCone(XConeKind::GenPower, {19, 20, 21});
    smallGen.gen_power_alphas = {0.5, 0.5};
    smallGen.gen_power_dim2 = 1;
    SupportedXConeT largeGen = directCone(XConeKind::GenPower, range(22, 5));
    largeGen.gen_power_alphas = {0.25, 0.25, 0.5};
    largeGen.gen_power_dim2 = 2;
    cones.dir_cones = {directCone(XConeKind::Nonneg, {0, 1}),
                       directCone(XConeKind::SOC, {2, 3, 4}),
                       directCone(XConeKind::SOC, {9, 8, 7, 6, 5}),
                       psd,
                       directCone(XConeKind::Exp, {13, 14, 15}),
                       power,
                       smallGen,
                       largeGen,
                       directCone(XConeKind::SOC, range(27, 7))};
    n = 55;
    cones.setup(kBatch, nullptr);
    const std::int64_t c = cones.num_dir_cones;
    kinds = readTable(cones.d_xcone_kinds, c);
    sizes = readTable(cones.d_xcone_sizes, c);
    offsets = readTable(cones.d_xcone_offsets, c + 1);
    hessOffsets = readTable(cones.d_xcone_hess_offsets, c + 1);
    largeOffsets = readTable(cones.d_xcone_large_soc_offsets, c + 1);
    sortedPositions = readTable(cones.d_xcone_sorted_positions, cones.xcone_total);
  }

  Vec uniform(std::int64_t count, double lo, double hi) {
    std::uniform_real_distribution<double> dist(lo, hi);
    Vec v(static_cast<std::size_t>(count));
    for (double& e : v) e = dist(rng);
    return v;
  }

  void scramble(BatchedVector& v) { writeVector(v, uniform(v.n * v.batchSize, -3.0, 3.0)); }

  // What a solve leaves behind in every workspace that the seed resets.
  void scrambleScalingState() {
    for (BatchedVector* v :
         {&cones.xcone_hess, &cones.xcone_soc_u, &cones.xcone_soc_v, &cones.xcone_w,
          &cones.xcone_lambda, &cones.xcone_eta, &cones.xcone_genpow_p, &cones.xcone_genpow_q,
          &cones.xcone_genpow_r, &cones.xcone_genpow_pd_values, &cones.xcone_genpow_pd_coeffs}) {
      scramble(*v);
    }
  }

  bool largeSoc(std::int64_t c) const {
    return kinds[c] == static_cast<std::int64_t>(XConeKind::SOC) && sizes[c] >= 5;
  }

  // The identity in the storage form of cone c.
  Vec identityStorage(std::int64_t c) const {
    const std::int64_t count = hessOffsets[c + 1] - hessOffsets[c];
    const auto kind = static_cast<XConeKind>(kinds[c]);
    if (kind == XConeKind::Nonneg) return Vec(count, 1.0);
    if (sizes[c] >= 5 && (kind == XConeKind::SOC || kind == XConeKind::GenPower)) {
      Vec v(count, 1.0);
      if (kind == XConeKind::SOC) v[0] = 0.5;
      return v;
    }
    Vec v(count, 0.0);
    for (std::int64_t j = 0; j < sizes[c]; ++j) v[j * (j + 1) / 2 + j] = 1.0;
    return v;
  }

  void seed() { seed_xcone_identity(cones, nullptr); }
};

TEST_P(XconeSeedTest, SeedWritesTheIdentityOfEveryKindAndResetsTheScalingState) {
  scrambleScalingState();
  seed();
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Vec hess = readVector(cones.xcone_hess);
  const Vec u = readVector(cones.xcone_soc_u), v = readVector(cones.xcone_soc_v);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (std::int64_t c = 0; c < cones.num_dir_cones; ++c) {
      SCOPED_TRACE(::testing::Message() << "problem " << b << " cone " << c);
      const Vec want = identityStorage(c);
      const double* got = hess.data() + b * cones.xcone_hess_total + hessOffsets[c];
      for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], want[k]) << "entry " << k;
      if (!largeSoc(c)) continue;
      const std::int64_t at = b * cones.xcone_large_soc_total + largeOffsets[c];
      for (std::int64_t i = 0; i < sizes[c]; ++i) {
        EXPECT_EQ(u[at + i], i == 0 ? kRootHalf : 0.0);
        EXPECT_EQ(v[at + i], 0.0);
      }
    }
  }
  for (const BatchedVector* one : {&cones.xcone_w, &cones.xcone_lambda, &cones.xcone_eta}) {
    for (double e : readVector(*one)) EXPECT_EQ(e, 1.0);
  }
  for (const BatchedVector* zero :
       {&cones.xcone_genpow_p, &cones.xcone_genpow_q, &cones.xcone_genpow_r,
        &cones.xcone_genpow_pd_values, &cones.xcone_genpow_pd_coeffs}) {
    for (double e : readVector(*zero)) EXPECT_EQ(e, 0.0);
  }
}

// Two solves on the same cones start from the same state.
TEST_P(XconeSeedTest, SecondSeedEqualsTheFirst) {
  const std::vector<const BatchedVector*> state = {&cones.xcone_hess,
                                                   &cones.xcone_soc_u,
                                                   &cones.xcone_soc_v,
                                                   &cones.xcone_w,
                                                   &cones.xcone_lambda,
                                                   &cones.xcone_eta,
                                                   &cones.xcone_genpow_p,
                                                   &cones.xcone_genpow_q,
                                                   &cones.xcone_genpow_r,
                                                   &cones.xcone_genpow_pd_values,
                                                   &cones.xcone_genpow_pd_coeffs};
  seed();
  std::vector<Vec> first;
  for (const BatchedVector* v : state) first.push_back(readVector(*v));
  scrambleScalingState();
  seed();
  for (std::size_t k = 0; k < state.size(); ++k) EXPECT_EQ(readVector(*state[k]), first[k]) << k;
}

// A KKT value array with the direct-x slots scattered among other entries:
// the snapshot picks P's values at the slots, the refresh writes snapshot + H
// there and leaves every other value alone, and a second refresh changes
// nothing.
TEST_P(XconeSeedTest, SnapshotAndRefreshOfTheSlots) {
  const std::int64_t count = cones.xcone_hess_total;
  const std::int64_t nnzK = 3 * count + 5;
  I64 slots(count);
  for (std::int64_t t = 0; t < count; ++t) slots[t] = nnzK - 1 - 3 * t;
  std::int64_t* dSlots = deviceCopy(slots);
  Vec values = uniform(nnzK * kBatch, -1.0, 1.0);
  values[slots[0]] = 0.0;  // a slot whose x row has no P entry
  BatchedVector kkt(nnzK, kBatch), snapshot(count, kBatch);
  writeVector(kkt, values);
  snapshot_kkt_at_xcone_slots(kkt.data(), snapshot.data(), dSlots, kBatch, nnzK, count, nullptr);
  const Vec snap = readVector(snapshot);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (std::int64_t t = 0; t < count; ++t) {
      EXPECT_EQ(snap[b * count + t], values[b * nnzK + slots[t]]);
    }
  }
  scramble(cones.xcone_hess);
  const Vec hess = readVector(cones.xcone_hess);
  refresh_xcone_hs(kkt.data(), cones.xcone_hess.data(), snapshot.data(), dSlots, kBatch, nnzK,
                   count, nullptr);
  const Vec once = readVector(kkt);
  Vec want = values;
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (std::int64_t t = 0; t < count; ++t) {
      want[b * nnzK + slots[t]] = values[b * nnzK + slots[t]] + hess[b * count + t];
    }
  }
  EXPECT_EQ(once, want);
  EXPECT_EQ(once[slots[0]], hess[0]);
  refresh_xcone_hs(kkt.data(), cones.xcone_hess.data(), snapshot.data(), dSlots, kBatch, nnzK,
                   count, nullptr);
  EXPECT_EQ(readVector(kkt), once);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  cudaFree(dSlots);
}

// The expansion columns of the large second-order cones, laid out as the
// KKT assembly does: per large cone, the x rows of its indices in ascending
// order in the v and u columns, then the two column diagonals.
struct ExpansionSlots {
  I64 u, v, diag;
  std::int64_t nnzK = 0;
};

class XconeExpansionTest : public XconeSeedTest {
 protected:
  ExpansionSlots layout() const {
    ExpansionSlots s;
    std::int64_t next = cones.xcone_hess_total;  // after the H slots 0 .. total-1
    s.u.assign(cones.xcone_large_soc_total, -1);
    s.v.assign(cones.xcone_large_soc_total, -1);
    for (std::int64_t c = 0; c < cones.num_dir_cones; ++c) {
      if (!largeSoc(c)) continue;
      for (std::int64_t r = 0; r < sizes[c]; ++r) {
        s.v[largeOffsets[c] + r] = next++;
        s.u[largeOffsets[c] + r] = next++;
      }
      s.diag.push_back(next++);
      s.diag.push_back(next++);
    }
    s.nnzK = next;
    return s;
  }

  // Refreshes H (slot t at KKT position t, nothing from P) and the expansion
  // columns into zeroed KKT values and returns them.
  Vec refreshIntoZeroKkt(const ExpansionSlots& s) {
    I64 slots(cones.xcone_hess_total);
    std::iota(slots.begin(), slots.end(), 0);
    std::int64_t* dSlots = deviceCopy(slots);
    std::int64_t* dU = deviceCopy(s.u);
    std::int64_t* dV = deviceCopy(s.v);
    std::int64_t* dDiag = deviceCopy(s.diag);
    BatchedVector kkt(s.nnzK, kBatch), snapshot(cones.xcone_hess_total, kBatch);
    kkt.setConstant(0.0, nullptr);
    snapshot.setConstant(0.0, nullptr);
    refresh_xcone_hs(kkt.data(), cones.xcone_hess.data(), snapshot.data(), dSlots, kBatch, s.nnzK,
                     cones.xcone_hess_total, nullptr);
    refresh_xcone_sparse_expansion(
        kkt.data(), cones.xcone_soc_u.data(), cones.xcone_soc_v.data(), cones.xcone_eta.data(),
        cones.d_xcone_sizes, cones.d_xcone_large_soc_index, cones.d_xcone_large_soc_offsets,
        cones.d_xcone_sorted_positions, cones.d_xcone_offsets, dU, dV, dDiag, kBatch, s.nnzK,
        cones.num_dir_cones, cones.xcone_large_soc_total, cones.num_xcone_large_soc, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    for (std::int64_t* p : {dSlots, dU, dV, dDiag}) cudaFree(p);
    return readVector(kkt);
  }
};

// Rank r of a cone listed in descending order is its position d − 1 − r:
// each x row gets the u and v entries of the position that owns its index.
TEST_P(XconeExpansionTest, ColumnsFollowAscendingIndices) {
  const ExpansionSlots s = layout();
  scramble(cones.xcone_soc_u);
  scramble(cones.xcone_soc_v);
  scramble(cones.xcone_eta);
  const Vec k = refreshIntoZeroKkt(s), u = readVector(cones.xcone_soc_u),
            v = readVector(cones.xcone_soc_v), eta = readVector(cones.xcone_eta);
  std::int64_t large = 0;
  for (std::int64_t c = 0; c < cones.num_dir_cones; ++c) {
    if (!largeSoc(c)) continue;
    const bool descending = c == 2;
    for (std::int64_t b = 0; b < kBatch; ++b) {
      SCOPED_TRACE(::testing::Message() << "problem " << b << " cone " << c);
      const double e2 = eta[b * cones.num_dir_cones + c] * eta[b * cones.num_dir_cones + c];
      const double* kb = k.data() + b * s.nnzK;
      const std::int64_t at = b * cones.xcone_large_soc_total + largeOffsets[c];
      for (std::int64_t r = 0; r < sizes[c]; ++r) {
        const std::int64_t q = descending ? sizes[c] - 1 - r : r;
        EXPECT_EQ(kb[s.v[largeOffsets[c] + r]], e2 * v[at + q]) << "rank " << r;
        EXPECT_EQ(kb[s.u[largeOffsets[c] + r]], e2 * u[at + q]) << "rank " << r;
      }
      EXPECT_EQ(kb[s.diag[2 * large]], e2);
      EXPECT_EQ(kb[s.diag[2 * large + 1]], -e2);
    }
    ++large;
  }
}

// After the seed and the refresh, eliminating the two expansion columns of a
// large cone (each adds −col·col'/diagonal) leaves exactly the identity in
// its x rows: 0.5 + (1/√2)² on the first diagonal.
TEST_P(XconeExpansionTest, SeededLargeConesContributeTheIdentity) {
  const ExpansionSlots s = layout();
  scrambleScalingState();
  seed();
  const Vec k = refreshIntoZeroKkt(s);
  std::int64_t large = 0;
  for (std::int64_t c = 0; c < cones.num_dir_cones; ++c) {
    if (!largeSoc(c)) continue;
    for (std::int64_t b = 0; b < kBatch; ++b) {
      const double* kb = k.data() + b * s.nnzK;
      const std::int64_t d = sizes[c];
      const double dv = kb[s.diag[2 * large]], du = kb[s.diag[2 * large + 1]];
      for (std::int64_t r = 0; r < d; ++r) {
        for (std::int64_t t = 0; t < d; ++t) {
          // Rows in ascending index order; the H diagonal sits at the
          // cone position of that index.
          const std::int64_t q = sortedPositions[offsets[c] + r];
          double h = r == t ? kb[hessOffsets[c] + q] : 0.0;
          h -= kb[s.v[largeOffsets[c] + r]] * kb[s.v[largeOffsets[c] + t]] / dv;
          h -= kb[s.u[largeOffsets[c] + r]] * kb[s.u[largeOffsets[c] + t]] / du;
          EXPECT_NEAR(h, r == t ? 1.0 : 0.0, 1e-15)
              << "cone " << c << " (" << r << ", " << t << ")";
        }
      }
    }
    ++large;
  }
}

ZERBAL_SCHEDULED_SUITE(XconeSeedTest);
ZERBAL_SCHEDULED_SUITE(XconeExpansionTest);

// More direct-x cones than grid y holds: the seed reaches every one.
TEST(XconeSeedGrid, SeedCoversSeventyThousandCones) {
  Cones c;
  for (std::int64_t i = 0; i < 70000; ++i)
    c.dir_cones.push_back(directCone(XConeKind::Nonneg, {i}));
  c.setup(2, nullptr);
  c.xcone_hess.setConstant(0.0, nullptr);
  seed_xcone_identity(c, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::int64_t wrong = 0;
  for (double e : readVector(c.xcone_hess)) wrong += e != 1.0;
  EXPECT_EQ(wrong, 0);
}

TEST(XconeSeedLaunchers, WithoutDirectConesNothingIsLaunched) {
  Cones c;
  c.num_nonneg_cones = 2;
  c.setup(2, nullptr);
  const host::Counters before = host::counters();
  seed_xcone_identity(c, nullptr);
  double* k = c.xcone_hess.data();
  snapshot_kkt_at_xcone_slots(k, k, nullptr, 2, 1, c.xcone_hess_total, nullptr);
  refresh_xcone_hs(k, k, k, nullptr, 2, 1, c.xcone_hess_total, nullptr);
  refresh_xcone_sparse_expansion(k, k, k, k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, 2, 1, 0, 0, c.num_xcone_large_soc, nullptr);
  EXPECT_EQ(host::counters().launches, before.launches);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace zerbal
