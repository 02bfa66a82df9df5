// The layout of the KKT system: rows and entry order, the value and slot maps,
// processing-order slices, direct-x expansion columns and the validation of
// the inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cone_test_support.h"
#include "core/cones.h"
#include "kkt/cudss/kkt_layout.h"

namespace zerbal {
namespace {

using I64 = std::vector<std::int64_t>;
using testing::directCone;
using testing::expectThrowWithMessage;

// A CSR pattern given by its rows.
struct Pattern {
  I64 rowOffsets{0};
  I64 cols;

  explicit Pattern(const std::vector<I64>& rows) {
    for (const I64& row : rows) {
      cols.insert(cols.end(), row.begin(), row.end());
      rowOffsets.push_back(static_cast<std::int64_t>(cols.size()));
    }
  }
  std::int64_t nnz() const { return static_cast<std::int64_t>(cols.size()); }
};

KKTLayout layoutOf(std::int64_t n, const Pattern& P, const Pattern& A, const Cones& cones) {
  return buildKKTLayout(n, static_cast<std::int64_t>(A.rowOffsets.size()) - 1, 1,
                        P.rowOffsets.data(), P.cols.data(), P.nnz(), A.rowOffsets.data(),
                        A.cols.data(), A.nnz(), cones);
}

I64 rowColumns(const KKTLayout& k, std::int64_t row) {
  return I64(k.colIndices.begin() + k.rowOffsets[row],
             k.colIndices.begin() + k.rowOffsets[row + 1]);
}

// The row that holds stored entry `position`.
std::int64_t rowOf(const KKTLayout& k, std::int64_t position) {
  std::int64_t r = 0;
  while (k.rowOffsets[r + 1] <= position) ++r;
  return r;
}

// P with both triangles (row 1 has no diagonal), A with an entry outside the
// variables, one zero row and two nonnegative rows.
TEST(KKTLayout, XRowsMergePAndAWithTheDiagonalAppendedWhenPLacksIt) {
  Cones cones;
  cones.num_zero_cones = 1;
  cones.num_nonneg_cones = 2;
  const Pattern P({{0, 1}, {0, 2}, {1, 2}});
  const Pattern A({{0, 1}, {1, 3}, {2}});
  const KKTLayout k = layoutOf(3, P, A, cones);

  EXPECT_EQ(k.p, 0);
  EXPECT_EQ(rowColumns(k, 0), (I64{0, 1, 3}));
  EXPECT_EQ(rowColumns(k, 1), (I64{2, 1, 3, 4}));  // P's (1,2), the diagonal, then A'
  EXPECT_EQ(rowColumns(k, 2), (I64{2, 5}));
  for (std::int64_t r = 3; r < 6; ++r) EXPECT_EQ(rowColumns(k, r), (I64{r}));
  EXPECT_EQ(k.nnz, 12);
  EXPECT_EQ(k.pToK, (I64{0, 1, -1, 3, -1, 7}));
  EXPECT_EQ(k.aToK, (I64{2, 5, 6, -1, 8}));
  EXPECT_EQ(k.xDiagSlot, (I64{0, 4, 7}));
  EXPECT_EQ(k.conDiagSlot, (I64{9, 10, 11}));
  EXPECT_EQ(k.diagPos, (I64{0, 4, 7, 9, 10, 11}));
  EXPECT_EQ(k.diagSign, (std::vector<std::int8_t>{1, 1, 1, -1, -1, -1}));
}

TEST(KKTLayout, WithoutPOnlyDiagonalsAndATransposeFillTheXRows) {
  Cones cones;
  cones.num_nonneg_cones = 2;
  const Pattern P({{}, {}});
  const Pattern A({{0, 1}, {1}});
  const KKTLayout k = layoutOf(2, P, A, cones);
  EXPECT_EQ(k.nnz, 2 + 3 + 2);  // n + nnzA + m
  EXPECT_EQ(rowColumns(k, 0), (I64{0, 2}));
  EXPECT_EQ(rowColumns(k, 1), (I64{1, 2, 3}));
}

// Cones given out of size order: rows follow the user's order, the maps the
// processing (ascending) order.
class KKTLayoutCones : public ::testing::Test {
 protected:
  Cones cones;
  KKTLayout k;
  std::int64_t n = 2;

  void SetUp() override {
    cones.num_so_cones = 2;
    cones.soc_cone_dims = {6, 3};
    cones.num_psd_cones = 1;
    cones.psd_cone_dims = {2};
    cones.num_gen_power_cones = 3;
    cones.gen_power_dim1s = {3, 2, 1};
    cones.gen_power_dim2s = {4, 3, 1};  // sizes 7, 5, 2
    cones.gen_power_alphas = {0.2, 0.3, 0.5, 0.4, 0.6, 1.0};
    cones.setup(1, nullptr);
    const std::int64_t m = cones.total_constraints();
    I64 aRows(static_cast<std::size_t>(m + 1), 0);
    k = buildKKTLayout(n, m, 1, I64{0, 0, 0}.data(), nullptr, 0, aRows.data(), nullptr, 0, cones);
  }

  std::int64_t firstRowOfSlack(std::int64_t slackRow) const { return n + slackRow; }
};

TEST_F(KKTLayoutCones, SecondOrderSlotsRunInProcessingOrderOverRowsInUserOrder) {
  // User order: the 6-cone at slack rows 0..5, then the 3-cone at 6..8.
  const std::int64_t big = firstRowOfSlack(0), small = firstRowOfSlack(6);
  const std::int64_t e = n + cones.total_constraints();  // the 6-cone's expansion columns
  EXPECT_EQ(rowColumns(k, big), (I64{big, e, e + 1}));
  EXPECT_EQ(rowColumns(k, small), (I64{small, small + 1, small + 2}));
  ASSERT_EQ(k.socHess.size(), 6u + 6u);
  for (int t = 0; t < 6; ++t)
    EXPECT_EQ(rowOf(k, k.socHess[t]), small + (t < 3 ? 0 : t < 5 ? 1 : 2));
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(k.socHess[6 + j], k.rowOffsets[big + j]);  // the diagonal leads the row
    EXPECT_EQ(k.colIndices[k.socV[j]], e);
    EXPECT_EQ(k.colIndices[k.socU[j]], e + 1);
  }
  EXPECT_EQ(k.socExpansionDiag, (I64{k.conDiagSlot[e - n], k.conDiagSlot[e + 1 - n]}));
}

TEST_F(KKTLayoutCones, PsdSlotsFollowThePackedOrderOfTheBlock) {
  const std::int64_t first = firstRowOfSlack(9);
  // Row-major block entries r0..r5 = (0,0) (0,1) (0,2) (1,1) (1,2) (2,2).
  const std::int64_t r0 = k.rowOffsets[first], r3 = k.rowOffsets[first + 1],
                     r5 = k.rowOffsets[first + 2];
  EXPECT_EQ(k.psdHess, (I64{r0, r0 + 1, r3, r0 + 2, r3 + 1, r5}));
}

// Large generalized power cones (sizes 7 and 5, given in that order) take
// their nine columns in processing order: the 5-cone first.
TEST_F(KKTLayoutCones, LargeGeneralizedPowerColumnsFollowProcessingOrder) {
  const std::int64_t seven = firstRowOfSlack(12), five = seven + 7;
  const std::int64_t base = n + cones.total_constraints() + 2;
  EXPECT_EQ(rowColumns(k, five), (I64{five, base, base + 2, base + 3, base + 4, base + 5, base + 6,
                                      base + 7, base + 8}));
  EXPECT_EQ(rowColumns(k, seven + 3)[1], base + 9 + 1);  // a second-part row of the 7-cone
  // Processing order puts the 2-cone, then the 5-cone, then the 7-cone.
  EXPECT_EQ(k.genpowHess.size(), 3u + 5u + 7u);
  EXPECT_EQ(rowOf(k, k.genpowHess[3]), five);
  EXPECT_EQ(rowOf(k, k.genpowHess[8]), seven);
  ASSERT_EQ(k.genpowExpansionDiag.size(), 18u);
  for (std::int64_t t = 0; t < 18; ++t) {
    EXPECT_EQ(rowOf(k, k.genpowExpansionDiag[t]), base + t);
  }
  // q holds dim1 entries of the 5-cone then of the 7-cone; r the dim2 ones.
  ASSERT_EQ(k.genpowQ.size(), 2u + 3u);
  EXPECT_EQ(rowOf(k, k.genpowQ[0]), five);
  EXPECT_EQ(rowOf(k, k.genpowQ[2]), seven);
  EXPECT_EQ(rowOf(k, k.genpowR[0]), five + 2);
  EXPECT_EQ(rowOf(k, k.genpowR[3]), seven + 3);
  EXPECT_EQ(k.colIndices[k.genpowPd[5][5 + 6]], base + 9 + 8);
  const std::vector<std::int8_t> signs(k.diagSign.end() - 18, k.diagSign.end());
  EXPECT_EQ(signs,
            (std::vector<std::int8_t>{-1, -1, 1, 1, 1, 1, 1, 1, 1, -1, -1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST(KKTLayout, LargeDirectSecondOrderColumnsRunDownTheRowsInAscendingIndexOrder) {
  Cones cones;
  cones.num_nonneg_cones = 1;
  cones.dir_cones = {directCone(XConeKind::SOC, {6, 2, 4, 3, 5})};
  const Pattern P({{}, {}, {}, {}, {}, {}, {}});
  const Pattern A(std::vector<I64>{{0}});
  const KKTLayout k = layoutOf(7, P, A, cones);
  const std::int64_t e = 7 + 1;
  ASSERT_EQ(k.p, 2);
  for (std::int64_t j = 0; j < 5; ++j) {
    EXPECT_EQ(rowOf(k, k.xsocV[j]), 2 + j);
    EXPECT_EQ(k.colIndices[k.xsocV[j]], e);
    EXPECT_EQ(k.colIndices[k.xsocU[j]], e + 1);
  }
  // H_x of the large cone sits on the diagonals, in the cone's index order.
  EXPECT_EQ(k.xconeSlot,
            (I64{k.xDiagSlot[6], k.xDiagSlot[2], k.xDiagSlot[4], k.xDiagSlot[3], k.xDiagSlot[5]}));
  EXPECT_EQ(k.xconeExpansionDiag, (I64{k.conDiagSlot[1], k.conDiagSlot[2]}));
  EXPECT_EQ(k.diagSign.back(), -1);
  EXPECT_EQ(k.diagSign[k.diagSign.size() - 2], 1);
}

// A dense direct-x block of a small cone on rows that P also fills: one entry
// per column, the block's pairs found in it.
TEST(KKTLayout, SmallDirectBlocksMergeWithP) {
  Cones cones;
  cones.dir_cones = {directCone(XConeKind::Exp, {3, 0, 1})};
  const Pattern P({{0, 2}, {}, {0, 2}, {}});
  const Pattern A({});
  const KKTLayout k = layoutOf(4, P, A, cones);
  EXPECT_EQ(rowColumns(k, 0), (I64{0, 1, 2, 3}));
  EXPECT_EQ(rowColumns(k, 1), (I64{1, 3}));
  EXPECT_EQ(k.pToK, (I64{0, 2, -1, k.rowOffsets[2]}));
  // Pairs (j, i <= j) of the indices 3, 0, 1.
  EXPECT_EQ(k.xconeSlot, (I64{k.xDiagSlot[3], 3, 0, k.rowOffsets[1] + 1, 1, 4}));
}

TEST(KKTLayout, RejectsBadInputsWithTheirMessages) {
  const I64 rows(12, 0);
  auto build = [&](std::int64_t n, std::vector<SupportedXConeT> dir, std::int64_t batch = 1) {
    Cones cones;
    cones.dir_cones = std::move(dir);
    buildKKTLayout(n, 0, batch, rows.data(), nullptr, 0, rows.data(), nullptr, 0, cones);
  };
  SupportedXConeT unknown = directCone(XConeKind::Nonneg, {0});
  unknown.kind = static_cast<XConeKind>(7);
  struct Case {
    std::int64_t n;
    std::vector<SupportedXConeT> dir;
    std::string message;
  };
  const std::vector<Case> cases = {
      {3, {unknown}, "KKTData: unknown XConeKind in cones.dir_cones"},
      {3,
       {directCone(XConeKind::Nonneg, {1, 9, -1})},
       "KKTData: direct-x cone index 9 out of range [0, 3)"},
      {3,
       {directCone(XConeKind::SOC, {5, -2, 9})},
       "KKTData: direct-x SOC cone index -2 out of range [0, 3)"},
      {3,
       {directCone(XConeKind::PSD, {0, 1, 3})},
       "KKTData: direct-x PSD cone index 3 out of range [0, 3)"},
      {3,
       {directCone(XConeKind::Exp, {0, 1})},
       "KKTData: ExponentialXCone / PowerXCone must have exactly 3 indices"},
      {3,
       {directCone(XConeKind::Power, {2, 7, 4})},
       "KKTData: direct-x Exp/Power cone index 4 out of range [0, 3)"},
      {3,
       {directCone(XConeKind::GenPower, {0, 5, 3})},
       "KKTData: direct-x GenPow cone index 3 out of range [0, 3)"},
      {9,
       {directCone(XConeKind::SOC, {0, 1, 2, 3, 4}), directCone(XConeKind::SOC, {8, 7, 6, 5, 3})},
       "KKTData: direct-x cone indices overlap at row 3; indices across dir_cones must be "
       "disjoint."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expectThrowWithMessage<std::runtime_error>([&] { build(c.n, c.dir); }, c.message);
  }
  expectThrowWithMessage<std::invalid_argument>([&] { build(-1, {}); },
                                                "KKTData: invalid dimensions");
  expectThrowWithMessage<std::invalid_argument>([&] { build(3, {}, 0); },
                                                "KKTData: invalid dimensions");
  Cones none;
  expectThrowWithMessage<std::invalid_argument>(
      [&] { buildKKTLayout(1, 1, 1, nullptr, nullptr, 0, rows.data(), nullptr, 0, none); },
      "KKTData: null P/A inputs");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { buildKKTLayout(1, 1, 1, rows.data(), nullptr, 0, rows.data(), nullptr, 2, none); },
      "KKTData: null P/A inputs");
}

// Orders from 2^31 on are refused before anything of their size is built, also
// where a 32-bit narrowing would have made them small.
TEST(KKTLayout, RefusesOrdersBeyondTheThirtyTwoBitLimit) {
  const I64 rows{0, 0};
  Cones cones;
  for (const std::int64_t n : {std::int64_t{1} << 31, (std::int64_t{1} << 32) + 3}) {
    expectThrowWithMessage<std::invalid_argument>(
        [&] { buildKKTLayout(n, 0, 1, rows.data(), nullptr, 0, rows.data(), nullptr, 0, cones); },
        "CSR: invalid dimensions");
  }
  cones.num_zero_cones = 1;
  expectThrowWithMessage<std::invalid_argument>(
      [&] {
        buildKKTLayout(std::numeric_limits<std::int32_t>::max(), 1, 1, rows.data(), nullptr, 0,
                       rows.data(), nullptr, 0, cones);
      },
      "CSR: invalid dimensions");
}

// A PSD block whose entries alone pass the limit is refused before its rows
// are laid out (the record is filled by hand: set-up itself refuses such a
// workspace).
TEST(KKTLayout, RefusesEntryCountsBeyondTheThirtyTwoBitLimit) {
  Cones cones;
  cones.num_psd_cones = 1;
  cones.psd_cone_dims_user = {400};
  cones.psd_order = {0};
  const std::int64_t t = 400 * 401 / 2;
  cones.psd_hess_total = t * (t + 1) / 2;
  const I64 pRows{0}, aRows(t + 1, 0);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { buildKKTLayout(0, t, 1, pRows.data(), nullptr, 0, aRows.data(), nullptr, 0, cones); },
      "CSR: invalid dimensions");
}

TEST(KKTLayout, ReportsSlackRowsThatDoNotMatchTheCones) {
  Cones cones;
  cones.num_nonneg_cones = 2;
  const I64 pRows{0, 0};
  const I64 aRows{0, 0, 0, 0};
  expectThrowWithMessage<std::runtime_error>(
      [&] { buildKKTLayout(1, 3, 1, pRows.data(), nullptr, 0, aRows.data(), nullptr, 0, cones); },
      "KKTData: H block rows mismatch (constraint rows)");
}

TEST(KKTLayout, AcceptsAProblemWithoutVariables) {
  Cones cones;
  cones.num_zero_cones = 2;
  const I64 pRows{0};
  const I64 aRows{0, 0, 0};
  const KKTLayout k =
      buildKKTLayout(0, 2, 1, pRows.data(), nullptr, 0, aRows.data(), nullptr, 0, cones);
  EXPECT_EQ(k.nnz, 2);
  EXPECT_EQ(k.diagPos, (I64{0, 1}));
}

}  // namespace
}  // namespace zerbal
