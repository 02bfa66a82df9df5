// The layout of the differentiation system M = [[I, J'], [J, -delta I]]: its
// index space, its upper-triangle pattern and the slot lists through which
// the value kernels write every entry. Built on the host from the patterns of
// P and A and a set-up cone record.
#pragma once

#include <cstdint>
#include <vector>

#include "core/cones.h"

namespace zerbal {

// Every slot list and index table of the system, in one place, so that the
// host layout, the device copies and the kernels' view share one shape.
#define ZERBAL_DIFF_KKT_LISTS(X) \
  X(diag_slots)                  \
  X(eq_diag_slots)               \
  X(P_slots)                     \
  X(P_src)                       \
  X(At_slots)                    \
  X(At_src)                      \
  X(A_slots)                     \
  X(A_src)                       \
  X(lin_slots)                   \
  X(soc_block_slots)             \
  X(soc_block_src)               \
  X(exp_block_slots)             \
  X(pow_block_slots)             \
  X(psd_block_slots)             \
  X(psd_block_src)               \
  X(x_tau_slots)                 \
  X(y_tau_slots)                 \
  X(tau_x_slots)                 \
  X(tau_y_slots)                 \
  X(tau_tau_slot)                \
  X(yy_slots)                    \
  X(ys_slots)                    \
  X(sy_slots)                    \
  X(bigsoc_diag_slots)           \
  X(bigsoc_col0_slots)           \
  X(bigsoc_col1_slots)           \
  X(bigsoc_row0_slots)           \
  X(bigsoc_row1_slots)           \
  X(bigsoc_self_slots)           \
  X(bigsoc_owner)                \
  X(genpow_diag_slots)           \
  X(genpow_col0_slots)           \
  X(genpow_col1_slots)           \
  X(genpow_col2_slots)           \
  X(genpow_row0_slots)           \
  X(genpow_row1_slots)           \
  X(genpow_row2_slots)           \
  X(genpow_self_slots)           \
  X(genpow_owner)                \
  X(xcone_kind)                  \
  X(xcone_size)                  \
  X(xcone_start)                 \
  X(xcone_indices)               \
  X(xcone_psd_k)                 \
  X(xcone_h_offset)              \
  X(zx_x_slots)                  \
  X(zx_x_cone)                   \
  X(zx_x_pos)                    \
  X(zx_block_slots)              \
  X(zx_block_cone)               \
  X(zx_block_row)                \
  X(zx_block_col)                \
  X(x_block_slots)               \
  X(x_block_cone)                \
  X(x_block_row)                 \
  X(x_block_col)                 \
  X(xgenpow_x_slots)             \
  X(xgenpow_diag_slots)          \
  X(xgenpow_xcol0_slots)         \
  X(xgenpow_xcol1_slots)         \
  X(xgenpow_xcol2_slots)         \
  X(xgenpow_col0_slots)          \
  X(xgenpow_col1_slots)          \
  X(xgenpow_col2_slots)          \
  X(xgenpow_row0_slots)          \
  X(xgenpow_row1_slots)          \
  X(xgenpow_row2_slots)          \
  X(xgenpow_self_slots)          \
  X(xgenpow_owner)               \
  X(xbigsoc_x_slots)             \
  X(xbigsoc_diag_slots)          \
  X(xbigsoc_xcol0_slots)         \
  X(xbigsoc_xcol1_slots)         \
  X(xbigsoc_col0_slots)          \
  X(xbigsoc_col1_slots)          \
  X(xbigsoc_row0_slots)          \
  X(xbigsoc_row1_slots)          \
  X(xbigsoc_self_slots)          \
  X(xbigsoc_start)               \
  X(xbigsoc_owner)               \
  X(xbigsoc_cone)                \
  X(xbigsoc_size)

// One record per list; List is a host vector, a device owner or a view.
template <class List>
struct DiffKktLists {
#define ZERBAL_DIFF_KKT_FIELD(name) List name{};
  ZERBAL_DIFF_KKT_LISTS(ZERBAL_DIFF_KKT_FIELD)
#undef ZERBAL_DIFF_KKT_FIELD
};

// Calls visit(a.name, b.name) for every list, in declaration order.
template <class A, class B, class Visit>
void forEachDiffKktList(A& a, B& b, Visit&& visit) {
#define ZERBAL_DIFF_KKT_VISIT(name) visit(a.name, b.name);
  ZERBAL_DIFF_KKT_LISTS(ZERBAL_DIFF_KKT_VISIT)
#undef ZERBAL_DIFF_KKT_VISIT
}

// The patterns of P (n rows) and A (m rows), host int64 CSR.
struct HostCsrPattern {
  const std::int64_t* rowOffsets;
  const std::int64_t* colIndices;
  std::int64_t nnz;
};

// Sizes of the index space and the lengths the value kernels read.
struct DiffKktSizes {
  std::int64_t n = 0, m = 0, nx = 0;
  std::int64_t dim = 0, order = 0, expansion_start = 0, nnz = 0;
  std::int64_t num_xcones = 0;
  std::int64_t num_soc = 0, soc_packed_len = 0, soc_block_len = 0;
  std::int64_t num_psd = 0, psd_packed_len = 0, psd_block_len = 0;
  std::int64_t num_bigsoc = 0, bigsoc_len = 0;
  std::int64_t num_genpow = 0, genpow_len = 0;
  std::int64_t num_xgenpow = 0, xgenpow_len = 0;
  std::int64_t num_xbigsoc = 0, xbigsoc_len = 0;
  std::int64_t xnonneg_h_len = 0, xsoc_h_len = 0, xpsd_h_len = 0;
  std::int64_t xexp_h_len = 0, xpow_h_len = 0, xgenpow_h_len = 0;
};

struct DiffKktPattern {
  DiffKktSizes sizes;
  std::vector<std::int64_t> row_offsets;  // order + 1
  std::vector<std::int64_t> col_indices;  // nnz
  DiffKktLists<std::vector<std::int64_t>> lists;
};

// dim = n + 2m + nx + 1 + 2 (slack SOC of dimension >= 5) + 3 (generalized
// power cones) + 3 (GenPower direct-x cones) + 2 (SOC direct-x cones of more
// than 4 indices). Throws std::overflow_error when the order of M does not
// fit the 32-bit vectors of the solves.
DiffKktSizes diffKktSizes(std::int64_t n, std::int64_t m, const Cones& cones);

// The whole layout: the rows of J' in the unknown rows, then the diagonal of
// every equation row. The columns of a row ascend, except that the x row of
// an entry of a GenPower or large SOC direct-x cone holds its expansion
// columns before its tau column; a duplicated P entry gives two entries.
DiffKktPattern buildDiffKktPattern(std::int64_t n, std::int64_t m, const HostCsrPattern& P,
                                   const HostCsrPattern& A, const Cones& cones);

}  // namespace zerbal
