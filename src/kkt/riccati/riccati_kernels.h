// Block Cholesky factorisation and solves of a symmetric block-tridiagonal
// matrix M + eps I, one thread block of 128 threads per problem, each diagonal
// block held in dynamic shared memory. The factorisation stores the inverses
// X_k = U_k^-1 of the upper Cholesky factors of the Schur complements
// T_k = U_k' U_k, so that both solves are dense matrix-vector products.
//
// Layout per problem p (stores have a per-problem stride):
//   D   diagonal block k, s_k x s_k, entry (r, c) at diagOff[k] + r * s_k + c
//   C   coupling block k = M(block k, block k + 1), s_k x s_(k+1), entry (r, c)
//       at offOff[k] + r * s_(k+1) + c; the block below the diagonal is its
//       transpose
//   L   X_k in the layout of D, all s_k^2 entries written
//   x   entries vecOff[k] .. vecOff[k] + s_k - 1 of a vector of stride n
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

inline constexpr unsigned kRiccatiThreads = 128;

// Largest admissible block size for a device whose opt-in shared memory per
// block is optinBytes: the largest b with 32 b^2 + 8 <= optinBytes, clamped
// to [24, 128]. Values below 16 bytes (or negative) give the lower clamp.
std::int32_t riccati_block_bound(std::int64_t optinBytes);

// riccati_block_bound of the current device, queried on every call so that
// solvers on devices with different limits each get their own. A failed query
// gives the bound of the 48 KiB that every device offers without opt-in.
std::int32_t riccati_max_block_size();

// Dynamic shared memory of the three kernels for block-size bound b.
constexpr std::size_t riccatiFactorSharedBytes(std::int32_t b) {
  return 32 * static_cast<std::size_t>(b) * static_cast<std::size_t>(b) + 8;
}
constexpr std::size_t riccatiSolveSharedBytes(std::int32_t b) {
  return 8 * static_cast<std::size_t>(b) * (static_cast<std::size_t>(b) + 2);
}
constexpr std::size_t riccatiSolve2SharedBytes(std::int32_t b) {
  return 8 * static_cast<std::size_t>(b) * (static_cast<std::size_t>(b) + 4);
}

// The factorisation kernel of one problem per thread block (128 threads,
// riccatiFactorSharedBytes(b) of dynamic shared memory); launched through
// tb_smem_factorize.
__global__ void tb_smem_factorize_kernel(double* L, const double* D, const double* C,
                                         const std::int64_t* diagOff, const std::int64_t* offOff,
                                         const std::int32_t* s, std::int64_t diagStride,
                                         std::int64_t offStride, std::int64_t nb,
                                         std::int32_t* info, std::int32_t b, double eps);

// Factors M + eps I of every problem: writes L and info[p] (0, or 100 k + j + 1
// for a pivot <= 0 in column j of block k, which stops that problem; a NaN
// pivot is not a failure). Returns false and launches nothing when b exceeds
// riccati_max_block_size() or batch < 1; the result says nothing about pivots.
// C is not read when nb = 1.
bool tb_smem_factorize(double* L, const double* D, const double* C, const std::int64_t* diagOff,
                       const std::int64_t* offOff, const std::int32_t* s, std::int64_t diagStride,
                       std::int64_t offStride, std::int64_t nb, std::int32_t b, std::int64_t batch,
                       std::int32_t* info, double eps, cudaStream_t stream);

// Overwrites x (right-hand sides, stride n per problem) with the solution of
// (M + eps I) x = x with the last factorisation. Same refusal rule, silent.
void tb_smem_solve(double* x, const double* L, const double* C, const std::int64_t* diagOff,
                   const std::int64_t* offOff, const std::int32_t* vecOff, const std::int32_t* s,
                   std::int64_t diagStride, std::int64_t offStride, std::int64_t n, std::int64_t nb,
                   std::int32_t b, std::int64_t batch, cudaStream_t stream);

// The same for two right-hand sides in one pass over the factor.
void tb_smem_solve2(double* x1, double* x2, const double* L, const double* C,
                    const std::int64_t* diagOff, const std::int64_t* offOff,
                    const std::int32_t* vecOff, const std::int32_t* s, std::int64_t diagStride,
                    std::int64_t offStride, std::int64_t n, std::int64_t nb, std::int32_t b,
                    std::int64_t batch, cudaStream_t stream);

}  // namespace zerbal
