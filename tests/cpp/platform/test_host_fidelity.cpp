// What a GPU punishes and the host layer must refuse as well: collectives and
// shuffles that name exited threads, shared memory read before the block
// wrote it, writes past the end of an allocation, and kernel arguments that
// point to plain host memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/cuda.h"

namespace {

using zerbal::launch;

// ---- collectives and shuffles that name exited threads -------------------------------

__global__ void blockReduceAfterAnExit(double* out, unsigned leaver) {
  if (threadIdx.x == leaver) return;
  out[threadIdx.x] = zerbal::blockReduce(1.0, zerbal::SumOp{});
}

__global__ void warpReduceAfterAnExit(double* out) {
  if (threadIdx.x == 31) return;
  out[threadIdx.x] = zerbal::warpReduce(1.0, zerbal::SumOp{});
}

__global__ void reduceToGlobalAfterAnExit(double* out) {
  if (threadIdx.x >= 60) return;
  zerbal::blockReduceToGlobal(out, 1.0, zerbal::SumOp{});
}

__global__ void shuffleNamesAnExitedLane(double* out) {
  if (threadIdx.x == 7) return;
  out[threadIdx.x] = __shfl_down_sync(0xffffffffu, double(threadIdx.x), 1);
}

// 45 threads: the second warp has 13 lanes, and lane 12 reads lane 14.
__global__ void shuffleReadsPastAPartialWarp(double* out) {
  out[threadIdx.x] = __shfl_down_sync(__activemask(), double(threadIdx.x), 2);
}

__global__ void lanesMeetAtDifferentOperations(unsigned* out) {
  if (threadIdx.x < 16) {
    out[threadIdx.x] = __shfl_sync(0xffffffffu, threadIdx.x, 0);
  } else {
    out[threadIdx.x] = __ballot_sync(0xffffffffu, 1);
  }
}

TEST(HostFidelityDeathTest, CollectivesAndShufflesRefuseThreadsThatDoNotTakePart) {
  double* out;
  unsigned* bits;
  ASSERT_EQ(cudaMalloc(&out, 64 * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&bits, 32 * sizeof(unsigned)), cudaSuccess);
  // Thread 0 leaves before any thread arrives, thread 5 while the first five wait.
  EXPECT_DEATH(launch<blockReduceAfterAnExit>(dim3(1), dim3(64), 0, nullptr, out, 0u),
               "blockReduceAfterAnExit.*reached after 1 of the block's threads exited");
  EXPECT_DEATH(launch<blockReduceAfterAnExit>(dim3(1), dim3(64), 0, nullptr, out, 5u),
               "blockReduceAfterAnExit.*thread 5 exited while the block waits at blockReduce");
  EXPECT_DEATH(launch<warpReduceAfterAnExit>(dim3(1), dim3(64), 0, nullptr, out),
               "warpReduceAfterAnExit.*warpReduce names thread 31, which has exited");
  EXPECT_DEATH(launch<reduceToGlobalAfterAnExit>(dim3(1), dim3(64), 0, nullptr, out),
               "reduceToGlobalAfterAnExit.*blockReduceToGlobal reached 60 times by a block of 64");
  EXPECT_DEATH(launch<shuffleNamesAnExitedLane>(dim3(1), dim3(32), 0, nullptr, out),
               "shuffleNamesAnExitedLane.*__shfl_down_sync names thread 7, which has exited");
  EXPECT_DEATH(launch<shuffleReadsPastAPartialWarp>(dim3(1), dim3(45), 0, nullptr, out),
               "shuffleReadsPastAPartialWarp.*thread 43 reads lane 13, which does not take part");
  EXPECT_DEATH(launch<lanesMeetAtDifferentOperations>(dim3(1), dim3(32), 0, nullptr, bits),
               "lanesMeetAtDifferentOperations.*different warp operations");
  cudaFree(out);
  cudaFree(bits);
}

// ---- shared memory starts as NaN in every block -----------------------------------------

// Block 0 writes shared memory and block 1 only reads it: on a GPU block 1
// gets whatever was there, here the NaN pattern.
__global__ void readsUnwrittenStaticShared(double* out, int* counts) {
  __shared__ double values[64];
  __shared__ int count;
  if (blockIdx.x == 0) {
    values[threadIdx.x] = 1.0;
    if (threadIdx.x == 0) count = 0;
  }
  __syncthreads();
  out[blockIdx.x * 64 + threadIdx.x] = values[threadIdx.x];
  if (threadIdx.x == 0) counts[blockIdx.x] = count;
}

__global__ void readsUnwrittenDynamicShared(double* out) {
  ZERBAL_DYNAMIC_SHARED(double, values);
  double* v = values;
  if (blockIdx.x == 0) v[threadIdx.x] = 1.0;
  out[blockIdx.x * 64 + threadIdx.x] = v[threadIdx.x];
}

TEST(HostFidelity, SharedMemoryStartsAsNaNInEveryBlock) {
  double* out;
  int* counts;
  ASSERT_EQ(cudaMalloc(&out, 128 * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&counts, 2 * sizeof(int)), cudaSuccess);
  for (bool dynamic : {false, true}) {
    if (dynamic) {
      launch<readsUnwrittenDynamicShared>(dim3(2), dim3(64), 64 * sizeof(double), nullptr, out);
    } else {
      launch<readsUnwrittenStaticShared>(dim3(2), dim3(64), 0, nullptr, out, counts);
      EXPECT_EQ(counts[0], 0);
      EXPECT_EQ(counts[1], 0x7fffffff) << "an int reads the pattern as 0x7fffffff";
    }
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int t = 0; t < 64; ++t) {
      EXPECT_EQ(out[t], 1.0) << (dynamic ? "dynamic" : "static") << ", thread " << t;
      EXPECT_TRUE(std::isnan(out[64 + t])) << (dynamic ? "dynamic" : "static") << ", thread " << t;
    }
  }
  cudaFree(out);
  cudaFree(counts);
}

// ---- writes past the end of an allocation ----------------------------------------------------

__global__ void writesOnePastTheEnd(double* x, int n) {
  x[threadIdx.x] = 1.0;
  if (threadIdx.x == 0) x[n] = 2.0;
}

TEST(HostFidelityDeathTest, AWritePastTheEndIsCaught) {
  // Both sizes: within the alignment padding, and exactly on its boundary.
  for (int n : {125, 128}) {
    double* x;
    ASSERT_EQ(cudaMalloc(&x, n * sizeof(double)), cudaSuccess);
    EXPECT_DEATH(launch<writesOnePastTheEnd>(dim3(1), dim3(n), 0, nullptr, x, n),
                 "writesOnePastTheEnd, argument 0 .*8 bytes were written past the end of "
                 "an allocation of " +
                     std::to_string(n * 8) + " bytes");
    EXPECT_DEATH(
        {
          x[n] = 0.0;
          cudaFree(x);
        },
        "cudaFree: 8 bytes were written past the end");
    EXPECT_DEATH(
        {
          std::memset(x + n, 0, 3);
          cudaDeviceSynchronize();
        },
        "cudaDeviceSynchronize: 3 bytes were written past the end");
    x[n - 1] = 1.0;  // the last element is the allocation's own
    EXPECT_EQ(cudaFree(x), cudaSuccess);
  }
}

// ---- kernel arguments must point to memory an allocation call produced ----------------------

__global__ void scale(double* x, double a) {
  x[threadIdx.x] *= a;
}

__global__ void copyOut(const double* x, int n, double* y) {
  if (threadIdx.x < unsigned(n)) y[threadIdx.x] = x[threadIdx.x];
}

TEST(HostFidelityDeathTest, KernelArgumentsIntoPlainHostMemoryAreRefused) {
  std::vector<double> host(32, 1.0);
  EXPECT_DEATH(launch<scale>(dim3(1), dim3(32), 0, nullptr, host.data(), 2.0),
               "scale, argument 0 .*no cudaMalloc or cudaHostAlloc produced");
  double *x, *freed;
  ASSERT_EQ(cudaMalloc(&x, 32 * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&freed, 32 * sizeof(double)), cudaSuccess);
  cudaFree(freed);
  EXPECT_DEATH(launch<copyOut>(dim3(1), dim3(32), 0, nullptr, x, 32, freed),
               "copyOut, argument 2 .*no cudaMalloc");
  // Null, interior and one-past-the-end pointers, and mapped host memory, are
  // all a kernel may be given.
  double* mapped;
  ASSERT_EQ(cudaHostAlloc(&mapped, 32 * sizeof(double), cudaHostAllocMapped), cudaSuccess);
  for (int i = 0; i < 32; ++i) x[i] = i;
  launch<copyOut>(dim3(1), dim3(32), 0, nullptr, x + 16, 16, mapped);
  launch<copyOut>(dim3(1), dim3(32), 0, nullptr, x + 32, 0, static_cast<double*>(nullptr));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(mapped[15], 31.0);
  cudaFree(x);
  cudaFreeHost(mapped);
}

}  // namespace
