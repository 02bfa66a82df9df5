#include <gtest/gtest.h>

#include <limits>

#include "ipm/final_status.h"

namespace zerbal {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using S = SolverStatus;

TEST(FinalStatus, ReclassifiesOnlyProblemsThatEndedWithoutConvergence) {
  struct Case {
    const char* what;
    S status;
    FinalMetrics metrics;  // gapAbs, gapRel, rp, rd, kt, rpInf, rdInf, qx, bz
    S expected;
  };
  const FinalMetrics nearlySolved{1e-6, 1.0, 1e-5, 1e-5, 1.0, 0, 0, 0, 0};
  const FinalMetrics primalCert{1, 1, 1, 1, 2e7, 1e-6, 1, 0, -1.0};
  const Case cases[] = {
      {"reduced tolerances met, kappa/tau at the bound", S::MaxIterations, nearlySolved,
       S::AlmostSolved},
      {"relative gap alone suffices",
       S::NumericalError,
       {1.0, 1e-6, 1e-5, 1e-5, 0, 0, 0, 0, 0},
       S::AlmostSolved},
      {"kappa/tau just above 1", S::MaxTime, {1e-6, 1, 1e-5, 1e-5, 1.0001, 0, 0, 0, 0}, S::MaxTime},
      {"primal certificate", S::InsufficientProgress, primalCert, S::AlmostPrimalInfeasible},
      {"both certificates: primal first",
       S::NumericalError,
       {1, 1, 1, 1, 2e7, 1e-6, 1e-6, -1, -1},
       S::AlmostPrimalInfeasible},
      {"dual certificate",
       S::MaxTime,
       {1, 1, 1, 1, 2e7, 1, 1e-6, -1.0, 0},
       S::AlmostDualInfeasible},
      {"kappa/tau exactly at 1000 / reduced_tol_ktratio",
       S::MaxIterations,
       {1, 1, 1, 1, 1e7, 1e-6, 1, 0, -1.0},
       S::MaxIterations},
      {"infeasibility residual too large",
       S::MaxIterations,
       {1, 1, 1, 1, 2e7, 1e-4, 1, 0, -1.0},
       S::MaxIterations},
      {"b'z not below the absolute tolerance",
       S::MaxIterations,
       {1, 1, 1, 1, 2e7, 0, 1, 0, -1e-12},
       S::MaxIterations},
      {"NaN residual", S::MaxIterations, {1e-6, 1, kNaN, 1e-5, 0, 0, 0, 0, 0}, S::MaxIterations},
      {"NaN kappa/tau",
       S::MaxIterations,
       {1e-6, 1, 1e-5, 1e-5, kNaN, 0, 0, -1, -1},
       S::MaxIterations},
      {"Solved is final", S::Solved, primalCert, S::Solved},
      {"PrimalInfeasible is final", S::PrimalInfeasible, nearlySolved, S::PrimalInfeasible},
      {"DualInfeasible is final", S::DualInfeasible, nearlySolved, S::DualInfeasible},
      {"AlmostSolved is final", S::AlmostSolved, primalCert, S::AlmostSolved},
      {"Unsolved is left alone", S::Unsolved, nearlySolved, S::Unsolved},
  };
  const IPMSettings ipm;
  for (const Case& c : cases)
    EXPECT_EQ(reclassifyFinalStatus(c.status, c.metrics, ipm), c.expected) << c.what;
}

}  // namespace
}  // namespace zerbal
