// The pieces of one interior-point iteration chained by hand (residuals, mu,
// information, termination test, scaling, factorisation, both directions,
// step lengths and the step) on problems with planted feasible points: every
// problem must reach Solved at the default tolerances.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../cone_test_support.h"
#include "ipm/compiled_solver.h"
#include "ipm/directions.h"
#include "ipm/pd_gate.h"
#include "ipm/solver_info.h"
#include "ipm_test_support.h"

namespace zerbal {
namespace {

using testing::Dense;
using testing::DenseProblem;
using testing::directCone;
using testing::readTable;
using testing::readVector;
using testing::slackCones;
using testing::writeVector;

// Each problem is solved as a batch of two, each with its own planted point, so the status table
// read at the end has two entries.
constexpr std::int64_t kBatch = 2;

// The number of constraint rows comes from cones.total_constraints(). A pDensity of 0 gives a P
// without entries, that is an LP.
struct Case {
  std::string name;
  std::int64_t n;
  Cones cones;
  double pDensity;
};

// Makes (x0, s0, z0, z_x0) primal and dual feasible by choosing b and q:
// b = A x0 + s0 and q = -P x0 - A'z0 + J'z_x0, with s0 and z0 scaled copies of
// the cones' central points and z_x0 = 1 on the nonnegative direct-x cone.
void plant(DenseProblem& d, CompiledSolver& solver, const std::vector<std::int64_t>& directIdx) {
  // Both vectors are filled with the cones' central points by initAllCones and then scaled below,
  // so they stay inside the cones.
  BatchedVector s0(d.m, kBatch), z0(d.m, kBatch);
  solver.problem.cones.initAllCones(s0, z0, nullptr);
  const auto s = readVector(s0), z = readVector(z0);
  // A fixed seed makes the planted points, and so the whole iteration, repeat from run to run.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  for (std::int64_t p = 0; p < kBatch; ++p) {
    Dense x0(d.n);
    for (double& v : x0) v = value(rng);
    // Direct-x variables are set to 1.5, strictly inside the nonnegative cone, so x0 is feasible
    // for it.
    for (const std::int64_t i : directIdx) x0[i] = 1.5;
    const Dense Ax = DenseProblem::multiply(d.A[p], x0, d.m, d.n);
    const Dense Px = DenseProblem::multiply(d.P[p], x0, d.n, d.n);
    Dense zp(d.m);
    for (std::int64_t i = 0; i < d.m; ++i) {
      // b = A x0 + 1.3 s makes A x0 + s0 = b hold exactly. For example, a central entry of 1 gives
      // a slack of 1.3.
      d.b[p][i] = Ax[i] + 1.3 * s[p * d.m + i];
      // Scaling by the positive factor 0.7 keeps z0 inside the cone.
      zp[i] = 0.7 * z[p * d.m + i];
    }
    const Dense Atz = DenseProblem::multiplyTransposed(d.A[p], zp, d.m, d.n);
    // This makes P x0 + A'z0 + q = 0, which is dual feasibility without direct-x terms.
    for (std::int64_t i = 0; i < d.n; ++i) d.q[p][i] = -Px[i] - Atz[i];
    // Adding 1 at each direct index accounts for z_x0 = 1, so P x0 + A'z0 + q - z_x0 = 0.
    // expectOptimal subtracts z_x in the same way.
    for (const std::int64_t i : directIdx) d.q[p][i] += 1.0;
  }
  // b and q have to be complete before they are loaded into the solver's problem.
  d.load(solver.problem);
}

// A plain predictor-corrector loop from s, z at the central points, x = 0,
// direct-x pairs at 1 and tau = kappa = 1. Returns the statuses.
std::vector<std::int32_t> iterate(CompiledSolver& s, const std::vector<std::int64_t>& directIdx) {
  Cones& cones = s.problem.cones;
  const IPMSettings& ipm = s.settings.ipm;
  IterateState& it = s.iterate;
  // s and z start at the cones' central points and x at 0.
  cones.initAllCones(it.s, it.z, nullptr);
  it.x.setConstant(0.0, nullptr);
  // Direct-x pairs start at x = 1 and z_x = 1, so those cones also start strictly inside.
  if (!directIdx.empty()) {
    auto x = readVector(it.x);
    for (std::int64_t p = 0; p < kBatch; ++p) {
      for (const std::int64_t i : directIdx) x[p * s.n() + i] = 1.0;
    }
    writeVector(it.x, x);
    it.z_x.setConstant(1.0, nullptr);
  }
  it.tau.setConstant(1.0, nullptr);
  it.kappa.setConstant(1.0, nullptr);
  // sigma = 1 and alpha = 0 are the values recordStep logs for iteration 0.
  s.sigma.setConstant(1.0, nullptr);
  s.alpha.setConstant(0.0, nullptr);
  s.info.resetStatuses(nullptr);
  // P and A are loaded into the KKT solver once. Only the factorisation is refreshed inside the
  // loop.
  s.kkt_solver->populate(s.problem.P, s.problem.A, nullptr);
  s.kkt_solver->snapshotXconeSlots(cones, nullptr);
  // The gate starts at 1 for every problem. switch_scaling_on_small_step sets it to 0 after a
  // short or NaN step.
  init_pd_enabled_per_batch(s.pd_enabled.get(), kBatch, 1, nullptr);
  // The cap is 60 iterations, but the test later requires termination within 20.
  for (std::int32_t k = 0; k < 60; ++k) {
    // Order matters here: residuals, then mu from those residuals, then info is recorded and
    // updated, and only then is termination checked.
    s.residuals.compute(it, s.problem, nullptr);
    it.computeMu(s.mu, s.residuals, cones, nullptr);
    s.info.recordStep(s.mu, s.alpha, s.sigma, k, nullptr);
    s.info.update(s.problem, it, s.residuals, nullptr);
    if (s.info.checkTermination(s.residuals, s.settings, k, nullptr, 0.0)) break;
    // The scaling is taken from the current point and the gate before the factorisation that uses
    // it.
    it.updateScaling(cones, s.mu, 0, nullptr, s.kkt_solver.get(), s.pd_enabled.get());
    EXPECT_TRUE(s.kkt_solver->updateFactorOnly(
        cones, it.s, it.z, s.mu, 0, ipm.static_regularization_constant,
        ipm.static_regularization_proportional, ipm.static_regularization_enable, s.problem.q,
        s.problem.b, s.workx, s.packed_rhs, s.packed_sol, s.x2, s.z2, nullptr));
    // The predictor: the affine right-hand side, its direction, and step length mode 0.
    s.step_rhs.buildAffineRhs(s.residuals, it, cones, nullptr);
    s.solveAffineDirection(s.direction, s.step_rhs, nullptr);
    it.computeStepLength(s.direction, cones, 0, s.alpha, s.alpha_dual_bound, ipm.max_step_fraction,
                         ipm.linesearch_backtrack_step, ipm.min_terminate_step_length,
                         s.alpha_primal_bound, nullptr);
    // sigma and the Mehrotra factor are derived from the affine step length just computed, indexed
    // by iteration k + 1.
    calc_solver_parameters(s.sigma.data(), s.mehrotra_factor.data(), s.alpha.data(), k + 1, kBatch,
                           nullptr);
    // The corrector's right-hand side combines the residuals with the affine direction, sigma, mu
    // and the Mehrotra factor.
    s.step_rhs.buildCombinedRhs(s.residuals, it, cones, s.direction, s.sigma, s.mu,
                                s.mehrotra_factor, nullptr);
    s.solveCombinedDirection(s.direction, s.step_rhs, nullptr);
    it.computeStepLength(s.direction, cones, 1, s.alpha, s.alpha_dual_bound, ipm.max_step_fraction,
                         ipm.linesearch_backtrack_step, ipm.min_terminate_step_length,
                         s.alpha_primal_bound, nullptr);
    // Problems whose combined step is below min_terminate_step_length get a status and a
    // termination iteration here.
    small_step_terminate(s.alpha.data(), s.info.status.get(), s.info.termination_iteration.get(),
                         ipm.min_terminate_step_length, k + 1, kBatch, nullptr);
    // Terminated problems get a zero step, so applyStep does not move their point.
    zero_alpha_for_terminated(s.alpha.data(), s.info.status.get(), kBatch, nullptr);
    // As the gate tests show, a step below min_switch_step_length or a NaN step sets the gate to 0
    // and the step to 0.
    switch_scaling_on_small_step(s.alpha.data(), s.pd_enabled.get(), kBatch,
                                 ipm.min_switch_step_length, nullptr);
    it.applyStep(s.direction, s.alpha, nullptr);
  }
  // The per-problem status table. Both entries are expected to be 1, which stands for Solved.
  return readTable(s.info.status.get(), kBatch);
}

// Recomputed on the host from x/tau, s/tau, z/tau (and z_x/tau): primal and
// dual feasibility and a vanishing duality gap.
void expectOptimal(const DenseProblem& d, const CompiledSolver& s,
                   const std::vector<std::int64_t>& directIdx) {
  // The iterate belongs to the homogeneous embedding, so x, s, z and z_x are divided by tau to
  // recover the solution.
  const auto x = readVector(s.iterate.x), sv = readVector(s.iterate.s), z = readVector(s.iterate.z),
             zx = readVector(s.iterate.z_x), tau = readVector(s.iterate.tau);
  // total is the per-problem stride of z_x.
  const std::int64_t n = d.n, m = d.m, total = s.xConeTotal();
  for (std::int64_t p = 0; p < kBatch; ++p) {
    const double t = tau[p];
    Dense xp(n), sp(m), zp(m);
    for (std::int64_t i = 0; i < n; ++i) xp[i] = x[p * n + i] / t;
    for (std::int64_t i = 0; i < m; ++i) {
      sp[i] = sv[p * m + i] / t;
      zp[i] = z[p * m + i] / t;
    }
    const Dense Ax = DenseProblem::multiply(d.A[p], xp, m, n);
    const Dense Px = DenseProblem::multiply(d.P[p], xp, n, n);
    const Dense Atz = DenseProblem::multiplyTransposed(d.A[p], zp, m, n);
    // Checks primal feasibility: A x + s = b.
    for (std::int64_t i = 0; i < m; ++i) EXPECT_NEAR(Ax[i] + sp[i], d.b[p][i], 1e-6);
    Dense dual(n);
    for (std::int64_t i = 0; i < n; ++i) dual[i] = Px[i] + Atz[i] + d.q[p][i];
    for (std::size_t j = 0; j < directIdx.size(); ++j) {
      // With a single direct cone, entry j of z_x pairs with variable directIdx[j].
      dual[directIdx[j]] -= zx[p * total + static_cast<std::int64_t>(j)] / t;
    }
    for (const double r : dual) EXPECT_NEAR(r, 0.0, 1e-6);
    const double primal = 0.5 * testing::dot(xp, Px) + testing::dot(d.q[p], xp);
    const double dualObjective = -0.5 * testing::dot(xp, Px) - testing::dot(d.b[p], zp);
    // The gap tolerance is relative. For example, a primal objective of 100 allows a gap of
    // 1.01e-4.
    EXPECT_NEAR(primal, dualObjective, 1e-6 * (1 + std::abs(primal)));
  }
}

TEST(Iteration, PlantedProblemsReachSolved) {
  // Three nonnegative slack rows plus a nonnegative direct-x cone on x0 and x2.
  Cones direct = slackCones(1, 3, {}, 0, {});
  direct.dir_cones = {directCone(XConeKind::Nonneg, {0, 2})};
  const std::vector<Case> cases = {
      {"LP", 5, slackCones(1, 6, {}, 0, {}), 0.0},
      {"QP", 5, slackCones(1, 6, {}, 0, {}), 0.5},
      {"second-order", 5, slackCones(1, 2, {3, 5}, 0, {}), 0.4},
      {"exponential", 4, slackCones(0, 2, {}, 2, {}), 0.4},
      {"PSD", 4, slackCones(0, 2, {}, 0, {3}), 0.4},
      {"direct-x", 5, direct, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of rows is taken from the case's cones, so every cone layout gets a matching A.
    DenseProblem d(c.n, c.cones.total_constraints(), kBatch, c.cones, c.pDensity, 0.8, 29);
    Settings settings;
    settings.verbose = false;
    auto solver = d.solver(settings);
    // Only the first direct cone's indices are planted and checked.
    const std::vector<std::int64_t> directIdx =
        c.cones.dir_cones.empty() ? std::vector<std::int64_t>{} : c.cones.dir_cones[0].indices;
    plant(d, *solver, directIdx);
    // Both problems in the batch must end with status 1.
    EXPECT_EQ(iterate(*solver, directIdx), (std::vector<std::int32_t>{1, 1}));
    const auto iterations = readTable(solver->info.termination_iteration.get(), kBatch);
    // Each problem must terminate within 20 iterations.
    for (const std::int32_t k : iterations) EXPECT_LE(k, 20);
    expectOptimal(d, *solver, directIdx);
  }
}

}  // namespace
}  // namespace zerbal
