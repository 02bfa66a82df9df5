/*
 * Checks the solve-preparation kernels against values worked out on the host: `sanitize_inf_b`
 * flags or repairs infinite entries of b in each problem, `restore_repaired_rows` writes repaired
 * rows of A back (as given, or rescaled by e and d), and two kernels compute the norms of scaled
 * b, q and of the rows of A. Every buffer is laid out problem-major, so entry i of problem p sits
 * at p * length + i. Each test runs once per schedule, and the device buffers copied in are freed
 * at its end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "../device_test_support.h"
#include "../host_schedules.h"
#include "ipm/solve_prep_kernels.h"

namespace zerbal {
namespace {

using testing::deviceCopy;
using testing::makeVector;
using testing::readTable;
using testing::readVector;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty fixture; `INSTANTIATE_TEST_SUITE_P` at the end of the file runs every `TEST_P` once for
// each entry of `kSchedules`.
class SolvePrep : public testing::ScheduledTest {};

// One zero row and three nonnegative rows over two columns, A dense; four
// problems: a clean one with a NaN, +inf on the zero row, +inf on the second
// nonnegative row, -inf on a nonnegative row.
struct InfBFixture {
  static constexpr std::int64_t kM = 4, kNnz = 8, kBatch = 4;
  const InfBRows rows{0, 1, 1, 4};
  std::vector<double> b = {1,    2,     kNaN, 4,  //
                           kInf, 2,     3,    4,  //
                           1,    2,     kInf, 4,  //
                           1,    -kInf, 3,    4};
  std::vector<double> a;
  std::vector<std::int64_t> offsets = {0, 2, 4, 6, 8};
  std::vector<std::int64_t> columns = {0, 1, 0, 1, 0, 1, 0, 1};
  InfBFixture() {
    // The values 1 to 32 are all distinct, so any entry that is zeroed or rescaled stands out in
    // the comparison.
    for (int i = 0; i < kNnz * kBatch; ++i) a.push_back(1.0 + i);
  }
};

TEST_P(SolvePrep, InfiniteBIsFlaggedOrRepairedPerProblem) {
  InfBFixture f;
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "scan only");
    BatchedVector b = makeVector(f.b, f.kM, f.kBatch);
    BatchedVector a = makeVector(f.a, f.kNnz, f.kBatch);
    std::int64_t* offsets = deviceCopy(f.offsets);
    // Flags start at 9, not at a status value, so the test can see that the kernel writes every
    // problem's flag, including the 0 of the clean problem.
    std::int32_t* flags = deviceCopy(std::vector<std::int32_t>(f.kBatch, 9));
    sanitize_inf_b(b.data(), a.data(), offsets, flags, f.rows, f.kM, f.kNnz, f.kBatch, repair,
                   nullptr);
    // The NaN of problem 0 is not infinite and leaves flag 0. An infinity on the zero row (problem
    // 1) or a -inf (problem 3) cannot be repaired. Only problem 2, with +inf on a nonnegative row,
    // is repaired.
    EXPECT_EQ(readTable(flags, f.kBatch),
              (std::vector<std::int32_t>{0, kInfBUnrepairable, kInfBRepaired, kInfBUnrepairable}));
    std::vector<double> wantB = f.b, wantA = f.a;
    // In scan-only mode b and A keep their values. A repair sets the infinite b entry to 1 and
    // zeroes that row's entries of A, here entries 4 and 5 of problem 2 (offsets[2] to
    // offsets[3]).
    if (repair) {
      wantB[2 * f.kM + 2] = 1.0;
      wantA[2 * f.kNnz + 4] = wantA[2 * f.kNnz + 5] = 0.0;
    }
    const auto gotB = readVector(b);
    for (std::size_t i = 0; i < wantB.size(); ++i)
      EXPECT_TRUE(gotB[i] == wantB[i] || (std::isnan(gotB[i]) && std::isnan(wantB[i]))) << i;
    EXPECT_EQ(readVector(a), wantA);
    cudaFree(offsets);
    cudaFree(flags);
  }
}

TEST_P(SolvePrep, RepairedRowsComeBackAsTheyWereOrRescaled) {
  InfBFixture f;
  BatchedVector b = makeVector(f.b, f.kM, f.kBatch);
  BatchedVector a = makeVector(f.a, f.kNnz, f.kBatch);
  const BatchedVector original = makeVector(f.a, f.kNnz, f.kBatch);
  const BatchedVector originalB = makeVector(f.b, f.kM, f.kBatch);
  std::int64_t* offsets = deviceCopy(f.offsets);
  std::int64_t* columns = deviceCopy(f.columns);
  std::int32_t* flags = deviceCopy(std::vector<std::int32_t>(f.kBatch, 0));
  sanitize_inf_b(b.data(), a.data(), offsets, flags, f.rows, f.kM, f.kNnz, f.kBatch, true, nullptr);
  // With null scalings the repaired row comes back exactly as it was in `original`; the 2 is the
  // column count.
  restore_repaired_rows(a.data(), original.data(), originalB.data(), offsets, columns, nullptr,
                        nullptr, f.rows, 2, f.kM, f.kNnz, f.kBatch, nullptr);
  EXPECT_EQ(readVector(a), f.a);

  // The row is repaired a second time because the restore above undid the first repair.
  sanitize_inf_b(b.data(), a.data(), offsets, flags, f.rows, f.kM, f.kNnz, f.kBatch, true, nullptr);
  std::vector<double> e(f.kM * f.kBatch), d(2 * f.kBatch);
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = 0.5 + 0.25 * double(i);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = 2.0 + double(i);
  const BatchedVector eDev = makeVector(e, f.kM, f.kBatch), dDev = makeVector(d, 2, f.kBatch);
  restore_repaired_rows(a.data(), original.data(), originalB.data(), offsets, columns, eDev.data(),
                        dDev.data(), f.rows, 2, f.kM, f.kNnz, f.kBatch, nullptr);
  std::vector<double> want = f.a;
  for (int k : {4, 5})
    want[2 * f.kNnz + k] = e[2 * f.kM + 2] * f.a[2 * f.kNnz + k] * d[2 * 2 + f.columns[k]];
  EXPECT_EQ(readVector(a), want);
  for (void* p :
       {static_cast<void*>(offsets), static_cast<void*>(columns), static_cast<void*>(flags)})
    cudaFree(p);
}

TEST_P(SolvePrep, CachedNormsUndoTheScaling) {
  // Small problems reduce by warps, large ones by the 256-thread tree.
  for (const auto& [n, m] : {std::pair<std::int64_t, std::int64_t>{3, 5}, {700, 2}, {4, 900}}) {
    const std::int64_t batch = 3;
    // A fixed seed per shape makes every run draw the same data.
    std::mt19937 rng(static_cast<unsigned>(n * 1000 + m));
    std::uniform_real_distribution<double> dist(-3.0, 3.0);
    auto random = [&](std::int64_t count) {
      std::vector<double> v(count);
      for (double& x : v) x = dist(rng);
      return v;
    };
    const auto b = random(m * batch), q = random(n * batch), eInv = random(m * batch),
               dInv = random(n * batch);
    const std::vector<double> c = {0.5, 2.0, 4.0};
    BatchedVector normB(1, batch), normQ(1, batch);
    const BatchedVector bd = makeVector(b, m, batch), qd = makeVector(q, n, batch),
                        ed = makeVector(eInv, m, batch), dd = makeVector(dInv, n, batch),
                        cd = makeVector(c, 1, batch);
    compute_cached_norms(normB.data(), normQ.data(), bd.data(), qd.data(), ed.data(), dd.data(),
                         cd.data(), n, m, batch, nullptr);
    const auto gotB = readVector(normB), gotQ = readVector(normQ);
    for (std::int64_t p = 0; p < batch; ++p) {
      double wantB = 0.0, wantQ = 0.0;
      for (std::int64_t i = 0; i < m; ++i)
        wantB = std::max(wantB, std::fabs(eInv[p * m + i] * b[p * m + i]));
      for (std::int64_t j = 0; j < n; ++j)
        wantQ = std::max(wantQ, std::fabs(dInv[p * n + j] * q[p * n + j]));
      // A maximum of absolute values comes out the same in any reduction order, so exact equality
      // is expected. The q norm is further divided by the problem's c.
      EXPECT_EQ(gotB[p], wantB) << n << " " << m;
      EXPECT_EQ(gotQ[p], (1.0 / c[p]) * wantQ) << n << " " << m;
    }
  }
}

// Row norms of e_inv A d_inv; a row without entries (row 1 of the pattern) or
// with only zeros (row 2 of the second problem) counts as the smallest of the
// others, and a problem whose rows are all empty keeps 0. Small and large
// row counts take the two block shapes.
TEST_P(SolvePrep, EmptyRowsCountAsTheSmallestRow) {
  for (const std::int64_t m : {4L, 600L}) {
    const std::int64_t n = 2, batch = 3;
    // Rows 0, 2 and every row from 3 on hold two entries; row 1 none.
    std::vector<std::int64_t> offsets = {0, 2, 2};
    // `rowOf` gives the row of each entry, parallel to `columns`, with both entries of row 0
    // listed first.
    std::vector<std::int64_t> rowOf = {0, 0}, columns = {0, 1};
    for (std::int64_t i = 2; i < m; ++i) {
      offsets.push_back(offsets.back() + 2);
      rowOf.insert(rowOf.end(), {i, i});
      columns.insert(columns.end(), {0, 1});
    }
    const std::int64_t nnz = offsets.back();
    std::vector<double> values(nnz * batch, 4.0);
    values[0] = values[1] = 0.6;                             // problem 0: row 0 smallest
    values[nnz + 2] = values[nnz + 3] = 0.0;                 // problem 1: row 2 zero
    std::fill(values.begin() + 2 * nnz, values.end(), 0.0);  // problem 2: no entries
    const std::vector<double> eInv(m * batch, 0.5), dInv(n * batch, 1.0);
    const BatchedVector vd = makeVector(values, nnz, batch), ed = makeVector(eInv, m, batch),
                        dd = makeVector(dInv, n, batch);
    const auto off = deviceCopy(offsets), rows = deviceCopy(rowOf), cols = deviceCopy(columns);
    BatchedVector norms(m, batch);
    compute_unscaled_row_norms(
        norms.data(), {vd.data(), off, rows, cols, nnz, m, n, ed.data(), dd.data(), nullptr}, batch,
        nullptr);
    const auto got = readVector(norms);
    // A full row holds two entries of 4 scaled by 0.5, giving 0.5 * sqrt(32). Row 0 of problem 0
    // holds two entries of 0.6, giving 0.5 * sqrt(0.72). Empty row 1 and zeroed row 2 take the
    // smallest norm among their problem's other rows.
    const double full = 0.5 * std::sqrt(32.0), small = 0.5 * std::sqrt(0.72);
    EXPECT_DOUBLE_EQ(got[0], small);
    EXPECT_DOUBLE_EQ(got[1], small);
    EXPECT_DOUBLE_EQ(got[m - 1], full);
    EXPECT_DOUBLE_EQ(got[m + 1], full);
    EXPECT_DOUBLE_EQ(got[m + 2], full);
    // Problem 2 has every value at zero, so no row of it has a norm to borrow and all of them stay
    // 0.
    for (std::int64_t i = 0; i < m; ++i) EXPECT_EQ(got[2 * m + i], 0.0);
    for (std::int64_t* device : {off, rows, cols}) cudaFree(device);
  }
}

// Each instance is named by `scheduleName` from its schedule.
INSTANTIATE_TEST_SUITE_P(Schedules, SolvePrep, ::testing::ValuesIn(testing::kSchedules),
                         testing::scheduleName);

}  // namespace
}  // namespace zerbal
