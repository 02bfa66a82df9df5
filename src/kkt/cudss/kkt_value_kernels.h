// The kernels that move numbers into and out of the assembled KKT system of
// KKTData, for every problem at once: the values of P and A, the slack-cone
// blocks -H and the expansion entries of large cones, the static
// regularisation of the diagonal and its undoing, the diagonal of ones of the
// cuDSS warm-up, and the packing of the constant right-hand side. Every write
// goes through a slot map (a position in one problem's values; problem b's
// value k at b * nnzK + k), so no kernel searches the pattern. Wrappers take
// the stream last, launch nothing when there is nothing to do and do not
// check the launch.
#pragma once

#include <cstdint>

#include "core/cones.h"
#include "core/csr.h"
#include "kkt/kkt_solver.h"
#include "platform/cuda.h"

namespace zerbal {

// Everything the slack-cone H-block kernel reads, passed by value: KKT maps of
// KKTData and the workspaces and tables of the solver's Cones, all per cone in
// processing order.
struct KKTHBlockArgs {
  double* kkt_values;
  std::int64_t nnz;
  std::int64_t batch_size;  // not read: one block per problem
  // zero and nonnegative rows
  const std::int64_t* diag_slots;
  const double* nonneg_w;
  std::int64_t num_zero;
  std::int64_t num_nonneg;
  // exponential cones: six entries (0,0) (0,1) (0,2) (1,1) (1,2) (2,2) each
  const std::int64_t* exp_slots;
  const double* exp_H;
  std::int64_t num_exp;
  // second-order cones: packed block (d <= 4) or diagonal (d >= 5)
  const std::int64_t* soc_slots;
  const double* soc_H;
  std::int64_t num_soc;
  std::int64_t soc_packed_total;
  // power cones
  const std::int64_t* pow_slots;
  const double* pow_H;
  std::int64_t num_pow;
  // expansion of the large second-order cones
  const std::int64_t* soc_u_slots;  // column E + 1
  const std::int64_t* soc_v_slots;  // column E
  const std::int64_t* soc_expansion_diag_slots;
  const double* soc_u;
  const double* soc_v;
  const double* soc_eta;
  const std::int64_t* soc_dims;
  const std::int64_t* soc_starts;
  std::int64_t soc_total_dim;
  std::int64_t num_large_soc;
  const std::int64_t* soc_slot_offsets;
  const std::int64_t* soc_large_index;
  // generalized power cones
  const std::int64_t* genpow_slots;
  const std::int64_t* genpow_q_slots;               // column E, first-part rows
  const std::int64_t* genpow_r_slots;               // column E + 1, second-part rows
  const std::int64_t* genpow_p_slots;               // column E + 2
  const std::int64_t* genpow_expansion_diag_slots;  // nine per large cone
  const double* genpow_H;
  const double* genpow_q;
  const double* genpow_r;
  const double* genpow_p;
  const double* mu;  // one per problem; read only for large cones
  std::int64_t num_genpow;
  std::int64_t num_large_genpow;
  std::int64_t genpow_packed_total;
  const std::int64_t* genpow_dim1;
  const std::int64_t* genpow_dim2;
  const std::int64_t* genpow_starts;
  const std::int64_t* genpow_part1_starts;
  const std::int64_t* genpow_slot_offsets;
  const std::int64_t* genpow_large_index;
  std::int64_t genpow_total_dim;
  std::int64_t genpow_total_dim1;
  const std::int64_t* genpow_pd_slots[6];  // columns E + 3 .. E + 8
  const double* genpow_pd_axes;
  const double* genpow_pd_weights;  // null reads as 0
  const double* genpow_pd_scales;   // null reads as 1
  const double* genpow_pd_flags;    // null reads as 0
};

static_assert(sizeof(KKTHBlockArgs) == 60 * 8, "the H-block record is 60 words of 8 bytes");

// The tables of the large direct-x generalized power cones that the direct-x
// expansion floor reads, per direct-x cone or per generalized power direct-x
// cone.
struct XconeExpansionTables {
  const std::int64_t* kinds;
  const std::int64_t* sizes;
  const std::int64_t* hess_offsets;  // first xcone_slot entry of each cone
  const std::int64_t* genpow_index;
  const std::int64_t* genpow_large_index;    // -1 unless large
  const std::int64_t* genpow_large_offsets;  // first p and primal-dual slot
  const std::int64_t* genpow_dim1_offsets;   // first q slot, per large ordinal
  const std::int64_t* genpow_dim2_offsets;   // first r slot, per large ordinal
  const std::int64_t* genpow_dim1s;
  const std::int64_t* genpow_dim2s;
  std::int64_t num_dir_cones;
  std::int64_t num_large_soc;  // large direct-x SOC: their expansion rows come first
};

XconeExpansionTables xconeExpansionTables(const Cones& cones);

__global__ void populate_values_via_map_kernel(const double* source, double* kkt,
                                               const std::int64_t* map, std::int64_t count,
                                               std::int64_t nnzK, std::int64_t batch);
__global__ void update_kkt_H_block_kernel(KKTHBlockArgs args);
__global__ void update_kkt_psd_H_block_kernel(double* kkt, const std::int64_t* slots,
                                              const double* hess, std::int64_t hessTotal,
                                              std::int64_t nnzK);
__global__ void fused_backup_infnorm_regularize_kernel(double* kkt, double* backup,
                                                       const std::int64_t* positions,
                                                       const std::int8_t* signs, double* delta,
                                                       double regConstant, double regProportional,
                                                       std::int64_t nnzK, std::int64_t N,
                                                       std::int64_t shiftedRows);
__global__ void restore_diagonal_kernel(double* kkt, const double* backup,
                                        const std::int64_t* positions, std::int64_t nnzK,
                                        std::int64_t N);
__global__ void set_kkt_diagonal_to_ones_kernel(double* kkt, const std::int64_t* positions,
                                                std::int64_t nnzK, std::int64_t N);
__global__ void negate_and_pack_const_rhs_impl(const double* q, const double* b, double* rhs,
                                               std::int64_t n, std::int64_t m, std::int64_t p,
                                               std::int64_t batch);
__global__ void unpack_const_sol_kernel(const double* sol, double* x, double* z, std::int64_t n,
                                        std::int64_t m, std::int64_t p, std::int64_t batch);

// K[b * nnzK + map[k]] = source[b * nnz + k] for every stored entry k of the
// source with map[k] >= 0.
void populate_values_via_map(const CSR& source, CSR& kkt, const std::int64_t* map,
                             cudaStream_t stream);

// Every slack-cone block -H (PSD aside) and the expansion entries of the
// large second-order and generalized power cones.
void update_kkt_H_block(const KKTHBlockArgs& args, cudaStream_t stream);

__global__ void floor_xcone_expansion_diagonals_kernel(KKTXconeView view, XconeExpansionTables t);

// Adds the expansion floor to the x diagonal of every large direct-x
// generalized power cone, the rank-one trace taken from the cone's expansion
// columns and diagonals as they stand in K. It adds, so it runs once after
// each refresh of the direct-x H_x, which overwrites those diagonals.
void floor_xcone_expansion_diagonals(const KKTXconeView& view, const XconeExpansionTables& tables,
                                     std::int64_t batch, cudaStream_t stream);

// K at the PSD slots = -H (packed per cone).
void update_kkt_psd_H_block(double* kkt, const std::int64_t* slots, const double* hess,
                            std::int64_t hessTotal, std::int64_t numPsdCones, std::int64_t batch,
                            std::int64_t nnzK, cudaStream_t stream);

// Per problem: backs the N diagonal entries up, delta = c + r * max |K_ii|
// (NaN ignored) and K_ii += sign_i * delta for the first shiftedRows rows.
// KKTData shifts the rows of x and of the slacks only: an expansion row
// holds the weight of its rank-one term on its diagonal (as small as
// 1e-12 for a normalised column), so a shift there would shrink the term
// itself, which refinement cannot restore.
void fused_backup_infnorm_regularize(double* kkt, double* backup, const std::int64_t* positions,
                                     const std::int8_t* signs, double* delta, std::int64_t batch,
                                     double regConstant, double regProportional, std::int64_t nnzK,
                                     std::int64_t N, std::int64_t shiftedRows, cudaStream_t stream);

void restore_diagonal(double* kkt, const double* backup, const std::int64_t* positions,
                      std::int64_t batch, std::int64_t nnzK, std::int64_t N, cudaStream_t stream);

void set_kkt_diagonal_to_ones(double* kkt, const std::int64_t* positions, std::int64_t batch,
                              std::int64_t nnzK, std::int64_t N, cudaStream_t stream);

// rhs = [-q; b; 0] per problem (N = n + m + p).
void negate_and_pack_const_rhs(const double* q, const double* b, double* rhs, std::int64_t n,
                               std::int64_t m, std::int64_t p, std::int64_t batch,
                               cudaStream_t stream);

// x and z from the x and constraint parts of sol; the expansion entries are
// dropped.
void unpack_const_sol(const double* sol, double* x, double* z, std::int64_t n, std::int64_t m,
                      std::int64_t p, std::int64_t batch, cudaStream_t stream);

}  // namespace zerbal
