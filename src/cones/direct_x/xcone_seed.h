// The direct-x H_x blocks in the KKT values: the identity seed of H_x that
// the default start factors, the snapshot of the values at the direct-x
// slots (P's entries there) and the refresh that writes snapshot + H_x and
// the expansion columns of the large second-order direct-x cones.
//
// KKT positions are per problem: problem b's value k lies at b·nnzK + k.
#pragma once

#include <cstdint>

#include "core/cones.h"
#include "platform/cuda.h"

namespace zerbal {

__global__ void snapshot_kkt_at_xcone_slots_kernel(const double* kkt_values, double* snapshot,
                                                   const std::int64_t* slots, std::int64_t nnz_k,
                                                   std::int64_t slot_count);

// snapshot[b·count + t] = K[b·nnzK + slots[t]].
void snapshot_kkt_at_xcone_slots(const double* kkt_values, double* snapshot,
                                 const std::int64_t* slots, std::int64_t batch, std::int64_t nnz_k,
                                 std::int64_t slot_count, cudaStream_t stream);

__global__ void refresh_xcone_hs_kernel(double* kkt_values, const double* hess,
                                        const double* snapshot, const std::int64_t* slots,
                                        std::int64_t nnz_k, std::int64_t slot_count);

// K[b·nnzK + slots[t]] = snapshot + H_x; it overwrites, so a repeated refresh
// with the same H_x changes nothing.
void refresh_xcone_hs(double* kkt_values, const double* hess, const double* snapshot,
                      const std::int64_t* slots, std::int64_t batch, std::int64_t nnz_k,
                      std::int64_t slot_count, cudaStream_t stream);

__global__ void refresh_xcone_sparse_expansion_kernel(
    double* kkt_values, const double* soc_u, const double* soc_v, const double* eta,
    const std::int64_t* sizes, const std::int64_t* large_soc_index,
    const std::int64_t* large_soc_offsets, const std::int64_t* sorted_positions,
    const std::int64_t* offsets, const std::int64_t* u_slots, const std::int64_t* v_slots,
    const std::int64_t* expansion_diag_slots, std::int64_t nnz_k, std::int64_t num_dir_cones,
    std::int64_t xcone_large_soc_total);

// The two expansion columns of every large second-order direct-x cone:
// η²·v and η²·u in the x rows of its indices (ascending), +η² and −η² on the
// columns' diagonals.
void refresh_xcone_sparse_expansion(
    double* kkt_values, const double* soc_u, const double* soc_v, const double* eta,
    const std::int64_t* sizes, const std::int64_t* large_soc_index,
    const std::int64_t* large_soc_offsets, const std::int64_t* sorted_positions,
    const std::int64_t* offsets, const std::int64_t* u_slots, const std::int64_t* v_slots,
    const std::int64_t* expansion_diag_slots, std::int64_t batch, std::int64_t nnz_k,
    std::int64_t num_dir_cones, std::int64_t xcone_large_soc_total,
    std::int64_t num_xcone_large_soc, cudaStream_t stream);

__global__ void seed_xcone_Hs_identity_kernel(
    double* hess, const std::int64_t* kinds, const std::int64_t* sizes,
    const std::int64_t* hess_offsets, double* soc_u, double* soc_v,
    const std::int64_t* large_soc_offsets, std::int64_t num_dir_cones,
    std::int64_t xcone_hess_total, std::int64_t xcone_large_soc_total, std::int64_t batch);

// H_x = I in every cone's storage form (a large second-order cone as
// D = diag(0.5, 1, ...), u = e_0/√2, v = 0).
void seed_xcone_Hs_identity(double* hess, const std::int64_t* kinds, const std::int64_t* sizes,
                            const std::int64_t* hess_offsets, double* soc_u, double* soc_v,
                            const std::int64_t* large_soc_offsets, std::int64_t batch,
                            std::int64_t num_dir_cones, std::int64_t xcone_hess_total,
                            std::int64_t xcone_large_soc_total, cudaStream_t stream);

// The whole identity state of the direct-x scaling for a fresh start: the
// seed above, the low-rank terms and primal-dual values and coefficients of
// the generalized power cones cleared, and w, λ and η set to 1, so that a
// second solve on the same cones starts exactly as the first did. Nothing
// when there are no direct-x cones.
void seed_xcone_identity(Cones& cones, cudaStream_t stream);

}  // namespace zerbal
