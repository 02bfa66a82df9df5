// The launch shape of the differentiation kernels: one block per problem
// (grid x = batch) whose min(count, 256) threads stride over the problem's
// rows, cones or entries.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/cuda.h"
#include "platform/launch.h"

namespace zerbal {

inline unsigned perProblemThreads(std::int64_t count) {
  return static_cast<unsigned>(count < 256 ? count : 256);
}

// Launches nothing when count or batch is below 1.
template <auto kernel, class... Args>
void launchPerProblem(std::int64_t count, std::int64_t batch, cudaStream_t stream, Args&&... args) {
  if (count < 1 || batch < 1) return;
  launch<kernel>(dim3(static_cast<unsigned>(batch)), dim3(perProblemThreads(count)), 0, stream,
                 std::forward<Args>(args)...);
}

}  // namespace zerbal
