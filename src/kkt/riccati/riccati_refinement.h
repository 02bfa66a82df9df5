// Iterative refinement of the Riccati solves against the unregularised KKT
// system. The factored system weighs the zero rows by 1/eps and adds eps to
// the x diagonal, and its reduced matrix P + A' diag(h) A is as ill
// conditioned as those weights make it: a direction straight from the
// factors carries errors near eps relative. The residual below is computed
// from the original P, A and scaling, so each refinement step removes both
// the regularisation's bias and the rounding of the reduced factorisation.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cuda.h"

namespace zerbal {

// P's upper triangle (row <= column) as a symmetric pattern by variable row:
// each entry (i, j) of the triangle appears at (i, j) and, off the diagonal,
// at (j, i), with the index of its P value.
struct SymmetricUpperPattern {
  std::vector<std::int32_t> rowPtr;   // n + 1
  std::vector<std::int32_t> cols;     // variable of each entry
  std::vector<std::int32_t> entries;  // P value index of each entry
};

SymmetricUpperPattern build_symmetric_upper_pattern(std::int64_t n, const std::int64_t* Prowptr,
                                                    const std::int64_t* Pcol);

// What the residual reads, device addresses; values and weights per problem.
struct RiccatiResidualView {
  const double* Pvalues;
  const double* Avalues;
  const double* h;  // row weights: 1/eps on zero rows, 1/w^2 on nonnegative ones
  const std::int32_t* pRowPtr;
  const std::int32_t* pCols;
  const std::int32_t* pEntries;
  const std::int64_t* colPtr;  // A by position of its column
  const std::int32_t* colRows;
  const std::int32_t* colEntries;
  const std::int32_t* rowOffsets;  // A by row
  const std::int32_t* colPositions;
  const std::int32_t* perm;  // position -> variable, null for the natural order
  std::int64_t n, m, nnzP, nnzA, batch;
  double eps;
};

__global__ void riccati_kkt_residual_impl(RiccatiResidualView v, double* res, const double* rhs,
                                          const double* sol, std::int64_t total);

// res := rhs - K sol for copies * batch packed vectors (n + m per problem,
// copy c of problem b at (c * batch + b) * (n + m)), K = [[P, A'], [A, -H]]
// with H = w^2 on the nonnegative rows and 0 on the rows weighted 1/eps.
void riccati_kkt_residual(const RiccatiResidualView& v, double* res, const double* rhs,
                          const double* sol, std::int64_t copies, cudaStream_t stream);

__global__ void add_in_place_impl(double* y, const double* x, std::int64_t total);

// y += x over count entries.
void add_in_place(double* y, const double* x, std::int64_t count, cudaStream_t stream);

__global__ void pack_solution_impl(double* packed, const double* x, const double* z, std::int64_t n,
                                   std::int64_t m, std::int64_t total);
__global__ void unpack_solution_impl(double* x, double* z, const double* packed, std::int64_t n,
                                     std::int64_t m, std::int64_t total);

// packed [x; z] per problem from separate x (n per problem) and z (m per
// problem), and back.
void pack_solution(double* packed, const double* x, const double* z, std::int64_t n, std::int64_t m,
                   std::int64_t batch, cudaStream_t stream);
void unpack_solution(double* x, double* z, const double* packed, std::int64_t n, std::int64_t m,
                     std::int64_t batch, cudaStream_t stream);

}  // namespace zerbal
