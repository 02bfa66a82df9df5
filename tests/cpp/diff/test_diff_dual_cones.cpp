// The dual-cone kernels on a batch whose slack vector holds every kind, with
// second-order, PSD and generalized power cones given out of size order:
// projections and derivatives against the per-cone mathematics at each
// cone's own rows and storage slots, the fused passes against the separate
// ones, the PSD projection against an eigen-decomposition and its Jacobian
// against finite differences, the smoothed derivatives, and the direct-x
// derivative kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "../symmetric_eigen_test_support.h"
#include "core/batched_vector.h"
#include "core/cones.h"
#include "diff/cone_deriv_workspace.h"
#include "diff/direct_x_tables.h"
#include "diff/dual_cone_dispatch.h"
#include "diff/projections/dual_cone_kernels.h"
#include "diff/projections/exp_pow_projection_math.h"
#include "diff/projections/genpow_dual_kernels.h"
#include "diff/projections/genpow_projection_math.h"
#include "diff/projections/psd_projection.h"
#include "diff/projections/smoothed_derivative.h"
#include "diff/projections/soc_projection_math.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using Vec = std::vector<double>;
using I64 = std::vector<std::int64_t>;
using testing::jacobiEigen;
using testing::makeVector;
using testing::readVector;

// Two problems per batch, so every per-problem offset of the form b * m or b * total is checked at
// a nonzero b as well as at zero.
constexpr std::int64_t kBatch = 2;

// svec (upper triangle by columns, off-diagonal times sqrt 2) <-> matrix.
Vec svecToMat(const double* v, std::size_t k) {
  // Walks the svec entries column by column with t and writes both symmetric halves, scaling
  // off-diagonal entries down by sqrt 2; for k = 2, v = {a, b, c} gives {{a, b/sqrt2}, {b/sqrt2,
  // c}}.
  Vec M(k * k);
  std::size_t t = 0;
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i <= j; ++i, ++t) {
      M[i * k + j] = M[j * k + i] = i == j ? v[t] : v[t] / std::sqrt(2.0);
    }
  }
  return M;
}

// Inverse of svecToMat: reads only the upper triangle (i <= j) in the same column order and scales
// off-diagonal entries up by sqrt 2, so the result has k(k+1)/2 entries.
Vec matToSvec(const Vec& M, std::size_t k) {
  Vec v;
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i <= j; ++i)
      v.push_back(i == j ? M[i * k + j] : M[i * k + j] * std::sqrt(2.0));
  }
  return v;
}

// V max(Lambda, 0) V' of an svec block, by the Jacobi reference.
Vec psdProjectReference(const double* v, std::size_t k) {
  Vec V;
  // As the product below reads it, V[i * k + e] is component i of the eigenvector paired with
  // lambda[e]; negative eigenvalues are clamped to zero before V Lambda V' is rebuilt.
  const Vec lambda = jacobiEigen(svecToMat(v, k), k, V);
  Vec P(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t e = 0; e < k; ++e)
        P[i * k + j] += V[i * k + e] * std::max(lambda[e], 0.0) * V[j * k + e];
    }
  }
  return matToSvec(P, k);
}

// Where each cone of a family sits: its rows in the user layout, listed in
// processing order.
struct Family {
  I64 dims;  // processing order
  I64 rows;  // first slack row, processing order
};

// Prefix sums give each cone's first row in user order, starting at start; the dims {7, 3, 2, 5,
// 4} with start 5 give rows {5, 12, 15, 17, 22}. The order list then selects dims and rows, so
// rows stay user positions but are listed in processing order.
Family orderedFamily(const I64& userSizes, const I64& order, std::int64_t start) {
  I64 userRows{start};
  for (std::int64_t size : userSizes) userRows.push_back(userRows.back() + size);
  Family f;
  for (std::int64_t user : order) {
    f.dims.push_back(userSizes[user]);
    f.rows.push_back(userRows[user]);
  }
  return f;
}

// Shared fixture: one cone set of every kind plus random z and s whose difference u is the input
// to the dual projection and derivative kernels.
class DualCones : public testing::ScheduledTest {
 protected:
  Cones cones;
  std::int64_t m = 0;
  Family soc, psd, genpow;
  std::int64_t expStart = 0, powStart = 0;
  Vec z, s, u;

  void SetUp() override {
    testing::ScheduledTest::SetUp();
    // Zero rows are 0 to 1 and nonnegative rows are 2 to 4, which is why second-order rows start
    // at 5 below.
    cones.num_zero_cones = 2;
    cones.num_nonneg_cones = 3;
    cones.soc_cone_dims = {7, 3, 2, 5, 4};
    cones.num_so_cones = 5;
    // PSD orders 3, 1 and 2 give svec blocks of 6, 1 and 3 rows.
    cones.psd_cone_dims = {3, 1, 2};
    cones.num_psd_cones = 3;
    cones.num_exp_cones = 2;
    cones.power_alphas = {0.5, 0.3};
    cones.num_power_cones = 2;
    // Generalized power cones have dim1 + dim2 rows (6 and 3). They consume dim1 alphas each: 3
    // for the first cone and 2 for the second, which accounts for all five alphas.
    cones.gen_power_dim1s = {3, 2};
    cones.gen_power_dim2s = {3, 1};
    cones.gen_power_alphas = {0.2, 0.3, 0.5, 0.4, 0.6};
    cones.num_gen_power_cones = 2;
    // setup fills the derived fields read next (orders, totals and the *_user size lists); the
    // fixture reads none of them before this call.
    cones.setup(kBatch, nullptr);
    m = cones.total_constraints();
    const std::int64_t socStart = 5;
    soc = orderedFamily(cones.soc_cone_dims_user, cones.soc_order, socStart);
    I64 svec;
    // An order-k PSD cone occupies k(k+1)/2 slack rows.
    for (std::int64_t k : cones.psd_cone_dims_user) svec.push_back(k * (k + 1) / 2);
    psd = orderedFamily(svec, cones.psd_order, socStart + cones.soc_total);
    expStart = socStart + cones.soc_total + cones.psd_svec_total;
    // Each of the two exponential cones has 3 rows, so power rows begin 6 rows after expStart. The
    // generalized power rows begin 6 rows after powStart for the same reason.
    powStart = expStart + 6;
    genpow = orderedFamily({6, 3}, cones.gen_power_order, powStart + 6);

    // A fixed seed keeps the random vectors, and so every expected value, reproducible.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> f(-1.0, 1.0);
    z.resize(m * kBatch);
    s.resize(m * kBatch);
    for (double& v : z) v = f(rng);
    for (double& v : s) v = f(rng);
    // Second-order heads of every sign and size so that all three cases occur.
    const double heads[] = {4.0, -4.0, 0.1, 3.0, -0.2};
    for (std::int64_t b = 0; b < kBatch; ++b) {
      for (std::size_t c = 0; c < soc.rows.size(); ++c) {
        // Rotating by (c + b) % 5 gives each problem a different head for each cone. Setting s to
        // zero at the head makes u's head exactly the chosen value.
        z[b * m + soc.rows[c]] = heads[(c + b) % 5];
        s[b * m + soc.rows[c]] = 0.0;
      }
    }
    // A nonnegative row exactly at 0 counts as inside.
    for (std::int64_t b = 0; b < kBatch; ++b) s[b * m + 2] = z[b * m + 2];
    u.resize(z.size());
    // u = z - s is the point both the kernels and the references project.
    for (std::size_t i = 0; i < z.size(); ++i) u[i] = z[i] - s[i];
  }

  // Batched storage is problem-major with stride m, so row r of problem b sits at b * m + r.
  const double* uAt(std::int64_t b, std::int64_t row) const { return u.data() + b * m + row; }

  // The expected dual projection of every non-PSD row.
  Vec expectedProjection() const {
    // PSD rows are left at zero here; callers that need them fill them from the Jacobi reference.
    Vec out(u.size(), 0.0);
    for (std::int64_t b = 0; b < kBatch; ++b) {
      double* o = out.data() + b * m;
      // The dual of the zero cone is all of space, so those rows pass through unchanged.
      for (std::int64_t i = 0; i < 2; ++i) o[i] = *uAt(b, i);
      // The nonnegative orthant is its own dual, so its rows are clamped at zero.
      for (std::int64_t i = 2; i < 5; ++i) o[i] = std::fmax(*uAt(b, i), 0.0);
      for (std::size_t c = 0; c < soc.dims.size(); ++c) {
        const double* uc = uAt(b, soc.rows[c]);
        // The tail norm is computed once per cone and shared by every entry's projection.
        const double nrm = socproj::tailNorm(uc, soc.dims[c]);
        for (std::int64_t j = 0; j < soc.dims[c]; ++j)
          o[soc.rows[c] + j] = socproj::projectEntry(uc, j, nrm);
      }
      for (int c = 0; c < 2; ++c) {
        const double* ue = uAt(b, expStart + 3 * c);
        // The expected exponential row is u plus the point projectPrimal returns for u, component
        // by component; the power cone below follows the same form with its own alpha.
        const expproj::Point p = expproj::projectPrimal(ue[0], ue[1], ue[2]);
        o[expStart + 3 * c] = ue[0] + p.x;
        o[expStart + 3 * c + 1] = ue[1] + p.y;
        o[expStart + 3 * c + 2] = ue[2] + p.z;
        const double* up = uAt(b, powStart + 3 * c);
        double q[3];
        powproj::projectPrimal(up[0], up[1], up[2], cones.power_alphas[c], q);
        for (int k = 0; k < 3; ++k) o[powStart + 3 * c + k] = up[k] + q[k];
      }
      std::int64_t alphaAt = 0;
      for (std::size_t c = 0; c < genpow.dims.size(); ++c) {
        // gen_power_dim1s and genpow.dims are both indexed by the processing position c. Here v is
        // per-cone scratch of length dim.
        const std::int64_t dim1 = cones.gen_power_dim1s[c], dim = genpow.dims[c];
        Vec v(dim);
        genpowproj::projectDual({uAt(b, genpow.rows[c]), cones.gen_power_alphas.data() + alphaAt,
                                 dim1, dim - dim1, v.data()},
                                o + genpow.rows[c]);
        // Advancing by dim1 moves to the next cone's alphas: cone 0 reads alphas 0 to 2 and cone 1
        // reads alphas 3 to 4.
        alphaAt += dim1;
      }
    }
    return out;
  }
};

// The size is asserted first so the loop never reads past either vector.
void expectNear(const Vec& actual, const Vec& expected, double tol, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], tol) << what << " entry " << i;
}

TEST_P(DualCones, ProjectionOfEveryKindAtItsOwnRows) {
  BatchedVector in = makeVector(u, m, kBatch), out(m, kBatch);
  // The scratch pointer comes from a temporary workspace, which lives until the end of this full
  // expression and so outlasts the call.
  project_dual_cones(in, out, cones, nullptr,
                     ConeDerivWorkspace(cones, kBatch, nullptr).genpow_scratch.v.data(),
                     cones.genpow_total);
  const Vec got = readVector(out);
  Vec expected = expectedProjection();
  for (std::int64_t b = 0; b < kBatch; ++b) {
    // Each PSD block of the expected vector is replaced by the Jacobi reference at the block's own
    // rows, with the order taken in processing position c.
    for (std::size_t c = 0; c < psd.dims.size(); ++c) {
      const std::int64_t k = cones.psd_cone_dims[c];
      const Vec ref = psdProjectReference(uAt(b, psd.rows[c]), k);
      std::copy(ref.begin(), ref.end(), expected.begin() + b * m + psd.rows[c]);
    }
  }
  expectNear(got, expected, 1e-12, "projection");

  // The PSD projection is idempotent.
  BatchedVector again(m, kBatch);
  ConeDerivWorkspace w(cones, kBatch, nullptr);
  // The projected output is projected again from the first PSD row (5 + soc_total). Only rows up
  // to expStart are compared afterwards.
  project_psd_cones(again.data(), out.data(), 5 + cones.soc_total, cones, w, kBatch, m, nullptr);
  const Vec twice = readVector(again);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (std::int64_t i = 5 + cones.soc_total; i < expStart; ++i) {
      EXPECT_NEAR(twice[b * m + i], got[b * m + i], 1e-12) << i;
    }
  }
}

TEST_P(DualCones, FusedPassesEqualTheSeparateOnesAndTheMathematics) {
  BatchedVector zv = makeVector(z, m, kBatch), sv = makeVector(s, m, kBatch);
  BatchedVector uFused(m, kBatch), projFused(m, kBatch), uOnly(m, kBatch), projOnly(m, kBatch);
  ConeDerivWorkspace fused(cones, kBatch, nullptr), separate(cones, kBatch, nullptr);
  // Three routes to the same quantities: the fused pass writes u, the projection and the
  // derivatives; the second fused pass writes only u and the projection;
  // compute_projection_jacobian starts from the given u and writes into a separate workspace.
  fused_proj_deriv_all_cones(uFused, projFused, fused, zv, sv, cones, nullptr);
  fused_u_and_proj_all_cones(uOnly, projOnly, zv, sv, cones, nullptr);
  BatchedVector uv = makeVector(u, m, kBatch);
  compute_projection_jacobian(uv, separate, cones, nullptr);

  // u on the rows the fused passes own; PSD and generalized power rows untouched.
  const Vec expected = expectedProjection();
  const Vec uf = readVector(uFused), pf = readVector(projFused);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (std::int64_t i = 0; i < m; ++i) {
      // PSD rows and generalized power rows (from powStart + 6 to m) are not written by the fused
      // passes. The exact-zero checks rely on a fresh BatchedVector reading back as zeros.
      const bool untouched = (i >= 5 + cones.soc_total && i < expStart) || i >= powStart + 6;
      const std::int64_t at = b * m + i;
      if (untouched) {
        EXPECT_EQ(uf[at], 0.0) << i;
        EXPECT_EQ(pf[at], 0.0) << i;
      } else {
        // Exact equality holds because the kernel and the fixture both form u as z - s from the
        // same doubles.
        EXPECT_EQ(uf[at], u[at]) << i;
        EXPECT_NEAR(pf[at], expected[at], 1e-15) << i;
      }
    }
  }
  // The two fused passes must agree bit for bit on u and on the projection.
  EXPECT_EQ(readVector(uOnly), uf);
  EXPECT_EQ(readVector(projOnly), pf);

  // Derivatives: fused equal separate (large second-order cones up to the
  // order of the norm's sum).
  expectNear(readVector(fused.nonneg_D), readVector(separate.nonneg_D), 0.0, "nonneg_D");
  expectNear(readVector(fused.soc_D), readVector(separate.soc_D), 0.0, "soc_D");
  // Pointers to members let one loop compare all five rank-two arrays of the large second-order
  // cones.
  for (auto member : {&SocRankTwoArrays::diag, &SocRankTwoArrays::a, &SocRankTwoArrays::b,
                      &SocRankTwoArrays::alpha, &SocRankTwoArrays::beta}) {
    expectNear(readVector(fused.soc_large.*member), readVector(separate.soc_large.*member), 1e-14,
               "soc_large");
  }
  expectNear(readVector(fused.exp_D), readVector(separate.exp_D), 0.0, "exp_D");
  expectNear(readVector(fused.power_D), readVector(separate.power_D), 0.0, "power_D");

  // And the mathematics, slot by slot.
  const Vec nonneg = readVector(separate.nonneg_D), socD = readVector(separate.soc_D);
  const Vec diag = readVector(separate.soc_large.diag),
            alpha = readVector(separate.soc_large.alpha);
  const Vec expD = readVector(separate.exp_D), powD = readVector(separate.power_D);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    // The first nonnegative row has u exactly 0 (set in SetUp) and its derivative must be 1; the
    // other two follow the sign of u.
    EXPECT_EQ(nonneg[b * 3], 1.0);
    for (int i = 1; i < 3; ++i) EXPECT_EQ(nonneg[b * 3 + i], *uAt(b, 2 + i) >= 0 ? 1.0 : 0.0);
    std::int64_t small = 0, large = 0, ordinal = 0;
    for (std::size_t c = 0; c < soc.dims.size(); ++c) {
      const std::int64_t d = soc.dims[c];
      const double* uc = uAt(b, soc.rows[c]);
      const double nrm = socproj::tailNorm(uc, d);
      // Cones of dimension 4 or less keep a packed symmetric d(d+1)/2 block; larger ones keep
      // rank-two data. Dims {7, 3, 2, 5, 4} give 6 + 3 + 10 = 19 packed entries and two large
      // cones of 7 and 5 rows.
      if (d <= 4) {
        Vec packed(d * (d + 1) / 2);
        socproj::packedDerivative(uc, d, nrm, packed.data());
        for (std::size_t k = 0; k < packed.size(); ++k) {
          // Packed entries are laid out per problem at b * soc_small_total, then at the running
          // offset over the small cones in processing order.
          EXPECT_EQ(socD[b * separate.soc_small_total + small + k], packed[k]) << c;
        }
        small += d * (d + 1) / 2;
        continue;
      }
      const socproj::RankTwo r = socproj::rankTwo(uc[0], nrm, socproj::kTailEpsilon);
      // Each large cone stores a single alpha, indexed by its ordinal among the large cones.
      EXPECT_NEAR(alpha[b * cones.num_large_soc + ordinal], r.alpha, 1e-15);
      for (std::int64_t k = 0; k < d; ++k) {
        double dg, a, bv;
        socproj::rankTwoEntry(r, k, uc[k], &dg, &a, &bv);
        EXPECT_NEAR(diag[b * separate.soc_large_total + large + k], dg, 1e-15) << c;
      }
      large += d;
      ++ordinal;
    }
    // Each exponential and power cone stores a dense 3 x 3 derivative, so cone c of problem b
    // starts at (b * 2 + c) * 9.
    for (int c = 0; c < 2; ++c) {
      Vec De(9), Dp(9);
      const double* ue = uAt(b, expStart + 3 * c);
      expproj::derivative(ue[0], ue[1], ue[2], De.data());
      const double* up = uAt(b, powStart + 3 * c);
      powproj::derivative(up[0], up[1], up[2], cones.power_alphas[c], Dp.data());
      for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(expD[(b * 2 + c) * 9 + k], De[k]);
        EXPECT_EQ(powD[(b * 2 + c) * 9 + k], Dp[k]);
      }
    }
  }
}

TEST_P(DualCones, GeneralizedPowerDerivativeAtEachConesSlots) {
  BatchedVector uv = makeVector(u, m, kBatch);
  ConeDerivWorkspace w(cones, kBatch, nullptr);
  compute_projection_jacobian(uv, w, cones, nullptr);
  const Vec dd = readVector(w.genpow_D.dd), u1 = readVector(w.genpow_D.u1),
            w1 = readVector(w.genpow_D.w1);
  const Vec sigma = readVector(w.genpow_D.sigma);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    std::int64_t entry = 0, alphaAt = 0;
    for (std::size_t c = 0; c < genpow.dims.size(); ++c) {
      const std::int64_t dim1 = cones.gen_power_dim1s[c], d = genpow.dims[c];
      // The reference derivative needs seven work slices of dim1 each and six output arrays of
      // length d, plus one scalar sigma returned through sg.
      Vec v(d), work(7 * dim1), e(6 * d);
      double sg = 0;
      genpowproj::Work wk;
      for (int j = 0; j < 7; ++j) wk.a[j] = work.data() + j * dim1;
      genpowproj::derivative({uAt(b, genpow.rows[c]), cones.gen_power_alphas.data() + alphaAt, dim1,
                              d - dim1, v.data()},
                             wk,
                             {e.data(), e.data() + d, e.data() + 2 * d, e.data() + 3 * d,
                              e.data() + 4 * d, e.data() + 5 * d, &sg});
      for (std::int64_t k = 0; k < d; ++k) {
        // dd, u1 and w1 are the first three output arrays, placed at b * genpow_total plus the
        // running entry offset. For cones of 6 and 3 rows the offsets are 0 and 6.
        EXPECT_EQ(dd[b * cones.genpow_total + entry + k], e[k]);
        EXPECT_EQ(u1[b * cones.genpow_total + entry + k], e[d + k]);
        EXPECT_EQ(w1[b * cones.genpow_total + entry + k], e[2 * d + k]);
      }
      // sigma holds a single value per cone, at b * 2 + c.
      EXPECT_EQ(sigma[b * 2 + c], sg);
      entry += d;
      alphaAt += dim1;
    }
  }
}

// The packed Jacobian of each PSD block against central differences of the
// projection, on a batch whose blocks mix eigenvalue signs.
TEST_P(DualCones, PsdJacobianMatchesFiniteDifferencesOfTheProjection) {
  BatchedVector uv = makeVector(u, m, kBatch), proj(m, kBatch);
  ConeDerivWorkspace w(cones, kBatch, nullptr);
  // off is the first PSD row, after the zero, nonnegative and second-order rows.
  const std::int64_t off = 5 + cones.soc_total;
  project_psd_cones(proj.data(), uv.data(), off, cones, w, kBatch, m, nullptr);
  // The Jacobian is computed after the projection, on the same workspace and input.
  psd_projection_jacobian(w.psd_jacobian.data(), uv.data(), off, cones, w, kBatch, m, nullptr);
  const Vec J = readVector(w.psd_jacobian);
  // Central differences have O(h^2) truncation error, which keeps them well inside the 1e-6
  // tolerance at h = 1e-6.
  const double h = 1e-6;
  for (std::int64_t b = 0; b < kBatch; ++b) {
    std::int64_t packedAt = 0;
    for (std::size_t c = 0; c < psd.dims.size(); ++c) {
      // Each block's Jacobian is d x d with d = k(k+1)/2 and is stored packed as d(d+1)/2 entries:
      // 21 for k = 3, 1 for k = 1 and 6 for k = 2.
      const std::int64_t k = cones.psd_cone_dims[c], d = k * (k + 1) / 2;
      for (std::int64_t j = 0; j < d; ++j) {
        Vec up(u.begin() + b * m + psd.rows[c], u.begin() + b * m + psd.rows[c] + d), down = up;
        up[j] += h;
        down[j] -= h;
        const Vec pu = psdProjectReference(up.data(), k), pd = psdProjectReference(down.data(), k);
        // Only the upper triangle is stored: entry (i, j) with i <= j sits at j(j+1)/2 + i, so j =
        // 2, i = 1 lands at slot 4.
        for (std::int64_t i = 0; i <= j; ++i) {
          EXPECT_NEAR(J[b * cones.psd_hess_total + packedAt + j * (j + 1) / 2 + i],
                      (pu[i] - pd[i]) / (2 * h), 1e-6)
              << "cone of order " << k << " column " << j;
        }
      }
      packedAt += d * (d + 1) / 2;
    }
  }
}

TEST_P(DualCones, SmoothedDerivativesOfNonnegativeAndSecondOrderCones) {
  Cones local;
  local.num_zero_cones = 1;
  local.num_nonneg_cones = 2;
  local.soc_cone_dims = {6, 3};
  local.num_so_cones = 2;
  local.setup(kBatch, nullptr);
  // One zero row, two nonnegative rows and SOC dims 6 and 3 give lm = 12, so zs holds 24 values
  // for the two problems.
  const std::int64_t lm = local.total_constraints();
  // Problem 0: the worked examples; problem 1 a cone outside the interior.
  const Vec zs{9, 1, 0, 4, 2, 0.3, -0.1, 0.2, 0.05, 2,   1, 0,
               9, 1, 0, 4, 2, 0.3, -0.1, 0.2, 0.05, 0.5, 1, 0};
  ASSERT_EQ(static_cast<std::int64_t>(zs.size()), lm * kBatch);
  // mu holds one smoothing value per problem: 1.0 for problem 0 and 2.0 for problem 1.
  BatchedVector zv = makeVector(zs, lm, kBatch), mu = makeVector({1.0, 2.0}, 1, kBatch);
  ConeDerivWorkspace w(local, kBatch, nullptr);
  // zv is passed for both vector arguments.
  compute_smoothed_derivative(zv, zv, mu, w, local, nullptr);
  const Vec nonneg = readVector(w.nonneg_D);
  EXPECT_EQ(nonneg[0], 0.5);
  EXPECT_EQ(nonneg[1], 0.0);
  const Vec socD = readVector(w.soc_D);
  const Vec example{0.7, 0.2, 0.0, 0.7, 0.0, 0.75};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(socD[k], example[k], 1e-15);
  // The 3-dimensional cone of problem 1 must come out as the packed identity.
  EXPECT_EQ(Vec(socD.begin() + 6, socD.end()), (Vec{1, 0, 0, 1, 0, 1}));
  // The large cone (problem 0) against the host form.
  const Vec lz(zs.begin() + 3, zs.begin() + 9);
  double sq = 0;
  for (int k = 1; k < 6; ++k) sq += lz[k] * lz[k];
  // sq is the squared norm of the tail entries 1 to 5, and 1.0 is problem 0's mu.
  const socproj::Smoothed sm = socproj::smoothed(lz[0], sq, 1.0);
  const Vec diag = readVector(w.soc_large.diag), a = readVector(w.soc_large.a);
  for (int k = 0; k < 6; ++k) {
    double dg, av, bv;
    socproj::smoothedEntry(sm, k, lz[k], &dg, &av, &bv);
    EXPECT_NEAR(diag[k], dg, 1e-15);
    EXPECT_NEAR(a[k], av, 1e-15);
  }
  // The workspace stores alpha and beta as the negatives of the reference's gamma and rho.
  EXPECT_NEAR(readVector(w.soc_large.alpha)[0], -sm.gamma, 1e-15);
  EXPECT_NEAR(readVector(w.soc_large.beta)[0], -sm.rho, 1e-15);

  // Exponential, power or generalized power cones refuse before any work.
  ConeDerivWorkspace untouched(cones, kBatch, nullptr);
  BatchedVector zAll = makeVector(z, m, kBatch);
  testing::expectThrowWithMessage<std::runtime_error>(
      [&] { compute_smoothed_derivative(zAll, zAll, mu, untouched, cones, nullptr); },
      "Smoothed differentiation only supports zero + nonneg + SOC cones. Use diff_method='exact'.");
  // All nonnegative derivative slots still read zero after the throw, which shows nothing was
  // written first.
  EXPECT_EQ(readVector(untouched.nonneg_D), Vec(3 * kBatch, 0.0));
}

ZERBAL_SCHEDULED_SUITE(DualCones);

// ---- direct-x cones ------------------------------------------------------------------

class DirectXDerivatives : public testing::ScheduledTest {};

TEST_P(DirectXDerivatives, EveryKindAtItsOwnSlotsOthersSkipped) {
  // n = 24 covers every x index used below: exp 0 to 2, nonneg 3 to 5, power 6 to 8, GenPower 9 to
  // 12, PSD 13 to 18 and SOC 19 to 23.
  constexpr std::int64_t n = 24;
  Cones c;
  auto cone = [](XConeKind kind, I64 idx) { return testing::directCone(kind, std::move(idx)); };
  SupportedXConeT power = cone(XConeKind::Power, {6, 7, 8});
  power.power_alpha = 0.3;
  SupportedXConeT gp = cone(XConeKind::GenPower, {9, 10, 11, 12});
  gp.gen_power_alphas = {0.4, 0.6};
  gp.gen_power_dim2 = 2;
  SupportedXConeT psdCone = cone(XConeKind::PSD, {13, 14, 15, 16, 17, 18});
  psdCone.psd_k = 3;
  // The position of each cone in dir_cones is the cone index uOf uses below: 0 exp, 1 SOC, 2
  // power, 3 nonneg, 4 GenPower, 5 PSD.
  c.dir_cones = {cone(XConeKind::Exp, {0, 1, 2}),
                 cone(XConeKind::SOC, {19, 20, 21, 22, 23}),
                 power,
                 cone(XConeKind::Nonneg, {3, 4, 5}),
                 gp,
                 psdCone};
  c.num_zero_cones = 1;
  c.setup(kBatch, nullptr);
  const DirectXTables t = buildDirectXTables(c.dir_cones);
  EXPECT_EQ(t.socTotal, 0);  // the large SOC cone keeps no dense block
  // One exponential cone stores 3 x 3 = 9 entries, and the order-3 PSD cone stores a dense 6 x 6 =
  // 36-entry block.
  EXPECT_EQ(t.expTotal, 9);
  EXPECT_EQ(t.psdTotal, 36);
  // The tables are copied to device memory for the kernels; each copy is released with cudaFree
  // after the last kernel call.
  std::int64_t *kinds = testing::deviceCopy(t.kinds), *hOffsets = testing::deviceCopy(t.hOffsets);
  std::int64_t *indices = testing::deviceCopy(t.indices), *starts = testing::deviceCopy(t.starts);
  ConeDerivWorkspace w(c, kBatch, nullptr);

  std::mt19937 rng(23);
  std::uniform_real_distribution<double> f(-1.0, 1.0);
  Vec x(n * kBatch), zx(t.totalXn * kBatch);
  for (double& v : x) v = f(rng);
  for (double& v : zx) v = f(rng);
  // A cone's u is zx over its range starts[i] to starts[i + 1], minus x at the index each entry
  // maps to.
  auto uOf = [&](std::int64_t b, std::size_t coneIndex) {
    Vec uc;
    for (std::int64_t k = t.starts[coneIndex]; k < t.starts[coneIndex + 1]; ++k) {
      uc.push_back(zx[b * t.totalXn + k] - x[b * n + t.indices[k]]);
    }
    return uc;
  };
  BatchedVector xv = makeVector(x, n, kBatch), zxv = makeVector(zx, t.totalXn, kBatch);
  const DirectXInputs in{xv.data(), zxv.data(), indices, starts, n, t.totalXn};

  compute_xcone_asymm_H({w.xcone_exp_H.data(), w.xcone_power_H.data(), t.expTotal, t.powerTotal},
                        in, kinds, hOffsets, c.d_xcone_power_index, c.d_xcone_power_alphas,
                        c.num_dir_cones, kBatch, nullptr);
  // Tables for the one large SOC direct-x cone: its entries span 0 to 5, it is cone 1 in
  // dir_cones, and it has size 5.
  const I64 entryOffsets{0, 5}, coneOfOrdinal{1}, sizeOfOrdinal{5};
  std::int64_t* d_tables[3] = {testing::deviceCopy(entryOffsets),
                               testing::deviceCopy(coneOfOrdinal),
                               testing::deviceCopy(sizeOfOrdinal)};
  compute_xcone_soc_rank2(makeRankTwoView(w.xcone_soc_rank2), in, d_tables[0], d_tables[1],
                          d_tables[2], kBatch, nullptr);
  compute_xcone_genpow_derivative(
      makeGenpowDerivativeView(w.xcone_genpow_D, w.xcone_genpow_scratch), in,
      makeXConeGenpowTables(c), kBatch, nullptr);
  xcone_psd_projection_jacobian(w.xcone_psd_H.data(), xv.data(), zxv.data(), c, w, t.totalXn,
                                t.psdTotal, n, kBatch, nullptr);
  for (std::int64_t* p : d_tables) cudaFree(p);
  for (std::int64_t* p : {kinds, hOffsets, indices, starts}) cudaFree(p);

  const Vec expH = readVector(w.xcone_exp_H), powH = readVector(w.xcone_power_H);
  const Vec rankDiag = readVector(w.xcone_soc_rank2.diag),
            rankBeta = readVector(w.xcone_soc_rank2.beta);
  const Vec gpDd = readVector(w.xcone_genpow_D.dd), psdH = readVector(w.xcone_psd_H);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    Vec ue = uOf(b, 0), up = uOf(b, 2), us = uOf(b, 1), ug = uOf(b, 4), uk = uOf(b, 5);
    Vec De(9), Dp(9);
    expproj::derivative(ue[0], ue[1], ue[2], De.data());
    powproj::derivative(up[0], up[1], up[2], 0.3, Dp.data());
    for (int k = 0; k < 9; ++k) {
      EXPECT_EQ(expH[b * 9 + k], De[k]);
      EXPECT_EQ(powH[b * 9 + k], Dp[k]);
    }
    double sq = 0;
    for (int k = 1; k < 5; ++k) sq += us[k] * us[k];
    // The reference uses epsilon 1e-300 rather than kTailEpsilon, and the kernel must match it
    // exactly.
    const socproj::RankTwo r = socproj::rankTwo(us[0], std::sqrt(sq), 1e-300);
    EXPECT_EQ(rankBeta[b], r.beta);
    for (int k = 0; k < 5; ++k) {
      double dg, a, bv;
      socproj::rankTwoEntry(r, k, us[k], &dg, &a, &bv);
      EXPECT_EQ(rankDiag[b * 5 + k], dg);
    }
    const Vec alphas{0.4, 0.6};
    // With dim1 = 2 the seven work slices need 14 doubles, and six outputs of length 4 need 24.
    Vec v(4), work(14), e(24);
    double sg;
    genpowproj::Work wk;
    for (int j = 0; j < 7; ++j) wk.a[j] = work.data() + 2 * j;
    genpowproj::derivative(
        {ug.data(), alphas.data(), 2, 2, v.data()}, wk,
        {e.data(), e.data() + 4, e.data() + 8, e.data() + 12, e.data() + 16, e.data() + 20, &sg});
    // GenPower dd holds 4 entries per problem, one per row of the cone.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(gpDd[b * 4 + k], e[k]);
    // The dense PSD block: finite differences of the projection of u.
    const double h = 1e-6;
    for (int j = 0; j < 6; ++j) {
      Vec a = uk, bb = uk;
      a[j] += h;
      bb[j] -= h;
      const Vec pa = psdProjectReference(a.data(), 3), pb = psdProjectReference(bb.data(), 3);
      for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(psdH[b * 36 + i * 6 + j], (pa[i] - pb[i]) / (2 * h), 1e-6);
    }
  }
}

ZERBAL_SCHEDULED_SUITE(DirectXDerivatives);

// ---- the workspace ------------------------------------------------------------------------

TEST(ConeDerivWorkspace, SizesFollowTheConesAndAbsentKindsArePlaceholders) {
  Cones zeroOnly;
  zeroOnly.num_zero_cones = 4;
  zeroOnly.setup(3, nullptr);
  ConeDerivWorkspace w(zeroOnly, 3, nullptr);
  for (const BatchedVector* v : {&w.nonneg_D, &w.soc_D, &w.exp_D, &w.power_D, &w.psd_jacobian,
                                 &w.xcone_soc_H, &w.genpow_D.dd, &w.xcone_soc_rank2.diag}) {
    // Absent kinds still get one slot per problem, so each reads back as three zeros across the
    // three problems.
    EXPECT_EQ(v->n, 1);
    EXPECT_EQ(readVector(*v), Vec(3, 0.0));
  }
  EXPECT_FALSE(w.soc_D_offsets);
  EXPECT_FALSE(w.syevd_work);
  // Zero cones alone: the projection copies u and there is no derivative.
  const Vec values{1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12};
  BatchedVector in = makeVector(values, 4, 3), out(4, 3);
  // With no generalized power cones, a null scratch pointer and a size of 0 are accepted.
  project_dual_cones(in, out, zeroOnly, nullptr, nullptr, 0);
  EXPECT_EQ(readVector(out), values);
  // Comparing launch counters before and after shows that the Jacobian of zero cones alone starts
  // no kernel.
  const std::uint64_t launches = host::counters().launches;
  compute_projection_jacobian(in, w, zeroOnly, nullptr);
  EXPECT_EQ(host::counters().launches, launches);

  Cones orderOne;
  orderOne.psd_cone_dims = {1, 1};
  orderOne.num_psd_cones = 2;
  orderOne.soc_cone_dims = {5, 2, 3};
  orderOne.num_so_cones = 3;
  orderOne.setup(1, nullptr);
  ConeDerivWorkspace v(orderOne, 1, nullptr);
  EXPECT_FALSE(v.syevd_work);  // no eigen-solver area below order 2
  // Small cones of 2 and 3 rows pack 3 and 6 entries. The 5-row cone is the only large one.
  EXPECT_EQ(v.soc_small_total, 3 + 6);
  EXPECT_EQ(v.soc_large_total, 5);
  // There are four offsets for three cones plus the end. The large cone adds no packed entries, so
  // the last two offsets are equal.
  EXPECT_EQ(testing::readTable(v.soc_D_offsets.get(), 4), (I64{0, 3, 9, 9}));
}

TEST(ConeDerivWorkspace, FailedAllocationThrowsAndLeaksNothing) {
  Cones c;
  c.num_nonneg_cones = 2;
  c.soc_cone_dims = {6};
  c.num_so_cones = 1;
  c.psd_cone_dims = {3};
  c.num_psd_cones = 1;
  c.setup(2, nullptr);
  // The live-allocation baseline is taken before any workspace exists.
  const std::uint64_t live = host::counters().liveAllocations;
  for (std::uint64_t nth = 1; nth <= 30; ++nth) {
    // Allocation number nth fails, so each pass aborts the constructor at a later allocation than
    // the one before.
    host::failNthAllocation(nth);
    try {
      ConeDerivWorkspace w(c, 2, nullptr);
      // Once construction succeeds, injection is reset and the loop ends, because every allocation
      // point has been tried.
      host::failNthAllocation(0);
      break;  // fewer allocations than nth: done
    } catch (const std::bad_alloc&) {
    }
    host::failNthAllocation(0);
    // After each failed construction, the live allocation count must return to the baseline, so
    // partial allocations are released.
    EXPECT_EQ(host::counters().liveAllocations, live) << nth;
  }
  // No CUDA error may be left pending after the injected failures.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace zerbal
