/*
 * Emulates the cuBLAS handle, gemm and axpy calls on the host: each entry checks its arguments the
 * way the library does, then hands the column-major work to the Fortran BLAS routines dgemm_ and
 * daxpy_ and returns only when it is done. Every public call first consults the shared
 * injected-failure countdown, so an armed failure returns its status before any argument is read.
 * A handle only records a stream, which no call here reads. Strided batches are spread over the
 * worker pool, one gemm per problem.
 */
#include "platform/host/cublas.h"

#include <algorithm>
#include <new>

#include "platform/host/call_failure.h"
#include "platform/host/fortran_blas.h"
#include "platform/host/workers.h"

// The handle type behind cublasHandle_t; it holds only the stream given to cublasSetStream_v2.
struct cublasContext {
  cudaStream_t stream = nullptr;
};

namespace {

// A function-local static shared by every handle, so one countdown armed by failNthCublasCall
// counts calls across all handles.
zerbal::host::CallFailure<cublasStatus_t>& injectedFailure() {
  static zerbal::host::CallFailure<cublasStatus_t> failure;
  return failure;
}

// Every entry point starts here: a null handle or an injected failure ends the
// call before it touches its arguments.
cublasStatus_t enter(cublasHandle_t handle) {
  cublasStatus_t status = CUBLAS_STATUS_SUCCESS;
  // The failure check comes before the null check, so an armed failure is returned even for a null
  // handle.
  if (injectedFailure().strike(status)) return status;
  return handle == nullptr ? CUBLAS_STATUS_NOT_INITIALIZED : CUBLAS_STATUS_SUCCESS;
}

bool validOperation(cublasOperation_t op) {
  // Any other value, including a cast integer outside the enum, is refused as INVALID_VALUE by
  // checkGemm.
  return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C;
}

// Real matrices: the conjugate transpose is the transpose.
const char* blasOperation(cublasOperation_t op) {
  return op == CUBLAS_OP_N ? "N" : "T";
}

cublasStatus_t checkGemm(cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                         const double* alpha, const double* beta, int lda, int ldb, int ldc) {
  if (!validOperation(transa) || !validOperation(transb)) return CUBLAS_STATUS_INVALID_VALUE;
  if (m < 0 || n < 0 || k < 0 || alpha == nullptr || beta == nullptr) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // The stored A holds op(A), which is m by k: m rows when not transposed, k rows when it is.
  // Example: transa = T, m = 3, k = 5 stores A as 5 by 3, so lda must be at least 5.
  const int rowsA = transa == CUBLAS_OP_N ? m : k;
  const int rowsB = transb == CUBLAS_OP_N ? k : n;
  // The max with 1 keeps a leading dimension of at least 1 even for empty sizes, as BLAS demands:
  // m = 0 still needs ldc >= 1.
  if (lda < std::max(1, rowsA) || ldb < std::max(1, rowsB) || ldc < std::max(1, m)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  return CUBLAS_STATUS_SUCCESS;
}

// With beta = 0 the old contents of C are never read, so NaN or infinity left
// there does not leak into the product.
void gemm(cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k, double alpha,
          const double* A, int lda, const double* B, int ldb, double beta, double* C, int ldc) {
  // An empty C returns without calling BLAS; k = 0 with m, n > 0 still reaches dgemm_, which then
  // only scales C by beta.
  if (m == 0 || n == 0) return;
  if (beta == 0.0) {
    // Zeroes the first m entries of each column j, starting at j * ldc computed in long long so
    // large ldc cannot overflow int; rows m to ldc - 1 are left as they are.
    for (int j = 0; j < n; ++j) std::fill_n(C + static_cast<long long>(j) * ldc, m, 0.0);
  }
  // The two trailing 1s are the hidden length arguments of the two one-character strings in the
  // Fortran calling convention.
  dgemm_(blasOperation(transa), blasOperation(transb), &m, &n, &k, &alpha, A, &lda, B, &ldb, &beta,
         C, &ldc, 1, 1);
}

}  // namespace

// As in enter, the injected failure is checked before the output pointer.
cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  cublasStatus_t status = CUBLAS_STATUS_SUCCESS;
  if (injectedFailure().strike(status)) return status;
  if (handle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  zerbal::host::useSerialBlas();
  *handle = new (std::nothrow) cublasContext;
  return *handle == nullptr ? CUBLAS_STATUS_ALLOC_FAILED : CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  const cublasStatus_t status = enter(handle);
  // A null handle or injected failure deletes nothing; after success the handle must not be used
  // again.
  if (status == CUBLAS_STATUS_SUCCESS) delete handle;
  return status;
}

cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t streamId) {
  const cublasStatus_t status = enter(handle);
  if (status == CUBLAS_STATUS_SUCCESS) handle->stream = streamId;
  return status;
}

const char* cublasGetStatusString(cublasStatus_t status) {
  // The enum has an int base, so values outside the listed ones reach the fallback string below.
  switch (status) {
    case CUBLAS_STATUS_SUCCESS:
      return "the operation completed successfully";
    case CUBLAS_STATUS_NOT_INITIALIZED:
      return "the library was not initialized";
    case CUBLAS_STATUS_ALLOC_FAILED:
      return "the resource allocation failed";
    case CUBLAS_STATUS_INVALID_VALUE:
      return "an invalid numeric value was used as an argument";
    case CUBLAS_STATUS_ARCH_MISMATCH:
      return "an absent device architectural feature is required";
    case CUBLAS_STATUS_MAPPING_ERROR:
      return "an access to GPU memory space failed";
    case CUBLAS_STATUS_EXECUTION_FAILED:
      return "the GPU program failed to execute";
    case CUBLAS_STATUS_INTERNAL_ERROR:
      return "an internal operation failed";
    case CUBLAS_STATUS_NOT_SUPPORTED:
      return "the functionality requested is not supported";
    case CUBLAS_STATUS_LICENSE_ERROR:
      return "the functionality requested requires some license and an error was detected when "
             "trying to check the current licensing";
  }
  return "unknown error";
}

cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const double* alpha,
                              const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc) {
  cublasStatus_t status = enter(handle);
  // Handle problems are reported before argument problems; the first failing check decides the
  // status.
  if (status == CUBLAS_STATUS_SUCCESS) {
    status = checkGemm(transa, transb, m, n, k, alpha, beta, lda, ldb, ldc);
  }
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  // alpha and beta are dereferenced here, on the host; checkGemm has already refused null
  // pointers.
  gemm(transa, transb, m, n, k, *alpha, A, lda, B, ldb, *beta, C, ldc);
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k,
                                         const double* alpha, const double* A, int lda,
                                         long long int strideA, const double* B, int ldb,
                                         long long int strideB, const double* beta, double* C,
                                         int ldc, long long int strideC, int batchCount) {
  cublasStatus_t status = enter(handle);
  if (status == CUBLAS_STATUS_SUCCESS) {
    status = checkGemm(transa, transb, m, n, k, alpha, beta, lda, ldb, ldc);
  }
  // A negative count is invalid; zero runs no problem and succeeds.
  if (status == CUBLAS_STATUS_SUCCESS && batchCount < 0) status = CUBLAS_STATUS_INVALID_VALUE;
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  // The scalars are read once, before the fan-out, and shared by every problem.
  const double a = *alpha;
  const double b = *beta;
  zerbal::host::parallelFor(static_cast<std::size_t>(batchCount), [&](std::size_t i) {
    // Offsets are formed in long long. Example: problem 2 with strideA = 9 starts at A + 18.
    const auto p = static_cast<long long>(i);
    gemm(transa, transb, m, n, k, a, A + p * strideA, lda, B + p * strideB, ldb, b, C + p * strideC,
         ldc);
  });
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDaxpy_v2(cublasHandle_t handle, int n, const double* alpha, const double* x,
                              int incx, double* y, int incy) {
  const cublasStatus_t status = enter(handle);
  if (status != CUBLAS_STATUS_SUCCESS) return status;
  // n <= 0 does nothing and succeeds; x, y and the increments are passed to daxpy_ unchecked.
  if (alpha == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  if (n > 0) daxpy_(&n, alpha, x, &incx, y, &incy);
  return CUBLAS_STATUS_SUCCESS;
}

namespace zerbal::host {

void failNthCublasCall(std::uint64_t n, cublasStatus_t status) {
  injectedFailure().arm(n, status);
}

}  // namespace zerbal::host
