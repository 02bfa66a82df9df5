// The backward pass through the structured adjoint solves behind the Riccati
// and Woodbury forward solvers: gradients equal to those of the same problems
// solved with the cuDSS forward solver (whose backward pass solves on the
// general differentiation system) and to central differences, on the exact
// and the smoothed path; where the block-tridiagonal stages cannot hold the
// adjoint system, the general system takes over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../ipm_solve_support.h"
#include "diff/structured/diff_kkt_riccati.h"
#include "diff/structured/diff_woodbury.h"
#include "kkt/riccati/riccati_kernels.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::Instance;
using testing::Vec;

using Mask = std::vector<std::vector<int>>;

testing::Pattern patternOf(const Mask& mask, std::int64_t cols) {
  testing::Pattern p;
  for (const auto& row : mask) {
    for (std::int64_t c = 0; c < cols; ++c) {
      if (row[c]) p.cols.push_back(c);
    }
    p.offsets.push_back(p.nnz());
  }
  return p;
}

// Random values on the masks (P symmetric with a dominant positive diagonal),
// then planted q and b so that every problem has an optimum.
Instance maskedInstance(const Mask& Pmask, const Mask& Amask, std::int64_t nZero, unsigned seed) {
  Instance in;
  in.n = static_cast<std::int64_t>(Pmask.size());
  in.m = static_cast<std::int64_t>(Amask.size());
  in.batch = 3;
  in.cones.num_zero_cones = nZero;
  in.cones.num_nonneg_cones = in.m - nZero;
  in.P = patternOf(Pmask, in.n);
  in.A = patternOf(Amask, in.n);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::int64_t p = 0; p < in.batch; ++p) {
    Vec dense(in.n * in.n);
    for (std::int64_t i = 0; i < in.n; ++i) {
      for (std::int64_t j = 0; j <= i; ++j) {
        dense[i * in.n + j] = dense[j * in.n + i] = i == j ? 1.5 + 0.5 * u(rng) : 0.3 * u(rng);
      }
    }
    for (std::int64_t i = 0; i < in.n; ++i) {
      for (std::int64_t k = in.P.offsets[i]; k < in.P.offsets[i + 1]; ++k) {
        in.Pv.push_back(dense[i * in.n + in.P.cols[k]]);
      }
    }
    for (std::int64_t k = 0; k < in.A.nnz(); ++k) in.Av.push_back(u(rng));
  }
  testing::plantVectors(in, seed + 7);
  return in;
}

Settings settingsFor(KKTSolverType type, DiffMethod method) {
  Settings s = testing::quietSettings();
  s.enable_grad = true;
  s.max_iter = 400;
  s.ipm.kkt_solver_type = type;
  s.ipm.tol_gap_abs = s.ipm.tol_gap_rel = s.ipm.tol_feas = 1e-10;
  s.ipm.tol_ktratio = 1e-10;
  s.ipm.diff_method = method;
  return s;
}

struct Upstream {
  Vec dx, dz, ds;
};

Upstream randomUpstream(const Instance& in) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Upstream up{Vec(in.n * in.batch), Vec(in.m * in.batch), Vec(in.m * in.batch)};
  for (Vec* v : {&up.dx, &up.dz, &up.ds}) {
    for (double& e : *v) e = u(rng);
  }
  return up;
}

// Gradients of every problem, concatenated: dP, dq, dA, db.
Vec gradients(CompiledSolver& solver, const Upstream& up) {
  DiffState& state = *solver.diff_state();
  const std::int64_t B = solver.batchSize();
  BatchedVector dx = testing::makeVector(up.dx, solver.n(), B);
  BatchedVector dz = testing::makeVector(up.dz, solver.m(), B);
  BatchedVector ds = testing::makeVector(up.ds, solver.m(), B);
  state.backward(dx, dz, ds, solver, nullptr);
  cudaDeviceSynchronize();
  Vec all;
  for (const BatchedVector* g : {&state.dP_values, &state.dq, &state.dA_values, &state.db}) {
    const Vec v = testing::readVector(*g);
    all.insert(all.end(), v.begin(), v.end());
  }
  return all;
}

void solveAndCache(CompiledSolver& solver, const Instance& in) {
  testing::DeviceValues v(in);
  solver.setup(v.P, v.A, nullptr);
  solver.solve(v.q, v.b, nullptr);
  solver.diff_state()->cacheNewSolve(solver, nullptr);
  for (std::int32_t status : testing::readTable(solver.solution.status.get(), in.batch)) {
    ASSERT_EQ(status, static_cast<std::int32_t>(SolverStatus::Solved));
  }
}

double lossOf(CompiledSolver& solver, const Upstream& up, std::int64_t p) {
  const testing::Result r = testing::readResult(solver);
  double loss = 0.0;
  for (std::int64_t i = 0; i < solver.n(); ++i)
    loss += up.dx[p * solver.n() + i] * r.x[p * solver.n() + i];
  for (std::int64_t i = 0; i < solver.m(); ++i) {
    loss += up.dz[p * solver.m() + i] * r.z[p * solver.m() + i] +
            up.ds[p * solver.m() + i] * r.s[p * solver.m() + i];
  }
  return loss;
}

// Whether the structured solve must serve the backward pass, must decline
// it, or may do either.
enum class Structured { Serves, Declines, Either };

// Gradients of the structured path and of the cuDSS path; for the exact
// path also the slope of the loss along a random direction in all the data
// (P kept symmetric), fitted through steps of -2h, -h, h and 2h.
void expectCudssGradients(const Instance& in, KKTSolverType type, DiffMethod method,
                          Structured expected) {
  auto structured = testing::buildSolver(in, settingsFor(type, method));
  auto general = testing::buildSolver(in, settingsFor(KKTSolverType::CuDSS, method));
  ASSERT_EQ(structured->kkt_solver->solverType(), static_cast<int>(type));
  const Upstream up = randomUpstream(in);
  for (CompiledSolver* s : {structured.get(), general.get()}) {
    solveAndCache(*s, in);
    if (method == DiffMethod::Smoothed) {
      s->refineSmoothingIterate(*s->diff_state(), nullptr);
      ASSERT_TRUE(s->diff_state()->smoothing_refined);
    }
  }
  const Vec mine = gradients(*structured, up), ref = gradients(*general, up);
  if (type == KKTSolverType::Woodbury) {
    ASSERT_TRUE(structured->diff_woodbury_owner);
    const Vec relres = testing::readTable(structured->diff_woodbury_owner->relres(), in.batch);
    for (double r : relres) EXPECT_TRUE(DiffWoodbury::accepted(r)) << r;
  } else if (expected != Structured::Either) {
    ASSERT_TRUE(structured->diff_riccati_owner);
    EXPECT_EQ(structured->diff_riccati_owner->usable(), expected == Structured::Serves);
  }
  double scale = 1.0;
  for (double g : ref) scale = std::max(scale, std::abs(g));
  for (std::size_t k = 0; k < ref.size(); ++k) {
    ASSERT_NEAR(mine[k], ref[k], 1e-6 * scale) << "gradient entry " << k;
  }
  if (method == DiffMethod::Smoothed) return;
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Instance dir = in;
  for (Vec* v : {&dir.Pv, &dir.Av, &dir.q, &dir.b}) {
    for (double& e : *v) e = u(rng);
  }
  for (std::int64_t p = 0; p < in.batch; ++p) {  // the stored P entries (i, j), (j, i) together
    for (std::int64_t i = 0; i < in.n; ++i) {
      for (std::int64_t k = in.P.offsets[i]; k < in.P.offsets[i + 1]; ++k) {
        const std::int64_t j = in.P.cols[k];
        for (std::int64_t kk = in.P.offsets[j]; kk < in.P.offsets[j + 1]; ++kk) {
          if (in.P.cols[kk] == i && j < i) dir.Pv[p * in.P.nnz() + k] = dir.Pv[p * in.P.nnz() + kk];
        }
      }
    }
  }
  const double h = 2e-4;
  Vec slope(static_cast<std::size_t>(in.batch), 0.0);
  for (const int step : {-2, -1, 1, 2}) {
    Instance moved = in;
    for (auto [to, by] : {std::pair{&moved.Pv, &dir.Pv},
                          {&moved.Av, &dir.Av},
                          {&moved.q, &dir.q},
                          {&moved.b, &dir.b}}) {
      for (std::size_t e = 0; e < to->size(); ++e) (*to)[e] += step * h * (*by)[e];
    }
    solveAndCache(*structured, moved);
    for (std::int64_t p = 0; p < in.batch; ++p) {
      slope[p] += step * lossOf(*structured, up, p) / (10 * h);
    }
  }
  const std::int64_t nP = in.P.nnz(), nA = in.A.nnz(), B = in.batch;
  for (std::int64_t p = 0; p < B; ++p) {
    double analytic = 0.0;
    for (std::int64_t k = 0; k < nP; ++k) analytic += mine[p * nP + k] * dir.Pv[p * nP + k];
    for (std::int64_t k = 0; k < in.n; ++k)
      analytic += mine[B * nP + p * in.n + k] * dir.q[p * in.n + k];
    for (std::int64_t k = 0; k < nA; ++k) {
      analytic += mine[B * (nP + in.n) + p * nA + k] * dir.Av[p * nA + k];
    }
    for (std::int64_t k = 0; k < in.m; ++k) {
      analytic += mine[B * (nP + in.n + nA) + p * in.m + k] * dir.b[p * in.m + k];
    }
    EXPECT_NEAR(analytic, slope[p], 1e-3 * (1.0 + std::abs(slope[p]))) << "problem " << p;
  }
}

// Diagonal P; a zero row and a dense nonnegative row (the capacitance rows),
// bounds as single-entry rows (two on x0), and an empty nonnegative row.
Instance woodburyInstance() {
  Mask P(6, std::vector<int>(6, 0));
  for (int i = 0; i < 6; ++i) P[i][i] = 1;
  Mask A{{1, 1, 1, 1, 1, 1}, {1, 0, 1, 0, 1, 1}};
  for (int i = 0; i < 6; ++i) {
    std::vector<int> row(6, 0);
    row[i] = 1;
    A.push_back(row);
  }
  A.push_back({1, 0, 0, 0, 0, 0});
  A.push_back(std::vector<int>(6, 0));
  return maskedInstance(P, A, 1, 21);
}

// Four stages of two variables; dynamics rows couple neighbouring stages,
// bounds and a row spanning two stages are nonnegative. P couples the two
// variables of a stage, or (coupleStages) also variable 1 of stage 0 with
// variable 2 of stage 1: depending on the stages the forward solver picks,
// the adjoint system then has products two stages apart and the general
// system serves.
Instance riccatiInstance(bool coupleStages) {
  Mask P(8, std::vector<int>(8, 0));
  for (int s = 0; s < 4; ++s) {
    for (int a : {2 * s, 2 * s + 1}) {
      for (int b : {2 * s, 2 * s + 1}) P[a][b] = 1;
    }
  }
  if (coupleStages) P[1][2] = P[2][1] = 1;
  Mask A{{1, 1, 0, 0, 0, 0, 0, 0}};
  for (int s = 0; s < 3; ++s) {
    std::vector<int> row(8, 0);
    row[2 * s] = row[2 * s + 1] = row[2 * s + 2] = 1;
    A.push_back(row);
  }
  for (int i = 0; i < 8; i += 3) {
    std::vector<int> row(8, 0);
    row[i] = 1;
    A.push_back(row);
  }
  A.push_back({0, 0, 0, 1, 1, 0, 0, 0});
  return maskedInstance(P, A, 4, 31);
}

// Two stages of 12 variables coupled by P, each with its 12 bounds, and one
// dynamics row: the forward solver's stages (12 variables) fit a device that allows
// stages of 24, the adjoint system's (variables and rows, 24 and 25) do not.
Instance wideStagesInstance() {
  Mask P(24, std::vector<int>(24, 0));
  for (int i = 0; i < 24; ++i) {
    for (int j = 0; j < 24; ++j) P[i][j] = i / 12 == j / 12;
  }
  Mask A;
  std::vector<int> dynamics(24, 0);
  dynamics[11] = dynamics[12] = 1;
  A.push_back(dynamics);
  for (int i = 0; i < 24; ++i) {
    std::vector<int> row(24, 0);
    row[i] = 1;
    A.push_back(row);
  }
  return maskedInstance(P, A, 1, 41);
}

// The emulated device's opt-in shared memory for the life of a test.
class OptinGuard {
 public:
  explicit OptinGuard(std::uint64_t bytes) { host::setOptinSharedMemory(bytes); }
  ~OptinGuard() { host::setOptinSharedMemory(0); }
};

TEST(StructuredBackward, WoodburyExactAndSmoothed) {
  const Instance in = woodburyInstance();
  expectCudssGradients(in, KKTSolverType::Woodbury, DiffMethod::Exact, Structured::Serves);
  expectCudssGradients(in, KKTSolverType::Woodbury, DiffMethod::Smoothed, Structured::Serves);
}

TEST(StructuredBackward, RiccatiExactAndSmoothed) {
  const Instance in = riccatiInstance(false);
  expectCudssGradients(in, KKTSolverType::Riccati, DiffMethod::Exact, Structured::Serves);
  expectCudssGradients(in, KKTSolverType::Riccati, DiffMethod::Smoothed, Structured::Serves);
}

TEST(StructuredBackward, RiccatiWithPCouplingNeighbouringStages) {
  expectCudssGradients(riccatiInstance(true), KKTSolverType::Riccati, DiffMethod::Exact,
                       Structured::Either);
}

// Where a stage of the adjoint system exceeds the shared-memory bound, the
// general system serves (no "not positive definite" failure).
TEST(StructuredBackward, RiccatiFallsBackOnAnOversizedStage) {
  OptinGuard guard(20000);
  ASSERT_EQ(riccati_max_block_size(), 24);
  expectCudssGradients(wideStagesInstance(), KKTSolverType::Riccati, DiffMethod::Exact,
                       Structured::Declines);
}

// Once the differentiation objects exist, a backward pass waits for the
// device once on every adjoint solver: the refinements decide their stops on
// the device, and whether a structured solution is kept is read with the
// check of the adjoint solution (a structured solution sent to the general
// system would add a second wait).
TEST(StructuredBackward, WaitsForTheDeviceOnce) {
  const std::pair<Instance, KKTSolverType> cases[] = {
      {woodburyInstance(), KKTSolverType::Woodbury},
      {riccatiInstance(false), KKTSolverType::Riccati},
      {woodburyInstance(), KKTSolverType::CuDSS}};
  for (const auto& [in, type] : cases) {
    auto solver = testing::buildSolver(in, settingsFor(type, DiffMethod::Exact));
    solveAndCache(*solver, in);
    const Upstream up = randomUpstream(in);
    const Vec first = gradients(*solver, up);
    BatchedVector dx = testing::makeVector(up.dx, solver->n(), in.batch);
    BatchedVector dz = testing::makeVector(up.dz, solver->m(), in.batch);
    BatchedVector ds = testing::makeVector(up.ds, solver->m(), in.batch);
    host::resetCounters();
    solver->diff_state()->backward(dx, dz, ds, *solver, nullptr);
    EXPECT_EQ(host::counters().hostWaits, 1u) << "KKT solver " << static_cast<int>(type);
    EXPECT_EQ(gradients(*solver, up), first);
  }
}

}  // namespace
}  // namespace zerbal
