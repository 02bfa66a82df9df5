/*
 * Checks reclassifyFinalStatus, which takes the status a solve ended with, the metrics of the
 * point it reports and the IPM settings, and returns the status to publish. The table shows four
 * things. Statuses without a verdict are raised to AlmostSolved or to a certificate when the
 * metrics allow it. Solved and AlmostSolved are lowered when their point fails. PrimalInfeasible,
 * DualInfeasible and Unsolved pass through unchanged. A NaN in the metrics that are tested keeps
 * the incoming status. Every case uses default-constructed settings, so the thresholds the rows
 * depend on are the defaults.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ipm/final_status.h"

namespace zerbal {
namespace {

// A NaN in a residual, in kappa/tau or in both certificate errors must leave MaxIterations
// unchanged, as the NaN rows show.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using S = SolverStatus;

// Every case is judged from the metrics of the point the problem reports; an
// infinite certificate error is a point that proves nothing.
TEST(FinalStatus, ReclassifiesByTheMetricsOfTheReportedPoint) {
  // Used for rpInf or rdInf when a point has no certificate to offer, so that certificate test
  // cannot pass.
  constexpr double kNone = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    S status;
    // Each row is one call: the incoming status and metrics, and the status the call must return.
    FinalMetrics metrics;  // gapAbs, gapRel, rp, rd, kt, rpInf, rdInf
    S expected;
  };
  // Gaps and residuals that the rows show meet only the reduced tolerances. kappa/tau of exactly 1
  // is still accepted, while 1.0001 leaves MaxTime unchanged.
  const FinalMetrics nearlySolved{1e-6, 1.0, 1e-5, 1e-5, 1.0, kNone, kNone};
  // kappa/tau of 2e7 with a primal certificate error of 1e-6 passes only the reduced certificate
  // test. The same row with 1e-9 gives PrimalInfeasible, and with 1e-4 gives no certificate at
  // all.
  const FinalMetrics primalCert{1, 1, 1, 1, 2e7, 1e-6, kNone};
  // Residuals of 1e-9 meet the full tolerances, so a Solved status is kept.
  const FinalMetrics solved{1e-9, 1.0, 1e-9, 1e-9, 0.5, kNone, kNone};
  // Residuals that pass, tau and kappa vanished: objectives 3581 and 2023.
  const FinalMetrics noSolution{1558.0, 0.77, 1e-9, 1e-9, 1e-35, kNone, kNone};
  // Order matters. When both certificates pass, the primal one wins. A certificate that meets the
  // full tolerances is chosen before the reduced solution tests. The same far-out metrics give
  // AlmostSolved from Solved but PrimalInfeasible from InsufficientProgress.
  const Case cases[] = {
      {"reduced tolerances met, kappa/tau at the bound", S::MaxIterations, nearlySolved,
       S::AlmostSolved},
      {"relative gap alone suffices",
       S::NumericalError,
       {1.0, 1e-6, 1e-5, 1e-5, 0, kNone, kNone},
       S::AlmostSolved},
      {"kappa/tau just above 1",
       S::MaxTime,
       {1e-6, 1, 1e-5, 1e-5, 1.0001, kNone, kNone},
       S::MaxTime},
      {"primal certificate", S::InsufficientProgress, primalCert, S::AlmostPrimalInfeasible},
      {"both certificates: primal first",
       S::NumericalError,
       {1, 1, 1, 1, 2e7, 1e-6, 1e-6},
       S::AlmostPrimalInfeasible},
      {"dual certificate", S::MaxTime, {1, 1, 1, 1, 2e7, kNone, 1e-6}, S::AlmostDualInfeasible},
      {"a certificate whatever kappa/tau",
       S::MaxIterations,
       {1, 1, 1, 1, 1e-3, 1e-6, kNone},
       S::AlmostPrimalInfeasible},
      {"a certificate by the full tolerances",
       S::InsufficientProgress,
       {1, 1, 1, 1, 1e-3, 1e-9, kNone},
       S::PrimalInfeasible},
      {"a ray by the full tolerances, before the reduced solution tests",
       S::MaxIterations,
       {1e-6, 1, 1e-5, 1e-5, 1.0, kNone, 1e-9},
       S::DualInfeasible},
      {"Solved whose point is a ray",
       S::Solved,
       {1e3, 1, 1e-9, 1e-9, 1e-35, kNone, 1e-9},
       S::DualInfeasible},
      {"certificate error too large",
       S::MaxIterations,
       {1, 1, 1, 1, 2e7, 1e-4, kNone},
       S::MaxIterations},
      {"NaN residual", S::MaxIterations, {1e-6, 1, kNaN, 1e-5, 0, kNone, kNone}, S::MaxIterations},
      {"NaN kappa/tau",
       S::MaxIterations,
       {1e-6, 1, 1e-5, 1e-5, kNaN, kNone, kNone},
       S::MaxIterations},
      {"NaN certificate error", S::MaxIterations, {1, 1, 1, 1, 2e7, kNaN, kNaN}, S::MaxIterations},
      {"Solved whose point passes", S::Solved, solved, S::Solved},
      {"Solved whose point meets only the reduced tolerances", S::Solved, nearlySolved,
       S::AlmostSolved},
      {"Solved at an optimum far out, whose duals pass as a certificate",
       S::Solved,
       {1e-6, 1e-14, 1e-12, 1.5e-8, 3.2e-5, 1e-10, kNone},
       S::AlmostSolved},
      {"the same point ending without a verdict",
       S::InsufficientProgress,
       {1e-6, 1e-14, 1e-12, 1.5e-8, 3.2e-5, 1e-10, kNone},
       S::PrimalInfeasible},
      {"Solved whose point is no solution", S::Solved, noSolution, S::InsufficientProgress},
      {"AlmostSolved whose point passes", S::AlmostSolved, nearlySolved, S::AlmostSolved},
      {"AlmostSolved whose point is no solution", S::AlmostSolved, noSolution,
       S::InsufficientProgress},
      {"PrimalInfeasible is final", S::PrimalInfeasible, nearlySolved, S::PrimalInfeasible},
      {"DualInfeasible is final", S::DualInfeasible, nearlySolved, S::DualInfeasible},
      {"Unsolved is left alone", S::Unsolved, nearlySolved, S::Unsolved},
  };
  // The defaults supply every tolerance that the expected statuses above depend on.
  const IPMSettings ipm;
  // The case text is streamed into the failure message, so a broken row names itself.
  for (const Case& c : cases)
    EXPECT_EQ(reclassifyFinalStatus(c.status, c.metrics, ipm), c.expected) << c.what;
}

}  // namespace
}  // namespace zerbal
