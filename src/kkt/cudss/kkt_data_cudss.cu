// KKTData on cuDSS: the set-up (objects, uniform-batch configuration,
// analysis and warm-up), the regularised factorisation and the solves.
#include <iostream>
#include <stdexcept>
#include <string>

#include "core/cuda_check.h"
#include "kkt/cudss/kkt_data.h"
#include "kkt/cudss/kkt_value_kernels.h"

namespace zerbal {
namespace {

void throwOnFailure(cudssStatus_t status, const char* call) {
  if (status != CUDSS_STATUS_SUCCESS) {
    throw std::runtime_error(std::string(call) +
                             " failed with status: " + std::to_string(static_cast<int>(status)));
  }
}

template <class T>
void setConfig(cudssConfig_t config, cudssConfigParam_t param, T value, const char* call) {
  throwOnFailure(cudssConfigSet(config, param, &value, sizeof(T)), call);
}

CudssMatrixPtr createDense(std::int64_t rows, std::int64_t cols, const char* call) {
  cudssMatrix_t matrix = nullptr;
  throwOnFailure(
      cudssMatrixCreateDn(&matrix, rows, cols, rows, nullptr, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR),
      call);
  return CudssMatrixPtr(matrix);
}

}  // namespace

void KKTData::configureCudss() {
  cudssConfig_t config = nullptr;
  throwOnFailure(cudssConfigCreate(&config), "cudssConfigCreate");
  cudss_config.reset(config);
  setConfig(config, CUDSS_CONFIG_UBATCH_SIZE, static_cast<std::int32_t>(batch_size),
            "cudssConfigSet UBATCH_SIZE");
  setConfig(config, CUDSS_CONFIG_UBATCH_INDEX, std::int32_t{-1}, "cudssConfigSet UBATCH_INDEX");
  const auto pivot =
      static_cast<std::int32_t>(pivot_enable ? CUDSS_PIVOT_GLOBAL_COL : CUDSS_PIVOT_NONE);
  setConfig(config, CUDSS_CONFIG_PIVOT_TYPE, pivot, "cudssConfigSet PIVOT_TYPE");
  throwOnFailure(cudssConfigSet(config, CUDSS_CONFIG_IR_N_STEPS, &ir_steps, sizeof(ir_steps)),
                 "cudssConfigSet IR_N_STEPS");
  if (pivot_epsilon > 0.0) {
    setConfig(config, CUDSS_CONFIG_PIVOT_EPSILON, pivot_epsilon, "cudssConfigSet PIVOT_EPSILON");
  }
  if (max_lu_nnz >= 0) {
    setConfig(config, CUDSS_CONFIG_MAX_LU_NNZ, max_lu_nnz, "cudssConfigSet MAX_LU_NNZ");
  }
}

void KKTData::initCudss(cudaStream_t stream, std::int64_t maxLuNnz) {
  if (cudss_ready) return;
  max_lu_nnz = maxLuNnz;
  cudssHandle_t handle = nullptr;
  throwOnFailure(cudssCreate(&handle), "cudssCreate");
  cudss_handle.reset(handle);
  throwOnFailure(cudssSetStream(handle, stream), "cudssSetStream");
  configureCudss();

  cudssData_t data = nullptr;
  throwOnFailure(cudssDataCreate(handle, &data), "cudssDataCreate");
  cudss_data = CudssDataPtr(data, CudssDataDeleter{handle});

  const std::int64_t N = order();
  cudssMatrix_t matrix = nullptr;
  const cudssStatus_t status =
      cudssMatrixCreateCsr(&matrix, N, N, kkt.nnz, kkt.row_offsets.get(), nullptr,
                           kkt.col_indices.get(), kkt.values.get(), CUDA_R_64I, CUDA_R_64I,
                           CUDA_R_64F, CUDSS_MTYPE_SYMMETRIC, CUDSS_MVIEW_UPPER, CUDSS_BASE_ZERO);
  if (status != CUDSS_STATUS_SUCCESS) {
    std::cerr << "cudssMatrixCreateCsr failed with status: " << static_cast<int>(status) << "\n";
  }
  throwOnFailure(status, "cudssMatrixCreateCsr");
  cudss_kkt.reset(matrix);
  cudss_rhs = createDense(N, 1, "cudssMatrixCreateDn (rhs)");
  cudss_sol = createDense(N, 1, "cudssMatrixCreateDn (sol)");
  cudss_rhs2 = createDense(N, 2, "cudssMatrixCreateDn (rhs2)");
  cudss_sol2 = createDense(N, 2, "cudssMatrixCreateDn (sol2)");

  throwOnFailure(static_cast<cudssStatus_t>(executePhase(CUDSS_PHASE_ANALYSIS)),
                 "cudssExecute ANALYSIS");
  if (batch_size > 1) warmUpCudss();
  cudss_ready = true;
}

// Runs one factorisation and one solve of the identity pattern so that the
// library's first-use costs are paid at construction, not in the first
// iteration; K's values are zero again afterwards. The diagonal is set on the
// default stream and the whole device waits for it.
void KKTData::warmUpCudss() {
  const std::int64_t N = order();
  set_kkt_diagonal_to_ones(kkt.values.get(), diag_pos.get(), batch_size, kkt.nnz, N, nullptr);
  check_cuda(cudaDeviceSynchronize(), __FILE__, __LINE__);
  const int factorStatus = executePhase(CUDSS_PHASE_FACTORIZATION);
  if (factorStatus != 0) {
    std::cerr << "cuDSS FACTORIZATION (warmup) failed with status: " << factorStatus << "\n"
              << std::flush << "  batchSize: " << batch_size << "\n"
              << std::flush << "  N: " << N << "\n"
              << std::flush << "  nnz: " << kkt.nnz << "\n"
              << std::flush;
    throwOnFailure(static_cast<cudssStatus_t>(factorStatus), "cudssExecute FACTORIZATION (warmup)");
  }
  const std::size_t bytes = static_cast<std::size_t>(N * batch_size) * sizeof(double);
  void* rhs = nullptr;
  void* sol = nullptr;
  take_reported_error(cudaMalloc(&rhs, bytes));
  DevicePtr<void> rhsOwner(rhs);
  take_reported_error(cudaMalloc(&sol, bytes));
  DevicePtr<void> solOwner(sol);
  cudaMemset(rhs, 0, bytes);
  cudssMatrixSetValues(cudss_rhs.get(), rhs);
  cudssMatrixSetValues(cudss_sol.get(), sol);
  const int solveStatus = executePhase(CUDSS_PHASE_SOLVE);
  cudssMatrixSetValues(cudss_rhs.get(), nullptr);
  cudssMatrixSetValues(cudss_sol.get(), nullptr);
  if (solveStatus != 0) {
    std::cerr << "cuDSS SOLVE (warmup) failed with status: " << solveStatus << "\n" << std::flush;
    throwOnFailure(static_cast<cudssStatus_t>(solveStatus), "cudssExecute SOLVE (warmup)");
  }
  cudaMemset(kkt.values.get(), 0, static_cast<std::size_t>(kkt.nnz * batch_size) * sizeof(double));
}

int KKTData::executePhase(int phase) {
  return static_cast<int>(cudssExecute(cudss_handle.get(), phase, cudss_config.get(),
                                       cudss_data.get(), cudss_kkt.get(), cudss_sol.get(),
                                       cudss_rhs.get()));
}

bool KKTData::factor(bool staticReg, cudaStream_t stream, double regConstant,
                     double regProportional) {
  const std::int64_t N = order();
  if (!staticReg) {
    reg_delta->setConstant(0.0, stream);
    cudssSetStream(cudss_handle.get(), stream);
    return executePhase(CUDSS_PHASE_FACTORIZATION) == 0;
  }
  fused_backup_infnorm_regularize(kkt.values.get(), diag_backup.get(), diag_pos.get(),
                                  diag_sign.get(), reg_delta->data(), batch_size, regConstant,
                                  regProportional, kkt.nnz, N, n + m, stream);
  cudssSetStream(cudss_handle.get(), stream);
  const int status = executePhase(CUDSS_PHASE_FACTORIZATION);
  // The factors keep the shift; K's stored values do not, so the solves
  // refine against the unregularised system.
  restore_diagonal(kkt.values.get(), diag_backup.get(), diag_pos.get(), batch_size, kkt.nnz, N,
                   stream);
  return status == 0;
}

void KKTData::solve(const double* rhs, double* sol, cudaStream_t stream) {
  if (!cudss_ready) throw std::runtime_error("cuDSS not initialized");
  cudssSetStream(cudss_handle.get(), stream);
  cudssMatrixSetValues(cudss_rhs.get(), const_cast<double*>(rhs));
  cudssMatrixSetValues(cudss_sol.get(), sol);
  const int status = executePhase(CUDSS_PHASE_SOLVE);
  if (status != 0) {
    std::cerr << "cuDSS SOLVE failed with status: " << status << "\n"
              << std::flush << "  batchSize: " << batch_size << "\n"
              << std::flush << "  N: " << order() << "\n"
              << std::flush;
    throw std::runtime_error("cuDSS solve failed with status: " + std::to_string(status));
  }
}

void KKTData::solve2(const double* rhs, double* sol, cudaStream_t stream) {
  const std::int64_t stride = order() * batch_size;
  solve(rhs, sol, stream);
  solve(rhs + stride, sol + stride, stream);
}

}  // namespace zerbal
