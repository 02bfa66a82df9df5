#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../device_test_support.h"
#include "../riccati_test_support.h"
#include "core/csr.h"
#include "kkt/riccati/riccati_kkt_data.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::BandedProblem;
using testing::keepPEntries;
using testing::makeBandedProblem;
using testing::makeVector;
using testing::PermKind;
using testing::readTable;
using testing::readVector;
using testing::relativeError;
using testing::uniformValues;
using testing::writeVector;

void uploadValues(CSR& M, const std::vector<double>& values) {
  if (!values.empty()) {
    cudaMemcpy(M.values.get(), values.data(), values.size() * sizeof(double),
               cudaMemcpyHostToDevice);
  }
}

// A Riccati solver over a banded problem, populated, with h from the
// problem's w.
struct Fixture {
  BandedProblem pr;
  Cones cones;
  CSR P, A;
  std::unique_ptr<RiccatiKKTData> solver;

  explicit Fixture(BandedProblem problem)
      : pr(std::move(problem)),
        P(pr.n, pr.n, pr.nnzP(), pr.batch),
        A(pr.m, pr.n, pr.nnzA(), pr.batch) {
    cones.num_zero_cones = pr.nZero;
    cones.num_nonneg_cones = pr.nNonneg;
    cones.setup(pr.batch, nullptr);
    if (pr.nNonneg > 0) writeVector(cones.nonneg_w, pr.w);
    uploadValues(P, pr.Pvalues);
    uploadValues(A, pr.Avalues);
    solver = std::make_unique<RiccatiKKTData>(
        pr.n, pr.m, pr.batch, pr.Prowptr.data(), pr.Pcol.data(), pr.nnzP(), pr.Arowptr.data(),
        pr.Acol.data(), pr.nnzA(), cones, pr.blockSizes, pr.perm, nullptr);
    solver->populate(P, A, nullptr);
    solver->updateHBlocks(cones, nullptr, nullptr);
  }

  std::int64_t packed() const { return (pr.n + pr.m) * pr.batch; }

  std::vector<double> solve(const std::vector<double>& rhs) {
    BatchedVector r = makeVector(rhs, pr.n + pr.m, pr.batch);
    BatchedVector sol(pr.n + pr.m, pr.batch);
    solver->solve(r.data(), sol.data(), nullptr);
    return readVector(sol);
  }
};

// The packed solutions of the unregularised system that the solver gives:
// the regularised system's, refined against the unregularised one with as
// many dense steps as the solver takes.
std::vector<double> refinedSolve(const BandedProblem& pr, const std::vector<double>& rhs,
                                 double eps) {
  std::vector<double> out;
  const std::int64_t N = pr.n + pr.m;
  for (std::int64_t p = 0; p < pr.batch; ++p) {
    const testing::Dense K = pr.kkt(p, eps), K0 = pr.kkt(p, 0.0);
    const std::vector<double> r(rhs.begin() + p * N, rhs.begin() + (p + 1) * N);
    std::vector<double> x = testing::denseSolve(K, r);
    for (int step = 0; step < RiccatiKKTData::kRefinementSteps; ++step) {
      std::vector<double> res = r;
      for (std::int64_t i = 0; i < N; ++i)
        for (std::int64_t j = 0; j < N; ++j) res[i] -= K0(i, j) * x[j];
      const std::vector<double> d = testing::denseSolve(K, res);
      for (std::int64_t i = 0; i < N; ++i) x[i] += d[i];
    }
    out.insert(out.end(), x.begin(), x.end());
  }
  return out;
}

// [-q; b] of every problem, packed.
std::vector<double> constantRhs(const BandedProblem& pr, const std::vector<double>& q,
                                const std::vector<double>& b) {
  std::vector<double> out;
  for (std::int64_t p = 0; p < pr.batch; ++p) {
    for (std::int64_t i = 0; i < pr.n; ++i) out.push_back(-q[p * pr.n + i]);
    out.insert(out.end(), b.begin() + p * pr.m, b.begin() + (p + 1) * pr.m);
  }
  return out;
}

// The packed [x; z] of separately stored parts.
std::vector<double> pack(const BandedProblem& pr, const std::vector<double>& x,
                         const std::vector<double>& z) {
  std::vector<double> out;
  for (std::int64_t p = 0; p < pr.batch; ++p) {
    out.insert(out.end(), x.begin() + p * pr.n, x.begin() + (p + 1) * pr.n);
    out.insert(out.end(), z.begin() + p * pr.m, z.begin() + (p + 1) * pr.m);
  }
  return out;
}

BandedProblem standardProblem(PermKind kind) {
  // B = 3, blocks [3, 1, 4, 2]; the third problem has a nonnegative row with
  // w = 0, which weighs like a zero row.
  BandedProblem pr = makeBandedProblem({3, 1, 4, 2}, 3, 5, 3, kind, 17);
  pr.w[2 * pr.nNonneg + 3] = 0.0;
  return pr;
}

class RiccatiSolves : public ::testing::TestWithParam<PermKind> {};

TEST_P(RiccatiSolves, SolveSolve2AndSolveWithConstMatchTheDenseKKTSystem) {
  Fixture f(standardProblem(GetParam()));
  const double eps = 1e-3;
  std::mt19937_64 rng(3);
  // The main loop's order: factor with the constant right-hand side kept (its
  // solution deferred), then solves on that factorisation.
  const auto q = uniformValues(static_cast<std::size_t>(f.pr.n * f.pr.batch), rng);
  const auto b = uniformValues(static_cast<std::size_t>(f.pr.m * f.pr.batch), rng);
  BatchedVector qv = makeVector(q, f.pr.n, f.pr.batch), bv = makeVector(b, f.pr.m, f.pr.batch);
  BatchedVector unused(1, f.pr.batch), xOut(f.pr.n, f.pr.batch), zOut(f.pr.m, f.pr.batch);
  ASSERT_TRUE(f.solver->updateFactorOnly(f.cones, unused, unused, unused, 0, eps, 0.5, true, qv, bv,
                                         unused, unused, unused, xOut, zOut, nullptr));
  EXPECT_EQ(readVector(xOut), std::vector<double>(static_cast<std::size_t>(f.pr.n * f.pr.batch)))
      << "the constant solution is deferred to solveWithConst";

  const auto rhs1 = uniformValues(static_cast<std::size_t>(f.packed()), rng);
  const auto rhs2 = uniformValues(rhs1.size(), rng);
  const auto x1 = f.solve(rhs1);
  EXPECT_LT(relativeError(x1, refinedSolve(f.pr, rhs1, eps)), 1e-12);

  auto both = rhs1;
  both.insert(both.end(), rhs2.begin(), rhs2.end());
  BatchedVector r = makeVector(both, f.pr.n + f.pr.m, 2 * f.pr.batch);
  BatchedVector sol(f.pr.n + f.pr.m, 2 * f.pr.batch);
  f.solver->solve2(r.data(), sol.data(), nullptr);
  auto out = readVector(sol);
  EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + f.packed()), x1);
  EXPECT_LT(relativeError({out.begin() + f.packed(), out.end()}, refinedSolve(f.pr, rhs2, eps)),
            1e-12);

  f.solver->solveWithConst(r.data(), sol.data(), xOut.data(), zOut.data(), nullptr);
  out = readVector(sol);
  EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + f.packed()), x1);
  EXPECT_LT(relativeError(pack(f.pr, readVector(xOut), readVector(zOut)),
                          refinedSolve(f.pr, constantRhs(f.pr, q, b), eps)),
            1e-12);
}

TEST_P(RiccatiSolves, DefaultRegularisationWeighsZeroRowsByOneOverEps) {
  Fixture f(standardProblem(GetParam()));
  ASSERT_TRUE(f.solver->factor(false, nullptr, 0.25, 0.5));
  std::mt19937_64 rng(8);
  const auto rhs = uniformValues(static_cast<std::size_t>(f.packed()), rng);
  // Zero rows enter M with weight 1e8: the comparison allows for that
  // conditioning.
  EXPECT_LT(relativeError(f.solve(rhs), refinedSolve(f.pr, rhs, 1e-8)), 1e-6);
}

// The regularised system weighs the zero rows by 1e8 and moves the solution
// by about 1e-8 relative; the refined solves reach the unregularised system's
// solution, as the cuDSS solver's refined solves do.
TEST(RiccatiKKTData, SolvesReachTheUnregularisedSystem) {
  Fixture f(standardProblem(PermKind::Random));
  ASSERT_TRUE(f.solver->factor(false, nullptr, 0.25, 0.5));
  std::mt19937_64 rng(5);
  const auto rhs = uniformValues(static_cast<std::size_t>(f.packed()), rng);
  const auto exact = f.pr.denseSolve(rhs, 0.0);
  EXPECT_GT(relativeError(f.pr.denseSolve(rhs, 1e-8), exact), 1e-9);
  EXPECT_LT(relativeError(f.solve(rhs), exact), 1e-12);
}

TEST_P(RiccatiSolves, UpdateRefreshesTheScalingAndSolvesTheConstantRightHandSide) {
  Fixture f(standardProblem(GetParam()));
  const std::int64_t batch = f.pr.batch, m = f.pr.m;
  std::mt19937_64 rng(12);
  std::vector<double> sz = uniformValues(static_cast<std::size_t>(m * batch), rng, 0.5, 2.0);
  BatchedVector s = makeVector(sz, m, batch);
  sz = uniformValues(sz.size(), rng, 0.5, 2.0);
  BatchedVector z = makeVector(sz, m, batch), mu = makeVector({}, 1, batch);
  mu.setConstant(1.0, nullptr);
  const auto q = uniformValues(static_cast<std::size_t>(f.pr.n * batch), rng);
  const auto b = uniformValues(static_cast<std::size_t>(m * batch), rng);
  BatchedVector qv = makeVector(q, f.pr.n, batch), bv = makeVector(b, m, batch);
  BatchedVector unused(1, batch), xOut(f.pr.n, batch), zOut(m, batch);
  const double eps = 1e-3;
  ASSERT_TRUE(f.solver->update(f.cones, s, z, mu, 0, eps, 0.0, true, qv, bv, unused, unused, unused,
                               xOut, zOut, nullptr));
  f.pr.w = readVector(f.cones.nonneg_w);
  ASSERT_NE(f.pr.w, standardProblem(GetParam()).w) << "the scaling was updated";
  EXPECT_LT(relativeError(pack(f.pr, readVector(xOut), readVector(zOut)),
                          refinedSolve(f.pr, constantRhs(f.pr, q, b), eps)),
            1e-12);

  // updateAndFactor leaves the same factorisation behind.
  ASSERT_TRUE(f.solver->updateAndFactor(f.cones, s, z, mu, 0, eps, 0.0, true, nullptr));
  const auto rhs = uniformValues(static_cast<std::size_t>(f.packed()), rng);
  EXPECT_LT(relativeError(f.solve(rhs), refinedSolve(f.pr, rhs, eps)), 1e-12);
}

std::string permName(const ::testing::TestParamInfo<PermKind>& info) {
  switch (info.param) {
    case PermKind::Natural:
      return "natural";
    case PermKind::Identity:
      return "identity";
    case PermKind::Random:
      break;
  }
  return "random";
}

INSTANTIATE_TEST_SUITE_P(Permutations, RiccatiSolves,
                         ::testing::Values(PermKind::Natural, PermKind::Identity, PermKind::Random),
                         permName);

TEST(RiccatiKKTData, FailedPivotOrRefusedBlockSizeMakesTheFactorisationFail) {
  Fixture f(standardProblem(PermKind::Random));
  // Problem 1 with P = -1e6 P: its reduced matrix is far from definite.
  auto values = f.pr.Pvalues;
  for (std::int64_t k = 0; k < f.pr.nnzP(); ++k) values[f.pr.nnzP() + k] *= -1e6;
  uploadValues(f.P, values);
  f.solver->populate(f.P, f.A, nullptr);
  EXPECT_FALSE(f.solver->factor(true, nullptr, 1e-3, 0.0));
  uploadValues(f.P, f.pr.Pvalues);
  f.solver->populate(f.P, f.A, nullptr);
  EXPECT_TRUE(f.solver->factor(true, nullptr, 1e-3, 0.0));

  // Blocks above the device's bound are never factored.
  host::setOptinSharedMemory(65536);
  const BandedProblem wide = makeBandedProblem({46, 2, 2}, 1, 2, 1, PermKind::Natural, 2);
  Fixture g(wide);
  EXPECT_FALSE(g.solver->factor(true, nullptr, 1e-3, 0.0));
  host::setOptinSharedMemory(0);
  EXPECT_TRUE(g.solver->factor(true, nullptr, 1e-3, 0.0));
}

// One zero row x0 + x1 = r weighs M by 1/eps = 1e9 in both variables and
// nothing else holds their difference: the second pivot of M + eps I is lost
// to rounding. The factorisation is retried with a larger shift, and the
// refined solve still meets the unregularised system.
TEST(RiccatiKKTData, APivotLostToRoundingIsRetriedWithALargerShift) {
  BandedProblem pr;
  pr.n = 2;
  pr.m = pr.nZero = pr.batch = 1;
  pr.blockSizes = {2};
  pr.Prowptr = {0, 0, 0};
  pr.Arowptr = {0, 2};
  pr.Acol = {0, 1};
  pr.Avalues = {1.0, 1.0};
  Fixture f(pr);
  ASSERT_TRUE(f.solver->factor(true, nullptr, 1e-9, 0.0));
  // A consistent right-hand side: z = 1 and x0 + x1 = 2 (x0 - x1 is free),
  // met to the accuracy that the weight 1e9 leaves.
  const auto sol = f.solve({1.0, 1.0, 2.0});
  EXPECT_NEAR(sol[0] + sol[1], 2.0, 1e-7);
  EXPECT_NEAR(sol[2], 1.0, 1e-7);
}

// Runs `work` on a thread of its own; a call still running after `seconds`
// ends the test program, since a hung factorisation would never let it end.
template <class Work>
auto withinSeconds(double seconds, Work work) {
  std::packaged_task<decltype(work())()> task(work);
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  if (result.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "no return within " << seconds << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return result.get();
}

// A constant at or below zero (or NaN) would weigh the zero rows by inf or
// NaN and never grow into a retried shift: the solver raises it to its
// smallest eps, so a failed pivot ends after a few retries and a definite
// system still gives the unregularised system's solutions.
TEST(RiccatiKKTData, ConstantsBelowZeroOrZeroFactorAndEndTheirRetries) {
  for (const double constant : {-1e-6, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(constant);
    Fixture f(standardProblem(PermKind::Random));
    auto values = f.pr.Pvalues;
    for (std::int64_t k = 0; k < f.pr.nnzP(); ++k) values[f.pr.nnzP() + k] *= -1e6;
    uploadValues(f.P, values);
    f.solver->populate(f.P, f.A, nullptr);
    EXPECT_FALSE(withinSeconds(10, [&] { return f.solver->factor(true, nullptr, constant, 0.0); }));

    uploadValues(f.P, f.pr.Pvalues);
    f.solver->populate(f.P, f.A, nullptr);
    // The weights of the zero rows follow the eps of the last factorisation.
    f.solver->updateHBlocks(f.cones, nullptr, nullptr);
    EXPECT_TRUE(withinSeconds(10, [&] { return f.solver->factor(true, nullptr, constant, 0.0); }));
    std::mt19937_64 rng(5);
    const auto rhs = uniformValues(static_cast<std::size_t>(f.packed()), rng);
    EXPECT_LT(relativeError(f.solve(rhs), f.pr.denseSolve(rhs, 0.0)), 1e-12);
  }
}

TEST(RiccatiKKTData, ReadsTheUpperTriangleOfPOnly) {
  // The same P given with both triangles, the upper one alone, the lower one
  // alone and its diagonal alone, as the cuDSS system reads them.
  const BandedProblem full = standardProblem(PermKind::Random);
  std::mt19937_64 rng(4);
  const auto rhs = uniformValues(static_cast<std::size_t>((full.n + full.m) * full.batch), rng);
  auto solution = [&](const BandedProblem& pr) {
    Fixture f(pr);
    EXPECT_TRUE(f.solver->factor(true, nullptr, 1e-3, 0.0));
    return f.solve(rhs);
  };
  const auto both = solution(full);
  EXPECT_EQ(solution(keepPEntries(full, [](auto i, auto j) { return i <= j; })), both);
  const auto diagonal = solution(keepPEntries(full, [](auto i, auto j) { return i == j; }));
  EXPECT_EQ(solution(keepPEntries(full, [](auto i, auto j) { return i >= j; })), diagonal);
  EXPECT_NE(diagonal, both);
}

TEST(RiccatiKKTData, ReportsItsTypeMemoryAndNoDirectXView) {
  Fixture f(standardProblem(PermKind::Natural));
  EXPECT_EQ(f.solver->solverType(), 2);
  // offDiag 3 + 4 + 8 = 15, diag 9 + 1 + 16 + 4 = 30, maxBlock^2 16; work
  // vectors 5 (n + m) and the refinement's 8 (n + m).
  const std::size_t perProblem =
      15 + 2 * 30 + 16 + f.pr.nnzA() + f.pr.nnzP() + 13 * (f.pr.n + f.pr.m);
  EXPECT_EQ(f.solver->memoryUsage(), 8 * 3 * perProblem);
  const KKTXconeView view = f.solver->xconeView();
  EXPECT_EQ(view.kktValues, nullptr);
  EXPECT_EQ(view.kktNnz, 0);
}

TEST(RiccatiKKTData, PatternsBeyondThe32BitTablesAreRefusedBeforeAnyDeviceWork) {
  const Cones cones;
  const auto before = host::counters().bytesAllocated;
  EXPECT_THROW(RiccatiKKTData(std::int64_t{1} << 31, 1, 1, nullptr, nullptr, 0, nullptr, nullptr, 0,
                              cones, {}, {}, nullptr),
               RiccatiIndexLimit);
  EXPECT_EQ(host::counters().bytesAllocated, before);
}

}  // namespace
}  // namespace zerbal
