// Primal-dual scaling terms of the generalized power cones, slack and
// direct-x, and their place in the KKT system. Each launcher takes its
// kernel's arguments followed by the stream.
#pragma once

#include <cstdint>

#include "cones/slack/slack_view.h"
#include "platform/cuda.h"

namespace zerbal {

// Slack cones: one block per problem, one thread per cone. z is not read (the
// cone's z is the copy genpow_z of the last dual scaling update).
void try_compute_pd_axes_genpow(
    const double* s, const double* z, const double* genpow_grad, const double* genpow_p,
    const double* genpow_q, const double* genpow_r, const double* genpow_d1,
    const double* genpow_d2, const double* genpow_z, const double* mu,
    const double* d_genpow_alphas, const std::int64_t* d_genpow_dim1s,
    const std::int64_t* d_genpow_dim2s, const std::int64_t* d_genpow_offsets,
    const std::int64_t* d_genpow_alpha_offsets, const std::int64_t* d_genpow_slack_offsets,
    std::int64_t num_gen_power_cones, std::int64_t genpow_total, std::int64_t genpow_dim1_total,
    std::int64_t genpow_dim2_total, std::int64_t m, std::int64_t genpow_start, std::int64_t batch,
    double* genpow_pd_axes, double* genpow_pd_coeffs, double* genpow_pd_scales,
    double* genpow_pd_values, double* genpow_pd_work, const std::int8_t* gate, cudaStream_t stream);

// The same from a slack view.
void try_compute_pd_axes_genpow(const SlackView& v, const double* s, const double* mu,
                                const std::int8_t* gate, cudaStream_t stream);

// Direct-x cones: the scaling maps dx to dz_x, so the terms map x onto z_x;
// the base is the direct-x representation, which already holds mu. mu is
// not read; d_xcone_sizes is not read.
void try_compute_pd_axes_xgenpow(
    const double* x, const double* z_x, const double* xcone_work_b, const double* xcone_genpow_p,
    const double* xcone_genpow_q, const double* xcone_genpow_r, const double* xcone_genpow_d1,
    const double* xcone_genpow_d2, const double* mu, const std::int64_t* d_xcone_kinds,
    const std::int64_t* d_xcone_sizes, const std::int64_t* d_xcone_offsets,
    const std::int64_t* d_xcone_indices, const std::int64_t* d_xcone_genpow_index,
    const std::int64_t* d_xcone_genpow_dim1s, const std::int64_t* d_xcone_genpow_dim2s,
    const std::int64_t* d_xcone_genpow_alpha_offsets, const std::int64_t* d_xcone_genpow_offsets,
    const double* d_xcone_genpow_alphas, std::int64_t num_dir_cones, std::int64_t num_xcone_genpow,
    std::int64_t xcone_total, std::int64_t xcone_genpow_total, std::int64_t xcone_genpow_dim1_total,
    std::int64_t xcone_genpow_dim2_total, std::int64_t n, std::int64_t batch,
    double* xcone_genpow_pd_axes, double* xcone_genpow_pd_coeffs, double* xcone_genpow_pd_scales,
    double* xcone_genpow_pd_values, double* xcone_genpow_pd_work, const std::int8_t* gate,
    cudaStream_t stream);

// Writes the six terms of every large direct-x cone into the expansion
// columns E+3..E+8 of the KKT values (pd_slots[k] maps column E+3+k) and
// their diagonals (entry 9e + 3 + k of diag_slots). d_xcone_sizes is not read.
void apply_xgenpow_pd_to_kkt(
    double* kkt_values, const std::int64_t* d_xcone_kinds, const std::int64_t* d_xcone_sizes,
    const std::int64_t* d_xcone_genpow_index, const std::int64_t* d_xcone_genpow_dim1s,
    const std::int64_t* d_xcone_genpow_dim2s, const std::int64_t* d_xcone_genpow_offsets,
    const std::int64_t* d_xcone_genpow_large_index,
    const std::int64_t* d_xcone_genpow_large_offsets, const double* xcone_genpow_pd_axes,
    const double* xcone_genpow_pd_coeffs, const double* xcone_genpow_pd_scales,
    const double* xcone_genpow_pd_values, const std::int64_t* const pd_slots[6],
    const std::int64_t* diag_slots, std::int64_t num_dir_cones, std::int64_t num_xcone_genpow,
    std::int64_t xcone_genpow_total, std::int64_t nnzK, std::int64_t batch, cudaStream_t stream);

// Diagonal signs of the six primal-dual rows of every large slack cone, rows
// base + 9 o + 3 + k for the cone of large ordinal o, from the signs of
// problem 0. The nine expansion rows of the large slack cones follow the
// processing (ascending-size) order of d_genpow_large_index, not the user's
// order: the KKT assembly gives cone o the rows base + 9 o .. base + 9 o + 8.
void refresh_genpow_pd_dsigns(std::int8_t* diag_sign, const double* genpow_pd_scales,
                              const std::int64_t* d_genpow_large_index,
                              std::int64_t num_gen_power_cones, std::int64_t base,
                              cudaStream_t stream);

// The same for the large direct-x cones, with the opposite signs.
void refresh_xgenpow_pd_dsigns(std::int8_t* diag_sign, const double* xcone_genpow_pd_scales,
                               const std::int64_t* d_xcone_kinds,
                               const std::int64_t* d_xcone_genpow_index,
                               const std::int64_t* d_xcone_genpow_large_index,
                               std::int64_t num_dir_cones, std::int64_t num_xcone_genpow,
                               std::int64_t base, cudaStream_t stream);

}  // namespace zerbal
