// Per-problem step lengths along a direction: the tau/kappa bound that
// starts both running bounds, and their final minimum.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

__global__ void calc_step_length_tau_kappa_init_kernel_impl(double* alpha, const double* tau,
                                                            const double* dtau, const double* kappa,
                                                            const double* dkappa, double* bound1,
                                                            double* bound2, std::int64_t batch);

// alpha[b] = min(1, -tau/dtau if dtau < 0, -kappa/dkappa if dkappa < 0),
// also stored into bound1 and bound2 when they are given.
void calc_step_length_tau_kappa_init(double* alpha, const double* tau, const double* dtau,
                                     const double* kappa, const double* dkappa, double* bound1,
                                     double* bound2, std::int64_t batch, cudaStream_t stream);

__global__ void fused_step_length_finalize_kernel_impl(double* alpha, const double* a,
                                                       const double* c, double f,
                                                       std::int64_t batch);

// alpha[b] = min(a[b], c[b]) * f.
void fused_step_length_finalize(double* alpha, const double* a, const double* c, double f,
                                std::int64_t batch, cudaStream_t stream);

// The complementarity s'z + tau kappa of one problem (plus the products of
// its direct-x cones) along a step, all vectors in the batched layout; the
// direct-x entries of x sit at xPositions.
struct ComplementarityPath {
  const double *s, *ds, *z, *dz, *tau, *dtau, *kappa, *dkappa;
  const double *x, *dx, *zX, *dzX;
  const std::int64_t* xPositions;
  std::int64_t n, m, xTotal;
};

__global__ void cap_step_at_mu_rise_kernel_impl(double* alpha, ComplementarityPath path);

// One block per problem. The complementarity along the step is
// c + slope t + curvature t^2; where it first falls and then rises
// (slope < 0 < curvature), alpha[b] is lowered to the root
// -slope / curvature, past which it would exceed its value at the iterate.
// Other steps, and NaN, are left as they are.
void cap_step_at_mu_rise(double* alpha, const ComplementarityPath& path, std::int64_t batch,
                         cudaStream_t stream);

}  // namespace zerbal
