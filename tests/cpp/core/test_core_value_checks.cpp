/*
 * Tests the symmetry helpers for a batched matrix P that is stored in CSR form with both
 * triangles. summed_pattern groups the repeated copies of each (row, column) cell, pairs each cell
 * with its mirror (column, row), and throws naming the first entry that has no mirror.
 * SymmetryCheck uses such a pattern to find, on the host or on the device, the first problem whose
 * mirrored cell sums disagree, and requireSymmetricOnDevice turns that result into an exception.
 * first_not_positive returns the index of the first device value that is not strictly positive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "../cone_test_support.h"
#include "../device_test_support.h"
#include "../host_schedules.h"
#include "core/value_checks.h"

namespace zerbal {
namespace {

using testing::deviceCopy;
using testing::expectThrowWithMessage;
using I64 = std::vector<std::int64_t>;

// A 3 x 3 pattern with unsorted rows and entries stored twice:
//   row 0: (0,1) (0,0)   row 1: (1,0) (1,2) (1,2)   row 2: (2,1) (2,1)
const I64 kOffsets = {0, 2, 5, 7};
// Seven entries in three rows form five distinct cells.
const I64 kColumns = {1, 0, 0, 2, 2, 1, 1};

TEST(SummedPattern, GroupsTheCopiesOfAnEntryAndPairsTheGroups) {
  // cellPositions lists entry positions sorted by cell, and cellOffsets bounds each cell's run.
  // For example, (0,0) is entry 1 and (1,2) is entries 3 and 4. cellMirror pairs cell 1 with cell
  // 2 and cell 3 with cell 4, while the diagonal cell 0 mirrors itself. cellOf maps each entry
  // back to its cell.
  const SummedPattern p = summed_pattern(3, kOffsets.data(), kColumns.data(), 7);
  // Cells (0,0) (0,1) (1,0) (1,2) (2,1).
  EXPECT_EQ(p.cellOffsets, (I64{0, 1, 2, 3, 5, 7}));
  EXPECT_EQ(p.cellPositions, (I64{1, 0, 2, 3, 4, 5, 6}));
  EXPECT_EQ(p.cellMirror, (I64{0, 2, 1, 4, 3}));
  EXPECT_EQ(p.cellOf, (I64{1, 0, 2, 3, 3, 4, 4}));
  // (1,2) stored twice and (2,1) once still mirror each other.
  const I64 offsets = {0, 0, 2, 3}, columns = {2, 2, 1};
  EXPECT_EQ(summed_pattern(3, offsets.data(), columns.data(), 3).cellMirror, (I64{1, 0}));
}

TEST(SummedPattern, NamesTheFirstEntryWithoutAMirror) {
  const I64 upperOffsets = {0, 2, 3}, upperColumns = {0, 1, 1};
  // Only the upper entry (0,1) is present, so entry 1 is named along with its row, its column and
  // the missing mirror position.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { summed_pattern(2, upperOffsets.data(), upperColumns.data(), 3); },
      "P must hold both triangles of a symmetric matrix: entry 1 (row 0, column 1) has no mirror "
      "entry (row 1, column 0) in P_row_offsets and P_col_indices");
  // Both copies of (1,2) lack a mirror, and the message names entry 0 because it comes first.
  const I64 offsets = {0, 0, 2, 2}, columns = {2, 2};
  expectThrowWithMessage<std::invalid_argument>(
      [&] { summed_pattern(3, offsets.data(), columns.data(), 2); },
      "P must hold both triangles of a symmetric matrix: entry 0 (row 1, column 2) has no mirror "
      "entry (row 2, column 1) in P_row_offsets and P_col_indices");
}

class SymmetryCheckTest : public testing::ScheduledTest {};

// Eight problems of the pattern above: symmetric ones, one off by rounding
// (accepted), one holding NaN in a pair (left to the solver), one whose
// copies of (1,2) and (2,1) split the same sum differently (accepted), and
// two that disagree; both searches name the first of them, at the first
// position of its failing pair.
TEST_P(SymmetryCheckTest, HostAndDeviceNameTheSameFirstEntry) {
  // Problem p uses a = 1 + p and b = -0.5p. Entries 0 and 2, cells (0,1) and (1,0), both hold b.
  // Entries 3 to 6 all hold a, so both the (1,2) and (2,1) cells sum to 2a.
  const std::int64_t nnz = 7, batch = 8;
  std::vector<double> values;
  for (std::int64_t p = 0; p < batch; ++p) {
    const double a = 1.0 + p, b = -0.5 * p;
    for (double v : {b, 4.0 + a, b, a, a, a, a}) values.push_back(v);
  }
  // Problem 1: a relative change of 1e-15 in the (1,0) entry is within rounding and is accepted.
  values[1 * nnz + 2] *= 1.0 + 1e-15;
  // Problem 2: a NaN in both the (1,2) and (2,1) cells is accepted and left to the solver.
  values[2 * nnz + 3] = values[2 * nnz + 5] = std::numeric_limits<double>::quiet_NaN();
  // Problem 3 (a = 4): its (1,2) copies become 5 and 3, still summing to 8, so it is accepted.
  values[3 * nnz + 3] += 1.0;
  values[3 * nnz + 4] -= 1.0;
  // Problem 5 (a = 6): the (2,1) sum becomes 12.000001… against 12 for (1,2). This is the first
  // problem that disagrees.
  values[5 * nnz + 6] += 1e-6;
  // Problem 6 also disagrees, with (0,1) at 3 against -3 for (1,0), but the search has already
  // stopped at problem 5.
  values[6 * nnz + 0] = 3.0;
  const SymmetryCheck check(3, kOffsets.data(), kColumns.data(), nnz);
  ASSERT_FALSE(check.trivial());

  const std::optional<BatchEntry> host = check.firstOnHost(values.data(), batch);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->problem, 5);
  // Entry 3 is the first position of the (1,2) cell, whose pair fails.
  EXPECT_EQ(host->entry, 3);
  double* device = deviceCopy(values);
  const std::optional<BatchEntry> onDevice = check.firstOnDevice(device, batch, nullptr);
  ASSERT_TRUE(onDevice.has_value());
  EXPECT_EQ(onDevice->problem, 5);
  EXPECT_EQ(onDevice->entry, 3);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { check.requireSymmetricOnDevice("P_ptr", device, batch, nullptr); },
      "P_ptr of problem 5 is not symmetric: entries 3, 4 (row 1, column 2) sum to 12 but its "
      "mirror entries 5, 6 (row 2, column 1) sum to 12.000001000000001; P must hold both "
      "triangles of a symmetric matrix");
  // Limiting both searches to problems 0 to 4 finds nothing, because the disagreements lie in
  // problems 5 and 6.
  EXPECT_FALSE(check.firstOnDevice(device, 5, nullptr).has_value());
  EXPECT_FALSE(check.firstOnHost(values.data(), 5).has_value());
  cudaFree(device);
}

ZERBAL_SCHEDULED_SUITE(SymmetryCheckTest);

// Every cell is on the diagonal and so mirrors itself, and trivial() reports that no value
// comparison is needed.
TEST(SymmetryCheck, ADiagonalPatternNeedsNoSearch) {
  const I64 offsets = {0, 1, 1, 2}, columns = {0, 2};
  const SymmetryCheck check(3, offsets.data(), columns.data(), 2);
  EXPECT_TRUE(check.trivial());
}

TEST(FirstNotPositive, FindsZeroNegativeNaNAndInfinity) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = INFINITY;
  // Tiny and huge positive values pass. With 0 before -1 the answer is index 2, a NaN counts as
  // not positive and precedes the -1, and a lone infinity is refused.
  const std::pair<std::vector<double>, std::optional<std::int64_t>> cases[] = {
      {{1.0, 2.0, 1e-300, 1e300}, std::nullopt},
      {{1.0, 2.0, 0.0, -1.0}, 2},
      {{1.0, nan, -1.0}, 1},
      {{inf}, 0},
      {std::vector<double>(600, 1.0), std::nullopt},
  };
  for (const auto& [values, expected] : cases) {
    double* device = deviceCopy(values);
    EXPECT_EQ(first_not_positive(device, static_cast<std::int64_t>(values.size()), nullptr),
              expected);
    cudaFree(device);
  }
  std::vector<double> late(600, 1.0);
  // -0.0 also counts as not positive, and here the only such value sits at the last of 600
  // entries.
  late[599] = -0.0;
  double* device = deviceCopy(late);
  EXPECT_EQ(first_not_positive(device, 600, nullptr), 599);
  cudaFree(device);
}

}  // namespace
}  // namespace zerbal
