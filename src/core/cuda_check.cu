#include <iostream>
#include <stdexcept>
#include <string>

#include "core/cuda_check.h"

namespace zerbal {

namespace {

std::string cudaErrorText(cudaError_t error, const char* file, int line) {
  return std::string("CUDA error at ") + file + ":" + std::to_string(line) + ": " +
         cudaGetErrorString(error);
}

}  // namespace

void check_cuda(cudaError_t error, const char* file, int line) {
  if (error != cudaSuccess) throw std::runtime_error(cudaErrorText(error, file, line));
}

void report_cuda_error(cudaError_t error, const char* file, int line) noexcept {
  if (error == cudaSuccess || error == cudaErrorCudartUnloading) return;
  try {
    std::cerr << cudaErrorText(error, file, line) << std::endl;
  } catch (...) {
    // Reporting must never throw out of a destructor.
  }
}

cudaError_t take_reported_error(cudaError_t error) noexcept {
  if (error != cudaSuccess) cudaGetLastError();
  return error;
}

void checked_cuda_free(void* ptr) noexcept {
  if (ptr == nullptr) return;
  report_cuda_error(take_reported_error(cudaFree(ptr)), __FILE__, __LINE__);
}

}  // namespace zerbal
