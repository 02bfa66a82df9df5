/*
 * Provides the lifetimes of cuSPARSE handles and CSR descriptors on the host: a handle is an empty
 * object, and a descriptor records only the shape and the caller's three array pointers, without
 * reading the arrays. Creation uses nothrow allocation, so running out of memory becomes
 * ALLOC_FAILED.
 */
#include "platform/host/cusparse.h"

#include <new>

struct cusparseContext {};

// The matrix a descriptor describes: its shape and the caller's arrays.
struct cusparseSpMatDescr {
  int64_t rows;
  int64_t cols;
  int64_t nnz;
  void* rowOffsets;
  void* colIndices;
  void* values;
};

cusparseStatus_t cusparseCreate(cusparseHandle_t* handle) {
  if (handle == nullptr) return CUSPARSE_STATUS_INVALID_VALUE;
  *handle = new (std::nothrow) cusparseContext;
  return *handle == nullptr ? CUSPARSE_STATUS_ALLOC_FAILED : CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseDestroy(cusparseHandle_t handle) {
  // A null handle is reported as NOT_INITIALIZED, not INVALID_VALUE.
  if (handle == nullptr) return CUSPARSE_STATUS_NOT_INITIALIZED;
  delete handle;
  return CUSPARSE_STATUS_SUCCESS;
}

// Only the descriptor shape the system makes is accepted: 64-bit offsets and
// indices, zero base, double values.
cusparseStatus_t cusparseCreateCsr(cusparseSpMatDescr_t* spMatDescr, int64_t rows, int64_t cols,
                                   int64_t nnz, void* csrRowOffsets, void* csrColInd,
                                   void* csrValues, cusparseIndexType_t csrRowOffsetsType,
                                   cusparseIndexType_t csrColIndType, cusparseIndexBase_t idxBase,
                                   cudaDataType valueType) {
  if (spMatDescr == nullptr || rows < 0 || cols < 0 || nnz < 0) {
    return CUSPARSE_STATUS_INVALID_VALUE;
  }
  // Sizes are checked first, so a negative size with an unsupported type gives INVALID_VALUE.
  if (csrRowOffsetsType != CUSPARSE_INDEX_64I || csrColIndType != CUSPARSE_INDEX_64I ||
      idxBase != CUSPARSE_INDEX_BASE_ZERO || valueType != CUDA_R_64F) {
    return CUSPARSE_STATUS_NOT_SUPPORTED;
  }
  *spMatDescr =
      new (std::nothrow) cusparseSpMatDescr{rows, cols, nnz, csrRowOffsets, csrColInd, csrValues};
  return *spMatDescr == nullptr ? CUSPARSE_STATUS_ALLOC_FAILED : CUSPARSE_STATUS_SUCCESS;
}

cusparseStatus_t cusparseDestroySpMat(cusparseConstSpMatDescr_t spMatDescr) {
  // A null descriptor is accepted, since deleting null does nothing.
  delete spMatDescr;
  return CUSPARSE_STATUS_SUCCESS;
}
