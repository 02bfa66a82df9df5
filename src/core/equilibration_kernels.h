// Kernels of the equilibration and their launch wrappers. Each wrapper queues
// one launch on the stream, checks nothing and launches nothing when its
// element count or the batch size is below 1. "(k, B)" grids run ceil(k/256)
// x batch blocks of 256 threads, thread (i, b) on entry i of problem b.
#pragma once

#include <cstdint>

#include "core/batched_vector.h"
#include "core/csr.h"
#include "platform/cuda.h"

// v[b * len + start + i] = value for i < count; (count, B).
void set_array(double* v, double value, std::int64_t start, std::int64_t count, std::int64_t len,
               std::int64_t batch, cudaStream_t stream);

// out = 1 / in entry by entry (correctly rounded); (n, B).
void compute_reciprocal(double* out, const double* in, std::int64_t n, std::int64_t batch,
                        cudaStream_t stream);

// x *= y entry by entry; (len, B).
void hadamard(double* x, const double* y, std::int64_t len, std::int64_t batch,
              cudaStream_t stream);

// out[b * n + row] = max |P_b| over the row's stored entries (both triangles
// are stored, so these are the column norms too). out is zeroed first.
void launch_sym_row_norm_inf_full_batch(double* out, const zerbal::CSR& P,
                                        const std::int64_t* rowIndex, cudaStream_t stream);

// out[b * m + row] = max |A_b| over the row; out is zeroed first.
void launch_csr_row_norm_inf_nnz_batch(double* out, const zerbal::CSR& A,
                                       const std::int64_t* rowIndex, cudaStream_t stream);

// out[b * n + col] = max(out, |A_b|) over the column: accumulates into what
// out holds, except that with no entries or no columns out is zeroed.
void launch_csr_col_norm_inf_nnz_batch(double* out, const zerbal::CSR& A, cudaStream_t stream);

// One pass update: work := clamped step 1/sqrt(norm) (a zero norm counts as
// 1) keeping the cumulative factor in [lower, upper], factor *= step; for the
// columns (dwork, d) and the rows (ework, e); (max(n, m), B).
void process_equilibration(double* dwork, double* d, double* ework, double* e, double lower,
                           double upper, std::int64_t n, std::int64_t m, std::int64_t batch,
                           cudaStream_t stream);

// values_b[k] *= scale[b * len + index[k]]; (nnz, B).
void lscale_csr(double* values, const double* scale, const std::int64_t* index, std::int64_t nnz,
                std::int64_t len, std::int64_t batch, cudaStream_t stream);

// values_b[k] *= left[b * rows + row(k)] * right[b * cols + col(k)]; (nnz, B).
void lrscale_csr(double* values, const double* left, const double* right,
                 const std::int64_t* rowIndex, const std::int64_t* colIndices, std::int64_t nnz,
                 std::int64_t rows, std::int64_t cols, std::int64_t batch, cudaStream_t stream);

// Cost step, one block of 256 threads per problem: unless g[b] (the norm of
// q) is 0, s = 1/max(g, a) clamped so that c stays in [lower, upper]; P_b,
// q_b and c[b] are all multiplied by that one s.
void conditional_scale_cost(double* Pvalues, double* q, double* c, const double* a, const double* g,
                            double lower, double upper, std::int64_t nnzP, std::int64_t n,
                            std::int64_t batch, cudaStream_t stream);

// The scaled problem's vectors and factors of the balance, n and m per
// problem, and P's values, nnzP per problem.
struct BalanceView {
  double *q, *b, *d, *e, *c;
  double* pMean;  // mean row norm of P per problem: 0 marks a linear cost
  double* P;
  std::int64_t n, m, nnzP;
};

// One block of 256 threads per problem: b and e times beta, d divided by
// beta, P times gamma / beta, q times gamma, c times beta gamma and pMean
// times gamma / beta. Without a quadratic cost beta brings the typical
// magnitude of b (the geometric mean of its entries above 1e-12 of the
// largest) to 1; with one, x to the unit of units::quadraticBalanceFactor,
// and a problem it leaves alone keeps everything. gamma then brings the
// larger of P's mean row norm and q's typical magnitude to 1. Factors stay
// within [1e-20, 1e20]; a vector without such entries counts as 1.
void balance_units(const BalanceView& view, std::int64_t batch, cudaStream_t stream);

// ework of each 3-row block from start: mean(e) / e_i (exponential and power
// cones); (blocks, B).
void rectify_cone_equilibration(const double* e, double* ework, std::int64_t start,
                                std::int64_t blocks, std::int64_t m, std::int64_t batch,
                                cudaStream_t stream);

// ework over each second-order cone's rows: mean(e) / e_i; one thread per
// cone and problem.
void rectify_soc_cone_equilibration(const double* e, double* ework, std::int64_t start,
                                    const std::int64_t* dims, const std::int64_t* slackOffsets,
                                    std::int64_t cones, std::int64_t m, std::int64_t batch,
                                    cudaStream_t stream);

// The same over each PSD cone's k(k+1)/2 rows; rows with e_i <= 0 get 1.
void rectify_psd_cone_equilibration(const double* e, double* ework, std::int64_t start,
                                    const std::int64_t* dims, const std::int64_t* slackOffsets,
                                    std::int64_t cones, std::int64_t m, std::int64_t batch,
                                    cudaStream_t stream);

// The same over each generalized power cone's dim1 + dim2 rows.
void rectify_genpow_cone_equilibration(const double* e, double* ework, std::int64_t start,
                                       const std::int64_t* dim1s, const std::int64_t* dim2s,
                                       const std::int64_t* slackOffsets, std::int64_t cones,
                                       std::int64_t m, std::int64_t batch, cudaStream_t stream);

namespace zerbal {

// dwork over the x entries of every direct-x cone other than Nonneg (size >=
// 1): geometric mean of d over the cone / d_j; one thread per cone and problem.
void rectify_xcone_soc_d_equilibration(const double* d, double* dwork, const std::int64_t* kinds,
                                       const std::int64_t* sizes, const std::int64_t* offsets,
                                       const std::int64_t* indices, std::int64_t cones,
                                       std::int64_t n, std::int64_t batch, cudaStream_t stream);

}  // namespace zerbal

// One pair of step vectors (either may be null): with a column step Dw,
// P_ij *= Dw_i Dw_j, A's columns by Dw (and rows by Ew when given), q *= Dw;
// with a row step Ew, A's rows and b by Ew.
void apply_equilibration_step(zerbal::CSR& P, const std::int64_t* PRowIndex, zerbal::CSR& A,
                              const std::int64_t* ARowIndex, zerbal::BatchedVector& q,
                              zerbal::BatchedVector& b, const double* Dw, const double* Ew,
                              cudaStream_t stream);
