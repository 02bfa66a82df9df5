// The block and warp collectives against plain loops, on full and partial
// warps and blocks, under perturbed schedules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "../host_schedules.h"
#include "platform/cuda.h"

namespace {

using zerbal::launch;

// Per block: [warp results of each thread | block results of each thread].
__global__ void reduceEverything(const double* x, double* perThread, double* global, int n) {
  const unsigned t = threadIdx.x, i = blockIdx.x * blockDim.x + t;
  const double v = i < unsigned(n) ? x[i] : 0.0;
  const double vmax = i < unsigned(n) ? x[i] : -INFINITY;
  // Each thread writes three results at 3 * i, so perThread holds 3 * blocks * threads doubles,
  // padding slots included.
  perThread[3 * i + 0] = zerbal::warpReduce(v, zerbal::SumOp{});
  perThread[3 * i + 1] = zerbal::blockReduce(v, zerbal::SumOp{});
  perThread[3 * i + 2] = zerbal::blockReduce(vmax, zerbal::MaxOp{});
  zerbal::blockReduceToGlobal(global + 0, v, zerbal::SumOp{});
  zerbal::blockReduceToGlobal(global + 1, vmax, zerbal::MaxOp{});
  zerbal::blockReduceToGlobal(global + 2, i < unsigned(n) ? x[i] : INFINITY, zerbal::MinOp{});
}

class HostCollectives : public zerbal::testing::ScheduledTest {};
ZERBAL_SCHEDULED_SUITE(HostCollectives);

TEST_P(HostCollectives, MatchPlainLoops) {
  // With n = 2500, 32 threads fill whole warps, 100 threads end each block with a warp of only 4
  // threads, and 1024 threads leave the third block with 452 real values.
  for (unsigned threads : {32u, 100u, 256u, 1024u}) {
    const int n = 2500;
    // Example: 256 threads give blocks = (2500 + 255) / 256 = 10 and slots = 2560, so the last 60
    // slots are padding.
    const unsigned blocks = (n + threads - 1) / threads, slots = blocks * threads;
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = std::sin(0.37 * i) * 100;
    double *dx, *per, *global;
    cudaMalloc(&dx, n * sizeof(double));
    cudaMalloc(&per, 3 * slots * sizeof(double));
    cudaMalloc(&global, 3 * sizeof(double));
    // The test writes cudaMalloc memory directly from host code, so these allocations are
    // host-addressable here.
    std::copy(x.begin(), x.end(), dx);
    global[0] = 0;
    global[1] = -INFINITY;
    global[2] = INFINITY;
    launch<reduceEverything>(dim3(blocks), dim3(threads), 0, nullptr, dx, per, global, n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);

    auto value = [&](unsigned i) { return i < unsigned(n) ? x[i] : 0.0; };
    double total = 0;
    for (unsigned i = 0; i < slots; ++i) {
      const unsigned block = i / threads, t = i % threads;
      // w0 is the first slot of this thread's warp; w1 stops at the end of the block, so with 100
      // threads the warp starting at t = 96 spans just 4 slots.
      const unsigned w0 = block * threads + t / 32 * 32;
      const unsigned w1 = std::min(block * threads + threads, w0 + 32);
      double warpSum = 0, blockSum = 0, blockMax = -INFINITY;
      for (unsigned j = w0; j < w1; ++j) warpSum += value(j);
      for (unsigned j = block * threads; j < (block + 1) * threads; ++j) {
        blockSum += value(j);
        // Padding slots are left out of the max rather than counted as 0, matching the kernel's
        // -INFINITY for them.
        if (j < unsigned(n)) blockMax = std::max(blockMax, x[j]);
      }
      EXPECT_NEAR(per[3 * i], warpSum, 1e-9) << threads << " threads, slot " << i;
      EXPECT_NEAR(per[3 * i + 1], blockSum, 1e-9) << threads << " threads, slot " << i;
      // Max picks one input value without rounding, so it is compared exactly.
      EXPECT_EQ(per[3 * i + 2], blockMax) << threads << " threads, slot " << i;
      total += value(i);
    }
    EXPECT_NEAR(global[0], total, 1e-8);
    EXPECT_EQ(global[1], *std::max_element(x.begin(), x.end()));
    EXPECT_EQ(global[2], *std::min_element(x.begin(), x.end()));
    cudaFree(dx);
    cudaFree(per);
    cudaFree(global);
  }
}

__global__ void blockSumOnly(const double* x, double* out) {
  const double s = zerbal::blockReduce(x[threadIdx.x], zerbal::SumOp{});
  if (threadIdx.x == 0) out[blockIdx.x] = s;
}

// The sum returned to the threads is combined in thread order whatever the
// schedule, so it is the same bits every time.
TEST(HostCollectivesDeterminism, BlockReduceIsBitwiseRepeatable) {
  std::vector<double> x(256);
  // Signs alternate and magnitudes grow as powers of 1.1 up to about 41, so the rounded sum
  // depends on the order of additions.
  for (int i = 0; i < 256; ++i) x[i] = std::pow(-1.1, i % 40) * (1 + 1e-7 * i);
  double *dx, *out;
  cudaMalloc(&dx, 256 * sizeof(double));
  cudaMalloc(&out, 2 * sizeof(double));
  std::copy(x.begin(), x.end(), dx);
  launch<blockSumOnly>(dim3(1), dim3(256), 0, nullptr, dx, out);
  // The second launch runs under a shuffled thread order; the schedule is reset right after so
  // later tests run under the default.
  zerbal::host::setSchedule({true, zerbal::host::ThreadOrder::Shuffled, 11});
  launch<blockSumOnly>(dim3(1), dim3(256), 0, nullptr, dx, out + 1);
  zerbal::host::setSchedule({});
  double serial = 0;
  for (double v : x) serial += v;
  EXPECT_EQ(out[0], out[1]);
  // Equality with a plain left-to-right loop shows the block combines values in thread order.
  EXPECT_EQ(out[0], serial);
  cudaFree(dx);
  cudaFree(out);
}

__global__ void nanMax(const double* x, double* out) {
  // Every thread folds its value straight into *out, which the test seeds with -INFINITY.
  zerbal::blockReduceToGlobal(out, x[threadIdx.x], zerbal::MaxOp{});
}

TEST(HostCollectivesNaN, MaxDropsNaNAsFmaxDoes) {
  double *x, *out;
  cudaMalloc(&x, 64 * sizeof(double));
  cudaMalloc(&out, sizeof(double));
  // Slot 5 holds NaN; a result of 63 shows the max skips it the way fmax does instead of returning
  // NaN.
  for (int i = 0; i < 64; ++i) x[i] = i == 5 ? std::numeric_limits<double>::quiet_NaN() : i;
  *out = -INFINITY;
  launch<nanMax>(dim3(1), dim3(64), 0, nullptr, x, out);
  EXPECT_EQ(*out, 63.0);
  cudaFree(x);
  cudaFree(out);
}

}  // namespace
