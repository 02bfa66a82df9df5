// Kernel execution on the host executor: launch limits, barriers, warp
// operations, shared memory and atomics, each under perturbed schedules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "../host_schedules.h"
#include "platform/cuda.h"

namespace {

using zerbal::launch;
using zerbal::testing::ScheduledTest;

// Memory from cudaMalloc, which the tests write and read directly from host code through data.
template <class T>
struct DeviceArray {
  explicit DeviceArray(std::size_t n, T fill = T{}) : size(n) {
    cudaMalloc(&data, n * sizeof(T));
    // Every element starts at fill, which is zero by default, so counters and sums begin at 0.
    std::fill(data, data + n, fill);
  }
  ~DeviceArray() { cudaFree(data); }
  // Copies the contents into a std::vector for whole-array comparisons.
  std::vector<T> host() const { return std::vector<T>(data, data + size); }
  T* data = nullptr;
  std::size_t size;
};

// ---- launch limits ------------------------------------------------------------------

__global__ void markRan(int* ran) {
  // Each thread that runs adds one, so the count equals the number of threads launched.
  atomicAdd(ran, 1);
}

__global__ void useDynamicShared(int* ran) {
  ZERBAL_DYNAMIC_SHARED(double, buffer);
  double* b = buffer;
  // Each thread writes its own slot, so the buffer must hold blockDim.x doubles.
  b[threadIdx.x] = 1.0;
  atomicAdd(ran, 1);
}

TEST(HostLaunch, RefusesWhatAGpuRefuses) {
  struct Case {
    const char* what;
    dim3 grid, block;
    std::size_t shared;
    cudaError_t code;
  };
  // Each configuration must be refused with its error code before any thread runs. They cover an
  // empty block, more than 1024 threads, a block z above 64, an empty grid, a grid y or z of
  // 65536, and dynamic shared memory above 49152 bytes without the attribute.
  const Case cases[] = {
      {"block of 0 threads", dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
      {"1025 threads", dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {"32 x 64 threads", dim3(1), dim3(32, 64), 0, cudaErrorInvalidConfiguration},
      {"block z of 65", dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
      {"grid of 0 blocks", dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"grid y of 65536", dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"grid z of 65536", dim3(1, 1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
      {"49153 shared bytes without the attribute", dim3(1), dim3(32), 49153, cudaErrorInvalidValue},
  };
  for (const Case& c : cases) {
    DeviceArray<int> ran(1);
    launch<markRan>(c.grid, c.block, c.shared, nullptr, ran.data);
    EXPECT_EQ(cudaGetLastError(), c.code) << c.what;
    // The counter stays 0 because no thread ran.
    EXPECT_EQ(ran.data[0], 0) << c.what << ": the kernel must not run";
  }
  DeviceArray<int> ran(1);
  // 100000 blocks in x is accepted, unlike the same count in y or z.
  launch<markRan>(dim3(100000), dim3(1), 0, nullptr, ran.data);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "grid x above 65535 is allowed";
}

TEST(HostLaunch, DynamicSharedMemoryNeedsTheOptInAttribute) {
  DeviceArray<int> ran(1);
  // 100 KiB is above the 48 KiB accepted without the attribute.
  const std::size_t bytes = 100 * 1024;
  launch<useDynamicShared>(dim3(2), dim3(64), bytes, nullptr, ran.data);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncSetAttribute(useDynamicShared, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 int(bytes)),
            cudaSuccess);
  launch<useDynamicShared>(dim3(2), dim3(64), bytes, nullptr, ran.data);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // 2 blocks of 64 threads give 128 increments.
  EXPECT_EQ(ran.data[0], 128);
  // The attribute now equals bytes exactly, so one byte more is refused.
  launch<useDynamicShared>(dim3(1), dim3(64), bytes + 1, nullptr, ran.data);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "above the kernel's attribute";
  EXPECT_EQ(cudaFuncSetAttribute(useDynamicShared, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 232448 + 1),
            cudaErrorInvalidValue)
      << "above the device's opt-in maximum";
  // Reads and discards the last error so no pending error remains.
  cudaGetLastError();
}

TEST(HostLaunchDeathTest, AbortSwitchNamesTheKernel) {
  // The switch is set inside the death statement, so only the child process that is expected to
  // die aborts on the refused 2048-thread launch. The message must name the kernel.
  EXPECT_DEATH(
      {
        zerbal::host::setAbortOnRefusedLaunch(true);
        launch<markRan>(dim3(1), dim3(2048), 0, nullptr, nullptr);
      },
      "markRan");
}

// ---- barriers and shared memory -------------------------------------------------------

// Shared-memory tree reduction with barriers, one partial sum per block.
__global__ void treeSum(const double* x, double* partial, int n) {
  // 1024 slots cover the largest block allowed.
  __shared__ double s[1024];
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * blockDim.x + t;
  // Threads past n contribute 0, so the last partly filled block sums correctly.
  s[t] = i < unsigned(n) ? x[i] : 0.0;
  __syncthreads();
  // Halving the stride needs a power-of-two blockDim.x, which every launched size here is.
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) s[t] += s[t + stride];
    // Each step's barrier makes the partial sums of this step visible before the next step reads
    // them.
    __syncthreads();
  }
  if (t == 0) partial[blockIdx.x] = s[0];
}

class HostBarriers : public ScheduledTest {};
ZERBAL_SCHEDULED_SUITE(HostBarriers);

TEST_P(HostBarriers, TreeReductionPerBlock) {
  for (unsigned threads : {32u, 128u, 256u, 1024u}) {
    const int n = 5000;
    // Rounds up, e.g. 5000 elements over 256 threads give 20 blocks.
    const unsigned blocks = (n + threads - 1) / threads;
    DeviceArray<double> x(n), partial(blocks);
    // Small integer values keep every sum exact in any order, which allows an exact comparison.
    for (int i = 0; i < n; ++i) x.data[i] = i % 7;
    launch<treeSum>(dim3(blocks), dim3(threads), 0, nullptr, x.data, partial.data, n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b) {
      double expect = 0;
      for (unsigned i = b * threads; i < std::min<unsigned>(n, (b + 1) * threads); ++i)
        expect += x.data[i];
      EXPECT_EQ(partial.data[b], expect) << threads << " threads, block " << b;
    }
  }
}

// Thread 0 leaves before the barrier the others meet at: exited threads do
// not count at a barrier.
__global__ void earlyExit(int* out) {
  __shared__ int s[256];
  if (threadIdx.x == 0) return;
  s[threadIdx.x] = int(threadIdx.x);
  __syncthreads();
  // Thread t reads s[256-t]. For t from 1 to 255 that is written by thread 256-t, so s[0], which
  // thread 0 never writes, is never read.
  out[threadIdx.x] = s[blockDim.x - threadIdx.x];
}

TEST_P(HostBarriers, ThreadsThatExitBeforeABarrierDoNotCount) {
  DeviceArray<int> out(256, -1);
  launch<earlyExit>(dim3(1), dim3(256), 0, nullptr, out.data);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // Thread 0 returned early, so its slot keeps the fill value.
  EXPECT_EQ(out.data[0], -1);
  for (int t = 1; t < 256; ++t) EXPECT_EQ(out.data[t], 256 - t);
}

// Static shared memory belongs to the block: blocks do not see each other's.
__global__ void blockLocalShared(int* out) {
  __shared__ int owner;
  if (threadIdx.x == 0) owner = int(blockIdx.x);
  __syncthreads();
  // If blocks shared owner, another block's thread 0 could overwrite it between the write and this
  // read, and the counter would rise.
  if (owner != int(blockIdx.x)) atomicAdd(out, 1);
}

TEST_P(HostBarriers, StaticSharedMemoryIsPerBlock) {
  DeviceArray<int> wrong(1);
  // 4096 blocks give the executor many blocks to run at once or interleave.
  launch<blockLocalShared>(dim3(4096), dim3(64), 0, nullptr, wrong.data);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(wrong.data[0], 0);
}

__global__ void divergentBarriers() {
  // Odd and even threads wait at two different __syncthreads calls, which the executor must
  // report.
  if (threadIdx.x % 2) {
    __syncthreads();
  } else {
    __syncthreads();
  }
}

__global__ void waitsForAnAbsentLane() {
  // Thread 0 waits at the block barrier while the other threads wait at a warp barrier that needs
  // lane 0, so neither barrier can complete.
  if (threadIdx.x == 0) {
    __syncthreads();
  } else {
    __syncwarp();
  }
}

TEST(HostBarriersDeathTest, DeadlocksAbortWithTheKernelsName) {
  EXPECT_DEATH(launch<divergentBarriers>(dim3(1), dim3(64), 0, nullptr),
               "divergentBarriers.*different barriers");
  EXPECT_DEATH(launch<waitsForAnAbsentLane>(dim3(1), dim3(64), 0, nullptr),
               "waitsForAnAbsentLane.*deadlock");
}

// ---- warp operations ---------------------------------------------------------------------

// Every shuffle variant against its definition.
__global__ void shuffles(int* out, int width) {
  const int v = int(threadIdx.x) * 10;
  const unsigned lane = threadIdx.x % 32;
  const unsigned all = __activemask();
  // Each thread writes five results.
  int* o = out + threadIdx.x * 5;
  o[0] = __shfl_sync(all, v, 3, width);
  o[1] = __shfl_up_sync(all, v, 2, width);
  o[2] = __shfl_down_sync(all, v, 2, width);
  o[3] = __shfl_xor_sync(all, v, 1, width);
  // The ballot sets a bit for each active lane whose index is a multiple of 3.
  o[4] = int(__ballot_sync(all, lane % 3 == 0));
}

class HostWarps : public ScheduledTest {};
ZERBAL_SCHEDULED_SUITE(HostWarps);

// Whole warps: a shuffle that reads past the end of a partial warp is refused
// (test_host_fidelity.cpp).
TEST_P(HostWarps, ShufflesFollowCudaLaneSemantics) {
  for (int threads : {32, 64}) {
    for (int width : {32, 8}) {
      DeviceArray<int> out(threads * 5);
      launch<shuffles>(dim3(1), dim3(threads), 0, nullptr, out.data, width);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      for (int t = 0; t < threads; ++t) {
        // lanes is the number of threads present in this thread's warp, e.g. 32 for both warps of
        // a 64-thread block.
        const int warpBase = t / 32 * 32, lanes = std::min(32, threads - warpBase);
        // seg is the first lane of the thread's width-sized segment, e.g. lane 13 with width 8
        // gives 8.
        const int lane = t % 32, seg = lane / width * width;
        auto value = [&](int srcLane) { return (warpBase + srcLane) * 10; };
        const int* o = out.data + t * 5;
        const std::string where = std::to_string(threads) + " threads, width " +
                                  std::to_string(width) + ", thread " + std::to_string(t);
        // An indexed shuffle reads lane 3 of the segment, e.g. lane 11 for lane 13 with width 8.
        EXPECT_EQ(o[0], value(seg + 3)) << where;
        // When lane-2 falls below the segment start, the thread keeps its own value.
        EXPECT_EQ(o[1], lane - 2 < seg ? t * 10 : value(lane - 2)) << where;
        // When lane+2 reaches past the segment end, the thread keeps its own value.
        EXPECT_EQ(o[2], lane + 2 >= seg + width ? t * 10 : value(lane + 2)) << where;
        EXPECT_EQ(o[3], (lane ^ 1) >= seg + width ? t * 10 : value(lane ^ 1)) << where;
        unsigned ballot = 0;
        // The expected ballot is built only from lanes present in the warp.
        for (int l = 0; l < lanes; ++l)
          if (l % 3 == 0) ballot |= 1u << l;
        EXPECT_EQ(unsigned(o[4]), ballot) << where;
      }
    }
  }
}

// The classic shuffle reduction, then shared memory, then one atomic per block.
__global__ void shuffleSum(const double* x, double* out, int n) {
  __shared__ double warpSums[32];
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  double v = i < unsigned(n) ? x[i] : 0.0;
  // After offsets 16, 8, 4, 2 and 1, lane 0 holds the sum of its warp.
  for (int offset = 16; offset > 0; offset /= 2) v += __shfl_down_sync(0xffffffffu, v, offset);
  if (threadIdx.x % 32 == 0) warpSums[threadIdx.x / 32] = v;
  __syncthreads();
  if (threadIdx.x < 32) {
    // Slots past the number of warps read as 0. The xor butterfly leaves the block total in every
    // lane of the first warp.
    v = threadIdx.x < blockDim.x / 32 ? warpSums[threadIdx.x] : 0.0;
    for (int offset = 16; offset > 0; offset /= 2) v += __shfl_xor_sync(0xffffffffu, v, offset);
    // One atomic per block keeps the number of contended additions to the number of blocks.
    if (threadIdx.x == 0) atomicAdd(out, v);
  }
}

TEST_P(HostWarps, ShuffleReductionOfABlock) {
  for (unsigned threads : {32u, 128u, 256u, 1024u}) {
    const int n = 3000;
    DeviceArray<double> x(n), sum(1);
    for (int i = 0; i < n; ++i) x.data[i] = i;
    launch<shuffleSum>(dim3((n + threads - 1) / threads), dim3(threads), 0, nullptr, x.data,
                       sum.data, n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // The total 0+1+...+(n-1) = n(n-1)/2 and every partial sum are integers below 2^53, so the
    // result is exact in any order.
    EXPECT_EQ(sum.data[0], double(n) * (n - 1) / 2) << threads << " threads";
  }
}

// ---- atomics under real concurrency ----------------------------------------------------------

__global__ void atomicSums(const double* x, double* sum, unsigned long long* maxBits, int n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  // The test sizes n to an exact multiple of the block, but this guard keeps extra threads out.
  if (i >= unsigned(n)) return;
  atomicAdd(sum, x[i]);
  // Maximum of nonnegative doubles by compare-and-swap on their bit patterns.
  unsigned long long old = *maxBits;
  // For nonnegative doubles the bit patterns order like the values, and zeroed memory reads as
  // 0.0. The loop retries while the stored maximum is smaller than x[i].
  while (__longlong_as_double((long long)old) < x[i]) {
    const unsigned long long seen =
        atomicCAS(maxBits, old, (unsigned long long)__double_as_longlong(x[i]));
    // The swap took effect only if the returned bits are the ones expected. Otherwise the loop
    // retries against the newer value.
    if (seen == old) break;
    old = seen;
  }
}

class HostAtomics : public ScheduledTest {};
ZERBAL_SCHEDULED_SUITE(HostAtomics);

TEST_P(HostAtomics, DoubleSumAndCasMaximumAcrossTenThousandBlocks) {
  // 10000 blocks of 64 threads give 640000 elements.
  const int blocks = 10000, threads = 64, n = blocks * threads;
  DeviceArray<double> x(n), sum(1);
  DeviceArray<unsigned long long> maxBits(1);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < n; ++i) x.data[i] = u(rng);
  launch<atomicSums>(dim3(blocks), dim3(threads), 0, nullptr, x.data, sum.data, maxBits.data, n);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const double serial = std::accumulate(x.data, x.data + n, 0.0);
  // The order of the atomic additions changes the rounding, so the comparison uses a relative
  // tolerance.
  EXPECT_NEAR(sum.data[0], serial, 1e-9 * serial);
  // The maximum is one of the inputs, so it must match exactly.
  EXPECT_EQ(__longlong_as_double((long long)maxBits.data[0]),
            *std::max_element(x.data, x.data + n));
}

__global__ void integerAtomics(int* v) {
  atomicAdd(&v[0], 1);
  // The largest global index is 100*128-1 = 12799.
  atomicMax(&v[1], int(threadIdx.x + blockIdx.x * blockDim.x));
  // The smallest value is -127, from the last thread of a block.
  atomicMin(&v[2], -int(threadIdx.x));
  // Only the first swap finds 0, and every swap would write 7 anyway.
  atomicCAS(&v[3], 0, 7);
  atomicExch(&v[4], 9);
}

TEST_P(HostAtomics, IntegerAtomics) {
  DeviceArray<int> v(5);
  launch<integerAtomics>(dim3(100), dim3(128), 0, nullptr, v.data);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // 12800 is 100 blocks times 128 threads.
  EXPECT_EQ(v.host(), (std::vector<int>{12800, 12799, -127, 7, 9}));
}

// ---- launches from several host threads ----------------------------------------------

// Python threads solve at once: grids large enough for the worker pool and
// small ones run inline, each thread's barriers and shared memory its own,
// and threads that end take their executor state with them.
TEST(HostConcurrency, ThreadsLaunchingAtOnceEachGetTheirOwnSums) {
  // x holds scale n times, so the total scale*n is an integer sum and compares exactly.
  auto sums = [](int n, unsigned threads, double scale) {
    const unsigned blocks = (n + threads - 1) / threads;
    DeviceArray<double> x(n, scale), partial(blocks);
    launch<treeSum>(dim3(blocks), dim3(threads), 0, nullptr, x.data, partial.data, n);
    const double total = std::accumulate(partial.data, partial.data + blocks, 0.0);
    return cudaGetLastError() == cudaSuccess && total == scale * n;
  };
  // The second round starts new threads after the first round's threads have ended.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    // Each thread writes only its own slot.
    std::vector<int> wrong(6, 0);
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 8; ++i) {
          // 40000 elements over 256 threads give 157 blocks.
          wrong[t] += !sums(40000, 256, t + 1.0);  // the pool
          // 300 elements over 64 threads give 5 blocks.
          wrong[t] += !sums(300, 64, t + 2.0);     // inline
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(6, 0)) << "round " << round;
  }
}

}  // namespace
