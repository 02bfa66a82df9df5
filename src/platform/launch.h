// The one way the system launches a kernel. The kernel is a template argument
// so that the host executor inlines its body into the per-thread loop.
#pragma once

#include <cstddef>
#include <utility>

#if !defined(ZERBAL_BACKEND_CUDA)
#include "platform/host/executor.h"
#endif

namespace zerbal {

#if defined(ZERBAL_BACKEND_CUDA)
#if defined(__CUDACC__)
template <auto kernel, class... Args>
inline void launch(dim3 grid, dim3 block, std::size_t sharedBytes, cudaStream_t stream,
                   Args&&... args) {
  kernel<<<grid, block, sharedBytes, stream>>>(std::forward<Args>(args)...);
}
#endif
#else
template <auto kernel, class... Args>
inline void launch(dim3 grid, dim3 block, std::size_t sharedBytes, cudaStream_t stream,
                   Args&&... args) {
  host::launchKernel<kernel>(grid, block, sharedBytes, stream, std::forward<Args>(args)...);
}
#endif

}  // namespace zerbal
