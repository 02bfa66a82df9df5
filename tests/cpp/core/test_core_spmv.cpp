/*
 * Compares the batched CSR sparse matrix-vector kernels, and the CSR record, with host references.
 * Matrix builds a seeded random pattern with forced empty rows and columns, values for every
 * problem in the batch, and a column-compressed view that the transpose kernel reads. DeviceMatrix
 * uploads those arrays and frees them at scope end. The host references sum with fma in the
 * kernels' order, so outputs are compared bit for bit. Further tests cover empty rows, patterns
 * with no entries, zero sizes that must launch nothing, and CSR construction, size limits,
 * allocation failure and descriptor creation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../device_test_support.h"
#include "../host_schedules.h"
#include "core/csr.h"
#include "core/spmv.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::deviceCopy;
using testing::readTable;
using Values = std::vector<double>;
using Indices = std::vector<std::int64_t>;
// kNaN seeds output entries that a zero beta must overwrite without reading.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares raw 64-bit patterns. This separates -0.0 from 0.0 and treats NaN as equal to an
// identical NaN, neither of which a floating-point equality test does.
void expectSameBits(const Values& got, const Values& want) {
  // ASSERT stops here when the sizes differ, before the loop indexes past the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
        << "entry " << i << ": " << got[i] << " vs " << want[i];
  }
}

// A random pattern with empty rows and columns, its values for every problem
// and its column-compressed view.
struct Matrix {
  // batch is the number of problems that share one pattern, each with its own values.
  std::int64_t rows, cols, batch;
  // offsets starts with the leading zero, so row r spans [offsets[r], offsets[r + 1]). Columns
  // within a row are pushed in increasing order.
  Indices offsets{0}, colIndices;
  // Holds nnz values per problem; problem b occupies [b * nnz, (b + 1) * nnz).
  Values values;
  // This is the CSC view. Column c owns slots colOffsets[c] to colOffsets[c + 1] - 1, and each
  // slot records the entry's row and its index into colIndices and values.
  Indices colOffsets, rowOfEntry, csrPosition;

  Matrix(std::int64_t rows, std::int64_t cols, std::int64_t batch, double density,
         std::uint64_t seed)
      : rows(rows), cols(cols), batch(batch) {
    // The generator is seeded, so the same arguments always rebuild the same pattern and values.
    std::mt19937_64 gen(seed);
    std::bernoulli_distribution keep(density);
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t c = 0; c < cols; ++c) {
        // Rows with r % 5 == 2 and columns with c % 4 == 1 are never kept. A 7 x 5 matrix
        // therefore always has row 2 and column 1 empty, whatever the density.
        if (r % 5 != 2 && c % 4 != 1 && keep(gen)) colIndices.push_back(c);
      }
      offsets.push_back(static_cast<std::int64_t>(colIndices.size()));
    }
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    // The values can only be sized once the pattern fixes nnz.
    values.resize(nnz() * batch);
    for (double& v : values) v = dist(gen);
    colOffsets.assign(cols + 1, 0);
    // This is a counting sort. Each column's count is stored at colOffsets[c + 1] and then
    // prefix-summed. For example, columns {0, 2, 2} with cols = 3 give counts {0, 1, 0, 2} and
    // offsets {0, 1, 1, 3}.
    for (const std::int64_t c : colIndices) ++colOffsets[c + 1];
    for (std::int64_t c = 0; c < cols; ++c) colOffsets[c + 1] += colOffsets[c];
    // next[c] is the next free slot of column c, starting at that column's offset.
    Indices next(colOffsets.begin(), colOffsets.end() - 1);
    rowOfEntry.resize(nnz());
    csrPosition.resize(nnz());
    // Walking the rows in order fills each column's slots in increasing row order, which is the
    // order transposeProduct sums in.
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t k = offsets[r]; k < offsets[r + 1]; ++k) {
        const std::int64_t slot = next[colIndices[k]]++;
        rowOfEntry[slot] = r;
        csrPosition[slot] = k;
      }
    }
  }

  std::int64_t nnz() const { return static_cast<std::int64_t>(colIndices.size()); }

  // Dense reference in the kernels' summation order, so results agree bitwise.
  Values product(const Values& x, const Values& y, double alpha, double beta) const {
    // The output holds rows entries per problem, with problem b starting at b * rows.
    Values out(rows * batch);
    for (std::int64_t b = 0; b < batch; ++b) {
      for (std::int64_t r = 0; r < rows; ++r) {
        double acc = 0.0;
        for (std::int64_t k = offsets[r]; k < offsets[r + 1]; ++k) {
          // Accumulating with fma from 0.0 across the row in stored order reproduces the kernel's
          // rounding, which bitwise comparison depends on.
          acc = std::fma(values[b * nnz() + k], x[b * cols + colIndices[k]], acc);
        }
        const double t = acc * alpha;
        // With beta zero, y is never read, so a NaN in y cannot reach the output. Otherwise beta *
        // y is fused with alpha * acc in one rounding.
        out[b * rows + r] = beta == 0.0 ? t : std::fma(y[b * rows + r], beta, t);
      }
    }
    return out;
  }

  // Computes alpha * A^T x + beta * y for each problem by walking the CSC view. csrPosition finds
  // each slot's value in the CSR-ordered values, and rowOfEntry picks the matching x entry.
  Values transposeProduct(const Values& x, const Values& y, double alpha, double beta) const {
    Values out(cols * batch);
    for (std::int64_t b = 0; b < batch; ++b) {
      for (std::int64_t c = 0; c < cols; ++c) {
        double acc = 0.0;
        for (std::int64_t k = colOffsets[c]; k < colOffsets[c + 1]; ++k) {
          acc = std::fma(values[b * nnz() + csrPosition[k]], x[b * rows + rowOfEntry[k]], acc);
        }
        const double t = acc * alpha;
        out[b * cols + c] = beta == 0.0 ? t : std::fma(y[b * cols + c], beta, t);
      }
    }
    return out;
  }
};

// Returns count seeded uniform values in [-3, 3); the same seed gives the same vector.
Values randomValues(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(-3.0, 3.0);
  Values v(count);
  for (double& x : v) x = dist(gen);
  return v;
}

// Device copies of a Matrix, released at scope end.
struct DeviceMatrix {
  // The struct owns these device arrays; each is a copy of the matching Matrix array.
  std::int64_t *offsets, *colIndices, *colOffsets, *rowOfEntry, *csrPosition;
  double* values;
  explicit DeviceMatrix(const Matrix& a)
      : offsets(deviceCopy(a.offsets)),
        colIndices(deviceCopy(a.colIndices)),
        colOffsets(deviceCopy(a.colOffsets)),
        rowOfEntry(deviceCopy(a.rowOfEntry)),
        csrPosition(deviceCopy(a.csrPosition)),
        values(deviceCopy(a.values)) {}
  // Frees all six arrays when a test's DeviceMatrix goes out of scope.
  ~DeviceMatrix() {
    for (void* p : {static_cast<void*>(offsets), static_cast<void*>(colIndices),
                    static_cast<void*>(colOffsets), static_cast<void*>(rowOfEntry),
                    static_cast<void*>(csrPosition), static_cast<void*>(values)}) {
      cudaFree(p);
    }
  }
};

// The TEST_P cases of this fixture run once for each parameter that ZERBAL_SCHEDULED_SUITE
// registers.
class SpMV : public testing::ScheduledTest {};
ZERBAL_SCHEDULED_SUITE(SpMV);

struct Shape {
  std::int64_t rows, cols, batch;
  double density;
};

// The shapes are a single full entry, a small 7 x 5 matrix at density 0.5, a tall 300 x 40 matrix
// and a wide 20 x 600 matrix.
const Shape kShapes[] = {{1, 1, 1, 1.0}, {7, 5, 3, 0.5}, {300, 40, 2, 0.1}, {20, 600, 3, 0.05}};

TEST_P(SpMV, ProductsMatchDenseReferenceBitwise) {
  for (const Shape& shape : kShapes) {
    // The alpha and beta pairs cover beta zero with both signs of alpha, beta one, and a general
    // beta with a fractional alpha.
    for (const auto& [alpha, beta] : {std::pair{1.0, 0.0}, {-1.0, 0.0}, {2.0, 1.0}, {0.5, -3.0}}) {
      SCOPED_TRACE(std::to_string(shape.rows) + "x" + std::to_string(shape.cols) + " alpha " +
                   std::to_string(alpha) + " beta " + std::to_string(beta));
      // The row count doubles as the seed, so each shape gets its own reproducible matrix.
      const Matrix a(shape.rows, shape.cols, shape.batch, shape.density, shape.rows);
      const DeviceMatrix d(a);
      const Values x = randomValues(a.cols * a.batch, 1), xt = randomValues(a.rows * a.batch, 2);
      Values y = randomValues(a.rows * a.batch, 3), yt = randomValues(a.cols * a.batch, 4);
      // Only for beta zero is the NaN placed in the first entry of both outputs. The reference
      // never reads y in that case, so the NaN surviving would show the kernel had read y.
      if (beta == 0.0) y[0] = yt[0] = kNaN;  // must not survive
      double* dx = deviceCopy(x);
      double* dxt = deviceCopy(xt);
      double* dy = deviceCopy(y);
      double* dyt = deviceCopy(yt);
      // init is a separate copy of y that the WithInit kernel adds in, and dyi starts at zero to
      // receive that kernel's output.
      double* init = deviceCopy(y);
      double* dyi = deviceCopy(Values(y.size(), 0.0));
      csrSpMVBatched(a.rows, a.cols, a.nnz(), a.batch, d.offsets, d.colIndices, alpha, beta,
                     d.values, dx, dy, nullptr);
      csrSpMVTransposeBatched_CSC(a.rows, a.cols, a.nnz(), a.batch, d.colOffsets, d.rowOfEntry,
                                  alpha, beta, d.csrPosition, d.values, dxt, dyt, nullptr);
      // The WithInit kernel takes no beta. It writes fma(acc, alpha, init) for each row, which the
      // loop below recomputes.
      csrSpMVBatchedWithInit(a.rows, a.cols, a.nnz(), a.batch, d.offsets, d.colIndices, alpha,
                             d.values, dx, dyi, init, nullptr);
      expectSameBits(readTable(dy, y.size()), a.product(x, y, alpha, beta));
      expectSameBits(readTable(dyt, yt.size()), a.transposeProduct(xt, yt, alpha, beta));
      // This call only sizes withInit; the loop below overwrites every entry.
      Values withInit = a.product(x, y, 1.0, 0.0);
      for (std::int64_t b = 0; b < a.batch; ++b) {
        for (std::int64_t r = 0; r < a.rows; ++r) {
          // Recompute the accumulated sum as the kernel does: fma(acc, alpha, init).
          double acc = 0.0;
          for (std::int64_t k = a.offsets[r]; k < a.offsets[r + 1]; ++k) {
            acc = std::fma(a.values[b * a.nnz() + k], x[b * a.cols + a.colIndices[k]], acc);
          }
          withInit[b * a.rows + r] = std::fma(acc, alpha, y[b * a.rows + r]);
        }
      }
      expectSameBits(readTable(dyi, y.size()), withInit);
      // Each iteration uploads six fresh buffers, so they are freed before the next shape and
      // pair.
      for (double* p : {dx, dxt, dy, dyt, init, dyi}) cudaFree(p);
    }
  }
}

// With alpha -1 and beta 0, an empty row sums to 0.0, and multiplying by -1 gives -0.0. The output
// must carry that sign bit, and y starts as NaN so an unwritten entry also fails.
TEST_P(SpMV, EmptyRowsGiveAZeroWithAlphasSign) {
  // Density 1 keeps every allowed entry, so only the forced row 2 and column 1 are empty.
  const Matrix a(6, 4, 2, 1.0, 9);  // rows 2 and columns 1 hold nothing
  const DeviceMatrix d(a);
  double* x = deviceCopy(randomValues(a.cols * a.batch, 5));
  double* xt = deviceCopy(randomValues(a.rows * a.batch, 6));
  double* y = deviceCopy(Values(a.rows * a.batch, kNaN));
  double* yt = deviceCopy(Values(a.cols * a.batch, kNaN));
  csrSpMVBatched(a.rows, a.cols, a.nnz(), a.batch, d.offsets, d.colIndices, -1.0, 0.0, d.values, x,
                 y, nullptr);
  csrSpMVTransposeBatched_CSC(a.rows, a.cols, a.nnz(), a.batch, d.colOffsets, d.rowOfEntry, -1.0,
                              0.0, d.csrPosition, d.values, xt, yt, nullptr);
  const Values rows = readTable(y, a.rows * a.batch), cols = readTable(yt, a.cols * a.batch);
  for (std::int64_t b = 0; b < a.batch; ++b) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(rows[b * a.rows + 2]),
              std::bit_cast<std::uint64_t>(-0.0));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(cols[b * a.cols + 1]),
              std::bit_cast<std::uint64_t>(-0.0));
  }
  for (double* p : {x, xt, y, yt}) cudaFree(p);
}

// With no stored entries, each output is beta applied to y alone. Beta zero gives +0.0 even over a
// NaN, beta one leaves y as it is, and any other beta, NaN included, multiplies.
TEST_P(SpMV, NoEntriesFollowTheBetaRules) {
  const std::int64_t rows = 300, cols = 4, batch = 2;
  // All-zero offsets make every row and column empty. The kernels receive nullptr for indices,
  // values and x, so with nnz 0 they must not read those arrays.
  const Indices offsets(rows + 1, 0), colOffsets(cols + 1, 0);
  std::int64_t* dOffsets = deviceCopy(offsets);
  std::int64_t* dColOffsets = deviceCopy(colOffsets);
  const Values y = [] {
    Values v = randomValues(rows * batch, 7);
    // The NaN at index 3 shows that beta zero discards it while every other beta keeps a NaN
    // there.
    v[3] = kNaN;
    return v;
  }();
  for (const double beta : {0.0, 1.0, 2.0, -0.5, kNaN}) {
    SCOPED_TRACE(beta);
    double* dy = deviceCopy(y);
    // The transpose output has cols * batch entries, taken from the start of y.
    double* dyt = deviceCopy(Values(y.begin(), y.begin() + cols * batch));
    csrSpMVBatched(rows, cols, 0, batch, dOffsets, nullptr, 1.0, beta, nullptr, nullptr, dy,
                   nullptr);
    csrSpMVTransposeBatched_CSC(rows, cols, 0, batch, dColOffsets, nullptr, 1.0, beta, nullptr,
                                nullptr, nullptr, dyt, nullptr);
    Values want(y.size());
    for (std::size_t k = 0; k < y.size(); ++k) {
      // The expected value is +0.0 for beta zero, y unchanged for beta one, and y * beta
      // otherwise. For example, beta -0.5 on 2.0 gives -1.0.
      want[k] = beta == 0.0 ? 0.0 : beta == 1.0 ? y[k] : y[k] * beta;
    }
    expectSameBits(readTable(dy, y.size()), want);
    expectSameBits(readTable(dyt, cols * batch), Values(want.begin(), want.begin() + cols * batch));
    cudaFree(dy);
    cudaFree(dyt);
  }
  double* init = deviceCopy(y);
  double* out = deviceCopy(Values(y.size(), 0.0));
  // With no entries the accumulated sum is zero, so even with alpha 3 the output must equal init
  // bit for bit.
  csrSpMVBatchedWithInit(rows, cols, 0, batch, dOffsets, nullptr, 3.0, nullptr, nullptr, out, init,
                         nullptr);
  expectSameBits(readTable(out, y.size()), y);
  for (void* p : {static_cast<void*>(dOffsets), static_cast<void*>(dColOffsets),
                  static_cast<void*>(init), static_cast<void*>(out)}) {
    cudaFree(p);
  }
}

// A zero row count, batch or column count must return before any launch and leave y as it was.
// Every pointer argument except y is null here.
TEST(SpMVZeroSizes, NothingHappens) {
  const Values y = {1.0, 2.0};
  double* dy = deviceCopy(y);
  // The host launch counter is read before and after, so any kernel launch shows up as a
  // difference.
  const std::uint64_t launches = host::counters().launches;
  csrSpMVBatched(0, 3, 0, 2, nullptr, nullptr, 1.0, 0.0, nullptr, nullptr, dy, nullptr);
  csrSpMVBatched(2, 3, 0, 0, nullptr, nullptr, 1.0, 0.0, nullptr, nullptr, dy, nullptr);
  csrSpMVBatchedWithInit(2, 2, 1, 0, nullptr, nullptr, 1.0, nullptr, nullptr, dy, nullptr, nullptr);
  csrSpMVTransposeBatched_CSC(3, 0, 0, 2, nullptr, nullptr, 1.0, 0.0, nullptr, nullptr, nullptr, dy,
                              nullptr);
  EXPECT_EQ(host::counters().launches, launches);
  expectSameBits(readTable(dy, 2), y);
  cudaFree(dy);
}

TEST(CSRRecord, ConstructionAndUpload) {
  // A CSR with no rows must still have a row offsets array, while its column index and value
  // arrays stay null when nnz is zero.
  const CSR empty(0, 0, 0, 1);
  ASSERT_NE(empty.row_offsets.get(), nullptr);
  EXPECT_EQ(empty.col_indices.get(), nullptr);
  EXPECT_EQ(empty.values.get(), nullptr);

  // Values start zeroed; 3 entries times a batch of 2 gives 6 zeros.
  CSR a(2, 3, 3, 2);
  EXPECT_EQ(readTable(a.values.get(), 6), Values(6, 0.0));
  const Indices offsets = {0, 2, 3}, cols = {0, 2, 1};
  a.uploadStructure(offsets.data(), cols.data(), nullptr);
  Indices gotOffsets(3), gotCols(3);
  // The structure is copied back to the host and compared with what was uploaded.
  cudaMemcpy(gotOffsets.data(), a.row_offsets.get(), 3 * sizeof(std::int64_t),
             cudaMemcpyDeviceToHost);
  cudaMemcpy(gotCols.data(), a.col_indices.get(), 3 * sizeof(std::int64_t), cudaMemcpyDeviceToHost);
  EXPECT_EQ(gotOffsets, offsets);
  EXPECT_EQ(gotCols, cols);
}

// Negative rows, columns or nnz, a zero batch, and a row count or nnz of 2^31 must all be refused
// with the same message. The live-allocation count shows that no refused construction leaves an
// allocation behind.
TEST(CSRRecord, InvalidDimensions) {
  const std::int64_t big = std::int64_t{1} << 31;
  const std::int64_t cases[][4] = {{-1, 2, 2, 1}, {2, 2, 2, 0},   {2, -1, 2, 1},
                                   {2, 2, -1, 1}, {big, 1, 1, 1}, {1, 1, big, 1}};
  const std::uint64_t live = host::counters().liveAllocations;
  for (const auto& c : cases) {
    try {
      CSR a(c[0], c[1], c[2], c[3]);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "CSR: invalid dimensions");
    }
  }
  EXPECT_EQ(host::counters().liveAllocations, live);
}

// nnz * batchSize doubles past 2^61 would wrap the byte count of the values
// to a small allocation; the sizes are refused before anything is allocated
// (an armed failure would turn any allocation into std::bad_alloc).
TEST(CSRRecord, ValueCountOverflowIsRefusedBeforeAllocating) {
  // nnz * batch = (2^31 - 1)(2^30 + 1) = 2^61 + 2^30 - 1. Times 8 bytes that is 2^64 + 2^33 - 8,
  // which wraps to 2^33 - 8 bytes.
  const std::int64_t nnz = (std::int64_t{1} << 31) - 1, batch = (std::int64_t{1} << 30) + 1;
  const std::uint64_t live = host::counters().liveAllocations;
  host::failNthAllocation(1);
  EXPECT_THROW(CSR(1, 1, nnz, batch), std::overflow_error);
  // Passing zero disarms the injected failure, so later allocations behave normally.
  host::failNthAllocation(0);
  EXPECT_EQ(host::counters().liveAllocations, live);
}

// Failing the third allocation, after the row offsets and column indices succeed, must throw
// bad_alloc and release those two arrays, so the live count returns to its starting value.
TEST(CSRRecord, FailedAllocationReleasesTheEarlierArrays) {
  const std::uint64_t live = host::counters().liveAllocations;
  host::failNthAllocation(3);  // values
  EXPECT_THROW(CSR(4, 4, 4, 2), std::bad_alloc);
  host::failNthAllocation(0);
  EXPECT_EQ(host::counters().liveAllocations, live);
}

// A descriptor is expected only when both dimensions are positive; zero rows or zero columns leave
// descr null.
TEST(CSRRecord, DescriptorOnlyForNonEmptyShapes) {
  CSR noRows(0, 3, 0, 1);
  noRows.createDescriptor();
  EXPECT_EQ(noRows.descr, nullptr);
  CSR noCols(3, 0, 0, 1);
  noCols.createDescriptor();
  EXPECT_EQ(noCols.descr, nullptr);
  CSR a(2, 2, 1, 1);
  a.createDescriptor();
  EXPECT_NE(a.descr, nullptr);
  a.createDescriptor();  // replaces the first one
  EXPECT_NE(a.descr, nullptr);
}

}  // namespace
}  // namespace zerbal
