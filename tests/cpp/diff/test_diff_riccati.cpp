#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../device_test_support.h"
#include "../host_schedules.h"
#include "../riccati_test_support.h"
#include "core/cones.h"
#include "diff/structured/diff_kkt_riccati.h"
#include "diff_adjoint_test_support.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::deviceCopy;
using testing::readTable;
using testing::relativeError;
using testing::uniformValues;

// A batch of staged problems with zero rows first, then nonnegative rows: the
// patterns as dense masks (P symmetric), random values on them, projection
// derivatives d of the nonnegative rows, and the backward pass's vectors; g
// is rhs. The solve's -J' lambda with (J J' + eps I) lambda = -g is the dense
// reference's adjoint of g (its J is this J').
struct StagedProblem : testing::BatchedAdjointProblem {
  std::vector<std::int32_t> blockSizes, perm;

  StagedProblem(std::int64_t vars, std::int64_t zeroRows, std::vector<std::vector<int>> Pmask,
                const std::vector<std::vector<int>>& Amask, std::vector<std::int32_t> blocks,
                std::vector<std::int32_t> permutation, const std::vector<double>& nonnegD,
                std::int64_t problems)
      : blockSizes(std::move(blocks)), perm(std::move(permutation)) {
    n = vars;
    nZero = zeroRows;
    batch = problems;
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t c = 0; c < n; ++c) {
        if (Pmask[j][c] || Pmask[c][j]) Pcol.push_back(c);
      }
      Prow.push_back(static_cast<std::int64_t>(Pcol.size()));
    }
    setAPattern(Amask);
    P.resize(Pcol.size() * batch);
    for (std::int64_t p = 0; p < batch; ++p) {
      for (std::int64_t j = 0; j < n; ++j) {
        for (std::int64_t k = Prow[j]; k < Prow[j + 1]; ++k) {
          const std::int64_t c = Pcol[k];
          // Symmetric values: the entry of the smaller index pair decides.
          std::mt19937_64 pair(1000 * p + 31 * std::min(j, c) + std::max(j, c));
          P[p * Pcol.size() + k] = std::uniform_real_distribution<double>(-1.0, 1.0)(pair);
        }
      }
    }
    std::mt19937_64 rng(11);
    randomise(rng, nonnegD);
  }
};

// Device copies of a problem's arrays, released with the fixture.
struct DeviceProblem {
  std::vector<double*> owned;
  double* put(const std::vector<double>& v) {
    owned.push_back(deviceCopy(v));
    return owned.back();
  }
  ~DeviceProblem() {
    for (double* p : owned) cudaFree(p);
  }
};

std::unique_ptr<DiffKKTRiccati> makeSolver(const StagedProblem& pr) {
  return std::make_unique<DiffKKTRiccati>(pr.n, pr.m, pr.batch, pr.Prow.data(), pr.Pcol.data(),
                                          std::int64_t(pr.Pcol.size()), pr.Arow.data(),
                                          pr.Acol.data(), std::int64_t(pr.Acol.size()), pr.cones(),
                                          pr.blockSizes, pr.perm, nullptr);
}

// Runs the block-tridiagonal adjoint solve, bordered only or refined against
// the unshifted system; false when it refuses.
bool riccatiAdjoint(const StagedProblem& pr, std::vector<double>& out, bool refined = false) {
  DeviceProblem dev;
  auto solver = makeSolver(pr);
  solver->bindValues(dev.put(pr.P), dev.put(pr.A));
  const double* d = dev.put(pr.d);
  if (!solver->assembleAndFactorize(d, nullptr)) return false;
  const StructuredAdjointInputs in{dev.put(pr.q),  dev.put(pr.b),    dev.put(pr.wx),
                                   dev.put(pr.wz), dev.put(pr.wtau), d};
  double* o = dev.put(std::vector<double>(pr.rhs.size(), 0.0));
  if (refined) {
    solver->solveAdjoint(in, dev.put(pr.rhs), o, nullptr);
  } else {
    solver->solveAdjointBordered(in, dev.put(pr.rhs), o, nullptr);
  }
  out = readTable(o, pr.dim() * pr.batch);
  return true;
}

void expectDenseAdjoint(const StagedProblem& pr) {
  std::vector<double> got;
  ASSERT_TRUE(riccatiAdjoint(pr, got));
  for (std::int64_t p = 0; p < pr.batch; ++p) {
    const std::vector<double> ref = pr.denseAdjoint(p);
    const std::vector<double> mine(got.begin() + p * pr.dim(), got.begin() + (p + 1) * pr.dim());
    // Both sides solve normal equations (squared condition numbers); a wrong
    // weight or a dropped coupling moves the result by orders more.
    EXPECT_LT(relativeError(mine, ref), 1e-6) << "problem " << p;
  }
}

// Three stages of two variables, visited in a renamed order; P couples
// variables inside a stage; zero rows span neighbouring stages, nonnegative
// rows sit in one stage or span two, and one nonnegative row is empty.
// Fractional derivatives (the smoothed path) and the exact 0 and 1, non-zero
// b and q: the slack elimination enters the tau row and every weight is the
// squared derivative's.
StagedProblem threeStages(std::int64_t batch) {
  // Position k holds variable perm[k]; stages are positions {0,1}, {2,3}, {4,5}.
  const std::vector<std::int32_t> perm{3, 0, 5, 1, 4, 2};
  std::vector<std::vector<int>> Pm(6, std::vector<int>(6, 0));
  const auto couple = [&](int a, int c) { Pm[perm[a]][perm[c]] = Pm[perm[c]][perm[a]] = 1; };
  for (int k = 0; k < 6; ++k) couple(k, k);
  couple(0, 1);
  couple(4, 5);
  const auto row = [&](std::vector<int> positions) {
    std::vector<int> r(6, 0);
    for (int k : positions) r[perm[k]] = 1;
    return r;
  };
  std::vector<std::vector<int>> Am{row({0, 2}), row({3, 4, 5}),           // zero rows
                                   row({1}),    row({2, 3}),    row({}),  // nonnegative
                                   row({4, 3}), row({5})};
  return StagedProblem(6, 2, Pm, Am, {2, 2, 2}, perm, {0.3, 0.0, 1.0, 0.75, 0.5}, batch);
}

class RiccatiAdjoint : public testing::ScheduledTest {};

TEST_P(RiccatiAdjoint, MatchesDenseNormalEquations) {
  expectDenseAdjoint(threeStages(3));
}

// Refined, the solve answers the unshifted system J' out = rhs, from which
// the bordered solve alone is about 1e-5 away here.
TEST_P(RiccatiAdjoint, RefinedSolveMatchesTheUnshiftedSystem) {
  const StagedProblem pr = threeStages(3);
  std::vector<double> got;
  ASSERT_TRUE(riccatiAdjoint(pr, got, true));
  for (std::int64_t p = 0; p < pr.batch; ++p) {
    const std::vector<double> mine(got.begin() + p * pr.dim(), got.begin() + (p + 1) * pr.dim());
    EXPECT_LT(relativeError(mine, pr.denseUnshiftedAdjoint(p)), 1e-10) << "problem " << p;
  }
}

// With two stages every product stays between neighbours, so P may couple
// them (its square and P A' then fill the coupling block).
TEST_P(RiccatiAdjoint, TwoStagesHoldPCouplingTheStages) {
  std::vector<std::vector<int>> Pm(4, std::vector<int>(4, 1));
  std::vector<std::vector<int>> Am{{1, 0, 1, 0}, {0, 1, 1, 1}, {1, 0, 0, 0}, {0, 0, 0, 1}};
  StagedProblem pr(4, 1, Pm, Am, {2, 2}, {}, {0.2, 1.0, 0.9}, 2);
  expectDenseAdjoint(pr);
}

ZERBAL_SCHEDULED_SUITE(RiccatiAdjoint);

// P coupling stage 0 with stage 1 out of three makes P^2 and P A' reach two
// stages away: the stages cannot hold the matrix and the solver refuses, so
// that the caller solves on the general system.
TEST(RiccatiAdjointRefusal, ProductsTwoStagesApart) {
  std::vector<std::vector<int>> Pm(6, std::vector<int>(6, 0));
  for (int k = 0; k < 6; ++k) Pm[k][k] = 1;
  Pm[1][2] = Pm[2][1] = 1;
  std::vector<std::vector<int>> Am{{0, 0, 1, 0, 1, 0}, {0, 0, 0, 1, 1, 0}, {0, 0, 0, 0, 0, 1}};
  StagedProblem pr(6, 1, Pm, Am, {2, 2, 2}, {}, {0.5, 0.5}, 1);
  EXPECT_FALSE(makeSolver(pr)->exact());
  std::vector<double> out;
  EXPECT_FALSE(riccatiAdjoint(pr, out));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// A stage of 30 unknowns fits the default device but not one whose opt-in
// shared memory allows only stages of 24: the solver refuses before
// launching anything rather than failing as an indefinite matrix.
TEST(RiccatiAdjointRefusal, StageAboveSharedMemoryBound) {
  std::vector<std::vector<int>> Pm(20, std::vector<int>(20, 0));
  std::vector<std::vector<int>> Am;
  for (int k = 0; k < 20; ++k) Pm[k][k] = 1;
  for (int r = 0; r < 10; ++r) {
    std::vector<int> row(20, 0);
    row[r] = row[r + 10] = 1;
    Am.push_back(row);
  }
  StagedProblem pr(20, 4, Pm, Am, {20}, {}, std::vector<double>(6, 0.4), 1);
  expectDenseAdjoint(pr);
  host::setOptinSharedMemory(1024);
  std::vector<double> out;
  EXPECT_FALSE(riccatiAdjoint(pr, out));
  host::setOptinSharedMemory(0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace zerbal
