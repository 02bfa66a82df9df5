#include <algorithm>

#include "core/batch_grid.h"
#include "core/residual_kernels.h"

namespace zerbal {

namespace {

// The fused kernel's block: a power of two, as its reduction tree needs.
constexpr unsigned kResidualThreads = 256;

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
  for (unsigned h = blockDim.x / 2; h > 0; h /= 2) {
    if (i < h) {
      sh_qx[i] += sh_qx[i + h];
      sh_bz[i] += sh_bz[i + h];
      sh_sz[i] += sh_sz[i + h];
      sh_xPx[i] += sh_xPx[i + h];
    }
    __syncthreads();
  }
  if (i != 0) return;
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
