// What a verbose solve prints: the number formats, the banner, the table
// header, one row per iteration and the summary. The writers take host values
// and a stream, so the layout is fixed here once and the SolverInfo methods
// only gather the values; they never change the format state of std::cout.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/settings.h"

namespace zerbal {

class Cones;

// Scientific, 4 digits, explicit sign; a non-finite value right-aligned in 12.
std::string format_signed_sci(double value);
// Scientific, 2 digits; a non-finite value right-aligned in 10.
std::string format_unsigned_sci(double value);
// Milliseconds below one second ("12.345ms"), else seconds ("1.500s").
std::string format_time(double seconds);

const char* statusName(std::int32_t status);
const char* statusSymbol(std::int32_t status);
const char* kktSolverName(int kind);

// Sizes and slack-cone counts the banner shows.
struct BannerFacts {
  std::int64_t n = 0, m = 0, nnzP = 0, nnzA = 0, batch = 1;
  std::int64_t numZero = 0, numNonneg = 0, numSoc = 0, numExp = 0, numPow = 0, numPsd = 0;
  std::int64_t socRows = 0, psdRows = 0;
  int kktKind = 0;
};

BannerFacts bannerFacts(std::int64_t n, std::int64_t m, std::int64_t nnzP, std::int64_t nnzA,
                        std::int64_t batch, const Cones& cones, int kktKind);

void writeBanner(std::ostream& out, const Settings& settings, const BannerFacts& facts);
void writeHeader(std::ostream& out, bool batch);

// Host copies of one problem's metrics of the current iteration.
struct RowMetrics {
  double mu, step, costPrimal, costDual, resPrimal, resDual, gapAbs, gapRel, ktratio;
};

void writeSingleRow(std::ostream& out, std::int32_t iteration, const RowMetrics& row);

// Host copies of the whole batch's metrics of the current iteration.
struct BatchRowMetrics {
  std::vector<double> mu, step, resPrimal, resDual, gapAbs, gapRel, ktratio;
  std::vector<std::int32_t> status;
};

void writeBatchRow(std::ostream& out, std::int32_t iteration, const BatchRowMetrics& rows);

struct SummaryTimes {
  double construction = 0.0, setup = 0.0, solve = 0.0;
};

void writeSingleSummary(std::ostream& out, SolverStatus status, const SummaryTimes& times);
void writeBatchSummary(std::ostream& out, const std::vector<SolverStatus>& statuses,
                       const std::vector<int>& iterations, double solveTime);

}  // namespace zerbal
