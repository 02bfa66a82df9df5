/*
 * Checks batchGrid, which folds a batch larger than the grid's y limit of 65535 into extra z
 * layers, and checks that batched kernels cover every problem of a 65536-problem batch. FullBatch
 * makes the host layer abort on any launch outside the device grid limits, so each kernel shape is
 * exercised at the limit. Uneven folds leave blocks past the last problem, and one test aliases
 * the output onto a larger buffer to show that those blocks write nothing. A counting kernel
 * confirms that each (problem, slice) pair is reached exactly once when depth layers share the z
 * dimension.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../device_test_support.h"
#include "core/batch_grid.h"
#include "core/batched_vector.h"
#include "core/residual_kernels.h"
#include "core/spmv.h"
#include "core/vector_kernels.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::makeVector;
using testing::readVector;

using Values = std::vector<double>;

// One more than the y limit, so every launch at this batch must fold.
constexpr std::int64_t kLargestBatch = 65536;

struct GridCase {
  // Inputs blocksX, batch and depth, then the expected grid extents.
  std::int64_t blocksX, batch, depth;
  unsigned x, y, z;
};

TEST(BatchGrid, FoldsBatchesAboveTheGridLimitIntoZ) {
  // Traced: batch 65536 needs two folds of 32768, and with depth 3 the z extent is 2 · 3 = 6;
  // 131071 needs three folds, and 131071 / 3 rounded up is 43691; a batch under the limit keeps z
  // equal to depth.
  const GridCase cases[] = {
      {1, 1, 1, 1, 1, 1},         {3, 65535, 1, 3, 65535, 1},  {2, 65536, 1, 2, 32768, 2},
      {1, 65536, 3, 1, 32768, 6}, {5, 100000, 1, 5, 50000, 2}, {1, 131071, 1, 1, 43691, 3},
      {7, 4, 5, 7, 4, 5},
  };
  for (const GridCase& c : cases) {
    const dim3 grid = batchGrid(c.blocksX, c.batch, c.depth);
    EXPECT_EQ(grid.x, c.x);
    EXPECT_EQ(grid.y, c.y);
    EXPECT_EQ(grid.z, c.z);
    EXPECT_LE(grid.y, 65535u);
    // grid.z / depth is the number of folds; y times the folds must cover the batch, e.g. 43691 ·
    // 3 = 131073 ≥ 131071.
    EXPECT_GE(static_cast<std::int64_t>(grid.y) * (grid.z / c.depth), c.batch);
  }
}

// Counts the visits of every (problem, slice) pair of a grid with depth.
__global__ void countVisitsKernel(unsigned* visits, std::int64_t batch, std::int64_t depth) {
  const std::int64_t b = problemIndex(depth);
  // Blocks past the batch, left by an uneven fold, must do nothing.
  if (b >= batch) return;
  // Only thread 0 counts, so each block adds one, and a pair covered by exactly one block reads 1.
  if (threadIdx.x == 0) atomicAdd(visits + b * depth + depthIndex(depth), 1u);
}

// A full batch runs through every launch shape: the host layer refuses
// launches beyond the device's grid limits, as a GPU does.
class FullBatch : public ::testing::Test {
 protected:
  void SetUp() override { host::setAbortOnRefusedLaunch(true); }
  // Restores the default for later tests and checks that no CUDA error was left pending.
  void TearDown() override {
    host::setAbortOnRefusedLaunch(false);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  static std::int64_t count(const Values& v, double value) {
    return std::count(v.begin(), v.end(), value);
  }
};

TEST_F(FullBatch, ElementwiseAndReductionShapes) {
  const std::int64_t n = 3;
  BatchedVector x(n, kLargestBatch), y(n, kLargestBatch), out(1, kLargestBatch);
  x.setConstant(1.0, nullptr);
  y.setConstant(2.0, nullptr);
  // y becomes 3 · 1 + 1 · 2 = 5 in every entry.
  zerbal::axpby(y, x, 3.0, 1.0, nullptr);  // 2D element-wise
  EXPECT_EQ(count(readVector(y), 5.0), n * kLargestBatch);
  // Three entries of 1 · 5 give 15 per problem; the infinity norm and the mean of y are both 5.
  dot_batched(out, x, y, nullptr);  // 2D reduction with the batch from the grid
  EXPECT_EQ(count(readVector(out), 15.0), kLargestBatch);
  compute_inf_norm(y, out, nullptr);
  EXPECT_EQ(count(readVector(out), 5.0), kLargestBatch);
  compute_mean(y, out, nullptr);
  EXPECT_EQ(count(readVector(out), 5.0), kLargestBatch);
  out.setConstant(-1.0, nullptr);
  // A step of −1 comes back as 0, once per problem.
  sanitize_alpha(out, nullptr);  // one thread per problem
  EXPECT_EQ(count(readVector(out), 0.0), kLargestBatch);
}

// A batch that folds unevenly leaves blocks past its end; they must not write.
TEST_F(FullBatch, UnevenFoldsWriteNothingPastTheBatch) {
  // 65537 folds into two layers of 32769 rows, which leaves one block past the last problem.
  const std::int64_t batch = kLargestBatch + 1;
  // storage has one slot beyond the view of out, preset to −9, where a stray block would write.
  BatchedVector storage(1, batch + 1), x(1, batch);
  storage.setConstant(-9.0, nullptr);
  x.setConstant(2.0, nullptr);
  BatchedVector out(storage.data(), 1, batch);
  out.setConstant(1.0, nullptr);
  // out = 1 · 2 + 1 · 1 = 3; then x · x = 4, and the infinity norm of x is 2.
  zerbal::axpby(out, x, 1.0, 1.0, nullptr);
  EXPECT_EQ(count(readVector(out), 3.0), batch);
  dot_batched(out, x, x, nullptr);
  EXPECT_EQ(count(readVector(out), 4.0), batch);
  compute_inf_norm(x, out, nullptr);
  EXPECT_EQ(count(readVector(out), 2.0), batch);
  EXPECT_EQ(readVector(storage).back(), -9.0);
}

TEST_F(FullBatch, ProductShapes) {
  const std::int64_t rows = 2, cols = 2;
  // Row 0 holds column 1 and row 1 holds column 0: a permutation with all values 1, so A x is 3
  // everywhere.
  const std::vector<std::int64_t> offsets = {0, 1, 2}, indices = {1, 0};
  CSR A(rows, cols, 2, kLargestBatch);
  A.uploadStructure(offsets.data(), indices.data(), nullptr);
  setConstant(A.values.get(), 2 * kLargestBatch, 1.0, nullptr);
  BatchedVector x(cols, kLargestBatch), y(rows, kLargestBatch), init(rows, kLargestBatch);
  x.setConstant(3.0, nullptr);
  init.setConstant(1.0, nullptr);
  csrSpMVBatched(rows, cols, 2, kLargestBatch, A.row_offsets.get(), A.col_indices.get(), 1.0, 0.0,
                 A.values.get(), x.data(), y.data(), nullptr);
  EXPECT_EQ(count(readVector(y), 3.0), rows * kLargestBatch);
  // 2 · A x plus init: 2 · 3 + 1 = 7.
  csrSpMVBatchedWithInit(rows, cols, 2, kLargestBatch, A.row_offsets.get(), A.col_indices.get(),
                         2.0, A.values.get(), x.data(), y.data(), init.data(), nullptr);
  EXPECT_EQ(count(readVector(y), 7.0), rows * kLargestBatch);
  // The pattern is a permutation, so it serves as its own column view.
  csrSpMVTransposeBatched_CSC(rows, cols, 2, kLargestBatch, A.row_offsets.get(),
                              A.col_indices.get(), 1.0, 2.0, A.row_offsets.get(), A.values.get(),
                              x.data(), y.data(), nullptr);
  // Transpose with beta 2: 3 + 2 · 7 = 17.
  EXPECT_EQ(count(readVector(y), 17.0), rows * kLargestBatch);
  // No nonzeros and null structure, so only the beta scaling remains: 0.5 · 17 = 8.5.
  csrSpMVBatched(rows, cols, 0, kLargestBatch, nullptr, nullptr, 1.0, 0.5, nullptr, nullptr,
                 y.data(), nullptr);
  EXPECT_EQ(count(readVector(y), 8.5), rows * kLargestBatch);
}

TEST_F(FullBatch, BlockPerProblemShapes) {
  const std::int64_t n = 2, m = 1;
  BatchedVector q(n, kLargestBatch), x(n, kLargestBatch), b(m, kLargestBatch), z(m, kLargestBatch),
      s(m, kLargestBatch), Px(n, kLargestBatch), w(n, kLargestBatch), r_x(n, kLargestBatch),
      Axs(m, kLargestBatch), r_z(m, kLargestBatch), tau(1, kLargestBatch), kappa(1, kLargestBatch),
      r_tau(1, kLargestBatch), qx(1, kLargestBatch), bz(1, kLargestBatch), sz(1, kLargestBatch),
      xPx(1, kLargestBatch), z_x(1, kLargestBatch);
  for (BatchedVector* v : {&q, &x, &b, &z, &s, &tau, &z_x}) v->setConstant(1.0, nullptr);
  const std::int64_t position = 1;
  std::int64_t* positions = nullptr;
  // A one-entry device table: the single z_x entry belongs to x position 1.
  cudaMalloc(&positions, sizeof(std::int64_t));
  cudaMemcpy(positions, &position, sizeof(std::int64_t), cudaMemcpyHostToDevice);
  scatter_add_z_x_to_rx_inf(w.data(), z_x.data(), positions, kLargestBatch, n, 1, nullptr);
  fusedCompleteResidualsAndDots(n, m, kLargestBatch, q.data(), x.data(), b.data(), z.data(),
                                s.data(), Px.data(), w.data(), r_x.data(), Axs.data(), r_z.data(),
                                tau.data(), kappa.data(), r_tau.data(), qx.data(), bz.data(),
                                sz.data(), xPx.data(), nullptr);
  accumulate_dot_xJ_zx(sz.data(), x.data(), z_x.data(), positions, kLargestBatch, n, 1, nullptr);
  cudaFree(positions);
  EXPECT_EQ(count(readVector(r_x), 0.0), kLargestBatch);  // w - Px - q = 1 - 0 - 1 at position 1
  EXPECT_EQ(count(readVector(r_tau), 3.0), kLargestBatch);
  // sz ends at 2: the fused pass leaves s · z = 1, and accumulate_dot_xJ_zx adds x[1] · z_x = 1.
  EXPECT_EQ(count(readVector(sz), 2.0), kLargestBatch);
}

TEST_F(FullBatch, GridsWithTheirOwnDepthVisitEveryPairOnce) {
  for (const std::int64_t depth : {1, 3}) {
    SCOPED_TRACE(depth);
    unsigned* visits = nullptr;
    const std::size_t pairs = static_cast<std::size_t>(kLargestBatch * depth);
    cudaMalloc(&visits, pairs * sizeof(unsigned));
    cudaMemset(visits, 0, pairs * sizeof(unsigned));
    // Depth 3 triples z, and each block must still map to a distinct (problem, slice) pair.
    launch<countVisitsKernel>(batchGrid(1, kLargestBatch, depth), dim3(32), 0, nullptr, visits,
                              kLargestBatch, depth);
    std::vector<unsigned> host(pairs);
    cudaMemcpy(host.data(), visits, pairs * sizeof(unsigned), cudaMemcpyDeviceToHost);
    EXPECT_EQ(std::count(host.begin(), host.end(), 1u), static_cast<std::int64_t>(pairs));
    cudaFree(visits);
  }
}

}  // namespace
}  // namespace zerbal
