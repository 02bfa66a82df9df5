// Starting values of the direct-x cones: z_x of every kind with a fixed start,
// the shift of nonnegative x entries into the interior and the exponential
// start point.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

// Nonneg 1, SOC e_0, PSD the identity in svec form, Exp the central point;
// Power and GenPower cones are started elsewhere. batch is passed so that
// blocks of a folded grid past the batch return.
__global__ void init_xcone_z_x_kernel(double* z_x, const std::int64_t* kinds,
                                      const std::int64_t* sizes, const std::int64_t* offsets,
                                      std::int64_t num_dir_cones, std::int64_t xcone_total,
                                      std::int64_t batch);

void init_xcone_z_x(double* z_x, const std::int64_t* kinds, const std::int64_t* sizes,
                    const std::int64_t* offsets, std::int64_t batch, std::int64_t num_dir_cones,
                    std::int64_t xcone_total, cudaStream_t stream);

// Raises every x entry of a nonnegative cone by δ − m when its minimum m is
// below δ = max(1, 0.1·S/d), S the sum of the positive parts.
__global__ void shift_x_into_nonneg_interior_kernel(double* x, const std::int64_t* kinds,
                                                    const std::int64_t* sizes,
                                                    const std::int64_t* offsets,
                                                    const std::int64_t* indices, std::int64_t n,
                                                    std::int64_t num_dir_cones, std::int64_t batch);

void shift_x_into_nonneg_interior(double* x, const std::int64_t* kinds, const std::int64_t* sizes,
                                  const std::int64_t* offsets, const std::int64_t* indices,
                                  std::int64_t batch, std::int64_t n, std::int64_t num_dir_cones,
                                  cudaStream_t stream);

__global__ void init_xcone_x_exp_kernel(double* x, const std::int64_t* kinds,
                                        const std::int64_t* offsets, const std::int64_t* indices,
                                        std::int64_t n, std::int64_t num_dir_cones);

void init_xcone_x_exp(double* x, const std::int64_t* kinds, const std::int64_t* offsets,
                      const std::int64_t* indices, std::int64_t batch, std::int64_t n,
                      std::int64_t num_dir_cones, cudaStream_t stream);

}  // namespace zerbal
