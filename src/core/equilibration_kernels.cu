// Kernels of the equilibration: norms by exact compare-and-swap maxima, the
// clamped pass update, the scalings of P, A, q and b, the cost step and the
// rectification of cone rows and direct-x columns.
#include <cmath>
#include <memory>

#include "core/batch_grid.h"
#include "core/cones.h"
#include "core/equilibration_kernels.h"
#include "core/unit_balance.h"
#include "core/vector_kernels.h"
#include "platform/collectives.h"

namespace {

using zerbal::batchGrid;
using zerbal::blocksFor;
using zerbal::elementIndex;
using zerbal::kThreadsPerBlock;
using zerbal::problemIndex;

// Raises *address to value. Norms are non-negative, so the order of the bit
// patterns is that of the values; NaN never displaces a stored value.
__device__ __forceinline__ void atomicMaxNorm(double* address, double value) {
  auto* word = reinterpret_cast<unsigned long long*>(address);
  unsigned long long seen = *word;
  while (__longlong_as_double(static_cast<long long>(seen)) < value) {
    const unsigned long long assumed = seen;
    seen = atomicCAS(word, assumed, static_cast<unsigned long long>(__double_as_longlong(value)));
    if (seen == assumed) break;
  }
}

dim3 entryGrid(std::int64_t count, std::int64_t batch) {
  return batchGrid(blocksFor(count), batch);
}

// One thread per cone and problem: a grid of (cones, batch) one-thread blocks.
template <auto kernel, class... Args>
void launchPerCone(std::int64_t cones, std::int64_t batch, cudaStream_t stream, Args... args) {
  if (cones < 1 || batch < 1) return;
  zerbal::launch<kernel>(batchGrid(cones, batch), dim3(1), 0, stream, args...);
}

// Mean of e over count rows from first, then ework_i = mean / e_i; rows whose
// factor is not positive get 1 when guarded.
__device__ void rectifyRows(const double* e, double* ework, std::int64_t first, std::int64_t count,
                            bool guardNonPositive) {
  double sum = 0.0;
  for (std::int64_t i = 0; i < count; ++i) sum += e[first + i];
  const double mean = sum / static_cast<double>(count);
  for (std::int64_t i = 0; i < count; ++i) {
    const double factor = e[first + i];
    ework[first + i] = guardNonPositive && factor <= 0.0 ? 1.0 : mean / factor;
  }
}

// Entries below this fraction of the largest are rounding left over from
// how the data were formed (b of 1e-17 beside entries of 1), not units.
constexpr double kNegligibleEntry = 1e-12;
// The geometric mean of |v_i| over the entries that are not negligible next
// to the largest, 0 when v has none; returned to every thread of the block.
__device__ double typicalMagnitude(const double* v, std::int64_t len) {
  double largest = 0.0;
  for (std::int64_t i = threadIdx.x; i < len; i += blockDim.x) largest = fmax(largest, fabs(v[i]));
  largest = zerbal::blockReduce(largest, zerbal::MaxOp{});
  const double floor = kNegligibleEntry * largest;
  double logs = 0.0, count = 0.0;
  for (std::int64_t i = threadIdx.x; i < len; i += blockDim.x) {
    const double magnitude = fabs(v[i]);
    if (magnitude > floor && magnitude < INFINITY) {
      logs += log(magnitude);
      count += 1.0;
    }
  }
  logs = zerbal::blockReduce(logs, zerbal::SumOp{});
  count = zerbal::blockReduce(count, zerbal::SumOp{});
  return count > 0.0 ? exp(logs / count) : 0.0;
}

}  // namespace

__global__ void set_array_kernel(double* v, double value, std::int64_t start, std::int64_t count,
                                 std::int64_t len, std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t i = elementIndex();
  if (b >= batch || i >= count) return;
  v[b * len + start + i] = value;
}

void set_array(double* v, double value, std::int64_t start, std::int64_t count, std::int64_t len,
               std::int64_t batch, cudaStream_t stream) {
  if (count < 1 || batch < 1) return;
  zerbal::launch<set_array_kernel>(entryGrid(count, batch), dim3(kThreadsPerBlock), 0, stream, v,
                                   value, start, count, len, batch);
}

__global__ void compute_reciprocal_kernel(double* out, const double* in, std::int64_t n,
                                          std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t i = elementIndex();
  if (b >= batch || i >= n) return;
  out[b * n + i] = 1.0 / in[b * n + i];
}

void compute_reciprocal(double* out, const double* in, std::int64_t n, std::int64_t batch,
                        cudaStream_t stream) {
  if (n < 1 || batch < 1) return;
  zerbal::launch<compute_reciprocal_kernel>(entryGrid(n, batch), dim3(kThreadsPerBlock), 0, stream,
                                            out, in, n, batch);
}

__global__ void hadamard_kernel(double* x, const double* y, std::int64_t len, std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t i = elementIndex();
  if (b >= batch || i >= len) return;
  x[b * len + i] *= y[b * len + i];
}

void hadamard(double* x, const double* y, std::int64_t len, std::int64_t batch,
              cudaStream_t stream) {
  if (len < 1 || batch < 1) return;
  zerbal::launch<hadamard_kernel>(entryGrid(len, batch), dim3(kThreadsPerBlock), 0, stream, x, y,
                                  len, batch);
}

// One norm kernel serves rows and columns: index maps entry k to the row or
// column whose norm it raises.
__device__ __forceinline__ void raiseNorm(double* out, const double* values,
                                          const std::int64_t* index, std::int64_t nnz,
                                          std::int64_t len, std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t k = elementIndex();
  if (b >= batch || k >= nnz) return;
  atomicMaxNorm(&out[b * len + index[k]], fabs(values[b * nnz + k]));
}

__global__ void sym_row_norm_inf_full_batch(double* out, const double* values,
                                            const std::int64_t* rowIndex, std::int64_t nnz,
                                            std::int64_t n, std::int64_t batch) {
  raiseNorm(out, values, rowIndex, nnz, n, batch);
}

__global__ void csr_row_norm_inf_nnz_batch(double* out, const double* values,
                                           const std::int64_t* rowIndex, std::int64_t nnz,
                                           std::int64_t m, std::int64_t batch) {
  raiseNorm(out, values, rowIndex, nnz, m, batch);
}

__global__ void csr_col_norm_inf_nnz_batch(double* out, const double* values,
                                           const std::int64_t* colIndices, std::int64_t nnz,
                                           std::int64_t n, std::int64_t batch) {
  raiseNorm(out, values, colIndices, nnz, n, batch);
}

void launch_sym_row_norm_inf_full_batch(double* out, const zerbal::CSR& P,
                                        const std::int64_t* rowIndex, cudaStream_t stream) {
  setConstant(out, P.rows * P.batchSize, 0.0, stream);
  if (P.nnz < 1 || P.batchSize < 1) return;
  zerbal::launch<sym_row_norm_inf_full_batch>(entryGrid(P.nnz, P.batchSize), dim3(kThreadsPerBlock),
                                              0, stream, out, P.values.get(), rowIndex, P.nnz,
                                              P.rows, P.batchSize);
}

void launch_csr_row_norm_inf_nnz_batch(double* out, const zerbal::CSR& A,
                                       const std::int64_t* rowIndex, cudaStream_t stream) {
  setConstant(out, A.rows * A.batchSize, 0.0, stream);
  if (A.nnz < 1 || A.batchSize < 1) return;
  zerbal::launch<csr_row_norm_inf_nnz_batch>(entryGrid(A.nnz, A.batchSize), dim3(kThreadsPerBlock),
                                             0, stream, out, A.values.get(), rowIndex, A.nnz,
                                             A.rows, A.batchSize);
}

void launch_csr_col_norm_inf_nnz_batch(double* out, const zerbal::CSR& A, cudaStream_t stream) {
  if (A.nnz < 1 || A.cols < 1) {
    setConstant(out, A.cols * A.batchSize, 0.0, stream);
    return;
  }
  zerbal::launch<csr_col_norm_inf_nnz_batch>(entryGrid(A.nnz, A.batchSize), dim3(kThreadsPerBlock),
                                             0, stream, out, A.values.get(), A.col_indices.get(),
                                             A.nnz, A.cols, A.batchSize);
}

// The step keeps the cumulative factor within [lower, upper].
__device__ __forceinline__ void updateFactor(double* work, double* factor, double lower,
                                             double upper) {
  const double norm = *work == 0.0 ? 1.0 : *work;
  const double step = fmax(lower / *factor, fmin(zerbal::rsqrtApprox(norm), upper / *factor));
  *work = step;
  *factor *= step;
}

__global__ void process_equilibration_kernel(double* dwork, double* d, double* ework, double* e,
                                             double lower, double upper, std::int64_t n,
                                             std::int64_t m, std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t i = elementIndex();
  if (b >= batch) return;
  if (i < n) updateFactor(&dwork[b * n + i], &d[b * n + i], lower, upper);
  if (i < m) updateFactor(&ework[b * m + i], &e[b * m + i], lower, upper);
}

void process_equilibration(double* dwork, double* d, double* ework, double* e, double lower,
                           double upper, std::int64_t n, std::int64_t m, std::int64_t batch,
                           cudaStream_t stream) {
  const std::int64_t count = n > m ? n : m;
  if (count < 1 || batch < 1) return;
  zerbal::launch<process_equilibration_kernel>(entryGrid(count, batch), dim3(kThreadsPerBlock), 0,
                                               stream, dwork, d, ework, e, lower, upper, n, m,
                                               batch);
}

__global__ void lscale_csr_kernel(double* values, const double* scale, const std::int64_t* index,
                                  std::int64_t nnz, std::int64_t len, std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t k = elementIndex();
  if (b >= batch || k >= nnz) return;
  values[b * nnz + k] *= scale[b * len + index[k]];
}

void lscale_csr(double* values, const double* scale, const std::int64_t* index, std::int64_t nnz,
                std::int64_t len, std::int64_t batch, cudaStream_t stream) {
  if (nnz < 1 || batch < 1) return;
  zerbal::launch<lscale_csr_kernel>(entryGrid(nnz, batch), dim3(kThreadsPerBlock), 0, stream,
                                    values, scale, index, nnz, len, batch);
}

__global__ void lrscale_csr_kernel(double* values, const double* left, const double* right,
                                   const std::int64_t* rowIndex, const std::int64_t* colIndices,
                                   std::int64_t nnz, std::int64_t rows, std::int64_t cols,
                                   std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t k = elementIndex();
  if (b >= batch || k >= nnz) return;
  values[b * nnz + k] *= left[b * rows + rowIndex[k]] * right[b * cols + colIndices[k]];
}

void lrscale_csr(double* values, const double* left, const double* right,
                 const std::int64_t* rowIndex, const std::int64_t* colIndices, std::int64_t nnz,
                 std::int64_t rows, std::int64_t cols, std::int64_t batch, cudaStream_t stream) {
  if (nnz < 1 || batch < 1) return;
  zerbal::launch<lrscale_csr_kernel>(entryGrid(nnz, batch), dim3(kThreadsPerBlock), 0, stream,
                                     values, left, right, rowIndex, colIndices, nnz, rows, cols,
                                     batch);
}

// The factor is decided once, by thread 0, and published through shared
// memory before anyone scales, so P, q and c carry the same factor.
__global__ void conditional_scale_cost_kernel(double* Pvalues, double* q, double* c,
                                              const double* a, const double* g, double lower,
                                              double upper, std::int64_t nnzP, std::int64_t n,
                                              std::int64_t batch) {
  __shared__ double factor;  // 0 leaves the problem alone
  const std::int64_t b = blockIdx.x;
  if (threadIdx.x == 0) {
    factor = 0.0;
    if (g[b] != 0.0) {
      const double step = __drcp_rn(fmax(g[b], a[b]));
      factor = fmax(lower / c[b], fmin(step, upper / c[b]));
    }
  }
  __syncthreads();
  const double s = factor;
  if (s == 0.0) return;
  for (std::int64_t k = threadIdx.x; k < nnzP; k += blockDim.x) Pvalues[b * nnzP + k] *= s;
  for (std::int64_t i = threadIdx.x; i < n; i += blockDim.x) q[b * n + i] *= s;
  if (threadIdx.x == 0) c[b] = s * c[b];
}

void conditional_scale_cost(double* Pvalues, double* q, double* c, const double* a, const double* g,
                            double lower, double upper, std::int64_t nnzP, std::int64_t n,
                            std::int64_t batch, cudaStream_t stream) {
  if (batch < 1) return;
  zerbal::launch<conditional_scale_cost_kernel>(dim3(static_cast<unsigned>(batch)),
                                                dim3(kThreadsPerBlock), 0, stream, Pvalues, q, c, a,
                                                g, lower, upper, nnzP, n, batch);
}

__global__ void balance_units_kernel(BalanceView v) {
  using zerbal::units::balanceFactor;
  const std::int64_t p = blockIdx.x;
  double* b = v.b + p * v.m;
  double* q = v.q + p * v.n;
  const double pMean = v.pMean[p];
  const double typicalB = typicalMagnitude(b, v.m);
  const double typicalQ = typicalMagnitude(q, v.n);
  // b := beta b through e := beta e, and d := d / beta leaves A as it is: x
  // is then in units 1 / beta, and P gains 1 / beta with it. c takes beta
  // back from q, so that q changes by gamma alone, which brings the larger
  // of P's and q's typical entries to 1.
  const double beta = pMean == 0.0
                          ? balanceFactor(typicalB)
                          : zerbal::units::quadraticBalanceFactor(typicalB, typicalQ, pMean);
  if (pMean != 0.0 && beta == 1.0) return;  // the cost step of the passes stands
  const double gamma = balanceFactor(fmax(pMean / beta, typicalQ));
  for (std::int64_t i = threadIdx.x; i < v.m; i += blockDim.x) {
    b[i] *= beta;
    v.e[p * v.m + i] *= beta;
  }
  for (std::int64_t i = threadIdx.x; i < v.n; i += blockDim.x) {
    q[i] *= gamma;
    v.d[p * v.n + i] /= beta;
  }
  for (std::int64_t k = threadIdx.x; k < v.nnzP; k += blockDim.x)
    v.P[p * v.nnzP + k] *= gamma / beta;
  if (threadIdx.x != 0) return;
  v.c[p] *= beta * gamma;
  v.pMean[p] *= gamma / beta;
}

void balance_units(const BalanceView& view, std::int64_t batch, cudaStream_t stream) {
  if (batch < 1) return;
  zerbal::launch<balance_units_kernel>(dim3(static_cast<unsigned>(batch)), dim3(kThreadsPerBlock),
                                       0, stream, view);
}

__global__ void rectify_cone_equilibration_kernel(const double* e, double* ework,
                                                  std::int64_t start, std::int64_t blocks,
                                                  std::int64_t m, std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t i = elementIndex();
  if (b >= batch || i >= blocks) return;
  const std::int64_t first = b * m + start + 3 * i;
  const double mean = ((e[first] + e[first + 1]) + e[first + 2]) / 3.0;
  for (std::int64_t r = 0; r < 3; ++r) ework[first + r] = mean / e[first + r];
}

void rectify_cone_equilibration(const double* e, double* ework, std::int64_t start,
                                std::int64_t blocks, std::int64_t m, std::int64_t batch,
                                cudaStream_t stream) {
  if (blocks < 1 || batch < 1) return;
  zerbal::launch<rectify_cone_equilibration_kernel>(entryGrid(blocks, batch),
                                                    dim3(kThreadsPerBlock), 0, stream, e, ework,
                                                    start, blocks, m, batch);
}

__global__ void rectify_soc_cone_equilibration_kernel(const double* e, double* ework,
                                                      std::int64_t start, const std::int64_t* dims,
                                                      const std::int64_t* slackOffsets,
                                                      std::int64_t cones, std::int64_t m,
                                                      std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t j = blockIdx.x;
  if (b >= batch || j >= cones) return;
  rectifyRows(e, ework, b * m + start + slackOffsets[j], dims[j], false);
}

__global__ void rectify_psd_cone_equilibration_kernel(const double* e, double* ework,
                                                      std::int64_t start, const std::int64_t* dims,
                                                      const std::int64_t* slackOffsets,
                                                      std::int64_t cones, std::int64_t m,
                                                      std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t j = blockIdx.x;
  if (b >= batch || j >= cones) return;
  const std::int64_t k = dims[j];
  rectifyRows(e, ework, b * m + start + slackOffsets[j], k * (k + 1) / 2, true);
}

__global__ void rectify_genpow_cone_equilibration_kernel(
    const double* e, double* ework, std::int64_t start, const std::int64_t* dim1s,
    const std::int64_t* dim2s, const std::int64_t* slackOffsets, std::int64_t cones, std::int64_t m,
    std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t j = blockIdx.x;
  if (b >= batch || j >= cones) return;
  rectifyRows(e, ework, b * m + start + slackOffsets[j], dim1s[j] + dim2s[j], false);
}

void rectify_soc_cone_equilibration(const double* e, double* ework, std::int64_t start,
                                    const std::int64_t* dims, const std::int64_t* slackOffsets,
                                    std::int64_t cones, std::int64_t m, std::int64_t batch,
                                    cudaStream_t stream) {
  launchPerCone<rectify_soc_cone_equilibration_kernel>(cones, batch, stream, e, ework, start, dims,
                                                       slackOffsets, cones, m, batch);
}

void rectify_psd_cone_equilibration(const double* e, double* ework, std::int64_t start,
                                    const std::int64_t* dims, const std::int64_t* slackOffsets,
                                    std::int64_t cones, std::int64_t m, std::int64_t batch,
                                    cudaStream_t stream) {
  launchPerCone<rectify_psd_cone_equilibration_kernel>(cones, batch, stream, e, ework, start, dims,
                                                       slackOffsets, cones, m, batch);
}

void rectify_genpow_cone_equilibration(const double* e, double* ework, std::int64_t start,
                                       const std::int64_t* dim1s, const std::int64_t* dim2s,
                                       const std::int64_t* slackOffsets, std::int64_t cones,
                                       std::int64_t m, std::int64_t batch, cudaStream_t stream) {
  launchPerCone<rectify_genpow_cone_equilibration_kernel>(
      cones, batch, stream, e, ework, start, dim1s, dim2s, slackOffsets, cones, m, batch);
}

namespace zerbal {

__global__ void rectify_xcone_soc_d_equilibration_kernel(
    const double* d, double* dwork, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* offsets, const std::int64_t* indices, std::int64_t cones, std::int64_t n,
    std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t c = blockIdx.x;
  if (b >= batch || c >= cones) return;
  const std::int64_t size = sizes[c];
  if (kinds[c] == static_cast<std::int64_t>(XConeKind::Nonneg) || size < 1) return;
  const std::int64_t* entries = indices + offsets[c];
  double logSum = 0.0;
  for (std::int64_t i = 0; i < size; ++i) logSum += log(d[b * n + entries[i]]);
  const double mean = exp(logSum / static_cast<double>(size));
  for (std::int64_t i = 0; i < size; ++i) {
    dwork[b * n + entries[i]] = mean / d[b * n + entries[i]];
  }
}

void rectify_xcone_soc_d_equilibration(const double* d, double* dwork, const std::int64_t* kinds,
                                       const std::int64_t* sizes, const std::int64_t* offsets,
                                       const std::int64_t* indices, std::int64_t cones,
                                       std::int64_t n, std::int64_t batch, cudaStream_t stream) {
  launchPerCone<rectify_xcone_soc_d_equilibration_kernel>(cones, batch, stream, d, dwork, kinds,
                                                          sizes, offsets, indices, cones, n, batch);
}

}  // namespace zerbal

void apply_equilibration_step(zerbal::CSR& P, const std::int64_t* PRowIndex, zerbal::CSR& A,
                              const std::int64_t* ARowIndex, zerbal::BatchedVector& q,
                              zerbal::BatchedVector& b, const double* Dw, const double* Ew,
                              cudaStream_t stream) {
  const std::int64_t batch = q.batchSize;
  if (Dw != nullptr) {
    if (P.nnz > 0 && P.rows > 0) {
      lrscale_csr(P.values.get(), Dw, Dw, PRowIndex, P.col_indices.get(), P.nnz, P.rows, P.cols,
                  batch, stream);
    }
    if (Ew != nullptr) {
      lrscale_csr(A.values.get(), Ew, Dw, ARowIndex, A.col_indices.get(), A.nnz, A.rows, A.cols,
                  batch, stream);
    } else {
      lscale_csr(A.values.get(), Dw, A.col_indices.get(), A.nnz, A.cols, batch, stream);
    }
    hadamard(q.data(), Dw, q.n, batch, stream);
  } else if (Ew != nullptr) {
    lscale_csr(A.values.get(), Ew, ARowIndex, A.nnz, A.rows, batch, stream);
  }
  if (Ew != nullptr) hadamard(b.data(), Ew, b.n, batch, stream);
}
