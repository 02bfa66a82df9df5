// The slack-cone operations of a set-up zerbal::Cones on a batch that holds
// every kind (with cones given out of size order), checked against the
// mathematics: the scaling maps z onto s, the stored KKT forms agree with the
// Hessian product, step lengths agree with bisection on membership, and the
// smoothed projection lies on the central path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "cones/math/asymmetric_step.h"
#include "cones/math/exp_pow_math.h"
#include "cones/math/genpow_math.h"
#include "core/batched_vector.h"
#include "core/cones.h"

namespace zerbal {
namespace {

using Vec = std::vector<double>;
using I64 = std::vector<std::int64_t>;

// Three problems, so the step-length test can give each a different start bound: 1, 0.5 and 1e-3.
constexpr std::int64_t kBatch = 3;
// This is the upper cap applied before the non-symmetric cone search. The expected bounds below
// are clipped to it exactly.
constexpr double kCap = 0.9999999850988388;

using testing::readVector;
using testing::writeVector;

// One cone of the slack layout in the user's order.
struct Block {
  // Block kinds are listed in the order SetUp lays the rows out.
  enum Kind { Zero, Nonneg, Soc, Psd, Exp, Pow, Genpow } kind;
  std::int64_t row, size;
  double alpha = 0.0;  // power cones
  Vec alphas;          // generalized power cones
  // dim1 is the head length of a generalized power cone. k is the matrix order of a PSD cone,
  // whose block holds k(k+1)/2 rows.
  std::int64_t dim1 = 0, k = 0;
};

class SlackOperations : public testing::ScheduledTest {
 protected:
  Cones cones;
  std::vector<Block> blocks;
  std::int64_t m = 0;
  std::mt19937 rng{99};

  // Rows total 2 + 3 + 55 (SOC) + 19 (PSD 15+1+3) + 6 + 6 + 55 (genpow 3+7+42+3) = 146. The final
  // ASSERT ties this layout to total_constraints().
  void SetUp() override {
    testing::ScheduledTest::SetUp();
    cones.num_zero_cones = 2;
    cones.num_nonneg_cones = 3;
    cones.soc_cone_dims = {6, 3, 40, 4, 2};
    cones.num_so_cones = 5;
    cones.psd_cone_dims = {5, 1, 2};
    cones.num_psd_cones = 3;
    cones.num_exp_cones = 2;
    cones.power_alphas = {0.5, 0.3};
    cones.num_power_cones = 2;
    cones.gen_power_dim1s = {2, 3, 2, 1};
    cones.gen_power_dim2s = {1, 4, 40, 2};
    cones.gen_power_alphas = {0.4, 0.6, 0.2, 0.3, 0.5, 0.5, 0.5, 1.0};
    cones.num_gen_power_cones = 4;
    // spec keeps the dimensions as written, in user order, and the block list is built from it.
    const Cones spec(cones);
    cones.setup(kBatch, nullptr);
    std::int64_t row = 0;
    auto add = [&](Block b) {
      b.row = row;
      row += b.size;
      blocks.push_back(b);
    };
    add({Block::Zero, 0, 2});
    add({Block::Nonneg, 0, 3});
    for (std::int64_t d : spec.soc_cone_dims) add({Block::Soc, 0, d});
    for (std::int64_t k : spec.psd_cone_dims) add({Block::Psd, 0, k * (k + 1) / 2, 0, {}, 0, k});
    for (int i = 0; i < 2; ++i) add({Block::Exp, 0, 3});
    for (double a : spec.power_alphas) add({Block::Pow, 0, 3, a});
    // at walks through gen_power_alphas, taking dim1 weights per cone: 2, 3, 2 and 1, for a total
    // of 8.
    std::size_t at = 0;
    for (std::size_t i = 0; i < spec.gen_power_dim1s.size(); ++i) {
      const std::int64_t d1 = spec.gen_power_dim1s[i];
      Vec a(spec.gen_power_alphas.begin() + at, spec.gen_power_alphas.begin() + at + d1);
      at += d1;
      // The aggregate fills kind, row, size, alpha, alphas, dim1. row is overwritten by add.
      add({Block::Genpow, 0, d1 + spec.gen_power_dim2s[i], 0.0, a, d1});
    }
    m = row;
    ASSERT_EQ(m, cones.total_constraints());
  }

  genpow::Shape shape(const Block& b) const { return {b.alphas.data(), b.dim1, b.size - b.dim1}; }

  // A random point strictly inside the cone (dual: inside the dual cone).
  void interior(const Block& b, bool dual, double* x) {
    std::normal_distribution<double> n(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.3, 2.0), f(-0.9, 0.9);
    switch (b.kind) {
      case Block::Zero:
        for (std::int64_t i = 0; i < b.size; ++i) x[i] = 0.0;
        break;
      case Block::Nonneg:
        for (std::int64_t i = 0; i < b.size; ++i) x[i] = u(rng);
        break;
      case Block::Soc: {
        double t = 0.0;
        for (std::int64_t i = 1; i < b.size; ++i) {
          x[i] = n(rng);
          t += x[i] * x[i];
        }
        // The head exceeds the tail norm by at least 0.3.
        x[0] = std::sqrt(t) + u(rng);
        break;
      }
      case Block::Psd: {
        const std::int64_t k = b.k;
        std::vector<Vec> a(k, Vec(k));
        for (auto& r : a)
          for (double& e : r) e = n(rng);
        for (std::int64_t j = 0; j < k; ++j)
          for (std::int64_t i = 0; i <= j; ++i) {
            double s = i == j ? 0.5 : 0.0;
            for (std::int64_t l = 0; l < k; ++l) s += a[i][l] * a[j][l];
            x[j * (j + 1) / 2 + i] = i == j ? s : s * std::sqrt(2.0);
          }
        break;
      }
      case Block::Exp:
        if (dual) {
          const double z0 = -u(rng), z2 = u(rng);
          x[0] = z0;
          x[2] = z2;
          x[1] = z0 * std::log(-z2 / z0) + z0 + u(rng);
        } else {
          x[1] = u(rng);
          x[2] = u(rng);
          x[0] = x[1] * std::log(x[2] / x[1]) - u(rng);
        }
        break;
      case Block::Pow: {
        const double a = b.alpha;
        x[0] = u(rng);
        x[1] = u(rng);
        // The dual bound divides each base by its weight: (x0/a)^a (x1/(1-a))^(1-a).
        const double bound = dual ? std::pow(x[0] / a, a) * std::pow(x[1] / (1 - a), 1 - a)
                                  : std::pow(x[0], a) * std::pow(x[1], 1 - a);
        x[2] = f(rng) * bound;
        break;
      }
      case Block::Genpow: {
        double logphi = 0.0, t = 0.0;
        for (std::int64_t i = 0; i < b.dim1; ++i) {
          x[i] = u(rng);
          logphi += b.alphas[i] * std::log(dual ? x[i] / b.alphas[i] : x[i]);
        }
        for (std::int64_t j = b.dim1; j < b.size; ++j) {
          x[j] = n(rng);
          t += x[j] * x[j];
        }
        // The tail is rescaled to norm 0.9|f| exp(logphi), which stays strictly under phi. If f
        // happens to be 0, the tail is zero and the point is still inside.
        const double scale = 0.9 * std::abs(f(rng)) * std::exp(logphi) / std::sqrt(t);
        for (std::int64_t j = b.dim1; j < b.size; ++j) x[j] *= scale;
        break;
      }
    }
  }

  // Every problem gets its own independent point, written at offset p * m + row.
  Vec randomInterior(bool dual) {
    Vec v(m * kBatch);
    for (std::int64_t p = 0; p < kBatch; ++p)
      for (const Block& b : blocks) interior(b, dual, v.data() + p * m + b.row);
    return v;
  }

  BatchedVector vec(const Vec& h) {
    BatchedVector v(m, kBatch);
    writeVector(v, h);
    return v;
  }

  BatchedVector perProblem(double value) {
    BatchedVector v(1, kBatch);
    v.setConstant(value, nullptr);
    return v;
  }

  // Runs mul_hs_all_cones on x.
  Vec mulHs(const Vec& x) {
    BatchedVector in = vec(x), out(m, kBatch), work(m, kBatch);
    cones.mul_hs_all_cones(out, in, work, nullptr);
    return readVector(out);
  }
};

ZERBAL_SCHEDULED_SUITE(SlackOperations);

// Returns the largest absolute difference divided by max(1, max |b|). For b = {100} and a =
// {100.001}, it gives 1e-5.
double relErr(const double* a, const double* b, std::int64_t n) {
  double num = 0.0, den = 1.0;
  for (std::int64_t i = 0; i < n; ++i) {
    num = std::max(num, std::fabs(a[i] - b[i]));
    den = std::max(den, std::fabs(b[i]));
  }
  return num / den;
}

TEST_P(SlackOperations, ScalingMapsZOntoS) {
  const Vec s = randomInterior(false), z = randomInterior(true);
  BatchedVector sv = vec(s), zv = vec(z), mu = perProblem(0.7);
  // The return value is the overall success flag. scaling_ok records success for each problem.
  ASSERT_TRUE(cones.updateSlackScaling(sv, zv, mu, 0, nullptr, nullptr));
  for (std::int64_t p = 0; p < kBatch; ++p) EXPECT_EQ(cones.scaling_ok[p], 1);
  const Vec hz = mulHs(z);
  const Vec pdValues = readVector(cones.genpow_pd_values);
  for (std::int64_t p = 0; p < kBatch; ++p) {
    std::int64_t genpowOrdinal = 0;
    for (const Block& b : blocks) {
      const double* got = hz.data() + p * m + b.row;
      const double* want = s.data() + p * m + b.row;
      if (b.kind == Block::Zero) {
        for (std::int64_t i = 0; i < b.size; ++i) EXPECT_EQ(got[i], 0.0);
        continue;
      }
      if (b.kind == Block::Genpow) {
        // Only large cones carry the primal-dual terms in their product.
        ++genpowOrdinal;
        // Cones of size 3 and below skip the check, so only the sizes 7 and 42 are compared with
        // s.
        if (b.size <= 4) continue;
      }
      EXPECT_LT(relErr(got, want, b.size), 1e-8)
          << "problem " << p << " kind " << b.kind << " size " << b.size;
    }
  }
  // Every generalized power cone of every problem found its terms.
  for (double value : pdValues) EXPECT_EQ(value, 1.0);
}

// The slack-step and combined operations of the second-order, nonnegative and
// PSD cones in the scaled frame: ds_from_dz of lambda o lambda is s, and the
// affine term is lambda o lambda = W z o W^-1 s.
TEST_P(SlackOperations, SymmetricConesAffineTermRoundTrips) {
  const Vec s = randomInterior(false), z = randomInterior(true);
  BatchedVector sv = vec(s), zv = vec(z), mu = perProblem(1.0);
  ASSERT_TRUE(cones.updateSlackScaling(sv, zv, mu, 0, nullptr, nullptr));
  BatchedVector ds(m, kBatch), out(m, kBatch), work(m, kBatch);
  // affine_ds writes lambda o lambda. For the non-symmetric kinds, it and the offset step
  // reproduce s exactly, as checked below.
  cones.affine_ds_all_cones(ds, sv, nullptr);
  cones.ds_from_dz_offset_all_cones(out, ds, work, zv, nullptr);
  const Vec back = readVector(out), affine = readVector(ds);
  for (std::int64_t p = 0; p < kBatch; ++p) {
    for (const Block& b : blocks) {
      const std::int64_t at = p * m + b.row;
      if (b.kind == Block::Nonneg || b.kind == Block::Soc || b.kind == Block::Psd) {
        EXPECT_LT(relErr(back.data() + at, s.data() + at, b.size), 1e-9) << b.kind << " " << b.size;
      } else if (b.kind != Block::Zero) {
        for (std::int64_t i = 0; i < b.size; ++i) {
          EXPECT_EQ(affine[at + i], s[at + i]);
          EXPECT_EQ(back[at + i], s[at + i]);
        }
      }
    }
  }
}

// Only the second-order and PSD cones modify dz and ds in place. A nonnegative row's shift is ds *
// dz - sigma mu, with sigma mu = 0.25.
TEST_P(SlackOperations, CombinedShiftRewritesOnlySecondOrderAndPsdSteps) {
  const Vec s = randomInterior(false), z = randomInterior(true);
  BatchedVector sv = vec(s), zv = vec(z), mu = perProblem(1.0), sigmaMu = perProblem(0.25);
  ASSERT_TRUE(cones.updateSlackScaling(sv, zv, mu, 0, nullptr, nullptr));
  std::normal_distribution<double> n(0.0, 0.1);
  Vec dz(m * kBatch), ds(m * kBatch);
  for (double& e : dz) e = n(rng);
  for (double& e : ds) e = n(rng);
  BatchedVector dzv = vec(dz), dsv = vec(ds), shift(m, kBatch);
  cones.combined_ds_shift_all_cones(shift, dzv, dsv, sigmaMu, nullptr);
  const Vec dz2 = readVector(dzv), ds2 = readVector(dsv), sh = readVector(shift);
  for (std::int64_t p = 0; p < kBatch; ++p) {
    for (const Block& b : blocks) {
      const std::int64_t at = p * m + b.row;
      const bool scaled = b.kind == Block::Soc || b.kind == Block::Psd;
      bool changed = false;
      for (std::int64_t i = 0; i < b.size; ++i) {
        changed = changed || dz2[at + i] != dz[at + i] || ds2[at + i] != ds[at + i];
        if (b.kind == Block::Nonneg) {
          EXPECT_DOUBLE_EQ(sh[at + i], ds[at + i] * dz[at + i] - 0.25);
        }
      }
      EXPECT_EQ(changed, scaled) << b.kind;
    }
  }
}

// Bisection on the membership of x + a d, a in [0, hi].
double bisect(const std::function<bool(double)>& inside, double hi) {
  if (inside(hi)) return hi;
  double lo = 0.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (inside(mid) ? lo : hi) = mid;
  }
  return lo;
}

bool psdInside(const double* x, const double* d, double a, std::int64_t k) {
  // Cholesky of mat(x + a d) succeeds.
  std::vector<Vec> mat(k, Vec(k));
  for (std::int64_t j = 0; j < k; ++j)
    for (std::int64_t i = 0; i <= j; ++i) {
      const std::int64_t idx = j * (j + 1) / 2 + i;
      // Undoes the sqrt(2) scaling of the packed off-diagonal entries before the factorization.
      const double v = (x[idx] + a * d[idx]) / (i == j ? 1.0 : std::sqrt(2.0));
      mat[i][j] = mat[j][i] = v;
    }
  for (std::int64_t j = 0; j < k; ++j) {
    double diag = mat[j][j];
    for (std::int64_t l = 0; l < j; ++l) diag -= mat[j][l] * mat[j][l];
    // Written as !(diag > 0) so that a NaN pivot also counts as outside.
    if (!(diag > 0.0)) return false;
    mat[j][j] = std::sqrt(diag);
    for (std::int64_t i = j + 1; i < k; ++i) {
      double v = mat[i][j];
      for (std::int64_t l = 0; l < j; ++l) v -= mat[i][l] * mat[j][l];
      mat[i][j] = v / mat[j][j];
    }
  }
  return true;
}

// Membership of one block (dual: the dual cone).
bool blockInside(const Block& b, const double* x, const double* d, double a, bool dual) {
  Vec p(b.size);
  for (std::int64_t i = 0; i < b.size; ++i) p[i] = x[i] + a * d[i];
  switch (b.kind) {
    case Block::Zero:
      return true;
    case Block::Nonneg:
      return std::all_of(p.begin(), p.end(), [](double e) { return e >= 0.0; });
    case Block::Soc: {
      double t = 0.0;
      for (std::int64_t i = 1; i < b.size; ++i) t += p[i] * p[i];
      return p[0] >= std::sqrt(t);
    }
    case Block::Psd:
      return psdInside(x, d, a, b.k);
    case Block::Exp:
      return dual ? asym::expDualInterior(p.data()) : asym::expPrimalInterior(p.data());
    case Block::Pow:
      return dual ? asym::powDualInterior(p.data(), b.alpha)
                  : asym::powPrimalInterior(p.data(), b.alpha);
    case Block::Genpow: {
      const genpow::Shape g{b.alphas.data(), b.dim1, b.size - b.dim1};
      return asym::genpowInterior(p.data(), g, dual);
    }
  }
  return false;
}

TEST_P(SlackOperations, StepLengthsAgreeWithBisectionAndOnlyLower) {
  const Vec s = randomInterior(false), z = randomInterior(true);
  BatchedVector sv = vec(s), zv = vec(z), mu = perProblem(1.0);
  ASSERT_TRUE(cones.updateSlackScaling(sv, zv, mu, 0, nullptr, nullptr));
  std::normal_distribution<double> n(0.0, 1.0);
  Vec dz(m * kBatch), ds(m * kBatch);
  for (double& e : dz) e = n(rng);
  for (double& e : ds) e = n(rng);
  BatchedVector dzv = vec(dz), dsv = vec(ds), work(m, kBatch), az(1, kBatch), as(1, kBatch);
  writeVector(az, {1.0, 0.5, 1e-3});
  writeVector(as, {1.0, 0.5, 1e-3});
  const double beta = 0.8, minStep = 1e-4;
  cones.stepLengthAllCones(dzv, dsv, zv, sv, work, beta, minStep, az, as, nullptr);
  const Vec gotZ = readVector(az), gotS = readVector(as);
  const double start[kBatch] = {1.0, 0.5, 1e-3};
  for (std::int64_t p = 0; p < kBatch; ++p) {
    // In launch order: nonnegative and second-order cones lower the bound
    // exactly, the non-symmetric cones search a backtracking grid from that
    // bound capped at 1 - 2^-26, the PSD cones lower it exactly again.
    double wantZ = start[p], wantS = start[p];
    // Within a pass, each block searches from the bound at the start of that pass, and the pass
    // keeps the minimum. The cap applies only once the non-symmetric pass begins.
    for (int pass = 0; pass < 3; ++pass) {
      if (pass == 1) {
        wantZ = std::min(wantZ, kCap);
        wantS = std::min(wantS, kCap);
      }
      double gridZ = wantZ, gridS = wantS;
      for (const Block& b : blocks) {
        const bool asymmetric =
            b.kind == Block::Exp || b.kind == Block::Pow || b.kind == Block::Genpow;
        const bool inPass = pass == 1   ? asymmetric
                            : pass == 0 ? (b.kind == Block::Nonneg || b.kind == Block::Soc)
                                        : b.kind == Block::Psd;
        if (!inPass) continue;
        const std::int64_t at = p * m + b.row;
        auto inZ = [&](double a) { return blockInside(b, z.data() + at, dz.data() + at, a, true); };
        auto inS = [&](double a) {
          return blockInside(b, s.data() + at, ds.data() + at, a, false);
        };
        if (asymmetric) {
          // The expected values reuse asym::backtrack with the same beta and minStep, so the grid
          // points match exactly.
          gridZ = std::min(gridZ, asym::backtrack(inZ, wantZ, beta, minStep));
          gridS = std::min(gridS, asym::backtrack(inS, wantS, beta, minStep));
        } else {
          gridZ = std::min(gridZ, bisect(inZ, wantZ));
          gridS = std::min(gridS, bisect(inS, wantS));
        }
      }
      wantZ = gridZ;
      wantS = gridS;
    }
    EXPECT_NEAR(gotZ[p], wantZ, 1e-9 * wantZ) << "problem " << p;
    EXPECT_NEAR(gotS[p], wantS, 1e-9 * wantS) << "problem " << p;
    // The result may only lower each start bound, and never rises above the cap.
    EXPECT_LE(gotZ[p], std::min(start[p], kCap));
    EXPECT_LE(gotS[p], std::min(start[p], kCap));
  }
}

TEST_P(SlackOperations, InitialPointsAreCentral) {
  BatchedVector s(m, kBatch), z(m, kBatch);
  cones.initAllCones(s, z, nullptr);
  const Vec hs = readVector(s), hz = readVector(z);
  // The initial slack and dual points are identical.
  EXPECT_EQ(hs, hz);
  for (std::int64_t p = 0; p < kBatch; ++p) {
    for (const Block& b : blocks) {
      const double* x = hs.data() + p * m + b.row;
      // For alpha 0.5, the power cone starts exactly at (sqrt(1.5), sqrt(1.5), 0).
      if (b.kind == Block::Pow && b.alpha == 0.5) {
        EXPECT_EQ(x[0], std::sqrt(1.5));
        EXPECT_EQ(x[1], std::sqrt(1.5));
        EXPECT_EQ(x[2], 0.0);
      }
      if (b.kind == Block::Psd) {
        for (std::int64_t j = 0; j < b.k; ++j)
          for (std::int64_t i = 0; i <= j; ++i) EXPECT_EQ(x[j * (j + 1) / 2 + i], i == j ? 1 : 0);
      }
      if (b.kind == Block::Soc) {
        for (std::int64_t i = 0; i < b.size; ++i) EXPECT_EQ(x[i], i == 0 ? 1.0 : 0.0);
      }
    }
  }
}

// x + mu grad F(x) = v with x strictly inside: nonnegative, second-order and
// PSD cones exactly (closed and spectral forms), the others to the Newton
// tolerance.
TEST_P(SlackOperations, SmoothedProjectionLiesOnTheCentralPath) {
  std::normal_distribution<double> n(0.0, 2.0);
  Vec v(m * kBatch);
  for (double& e : v) e = n(rng);
  // A head of -100 places this cone's input deep in the polar cone, away from the interior.
  v[blocks[2].row] = -100.0;  // first second-order cone deep in the polar cone
  BatchedVector in = vec(v), out(m, kBatch), mu(1, kBatch);
  writeVector(mu, {0.5, 2.0, 6.680208355496978});
  cones.smoothedProjection(out, in, mu, nullptr);
  const Vec x = readVector(out);
  const double mus[kBatch] = {0.5, 2.0, 6.680208355496978};
  for (std::int64_t p = 0; p < kBatch; ++p) {
    const double mu_ = mus[p];
    for (const Block& b : blocks) {
      const double* xb = x.data() + p * m + b.row;
      const double* vb = v.data() + p * m + b.row;
      const Vec zero(b.size, 0.0);
      if (b.kind != Block::Zero) {
        // Membership is tested against the dual cone (true), with a zero direction and step 0.
        EXPECT_TRUE(blockInside(b, xb, zero.data(), 0.0, true)) << b.kind << " " << b.size;
      }
      Vec r(b.size);
      switch (b.kind) {
        case Block::Zero:
          for (std::int64_t i = 0; i < b.size; ++i) EXPECT_EQ(xb[i], vb[i]);
          continue;
        case Block::Nonneg:
          // The residual is x + mu grad F(x) - v. For nonnegative rows, the gradient is -1/x.
          for (std::int64_t i = 0; i < b.size; ++i) r[i] = xb[i] - mu_ / xb[i] - vb[i];
          break;
        case Block::Soc: {
          double t = 0.0;
          for (std::int64_t i = 1; i < b.size; ++i) t += xb[i] * xb[i];
          // det is x0² - |tail|². The gradient is (-x0, tail)/det.
          const double det = xb[0] * xb[0] - t;
          r[0] = xb[0] - mu_ * xb[0] / det - vb[0];
          for (std::int64_t i = 1; i < b.size; ++i) r[i] = xb[i] + mu_ * xb[i] / det - vb[i];
          break;
        }
        case Block::Psd:
          continue;  // checked in the PSD tests
        case Block::Exp: {
          double g[3], h[6];
          exppow::expDual(xb, g, h);
          for (int i = 0; i < 3; ++i) r[i] = xb[i] + mu_ * g[i] - vb[i];
          break;
        }
        case Block::Pow: {
          double g[3], h[6];
          exppow::powDual(xb, b.alpha, g, h);
          for (int i = 0; i < 3; ++i) r[i] = xb[i] + mu_ * g[i] - vb[i];
          break;
        }
        case Block::Genpow: {
          Vec g(b.size), pp(b.size), q(b.dim1), rr(b.size - b.dim1), d1(b.dim1);
          double d2;
          ASSERT_TRUE(genpow::dualRepresentation(xb, shape(b), g.data(), pp.data(), q.data(),
                                                 rr.data(), d1.data(), &d2));
          for (std::int64_t i = 0; i < b.size; ++i) r[i] = xb[i] + mu_ * g[i] - vb[i];
          break;
        }
      }
      double norm = 0.0;
      for (double e : r) norm = std::max(norm, std::fabs(e));
      const bool closedForm = b.kind == Block::Nonneg || b.kind == Block::Soc;
      // The closed-form cones must hit 1e-8 (1e-10 * 100). The Newton-solved kinds are held to
      // 1.5e-8.
      EXPECT_LT(norm, closedForm ? 1e-10 * 100 : 1.5e-8) << b.kind << " " << b.size;
    }
  }
}

TEST_P(SlackOperations, NonInteriorSecondOrderConeFlagsOnlyItsProblem) {
  Vec s = randomInterior(false);
  const Vec z = randomInterior(true);
  const Block& soc = blocks[2];  // dimension 6
  // Only problem 1's first SOC, of dimension 6, is moved: its head is set equal to its tail norm.
  const std::int64_t at = 1 * m + soc.row;
  double t = 0.0;
  for (std::int64_t i = 1; i < soc.size; ++i) t += s[at + i] * s[at + i];
  s[at] = std::sqrt(t);  // on the boundary
  BatchedVector sv = vec(s), zv = vec(z), mu = perProblem(1.0);
  // The overall call fails, but scaling_ok flags only problem 1.
  ASSERT_FALSE(cones.updateSlackScaling(sv, zv, mu, 0, nullptr, nullptr));
  EXPECT_EQ(cones.scaling_ok[0], 1);
  EXPECT_EQ(cones.scaling_ok[1], 0);
  EXPECT_EQ(cones.scaling_ok[2], 1);
}

}  // namespace
}  // namespace zerbal
