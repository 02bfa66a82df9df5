/*
 * Tests the kernels for second-order cones held as direct cones against dense host references: the
 * Nesterov–Todd scaling update, the affine and combined right-hand sides, the fold and the dz
 * recovery, the step-length bounds, the start shift, and grid coverage. Each test writes host
 * vectors into BatchedVector, runs a kernel, reads the result back and checks it with small dense
 * helpers (Jordan product, W and W⁻¹, Gaussian elimination, bisection). Batched arrays are
 * problem-major: problem b's x entries start at b·n and its z_x entries at b·total. The scaling
 * update must run before w, λ, η, H or u, v are read, and before any kernel that uses them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "cones/direct_x/xcone_soc.h"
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
using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

// Step cap passed to the step-length kernel and used by bisectStep as the top of its search
// interval, so both sides are capped at the same value.
constexpr double kCap = 0.9999999850988388;

// ---- dense references --------------------------------------------------------------------------

double tailDot(const Vec& a, const Vec& b) {
  // Sums every entry except the head. v[0]² − tailDot(v, v) is the cone determinant used below;
  // for (3, 1, 2) the tail part is 1 + 4 = 5, giving 9 − 5 = 4.
  double s = 0.0;
  for (std::size_t i = 1; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

// Dense product whose column count comes from v.size(), so m must have at least that many columns
// in every row.
Vec matVec(const Mat& m, const Vec& v) {
  Vec out(m.size(), 0.0);
  for (std::size_t i = 0; i < m.size(); ++i) {
    for (std::size_t j = 0; j < v.size(); ++j) out[i] += m[i][j] * v[j];
  }
  return out;
}

// W = η [[w0, w̄'], [w̄, I + w̄w̄'/(1 + w0)]]; the inverse flips the sign of w̄
// and divides by η.
Mat scalingMatrix(const Vec& w, double eta, bool inverse) {
  const std::size_t d = w.size();
  const double sign = inverse ? -1.0 : 1.0;
  const double scale = inverse ? 1.0 / eta : eta;
  Mat m(d, Vec(d, 0.0));
  // With w = (1, 0, 0) and η = 2 this builds 2I, and the inverse builds 0.5I; in general the tail
  // block keeps its +w̄w̄'/(1 + w0) term in both directions.
  m[0][0] = scale * w[0];
  for (std::size_t i = 1; i < d; ++i) {
    m[0][i] = m[i][0] = scale * sign * w[i];
    for (std::size_t j = 1; j < d; ++j) {
      m[i][j] = scale * ((i == j ? 1.0 : 0.0) + w[i] * w[j] / (1.0 + w[0]));
    }
  }
  return m;
}

// Jordan product of the second-order cone. Example: (1, 1, 0)∘(1, 1, 0) has head 1 + 1 = 2 and
// tail 1·(1, 0) + 1·(1, 0), giving (2, 2, 0).
Vec jordan(const Vec& u, const Vec& v) {
  Vec out(u.size());
  out[0] = u[0] * v[0] + tailDot(u, v);
  for (std::size_t i = 1; i < u.size(); ++i) out[i] = u[0] * v[i] + v[0] * u[i];
  return out;
}

// Gaussian elimination with partial pivoting.
Vec solveDense(Mat a, Vec b) {
  const std::size_t n = b.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    for (std::size_t i = k + 1; i < n; ++i) {
      if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
    }
    // Rows of a and entries of b are swapped together, so each equation keeps its own right-hand
    // side.
    std::swap(a[k], a[p]);
    std::swap(b[k], b[p]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = a[i][k] / a[k][k];
      for (std::size_t j = k; j < n; ++j) a[i][j] -= f * a[k][j];
      b[i] -= f * b[k];
    }
  }
  Vec x(n);
  // The test k-- > 0 visits k = n − 1 down to 0 and stops before the unsigned index wraps.
  for (std::size_t k = n; k-- > 0;) {
    double s = b[k];
    for (std::size_t j = k + 1; j < n; ++j) s -= a[k][j] * x[j];
    x[k] = s / a[k][k];
  }
  return x;
}

// Boundary points count as inside. (−2, 0.5, 0) fails because −2 < 0.5, so its positive
// determinant does not matter.
bool inCone(const Vec& v) {
  return v[0] >= std::sqrt(tailDot(v, v));
}

// The largest α in [0, cap] with x + α' d in the cone for every α' <= α
// (an interval, the cone being convex), by bisection.
double bisectStep(const Vec& x, const Vec& d) {
  auto at = [&](double a) {
    Vec p(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) p[i] = x[i] + a * d[i];
    return p;
  };
  // If the whole capped step stays feasible, kCap itself is returned; the "no limit" step case
  // depends on this exact value.
  if (inCone(at(kCap))) return kCap;
  double lo = 0.0, hi = kCap;
  // Invariant: lo stays feasible and hi infeasible. 200 halvings shrink the bracket below double
  // resolution, so lo is the answer.
  for (int it = 0; it < 200; ++it) {
    const double mid = 0.5 * (lo + hi);
    (inCone(at(mid)) ? lo : hi) = mid;
  }
  return lo;
}

// The tolerance is relative plus absolute: tol·(1 + |want|). A size mismatch stops the comparison,
// because ASSERT returns from this void helper.
void expectVecNear(const Vec& got, const Vec& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " entry " << i;
  }
}

// ---- fixture -----------------------------------------------------------------------------------

// Second-order cones of 2, 3, 4 (dense H), 5 (listed in descending index
// order) and 300 entries (wider than a block) among a nonnegative and an
// exponential cone, two problems.
class XconeSocTest : public testing::ScheduledTest {
 protected:
  // Two problems share the cone layout; every per-problem array is kBatch copies long.
  static constexpr std::int64_t kBatch = 2;
  static constexpr std::int64_t kWide = 300;

  Cones cones;
  // Length of one problem's x; SetUp sets it once the cone indices are fixed.
  std::int64_t n = 0;
  // Length of one problem's z_x, read from setup: the total number of entries in all direct cones.
  std::int64_t total = 0;
  // Host copies of the device tables. offsets has one entry per cone plus one; indices maps each
  // z_x position to its x index.
  I64 kinds, offsets, indices;
  // Fixed seed, so the random iterates repeat from run to run.
  std::mt19937 rng{131};

  void SetUp() override {
    testing::ScheduledTest::SetUp();
    I64 wide(kWide);
    // The wide cone takes x indices 19 to 318, after the 19 indices used by the small cones.
    for (std::int64_t i = 0; i < kWide; ++i) wide[i] = 19 + i;
    // The SOC {4, 2, 3} has its head at x[4], not at the lowest index, and the next two SOCs list
    // their indices in descending order. This checks that kernels go through indices rather than
    // assuming contiguous x.
    cones.dir_cones = {directCone(XConeKind::Nonneg, {0, 1}),
                       directCone(XConeKind::SOC, {4, 2, 3}),
                       directCone(XConeKind::SOC, {5, 6}),
                       directCone(XConeKind::Exp, {7, 8, 9}),
                       directCone(XConeKind::SOC, {13, 12, 11, 10}),
                       directCone(XConeKind::SOC, {18, 17, 16, 15, 14}),
                       directCone(XConeKind::SOC, wide)};
    // Indices 0–18 plus the 300 wide ones, so every x entry belongs to exactly one cone.
    n = 19 + kWide;
    // Builds the device tables and xcone_total for kBatch problems; the table reads below depend
    // on it.
    cones.setup(kBatch, nullptr);
    total = cones.xcone_total;
    const std::int64_t c = cones.num_dir_cones;
    kinds = readTable(cones.d_xcone_kinds, c);
    offsets = readTable(cones.d_xcone_offsets, c + 1);
    indices = readTable(cones.d_xcone_indices, total);
  }

  // Positions whose read-back kind is SOC, in table order. The tests loop over these only.
  std::vector<std::int64_t> socCones() const {
    std::vector<std::int64_t> out;
    for (std::size_t c = 0; c < kinds.size(); ++c) {
      if (kinds[c] == static_cast<std::int64_t>(XConeKind::SOC)) out.push_back(std::int64_t(c));
    }
    return out;
  }
  // Entry count of cone c, taken from consecutive offsets.
  std::int64_t size(std::int64_t c) const { return offsets[c + 1] - offsets[c]; }

  // Cone c of problem b from an x-shaped (n) or z_x-shaped (total) vector.
  Vec xPart(const Vec& x, std::int64_t b, std::int64_t c) const {
    Vec out;
    // Gathers through indices in the cone's own order: for indices {4, 2, 3} this returns (x[4],
    // x[2], x[3]), head first.
    for (std::int64_t j = offsets[c]; j < offsets[c + 1]; ++j) out.push_back(x[b * n + indices[j]]);
    return out;
  }
  Vec zPart(const Vec& z, std::int64_t b, std::int64_t c) const {
    // z_x is already stored cone by cone, so cone c of problem b is a contiguous slice.
    return Vec(z.begin() + b * total + offsets[c], z.begin() + b * total + offsets[c + 1]);
  }

  // The head exceeds the tail norm by a margin in [0.2, 1.5), so the point is strictly interior
  // with a positive determinant.
  Vec interiorPoint(std::int64_t d) {
    std::uniform_real_distribution<double> tail(-1.0, 1.0), margin(0.2, 1.5);
    Vec v(static_cast<std::size_t>(d));
    for (std::int64_t i = 1; i < d; ++i) v[i] = tail(rng);
    v[0] = std::sqrt(tailDot(v, v)) + margin(rng);
    return v;
  }

  Vec uniform(std::int64_t count, double lo, double hi) {
    std::uniform_real_distribution<double> dist(lo, hi);
    Vec v(static_cast<std::size_t>(count));
    for (double& e : v) e = dist(rng);
    return v;
  }

  // Random interior x and z_x for every second-order cone, the other entries
  // random too.
  void interiorIterate(Vec& x, Vec& z) {
    // Every entry is drawn in [0.5, 2) so the nonnegative and exponential entries are positive;
    // the SOC entries are then overwritten.
    x = uniform(n * kBatch, 0.5, 2.0);
    z = uniform(total * kBatch, 0.5, 2.0);
    for (std::int64_t b = 0; b < kBatch; ++b) {
      for (std::int64_t c : socCones()) {
        const Vec xc = interiorPoint(size(c)), zc = interiorPoint(size(c));
        for (std::int64_t i = 0; i < size(c); ++i) {
          // The x entry is scattered through indices, matching how xPart reads it back.
          x[b * n + indices[offsets[c] + i]] = xc[i];
          z[b * total + offsets[c] + i] = zc[i];
        }
      }
    }
  }

  // len is the per-problem length; host must hold len·kBatch values laid out problem-major.
  BatchedVector device(const Vec& host, std::int64_t len) {
    BatchedVector v(len, kBatch);
    writeVector(v, host);
    return v;
  }

  // Writes w, λ, η, the stored H and, for large cones, u and v, for every SOC of every problem.
  // Other kernels and the accessors below read these outputs.
  void updateScaling(const BatchedVector& x, const BatchedVector& z) {
    update_xcones_soc_scaling(
        x.data(), z.data(), cones.d_xcone_kinds, cones.d_xcone_sizes, cones.d_xcone_offsets,
        cones.d_xcone_hess_offsets, cones.d_xcone_indices, cones.d_xcone_large_soc_index,
        cones.d_xcone_large_soc_offsets, cones.d_xcone_sorted_positions, cones.xcone_w.data(),
        cones.xcone_lambda.data(), cones.xcone_eta.data(), cones.xcone_hess.data(),
        cones.xcone_soc_u.data(), cones.xcone_soc_v.data(), kBatch, n, cones.num_dir_cones, total,
        cones.xcone_hess_total, cones.xcone_large_soc_total, nullptr);
  }

  // Each accessor copies the whole device array back and slices cone c of problem b.
  Vec w(std::int64_t b, std::int64_t c) { return zPart(readVector(cones.xcone_w), b, c); }
  Vec lambda(std::int64_t b, std::int64_t c) { return zPart(readVector(cones.xcone_lambda), b, c); }
  double eta(std::int64_t b, std::int64_t c) {
    // η is stored once per cone per problem, at b·num_dir_cones + c.
    return readVector(cones.xcone_eta)[b * cones.num_dir_cones + c];
  }

  // The H of cone c as the KKT system sees it: the dense block, or the
  // stored diagonal η²D plus η²(uu' − vv') of the expansion columns.
  Mat hessian(std::int64_t b, std::int64_t c) {
    const I64 hessOffsets = readTable(cones.d_xcone_hess_offsets, cones.num_dir_cones + 1);
    const Vec h = readVector(cones.xcone_hess);
    // hessOffsets gives cone c's start within one problem's block of xcone_hess_total values.
    const double* hc = h.data() + b * cones.xcone_hess_total + hessOffsets[c];
    const std::int64_t d = size(c);
    Mat m(d, Vec(d, 0.0));
    // Small cones store the packed upper triangle by columns: (i, j) with i ≤ j sits at j(j+1)/2 +
    // i. For d = 3, {4, 0, 4, 0, 0, 4} unpacks to 4I.
    if (d <= 4) {
      for (std::int64_t j = 0; j < d; ++j) {
        for (std::int64_t i = 0; i <= j; ++i) m[i][j] = m[j][i] = hc[j * (j + 1) / 2 + i];
      }
      return m;
    }
    // For larger cones, large_soc_offsets gives where cone c's u and v start in a problem's
    // xcone_large_soc_total block, and hc holds only the d diagonal entries.
    const std::int64_t f = readTable(cones.d_xcone_large_soc_offsets, cones.num_dir_cones)[c];
    const Vec u = readVector(cones.xcone_soc_u), v = readVector(cones.xcone_soc_v);
    const double* uc = u.data() + b * cones.xcone_large_soc_total + f;
    const double* vc = v.data() + b * cones.xcone_large_soc_total + f;
    const double e2 = eta(b, c) * eta(b, c);
    for (std::int64_t i = 0; i < d; ++i) {
      for (std::int64_t j = 0; j < d; ++j) {
        m[i][j] = e2 * (uc[i] * uc[j] - vc[i] * vc[j]) + (i == j ? hc[i] : 0.0);
      }
    }
    return m;
  }
};

// Checks the defining properties of the update on random interior points, for every SOC of both
// problems, including the dense and the expanded H.
TEST_P(XconeSocTest, ScalingSatisfiesTheNesterovToddIdentities) {
  Vec x, z;
  interiorIterate(x, z);
  BatchedVector dX = device(x, n), dZ = device(z, total);
  updateScaling(dX, dZ);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (std::int64_t c : socCones()) {
      SCOPED_TRACE(::testing::Message() << "problem " << b << " cone " << c);
      const Vec xc = xPart(x, b, c), zc = zPart(z, b, c), wc = w(b, c);
      const double e = eta(b, c);
      // w is normalised to unit determinant.
      EXPECT_NEAR(wc[0] * wc[0] - tailDot(wc, wc), 1.0, 1e-10);
      // W multiplies determinants by η², so z_x = W²x gives det z_x = η⁴ det x.
      EXPECT_NEAR(e * e * e * e * (xc[0] * xc[0] - tailDot(xc, xc)),
                  zc[0] * zc[0] - tailDot(zc, zc), 1e-10);
      // λ = W x = W⁻¹ z_x, and H x = W² x = z_x.
      expectVecNear(lambda(b, c), matVec(scalingMatrix(wc, e, false), xc), 1e-11, "W x");
      expectVecNear(lambda(b, c), matVec(scalingMatrix(wc, e, true), zc), 1e-11, "W^-1 z");
      expectVecNear(matVec(hessian(b, c), xc), zc, 1e-10, "H x");
    }
  }
  // The nonnegative and exponential entries have no w of this kind.
  const Vec wAll = readVector(cones.xcone_w);
  // The first entry of cone 0 (nonnegative) and of cone 3 (exponential) are checked to hold zero
  // in w.
  EXPECT_EQ(wAll[0], 0.0);
  EXPECT_EQ(wAll[offsets[3]], 0.0);
}

// The worked examples; boundary points take the identity scaling, written
// to H (and u, v) as well, so that H agrees with w and η.
TEST_P(XconeSocTest, WorkedExamplesAndIdentityScalingOfBoundaryPoints) {
  // Expected outputs of one cone; hess is in the stored layout described in hessian().
  struct Case {
    Vec x, z, w, lambda;
    double eta;
    Vec hess;  // as stored
  };
  // With η = 1, u = (r, 0, …) and v = 0, hessian() rebuilds H[0][0] as r·r + 0.5 = 1 and every
  // other diagonal entry as 1, so the five-entry cases expect the identity.
  const double r = 0.7071067811865476;
  // Second case traced: det x = 4 and det z = 64, so η⁴ = 16 and η = 2. Then w = (1, 0, 0), λ = Wx
  // has head 2·2 = 4, and H = η²I = 4I. The third and fifth cases have det x = 0 (1 − 0.36 − 0.64
  // = 0 for the fifth), so they are boundary points.
  const Case cases[] = {
      {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, 1.0, {1, 0, 1, 0, 0, 1}},
      {{2, 0, 0}, {8, 0, 0}, {1, 0, 0}, {4, 0, 0}, 2.0, {4, 0, 4, 0, 0, 4}},
      {{1, 1, 0}, {3, 1, 2}, {1, 0, 0}, {1, 0, 0}, 1.0, {1, 0, 1, 0, 0, 1}},
      {{1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, 1.0, {0.5, 1, 1, 1, 1}},
      {{1, 0.6, 0.8, 0, 0},
       {2, 0, 1, 0, 0},
       {1, 0, 0, 0, 0},
       {1, 0, 0, 0, 0},
       1.0,
       {0.5, 1, 1, 1, 1}},
      // Points of the negative cone have positive determinants but lie
      // outside the cone: the identity as well.
      {{-2, 0.5, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, 1.0, {1, 0, 1, 0, 0, 1}},
      {{1, 0, 0, 0, 0}, {-3, 1, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, 1.0, {0.5, 1, 1, 1, 1}},
  };
  for (const Case& k : cases) {
    const std::int64_t d = static_cast<std::int64_t>(k.x.size());
    SCOPED_TRACE(::testing::Message() << "x0 " << k.x[0] << " z0 " << k.z[0] << " d " << d);
    // A fresh single-cone Cones per case, with indices 0..d−1, so x and z_x share positions.
    Cones one;
    I64 idx(d);
    for (std::int64_t i = 0; i < d; ++i) idx[i] = i;
    one.dir_cones = {directCone(XConeKind::SOC, idx)};
    one.setup(1, nullptr);
    BatchedVector dX(d, 1), dZ(d, 1);
    writeVector(dX, k.x);
    writeVector(dZ, k.z);
    // Leftovers that a degenerate update must not keep.
    one.xcone_hess.setConstant(7.0, nullptr);
    if (d >= 5) {
      one.xcone_soc_u.setConstant(7.0, nullptr);
      one.xcone_soc_v.setConstant(7.0, nullptr);
    }
    // Batch 1, n = d, one cone and total = d.
    update_xcones_soc_scaling(dX.data(), dZ.data(), one.d_xcone_kinds, one.d_xcone_sizes,
                              one.d_xcone_offsets, one.d_xcone_hess_offsets, one.d_xcone_indices,
                              one.d_xcone_large_soc_index, one.d_xcone_large_soc_offsets,
                              one.d_xcone_sorted_positions, one.xcone_w.data(),
                              one.xcone_lambda.data(), one.xcone_eta.data(), one.xcone_hess.data(),
                              one.xcone_soc_u.data(), one.xcone_soc_v.data(), 1, d, 1, d,
                              one.xcone_hess_total, one.xcone_large_soc_total, nullptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // 1e-15 demands near-exact values, since every expected value here is exact in double.
    expectVecNear(readVector(one.xcone_w), k.w, 1e-15, "w");
    expectVecNear(readVector(one.xcone_lambda), k.lambda, 1e-15, "lambda");
    EXPECT_NEAR(readVector(one.xcone_eta)[0], k.eta, 1e-15);
    expectVecNear(readVector(one.xcone_hess), k.hess, 1e-15, "H");
    if (d >= 5) {
      expectVecNear(readVector(one.xcone_soc_u), {r, 0, 0, 0, 0}, 1e-15, "u");
      expectVecNear(readVector(one.xcone_soc_v), {0, 0, 0, 0, 0}, 1e-15, "v");
    }
  }
}

TEST_P(XconeSocTest, AffineAndCombinedRightHandSides) {
  Vec x, z;
  interiorIterate(x, z);
  BatchedVector dX = device(x, n), dZ = device(z, total);
  updateScaling(dX, dZ);
  // Random base values make it possible to check, at the end, that the non-SOC entries are left
  // untouched.
  const Vec base = uniform(total * kBatch, -1.0, 1.0);
  BatchedVector rhs = device(base, total);
  // Overwrites each SOC slice of rhs with λ∘λ.
  fill_step_rhs_zx_soc_affine(rhs.data(), cones.xcone_lambda.data(), cones.d_xcone_kinds,
                              cones.d_xcone_sizes, cones.d_xcone_offsets, kBatch,
                              cones.num_dir_cones, total, nullptr);
  const Vec affine = readVector(rhs);
  const Vec ddx = uniform(n * kBatch, -1.0, 1.0), ddz = uniform(total * kBatch, -1.0, 1.0);
  // σμ and the correction weight differ per problem, so a mix-up between problems would show.
  const Vec sigmaMu = {0.3, 0.05}, corr = {1.0, 0.5};
  BatchedVector dDx = device(ddx, n), dDz = device(ddz, total);
  // Per-problem scalars go in as length-1 batched vectors.
  BatchedVector dSigma(1, kBatch), dCorr(1, kBatch);
  writeVector(dSigma, sigmaMu);
  writeVector(dCorr, corr);
  // Adds to rhs in place, on top of the affine values written above.
  add_combined_ds_shift_soc(rhs.data(), dDx.data(), dDz.data(), dSigma.data(), dCorr.data(),
                            cones.xcone_w.data(), cones.xcone_eta.data(), cones.d_xcone_kinds,
                            cones.d_xcone_sizes, cones.d_xcone_offsets, cones.d_xcone_indices,
                            kBatch, n, cones.num_dir_cones, total, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Vec combined = readVector(rhs);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (std::int64_t c : socCones()) {
      SCOPED_TRACE(::testing::Message() << "problem " << b << " cone " << c);
      const Vec lc = lambda(b, c), wc = w(b, c);
      const double e = eta(b, c);
      const Vec ll = jordan(lc, lc);
      expectVecNear(zPart(affine, b, c), ll, 1e-13, "lambda o lambda");
      Vec wdz = zPart(ddz, b, c);
      // Only the dz factor carries the correction weight; W dx enters unweighted.
      for (double& v : wdz) v *= corr[b];
      const Vec pq = jordan(matVec(scalingMatrix(wc, e, false), xPart(ddx, b, c)),
                            matVec(scalingMatrix(wc, e, true), wdz));
      Vec want(ll.size());
      for (std::size_t i = 0; i < ll.size(); ++i) want[i] = ll[i] + pq[i];
      // σμ comes off the head only: the Jordan identity (1, 0, …) times σμ.
      want[0] -= sigmaMu[b];
      expectVecNear(zPart(combined, b, c), want, 1e-12, "combined");
    }
  }
  // Entries of other kinds keep what they held.
  EXPECT_EQ(combined[0], base[0]);
  EXPECT_EQ(combined[offsets[3] + 2], base[offsets[3] + 2]);
}

// A small problem: P dx − E'dz = rx together with the linearised
// complementarity λ∘(W dx_c + W⁻¹ dz_c) = −r of every cone. The fold turns
// rx into rx − t, the dense reduced system (P + E'HE) dx = rx − t gives dx,
// and the recovery gives dz; both original equations must then hold.
TEST_P(XconeSocTest, FoldAndRecoverySolveTheUnreducedSystem) {
  Vec x, z;
  interiorIterate(x, z);
  BatchedVector dX = device(x, n), dZ = device(z, total);
  updateScaling(dX, dZ);
  const Vec rx = uniform(n * kBatch, -1.0, 1.0);
  // Runs the whole fold, solve and recovery sequence once for the affine right-hand side and once
  // for a random combined one.
  for (const bool combined : {false, true}) {
    SCOPED_TRACE(combined ? "combined" : "affine");
    // The affine fold term is z_x itself: r = λ∘λ, whose fold is z_x.
    Vec r = uniform(total * kBatch, -1.0, 1.0);
    BatchedVector dR = device(r, total);
    if (!combined) {
      fill_step_rhs_zx_soc_affine(dR.data(), cones.xcone_lambda.data(), cones.d_xcone_kinds,
                                  cones.d_xcone_sizes, cones.d_xcone_offsets, kBatch,
                                  cones.num_dir_cones, total, nullptr);
      r = readVector(dR);
    }
    BatchedVector work = device(rx, n);
    // work becomes rx − t, where t is the fold of r into x space.
    subtract_xcone_combined_from_workx_soc(
        work.data(), dR.data(), dX.data(), cones.xcone_w.data(), cones.xcone_lambda.data(),
        cones.xcone_eta.data(), cones.d_xcone_kinds, cones.d_xcone_sizes, cones.d_xcone_offsets,
        cones.d_xcone_indices, kBatch, n, cones.num_dir_cones, total, nullptr);
    const Vec folded = readVector(work);
    Vec dx(n * kBatch, 0.0);
    for (std::int64_t b = 0; b < kBatch; ++b) {
      // P = diag(1 + j/n) plus the H blocks on the second-order cones' rows;
      // the other kinds' entries carry no fold here.
      Mat k(n, Vec(n, 0.0));
      // The diagonal entries lie in [1, 2), so P alone is positive definite.
      for (std::int64_t j = 0; j < n; ++j) k[j][j] = 1.0 + double(j) / double(n);
      for (std::int64_t c : socCones()) {
        const Mat h = hessian(b, c);
        for (std::int64_t i = 0; i < size(c); ++i) {
          for (std::int64_t j = 0; j < size(c); ++j) {
            // Each H block is scattered through indices, so the dense system uses x order.
            k[indices[offsets[c] + i]][indices[offsets[c] + j]] += h[i][j];
          }
        }
      }
      // One dense solve per problem, on that problem's slice of the folded right-hand side.
      const Vec sol = solveDense(k, Vec(folded.begin() + b * n, folded.begin() + (b + 1) * n));
      std::copy(sol.begin(), sol.end(), dx.begin() + b * n);
    }
    BatchedVector dDx = device(dx, n);
    BatchedVector dz(total, kBatch);
    // dz is zeroed first, so the non-SOC entries hold known values after recovery.
    dz.setConstant(0.0, nullptr);
    if (combined) {
      // The combined recovery reads r. The affine one reads z_x itself (dZ), its fold term as
      // checked at the end.
      recover_dz_x_combined_soc(dz.data(), dDx.data(), dR.data(), dX.data(), cones.xcone_w.data(),
                                cones.xcone_lambda.data(), cones.xcone_eta.data(),
                                cones.d_xcone_kinds, cones.d_xcone_sizes, cones.d_xcone_offsets,
                                cones.d_xcone_indices, kBatch, n, cones.num_dir_cones, total,
                                nullptr);
    } else {
      recover_dz_x_affine_soc(dz.data(), dDx.data(), dZ.data(), cones.xcone_w.data(),
                              cones.xcone_eta.data(), cones.d_xcone_kinds, cones.d_xcone_sizes,
                              cones.d_xcone_offsets, cones.d_xcone_indices, kBatch, n,
                              cones.num_dir_cones, total, nullptr);
    }
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const Vec dzx = readVector(dz);
    for (std::int64_t b = 0; b < kBatch; ++b) {
      Vec residual(n, 0.0);
      for (std::int64_t j = 0; j < n; ++j) {
        // Starts the residual of P dx − E'dz − rx; the dz terms are subtracted per cone below.
        residual[j] = (1.0 + double(j) / double(n)) * dx[b * n + j] - rx[b * n + j];
      }
      for (std::int64_t c : socCones()) {
        SCOPED_TRACE(::testing::Message() << "problem " << b << " cone " << c);
        const Vec dzc = zPart(dzx, b, c), wc = w(b, c);
        const double e = eta(b, c);
        for (std::int64_t i = 0; i < size(c); ++i) residual[indices[offsets[c] + i]] -= dzc[i];
        Vec inner = matVec(scalingMatrix(wc, e, false), xPart(dx, b, c));
        const Vec scaledDz = matVec(scalingMatrix(wc, e, true), dzc);
        for (std::size_t i = 0; i < inner.size(); ++i) inner[i] += scaledDz[i];
        Vec minusR = zPart(r, b, c);
        for (double& v : minusR) v = -v;
        // Checks λ∘(W dx_c + W⁻¹ dz_c) = −r for this cone.
        expectVecNear(jordan(lambda(b, c), inner), minusR, 1e-9, "complementarity");
      }
      // Only rows owned by second-order cones are checked; other rows got no fold or dz here.
      for (std::int64_t c : socCones()) {
        for (std::int64_t i = 0; i < size(c); ++i) {
          const std::int64_t p = indices[offsets[c] + i];
          EXPECT_NEAR(residual[p], 0.0, 1e-9) << "x row " << p << " problem " << b;
        }
      }
    }
    if (!combined) {
      // The fold of λ∘λ is z_x: the affine fold term.
      for (std::int64_t b = 0; b < kBatch; ++b) {
        for (std::int64_t c : socCones()) {
          const Vec zc = zPart(z, b, c);
          for (std::int64_t i = 0; i < size(c); ++i) {
            const std::int64_t p = b * n + indices[offsets[c] + i];
            // rx − folded isolates the fold term, which in the affine pass must equal z_x at each
            // SOC entry.
            EXPECT_NEAR(rx[p] - folded[p], zc[i], 1e-10 * (1.0 + std::fabs(zc[i])));
          }
        }
      }
    }
  }
}

ZERBAL_SCHEDULED_SUITE(XconeSocTest);

// ---- step length -------------------------------------------------------------------------------

struct StepCase {
  // Shown by SCOPED_TRACE when a case fails.
  const char* name;
  Vec x, dx;
};

// Several cones share one problem, so both bound arrays see the smallest of
// all; the bounds start at 0.9 and only go down.
class XconeSocStepTest : public testing::ScheduledTest {};

TEST_P(XconeSocStepTest, BoundsMatchBisection) {
  // Two traced cases. For "interior, full step": the head 1 − α stays positive up to kCap, so the
  // cap is returned. For "inward and out again": x + αd = (1, 1 − 2α, 2α) needs 1 ≥ 1 − 4α + 8α²,
  // i.e. α ≤ 0.5.
  const StepCase cases[] = {
      {"interior, full step to the boundary", {1, 0, 0}, {-1, 0, 0}},
      {"vanishing quadratic term: linear root", {1, 0.5, 0}, {-1, 1, 0}},
      {"vanishing quadratic term, growing", {1, 0.5, 0}, {1, -1, 0}},
      {"on the boundary, leaving at once", {1, 1, 0}, {-2, 0, 0}},
      {"on the boundary, leaving along the surface", {1, 1, 0}, {0, 1, 0}},
      {"on the boundary, moving inward", {1, 1, 0}, {1, -1, 0}},
      {"on the boundary, inward and out again at 0.5", {1, 1, 0}, {0, -2, 2}},
      {"no limit", {2, 0.5, 0.5, 0.1}, {1, 0.1, 0.1, 0}},
      {"two roots", {3, 1, 0, 0, 0}, {-1, 2, 1, 0, 0}},
      {"wide", {6, 1, 1, 1, 1, 1, 1}, {-5, 3, 0, 0, 0, 0, 1}},
  };
  for (const StepCase& k : cases) {
    SCOPED_TRACE(k.name);
    const std::int64_t d = static_cast<std::int64_t>(k.x.size());
    // The primal cone gets the case, the dual one the case scaled (the same
    // step) behind a second cone whose own bound is looser.
    Cones one;
    I64 a(d), bIdx(d);
    // Cone 0 takes positions 0..d−1 and cone 1 takes d..2d−1, in both x and z_x.
    for (std::int64_t i = 0; i < d; ++i) a[i] = i, bIdx[i] = d + i;
    one.dir_cones = {directCone(XConeKind::SOC, a), directCone(XConeKind::SOC, bIdx)};
    one.setup(2, nullptr);
    // Both cones use identity-like indices, so x and z_x have the same length.
    const std::int64_t n = 2 * d, total = 2 * d;
    Vec x(n * 2), dx(n * 2), z(total * 2), dz(total * 2);
    for (std::int64_t b = 0; b < 2; ++b) {
      for (std::int64_t i = 0; i < d; ++i) {
        x[b * n + i] = k.x[i];
        dx[b * n + i] = k.dx[i];
        x[b * n + d + i] = i == 0 ? 10.0 : 0.0;  // a second cone far inside
        dx[b * n + d + i] = 0.0;
        // z = 2x and dz = 2dx describe the same ray scaled by 2, so the dual bound equals the
        // primal one.
        z[b * total + i] = 2.0 * k.x[i];
        dz[b * total + i] = 2.0 * k.dx[i];
        z[b * total + d + i] = i == 0 ? 10.0 : 0.0;
        // A head of 10 falling at rate 1 limits α only at 10, above the cap, so this cone never
        // sets the bound.
        dz[b * total + d + i] = i == 0 ? -1.0 : 0.0;  // its own bound 10: no effect
      }
    }
    BatchedVector dX(n, 2), dDx(n, 2), dZ(total, 2), dDz(total, 2), boundA(1, 2), boundB(1, 2);
    writeVector(dX, x);
    writeVector(dDx, dx);
    writeVector(dZ, z);
    writeVector(dDz, dz);
    // The bounds start at 1.0 for problem 0 and 0.9 for problem 1. Since results only go down,
    // problem 0 ends at want (≤ kCap < 1) and problem 1 at min(want, 0.9).
    writeVector(boundA, {1.0, 0.9});
    writeVector(boundB, {1.0, 0.9});
    // Batch 2, n = 2d, two cones, total = 2d; the batch size and the cone count are both 2.
    xcone_step_length_soc_reduce(boundA.data(), boundB.data(), dX.data(), dZ.data(), dDx.data(),
                                 dDz.data(), kCap, one.d_xcone_kinds, one.d_xcone_sizes,
                                 one.d_xcone_offsets, one.d_xcone_indices, 2, n, 2, total, nullptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const double want = bisectStep(k.x, k.dx);
    const Vec gotA = readVector(boundA), gotB = readVector(boundB);
    EXPECT_NEAR(gotA[0], want, 1e-9);
    EXPECT_NEAR(gotB[0], want, 1e-9);
    EXPECT_NEAR(gotA[1], std::min(want, 0.9), 1e-9);
    EXPECT_NEAR(gotB[1], std::min(want, 0.9), 1e-9);
  }
}

ZERBAL_SCHEDULED_SUITE(XconeSocStepTest);

// ---- start shift -------------------------------------------------------------------------------

class XconeSocShiftTest : public testing::ScheduledTest {};

TEST_P(XconeSocShiftTest, RaisesTheHeadToTheMargin) {
  struct Case {
    Vec x;
    double head;
  };
  // With tail norm 5 for (3, 4), the cases expect a head of 0 or 5.5 to be raised to 6, and a head
  // of 20 to be kept.
  const Case cases[] = {{{0, 3, 4}, 6.0}, {{20, 3, 4}, 20.0}, {{5.5, 3, 4}, 6.0}};
  Cones c;
  // The nonnegative entry x[3] = −3 lies outside any SOC and must come out unchanged. Cone 2 reads
  // its head from x[6].
  c.dir_cones = {directCone(XConeKind::SOC, {0, 1, 2}), directCone(XConeKind::Nonneg, {3}),
                 directCone(XConeKind::SOC, {6, 5, 4}), directCone(XConeKind::SOC, {7, 8, 9})};
  c.setup(1, nullptr);
  // Cone 2 lists its head last in x.
  Vec x = {cases[0].x[0], cases[0].x[1], cases[0].x[2], -3.0,          cases[1].x[2],
           cases[1].x[1], cases[1].x[0], cases[2].x[0], cases[2].x[1], cases[2].x[2]};
  BatchedVector dX(10, 1);
  writeVector(dX, x);
  shift_x_into_soc_interior(dX.data(), c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                            c.d_xcone_indices, 1, 10, c.num_dir_cones, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  Vec want = x;
  // want[6] is cone 2's head and want[7] is cone 3's head.
  want[0] = cases[0].head;
  want[6] = cases[1].head;
  want[7] = cases[2].head;
  expectVecNear(readVector(dX), want, 1e-15, "x");
}

ZERBAL_SCHEDULED_SUITE(XconeSocShiftTest);

// More cones than grid y holds, and more problems: every block is reached.
TEST(XconeSocGrid, ConeWiseKernelsCoverEveryConeAndEveryProblem) {
  struct Case {
    std::int64_t cones;
    std::int64_t batch;
  };
  // One case has many cones in one problem, the other one cone in many problems.
  for (const Case& k : {Case{70000, 1}, Case{1, 65536}}) {
    SCOPED_TRACE(::testing::Message() << k.cones << " cones, batch " << k.batch);
    Cones c;
    for (std::int64_t i = 0; i < k.cones; ++i) {
      // Each cone is (x[2i], x[2i+1]), so even positions are heads and odd positions are tails.
      c.dir_cones.push_back(directCone(XConeKind::SOC, {2 * i, 2 * i + 1}));
    }
    c.setup(k.batch, nullptr);
    const std::int64_t n = 2 * k.cones;
    BatchedVector x(n, k.batch);
    // With a zero tail and a zero head, every head is expected to become 1 and every tail to stay
    // 0.
    x.setConstant(0.0, nullptr);
    shift_x_into_soc_interior(x.data(), c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                              c.d_xcone_indices, k.batch, n, c.num_dir_cones, nullptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const Vec got = readVector(x);
    std::int64_t wrong = 0;
    // Counts every entry off that pattern, so a missed block shows up as a nonzero count.
    for (std::size_t t = 0; t < got.size(); ++t) wrong += got[t] != (t % 2 == 0 ? 1.0 : 0.0);
    EXPECT_EQ(wrong, 0);
  }
}

TEST(XconeSocLaunchers, WithoutDirectConesNothingIsLaunched) {
  Cones c;
  // Only nonnegative cones are declared, so setup leaves num_dir_cones at zero.
  c.num_nonneg_cones = 2;
  c.setup(2, nullptr);
  BatchedVector x(3, 2);
  const host::Counters before = host::counters();
  shift_x_into_soc_interior(x.data(), c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                            c.d_xcone_indices, 2, 3, c.num_dir_cones, nullptr);
  // The same buffer serves as every array argument, since no kernel should read any of them.
  xcone_step_length_soc_reduce(x.data(), x.data(), x.data(), x.data(), x.data(), x.data(), kCap,
                               c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                               c.d_xcone_indices, 2, 3, c.num_dir_cones, 0, nullptr);
  // An unchanged launch counter shows that both launchers returned without launching anything.
  EXPECT_EQ(host::counters().launches, before.launches);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace zerbal
