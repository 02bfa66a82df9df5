// Unique owners of the cuDSS library objects, so that a set-up that fails
// part-way releases whatever it had created.
#pragma once

#include <memory>
#include <type_traits>

#include "platform/cuda.h"

namespace zerbal {

struct CudssHandleDeleter {
  void operator()(std::remove_pointer_t<cudssHandle_t>* handle) const noexcept {
    cudssDestroy(handle);
  }
};

struct CudssConfigDeleter {
  void operator()(std::remove_pointer_t<cudssConfig_t>* config) const noexcept {
    cudssConfigDestroy(config);
  }
};

// A data object belongs to a handle and is destroyed through it.
struct CudssDataDeleter {
  cudssHandle_t handle = nullptr;
  void operator()(std::remove_pointer_t<cudssData_t>* data) const noexcept {
    cudssDataDestroy(handle, data);
  }
};

struct CudssMatrixDeleter {
  void operator()(std::remove_pointer_t<cudssMatrix_t>* matrix) const noexcept {
    cudssMatrixDestroy(matrix);
  }
};

using CudssHandlePtr = std::unique_ptr<std::remove_pointer_t<cudssHandle_t>, CudssHandleDeleter>;
using CudssConfigPtr = std::unique_ptr<std::remove_pointer_t<cudssConfig_t>, CudssConfigDeleter>;
using CudssDataPtr = std::unique_ptr<std::remove_pointer_t<cudssData_t>, CudssDataDeleter>;
using CudssMatrixPtr = std::unique_ptr<std::remove_pointer_t<cudssMatrix_t>, CudssMatrixDeleter>;

}  // namespace zerbal
