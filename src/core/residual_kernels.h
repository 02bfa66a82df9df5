// The kernels that complete the residuals of the homogeneous embedding and the
// dot products the solver needs from them, one block per problem.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// w[b * n + positions[k]] += z_x[b * count + k] for k < count; the positions
// are distinct. Nothing when count or batch is below 1.
void scatter_add_z_x_to_rx_inf(double* w, const double* z_x, const std::int64_t* positions,
                               std::int64_t batch, std::int64_t n, std::int64_t count,
                               cudaStream_t stream);

// Per problem: r_x = (w - Px) - tau * q, r_z = Axs - tau * b, qx = q'x,
// bz = b'z, sz = s'z, xPx = x'Px and r_tau = ((qx + bz) + kappa) + xPx / tau,
// in a fixed summation order (bitwise reproducible). Nothing when batch < 1.
void fusedCompleteResidualsAndDots(std::int64_t n, std::int64_t m, std::int64_t batch,
                                   const double* q, const double* x, const double* b,
                                   const double* z, const double* s, const double* Px,
                                   const double* w, double* r_x, const double* Axs, double* r_z,
                                   const double* tau, const double* kappa, double* r_tau,
                                   double* qx, double* bz, double* sz, double* xPx,
                                   cudaStream_t stream);

// out[b] += sum over k < count of x[b * n + positions[k]] * z_x[b * count + k],
// in a fixed order. Nothing when count or batch is below 1.
void accumulate_dot_xJ_zx(double* out, const double* x, const double* z_x,
                          const std::int64_t* positions, std::int64_t batch, std::int64_t n,
                          std::int64_t count, cudaStream_t stream);

}  // namespace zerbal
