// The values KKTData writes into K, against an independently assembled dense
// system: P + H_x, A' and A, and -H of every slack cone as the cones' own
// Hessian product gives it, once the expansion rows are eliminated. Also the
// scaling switches of the expansion columns and the batch-limit launches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "core/batched_vector.h"
#include "core/cones.h"
#include "kkt/cudss/kkt_data.h"
#include "kkt/cudss/kkt_value_kernels.h"
#include "kkt_test_support.h"

namespace zerbal {
namespace {

using Vec = std::vector<double>;
using I64 = std::vector<std::int64_t>;
using testing::BatchedPattern;
using testing::Dense;
using testing::directCone;
using testing::genpowCone;
using testing::makeBatchedPattern;
using testing::readCsr;
using testing::readTable;
using testing::readVector;
using testing::writeVector;

// Three problems per batch; mu, the flags and the traces below all index b in [0, 3).
constexpr std::int64_t kBatch = 3;

// A deterministic value in (-1, 1) for a seed.
double wave(double seed) {
  // The inner cosine keeps nearby seeds from producing nearby values.
  return std::sin(12.9898 * seed + 4.1414 * std::cos(7.233 * seed));
}

// Every slack kind (second-order and generalized power cones given out of size
// order, small and large) and every direct-x kind, small and large.
class KKTDataValues : public testing::ScheduledTest {
 protected:
  // The direct-x cones use variables up to 26, and 27 is left to P's extra coupling.
  static constexpr std::int64_t n = 28;
  Cones cones;
  std::int64_t m = 0;
  BatchedPattern P, A;
  std::unique_ptr<KKTData> kkt;

  void SetUp() override {
    testing::ScheduledTest::SetUp();
    cones.num_zero_cones = 1;
    cones.num_nonneg_cones = 2;
    cones.num_so_cones = 2;
    cones.soc_cone_dims = {6, 3};
    cones.num_psd_cones = 1;
    cones.psd_cone_dims = {2};
    cones.num_exp_cones = 1;
    cones.num_power_cones = 1;
    cones.power_alphas = {0.3};
    cones.num_gen_power_cones = 3;
    cones.gen_power_dim1s = {3, 2, 2};
    // Each size is dim1 + dim2.
    cones.gen_power_dim2s = {4, 1, 3};  // sizes 7, 3, 5
    // The alphas are concatenated per cone in dim1 order: {0.2, 0.3, 0.5}, {0.4, 0.6}, {0.7, 0.3},
    // each set summing to 1.
    cones.gen_power_alphas = {0.2, 0.3, 0.5, 0.4, 0.6, 0.7, 0.3};
    // A k = 2 PSD block on three variables, the 2 * 3 / 2 entries of its packed triangle.
    SupportedXConeT psd = directCone(XConeKind::PSD, {10, 11, 12});
    psd.psd_k = 2;
    SupportedXConeT power = directCone(XConeKind::Power, {16, 17, 18});
    power.power_alpha = 0.4;
    // The second SOC and the last generalized power cone list their variables out of order, so
    // slots must follow indices rather than position.
    cones.dir_cones = {directCone(XConeKind::Nonneg, {0, 1}),
                       directCone(XConeKind::SOC, {2, 3, 4}),
                       directCone(XConeKind::SOC, {9, 5, 7, 6, 8}),
                       psd,
                       directCone(XConeKind::Exp, {13, 14, 15}),
                       power,
                       genpowCone({19, 20, 21}, {0.5, 0.5}, 1),
                       genpowCone({26, 22, 23, 24, 25}, {0.3, 0.7}, 3)};
    cones.setup(kBatch, nullptr);
    m = cones.total_constraints();

    // P: both triangles; rows 5 and 27 without a diagonal; (10, 11) also in
    // a direct-x block.
    std::vector<I64> pRows(n);
    // Rows 5 and 27 of P have no diagonal, but the x block of K still has to carry the direct-x
    // terms there.
    for (std::int64_t r = 0; r < n; ++r) {
      if (r != 5 && r != 27) pRows[r].push_back(r);
    }
    // Each pair is mirrored into both triangles; (10, 11) lies inside the PSD block, so P and H_x
    // share that slot.
    for (const auto& [i, j] :
         std::vector<std::pair<int, int>>{{0, 2}, {5, 20}, {13, 27}, {10, 11}}) {
      pRows[i].push_back(j);
      pRows[j].push_back(i);
    }
    for (I64& row : pRows) std::sort(row.begin(), row.end());
    P = makeBatchedPattern(n, n, pRows, kBatch, [](std::int64_t b, std::int64_t r, std::int64_t c) {
      return r == c ? 2.0 + wave(b + 0.1 * r) : wave(b + 0.1 * (r + c) + 0.01 * r * c);
    });
    // A: three entries per row, one of row 0 outside the variables.
    std::vector<I64> aRows(m);
    for (std::int64_t i = 0; i < m; ++i) {
      // Row i touches 3i, 3i + 7 and 5i + 11 mod n, e.g. row 7 gives {21, 0, 18}, sorted to {0,
      // 18, 21}; duplicates are removed.
      aRows[i] = {(3 * i) % n, (3 * i + 7) % n, (5 * i + 11) % n};
      std::sort(aRows[i].begin(), aRows[i].end());
      aRows[i].erase(std::unique(aRows[i].begin(), aRows[i].end()), aRows[i].end());
    }
    // Column n is outside the variables; the dense assembly below skips it, so K must ignore it
    // too.
    aRows[0].push_back(n);
    A = makeBatchedPattern(m, n + 1, aRows, kBatch,
                           [](std::int64_t b, std::int64_t r, std::int64_t c) {
                             return wave(0.37 * b + 0.11 * r + 0.013 * c);
                           });
    kkt = std::make_unique<KKTData>(n, m, kBatch, P.rowOffsets.data(), P.colIndices.data(), 0.0,
                                    P.nnz(), A.rowOffsets.data(), A.colIndices.data(), A.nnz(),
                                    cones, 0, false, nullptr, -1);
  }

  // Scalings of a point inside the slack cones that differs per problem.
  BatchedVector scaleSlackCones() {
    // mu differs per problem: 0.5, 1 and 2.
    BatchedVector s(m, kBatch), z(m, kBatch), mu(1, kBatch);
    writeVector(mu, {0.5, 1.0, 2.0});
    cones.initAllCones(s, z, nullptr);
    Vec hs = readVector(s), hz = readVector(z);
    for (std::int64_t b = 0; b < kBatch; ++b) {
      // Starting at num_zero_cones leaves the zero cone's rows as initAllCones set them.
      for (std::int64_t i = cones.num_zero_cones; i < m; ++i) {
        hs[b * m + i] += 0.02 * wave(b + 0.3 * i);
        hz[b * m + i] += 0.02 * wave(b + 0.7 * i + 0.5);
      }
    }
    writeVector(s, hs);
    writeVector(z, hz);
    // EXPECT rather than ASSERT, because the helper returns a value.
    EXPECT_TRUE(cones.updateSlackScaling(s, z, mu, 0, nullptr, nullptr));
    return mu;
  }

  static void fill(BatchedVector& v, double seed, double lo, double hi) {
    Vec h(static_cast<std::size_t>(v.n * v.batchSize));
    for (std::size_t i = 0; i < h.size(); ++i)
      h[i] = lo + (hi - lo) * 0.5 * (1.0 + wave(seed + 0.013 * i));
    writeVector(v, h);
  }

  // Arbitrary direct-x scalings: the refresh only places them.
  void fillDirectScalings() {
    // Hessian entries in [0.5, 1.5].
    fill(cones.xcone_hess, 1.0, 0.5, 1.5);
    fill(cones.xcone_soc_u, 2.0, -1.0, 1.0);
    fill(cones.xcone_soc_v, 3.0, -1.0, 1.0);
    fill(cones.xcone_eta, 4.0, 0.5, 1.5);
    fill(cones.xcone_genpow_p, 5.0, -1.0, 1.0);
    fill(cones.xcone_genpow_q, 6.0, -1.0, 1.0);
    fill(cones.xcone_genpow_r, 7.0, -1.0, 1.0);
    fill(cones.xcone_genpow_pd_axes, 8.0, -1.0, 1.0);
    fill(cones.xcone_genpow_pd_coeffs, 9.0, 0.1, 1.0);
    Vec scales(static_cast<std::size_t>(cones.xcone_genpow_pd_scales.n * kBatch));
    // Scales cycle 1, -1, 1 by index, giving both signs to the primal-dual terms.
    for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = i % 3 == 1 ? -1.0 : 1.0;
    writeVector(cones.xcone_genpow_pd_scales, scales);
    // The primal-dual terms are on in problems 0 and 1 of each cone.
    Vec flags(static_cast<std::size_t>(cones.num_xcone_genpow * kBatch), 1.0);
    for (std::int64_t g = 0; g < cones.num_xcone_genpow; ++g)
      flags[2 * cones.num_xcone_genpow + g] = 0.0;
    writeVector(cones.xcone_genpow_pd_values, flags);
  }

  // -H of every slack cone, column by column from the Hessian product.
  std::vector<Dense> slackHessians() {
    // Applies the slack Hessian product to each unit vector e_j; the result is column j of H for
    // every problem, and the assembly negates it.
    std::vector<Dense> h(kBatch, Dense(m));
    BatchedVector e(m, kBatch), out(m, kBatch), work(m, kBatch);
    for (std::int64_t j = 0; j < m; ++j) {
      Vec unit(static_cast<std::size_t>(m * kBatch), 0.0);
      for (std::int64_t b = 0; b < kBatch; ++b) unit[b * m + j] = 1.0;
      writeVector(e, unit);
      cones.mul_hs_all_cones(out, e, work, nullptr);
      const Vec col = readVector(out);
      for (std::int64_t b = 0; b < kBatch; ++b) {
        for (std::int64_t i = 0; i < m; ++i) h[b](i, j) = col[b * m + i];
      }
    }
    return h;
  }

  // P + H_x from the direct-x scalings, by the forms each kind stands for.
  std::vector<Dense> xBlocks() {
    const Vec hess = readVector(cones.xcone_hess), u = readVector(cones.xcone_soc_u),
              v = readVector(cones.xcone_soc_v), eta = readVector(cones.xcone_eta),
              gp = readVector(cones.xcone_genpow_p), gq = readVector(cones.xcone_genpow_q),
              gr = readVector(cones.xcone_genpow_r), axes = readVector(cones.xcone_genpow_pd_axes),
              coeffs = readVector(cones.xcone_genpow_pd_coeffs),
              scales = readVector(cones.xcone_genpow_pd_scales),
              flags = readVector(cones.xcone_genpow_pd_values);
    const Vec pv = readTable(P.device->values.get(), P.nnz() * kBatch);
    const std::int64_t nd = cones.num_dir_cones, ng = cones.num_xcone_genpow;
    std::vector<Dense> out(kBatch, Dense(n));
    for (std::int64_t b = 0; b < kBatch; ++b) {
      Dense& x = out[b];
      for (std::int64_t r = 0; r < n; ++r) {
        for (std::int64_t t = P.rowOffsets[r]; t < P.rowOffsets[r + 1]; ++t) {
          const std::int64_t c = P.colIndices[t];
          // Only the upper triangle is read and mirrored; P's values are symmetric in r and c, so
          // the lower copy would agree.
          if (c >= r) x(r, c) = x(c, r) = pv[b * P.nnz() + t];
        }
      }
      // Running offsets into the packed per-cone arrays: Hessian entries, large-SOC vectors,
      // genpow cone count, genpow length and genpow dim1 length.
      std::int64_t hessAt = 0, largeSocAt = 0, genpow = 0, gAt = 0, gAlphaAt = 0;
      // Adds w * a a' on the rows and columns idx.
      auto rankOne = [&](const I64& idx, const double* a, double w) {
        for (std::size_t i = 0; i < idx.size(); ++i) {
          for (std::size_t j = 0; j < idx.size(); ++j) x(idx[i], idx[j]) += w * a[i] * a[j];
        }
      };
      for (std::int64_t c = 0; c < nd; ++c) {
        const SupportedXConeT& cone = cones.dir_cones[c];
        const I64& idx = cone.indices;
        const std::int64_t d = cone.numel();
        const double* h = hess.data() + b * cones.xcone_hess_total + hessAt;
        // Large cones store only a diagonal in xcone_hess plus rank-one terms; all others store a
        // packed upper triangle.
        const bool large =
            d >= 5 && (cone.kind == XConeKind::SOC || cone.kind == XConeKind::GenPower);
        if (cone.kind == XConeKind::Nonneg || large) {
          for (std::int64_t i = 0; i < d; ++i) x(idx[i], idx[i]) += h[i];
          hessAt += d;
        } else {
          // Column-major upper packing: for d = 3 the order is (0,0), (0,1), (1,1), (0,2), (1,2),
          // (2,2), so t ends at 6.
          std::int64_t t = 0;
          for (std::int64_t j = 0; j < d; ++j) {
            for (std::int64_t i = 0; i <= j; ++i, ++t) {
              x(idx[i], idx[j]) += h[t];
              if (i != j) x(idx[j], idx[i]) += h[t];
            }
          }
          hessAt += t;
        }
        // A large SOC adds eta^2 (u u' - v v'), with eta taken per problem and cone.
        if (large && cone.kind == XConeKind::SOC) {
          const double e2 = eta[b * nd + c] * eta[b * nd + c];
          const std::int64_t at = b * cones.xcone_large_soc_total + largeSocAt;
          rankOne(idx, u.data() + at, e2);
          rankOne(idx, v.data() + at, -e2);
          largeSocAt += d;
        }
        if (cone.kind != XConeKind::GenPower) continue;
        const std::int64_t d1 = static_cast<std::int64_t>(cone.gen_power_alphas.size());
        if (large) {
          // A large genpow cone subtracts q q' on its first d1 variables and r r' on the rest,
          // then adds p p' over all of them.
          const I64 first(idx.begin(), idx.begin() + d1), second(idx.begin() + d1, idx.end());
          rankOne(first, gq.data() + b * cones.xcone_genpow_dim1_total + gAlphaAt, -1.0);
          // gAt - gAlphaAt is the dim2 length of the earlier genpow cones, the offset into the r
          // arrays.
          rankOne(second, gr.data() + b * cones.xcone_genpow_dim2_total + gAt - gAlphaAt, -1.0);
          rankOne(idx, gp.data() + b * cones.xcone_genpow_total + gAt, 1.0);
          const std::int64_t k6 = 6 * (b * ng + genpow);
          // When a problem's flag is on, six more rank-one terms are added, each weighted by
          // coefficient times scale.
          if (flags[b * ng + genpow] > 0.5) {
            for (int k = 0; k < 6; ++k) {
              // The axes are stored as six consecutive length-d vectors per cone, starting at 6
              // times the cone's genpow offset.
              rankOne(idx, axes.data() + 6 * (b * cones.xcone_genpow_total + gAt) + k * d,
                      coeffs[k6 + k] * scales[k6 + k]);
            }
          }
        }
        // The counters advance for every genpow cone, large or small, since the offsets count them
        // all.
        ++genpow;
        gAt += d;
        gAlphaAt += d1;
      }
    }
    return out;
  }
};

// Instantiates the parameterised tests for each host schedule.
ZERBAL_SCHEDULED_SUITE(KKTDataValues);

TEST_P(KKTDataValues, EliminatedSystemIsTheDenseAssembly) {
  const std::int64_t N = kkt->order();
  ASSERT_EQ(N, n + m + 2 + 18 + 2 + 9);
  kkt->populate(*P.device, *A.device, nullptr);
  // The snapshot is taken after populate and before any refresh, so it holds P's values at the
  // direct-x slots.
  kkt->snapshotXconeSlots(cones, nullptr);
  const BatchedVector mu = scaleSlackCones();
  fillDirectScalings();
  kkt->refreshXconeHs(cones, nullptr);
  kkt->updateHBlocks(cones, mu.data(), nullptr);

  const testing::HostCsr k = readCsr(kkt->kkt);
  const std::vector<Dense> h = slackHessians(), x = xBlocks();
  // A's values for every problem, stored problem after problem.
  const Vec av = readTable(A.device->values.get(), A.nnz() * kBatch);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    SCOPED_TRACE("problem " + std::to_string(b));
    Dense want(n + m);
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int64_t j = 0; j < n; ++j) want(i, j) = x[b](i, j);
    }
    for (std::int64_t i = 0; i < m; ++i) {
      for (std::int64_t t = A.rowOffsets[i]; t < A.rowOffsets[i + 1]; ++t) {
        const std::int64_t c = A.colIndices[t];
        // Only columns below n enter, which drops row 0's extra column n.
        if (c < n) want(n + i, c) = want(c, n + i) = av[b * A.nnz() + t];
      }
      // The slack block is the negated Hessian product.
      for (std::int64_t j = 0; j < m; ++j) want(n + i, n + j) = -h[b](i, j);
    }
    // Eliminates every row past n + m from problem b's symmetric matrix, leaving the block that
    // should equal the dense assembly.
    const Dense got = testing::eliminateTrailing(testing::symmetricFromUpper(k, b), n + m);
    double worst = 0.0;
    std::int64_t wi = 0, wj = 0;
    for (std::int64_t i = 0; i < n + m; ++i) {
      for (std::int64_t j = 0; j < n + m; ++j) {
        // The error is relative with a floor of 1, so entries near zero are judged absolutely.
        const double err = std::fabs(got(i, j) - want(i, j)) / std::max(1.0, std::fabs(want(i, j)));
        // NaN fails every comparison, so it is caught explicitly and reported as the worst entry.
        if (std::isnan(err) || err > worst) {  // a NaN stays the worst
          worst = err;
          wi = i;
          wj = j;
        }
      }
    }
    EXPECT_LT(worst, 1e-9) << "at (" << wi << ", " << wj << "): " << got(wi, wj) << " vs "
                           << want(wi, wj);
  }

  // Every row's sign is that of its diagonal in the slack and expansion rows
  // (the signs of the primal-dual rows follow problem 0).
  const std::vector<std::int8_t> sign = readTable(kkt->diag_sign.get(), N);
  const I64 pos = readTable(kkt->diag_pos.get(), N);
  // pos[i] indexes problem 0's values, so the signs are checked against problem 0 from the first
  // nonzero-cone row on.
  for (std::int64_t i = n + cones.num_zero_cones; i < N; ++i) {
    EXPECT_EQ(sign[i], k.values[pos[i]] > 0.0 ? 1 : -1) << "row " << i;
  }
}

// The snapshot keeps P's values at the direct-x slots, so a refresh with new
// scalings replaces the old H_x instead of adding to it.
TEST_P(KKTDataValues, RefreshRebuildsTheDirectSlotsFromTheSnapshot) {
  kkt->populate(*P.device, *A.device, nullptr);
  kkt->snapshotXconeSlots(cones, nullptr);
  fillDirectScalings();
  kkt->refreshXconeHs(cones, nullptr);
  const Vec once = readTable(kkt->kkt.values.get(), kkt->kkt.nnz * kBatch);
  // A second refresh has to reproduce the first exactly; if it added to the previous H_x, the
  // values would change.
  kkt->refreshXconeHs(cones, nullptr);
  EXPECT_EQ(readTable(kkt->kkt.values.get(), kkt->kkt.nnz * kBatch), once);
  const KKTXconeView view = kkt->xconeView();
  EXPECT_EQ(view.xconeSnapshot, kkt->xcone_snapshot->data());
  EXPECT_EQ(view.xconeSlots, kkt->xcone_slot.get());
  EXPECT_EQ(view.xsocColB, kkt->xcone_soc_u_slot.get());
  EXPECT_EQ(view.xgenpowColC, kkt->xcone_genpow_p_slot.get());
  EXPECT_EQ(view.xgenpowPdCols[3], kkt->xcone_genpow_pd_slot[3].get());
  EXPECT_EQ(view.kktNnz, kkt->kkt.nnz);
  // The snapshot holds one entry for each slot of xcone_hess.
  EXPECT_EQ(kkt->xcone_snapshot->n, cones.xcone_hess_total);
}

// One large generalized power slack cone (dim1 2, dim2 3) with chosen
// scalings: the column scaling switches strictly above mu * S = 1e12, and an
// inactive primal-dual term keeps a tiny entry at position k mod 5.
TEST(KKTValueKernels, GeneralizedPowerColumnsSwitchScaleAndKeepInactiveTermsNonsingular) {
  Cones cones;
  cones.num_gen_power_cones = 1;
  cones.gen_power_dim1s = {2};
  cones.gen_power_dim2s = {3};
  cones.gen_power_alphas = {0.5, 0.5};
  cones.setup(2, nullptr);
  const I64 pRows{0}, aRows(6, 0);
  // No variables and five constraints; A is empty, so K only carries the cone's blocks.
  KKTData k(0, 5, 2, pRows.data(), nullptr, 0.0, 0, aRows.data(), nullptr, 0, cones, 0, false,
            nullptr, -1);
  // Problem 0 and problem 1 each hold five entries of p.
  writeVector(cones.genpow_p, {1, 1, 1, 1, 0, 1, 1, 1, 1, 0});  // S_p = 4
  writeVector(cones.genpow_q, {1, 0, 1, 0});
  writeVector(cones.genpow_r, {0, 0, 1, 0, 0, 1});
  cones.genpow_pd_values.setConstant(0.0, nullptr);
  Vec scales(12, 1.0);
  scales[2] = -1.0;
  writeVector(cones.genpow_pd_scales, scales);
  // mu * S_p is exactly 1e12 for problem 0 and just above for problem 1, so only problem 1 takes
  // the switched scaling.
  const double atLimit = 2.5e11, above = std::nextafter(2.5e11, 1e12);
  BatchedVector mu(1, 2);
  writeVector(mu, {atLimit, above});
  k.updateHBlocks(cones, mu.data(), nullptr);

  const Vec kv = readTable(k.kkt.values.get(), 2 * k.kkt.nnz);
  const I64 p = readTable(k.genpow_p_slot.get(), 5),
            diag = readTable(k.genpow_expansion_diag_slot.get(), 9);
  // Unswitched: the p slot holds -sqrt(mu) and the expansion diagonal stays at 1.
  EXPECT_EQ(kv[p[0]], -std::sqrt(atLimit));
  EXPECT_EQ(kv[diag[2]], 1.0);
  EXPECT_EQ(kv[k.kkt.nnz + p[0]], -0.5);
  // Switched: the expansion diagonal becomes 1 / (mu * S_p).
  EXPECT_EQ(kv[k.kkt.nnz + diag[2]], 1.0 / (above * 4.0));
  for (int t = 0; t < 6; ++t) {
    const I64 slots = readTable(k.genpow_pd_slot[t].get(), 5);
    // With every primal-dual term inactive, term t keeps only 1e-8 at position t mod 5, so term 5
    // uses position 0 again.
    for (std::int64_t j = 0; j < 5; ++j) EXPECT_EQ(kv[slots[j]], j == t % 5 ? 1e-8 : 0.0);
    // The expansion diagonal of term t carries its scale's sign; only scales[2], term 2 of problem
    // 0, is -1.
    EXPECT_EQ(kv[diag[3 + t]], t == 2 ? -1.0 : 1.0);
  }
}

// Large cones near the boundary, where the scaling's eigenvalues spread over
// many orders: once the expansion rows are eliminated, the system's block
// multiplies as the cones' own scaling product does, up to the rounding a
// dense block would carry. A second-order cone of dimension 6 and a
// generalized power cone (3, 3), both within 1e-9 of the boundary.
TEST(KKTValueKernels, ExpandedBlocksNearTheBoundaryMultiplyAsTheScaling) {
  Cones cones;
  cones.num_so_cones = 1;
  cones.soc_cone_dims = {6};
  cones.num_gen_power_cones = 1;
  cones.gen_power_dim1s = {3};
  cones.gen_power_dim2s = {3};
  cones.gen_power_alphas = {0.2, 0.3, 0.5};
  cones.setup(1, nullptr);
  // Six rows for the second-order cone, then six for the generalized power cone.
  const std::int64_t m = 12;
  const I64 pRows{0}, aRows(m + 1, 0);
  KKTData k(0, m, 1, pRows.data(), nullptr, 0.0, 0, aRows.data(), nullptr, 0, cones, 0, false,
            nullptr, -1);
  const double t = 1e-9;
  // Both tails have unit norm: 0.36 + 0.2304 + 0.4096 = 1 and 0.1296 + 0.2304 + 0.64 = 1.
  const Vec e{0.6, -0.48, 0.0, 0.64, 0.0}, f{0.36, 0.48, -0.8};  // unit tails
  const Vec alpha{0.2, 0.3, 0.5}, u{0.7, 1.9, 1.2};
  double r = 1.0;
  // r is the product of u_i^alpha_i, the bound the power part of the cone places on the tail.
  for (int i = 0; i < 3; ++i) r *= std::pow(u[i], alpha[i]);
  Vec s(m), z(m);
  // s0 exceeds its unit tail by t, and z0 = 2 + 4t exceeds its tail norm of 2 by 4t, so both lie
  // within 1e-9 of the boundary.
  s[0] = 1.0 + t;
  z[0] = 2.0 * (1.0 + 2.0 * t);
  for (int i = 0; i < 5; ++i) {
    s[1 + i] = e[i];
    z[1 + i] = -2.0 * e[i];
  }
  for (int i = 0; i < 3; ++i) {
    s[6 + i] = u[i];
    z[6 + i] = 0.5 * alpha[i] * r / u[i];
    // The tail's norm is (1 - t) r, which is t r short of the bound.
    s[9 + i] = (1.0 - t) * r * f[i];
    z[9 + i] = -0.5 * (1.0 - t) * f[i];
  }
  BatchedVector sv(m, 1), zv(m, 1), mu(1, 1), y(m, 1), hy(m, 1), work(m, 1);
  writeVector(sv, s);
  writeVector(zv, z);
  writeVector(mu, {1e-8});
  cones.updateSlackScaling(sv, zv, mu, 0, nullptr, nullptr);
  // The scaling must have been accepted for the single problem before its blocks are compared.
  EXPECT_EQ(cones.scaling_ok[0], 1);
  k.updateHBlocks(cones, mu.data(), nullptr);
  Vec yv(m);
  for (int i = 0; i < m; ++i) yv[i] = wave(i + 0.5);
  writeVector(y, yv);
  cones.mul_hs_all_cones(hy, y, work, nullptr);
  const Vec want = readVector(hy);
  const Dense block = testing::eliminateTrailing(testing::symmetricFromUpper(readCsr(k.kkt), 0), m);
  // The second-order cone occupies rows 0–5 and the power cone rows 6–11; each is compared on its
  // own, against the largest |H y| within it.
  for (const auto& [first, count] : {std::pair{0, 6}, std::pair{6, 6}}) {
    double diff = 0.0, scale = 0.0;
    for (int i = first; i < first + count; ++i) {
      double got = 0.0;
      // K stores -H, so the block product is negated before comparing.
      for (int j = first; j < first + count; ++j) got -= block(i, j) * yv[j];
      diff = std::max(diff, std::fabs(got - want[i]));
      scale = std::max(scale, std::fabs(want[i]));
    }
    EXPECT_LT(diff, 1e-12 * scale) << "cone at row " << first;
  }
}

// Batches of 65536 fold into the grid and reach the last problem.
TEST(KKTValueKernels, PackAndScatterReachTheLastProblemOfTheLargestBatch) {
  // 65536 problems, each with one x row, one slack row and one extra packed entry.
  constexpr std::int64_t batch = 65536;
  Vec q(batch), bz(batch);
  for (std::int64_t b = 0; b < batch; ++b) {
    q[b] = b;
    bz[b] = -b;
  }
  double* dq = testing::deviceCopy(q);
  double* db = testing::deviceCopy(bz);
  // Filled with 9 so the zero written to each third entry shows.
  double* rhs = testing::deviceCopy(Vec(3 * batch, 9.0));
  negate_and_pack_const_rhs(dq, db, rhs, 1, 1, 1, batch, nullptr);
  const Vec packed = readTable(rhs, 3 * batch);
  // The last problem packs -q = -65535, b = -65535 and 0.
  EXPECT_EQ((Vec{packed[3 * batch - 3], packed[3 * batch - 2], packed[3 * batch - 1]}),
            (Vec{-(batch - 1.0), -(batch - 1.0), 0.0}));
  // The unpack reads the same packed entries back, so both outputs end with -65535 for the last
  // problem.
  unpack_const_sol(rhs, db, dq, 1, 1, 1, batch, nullptr);
  EXPECT_EQ(readTable(db, batch)[batch - 1], -(batch - 1.0));
  EXPECT_EQ(readTable(dq, batch)[batch - 1], -(batch - 1.0));
  for (double* p : {dq, db, rhs}) cudaFree(p);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace zerbal
