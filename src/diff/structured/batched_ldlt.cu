#include <atomic>

#include "diff/structured/batched_ldlt.h"
#include "diff/structured/batched_ldlt_math.h"
#include "platform/collectives.h"
#include "platform/launch.h"

namespace zerbal {

namespace {

std::atomic<std::int32_t> g_ldlt_kernel_mode{0};

constexpr unsigned kWarpBlock = 128;
constexpr std::int64_t kWarpMaxOrder = 32;
// Up to this order one thread's sequential recurrence (n^2 / 2 multiply-adds
// per sweep) is no longer than a warp's chain of 2n shuffle trees, and it
// needs no lane to wait for another.
constexpr std::int64_t kThreadMaxOrder = 16;
constexpr std::int64_t kBlockMaxOrder = 64;
constexpr std::size_t kWarpMrhsSharedBytes = 4 * 1024 * sizeof(double);
// Without an opt-in every device grants a block this much shared memory.
constexpr std::size_t kDefaultSharedBytes = 48 * 1024;

enum class Variant { Thread, Warp, Block };

// Problem of this warp in a launch of four warps per 128-thread block.
__device__ inline std::int64_t warpProblem() {
  return (static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x) / 32;
}

__device__ inline unsigned laneIndex() {
  return threadIdx.x & 31u;
}

unsigned clampThreads(std::int64_t v) {
  return static_cast<unsigned>(v <= 32 ? 32 : (v > 255 ? 256 : v));
}

std::size_t blockFactorBytes(std::int64_t n) {
  return static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * sizeof(double);
}

// The automatic choice for a factorisation or a solve of one right-hand side.
Variant automaticVariant(std::int64_t n) {
  if (n <= kThreadMaxOrder) return Variant::Thread;
  if (n <= kWarpMaxOrder) return Variant::Warp;
  return n <= kBlockMaxOrder ? Variant::Block : Variant::Thread;
}

Variant factorVariant(std::int64_t n) {
  switch (get_ldlt_kernel_mode()) {
    case 1:
      return Variant::Thread;
    case 2:
      if (n <= kWarpMaxOrder) return Variant::Warp;
      break;
    case 3:
      if (blockFactorBytes(n) <= kDefaultSharedBytes) return Variant::Block;
      break;
    default:
      break;
  }
  return automaticVariant(n);
}

Variant solveVariant(std::int64_t n) {
  switch (get_ldlt_kernel_mode()) {
    case 1:
      return Variant::Thread;
    case 2:
      if (n <= kWarpMaxOrder) return Variant::Warp;
      break;
    case 3:
      return Variant::Block;
    default:
      break;
  }
  return automaticVariant(n);
}

Variant mrhsVariant(std::int64_t n, std::int64_t nrhs) {
  switch (get_ldlt_kernel_mode()) {
    case 1:
      return Variant::Thread;
    case 2:
      if (n <= kWarpMaxOrder) return Variant::Warp;
      break;
    case 3:
      return Variant::Block;
    default:
      break;
  }
  if (n <= kWarpMaxOrder && nrhs <= 32) return Variant::Warp;
  return n <= kBlockMaxOrder ? Variant::Block : Variant::Thread;
}

dim3 warpGrid(std::int64_t batch) {
  return dim3(static_cast<unsigned>((batch + 3) / 4));
}

}  // namespace

void set_ldlt_kernel_mode(std::int32_t mode) {
  g_ldlt_kernel_mode.store(mode);
}

std::int32_t get_ldlt_kernel_mode() {
  return g_ldlt_kernel_mode.load();
}

// ---- factorisation ----------------------------------------------------------------

__global__ void diff_wb_ldlt_factor_warp_kernel(double* A, std::int64_t batch, std::int64_t n) {
  const std::int64_t p = warpProblem();
  if (p >= batch || n < 1) return;
  double* a = A + p * n * n;
  const std::int64_t lane = laneIndex();
  for (std::int64_t j = 0; j < n; ++j) {
    // The diagonal is read before the reduction: lane 0 overwrites it after.
    const double diagonal = a[j + j * n];
    const double term = lane < j ? (a[j + lane * n] * a[j + lane * n]) * a[lane + lane * n] : 0.0;
    const double pivot = diagonal - warpReduce(term, SumOp());
    if (lane == 0) a[j + j * n] = pivot;
    if (pivot != 0.0) {
      const double r = 1.0 / pivot;
      const std::int64_t i = j + 1 + lane;
      if (i < n) a[i + j * n] = r * ldltColumnEntry(a, n, i, j);
    }
    __syncwarp();
  }
}

__global__ void diff_wb_ldlt_factor_block_kernel(double* A, std::int64_t batch, std::int64_t n) {
  const std::int64_t p = blockIdx.x;
  if (p >= batch || n < 1) return;
  ZERBAL_DYNAMIC_SHARED(double, smem);
  double* a = smem;
  double* g = A + p * n * n;
  const std::int64_t u = threadIdx.x, T = blockDim.x;
  for (std::int64_t e = u; e < n * n; e += T) a[e] = g[e];
  __syncthreads();
  for (std::int64_t j = 0; j < n; ++j) {
    const double diagonal = a[j + j * n];
    double partial = 0.0;
    for (std::int64_t t = u; t < j; t += T) {
      partial = fma(a[j + t * n] * a[j + t * n], a[t + t * n], partial);
    }
    const double pivot = diagonal - blockReduce(partial, SumOp());
    if (u == 0) a[j + j * n] = pivot;
    if (pivot != 0.0) {
      const double r = 1.0 / pivot;
      for (std::int64_t i = j + 1 + u; i < n; i += T)
        a[i + j * n] = r * ldltColumnEntry(a, n, i, j);
    }
    __syncthreads();
  }
  for (std::int64_t e = u; e < n * n; e += T) g[e] = a[e];
}

__global__ void diff_wb_ldlt_factor_kernel(double* A, std::int64_t batch, std::int64_t n) {
  const std::int64_t p = blockIdx.x;
  if (p >= batch || n < 1) return;
  ldltFactorSequential(A + p * n * n, n);
}

// ---- one right-hand side -------------------------------------------------------

__global__ void diff_wb_ldlt_solve_warp_kernel(const double* LD, double* x, std::int64_t batch,
                                               std::int64_t n) {
  const std::int64_t p = warpProblem();
  if (p >= batch || n < 1) return;
  const double* a = LD + p * n * n;
  double* y = x + p * n;
  const std::int64_t lane = laneIndex();
  for (std::int64_t i = 0; i < n; ++i) {
    const double sum = warpReduce(lane < i ? a[i + lane * n] * y[lane] : 0.0, SumOp());
    if (lane == 0) y[i] -= sum;
    __syncwarp();
  }
  if (lane < n) y[lane] = ldltDiagonalStep(y[lane], a[lane + lane * n]);
  __syncwarp();
  for (std::int64_t i = n - 1; i >= 0; --i) {
    const bool below = lane > i && lane < n;
    const double sum = warpReduce(below ? a[lane + i * n] * y[lane] : 0.0, SumOp());
    if (lane == 0) y[i] -= sum;
    __syncwarp();
  }
}

__global__ void diff_wb_ldlt_solve_block_kernel(const double* LD, double* x, std::int64_t batch,
                                                std::int64_t n) {
  const std::int64_t p = blockIdx.x;
  if (p >= batch || n < 1) return;
  ZERBAL_DYNAMIC_SHARED(double, smem);
  double* y = smem;
  const double* a = LD + p * n * n;
  double* g = x + p * n;
  const std::int64_t u = threadIdx.x, T = blockDim.x;
  for (std::int64_t i = u; i < n; i += T) y[i] = g[i];
  __syncthreads();
  for (std::int64_t i = 0; i < n; ++i) {
    double partial = 0.0;
    for (std::int64_t t = u; t < i; t += T) partial = fma(a[i + t * n], y[t], partial);
    const double sum = blockReduce(partial, SumOp());
    if (u == 0) y[i] -= sum;
    __syncthreads();
  }
  for (std::int64_t i = u; i < n; i += T) y[i] = ldltDiagonalStep(y[i], a[i + i * n]);
  __syncthreads();
  for (std::int64_t i = n - 1; i >= 0; --i) {
    double partial = 0.0;
    for (std::int64_t t = i + 1 + u; t < n; t += T) partial = fma(a[t + i * n], y[t], partial);
    const double sum = blockReduce(partial, SumOp());
    if (u == 0) y[i] -= sum;
    __syncthreads();
  }
  for (std::int64_t i = u; i < n; i += T) g[i] = y[i];
}

__global__ void diff_wb_ldlt_solve_kernel(const double* LD, double* x, std::int64_t batch,
                                          std::int64_t n) {
  const std::int64_t p = blockIdx.x;
  if (p >= batch || n < 1) return;
  ldltSolveSequential(LD + p * n * n, x + p * n, n, 1);
}

// ---- several right-hand sides ----------------------------------------------------

__global__ void diff_wb_ldlt_solve_mrhs_warp_kernel(const double* LD, double* X, std::int64_t batch,
                                                    std::int64_t n, std::int64_t nrhs) {
  const std::int64_t p = warpProblem();
  if (p >= batch || n < 1 || nrhs < 1) return;
  ZERBAL_DYNAMIC_SHARED(double, smem);
  const std::int64_t lane = laneIndex();
  // Entry i of this lane's column at 32 i + lane of the warp's 1024 doubles.
  double* column = static_cast<double*>(smem) + 1024 * (threadIdx.x / 32) + lane;
  const double* a = LD + p * n * n;
  for (std::int64_t start = 0; start < nrhs; start += 32) {
    const std::int64_t c = start + lane;
    if (c >= nrhs) continue;
    double* g = X + (p * nrhs + c) * n;
    for (std::int64_t i = 0; i < n; ++i) column[32 * i] = g[i];
    ldltSolveSequential(a, column, n, 32);
    for (std::int64_t i = 0; i < n; ++i) g[i] = column[32 * i];
  }
}

__global__ void diff_wb_ldlt_solve_mrhs_block_kernel(const double* LD, double* X,
                                                     std::int64_t batch, std::int64_t n,
                                                     std::int64_t nrhs) {
  const std::int64_t p = blockIdx.x;
  if (p >= batch || n < 1) return;
  const double* a = LD + p * n * n;
  for (std::int64_t c = threadIdx.x; c < nrhs; c += blockDim.x) {
    ldltSolveSequential(a, X + (p * nrhs + c) * n, n, 1);
  }
}

__global__ void diff_wb_ldlt_solve_mrhs_kernel(const double* LD, double* X, std::int64_t batch,
                                               std::int64_t n, std::int64_t nrhs) {
  const std::int64_t p = blockIdx.x;
  if (p >= batch || n < 1) return;
  for (std::int64_t c = 0; c < nrhs; ++c)
    ldltSolveSequential(LD + p * n * n, X + (p * nrhs + c) * n, n, 1);
}

// ---- dispatchers ------------------------------------------------------------------

void diff_wb_ldlt_factor(double* A, std::int64_t batch, std::int64_t n, cudaStream_t stream) {
  if (batch < 1 || n < 1) return;
  const dim3 grid(static_cast<unsigned>(batch));
  switch (factorVariant(n)) {
    case Variant::Warp:
      launch<diff_wb_ldlt_factor_warp_kernel>(warpGrid(batch), dim3(kWarpBlock), 0, stream, A,
                                              batch, n);
      break;
    case Variant::Block: {
      const unsigned threads = get_ldlt_kernel_mode() == 3 ? clampThreads(n) : unsigned(n);
      launch<diff_wb_ldlt_factor_block_kernel>(grid, dim3(threads), blockFactorBytes(n), stream, A,
                                               batch, n);
      break;
    }
    case Variant::Thread:
      launch<diff_wb_ldlt_factor_kernel>(grid, dim3(1), 0, stream, A, batch, n);
      break;
  }
}

void diff_wb_ldlt_solve(const double* LD, double* x, std::int64_t batch, std::int64_t n,
                        cudaStream_t stream) {
  if (batch < 1 || n < 1) return;
  const dim3 grid(static_cast<unsigned>(batch));
  switch (solveVariant(n)) {
    case Variant::Warp:
      launch<diff_wb_ldlt_solve_warp_kernel>(warpGrid(batch), dim3(kWarpBlock), 0, stream, LD, x,
                                             batch, n);
      break;
    case Variant::Block: {
      const unsigned threads = get_ldlt_kernel_mode() == 3 ? clampThreads(n) : unsigned(n);
      launch<diff_wb_ldlt_solve_block_kernel>(grid, dim3(threads),
                                              static_cast<std::size_t>(n) * sizeof(double), stream,
                                              LD, x, batch, n);
      break;
    }
    case Variant::Thread:
      launch<diff_wb_ldlt_solve_kernel>(grid, dim3(1), 0, stream, LD, x, batch, n);
      break;
  }
}

void diff_wb_ldlt_solve_mrhs(const double* LD, double* X, std::int64_t batch, std::int64_t n,
                             std::int64_t nrhs, cudaStream_t stream) {
  if (batch < 1 || n < 1) return;
  const dim3 grid(static_cast<unsigned>(batch));
  switch (mrhsVariant(n, nrhs)) {
    case Variant::Warp:
      launch<diff_wb_ldlt_solve_mrhs_warp_kernel>(
          warpGrid(batch), dim3(kWarpBlock), kWarpMrhsSharedBytes, stream, LD, X, batch, n, nrhs);
      break;
    case Variant::Block:
      launch<diff_wb_ldlt_solve_mrhs_block_kernel>(grid, dim3(clampThreads(nrhs)), 0, stream, LD, X,
                                                   batch, n, nrhs);
      break;
    case Variant::Thread:
      launch<diff_wb_ldlt_solve_mrhs_kernel>(grid, dim3(1), 0, stream, LD, X, batch, n, nrhs);
      break;
  }
}

}  // namespace zerbal
