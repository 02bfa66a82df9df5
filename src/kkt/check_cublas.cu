#include <stdexcept>
#include <string>

#include "kkt/check_cublas.h"

namespace zerbal {

void check_cublas(cublasStatus_t status, int line, const char* file) {
  if (status == CUBLAS_STATUS_SUCCESS) return;
  throw std::runtime_error(std::string("cuBLAS error at ") + file + ":" + std::to_string(line) +
                           ": " + cublasGetStatusString(status));
}

}  // namespace zerbal
