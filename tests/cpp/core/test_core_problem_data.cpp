/*
 * Checks ProblemData construction from host CSR patterns of P and A plus a Cones description. The
 * tests cover the device index tables it derives (a row index for each entry of P and A, and a CSC
 * view of A that records each entry's CSR position), the sizes of the batched vectors it creates,
 * and the copy of the cones it keeps. They also cover input validation, which must finish before
 * any device memory is taken; the host platform's byte and live-allocation counters confirm this.
 * readTable copies the given number of entries of a device table back to the host for comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cone_test_support.h"
#include "core/problem_data.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::expectThrowWithMessage;
using testing::readTable;
using I64 = std::vector<std::int64_t>;

// Describes m rows entirely as nonnegative cones, so any row count is valid for the cone check.
Cones nonnegRows(std::int64_t rows) {
  Cones cones;
  cones.num_nonneg_cones = rows;
  return cones;
}

// Host CSR pattern: offsets has rows + 1 entries and columns has one entry per nonzero, so nnz is
// the column count.
struct Pattern {
  I64 offsets;
  I64 columns;
  std::int64_t nnz() const { return static_cast<std::int64_t>(columns.size()); }
};

// P rows are {0, 1}, {1}, {2}, giving row index 0, 0, 1, 2. A row 0 holds columns 2, 0 at
// positions 0, 1 and row 1 holds column 2 at position 2. So column 0 has one entry (row 0,
// position 1), column 1 none, and column 2 has rows 0, 1 at positions 0, 2. That gives CSC offsets
// 0, 1, 1, 3.
TEST(ProblemData, IndexArraysOfTheExample) {
  const Pattern P{{0, 2, 3, 4}, {0, 1, 1, 2}};
  const Pattern A{{0, 2, 3}, {2, 0, 2}};
  Cones user = nonnegRows(2);
  user.soc_cone_dims = {};
  const ProblemData data(3, 2, 4, P.offsets.data(), P.columns.data(), P.nnz(), A.offsets.data(),
                         A.columns.data(), A.nnz(), user);
  EXPECT_EQ(data.n, 3);
  EXPECT_EQ(data.m, 2);
  EXPECT_EQ(data.batchSize, 4);
  EXPECT_EQ(data.nnzA, 3);
  EXPECT_EQ(readTable(data.d_P_row_index, 4), (I64{0, 0, 1, 2}));
  EXPECT_EQ(readTable(data.d_A_row_index, 3), (I64{0, 0, 1}));
  EXPECT_EQ(readTable(data.d_A_csc_col_offsets, 4), (I64{0, 1, 1, 3}));
  EXPECT_EQ(readTable(data.d_A_csc_rows, 3), (I64{0, 0, 1}));
  EXPECT_EQ(readTable(data.d_A_csc_positions, 3), (I64{1, 0, 2}));
  EXPECT_EQ(readTable(data.A.row_offsets.get(), 3), A.offsets);
  EXPECT_EQ(readTable(data.A.col_indices.get(), 3), A.columns);
  EXPECT_EQ(readTable(data.P.col_indices.get(), 4), P.columns);
  EXPECT_EQ(data.q.n, 3);
  EXPECT_EQ(data.b.n, 2);
  EXPECT_EQ(data.b.batchSize, 4);
  EXPECT_EQ(data.unscaled_b_norm.n, 1);
  EXPECT_EQ(data.equilibration.e.n, 2);
  // The stored cones get setup_batch_size = 4 while the caller's object stays at 0, so setup works
  // on a copy.
  EXPECT_EQ(data.cones.setup_batch_size, 4);
  EXPECT_EQ(user.setup_batch_size, 0);
  // 12 = n × batchSize; the equilibration scale d starts at 1.0 everywhere.
  EXPECT_EQ(readTable(data.equilibration.d.data(), 12), std::vector<double>(12, 1.0));
}

TEST(ProblemData, CscViewOrdersEachColumnByRow) {
  // A 3 x 2 matrix whose column 0 is hit by rows 2, 0 and 1 in CSR order
  // of their rows.
  const Pattern A{{0, 2, 3, 5}, {1, 0, 0, 0, 1}};
  // CSR positions are row 0 → 0, 1, row 1 → 2, row 2 → 3, 4. Column 0 collects rows 0, 1, 2 at
  // positions 1, 2, 3 and column 1 rows 0, 2 at positions 0, 4, so each column lists rows in
  // ascending order.
  Cones cones;
  cones.num_zero_cones = 3;
  const I64 pOffsets{0, 0, 0};
  // P has no entries, so its column pointer may be null and no P row-index table is made.
  const ProblemData data(2, 3, 1, pOffsets.data(), nullptr, 0, A.offsets.data(), A.columns.data(),
                         A.nnz(), cones);
  EXPECT_EQ(data.d_P_row_index, nullptr);
  EXPECT_EQ(readTable(data.d_A_csc_col_offsets, 3), (I64{0, 3, 5}));
  EXPECT_EQ(readTable(data.d_A_csc_rows, 5), (I64{0, 1, 2, 0, 2}));
  EXPECT_EQ(readTable(data.d_A_csc_positions, 5), (I64{1, 2, 3, 0, 4}));
}

// With nnzA = 0 all four A-derived tables stay null. With m = 0, b is empty with null data, A has
// no rows, and the cones still record the batch size of 3.
TEST(ProblemData, NoEntriesOfAOrNoRows) {
  const I64 pOffsets{0, 0, 0};
  const I64 aOffsets{0, 0, 0};
  const ProblemData emptyA(2, 2, 1, pOffsets.data(), nullptr, 0, aOffsets.data(), nullptr, 0,
                           nonnegRows(2));
  EXPECT_EQ(emptyA.d_A_row_index, nullptr);
  EXPECT_EQ(emptyA.d_A_csc_col_offsets, nullptr);
  EXPECT_EQ(emptyA.d_A_csc_rows, nullptr);
  EXPECT_EQ(emptyA.d_A_csc_positions, nullptr);

  // An A with zero rows needs only the single offset 0.
  const I64 noRows{0};
  const ProblemData noConstraints(2, 0, 3, pOffsets.data(), nullptr, 0, noRows.data(), nullptr, 0,
                                  Cones());
  EXPECT_EQ(noConstraints.b.n, 0);
  EXPECT_EQ(noConstraints.b.data(), nullptr);
  EXPECT_EQ(noConstraints.A.rows, 0);
  EXPECT_EQ(noConstraints.d_A_csc_col_offsets, nullptr);
  EXPECT_EQ(noConstraints.cones.setup_batch_size, 3);
}

// Each case breaks one rule for a 2-column P or A pattern with nnz 2: offsets start at 0 and end
// at nnz, never decrease, and columns lie in [0, 2). The messages pin which row or entry is
// reported, and the unchanged bytesAllocated shows validation precedes allocation.
TEST(ProblemData, MalformedPatternsAreRefusedBeforeAnyAllocation) {
  const I64 pGood{0, 1, 2};
  const I64 pCols{0, 1};
  struct Case {
    const char* name;
    I64 pOffsets, pColumns, aOffsets, aColumns;
    std::string message;
  };
  const Case cases[] = {
      {"A offsets not from 0",
       pGood,
       pCols,
       {1, 1, 2},
       {0, 1},
       "ProblemData: A row offsets must start at 0 and end at nnz (2)"},
      {"A offsets past nnz",
       pGood,
       pCols,
       {0, 1, 3},
       {0, 1},
       "ProblemData: A row offsets must start at 0 and end at nnz (2)"},
      {"A offsets decreasing",
       pGood,
       pCols,
       {0, 2, 1, 2},
       {0, 1},
       "ProblemData: A row offsets decrease at row 1"},
      {"A column past n",
       pGood,
       pCols,
       {0, 1, 2},
       {0, 2},
       "ProblemData: A column index 2 at entry 1 is outside [0, 2)"},
      {"A negative column",
       pGood,
       pCols,
       {0, 1, 2},
       {-1, 0},
       "ProblemData: A column index -1 at entry 0 is outside [0, 2)"},
      {"P offsets",
       {0, 3, 2},
       pCols,
       {0, 1, 2},
       {0, 1},
       "ProblemData: P row offsets decrease at row 1"},
      {"P column",
       pGood,
       {0, 5},
       {0, 1, 2},
       {0, 1},
       "ProblemData: P column index 5 at entry 1 is outside [0, 2)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // m comes from the offsets length, so the decreasing case with four offsets gets m = 3 and the
    // nonneg cones still match, leaving the offset error as the one raised.
    const std::int64_t m = static_cast<std::int64_t>(test.aOffsets.size()) - 1;
    const Cones cones = nonnegRows(m);
    const std::uint64_t allocated = host::counters().bytesAllocated;
    expectThrowWithMessage<std::invalid_argument>(
        [&] {
          ProblemData(2, m, 1, test.pOffsets.data(), test.pColumns.data(), 2, test.aOffsets.data(),
                      test.aColumns.data(), 2, cones);
        },
        test.message);
    EXPECT_EQ(host::counters().bytesAllocated, allocated);
  }
}

// m = 3 while the cones describe 4 rows, and the message must report both numbers.
TEST(ProblemData, RowsMustMatchTheCones) {
  const I64 pOffsets{0, 0};
  const I64 aOffsets{0, 0, 0, 0};
  Cones cones;
  cones.num_so_cones = 1;  // three rows
  cones.num_zero_cones = 1;
  expectThrowWithMessage<std::invalid_argument>(
      [&] {
        ProblemData(1, 3, 1, pOffsets.data(), nullptr, 0, aOffsets.data(), nullptr, 0, cones);
      },
      "ProblemData: m (3) must equal the number of rows the cones describe (4)");
}

TEST(ProblemData, ConeErrorsPropagateAndLeaveNothingBehind) {
  const I64 pOffsets{0, 0};
  const I64 aOffsets{0, 0};
  {
    // The first set-up on a thread keeps staging buffers for the thread's life.
    Cones valid;
    valid.num_nonneg_cones = 1;
    ProblemData(1, 1, 1, pOffsets.data(), nullptr, 0, aOffsets.data(), nullptr, 0, valid);
  }
  Cones cones;
  cones.soc_cone_dims = {1};
  // The snapshot is taken after the warm-up above, so buffers the thread keeps are already counted
  // and only leaks from the failing setup would change it.
  const std::uint64_t live = host::counters().liveAllocations;
  expectThrowWithMessage<std::invalid_argument>(
      [&] {
        ProblemData(1, 1, 1, pOffsets.data(), nullptr, 0, aOffsets.data(), nullptr, 0, cones);
      },
      "Cones: soc_cone_dims[0] = 1 must be >= 2");
  EXPECT_EQ(host::counters().liveAllocations, live);
  // The caller's Cones is left exactly as given after the error.
  EXPECT_EQ(cones.soc_cone_dims, (I64{1}));
}

}  // namespace
}  // namespace zerbal
