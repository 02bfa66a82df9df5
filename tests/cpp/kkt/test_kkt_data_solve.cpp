// KKTData's factorisation and solves against dense solves of the assembled
// system, the static regularisation and its bit-exact undoing, the order of
// operations, the cuDSS set-up and its failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cone_test_support.h"
#include "core/batched_vector.h"
#include "core/cones.h"
#include "kkt/cudss/kkt_data.h"
#include "kkt/cudss/kkt_value_kernels.h"
#include "kkt_test_support.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using Vec = std::vector<double>;
using testing::BatchedPattern;
using testing::Dense;
using testing::denseSolve;
using testing::expectThrowWithMessage;
using testing::makeBatchedPattern;
using testing::readCsr;
using testing::readTable;
using testing::readVector;
using testing::relativeError;
using testing::symmetricFromUpper;
using testing::writeVector;

// Three problems per batch; the warm-up and failure tests below read this count back, e.g. the
// "batchSize: 3" line on standard error.
constexpr std::int64_t kBatch = 3;

// Zero, nonnegative and a second-order cone of dimension 5 (two expansion
// rows) on five variables; every problem of the batch has its own values.
class KKTDataSolve : public ::testing::Test {
 protected:
  // Five variables; A's pattern below has eight rows, one for each constraint of the one zero, two
  // nonnegative and five second-order entries.
  static constexpr std::int64_t n = 5;
  Cones cones;
  std::int64_t m = 0;
  BatchedPattern P, A;

  // Runs before each test. The cones are set up for kBatch before total_constraints() is read, and
  // both patterns are built from the resulting m.
  void SetUp() override {
    cones.num_zero_cones = 1;
    cones.num_nonneg_cones = 2;
    cones.num_so_cones = 1;
    cones.soc_cone_dims = {5};
    cones.setup(kBatch, nullptr);
    m = cones.total_constraints();
    // Upper-triangle pattern of P. The diagonal is 3 + b + 0.5 r, so problem 1, row 2 gets 3 + 1 +
    // 1 = 5; off-diagonals are 0.4 + 0.1 b. The diagonal outweighs the off-diagonal sums in every
    // row.
    P = makeBatchedPattern(n, n, {{0, 1}, {0, 1, 3}, {2}, {1, 3}, {4}}, kBatch,
                           [](std::int64_t b, std::int64_t r, std::int64_t c) {
                             return r == c ? 3.0 + b + 0.5 * r : 0.4 + 0.1 * b;
                           });
    // Each value lies in [0.5, 1.5] and differs per problem through b inside the sine.
    A = makeBatchedPattern(m, n, {{0, 2, 4}, {1}, {3, 4}, {0, 1}, {2}, {3}, {0, 4}, {1, 2}}, kBatch,
                           [](std::int64_t b, std::int64_t r, std::int64_t c) {
                             return 1.0 + 0.5 * std::sin(1.0 + b + 3.0 * r + 7.0 * c);
                           });
  }

  // irSteps sets cuDSS refinement. The default pivotEpsilon of 0 and maxLuNnz of -1 keep the
  // number of config parameters at four, which the set-up failure test relies on.
  std::unique_ptr<KKTData> make(std::int32_t irSteps, std::int64_t batch = kBatch,
                                double pivotEpsilon = 0.0, std::int64_t maxLuNnz = -1) {
    return std::make_unique<KKTData>(n, m, batch, P.rowOffsets.data(), P.colIndices.data(),
                                     pivotEpsilon, P.nnz(), A.rowOffsets.data(),
                                     A.colIndices.data(), A.nnz(), cones, irSteps, false, nullptr,
                                     maxLuNnz);
  }

  // A one-entry-per-problem vector, used here for mu.
  BatchedVector perProblem(double value) {
    BatchedVector v(1, kBatch);
    v.setConstant(value, nullptr);
    return v;
  }

  // P, A and the scaling blocks of a point that differs per problem.
  void load(KKTData& k) {
    // populate has to come before the scaling blocks are written; the ordering test shows that
    // update refuses to run without it.
    k.populate(*P.device, *A.device, nullptr);
    BatchedVector s(m, kBatch), z(m, kBatch), mu = perProblem(1.0);
    cones.initAllCones(s, z, nullptr);
    Vec hs = readVector(s);
    for (std::int64_t b = 0; b < kBatch; ++b) {
      // Scales each slack by 1 + 0.5 b + 0.1 (i mod 3), e.g. 2.1 for b = 2, i = 4, so every
      // problem gets different scalings.
      for (std::int64_t i = 0; i < m; ++i) hs[b * m + i] *= 1.0 + 0.5 * b + 0.1 * (i % 3);
    }
    writeVector(s, hs);
    // ASSERT_TRUE inside a void helper only returns from load; the calling test goes on running.
    ASSERT_TRUE(cones.updateSlackScaling(s, z, mu, 0, nullptr, nullptr));
    k.updateHBlocks(cones, mu.data(), nullptr);
  }

  // A batch of packed right-hand sides with zero expansion entries.
  Vec randomRhs(const KKTData& k, double seed) const {
    // order() counts the expansion rows as well as the n + m rows, so N exceeds n + m here.
    const std::int64_t N = k.order();
    Vec rhs(static_cast<std::size_t>(N * kBatch), 0.0);
    for (std::int64_t b = 0; b < kBatch; ++b) {
      // Only the first n + m entries of each problem are set, leaving the expansion entries at
      // zero; b enters the phase so every problem's right-hand side differs.
      for (std::int64_t i = 0; i < n + m; ++i) rhs[b * N + i] = std::cos(seed + 0.7 * i + 2.1 * b);
    }
    return rhs;
  }

  // Dense solves of every problem's K (plus shift * sign on the diagonal of
  // the x and slack rows).
  static Vec denseSolves(const KKTData& k, const Vec& rhs, const Vec& shift = {}) {
    // Reads K's current values, so the reference is only meaningful once factor has restored the
    // unshifted diagonal.
    const testing::HostCsr hk = readCsr(k.kkt);
    const std::vector<std::int8_t> sign = readTable(k.diag_sign.get(), k.order());
    const std::int64_t N = k.order();
    Vec out;
    for (std::int64_t b = 0; b < k.batch_size; ++b) {
      Dense d = symmetricFromUpper(hk, b);
      if (!shift.empty()) {
        // Shift only the x and slack rows, each by its row's sign; the expansion rows stay
        // unshifted, matching what the regularisation is expected to touch.
        for (std::int64_t i = 0; i < k.n + k.m; ++i) d(i, i) += sign[i] * shift[b];
      }
      // Problem b's right-hand side is the slice [b N, (b + 1) N) of the packed batch.
      const Vec x = denseSolve(d, Vec(rhs.begin() + b * N, rhs.begin() + (b + 1) * N));
      out.insert(out.end(), x.begin(), x.end());
    }
    return out;
  }

  // Copies rhs to the device, solves with the current factors and reads the whole batch back.
  static Vec solve(KKTData& k, const Vec& rhs) {
    BatchedVector r(k.order(), kBatch), x(k.order(), kBatch);
    writeVector(r, rhs);
    k.solve(r.data(), x.data(), nullptr);
    return readVector(x);
  }
};

// With refinement against the restored values, the regularised factors solve
// the unregularised system; the constant right-hand side [-q; b; 0] lands in
// xOut and zOut.
TEST_F(KKTDataSolve, UpdateFactorOnlySolvesTheUnregularisedSystem) {
  // Three refinement steps, which are what remove the regularisation's effect from the result.
  auto k = make(3);
  load(*k);
  const std::int64_t N = k->order();
  // Two expansion rows come from the second-order cone of dimension 5.
  ASSERT_EQ(N, n + m + 2);
  Vec q(n * kBatch), bz(m * kBatch);
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = std::sin(0.3 * i);
  for (std::size_t i = 0; i < bz.size(); ++i) bz[i] = std::cos(0.2 * i);
  BatchedVector qv(n, kBatch), bv(m, kBatch), aux(n, kBatch), rhsWork(N, kBatch),
      solWork(N, kBatch), xOut(n, kBatch), zOut(m, kBatch), s(m, kBatch), z(m, kBatch);
  writeVector(qv, q);
  writeVector(bv, bz);
  // The NaN fill proves that every entry is overwritten, including the zero expansion entries
  // checked below.
  rhsWork.setConstant(std::numeric_limits<double>::quiet_NaN(), nullptr);
  BatchedVector mu = perProblem(1.0);
  ASSERT_TRUE(k->updateFactorOnly(cones, s, z, mu, 0, 1e-7, 1e-9, true, qv, bv, aux, rhsWork,
                                  solWork, xOut, zOut, nullptr));

  // The expected packed constant: -q in the x rows, b in the slack rows and zero in the expansion
  // rows.
  Vec rhs(static_cast<std::size_t>(N * kBatch), 0.0);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (std::int64_t i = 0; i < n; ++i) rhs[b * N + i] = -q[b * n + i];
    for (std::int64_t i = 0; i < m; ++i) rhs[b * N + n + i] = bz[b * m + i];
  }
  EXPECT_EQ(readVector(rhsWork), rhs);
  // The reference uses the restored, unregularised K, so the 1e-10 agreement shows that refinement
  // cancelled the regularisation.
  const Vec want = denseSolves(*k, rhs);
  const Vec x = readVector(xOut), zz = readVector(zOut);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    for (std::int64_t i = 0; i < n; ++i) EXPECT_NEAR(x[b * n + i], want[b * N + i], 1e-10);
    for (std::int64_t i = 0; i < m; ++i) EXPECT_NEAR(zz[b * m + i], want[b * N + n + i], 1e-10);
  }

  // Further solves with the same factors: solve, and solveWithConst leaving
  // the constant solution alone.
  const Vec other = randomRhs(*k, 0.4);
  // The factors from updateFactorOnly stay usable for new right-hand sides.
  EXPECT_LT(relativeError(solve(*k, other), denseSolves(*k, other)), 1e-10);
  BatchedVector r(N, kBatch), out(N, kBatch);
  writeVector(r, other);
  // Its output must match a plain solve bit for bit, and xOut must keep the constant solution from
  // above.
  k->solveWithConst(r.data(), out.data(), xOut.data(), zOut.data(), nullptr);
  EXPECT_EQ(readVector(out), solve(*k, other));
  EXPECT_EQ(readVector(xOut), x);
}

TEST_F(KKTDataSolve, Solve2IsTwoSolvesOneBatchApart) {
  // One refinement step; solve2 has to match the solve helper exactly, refinement included.
  auto k = make(1);
  load(*k);
  // Regularise with constant 1e-8 and no relative part.
  ASSERT_TRUE(k->factor(true, nullptr, 1e-8, 0.0));
  const Vec first = randomRhs(*k, 0.1), second = randomRhs(*k, 5.0);
  Vec both = first;
  both.insert(both.end(), second.begin(), second.end());
  // Twice the batch: the first kBatch columns hold first and the rest hold second, so solve2
  // treats them as two batches sharing one set of factors.
  BatchedVector r(k->order(), 2 * kBatch), x(k->order(), 2 * kBatch);
  writeVector(r, both);
  k->solve2(r.data(), x.data(), nullptr);
  Vec want = solve(*k, first);
  const Vec wantSecond = solve(*k, second);
  want.insert(want.end(), wantSecond.begin(), wantSecond.end());
  EXPECT_EQ(readVector(x), want);
}

// Without refinement the solution is that of the factored matrix: K with
// sign * delta on its diagonal, delta = c + r * max |K_ii| per problem (the
// zero row and the constraint rows shifted down). K's values come back bit for
// bit, also when the factorisation fails.
TEST_F(KKTDataSolve, StaticRegularisationShiftsTheFactoredDiagonalOnly) {
  // No refinement, so the solution shows the shifted matrix that was actually factored.
  auto k = make(0);
  load(*k);
  const Vec before = readTable(k->kkt.values.get(), k->kkt.nnz * kBatch);
  // Worked example: if the largest |K_ii| of a problem were 10, delta would be 0.05 + 0.01 * 10 =
  // 0.15.
  const double c = 0.05, r = 0.01;
  ASSERT_TRUE(k->factor(true, nullptr, c, r));
  // The regularised diagonal is undone bit for bit once factor returns.
  EXPECT_EQ(readTable(k->kkt.values.get(), k->kkt.nnz * kBatch), before);

  const testing::HostCsr hk = readCsr(k->kkt);
  // diag_pos gives each row's diagonal index within one problem's values; problem b's copy lies at
  // b * nnz + p.
  const std::vector<std::int64_t> pos = readTable(k->diag_pos.get(), k->order());
  const Vec delta = readVector(*k->reg_delta);
  // Row n is the zero-cone row, whose diagonal is exactly zero.
  EXPECT_EQ(hk.values[pos[n]], 0.0);  // the zero row
  for (std::int64_t b = 0; b < kBatch; ++b) {
    double largest = 0.0;
    // The maximum runs over all N diagonals, expansion rows included, and over problem b's values
    // only.
    for (const std::int64_t p : pos)
      largest = std::fmax(largest, std::fabs(hk.values[b * hk.nnz + p]));
    // An exact comparison, so delta has to be formed as a fused multiply-add of r and the maximum
    // plus c.
    EXPECT_EQ(delta[b], std::fma(r, largest, c));
  }
  const Vec rhs = randomRhs(*k, 1.3);
  const Vec got = solve(*k, rhs);
  // Agreement with the shifted dense system shows the factors are those of K + sign * delta on the
  // x and slack rows.
  EXPECT_LT(relativeError(got, denseSolves(*k, rhs, delta)), 1e-11);
  // A large gap to the unshifted solution shows that the shift really took effect without
  // refinement.
  EXPECT_GT(relativeError(got, denseSolves(*k, rhs)), 1e-4);

  // Make the next factorisation fail, to check that the values are restored on the error path too.
  host::failNthCudssCall(host::CudssCall::Factorization, 1, CUDSS_STATUS_EXECUTION_FAILED);
  EXPECT_FALSE(k->factor(true, nullptr, c, r));
  EXPECT_EQ(readTable(k->kkt.values.get(), k->kkt.nnz * kBatch), before);
  EXPECT_EQ(readVector(*k->reg_delta), delta);

  // Seed delta with 7 so the next line shows that factor without regularisation writes zeros.
  k->reg_delta->setConstant(7.0, nullptr);
  ASSERT_TRUE(k->factor(false, nullptr, c, r));
  EXPECT_EQ(readVector(*k->reg_delta), Vec(kBatch, 0.0));
  EXPECT_EQ(readTable(k->kkt.values.get(), k->kkt.nnz * kBatch), before);
  EXPECT_LT(relativeError(solve(*k, rhs), denseSolves(*k, rhs)), 1e-9);
}

// A NaN diagonal is backed up and restored and leaves delta alone; a problem
// whose diagonal is all zero gets the constant. The row past the shifted ones
// (an expansion row of KKTData) counts for delta but keeps its value.
TEST(KKTValueKernels, RegularisationIgnoresNaNAndRestoresItsProblemOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Three problems of a 3 x 3 diagonal, diagonal positions 2, 0, 1.
  Vec values = {-4.0, 2.0, 1.0, nan, -1.0, 3.0, 0.0, 0.0, 0.0};
  // Row r's diagonal sits at index positions[r] of each three-value problem: row 0 at 2, row 1 at
  // 0, row 2 at 1.
  const std::vector<std::int64_t> positions = {2, 0, 1};
  const std::vector<std::int8_t> signs = {1, -1, -1};
  double* kv = testing::deviceCopy(values);
  std::int64_t* pv = testing::deviceCopy(positions);
  std::int8_t* sv = testing::deviceCopy(signs);
  double* backup = testing::deviceCopy(Vec(9, 0.0));
  double* delta = testing::deviceCopy(Vec(3, 0.0));
  // Only the first two rows are shifted, yet row 2 counts for the maximum. Problem 0 has diagonals
  // 1, -4 and 2, so delta = 0.5 + 0.25 * 4 = 1.5, giving 2.5 and -5.5. Problem 1 has 3, NaN and
  // -1: the NaN is skipped, giving delta 1.25. Problem 2 is all zero, so delta is 0.5, added to
  // row 0 and subtracted from row 1.
  fused_backup_infnorm_regularize(kv, backup, pv, sv, delta, 3, 0.5, 0.25, 3, 3, 2, nullptr);
  EXPECT_EQ(readTable(delta, 3), (Vec{0.5 + 0.25 * 4.0, 0.5 + 0.25 * 3.0, 0.5}));
  const Vec shifted = readTable(kv, 9);
  EXPECT_EQ(shifted[2], 1.0 + 1.5);
  EXPECT_EQ(shifted[0], -4.0 - 1.5);
  EXPECT_TRUE(std::isnan(shifted[3]));
  EXPECT_EQ(shifted[5], 3.0 + 1.25);
  EXPECT_EQ(shifted[8], 0.5);
  EXPECT_EQ(shifted[6], -0.5);
  EXPECT_EQ((Vec{shifted[1], shifted[4], shifted[7]}), (Vec{2.0, -1.0, 0.0}));
  // NaN never compares equal to itself, so index 3 is checked with isnan and every other index
  // must equal the original exactly.
  restore_diagonal(kv, backup, pv, 3, 3, 3, nullptr);
  const Vec restored = readTable(kv, 9);
  for (int i = 0; i < 9; ++i) {
    if (i == 3) {
      EXPECT_TRUE(std::isnan(restored[i]));
    } else {
      EXPECT_EQ(restored[i], values[i]) << i;
    }
  }
  // Device buffers from deviceCopy are freed by hand.
  for (void* p : {static_cast<void*>(kv), static_cast<void*>(pv), static_cast<void*>(sv),
                  static_cast<void*>(backup), static_cast<void*>(delta)}) {
    cudaFree(p);
  }
}

TEST_F(KKTDataSolve, OperationsBeforePopulateAreRefusedInOrder) {
  auto k = make(0);
  const std::int64_t N = k->order();
  BatchedVector s(m, kBatch), z(m, kBatch), q(n, kBatch), bz(m, kBatch), aux(n, kBatch),
      rw(N, kBatch), sw(N, kBatch), x(n, kBatch), zo(m, kBatch);
  BatchedVector mu = perProblem(1.0);
  cones.initAllCones(s, z, nullptr);
  // The two calls that solve for xOut and zOut throw logic_error before populate.
  expectThrowWithMessage<std::logic_error>(
      [&] { k->update(cones, s, z, mu, 0, 1e-8, 0.0, true, q, bz, aux, rw, sw, x, zo, nullptr); },
      "KKTData::update() called before populate()");
  expectThrowWithMessage<std::logic_error>(
      [&] {
        k->updateFactorOnly(cones, s, z, mu, 0, 1e-8, 0.0, true, q, bz, aux, rw, sw, x, zo,
                            nullptr);
      },
      "KKTData::updateFactorOnly() called before populate()");
  // updateAndFactor is not refused before populate; the test only checks that it does not throw
  // and ignores its result.
  EXPECT_NO_THROW(k->updateAndFactor(cones, s, z, mu, 0, 1e-8, 0.0, true, nullptr));
  k->populate(*P.device, *A.device, nullptr);
  // The same arguments succeed once populate has run.
  EXPECT_TRUE(k->update(cones, s, z, mu, 0, 1e-8, 0.0, true, q, bz, aux, rw, sw, x, zo, nullptr));
}

TEST_F(KKTDataSolve, FailedFactorisationLeavesTheOutputsAlone) {
  auto k = make(0);
  load(*k);
  const std::int64_t N = k->order();
  BatchedVector s(m, kBatch), z(m, kBatch), q(n, kBatch), bz(m, kBatch), aux(n, kBatch),
      rw(N, kBatch), sw(N, kBatch), x(n, kBatch), zo(m, kBatch);
  BatchedVector mu = perProblem(1.0);
  // Sentinel 9 marks each output, so any write by a solve after the failed factorisation would
  // show.
  for (BatchedVector* v : {&rw, &sw, &x, &zo}) v->setConstant(9.0, nullptr);
  host::failNthCudssCall(host::CudssCall::Factorization, 1, CUDSS_STATUS_EXECUTION_FAILED);
  EXPECT_FALSE(
      k->updateFactorOnly(cones, s, z, mu, 0, 1e-8, 0.0, true, q, bz, aux, rw, sw, x, zo, nullptr));
  for (BatchedVector* v : {&rw, &sw, &x, &zo}) {
    // v->n is each vector's per-problem length, so N, n or m entries per problem.
    EXPECT_EQ(readVector(*v), Vec(v->n * kBatch, 9.0));
  }
}

TEST_F(KKTDataSolve, FailedSolveReportsAndThrows) {
  auto k = make(0);
  load(*k);
  ASSERT_TRUE(k->factor(true, nullptr, 1e-8, 0.0));
  const Vec rhs = randomRhs(*k, 0.0);
  // Fail the first solve; the injected status shows as 5 in both the exception text and the stderr
  // report.
  host::failNthCudssCall(host::CudssCall::Solve, 1, CUDSS_STATUS_EXECUTION_FAILED);
  ::testing::internal::CaptureStderr();
  expectThrowWithMessage<std::runtime_error>([&] { solve(*k, rhs); },
                                             "cuDSS solve failed with status: 5");
  // The stderr report adds the batch size and the order N after the status line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cuDSS SOLVE failed with status: 5\n  batchSize: 3\n  N: " +
                std::to_string(k->order()) + "\n");
}

// A batch of one skips the warm-up; a larger batch factors and solves the
// unit-diagonal matrix once and leaves K zero.
TEST_F(KKTDataSolve, WarmUpRunsForBatchesAboveOne) {
  // Reset so the counts below start at zero for this test.
  host::resetCudssCounters();
  auto single = make(0, 1);
  // Construction alone runs one analysis; with a batch of one it factors nothing.
  EXPECT_EQ(host::cudssCounters().analyses, 1u);
  EXPECT_EQ(host::cudssCounters().factorizations, 0u);
  EXPECT_TRUE(single->cudss_ready);
  auto batch = make(0, 2);
  // The counters accumulate, so these single calls come from the batch-of-two construction's
  // warm-up.
  EXPECT_EQ(host::cudssCounters().factorizations, 1u);
  EXPECT_EQ(host::cudssCounters().solves, 1u);
  // After the warm-up, K's values are zero for both problems.
  EXPECT_EQ(readTable(batch->kkt.values.get(), batch->kkt.nnz * 2),
            Vec(static_cast<std::size_t>(batch->kkt.nnz * 2), 0.0));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Every cuDSS failure of the set-up becomes its message, and the device
// memory taken so far is returned.
TEST_F(KKTDataSolve, CudssSetupFailuresThrowTheirMessagesAndLeakNothing) {
  using host::CudssCall;
  // A cuDSS call kind, which occurrence of it fails, and the exception text expected.
  struct Case {
    CudssCall call;
    std::uint64_t nth;
    std::string message;
  };
  const std::vector<Case> cases = {
      {CudssCall::Create, 1, "cudssCreate failed with status: 5"},
      {CudssCall::SetStream, 1, "cudssSetStream failed with status: 5"},
      {CudssCall::ConfigCreate, 1, "cudssConfigCreate failed with status: 5"},
      {CudssCall::ConfigSet, 1, "cudssConfigSet UBATCH_SIZE failed with status: 5"},
      {CudssCall::ConfigSet, 4, "cudssConfigSet IR_N_STEPS failed with status: 5"},
      {CudssCall::DataCreate, 1, "cudssDataCreate failed with status: 5"},
      {CudssCall::MatrixCreateCsr, 1, "cudssMatrixCreateCsr failed with status: 5"},
      {CudssCall::MatrixCreateDn, 1, "cudssMatrixCreateDn (rhs) failed with status: 5"},
      {CudssCall::MatrixCreateDn, 4, "cudssMatrixCreateDn (sol2) failed with status: 5"},
      {CudssCall::Analysis, 1, "cudssExecute ANALYSIS failed with status: 5"},
      {CudssCall::Factorization, 1, "cudssExecute FACTORIZATION (warmup) failed with status: 5"},
      {CudssCall::Solve, 1, "cudssExecute SOLVE (warmup) failed with status: 5"},
  };
  // nnz from a successful build, for the factorisation report; that temporary is destroyed before
  // the baseline is taken.
  const std::int64_t nnzK = make(0)->kkt.nnz;
  // Baseline of live device allocations that every failed construction must return to.
  const std::uint64_t live = host::counters().liveAllocations;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    host::failNthCudssCall(c.call, c.nth, CUDSS_STATUS_EXECUTION_FAILED);
    ::testing::internal::CaptureStderr();
    expectThrowWithMessage<std::runtime_error>([&] { make(0); }, c.message);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Clear the injection so a failure left unused cannot reach the next case.
    host::clearCudssFailures();
    EXPECT_EQ(host::counters().liveAllocations, live);
    // The exact stderr is only checked for the matrix creation, the warm-up solve and the warm-up
    // factorisation.
    if (c.call == CudssCall::MatrixCreateCsr) {
      EXPECT_EQ(err, c.message + "\n");
    }
    if (c.call == CudssCall::Solve) {
      EXPECT_EQ(err, "cuDSS SOLVE (warmup) failed with status: 5\n");
    }
    if (c.call == CudssCall::Factorization) {
      EXPECT_EQ(err, "cuDSS FACTORIZATION (warmup) failed with status: 5\n  batchSize: 3\n  N: " +
                         std::to_string(n + m + 2) + "\n  nnz: " + std::to_string(nnzK) + "\n");
    }
  }
  // Without a pivot epsilon and an LU limit four parameters are set; with
  // them, six.
  host::failNthCudssCall(CudssCall::ConfigSet, 5, CUDSS_STATUS_EXECUTION_FAILED);
  EXPECT_NO_THROW(make(0));
  host::clearCudssFailures();
  host::failNthCudssCall(CudssCall::ConfigSet, 5, CUDSS_STATUS_EXECUTION_FAILED);
  // With a pivot epsilon and an LU limit, the fifth ConfigSet is PIVOT_EPSILON and the sixth
  // MAX_LU_NNZ.
  expectThrowWithMessage<std::runtime_error>([&] { make(0, kBatch, 1e-12, 1000); },
                                             "cudssConfigSet PIVOT_EPSILON failed with status: 5");
  host::failNthCudssCall(CudssCall::ConfigSet, 6, CUDSS_STATUS_EXECUTION_FAILED);
  expectThrowWithMessage<std::runtime_error>([&] { make(0, kBatch, 1e-12, 1000); },
                                             "cudssConfigSet MAX_LU_NNZ failed with status: 5");
  host::clearCudssFailures();
  EXPECT_EQ(host::counters().liveAllocations, live);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(KKTDataSolve, AllocationFailuresDuringConstructionLeakNothing) {
  const std::uint64_t live = host::counters().liveAllocations;
  // A failed warm-up buffer shows as a failed warm-up solve on standard error.
  ::testing::internal::CaptureStderr();
  // Fail allocation 1, 2, 3, … in turn until a construction succeeds; each failed attempt has to
  // release everything it had taken.
  for (std::uint64_t nth = 1;; ++nth) {
    host::failNthAllocation(nth);
    try {
      make(0);
      // Zero disables the injection before the checks, so the success path is not disturbed.
      host::failNthAllocation(0);
      // Construction takes more than ten allocations, so the sweep covers several failure points.
      EXPECT_GT(nth, 10u);
      break;
    } catch (const std::exception&) {
      host::failNthAllocation(0);
      // Clears the CUDA error left by the injected failure, so later cudaGetLastError checks start
      // clean.
      cudaGetLastError();
      EXPECT_EQ(host::counters().liveAllocations, live) << "allocation " << nth;
    }
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(host::counters().liveAllocations, live);
}

// Every one of the ten rows gets a diagonal entry even without P, so K's upper triangle holds 10
// diagonals plus the 10 entries of A.
TEST(KKTData, MemoryUsageCountsTheValuesAndTheMaps) {
  // n = 4, m = 6 nonnegative rows, A with 10 entries, no P: N = 10, nnzK = 20.
  Cones cones;
  cones.num_nonneg_cones = 6;
  cones.setup(2, nullptr);
  const std::vector<std::int64_t> pRows(5, 0), aRows = {0, 2, 4, 6, 8, 9, 10},
                                               aCols = {0, 1, 1, 2, 2, 3, 0, 3, 1, 2};
  // P has no entries: all row offsets are zero and the column pointer is null.
  KKTData k(4, 6, 2, pRows.data(), nullptr, 0.0, 0, aRows.data(), aCols.data(), 10, cones, 0, false,
            nullptr, -1);
  ASSERT_EQ(k.kkt.nnz, 20);
  EXPECT_EQ(k.memoryUsage(), 968u);
  EXPECT_EQ(k.solverType(), 1);
  const KKTXconeView view = k.xconeView();
  EXPECT_EQ(view.kktValues, k.kkt.values.get());
  EXPECT_EQ(view.kktNnz, 20);
  // With no direct-x cones the view has no snapshot, slot or column tables.
  EXPECT_EQ(view.xconeSnapshot, nullptr);
  EXPECT_EQ(view.xconeSlots, nullptr);
  EXPECT_EQ(view.xsocColA, nullptr);
  EXPECT_EQ(view.xgenpowPdCols[5], nullptr);
  EXPECT_FALSE(k.xcone_snapshot.has_value());
}

}  // namespace
}  // namespace zerbal
