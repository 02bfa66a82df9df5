// The Fortran BLAS and LAPACK routines behind the dense stand-ins, with the
// hidden character-length arguments of the gfortran calling convention.
#pragma once

#include <cstddef>

extern "C" {
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t transaLen,
            std::size_t transbLen);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
            const int* incy);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             std::size_t uploLen);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info, std::size_t uploLen);
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t jobzLen, std::size_t uploLen);
void openblas_set_num_threads(int threads);
}

namespace zerbal::host {

// The stand-ins spread batches over the worker pool themselves, so BLAS runs
// on the calling thread; a threaded BLAS under parallelFor would oversubscribe.
inline void useSerialBlas() {
  static const bool once = [] {
    openblas_set_num_threads(1);
    return true;
  }();
  (void)once;
}

}  // namespace zerbal::host
