/*
 * Implements the dense cuSOLVER functions on the host through LAPACK's dpotrf, dpotrs and dsyevd,
 * working synchronously on the caller's arrays. Every cusolverDn function except Create first
 * calls enter, which can end the call with a status armed through failNthCusolverCall or with
 * NOT_INITIALIZED for a null handle; the arguments are then checked, and LAPACK runs only if all
 * checks pass. The handle holds just the stream set on it, which no computation reads. Batched
 * calls use parallelFor with one LAPACK call per matrix, and the eigen solver checks its workspace
 * against the same minimum that its size query reports.
 */
#include "platform/host/cusolver.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "platform/host/call_failure.h"
#include "platform/host/fortran_blas.h"
#include "platform/host/workers.h"

// The only state behind a handle; nothing in this file reads the stream.
struct cusolverDnContext {
  cudaStream_t stream = nullptr;
};

namespace {

zerbal::host::CallFailure<cusolverStatus_t>& injectedFailure() {
  // A function-local static, so one armed failure is shared by every call in the process, whatever
  // handle it uses.
  static zerbal::host::CallFailure<cusolverStatus_t> failure;
  return failure;
}

// Every entry point starts here: a null handle or an injected failure ends the
// call before it touches its arguments.
cusolverStatus_t enter(cusolverDnHandle_t handle) {
  cusolverStatus_t status = CUSOLVER_STATUS_SUCCESS;
  // An armed failure takes precedence over the null-handle check.
  if (injectedFailure().strike(status)) return status;
  return handle == nullptr ? CUSOLVER_STATUS_NOT_INITIALIZED : CUSOLVER_STATUS_SUCCESS;
}

bool validTriangle(cublasFillMode_t uplo) {
  return uplo == CUBLAS_FILL_MODE_LOWER || uplo == CUBLAS_FILL_MODE_UPPER;
}

const char* lapackTriangle(cublasFillMode_t uplo) {
  // Any value other than lower maps to "U"; callers run validTriangle first.
  return uplo == CUBLAS_FILL_MODE_LOWER ? "L" : "U";
}

cusolverStatus_t checkSquare(cublasFillMode_t uplo, int n, int lda) {
  // lda must be at least max(1, n), so n = 0 still needs lda >= 1.
  const bool valid = validTriangle(uplo) && n >= 0 && lda >= std::max(1, n);
  return valid ? CUSOLVER_STATUS_SUCCESS : CUSOLVER_STATUS_INVALID_VALUE;
}

cusolverStatus_t checkSolve(cublasFillMode_t uplo, int n, int nrhs, int lda, int ldb) {
  // B's leading dimension follows the same max(1, n) rule.
  if (nrhs < 0 || ldb < std::max(1, n)) return CUSOLVER_STATUS_INVALID_VALUE;
  return checkSquare(uplo, n, lda);
}

// Returns LAPACK's info. Some LAPACK builds let a NaN pivot through, taking
// NaN for positive; the stand-in reports it like any pivot that is not
// positive, so callers see one failure rule whatever BLAS is installed.
int choleskyInPlace(cublasFillMode_t uplo, int n, double* A, int lda) {
  int info = 0;
  dpotrf_(lapackTriangle(uplo), &n, A, &lda, &info, 1);
  // The scan runs only if LAPACK reported success; diagonal j sits at j * lda + j in column-major
  // storage, computed in 64 bits, and j + 1 matches LAPACK's one-based info.
  for (int j = 0; info == 0 && j < n; ++j) {
    if (std::isnan(A[static_cast<long long>(j) * lda + j])) info = j + 1;
  }
  return info;
}

int choleskySolve(cublasFillMode_t uplo, int n, int nrhs, const double* A, int lda, double* B,
                  int ldb) {
  int info = 0;
  // With n or nrhs zero LAPACK is skipped and info stays 0.
  if (n > 0 && nrhs > 0) dpotrs_(lapackTriangle(uplo), &n, &nrhs, A, &lda, B, &ldb, &info, 1);
  return info;
}

bool wantsVectors(cusolverEigMode_t jobz) {
  return jobz == CUSOLVER_EIG_MODE_VECTOR;
}

// LAPACK's minimal dsyevd workspaces for order n.
int syevdWork(cusolverEigMode_t jobz, int n) {
  if (n <= 1) return 1;
  // For n = 10, the requirement is 1 + 60 + 200 = 261 doubles with vectors and 21 without.
  return wantsVectors(jobz) ? 1 + 6 * n + 2 * n * n : 2 * n + 1;
}

int syevdIntWork(cusolverEigMode_t jobz, int n) {
  // For n = 10 with vectors, 3 + 50 = 53 ints; otherwise 1.
  return n <= 1 || !wantsVectors(jobz) ? 1 : 3 + 5 * n;
}

cusolverStatus_t checkEigen(cusolverEigMode_t jobz, cublasFillMode_t uplo, int n, int lda) {
  // Any jobz other than the two modes is refused before the matrix is checked.
  const bool validJob = jobz == CUSOLVER_EIG_MODE_NOVECTOR || wantsVectors(jobz);
  return validJob ? checkSquare(uplo, n, lda) : CUSOLVER_STATUS_INVALID_VALUE;
}

}  // namespace

cusolverStatus_t cusolverDnCreate(cusolverDnHandle_t* handle) {
  cusolverStatus_t status = CUSOLVER_STATUS_SUCCESS;
  if (injectedFailure().strike(status)) return status;
  if (handle == nullptr) return CUSOLVER_STATUS_INVALID_VALUE;
  zerbal::host::useSerialBlas();
  *handle = new (std::nothrow) cusolverDnContext;
  // The nothrow allocation turns running out of memory into ALLOC_FAILED instead of an exception.
  return *handle == nullptr ? CUSOLVER_STATUS_ALLOC_FAILED : CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnDestroy(cusolverDnHandle_t handle) {
  const cusolverStatus_t status = enter(handle);
  // The handle is freed only on success, so an injected failure leaves it alive.
  if (status == CUSOLVER_STATUS_SUCCESS) delete handle;
  return status;
}

cusolverStatus_t cusolverDnSetStream(cusolverDnHandle_t handle, cudaStream_t streamId) {
  const cusolverStatus_t status = enter(handle);
  if (status == CUSOLVER_STATUS_SUCCESS) handle->stream = streamId;
  return status;
}

// LAPACK's Cholesky needs no workspace; one double per row keeps the size
// positive and growing with n, as callers allocate what is reported.
cusolverStatus_t cusolverDnDpotrf_bufferSize(cusolverDnHandle_t handle, cublasFillMode_t uplo,
                                             int n, double* /*A*/, int lda, int* Lwork) {
  cusolverStatus_t status = enter(handle);
  if (status == CUSOLVER_STATUS_SUCCESS) status = checkSquare(uplo, n, lda);
  if (status == CUSOLVER_STATUS_SUCCESS && Lwork == nullptr) status = CUSOLVER_STATUS_INVALID_VALUE;
  // n = 0 reports 1.
  if (status == CUSOLVER_STATUS_SUCCESS) *Lwork = std::max(1, n);
  return status;
}

cusolverStatus_t cusolverDnDgesvd_bufferSize(cusolverDnHandle_t handle, int m, int n, int* lwork) {
  const cusolverStatus_t status = enter(handle);
  if (status != CUSOLVER_STATUS_SUCCESS) return status;
  if (m < 0 || n < 0 || lwork == nullptr) return CUSOLVER_STATUS_INVALID_VALUE;
  const int small = std::min(m, n);
  *lwork = std::max({1, 3 * small + std::max(m, n), 5 * small});
  return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t cusolverDnDsyevd_bufferSize(cusolverDnHandle_t handle, cusolverEigMode_t jobz,
                                             cublasFillMode_t uplo, int n, const double* /*A*/,
                                             int lda, const double* /*W*/, int* lwork) {
  cusolverStatus_t status = enter(handle);
  if (status == CUSOLVER_STATUS_SUCCESS) status = checkEigen(jobz, uplo, n, lda);
  if (status == CUSOLVER_STATUS_SUCCESS && lwork == nullptr) status = CUSOLVER_STATUS_INVALID_VALUE;
  if (status == CUSOLVER_STATUS_SUCCESS) *lwork = syevdWork(jobz, n);
  return status;
}

cusolverStatus_t cusolverDnDpotrf(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n,
                                  double* A, int lda, double* /*Workspace*/, int /*Lwork*/,
                                  int* devInfo) {
  cusolverStatus_t status = enter(handle);
  if (status == CUSOLVER_STATUS_SUCCESS) status = checkSquare(uplo, n, lda);
  if (status == CUSOLVER_STATUS_SUCCESS && devInfo == nullptr)
    status = CUSOLVER_STATUS_INVALID_VALUE;
  // devInfo is 0 on success or the one-based order of the first failing pivot.
  if (status == CUSOLVER_STATUS_SUCCESS) *devInfo = choleskyInPlace(uplo, n, A, lda);
  return status;
}

cusolverStatus_t cusolverDnDpotrs(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n, int nrhs,
                                  const double* A, int lda, double* B, int ldb, int* devInfo) {
  cusolverStatus_t status = enter(handle);
  if (status == CUSOLVER_STATUS_SUCCESS) status = checkSolve(uplo, n, nrhs, lda, ldb);
  if (status == CUSOLVER_STATUS_SUCCESS && devInfo == nullptr)
    status = CUSOLVER_STATUS_INVALID_VALUE;
  if (status == CUSOLVER_STATUS_SUCCESS) *devInfo = choleskySolve(uplo, n, nrhs, A, lda, B, ldb);
  return status;
}

cusolverStatus_t cusolverDnDpotrfBatched(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n,
                                         double* Aarray[], int lda, int* infoArray, int batchSize) {
  cusolverStatus_t status = enter(handle);
  if (status == CUSOLVER_STATUS_SUCCESS) status = checkSquare(uplo, n, lda);
  if (status != CUSOLVER_STATUS_SUCCESS) return status;
  // batchSize 0 is accepted and does nothing.
  if (batchSize < 0 || Aarray == nullptr || infoArray == nullptr) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  // Each matrix writes its own infoArray entry, so the parallel calls never share an output.
  zerbal::host::parallelFor(static_cast<std::size_t>(batchSize), [&](std::size_t b) {
    infoArray[b] = choleskyInPlace(uplo, n, Aarray[b], lda);
  });
  return CUSOLVER_STATUS_SUCCESS;
}

// The library solves one right-hand side per matrix here and says so; the
// stand-in refuses more rather than guess.
cusolverStatus_t cusolverDnDpotrsBatched(cusolverDnHandle_t handle, cublasFillMode_t uplo, int n,
                                         int nrhs, double* A[], int lda, double* B[], int ldb,
                                         int* d_info, int batchSize) {
  cusolverStatus_t status = enter(handle);
  if (status == CUSOLVER_STATUS_SUCCESS) status = checkSolve(uplo, n, nrhs, lda, ldb);
  if (status != CUSOLVER_STATUS_SUCCESS) return status;
  if (nrhs != 1 || batchSize < 0 || A == nullptr || B == nullptr || d_info == nullptr) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  zerbal::host::parallelFor(static_cast<std::size_t>(batchSize), [&](std::size_t b) {
    // LAPACK's info for each matrix is discarded; d_info is set to 0 once every solve has run.
    choleskySolve(uplo, n, nrhs, A[b], lda, B[b], ldb);
  });
  *d_info = 0;
  return CUSOLVER_STATUS_SUCCESS;
}

// A workspace shorter than the size query reports is refused; a longer one,
// sized for a larger order, is fine.
cusolverStatus_t cusolverDnDsyevd(cusolverDnHandle_t handle, cusolverEigMode_t jobz,
                                  cublasFillMode_t uplo, int n, double* A, int lda, double* W,
                                  double* work, int lwork, int* devInfo) {
  cusolverStatus_t status = enter(handle);
  if (status == CUSOLVER_STATUS_SUCCESS) status = checkEigen(jobz, uplo, n, lda);
  if (status != CUSOLVER_STATUS_SUCCESS) return status;
  // The minimum is syevdWork, the same value cusolverDnDsyevd_bufferSize reports.
  if (devInfo == nullptr || work == nullptr || lwork < syevdWork(jobz, n)) {
    return CUSOLVER_STATUS_INVALID_VALUE;
  }
  int info = 0;
  // n = 0 skips LAPACK and reports info 0; iwork is sized to LAPACK's minimum for this job.
  if (n > 0) {
    std::vector<int> iwork(static_cast<std::size_t>(syevdIntWork(jobz, n)));
    const int liwork = static_cast<int>(iwork.size());
    dsyevd_(wantsVectors(jobz) ? "V" : "N", lapackTriangle(uplo), &n, A, &lda, W, work, &lwork,
            iwork.data(), &liwork, &info, 1, 1);
  }
  *devInfo = info;
  return CUSOLVER_STATUS_SUCCESS;
}

namespace zerbal::host {

void failNthCusolverCall(std::uint64_t n, cusolverStatus_t status) {
  // The armed state is the process-wide one that enter and cusolverDnCreate consult.
  injectedFailure().arm(n, status);
}

}  // namespace zerbal::host
