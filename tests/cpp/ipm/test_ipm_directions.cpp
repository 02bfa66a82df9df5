#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../cone_test_support.h"
#include "core/vector_kernels.h"
#include "ipm/compiled_solver.h"
#include "ipm/directions.h"
#include "ipm_test_support.h"

namespace zerbal {
namespace {

using testing::Dense;
using testing::DenseProblem;
using testing::directCone;
using testing::readVector;
using testing::slackCones;
using testing::slice;
using testing::writeVector;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kBatch = 2;

struct Fixture {
  std::string name;
  std::int64_t n;
  Cones cones;
  double pDensity;
  KKTSolverType kkt = KKTSolverType::CuDSS;
  std::int64_t aBand = -1;
  // The Riccati and Woodbury solvers solve the regularised system as it
  // stands, without refinement to the unregularised one: their directions
  // meet the embedding only up to the regularisation.
  double tolerance = 1e-10;
};

std::vector<Fixture> fixtures() {
  Cones direct = slackCones(0, 3, {}, 0, {});
  direct.dir_cones = {directCone(XConeKind::Nonneg, {0, 2}), directCone(XConeKind::SOC, {1, 3, 4})};
  return {
      {"LP", 4, slackCones(1, 4, {}, 0, {}), 0.0},
      {"QP", 4, slackCones(1, 4, {}, 0, {}), 0.5},
      {"second-order", 5, slackCones(1, 1, {3, 5}, 0, {}), 0.4},
      {"exponential", 4, slackCones(0, 1, {}, 2, {}), 0.4},
      {"PSD", 4, slackCones(0, 1, {}, 0, {3}), 0.0},
      {"direct-x", 6, direct, 0.5},
      {"QP without rows", 3, Cones(), 0.5},
      // The block-tridiagonal solver defers the constant solve to the
      // affine one; the Woodbury solver takes a diagonal P.
      {"LP through the Riccati solver", 8, slackCones(2, 8, {}, 0, {}), 0.0, KKTSolverType::Riccati,
       1, 1e-6},
      {"QP through the Woodbury solver", 6, slackCones(1, 2, {}, 0, {}), 1e-12,
       KKTSolverType::Woodbury, -1, 1e-6},
  };
}

// A solver over a random problem with its KKT system loaded and an interior
// iterate: the slack pair near the cones' central points (zero rows kept at
// 0), direct-x blocks well inside their cones.
struct DirectionRig {
  double tolerance;
  DenseProblem problem;
  std::unique_ptr<CompiledSolver> solver;

  explicit DirectionRig(const Fixture& f)
      : tolerance(f.tolerance),
        problem(f.n, f.cones.total_constraints(), kBatch, f.cones, f.pDensity,
                f.aBand < 0 ? 0.7 : 1.0, 23, f.aBand) {
    Settings settings;
    settings.verbose = false;
    settings.ipm.kkt_solver_type = f.kkt;
    solver = problem.solver(settings);
    EXPECT_EQ(solver->kkt_solver->solverType(), static_cast<int>(f.kkt));
    CompiledSolver& s = *solver;
    s.kkt_solver->populate(s.problem.P, s.problem.A, nullptr);
    s.kkt_solver->snapshotXconeSlots(s.problem.cones, nullptr);
    placeIterate();
  }

  void placeIterate() {
    CompiledSolver& s = *solver;
    IterateState& it = s.iterate;
    const std::int64_t n = s.n(), m = s.m(), zero = s.problem.cones.num_zero_cones;
    s.problem.cones.initAllCones(it.s, it.z, nullptr);
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> jitter(-0.05, 0.05);
    for (BatchedVector* v : {&it.s, &it.z}) {
      auto host = readVector(*v);
      for (std::int64_t p = 0; p < kBatch; ++p) {
        for (std::int64_t i = zero; i < m; ++i) host[p * m + i] += jitter(rng);
      }
      writeVector(*v, host);
    }
    testing::fillRandom(it.x, rng, -1.0, 1.0);
    testing::fillRandom(it.tau, rng, 0.5, 2.0);
    testing::fillRandom(it.kappa, rng, 0.5, 2.0);
    if (s.xConeTotal() == 0) return;
    // Nonnegative cone on x0, x2; second-order cone on (x1, x3, x4).
    auto x = readVector(it.x);
    for (std::int64_t p = 0; p < kBatch; ++p) {
      x[p * n + 0] = 0.7 + 0.2 * p;
      x[p * n + 2] = 1.3;
      x[p * n + 1] = 2.0;
      x[p * n + 3] = 0.3;
      x[p * n + 4] = -0.5 + 0.1 * p;
    }
    writeVector(it.x, x);
    writeVector(it.z_x, {0.9, 1.1, 1.8, 0.2, 0.4, 1.2, 0.6, 1.5, -0.3, 0.1});
  }

  // Residuals, mu, scalings, the KKT refresh, factorisation and constant
  // solve: what the iteration does before its directions.
  void prepare() {
    CompiledSolver& s = *solver;
    Cones& cones = s.problem.cones;
    const IPMSettings& ipm = s.settings.ipm;
    s.residuals.compute(s.iterate, s.problem, nullptr);
    s.iterate.computeMu(s.mu, s.residuals, cones, nullptr);
    s.iterate.updateScaling(cones, s.mu, 0, nullptr, nullptr, nullptr);
    s.kkt_solver->refreshXconeHs(cones, nullptr);
    ASSERT_TRUE(s.kkt_solver->updateFactorOnly(
        cones, s.iterate.s, s.iterate.z, s.mu, 0, ipm.static_regularization_constant,
        ipm.static_regularization_proportional, ipm.static_regularization_enable, s.problem.q,
        s.problem.b, s.workx, s.packed_rhs, s.packed_sol, s.x2, s.z2, nullptr));
  }
};

struct Expected {
  double rxScale;  // the x and z right-hand sides are this times rx and rz
  Dense rhsKappa;  // per problem
};

// The linearised homogeneous embedding at the iterate, assembled densely:
//   -A'dz + J'dz_x - P dx - q dtau           = -t rx
//    A dx + ds - b dtau                      = -t rz
//    dkappa + q'dx + b'dz + 2 xi'P dx - xi'P xi dtau = -t r_tau
//    tau dkappa + kappa dtau                 = -rhs_kappa
// with xi = x / tau and t = 1 (affine) or 1 - sigma (combined).
void expectEmbedding(const DirectionRig& rig, const Expected& e) {
  const CompiledSolver& s = *rig.solver;
  const DenseProblem& d = rig.problem;
  const std::int64_t n = s.n(), m = s.m(), total = s.xConeTotal();
  const auto x = readVector(s.iterate.x), tau = readVector(s.iterate.tau),
             kappa = readVector(s.iterate.kappa);
  const auto dx = readVector(s.direction.x), ds = readVector(s.direction.s),
             dz = readVector(s.direction.z), dzx = readVector(s.direction.z_x),
             dtau = readVector(s.direction.tau), dkappa = readVector(s.direction.kappa);
  const auto rx = readVector(s.residuals.rx), rz = readVector(s.residuals.rz),
             rtau = readVector(s.residuals.r_tau);
  const std::vector<std::int64_t> positions = {0, 2, 1, 3, 4};
  const auto near = [&](double got, double want, double scale, const std::string& what) {
    EXPECT_NEAR(got, want, rig.tolerance * (1.0 + scale)) << what;
  };
  for (std::int64_t p = 0; p < kBatch; ++p) {
    const Dense dxp = slice(dx, n, p), dzp = slice(dz, m, p), xp = slice(x, n, p);
    const Dense Pdx = DenseProblem::multiply(d.P[p], dxp, n, n);
    const Dense Atdz = DenseProblem::multiplyTransposed(d.A[p], dzp, m, n);
    const Dense Adx = DenseProblem::multiply(d.A[p], dxp, m, n);
    for (std::int64_t i = 0; i < n; ++i) {
      double lhs = -Atdz[i] - Pdx[i] - d.q[p][i] * dtau[p];
      for (std::int64_t j = 0; j < total; ++j) {
        if (positions[j] == i) lhs += dzx[p * total + j];
      }
      const double scale = std::abs(Atdz[i]) + std::abs(Pdx[i]) + std::abs(dtau[p]);
      near(lhs, -e.rxScale * rx[p * n + i], scale, "x row " + std::to_string(i));
    }
    for (std::int64_t i = 0; i < m; ++i) {
      const double lhs = Adx[i] + ds[p * m + i] - d.b[p][i] * dtau[p];
      const double scale = std::abs(Adx[i]) + std::abs(ds[p * m + i]) + std::abs(dtau[p]);
      near(lhs, -e.rxScale * rz[p * m + i], scale, "constraint row " + std::to_string(i));
    }
    Dense xi(n);
    for (std::int64_t i = 0; i < n; ++i) xi[i] = xp[i] / tau[p];
    const Dense Pxi = DenseProblem::multiply(d.P[p], xi, n, n);
    const double tauRow = dkappa[p] + testing::dot(d.q[p], dxp) + testing::dot(d.b[p], dzp) +
                          2.0 * testing::dot(Pxi, dxp) - testing::dot(xi, Pxi) * dtau[p];
    near(tauRow, -e.rxScale * rtau[p], std::abs(dkappa[p]) + std::abs(dtau[p]), "tau row");
    near(tau[p] * dkappa[p] + kappa[p] * dtau[p], -e.rhsKappa[p], std::abs(e.rhsKappa[p]),
         "kappa row");
  }
}

// The affine and the combined direction satisfy the linearised embedding
// for every cone family, with and without a quadratic term and direct-x
// cones; the affine slack equation uses c = s exactly.
TEST(Directions, SatisfyTheLinearisedEmbedding) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    DirectionRig rig(f);
    CompiledSolver& s = *rig.solver;
    Cones& cones = s.problem.cones;
    rig.prepare();

    s.step_rhs.buildAffineRhs(s.residuals, s.iterate, cones, nullptr);
    ASSERT_TRUE(s.solveAffineDirection(s.direction, s.step_rhs, nullptr));
    const auto tau = readVector(s.iterate.tau), kappa = readVector(s.iterate.kappa);
    Dense tauKappa(kBatch);
    for (std::int64_t p = 0; p < kBatch; ++p) tauKappa[p] = tau[p] * kappa[p];
    expectEmbedding(rig, {1.0, tauKappa});

    if (f.cones.num_so_cones + f.cones.num_exp_cones + f.cones.num_psd_cones == 0) {
      // Nonnegative rows: ds = -(s / z) dz - s; zero rows do not move.
      const auto sv = readVector(s.iterate.s), zv = readVector(s.iterate.z),
                 ds = readVector(s.direction.s), dz = readVector(s.direction.z);
      for (std::size_t i = 0; i < sv.size(); ++i) {
        const bool zeroRow = static_cast<std::int64_t>(i % s.m()) < cones.num_zero_cones;
        const double want = zeroRow ? 0.0 : -(sv[i] / zv[i]) * dz[i] - sv[i];
        EXPECT_NEAR(ds[i], want, 1e-12 * (1 + std::abs(want))) << "row " << i;
      }
    }

    const auto dtauAffine = readVector(s.direction.tau),
               dkappaAffine = readVector(s.direction.kappa);
    const auto mu = readVector(s.mu);
    const double sigma = 0.3, weight = 0.7;
    s.sigma.setConstant(sigma, nullptr);
    s.mehrotra_factor.setConstant(weight, nullptr);
    s.step_rhs.buildCombinedRhs(s.residuals, s.iterate, cones, s.direction, s.sigma, s.mu,
                                s.mehrotra_factor, nullptr);
    ASSERT_TRUE(s.solveCombinedDirection(s.direction, s.step_rhs, nullptr));
    Dense rhsKappa(kBatch);
    for (std::int64_t p = 0; p < kBatch; ++p) {
      rhsKappa[p] = weight * dtauAffine[p] * dkappaAffine[p] - sigma * mu[p] + tauKappa[p];
    }
    expectEmbedding(rig, {1.0 - sigma, rhsKappa});
  }
}

// Affine nonnegative direct-x duals: dz_x = -(z_x / x) dx - z_x.
TEST(Directions, AffineDirectDualsFollowTheirScaling) {
  DirectionRig rig(fixtures()[5]);
  CompiledSolver& s = *rig.solver;
  rig.prepare();
  s.step_rhs.buildAffineRhs(s.residuals, s.iterate, s.problem.cones, nullptr);
  s.solveAffineDirection(s.direction, s.step_rhs, nullptr);
  const auto x = readVector(s.iterate.x), zx = readVector(s.iterate.z_x),
             dx = readVector(s.direction.x), dzx = readVector(s.direction.z_x);
  const std::int64_t n = s.n(), total = s.xConeTotal();
  for (std::int64_t p = 0; p < kBatch; ++p) {
    for (const auto& [j, i] : {std::pair{0L, 0L}, {1L, 2L}}) {
      const double z = zx[p * total + j], xv = x[p * n + i];
      EXPECT_NEAR(dzx[p * total + j], -(z / xv) * dx[p * n + i] - z, 1e-12);
    }
  }
}

// sigma = (1 - alpha)^3; the correction weight is alpha in the first
// iteration and 1 afterwards.
TEST(Directions, CenteringParameters) {
  struct Row {
    double alpha;
    std::int64_t iteration;
    double sigma, weight;
  };
  const std::vector<Row> rows = {{1.0, 1, 0.0, 1.0},
                                 {0.0, 1, 1.0, 0.0},
                                 {0.5, 1, 0.125, 0.5},
                                 {0.5, 2, 0.125, 1.0},
                                 {0.0, 7, 1.0, 1.0}};
  for (const Row& r : rows) {
    BatchedVector alpha = testing::makeVector({r.alpha}, 1, 1);
    BatchedVector sigma(1, 1), weight(1, 1);
    calc_solver_parameters(sigma.data(), weight.data(), alpha.data(), r.iteration, 1, nullptr);
    EXPECT_EQ(readVector(sigma)[0], r.sigma) << r.alpha << " at " << r.iteration;
    EXPECT_EQ(readVector(weight)[0], r.weight) << r.alpha << " at " << r.iteration;
  }
}

// The tau denominator is divided by as it stands only above 1e-14 in
// magnitude; below, 1e-14 takes its sign (-0.0 included).
TEST(Directions, TauDenominatorGuard) {
  BatchedVector num = testing::makeVector({1.0, 1.0, 1.0, 1.0, 1.0}, 1, 5);
  BatchedVector den = testing::makeVector({1e-14, -0.0, 0.0, 2e-14, -3e-15}, 1, 5);
  BatchedVector out(1, 5);
  safe_elementwise_div(out, num, den, 1e-14, nullptr);
  EXPECT_EQ(readVector(out), (Dense{1e14, -1e14, 1e14, 5e13, -1e14}));
}

// Packing writes 0.0 into every expansion entry whatever was there; unpacking
// reads only the x and constraint parts; both work without rows.
TEST(Directions, PackedVectorLayout) {
  const std::int64_t n = 2, m = 3, p = 2, batch = 2, N = n + m + p;
  BatchedVector x = testing::makeVector({1, 2, 3, 4}, n, batch);
  BatchedVector y = testing::makeVector({1, 2, 3, 4, 5, 6}, m, batch);
  BatchedVector z = testing::makeVector({10, 20, 30, 40, 50, 60}, m, batch);
  BatchedVector packed(N, batch);
  packed.setConstant(kNaN, nullptr);
  pack_interleaved(packed.data(), x.data(), y.data(), n, m, p, batch, nullptr);
  EXPECT_EQ(readVector(packed), (Dense{1, 2, 1, 2, 3, 0, 0, 3, 4, 4, 5, 6, 0, 0}));
  packed.setConstant(kNaN, nullptr);
  waxpby_and_pack_interleaved(packed.data(), x.data(), y.data(), z.data(), 1.0, -1.0, n, m, p,
                              batch, nullptr);
  EXPECT_EQ(readVector(packed), (Dense{1, 2, -9, -18, -27, 0, 0, 3, 4, -36, -45, -54, 0, 0}));

  writeVector(packed, {1, 2, 3, 4, 5, kNaN, kNaN, 6, 7, 8, 9, 10, kNaN, kNaN});
  unpack_interleaved(x.data(), y.data(), packed.data(), n, m, p, batch, nullptr);
  EXPECT_EQ(readVector(x), (Dense{1, 2, 6, 7}));
  EXPECT_EQ(readVector(y), (Dense{3, 4, 5, 8, 9, 10}));

  BatchedVector noRows(0, batch);
  BatchedVector small(n, batch);
  pack_interleaved(small.data(), x.data(), noRows.data(), n, 0, 0, batch, nullptr);
  EXPECT_EQ(readVector(small), (Dense{1, 2, 6, 7}));
}

}  // namespace
}  // namespace zerbal
