/*
 * Emulates the cuDSS objects and its three solver phases on the host for a batch of symmetric
 * systems sharing one upper-triangle CSR pattern. Config, data and matrix objects are plain heap
 * objects holding settings and borrowed pointers; cudssExecute maps the phase number to analyse,
 * factorize or solve, each run under guarded so host exceptions come back as statuses. ANALYSIS
 * stores an LdltAnalysis in the data object, FACTORIZATION sizes per-problem factor buffers there
 * for the configured batch size and fills them in parallel, and SOLVE reads them back only if that
 * batch size still matches. Process-wide statics hold per-call failure countdowns and atomic phase
 * counters for tests.
 */
#include "platform/host/cudss.h"

#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/host/call_failure.h"
#include "platform/host/cudss_ldlt.h"
#include "platform/host/workers.h"

using zerbal::host::CudssCall;

// Holds the stream from cudssSetStream; no phase reads it.
struct cudssContext {
  cudaStream_t stream = nullptr;
};

// Unset parameters: one problem, no refinement, no pivot replacement.
struct cudssConfig {
  std::int32_t batchSize = 1;
  // -1 selects every problem; a value at or above batchSize is accepted here and refused when a
  // phase runs.
  std::int32_t batchIndex = -1;
  std::int32_t refinementSteps = 0;
  double pivotEpsilon = 0.0;
};

// One type serves both CSR descriptors (sparse set) and dense ones; all pointers are borrowed, so
// the caller's arrays must outlive every phase that reads them.
struct cudssMatrix {
  bool sparse = false;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t nnz = 0;
  std::int64_t ld = 0;
  const std::int64_t* rowStart = nullptr;
  const std::int64_t* colIndices = nullptr;
  double* values = nullptr;
};

// The analysis of the pattern and the factors of the batch it last factored.
struct cudssData {
  // Null until ANALYSIS runs; every later phase requires it.
  std::unique_ptr<zerbal::host::LdltAnalysis> analysis;
  // The batch size lower and diagonal are laid out for; 0 means no factors exist yet.
  std::int64_t factoredBatch = 0;
  // factorSize entries per problem, problem after problem; diagonal holds order entries per
  // problem the same way.
  std::vector<double> lower;
  std::vector<double> diagonal;
};

namespace {

// One countdown per CudssCall value, which relies on Solve being the last enumerator.
constexpr std::size_t kCallKinds = static_cast<std::size_t>(CudssCall::Solve) + 1;

struct Injection {
  std::array<zerbal::host::CallFailure<cudssStatus_t>, kCallKinds> calls;
  // The parameter whose next cudssConfigSet fails; -1 names none.
  std::atomic<int> configParam{-1};
  // Consulted only when the set parameter matches configParam.
  zerbal::host::CallFailure<cudssStatus_t> configSet;
};

Injection& injection() {
  static Injection state;
  return state;
}

bool injected(CudssCall call, cudssStatus_t& status) {
  return injection().calls[static_cast<std::size_t>(call)].strike(status);
}

struct AtomicCounters {
  std::atomic<std::uint64_t> analyses{0};
  std::atomic<std::uint64_t> factorizations{0};
  std::atomic<std::uint64_t> factoredProblems{0};
  std::atomic<std::uint64_t> solves{0};
  std::atomic<std::uint64_t> solvedProblems{0};
};

AtomicCounters& counters() {
  static AtomicCounters state;
  return state;
}

// Runs one phase body, turning the host's exceptions into the library's
// statuses: a malformed pattern is an invalid value, exhausted memory an
// allocation failure, anything else an internal error.
template <class Body>
cudssStatus_t guarded(Body&& body) {
  try {
    return body();
  } catch (const std::invalid_argument&) {
    return CUDSS_STATUS_INVALID_VALUE;
  } catch (const std::bad_alloc&) {
    return CUDSS_STATUS_ALLOC_FAILED;
  } catch (...) {
    return CUDSS_STATUS_INTERNAL_ERROR;
  }
}

template <class T>
cudssStatus_t readValue(const void* value, std::size_t sizeInBytes, T& out) {
  // The size must match exactly: passing an int64 for UBATCH_SIZE, 8 bytes against 4, is
  // INVALID_VALUE.
  if (value == nullptr || sizeInBytes != sizeof(T)) return CUDSS_STATUS_INVALID_VALUE;
  out = *static_cast<const T*>(value);
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t setParameter(cudssConfig& config, cudssConfigParam_t param, const void* value,
                           std::size_t size) {
  std::int32_t i32 = 0;
  double f64 = 0.0;
  std::int64_t i64 = 0;
  // Each break below means a rejected value and falls through to INVALID_VALUE after the switch.
  switch (param) {
    case CUDSS_CONFIG_UBATCH_SIZE:
      if (readValue(value, size, i32) != CUDSS_STATUS_SUCCESS || i32 < 0) break;
      // 0 counts as a batch of one.
      config.batchSize = i32 == 0 ? 1 : i32;
      return CUDSS_STATUS_SUCCESS;
    case CUDSS_CONFIG_UBATCH_INDEX:
      if (readValue(value, size, i32) != CUDSS_STATUS_SUCCESS || i32 < -1) break;
      config.batchIndex = i32;
      return CUDSS_STATUS_SUCCESS;
    case CUDSS_CONFIG_PIVOT_TYPE:
      if (readValue(value, size, i32) != CUDSS_STATUS_SUCCESS) break;
      // The pivot type is range-checked but not stored, so it affects nothing.
      if (i32 < CUDSS_PIVOT_AUTO || i32 > CUDSS_PIVOT_GLOBAL_ROW) break;
      return CUDSS_STATUS_SUCCESS;
    case CUDSS_CONFIG_IR_N_STEPS:
      if (readValue(value, size, i32) != CUDSS_STATUS_SUCCESS || i32 < 0) break;
      config.refinementSteps = i32;
      return CUDSS_STATUS_SUCCESS;
    case CUDSS_CONFIG_PIVOT_EPSILON:
      // The negated comparison rejects NaN as well as negative values.
      if (readValue(value, size, f64) != CUDSS_STATUS_SUCCESS || !(f64 >= 0.0)) break;
      config.pivotEpsilon = f64;
      return CUDSS_STATUS_SUCCESS;
    case CUDSS_CONFIG_MAX_LU_NNZ:
      // Read only to check its size, then dropped.
      return readValue(value, size, i64);
    default:
      return CUDSS_STATUS_NOT_SUPPORTED;
  }
  return CUDSS_STATUS_INVALID_VALUE;
}

// The problems a FACTORIZATION or SOLVE works on: all of them, or the one
// UBATCH_INDEX names.
struct ProblemRange {
  std::int64_t first = 0;
  std::int64_t count = 0;
};

bool problemRange(const cudssConfig& config, ProblemRange& range) {
  // Example: batchSize 4 with batchIndex -1 gives {0, 4}, with 2 gives {2, 1}, and with 4 fails.
  if (config.batchIndex >= config.batchSize) return false;
  range = config.batchIndex < 0 ? ProblemRange{0, config.batchSize}
                                : ProblemRange{config.batchIndex, 1};
  return true;
}

cudssStatus_t analyse(cudssData& data, const cudssMatrix& matrix) {
  // Only the pattern is read here; values may still be unbound.
  zerbal::host::UpperCsrPattern pattern{matrix.rows, matrix.nnz, matrix.rowStart,
                                        matrix.colIndices};
  data.analysis = std::make_unique<zerbal::host::LdltAnalysis>(pattern);
  // A new analysis invalidates old factors, so SOLVE fails until FACTORIZATION runs again.
  data.factoredBatch = 0;
  ++counters().analyses;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t factorize(cudssData& data, const cudssConfig& config, const cudssMatrix& matrix) {
  ProblemRange range;
  if (!data.analysis || matrix.values == nullptr || !problemRange(config, range)) {
    return CUDSS_STATUS_INVALID_VALUE;
  }
  const auto& analysis = *data.analysis;
  const std::int64_t lowerSize = analysis.factorSize();
  const std::int64_t n = analysis.order();
  // Buffers are rebuilt only when the batch size changes, so factoring one problem keeps the
  // others' factors. factoredBatch is zeroed first so that, if assign throws, no later SOLVE
  // trusts half-sized buffers.
  if (data.factoredBatch != config.batchSize) {
    data.factoredBatch = 0;
    data.lower.assign(static_cast<std::size_t>(lowerSize * config.batchSize), 0.0);
    data.diagonal.assign(static_cast<std::size_t>(n * config.batchSize), 0.0);
    data.factoredBatch = config.batchSize;
  }
  // Each problem writes disjoint slices. Example: lowerSize 10 and n 4 put problem 2 at lower
  // offset 20 and diagonal offset 8, reading values from 2 * slots.
  zerbal::host::parallelFor(static_cast<std::size_t>(range.count), [&](std::size_t i) {
    const std::int64_t b = range.first + static_cast<std::int64_t>(i);
    analysis.factor(matrix.values + b * analysis.slots(), config.pivotEpsilon,
                    data.lower.data() + b * lowerSize, data.diagonal.data() + b * n);
  });
  ++counters().factorizations;
  counters().factoredProblems += static_cast<std::uint64_t>(range.count);
  return CUDSS_STATUS_SUCCESS;
}

bool denseFits(const cudssMatrix& dense, std::int64_t rows) {
  // A dense descriptor fits when its values are bound and it has exactly n rows.
  return !dense.sparse && dense.values != nullptr && dense.rows == rows;
}

cudssStatus_t solve(const cudssData& data, const cudssConfig& config, const cudssMatrix& matrix,
                    cudssMatrix& solution, const cudssMatrix& rhs) {
  ProblemRange range;
  // Factors must exist for the current batch size; changing UBATCH_SIZE after FACTORIZATION makes
  // SOLVE refuse.
  if (!data.analysis || data.factoredBatch != config.batchSize || matrix.values == nullptr ||
      !problemRange(config, range)) {
    return CUDSS_STATUS_INVALID_VALUE;
  }
  const auto& analysis = *data.analysis;
  const std::int64_t n = analysis.order();
  if (!denseFits(solution, n) || !denseFits(rhs, n) || solution.cols != rhs.cols) {
    return CUDSS_STATUS_INVALID_VALUE;
  }
  const std::int64_t lowerSize = analysis.factorSize();
  const std::int64_t columns = rhs.cols;
  // One task per problem and right-hand column. Example: columns 3, first 1, i = 4 gives problem
  // 2, column 1; zero columns run no task.
  zerbal::host::parallelFor(static_cast<std::size_t>(range.count * columns), [&](std::size_t i) {
    const std::int64_t b = range.first + static_cast<std::int64_t>(i) / columns;
    const std::int64_t c = static_cast<std::int64_t>(i) % columns;
    // Problem b's columns follow all earlier problems' columns, so column c sits at (b * columns +
    // c) * ld; refinement uses the matrix values bound now.
    analysis.solve(data.lower.data() + b * lowerSize, data.diagonal.data() + b * n,
                   matrix.values + b * analysis.slots(), config.refinementSteps,
                   rhs.values + (b * columns + c) * rhs.ld,
                   solution.values + (b * columns + c) * solution.ld);
  });
  ++counters().solves;
  // Counts problems, not columns.
  counters().solvedProblems += static_cast<std::uint64_t>(range.count);
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t checkExecute(cudssHandle_t handle, cudssConfig_t config, cudssData_t data,
                           cudssMatrix_t matrix, cudssMatrix_t solution, cudssMatrix_t rhs) {
  // Only the input matrix must be sparse; solution and rhs are checked in solve.
  if (handle == nullptr) return CUDSS_STATUS_NOT_INITIALIZED;
  if (config == nullptr || data == nullptr || matrix == nullptr || solution == nullptr ||
      rhs == nullptr || !matrix->sparse) {
    return CUDSS_STATUS_INVALID_VALUE;
  }
  return CUDSS_STATUS_SUCCESS;
}

// Unknown phase numbers return false, and cudssExecute refuses them before any countdown is
// touched.
bool phaseCall(int phase, CudssCall& call) {
  switch (phase) {
    case CUDSS_PHASE_ANALYSIS:
      call = CudssCall::Analysis;
      return true;
    case CUDSS_PHASE_FACTORIZATION:
      call = CudssCall::Factorization;
      return true;
    case CUDSS_PHASE_SOLVE:
      call = CudssCall::Solve;
      return true;
  }
  return false;
}

template <class Object>
cudssStatus_t createObject(CudssCall call, Object** out, Object initial) {
  cudssStatus_t status = CUDSS_STATUS_SUCCESS;
  // The countdown is consulted before the output pointer, so a null output still consumes it.
  if (injected(call, status)) return status;
  if (out == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  *out = new (std::nothrow) Object(std::move(initial));
  return *out == nullptr ? CUDSS_STATUS_ALLOC_FAILED : CUDSS_STATUS_SUCCESS;
}

cudssStatus_t checkCsr(int64_t nrows, int64_t ncols, int64_t nnz, const void* rowStart,
                       const void* rowEnd, cudaDataType_t offsetType, cudaDataType_t indexType,
                       cudaDataType_t valueType, cudssMatrixType_t mtype,
                       cudssMatrixViewType_t mview, cudssIndexBase_t indexBase) {
  // The matrix must be square; rowStart may be null only with zero rows. colIndices and values are
  // not checked.
  if (nrows < 0 || nrows != ncols || nnz < 0 || (nrows > 0 && rowStart == nullptr)) {
    return CUDSS_STATUS_INVALID_VALUE;
  }
  if (rowEnd != nullptr || offsetType != CUDA_R_64I || indexType != CUDA_R_64I ||
      valueType != CUDA_R_64F || mtype != CUDSS_MTYPE_SYMMETRIC || mview != CUDSS_MVIEW_UPPER ||
      indexBase != CUDSS_BASE_ZERO) {
    return CUDSS_STATUS_NOT_SUPPORTED;
  }
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t checkDense(int64_t nrows, int64_t ncols, int64_t ld, cudaDataType_t valueType,
                         cudssLayout_t layout) {
  // values may be null here and bound later by cudssMatrixSetValues.
  if (nrows < 0 || ncols < 0 || ld < nrows) return CUDSS_STATUS_INVALID_VALUE;
  if (valueType != CUDA_R_64F || layout != CUDSS_LAYOUT_COL_MAJOR) {
    return CUDSS_STATUS_NOT_SUPPORTED;
  }
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t runPhase(CudssCall call, cudssConfig& config, cudssData& data,
                       const cudssMatrix& matrix, cudssMatrix& solution, const cudssMatrix& rhs) {
  return guarded([&] {
    switch (call) {
      case CudssCall::Analysis:
        return analyse(data, matrix);
      case CudssCall::Factorization:
        return factorize(data, config, matrix);
      // The default branch is the Solve case, the only other value phaseCall produces.
      default:
        return solve(data, config, matrix, solution, rhs);
    }
  });
}

}  // namespace

cudssStatus_t cudssCreate(cudssHandle_t* handle) {
  return createObject(CudssCall::Create, handle, cudssContext{});
}

cudssStatus_t cudssDestroy(cudssHandle_t handle) {
  // No injection check here; destruction never fails on a non-null handle.
  if (handle == nullptr) return CUDSS_STATUS_NOT_INITIALIZED;
  delete handle;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssSetStream(cudssHandle_t handle, cudaStream_t stream) {
  cudssStatus_t status = CUDSS_STATUS_SUCCESS;
  if (injected(CudssCall::SetStream, status)) return status;
  if (handle == nullptr) return CUDSS_STATUS_NOT_INITIALIZED;
  handle->stream = stream;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssConfigCreate(cudssConfig_t* config) {
  return createObject(CudssCall::ConfigCreate, config, cudssConfig{});
}

cudssStatus_t cudssConfigDestroy(cudssConfig_t config) {
  if (config == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  delete config;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssConfigSet(cudssConfig_t config, cudssConfigParam_t param, void* value,
                             std::size_t sizeInBytes) {
  cudssStatus_t status = CUDSS_STATUS_SUCCESS;
  if (injected(CudssCall::ConfigSet, status)) return status;
  // The parameter-specific one-shot is checked after the general ConfigSet countdown, so an armed
  // ConfigSet failure takes precedence.
  if (injection().configParam == param && injection().configSet.strike(status)) return status;
  if (config == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  return setParameter(*config, param, value, sizeInBytes);
}

cudssStatus_t cudssDataCreate(cudssHandle_t handle, cudssData_t* data) {
  // Unlike cudssCreate, the handle is checked before the injected failure.
  if (handle == nullptr) return CUDSS_STATUS_NOT_INITIALIZED;
  return createObject(CudssCall::DataCreate, data, cudssData{});
}

cudssStatus_t cudssDataDestroy(cudssHandle_t handle, cudssData_t data) {
  if (handle == nullptr) return CUDSS_STATUS_NOT_INITIALIZED;
  if (data == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  delete data;
  return CUDSS_STATUS_SUCCESS;
}

// Only the form the system builds is supported; other index or value types,
// views, bases or a separate row-end array are refused as not supported.
cudssStatus_t cudssMatrixCreateCsr(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t nnz,
                                   void* rowStart, void* rowEnd, void* colIndices, void* values,
                                   cudaDataType_t offsetType, cudaDataType_t indexType,
                                   cudaDataType_t valueType, cudssMatrixType_t mtype,
                                   cudssMatrixViewType_t mview, cudssIndexBase_t indexBase) {
  cudssStatus_t status = checkCsr(nrows, ncols, nnz, rowStart, rowEnd, offsetType, indexType,
                                  valueType, mtype, mview, indexBase);
  cudssMatrix created{true,
                      nrows,
                      ncols,
                      nnz,
                      0,
                      static_cast<const std::int64_t*>(rowStart),
                      static_cast<const std::int64_t*>(colIndices),
                      static_cast<double*>(values)};
  // A descriptor refused by checkCsr returns before createObject, so it consumes no
  // MatrixCreateCsr countdown.
  if (status == CUDSS_STATUS_SUCCESS)
    status = createObject(CudssCall::MatrixCreateCsr, matrix, created);
  return status;
}

cudssStatus_t cudssMatrixCreateDn(cudssMatrix_t* matrix, int64_t nrows, int64_t ncols, int64_t ld,
                                  void* values, cudaDataType_t valueType, cudssLayout_t layout) {
  cudssStatus_t status = checkDense(nrows, ncols, ld, valueType, layout);
  cudssMatrix created{false, nrows, ncols, 0, ld, nullptr, nullptr, static_cast<double*>(values)};
  // As with CSR, refused arguments consume no MatrixCreateDn countdown.
  if (status == CUDSS_STATUS_SUCCESS)
    status = createObject(CudssCall::MatrixCreateDn, matrix, created);
  return status;
}

cudssStatus_t cudssMatrixSetValues(cudssMatrix_t matrix, void* values) {
  cudssStatus_t status = CUDSS_STATUS_SUCCESS;
  if (injected(CudssCall::MatrixSetValues, status)) return status;
  if (matrix == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  // Rebinds without checks; a null pointer makes the matrix unbound again.
  matrix->values = static_cast<double*>(values);
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssMatrixDestroy(cudssMatrix_t matrix) {
  if (matrix == nullptr) return CUDSS_STATUS_INVALID_VALUE;
  delete matrix;
  return CUDSS_STATUS_SUCCESS;
}

cudssStatus_t cudssExecute(cudssHandle_t handle, int phase, cudssConfig_t config, cudssData_t data,
                           cudssMatrix_t inputMatrix, cudssMatrix_t solution, cudssMatrix_t rhs) {
  CudssCall call = CudssCall::Analysis;
  if (!phaseCall(phase, call)) return CUDSS_STATUS_NOT_SUPPORTED;
  cudssStatus_t status = CUDSS_STATUS_SUCCESS;
  // Each phase kind has its own countdown, consulted before any argument check.
  if (injected(call, status)) return status;
  status = checkExecute(handle, config, data, inputMatrix, solution, rhs);
  if (status != CUDSS_STATUS_SUCCESS) return status;
  return runPhase(call, *config, *data, *inputMatrix, *solution, *rhs);
}

namespace zerbal::host {

void failNthCudssCall(CudssCall call, std::uint64_t n, cudssStatus_t status) {
  injection().calls[static_cast<std::size_t>(call)].arm(n, status);
}

void failNextCudssConfigSet(cudssConfigParam_t param, cudssStatus_t status) {
  // The parameter is stored before the one-shot is armed; it stays set afterwards.
  injection().configParam = param;
  injection().configSet.arm(1, status);
}

void clearCudssFailures() {
  // configParam is left as is; with configSet disarmed it no longer matters.
  for (auto& failure : injection().calls) failure.arm(0, CUDSS_STATUS_SUCCESS);
  injection().configSet.arm(0, CUDSS_STATUS_SUCCESS);
}

CudssCounters cudssCounters() {
  const AtomicCounters& c = counters();
  // Each atomic is loaded separately, so concurrent phases can make the fields disagree.
  return {c.analyses, c.factorizations, c.factoredProblems, c.solves, c.solvedProblems};
}

void resetCudssCounters() {
  AtomicCounters& c = counters();
  c.analyses = 0;
  c.factorizations = 0;
  c.factoredProblems = 0;
  c.solves = 0;
  c.solvedProblems = 0;
}

}  // namespace zerbal::host
