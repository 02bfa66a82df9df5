#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "../cone_test_support.h"
#include "../ipm_solve_support.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::Instance;
using testing::readVector;
using testing::Vec;

// A solved LP (with a nonnegative direct-x cone on three entries of x) and
// its solver, built for gradients with the given IPM settings.
struct Solved {
  Instance in;
  std::unique_ptr<CompiledSolver> solver;
  std::unique_ptr<testing::DeviceValues> values;

  explicit Solved(const IPMSettings& ipm, bool direct = true) {
    in.n = 5;
    in.batch = 2;
    in.cones.num_zero_cones = 1;
    in.cones.num_nonneg_cones = 6;
    if (direct) in.cones.dir_cones = {directCone(XConeKind::Nonneg, {0, 3, 4})};
    in.m = 7;
    testing::plantFeasible(in, false, 4);
    Settings settings = testing::quietSettings();
    settings.enable_grad = true;
    settings.ipm = ipm;
    solver = testing::buildSolver(in, settings);
    values = std::make_unique<testing::DeviceValues>(in);
    solver->setup(values->P, values->A, nullptr);
    solver->solve(values->q, values->b, nullptr);
  }
};

IPMSettings smoothed() {
  IPMSettings ipm;
  ipm.diff_method = DiffMethod::Smoothed;
  return ipm;
}

TEST(SmoothingRefinement, LandsOnTheCentralPathAtTheSmoothingMu) {
  Solved s(smoothed()), poisoned(smoothed());
  ASSERT_NE(s.solver->diff_state(), nullptr);
  DiffState& state = *s.solver->diff_state();
  s.solver->refineSmoothingIterate(state, nullptr);
  ASSERT_TRUE(state.smoothing_refined);
  // A NaN direction left over from elsewhere is weighted by 0 and must not
  // be read at all: the refinement ends on the same bits.
  for (BatchedVector* v : {&poisoned.solver->direction.x, &poisoned.solver->direction.s,
                           &poisoned.solver->direction.z})
    v->setConstant(std::numeric_limits<double>::quiet_NaN(), nullptr);
  poisoned.solver->refineSmoothingIterate(*poisoned.solver->diff_state(), nullptr);
  EXPECT_EQ(readVector(poisoned.solver->diff_state()->smooth_x), readVector(state.smooth_x));

  const Vec mu = readVector(state.smooth_mu);
  const Vec sv = readVector(state.smooth_s), zv = readVector(state.smooth_z);
  const Vec x = readVector(state.smooth_x);
  const Vec scaledB = readVector(s.solver->problem.b);
  const Vec scaledA =
      testing::readTable(s.solver->problem.A.values.get(), s.in.A.nnz() * s.in.batch);
  const std::int64_t m = s.in.m, n = s.in.n;
  const double target = s.solver->settings.ipm.diff_smoothing_mu;
  for (std::int64_t p = 0; p < s.in.batch; ++p) {
    EXPECT_GT(mu[p], 0.3e-4) << p;
    EXPECT_LT(mu[p], 3e-4) << p;
    // Central at the smoothing mu: every slack complementary product is it.
    for (std::int64_t i = 1; i < m; ++i)
      EXPECT_NEAR(sv[p * m + i] * zv[p * m + i], target, 1e-6 * target) << p << " row " << i;
    // The centering steps keep the (equilibrated) point feasible: the
    // residual of the solution stays, and the direct-x entries stay inside
    // their cone.
    const Vec xp = testing::slice(x, p, n), sp = testing::slice(sv, p, m);
    const Vec ax = testing::multiply(s.in.A, scaledA.data() + p * s.in.A.nnz(), xp, m);
    for (std::int64_t i = 0; i < m; ++i)
      EXPECT_NEAR(ax[i] + sp[i], scaledB[p * m + i], 1e-6 * (1.0 + std::fabs(scaledB[p * m + i])));
    for (std::int64_t j : {0, 3, 4}) EXPECT_GT(xp[j], 0.0);
  }
}

TEST(SmoothingRefinement, CentresTheDirectXPairsWithTheSlackPairs) {
  Solved s(smoothed());
  CompiledSolver& solver = *s.solver;
  DiffState& state = *solver.diff_state();
  solver.refineSmoothingIterate(state, nullptr);
  const std::int64_t total = solver.xConeTotal(), batch = s.in.batch, n = s.in.n;
  // The walk moves z_x with x (its iterate keeps the last point): x_j z_x
  // reaches the smoothing mu as the slack products do, and no step is cut
  // short by an x pinned against its cone.
  const Vec zx = readVector(solver.iterate.z_x), x = readVector(state.smooth_x);
  const double target = solver.settings.ipm.diff_smoothing_mu;
  const std::int64_t entries[] = {0, 3, 4};
  for (std::int64_t p = 0; p < batch; ++p)
    for (std::int64_t k = 0; k < total; ++k)
      EXPECT_NEAR(x[p * n + entries[k]] * zx[p * total + k], target, 1e-3 * target)
          << p << " " << k;
  // The direct-x blocks of the last factorisation are those of the last
  // scaling update.
  const KKTXconeView view = solver.kkt_solver->xconeView();
  const Cones& cones = solver.problem.cones;
  const std::int64_t count = cones.xcone_hess_total;
  const Vec values = testing::readTable(view.kktValues, view.kktNnz * batch);
  const Vec snapshot = testing::readTable(view.xconeSnapshot, count * batch);
  const Vec hess = readVector(cones.xcone_hess);
  const auto slots = testing::readTable(view.xconeSlots, count);
  for (std::int64_t p = 0; p < batch; ++p)
    for (std::int64_t i = 0; i < count; ++i)
      EXPECT_EQ(values[p * view.kktNnz + slots[i]], snapshot[p * count + i] + hess[p * count + i])
          << p << " " << i;
}

TEST(SmoothingRefinement, ClearsTheFlagWhereNoRefinementApplies) {
  struct Case {
    const char* what;
    IPMSettings ipm;
  };
  IPMSettings exact = smoothed(), wideTolerance = smoothed();
  exact.diff_method = DiffMethod::Exact;
  wideTolerance.tol_gap_abs = wideTolerance.diff_smoothing_mu;
  for (const Case& c : {Case{"Auto", IPMSettings{}}, Case{"Exact", exact},
                        Case{"tolerance at the smoothing mu", wideTolerance}}) {
    SCOPED_TRACE(c.what);
    Solved s(c.ipm);
    DiffState& state = *s.solver->diff_state();
    state.smoothing_refined = true;
    const Vec before = readVector(s.solver->iterate.x);
    s.solver->refineSmoothingIterate(state, nullptr);
    EXPECT_FALSE(state.smoothing_refined);
    EXPECT_EQ(readVector(s.solver->iterate.x), before);
  }
}

// The settings are checked when the solver is built; the refinement checks
// the two it reads again, as a caller may change the solver's copy.
TEST(SmoothingRefinement, RefusesSmoothingSettingsOutsideTheirRanges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Solved s(smoothed());
  for (double factor : {1.0, 0.5, nan}) {
    s.solver->settings.ipm.diff_smoothing_step_factor = factor;
    EXPECT_THROW(s.solver->refineSmoothingIterate(*s.solver->diff_state(), nullptr),
                 std::invalid_argument)
        << factor;
  }
  s.solver->settings.ipm.diff_smoothing_step_factor = 30.0;
  for (double mu : {0.0, -1.0, nan, std::numeric_limits<double>::infinity()}) {
    s.solver->settings.ipm.diff_smoothing_mu = mu;
    EXPECT_THROW(s.solver->refineSmoothingIterate(*s.solver->diff_state(), nullptr),
                 std::invalid_argument)
        << mu;
  }
}

// An absolute gap tolerance of 0 (the relative one decides alone) is below
// every smoothing mu: the refinement runs.
TEST(SmoothingRefinement, RunsWithTheAbsoluteGapToleranceSwitchedOff) {
  IPMSettings ipm = smoothed();
  ipm.tol_gap_abs = 0.0;
  Solved s(ipm);
  DiffState& state = *s.solver->diff_state();
  s.solver->refineSmoothingIterate(state, nullptr);
  EXPECT_TRUE(state.smoothing_refined);
  for (const double v : readVector(s.solver->iterate.x)) EXPECT_TRUE(std::isfinite(v));
}

TEST(SmoothingRefinement, ANewSolveDropsTheRefinedIterate) {
  Solved s(smoothed(), false);
  DiffState& state = *s.solver->diff_state();
  s.solver->refineSmoothingIterate(state, nullptr);
  ASSERT_TRUE(state.smoothing_refined);
  s.solver->setup(s.values->P, s.values->A, nullptr);
  s.solver->solve(s.values->q, s.values->b, nullptr);
  EXPECT_FALSE(state.smoothing_refined);
}

}  // namespace
}  // namespace zerbal
