/*
 * Checks the direct-x nonnegative-cone kernels against host reference loops on a batch of three
 * problems whose cone list mixes nonnegative cones with other kinds. The fixture copies the cone
 * tables that Cones::setup builds and walks the nonnegative entries with forEachNonneg, which
 * yields the batched z_x, H and x positions of each entry. Outputs start as a sentinel, so each
 * test can also show that the kernels leave the entries and H storage of other cones untouched. A
 * last test passes zero sizes and null pointers and expects no kernel launch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "cones/direct_x/xcone_frame.h"
#include "cones/direct_x/xcone_nonneg.h"
#include "core/batched_vector.h"
#include "core/cones.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::readTable;
using testing::readVector;
using testing::writeVector;
using I64 = std::vector<std::int64_t>;
using Doubles = std::vector<double>;

constexpr double kCap = 0.9999999850988388;
// Fill value for outputs; any entry still equal to it after a kernel ran was not written by that
// kernel.
constexpr double kSentinel = 123.0;

// A second-order cone ahead of the nonnegative ones, an exponential and a PSD
// cone between and after them: the nonnegative kernels must find their own
// entries and H storage among the others'.
class XconeNonnegTest : public testing::ScheduledTest {
 protected:
  // Length of x per problem; problem b's x entries start at b·kN.
  static constexpr std::int64_t kN = 12;
  static constexpr std::int64_t kBatch = 3;

  // Built in SetUp for a batch of three; its device tables are copied into the host vectors below.
  Cones cones;
  // Host copies of the per-cone tables. Cone c owns z_x positions [offsets[c], offsets[c+1]), and
  // indices maps each z_x position to its x position.
  I64 kinds, sizes, offsets, hessOffsets, indices;
  std::int64_t total = 0;
  std::int64_t hessTotal = 0;
  // Fixed seed, so every run draws the same data.
  std::mt19937 rng{2026};

  void SetUp() override {
    testing::ScheduledTest::SetUp();
    SupportedXConeT psd = directCone(XConeKind::PSD, {4, 9, 11});
    psd.psd_k = 2;
    cones.dir_cones = {directCone(XConeKind::SOC, {0, 1, 2}), directCone(XConeKind::Nonneg, {5, 3}),
                       directCone(XConeKind::Exp, {6, 7, 8}), directCone(XConeKind::Nonneg, {10}),
                       psd};
    cones.setup(kBatch, nullptr);
    total = cones.xcone_total;
    hessTotal = cones.xcone_hess_total;
    const std::int64_t c = cones.num_dir_cones;
    kinds = readTable(cones.d_xcone_kinds, c);
    sizes = readTable(cones.d_xcone_sizes, c);
    // Takes c + 1 entries, because the last entry closes the final cone's range.
    offsets = readTable(cones.d_xcone_offsets, c + 1);
    hessOffsets = readTable(cones.d_xcone_hess_offsets, c + 1);
    indices = readTable(cones.d_xcone_indices, total);
  }

  Doubles uniform(std::int64_t count, double lo, double hi) {
    std::uniform_real_distribution<double> dist(lo, hi);
    Doubles v(static_cast<std::size_t>(count));
    for (double& e : v) e = dist(rng);
    return v;
  }

  BatchedVector vector(const Doubles& host, std::int64_t n) {
    BatchedVector v(n, kBatch);
    writeVector(v, host);
    return v;
  }

  // Takes an unbatched z_x position j. Returns true when the cone that owns j has kind code 0, the
  // same test that forEachNonneg uses. Positions past the last offset give false.
  bool nonnegPosition(std::int64_t j) const {
    for (std::size_t c = 0; c < kinds.size(); ++c) {
      if (j >= offsets[c] && j < offsets[c + 1]) return kinds[c] == 0;
    }
    return false;
  }

  // body(b, j, k, p) for every nonnegative entry: z_x position j, H entry k,
  // x entry p.
  template <class Body>
  void forEachNonneg(Body body) const {
    for (std::int64_t b = 0; b < kBatch; ++b) {
      for (std::size_t c = 0; c < kinds.size(); ++c) {
        if (kinds[c] != 0) continue;
        for (std::int64_t i = 0; i < sizes[c]; ++i) {
          const std::int64_t j = offsets[c] + i;
          // Problem b's z_x entries start at b·total, its H entries at b·hessTotal and its x
          // entries at b·kN. A nonnegative cone keeps one H value per entry, so entry i sits at
          // hessOffsets[c] + i.
          body(b, b * total + j, b * hessTotal + hessOffsets[c] + i, b * kN + indices[j]);
        }
      }
    }
  }

  // Expected number of forEachNonneg visits: the nonnegative positions of one problem times
  // kBatch. With the cones of this fixture that is 3 × 3 = 9.
  std::int64_t nonnegEntries() const {
    std::int64_t count = 0;
    for (std::int64_t j = 0; j < total; ++j) count += nonnegPosition(j) ? 1 : 0;
    return count * kBatch;
  }
};

TEST_P(XconeNonnegTest, ScalingAndRecoveriesSatisfyTheLinearisedComplementarity) {
  // x and z are drawn from [0.5, 2], so z/x stays bounded. The directions and the residual may
  // take either sign.
  const Doubles x = uniform(kN * kBatch, 0.5, 2.0);
  const Doubles z = uniform(total * kBatch, 0.5, 2.0);
  const Doubles dx = uniform(kN * kBatch, -1.0, 1.0);
  const Doubles r = uniform(total * kBatch, -1.0, 1.0);
  BatchedVector dX = vector(x, kN), dZ = vector(z, total), dDx = vector(dx, kN),
                dR = vector(r, total);
  // Every output starts as the sentinel, so the final loops can tell which entries the kernels
  // wrote.
  cones.xcone_hess.setConstant(kSentinel, nullptr);
  BatchedVector affine(total, kBatch), combined(total, kBatch);
  affine.setConstant(kSentinel, nullptr);
  combined.setConstant(kSentinel, nullptr);

  const auto* k = cones.d_xcone_kinds;
  const auto* s = cones.d_xcone_sizes;
  const auto* o = cones.d_xcone_offsets;
  const auto* h = cones.d_xcone_hess_offsets;
  const auto* idx = cones.d_xcone_indices;
  const std::int64_t nc = cones.num_dir_cones;
  // The scaling writes H = z/x for each nonnegative entry. Both recoveries read that H, so the
  // scaling has to run first.
  update_xcones_nonneg_scaling(dX.data(), dZ.data(), k, s, o, h, idx, cones.xcone_hess.data(),
                               kBatch, kN, nc, total, hessTotal, nullptr);
  recover_dz_x_affine_nonneg(affine.data(), dDx.data(), dZ.data(), cones.xcone_hess.data(), k, s, o,
                             h, idx, kBatch, kN, nc, total, hessTotal, nullptr);
  recover_dz_x_combined_nonneg(combined.data(), dDx.data(), dR.data(), dX.data(),
                               cones.xcone_hess.data(), k, s, o, h, idx, kBatch, kN, nc, total,
                               hessTotal, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);

  const Doubles hess = readVector(cones.xcone_hess);
  const Doubles dzAff = readVector(affine);
  const Doubles dzComb = readVector(combined);
  std::int64_t visited = 0;
  std::vector<bool> touched(hess.size(), false);
  forEachNonneg([&](std::int64_t, std::int64_t j, std::int64_t hk, std::int64_t p) {
    ++visited;
    touched[hk] = true;
    // Exact equality: the kernel has to compute the same single division as the reference.
    EXPECT_EQ(hess[hk], z[j] / x[p]);
    // x∘dz + z∘dx = −x∘z (affine) and = −r (combined).
    EXPECT_NEAR(x[p] * dzAff[j] + z[j] * dx[p], -x[p] * z[j], 1e-13);
    EXPECT_NEAR(x[p] * dzComb[j] + z[j] * dx[p], -r[j], 1e-13);
  });
  // Each nonnegative entry of each problem must be visited exactly once.
  EXPECT_EQ(visited, nonnegEntries());
  // The H storage of the SOC, exponential and PSD cones must still hold the sentinel.
  for (std::size_t t = 0; t < hess.size(); ++t) {
    if (!touched[t]) {
      EXPECT_EQ(hess[t], kSentinel) << "H entry " << t;
    }
  }
  for (std::int64_t t = 0; t < total * kBatch; ++t) {
    // t % total gives back the unbatched z_x position.
    if (nonnegPosition(t % total)) continue;
    EXPECT_EQ(dzAff[t], kSentinel);
    EXPECT_EQ(dzComb[t], kSentinel);
  }
}

TEST_P(XconeNonnegTest, RightHandSideTermsAndFoldsMatchReferenceLoops) {
  const Doubles x = uniform(kN * kBatch, 0.5, 2.0);
  const Doubles z = uniform(total * kBatch, 0.5, 2.0);
  const Doubles dx = uniform(kN * kBatch, -1.0, 1.0);
  const Doubles dz = uniform(total * kBatch, -1.0, 1.0);
  // Both hold one value per problem, stored as batched vectors of length 1. A corr of 0 for
  // problem 2 drops that problem's dx·dz term.
  const Doubles sigmaMu = {0.1, 0.2, 0.3};
  const Doubles corr = {1.0, 0.5, 0.0};
  const Doubles workx = uniform(kN * kBatch, -1.0, 1.0);
  BatchedVector dX = vector(x, kN), dZ = vector(z, total), dDx = vector(dx, kN),
                dDz = vector(dz, total), dSigma = vector(sigmaMu, 1), dCorr = vector(corr, 1),
                affineX = vector(workx, kN), combinedX = vector(workx, kN);
  BatchedVector rhsZ(total, kBatch);
  rhsZ.setConstant(kSentinel, nullptr);

  const auto* idx = cones.d_xcone_indices;
  const auto* ek = cones.d_xcone_entry_kinds;
  fill_step_rhs_zx_nonneg_affine(rhsZ.data(), dX.data(), dZ.data(), idx, ek, kBatch, kN, total,
                                 nullptr);
  // Snapshot taken before the shift adds onto rhsZ in place.
  const Doubles affineTerm = readVector(rhsZ);
  add_combined_ds_shift_nonneg(rhsZ.data(), dDx.data(), dDz.data(), dSigma.data(), dCorr.data(),
                               idx, ek, kBatch, kN, total, nullptr);
  subtract_xcone_affine_from_workx(affineX.data(), dZ.data(), idx, kBatch, kN, total, nullptr);
  // The combined fold reads rhsZ after the shift, so these calls must run in this order.
  subtract_xcone_combined_from_workx(combinedX.data(), rhsZ.data(), dX.data(), idx, ek, kBatch, kN,
                                     total, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);

  const Doubles combinedTerm = readVector(rhsZ);
  Doubles expectAffineX = workx, expectCombinedX = workx;
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (std::int64_t j = 0; j < total; ++j) {
      const std::int64_t t = b * total + j;
      const std::int64_t p = b * kN + indices[j];
      expectAffineX[p] -= z[t];  // every kind folds its z_x
      // Neither right-hand-side kernel writes a non-nonnegative position, and the combined fold
      // adds nothing for one.
      if (!nonnegPosition(j)) {
        EXPECT_EQ(affineTerm[t], kSentinel);
        EXPECT_EQ(combinedTerm[t], kSentinel);
        continue;
      }
      EXPECT_EQ(affineTerm[t], x[p] * z[t]);
      // Worked case: with x = 1, z = 2, dx = 0.5, corr = 0.5, dz = −1 and σμ = 0.1, the term is 2
      // − 0.25 − 0.1 = 1.65.
      const double shifted = x[p] * z[t] + dx[p] * (corr[b] * dz[t]) - sigmaMu[b];
      EXPECT_NEAR(combinedTerm[t], shifted, 1e-15);
      // The combined fold subtracts term/x at the entry's x position.
      expectCombinedX[p] -= combinedTerm[t] / x[p];
    }
  }
  const Doubles gotAffineX = readVector(affineX);
  const Doubles gotCombinedX = readVector(combinedX);
  for (std::size_t p = 0; p < workx.size(); ++p) {
    EXPECT_NEAR(gotAffineX[p], expectAffineX[p], 1e-15) << p;
    EXPECT_NEAR(gotCombinedX[p], expectCombinedX[p], 1e-15) << p;
  }
}

// The largest step in [0, cap] that keeps every entry of v + a·dv
// nonnegative, found by bisection on the feasibility test alone.
double bisectStep(const Doubles& v, const Doubles& dv) {
  // True when no entry goes negative at step a. Entries whose direction is zero or positive never
  // fail.
  const auto feasible = [&](double a) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] + a * dv[i] < 0.0) return false;
    }
    return true;
  };
  // An early return keeps the cap exact when it is feasible, and the EXPECT_EQ checks against kCap
  // depend on that.
  if (feasible(kCap)) return kCap;
  double lo = 0.0, hi = kCap;
  // 200 halvings are far more than a double interval in [0, 1] can absorb, so lo settles on the
  // feasible side of the boundary.
  for (int it = 0; it < 200; ++it) {
    const double mid = 0.5 * (lo + hi);
    (feasible(mid) ? lo : hi) = mid;
  }
  return lo;
}

TEST_P(XconeNonnegTest, StepLengthsAgreeWithBisectionAndOnlyLowerTheBounds) {
  Doubles x = uniform(kN * kBatch, 0.5, 2.0);
  Doubles z = uniform(total * kBatch, 0.5, 2.0);
  Doubles dx = uniform(kN * kBatch, -3.0, 3.0);
  Doubles dz = uniform(total * kBatch, -3.0, 3.0);
  // Problem 1: nothing decreases and a NaN component, so only the cap binds.
  // Problem 2: x = 2, dx = −4 at one entry.
  forEachNonneg([&](std::int64_t b, std::int64_t j, std::int64_t, std::int64_t p) {
    // Problem 1: dx is made nonnegative and dz is either NaN or 0, so neither bound may fall below
    // the cap.
    if (b == 1) {
      dx[p] = std::fabs(dx[p]);
      dz[j] = j % 2 == 0 ? std::numeric_limits<double>::quiet_NaN() : 0.0;
    }
    // Problem 2: each nonnegative x entry reaches zero at a = 2/4 = 0.5. That value is exact in
    // binary, so an EXPECT_EQ on it can hold.
    if (b == 2) {
      x[p] = 2.0;
      dx[p] = -4.0;
    }
  });
  // Incoming bounds per problem. The kernel may only lower them, so each result is min(start,
  // step).
  const Doubles startA = {1.0, 1.0, 1.0};
  const Doubles startB = {1.0, 1.0, 0.01};  // problem 2's dual bound is already lower
  BatchedVector dX = vector(x, kN), dZ = vector(z, total), dDx = vector(dx, kN),
                dDz = vector(dz, total), boundA = vector(startA, 1), boundB = vector(startB, 1);
  xcone_step_length_nonneg_reduce(boundA.data(), boundB.data(), dX.data(), dZ.data(), dDx.data(),
                                  dDz.data(), kCap, cones.d_xcone_indices,
                                  cones.d_xcone_entry_kinds, kBatch, kN, total, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Doubles gotA = readVector(boundA);
  const Doubles gotB = readVector(boundB);

  for (std::int64_t b = 0; b < kBatch; ++b) {
    Doubles xs, dxs, zs, dzs;
    forEachNonneg([&](std::int64_t pb, std::int64_t j, std::int64_t, std::int64_t p) {
      if (pb != b) return;
      xs.push_back(x[p]);
      dxs.push_back(dx[p]);
      zs.push_back(z[j]);
      // The reference reads a NaN direction as 0, so a NaN must not limit the dual step.
      dzs.push_back(std::isnan(dz[j]) ? 0.0 : dz[j]);
    });
    EXPECT_NEAR(gotA[b], std::min(startA[b], bisectStep(xs, dxs)), 1e-14) << b;
    EXPECT_NEAR(gotB[b], std::min(startB[b], bisectStep(zs, dzs)), 1e-14) << b;
  }
  // Problem 1 ends at the cap. Problem 2's primal bound ends at 0.5, and its dual bound keeps the
  // lower incoming 0.01.
  EXPECT_EQ(gotA[1], kCap);
  EXPECT_EQ(gotB[1], kCap);
  EXPECT_EQ(gotA[2], 0.5);
  EXPECT_EQ(gotB[2], 0.01);
}

ZERBAL_SCHEDULED_SUITE(XconeNonnegTest);

// Zero cones and a total of 0, with null pointers: every launcher must return without launching
// anything and without leaving a CUDA error.
TEST(XconeNonnegLaunchers, WithoutDirectConesNothingIsLaunched) {
  const host::Counters before = host::counters();
  double* p = nullptr;
  const std::int64_t* t = nullptr;
  update_xcones_nonneg_scaling(p, p, t, t, t, t, t, p, 2, 4, 0, 0, 0, nullptr);
  fill_step_rhs_zx_nonneg_affine(p, p, p, t, t, 2, 4, 0, nullptr);
  add_combined_ds_shift_nonneg(p, p, p, p, p, t, t, 2, 4, 0, nullptr);
  subtract_xcone_affine_from_workx(p, p, t, 2, 4, 0, nullptr);
  subtract_xcone_combined_from_workx(p, p, p, t, t, 2, 4, 0, nullptr);
  recover_dz_x_affine_nonneg(p, p, p, p, t, t, t, t, t, 2, 4, 0, 0, 0, nullptr);
  recover_dz_x_combined_nonneg(p, p, p, p, p, t, t, t, t, t, 2, 4, 0, 0, 0, nullptr);
  xcone_step_length_nonneg_reduce(p, p, p, p, p, p, kCap, t, t, 2, 4, 0, nullptr);
  EXPECT_EQ(host::counters().launches, before.launches);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace zerbal
