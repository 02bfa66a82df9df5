// The adjoint right-hand side, the tau-row coefficients, the gradient
// extraction and the frame conversions against a host transcription of the
// embedding's formulas, on a batch of random problems with direct-x entries;
// the refinement of shifted solves against their unshifted systems.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../device_test_support.h"
#include "../host_schedules.h"
#include "core/batched_vector.h"
#include "diff/adjoint_kernels.h"
#include "diff/adjoint_refinement.h"

namespace zerbal {
namespace {

using Vec = std::vector<double>;
using I64 = std::vector<std::int64_t>;
using testing::deviceCopy;
using testing::makeVector;
using testing::readVector;

// Each problem's adjoint vector has N = 4 + 10 + 3 + 1 = 18 entries: x in [0, n), z in [n, n + m),
// s in [n + m, n + 2m), the direct-x entries in [n + 2m, n + 2m + nx), and tau last.
constexpr std::int64_t B = 3, n = 4, m = 5, nx = 3, N = n + 2 * m + nx + 1;
// Direct-x entry k sits on column kIdx[k] of x, so entry 0 adds into x index 1, entry 1 into index
// 3 and entry 2 into index 0; the three columns are distinct.
const I64 kIdx{1, 3, 0};
// P: both triangles of a symmetric pattern; A: rows of varied length, one empty.
const I64 kPRows{0, 2, 4, 6, 8}, kPCols{0, 2, 1, 3, 0, 2, 1, 3};
// The rows of A hold 2, 0, 3, 1 and 2 entries, so row 1 is empty and nnz is 8.
const I64 kARows{0, 2, 2, 5, 6, 8}, kACols{0, 3, 0, 1, 2, 3, 1, 2};

// The device copies of the index tables are made per test when the fixture is constructed. They
// are freed before the base class tears down.
class Adjoint : public testing::ScheduledTest {
 protected:
  // The fixed seed makes every test's draws reproducible. Each test takes its values in the order
  // of its calls to random.
  std::mt19937 rng{29};
  Vec random(std::int64_t count, double lo = -1.0, double hi = 1.0) {
    std::uniform_real_distribution<double> f(lo, hi);
    Vec v(count);
    for (double& x : v) x = f(rng);
    return v;
  }
  std::int64_t* idx = deviceCopy(kIdx);
  std::int64_t *pRows = deviceCopy(kPRows), *pCols = deviceCopy(kPCols);
  std::int64_t *aRows = deviceCopy(kARows), *aCols = deviceCopy(kACols);
  void TearDown() override {
    for (std::int64_t* p : {idx, pRows, pCols, aRows, aCols}) cudaFree(p);
    testing::ScheduledTest::TearDown();
  }
};

// With exact comparisons, the kernel must round the same way as this host transcription. The
// expected sums therefore keep the same order of terms.
TEST_P(Adjoint, RightHandSideWithAndWithoutDirectGradients) {
  const Vec dx = random(n * B), dz = random(m * B), ds = random(m * B), dzx = random(nx * B);
  const Vec x = random(n * B), z = random(m * B), s = random(m * B), zx = random(nx * B);
  BatchedVector vdx = makeVector(dx, n, B), vdz = makeVector(dz, m, B), vds = makeVector(ds, m, B);
  BatchedVector vdzx = makeVector(dzx, nx, B), vx = makeVector(x, n, B), vz = makeVector(z, m, B);
  BatchedVector vs = makeVector(s, m, B), vzx = makeVector(zx, nx, B), rhs(N, B);

  // The true case runs first. The false case then reuses an rhs whose direct-x block is already
  // filled, so it passes only if the kernel writes zeros there when dz_x is null.
  for (const bool withDzx : {true, false}) {
    build_adjoint_rhs_hsde(rhs.data(),
                           {vdx.data(), vdz.data(), vds.data(), withDzx ? vdzx.data() : nullptr,
                            vx.data(), vz.data(), vs.data(), vzx.data(), idx, n, m, nx},
                           B, nullptr);
    const Vec got = readVector(rhs);
    for (std::int64_t b = 0; b < B; ++b) {
      const double* r = got.data() + b * N;
      Vec expected(N, 0.0);
      double tau = 0.0;
      for (std::int64_t i = 0; i < n; ++i) {
        expected[i] = dx[b * n + i];
        // The tau entry is minus the sum of every primal-dual pairing: x with dx, z with dz, s
        // with ds and, if present, z_x with dz_x.
        tau -= x[b * n + i] * dx[b * n + i];
      }
      for (std::int64_t i = 0; i < m; ++i) {
        expected[n + i] = dz[b * m + i] + ds[b * m + i];
        expected[n + m + i] = -ds[b * m + i];
        tau -= z[b * m + i] * dz[b * m + i];
        tau -= s[b * m + i] * ds[b * m + i];
      }
      for (std::int64_t k = 0; withDzx && k < nx; ++k) {
        expected[n + 2 * m + k] = dzx[b * nx + k];
        // Each direct-x gradient also lands on its x row. For example, k = 0 adds dzx[b * 3] to
        // expected[1].
        expected[kIdx[k]] += dzx[b * nx + k];
        tau -= zx[b * nx + k] * dzx[b * nx + k];
      }
      expected[N - 1] = tau;
      EXPECT_EQ(Vec(r, r + N), expected)
          << "problem " << b << (withDzx ? " with" : " without") << " dz_x";
    }
  }

  // Without direct-x cones the vector has n + 2m + 1 entries.
  BatchedVector small(n + 2 * m + 1, B);
  // With nx = 0, the pointers for dz_x, z_x and idx are all null. Only the tau entry at index n +
  // 2m = 14 of each problem is checked.
  build_adjoint_rhs_hsde(small.data(),
                         {vdx.data(), vdz.data(), vds.data(), nullptr, vx.data(), vz.data(),
                          vs.data(), nullptr, nullptr, n, m, 0},
                         B, nullptr);
  const Vec tail = readVector(small);
  for (std::int64_t b = 0; b < B; ++b) {
    double tau = 0.0;
    for (std::int64_t i = 0; i < n; ++i) tau -= x[b * n + i] * dx[b * n + i];
    for (std::int64_t i = 0; i < m; ++i) {
      tau -= z[b * m + i] * dz[b * m + i];
      tau -= s[b * m + i] * ds[b * m + i];
    }
    EXPECT_EQ(tail[b * (n + 2 * m + 1) + n + 2 * m], tau);
  }
}

// The host formulas are wx = -(2/t) Px - q, wz = -b and wt = <x, Px> / t^2. The gradients are dq =
// (l_tau x - t l_x) c / dInv and db = (t l_z + l_tau z) / eInv.
TEST_P(Adjoint, CoefficientsAndGradientsFollowTheEmbedding) {
  const Vec Px = random(n * B), x = random(n * B), q = random(n * B), bv = random(m * B);
  const Vec z = random(m * B), tau = random(B, 0.5, 2.0), lambda = random(N * B);
  BatchedVector vPx = makeVector(Px, n, B), vx = makeVector(x, n, B), vq = makeVector(q, n, B);
  BatchedVector vb = makeVector(bv, m, B), vz = makeVector(z, m, B), vtau = makeVector(tau, 1, B);
  BatchedVector vl = makeVector(lambda, N, B), wx(n, B), wz(m, B), wt(1, B), dq(n, B), db(m, B);
  // Drawing from [0.5, 2) keeps every divisor and scale away from zero.
  const Vec dInv = random(n * B, 0.5, 2.0), eInv = random(m * B, 0.5, 2.0), c = random(B, 0.5, 2.0);
  BatchedVector vdInv = makeVector(dInv, n, B), veInv = makeVector(eInv, m, B);
  BatchedVector vc = makeVector(c, 1, B);
  compute_hsde_coefficients(wx.data(), wz.data(), wt.data(), vPx.data(), vx.data(), vq.data(),
                            vb.data(), vtau.data(), n, m, B, nullptr);
  extract_gradients_hsde(dq.data(), db.data(), vl.data(), vx.data(), vz.data(), vtau.data(),
                         {vdInv.data(), veInv.data(), vc.data()}, n, m, nx, B, nullptr);
  const Vec gwx = readVector(wx), gwz = readVector(wz), gwt = readVector(wt);
  const Vec gdq = readVector(dq), gdb = readVector(db);
  for (std::int64_t b = 0; b < B; ++b) {
    // lt is the last entry of the problem's lambda, its tau component.
    const double t = tau[b], lt = lambda[b * N + N - 1];
    double quad = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      EXPECT_EQ(gwx[b * n + i], -((2.0 / t) * Px[b * n + i]) - q[b * n + i]);
      const double bar = lt * x[b * n + i] - t * lambda[b * N + i];
      EXPECT_EQ(gdq[b * n + i], (bar * c[b]) / dInv[b * n + i]);
      // The quadratic form is accumulated with fma in index order, so the exact comparison of wt
      // depends on the kernel doing the same.
      quad = std::fma(x[b * n + i], Px[b * n + i], quad);
    }
    EXPECT_EQ(gwt[b], quad / (t * t));
    for (std::int64_t i = 0; i < m; ++i) {
      EXPECT_EQ(gwz[b * m + i], -bv[b * m + i]);
      EXPECT_EQ(gdb[b * m + i],
                std::fma(t, lambda[b * N + n + i], lt * z[b * m + i]) / eInv[b * m + i]);
    }
  }
}

// dP and dA of the equilibrated problem, mapped to the user frame, on every
// entry of patterns whose rows differ in length: those of the fixture (an
// empty row in A), and a long one whose entries outnumber the threads of a
// block, with runs of empty rows.
TEST_P(Adjoint, MatrixGradientsOnTheirPatternsAndBackToTheUserFrame) {
  // Row i holds 0 entries when i % 7 < 3, otherwise i % 5 + 1 entries, with columns 0, 1, … taken
  // mod n. For example, row 3 holds columns 0 to 3, while rows 0 to 2 and 7 to 9 are empty, which
  // gives runs of three empty rows.
  const I64 longCols = [&] {
    I64 cols;
    for (std::int64_t i = 0; i < 300; ++i) {
      for (std::int64_t j = 0; j < (i % 7 < 3 ? 0 : i % 5 + 1); ++j) cols.push_back(j % n);
    }
    return cols;
  }();
  // The row offsets are the prefix sums of those same row lengths.
  const I64 longRows = [&] {
    I64 rows{0};
    for (std::int64_t i = 0; i < 300; ++i)
      rows.push_back(rows.back() + (i % 7 < 3 ? 0 : i % 5 + 1));
    return rows;
  }();
  // The pattern must hold more than 256 entries, so a pattern that shrinks below that stops the
  // test here.
  ASSERT_GT(longCols.size(), 256u);
  const Vec x = random(n * B), tau = random(B, 0.5, 2.0), dInv = random(n * B, 0.5, 2.0);
  const Vec c = random(B, 0.5, 2.0);
  BatchedVector vx = makeVector(x, n, B), vtau = makeVector(tau, 1, B);
  BatchedVector vdInv = makeVector(dInv, n, B), vc = makeVector(c, 1, B);
  std::int64_t *longRowsDev = deviceCopy(longRows), *longColsDev = deviceCopy(longCols);
  struct Case {
    const I64 &rows, &cols;
    const std::int64_t *dRows, *dCols;
    std::int64_t m;
  };
  for (const Case& k : {Case{kARows, kACols, aRows, aCols, m},
                        Case{longRows, longCols, longRowsDev, longColsDev, 300}}) {
    // N is recomputed per case and shadows the file's constant. For the long case it is 4 + 600 +
    // 3 + 1 = 608.
    const std::int64_t N = n + 2 * k.m + nx + 1, nnzA = static_cast<std::int64_t>(k.cols.size());
    const std::int64_t nnzP = static_cast<std::int64_t>(kPCols.size());
    const Vec lambda = random(N * B), z = random(k.m * B), eInv = random(k.m * B, 0.5, 2.0);
    BatchedVector vl = makeVector(lambda, N, B), vz = makeVector(z, k.m, B);
    BatchedVector veInv = makeVector(eInv, k.m, B), dP(nnzP, B), dA(nnzA, B);
    const EquilibratedFrame frame{vdInv.data(), veInv.data(), vc.data()};
    // P and its pattern are the same in both cases; only A and its row count change.
    const CsrPattern P{pRows, pCols, n, nnzP}, A{k.dRows, k.dCols, k.m, nnzA};
    compute_dP_gradient_hsde(dP.data(), P, vl.data(), vx.data(), vtau.data(), frame, k.m, nx, B,
                             nullptr);
    compute_dA_gradient_hsde(dA.data(), A, vl.data(), vx.data(), vz.data(), frame, n, N, B,
                             nullptr);
    const Vec userP = readVector(dP), userA = readVector(dA);
    for (std::int64_t b = 0; b < B; ++b) {
      const double* l = lambda.data() + b * N;
      const double* xb = x.data() + b * n;
      for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t e = kPRows[i]; e < kPRows[i + 1]; ++e) {
          const std::int64_t j = kPCols[e];
          // bar is symmetric in i and j: l_tau x_i x_j - (tau/2)(l_i x_j + l_j x_i). It is mapped
          // to the user frame by c / (d_i d_j).
          const double bar =
              l[N - 1] * xb[i] * xb[j] - (tau[b] / 2) * (l[i] * xb[j] + l[j] * xb[i]);
          EXPECT_NEAR(userP[b * nnzP + e], c[b] / (dInv[b * n + i] * dInv[b * n + j]) * bar, 1e-14);
        }
      }
      // (0, 2) and (2, 0) are both stored: the same value.
      EXPECT_EQ(userP[b * nnzP + 1], userP[b * nnzP + 4]);
      // Entries 1 and 4 are (0, 2) and (2, 0), and entries 3 and 6 are (1, 3) and (3, 1).
      EXPECT_EQ(userP[b * nnzP + 3], userP[b * nnzP + 6]);
      for (std::int64_t i = 0; i < k.m; ++i) {
        for (std::int64_t e = k.rows[i]; e < k.rows[i + 1]; ++e) {
          const std::int64_t j = k.cols[e];
          // An entry (i, j) of A gets -(z_i l_j + l_{n+i} x_j), divided by eInv_i dInv_j.
          const double bar = -(z[b * k.m + i] * l[j] + l[n + i] * xb[j]);
          EXPECT_NEAR(userA[b * nnzA + e], bar / (eInv[b * k.m + i] * dInv[b * n + j]), 1e-14)
              << "row " << i << " entry " << e;
        }
      }
    }
  }
  cudaFree(longRowsDev);
  cudaFree(longColsDev);

  // Empty patterns launch nothing and leave the outputs as they are.
  BatchedVector untouched = makeVector(Vec(B, 7.0), 1, B), vl(N, B), vz(m, B), veInv(m, B);
  const EquilibratedFrame frame{vdInv.data(), veInv.data(), vc.data()};
  compute_dP_gradient_hsde(untouched.data(), {pRows, pCols, n, 0}, vl.data(), vx.data(),
                           vtau.data(), frame, m, nx, B, nullptr);
  compute_dA_gradient_hsde(untouched.data(), {aRows, aCols, m, 0}, vl.data(), vx.data(), vz.data(),
                           frame, n, N, B, nullptr);
  EXPECT_EQ(readVector(untouched), Vec(B, 7.0));
}

// The expected values are equilibrated z_x = c z_x / d, its unscaling times the scale gives back
// z_x, and the equilibrated dz_x = z_x d / c. Here d is dInv at column kIdx[k].
TEST_P(Adjoint, FrameConversions) {
  const Vec zx = random(nx * B), dInv = random(n * B, 0.5, 2.0), c = random(B, 0.5, 2.0);
  const Vec scale = random(B, 0.5, 2.0), z = random(m * B), s = random(m * B);
  BatchedVector vzx = makeVector(zx, nx, B), vdInv = makeVector(dInv, n, B);
  BatchedVector vc = makeVector(c, 1, B), vscale = makeVector(scale, 1, B);
  BatchedVector eq(nx, B), back(nx, B), deq(nx, B);
  const DirectXScaling sc{vdInv.data(), vc.data(), idx, n, nx};
  equilibrate_z_x(eq.data(), vzx.data(), sc, B, nullptr);
  unscale_z_x(back.data(), eq.data(), sc, vscale.data(), B, nullptr);
  equilibrate_dz_x(deq.data(), vzx.data(), sc, B, nullptr);
  const Vec geq = readVector(eq), gback = readVector(back), gdeq = readVector(deq);
  for (std::int64_t b = 0; b < B; ++b) {
    for (std::int64_t k = 0; k < nx; ++k) {
      const double di = dInv[b * n + kIdx[k]];
      EXPECT_EQ(geq[b * nx + k], c[b] * zx[b * nx + k] / di);
      // unscaling undoes the equilibration up to the scale.
      EXPECT_NEAR(gback[b * nx + k] * scale[b], zx[b * nx + k], 1e-15);
      EXPECT_EQ(gdeq[b * nx + k], (1.0 / c[b]) * (zx[b * nx + k] * di));
    }
  }
  BatchedVector vz = makeVector(z, m, B), vs = makeVector(s, m, B), u(m, B);
  // u is checked element by element as exactly z - s.
  compute_u_from_z_s(u.data(), vz.data(), vs.data(), m, B, nullptr);
  const Vec gu = readVector(u);
  for (std::size_t i = 0; i < gu.size(); ++i) EXPECT_EQ(gu[i], z[i] - s[i]);
}

// Diagonal systems a x = b solved with the shift 1e-8 (x = a b / (a^2 +
// 1e-8)) and refined; problems of three entries.
Vec refineDiagonal(const Vec& a, const Vec& b) {
  constexpr double delta = 1e-8;
  const std::int64_t len = 3, batch = static_cast<std::int64_t>(a.size()) / len;
  // The shifted solve of a residual r is x = a r / (a^2 + delta). For a = 2 and r = 1 it gives 2 /
  // 4.00000001, just under the exact 0.5.
  auto shifted = [&](const Vec& r) {
    Vec x(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) x[i] = a[i] * r[i] / (a[i] * a[i] + delta);
    return x;
  };
  // Refinement starts from the shifted solve of b itself.
  BatchedVector x = makeVector(shifted(b), len, batch);
  AdjointRefinement refinement(len, batch);
  // The first callback returns the residual b - a x and the second the shifted solve of a
  // residual. Both work on host copies and write their result back to the device.
  refinement.refine(
      x.data(),
      [&](const double* at, double* r, cudaStream_t) {
        Vec res = testing::readTable(at, len * batch);
        for (std::size_t i = 0; i < res.size(); ++i) res[i] = b[i] - a[i] * res[i];
        cudaMemcpy(r, res.data(), res.size() * sizeof(double), cudaMemcpyHostToDevice);
      },
      [&](const double* r, double* dx, cudaStream_t) {
        const Vec d = shifted(testing::readTable(r, len * batch));
        cudaMemcpy(dx, d.data(), d.size() * sizeof(double), cudaMemcpyHostToDevice);
      },
      nullptr);
  return readVector(x);
}

// Problem 0 is well conditioned: refined to b / a. Problem 1 has an entry
// with a^2 = delta, whose shifted solve halves the error per step: it never
// settles, and its bounded steps must keep the result linear in b. Problem 2
// has a NaN: its solution is left as it is, the others go on.
TEST_P(Adjoint, RefinementReachesTheUnshiftedSolutionAndStaysLinear) {
  // The problems are {2, 0.5, 0.05}, {1, 1e-4, 1} and {1, 2, 3}. For a = 1e-4, a^2 equals delta,
  // so the shifted solve gives b / (2a) and each correction halves the remaining error.
  const Vec a{2.0, 0.5, 0.05, 1.0, 1e-4, 1.0, 1.0, 2.0, 3.0};
  const Vec b1 = random(9), b2 = random(9);
  Vec b3(9), nanB = b1;
  // b3 = 2 b1 - 3 b2, so refining it must give 2 x1 - 3 x2 if the refinement stays linear in b.
  for (std::size_t i = 0; i < b3.size(); ++i) b3[i] = 2.0 * b1[i] - 3.0 * b2[i];
  // Index 7 lies in problem 2, entries 6 to 8.
  nanB[7] = std::nan("");
  const Vec x1 = refineDiagonal(a, b1), x2 = refineDiagonal(a, b2), x3 = refineDiagonal(a, b3);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(x1[i], b1[i] / a[i], 1e-14 * std::abs(b1[i] / a[i]));
  for (std::size_t i = 0; i < x3.size(); ++i) {
    const double combined = 2.0 * x1[i] - 3.0 * x2[i];
    EXPECT_NEAR(x3[i], combined, 1e-12 * (1.0 + std::abs(combined))) << i;
  }
  // Towards b / a from the shifted solution b / (2a), never past it.
  EXPECT_GT(std::abs(x1[4]), 0.5 * std::abs(b1[4] / a[4]));
  // Halving steps from b / (2a) approach b / a from below in magnitude and never reach it.
  EXPECT_LT(std::abs(x1[4]), std::abs(b1[4] / a[4]));
  const Vec withNan = refineDiagonal(a, nanB);
  EXPECT_TRUE(std::isnan(withNan[7]));
  for (const std::size_t i : {6, 8}) {
    // Entries 6 and 8 of the NaN problem keep the shifted initial solve bit for bit.
    EXPECT_EQ(withNan[i], nanB[i] * a[i] / (a[i] * a[i] + 1e-8)) << i;
  }
  // Problems 0 and 1 come out identical to the run without the NaN, so the NaN stays inside
  // problem 2.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(withNan[i], x1[i]) << i;
}

ZERBAL_SCHEDULED_SUITE(Adjoint);

}  // namespace
}  // namespace zerbal
