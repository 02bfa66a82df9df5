// Cost of the host executor per thread slot, against plain C++ loops over the
// same data: an element-wise kernel, and a batched block reduction written
// three ways (raw warp shuffles, the collective to a global result, the
// collective returned to the threads); on one worker and on all of them.
// Compiled into an executable and into a shared library, as the Python
// module runs kernels.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "platform/cuda.h"
#include "platform/host/control.h"
#include "platform/host/workers.h"

namespace executor_bench {

using Clock = std::chrono::steady_clock;

// The fastest of reps runs: the machine is shared, and interference only
// ever adds time.
double secondsPer(int reps, const std::function<void()>& f) {
  f();  // warm-up: fibers, pages
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

__global__ void axpy(double* y, const double* x, double a, unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = a * x[i] + y[i];
}

__global__ void rawShuffleSum(const double* x, double* out, int n) {
  __shared__ double warpSums[8];
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned b = blockIdx.y;
  double v = i < unsigned(n) ? x[std::size_t(b) * n + i] : 0.0;
  for (int o = 16; o > 0; o /= 2) v += __shfl_down_sync(0xffffffffu, v, o);
  if (threadIdx.x % 32 == 0) warpSums[threadIdx.x / 32] = v;
  __syncthreads();
  if (threadIdx.x < 32) {
    v = threadIdx.x < 8 ? warpSums[threadIdx.x] : 0.0;
    for (int o = 16; o > 0; o /= 2) v += __shfl_down_sync(0xffffffffu, v, o);
    if (threadIdx.x == 0) atomicAdd(out + b, v);
  }
}

__global__ void collectiveToGlobal(const double* x, double* out, int n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned b = blockIdx.y;
  const double v = i < unsigned(n) ? x[std::size_t(b) * n + i] : 0.0;
  zerbal::blockReduceToGlobal(out + b, v, zerbal::SumOp{});
}

__global__ void collectiveToThreads(const double* x, double* out, int n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned b = blockIdx.y;
  const double v = i < unsigned(n) ? x[std::size_t(b) * n + i] : 0.0;
  const double s = zerbal::blockReduce(v, zerbal::SumOp{});
  if (threadIdx.x == 0) atomicAdd(out + b, s);
}

__global__ void switchTwice() {
  __syncthreads();
  __syncthreads();
}

void report(const char* what, double seconds, double slots, double plain) {
  std::printf("  %-34s %8.2f ns/slot   plain loop %6.2f ns/slot   ratio %6.2f\n", what,
              seconds / slots * 1e9, plain / slots * 1e9, seconds / plain);
}

void runAll(unsigned workers) {
  zerbal::host::setWorkerLimit(workers);
  std::printf("%u worker%s\n", zerbal::host::workerCount(), workers == 1 ? "" : "s");

  const unsigned n = 1u << 22;
  std::vector<double> xs(n, 1.5), ys(n, 2.0);
  double *x, *y;
  cudaMalloc(&x, n * sizeof(double));
  cudaMalloc(&y, n * sizeof(double));
  std::copy(xs.begin(), xs.end(), x);
  std::copy(ys.begin(), ys.end(), y);
  const double kernel = secondsPer(20, [&] {
    zerbal::launch<axpy>(dim3((n + 255) / 256), dim3(256), 0, nullptr, y, x, 0.5, n);
  });
  const double plain = secondsPer(20, [&] {
    zerbal::host::parallelFor(n / 4096, [&](std::size_t c) {
      for (std::size_t i = c * 4096; i < (c + 1) * 4096; ++i) ys[i] = 0.5 * xs[i] + ys[i];
    });
  });
  report("element-wise (axpy, 2^22)", kernel, n, plain);

  const int B = 1024, m = 1000;
  const unsigned blocksX = (m + 255) / 256;
  const double slots = double(B) * blocksX * 256;
  std::vector<double> data(std::size_t(B) * m, 0.25), sums(B);
  double *d, *out;
  cudaMalloc(&d, data.size() * sizeof(double));
  cudaMalloc(&out, B * sizeof(double));
  std::copy(data.begin(), data.end(), d);
  const double loop = secondsPer(10, [&] {
    zerbal::host::parallelFor(B, [&](std::size_t b) {
      double s = 0;
      for (int i = 0; i < m; ++i) s += data[b * m + i];
      sums[b] = s;
    });
  });
  const dim3 grid(blocksX, B);
  report(
      "reduction: raw shuffles",
      secondsPer(3, [&] { zerbal::launch<rawShuffleSum>(grid, dim3(256), 0, nullptr, d, out, m); }),
      slots, loop);
  report(
      "reduction: collective to global",
      secondsPer(
          10, [&] { zerbal::launch<collectiveToGlobal>(grid, dim3(256), 0, nullptr, d, out, m); }),
      slots, loop);
  report(
      "reduction: collective to threads",
      secondsPer(
          5, [&] { zerbal::launch<collectiveToThreads>(grid, dim3(256), 0, nullptr, d, out, m); }),
      slots, loop);

  // Every thread runs three times: from its start, and after each barrier.
  for (unsigned threads : {32u, 256u, 1024u}) {
    const unsigned blocks = 65536 / threads;
    const double resume = secondsPer(
        5, [&] { zerbal::launch<switchTwice>(dim3(blocks), dim3(threads), 0, nullptr); });
    std::printf("  fiber resume, blocks of %4u threads %8.2f ns\n", threads,
                resume / (3.0 * blocks * threads) * 1e9);
  }
  cudaFree(x);
  cudaFree(y);
  cudaFree(d);
  cudaFree(out);
}

}  // namespace executor_bench

inline void runExecutorBench() {
  executor_bench::runAll(1);
  executor_bench::runAll(0);
}
