/*
 * Tests the factory that picks a KKT solver from the settings and the sparsity structure. Each
 * test builds small banded problems whose cones are set up, asks `make_kkt_solver` for a solver
 * type, and reads `solverType()`: the cases expect 1 for a cuDSS request, 2 for Riccati and 3 for
 * Woodbury. Other tests check the exact errors raised when a requested solver cannot take a
 * structure, with the shared-memory budget set through `host::setOptinSharedMemory`. They also
 * check that cuDSS settings reach `KKTData`, and that Auto's Riccati choice solves a system as
 * cuDSS does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../device_test_support.h"
#include "../riccati_test_support.h"
#include "core/csr.h"
#include "kkt/block_tridiagonal.h"
#include "kkt/cudss/kkt_data.h"
#include "kkt/kkt_factory.h"
#include "kkt/riccati/riccati_kernels.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::BandedProblem;
using testing::keepPEntries;
using testing::makeBandedProblem;
using testing::makeCsr;
using testing::makeVector;
using testing::PermKind;
using testing::readVector;
using testing::relativeError;
using testing::uniformValues;
using testing::writeVector;

// A problem's patterns with set-up cones of zero, nonnegative and (optionally)
// second-order rows.
struct Problem {
  BandedProblem pr;
  Cones cones;

  // Fills the cone counts from the banded problem, then runs `setup` for the batch before writing
  // `w` into `nonneg_w`. `num_so_cones` is the length of `soc`, so `{3}` gives one cone of size 3.
  // Without nonnegative rows, `w` is not written.
  explicit Problem(BandedProblem banded, std::vector<std::int64_t> soc = {})
      : pr(std::move(banded)) {
    cones.num_zero_cones = pr.nZero;
    cones.num_nonneg_cones = pr.nNonneg;
    cones.soc_cone_dims = std::move(soc);
    cones.num_so_cones = static_cast<std::int64_t>(cones.soc_cone_dims.size());
    cones.setup(pr.batch, nullptr);
    if (pr.nNonneg > 0) writeVector(cones.nonneg_w, pr.w);
  }

  // Only the sparsity patterns, the cones and the settings go to the factory; the values are given
  // later through `populate`.
  std::unique_ptr<KKTSolver> make(const Settings& settings) const {
    return make_kkt_solver(pr.n, pr.m, pr.batch, pr.Prowptr.data(), pr.Pcol.data(), pr.nnzP(),
                           pr.Arowptr.data(), pr.Acol.data(), pr.nnzA(), cones, settings, nullptr);
  }
};

// Default settings with only the KKT solver type changed.
Settings withType(KKTSolverType type) {
  Settings s;
  s.ipm.kkt_solver_type = type;
  return s;
}

BandedProblem banded() {
  return makeBandedProblem({3, 1, 4, 2}, 2, 4, 2, PermKind::Random, 9);
}

// Banded problem with its last rows turned into one second-order cone of 3.
BandedProblem bandedWithSoc() {
  BandedProblem pr = makeBandedProblem({3, 1, 4, 2}, 2, 4, 2, PermKind::Natural, 9);
  // One nonnegative row remains, so `w` gets one weight of 1.0 per batch problem.
  pr.nNonneg = 1;
  pr.w.clear();
  for (std::int64_t p = 0; p < pr.batch; ++p) pr.w.push_back(1.0);
  return pr;
}

// One row of A couples the first 100 variables; a chain follows.
BandedProblem wideBlock() {
  // P becomes the 104-entry diagonal: `resize(1)` keeps only the first offset, and row i then
  // holds column i alone.
  BandedProblem pr = makeBandedProblem({2, 2, 2}, 1, 1, 1, PermKind::Natural, 5);
  pr.n = 104;
  pr.Prowptr.resize(1);
  pr.Pcol.clear();
  for (std::int64_t i = 0; i < pr.n; ++i) {
    pr.Pcol.push_back(i);
    pr.Prowptr.push_back(i + 1);
  }
  // A row 0 spans columns 0 to 99 and row 1 spans 99 to 103, so offsets are {0, 100, 105}. The 100
  // variables of row 0 end up in one block, which the refusal test needs to exceed 45.
  pr.Arowptr = {0};
  pr.Acol.resize(100);
  std::iota(pr.Acol.begin(), pr.Acol.end(), 0);
  pr.Arowptr.push_back(100);
  pr.Acol.insert(pr.Acol.end(), {99, 100, 101, 102, 103});
  pr.Arowptr.push_back(105);
  pr.Pvalues.assign(static_cast<std::size_t>(pr.n), 1.0);
  pr.Avalues.assign(105, 1.0);
  return pr;
}

// Diagonal P and rows of one or two entries: Woodbury-compatible.
BandedProblem woodburyCompatible() {
  // P is rebuilt as the identity. A gets a first row over columns 0 and 1, then one single-entry
  // row per variable, so m = 1 + n and every row after the first is nonnegative with weight 1.
  BandedProblem pr = makeBandedProblem({2, 2, 2, 2}, 1, 8, 1, PermKind::Natural, 3);
  pr.Prowptr = {0};
  pr.Pcol.clear();
  pr.Pvalues.clear();
  for (std::int64_t i = 0; i < pr.n; ++i) {
    pr.Pcol.push_back(i);
    pr.Prowptr.push_back(i + 1);
    pr.Pvalues.push_back(1.0);
  }
  pr.Arowptr = {0, 2};
  pr.Acol = {0, 1};
  for (std::int64_t i = 0; i < pr.n; ++i) {
    pr.Acol.push_back(i);
    pr.Arowptr.push_back(static_cast<std::int64_t>(pr.Acol.size()));
  }
  pr.m = 1 + pr.n;
  pr.nNonneg = pr.n;
  pr.w.assign(static_cast<std::size_t>(pr.nNonneg), 1.0);
  pr.Avalues.assign(pr.Acol.size(), 1.0);
  return pr;
}

// Sets the opt-in shared-memory budget for the scope and resets it to 0 on exit, so later tests
// start from 0.
class OptinGuard {
 public:
  explicit OptinGuard(std::uint64_t bytes) { host::setOptinSharedMemory(bytes); }
  ~OptinGuard() { host::setOptinSharedMemory(0); }
};

TEST(KKTSolverFactory, ChoosesBySettingAndStructure) {
  const Problem band(banded());
  const Problem small(makeBandedProblem({2, 2, 1}, 1, 2, 1, PermKind::Natural, 1));
  const Problem noZeroRows(makeBandedProblem({3, 1, 4, 2}, 0, 6, 1, PermKind::Natural, 2));
  const Problem withSoc(bandedWithSoc(), {3});
  const Problem woodbury(woodburyCompatible());
  // Holds a reference, so the problems declared above must outlive the loop.
  struct Case {
    const char* what;
    const Problem& problem;
    KKTSolverType type;
    int solverType;
  };
  // An enum value outside the known types falls back to cuDSS. Auto on the Woodbury-compatible
  // problem picks Riccati, never Woodbury.
  const Case cases[] = {
      {"Auto, block-tridiagonal", band, KKTSolverType::Auto, 2},
      {"Riccati, block-tridiagonal", band, KKTSolverType::Riccati, 2},
      {"CuDSS, block-tridiagonal", band, KKTSolverType::CuDSS, 1},
      {"Auto, n = 5", small, KKTSolverType::Auto, 1},
      {"Auto, no zero rows", noZeroRows, KKTSolverType::Auto, 1},
      {"Auto, a second-order cone", withSoc, KKTSolverType::Auto, 1},
      {"Woodbury, compatible", woodbury, KKTSolverType::Woodbury, 3},
      {"Auto never takes Woodbury", woodbury, KKTSolverType::Auto, 2},
      {"a type outside 0 to 3", band, static_cast<KKTSolverType>(7), 1},
  };
  for (const Case& c : cases) {
    const auto solver = c.problem.make(withType(c.type));
    ASSERT_NE(solver, nullptr) << c.what;
    EXPECT_EQ(solver->solverType(), c.solverType) << c.what;
  }
}

TEST(KKTSolverFactory, RefusesWhatTheRequestedSolverCannotTake) {
  // Under this 65536-byte budget, the factory's error message reports a block-size limit of 45.
  OptinGuard optin(65536);
  const Problem wide(wideBlock());
  std::vector<std::int32_t> perm;
  // Passing true and `&perm` lets the detector reorder the variables. The test first checks that a
  // structure is found and that its largest block exceeds 45, so the Riccati request below must
  // fail for size rather than for structure.
  const auto blocks = detect_block_tridiagonal(
      wide.pr.n, wide.pr.m, wide.pr.Prowptr.data(), wide.pr.Pcol.data(), wide.pr.nnzP(),
      wide.pr.Arowptr.data(), wide.pr.Acol.data(), wide.pr.nnzA(), wide.cones, true, &perm);
  ASSERT_FALSE(blocks.empty());
  const std::int32_t largest = *std::max_element(blocks.begin(), blocks.end());
  ASSERT_GT(largest, 45);

  // The whole coupling in one row of A: fewer than three blocks in any order.
  BandedProblem denseRow = makeBandedProblem({2, 2, 2}, 1, 0, 1, PermKind::Natural, 6);
  // All six variables sit in one row of A, so no chain of blocks can form.
  denseRow.Arowptr = {0, 6};
  denseRow.Acol = {0, 1, 2, 3, 4, 5};
  denseRow.Avalues.assign(6, 1.0);
  const Problem notBanded(denseRow);
  BandedProblem offDiagonalP = woodburyCompatible();
  // Inserting column 1 into row 0 of P raises `Prowptr[1]` to 2 and shifts each later offset by
  // one, leaving P off-diagonal.
  offDiagonalP.Prowptr[1] = 2;
  offDiagonalP.Pcol.insert(offDiagonalP.Pcol.begin() + 1, 1);
  for (std::int64_t i = 2; i <= offDiagonalP.n; ++i) ++offDiagonalP.Prowptr[i];
  const Problem notWoodbury(offDiagonalP);

  struct Case {
    const char* what;
    const Problem& problem;
    KKTSolverType type;
    std::string message;
  };
  // The messages are compared in full, including the measured largest block.
  const Case cases[] = {
      {"block above the device limit", wide, KKTSolverType::Riccati,
       "Riccati solver requested but max block size (" + std::to_string(largest) +
           ") exceeds device shared memory limit (45). Use device='auto' or kktSolverType='cudss' "
           "for this problem."},
      {"no block structure", notBanded, KKTSolverType::Riccati,
       "Riccati solver requested but problem is not block-tridiagonal"},
      {"P not diagonal", notWoodbury, KKTSolverType::Woodbury,
       "Woodbury solver requested but problem structure is not compatible (requires diagonal P, "
       "zero + nonneg cones only, k_total < n)"},
  };
  for (const Case& c : cases) {
    try {
      // `make` must throw `std::runtime_error`; a normal return records a failure, and any other
      // exception type leaves the test.
      c.problem.make(withType(c.type));
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
  // Auto takes the same problems quietly to cuDSS; on a device with more
  // shared memory the wide one is a Riccati problem.
  EXPECT_EQ(wide.make(withType(KKTSolverType::Auto))->solverType(), 1);
  EXPECT_EQ(notBanded.make(withType(KKTSolverType::Auto))->solverType(), 1);
  // 32 × 128 × 128 + 8 = 524296 bytes lets the wide block pass for Riccati; the guard still resets
  // the budget afterwards.
  host::setOptinSharedMemory(32 * 128 * 128 + 8);
  EXPECT_EQ(wide.make(withType(KKTSolverType::Riccati))->solverType(), 2);
}

TEST(KKTSolverFactory, HandsTheCudssSettingsToKKTData) {
  const Problem band(banded());
  Settings s = withType(KKTSolverType::CuDSS);
  // Maps to `pivot_epsilon` while dynamic regularisation is enabled; disabling it below makes
  // `pivot_epsilon` 0.
  s.ipm.dynamic_regularization_eps = 1e-11;
  s.ipm.cudss_ir_steps = 5;
  s.ipm.cudss_pivot_enable = true;
  s.ipm.max_lu_nnz = 12345;
  auto solver = band.make(s);
  // The cast also checks that a cuDSS request yields a `KKTData`.
  auto* kkt = dynamic_cast<KKTData*>(solver.get());
  ASSERT_NE(kkt, nullptr);
  EXPECT_EQ(kkt->pivot_epsilon, 1e-11);
  EXPECT_EQ(kkt->ir_steps, 5);
  EXPECT_TRUE(kkt->pivot_enable);
  EXPECT_EQ(kkt->max_lu_nnz, 12345);

  s.ipm.dynamic_regularization_enable = false;
  solver = band.make(s);
  EXPECT_EQ(dynamic_cast<KKTData*>(solver.get())->pivot_epsilon, 0.0);
}

TEST(KKTSolverFactory, AutosRiccatiChoiceSolvesAsCudssDoes) {
  // Lower-triangle-only P too: both solvers read the upper triangle alone.
  for (const bool lowerOnly : {false, true}) {
    const BandedProblem pr =
        lowerOnly ? keepPEntries(banded(), [](auto i, auto j) { return j <= i; }) : banded();
    Problem problem(pr);
    const auto P = makeCsr(pr.n, pr.n, pr.Prowptr, pr.Pcol, pr.Pvalues, pr.batch);
    const auto A = makeCsr(pr.m, pr.n, pr.Arowptr, pr.Acol, pr.Avalues, pr.batch);

    // q, b and rhs are drawn once, so both runs see identical inputs.
    std::mt19937_64 rng(21);
    const auto q = uniformValues(static_cast<std::size_t>(pr.n * pr.batch), rng);
    const auto b = uniformValues(static_cast<std::size_t>(pr.m * pr.batch), rng);
    const auto rhs = uniformValues(static_cast<std::size_t>((pr.n + pr.m) * pr.batch), rng);
    // The main loop's calls with the default settings: both solvers refine
    // towards the unregularised system.
    auto run = [&](KKTSolverType type) {
      Settings settings = withType(type);
      auto solver = problem.make(settings);
      solver->populate(*P, *A, nullptr);
      BatchedVector qv = makeVector(q, pr.n, pr.batch), bv = makeVector(b, pr.m, pr.batch);
      BatchedVector unused(1, pr.batch), aux(pr.n, pr.batch);
      BatchedVector rhsWork(pr.n + pr.m, pr.batch), solWork(pr.n + pr.m, pr.batch);
      BatchedVector xOut(pr.n, pr.batch), zOut(pr.m, pr.batch);
      // The size-1 `unused` vectors stand in for the cone vectors; the static regularisation
      // values come from the default settings.
      EXPECT_TRUE(solver->updateFactorOnly(problem.cones, unused, unused, unused, 0,
                                           settings.ipm.static_regularization_constant,
                                           settings.ipm.static_regularization_proportional,
                                           settings.ipm.static_regularization_enable, qv, bv, aux,
                                           rhsWork, solWork, xOut, zOut, nullptr));
      BatchedVector r = makeVector(rhs, pr.n + pr.m, pr.batch), sol(pr.n + pr.m, pr.batch);
      // The output joins `sol`, `xOut` and `zOut`, so the comparison covers all three results of
      // the solve.
      solver->solveWithConst(r.data(), sol.data(), xOut.data(), zOut.data(), nullptr);
      std::vector<double> out = readVector(sol);
      for (const BatchedVector* v : {&xOut, &zOut}) {
        const auto part = readVector(*v);
        out.insert(out.end(), part.begin(), part.end());
      }
      return std::make_pair(solver->solverType(), out);
    };
    const auto [autoType, autoSolution] = run(KKTSolverType::Auto);
    const auto [cudssType, cudssSolution] = run(KKTSolverType::CuDSS);
    EXPECT_EQ(autoType, 2);
    EXPECT_EQ(cudssType, 1);
    // Both reach the unregularised system's solution; they differ by rounding.
    EXPECT_LT(relativeError(autoSolution, cudssSolution), 1e-12) << "lower only: " << lowerOnly;
  }
}

}  // namespace
}  // namespace zerbal
