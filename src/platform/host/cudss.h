// The cuDSS subset the system uses, on the host: a uniform batch of sparse
// symmetric systems sharing one pattern, given by its upper triangle, factored
// as L D L' without pivoting (the systems are quasi-definite once regularised)
// and solved with iterative refinement.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/library_types.h"
#include "platform/host/runtime.h"

enum cudssStatus_t : int {
  CUDSS_STATUS_SUCCESS = 0,
  CUDSS_STATUS_NOT_INITIALIZED = 1,
  CUDSS_STATUS_ALLOC_FAILED = 2,
  CUDSS_STATUS_INVALID_VALUE = 3,
  CUDSS_STATUS_NOT_SUPPORTED = 4,
  CUDSS_STATUS_EXECUTION_FAILED = 5,
  CUDSS_STATUS_INTERNAL_ERROR = 6,
};

enum cudssPhase_t : int {
  CUDSS_PHASE_ANALYSIS = 3,
  CUDSS_PHASE_FACTORIZATION = 4,
  CUDSS_PHASE_SOLVE = 1008,
};

enum cudssConfigParam_t : int {
  CUDSS_CONFIG_IR_N_STEPS = 6,
  CUDSS_CONFIG_PIVOT_TYPE = 8,
  CUDSS_CONFIG_PIVOT_EPSILON = 10,
  CUDSS_CONFIG_MAX_LU_NNZ = 11,
  CUDSS_CONFIG_UBATCH_SIZE = 19,
  CUDSS_CONFIG_UBATCH_INDEX = 20,
};

enum cudssPivotType_t : int {
  CUDSS_PIVOT_AUTO = 0,
  CUDSS_PIVOT_NONE = 1,
  CUDSS_PIVOT_GLOBAL_COL = 2,
  CUDSS_PIVOT_GLOBAL_ROW = 3,
};

enum cudssMatrixType_t : int {
  CUDSS_MTYPE_GENERAL = 0,
  CUDSS_MTYPE_SYMMETRIC = 1,
  CUDSS_MTYPE_HERMITIAN = 2,
  CUDSS_MTYPE_SPD = 3,
  CUDSS_MTYPE_HPD = 4,
};

enum cudssMatrixViewType_t : int {
  CUDSS_MVIEW_FULL = 0,
  CUDSS_MVIEW_LOWER = 1,
  CUDSS_MVIEW_UPPER = 2,
};

enum cudssIndexBase_t : int {
  CUDSS_BASE_ZERO = 0,
  CUDSS_BASE_ONE = 1,
};

enum cudssLayout_t : int {
  CUDSS_LAYOUT_COL_MAJOR = 0,
  CUDSS_LAYOUT_ROW_MAJOR = 1,
};

struct cudssContext;
struct cudssConfig;
struct cudssData;
struct cudssMatrix;
using cudssHandle_t = cudssContext*;
using cudssConfig_t = cudssConfig*;
using cudssData_t = cudssData*;
using cudssMatrix_t = cudssMatrix*;

cudssStatus_t cudssCreate(cudssHandle_t* handle);
cudssStatus_t cudssDestroy(cudssHandle_t handle);
cudssStatus_t cudssSetStream(cudssHandle_t handle, cudaStream_t stream);

cudssStatus_t cudssConfigCreate(cudssConfig_t* config);
cudssStatus_t cudssConfigDestroy(cudssConfig_t config);
// UBATCH_SIZE, UBATCH_INDEX (-1: every problem), PIVOT_TYPE and IR_N_STEPS
// take an int32, PIVOT_EPSILON a double, MAX_LU_NNZ an int64 (accepted and
// unused: it bounds LU factors, and the stand-in makes none). PIVOT_TYPE is
// accepted and changes nothing: the stand-in never pivots.
cudssStatus_t cudssConfigSet(cudssConfig_t config, cudssConfigParam_t param, void* value,
                             std::size_t sizeInBytes);

cudssStatus_t cudssDataCreate(cudssHandle_t handle, cudssData_t* data);
cudssStatus_t cudssDataDestroy(cudssHandle_t handle, cudssData_t data);

// Symmetric matrices seen through their upper triangle, 64-bit zero-based
// row offsets and column indices and double values; problem b's values start at b * nnz. Entries
// below the diagonal are outside the view and ignored.
cudssStatus_t cudssMatrixCreateCsr(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t nnz,
                                   void* rowStart, void* rowEnd, void* colIndices, void* values,
                                   cudaDataType_t offsetType, cudaDataType_t indexType,
                                   cudaDataType_t valueType, cudssMatrixType_t mtype,
                                   cudssMatrixViewType_t mview, cudssIndexBase_t indexBase);
// Column-major double matrices; problem b's values start at b * ld * ncols.
// The values may stay NULL until cudssMatrixSetValues binds them.
cudssStatus_t cudssMatrixCreateDn(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t ld,
                                  void* values, cudaDataType_t valueType, cudssLayout_t layout);
cudssStatus_t cudssMatrixSetValues(cudssMatrix_t matrix, void* values);
cudssStatus_t cudssMatrixDestroy(cudssMatrix_t matrix);

// ANALYSIS reads the pattern only. FACTORIZATION factors every problem of the
// batch (or the one UBATCH_INDEX names); a zero or NaN pivot still succeeds, as
// the library reports numerical trouble only through a data query, and shows
// up as infinities or NaN in the solution. SOLVE writes the solution only,
// refining IR_N_STEPS times against the matrix values present at SOLVE time.
// Phases out of order (FACTORIZATION before ANALYSIS, SOLVE before a
// FACTORIZATION of the configured batch size) and unbound values return
// INVALID_VALUE; phases other than these three return NOT_SUPPORTED.
cudssStatus_t cudssExecute(cudssHandle_t handle, int phase, cudssConfig_t config, cudssData_t data,
                           cudssMatrix_t inputMatrix, cudssMatrix_t solution, cudssMatrix_t rhs);

namespace zerbal::host {

// The calls whose failures the system reports, for failure injection.
enum class CudssCall {
  Create,
  SetStream,
  ConfigCreate,
  ConfigSet,
  DataCreate,
  MatrixCreateCsr,
  MatrixCreateDn,
  MatrixSetValues,
  Analysis,
  Factorization,
  Solve,
};

// The n-th call of `call` from now (1 = the next one) returns `status` and
// does nothing; 0 disarms. Each call kind has its own countdown.
void failNthCudssCall(CudssCall call, std::uint64_t n, cudssStatus_t status);
// The next cudssConfigSet of `param` returns `status` and sets nothing.
void failNextCudssConfigSet(cudssConfigParam_t param, cudssStatus_t status);
// Disarms every cuDSS failure.
void clearCudssFailures();

struct CudssCounters {
  std::uint64_t analyses = 0;
  std::uint64_t factorizations = 0;
  std::uint64_t factoredProblems = 0;
  std::uint64_t solves = 0;
  std::uint64_t solvedProblems = 0;
};

CudssCounters cudssCounters();
void resetCudssCounters();

}  // namespace zerbal::host
