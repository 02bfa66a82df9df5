// The cuBLAS check of the KKT solvers.
#pragma once

#include "platform/cuda.h"

namespace zerbal {

// Throws std::runtime_error "cuBLAS error at <file>:<line>: <status string>"
// when status is not CUBLAS_STATUS_SUCCESS; file defaults to the caller's.
void check_cublas(cublasStatus_t status, int line, const char* file = __builtin_FILE());

}  // namespace zerbal
