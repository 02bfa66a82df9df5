// Whole solves of block-tridiagonal problems: the solver Auto chooses gives
// what cuDSS gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "../ipm_solve_support.h"
#include "kkt/block_tridiagonal.h"
#include "kkt/kkt_factory.h"

namespace zerbal {
namespace {

using testing::Instance;
using testing::Result;
using testing::Vec;

// Rows in order: zero rows, then nonnegative rows; each a list of
// (column, value) pairs in natural variable numbers.
using Row = std::vector<std::pair<std::int64_t, double>>;

// A linear system steered over `horizon` stages (two states and one input
// each, states coupled in P), its input bounded, with every variable renamed
// by a random permutation when `shuffled`; per problem a random start.
Instance controlProblem(std::int64_t horizon, std::int64_t batch, bool shuffled) {
  const std::int64_t stage = 3, n = stage * horizon + 2;
  std::mt19937 rng(11);
  std::vector<std::int64_t> name(static_cast<std::size_t>(n));
  std::iota(name.begin(), name.end(), 0);
  if (shuffled) std::shuffle(name.begin(), name.end(), rng);

  Instance in;
  in.n = n;
  in.batch = batch;
  in.cones.num_zero_cones = 2 + 2 * horizon;
  in.cones.num_nonneg_cones = 2 * horizon;
  in.m = in.cones.num_zero_cones + in.cones.num_nonneg_cones;
  const double dyn[2][2] = {{1.0, 0.1}, {0.0, 1.0}}, input[2] = {0.005, 0.1};
  std::vector<Row> rows = {{{0, 1.0}}, {{1, 1.0}}};
  for (std::int64_t t = 0; t < horizon; ++t) {
    const std::int64_t x = stage * t, u = x + 2, next = x + stage;
    for (int i = 0; i < 2; ++i) {
      rows.push_back({{x, -dyn[i][0]}, {x + 1, -dyn[i][1]}, {u, -input[i]}, {next + i, 1.0}});
    }
  }
  for (std::int64_t t = 0; t < horizon; ++t) {
    rows.push_back({{stage * t + 2, 1.0}});
    rows.push_back({{stage * t + 2, -1.0}});
  }
  std::vector<Row> renamed;
  for (const Row& row : rows) {
    Row r;
    for (const auto& [col, value] : row) r.emplace_back(name[col], value);
    std::sort(r.begin(), r.end());
    for (const auto& entry : r) in.A.cols.push_back(entry.first);
    in.A.offsets.push_back(in.A.nnz());
    renamed.push_back(std::move(r));
  }
  // P: 1 on states, 0.1 on inputs, 0.2 between the two states of a stage.
  std::vector<Row> pRows(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) {
    pRows[name[j]].emplace_back(name[j], j % stage == 2 ? 0.1 : 1.0);
    if (j % stage == 0) {
      pRows[name[j]].emplace_back(name[j + 1], 0.2);
      pRows[name[j + 1]].emplace_back(name[j], 0.2);
    }
  }
  for (Row& row : pRows) {
    std::sort(row.begin(), row.end());
    for (const auto& entry : row) in.P.cols.push_back(entry.first);
    in.P.offsets.push_back(in.P.nnz());
  }
  std::uniform_real_distribution<double> start(-2.0, 2.0), weight(-1.0, 1.0);
  for (std::int64_t p = 0; p < batch; ++p) {
    for (const Row& row : renamed) {
      for (const auto& entry : row) in.Av.push_back(entry.second);
    }
    for (const Row& row : pRows) {
      for (const auto& entry : row) in.Pv.push_back(entry.second);
    }
    for (std::int64_t j = 0; j < n; ++j) in.q.push_back(0.1 * weight(rng));
    in.b.push_back(start(rng));
    in.b.push_back(start(rng));
    for (std::int64_t i = 0; i < 2 * horizon; ++i) in.b.push_back(0.0);
    for (std::int64_t i = 0; i < 2 * horizon; ++i) in.b.push_back(1.0);
  }
  return in;
}

Result solveWith(const Instance& in, KKTSolverType type, int expectedKind) {
  Settings settings = testing::quietSettings();
  settings.ipm.kkt_solver_type = type;
  auto solver = testing::buildSolver(in, settings);
  solver->kkt_solver = make_kkt_solver(in.n, in.m, in.batch, in.P.offsets.data(), in.P.cols.data(),
                                       in.P.nnz(), in.A.offsets.data(), in.A.cols.data(),
                                       in.A.nnz(), solver->problem.cones, settings, nullptr);
  solver->kkt_solver->setCublasHandle(solver->cublas_handle.handle);
  EXPECT_EQ(solver->kkt_solver->solverType(), expectedKind);
  testing::DeviceValues v(in);
  solver->setup(v.P, v.A, nullptr);
  solver->solve(v.q, v.b, nullptr);
  return testing::readResult(*solver);
}

void expectClose(const Vec& a, const Vec& b, double tol, const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i], b[i], tol * std::max(1.0, std::abs(b[i]))) << what << "[" << i << "]";
  }
}

TEST(FactoryEndToEnd, AutoRoutesBlockTridiagonalProblemsToRiccatiWithCudssAnswers) {
  for (const bool shuffled : {false, true}) {
    // 182 variables: shuffled, only the reordered graph is block-tridiagonal
    // within the natural cut-off.
    const Instance in = controlProblem(60, 2, shuffled);
    std::vector<std::int32_t> perm;
    ASSERT_FALSE(detect_block_tridiagonal(in.n, in.m, in.P.offsets.data(), in.P.cols.data(),
                                          in.P.nnz(), in.A.offsets.data(), in.A.cols.data(),
                                          in.A.nnz(), in.cones, true, &perm)
                     .empty());
    EXPECT_EQ(perm.empty(), !shuffled);

    const Result riccati = solveWith(in, KKTSolverType::Auto, 2);
    const Result cudss = solveWith(in, KKTSolverType::CuDSS, 1);
    for (std::int64_t p = 0; p < in.batch; ++p) {
      testing::expectOptimal(in, riccati, p);
      testing::expectOptimal(in, cudss, p);
    }
    // Both stop at the solver's tolerances, a few 1e-6 apart near the active
    // bounds.
    EXPECT_EQ(riccati.status, cudss.status);
    expectClose(riccati.x, cudss.x, 1e-4, "x");
    expectClose(riccati.s, cudss.s, 1e-4, "s");
    expectClose(riccati.z, cudss.z, 1e-4, "z");
  }
}

}  // namespace
}  // namespace zerbal
