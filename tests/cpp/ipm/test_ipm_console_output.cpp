/*
 * Tests the console output: scientific and time formatters, status and solver names, the banner,
 * the iteration table for one problem or a batch, and the closing summaries. The last group drives
 * SolverInfo's print methods, which read its records and produce the same text. Expected strings
 * are built from kBox and kRule. The tests also require that writing leaves a stream's format
 * flags and precision as they were, and that a quiet setting prints nothing.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "../device_test_support.h"
#include "ipm/compiled_solver.h"
#include "ipm/console_output.h"

namespace zerbal {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// std::string(n, c) repeats a single char only, so multibyte box-drawing pieces are repeated by
// hand.
std::string times(const char* piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// The banner box, 61 cells wide between its corners.
const std::string kBox = "┌" + times("─", 61) + "┐\n" +
                         "│             Zerbal v0.4.1  ─  Conic Solver (CUDA)           │\n" + "│" +
                         std::string(61, ' ') + "│\n" + "└" + times("─", 61) + "┘\n";
// The 93-cell rule that closes the header and opens every summary.
const std::string kRule = times("─", 93) + "\n";

TEST(ConsoleFormatters, FormatEveryKindOfValue) {
  struct Case {
    double value;
    const char* signedSci;
    const char* unsignedSci;
  };
  // Signed form keeps four decimals and a sign, unsigned two; NaN and infinities are right-aligned
  // to 12 and 10 characters, and a three-digit exponent widens the text.
  const Case cases[] = {
      {1.23456789e-5, "+1.2346e-05", "1.23e-05"}, {-2.5, "-2.5000e+00", "-2.50e+00"},
      {0.0, "+0.0000e+00", "0.00e+00"},           {1e-300, "+1.0000e-300", "1.00e-300"},
      {kNaN, "        +nan", "       nan"},       {-kInf, "        -inf", "      -inf"},
      {kInf, "        +inf", "       inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_signed_sci(c.value), c.signedSci) << c.value;
    EXPECT_EQ(format_unsigned_sci(c.value), c.unsignedSci) << c.value;
  }
  // Below one second the time is shown in milliseconds with three decimals: 0.0123 gives 12.300ms.
  EXPECT_EQ(format_time(0.0123), "12.300ms");
  EXPECT_EQ(format_time(1.0), "1.000s");
  EXPECT_EQ(format_time(62.5), "62.500s");
}

TEST(ConsoleFormatters, NamesStatusesAndSolvers) {
  EXPECT_STREQ(statusName(1), "Solved");
  EXPECT_STREQ(statusSymbol(1), "✓");
  EXPECT_STREQ(statusName(10), "InsufficientProgress");
  EXPECT_STREQ(statusSymbol(9), "✗");
  EXPECT_STREQ(statusSymbol(5), "∅");
  // Out-of-range codes fall back: status 11 gives Unknown, -1 a bullet, and solver kind 3 Unknown.
  EXPECT_STREQ(statusName(11), "Unknown");
  EXPECT_STREQ(statusSymbol(-1), "•");
  EXPECT_STREQ(kktSolverName(1), "cuDSS");
  EXPECT_STREQ(kktSolverName(2), "Riccati");
  EXPECT_STREQ(kktSolverName(3), "Unknown");
}

BannerFacts singleFacts() {
  BannerFacts facts;
  facts.n = 3;
  facts.m = 4;
  facts.nnzP = 2;
  facts.nnzA = 5;
  facts.numZero = 1;
  facts.numNonneg = 3;
  facts.kktKind = 1;
  return facts;
}

TEST(ConsoleBanner, SingleProblemWithDefaults) {
  std::ostringstream out;
  writeBanner(out, Settings{}, singleFacts());
  // cones (total) = 1 + 3; each zero or nonnegative cone counts one element, and no batch line
  // appears for the default batch.
  EXPECT_EQ(out.str(),
            kBox +
                "\nproblem:\n"
                "  variables     = 3\n"
                "  constraints   = 4\n"
                "  nnz(P)        = 2\n"
                "  nnz(A)        = 5\n"
                "  cones (total) = 4\n"
                "          Zero : 1,  numel = 1\n"
                "    Nonnegative : 3,  numel = 3\n"
                "\nsettings:\n"
                "  linear algebra: direct / cuDSS\n"
                "  max iter = 200, time limit = Inf, max step = 0.990\n"
                "  tol_feas = 1.0e-08, tol_gap_abs = 1.0e-08, tol_gap_rel = 1.0e-08\n\n");
}

TEST(ConsoleBanner, BatchWithEveryCountedKind) {
  BannerFacts facts;
  facts.n = 10;
  facts.m = 25;
  facts.batch = 3;
  facts.numSoc = 2;
  facts.socRows = 7;
  facts.numExp = 1;
  facts.numPow = 2;
  facts.numPsd = 1;
  facts.psdRows = 6;
  facts.kktKind = 3;
  Settings settings;
  settings.max_iter = 50;
  settings.time_limit = 10.0;
  settings.ipm.max_step_fraction = 0.95;
  settings.ipm.tol_feas = 2.5e-7;
  std::ostringstream out;
  writeBanner(out, settings, facts);
  // Exponential and power cones count three elements each (2 × 3 = 6), second-order and PSD use
  // the given row counts, the total is 2 + 1 + 2 + 1 = 6, and unset nnz counts print 0.
  EXPECT_EQ(out.str(),
            kBox +
                "\nbatch size: 3\n"
                "\nproblem:\n"
                "  variables     = 10\n"
                "  constraints   = 25\n"
                "  nnz(P)        = 0\n"
                "  nnz(A)        = 0\n"
                "  cones (total) = 6\n"
                "   SecondOrder : 2,  numel = 7\n"
                "   Exponential : 1,  numel = 3\n"
                "         Power : 2,  numel = 6\n"
                "   PSDTriangle : 1,  numel = 6\n"
                "\nsettings:\n"
                "  linear algebra: direct / Unknown\n"
                "  max iter = 50, time limit = 10.0s, max step = 0.950\n"
                "  tol_feas = 2.5e-07, tol_gap_abs = 1.0e-08, tol_gap_rel = 1.0e-08\n\n");
}

TEST(ConsoleBanner, LeavesTheStreamFormatAlone) {
  std::ostringstream plain, styled;
  // Hex, showpos, scientific and precision 9 must neither change the banner text nor be altered by
  // writing it.
  styled << std::hex << std::showpos << std::scientific << std::setprecision(9);
  const auto flags = styled.flags();
  writeBanner(plain, Settings{}, singleFacts());
  writeBanner(styled, Settings{}, singleFacts());
  EXPECT_EQ(styled.str(), plain.str());
  EXPECT_EQ(styled.flags(), flags);
  EXPECT_EQ(styled.precision(), 9);
}

TEST(ConsoleTable, Headers) {
  std::ostringstream single, batch;
  writeHeader(single, false);
  writeHeader(batch, true);
  // Both headers share everything from pres onward, plus the rule.
  const std::string tail = "pres      dres      k/t        μ       step      \n" + kRule;
  EXPECT_EQ(single.str(), "iter    pcost        dcost       gap       " + tail);
  EXPECT_EQ(batch.str(), "iter    done        gap_min   gap_max   " + tail);
}

TEST(ConsoleTable, SingleProblemRows) {
  RowMetrics row{123.456, 0.5, 1.23456789e-5, -2.5, kNaN, 1e-12, 3e-3, 1e-4, 0.0};
  std::ostringstream first, later;
  // At iteration 0 the step column prints dashes instead of a value.
  writeSingleRow(first, 0, row);
  row.step = 0.99;
  row.costDual = kNaN;
  writeSingleRow(later, 12, row);
  EXPECT_EQ(first.str(),
            "  0  +1.2346e-05  -2.5000e+00  1.00e-04         nan  1.00e-12  0.00e+00  1.23e+02   "
            "------   \n");
  EXPECT_EQ(later.str(),
            " 12  +1.2346e-05          +nan  1.00e-04         nan  1.00e-12  0.00e+00  1.23e+02  "
            "9.90e-01  \n");
}

TEST(ConsoleTable, BatchRowTakesExtremesOverTheBatch) {
  // Traced: done counts nonzero statuses, 2/3; gaps 1e-6 to 5.0; largest pres 1e-1, dres 4e-3, k/t
  // 1e-7 and μ 3.0; smallest step 0.2.
  BatchRowMetrics rows;
  rows.mu = {1.0, 3.0, 2.0};
  rows.step = {0.9, 0.2, 0.5};
  rows.resPrimal = {1e-3, 1e-5, 1e-1};
  rows.resDual = {2e-3, 4e-3, 1e-9};
  rows.gapAbs = {1e-2, 1e-6, 5.0};
  rows.gapRel = {1e-3, 1e-1, 7.0};
  rows.ktratio = {1e-8, 1e-7, 1e-9};
  rows.status = {1, 0, 2};
  std::ostringstream out;
  writeBatchRow(out, 5, rows);
  EXPECT_EQ(out.str(),
            "  5     2/3      1.00e-06  5.00e+00  1.00e-01  4.00e-03  1.00e-07  3.00e+00  "
            "2.00e-01  \n");
}

TEST(ConsoleTable, BatchRowTakesANaNAndDropsItAtTheNextValue) {
  BatchRowMetrics rows;
  // A NaN survives only as the last value: μ {NaN, 3} gives 3.00e+00, pres {1, NaN} gives nan; the
  // NaN step is hidden by the dashes of iteration 0.
  rows.mu = {kNaN, 3.0};
  rows.step = {0.9, kNaN};
  rows.resPrimal = {1.0, kNaN};
  rows.resDual = rows.ktratio = rows.gapAbs = rows.gapRel = {1.0, 1.0};
  rows.status = {0, 0};
  std::ostringstream out;
  writeBatchRow(out, 0, rows);
  EXPECT_EQ(out.str(),
            "  0     0/2      1.00e+00  1.00e+00         nan  1.00e+00  1.00e+00  3.00e+00   "
            "------   \n");
}

TEST(ConsoleSummary, SingleProblem) {
  std::ostringstream out;
  // Total time is 0.5 + 0.25 + 1.5 = 2.250s.
  writeSingleSummary(out, SolverStatus::Solved, SummaryTimes{0.5, 0.25, 1.5});
  EXPECT_EQ(out.str(), kRule +
                           "✓ Terminated with status = Solved\n"
                           "time = 2.250s (construction: 500.000ms, setup: 250.000ms, solve: "
                           "1.500s)\n");
}

TEST(ConsoleSummary, BatchCountsStatusesInValueOrder) {
  std::ostringstream quick, slow;
  const std::vector<SolverStatus> statuses = {SolverStatus::MaxIterations, SolverStatus::Solved,
                                              SolverStatus::Solved};
  // Solved (1) is listed before MaxIterations (7); the average is (10 + 200 + 12) / 3 = 74.0 and
  // 0.0123 s / 3 gives 4.100ms per problem.
  writeBatchSummary(quick, statuses, {10, 200, 12}, 0.0123);
  writeBatchSummary(slow, statuses, {10, 200, 12}, 2.5);
  EXPECT_EQ(quick.str(), kRule +
                             "Batch summary (3 problems):\n"
                             "  ✓ Solved: 2\n"
                             "  ⏱ MaxIterations: 1\n"
                             "iterations: min=10, max=200, avg=74.0\n"
                             "solve time = 12.300ms (4.100ms/problem)\n");
  // 2.5 s / 3 gives 833.333ms per problem.
  EXPECT_NE(slow.str().find("solve time = 2.500s (833.333ms/problem)\n"), std::string::npos);
}

}  // namespace
}  // namespace zerbal

namespace zerbal {
namespace {

using testing::writeVector;

// A record filled by hand: three problems, or one.
void fillInfo(SolverInfo& info, const std::vector<std::int32_t>& statuses) {
  const std::size_t b = statuses.size();
  // Pads with the last value for a batch of three; for one problem resize keeps only the first
  // value.
  auto fill = [&](BatchedVector& v, std::vector<double> values) {
    values.resize(b, values.back());
    writeVector(v, values);
  };
  fill(info.mu, {1.0, 3.0, 2.0});
  fill(info.step, {0.9, 0.2, 0.5});
  fill(info.cost_primal, {1.23456789e-5});
  fill(info.cost_dual, {-2.5});
  fill(info.res_primal, {1e-3, 1e-5, 1e-1});
  fill(info.res_dual, {2e-3, 4e-3, 1e-9});
  fill(info.gap_abs, {1e-2, 1e-6, 5.0});
  fill(info.gap_rel, {1e-3, 1e-1, 7.0});
  fill(info.ktratio, {1e-8, 1e-7, 1e-9});
  // Statuses go straight into the device array that the printers read back.
  cudaMemcpy(info.status.get(), statuses.data(), sizeof(std::int32_t) * b, cudaMemcpyHostToDevice);
  const std::vector<std::int32_t> iterations = {10, 200, 12};
  cudaMemcpy(info.termination_iteration.get(), iterations.data(), sizeof(std::int32_t) * b,
             cudaMemcpyHostToDevice);
  info.iteration = 5;
  info.construction_time = 0.5;
  info.setup_time = 0.25;
  info.solve_time = 1.5;
}

std::string printAll(SolverInfo& info, const Settings& settings) {
  ::testing::internal::CaptureStdout();
  info.printHeader(settings);
  info.printIteration(settings, nullptr);
  info.printSummary(settings, nullptr);
  return ::testing::internal::GetCapturedStdout();
}

TEST(ConsoleFromSolverInfo, SingleProblem) {
  SolverInfo info(1);
  fillInfo(info, {1});
  const std::string out = printAll(info, Settings{});
  // One problem prints the first entry of every record at iteration 5, so step shows 9.00e-01 and
  // the single summary follows.
  EXPECT_EQ(out,
            "iter    pcost        dcost       gap       pres      dres      k/t        μ       "
            "step      \n" +
                kRule +
                "  5  +1.2346e-05  -2.5000e+00  1.00e-03  1.00e-03  2.00e-03  1.00e-08  "
                "1.00e+00  9.00e-01  \n" +
                kRule +
                "✓ Terminated with status = Solved\n"
                "time = 2.250s (construction: 500.000ms, setup: 250.000ms, solve: 1.500s)\n");
}

TEST(ConsoleFromSolverInfo, BatchOfThree) {
  SolverInfo info(3);
  fillInfo(info, {1, 7, 1});
  const std::string out = printAll(info, Settings{});
  // Statuses 1, 7 and 1 are all nonzero, so done is 3/3; 1.5 s / 3 gives 500.000ms per problem.
  EXPECT_EQ(out,
            "iter    done        gap_min   gap_max   pres      dres      k/t        μ       "
            "step      \n" +
                kRule +
                "  5     3/3      1.00e-06  5.00e+00  1.00e-01  4.00e-03  1.00e-07  "
                "3.00e+00  2.00e-01  \n" +
                kRule +
                "Batch summary (3 problems):\n"
                "  ✓ Solved: 2\n"
                "  ⏱ MaxIterations: 1\n"
                "iterations: min=10, max=200, avg=74.0\n"
                "solve time = 1.500s (500.000ms/problem)\n");
  // The summary fills iterations from the termination iterations.
  EXPECT_EQ(info.iterations, (std::vector<int>{10, 200, 12}));
}

TEST(ConsoleFromSolverInfo, QuietPrintsNothingAndTheConsoleKeepsItsFormat) {
  SolverInfo info(3);
  fillInfo(info, {1, 7, 1});
  Settings quiet;
  quiet.verbose = false;
  EXPECT_EQ(printAll(info, quiet), "");
  // Quiet printing does not read statuses back, so the host copy keeps its initial Unsolved.
  EXPECT_EQ(info.status_host[1], SolverStatus::Unsolved);

  const auto flags = std::cout.flags();
  const auto precision = std::cout.precision();
  // Styles the shared console so the next print must leave this state in place.
  std::cout << std::hex << std::showpos << std::setprecision(3);
  const auto styled = std::cout.flags();
  const std::string out = printAll(info, Settings{});
  EXPECT_EQ(std::cout.flags(), styled);
  EXPECT_EQ(std::cout.precision(), 3);
  // Puts the console back as the test found it.
  std::cout.flags(flags);
  std::cout.precision(precision);
  SolverInfo plain(3);
  fillInfo(plain, {1, 7, 1});
  // A fresh info printed with default formatting must give the same text as the styled run.
  EXPECT_EQ(out, printAll(plain, Settings{}));
}

}  // namespace
}  // namespace zerbal
