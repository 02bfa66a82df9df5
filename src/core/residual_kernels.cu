#include <algorithm>

#include "core/batch_grid.h"
#include "core/residual_kernels.h"

namespace zerbal {

namespace {

// The fused kernel's block: its reduction tree is written for 256 partials.
constexpr unsigned kResidualThreads = 256;

// Lane i's value after the halving levels 128, 64 and 32 of a tree over
// sh[0..255], written back to sh[i]; lane i reads only entries no other lane
// writes.
__device__ __forceinline__ void foldToWarp(double* sh, unsigned i) {
  const double low = (sh[i] + sh[i + 128]) + (sh[i + 64] + sh[i + 192]);
  const double high = (sh[i + 32] + sh[i + 160]) + (sh[i + 96] + sh[i + 224]);
  sh[i] = low + high;
}

// The halving levels 16 to 1 over sh[0..31], in place; the sum ends in sh[0].
__device__ __forceinline__ void foldWarp(double* sh) {
  for (unsigned h = 16; h > 0; h /= 2) {
    for (unsigned i = 0; i < h; ++i) sh[i] += sh[i + h];
  }
}

}  // namespace

__global__ void scatter_add_z_x_to_rx_inf_kernel(double* w, const double* z_x,
                                                 const std::int64_t* positions, std::int64_t n,
                                                 std::int64_t count) {
  const std::int64_t b = blockIdx.x;
  // The positions are distinct, so no two threads touch one entry.
  for (std::int64_t k = threadIdx.x; k < count; k += blockDim.x) {
    w[b * n + positions[k]] += z_x[b * count + k];
  }
}

__global__ void fusedCompleteResidualsAndDotsKernel(
    std::int64_t n, std::int64_t m, std::int64_t batch, const double* q, const double* x,
    const double* b, const double* z, const double* s, const double* Px, const double* w,
    double* r_x, const double* Axs, double* r_z, const double* tau, const double* kappa,
    double* r_tau, double* qx, double* bz, double* sz, double* xPx) {
  const std::int64_t p = blockIdx.x;
  if (p >= batch) return;
  const double t = tau[p];
  double qxPart = 0.0;
  double xPxPart = 0.0;
  for (std::int64_t j = threadIdx.x; j < n; j += blockDim.x) {
    const std::int64_t k = p * n + j;
    qxPart = fma(q[k], x[k], qxPart);
    xPxPart = fma(x[k], Px[k], xPxPart);
    r_x[k] = (w[k] - Px[k]) - t * q[k];
  }
  double bzPart = 0.0;
  double szPart = 0.0;
  for (std::int64_t j = threadIdx.x; j < m; j += blockDim.x) {
    const std::int64_t k = p * m + j;
    bzPart = fma(b[k], z[k], bzPart);
    szPart = fma(z[k], s[k], szPart);
    r_z[k] = Axs[k] - t * b[k];
  }
  // A pairwise tree over the 256 partials, written out rather than taken from
  // the block collective: its order is part of this kernel's contract, so
  // both builds and every run give the same bits.
  __shared__ double sh_qx[kResidualThreads];
  __shared__ double sh_bz[kResidualThreads];
  __shared__ double sh_sz[kResidualThreads];
  __shared__ double sh_xPx[kResidualThreads];
  const unsigned i = threadIdx.x;
  sh_qx[i] = qxPart;
  sh_bz[i] = bzPart;
  sh_sz[i] = szPart;
  sh_xPx[i] = xPxPart;
  __syncthreads();
  // The levels 128, 64 and 32 of the tree for lane i of warp 0 come straight
  // from the partials; thread 0 then folds the last 32 values level by level.
  // The same additions as one barrier per level, with two synchronisation
  // points instead of nine (each costs a pass over the whole block on the
  // host build).
  if (i < 32) {
    foldToWarp(sh_qx, i);
    foldToWarp(sh_bz, i);
    foldToWarp(sh_sz, i);
    foldToWarp(sh_xPx, i);
  }
  if (i >= 32) return;
  __syncwarp();
  if (i != 0) return;
  foldWarp(sh_qx);
  foldWarp(sh_bz);
  foldWarp(sh_sz);
  foldWarp(sh_xPx);
  qx[p] = sh_qx[0];
  bz[p] = sh_bz[0];
  sz[p] = sh_sz[0];
  xPx[p] = sh_xPx[0];
  r_tau[p] = ((sh_qx[0] + sh_bz[0]) + kappa[p]) + sh_xPx[0] / t;
}

__global__ void accumulate_dot_xJ_zx_kernel(double* out, const double* x, const double* z_x,
                                            const std::int64_t* positions, std::int64_t n,
                                            std::int64_t count) {
  const std::int64_t b = blockIdx.x;
  double acc = 0.0;
  for (std::int64_t k = threadIdx.x; k < count; k += blockDim.x) {
    acc = fma(x[b * n + positions[k]], z_x[b * count + k], acc);
  }
  const double total = blockReduce(acc, SumOp{});
  // Only this block touches out[b], so a plain update is enough.
  if (threadIdx.x == 0) out[b] += total;
}

void scatter_add_z_x_to_rx_inf(double* w, const double* z_x, const std::int64_t* positions,
                               std::int64_t batch, std::int64_t n, std::int64_t count,
                               cudaStream_t stream) {
  if (count < 1 || batch < 1) return;
  const auto threads = static_cast<unsigned>(std::min(count, kThreadsPerBlock));
  launch<scatter_add_z_x_to_rx_inf_kernel>(dim3(static_cast<unsigned>(batch)), dim3(threads), 0,
                                           stream, w, z_x, positions, n, count);
}

void fusedCompleteResidualsAndDots(std::int64_t n, std::int64_t m, std::int64_t batch,
                                   const double* q, const double* x, const double* b,
                                   const double* z, const double* s, const double* Px,
                                   const double* w, double* r_x, const double* Axs, double* r_z,
                                   const double* tau, const double* kappa, double* r_tau,
                                   double* qx, double* bz, double* sz, double* xPx,
                                   cudaStream_t stream) {
  if (batch < 1) return;
  launch<fusedCompleteResidualsAndDotsKernel>(
      dim3(static_cast<unsigned>(batch)), dim3(kResidualThreads), 0, stream, n, m, batch, q, x, b,
      z, s, Px, w, r_x, Axs, r_z, tau, kappa, r_tau, qx, bz, sz, xPx);
}

void accumulate_dot_xJ_zx(double* out, const double* x, const double* z_x,
                          const std::int64_t* positions, std::int64_t batch, std::int64_t n,
                          std::int64_t count, cudaStream_t stream) {
  if (count < 1 || batch < 1) return;
  launch<accumulate_dot_xJ_zx_kernel>(dim3(static_cast<unsigned>(batch)), dim3(kThreadsPerBlock), 0,
                                      stream, out, x, z_x, positions, n, count);
}

}  // namespace zerbal
