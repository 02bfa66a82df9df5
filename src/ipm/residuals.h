// The barrier parameter of every problem from the residual workspace.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

__global__ void calc_mu_kernel_impl(double* mu, const double* sz, const double* tau,
                                    const double* kappa, std::int64_t degree, std::int64_t batch);

// mu[b] = fma(tau[b], kappa[b], sz[b]) / (degree + 1), one thread per problem.
void calc_mu(double* mu, const double* sz, const double* tau, const double* kappa,
             std::int64_t degree, std::int64_t batch, cudaStream_t stream);

}  // namespace zerbal
