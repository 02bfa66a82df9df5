// The backward pass against central finite differences of whole solves: for
// a table of small problems of every cone kind, batches of three problems
// with different data, a random loss <dx, x> + <dz, z> + <ds, s> + <dz_x,
// z_x> and random directions in P (symmetric), q, A and b. Also the
// linearity of the gradients in the upstream gradients and the refusal of a
// singular system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cone_test_support.h"
#include "../ipm_solve_support.h"
#include "ipm/backward_driver.h"
#include "platform/host/cudss.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::genpowCone;
using testing::Instance;
using testing::powerCone;
using testing::psdCone;
using testing::readVector;
using testing::Vec;

struct GradCase {
  const char* name;
  std::int64_t n;
  bool quadratic;
  std::function<void(Cones&)> describe;
  // The solver's tolerances and the relative agreement asked of the
  // differences: the slack generalized power cones do not reach 1e-10
  // reliably, and their solutions carry more noise.
  double tolerance = 1e-10;
  double agreement = 1e-2;
};

void PrintTo(const GradCase& c, std::ostream* out) {
  *out << c.name;
}

const GradCase kCases[] = {
    {"LP", 4, false,
     [](Cones& c) {
       c.num_zero_cones = 1;
       c.num_nonneg_cones = 5;
     }},
    {"QP", 4, true,
     [](Cones& c) {
       c.num_zero_cones = 1;
       c.num_nonneg_cones = 4;
     }},
    {"SecondOrder3", 4, false,
     [](Cones& c) {
       c.num_nonneg_cones = 2;
       c.soc_cone_dims = {3};
       c.num_so_cones = 1;
     }},
    {"SecondOrder6", 5, true,
     [](Cones& c) {
       c.num_nonneg_cones = 2;
       c.soc_cone_dims = {6, 3};
       c.num_so_cones = 2;
     }},
    {"PSDNonAscending", 4, false,
     [](Cones& c) {
       c.num_nonneg_cones = 1;
       c.psd_cone_dims = {3, 1, 2};
       c.num_psd_cones = 3;
     }},
    {"Exponential", 4, false,
     [](Cones& c) {
       c.num_nonneg_cones = 1;
       c.num_exp_cones = 2;
     }},
    {"Power", 4, true,
     [](Cones& c) {
       c.num_nonneg_cones = 1;
       c.num_power_cones = 2;
       c.power_alphas = {0.3, 0.6};
     }},
    {"GeneralizedPower", 4, false,
     [](Cones& c) {
       c.num_nonneg_cones = 1;
       c.num_gen_power_cones = 2;
       c.gen_power_alphas = {0.2, 0.3, 0.5, 0.6, 0.4};
       c.gen_power_dim1s = {3, 2};
       c.gen_power_dim2s = {2, 1};
     },
     1e-8, 5e-2},
    {"GeneralizedPowerOne", 4, false,
     [](Cones& c) {
       c.num_nonneg_cones = 1;
       c.num_gen_power_cones = 1;
       c.gen_power_alphas = {0.2, 0.3, 0.5};
       c.gen_power_dim1s = {3};
       c.gen_power_dim2s = {2};
     },
     1e-10, 5e-2},
    {"GeneralizedPowerAsc", 4, false,
     [](Cones& c) {
       c.num_nonneg_cones = 1;
       c.num_gen_power_cones = 2;
       c.gen_power_alphas = {0.6, 0.4, 0.2, 0.3, 0.5};
       c.gen_power_dim1s = {2, 3};
       c.gen_power_dim2s = {1, 2};
     },
     1e-8, 5e-2},
    {"DirectNonneg", 5, true,
     [](Cones& c) {
       c.num_zero_cones = 1;
       c.num_nonneg_cones = 3;
       c.dir_cones = {directCone(XConeKind::Nonneg, {4, 0, 2})};
     }},
    {"DirectSecondOrder", 6, false,
     [](Cones& c) {
       c.num_nonneg_cones = 4;
       c.dir_cones = {directCone(XConeKind::SOC, {1, 2, 3})};
     }},
    {"DirectSecondOrderLarge", 7, true,
     [](Cones& c) {
       c.num_nonneg_cones = 3;
       c.dir_cones = {directCone(XConeKind::SOC, {6, 1, 2, 3, 0})};
     }},
    {"DirectPSD", 5, false,
     [](Cones& c) {
       c.num_nonneg_cones = 4;
       c.dir_cones = {psdCone({0, 1, 2}, 2)};
     }},
    {"DirectExponential", 5, false,
     [](Cones& c) {
       c.num_nonneg_cones = 4;
       c.dir_cones = {directCone(XConeKind::Exp, {3, 1, 4})};
     }},
    {"DirectPower", 5, true,
     [](Cones& c) {
       c.num_nonneg_cones = 4;
       c.dir_cones = {powerCone({0, 2, 4}, 0.4)};
     }},
    {"DirectGeneralizedPower", 6, false,
     [](Cones& c) {
       c.num_nonneg_cones = 4;
       c.dir_cones = {genpowCone({5, 0, 1, 3}, {0.5, 0.5}, 2)};
     }},
};

Settings tightSettings(double tolerance) {
  Settings s = testing::quietSettings();
  s.enable_grad = true;
  s.max_iter = 400;
  s.ipm.tol_gap_abs = s.ipm.tol_gap_rel = s.ipm.tol_feas = tolerance;
  s.ipm.tol_ktratio = 1e-10;
  return s;
}

// Uniform values in [-1, 1].
Vec randomVec(std::mt19937& rng, std::size_t count) {
  std::uniform_real_distribution<double> f(-1.0, 1.0);
  Vec v(count);
  for (double& x : v) x = f(rng);
  return v;
}

// Upstream gradients of one loss, batch-major.
struct Upstream {
  Vec dx, dz, ds, dzx;
};

// The loss of every problem at the solver's last solve.
Vec lossPerProblem(CompiledSolver& solver, const Upstream& up) {
  const testing::Result r = testing::readResult(solver);
  const std::int64_t n = solver.n(), m = solver.m(), t = solver.xConeTotal();
  Vec loss(static_cast<std::size_t>(solver.batchSize()), 0.0);
  for (std::int64_t b = 0; b < solver.batchSize(); ++b) {
    for (std::int64_t i = 0; i < n; ++i) loss[b] += up.dx[b * n + i] * r.x[b * n + i];
    for (std::int64_t i = 0; i < m; ++i) {
      loss[b] += up.dz[b * m + i] * r.z[b * m + i] + up.ds[b * m + i] * r.s[b * m + i];
    }
    for (std::int64_t i = 0; i < t; ++i) loss[b] += up.dzx[b * t + i] * r.zx[b * t + i];
  }
  return loss;
}

// Solves and caches; clears solved[b] for every problem that did not reach
// the tolerances (its differences would measure the solver's noise).
void solve(CompiledSolver& solver, const Instance& in, std::vector<bool>& solved) {
  testing::DeviceValues v(in);
  solver.setup(v.P, v.A, nullptr);
  solver.solve(v.q, v.b, nullptr);
  solver.diff_state()->cacheNewSolve(solver, nullptr);
  const auto status = testing::readTable(solver.solution.status.get(), solver.batchSize());
  for (std::size_t b = 0; b < solved.size(); ++b) {
    if (status[b] != static_cast<std::int32_t>(SolverStatus::Solved)) solved[b] = false;
  }
}

struct Gradients {
  Vec dP, dq, dA, db;
};

Gradients backward(CompiledSolver& solver, const Upstream& up) {
  DiffState& state = *solver.diff_state();
  const std::int64_t B = solver.batchSize();
  BatchedVector dx = testing::makeVector(up.dx, solver.n(), B);
  BatchedVector dz = testing::makeVector(up.dz, solver.m(), B);
  BatchedVector ds = testing::makeVector(up.ds, solver.m(), B);
  const std::int64_t t = solver.xConeTotal();
  BatchedVector dzx = testing::makeVector(up.dzx, std::max<std::int64_t>(t, 1), B);
  state.backwardWithDzX(dx, dz, ds, t > 0 ? &dzx : nullptr, solver, nullptr);
  cudaDeviceSynchronize();
  return {readVector(state.dP_values), readVector(state.dq), readVector(state.dA_values),
          readVector(state.db)};
}

// A random direction in the values of one kind of data (P kept symmetric:
// the stored entries (i, j) and (j, i) move together).
Vec direction(std::mt19937& rng, const Instance& in, const char kind) {
  switch (kind) {
    case 'q':
      return randomVec(rng, in.q.size());
    case 'b':
      return randomVec(rng, in.b.size());
    case 'A':
      return randomVec(rng, in.Av.size());
    default: {
      Vec d = randomVec(rng, in.Pv.size());
      const std::int64_t n = in.n;
      for (std::int64_t b = 0; b < in.batch; ++b) {
        for (std::int64_t i = 0; i < n; ++i) {
          for (std::int64_t j = 0; j < i; ++j) d[b * n * n + i * n + j] = d[b * n * n + j * n + i];
        }
      }
      return d;
    }
  }
}

Vec& dataOf(Instance& in, char kind) {
  return kind == 'q' ? in.q : kind == 'b' ? in.b : kind == 'A' ? in.Av : in.Pv;
}

const Vec& gradientOf(const Gradients& g, char kind) {
  return kind == 'q' ? g.dq : kind == 'b' ? g.db : kind == 'A' ? g.dA : g.dP;
}

class BackwardGradients : public ::testing::TestWithParam<GradCase> {};

TEST_P(BackwardGradients, MatchCentralDifferencesOfWholeSolves) {
  const GradCase& c = GetParam();
  Instance in;
  in.n = c.n;
  in.batch = 3;
  c.describe(in.cones);
  in.m = in.cones.total_constraints();
  testing::plantFeasible(in, c.quadratic, 11);
  auto solver = testing::buildSolver(in, tightSettings(c.tolerance));
  std::mt19937 rng(5);
  const std::int64_t B = in.batch, t = solver->xConeTotal();
  const Upstream up{randomVec(rng, in.n * B), randomVec(rng, in.m * B), randomVec(rng, in.m * B),
                    randomVec(rng, t * B)};
  std::vector<bool> solved(static_cast<std::size_t>(B), true);
  solve(*solver, in, solved);
  const Gradients g = backward(*solver, up);
  const std::string kinds = c.quadratic ? "qbAP" : "qbA";
  int compared = 0;
  for (const char kind : kinds) {
    const Vec dir = direction(rng, in, kind);
    // The slope of the loss along dir, fitted by least squares through steps
    // of -2h, -h, h, 2h: the solves are accurate to about 1e-7, which a
    // plain central difference would amplify.
    const double h = 2e-4;
    Vec slope(static_cast<std::size_t>(B), 0.0);
    for (const int k : {-2, -1, 1, 2}) {
      Instance moved = in;
      Vec& data = dataOf(moved, kind);
      for (std::size_t e = 0; e < data.size(); ++e) data[e] += k * h * dir[e];
      solve(*solver, moved, solved);
      const Vec loss = lossPerProblem(*solver, up);
      for (std::int64_t b = 0; b < B; ++b) slope[b] += k * loss[b] / (10.0 * h);
    }
    const Vec& grad = gradientOf(g, kind);
    const std::size_t per = grad.size() / B;
    for (std::int64_t b = 0; b < B; ++b) {
      if (!solved[b]) continue;
      ++compared;
      double analytic = 0.0;
      for (std::size_t e = 0; e < per; ++e) analytic += grad[b * per + e] * dir[b * per + e];
      EXPECT_NEAR(analytic, slope[b], c.agreement * (1.0 + std::abs(slope[b])))
          << c.name << " d" << kind << " problem " << b;
    }
  }
  EXPECT_GT(compared, 0) << "no problem of the batch was solved to the tolerances";
}

Instance plantedCase(const char* name, std::int64_t batch) {
  for (const GradCase& c : kCases) {
    if (std::string(c.name) != name) continue;
    Instance in;
    in.n = c.n;
    in.batch = batch;
    c.describe(in.cones);
    in.m = in.cones.total_constraints();
    testing::plantFeasible(in, c.quadratic, 11);
    return in;
  }
  throw std::invalid_argument(name);
}

TEST(Backward, GradientsAreLinearInTheUpstreamGradients) {
  const Instance in = plantedCase("DirectSecondOrder", 3);
  auto solver = testing::buildSolver(in, tightSettings(1e-10));
  std::vector<bool> solved(3, true);
  solve(*solver, in, solved);
  std::mt19937 rng(9);
  const std::int64_t B = in.batch, t = solver->xConeTotal();
  auto draw = [&] {
    return Upstream{randomVec(rng, in.n * B), randomVec(rng, in.m * B), randomVec(rng, in.m * B),
                    randomVec(rng, t * B)};
  };
  const Upstream u1 = draw(), u2 = draw();
  auto combine = [](const Vec& a, const Vec& b) {
    Vec out(a.size());
    for (std::size_t k = 0; k < a.size(); ++k) out[k] = 2.0 * a[k] - 3.0 * b[k];
    return out;
  };
  const Upstream mixed{combine(u1.dx, u2.dx), combine(u1.dz, u2.dz), combine(u1.ds, u2.ds),
                       combine(u1.dzx, u2.dzx)};
  const Gradients g1 = backward(*solver, u1), g2 = backward(*solver, u2);
  const Gradients g = backward(*solver, mixed);
  for (const char kind : std::string("qbA")) {
    const Vec expected = combine(gradientOf(g1, kind), gradientOf(g2, kind));
    const Vec& actual = gradientOf(g, kind);
    for (std::size_t k = 0; k < actual.size(); ++k) {
      EXPECT_NEAR(actual[k], expected[k], 1e-9 * (1.0 + std::abs(expected[k]))) << kind << k;
    }
  }
}

TEST(Backward, ANonFiniteAdjointSolutionIsAnErrorNamingItsProblems) {
  const Instance in = plantedCase("QP", 3);
  auto solver = testing::buildSolver(in, tightSettings(1e-10));
  std::vector<bool> solved(3, true);
  solve(*solver, in, solved);
  std::mt19937 rng(4);
  const Upstream up{
      randomVec(rng, in.n * 3), randomVec(rng, in.m * 3), randomVec(rng, in.m * 3), {}};
  // A NaN in problem 1's stored q reaches its differentiation system only.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  cudaMemcpy(solver->problem.q.data() + in.n, &nan, sizeof(double), cudaMemcpyHostToDevice);
  try {
    backward(*solver, up);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "backward: the differentiation system is singular at the solution of problem(s) 1 "
              "(its adjoint solution is not finite); no gradients were computed");
  }
  // Upstream gradients that are not finite are the caller's: they pass
  // through as NaN gradients of that problem.
  cudaMemcpy(solver->problem.q.data() + in.n, &in.q[in.n], sizeof(double), cudaMemcpyHostToDevice);
  Upstream bad = up;
  bad.dx[0] = nan;
  const Gradients g = backward(*solver, bad);
  EXPECT_TRUE(std::isnan(g.dq[0]));
  EXPECT_TRUE(std::isfinite(g.dq[in.n]));
}

// The smoothed derivative differentiates a point of the central path near
// the solution: for problems whose active constraints keep a clear margin
// it stays close to the exact gradients without equalling them (a row with
// a slack and a dual both near zero may move much more).
TEST(Backward, SmoothedGradientsStayCloseToTheExactOnes) {
  for (const char* name : {"SecondOrder3", "DirectNonneg"}) {
    const Instance in = plantedCase(name, 3);
    Settings settings = tightSettings(1e-10);
    settings.ipm.diff_method = DiffMethod::Smoothed;
    auto solver = testing::buildSolver(in, settings);
    std::vector<bool> solved(3, true);
    solve(*solver, in, solved);
    std::mt19937 rng(2);
    const std::int64_t B = in.batch, t = solver->xConeTotal();
    const Upstream up{randomVec(rng, in.n * B), randomVec(rng, in.m * B), randomVec(rng, in.m * B),
                      randomVec(rng, t * B)};
    const Gradients exact = backward(*solver, up);
    solver->refineSmoothingIterate(*solver->diff_state(), nullptr);
    ASSERT_TRUE(solver->diff_state()->smoothing_refined) << name;
    const Gradients smooth = backward(*solver, up);
    for (const char kind : std::string("qbA")) {
      const Vec &a = gradientOf(exact, kind), &s = gradientOf(smooth, kind);
      double diff = 0.0, norm = 0.0;
      for (std::size_t k = 0; k < a.size(); ++k) {
        diff = std::max(diff, std::abs(a[k] - s[k]));
        norm = std::max(norm, std::abs(a[k]));
      }
      EXPECT_GT(diff, 0.0) << name << " d" << kind;
      EXPECT_LT(diff, 0.05 * (1.0 + norm)) << name << " d" << kind;
    }
  }
}

// min 1/2 |x|^2 + q'x over one generalized power cone (and an inactive
// row): the cone on x directly, or on a slack s = x. The slack cones' solves
// are too inexact for tight differences; the direct cone's gradients, which
// pass them, are the reference for the slack path.
Instance projectionProblem(bool slack, std::int64_t batch) {
  Instance in;
  in.n = 5;
  in.batch = batch;
  in.cones.num_nonneg_cones = 1;
  for (std::int64_t i = 0; i < in.n; ++i) {
    in.P.cols.push_back(i);
    in.P.offsets.push_back(in.P.nnz());
  }
  in.A.cols = {0, 1, 2};
  in.A.offsets.push_back(3);
  if (slack) {
    in.cones.num_gen_power_cones = 1;
    in.cones.gen_power_alphas = {0.2, 0.3, 0.5};
    in.cones.gen_power_dim1s = {3};
    in.cones.gen_power_dim2s = {2};
    for (std::int64_t i = 0; i < in.n; ++i) {
      in.A.cols.push_back(i);
      in.A.offsets.push_back(in.A.nnz());
    }
  } else {
    in.cones.dir_cones = {genpowCone({0, 1, 2, 3, 4}, {0.2, 0.3, 0.5}, 2)};
  }
  in.m = in.cones.total_constraints();
  std::mt19937 rng(21);
  for (std::int64_t b = 0; b < batch; ++b) {
    for (std::int64_t i = 0; i < in.n; ++i) in.Pv.push_back(1.0);
    for (int k = 0; k < 3; ++k) in.Av.push_back(1.0);
    for (std::int64_t i = 0; slack && i < in.n; ++i) in.Av.push_back(-1.0);
    in.b.push_back(10.0);
    for (std::int64_t i = 1; i < in.m; ++i) in.b.push_back(0.0);
    const Vec q = randomVec(rng, in.n);
    in.q.insert(in.q.end(), q.begin(), q.end());
  }
  return in;
}

TEST(Backward, AConeOnXOrOnASlackCopyOfXGivesOneGradient) {
  Vec dq[2];
  for (const bool slack : {false, true}) {
    const Instance in = projectionProblem(slack, 3);
    auto solver = testing::buildSolver(in, tightSettings(1e-9));
    std::vector<bool> solved(3, true);
    solve(*solver, in, solved);
    std::mt19937 rng(8);
    const Upstream up{randomVec(rng, in.n * 3), Vec(in.m * 3, 0.0), Vec(in.m * 3, 0.0),
                      Vec(solver->xConeTotal() * 3, 0.0)};
    dq[slack] = backward(*solver, up).dq;
  }
  // The two solves agree to about 1e-4 (the slack cone's solve is the less
  // accurate one), their gradients more closely.
  for (std::size_t k = 0; k < dq[0].size(); ++k) {
    EXPECT_NEAR(dq[1][k], dq[0][k], 1e-4 * (1.0 + std::abs(dq[0][k]))) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Cones, BackwardGradients, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zerbal
