/*
 * Checks the generalized power cone kernels on two problems that share a small cone (dim1 = 2,
 * dim2 = 1), a nonnegative cone and a large cone (dim1 = 3, dim2 = 2) with out-of-order indices.
 * The small cone keeps a packed 3×3 block in xcone_hess. The large cone keeps only a diagonal D
 * there, plus the vectors p, q, r and a d2 entry in separate genpow arrays, and the tests rebuild
 * a dense Hessian from these pieces. The scaling update feeds the gradient, the recoveries and the
 * right-hand side. The references are a host Barrier with finite-difference derivatives, dense
 * products, and bisection on membership tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "cones/direct_x/xcone_genpow.h"
#include "core/batched_vector.h"
#include "core/cones.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::readVector;
using testing::writeVector;
using Doubles = std::vector<double>;
using Matrix = std::vector<Doubles>;

// Marker prefilled into buffers so an EXPECT_EQ against it shows an entry was never written.
constexpr double kSentinel = 123.0;
constexpr std::int64_t kN = 9;
constexpr std::int64_t kBatch = 2;

// The primal barrier as a plain function and its derivatives by differences.
struct Barrier {
  // One weight per u entry; entries beyond alphas.size() form the w part.
  Doubles alphas;
  // f(x) = -ln(prod u_j^(2 a_j) - ||w||^2) - sum (1 - a_j) ln u_j. The product is formed as exp of
  // a sum of logs, so any u_j <= 0 yields NaN.
  double operator()(const Doubles& x) const {
    double logPhi = 0, tail = 0, logs = 0;
    const std::size_t d1 = alphas.size();
    for (std::size_t j = 0; j < d1; ++j) {
      logPhi += 2 * alphas[j] * std::log(x[j]);
      logs += (1 - alphas[j]) * std::log(x[j]);
    }
    for (std::size_t k = d1; k < x.size(); ++k) tail += x[k] * x[k];
    return -std::log(std::exp(logPhi) - tail) - logs;
  }
  // Central differences with h = 1e-6, one per coordinate.
  Doubles gradient(const Doubles& x) const {
    Doubles g(x.size());
    const double h = 1e-6;
    for (std::size_t i = 0; i < x.size(); ++i) {
      Doubles p = x, m = x;
      p[i] += h, m[i] -= h;
      g[i] = ((*this)(p) - (*this)(m)) / (2 * h);
    }
    return g;
  }
  // Four-point mixed differences with h = 1e-4. On the diagonal the two shifts add up, giving a
  // plain second difference with step 2h.
  Matrix hessian(const Doubles& x) const {
    const std::size_t d = x.size();
    Matrix H(d, Doubles(d));
    const double h = 1e-4;
    for (std::size_t i = 0; i < d; ++i) {
      for (std::size_t j = 0; j < d; ++j) {
        auto at = [&](double si, double sj) {
          Doubles y = x;
          y[i] += si * h, y[j] += sj * h;
          return (*this)(y);
        };
        H[i][j] = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4 * h * h);
      }
    }
    return H;
  }
  // (1/2) D3 f(x)[v, v] as a central difference of the Hessian along v.
  Doubles halfThird(const Doubles& x, const Doubles& v) const {
    // Finite-difference Hessians at x ± t v with t = 1e-2, contracted with v and halved. At d = 5
    // each call evaluates f 200 times.
    const double t = 1e-2;
    Doubles p = x, m = x;
    for (std::size_t i = 0; i < x.size(); ++i) p[i] += t * v[i], m[i] -= t * v[i];
    const Matrix Hp = hessian(p), Hm = hessian(m);
    Doubles out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
      for (std::size_t j = 0; j < x.size(); ++j)
        out[i] += 0.5 * (Hp[i][j] - Hm[i][j]) / (2 * t) * v[j];
    return out;
  }
};

// The scaling update of every generalized power cone of c, x with n entries.
void scaleGenpowCones(const Cones& c, const BatchedVector& x, const BatchedVector& z,
                      const BatchedVector& mu, std::int64_t n) {
  // One kernel call covers every generalized power cone, small and large. It writes xcone_hess,
  // the gradient in xcone_work_b and the p, q, r, d1, d2 arrays that the later tests rebuild.
  update_xcones_genpow_scaling(
      x.data(), z.data(), mu.data(), c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
      c.d_xcone_hess_offsets, c.d_xcone_indices, c.d_xcone_genpow_index, c.d_xcone_genpow_dim1s,
      c.d_xcone_genpow_dim2s, c.d_xcone_genpow_alpha_offsets, c.d_xcone_genpow_offsets,
      c.d_xcone_genpow_large_index, c.d_xcone_genpow_large_offsets,
      c.d_xcone_genpow_large_dim1_offsets, c.d_xcone_genpow_large_dim2_offsets,
      c.d_xcone_genpow_alphas, c.xcone_hess.data(), c.xcone_work_b.data(), c.xcone_genpow_p.data(),
      c.xcone_genpow_q.data(), c.xcone_genpow_r.data(), c.xcone_genpow_d1.data(),
      c.xcone_genpow_d2.data(), kBatch, n, c.num_dir_cones, c.num_xcone_genpow, c.xcone_total,
      c.xcone_hess_total, c.xcone_genpow_total, c.xcone_genpow_dim1_total,
      c.xcone_genpow_dim2_total, c.num_xcone_large_genpow, c.xcone_large_genpow_total, nullptr);
}

// A small cone (d = 3) ahead of a nonnegative cone and a large one (d = 5),
// indices out of order.
const std::int64_t kSmallIdx[3] = {2, 0, 1};
const std::int64_t kLargeIdx[5] = {8, 4, 5, 6, 7};
// z_x: small at 0..2, nonnegative at 3, large at 4..8. xcone_hess: the small packed block at 0..5,
// the nonnegative entry at 6 and the large diagonal at 7..11.
constexpr std::int64_t kZSmall = 0, kZLarge = 4, kHSmall = 0, kHLarge = 7;
// These alphas match SetUp's gen_power_alphas, so the host barriers describe the same cones as the
// kernels.
const Barrier kSmallBarrier{{0.4, 0.6}};
const Barrier kLargeBarrier{{0.2, 0.5, 0.3}};

class XconeGenpowTest : public testing::ScheduledTest {
 protected:
  void SetUp() override {
    ScheduledTest::SetUp();
    SupportedXConeT small = directCone(XConeKind::GenPower, {2, 0, 1});
    small.gen_power_alphas = {0.4, 0.6};
    small.gen_power_dim2 = 1;
    SupportedXConeT large = directCone(XConeKind::GenPower, {8, 4, 5, 6, 7});
    large.gen_power_alphas = {0.2, 0.5, 0.3};
    large.gen_power_dim2 = 2;
    cones.dir_cones = {small, directCone(XConeKind::Nonneg, {3}), large};
    cones.setup(kBatch, nullptr);
    // 12 = 6 packed entries for the small cone + 1 nonnegative entry + 5 diagonal entries for the
    // large cone. Exactly one cone is stored in the large form.
    ASSERT_EQ(cones.xcone_hess_total, 12);
    ASSERT_EQ(cones.num_xcone_large_genpow, 1);
  }

  // Gathers d entries through idx from base; callers pass b * kN for x vectors.
  static Doubles take(const Doubles& v, std::int64_t base, const std::int64_t* idx, int d) {
    Doubles out(d);
    for (int i = 0; i < d; ++i) out[i] = v[base + idx[i]];
    return out;
  }

  // Problem 0 at a chosen interior point of the large cone; problem 1 elsewhere.
  static Doubles interiorX() {
    // Entries not placed keep 0.5. Problem 0's small point gives 1.2^0.8 · 0.8^1.2 ≈ 0.885 >
    // 0.3^2, so it lies inside.
    Doubles x(kN * kBatch, 0.5);
    const Doubles small[2] = {{1.2, 0.8, 0.3}, {0.7, 1.5, -0.4}};
    const Doubles large[2] = {{1.1, 0.9, 1.3, 0.2, -0.1}, {2.0, 0.6, 1.0, -0.3, 0.5}};
    for (int b = 0; b < 2; ++b) {
      for (int i = 0; i < 3; ++i) x[b * kN + kSmallIdx[i]] = small[b][i];
      for (int i = 0; i < 5; ++i) x[b * kN + kLargeIdx[i]] = large[b][i];
    }
    return x;
  }
  Doubles interiorZ() const {
    Doubles z(cones.xcone_total * kBatch);
    // The same z_x for both problems, in cone order with 9 = xcone_total entries per problem.
    const Doubles one = {0.9, 1.4, 0.2, 1.0, 0.5, 0.8, 0.6, 0.1, -0.2};
    for (int b = 0; b < 2; ++b) std::copy(one.begin(), one.end(), z.begin() + b * 9);
    return z;
  }

  void updateScaling(const BatchedVector& x, const BatchedVector& z, const BatchedVector& mu) {
    scaleGenpowCones(cones, x, z, mu, kN);
  }

  // The large cone's H = diag(D) + p p' - q q' - r r' of problem b.
  Matrix largeHessian(std::int64_t b) const {
    // Per problem, p has 8 entries (3 small + 5 large), q has 5 (dim1 2 + 3) and r has 3 (dim2 1 +
    // 2); the large cone's parts start at 3, 2 and 1. q acts only on the u block (i, j < 3) and r
    // only on the w block.
    const Doubles h = readVector(cones.xcone_hess), p = readVector(cones.xcone_genpow_p);
    const Doubles q = readVector(cones.xcone_genpow_q), r = readVector(cones.xcone_genpow_r);
    Matrix H(5, Doubles(5));
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) {
        H[i][j] = (i == j ? h[b * 12 + kHLarge + i] : 0.0) + p[b * 8 + 3 + i] * p[b * 8 + 3 + j];
        if (i < 3 && j < 3) H[i][j] -= q[b * 5 + 2 + i] * q[b * 5 + 2 + j];
        if (i >= 3 && j >= 3) H[i][j] -= r[b * 3 + 1 + i - 3] * r[b * 3 + 1 + j - 3];
      }
    }
    return H;
  }

  Matrix smallHessian(std::int64_t b) const {
    const Doubles h = readVector(cones.xcone_hess);
    // Same packed upper-triangle layout as the exp/pow tests: (i, j) with i <= j at j(j+1)/2 + i.
    const int pos[3][3] = {{0, 1, 3}, {1, 2, 4}, {3, 4, 5}};
    Matrix H(3, Doubles(3));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) H[i][j] = h[b * 12 + kHSmall + pos[i][j]];
    return H;
  }

  Cones cones;
};

// Dense matrix–vector product; out has H.size() entries and v may be shorter than a row only if
// the caller keeps them matching.
Doubles multiply(const Matrix& H, const Doubles& v) {
  Doubles out(H.size());
  for (std::size_t i = 0; i < H.size(); ++i)
    for (std::size_t j = 0; j < v.size(); ++j) out[i] += H[i][j] * v[j];
  return out;
}

// Large cone: diag(D) + p p' - q q' - r r' = mu Hess f(x), gradient = grad f(x).
// Small cone with z_u <= 0 (problem 1): the plain mu Hess f(x); with an interior
// z (problem 0): the primal-dual block, which maps x onto z_x.
TEST_P(XconeGenpowTest, ScalingRepresentsMuTimesTheBarrierHessian) {
  // Problem 1 gets z_u0 = -0.5, outside the dual cone, so its small cone must fall back to mu
  // times the plain barrier Hessian. Problem 0 keeps an interior z.
  const Doubles xs = interiorX();
  Doubles zs = interiorZ();
  zs[9 + kZSmall] = -0.5;
  BatchedVector x(kN, kBatch), z(cones.xcone_total, kBatch), mu(1, kBatch);
  writeVector(x, xs);
  writeVector(z, zs);
  writeVector(mu, {1.5, 0.25});
  updateScaling(x, z, mu);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const double mus[2] = {1.5, 0.25};
  const Doubles g = readVector(cones.xcone_work_b), d2 = readVector(cones.xcone_genpow_d2);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    const Doubles xl = take(xs, b * kN, kLargeIdx, 5), xsm = take(xs, b * kN, kSmallIdx, 3);
    const Matrix ref = kLargeBarrier.hessian(xl), H = largeHessian(b);
    const Doubles gRef = kLargeBarrier.gradient(xl), gSmall = kSmallBarrier.gradient(xsm);
    for (int i = 0; i < 5; ++i) {
      EXPECT_NEAR(g[b * 9 + kZLarge + i], gRef[i], 1e-6 * (1 + std::fabs(gRef[i])));
      for (int j = 0; j < 5; ++j)
        EXPECT_NEAR(H[i][j], mus[b] * ref[i][j], 1e-5 * mus[b] * (1 + std::fabs(ref[i][j])));
    }
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(g[b * 9 + kZSmall + i], gSmall[i], 1e-6 * (1 + std::fabs(gSmall[i])));
    // psi uses the exponents 2 a_j = 0.4, 1.0 and 0.6. For problem 0, psi ≈ 1.0944 - 0.05 ≈ 1.044,
    // so d2 ≈ 2 × 1.5 / 1.044 ≈ 2.87.
    const double psi = std::pow(xl[0], 0.4) * std::pow(xl[1], 1.0) * std::pow(xl[2], 0.6) -
                       xl[3] * xl[3] - xl[4] * xl[4];
    EXPECT_NEAR(d2[b * 2 + 1], 2 * mus[b] / psi, 1e-12);
  }
  // Only problem 1's small block can be compared with the plain Hessian; problem 0's block is the
  // primal-dual one checked next.
  const Matrix plain = smallHessian(1), ref = kSmallBarrier.hessian(take(xs, kN, kSmallIdx, 3));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(plain[i][j], 0.25 * ref[i][j], 1e-5 * (1 + std::fabs(ref[i][j])));
  // The primal-dual block must map x to z_x; the tolerance 2e-7 is absolute.
  const Doubles hx = multiply(smallHessian(0), take(xs, 0, kSmallIdx, 3));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(hx[i], zs[kZSmall + i], 1e-7 * 2);
  // The nonnegative cone's Hessian slot is only zeroed at setup, so the update must not write it.
  EXPECT_EQ(readVector(cones.xcone_hess)[6], 0.0);  // the nonnegative cone's entry (zero at set-up)
}

// Some u_j <= 0: identity (small), D = 1, p = q = r = 0, d2 = 1 (large), zero gradient.
TEST_P(XconeGenpowTest, AnXOutsideTheConeGivesTheIdentityScaling) {
  Doubles xs = interiorX();
  // u_2 = 0 puts problem 0's small cone on the boundary, which counts as outside.
  xs[kSmallIdx[1]] = 0.0;
  // A negative u entry puts problem 1's large cone outside.
  xs[kN + kLargeIdx[2]] = -1.0;
  BatchedVector x(kN, kBatch), z(cones.xcone_total, kBatch), mu(1, kBatch);
  writeVector(x, xs);
  writeVector(z, interiorZ());
  writeVector(mu, {1.0, 1.0});
  cones.xcone_work_b.setConstant(kSentinel, nullptr);
  cones.xcone_genpow_p.setConstant(kSentinel, nullptr);
  updateScaling(x, z, mu);
  const Doubles h = readVector(cones.xcone_hess), g = readVector(cones.xcone_work_b);
  const Doubles p = readVector(cones.xcone_genpow_p), d2 = readVector(cones.xcone_genpow_d2);
  const Doubles identity = {1, 0, 1, 0, 0, 1};
  // Problem 0's small block must be the packed identity with a zero gradient, even though the
  // gradient buffer was prefilled with the sentinel.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(h[kHSmall + k], identity[k]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g[kZSmall + i], 0.0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(h[12 + kHLarge + i], 1.0);
    EXPECT_EQ(g[9 + kZLarge + i], 0.0);
    EXPECT_EQ(p[8 + 3 + i], 0.0);
  }
  // d2 of problem 1's large cone sits at 1 × 2 + 1 = 3.
  EXPECT_EQ(d2[3], 1.0);
  // Problem 1's small cone is interior, so its gradient is written; the fallback stays local to
  // one cone.
  EXPECT_NE(g[9 + kZSmall], 0.0);  // problem 1's small cone is interior
}

// The accepted primal-dual block of a small cone maps x onto z_x and the
// shifted dx = x + mu_c grad f*(z_x) onto dz = z_x + mu_c grad f(x), mu_c =
// <x, z_x>/(dim1 + 1), for every small shape up to the 4 x 4 block; both
// gradients and the shift are formed here from their formulas.
TEST_P(XconeGenpowTest, SmallConeCorrectionMapsBothPointPairs) {
  struct Shape {
    Doubles alphas;
    std::int64_t dim2;
    Doubles x, z;
  };
  // Shapes with d = 2, 3, 4 and 4, each at or below the 4×4 block limit, so all are stored as
  // packed small blocks.
  const Shape shapes[] = {{{1.0}, 1, {1.5, 0.4}, {0.8, -0.3}},
                          {{0.4, 0.6}, 1, {1.2, 0.8, 0.3}, {0.9, 1.4, 0.2}},
                          {{0.4, 0.6}, 2, {1.2, 0.8, 0.3, -0.2}, {0.9, 1.4, 0.2, 0.1}},
                          {{0.2, 0.3, 0.5}, 1, {1.0, 2.0, 0.7, 0.4}, {1.1, 0.5, 0.9, -0.3}}};
  // Different scales per problem move both points off the given values, so the checks do not rely
  // on one fixed pair.
  const double xScale[kBatch] = {1.0, 1.3}, zScale[kBatch] = {1.0, 0.7}, mus[kBatch] = {0.7, 2.5};
  Cones local;
  std::int64_t n = 0;
  for (const Shape& s : shapes) {
    const std::int64_t d = static_cast<std::int64_t>(s.x.size());
    std::vector<std::int64_t> idx(d);
    // Entry i of the cone sits at x index n + d - 1 - i, so each cone is stored back to front
    // inside its own range.
    for (std::int64_t i = 0; i < d; ++i) idx[i] = n + d - 1 - i;  // reversed
    SupportedXConeT cone = directCone(XConeKind::GenPower, idx);
    cone.gen_power_alphas = s.alphas;
    cone.gen_power_dim2 = s.dim2;
    local.dir_cones.push_back(cone);
    n += d;
  }
  local.setup(kBatch, nullptr);
  // Confirms that no shape was given the large representation.
  ASSERT_EQ(local.num_xcone_large_genpow, 0);
  Doubles xs(n * kBatch), zs(local.xcone_total * kBatch);
  for (std::int64_t b = 0, at = 0; b < kBatch; ++b, at = 0) {
    for (const Shape& s : shapes) {
      const std::int64_t d = static_cast<std::int64_t>(s.x.size());
      for (std::int64_t i = 0; i < d; ++i) {
        // x is written through the reversed indices and z_x in cone order, so the host xc and zc
        // below are both in cone order.
        xs[b * n + at + d - 1 - i] = xScale[b] * s.x[i];
        zs[b * local.xcone_total + at + i] = zScale[b] * s.z[i];
      }
      at += d;
    }
  }
  BatchedVector x(n, kBatch), z(local.xcone_total, kBatch), mu(1, kBatch);
  writeVector(x, xs);
  writeVector(z, zs);
  writeVector(mu, {mus[0], mus[1]});
  scaleGenpowCones(local, x, z, mu, n);
  const Cones& c = local;
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Doubles h = readVector(c.xcone_hess);
  // grad of -ln(prod v_j^(2 a_j) / s_j - ||v_w||^2) - sum (1 - a_j) ln v_j,
  // with s_j = 1 (primal) or a_j^(2 a_j) (dual).
  auto gradient = [](const Doubles& v, const Doubles& alphas, bool dual) {
    // Shared formula for both gradients: with dual = true each u_j is divided by a_j, which turns
    // the primal barrier into the dual one at z.
    const std::size_t d1 = alphas.size();
    double logPhi = 0, tail = 0;
    for (std::size_t j = 0; j < d1; ++j)
      logPhi += 2 * alphas[j] * std::log(dual ? v[j] / alphas[j] : v[j]);
    for (std::size_t k = d1; k < v.size(); ++k) tail += v[k] * v[k];
    const double phi = std::exp(logPhi), psi = phi - tail;
    Doubles g(v.size());
    for (std::size_t j = 0; j < d1; ++j)
      g[j] = -phi * 2 * alphas[j] / (v[j] * psi) - (1 - alphas[j]) / v[j];
    for (std::size_t k = d1; k < v.size(); ++k) g[k] = 2 * v[k] / psi;
    return g;
  };
  // Returns ||H v - want|| / max(||want||, 1), so small targets are measured absolutely and large
  // ones relatively.
  auto relativeMiss = [](const Matrix& H, const Doubles& v, const Doubles& want) {
    const Doubles hv = multiply(H, v);
    double miss = 0, norm = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      miss += (hv[i] - want[i]) * (hv[i] - want[i]);
      norm += want[i] * want[i];
    }
    return std::sqrt(miss) / std::max(std::sqrt(norm), 1.0);
  };
  for (std::int64_t b = 0; b < kBatch; ++b) {
    std::int64_t hAt = 0;
    for (const Shape& s : shapes) {
      const std::int64_t d = static_cast<std::int64_t>(s.x.size());
      SCOPED_TRACE(::testing::Message() << "problem " << b << ", d = " << d);
      Doubles xc(d), zc(d);
      for (std::int64_t i = 0; i < d; ++i) {
        xc[i] = xScale[b] * s.x[i];
        zc[i] = zScale[b] * s.z[i];
      }
      Matrix H(d, Doubles(d));
      // Packed blocks lie back to back; hAt advances by d(d+1)/2, giving offsets 0, 3, 9 and 19.
      for (std::int64_t i = 0; i < d; ++i)
        for (std::int64_t j = 0; j < d; ++j)
          H[i][j] = h[b * c.xcone_hess_total + hAt +
                      (i <= j ? j * (j + 1) / 2 + i : i * (i + 1) / 2 + j)];
      double xz = 0;
      for (std::int64_t i = 0; i < d; ++i) xz += xc[i] * zc[i];
      // For the d = 3 shape in problem 0, <x, z> = 1.08 + 1.12 + 0.06 = 2.26, so mu_c = 2.26 / 3 ≈
      // 0.753.
      const double muc = xz / static_cast<double>(s.alphas.size() + 1);
      const Doubles g = gradient(xc, s.alphas, false), gd = gradient(zc, s.alphas, true);
      Doubles dx(d), dz(d);
      for (std::int64_t i = 0; i < d; ++i) {
        dx[i] = xc[i] + muc * gd[i];
        dz[i] = zc[i] + muc * g[i];
      }
      // The block must map both pairs, the points themselves and the shifted pair, to within 1e-7.
      EXPECT_LE(relativeMiss(H, xc, zc), 1e-7);
      EXPECT_LE(relativeMiss(H, dx, dz), 1e-7);
      hAt += d * (d + 1) / 2;
    }
  }
}

// dz_x = -H dx - r against a dense H from the stored arrays, with the large
// cone's active primal-dual terms (problem 0) and inactive ones (problem 1).
TEST_P(XconeGenpowTest, RecoveriesApplyTheStoredScalingAndActiveTerms) {
  // Rebuilding H from the stored arrays after the update lets the check follow whatever the
  // scaling kernel wrote.
  BatchedVector x(kN, kBatch), z(cones.xcone_total, kBatch), mu(1, kBatch);
  writeVector(x, interiorX());
  writeVector(z, interiorZ());
  writeVector(mu, {0.8, 1.7});
  updateScaling(x, z, mu);
  Cones& c = cones;
  // Hand-made primal-dual data: axes with sin values and 12 coefficient and scale slots per
  // problem, all zero coefficients and unit scales by default.
  Doubles axes(c.xcone_genpow_pd_axes.n * kBatch), coeffs(12 * kBatch, 0.0),
      scales(12 * kBatch, 1.0);
  for (std::size_t i = 0; i < axes.size(); ++i) axes[i] = std::sin(0.7 * i);
  for (int b = 0; b < 2; ++b) {
    // Slots 6 + 1 and 6 + 4 get nonzero coefficients in both problems; slot 6 + 1 also gets scale
    // -1, so its weight is 0.4 × -1 = -0.4.
    coeffs[b * 12 + 6 + 1] = 0.4, coeffs[b * 12 + 6 + 4] = 1.3;
    scales[b * 12 + 6 + 1] = -1.0;
  }
  writeVector(c.xcone_genpow_pd_axes, axes);
  writeVector(c.xcone_genpow_pd_coeffs, coeffs);
  writeVector(c.xcone_genpow_pd_scales, scales);
  // Problem 1 has the same coefficients, but its reference below leaves the extra terms out, so
  // with these values the kernel must apply them for problem 0 only.
  writeVector(c.xcone_genpow_pd_values, {0.0, 1.0, 0.0, 0.4});
  Doubles dxs(kN * kBatch), rs(c.xcone_total * kBatch);
  for (std::size_t i = 0; i < dxs.size(); ++i) dxs[i] = std::cos(1.0 + i);
  for (std::size_t i = 0; i < rs.size(); ++i) rs[i] = std::sin(2.0 + i);
  BatchedVector dx(kN, kBatch), r(c.xcone_total, kBatch), dz(c.xcone_total, kBatch);
  writeVector(dx, dxs);
  writeVector(r, rs);
  // Both recovery variants get the same inputs and must give the same dz_x.
  for (auto recovery : {recover_dz_x_affine_genpow, recover_dz_x_combined_genpow}) {
    dz.setConstant(kSentinel, nullptr);
    recovery(dz.data(), dx.data(), r.data(), c.xcone_hess.data(), c.xcone_genpow_p.data(),
             c.xcone_genpow_q.data(), c.xcone_genpow_r.data(), c.xcone_genpow_pd_axes.data(),
             c.xcone_genpow_pd_coeffs.data(), c.xcone_genpow_pd_scales.data(),
             c.xcone_genpow_pd_values.data(), c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
             c.d_xcone_hess_offsets, c.d_xcone_indices, c.d_xcone_genpow_index,
             c.d_xcone_genpow_dim1s, c.d_xcone_genpow_dim2s, c.d_xcone_genpow_alpha_offsets,
             c.d_xcone_genpow_offsets, c.d_xcone_genpow_large_index, c.d_xcone_genpow_large_offsets,
             c.xcone_genpow_pd_work.data(), kBatch, kN, c.num_dir_cones, c.num_xcone_genpow,
             c.xcone_total, c.xcone_hess_total, c.xcone_genpow_total, c.xcone_genpow_dim1_total,
             c.xcone_genpow_dim2_total, c.num_xcone_large_genpow, nullptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const Doubles got = readVector(dz);
    for (std::int64_t b = 0; b < kBatch; ++b) {
      Matrix H = largeHessian(b);
      // Adds w a a' for slots 1 and 4, with a read as five entries from offset 18 + 5k of problem
      // 0's axes.
      if (b == 0) {
        for (int k : {1, 4}) {
          const double w = coeffs[6 + k] * scales[6 + k];
          const double* a = axes.data() + 6 * 3 + k * 5;
          for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j) H[i][j] += w * a[i] * a[j];
        }
      }
      const Doubles yl = multiply(H, take(dxs, b * kN, kLargeIdx, 5));
      const Doubles ys = multiply(smallHessian(b), take(dxs, b * kN, kSmallIdx, 3));
      for (int i = 0; i < 5; ++i) {
        const std::int64_t j = b * 9 + kZLarge + i;
        EXPECT_NEAR(got[j], -yl[i] - rs[j], 1e-12);
      }
      for (int i = 0; i < 3; ++i) {
        const std::int64_t j = b * 9 + kZSmall + i;
        EXPECT_NEAR(got[j], -ys[i] - rs[j], 1e-12);
      }
      // The nonnegative cone's entry at z_x index 3 must keep the sentinel.
      EXPECT_EQ(got[b * 9 + 3], kSentinel);
    }
  }
}

// Eliminating the three expansion rows (column v, diagonal delta adds
// -v v'/delta) gives back p p' - q q' - r r', long columns normalised.
TEST_P(XconeGenpowTest, ExpansionRefreshWritesColumnsWhoseEliminationIsTheLowRankPart) {
  // Writes p, q, r directly instead of running the scaling, so the refresh is checked in
  // isolation.
  Cones& c = cones;
  Doubles p(8 * kBatch), q(5 * kBatch), r(3 * kBatch);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::sin(1.0 + i);
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = std::cos(1.0 + i);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::sin(3.0 + 2 * i);
  // Problem 1's p column is scaled by 1e7 so the kernel's handling of a long column is exercised.
  for (int i = 0; i < 5; ++i) p[8 + 3 + i] *= 1e7;  // problem 1: a long p column
  writeVector(c.xcone_genpow_p, p);
  writeVector(c.xcone_genpow_q, q);
  writeVector(c.xcone_genpow_r, r);
  // KKT values: q column at 0..2, r at 3..4, p at 5..9, diagonals at 10..12;
  // slot -1 (diag entries 3..8) is skipped.
  const std::int64_t nnzK = 14;
  const std::vector<std::int64_t> qSlot = {0, 1, 2}, rSlot = {3, 4}, pSlot = {5, 6, 7, 8, 9},
                                  diag = {10, 11, 12, -1, -1, -1, -1, -1, -1};
  // Copies a host index list into a newly allocated device buffer; all four buffers are freed at
  // the end of the test.
  auto device = [](const std::vector<std::int64_t>& v) {
    std::int64_t* d = nullptr;
    cudaMalloc(&d, v.size() * sizeof(std::int64_t));
    cudaMemcpy(d, v.data(), v.size() * sizeof(std::int64_t), cudaMemcpyHostToDevice);
    return d;
  };
  std::int64_t *dq = device(qSlot), *dr = device(rSlot), *dp = device(pSlot), *dd = device(diag);
  BatchedVector kkt(nnzK, kBatch);
  kkt.setConstant(kSentinel, nullptr);
  // Fills KKT value slots from p, q, r through the slot lists; slot 13 is in no list and must keep
  // the sentinel.
  refresh_xcone_genpow_expansion(
      kkt.data(), c.xcone_genpow_p.data(), c.xcone_genpow_q.data(), c.xcone_genpow_r.data(),
      c.d_xcone_genpow_large_offsets, c.d_xcone_genpow_large_alpha_offsets,
      c.d_xcone_genpow_large_dim1_offsets, c.d_xcone_genpow_large_dim2_offsets,
      c.d_xcone_genpow_large_cones, c.d_xcone_genpow_dim1s, c.d_xcone_genpow_dim2s,
      c.d_xcone_genpow_offsets, dq, dr, dp, dd, kBatch, nnzK, c.num_xcone_large_genpow,
      c.xcone_genpow_total, c.xcone_genpow_dim1_total, c.xcone_genpow_dim2_total, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Doubles k = readVector(kkt);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    const double* kb = k.data() + b * nnzK;
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) {
        // Eliminating an expansion row with column v and diagonal delta adds -v v'/delta. The p
        // row uses diagonal slot 12, the q row slot 10 (u block only) and the r row slot 11 (w
        // block only).
        double want = p[b * 8 + 3 + i] * p[b * 8 + 3 + j], got = -kb[5 + i] * kb[5 + j] / kb[12];
        if (i < 3 && j < 3) {
          want -= q[b * 5 + 2 + i] * q[b * 5 + 2 + j];
          got -= kb[i] * kb[j] / kb[10];
        }
        if (i >= 3 && j >= 3) {
          want -= r[b * 3 + 1 + i - 3] * r[b * 3 + 1 + j - 3];
          got -= kb[i] * kb[j] / kb[11];
        }
        EXPECT_NEAR(got, want, 1e-12 * (1 + std::fabs(want)));
      }
    }
    // The q row's diagonal is 1, so its column must be q itself up to sign.
    EXPECT_EQ(kb[10], 1.0);
    EXPECT_EQ(kb[13], kSentinel);
  }
  // Problem 0's p column is kept as is with diagonal -1. Problem 1's long column is normalised, so
  // its diagonal shrinks to about -1/s and drops below 1e-12.
  EXPECT_EQ(k[12], -1.0);                     // short p column: unscaled, diagonal -1
  EXPECT_LT(std::fabs(k[nnzK + 12]), 1e-12);  // long p column: diagonal -1/s
  for (std::int64_t* d : {dq, dr, dp, dd}) cudaFree(d);
}

// rhs z_x = z_x + sigma_mu g - eta, eta = mu^4 (1/2) D3 f(x)[dx, dx] clamped
// to 1.5 max |dz_x| (problem 1, mu = 4).
TEST_P(XconeGenpowTest, CombinedRightHandSideCarriesTheClampedThirdOrderTerm) {
  // mu = 4 in problem 1 multiplies the third-order term by 256, which forces the clamp.
  const Doubles xs = interiorX(), zs = interiorZ();
  BatchedVector x(kN, kBatch), z(cones.xcone_total, kBatch), mu(1, kBatch), sm(1, kBatch);
  writeVector(x, xs);
  writeVector(z, zs);
  writeVector(mu, {0.5, 4.0});
  writeVector(sm, {0.3, 0.1});
  updateScaling(x, z, mu);
  Doubles dxs(kN * kBatch), dzs(cones.xcone_total * kBatch);
  // The clamp bound comes from dz_x (amplitude 0.2), so no cone's eta can exceed 1.5 × 0.2 = 0.3
  // in size after clamping.
  for (std::size_t i = 0; i < dxs.size(); ++i) dxs[i] = 0.05 * std::sin(1.0 + 3.0 * i);
  for (std::size_t i = 0; i < dzs.size(); ++i) dzs[i] = 0.2 * std::cos(1.0 + i);
  BatchedVector dx(kN, kBatch), dz(cones.xcone_total, kBatch), rhs(cones.xcone_total, kBatch);
  writeVector(dx, dxs);
  writeVector(dz, dzs);
  rhs.setConstant(kSentinel, nullptr);
  const Cones& c = cones;
  // Three steps in order: rhs = z_x, then + sigma_mu g with g from the scaling, then - eta. The
  // nonnegative entry at index 3 keeps the sentinel.
  fill_step_rhs_zx_genpow_affine(rhs.data(), z.data(), c.d_xcone_kinds, c.d_xcone_sizes,
                                 c.d_xcone_offsets, kBatch, c.num_dir_cones, c.xcone_total,
                                 nullptr);
  add_combined_ds_shift_genpow(rhs.data(), sm.data(), c.xcone_work_b.data(), c.d_xcone_kinds,
                               c.d_xcone_sizes, c.d_xcone_offsets, kBatch, c.num_dir_cones,
                               c.xcone_total, nullptr);
  subtract_eta_primal_genpow(rhs.data(), x.data(), dx.data(), dz.data(), mu.data(), c.d_xcone_kinds,
                             c.d_xcone_sizes, c.d_xcone_offsets, c.d_xcone_indices,
                             c.d_xcone_genpow_index, c.d_xcone_genpow_dim1s,
                             c.d_xcone_genpow_alpha_offsets, c.d_xcone_genpow_alphas, kBatch, kN,
                             c.num_dir_cones, c.xcone_total, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Doubles got = readVector(rhs), g = readVector(c.xcone_work_b);
  const double mus[2] = {0.5, 4.0}, sms[2] = {0.3, 0.1};
  bool clamped = false;
  for (std::int64_t b = 0; b < kBatch; ++b) {
    EXPECT_EQ(got[b * 9 + 3], kSentinel);
    for (const auto& [idx, d, zAt, barrier] : {std::tuple{kSmallIdx, 3, kZSmall, &kSmallBarrier},
                                               std::tuple{kLargeIdx, 5, kZLarge, &kLargeBarrier}}) {
      Doubles eta = barrier->halfThird(take(xs, b * kN, idx, d), take(dxs, b * kN, idx, d));
      double M = 0, E = 0;
      for (int i = 0; i < d; ++i) {
        // eta is built from dx, while the bound M comes from the cone's own dz_x entries.
        eta[i] *= std::pow(mus[b], 4);
        M = std::max(M, std::fabs(dzs[b * 9 + zAt + i]));
        E = std::max(E, std::fabs(eta[i]));
      }
      // When E exceeds 1.5 M, every entry is scaled by 1.5 M / E, so the largest becomes exactly
      // 1.5 M. For example, M = 0.2 and E = 0.6 halve eta.
      if (E > 1.5 * M) {
        clamped = true;
        for (double& e : eta) e *= 1.5 * M / E;
      }
      for (int i = 0; i < d; ++i) {
        const std::int64_t j = b * 9 + zAt + i;
        EXPECT_NEAR(got[j], zs[j] + sms[b] * g[j] - eta[i], 1e-6) << b << " " << zAt << " " << i;
      }
    }
  }
  // Makes sure at least one cone took the clamp path.
  EXPECT_TRUE(clamped);
}

// Steps: the first backtracked candidate inside, checked by bisection; the
// start point (sqrt(1 + alpha_j) on u, 0 on w) for x and z_x.
TEST_P(XconeGenpowTest, StepLengthBacktracksToTheBoundaryAndStartsAreFixed) {
  // The start points are checked first; the step search then begins from those same starts on the
  // device.
  const Cones& c = cones;
  BatchedVector x(kN, kBatch), z(c.xcone_total, kBatch);
  x.setConstant(kSentinel, nullptr);
  z.setConstant(kSentinel, nullptr);
  // Only the genpow init kernels run, so the nonnegative entries of x and z_x keep the sentinel.
  init_xcone_x_genpow(x.data(), c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                      c.d_xcone_indices, c.d_xcone_genpow_index, c.d_xcone_genpow_dim1s,
                      c.d_xcone_genpow_alpha_offsets, c.d_xcone_genpow_alphas, kBatch, kN,
                      c.num_dir_cones, nullptr);
  init_xcone_z_x_genpow(z.data(), c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                        c.d_xcone_genpow_index, c.d_xcone_genpow_dim1s,
                        c.d_xcone_genpow_alpha_offsets, c.d_xcone_genpow_alphas, kBatch,
                        c.num_dir_cones, c.xcone_total, nullptr);
  const Doubles xs = readVector(x), zs = readVector(z);
  // Each u entry starts at sqrt(1 + a_j) and each w entry at 0: small (sqrt 1.4, sqrt 1.6, 0),
  // large (sqrt 1.2, sqrt 1.5, sqrt 1.3, 0, 0).
  const Doubles zOne = {std::sqrt(1.4), std::sqrt(1.6), 0.0, kSentinel, std::sqrt(1.2),
                        std::sqrt(1.5), std::sqrt(1.3), 0.0, 0.0};
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(zs[b * 9 + i], zOne[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(xs[b * kN + kSmallIdx[i]], zOne[i]);
    for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(xs[b * kN + kLargeIdx[i]], zOne[4 + i]);
    EXPECT_EQ(xs[b * kN + 3], kSentinel);
  }

  Doubles dxs(kN * kBatch), dzs(c.xcone_total * kBatch);
  for (std::size_t i = 0; i < dxs.size(); ++i) dxs[i] = 3.0 * std::sin(1.0 + 3.0 * i);
  for (std::size_t i = 0; i < dzs.size(); ++i) dzs[i] = 3.0 * std::cos(0.3 + 2.0 * i);
  BatchedVector dx(kN, kBatch), dz(c.xcone_total, kBatch), a(1, kBatch), bnd(1, kBatch);
  writeVector(dx, dxs);
  writeVector(dz, dzs);
  // Dual bounds are 1 and 5e-5, primal bounds 0.7 and 1. Problem 1's dual bound lies below
  // min_step = 1e-4.
  writeVector(a, {1.0, 5e-5});
  writeVector(bnd, {0.7, 1.0});
  const double beta = 0.8;
  xcone_step_length_genpow_reduce(
      a.data(), bnd.data(), x.data(), z.data(), dx.data(), dz.data(), c.d_xcone_kinds,
      c.d_xcone_sizes, c.d_xcone_offsets, c.d_xcone_indices, c.d_xcone_genpow_index,
      c.d_xcone_genpow_dim1s, c.d_xcone_genpow_alpha_offsets, c.d_xcone_genpow_alphas, kBatch, kN,
      c.num_dir_cones, c.xcone_total, 0.9999999850988388, 1e-4, beta, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Doubles gotA = readVector(a), gotB = readVector(bnd);
  // A starting bound at or below min_step gives exactly 0 without searching.
  EXPECT_EQ(gotA[1], 0.0);  // a dual bound below min_step
  // Strict interior test. The dual flag divides u_j by a_j, and any u_j <= 0 returns false before
  // the logarithm is taken.
  auto inside = [](const Doubles& v, const Doubles& alphas, bool dual) {
    double logPhi = 0, tail = 0;
    for (std::size_t j = 0; j < alphas.size(); ++j) {
      if (!(v[j] > 0)) return false;
      logPhi += 2 * alphas[j] * std::log(dual ? v[j] / alphas[j] : v[j]);
    }
    for (std::size_t k = alphas.size(); k < v.size(); ++k) tail += v[k] * v[k];
    return std::exp(logPhi) > tail;
  };
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (bool dual : {false, true}) {
      // Problem 1's dual result is already checked as 0, so no bisection is run for it.
      if (dual && b == 1) continue;
      auto in = [&](double t) {
        for (const auto& [idx, d, zAt, barrier] :
             {std::tuple{kSmallIdx, 3, kZSmall, &kSmallBarrier},
              std::tuple{kLargeIdx, 5, kZLarge, &kLargeBarrier}}) {
          Doubles v(d);
          for (int i = 0; i < d; ++i) {
            v[i] = dual ? zs[b * 9 + zAt + i] + t * dzs[b * 9 + zAt + i]
                        : xs[b * kN + idx[i]] + t * dxs[b * kN + idx[i]];
          }
          if (!inside(v, barrier->alphas, dual)) return false;
        }
        return true;
      };
      // The starting steps mirror the values written into a and bnd, each capped as in the kernel
      // call.
      const double start = std::min(0.9999999850988388, dual ? (b ? 5e-5 : 1.0) : (b ? 1.0 : 0.7));
      const double got = dual ? gotA[b] : gotB[b];
      double lo = 0, hi = start;
      // If the full start is inside, the kernel must accept it unchanged.
      if (in(hi)) {
        EXPECT_EQ(got, start);
        continue;
      }
      // 200 halvings narrow [lo, hi] to a crossing with lo inside and hi outside.
      for (int k = 0; k < 200; ++k) {
        const double mid = 0.5 * (lo + hi);
        (in(mid) ? lo : hi) = mid;
      }
      EXPECT_GT(got, 1e-4);
      EXPECT_LT(got, hi);
      // The accepted t exceeds min_step and lies before the outside point, and the previous
      // candidate t/beta was at or past the boundary.
      EXPECT_GE(got / beta, lo * (1 - 1e-12));
    }
  }
}

ZERBAL_SCHEDULED_SUITE(XconeGenpowTest);

}  // namespace
}  // namespace zerbal
