// The adjoint vector of the embedding (per problem x | y | s | z_x | tau,
// N = n + 2m + nx + 1 entries), the frame conversions around it, the tau-row
// coefficients, and the extraction of the gradients with respect to q, b, P
// and A from an adjoint solution. One block per problem; every wrapper takes
// the stream last and checks no CUDA result.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// u = z - s (m per problem); nothing for m = 0.
void compute_u_from_z_s(double* u, const double* z, const double* s, std::int64_t m,
                        std::int64_t batch, cudaStream_t stream);

// The direct-x index map idx (nx entries) and the scaling it reads.
struct DirectXScaling {
  const double* d_inv;  // n per problem
  const double* c;      // one per problem
  const std::int64_t* idx;
  std::int64_t n, nx;
};

// out_k = c z_x,k / d_inv[idx_k]: user frame to equilibrated frame.
void equilibrate_z_x(double* out, const double* z_x, const DirectXScaling& sc, std::int64_t batch,
                     cudaStream_t stream);
// out_k = (1 / (scale c)) (z_x,k d_inv[idx_k]), scale one per problem.
void unscale_z_x(double* out, const double* z_x, const DirectXScaling& sc, const double* scale,
                 std::int64_t batch, cudaStream_t stream);
// out_k = (1 / c) (dz_x,k d_inv[idx_k]).
void equilibrate_dz_x(double* out, const double* dz_x, const DirectXScaling& sc, std::int64_t batch,
                      cudaStream_t stream);

// w_x = -(2 / tau) Px - q, w_z = -b, w_tau = x'Px / tau^2 (summed in index
// order with fused multiply-adds).
void compute_hsde_coefficients(double* w_x, double* w_z, double* w_tau, const double* Px,
                               const double* x, const double* q, const double* b, const double* tau,
                               std::int64_t n, std::int64_t m, std::int64_t batch,
                               cudaStream_t stream);

// The equilibrated iterate and upstream gradients of the right-hand side.
// dz_x and z_x may be null; idx is the direct-x index map (nx entries).
struct AdjointRhsInputs {
  const double *dx, *dz, *ds, *dz_x;
  const double *x, *z, *s, *z_x;
  const std::int64_t* idx;
  std::int64_t n, m, nx;
};

void build_adjoint_rhs_hsde(double* rhs, const AdjointRhsInputs& in, std::int64_t batch,
                            cudaStream_t stream);

// The equilibration that the gradients are mapped back through.
struct EquilibratedFrame {
  const double* d_inv;  // n per problem
  const double* e_inv;  // m per problem
  const double* c;      // one per problem
};

// dq = lambda_tau x - tau lambda_x, db = tau lambda_y + lambda_tau z in the
// user frame: dq times c / d_inv, db divided by e_inv.
void extract_gradients_hsde(double* dq, double* db, const double* lambda, const double* x,
                            const double* z, const double* tau, const EquilibratedFrame& frame,
                            std::int64_t n, std::int64_t m, std::int64_t nx, std::int64_t batch,
                            cudaStream_t stream);

// A sparsity pattern shared by all problems.
struct CsrPattern {
  const std::int64_t* rowOffsets;
  const std::int64_t* colIndices;
  std::int64_t rows, nnz;
};

// dP = lambda_tau x x' - (tau / 2)(lambda_x x' + x lambda_x') on P's pattern,
// in the user frame: each entry times c / (d_inv_i d_inv_j).
void compute_dP_gradient_hsde(double* dP, const CsrPattern& P, const double* lambda,
                              const double* x, const double* tau, const EquilibratedFrame& frame,
                              std::int64_t m, std::int64_t nx, std::int64_t batch,
                              cudaStream_t stream);
// dA = -(z lambda_x' + lambda_y x') on A's pattern (m rows, z m per
// problem), in the user frame: each entry divided by e_inv_i d_inv_j; lambda
// has adjointStride entries per problem.
void compute_dA_gradient_hsde(double* dA, const CsrPattern& A, const double* lambda,
                              const double* x, const double* z, const EquilibratedFrame& frame,
                              std::int64_t n, std::int64_t adjointStride, std::int64_t batch,
                              cudaStream_t stream);

}  // namespace zerbal
