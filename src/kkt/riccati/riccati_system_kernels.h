// Element kernels around the block-tridiagonal factorisation: the row weights
// h_inv, the assembly of M = P + A' diag(h_inv) A into the block stores, the
// reduction of packed right-hand sides [r_x; r_z] to reduced ones
// r_x + A' diag(h_inv) r_z in the solver's permuted order, and the recovery
// z = diag(h_inv) (A x - r_z) with the packing of [x; z].
//
// Every wrapper launches ceil(total / 256) blocks of 256 threads over one
// 64-bit flat index across the batch (nothing when total is 0) and checks
// nothing. perm (position -> variable, 32-bit) may be null for the identity
// wherever it is taken, except in permute_scatter.
//
// Index tables, one for the whole batch:
//   colptr (64-bit, n + 1), rowidx, aidx (32-bit): A by permuted column, for
//       each entry its row and its position among A's values, rows ascending
//   rowptr (32-bit, m + 1), colidx (32-bit): A by row in its stored order,
//       with the permuted position of each entry's column
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// The two A value positions of one product A(i, u) h_i A(i, v).
struct ProductPair {
  std::int32_t a;
  std::int32_t b;
};

// h_inv = 1/eps on zero rows and rows past the nonnegative ones; 1/w^2 on
// nonnegative rows where w^2 > 1e-300, else 1/eps (NaN included). total m*batch.
void compute_h_inv(double* h_inv, const double* w, std::int64_t nZero, std::int64_t nNonneg,
                   std::int64_t m, std::int64_t batch, double eps, cudaStream_t stream);

// D = 0 and C = 0 over the whole batch; C is not written when offStride is 0.
void zero_blocks(double* D, double* C, std::int64_t diagStride, std::int64_t offStride,
                 std::int64_t batch, cudaStream_t stream);

// Every dense entry e < count = diagStride + offStride of every problem:
// sum over its pair list of (A[a] h[row]) A[b], plus P[pIndex[e]] when that
// is >= 0; entries e < diagStride go to D, the rest to C.
void assemble_fused(double* D, double* C, const double* Avalues, const double* h_inv,
                    const double* Pvalues, const std::int32_t* ptr, const ProductPair* pairs,
                    const std::int32_t* rows, const std::int32_t* pIndex, std::int64_t count,
                    std::int64_t diagStride, std::int64_t offStride, std::int64_t nnzA,
                    std::int64_t nnzP, std::int64_t m, std::int64_t batch, cudaStream_t stream);

// out[p n + i] = scale * r_x[perm[i]] + (A' diag(h_inv) r_z)[perm[i]] from the
// packed rhs (n + m per problem).
void form_schur_rhs_interleaved(double* out, const double* rhs, const double* h_inv,
                                const double* Avalues, const std::int64_t* colptr,
                                const std::int32_t* rowidx, const std::int32_t* aidx,
                                const std::int32_t* perm, std::int64_t n, std::int64_t m,
                                std::int64_t nnzA, std::int64_t batch, double scale,
                                cudaStream_t stream);

// The same from separate parts r_x (n per problem) and r_z (m per problem).
void form_schur_rhs_signed(double* out, const double* r_x, const double* r_z, const double* h_inv,
                           const double* Avalues, const std::int64_t* colptr,
                           const std::int32_t* rowidx, const std::int32_t* aidx,
                           const std::int32_t* perm, std::int64_t n, std::int64_t m,
                           std::int64_t nnzA, std::int64_t batch, double scale,
                           cudaStream_t stream);

// Two packed right-hand sides in one pass, scale 1.
void form_schur_rhs2_both_interleaved(double* out1, double* out2, const double* rhs1,
                                      const double* rhs2, const double* h_inv,
                                      const double* Avalues, const std::int64_t* colptr,
                                      const std::int32_t* rowidx, const std::int32_t* aidx,
                                      const std::int32_t* perm, std::int64_t n, std::int64_t m,
                                      std::int64_t nnzA, std::int64_t batch, cudaStream_t stream);

// A packed right-hand side and one in separate parts, scale 1.
void form_schur_rhs2_interleaved(double* out1, double* out2, const double* rhs1, const double* r_x2,
                                 const double* r_z2, const double* h_inv, const double* Avalues,
                                 const std::int64_t* colptr, const std::int32_t* rowidx,
                                 const std::int32_t* aidx, const std::int32_t* perm, std::int64_t n,
                                 std::int64_t m, std::int64_t nnzA, std::int64_t batch,
                                 cudaStream_t stream);

// sol = [x in variable order; diag(h_inv) (A x - r_z)] with x the reduced
// solution xhat and r_z the constraint part of the packed rhs. Entry-wise, so
// sol may be rhs.
void recover_z_and_pack(double* sol, const double* xhat, const double* rhs, const double* h_inv,
                        const double* Avalues, const std::int32_t* rowptr,
                        const std::int32_t* colidx, const std::int32_t* perm, std::int64_t n,
                        std::int64_t m, std::int64_t nnzA, std::int64_t batch, cudaStream_t stream);

// Two packed solutions in one pass.
void recover_z2_and_pack2(double* sol1, double* sol2, const double* xhat1, const double* xhat2,
                          const double* rhs1, const double* rhs2, const double* h_inv,
                          const double* Avalues, const std::int32_t* rowptr,
                          const std::int32_t* colidx, const std::int32_t* perm, std::int64_t n,
                          std::int64_t m, std::int64_t nnzA, std::int64_t batch,
                          cudaStream_t stream);

// sol1 packed from xhat1 and rhs1; z2 = diag(h_inv) (A xhat2 - r_z2) (m per
// problem). xhat2 itself is left for permute_scatter.
void recover_z2_and_pack(double* sol1, double* z2, const double* xhat1, const double* xhat2,
                         const double* rhs1, const double* r_z2, const double* h_inv,
                         const double* Avalues, const std::int32_t* rowptr,
                         const std::int32_t* colidx, const std::int32_t* perm, std::int64_t n,
                         std::int64_t m, std::int64_t nnzA, std::int64_t batch,
                         cudaStream_t stream);

// z = diag(h_inv) (A xhat - r_z), m per problem.
void recover_z(double* z, const double* xhat, const double* r_z, const double* h_inv,
               const double* Avalues, const std::int32_t* rowptr, const std::int32_t* colidx,
               std::int64_t n, std::int64_t m, std::int64_t nnzA, std::int64_t batch,
               cudaStream_t stream);

// out[p n + perm[i]] = in[p n + i].
void permute_scatter(double* out, const double* in, const std::int32_t* perm, std::int64_t n,
                     std::int64_t batch, cudaStream_t stream);

// out[i] = -in[i] for i < len.
void negate_vector(double* out, const double* in, std::int64_t len, cudaStream_t stream);

}  // namespace zerbal
