#include <new>
#include <stdexcept>
#include <string>

#include "kkt/woodbury/woodbury_checks.h"

namespace zerbal {

void cuda_malloc_bytes_checked(void** out, std::size_t bytes) {
  const cudaError_t error = cudaMalloc(out, bytes);
  if (error == cudaSuccess) return;
  *out = nullptr;
  take_reported_error(error);
  if (error == cudaErrorMemoryAllocation) throw std::bad_alloc();
  throw std::runtime_error(std::string("cudaMalloc failed: ") + cudaGetErrorString(error));
}

void check_cusolver(cusolverStatus_t status, const char* file, int line) {
  if (status == CUSOLVER_STATUS_SUCCESS) return;
  throw std::runtime_error(std::string("cuSOLVER error at ") + file + ":" + std::to_string(line) +
                           ": status " + std::to_string(static_cast<int>(status)));
}

}  // namespace zerbal
