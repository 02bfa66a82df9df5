#include <algorithm>
#include <cmath>

#include "cones/math/expansion_floor.h"
#include "core/batch_grid.h"
#include "kkt/cudss/kkt_value_kernels.h"

namespace zerbal {
namespace {

// A column of squared norm S whose weight w makes w * S exceed this is
// written normalised, with the weight moved to the expansion diagonal, so
// that the factorisation never sees the huge entries.
constexpr double kExpansionScaleLimit = 1e12;

// Block of a one-block-per-problem kernel over `count` items: count rounded
// up to a multiple of 32, at most `limit`.
unsigned roundedBlock(std::int64_t count, std::int64_t limit) {
  return static_cast<unsigned>(std::min(limit, (count + 31) / 32 * 32));
}

// Column coefficient and expansion diagonal of one rank-one term w * a a'
// with diagonal sign s: eliminating the expansion row leaves -s * w * a a'.
struct RankOneColumn {
  double coefficient;
  double diagonal;
};

__device__ RankOneColumn rankOneColumn(double weight, double sumSquares, double sign) {
  if (sumSquares > 0.0 && weight * sumSquares > kExpansionScaleLimit) {
    return {-1.0 / sqrt(sumSquares), sign / (weight * sumSquares)};
  }
  return {-sqrt(weight), sign};
}

__device__ double sumSquares(const double* v, std::int64_t count) {
  double s = 0.0;
  for (std::int64_t j = 0; j < count; ++j) s += v[j] * v[j];
  return s;
}

// Writes -H[b * count + t] at slots[t] for t < count.
__device__ void scatterNegated(double* kb, const std::int64_t* slots, const double* hess,
                               std::int64_t count, std::int64_t b) {
  const double* hb = hess + b * count;
  for (std::int64_t t = threadIdx.x; t < count; t += blockDim.x) kb[slots[t]] = -hb[t];
}

__device__ void writeZeroAndNonnegRows(const KKTHBlockArgs& a, double* kb, std::int64_t b) {
  for (std::int64_t i = threadIdx.x; i < a.num_zero + a.num_nonneg; i += blockDim.x) {
    double value = 0.0;
    if (i >= a.num_zero) {
      const double w = a.nonneg_w[b * a.num_nonneg + i - a.num_zero];
      value = -w * w;
    }
    kb[a.diag_slots[i]] = value;
  }
}

// Row j of a large cone stores its diagonal right before its first expansion
// column, whose slot is firstColumnSlot.
__device__ void lowerConeDiagonal(double* kb, const std::int64_t* firstColumnSlot,
                                  std::int64_t count, double floor) {
  for (std::int64_t j = 0; j < count; ++j) kb[firstColumnSlot[j] - 1] -= floor;
}

__device__ void writeLargeSocExpansion(const KKTHBlockArgs& a, double* kb, std::int64_t b) {
  for (std::int64_t i = threadIdx.x; i < a.num_soc; i += blockDim.x) {
    const std::int64_t o = a.soc_large_index[i];
    if (o < 0) continue;
    const std::int64_t d = a.soc_dims[i];
    const std::int64_t start = b * a.soc_total_dim + a.soc_starts[i];
    const std::int64_t slot = a.soc_slot_offsets[i];
    const double eta = a.soc_eta[b * a.num_soc + i];
    const double eta2 = eta * eta;
    for (std::int64_t j = 0; j < d; ++j) kb[a.soc_u_slots[slot + j]] = -eta2 * a.soc_u[start + j];
    for (std::int64_t j = 0; j < d; ++j) kb[a.soc_v_slots[slot + j]] = -eta2 * a.soc_v[start + j];
    kb[a.soc_expansion_diag_slots[2 * o]] = -eta2;
    kb[a.soc_expansion_diag_slots[2 * o + 1]] = eta2;
  }
}

// Where the q and r columns of large generalized power cone i start in their
// slot tables, which hold the columns of the large cones only (from `first`,
// the first large cone, on).
struct GenpowColumnStarts {
  std::int64_t q, r;
};

__device__ GenpowColumnStarts genpowColumnStarts(const KKTHBlockArgs& a, std::int64_t i,
                                                 std::int64_t first) {
  const std::int64_t Q = a.genpow_part1_starts[i], D = a.genpow_starts[i];
  return {Q - a.genpow_part1_starts[first],
          (D - Q) - (a.genpow_starts[first] - a.genpow_part1_starts[first])};
}

// The q, r and p columns of one large generalized power cone and their
// diagonals (-1, -1, +1 before scaling).
// Returns the trace of the three terms.
__device__ double writeGenpowScalingColumns(const KKTHBlockArgs& a, double* kb, std::int64_t b,
                                            std::int64_t i, std::int64_t first) {
  const std::int64_t o = a.genpow_large_index[i];
  const std::int64_t d1 = a.genpow_dim1[i];
  const std::int64_t d2 = a.genpow_dim2[i];
  const std::int64_t D = a.genpow_starts[i];
  const std::int64_t Q = a.genpow_part1_starts[i];
  const std::int64_t L = a.genpow_slot_offsets[i];
  const double mu = a.mu[b];
  const double* q = a.genpow_q + b * a.genpow_total_dim1 + Q;
  const double* r = a.genpow_r + b * (a.genpow_total_dim - a.genpow_total_dim1) + (D - Q);
  const double* p = a.genpow_p + b * a.genpow_total_dim + D;
  const double sq = sumSquares(q, d1), sr = sumSquares(r, d2), sp = sumSquares(p, d1 + d2);
  const RankOneColumn cq = rankOneColumn(mu, sq, -1.0);
  const RankOneColumn cr = rankOneColumn(mu, sr, -1.0);
  const RankOneColumn cp = rankOneColumn(mu, sp, 1.0);
  const GenpowColumnStarts at = genpowColumnStarts(a, i, first);
  for (std::int64_t j = 0; j < d1; ++j) kb[a.genpow_q_slots[at.q + j]] = cq.coefficient * q[j];
  for (std::int64_t j = 0; j < d2; ++j) kb[a.genpow_r_slots[at.r + j]] = cr.coefficient * r[j];
  for (std::int64_t j = 0; j < d1 + d2; ++j) kb[a.genpow_p_slots[L + j]] = cp.coefficient * p[j];
  kb[a.genpow_expansion_diag_slots[9 * o]] = cq.diagonal;
  kb[a.genpow_expansion_diag_slots[9 * o + 1]] = cr.diagonal;
  kb[a.genpow_expansion_diag_slots[9 * o + 2]] = cp.diagonal;
  return mu * (sq + sr + sp);
}

// The six primal-dual columns of one large generalized power cone. An
// inactive term keeps its row nonsingular with a tiny entry and a unit
// diagonal of its sign.
// Returns the trace of the active terms.
__device__ double writeGenpowPdColumns(const KKTHBlockArgs& a, double* kb, std::int64_t b,
                                       std::int64_t i) {
  const std::int64_t o = a.genpow_large_index[i];
  const std::int64_t d = a.genpow_dim1[i] + a.genpow_dim2[i];
  const std::int64_t D = a.genpow_starts[i];
  const std::int64_t L = a.genpow_slot_offsets[i];
  const std::int64_t cone = b * a.num_genpow + i;
  const double flag = a.genpow_pd_flags != nullptr ? a.genpow_pd_flags[cone] : 0.0;
  double trace = 0.0;
  for (int k = 0; k < 6; ++k) {
    const double sign = a.genpow_pd_scales != nullptr ? a.genpow_pd_scales[6 * cone + k] : 1.0;
    const double weight = a.genpow_pd_weights != nullptr ? a.genpow_pd_weights[6 * cone + k] : 0.0;
    const std::int64_t* slots = a.genpow_pd_slots[k] + L;
    double& diagonal = kb[a.genpow_expansion_diag_slots[9 * o + 3 + k]];
    if (flag > 0.5 && weight > 0.0) {
      const double* axis = a.genpow_pd_axes + 6 * (b * a.genpow_total_dim + D) + k * d;
      const double s = sumSquares(axis, d);
      const RankOneColumn c = rankOneColumn(weight, s, 1.0);
      for (std::int64_t j = 0; j < d; ++j) kb[slots[j]] = c.coefficient * axis[j];
      diagonal = (s > 0.0 && weight * s > kExpansionScaleLimit) ? sign / (weight * s) : sign;
      trace += weight * s;
    } else {
      for (std::int64_t j = 0; j < d; ++j) kb[slots[j]] = j == k % d ? 1e-8 : 0.0;
      diagonal = sign >= 0.0 ? 1.0 : -1.0;
    }
  }
  return trace;
}

__device__ void writeLargeGenpowExpansion(const KKTHBlockArgs& a, double* kb, std::int64_t b) {
  const std::int64_t first = a.num_genpow - a.num_large_genpow;
  for (std::int64_t i = threadIdx.x; i < a.num_genpow; i += blockDim.x) {
    if (a.genpow_large_index[i] < 0) continue;
    const double floor = expansionFloor(writeGenpowScalingColumns(a, kb, b, i, first) +
                                        writeGenpowPdColumns(a, kb, b, i));
    const GenpowColumnStarts at = genpowColumnStarts(a, i, first);
    lowerConeDiagonal(kb, a.genpow_q_slots + at.q, a.genpow_dim1[i], floor);
    lowerConeDiagonal(kb, a.genpow_r_slots + at.r, a.genpow_dim2[i], floor);
  }
}

// Sum over a column's entries of entry^2 / |diagonal|: the trace of the
// rank-one term that eliminating its row adds.
__device__ double columnTrace(const double* kb, const std::int64_t* slots, std::int64_t count,
                              double diagonal) {
  double s = 0.0;
  for (std::int64_t j = 0; j < count; ++j) s += kb[slots[j]] * kb[slots[j]];
  return s / fabs(diagonal);
}

__device__ double xgenpowTrace(const KKTXconeView& v, const XconeExpansionTables& t,
                               const double* kb, std::int64_t g) {
  const std::int64_t e = t.genpow_large_index[g];
  const std::int64_t d1 = t.genpow_dim1s[g], d2 = t.genpow_dim2s[g];
  const std::int64_t L = t.genpow_large_offsets[g];
  const std::int64_t* diag = v.xconeExpansionDiag + 2 * t.num_large_soc + 9 * e;
  double trace = columnTrace(kb, v.xgenpowColA + t.genpow_dim1_offsets[e], d1, kb[diag[0]]) +
                 columnTrace(kb, v.xgenpowColB + t.genpow_dim2_offsets[e], d2, kb[diag[1]]) +
                 columnTrace(kb, v.xgenpowColC + L, d1 + d2, kb[diag[2]]);
  for (int k = 0; k < 6; ++k)
    trace += columnTrace(kb, v.xgenpowPdCols[k] + L, d1 + d2, kb[diag[3 + k]]);
  return trace;
}

}  // namespace

XconeExpansionTables xconeExpansionTables(const Cones& c) {
  return XconeExpansionTables{c.d_xcone_kinds,
                              c.d_xcone_sizes,
                              c.d_xcone_hess_offsets,
                              c.d_xcone_genpow_index,
                              c.d_xcone_genpow_large_index,
                              c.d_xcone_genpow_large_offsets,
                              c.d_xcone_genpow_large_dim1_offsets,
                              c.d_xcone_genpow_large_dim2_offsets,
                              c.d_xcone_genpow_dim1s,
                              c.d_xcone_genpow_dim2s,
                              c.num_dir_cones,
                              c.num_xcone_large_soc};
}

__global__ void floor_xcone_expansion_diagonals_kernel(KKTXconeView view, XconeExpansionTables t) {
  const std::int64_t b = blockIdx.x;
  double* kb = view.kktValues + b * view.kktNnz;
  for (std::int64_t c = threadIdx.x; c < t.num_dir_cones; c += blockDim.x) {
    if (t.kinds[c] != static_cast<std::int64_t>(XConeKind::GenPower) ||
        t.genpow_large_index[t.genpow_index[c]] < 0) {
      continue;
    }
    // H_x enters the x block with a positive sign.
    const double floor = expansionFloor(xgenpowTrace(view, t, kb, t.genpow_index[c]));
    const std::int64_t* slots = view.xconeSlots + t.hess_offsets[c];
    for (std::int64_t j = 0; j < t.sizes[c]; ++j) kb[slots[j]] += floor;
  }
}

__global__ void populate_values_via_map_kernel(const double* source, double* kkt,
                                               const std::int64_t* map, std::int64_t count,
                                               std::int64_t nnzK, std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t i = elementIndex();
  if (b >= batch || i >= count) return;
  const std::int64_t slot = map[i];
  if (slot >= 0) kkt[b * nnzK + slot] = source[b * count + i];
}

__global__ void update_kkt_H_block_kernel(KKTHBlockArgs args) {
  const std::int64_t b = blockIdx.x;
  double* kb = args.kkt_values + b * args.nnz;
  writeZeroAndNonnegRows(args, kb, b);
  scatterNegated(kb, args.exp_slots, args.exp_H, 6 * args.num_exp, b);
  scatterNegated(kb, args.soc_slots, args.soc_H, args.soc_packed_total, b);
  scatterNegated(kb, args.pow_slots, args.pow_H, 6 * args.num_pow, b);
  scatterNegated(kb, args.genpow_slots, args.genpow_H, args.genpow_packed_total, b);
  // The generalized power expansions lower diagonals that other threads have
  // just written.
  __syncthreads();
  if (args.num_large_soc >= 1) writeLargeSocExpansion(args, kb, b);
  if (args.num_large_genpow >= 1) writeLargeGenpowExpansion(args, kb, b);
}

__global__ void update_kkt_psd_H_block_kernel(double* kkt, const std::int64_t* slots,
                                              const double* hess, std::int64_t hessTotal,
                                              std::int64_t nnzK) {
  const std::int64_t b = blockIdx.x;
  scatterNegated(kkt + b * nnzK, slots, hess, hessTotal, b);
}

__global__ void fused_backup_infnorm_regularize_kernel(double* kkt, double* backup,
                                                       const std::int64_t* positions,
                                                       const std::int8_t* signs, double* delta,
                                                       double regConstant, double regProportional,
                                                       std::int64_t nnzK, std::int64_t N,
                                                       std::int64_t shiftedRows) {
  const std::int64_t b = blockIdx.x;
  double* kb = kkt + b * nnzK;
  double largest = 0.0;
  for (std::int64_t i = threadIdx.x; i < N; i += blockDim.x) {
    const double v = kb[positions[i]];
    backup[b * N + i] = v;
    largest = fmax(largest, fabs(v));
  }
  largest = blockReduce(largest, MaxOp{});
  const double shift = fma(regProportional, largest, regConstant);
  if (threadIdx.x == 0) delta[b] = shift;
  for (std::int64_t i = threadIdx.x; i < shiftedRows; i += blockDim.x) {
    kb[positions[i]] += signs[i] == 1 ? shift : -shift;
  }
}

__global__ void restore_diagonal_kernel(double* kkt, const double* backup,
                                        const std::int64_t* positions, std::int64_t nnzK,
                                        std::int64_t N) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t i = threadIdx.x; i < N; i += blockDim.x) {
    kkt[b * nnzK + positions[i]] = backup[b * N + i];
  }
}

__global__ void set_kkt_diagonal_to_ones_kernel(double* kkt, const std::int64_t* positions,
                                                std::int64_t nnzK, std::int64_t N) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t i = threadIdx.x; i < N; i += blockDim.x) kkt[b * nnzK + positions[i]] = 1.0;
}

__global__ void negate_and_pack_const_rhs_impl(const double* q, const double* bz, double* rhs,
                                               std::int64_t n, std::int64_t m, std::int64_t p,
                                               std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t i = elementIndex();
  const std::int64_t N = n + m + p;
  if (b >= batch || i >= N) return;
  double value = 0.0;
  if (i < n) {
    value = -q[b * n + i];
  } else if (i < n + m) {
    value = bz[b * m + i - n];
  }
  rhs[b * N + i] = value;
}

__global__ void unpack_const_sol_kernel(const double* sol, double* x, double* z, std::int64_t n,
                                        std::int64_t m, std::int64_t p, std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t i = elementIndex();
  if (b >= batch || i >= n + m) return;
  const double value = sol[b * (n + m + p) + i];
  if (i < n) {
    x[b * n + i] = value;
  } else {
    z[b * m + i - n] = value;
  }
}

void populate_values_via_map(const CSR& source, CSR& kkt, const std::int64_t* map,
                             cudaStream_t stream) {
  launchBatched<populate_values_via_map_kernel>(source.nnz, source.batchSize, stream,
                                                source.values.get(), kkt.values.get(), map,
                                                source.nnz, kkt.nnz, source.batchSize);
}

void update_kkt_H_block(const KKTHBlockArgs& args, cudaStream_t stream) {
  const std::int64_t work = std::max(
      {std::int64_t{0}, args.num_soc, args.soc_packed_total, args.genpow_packed_total,
       args.num_genpow, args.num_zero + args.num_nonneg, 6 * args.num_exp, 6 * args.num_pow});
  if (work == 0 || args.batch_size < 1) return;
  launch<update_kkt_H_block_kernel>(dim3(static_cast<unsigned>(args.batch_size)),
                                    dim3(roundedBlock(work, 512)), 0, stream, args);
}

void floor_xcone_expansion_diagonals(const KKTXconeView& view, const XconeExpansionTables& tables,
                                     std::int64_t batch, cudaStream_t stream) {
  if (batch < 1 || tables.num_dir_cones < 1) return;
  launch<floor_xcone_expansion_diagonals_kernel>(dim3(static_cast<unsigned>(batch)),
                                                 dim3(roundedBlock(tables.num_dir_cones, 256)), 0,
                                                 stream, view, tables);
}

void update_kkt_psd_H_block(double* kkt, const std::int64_t* slots, const double* hess,
                            std::int64_t hessTotal, std::int64_t numPsdCones, std::int64_t batch,
                            std::int64_t nnzK, cudaStream_t stream) {
  if (numPsdCones == 0 || hessTotal == 0 || batch < 1) return;
  launch<update_kkt_psd_H_block_kernel>(dim3(static_cast<unsigned>(batch)), dim3(kThreadsPerBlock),
                                        0, stream, kkt, slots, hess, hessTotal, nnzK);
}

void fused_backup_infnorm_regularize(double* kkt, double* backup, const std::int64_t* positions,
                                     const std::int8_t* signs, double* delta, std::int64_t batch,
                                     double regConstant, double regProportional, std::int64_t nnzK,
                                     std::int64_t N, std::int64_t shiftedRows,
                                     cudaStream_t stream) {
  if (batch < 1 || N < 1) return;
  launch<fused_backup_infnorm_regularize_kernel>(
      dim3(static_cast<unsigned>(batch)), dim3(kThreadsPerBlock), 0, stream, kkt, backup, positions,
      signs, delta, regConstant, regProportional, nnzK, N, std::min(shiftedRows, N));
}

void restore_diagonal(double* kkt, const double* backup, const std::int64_t* positions,
                      std::int64_t batch, std::int64_t nnzK, std::int64_t N, cudaStream_t stream) {
  if (batch < 1 || N < 1) return;
  launch<restore_diagonal_kernel>(dim3(static_cast<unsigned>(batch)), dim3(roundedBlock(N, 1024)),
                                  0, stream, kkt, backup, positions, nnzK, N);
}

void set_kkt_diagonal_to_ones(double* kkt, const std::int64_t* positions, std::int64_t batch,
                              std::int64_t nnzK, std::int64_t N, cudaStream_t stream) {
  if (batch < 1 || N < 1) return;
  launch<set_kkt_diagonal_to_ones_kernel>(dim3(static_cast<unsigned>(batch)),
                                          dim3(roundedBlock(N, 1024)), 0, stream, kkt, positions,
                                          nnzK, N);
}

void negate_and_pack_const_rhs(const double* q, const double* b, double* rhs, std::int64_t n,
                               std::int64_t m, std::int64_t p, std::int64_t batch,
                               cudaStream_t stream) {
  launchBatched<negate_and_pack_const_rhs_impl>(n + m + p, batch, stream, q, b, rhs, n, m, p,
                                                batch);
}

void unpack_const_sol(const double* sol, double* x, double* z, std::int64_t n, std::int64_t m,
                      std::int64_t p, std::int64_t batch, cudaStream_t stream) {
  launchBatched<unpack_const_sol_kernel>(n + m, batch, stream, sol, x, z, n, m, p, batch);
}

}  // namespace zerbal
