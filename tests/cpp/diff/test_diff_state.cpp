// The backward cache: its shape and start values, the caching of a finished
// solve (duals divided by tau, scaling copied, u and its projection), the
// direct-x resize, the smoothing flag across solves, and allocation failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "../device_test_support.h"
#include "../host_schedules.h"
#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/equilibration.h"
#include "diff/cone_deriv_workspace.h"
#include "diff/diff_state.h"
#include "diff/dual_cone_dispatch.h"
#include "ipm/compiled_solver.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using Vec = std::vector<double>;
using testing::makeVector;
using testing::readVector;

// The constructor arguments here give n = 3, m = 4, batch 2, lengths 5 and 6 for dP_values and
// dA_values, and 7 direct-x entries, so the adjoint vectors hold n + 2m + 7 + 1 = 19 rows per
// problem.
TEST(DiffState, ShapeAndStartValues) {
  DiffState withDirect(3, 4, 2, 5, 6, nullptr, 7);
  EXPECT_EQ(withDirect.adjoint_rhs.n, 3 + 8 + 7 + 1);
  EXPECT_EQ(withDirect.adjoint_sol.n, 3 + 8 + 7 + 1);
  EXPECT_EQ(withDirect.z_x.n, 7);
  EXPECT_EQ(withDirect.dP_values.n, 5);
  EXPECT_EQ(withDirect.dA_values.n, 6);
  // The scaling vectors, c and tau start at one in every entry of both problems, hence n * 2
  // values each.
  for (const BatchedVector* v : {&withDirect.tau, &withDirect.d, &withDirect.d_inv, &withDirect.e,
                                 &withDirect.e_inv, &withDirect.c}) {
    EXPECT_EQ(readVector(*v), Vec(v->n * 2, 1.0));
  }
  // The iterate, u, the adjoint right-hand side, smooth_mu and db start at zero.
  for (const BatchedVector* v : {&withDirect.x, &withDirect.u, &withDirect.adjoint_rhs,
                                 &withDirect.smooth_mu, &withDirect.db}) {
    EXPECT_EQ(readVector(*v), Vec(v->n * 2, 0.0));
  }
  EXPECT_FALSE(withDirect.smoothing_refined);

  // Without direct-x cones z_x keeps one row nothing reads.
  const DiffState plain(3, 0, 1, 0, 0, nullptr, 0);
  // With m = 0 and no direct entries, the adjoint length shrinks to n + 1 = 4.
  EXPECT_EQ(plain.adjoint_rhs.n, 3 + 1);
  EXPECT_EQ(plain.z_x.n, 1);
  EXPECT_EQ(plain.batch, 1);
}

TEST(DiffState, ConstructionFailureThrowsAndLeaksNothing) {
  const std::uint64_t live = host::counters().liveAllocations;
  bool failed = false;
  // Each pass fails a different allocation of the constructor. Whichever one fails, the count of
  // live allocations must return to where it was.
  for (std::uint64_t nth : {1u, 5u, 17u, 30u}) {
    host::failNthAllocation(nth);
    try {
      DiffState state(3, 4, 2, 5, 6, nullptr, 2);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    // The injection is cleared before the count is read.
    host::failNthAllocation(0);
    EXPECT_EQ(host::counters().liveAllocations, live) << nth;
  }
  // At least one of the chosen allocations must actually have been reached and failed.
  EXPECT_TRUE(failed);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

class DiffStateCache : public testing::ScheduledTest {
 protected:
  static constexpr std::int64_t B = 2, n = 5;
  Cones cones;
  std::int64_t m = 0;
  // A fixed seed makes the random data the same in every schedule.
  std::mt19937 rng{31};

  void SetUp() override {
    testing::ScheduledTest::SetUp();
    cones.num_zero_cones = 1;
    cones.num_nonneg_cones = 2;
    cones.soc_cone_dims = {3};
    cones.num_so_cones = 1;
    cones.psd_cone_dims = {2};
    cones.num_psd_cones = 1;
    cones.num_exp_cones = 1;
    cones.gen_power_dim1s = {2};
    cones.gen_power_dim2s = {1};
    cones.gen_power_alphas = {0.3, 0.7};
    cones.num_gen_power_cones = 1;
    SupportedXConeT direct;
    direct.kind = XConeKind::Nonneg;
    // Two direct-x entries per problem, which is why the z_x data below has 2 * B values.
    direct.indices = {4, 1};
    cones.dir_cones = {direct};
    cones.setup(B, nullptr);
    // m is taken from the cones after setup rather than summed by hand, because the cone sizes are
    // only known once setup has run.
    m = cones.total_constraints();
  }

  Vec random(std::int64_t count, double lo = -1.0, double hi = 1.0) {
    std::uniform_real_distribution<double> f(lo, hi);
    Vec v(count);
    for (double& x : v) x = f(rng);
    return v;
  }
};

TEST_P(DiffStateCache, CachesTheSolveWithDualsOverTauAndTheProjection) {
  const Vec x = random(n * B), z = random(m * B), s = random(m * B), zx = random(2 * B);
  // The two problems get different tau values, so a division by the wrong problem's tau shows up
  // in z_x.
  const Vec tau = {2.0, 0.5};
  BatchedVector vx = makeVector(x, n, B), vz = makeVector(z, m, B), vs = makeVector(s, m, B);
  BatchedVector vzx = makeVector(zx, 2, B), vtau = makeVector(tau, 1, B);
  Equilibration eq(n, m, B);
  const Vec d = random(n * B, 0.5, 2.0), e = random(m * B, 0.5, 2.0), c = {3.0, 0.25};
  testing::writeVector(eq.d, d);
  testing::writeVector(eq.e, e);
  testing::writeVector(eq.c, c);

  // The state is built with no direct-x entries. Caching a solve with count 2 must grow it.
  DiffState state(n, m, B, 1, 1, nullptr, 0);
  state.smoothing_refined = true;
  // The fifth field is the direct-x count, 2. cacheSolution must leave smoothing_refined as it
  // found it.
  state.cacheSolution({vx, vz, vs, &vzx, 2, vtau, eq, cones}, nullptr);
  EXPECT_TRUE(state.smoothing_refined);  // the same solve cached again
  EXPECT_EQ(state.total_xn, 2);
  EXPECT_EQ(state.adjoint_rhs.n, n + 2 * m + 2 + 1);
  EXPECT_EQ(readVector(state.x), x);
  EXPECT_EQ(readVector(state.z), z);
  EXPECT_EQ(readVector(state.s), s);
  // Tau is cached as one because the duals it would scale are already divided by it.
  EXPECT_EQ(readVector(state.tau), Vec(B, 1.0));
  EXPECT_EQ(readVector(state.d), d);
  EXPECT_EQ(readVector(state.e), e);
  EXPECT_EQ(readVector(state.c), c);
  // Problem 0's two duals are halved (tau 2). Problem 1's are doubled (tau 0.5): for example,
  // zx[2] / 0.5 is 2 * zx[2].
  EXPECT_EQ(readVector(state.z_x), (Vec{zx[0] / 2.0, zx[1] / 2.0, zx[2] / 0.5, zx[3] / 0.5}));

  Vec u(m * B);
  // The cached u is z minus s, entry by entry.
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = z[i] - s[i];
  EXPECT_EQ(readVector(state.u), u);
  BatchedVector vu = makeVector(u, m, B), proj(m, B);
  ConeDerivWorkspace scratch(cones, B, nullptr);
  // The reference projection uses its own scratch workspace, so the comparison does not share
  // buffers with the state.
  project_dual_cones(vu, proj, cones, nullptr, scratch.genpow_scratch.v.data(), cones.genpow_total);
  const Vec expected = readVector(proj), got = readVector(state.proj_u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-15) << i;

  // An unchanged direct-x count keeps the adjoint storage and its contents.
  const double* before = state.adjoint_rhs.data();
  // Filling with 4.0 shows whether the second cache clears or reallocates the adjoint vector.
  state.adjoint_rhs.setConstant(4.0, nullptr);
  state.cacheSolution({vx, vz, vs, &vzx, 2, vtau, eq, cones}, nullptr);
  EXPECT_EQ(state.adjoint_rhs.data(), before);
  EXPECT_EQ(readVector(state.adjoint_rhs), Vec(state.adjoint_rhs.n * B, 4.0));

  // A new solve drops the refined iterate of the old one.
  state.cacheNewSolve({vx, vz, vs, &vzx, 2, vtau, eq, cones}, nullptr);
  EXPECT_FALSE(state.smoothing_refined);
}

TEST_P(DiffStateCache, ResizeForAnotherDirectCount) {
  DiffState state(n, m, B, 1, 1, nullptr, 2);
  state.z_x.setConstant(5.0, nullptr);
  // Shrinking to zero direct entries still keeps one z_x row, and that row is zeroed: the 5.0
  // written above is gone.
  state.resizeDirectX(0);
  EXPECT_EQ(state.total_xn, 0);
  EXPECT_EQ(state.z_x.n, 1);
  EXPECT_EQ(state.adjoint_sol.n, n + 2 * m + 1);
  EXPECT_EQ(readVector(state.z_x), Vec(B, 0.0));

  // A failed allocation leaves the state as it was.
  host::failNthAllocation(2);
  // The second allocation of the growth to 9 fails. The counts checked below must still describe
  // zero direct entries.
  EXPECT_THROW(state.resizeDirectX(9), std::bad_alloc);
  host::failNthAllocation(0);
  EXPECT_EQ(state.total_xn, 0);
  EXPECT_EQ(state.adjoint_rhs.n, n + 2 * m + 1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Runs every DiffStateCache test under each schedule in kSchedules.
ZERBAL_SCHEDULED_SUITE(DiffStateCache);

// A solver owns a backward cache only with enable_grad; the cache takes the
// final solution, the iterate's direct-x duals over the reported tau and the
// solver's scaling.
TEST(DiffStateOfSolver, BuiltWithEnableGradAndFilledFromTheSolution) {
  using I64 = std::vector<std::int64_t>;
  // P is diagonal with 3 entries and A is 2 x 3, with row 0 on columns 0 and 1 and row 1 on column
  // 2. So n = 3, m = 2, and the direct cone picks x entries 2 and 0.
  const I64 pOffsets{0, 1, 2, 3}, pColumns{0, 1, 2}, aOffsets{0, 2, 3}, aColumns{0, 1, 2};
  Cones cones;
  cones.num_nonneg_cones = 2;
  SupportedXConeT direct;
  direct.kind = XConeKind::Nonneg;
  direct.indices = {2, 0};
  cones.dir_cones = {direct};
  Settings settings;
  settings.verbose = false;
  auto build = [&](std::int64_t batch) {
    return std::make_unique<CompiledSolver>(3, 2, batch, pOffsets.data(), pColumns.data(), 3,
                                            aOffsets.data(), aColumns.data(), 3, cones, settings);
  };
  // Without enable_grad, no backward cache is built.
  EXPECT_EQ(build(2)->diff_state(), nullptr);

  settings.enable_grad = true;
  const auto solver = build(2);
  DiffState* state = solver->diff_state();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->total_xn, 2);
  // Length 3 + 2 * 2 + 2 + 1 = 10: n, twice m, two direct entries and one tau row.
  EXPECT_EQ(state->adjoint_rhs.n, 3 + 4 + 2 + 1);
  EXPECT_EQ(state->dP_values.n, 3);

  testing::writeVector(solver->solution.x, {1, 2, 3, 4, 5, 6});
  testing::writeVector(solver->solution.z, {1, -1, 2, 0.5});
  testing::writeVector(solver->solution.saved_tau, {2.0, 4.0});
  // The duals saved with the solution, not the iterate's (which the smoothing
  // refinement moves).
  testing::writeVector(solver->solution.saved_z_x, {2, 4, 8, 12});
  // Nines in the iterate would show up as 4.5 and 2.25 if the iterate were read instead of the
  // saved duals.
  testing::writeVector(solver->iterate.z_x, {9, 9, 9, 9});
  testing::writeVector(solver->problem.equilibration.d, {1, 2, 3, 4, 5, 6});
  state->smoothing_refined = true;
  state->cacheNewSolve(*solver, nullptr);
  EXPECT_FALSE(state->smoothing_refined);
  EXPECT_EQ(readVector(state->x), (Vec{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(readVector(state->u), (Vec{1, -1, 2, 0.5}));
  // The nonnegative projection clamps the -1 to 0 and keeps the other entries.
  EXPECT_EQ(readVector(state->proj_u), (Vec{1, 0, 2, 0.5}));
  // The saved duals are divided per problem: {2, 4} / 2 = {1, 2} and {8, 12} / 4 = {2, 3}.
  EXPECT_EQ(readVector(state->z_x), (Vec{1, 2, 2, 3}));
  EXPECT_EQ(readVector(state->d), (Vec{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace zerbal
