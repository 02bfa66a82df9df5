// The kernels of the step directions: the packed KKT vector, the
// right-hand-side builders, the elimination of the tau direction and the
// centering parameters. In two-dimensional grids the problem is on the
// folded y/z of batchGrid.
#pragma once

#include <cstdint>

#include "core/csr.h"
#include "platform/cuda.h"

namespace zerbal {

// ---- the packed KKT vector: per problem [x part (n); constraint part (m);
// p expansion entries], N = n + m + p. Flat indices are 64-bit. ----

__global__ void pack_interleaved_impl(double* out, const double* x, const double* z, std::int64_t n,
                                      std::int64_t m, std::int64_t p, std::int64_t batch);
// out = [x; z; 0] for every problem.
void pack_interleaved(double* out, const double* x, const double* z, std::int64_t n, std::int64_t m,
                      std::int64_t p, std::int64_t batch, cudaStream_t stream);

__global__ void unpack_interleaved_impl(double* x, double* z, const double* in, std::int64_t n,
                                        std::int64_t m, std::int64_t p, std::int64_t batch);
// x and z from the first n + m entries of every problem; the expansion
// entries are not read.
void unpack_interleaved(double* x, double* z, const double* in, std::int64_t n, std::int64_t m,
                        std::int64_t p, std::int64_t batch, cudaStream_t stream);

__global__ void waxpby_and_pack_interleaved_impl(double* out, const double* x, const double* y,
                                                 const double* z, double a, double c,
                                                 std::int64_t n, std::int64_t m, std::int64_t p,
                                                 std::int64_t batch);
// out = [x; a y + c z; 0] for every problem.
void waxpby_and_pack_interleaved(double* out, const double* x, const double* y, const double* z,
                                 double a, double c, std::int64_t n, std::int64_t m, std::int64_t p,
                                 std::int64_t batch, cudaStream_t stream);

// ---- the tau direction ----

__global__ void fused_tau_numerator_base_kernel_impl(double* xi, double* num, const double* x,
                                                     const double* tau, const double* rhs_tau,
                                                     const double* rhs_kappa, const double* q,
                                                     const double* x1, const double* b,
                                                     const double* z1, std::int64_t n,
                                                     std::int64_t m, std::int64_t batch);
// num = rhs_tau - rhs_kappa / tau + q'x1 + b'z1 and xi = x / tau.
void fused_tau_numerator_base(double* xi, double* num, const double* x, const double* tau,
                              const double* rhs_tau, const double* rhs_kappa, const double* q,
                              const double* x1, const double* b, const double* z1, std::int64_t n,
                              std::int64_t m, std::int64_t batch, cudaStream_t stream);

__global__ void fused_tau_denominator_base_kernel_impl(double* den, const double* kappa,
                                                       const double* tau, const double* q,
                                                       const double* x2, const double* b,
                                                       const double* z2, std::int64_t n,
                                                       std::int64_t m, std::int64_t batch);
// den = kappa / tau - q'x2 - b'z2.
void fused_tau_denominator_base(double* den, const double* kappa, const double* tau,
                                const double* q, const double* x2, const double* b,
                                const double* z2, std::int64_t n, std::int64_t m,
                                std::int64_t batch, cudaStream_t stream);

__global__ void fused_double_quad_form_kernel_impl(double* out, const std::int64_t* row_offsets,
                                                   const std::int64_t* col_indices,
                                                   const double* values, const double* u,
                                                   const double* v, std::int64_t n,
                                                   std::int64_t nnz, std::int64_t batch);
// out += (u - v)'P(u - v) - v'P v per problem, P as stored (no zeroing).
void fused_double_quad_form(double* out, const CSR& P, const double* u, const double* v,
                            std::int64_t n, std::int64_t batch, cudaStream_t stream);

__global__ void compute_delta_kappa_kernel_impl(double* dkappa, const double* rhs_kappa,
                                                const double* kappa, const double* dtau,
                                                const double* tau, std::int64_t batch);
// dkappa = -(rhs_kappa + kappa dtau) / tau.
void compute_delta_kappa(double* dkappa, const double* rhs_kappa, const double* kappa,
                         const double* dtau, const double* tau, std::int64_t batch,
                         cudaStream_t stream);

// ---- right-hand-side builders ----

__global__ void fused_affine_step_rhs_kernel_impl(double* x_out, double* z_out, double* tau_out,
                                                  double* kappa_out, const double* rx,
                                                  const double* rz, const double* rtau,
                                                  const double* tau, const double* kappa,
                                                  std::int64_t n, std::int64_t m,
                                                  std::int64_t batch);
// x_out = rx, z_out = rz, tau_out = rtau, kappa_out = tau kappa.
void fused_affine_step_rhs(double* x_out, double* z_out, double* tau_out, double* kappa_out,
                           const double* rx, const double* rz, const double* rtau,
                           const double* tau, const double* kappa, std::int64_t n, std::int64_t m,
                           std::int64_t batch, cudaStream_t stream);

__global__ void fused_scale_residuals_kernel_impl(double* one_minus_sigma, double* x_out,
                                                  double* tau_out, const double* sigma,
                                                  const double* rx, const double* rtau,
                                                  std::int64_t n, std::int64_t batch);
// t = 1 - sigma: one_minus_sigma = t, x_out = t rx, tau_out = t rtau.
void fused_scale_residuals(double* one_minus_sigma, double* x_out, double* tau_out,
                           const double* sigma, const double* rx, const double* rtau,
                           std::int64_t n, std::int64_t batch, cudaStream_t stream);

__global__ void fused_scalar_prep_kernel_impl(double* kappa_out, double* scaled_dz,
                                              double* sigma_mu, const double* sigma,
                                              const double* mu, const double* M, const double* dtau,
                                              const double* dkappa, const double* tau,
                                              const double* kappa, const double* dz, std::int64_t m,
                                              std::int64_t batch);
// sigma_mu = sigma mu, kappa_out = ((M dtau) dkappa - sigma mu) + tau kappa
// (fused), scaled_dz = M dz.
void fused_scalar_prep(double* kappa_out, double* scaled_dz, double* sigma_mu, const double* sigma,
                       const double* mu, const double* M, const double* dtau, const double* dkappa,
                       const double* tau, const double* kappa, const double* dz, std::int64_t m,
                       std::int64_t batch, cudaStream_t stream);

__global__ void fused_axpby_and_scale_kernel_impl(double* a, double* b, const double* c,
                                                  const double* s, std::int64_t len,
                                                  std::int64_t batch);
// a += b, then b = s[problem] c.
void fused_axpby_and_scale(double* a, double* b, const double* c, const double* s, std::int64_t len,
                           std::int64_t batch, cudaStream_t stream);

// ---- centering ----

__global__ void calc_solver_parameters_impl(double* sigma, double* M, const double* alpha,
                                            std::int64_t iteration, std::int64_t batch);
// sigma = (1 - alpha)^3 and M = alpha in the first iteration, 1 afterwards.
void calc_solver_parameters(double* sigma, double* M, const double* alpha, std::int64_t iteration,
                            std::int64_t batch, cudaStream_t stream);

}  // namespace zerbal
