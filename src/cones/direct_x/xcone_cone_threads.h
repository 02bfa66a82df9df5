// The launch shape of the non-symmetric direct-x cones: one block of 256
// threads per problem on grid x, thread t taking the direct-x cones t,
// t + 256, ... of one kind, each cone whole inside its thread.
#pragma once

#include <cstdint>

#include "cones/direct_x/xcone_frame.h"
#include "platform/cuda.h"

namespace zerbal {

template <class Body>
__device__ void forEachConeOf(XConeKind kind, const std::int64_t* kinds, std::int64_t num_dir_cones,
                              Body body) {
  for (std::int64_t c = threadIdx.x; c < num_dir_cones; c += blockDim.x) {
    if (isKind(kinds[c], kind)) body(c);
  }
}

// Nothing is launched for an empty batch or without direct-x cones.
template <auto kernel, class... Args>
void launchPerProblem(std::int64_t batch, std::int64_t num_dir_cones, cudaStream_t stream,
                      Args... args) {
  if (batch < 1 || num_dir_cones < 1) return;
  launch<kernel>(xconeProblemGrid(batch), dim3(kXconeThreads), 0, stream, args...);
}

}  // namespace zerbal
