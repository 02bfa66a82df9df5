// The forms in which the scaling update stores each cone's Hessian for the
// KKT system agree with the Hessian product of the iteration; the scaling
// mode changes only the power cones and the primal-dual terms; identity
// scaling and the interior shift of the default start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "core/batched_vector.h"
#include "core/cones.h"

namespace zerbal {
namespace {

using Vec = std::vector<double>;

// Two problems per batch, so every check below loops over both and exercises the per-problem
// offsets (p * m, p * 2, p * 12, p * 13).
constexpr std::int64_t kBatch = 2;

using testing::readVector;
using testing::writeVector;

// Rows: 1 zero | 2 nonnegative | SOC 7, SOC 3 | exp | pow 0.3 | genpow (2, 4),
// genpow (2, 1): m = 1 + 2 + 10 + 3 + 3 + 6 + 3 = 28.
class ScalingStorage : public testing::ScheduledTest {
 protected:
  Cones cones;
  const std::int64_t m = 28;
  // A fixed seed keeps point() and the random test vectors the same on every run.
  std::mt19937 rng{3};

  // The cone lists must agree with their counts: gen_power_alphas holds dim1 weights per
  // generalized power cone in order (2 + 2 = 4 here). setup() then sizes the storage for kBatch
  // problems.
  void SetUp() override {
    testing::ScheduledTest::SetUp();
    cones.num_zero_cones = 1;
    cones.num_nonneg_cones = 2;
    cones.soc_cone_dims = {7, 3};
    cones.num_so_cones = 2;
    cones.num_exp_cones = 1;
    cones.power_alphas = {0.3};
    cones.num_power_cones = 1;
    cones.gen_power_dim1s = {2, 2};
    cones.gen_power_dim2s = {4, 1};
    cones.gen_power_alphas = {0.5, 0.5, 0.25, 0.75};
    cones.num_gen_power_cones = 2;
    cones.setup(kBatch, nullptr);
  }

  // A point of one problem strictly inside every cone (dual: the dual cones).
  Vec point(bool dual) {
    std::uniform_real_distribution<double> u(0.5, 1.5), f(-0.3, 0.3);
    Vec x(m);
    x[0] = 0.0;
    x[1] = u(rng);
    x[2] = u(rng);
    // The SOC 7 tail has six entries in [-0.3, 0.3], so its norm is at most about 0.74, well under
    // the head 3.0.
    for (int i = 4; i < 10; ++i) x[i] = f(rng);
    x[3] = 3.0;
    // The SOC 3 tail norm is at most 0.3 * sqrt(2) ≈ 0.42, under the head 2.0.
    x[11] = f(rng);
    x[12] = f(rng);
    x[10] = 2.0;
    // For the exp rows, the dual point takes x13 < 0 and x15 > 0 and lifts x14 above x13
    // log(-x15/x13) + x13. The primal point takes x13 strictly below x14 log(x15/x14).
    if (dual) {
      x[13] = -u(rng);
      x[15] = u(rng);
      x[14] = x[13] * std::log(-x[15] / x[13]) + x[13] + u(rng);
    } else {
      x[14] = u(rng);
      x[15] = u(rng);
      x[13] = x[14] * std::log(x[15] / x[14]) - u(rng);
    }
    x[16] = u(rng);
    x[17] = u(rng);
    // With x16 and x17 at least 0.5, |x18| <= 0.15 stays under both the primal bound (at least
    // 0.5) and the dual bound (about 0.92) for alpha 0.3.
    x[18] = f(rng) * 0.5;
    for (int i = 19; i < 28; ++i) x[i] = f(rng) * 0.3;
    x[19] = x[20] = x[25] = x[26] = 1.0 + f(rng);
    return x;
  }

  // Problems are concatenated problem-major, which is the p * m + row layout that writeVector and
  // all indexing below assume.
  Vec batchOf(bool dual) {
    Vec v;
    for (std::int64_t p = 0; p < kBatch; ++p) {
      const Vec x = point(dual);
      v.insert(v.end(), x.begin(), x.end());
    }
    return v;
  }

  // mu is broadcast to every problem. The stream synchronize makes sure the scaling is finished
  // before the host reads the stored forms.
  void update(const Vec& s, const Vec& z, double mu, int mode) {
    BatchedVector sv(m, kBatch), zv(m, kBatch), muv(1, kBatch);
    writeVector(sv, s);
    writeVector(zv, z);
    muv.setConstant(mu, nullptr);
    cones.updateSlackScaling(sv, zv, muv, mode, nullptr, nullptr);
    cudaStreamSynchronize(nullptr);
  }

  // The work vector is scratch space that the product needs besides its input and output.
  Vec mulHs(const Vec& x) {
    BatchedVector in(m, kBatch), out(m, kBatch), work(m, kBatch);
    writeVector(in, x);
    cones.mul_hs_all_cones(out, in, work, nullptr);
    return readVector(out);
  }
};

ZERBAL_SCHEDULED_SUITE(ScalingStorage);

double dot(const double* a, const double* b, int n) {
  double r = 0.0;
  for (int i = 0; i < n; ++i) r += a[i] * b[i];
  return r;
}

TEST_P(ScalingStorage, StoredKktFormsAgreeWithTheProduct) {
  update(batchOf(false), batchOf(true), 0.8, 0);
  std::normal_distribution<double> n(0.0, 1.0);
  Vec v(m * kBatch);
  for (double& e : v) e = n(rng);
  const Vec hv = mulHs(v);
  // Each stored array is read in full. Per-problem slices are located with the *_total strides
  // that setup computed.
  const Vec socHess = readVector(cones.soc_hess), socU = readVector(cones.soc_u);
  const Vec socV = readVector(cones.soc_v), socD = readVector(cones.soc_d);
  const Vec socEta = readVector(cones.soc_eta), gpHess = readVector(cones.genpow_hess);
  const Vec gp = readVector(cones.genpow_p), gq = readVector(cones.genpow_q);
  const Vec gr = readVector(cones.genpow_r), gd1 = readVector(cones.genpow_d1);
  const Vec gd2 = readVector(cones.genpow_d2);
  const Vec axes = readVector(cones.genpow_pd_axes), coeffs = readVector(cones.genpow_pd_coeffs);
  const Vec scales = readVector(cones.genpow_pd_scales),
            values = readVector(cones.genpow_pd_values);
  const double mu = 0.8;
  for (std::int64_t p = 0; p < kBatch; ++p) {
    const double* x = v.data() + p * m;
    const double* h = hv.data() + p * m;
    // SOC 3 (ascending cone 0, rows 10..12): packed row-major upper block.
    const double* blk = socHess.data() + p * cones.soc_hess_total;
    for (int r = 0; r < 3; ++r) {
      double acc = 0.0;
      for (int c = 0; c < 3; ++c) {
        const int lo = std::min(r, c), hi = std::max(r, c);
        // Upper packed row-major index of a 3x3 block: lo*3 - lo(lo+1)/2 + hi. For example (1,2)
        // gives 3 - 1 + 2 = 4, and (2,2) gives 6 - 3 + 2 = 5, the last of 6 entries.
        acc += blk[lo * 3 - lo * (lo + 1) / 2 + hi] * x[10 + c];
      }
      EXPECT_NEAR(acc, h[10 + r], 1e-10 * std::max(1.0, std::fabs(acc)));
    }
    // The small SOC is stored as a dense packed block, so its diagonal scale d is zero.
    EXPECT_EQ(socD[p * 2], 0.0);
    // SOC 7 (ascending cone 1, rows 3..9): diagonal plus eta^2 (uu' - vv').
    const double e2 = socEta[p * 2 + 1] * socEta[p * 2 + 1];
    // The offset 3 skips SOC 3's entries in soc_u and soc_v, since the ascending order puts the
    // 3-cone first within soc_total.
    const double* u = socU.data() + p * cones.soc_total + 3;
    const double* w = socV.data() + p * cones.soc_total + 3;
    // SOC 3's packed block takes 6 entries. SOC 7 stores only its 7-entry diagonal right after it.
    const double* diag = blk + 6;
    EXPECT_DOUBLE_EQ(diag[0], e2 * socD[p * 2 + 1]);
    const double ux = dot(u, x + 3, 7), wx = dot(w, x + 3, 7);
    for (int i = 0; i < 7; ++i) {
      const double want = diag[i] * x[3 + i] + e2 * (ux * u[i] - wx * w[i]);
      EXPECT_NEAR(want, h[3 + i], 1e-10 * std::max(1.0, std::fabs(want)));
    }
    // Generalized power (2, 1) (ascending cone 0, rows 25..27): packed
    // mu (D + pp' - qq' - rr').
    const double* g0 = gpHess.data() + p * cones.genpow_hess_total;
    const double* p0 = gp.data() + p * cones.genpow_total;
    const double* q0 = gq.data() + p * cones.genpow_dim1_total;
    const double* r0 = gr.data() + p * cones.genpow_dim2_total;
    const double* d10 = gd1.data() + p * cones.genpow_dim1_total;
    // For cone (2, 1), q touches only the first dim1 = 2 rows and columns. r touches only row and
    // column 2, and the diagonal adds d1 for rows 0..1 and d2 for row 2.
    for (int r = 0; r < 3; ++r)
      for (int c = r; c < 3; ++c) {
        double want = p0[r] * p0[c];
        if (c < 2) want -= q0[r] * q0[c];
        if (r >= 2) want -= r0[0] * r0[0];
        if (r == c) want += r < 2 ? d10[r] : gd2[p * 2];
        // The tolerance here is purely relative, with no floor of 1 as in the other checks.
        EXPECT_NEAR(g0[r * 3 - r * (r + 1) / 2 + c], mu * want, 1e-10 * std::fabs(mu * want));
      }
    // Generalized power (2, 4) (ascending cone 1, rows 19..24): diagonal mu D
    // plus the low-rank terms times mu plus the primal-dual terms.
    const double* g1 = g0 + 6;
    const double* p1 = p0 + 3;
    const double* q1 = q0 + 2;
    const double* r1 = r0 + 1;
    const double* y = x + 19;
    // A value of 1 marks that this cone's primal-dual terms were found and enter the product.
    ASSERT_EQ(values[p * 2 + 1], 1.0);
    const double py = dot(p1, y, 6), qy = dot(q1, y, 2), ry = dot(r1, y + 2, 4);
    for (int i = 0; i < 6; ++i) {
      double want = g1[i] * y[i] + mu * (py * p1[i] - (i < 2 ? qy * q1[i] : ry * r1[i - 2]));
      // Each cone stores six axes of its own length: the 3-cone's 6*3 entries come first. Scales
      // and coefficients hold 6 per cone, 12 per problem.
      const double* a0 = axes.data() + p * 6 * cones.genpow_total + 6 * 3;
      for (int k = 0; k < 6; ++k) {
        const double* a = a0 + k * 6;
        want += scales[p * 12 + 6 + k] * coeffs[p * 12 + 6 + k] * dot(a, y, 6) * a[i];
      }
      EXPECT_NEAR(want, h[19 + i], 1e-9 * std::max(1.0, std::fabs(want)));
    }
  }
}

// The same s and z are used under both modes, so the exact equalities show that mode 1 leaves
// these stored forms unchanged.
TEST_P(ScalingStorage, ScalingModeChangesOnlyPowerConesAndPrimalDualTerms) {
  const Vec s = batchOf(false), z = batchOf(true);
  update(s, z, 0.8, 0);
  const Vec exp0 = readVector(cones.exp_hess), soc0 = readVector(cones.soc_hess);
  const Vec nn0 = readVector(cones.nonneg_w), gp0 = readVector(cones.genpow_hess);
  update(s, z, 0.8, 1);
  EXPECT_EQ(readVector(cones.exp_hess), exp0);
  EXPECT_EQ(readVector(cones.soc_hess), soc0);
  EXPECT_EQ(readVector(cones.nonneg_w), nn0);
  EXPECT_EQ(readVector(cones.genpow_hess), gp0);
  const Vec hs = readVector(cones.pow_hess), hd = readVector(cones.pow_hess_dual);
  // Under mode 1, the power-cone Hessian equals mu = 0.8 times the stored dual Hessian.
  for (std::size_t i = 0; i < hs.size(); ++i) EXPECT_DOUBLE_EQ(hs[i], 0.8 * hd[i]);
  for (double value : readVector(cones.genpow_pd_values)) EXPECT_EQ(value, 0.0);
}

// setIdentityScaling overwrites the scaling computed by the preceding update.
TEST_P(ScalingStorage, IdentityScalingMultipliesByTheIdentity) {
  update(batchOf(false), batchOf(true), 0.8, 0);
  cones.setIdentityScaling(nullptr);
  std::normal_distribution<double> n(0.0, 1.0);
  Vec v(m * kBatch);
  for (double& e : v) e = n(rng);
  const Vec hv = mulHs(v);
  for (std::int64_t p = 0; p < kBatch; ++p) {
    // Rows 1..12 cover the nonnegative and both second-order cones. Row 0 is the zero cone and is
    // skipped.
    for (int i = 1; i < 13; ++i) EXPECT_DOUBLE_EQ(hv[p * m + i], v[p * m + i]) << i;
  }
  const Vec hess = readVector(cones.soc_hess), u = readVector(cones.soc_u),
            d = readVector(cones.soc_d);
  // Per problem there are 13 entries: the packed 3x3 identity {1,0,0,1,0,1}, then SOC 7's
  // diagonal, whose first entry is 0.5.
  const Vec want{1, 0, 0, 1, 0, 1, 0.5, 1, 1, 1, 1, 1, 1};
  for (std::int64_t p = 0; p < kBatch; ++p) {
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(hess[p * 13 + i], want[i]);
    EXPECT_EQ(u[p * 10 + 3], 0.7071067811865476);
    EXPECT_EQ(u[p * 10], 0.0);
    EXPECT_EQ(d[p * 2], 0.0);
    EXPECT_EQ(d[p * 2 + 1], 0.5);
  }
}

TEST_P(ScalingStorage, InteriorShiftMovesEveryConeByOneAmount) {
  Vec v(m * kBatch, 0.0);
  // Problem 0: a nonnegative row at -2 is the smallest margin; problem 1 is
  // well inside (all margins >= d) and stays.
  Vec inside = point(false);
  // Raising these margins puts every margin of problem 1 at or above d, so the shift leaves it
  // unchanged.
  inside[1] = inside[2] = 5.0;
  inside[3] = 10.0;   // SOC 7 margin
  inside[10] = 10.0;  // SOC 3 margin
  inside[14] = inside[15] = 5.0;
  inside[16] = inside[17] = 5.0;
  inside[0] = 4.0;
  Vec p0 = inside;
  p0[1] = -2.0;
  std::copy(p0.begin(), p0.end(), v.begin());
  std::copy(inside.begin(), inside.end(), v.begin() + m);
  BatchedVector x(m, kBatch);
  writeVector(x, v);
  cones.shiftIntoInterior(x, true, nullptr, 10.0);
  const Vec after = readVector(x);
  EXPECT_EQ(after[0], 0.0);  // primal: zero rows cleared
  EXPECT_EQ(after[m], 0.0);
  // Problem 0: S = sum of positive margins; d = max(1, 0.1 S / 10) = 1;
  // shift = d - a = 3.
  const int shifted[] = {1, 2, 3, 10, 14, 15, 16, 17};
  for (int i : shifted) EXPECT_DOUBLE_EQ(after[i], p0[i] + 3.0) << i;
  // The generalized power rows are compared exactly, since the shift never touches them.
  for (int i = 19; i < 28; ++i) EXPECT_EQ(after[i], p0[i]);  // generalized power untouched
  for (int i = 1; i < m; ++i) EXPECT_EQ(after[m + i], inside[i]) << i;
}

}  // namespace
}  // namespace zerbal

namespace zerbal {
namespace {

// The large second-order cone kernel puts the problem on grid y: a batch of
// 65536 problems must reach the last one.
TEST(ScalingStorageLargeBatch, LargeSecondOrderConeScalingReachesEveryProblem) {
  // The large batch has one SOC of dimension 5 per problem, and only its heads are nonzero.
  constexpr std::int64_t batch = 65536;
  Cones cones;
  cones.soc_cone_dims = {5};
  cones.num_so_cones = 1;
  cones.setup(batch, nullptr);
  BatchedVector s(5, batch), z(5, batch), mu(1, batch);
  Vec hs(5 * batch, 0.0), hz(5 * batch, 0.0);
  for (std::int64_t p = 0; p < batch; ++p) {
    hs[5 * p] = 2.0 + (p % 7);  // eta^2 = s0 / z0 with z = e
    hz[5 * p] = 1.0;
  }
  writeVector(s, hs);
  writeVector(z, hz);
  mu.setConstant(1.0, nullptr);
  cones.updateSlackScaling(s, z, mu, 0, nullptr, nullptr);
  cudaStreamSynchronize(nullptr);
  const Vec eta = readVector(cones.soc_eta);
  // Checks the first problem and the last two. 65534 % 7 = 0 gives eta = sqrt(2), and 65535 % 7 =
  // 1 gives sqrt(3).
  for (std::int64_t p : {std::int64_t{0}, std::int64_t{65534}, batch - 1}) {
    EXPECT_DOUBLE_EQ(eta[p], std::sqrt(2.0 + (p % 7))) << p;
    EXPECT_EQ(cones.scaling_ok[p], 1);
  }
}

}  // namespace
}  // namespace zerbal
