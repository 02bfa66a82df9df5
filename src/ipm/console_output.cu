#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>

#include "core/cones.h"
#include "ipm/compiled_solver.h"
#include "ipm/console_output.h"

namespace zerbal {

namespace {

constexpr const char* kVersion = "0.4.1";

bool isFinite(double value) {
  return std::fabs(value) <= std::numeric_limits<double>::max();
}

std::string repeat(const char* piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The exponent always carries a sign and at least two digits.
std::string normaliseExponent(std::string text) {
  const std::size_t e = text.find('e');
  if (e == std::string::npos) return text;
  if (e + 1 < text.size() && text[e + 1] != '+' && text[e + 1] != '-') text.insert(e + 1, "+");
  if (text.size() - (e + 2) == 1) text.insert(e + 2, "0");
  return text;
}

std::string formatSci(double value, int digits, bool sign, int width) {
  std::ostringstream out;
  if (sign) out << std::showpos;
  if (!isFinite(value)) {
    out << std::setw(width) << std::right << value;
    return out.str();
  }
  out << std::scientific << std::setprecision(digits) << value;
  return normaliseExponent(out.str());
}

std::string fixed(double value, int decimals) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

const std::string& ruleLine() {
  static const std::string rule = repeat("─", 93) + "\n";
  return rule;
}

double smallerGap(double gapAbs, double gapRel) {
  return gapAbs <= gapRel ? gapAbs : gapRel;
}

// Running extremes from the first value on, each step one comparison: a NaN
// on either side fails it, so a NaN is taken and then replaced by the next
// value.
double runningMax(const std::vector<double>& values) {
  double best = values.front();
  for (double v : values)
    if (!(v <= best)) best = v;
  return best;
}

double runningMin(const std::vector<double>& values) {
  double best = values.front();
  for (double v : values)
    if (!(best <= v)) best = v;
  return best;
}

void writeStepColumn(std::ostream& out, std::int32_t iteration, double step) {
  if (iteration < 1) {
    out << " ------   ";
  } else {
    out << format_unsigned_sci(step) << "  ";
  }
  out << "\n";
}

}  // namespace

std::string format_signed_sci(double value) {
  return formatSci(value, 4, true, 12);
}

std::string format_unsigned_sci(double value) {
  return formatSci(value, 2, false, 10);
}

std::string format_time(double seconds) {
  return seconds < 1.0 ? fixed(seconds * 1000.0, 3) + "ms" : fixed(seconds, 3) + "s";
}

const char* statusName(std::int32_t status) {
  static const char* const names[] = {"Unsolved",
                                      "Solved",
                                      "PrimalInfeasible",
                                      "DualInfeasible",
                                      "AlmostSolved",
                                      "AlmostPrimalInfeasible",
                                      "AlmostDualInfeasible",
                                      "MaxIterations",
                                      "MaxTime",
                                      "NumericalError",
                                      "InsufficientProgress"};
  return status >= 0 && status <= 10 ? names[status] : "Unknown";
}

const char* statusSymbol(std::int32_t status) {
  static const char* const symbols[] = {"•", "✓", "∅", "∅", "≈", "∅", "∅", "⏱", "⏱", "✗", "✗"};
  return status >= 0 && status <= 10 ? symbols[status] : "•";
}

const char* kktSolverName(int kind) {
  switch (kind) {
    case 0:
      return "Auto";
    case 1:
      return "cuDSS";
    case 2:
      return "Riccati";
    default:
      return "Unknown";
  }
}

BannerFacts bannerFacts(std::int64_t n, std::int64_t m, std::int64_t nnzP, std::int64_t nnzA,
                        std::int64_t batch, const Cones& cones, int kktKind) {
  BannerFacts facts;
  facts.n = n;
  facts.m = m;
  facts.nnzP = nnzP;
  facts.nnzA = nnzA;
  facts.batch = batch;
  facts.numZero = cones.num_zero_cones;
  facts.numNonneg = cones.num_nonneg_cones;
  facts.numSoc = cones.num_so_cones;
  facts.numExp = cones.num_exp_cones;
  facts.numPow = cones.num_power_cones;
  facts.numPsd = cones.num_psd_cones;
  for (std::int64_t d : cones.soc_cone_dims) facts.socRows += d;
  for (std::int64_t k : cones.psd_cone_dims) facts.psdRows += k * (k + 1) / 2;
  facts.kktKind = kktKind;
  return facts;
}

void writeBanner(std::ostream& out, const Settings& settings, const BannerFacts& facts) {
  std::ostringstream text;
  text << "┌" << repeat("─", 61) << "┐\n"
       << "│             Zerbal v" << kVersion << "  ─  Conic Solver (CUDA)           │\n"
       << "│" << std::string(61, ' ') << "│\n"
       << "└" << repeat("─", 61) << "┘\n";
  if (facts.batch > 1) text << "\nbatch size: " << facts.batch << "\n";
  text << "\nproblem:\n"
       << "  variables     = " << facts.n << "\n"
       << "  constraints   = " << facts.m << "\n"
       << "  nnz(P)        = " << facts.nnzP << "\n"
       << "  nnz(A)        = " << facts.nnzA << "\n"
       << "  cones (total) = "
       << facts.numZero + facts.numNonneg + facts.numSoc + facts.numExp + facts.numPow +
              facts.numPsd
       << "\n";
  const struct {
    const char* label;
    std::int64_t count, rows;
  } kinds[] = {{"          Zero : ", facts.numZero, facts.numZero},
               {"    Nonnegative : ", facts.numNonneg, facts.numNonneg},
               {"   SecondOrder : ", facts.numSoc, facts.socRows},
               {"   Exponential : ", facts.numExp, 3 * facts.numExp},
               {"         Power : ", facts.numPow, 3 * facts.numPow},
               {"   PSDTriangle : ", facts.numPsd, facts.psdRows}};
  for (const auto& kind : kinds)
    if (kind.count > 0) text << kind.label << kind.count << ",  numel = " << kind.rows << "\n";
  text << "\nsettings:\n"
       << "  linear algebra: direct / " << kktSolverName(facts.kktKind) << "\n"
       << "  max iter = " << settings.max_iter << ", time limit = "
       << (isFinite(settings.time_limit) ? fixed(settings.time_limit, 1) + "s" : "Inf")
       << ", max step = " << fixed(settings.ipm.max_step_fraction, 3) << "\n"
       << std::scientific << std::setprecision(1) << "  tol_feas = " << settings.ipm.tol_feas
       << ", tol_gap_abs = " << settings.ipm.tol_gap_abs
       << ", tol_gap_rel = " << settings.ipm.tol_gap_rel << "\n\n";
  out << text.str();
}

void writeHeader(std::ostream& out, bool batch) {
  if (batch) {
    out << "iter    "
        << "done        "
        << "gap_min   "
        << "gap_max   ";
  } else {
    out << "iter    "
        << "pcost        "
        << "dcost       "
        << "gap       ";
  }
  out << "pres      "
      << "dres      "
      << "k/t       "
      << " μ       "
      << "step      "
      << "\n"
      << ruleLine() << std::flush;
}

void writeSingleRow(std::ostream& out, std::int32_t iteration, const RowMetrics& row) {
  std::ostringstream text;
  text << std::setw(3) << iteration << "  " << format_signed_sci(row.costPrimal) << "  "
       << format_signed_sci(row.costDual) << "  "
       << format_unsigned_sci(smallerGap(row.gapAbs, row.gapRel)) << "  "
       << format_unsigned_sci(row.resPrimal) << "  " << format_unsigned_sci(row.resDual) << "  "
       << format_unsigned_sci(row.ktratio) << "  " << format_unsigned_sci(row.mu) << "  ";
  writeStepColumn(text, iteration, row.step);
  out << text.str();
}

void writeBatchRow(std::ostream& out, std::int32_t iteration, const BatchRowMetrics& rows) {
  const std::size_t batch = rows.status.size();
  std::vector<double> gaps(batch);
  for (std::size_t b = 0; b < batch; ++b) gaps[b] = smallerGap(rows.gapAbs[b], rows.gapRel[b]);
  const auto done = std::count_if(rows.status.begin(), rows.status.end(),
                                  [](std::int32_t status) { return status != 0; });
  std::ostringstream text;
  text << std::setw(3) << iteration << "  " << std::setw(4) << done << "/" << std::left
       << std::setw(4) << batch << std::right << "   " << format_unsigned_sci(runningMin(gaps))
       << "  " << format_unsigned_sci(runningMax(gaps)) << "  "
       << format_unsigned_sci(runningMax(rows.resPrimal)) << "  "
       << format_unsigned_sci(runningMax(rows.resDual)) << "  "
       << format_unsigned_sci(runningMax(rows.ktratio)) << "  "
       << format_unsigned_sci(runningMax(rows.mu)) << "  ";
  writeStepColumn(text, iteration, runningMin(rows.step));
  out << text.str();
}

void writeSingleSummary(std::ostream& out, SolverStatus status, const SummaryTimes& times) {
  const auto value = static_cast<std::int32_t>(status);
  out << ruleLine() << statusSymbol(value) << " Terminated with status = " << statusName(value)
      << "\n"
      << "time = " << format_time(times.construction + times.setup + times.solve)
      << " (construction: " << format_time(times.construction)
      << ", setup: " << format_time(times.setup) << ", solve: " << format_time(times.solve) << ")\n"
      << std::flush;
}

void writeBatchSummary(std::ostream& out, const std::vector<SolverStatus>& statuses,
                       const std::vector<int>& iterations, double solveTime) {
  const std::size_t batch = statuses.size();
  std::map<std::int32_t, std::int64_t> counts;
  for (SolverStatus status : statuses) ++counts[static_cast<std::int32_t>(status)];
  const auto [lowest, highest] = std::minmax_element(iterations.begin(), iterations.end());
  std::int64_t sum = 0;
  for (int it : iterations) sum += it;
  const double perProblemMs = solveTime * 1000.0 / static_cast<double>(batch);

  std::ostringstream text;
  text << ruleLine() << "Batch summary (" << batch << " problems):\n";
  for (const auto& [value, count] : counts)
    text << "  " << statusSymbol(value) << " " << statusName(value) << ": " << count << "\n";
  text << "iterations: min=" << *lowest << ", max=" << *highest
       << ", avg=" << fixed(static_cast<double>(sum) / static_cast<double>(batch), 1) << "\n"
       << "solve time = "
       << (solveTime < 1.0 ? fixed(solveTime * 1000.0, 3) + "ms" : fixed(solveTime, 3) + "s")
       << " (" << fixed(perProblemMs, 3) << "ms/problem)\n";
  out << text.str() << std::flush;
}

}  // namespace zerbal

// ---- the SolverInfo methods: gather the values, then write to std::cout ----------------

namespace zerbal {

namespace {

template <class T>
std::vector<T> hostCopy(const T* device, std::int64_t count, cudaStream_t stream) {
  std::vector<T> host(static_cast<std::size_t>(count));
  cudaMemcpyAsync(host.data(), device, sizeof(T) * host.size(), cudaMemcpyDeviceToHost, stream);
  return host;
}

}  // namespace

void SolverInfo::printBanner(const Settings& settings, const ProblemData& problem,
                             const Cones& cones, int kktSolverKind) const {
  if (!settings.verbose) return;
  writeBanner(std::cout, settings,
              bannerFacts(problem.n, problem.m, problem.P.nnz, problem.A.nnz, batch_size, cones,
                          kktSolverKind));
}

void SolverInfo::printHeader(const Settings& settings) const {
  if (settings.verbose) writeHeader(std::cout, batch_size > 1);
}

void SolverInfo::printIteration(const Settings& settings, cudaStream_t stream) const {
  if (!settings.verbose) return;
  const std::int64_t count = batch_size > 1 ? batch_size : 1;
  auto copy = [&](const BatchedVector& v) { return hostCopy(v.data(), count, stream); };
  if (batch_size > 1) {
    BatchRowMetrics rows{
        copy(mu),      copy(step),    copy(res_primal), copy(res_dual),
        copy(gap_abs), copy(gap_rel), copy(ktratio),    hostCopy(status.get(), count, stream)};
    cudaStreamSynchronize(stream);
    writeBatchRow(std::cout, iteration, rows);
    return;
  }
  const auto values = std::vector<std::vector<double>>{
      copy(mu),       copy(step),    copy(cost_primal), copy(cost_dual), copy(res_primal),
      copy(res_dual), copy(gap_abs), copy(gap_rel),     copy(ktratio)};
  cudaStreamSynchronize(stream);
  const RowMetrics row{values[0][0], values[1][0], values[2][0], values[3][0], values[4][0],
                       values[5][0], values[6][0], values[7][0], values[8][0]};
  writeSingleRow(std::cout, iteration, row);
}

void SolverInfo::printSummary(const Settings& settings, cudaStream_t stream) {
  if (!settings.verbose) return;
  copyStatusToHost(stream);
  if (batch_size > 1) {
    writeBatchSummary(std::cout, status_host, iterations, solve_time);
  } else {
    writeSingleSummary(std::cout, status_host.front(),
                       SummaryTimes{construction_time, setup_time, solve_time});
  }
}

}  // namespace zerbal
