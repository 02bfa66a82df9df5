/*
 * Checks the direct-x exponential and power cone kernels on a batch of two problems that share
 * four cones: a nonnegative cone, two exponential cones and a power cone with a = 0.3, whose x
 * indices are out of order. Each test writes host vectors into BatchedVectors, runs kernels and
 * reads the results back. The results are compared with independent host references: finite
 * differences of the barriers, a dense solve, and bisection on plain membership tests. Sentinel
 * values in slots that no kernel should write show that each kernel leaves other cones alone. The
 * scaling update runs first wherever later kernels read the Hessian blocks in xcone_hess or the
 * gradient in xcone_work_b.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "cones/direct_x/xcone_exp_pow.h"
#include "core/batched_vector.h"
#include "core/cones.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::readVector;
using testing::writeVector;
using Doubles = std::vector<double>;
using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

// Written into buffers before a kernel runs, so an EXPECT_EQ against it shows that an entry was
// never written.
constexpr double kSentinel = 123.0;
// Upper cap passed to the step-length kernels; the reference starting step is min(kCap, bound).
constexpr double kCap = 0.9999999850988388;

// ---- independent host references: the barriers as plain functions ----

double expBarrier(const Vec3& x) {
  // Barrier of the exponential cone at (x0, x1, x2): -ln(x1 ln(x2/x1) - x0) - ln x1 - ln x2. It is
  // finite only where expInside holds and gives NaN or infinity elsewhere.
  return -std::log(x[1] * std::log(x[2] / x[1]) - x[0]) - std::log(x[1]) - std::log(x[2]);
}

// Returns the power-cone barrier for a fixed a as a closure, so it can sit in the same
// std::function slot as expBarrier. psi = x0^(2a) x1^(2(1-a)) - x2^2 must be positive.
std::function<double(const Vec3&)> powBarrier(double a) {
  return [a](const Vec3& x) {
    const double psi = std::pow(x[0], 2 * a) * std::pow(x[1], 2 * (1 - a)) - x[2] * x[2];
    return -std::log(psi) - (1 - a) * std::log(x[0]) - a * std::log(x[1]);
  };
}

// x is taken by value, so the caller's point is unchanged and shifts can be nested to move along
// two axes.
Vec3 shifted(Vec3 x, int i, double h) {
  x[i] += h;
  return x;
}

// Central differences with h = 1e-6, so the truncation error is O(h^2).
Vec3 fdGradient(const std::function<double(const Vec3&)>& f, const Vec3& x) {
  Vec3 g{};
  const double h = 1e-6;
  for (int i = 0; i < 3; ++i) g[i] = (f(shifted(x, i, h)) - f(shifted(x, i, -h))) / (2 * h);
  return g;
}

// Four-point mixed difference with h = 1e-4. When i == j the two shifts add up, so the formula
// becomes (f(x + 2h e_i) - 2 f(x) + f(x - 2h e_i)) / (4h^2), a second difference with step 2h.
Mat3 fdHessian(const std::function<double(const Vec3&)>& f, const Vec3& x) {
  Mat3 H{};
  const double h = 1e-4;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      H[i][j] = (f(shifted(shifted(x, i, h), j, h)) - f(shifted(shifted(x, i, h), j, -h)) -
                 f(shifted(shifted(x, i, -h), j, h)) + f(shifted(shifted(x, i, -h), j, -h))) /
                (4 * h * h);
    }
  }
  return H;
}

// (1/2) D3 f(x)[d, d] as half the second difference of the Hessian-free
// gradient along d.
Vec3 fdHalfThird(const std::function<double(const Vec3&)>& f, const Vec3& x, const Vec3& d) {
  // Central difference of the finite-difference Hessians at x ± t d, contracted with d and halved.
  // Each call evaluates f 72 times.
  const double t = 1e-2;
  Vec3 plus = x, minus = x;
  for (int i = 0; i < 3; ++i) plus[i] += t * d[i], minus[i] -= t * d[i];
  const Mat3 Hp = fdHessian(f, plus), Hm = fdHessian(f, minus);
  Vec3 out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i] += 0.5 * (Hp[i][j] - Hm[i][j]) / (2 * t) * d[j];
  }
  return out;
}

// Reads a packed upper triangle stored column by column: entry (i, j) with i <= j sits at j(j+1)/2
// + i. So (0,2) maps to at + 3, (1,2) to at + 4 and (2,2) to at + 5.
Mat3 unpack(const Doubles& h, std::int64_t at) {
  const int pos[3][3] = {{0, 1, 3}, {1, 2, 4}, {3, 4, 5}};
  Mat3 H{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) H[i][j] = h[at + pos[i][j]];
  return H;
}

// Strict-interior tests used only by the step-length bisection. The primal test requires x1, x2 >
// 0 before the logarithm is taken.
bool expInside(const Vec3& x) {
  return x[1] > 0 && x[2] > 0 && x[1] * std::log(x[2] / x[1]) - x[0] > 0;
}
// Dual exponential cone: z0 < 0, z2 > 0 and (z1 - z0) - z0 ln(-z2/z0) > 0. For example, (-1.05,
// 0.56, 1.26) gives 1.61 + 1.05 ln 1.2 ≈ 1.80 > 0.
bool expDualInside(const Vec3& z) {
  return z[0] < 0 && z[2] > 0 && (z[1] - z[0]) - z[0] * std::log(-z[2] / z[0]) > 0;
}
bool powInside(const Vec3& x, double a) {
  return x[0] > 0 && x[1] > 0 && std::pow(x[0], a) * std::pow(x[1], 1 - a) > std::fabs(x[2]);
}
// Dual power cone: (z0/a)^a (z1/(1-a))^(1-a) > |z2| with z0, z1 > 0.
bool powDualInside(const Vec3& z, double a) {
  return z[0] > 0 && z[1] > 0 &&
         std::pow(z[0] / a, a) * std::pow(z[1] / (1 - a), 1 - a) > std::fabs(z[2]);
}

// The cones of every test: a nonnegative cone the kernels must leave alone,
// two exponential cones and a power cone with a = 0.3, indices out of order.
constexpr std::int64_t kN = 11;
constexpr std::int64_t kBatch = 2;
constexpr double kAlpha = 0.3;
// Entry i of each cone sits at x index idx[i], the same triples that SetUp passes to directCone.
// Index 0 is the nonnegative cone and index 10 belongs to no cone.
const std::int64_t kExpA[3] = {3, 1, 2};
const std::int64_t kPow[3] = {6, 4, 5};
const std::int64_t kExpB[3] = {7, 9, 8};

// Fixture that builds one Cones object per test for kBatch problems. Its helpers map cone entries
// to the per-problem x layout (offset b * kN) and to the cone-ordered z_x layout (offset b *
// xcone_total).
class XconeExpPowTest : public testing::ScheduledTest {
 protected:
  void SetUp() override {
    ScheduledTest::SetUp();
    SupportedXConeT power = directCone(XConeKind::Power, {6, 4, 5});
    power.power_alpha = kAlpha;
    cones.dir_cones = {directCone(XConeKind::Nonneg, {0}), directCone(XConeKind::Exp, {3, 1, 2}),
                       power, directCone(XConeKind::Exp, {7, 9, 8})};
    cones.setup(kBatch, nullptr);
    // 10 = 1 + 3 + 3 + 3 z_x entries; 19 = 1 + 3 × 6 Hessian entries, since each 3-entry cone
    // stores six packed upper-triangle values. The offsets kZ* and kH* below follow from these
    // sums.
    ASSERT_EQ(cones.xcone_total, 10);
    ASSERT_EQ(cones.xcone_hess_total, 19);
  }

  // Writes the three entries of cone c (z_x layout) into a per-problem x.
  static void place(Doubles& x, std::int64_t b, const std::int64_t* idx, const Vec3& v) {
    // Scatters a cone's three values into problem b's x through the cone's index triple; take
    // below is the inverse gather.
    for (int i = 0; i < 3; ++i) x[b * kN + idx[i]] = v[i];
  }
  static Vec3 take(const Doubles& x, std::int64_t b, const std::int64_t* idx) {
    return {x[b * kN + idx[0]], x[b * kN + idx[1]], x[b * kN + idx[2]]};
  }
  // z_x offsets of the three cones.
  static constexpr std::int64_t kZExpA = 1, kZPow = 4, kZExpB = 7;
  // xcone_hess offsets.
  static constexpr std::int64_t kHExpA = 1, kHPow = 7, kHExpB = 13;

  // Runs the exponential kernel, then the power kernel, on the same outputs. Per the tests below,
  // each writes only blocks of its own kind: mu times the packed barrier Hessian into xcone_hess
  // and the barrier gradient into xcone_work_b.
  void updateScaling(const BatchedVector& x, const BatchedVector& z, const BatchedVector& mu) {
    const Cones& c = cones;
    update_xcones_exp_scaling(x.data(), z.data(), mu.data(), c.d_xcone_kinds, c.d_xcone_sizes,
                              c.d_xcone_offsets, c.d_xcone_hess_offsets, c.d_xcone_indices,
                              c.xcone_hess.data(), c.xcone_work_b.data(), kBatch, kN,
                              c.num_dir_cones, c.xcone_total, c.xcone_hess_total, nullptr);
    update_xcones_pow_scaling(x.data(), z.data(), mu.data(), c.d_xcone_kinds, c.d_xcone_sizes,
                              c.d_xcone_offsets, c.d_xcone_hess_offsets, c.d_xcone_indices,
                              c.d_xcone_power_index, c.d_xcone_power_alphas, c.xcone_hess.data(),
                              c.xcone_work_b.data(), kBatch, kN, c.num_dir_cones, c.xcone_total,
                              c.xcone_hess_total, nullptr);
  }

  // An interior iterate: problem 0 at the worked examples, problem 1 elsewhere.
  Doubles interiorX() const {
    // Entries not placed keep 0.25, including the nonnegative entry and index 10. Every placed
    // triple satisfies the matching primal interior test, e.g. 1.3^0.3 · 0.8^0.7 ≈ 0.93 > 0.4 for
    // the power cone.
    Doubles x(kN * kBatch, 0.25);
    place(x, 0, kExpA, {-0.3, 1.2, 2.5});
    place(x, 0, kPow, {1.3, 0.8, 0.4});
    place(x, 0, kExpB, {0.2, 0.7, 3.0});
    place(x, 1, kExpA, {-1.0, 0.9, 1.1});
    place(x, 1, kPow, {0.6, 2.0, -0.5});
    place(x, 1, kExpB, {-2.0, 2.0, 1.5});
    return x;
  }
  Doubles interiorZ() const {
    Doubles z(cones.xcone_total * kBatch);
    for (std::int64_t b = 0; b < kBatch; ++b) {
      // One z_x shared by both problems in cone order: the nonnegative entry, exponential A, the
      // power cone, then exponential B. Each triple lies inside its dual cone, so the scaling is
      // not forced to the identity.
      const Doubles one = {1.0, -1.05, 0.56, 1.26, 1.1, 1.3, 0.2, -0.5, 1.0, 2.0};
      std::copy(one.begin(), one.end(), z.begin() + b * cones.xcone_total);
    }
    return z;
  }

  Cones cones;
};

// H = mu * Hess f(x) and g = grad f(x) against finite differences of the
// barriers, and the worked Hessians of the exponential and power cones.
TEST_P(XconeExpPowTest, ScalingIsMuTimesTheBarrierHessianAtX) {
  // Two different mu values (2 and 0.125) show that the kernel scales its Hessian by each
  // problem's own mu.
  BatchedVector x(kN, kBatch), z(cones.xcone_total, kBatch), mu(1, kBatch);
  writeVector(x, interiorX());
  writeVector(z, interiorZ());
  writeVector(mu, {2.0, 0.125});
  // Both outputs are prefilled so the checks at the end can tell that the nonnegative cone's slot
  // stays untouched.
  cones.xcone_hess.setConstant(kSentinel, nullptr);
  cones.xcone_work_b.setConstant(kSentinel, nullptr);
  updateScaling(x, z, mu);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Doubles h = readVector(cones.xcone_hess), g = readVector(cones.xcone_work_b);
  const Doubles xs = interiorX();
  const double mus[2] = {2.0, 0.125};

  // Hessians of the exponential and power barriers at problem 0's points, before the factor mu =
  // 2. They are checked to 1e-12, far tighter than the finite-difference check below.
  const Mat3 expWorked = {{{0.71725654683676, 0.19081235083411, -0.34428314248164},
                           {0.19081235083411, 1.45096474425357, -0.43035392810205},
                           {-0.34428314248164, -0.43035392810205, 0.48786262824800}}};
  const Mat3 powWorked = {{{0.91097916514016, 0.22819319150691, -0.65198054716259},
                           {0.22819319150691, 4.02404541681082, -2.47209290799149},
                           {-0.65198054716259, -2.47209290799149, 4.19133459989683}}};
  const Mat3 hExp = unpack(h, kHExpA), hPow = unpack(h, kHPow);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(hExp[i][j], 2.0 * expWorked[i][j], 1e-12);
      EXPECT_NEAR(hPow[i][j], 2.0 * powWorked[i][j], 1e-12);
    }
  }

  struct Case {
    const std::int64_t* idx;
    std::int64_t z, h;
    std::function<double(const Vec3&)> f;
  };
  // Each case pairs a cone's x indices, z_x offset and Hessian offset with its host barrier, so
  // one loop checks both problems and all three cones.
  const Case cases[] = {{kExpA, kZExpA, kHExpA, expBarrier},
                        {kPow, kZPow, kHPow, powBarrier(kAlpha)},
                        {kExpB, kZExpB, kHExpB, expBarrier}};
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (const Case& c : cases) {
      const Vec3 xc = take(xs, b, c.idx);
      const Vec3 gRef = fdGradient(c.f, xc);
      const Mat3 hRef = fdHessian(c.f, xc);
      const Mat3 H = unpack(h, b * cones.xcone_hess_total + c.h);
      for (int i = 0; i < 3; ++i) {
        // Tolerances are relative: 1e-6 for the gradient and 1e-5 for the Hessian, matching the
        // accuracy of the finite differences, with the Hessian check also scaled by mu.
        EXPECT_NEAR(g[b * cones.xcone_total + c.z + i], gRef[i], 1e-6 * (1 + std::fabs(gRef[i])));
        for (int j = 0; j < 3; ++j) {
          EXPECT_NEAR(H[i][j], mus[b] * hRef[i][j], 1e-5 * mus[b] * (1 + std::fabs(hRef[i][j])));
        }
      }
    }
    // Index 0 of each problem's xcone_hess and xcone_work_b belongs to the nonnegative cone, which
    // neither kernel may write.
    EXPECT_EQ(h[b * cones.xcone_hess_total], kSentinel);  // the nonnegative cone
    EXPECT_EQ(g[b * cones.xcone_total], kSentinel);
  }
}

// Outside its cone (x or z_x) a cone gets H = I and keeps its gradient.
TEST_P(XconeExpPowTest, ConesOutsideTheirDomainGetTheIdentityAndKeepTheGradient) {
  Doubles xs = interiorX(), zs = interiorZ();
  // z0 = 0 breaks the strict z0 < 0 of the dual exponential test for problem 0's first exponential
  // cone.
  zs[kZExpA] = 0.0;                           // problem 0: z0 >= 0
  // With (0.6, 2.0), the power mean is 0.6^0.3 · 2^0.7 ≈ 1.39, so x2 = 5 falls outside the cone
  // for problem 1.
  xs[kN + kPow[2]] = 5.0;                     // problem 1: |x2| above the power mean
  // z2 = -1 breaks z2 > 0 for problem 1's second exponential cone.
  zs[cones.xcone_total + kZExpB + 2] = -1.0;  // problem 1: z2 <= 0
  BatchedVector x(kN, kBatch), z(cones.xcone_total, kBatch), mu(1, kBatch);
  writeVector(x, xs);
  writeVector(z, zs);
  writeVector(mu, {1.0, 1.0});
  // xcone_hess is not prefilled here, so the identity checks prove it was written; the gradient is
  // prefilled so the test can show it was left alone.
  cones.xcone_work_b.setConstant(kSentinel, nullptr);
  updateScaling(x, z, mu);
  const Doubles h = readVector(cones.xcone_hess), g = readVector(cones.xcone_work_b);
  // Packed identity: the diagonal entries sit at packed positions 0, 2 and 5.
  const Doubles identity = {1, 0, 1, 0, 0, 1};
  const std::int64_t ht = cones.xcone_hess_total, zt = cones.xcone_total;
  const std::pair<std::int64_t, std::int64_t> failed[] = {
      {kHExpA, kZExpA}, {ht + kHPow, zt + kZPow}, {ht + kHExpB, zt + kZExpB}};
  for (const auto& [hAt, zAt] : failed) {
    for (int k = 0; k < 6; ++k) EXPECT_EQ(h[hAt + k], identity[k]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g[zAt + i], kSentinel);
  }
  // Problem 0's power cone is interior, so its block must differ from the identity and its
  // gradient must be written, which shows that a failure affects only its own cone.
  EXPECT_NE(h[kHPow], 1.0);  // problem 0's power cone is interior
  EXPECT_NE(g[kZPow], kSentinel);
}

// rhs z_x = z_x + sigma_mu g - mu^4 (1/2) D3 f(x)[dx, dx], the correction
// clamped to half the largest |dx| entry (problem 1: mu = 3 makes it large).
TEST_P(XconeExpPowTest, CombinedShiftAddsTheCenteringAndTheThirdOrderCorrection) {
  const Doubles xs = interiorX(), zs = interiorZ();
  Doubles dxs(kN * kBatch);
  // The small 0.05 amplitude keeps the third-order term near the clamp bound at mu = 0.5. With mu
  // = 3 the factor mu^4 = 81 pushes it over, so the clamp path is taken.
  for (std::int64_t i = 0; i < kN * kBatch; ++i) dxs[i] = 0.05 * std::sin(1.0 + 3.0 * i);
  // With dx zero on this cone, the third-order term is zero there, so only z_x + sigma_mu g
  // remains. The reference skips the clamp because M = 0.
  for (int i = 0; i < 3; ++i) dxs[kExpB[i]] = 0.0;  // problem 0, second exponential cone
  BatchedVector x(kN, kBatch), z(cones.xcone_total, kBatch), dx(kN, kBatch);
  BatchedVector mu(1, kBatch), sigmaMu(1, kBatch), rhs(cones.xcone_total, kBatch);
  writeVector(x, xs);
  writeVector(z, zs);
  writeVector(dx, dxs);
  writeVector(mu, {0.5, 3.0});
  writeVector(sigmaMu, {0.2, 0.7});
  updateScaling(x, z, mu);
  rhs.setConstant(kSentinel, nullptr);
  const Cones& c = cones;
  // The affine fills set the exponential and power entries of rhs from z. The combined shifts then
  // add sigma_mu times the gradient that updateScaling left in xcone_work_b and subtract the
  // clamped third-order term. The nonnegative slot keeps the sentinel.
  fill_step_rhs_zx_exp_affine(rhs.data(), z.data(), c.d_xcone_kinds, c.d_xcone_sizes,
                              c.d_xcone_offsets, kBatch, c.num_dir_cones, c.xcone_total, nullptr);
  fill_step_rhs_zx_pow_affine(rhs.data(), z.data(), c.d_xcone_kinds, c.d_xcone_sizes,
                              c.d_xcone_offsets, kBatch, c.num_dir_cones, c.xcone_total, nullptr);
  add_combined_ds_shift_exp(rhs.data(), sigmaMu.data(), nullptr, mu.data(), x.data(), dx.data(),
                            nullptr, nullptr, c.xcone_work_b.data(), c.d_xcone_kinds,
                            c.d_xcone_sizes, c.d_xcone_offsets, nullptr, c.d_xcone_indices, kBatch,
                            kN, c.num_dir_cones, c.xcone_total, c.xcone_hess_total, nullptr);
  add_combined_ds_shift_pow(rhs.data(), sigmaMu.data(), nullptr, mu.data(), x.data(), dx.data(),
                            nullptr, nullptr, c.xcone_work_b.data(), c.d_xcone_kinds,
                            c.d_xcone_sizes, c.d_xcone_offsets, nullptr, c.d_xcone_indices,
                            c.d_xcone_power_index, c.d_xcone_power_alphas, kBatch, kN,
                            c.num_dir_cones, c.xcone_total, c.xcone_hess_total, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Doubles r = readVector(rhs), g = readVector(c.xcone_work_b);
  const double mus[2] = {0.5, 3.0}, sms[2] = {0.2, 0.7};
  struct Case {
    const std::int64_t* idx;
    std::int64_t z;
    std::function<double(const Vec3&)> f;
  };
  const Case cases[] = {
      {kExpA, kZExpA, expBarrier}, {kPow, kZPow, powBarrier(kAlpha)}, {kExpB, kZExpB, expBarrier}};
  bool clamped = false;
  for (std::int64_t b = 0; b < kBatch; ++b) {
    EXPECT_EQ(r[b * c.xcone_total], kSentinel);
    for (const Case& cs : cases) {
      const Vec3 d = take(dxs, b, cs.idx);
      Vec3 eta = fdHalfThird(cs.f, take(xs, b, cs.idx), d);
      double M = 0, E = 0;
      for (int i = 0; i < 3; ++i) {
        // The host reference builds eta = mu^4 · (1/2) D3 f(x)[d, d] from the finite-difference
        // third derivative.
        eta[i] *= std::pow(mus[b], 4);
        M = std::max(M, std::fabs(d[i]));
        E = std::max(E, std::fabs(eta[i]));
      }
      // Scales eta so that its largest entry equals 0.5 M. For example, M = 0.05 and E = 0.1 halve
      // every entry, so max |eta| becomes 0.025.
      if (M > 0 && E > 0.5 * M) {
        clamped = true;
        for (double& e : eta) e *= 0.5 * M / E;
      }
      for (int i = 0; i < 3; ++i) {
        const std::int64_t j = b * c.xcone_total + cs.z + i;
        // 1e-6 absolute covers the finite-difference error of fdHalfThird, which is much coarser
        // than the kernel's own values.
        EXPECT_NEAR(r[j], zs[j] + sms[b] * g[j] - eta[i], 1e-6) << b << " " << cs.z << " " << i;
      }
    }
  }
  // Makes sure the data actually reach the clamp path in at least one cone, so that branch is
  // checked.
  EXPECT_TRUE(clamped);
}

// With the KKT x block P + H and the fold, the recovered dz_x solves the
// unreduced system P dx - dz_x = rhs_x, dz_x = -H dx - t (dense reference).
TEST_P(XconeExpPowTest, FoldAndRecoverySolveTheUnreducedSystem) {
  // Different mu values per problem give each problem its own Hessian blocks, so the dense
  // reference must pick the right problem's blocks.
  BatchedVector x(kN, kBatch), z(cones.xcone_total, kBatch), mu(1, kBatch);
  writeVector(x, interiorX());
  writeVector(z, interiorZ());
  writeVector(mu, {0.7, 1.9});
  updateScaling(x, z, mu);
  const Cones& c = cones;
  const Doubles h = readVector(c.xcone_hess);
  Doubles tHost(c.xcone_total * kBatch), rhsHost(kN * kBatch);
  for (std::size_t i = 0; i < tHost.size(); ++i) tHost[i] = std::cos(2.0 * i);
  for (std::size_t i = 0; i < rhsHost.size(); ++i) rhsHost[i] = std::sin(0.5 + i);
  const std::int64_t* idx[3] = {kExpA, kPow, kExpB};
  const std::int64_t zAt[3] = {kZExpA, kZPow, kZExpB}, hAt[3] = {kHExpA, kHPow, kHExpB};

  for (bool combined : {false, true}) {
    BatchedVector t(c.xcone_total, kBatch), work(kN, kBatch), dx(kN, kBatch);
    BatchedVector dz(c.xcone_total, kBatch);
    writeVector(t, tHost);
    writeVector(work, rhsHost);
    dz.setConstant(kSentinel, nullptr);
    // For the final residual to vanish with dz_x = -H dx - t, the fold must leave rhs_x - t at
    // each cone's x indices. The dense solve takes the folded vector as its right-hand side.
    subtract_xcone_combined_from_workx_exp(work.data(), t.data(), c.d_xcone_kinds, c.d_xcone_sizes,
                                           c.d_xcone_offsets, c.d_xcone_indices, kBatch, kN,
                                           c.num_dir_cones, c.xcone_total, nullptr);
    subtract_xcone_combined_from_workx_pow(work.data(), t.data(), c.d_xcone_kinds, c.d_xcone_sizes,
                                           c.d_xcone_offsets, c.d_xcone_indices, kBatch, kN,
                                           c.num_dir_cones, c.xcone_total, nullptr);
    const Doubles folded = readVector(work);
    // Dense solve of (P + H) dx = folded per problem, P = 2 I + 0.1 (tridiagonal).
    Doubles dxHost(kN * kBatch);
    for (std::int64_t b = 0; b < kBatch; ++b) {
      // Augmented matrix [K | b] with K = P + H. P is 2 on the diagonal and 0.1 off it, and each
      // cone's 3×3 block is added at its own indices. The nonnegative entry and index 10 get only
      // P.
      std::vector<Doubles> K(kN, Doubles(kN + 1, 0.0));
      for (std::int64_t i = 0; i < kN; ++i) {
        K[i][i] = 2.0;
        if (i + 1 < kN) K[i][i + 1] = K[i + 1][i] = 0.1;
        K[i][kN] = folded[b * kN + i];
      }
      for (int k = 0; k < 3; ++k) {
        const Mat3 H = unpack(h, b * c.xcone_hess_total + hAt[k]);
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) K[idx[k][i]][idx[k][j]] += H[i][j];
      }
      // Elimination without pivoting. P is strictly diagonally dominant and each added block is mu
      // times a barrier Hessian at an interior point, so every pivot stays positive.
      for (std::int64_t p = 0; p < kN; ++p) {
        for (std::int64_t r = p + 1; r < kN; ++r) {
          const double f = K[r][p] / K[p][p];
          for (std::int64_t q = p; q <= kN; ++q) K[r][q] -= f * K[p][q];
        }
      }
      for (std::int64_t p = kN - 1; p >= 0; --p) {
        double acc = K[p][kN];
        for (std::int64_t q = p + 1; q < kN; ++q) acc -= K[p][q] * dxHost[b * kN + q];
        dxHost[b * kN + p] = acc / K[p][p];
      }
    }
    writeVector(dx, dxHost);
    // The affine and combined recoveries get the same dx and t, and both must give a dz_x that
    // satisfies the same unreduced system.
    auto recovery = combined ? recover_dz_x_combined_exp : recover_dz_x_affine_exp;
    auto recoveryPow = combined ? recover_dz_x_combined_pow : recover_dz_x_affine_pow;
    recovery(dz.data(), dx.data(), t.data(), c.xcone_hess.data(), c.d_xcone_kinds, c.d_xcone_sizes,
             c.d_xcone_offsets, c.d_xcone_hess_offsets, c.d_xcone_indices, kBatch, kN,
             c.num_dir_cones, c.xcone_total, c.xcone_hess_total, nullptr);
    recoveryPow(dz.data(), dx.data(), t.data(), c.xcone_hess.data(), c.d_xcone_kinds,
                c.d_xcone_sizes, c.d_xcone_offsets, c.d_xcone_hess_offsets, c.d_xcone_indices,
                kBatch, kN, c.num_dir_cones, c.xcone_total, c.xcone_hess_total, nullptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const Doubles dzHost = readVector(dz);
    for (std::int64_t b = 0; b < kBatch; ++b) {
      EXPECT_EQ(dzHost[b * c.xcone_total], kSentinel);
      Doubles residual(kN);
      for (std::int64_t i = 0; i < kN; ++i) {
        // residual = P dx - rhs - dz_x, using the original rhs rather than the folded one, so t
        // enters only through the recovered dz_x.
        residual[i] = 2.0 * dxHost[b * kN + i] - rhsHost[b * kN + i];
        if (i > 0) residual[i] += 0.1 * dxHost[b * kN + i - 1];
        if (i + 1 < kN) residual[i] += 0.1 * dxHost[b * kN + i + 1];
      }
      for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i) {
          residual[idx[k][i]] -= dzHost[b * c.xcone_total + zAt[k] + i];
        }
      }
      // 1e-12 holds because the dense solve and the recovery use the same H read back from the
      // device.
      for (std::int64_t i = 0; i < kN; ++i) EXPECT_NEAR(residual[i], 0.0, 1e-12) << i;
    }
  }
}

// boundA is the starting bound of the dual step (checked against z_x) and boundB that of the
// primal step (checked against x). Both are written to every problem before the kernels run.
struct StepCase {
  const char* name;
  double boundA, boundB;  // initial bounds
  double scale;           // of the direction
  double minStep;
};

// The backtracked step: the first t = t0 beta^k inside the cone, checked
// against the boundary found by bisection on independent cone tests.
TEST_P(XconeExpPowTest, StepLengthsAreTheFirstBacktrackedPointInsideTheCones) {
  const double beta = 0.8;
  // Scale 3 makes the full step leave the cones; scale 0 keeps every point inside. A bound of 5e-5
  // starts below minStep, so the kernel must report 0.
  const StepCase cases[] = {{"long steps", 1.0, 1.0, 3.0, 1e-4},
                            {"lower starting bounds", 0.3, 0.6, 3.0, 1e-4},
                            {"no direction", 1.0, 1.0, 0.0, 1e-4},
                            {"bound below min_step", 5e-5, 5e-5, 3.0, 1e-4}};
  const Doubles xs = interiorX(), zs = interiorZ();
  Doubles dxs(kN * kBatch), dzs(cones.xcone_total * kBatch);
  for (std::size_t i = 0; i < dxs.size(); ++i) dxs[i] = std::sin(1.0 + 3.0 * i);
  for (std::size_t i = 0; i < dzs.size(); ++i) dzs[i] = std::cos(0.3 + 2.0 * i);
  for (const StepCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    Doubles dxScaled = dxs, dzScaled = dzs;
    for (double& v : dxScaled) v *= sc.scale;
    for (double& v : dzScaled) v *= sc.scale;
    BatchedVector x(kN, kBatch), z(cones.xcone_total, kBatch), dx(kN, kBatch);
    BatchedVector dz(cones.xcone_total, kBatch), a(1, kBatch), bnd(1, kBatch);
    writeVector(x, xs);
    writeVector(z, zs);
    writeVector(dx, dxScaled);
    writeVector(dz, dzScaled);
    a.setConstant(sc.boundA, nullptr);
    bnd.setConstant(sc.boundB, nullptr);
    const Cones& c = cones;
    xcone_step_length_exp_reduce(a.data(), bnd.data(), x.data(), z.data(), dx.data(), dz.data(),
                                 c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                                 c.d_xcone_indices, kBatch, kN, c.num_dir_cones, c.xcone_total,
                                 kCap, sc.minStep, beta, nullptr);
    xcone_step_length_pow_reduce(a.data(), bnd.data(), x.data(), z.data(), dx.data(), dz.data(),
                                 c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                                 c.d_xcone_indices, c.d_xcone_power_index, c.d_xcone_power_alphas,
                                 kBatch, kN, c.num_dir_cones, c.xcone_total, kCap, sc.minStep, beta,
                                 nullptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const Doubles gotA = readVector(a), gotB = readVector(bnd);
    for (std::int64_t b = 0; b < kBatch; ++b) {
      // Boundary of the whole problem along the line, primal and dual.
      auto primalIn = [&](double t) {
        // Moves every cone of problem b along dx by t; the problem counts as inside only if all
        // three primal cones are.
        auto at = [&](const std::int64_t* idx) {
          Vec3 v = take(xs, b, idx), d = take(dxScaled, b, idx);
          for (int i = 0; i < 3; ++i) v[i] += t * d[i];
          return v;
        };
        return expInside(at(kExpA)) && expInside(at(kExpB)) && powInside(at(kPow), kAlpha);
      };
      // Dual points are read in z_x order at offset b * xcone_total; the nonnegative entry at
      // index 0 is not tested.
      auto dualIn = [&](double t) {
        auto at = [&](std::int64_t o) {
          Vec3 v{};
          for (int i = 0; i < 3; ++i) {
            const std::int64_t j = b * cones.xcone_total + o + i;
            v[i] = zs[j] + t * dzScaled[j];
          }
          return v;
        };
        return expDualInside(at(kZExpA)) && expDualInside(at(kZExpB)) &&
               powDualInside(at(kZPow), kAlpha);
      };
      // Checks each direction against its own start: the primal result with boundB and the dual
      // result with boundA, each capped by kCap. For example, "lower starting bounds" starts the
      // dual at 0.3, with candidates 0.3, 0.24, 0.192 and so on.
      for (const auto& [in, got, start] :
           {std::tuple{std::function<bool(double)>(primalIn), gotB[b], std::min(kCap, sc.boundB)},
            std::tuple{std::function<bool(double)>(dualIn), gotA[b], std::min(kCap, sc.boundA)}}) {
        // A start at or below minStep must yield exactly zero without searching.
        if (start <= sc.minStep) {
          EXPECT_EQ(got, 0.0);
          continue;
        }
        // hi starts at twice the start, so that a fully inside range (lo = hi = 2 × start) skips
        // the loop. Otherwise 200 halvings narrow [lo, hi] to a boundary crossing with lo inside
        // and hi outside.
        double lo = 0, hi = 2 * start;
        if (in(hi)) lo = hi;
        for (int k = 0; k < 200 && !in(hi); ++k) {
          const double mid = 0.5 * (lo + hi);
          (in(mid) ? lo : hi) = mid;
        }
        // The accepted t never exceeds the start and lies strictly before the outside point. When
        // backtracking happened, t/beta reaches at least lo, so the rejected candidate was at or
        // past the boundary.
        EXPECT_LE(got, start);
        EXPECT_LT(got, hi);  // inside
        if (got < start) {
          EXPECT_GE(got / beta, lo * (1 - 1e-12));  // the previous candidate was out
        }
        EXPECT_GT(got, sc.minStep);
      }
    }
  }
}

// x and z_x of a power cone start at (sqrt(1 + a), sqrt(2 - a), 0); every
// other entry is left alone. a = 0.5 gives (sqrt 1.5, sqrt 1.5, 0).
TEST_P(XconeExpPowTest, PowerConesStartAtTheirFixedPoint) {
  // Two power cones with different a and out-of-order indices, plus an exponential cone that only
  // the power init must skip. A separate Cones object is used, so the fixture's setup is not
  // involved.
  SupportedXConeT half = directCone(XConeKind::Power, {2, 0, 1});
  half.power_alpha = 0.5;
  SupportedXConeT third = directCone(XConeKind::Power, {5, 4, 3});
  third.power_alpha = 0.3;
  Cones local;
  local.dir_cones = {half, directCone(XConeKind::Exp, {6, 7, 8}), third};
  local.setup(kBatch, nullptr);
  BatchedVector x(9, kBatch), z(local.xcone_total, kBatch);
  x.setConstant(kSentinel, nullptr);
  z.setConstant(kSentinel, nullptr);
  // Only the power init kernels run, so x entries 6 to 8 and z_x entries 3 to 5 of the exponential
  // cone keep the sentinel.
  init_xcone_x_pow(x.data(), local.d_xcone_kinds, local.d_xcone_sizes, local.d_xcone_offsets,
                   local.d_xcone_indices, local.d_xcone_power_index, local.d_xcone_power_alphas,
                   kBatch, 9, local.num_dir_cones, nullptr);
  init_xcone_z_x_pow(z.data(), local.d_xcone_kinds, local.d_xcone_sizes, local.d_xcone_offsets,
                     local.d_xcone_power_index, local.d_xcone_power_alphas, kBatch,
                     local.num_dir_cones, local.xcone_total, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const double s15 = std::sqrt(1.5), s13 = std::sqrt(1.3), s17 = std::sqrt(1.7);
  // Per-problem x: the a = 0.5 cone puts sqrt 1.5 at indices 2 and 0 and 0 at index 1. The a = 0.3
  // cone puts sqrt 1.3 at index 5, sqrt 1.7 at index 4 and 0 at index 3. z_x holds the same values
  // in cone order.
  const Doubles xOne = {s15, 0.0, s15, 0.0, s17, s13, kSentinel, kSentinel, kSentinel};
  const Doubles zOne = {s15, s15, 0.0, kSentinel, kSentinel, kSentinel, s13, s17, 0.0};
  const Doubles gotX = readVector(x), gotZ = readVector(z);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (int i = 0; i < 9; ++i) {
      EXPECT_DOUBLE_EQ(gotX[b * 9 + i], xOne[i]) << i;
      EXPECT_DOUBLE_EQ(gotZ[b * 9 + i], zOne[i]) << i;
    }
  }
}

ZERBAL_SCHEDULED_SUITE(XconeExpPowTest);

}  // namespace
}  // namespace zerbal
