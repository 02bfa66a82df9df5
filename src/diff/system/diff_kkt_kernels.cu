#include "diff/system/diff_kkt_kernels.h"

namespace zerbal {

namespace {

// vals[list[e]] = value(e) for the entries of the list this thread takes.
template <class Value>
__device__ void writeList(double* vals, const SlotSpan& list, Value value) {
  for (std::int64_t e = threadIdx.x; e < list.size; e += blockDim.x) {
    vals[list.data[e]] = value(e);
  }
}

__device__ void writeConstant(double* vals, const SlotSpan& list, double value) {
  writeList(vals, list, [value](std::int64_t) { return value; });
}

// The values of problem b, or null for a block past the batch.
__device__ double* problemValues(const DiffKktView& v) {
  const std::int64_t b = blockIdx.x;
  return b < v.batch ? v.values + b * v.nnz : nullptr;
}

// A rank-two (SOC) or rank-three (generalized power) derivative in
// expansion form, already offset to one problem: per entry d, a, c and the
// weights of the expansion rows; per cone the column scales.
struct ExpansionSlots {
  SlotSpan diag, col0, col1, col2, row0, row1, row2, self, owner;
};

// The derivative -D' of one family in expansion form: J[s_i][s_i] = -d,
// J[E+t][s_i] = -colScale_t(owner) colVector_t[e], J[s_l][E+t] =
// -rowVector_t[l], J[E+t][E+t] = 1.
struct ExpansionValues {
  const double* diag;
  const double* col[3];
  const double* colScale[3];  // per cone, null for a scale of 1
  const double* row[3];
  std::int64_t entries, cones;  // per problem
};

__device__ void writeExpansion(double* vals, const ExpansionSlots& s, const ExpansionValues& x,
                               int terms, std::int64_t b, double diagShift) {
  const std::int64_t at = b * x.entries;
  writeList(vals, s.diag, [&](std::int64_t e) { return diagShift - x.diag[at + e]; });
  const SlotSpan cols[3] = {s.col0, s.col1, s.col2};
  const SlotSpan rows[3] = {s.row0, s.row1, s.row2};
  for (int t = 0; t < terms; ++t) {
    const double* scale = x.colScale[t];
    const double* col = x.col[t];
    const double* row = x.row[t];
    writeList(vals, cols[t], [&](std::int64_t e) {
      const double w = scale != nullptr ? scale[b * x.cones + s.owner.data[e]] : 1.0;
      return -(w * col[at + e]);
    });
    writeList(vals, rows[t], [&](std::int64_t e) { return -row[at + e]; });
  }
  writeConstant(vals, s.self, 1.0);
}

__device__ ExpansionValues rankTwo(const double* d, const double* u, const double* v,
                                   const double* alpha, const double* beta, std::int64_t entries,
                                   std::int64_t cones) {
  return {d, {u, v, nullptr}, {alpha, beta, nullptr}, {u, v, nullptr}, entries, cones};
}

__device__ ExpansionValues rankThree(const double* d, const double* u1, const double* w1,
                                     const double* u2, const double* w2, const double* u3,
                                     const double* sigma, std::int64_t entries,
                                     std::int64_t cones) {
  return {d, {u1, u2, u3}, {nullptr, nullptr, sigma}, {w1, w2, u3}, entries, cones};
}

// H_c(i, j) of a block-kind direct-x cone for problem b.
__device__ double xconeH(const DiffKktView& v, const DiffKktInputs& in, std::int64_t b,
                         std::int64_t c, std::int64_t i, std::int64_t j) {
  const std::int64_t o = v.lists.xcone_h_offset.data[c];
  const std::int64_t z = v.lists.xcone_size.data[c];
  const DiffKktSizes& s = v.sizes;
  switch (v.lists.xcone_kind.data[c]) {
    case 0:
      return i == j ? in.xnonneg_H[b * s.xnonneg_h_len + o + i] : 0.0;
    case 1:
      return in.xsoc_H[b * s.xsoc_h_len + o + z * i + j];
    case 2:
      return in.xpsd_H[b * s.xpsd_h_len + o + z * i + j];
    case 3:
      return in.xexp_H[b * s.xexp_h_len + o + 3 * i + j];
    case 4:
      return in.xpow_H[b * s.xpow_h_len + o + 3 * i + j];
    default:
      return 0.0;
  }
}

}  // namespace

__global__ void init_diff_kkt_values_kernel(DiffKktView v, double delta) {
  double* vals = problemValues(v);
  if (vals == nullptr) return;
  writeConstant(vals, v.lists.diag_slots, 1.0);
  writeConstant(vals, v.lists.eq_diag_slots, -delta);
  writeConstant(vals, v.lists.yy_slots, 1.0);
  writeConstant(vals, v.lists.ys_slots, -1.0);
  writeConstant(vals, v.lists.sy_slots, 1.0);
}

__global__ void populate_J_blocks_kernel(DiffKktView v, DiffKktInputs in) {
  double* vals = problemValues(v);
  if (vals == nullptr) return;
  const std::int64_t b = blockIdx.x, n = v.sizes.n, m = v.sizes.m;
  const DiffKktLists<SlotSpan>& L = v.lists;
  const double* P = in.P + b * in.nnzP;
  const double* A = in.A + b * in.nnzA;
  writeList(vals, L.P_slots, [&](std::int64_t e) { return P[L.P_src.data[e]]; });
  writeList(vals, L.At_slots, [&](std::int64_t e) { return A[L.At_src.data[e]]; });
  writeList(vals, L.A_slots, [&](std::int64_t e) { return A[L.A_src.data[e]]; });
  writeList(vals, L.x_tau_slots, [&](std::int64_t e) { return in.q[b * n + e]; });
  writeList(vals, L.y_tau_slots, [&](std::int64_t e) { return -in.b[b * m + e]; });
  writeList(vals, L.tau_x_slots, [&](std::int64_t e) { return in.w_x[b * n + e]; });
  writeList(vals, L.tau_y_slots, [&](std::int64_t e) { return in.w_z[b * m + e]; });
  if (threadIdx.x == 0 && L.tau_tau_slot.size > 0) vals[L.tau_tau_slot.data[0]] = in.w_tau[b];
}

__global__ void populate_H_blocks_kernel(DiffKktView v, DiffKktInputs in) {
  double* vals = problemValues(v);
  if (vals == nullptr) return;
  const std::int64_t b = blockIdx.x;
  const DiffKktLists<SlotSpan>& L = v.lists;
  const DiffKktSizes& s = v.sizes;
  const std::int64_t zeros = v.num_zero, nonneg = v.num_nonneg;
  writeList(vals, L.lin_slots, [&](std::int64_t e) {
    return e < zeros ? -1.0 : -in.nonneg_D[b * nonneg + (e - zeros)];
  });
  writeList(vals, L.soc_block_slots, [&](std::int64_t e) {
    return -in.soc_D[b * s.soc_packed_len + L.soc_block_src.data[e]];
  });
  writeList(vals, L.exp_block_slots,
            [&](std::int64_t e) { return -in.exp_D[b * L.exp_block_slots.size + e]; });
  writeList(vals, L.pow_block_slots,
            [&](std::int64_t e) { return -in.power_D[b * L.pow_block_slots.size + e]; });
  if (s.num_psd >= 1 && s.psd_block_len >= 1) {
    writeList(vals, L.psd_block_slots, [&](std::int64_t e) {
      return -in.psd_jacobian[b * s.psd_packed_len + L.psd_block_src.data[e]];
    });
  }
  if (s.num_bigsoc >= 1) {
    const ExpansionSlots slots{L.bigsoc_diag_slots,
                               L.bigsoc_col0_slots,
                               L.bigsoc_col1_slots,
                               {},
                               L.bigsoc_row0_slots,
                               L.bigsoc_row1_slots,
                               {},
                               L.bigsoc_self_slots,
                               L.bigsoc_owner};
    writeExpansion(vals, slots,
                   rankTwo(in.soc_d, in.soc_u, in.soc_v, in.soc_alpha, in.soc_beta, s.bigsoc_len,
                           s.num_bigsoc),
                   2, b, 0.0);
  }
  if (s.num_genpow >= 1) {
    const ExpansionSlots slots{L.genpow_diag_slots, L.genpow_col0_slots, L.genpow_col1_slots,
                               L.genpow_col2_slots, L.genpow_row0_slots, L.genpow_row1_slots,
                               L.genpow_row2_slots, L.genpow_self_slots, L.genpow_owner};
    writeExpansion(vals, slots,
                   rankThree(in.gp_d, in.gp_u1, in.gp_w1, in.gp_u2, in.gp_w2, in.gp_u3, in.gp_sigma,
                             s.genpow_len, s.num_genpow),
                   3, b, 0.0);
  }
}

__global__ void populate_xcone_H_blocks_kernel(DiffKktView v, DiffKktInputs in) {
  double* vals = problemValues(v);
  if (vals == nullptr) return;
  const std::int64_t b = blockIdx.x;
  const DiffKktLists<SlotSpan>& L = v.lists;
  writeConstant(vals, L.zx_x_slots, 1.0);
  writeList(vals, L.zx_block_slots, [&](std::int64_t e) {
    const std::int64_t pos = L.zx_block_row.data[e], l = L.zx_block_col.data[e];
    return (pos == l ? 1.0 : 0.0) - xconeH(v, in, b, L.zx_block_cone.data[e], pos, l);
  });
  writeList(vals, L.x_block_slots, [&](std::int64_t e) {
    return -xconeH(v, in, b, L.x_block_cone.data[e], L.x_block_row.data[e], L.x_block_col.data[e]);
  });
}

// The x rows of a direct-x cone in expansion form repeat the z_x columns of
// its derivative: J[z_p][x_j] = -d, J[E+t][x_j] equal to J[E+t][z_p].
__global__ void populate_xcone_soc_rank2_kernel(DiffKktView v, DiffKktInputs in) {
  double* vals = problemValues(v);
  if (vals == nullptr) return;
  const std::int64_t b = blockIdx.x;
  const DiffKktLists<SlotSpan>& L = v.lists;
  const DiffKktSizes& s = v.sizes;
  const ExpansionValues x = rankTwo(in.xsoc_d, in.xsoc_u, in.xsoc_v, in.xsoc_alpha, in.xsoc_beta,
                                    s.xbigsoc_len, s.num_xbigsoc);
  const ExpansionSlots zRows{L.xbigsoc_diag_slots,
                             L.xbigsoc_col0_slots,
                             L.xbigsoc_col1_slots,
                             {},
                             L.xbigsoc_row0_slots,
                             L.xbigsoc_row1_slots,
                             {},
                             L.xbigsoc_self_slots,
                             L.xbigsoc_owner};
  writeExpansion(vals, zRows, x, 2, b, 1.0);
  const ExpansionSlots xRows{
      L.xbigsoc_x_slots, L.xbigsoc_xcol0_slots, L.xbigsoc_xcol1_slots, {}, {}, {}, {}, {},
      L.xbigsoc_owner};
  writeExpansion(vals, xRows, x, 2, b, 0.0);
}

__global__ void populate_xcone_genpow_rank3_kernel(DiffKktView v, DiffKktInputs in) {
  double* vals = problemValues(v);
  if (vals == nullptr) return;
  const std::int64_t b = blockIdx.x;
  const DiffKktLists<SlotSpan>& L = v.lists;
  const DiffKktSizes& s = v.sizes;
  const ExpansionValues x = rankThree(in.xgp_d, in.xgp_u1, in.xgp_w1, in.xgp_u2, in.xgp_w2,
                                      in.xgp_u3, in.xgp_sigma, s.xgenpow_len, s.num_xgenpow);
  const ExpansionSlots zRows{L.xgenpow_diag_slots, L.xgenpow_col0_slots, L.xgenpow_col1_slots,
                             L.xgenpow_col2_slots, L.xgenpow_row0_slots, L.xgenpow_row1_slots,
                             L.xgenpow_row2_slots, L.xgenpow_self_slots, L.xgenpow_owner};
  writeExpansion(vals, zRows, x, 3, b, 1.0);
  const ExpansionSlots xRows{L.xgenpow_x_slots,
                             L.xgenpow_xcol0_slots,
                             L.xgenpow_xcol1_slots,
                             L.xgenpow_xcol2_slots,
                             {},
                             {},
                             {},
                             {},
                             L.xgenpow_owner};
  writeExpansion(vals, xRows, x, 3, b, 0.0);
}

__global__ void build_aug_rhs_kernel(double* out, const double* g, std::int64_t N, std::int64_t dim,
                                     std::int64_t order, std::int64_t batch) {
  const std::int64_t b = blockIdx.x;
  if (b >= batch) return;
  double* o = out + b * order;
  for (std::int64_t i = threadIdx.x; i < dim; i += blockDim.x) {
    o[i] = 0.0;
    o[dim + i] = i < N ? g[b * N + i] : 0.0;
  }
}

__global__ void extract_lam_kernel(double* out, const double* sol, std::int64_t N,
                                   std::int64_t order, std::int64_t batch) {
  const std::int64_t b = blockIdx.x;
  if (b >= batch) return;
  for (std::int64_t i = threadIdx.x; i < N; i += blockDim.x) out[b * N + i] = sol[b * order + i];
}

__global__ void build_forward_aug_rhs_kernel(double* out, const double* h, std::int64_t N,
                                             std::int64_t dim, std::int64_t order,
                                             std::int64_t batch) {
  const std::int64_t b = blockIdx.x;
  if (b >= batch) return;
  double* o = out + b * order;
  for (std::int64_t i = threadIdx.x; i < dim; i += blockDim.x) {
    o[i] = i < N ? h[b * N + i] : 0.0;
    o[dim + i] = 0.0;
  }
}

__global__ void extract_sol_kernel(double* out, const double* sol, std::int64_t N, std::int64_t dim,
                                   std::int64_t order, std::int64_t batch) {
  const std::int64_t b = blockIdx.x;
  if (b >= batch) return;
  for (std::int64_t i = threadIdx.x; i < N; i += blockDim.x) {
    out[b * N + i] = sol[b * order + dim + i];
  }
}

__global__ void unshifted_residual_kernel(double* r, const double* rhs, const double* x,
                                          SymmetricProduct M, const std::int32_t* active,
                                          double delta) {
  const std::int64_t b = blockIdx.x;
  if (active != nullptr && active[b] == 0) return;
  const double* values = M.values + b * M.nnz;
  const double* xb = x + b * M.order;
  for (std::int64_t i = threadIdx.x; i < M.order; i += blockDim.x) {
    double acc = 0.0;
    for (std::int64_t e = M.row_offsets[i]; e < M.row_offsets[i + 1]; ++e)
      acc = fma(values[e], xb[M.col_indices[e]], acc);
    for (std::int64_t e = M.lower_offsets[i]; e < M.lower_offsets[i + 1]; ++e)
      acc = fma(values[M.lower_slots[e]], xb[M.lower_rows[e]], acc);
    if (i >= M.dim) acc = fma(delta, xb[i], acc);
    r[b * M.order + i] = rhs[b * M.order + i] - acc;
  }
}

}  // namespace zerbal
