#include <cmath>
#include <cstdint>

#include "kkt/riccati/riccati_kernels.h"
#include "platform/collectives.h"
#include "platform/device_helpers.h"
#include "platform/launch.h"

namespace zerbal {

namespace {

constexpr std::int32_t kMinBlockBound = 24;
constexpr std::int32_t kMaxBlockBound = 128;
// Dynamic shared memory a kernel may use without raising its attribute.
constexpr std::size_t kDefaultDynamicShared = 49152;

// ---- factorisation ---------------------------------------------------------------

struct FactorBuffers {
  double* current;  // S_k, then U_k in its upper triangle
  double* alt[2];   // X_(k-1) in one, W then X_k in the other
  double* v;
  double* flag;  // reciprocal pivot, or -1 after a failure
};

__device__ FactorBuffers factorBuffers(double* smem, std::int32_t b) {
  const std::int64_t bb = static_cast<std::int64_t>(b) * b;
  return {smem, {smem + bb, smem + 2 * bb}, smem + 3 * bb, smem + 4 * bb};
}

// S_k = D_kk - Cp' T_(k-1)^-1 Cp with T^-1 = X X': W = X' Cp, V = X W, then
// S -= V' Cp. Cp is s' x sk (rows of the previous block).
__device__ void subtractSchurTerm(double* S, const double* X, double* W, double* V,
                                  const double* Cp, int sp, int sk) {
  const unsigned tid = threadIdx.x, step = blockDim.x;
  __syncthreads();
  for (unsigned item = tid; item < unsigned(sp * sk); item += step) {
    const int i = int(item) % sp, c = int(item) / sp;
    double acc = 0.0;
    for (int j = 0; j <= i; ++j) acc = fma(X[j * sp + i], Cp[j * sk + c], acc);
    W[c * sp + i] = acc;
  }
  __syncthreads();
  for (unsigned item = tid; item < unsigned(sp * sk); item += step) {
    const int i = int(item) % sp, c = int(item) / sp;
    double acc = 0.0;
    for (int j = i; j < sp; ++j) acc = fma(X[i * sp + j], W[c * sp + j], acc);
    V[c * sp + i] = acc;
  }
  __syncthreads();
  for (unsigned item = tid; item < unsigned(sk * sk); item += step) {
    const int r = int(item) / sk, c = int(item) % sk;
    double acc = 0.0;
    for (int j = 0; j < sp; ++j) acc = fma(V[r * sp + j], Cp[j * sk + c], acc);
    S[r * sk + c] -= acc;
  }
  __syncthreads();
}

// Pivot of column j by the first warp; lane 0 publishes its reciprocal, or
// records the failure. A NaN pivot passes: only d <= 0 fails.
__device__ void pivot(double* S, double* flag, int sk, int j, double eps, std::int32_t* info,
                      std::int64_t k) {
  const unsigned lane = threadIdx.x;
  double part = 0.0;
  for (int i = int(lane); i < j; i += 32) part = fma(S[i * sk + j], S[i * sk + j], part);
  const double sigma = warpReduce(part, SumOp{});
  if (lane != 0) return;
  const double d = (S[j * sk + j] + eps) - sigma;
  if (d <= 0.0) {
    *info = static_cast<std::int32_t>(100 * k + j + 1);
    *flag = -1.0;
    return;
  }
  const double u = sqrt(d);
  S[j * sk + j] = u;
  *flag = 1.0 / u;
}

// Row j of U beside column j of X = U^-1, both from the rows and columns
// before j. Products are rounded and subtracted one by one.
__device__ void rowAndInverseColumn(double* S, double* X, int sk, int j, double f) {
  const int rowItems = sk - j - 1;
  for (unsigned t = threadIdx.x; t < unsigned(rowItems + sk); t += blockDim.x) {
    if (int(t) < rowItems) {
      const int c = j + 1 + int(t);
      double acc = S[j * sk + c];
      for (int i = 0; i < j; ++i) acc -= S[i * sk + j] * S[i * sk + c];
      S[j * sk + c] = acc * f;
    } else {
      const int r = int(t) - rowItems;
      double acc = r == j ? 1.0 : 0.0;
      for (int i = 0; i < j; ++i) acc -= X[r * sk + i] * S[i * sk + j];
      X[r * sk + j] = acc * f;
    }
  }
}

}  // namespace

__global__ void tb_smem_factorize_kernel(double* L, const double* D, const double* C,
                                         const std::int64_t* diagOff, const std::int64_t* offOff,
                                         const std::int32_t* s, std::int64_t diagStride,
                                         std::int64_t offStride, std::int64_t nb,
                                         std::int32_t* info, std::int32_t b, double eps) {
  ZERBAL_DYNAMIC_SHARED(double, smem);
  const FactorBuffers buf = factorBuffers(smem, b);
  const std::int64_t p = blockIdx.x;
  const unsigned tid = threadIdx.x, step = blockDim.x;
  const double* Dp = D + p * diagStride;
  double* Lp = L + p * diagStride;
  int src = 0;
  for (std::int64_t k = 0; k < nb; ++k) {
    const int sk = s[k];
    for (unsigned i = tid; i < unsigned(sk * sk); i += step) buf.current[i] = Dp[diagOff[k] + i];
    double* X = buf.alt[1 - src];
    if (k > 0) {
      subtractSchurTerm(buf.current, buf.alt[src], X, buf.v, C + p * offStride + offOff[k - 1],
                        s[k - 1], sk);
    } else {
      __syncthreads();
    }
    for (int j = 0; j < sk; ++j) {
      if (tid < 32) pivot(buf.current, buf.flag, sk, j, eps, info + p, k);
      __syncthreads();
      const double f = *buf.flag;
      if (f < 0.0) return;
      rowAndInverseColumn(buf.current, X, sk, j, f);
      __syncthreads();
    }
    for (unsigned i = tid; i < unsigned(sk * sk); i += step) Lp[diagOff[k] + i] = X[i];
    __syncthreads();
    src = 1 - src;
  }
  if (tid == 0) info[p] = 0;
}

namespace {

// ---- solves ------------------------------------------------------------------------

template <int R>
struct SolveTargets {
  double* x[R];
};

struct SolveTables {
  const double* L;
  const double* C;
  const std::int64_t* diagOff;
  const std::int64_t* offOff;
  const std::int32_t* vecOff;
  const std::int32_t* s;
  std::int64_t diagStride, offStride, n, nb;
  std::int32_t b;
};

// Shared layout: the X block, R segments of b, R intermediates of b.
template <int R>
struct SolveBuffers {
  double* X;
  double* seg;  // segment r at seg + r * b
  double* mid;  // intermediate r at mid + r * b
};

template <int R>
__device__ void loadBlock(const SolveBuffers<R>& buf, const double* Lp, const SolveTables& t,
                          std::int64_t k) {
  const int sk = t.s[k];
  for (unsigned i = threadIdx.x; i < unsigned(sk * sk); i += blockDim.x) {
    buf.X[i] = Lp[t.diagOff[k] + i];
  }
}

template <int R>
__device__ void loadSegment(const SolveBuffers<R>& buf, double* const (&xp)[R],
                            const SolveTables& t, std::int64_t k) {
  const int sk = t.s[k];
  for (unsigned item = threadIdx.x; item < unsigned(R * sk); item += blockDim.x) {
    const int r = int(item) / sk, i = int(item) % sk;
    buf.seg[r * t.b + i] = xp[r][t.vecOff[k] + i];
  }
}

// mid = X' seg for the block of size sk.
template <int R>
__device__ void applyXTransposed(const SolveBuffers<R>& buf, int sk, std::int32_t b) {
  for (unsigned item = threadIdx.x; item < unsigned(R * sk); item += blockDim.x) {
    const int r = int(item) / sk, i = int(item) % sk;
    double acc = 0.0;
    for (int j = 0; j <= i; ++j) acc = fma(buf.X[j * sk + i], buf.seg[r * b + j], acc);
    buf.mid[r * b + i] = acc;
  }
}

// (X mid)[i] for vector r.
template <int R>
__device__ double applyXRow(const SolveBuffers<R>& buf, int sk, std::int32_t b, int r, int i) {
  double acc = 0.0;
  for (int j = i; j < sk; ++j) acc = fma(buf.X[i * sk + j], buf.mid[r * b + j], acc);
  return acc;
}

template <int R>
__device__ void forwardSweep(const SolveBuffers<R>& buf, double* const (&xp)[R], const double* Lp,
                             const double* Cp, const SolveTables& t) {
  for (std::int64_t k = 1; k < t.nb; ++k) {
    const int sp = t.s[k - 1], sk = t.s[k];
    loadBlock(buf, Lp, t, k - 1);
    loadSegment(buf, xp, t, k - 1);
    __syncthreads();
    applyXTransposed(buf, sp, t.b);
    __syncthreads();
    for (unsigned item = threadIdx.x; item < unsigned(R * sp); item += blockDim.x) {
      const int r = int(item) / sp, i = int(item) % sp;
      buf.seg[r * t.b + i] = applyXRow(buf, sp, t.b, r, i);
    }
    __syncthreads();
    const double* Ck = Cp + t.offOff[k - 1];
    for (unsigned item = threadIdx.x; item < unsigned(R * sk); item += blockDim.x) {
      const int r = int(item) / sk, i = int(item) % sk;
      double acc = 0.0;
      for (int j = 0; j < sp; ++j) acc = fma(Ck[j * sk + i], buf.seg[r * t.b + j], acc);
      xp[r][t.vecOff[k] + i] -= acc;
    }
    __syncthreads();
  }
}

template <int R>
__device__ void backwardSweep(const SolveBuffers<R>& buf, double* const (&xp)[R], const double* Lp,
                              const double* Cp, const SolveTables& t) {
  for (std::int64_t k = t.nb - 1; k >= 0; --k) {
    const int sk = t.s[k];
    if (k < t.nb - 1) {
      const int sn = t.s[k + 1];
      loadSegment(buf, xp, t, k + 1);
      __syncthreads();
      const double* Ck = Cp + t.offOff[k];
      for (unsigned item = threadIdx.x; item < unsigned(R * sk); item += blockDim.x) {
        const int r = int(item) / sk, i = int(item) % sk;
        double acc = 0.0;
        for (int j = 0; j < sn; ++j) acc = fma(Ck[i * sn + j], buf.seg[r * t.b + j], acc);
        xp[r][t.vecOff[k] + i] -= acc;
      }
      __syncthreads();
    }
    loadBlock(buf, Lp, t, k);
    loadSegment(buf, xp, t, k);
    __syncthreads();
    applyXTransposed(buf, sk, t.b);
    __syncthreads();
    for (unsigned item = threadIdx.x; item < unsigned(R * sk); item += blockDim.x) {
      const int r = int(item) / sk, i = int(item) % sk;
      xp[r][t.vecOff[k] + i] = applyXRow(buf, sk, t.b, r, i);
    }
    __syncthreads();
  }
}

template <int R>
__device__ void solveProblem(const SolveTargets<R>& targets, const SolveTables& t) {
  ZERBAL_DYNAMIC_SHARED(double, smem);
  const std::int64_t bb = static_cast<std::int64_t>(t.b) * t.b;
  const SolveBuffers<R> buf{smem, smem + bb, smem + bb + R * t.b};
  const std::int64_t p = blockIdx.x;
  double* xp[R];
  for (int r = 0; r < R; ++r) xp[r] = targets.x[r] + p * t.n;
  const double* Lp = t.L + p * t.diagStride;
  const double* Cp = t.C + p * t.offStride;
  forwardSweep(buf, xp, Lp, Cp, t);
  backwardSweep(buf, xp, Lp, Cp, t);
}

__global__ void tb_smem_solve_kernel(SolveTargets<1> targets, SolveTables tables) {
  solveProblem(targets, tables);
}

__global__ void tb_smem_solve2_kernel(SolveTargets<2> targets, SolveTables tables) {
  solveProblem(targets, tables);
}

// Raises the kernel's dynamic shared memory limit when the launch needs more
// than the default; the device refuses the launch if it cannot.
template <auto kernel>
void allowDynamicShared(std::size_t bytes) {
  if (bytes > kDefaultDynamicShared) {
    cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                         static_cast<int>(bytes));
  }
}

bool refused(std::int32_t b, std::int64_t batch) {
  return b > riccati_max_block_size() || batch < 1;
}

}  // namespace

std::int32_t riccati_block_bound(std::int64_t optinBytes) {
  const std::uint64_t words = optinBytes < 16 ? 1 : static_cast<std::uint64_t>(optinBytes) / 8;
  const double root = std::sqrt(static_cast<double>(words - 1) / 4.0);
  if (root >= kMaxBlockBound) return kMaxBlockBound;
  const auto bound = static_cast<std::int32_t>(root);
  return bound < kMinBlockBound ? kMinBlockBound : bound;
}

std::int32_t riccati_max_block_size() {
  int device = 0;
  int optin = 0;
  if (cudaGetDevice(&device) != cudaSuccess ||
      cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, device) !=
          cudaSuccess) {
    cudaGetLastError();  // answered by the fallback, not left for the next check
    return riccati_block_bound(static_cast<std::int64_t>(kDefaultDynamicShared));
  }
  return riccati_block_bound(optin);
}

bool tb_smem_factorize(double* L, const double* D, const double* C, const std::int64_t* diagOff,
                       const std::int64_t* offOff, const std::int32_t* s, std::int64_t diagStride,
                       std::int64_t offStride, std::int64_t nb, std::int32_t b, std::int64_t batch,
                       std::int32_t* info, double eps, cudaStream_t stream) {
  if (refused(b, batch)) return false;
  const std::size_t bytes = riccatiFactorSharedBytes(b);
  allowDynamicShared<tb_smem_factorize_kernel>(bytes);
  launch<tb_smem_factorize_kernel>(dim3(static_cast<unsigned>(batch)), dim3(kRiccatiThreads), bytes,
                                   stream, L, D, C, diagOff, offOff, s, diagStride, offStride, nb,
                                   info, b, eps);
  return true;
}

void tb_smem_solve(double* x, const double* L, const double* C, const std::int64_t* diagOff,
                   const std::int64_t* offOff, const std::int32_t* vecOff, const std::int32_t* s,
                   std::int64_t diagStride, std::int64_t offStride, std::int64_t n, std::int64_t nb,
                   std::int32_t b, std::int64_t batch, cudaStream_t stream) {
  if (refused(b, batch)) return;
  const std::size_t bytes = riccatiSolveSharedBytes(b);
  allowDynamicShared<tb_smem_solve_kernel>(bytes);
  launch<tb_smem_solve_kernel>(
      dim3(static_cast<unsigned>(batch)), dim3(kRiccatiThreads), bytes, stream,
      SolveTargets<1>{{x}},
      SolveTables{L, C, diagOff, offOff, vecOff, s, diagStride, offStride, n, nb, b});
}

void tb_smem_solve2(double* x1, double* x2, const double* L, const double* C,
                    const std::int64_t* diagOff, const std::int64_t* offOff,
                    const std::int32_t* vecOff, const std::int32_t* s, std::int64_t diagStride,
                    std::int64_t offStride, std::int64_t n, std::int64_t nb, std::int32_t b,
                    std::int64_t batch, cudaStream_t stream) {
  if (refused(b, batch)) return;
  const std::size_t bytes = riccatiSolve2SharedBytes(b);
  allowDynamicShared<tb_smem_solve2_kernel>(bytes);
  launch<tb_smem_solve2_kernel>(
      dim3(static_cast<unsigned>(batch)), dim3(kRiccatiThreads), bytes, stream,
      SolveTargets<2>{{x1, x2}},
      SolveTables{L, C, diagOff, offOff, vecOff, s, diagStride, offStride, n, nb, b});
}

}  // namespace zerbal
