// The per-problem primal-dual gate of the generalized power cones: one signed
// byte per problem, 1 while the problem's cones carry the primal-dual terms,
// cleared for good once its combined step becomes too short.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

__global__ void init_pd_enabled_per_batch_impl(std::int8_t* gate, std::int64_t batch,
                                               std::int8_t value);

// gate[b] = value for b < batch; nothing when batch is 0 or gate is null.
void init_pd_enabled_per_batch(std::int8_t* gate, std::int64_t batch, std::int8_t value,
                               cudaStream_t stream);

__global__ void switch_scaling_on_small_step_impl(double* alpha, std::int8_t* gate,
                                                  std::int64_t batch, double minSwitch);

// For every problem whose gate is exactly 1 and whose step is not at least
// minSwitch (smaller, or NaN): gate 0 and step 0.0. Nothing when batch is 0 or
// gate is null.
void switch_scaling_on_small_step(double* alpha, std::int8_t* gate, std::int64_t batch,
                                  double minSwitch, cudaStream_t stream);

}  // namespace zerbal
