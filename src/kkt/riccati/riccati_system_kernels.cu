#include <algorithm>
#include <cstdint>

#include "core/batch_grid.h"
#include "kkt/riccati/riccati_system_kernels.h"

namespace zerbal {

namespace {

// A' read by permuted column.
struct ColumnsView {
  const double* A;
  const double* h;
  const std::int64_t* colptr;
  const std::int32_t* rowidx;
  const std::int32_t* aidx;
  const std::int32_t* perm;
  std::int64_t n, m, nnzA;
};

// A read by row, columns in permuted numbering.
struct RowsView {
  const double* A;
  const double* h;
  const std::int32_t* rowptr;
  const std::int32_t* colidx;
  const std::int32_t* perm;
  std::int64_t n, m, nnzA;
};

// One part of a right-hand side: problem p's entry i at base[p * stride + i].
struct Part {
  const double* base;
  std::int64_t stride;
};

template <int R>
struct ReduceArgs {
  double* out[R];
  Part x[R];
  Part z[R];
};

// out_r = scale * x_r(perm) + (A' diag(h) z_r)(perm); the weight A h of each
// entry is formed once for all right-hand sides.
template <int R>
__global__ void form_schur_rhs_impl(ReduceArgs<R> args, double scale, ColumnsView v,
                                    std::int64_t total) {
  const std::int64_t t = elementIndex();
  if (t >= total) return;
  const std::int64_t p = t / v.n, i = t % v.n;
  const std::int64_t var = v.perm ? v.perm[i] : i;
  const double* Ap = v.A + p * v.nnzA;
  const double* hp = v.h + p * v.m;
  double acc[R];
  for (int r = 0; r < R; ++r) acc[r] = scale * args.x[r].base[p * args.x[r].stride + var];
  for (std::int64_t k = v.colptr[i]; k < v.colptr[i + 1]; ++k) {
    const std::int32_t row = v.rowidx[k];
    const double weight = Ap[v.aidx[k]] * hp[row];
    for (int r = 0; r < R; ++r) {
      acc[r] = fma(weight, args.z[r].base[p * args.z[r].stride + row], acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) args.out[r][p * v.n + i] = acc[r];
}

struct RecoverTarget {
  double* x;  // x part in variable order, or null when not written
  std::int64_t xStride;
  double* z;
  std::int64_t zStride;
  Part rz;
  const double* xhat;
};

template <int R>
struct RecoverArgs {
  RecoverTarget t[R];
};

// Per problem, xEntries x-part entries (n or 0) and then the m rows:
// x[perm[e]] = xhat[e]; z[row] = h[row] * ((A xhat)[row] - rz[row]).
template <int R>
__global__ void recover_impl(RecoverArgs<R> args, RowsView v, std::int64_t xEntries,
                             std::int64_t total) {
  const std::int64_t t = elementIndex();
  if (t >= total) return;
  const std::int64_t per = xEntries + v.m;
  const std::int64_t p = t / per, e = t % per;
  if (e < xEntries) {
    const std::int64_t dst = v.perm ? v.perm[e] : e;
    for (int r = 0; r < R; ++r) {
      if (args.t[r].x) args.t[r].x[p * args.t[r].xStride + dst] = args.t[r].xhat[p * v.n + e];
    }
    return;
  }
  const std::int64_t row = e - xEntries;
  const double* Ap = v.A + p * v.nnzA;
  double acc[R] = {};
  for (std::int64_t k = v.rowptr[row]; k < v.rowptr[row + 1]; ++k) {
    const double a = Ap[k];
    for (int r = 0; r < R; ++r) acc[r] = fma(a, args.t[r].xhat[p * v.n + v.colidx[k]], acc[r]);
  }
  const double h = v.h[p * v.m + row];
  for (int r = 0; r < R; ++r) {
    const RecoverTarget& g = args.t[r];
    g.z[p * g.zStride + row] = h * (acc[r] - g.rz.base[p * g.rz.stride + row]);
  }
}

__global__ void compute_h_inv_impl(double* h_inv, const double* w, std::int64_t nZero,
                                   std::int64_t nNonneg, std::int64_t m, double eps,
                                   std::int64_t total) {
  const std::int64_t t = elementIndex();
  if (t >= total) return;
  const std::int64_t p = t / m, r = t % m;
  double value = 1.0 / eps;
  if (r >= nZero && r < nZero + nNonneg) {
    const double wr = w[p * nNonneg + (r - nZero)];
    const double h = wr * wr;
    if (h > 1e-300) value = 1.0 / h;
  }
  h_inv[t] = value;
}

__global__ void zero_blocks_impl(double* D, double* C, std::int64_t diagTotal,
                                 std::int64_t offTotal) {
  const std::int64_t t = elementIndex();
  if (t < diagTotal) D[t] = 0.0;
  if (t < offTotal) C[t] = 0.0;
}

struct FusedLists {
  const std::int32_t* ptr;
  const ProductPair* pairs;
  const std::int32_t* rows;
  const std::int32_t* pIndex;
};

__global__ void assemble_fused_impl(double* D, double* C, const double* A, const double* h,
                                    const double* P, FusedLists lists, std::int64_t count,
                                    std::int64_t diagStride, std::int64_t offStride,
                                    std::int64_t nnzA, std::int64_t nnzP, std::int64_t m,
                                    std::int64_t total) {
  const std::int64_t t = elementIndex();
  if (t >= total) return;
  const std::int64_t p = t / count, e = t % count;
  const double* Ap = A + p * nnzA;
  const double* hp = h + p * m;
  double value = 0.0;
  for (std::int32_t k = lists.ptr[e]; k < lists.ptr[e + 1]; ++k) {
    const ProductPair pair = lists.pairs[k];
    value = fma(Ap[pair.a] * hp[lists.rows[k]], Ap[pair.b], value);
  }
  if (lists.pIndex[e] >= 0) value += P[p * nnzP + lists.pIndex[e]];
  if (e < diagStride) {
    D[p * diagStride + e] = value;
  } else {
    C[p * offStride + (e - diagStride)] = value;
  }
}

__global__ void permute_scatter_impl(double* out, const double* in, const std::int32_t* perm,
                                     std::int64_t n, std::int64_t total) {
  const std::int64_t t = elementIndex();
  if (t >= total) return;
  const std::int64_t p = t / n, i = t % n;
  out[p * n + perm[i]] = in[t];
}

__global__ void negate_vector_impl(double* out, const double* in, std::int64_t len) {
  const std::int64_t t = elementIndex();
  if (t < len) out[t] = -in[t];
}

template <int R>
void reduce(const ReduceArgs<R>& args, double scale, const ColumnsView& v, std::int64_t batch,
            cudaStream_t stream) {
  const std::int64_t total = v.n * batch;
  launchFlat<form_schur_rhs_impl<R>>(total, stream, args, scale, v, total);
}

template <int R>
void recover(const RecoverArgs<R>& args, const RowsView& v, std::int64_t xEntries,
             std::int64_t batch, cudaStream_t stream) {
  const std::int64_t total = (xEntries + v.m) * batch;
  launchFlat<recover_impl<R>>(total, stream, args, v, xEntries, total);
}

Part packedX(const double* rhs, std::int64_t n, std::int64_t m) {
  return {rhs, n + m};
}
Part packedZ(const double* rhs, std::int64_t n, std::int64_t m) {
  return {rhs + n, n + m};
}

RecoverTarget packedTarget(double* sol, const double* xhat, const double* rhs, std::int64_t n,
                           std::int64_t m) {
  return {sol, n + m, sol + n, n + m, packedZ(rhs, n, m), xhat};
}

RecoverTarget separateZTarget(double* z, const double* xhat, const double* r_z, std::int64_t m) {
  return {nullptr, 0, z, m, {r_z, m}, xhat};
}

}  // namespace

void compute_h_inv(double* h_inv, const double* w, std::int64_t nZero, std::int64_t nNonneg,
                   std::int64_t m, std::int64_t batch, double eps, cudaStream_t stream) {
  const std::int64_t total = m * batch;
  launchFlat<compute_h_inv_impl>(total, stream, h_inv, w, nZero, nNonneg, m, eps, total);
}

void zero_blocks(double* D, double* C, std::int64_t diagStride, std::int64_t offStride,
                 std::int64_t batch, cudaStream_t stream) {
  const std::int64_t diagTotal = diagStride * batch, offTotal = offStride * batch;
  launchFlat<zero_blocks_impl>(std::max(diagTotal, offTotal), stream, D, C, diagTotal, offTotal);
}

void assemble_fused(double* D, double* C, const double* Avalues, const double* h_inv,
                    const double* Pvalues, const std::int32_t* ptr, const ProductPair* pairs,
                    const std::int32_t* rows, const std::int32_t* pIndex, std::int64_t count,
                    std::int64_t diagStride, std::int64_t offStride, std::int64_t nnzA,
                    std::int64_t nnzP, std::int64_t m, std::int64_t batch, cudaStream_t stream) {
  const std::int64_t total = count * batch;
  launchFlat<assemble_fused_impl>(total, stream, D, C, Avalues, h_inv, Pvalues,
                                  FusedLists{ptr, pairs, rows, pIndex}, count, diagStride,
                                  offStride, nnzA, nnzP, m, total);
}

void form_schur_rhs_interleaved(double* out, const double* rhs, const double* h_inv,
                                const double* Avalues, const std::int64_t* colptr,
                                const std::int32_t* rowidx, const std::int32_t* aidx,
                                const std::int32_t* perm, std::int64_t n, std::int64_t m,
                                std::int64_t nnzA, std::int64_t batch, double scale,
                                cudaStream_t stream) {
  reduce(ReduceArgs<1>{{out}, {packedX(rhs, n, m)}, {packedZ(rhs, n, m)}}, scale,
         ColumnsView{Avalues, h_inv, colptr, rowidx, aidx, perm, n, m, nnzA}, batch, stream);
}

void form_schur_rhs_signed(double* out, const double* r_x, const double* r_z, const double* h_inv,
                           const double* Avalues, const std::int64_t* colptr,
                           const std::int32_t* rowidx, const std::int32_t* aidx,
                           const std::int32_t* perm, std::int64_t n, std::int64_t m,
                           std::int64_t nnzA, std::int64_t batch, double scale,
                           cudaStream_t stream) {
  reduce(ReduceArgs<1>{{out}, {{r_x, n}}, {{r_z, m}}}, scale,
         ColumnsView{Avalues, h_inv, colptr, rowidx, aidx, perm, n, m, nnzA}, batch, stream);
}

void form_schur_rhs2_both_interleaved(double* out1, double* out2, const double* rhs1,
                                      const double* rhs2, const double* h_inv,
                                      const double* Avalues, const std::int64_t* colptr,
                                      const std::int32_t* rowidx, const std::int32_t* aidx,
                                      const std::int32_t* perm, std::int64_t n, std::int64_t m,
                                      std::int64_t nnzA, std::int64_t batch, cudaStream_t stream) {
  reduce(ReduceArgs<2>{{out1, out2},
                       {packedX(rhs1, n, m), packedX(rhs2, n, m)},
                       {packedZ(rhs1, n, m), packedZ(rhs2, n, m)}},
         1.0, ColumnsView{Avalues, h_inv, colptr, rowidx, aidx, perm, n, m, nnzA}, batch, stream);
}

void form_schur_rhs2_interleaved(double* out1, double* out2, const double* rhs1, const double* r_x2,
                                 const double* r_z2, const double* h_inv, const double* Avalues,
                                 const std::int64_t* colptr, const std::int32_t* rowidx,
                                 const std::int32_t* aidx, const std::int32_t* perm, std::int64_t n,
                                 std::int64_t m, std::int64_t nnzA, std::int64_t batch,
                                 cudaStream_t stream) {
  reduce(
      ReduceArgs<2>{
          {out1, out2}, {packedX(rhs1, n, m), {r_x2, n}}, {packedZ(rhs1, n, m), {r_z2, m}}},
      1.0, ColumnsView{Avalues, h_inv, colptr, rowidx, aidx, perm, n, m, nnzA}, batch, stream);
}

void recover_z_and_pack(double* sol, const double* xhat, const double* rhs, const double* h_inv,
                        const double* Avalues, const std::int32_t* rowptr,
                        const std::int32_t* colidx, const std::int32_t* perm, std::int64_t n,
                        std::int64_t m, std::int64_t nnzA, std::int64_t batch,
                        cudaStream_t stream) {
  recover(RecoverArgs<1>{{packedTarget(sol, xhat, rhs, n, m)}},
          RowsView{Avalues, h_inv, rowptr, colidx, perm, n, m, nnzA}, n, batch, stream);
}

void recover_z2_and_pack2(double* sol1, double* sol2, const double* xhat1, const double* xhat2,
                          const double* rhs1, const double* rhs2, const double* h_inv,
                          const double* Avalues, const std::int32_t* rowptr,
                          const std::int32_t* colidx, const std::int32_t* perm, std::int64_t n,
                          std::int64_t m, std::int64_t nnzA, std::int64_t batch,
                          cudaStream_t stream) {
  recover(RecoverArgs<2>{{packedTarget(sol1, xhat1, rhs1, n, m),
                          packedTarget(sol2, xhat2, rhs2, n, m)}},
          RowsView{Avalues, h_inv, rowptr, colidx, perm, n, m, nnzA}, n, batch, stream);
}

void recover_z2_and_pack(double* sol1, double* z2, const double* xhat1, const double* xhat2,
                         const double* rhs1, const double* r_z2, const double* h_inv,
                         const double* Avalues, const std::int32_t* rowptr,
                         const std::int32_t* colidx, const std::int32_t* perm, std::int64_t n,
                         std::int64_t m, std::int64_t nnzA, std::int64_t batch,
                         cudaStream_t stream) {
  recover(
      RecoverArgs<2>{{packedTarget(sol1, xhat1, rhs1, n, m), separateZTarget(z2, xhat2, r_z2, m)}},
      RowsView{Avalues, h_inv, rowptr, colidx, perm, n, m, nnzA}, n, batch, stream);
}

void recover_z(double* z, const double* xhat, const double* r_z, const double* h_inv,
               const double* Avalues, const std::int32_t* rowptr, const std::int32_t* colidx,
               std::int64_t n, std::int64_t m, std::int64_t nnzA, std::int64_t batch,
               cudaStream_t stream) {
  recover(RecoverArgs<1>{{separateZTarget(z, xhat, r_z, m)}},
          RowsView{Avalues, h_inv, rowptr, colidx, nullptr, n, m, nnzA}, 0, batch, stream);
}

void permute_scatter(double* out, const double* in, const std::int32_t* perm, std::int64_t n,
                     std::int64_t batch, cudaStream_t stream) {
  const std::int64_t total = n * batch;
  launchFlat<permute_scatter_impl>(total, stream, out, in, perm, n, total);
}

void negate_vector(double* out, const double* in, std::int64_t len, cudaStream_t stream) {
  launchFlat<negate_vector_impl>(len, stream, out, in, len);
}

}  // namespace zerbal
