/*
 * Checks the batched vector kernels against plain host loops, mostly bit for bit. A BatchedVector
 * holds n entries for each problem, laid out problem after problem, so index b * n + i is entry i
 * of problem b. makeVector builds one from host values in that layout, and readVector returns its
 * contents. Element-wise and per-problem scalar kernels must match references that reproduce their
 * fma use exactly. The reductions (mean, infinity norm, dot and fused quadratic form) are compared
 * within a tolerance that grows with length, and IEEE special values, status masks, step updates
 * and batchSetConstant's staging are checked case by case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../device_test_support.h"
#include "../host_schedules.h"
#include "core/batched_vector.h"
#include "core/csr.h"
#include "core/vector_kernels.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::makeVector;
using testing::readVector;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Values = std::vector<double>;

// Returns count seeded uniform values in [lo, hi), by default [-2, 2).
Values random(std::size_t count, std::uint64_t seed, double lo = -2.0, double hi = 2.0) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  Values v(count);
  for (double& x : v) x = dist(gen);
  return v;
}

// Bitwise equality, so that signed zeros and NaN payloads count.
void expectSameBits(const Values& got, const Values& want) {
  // ASSERT stops here when the sizes differ, before the loop reads past the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
        << "entry " << i << ": " << got[i] << " vs " << want[i];
  }
}

class VectorKernels : public testing::ScheduledTest {};
ZERBAL_SCHEDULED_SUITE(VectorKernels);

// ---- element-wise operations against plain loops ----------------------------

struct Binary {
  // name labels the case in the trace, run applies the kernel to (out, a, b), and reference gives
  // one expected element from the matching x and y entries.
  const char* name;
  std::function<void(BatchedVector&, const BatchedVector&, const BatchedVector&)> run;
  std::function<double(double, double)> reference;
};

TEST_P(VectorKernels, ElementwiseBinaryOperationsMatchPlainLoops) {
  const std::int64_t n = 300, batch = 3;
  const Values x = random(n * batch, 1), y = random(n * batch, 2);
  // Each reference copies the kernel's floating-point form. axpby reads out, which starts as y,
  // and becomes fma(a, 2, y * 1). waxpby writes fma(a, 1, b * -1), and the division and
  // multiplication cases are plain.
  const std::vector<Binary> cases = {
      {"axpby", [](auto& out, auto& a, auto&) { axpby(out, a, 2.0, 1.0, nullptr); },
       [](double a, double y0) { return std::fma(a, 2.0, y0 * 1.0); }},
      {"waxpby", [](auto& out, auto& a, auto& b) { waxpby(out, a, b, 1.0, -1.0, nullptr); },
       [](double a, double b) { return std::fma(a, 1.0, b * -1.0); }},
      {"elementwise_div", [](auto& out, auto& a, auto& b) { elementwise_div(out, a, b, nullptr); },
       [](double a, double b) { return a / b; }},
      {"elementwise_mul", [](auto& out, auto& a, auto& b) { elementwise_mul(out, a, b, nullptr); },
       [](double a, double b) { return a * b; }},
  };
  for (const Binary& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts as a copy of y, because axpby updates its first argument in place.
    BatchedVector out = makeVector(y, n, batch);
    BatchedVector a = makeVector(x, n, batch);
    BatchedVector b = makeVector(y, n, batch);
    c.run(out, a, b);
    Values want(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) want[k] = c.reference(x[k], y[k]);
    expectSameBits(readVector(out), want);
  }
}

// s holds one scalar per problem. Problem 2's scalar is 0, so div must produce x / 0, an infinity
// of x's sign, bit for bit, while axpby_scaled must equal fma(s, y, x).
TEST_P(VectorKernels, PerProblemScalarsApplyToTheirOwnProblem) {
  const std::int64_t n = 257, batch = 4;
  const Values x = random(n * batch, 3), y = random(n * batch, 4);
  const Values s = {2.0, -0.5, 0.0, 3.0};
  BatchedVector xs = makeVector(x, n, batch), ys = makeVector(y, n, batch),
                ss = makeVector(s, 1, batch);
  BatchedVector mul(n, batch), div(n, batch), scaled(n, batch);
  mul_per_batch(mul, xs, ss, nullptr);
  div_per_batch(div, xs, ss, nullptr);
  axpby_scaled(scaled, xs, ss, ys, nullptr);
  Values wantMul(x.size()), wantDiv(x.size()), wantScaled(x.size());
  for (std::int64_t b = 0; b < batch; ++b) {
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t k = b * n + i;
      wantMul[k] = x[k] * s[b];
      wantDiv[k] = x[k] / s[b];
      wantScaled[k] = std::fma(s[b], y[k], x[k]);
    }
  }
  expectSameBits(readVector(mul), wantMul);
  expectSameBits(readVector(div), wantDiv);
  expectSameBits(readVector(scaled), wantScaled);
}

TEST_P(VectorKernels, SafeDivisionAtAndAroundItsEpsilon) {
  const double eps = 1e-14;
  // Divisors smaller in magnitude than eps are expected to become eps with the divisor's sign. So
  // 0 and 5e-15 give 3 / 1e-14 and -0 gives -3 / 1e-14. NaN follows its sign bit the same way,
  // 2e-14 divides normally, and infinity gives 0.
  const Values y = {0.0, -0.0, 1e-14, -1e-14, 2e-14, kNaN, -kNaN, 5e-15, kInf};
  const Values x(y.size(), 3.0);
  const Values want = {3.0 / 1e-14, -3.0 / 1e-14, 3.0 / 1e-14, -3.0 / 1e-14, 3.0 / 2e-14,
                       3.0 / 1e-14, -3.0 / 1e-14, 3.0 / 1e-14, 0.0};
  const auto n = static_cast<std::int64_t>(y.size());
  BatchedVector out(n, 1), xs = makeVector(x, n, 1), ys = makeVector(y, n, 1);
  safe_elementwise_div(out, xs, ys, eps, nullptr);
  expectSameBits(readVector(out), want);
}

TEST_P(VectorKernels, FlatOperations) {
  const Values in = {2.0, -0.0, 0.0, 3.0, kInf, kNaN};
  const auto count = static_cast<std::int64_t>(in.size());
  BatchedVector src = makeVector(in, count, 1), out(count, 1);
  reciprocal(out.data(), src.data(), count, nullptr);
  // The reciprocal of -0 is -inf and of inf is 0, and NaN stays NaN.
  expectSameBits(readVector(out), {0.5, -kInf, kInf, 1.0 / 3.0, 0.0, kNaN});

  BatchedVector filled(1000, 1);
  // Only the first 999 of the 1000 entries are set; the last must stay 0.0.
  setConstant(filled.data(), 999, -1.5, nullptr);
  Values want(1000, -1.5);
  want[999] = 0.0;
  expectSameBits(readVector(filled), want);
}

TEST_P(VectorKernels, ScaleAndMean) {
  // The lengths are 1, 255, 256, 257 and 100000, on both sides of 256 and one long vector.
  for (const std::int64_t n : {1, 255, 256, 257, 100000}) {
    SCOPED_TRACE(n);
    const std::int64_t batch = 3;
    const Values x = random(n * batch, 5 + n);
    BatchedVector xs = makeVector(x, n, batch), mean(1, batch);
    compute_mean(xs, mean, nullptr);
    const Values got = readVector(mean);
    for (std::int64_t b = 0; b < batch; ++b) {
      long double sum = 0;
      for (std::int64_t i = 0; i < n; ++i) sum += x[b * n + i];
      // The reference sums in long double and multiplies by 1/n. The tolerance grows with n; for n
      // = 100000 it is 1e-13 * 100000 / 256 + 1e-15, about 3.9e-11.
      EXPECT_NEAR(got[b], static_cast<double>(sum) * (1.0 / n), 1e-13 * n / 256.0 + 1e-15);
    }
    scale_by_scalar(xs, -2.0, nullptr);
    const Values scaled = readVector(xs);
    // Multiplying by -2 only flips the sign and doubles, so the scaled values must match exactly.
    for (std::size_t k = 0; k < x.size(); ++k) ASSERT_EQ(scaled[k], x[k] * -2.0);
  }
  // The mean of zero-length problems must be 0.0, overwriting the 7s placed there first.
  BatchedVector empty(0, 2), mean = makeVector({7.0, 7.0}, 1, 2);
  compute_mean(empty, mean, nullptr);
  expectSameBits(readVector(mean), {0.0, 0.0});
}

TEST_P(VectorKernels, InfNormAndDotOnMultiBlockSizes) {
  for (const std::int64_t n : {1, 255, 256, 257, 100000}) {
    SCOPED_TRACE(n);
    const std::int64_t batch = 3;
    Values x = random(n * batch, 20 + n), y = random(n * batch, 40 + n);
    x[n - 1] = -7.5;  // the largest magnitude of problem 0 is negative
    x[n] = kNaN;      // a NaN in problem 1 does not displace its numbers
    BatchedVector xs = makeVector(x, n, batch), ys = makeVector(y, n, batch);
    // Outputs start at 9, so a reduction that writes nothing fails the comparison.
    BatchedVector norm = makeVector({9, 9, 9}, 1, batch), dot = makeVector({9, 9, 9}, 1, batch);
    compute_inf_norm(xs, norm, nullptr);
    dot_batched(dot, xs, ys, nullptr);
    const Values gotNorm = readVector(norm), gotDot = readVector(dot);
    for (std::int64_t b = 0; b < batch; ++b) {
      double wantNorm = 0.0;
      long double wantDot = 0;
      for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[b * n + i];
        // The norm reference skips NaN, but the dot reference keeps it, so problem 1's dot must be
        // NaN while its norm stays finite.
        if (!std::isnan(v)) wantNorm = std::max(wantNorm, std::fabs(v));
        wantDot += static_cast<long double>(v) * y[b * n + i];
      }
      EXPECT_EQ(gotNorm[b], wantNorm) << "problem " << b;
      if (b == 1) {
        EXPECT_TRUE(std::isnan(gotDot[b]));
      } else {
        EXPECT_NEAR(gotDot[b], static_cast<double>(wantDot), 1e-12 * n / 256.0 + 1e-15);
      }
    }
  }
}

// A NaN between two numbers in one short vector must not hide -5.0, so the norm is 5.
TEST_P(VectorKernels, InfNormIgnoresNaNInsideABlock) {
  BatchedVector x = makeVector({3.0, kNaN, -5.0}, 3, 1), out(1, 1);
  compute_inf_norm(x, out, nullptr);
  EXPECT_EQ(readVector(out)[0], 5.0);
}

// Reductions over zero-length input must write 0 to every problem. This includes the quadratic
// form, both for a CSR with no rows and for a 4 x 4 P with no entries, even though x is all ones.
TEST_P(VectorKernels, ReductionsOfEmptyInputsAreZero) {
  BatchedVector empty(0, 3), out = makeVector({1, 2, 3}, 1, 3);
  compute_inf_norm(empty, out, nullptr);
  expectSameBits(readVector(out), {0, 0, 0});
  out.setConstant(4.0, nullptr);
  dot_batched(out, empty, empty, nullptr);
  expectSameBits(readVector(out), {0, 0, 0});
  out.setConstant(4.0, nullptr);
  CSR noEntries(0, 0, 0, 3);
  fused_quad_form(out, noEntries, empty, empty, nullptr);
  expectSameBits(readVector(out), {0, 0, 0});
  CSR emptyP(4, 4, 0, 3);
  BatchedVector x(4, 3);
  x.setConstant(1.0, nullptr);
  out.setConstant(4.0, nullptr);
  fused_quad_form(out, emptyP, x, x, nullptr);
  expectSameBits(readVector(out), {0, 0, 0});
}

// P with both triangles of a symmetric pattern, some rows empty.
TEST_P(VectorKernels, FusedQuadFormMatchesDenseReference) {
  for (const std::int64_t n : {1, 255, 256, 257, 100000}) {
    SCOPED_TRACE(n);
    const std::int64_t batch = 2;
    std::vector<std::int64_t> offsets = {0}, cols;
    for (std::int64_t i = 0; i < n; ++i) {
      // Rows with i % 7 == 3 are empty. Every other row holds columns i - 1, i and i + 1 where
      // they exist.
      if (i % 7 != 3) {
        if (i > 0) cols.push_back(i - 1);
        cols.push_back(i);
        if (i + 1 < n) cols.push_back(i + 1);
      }
      offsets.push_back(static_cast<std::int64_t>(cols.size()));
    }
    const auto nnz = static_cast<std::int64_t>(cols.size());
    CSR P(n, n, nnz, batch);
    P.uploadStructure(offsets.data(), cols.data(), nullptr);
    const Values values = random(nnz * batch, 60 + n);
    cudaMemcpy(P.values.get(), values.data(), values.size() * sizeof(double),
               cudaMemcpyHostToDevice);
    const Values x = random(n * batch, 70 + n), y = random(n * batch, 80 + n);
    BatchedVector xs = makeVector(x, n, batch), ys = makeVector(y, n, batch), out(1, batch);
    fused_quad_form(out, P, xs, ys, nullptr);
    const Values got = readVector(out);
    for (std::int64_t b = 0; b < batch; ++b) {
      long double want = 0;
      for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t k = offsets[i]; k < offsets[i + 1]; ++k) {
          // The reference sums x_i * P_ik * y_col over every stored entry in long double, which is
          // x^T P y for each problem.
          want += static_cast<long double>(x[b * n + i]) * values[b * nnz + k] * y[b * n + cols[k]];
        }
      }
      EXPECT_NEAR(got[b], static_cast<double>(want), 1e-12 * n / 64.0 + 1e-14);
    }
  }
}

// ---- per-problem and IEEE special cases ----------------------------------------

TEST_P(VectorKernels, SanitizeAlpha) {
  // NaN of either sign, negative infinity and every negative value, even -1e-300, become +0.0.
  // -0.0 stays -0.0, and +inf and positive values pass through unchanged.
  const Values in = {kNaN, -kInf, -1e-300, -0.0, kInf, 0.5, -kNaN, -3.0};
  const Values want = {0.0, 0.0, 0.0, -0.0, kInf, 0.5, 0.0, 0.0};
  BatchedVector alpha = makeVector(in, 1, static_cast<std::int64_t>(in.size()));
  sanitize_alpha(alpha, nullptr);
  expectSameBits(readVector(alpha), want);
}

TEST_P(VectorKernels, ComputeMuStep) {
  const Values in = {1.0, 10.0, kNaN, -4.0};
  BatchedVector src = makeVector(in, 1, 4), out(1, 4);
  compute_mu_step(out, src, 0.5, 2.0, nullptr);
  // The expected outputs equal src * 0.5 capped at 2.0, with NaN mapping to 2.0: 1 gives 0.5, 10
  // gives 2 and -4 gives -2.
  expectSameBits(readVector(out), {0.5, 2.0, 2.0, -2.0});
}

// A problem with a NaN in dx, dz or ds gets all three zeroed. An infinity alone, as in problem 0,
// leaves the problem unchanged, and problem 3 is untouched.
TEST_P(VectorKernels, ZeroNanStepZeroesOnlyTheAffectedProblem) {
  const std::int64_t n = 3, m = 2, batch = 4;
  Values dx = random(n * batch, 90), dz = random(m * batch, 91), ds = random(m * batch, 92);
  dx[0 * n + 1] = kInf;  // problem 0: an infinity is valid
  ds[1 * m + 1] = kNaN;  // problem 1: NaN in ds only
  dx[2 * n + 2] = kNaN;  // problem 2: NaN in dx
  BatchedVector x = makeVector(dx, n, batch), z = makeVector(dz, m, batch),
                s = makeVector(ds, m, batch);
  zero_nan_step(x, z, s, n, m, nullptr);
  Values wantX = dx, wantZ = dz, wantS = ds;
  for (const std::int64_t b : {1, 2}) {
    for (std::int64_t i = 0; i < n; ++i) wantX[b * n + i] = 0.0;
    for (std::int64_t j = 0; j < m; ++j) wantZ[b * m + j] = wantS[b * m + j] = 0.0;
  }
  expectSameBits(readVector(x), wantX);
  expectSameBits(readVector(z), wantZ);
  expectSameBits(readVector(s), wantS);
}

TEST_P(VectorKernels, ApplyStepMovesEveryPartWithItsProblemsAlpha) {
  // The size pairs include empty parts, a long x with a short s and z, and the reverse.
  for (const auto& [n, m] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {300, 2}, {1, 513}}) {
    SCOPED_TRACE(std::to_string(n) + ", " + std::to_string(m));
    const std::int64_t batch = 3;
    const Values x = random(n * batch, 1), dx = random(n * batch, 2), s = random(m * batch, 3),
                 ds = random(m * batch, 4), z = random(m * batch, 5), dz = random(m * batch, 6),
                 tau = {1, 2, 3}, dtau = {-1, 0.5, 2}, kappa = {4, 5, 6}, dkappa = {1, 1, -1},
                 alpha = {0.5, 0.0, 0.25};
    BatchedVector X = makeVector(x, n, batch), DX = makeVector(dx, n, batch),
                  S = makeVector(s, m, batch), DS = makeVector(ds, m, batch),
                  Z = makeVector(z, m, batch), DZ = makeVector(dz, m, batch),
                  T = makeVector(tau, 1, batch), DT = makeVector(dtau, 1, batch),
                  K = makeVector(kappa, 1, batch), DK = makeVector(dkappa, 1, batch),
                  A = makeVector(alpha, 1, batch);
    apply_step(X, DX, S, DS, Z, DZ, T, DT, K, DK, A, nullptr);
    // Builds the expected fma(alpha_b, d, v) for each problem, with len entries per problem.
    auto stepped = [&](const Values& v, const Values& d, std::int64_t len) {
      Values out(v.size());
      for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t i = 0; i < len; ++i) {
          out[b * len + i] = std::fma(alpha[b], d[b * len + i], v[b * len + i]);
        }
      }
      return out;
    };
    expectSameBits(readVector(X), stepped(x, dx, n));
    expectSameBits(readVector(S), stepped(s, ds, m));
    expectSameBits(readVector(Z), stepped(z, dz, m));
    expectSameBits(readVector(T), stepped(tau, dtau, 1));
    expectSameBits(readVector(K), stepped(kappa, dkappa, 1));
  }
}

TEST_P(VectorKernels, ApplyStepZx) {
  const std::int64_t count = 260, batch = 2;
  const Values z = random(count * batch, 7), dz = random(count * batch, 8), alpha = {2.0, -1.0};
  BatchedVector Z = makeVector(z, count, batch), DZ = makeVector(dz, count, batch),
                A = makeVector(alpha, 1, batch);
  apply_step_z_x(Z, DZ, A, count, nullptr);
  Values want(z.size());
  for (std::int64_t k = 0; k < count * batch; ++k)
    want[k] = std::fma(alpha[k / count], dz[k], z[k]);
  expectSameBits(readVector(Z), want);
  // A count of 0 must change nothing; Z still matches the result of the first call.
  apply_step_z_x(Z, DZ, A, 0, nullptr);
  expectSameBits(readVector(Z), want);
}

TEST_P(VectorKernels, WarmStartScalingUsesEachProblemsScales) {
  const std::int64_t n = 3, m = 300, batch = 2;
  const Values x = random(n * batch, 9), z = random(m * batch, 10), s = random(m * batch, 11),
               xs = random(n * batch, 12), zs = random(m * batch, 13), ss = random(m * batch, 14),
               c = {2.0, 0.5};
  BatchedVector X = makeVector(x, n, batch), Z = makeVector(z, m, batch),
                S = makeVector(s, m, batch), XS = makeVector(xs, n, batch),
                ZS = makeVector(zs, m, batch), SS = makeVector(ss, m, batch),
                C = makeVector(c, 1, batch);
  fused_warm_start_scaling(X, Z, S, XS, ZS, SS, C, nullptr);
  Values wantX(x.size()), wantZ(z.size()), wantS(s.size());
  for (std::size_t k = 0; k < x.size(); ++k) wantX[k] = x[k] * xs[k];
  for (std::size_t k = 0; k < z.size(); ++k) {
    // z is multiplied by the product c * zs, taken in that order, while x and s take only their
    // own scales.
    wantZ[k] = z[k] * (c[k / m] * zs[k]);
    wantS[k] = s[k] * ss[k];
  }
  expectSameBits(readVector(X), wantX);
  expectSameBits(readVector(Z), wantZ);
  expectSameBits(readVector(S), wantS);
}

TEST_P(VectorKernels, StatusMasks) {
  // The list covers 0 to 12 and the out-of-range values 100 and -1.
  const std::vector<std::int32_t> status = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 100, -1};
  const auto count = static_cast<std::int64_t>(status.size());
  std::int32_t* deviceStatus = nullptr;
  ASSERT_EQ(cudaMalloc(&deviceStatus, status.size() * sizeof(std::int32_t)), cudaSuccess);
  cudaMemcpy(deviceStatus, status.data(), status.size() * sizeof(std::int32_t),
             cudaMemcpyHostToDevice);
  Values a(count), b(count);
  for (std::int64_t k = 0; k < count; ++k) {
    a[k] = 1.0 + k;
    b[k] = -1.0 - k;
  }
  BatchedVector A = makeVector(a, 1, count), B = makeVector(b, 1, count), out(1, count);
  BatchedVector obj = makeVector(a, 1, count), dual = makeVector(b, 1, count);
  build_normalization_scale(out, A, B, deviceStatus, count, nullptr);
  set_infeasible_obj_nan(obj, dual, deviceStatus, count, nullptr);
  // The expected NaN is built from this exact bit pattern because the comparison is bitwise.
  const double quietNaN = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
  Values wantScale = a, wantObj = a, wantDual = b;
  // Only statuses 2, 3, 5 and 6 are expected to take b into the scale and NaN into the objective
  // and dual; every other status keeps a and b.
  for (const int k : {2, 3, 5, 6}) {
    wantScale[k] = b[k];
    wantObj[k] = wantDual[k] = quietNaN;
  }
  expectSameBits(readVector(out), wantScale);
  expectSameBits(readVector(obj), wantObj);
  expectSameBits(readVector(dual), wantDual);
  cudaFree(deviceStatus);
}

TEST_P(VectorKernels, BatchSetConstantFillsEveryListedPrefix) {
  BatchedVector a(300, 1), b(5, 2), c(40, 1);
  batchSetConstant({}, {}, 1.0, nullptr);  // nothing to do
  // Zero sizes must leave the arrays at their initial zeros.
  batchSetConstant({a.data(), b.data()}, {0, 0}, 1.0, nullptr);
  expectSameBits(readVector(a), Values(300, 0.0));
  // Each pointer's first size entries are set. b holds 5 x 2 = 10 entries but gets only its first
  // 7, and c gets 33 of its 40.
  batchSetConstant({a.data(), b.data(), c.data()}, {300, 7, 33}, 2.5, nullptr);
  Values wantB(10, 0.0), wantC(40, 0.0);
  for (int i = 0; i < 7; ++i) wantB[i] = 2.5;
  for (int i = 0; i < 33; ++i) wantC[i] = 2.5;
  expectSameBits(readVector(a), Values(300, 2.5));
  expectSameBits(readVector(b), wantB);
  expectSameBits(readVector(c), wantC);
  // A longer list than any before grows the staging.
  std::vector<BatchedVector> many;
  std::vector<double*> pointers;
  for (int k = 0; k < 20; ++k) {
    many.emplace_back(3, 1);
    pointers.push_back(many.back().data());
  }
  batchSetConstant(pointers, std::vector<std::int64_t>(20, 3), -1.0, nullptr);
  for (const BatchedVector& v : many) expectSameBits(readVector(v), Values(3, -1.0));
}

// A list of 1000 pointers forces the staging to grow. Failing the first allocation must name
// d_ptrs and failing the second must name d_sizes, each followed by the CUDA error string. Once
// the failure is disarmed, the same call must succeed.
TEST(BatchSetConstantStaging, FailedGrowthThrowsAndTheNextCallRecovers) {
  BatchedVector v(4, 1);
  std::vector<double*> pointers(1000, v.data());  // longer than any list before
  const std::vector<std::int64_t> sizes(1000, 4);
  for (const auto& [nth, message] :
       {std::pair<int, std::string>{1, "batchSetConstant: cudaMalloc for d_ptrs failed: "},
        {2, "batchSetConstant: cudaMalloc for d_sizes failed: "}}) {
    host::failNthAllocation(nth);
    try {
      batchSetConstant(pointers, sizes, 1.0, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message + cudaGetErrorString(cudaErrorMemoryAllocation));
    }
    host::failNthAllocation(0);
  }
  batchSetConstant(pointers, sizes, 6.0, nullptr);
  expectSameBits(readVector(v), Values(4, 6.0));
}

// Zero lengths, a count of 0 and even a negative count of -3 must all return without a kernel
// launch, as shown by the unchanged launch counter.
TEST(VectorKernelsZeroSizes, NothingIsLaunched) {
  BatchedVector empty(0, 2), scalar(1, 2);
  const std::uint64_t before = host::counters().launches;
  axpby(empty, empty, 1.0, 1.0, nullptr);
  elementwise_mul(empty, empty, empty, nullptr);
  scale_by_scalar(empty, 2.0, nullptr);
  setConstant(scalar.data(), 0, 1.0, nullptr);
  reciprocal(scalar.data(), scalar.data(), -3, nullptr);
  build_normalization_scale(scalar, scalar, scalar, nullptr, 0, nullptr);
  EXPECT_EQ(host::counters().launches, before);
}

}  // namespace
}  // namespace zerbal
