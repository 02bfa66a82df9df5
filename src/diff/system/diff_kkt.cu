#include <stdexcept>
#include <string>
#include <utility>

#include "core/cuda_check.h"
#include "diff/system/diff_kkt.h"
#include "diff/system/diff_kkt_kernels.h"
#include "diff/system/diff_kkt_report.h"
#include "platform/launch.h"

namespace zerbal {

namespace {

// The regularisation of the equation half: M = [[I, J'], [J, -delta I]].
constexpr double kDelta = 1e-8;
constexpr unsigned kThreads = 256;
// None inside the library: every solve is refined against the unshifted
// system (AdjointRefinement), whose steps remove the factor's rounding errors
// along with the shift, so library steps would only triple the cost of each
// solve.
constexpr std::int32_t kLibraryRefinementSteps = 0;

[[noreturn]] void throwSetup(const char* what, cudssStatus_t status) {
  throw std::runtime_error(std::string("DiffKKT ") + what + " failed: cuDSS " +
                           cudss_status_name(status));
}

void checkSetup(cudssStatus_t status, const char* what) {
  if (status != CUDSS_STATUS_SUCCESS) throwSetup(what, status);
}

template <class T>
void setConfig(cudssConfig_t config, cudssConfigParam_t param, T value, const char* what) {
  checkSetup(cudssConfigSet(config, param, &value, sizeof(T)), what);
}

CudssMatrixPtr createDense(std::int64_t rows, const char* what) {
  cudssMatrix_t matrix = nullptr;
  checkSetup(
      cudssMatrixCreateDn(&matrix, rows, 1, rows, nullptr, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR),
      what);
  return CudssMatrixPtr(matrix);
}

// The advice a failure for lack of memory appends to the thrown text.
std::string memoryAdvice(int status, bool factorization) {
  if (status != CUDSS_STATUS_ALLOC_FAILED) return "";
  return factorization
             ? ". Insufficient GPU memory for backward pass. Try reducing batch_size or "
               "freeing GPU memory."
             : ". Insufficient GPU memory. Try reducing batch_size or freeing GPU memory.";
}

dim3 problemGrid(std::int64_t batch) {
  return dim3(static_cast<unsigned>(batch));
}

// The strictly upper entries of a CSR pattern grouped by column: column
// offsets (order + 1), and per entry its row and its slot, rows ascending.
struct LowerTriangle {
  std::vector<std::int64_t> offsets, rows, slots;
};

LowerTriangle lowerTriangle(const DiffKktPattern& pattern) {
  const std::int64_t order = pattern.sizes.order;
  const std::vector<std::int64_t>& rowOffsets = pattern.row_offsets;
  const std::vector<std::int64_t>& cols = pattern.col_indices;
  LowerTriangle out;
  out.offsets.assign(static_cast<std::size_t>(order) + 1, 0);
  for (std::int64_t r = 0; r < order; ++r) {
    for (std::int64_t e = rowOffsets[r]; e < rowOffsets[r + 1]; ++e) {
      if (cols[e] > r) ++out.offsets[cols[e] + 1];
    }
  }
  for (std::int64_t c = 0; c < order; ++c) out.offsets[c + 1] += out.offsets[c];
  std::vector<std::int64_t> next(out.offsets.begin(), out.offsets.end() - 1);
  out.rows.resize(static_cast<std::size_t>(out.offsets[order]));
  out.slots.resize(out.rows.size());
  for (std::int64_t r = 0; r < order; ++r) {
    for (std::int64_t e = rowOffsets[r]; e < rowOffsets[r + 1]; ++e) {
      if (cols[e] <= r) continue;
      const std::int64_t at = next[cols[e]]++;
      out.rows[at] = r;
      out.slots[at] = e;
    }
  }
  return out;
}

}  // namespace

void upload_index_array(cudaStream_t stream, const std::vector<std::int64_t>& host,
                        DeviceSlots& field) {
  if (host.empty()) return;
  const std::size_t bytes = host.size() * sizeof(std::int64_t);
  void* raw = nullptr;
  const cudaError_t status = cudaMalloc(&raw, bytes);
  if (status != cudaSuccess) {
    take_reported_error(status);
    throw std::runtime_error(cudaGetErrorString(status));
  }
  DevicePtr<std::int64_t> array(static_cast<std::int64_t*>(raw));
  check_cuda(cudaMemcpyAsync(array.get(), host.data(), bytes, cudaMemcpyHostToDevice, stream),
             __FILE__, __LINE__);
  field.data = std::move(array);
  field.size = static_cast<std::int64_t>(host.size());
}

DiffKKT::DiffKKT(std::int64_t n, std::int64_t m, std::int64_t batch,
                 const std::int64_t* P_row_offsets, const std::int64_t* P_col_indices,
                 std::int64_t nnzP, const std::int64_t* A_row_offsets,
                 const std::int64_t* A_col_indices, std::int64_t nnzA, const Cones& cones,
                 int fwd_solver_type, cudaStream_t stream)
    : DiffKKT(buildDiffKktPattern(n, m, {P_row_offsets, P_col_indices, nnzP},
                                  {A_row_offsets, A_col_indices, nnzA}, cones),
              batch, cones, fwd_solver_type, stream) {}

DiffKKT::DiffKKT(DiffKktPattern pattern, std::int64_t batch, const Cones& cones,
                 int fwd_solver_type, cudaStream_t stream)
    : kkt(pattern.sizes.order, pattern.sizes.order, pattern.sizes.nnz, batch),
      n(pattern.sizes.n),
      m(pattern.sizes.m),
      dim(pattern.sizes.dim),
      order(pattern.sizes.order),
      batch(batch),
      fwd_solver_type(fwd_solver_type),
      sizes(pattern.sizes),
      num_zero(cones.num_zero_cones),
      num_nonneg(cones.num_nonneg_cones),
      aug_rhs(pattern.sizes.order, batch),
      aug_sol(pattern.sizes.order, batch),
      refinement(std::make_unique<AdjointRefinement>(pattern.sizes.order, batch)) {
  uploadPattern(pattern, stream);
  // The constant entries (the identity, -delta I and J's unit entries of y
  // and s) own slots that no value list shares: written once here, they
  // stand through every populate.
  launch<init_diff_kkt_values_kernel>(problemGrid(batch), dim3(kThreads), 0, stream, view(),
                                      kDelta);
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  setupCudss(stream);
}

void DiffKKT::uploadPattern(const DiffKktPattern& pattern, cudaStream_t stream) {
  kkt.uploadStructure(pattern.row_offsets.data(), pattern.col_indices.data(), stream);
  forEachDiffKktList(pattern.lists, lists,
                     [stream](const std::vector<std::int64_t>& host, DeviceSlots& field) {
                       upload_index_array(stream, host, field);
                     });
  const LowerTriangle lower = lowerTriangle(pattern);
  upload_index_array(stream, lower.offsets, lower_offsets);
  upload_index_array(stream, lower.rows, lower_rows);
  upload_index_array(stream, lower.slots, lower_slots);
}

DiffKKT::~DiffKKT() {
  releaseCudss();
}

void DiffKKT::releaseCudss() noexcept {
  if (cudss_ready) report_cuda_error(cudaDeviceSynchronize(), __FILE__, __LINE__);
  cudss_sol.reset();
  cudss_rhs.reset();
  cudss_K.reset();
  cudss_data.reset();
  cudss_config.reset();
  cudss_handle.reset();
  cudss_ready = false;
}

void DiffKKT::setupCudss(cudaStream_t stream) {
  if (cudss_ready) return;
  cudssHandle_t handle = nullptr;
  checkSetup(cudssCreate(&handle), "cudssCreate");
  cudss_handle.reset(handle);
  cudssSetStream(handle, stream);
  cudssConfig_t config = nullptr;
  checkSetup(cudssConfigCreate(&config), "cudssConfigCreate");
  cudss_config.reset(config);
  setConfig(config, CUDSS_CONFIG_UBATCH_SIZE, static_cast<std::int32_t>(batch),
            "cudssConfigSet UBATCH_SIZE");
  setConfig(config, CUDSS_CONFIG_UBATCH_INDEX, std::int32_t{-1}, "cudssConfigSet UBATCH_INDEX");
  setConfig(config, CUDSS_CONFIG_PIVOT_TYPE, static_cast<std::int32_t>(CUDSS_PIVOT_NONE),
            "cudssConfigSet PIVOT_TYPE");
  setConfig(config, CUDSS_CONFIG_IR_N_STEPS, kLibraryRefinementSteps, "cudssConfigSet IR_N_STEPS");
  cudssData_t data = nullptr;
  checkSetup(cudssDataCreate(handle, &data), "cudssDataCreate");
  cudss_data = CudssDataPtr(data, CudssDataDeleter{handle});
  cudssMatrix_t matrix = nullptr;
  checkSetup(
      cudssMatrixCreateCsr(&matrix, order, order, kkt.nnz, kkt.row_offsets.get(), nullptr,
                           kkt.col_indices.get(), kkt.values.get(), CUDA_R_64I, CUDA_R_64I,
                           CUDA_R_64F, CUDSS_MTYPE_SYMMETRIC, CUDSS_MVIEW_UPPER, CUDSS_BASE_ZERO),
      "cudssMatrixCreateCsr");
  cudss_K.reset(matrix);
  cudss_rhs = createDense(order, "cudssMatrixCreateDn (rhs)");
  cudss_sol = createDense(order, "cudssMatrixCreateDn (sol)");
  const cudssStatus_t status = cudssExecute(handle, CUDSS_PHASE_ANALYSIS, config, data, matrix,
                                            cudss_sol.get(), cudss_rhs.get());
  if (status != CUDSS_STATUS_SUCCESS) {
    report_cudss_failure("DiffKKT symbolic analysis failed", status,
                         kkt_dimension_line(order, kkt.nnz, batch));
    throw std::runtime_error(std::string("DiffKKT symbolic analysis failed: cuDSS ") +
                             cudss_status_name(status) +
                             kkt_dimension_suffix(order, kkt.nnz, batch));
  }
  cudss_ready = true;
}

DiffKktView DiffKKT::view() const {
  DiffKktView v{kkt.values.get(), kkt.nnz, batch, num_zero, num_nonneg, sizes, {}};
  forEachDiffKktList(lists, v.lists, [](const DeviceSlots& from, SlotSpan& to) {
    to = SlotSpan{from.data.get(), from.size};
  });
  return v;
}

void DiffKKT::populate(const DiffKktInputs& in, const Cones&, cudaStream_t stream) {
  const DiffKktView v = view();
  const dim3 grid = problemGrid(batch);
  launch<populate_J_blocks_kernel>(grid, dim3(kThreads), 0, stream, v, in);
  launch<populate_H_blocks_kernel>(grid, dim3(kThreads), 0, stream, v, in);
  if (v.lists.zx_x_slots.size > 0) {
    launch<populate_xcone_H_blocks_kernel>(grid, dim3(kThreads), 0, stream, v, in);
  }
  if (sizes.num_xbigsoc > 0 && v.lists.xbigsoc_x_slots.data != nullptr && in.xsoc_d != nullptr) {
    launch<populate_xcone_soc_rank2_kernel>(grid, dim3(kThreads), 0, stream, v, in);
  }
  if (sizes.num_xgenpow > 0 && v.lists.xgenpow_x_slots.data != nullptr && in.xgp_d != nullptr) {
    launch<populate_xcone_genpow_rank3_kernel>(grid, dim3(kThreads), 0, stream, v, in);
  }
}

void DiffKKT::factorize(cudaStream_t) {
  if (!cudss_ready) throw std::runtime_error("cuDSS not initialized");
  const cudssStatus_t status =
      cudssExecute(cudss_handle.get(), CUDSS_PHASE_FACTORIZATION, cudss_config.get(),
                   cudss_data.get(), cudss_K.get(), cudss_sol.get(), cudss_rhs.get());
  if (status == CUDSS_STATUS_SUCCESS) return;
  report_cudss_failure("DiffKKT factorization failed", status,
                       kkt_dimension_line(order, kkt.nnz, batch));
  throw std::runtime_error(std::string("DiffKKT factorization failed: cuDSS ") +
                           cudss_status_name(status) + kkt_dimension_suffix(order, kkt.nnz, batch) +
                           memoryAdvice(status, true));
}

void DiffKKT::solvePhase(const char* prefix, const double* rhs, double* sol, cudaStream_t) {
  cudssMatrixSetValues(cudss_rhs.get(), const_cast<double*>(rhs));
  cudssMatrixSetValues(cudss_sol.get(), sol);
  const cudssStatus_t status =
      cudssExecute(cudss_handle.get(), CUDSS_PHASE_SOLVE, cudss_config.get(), cudss_data.get(),
                   cudss_K.get(), cudss_sol.get(), cudss_rhs.get());
  if (status == CUDSS_STATUS_SUCCESS) return;
  report_cudss_failure(prefix, status, kkt_dimension_line(order, -1, batch));
  throw std::runtime_error(std::string(prefix) + ": cuDSS " + cudss_status_name(status) +
                           kkt_dimension_suffix(order, -1, batch) + memoryAdvice(status, false));
}

void DiffKKT::unshiftedResidual(const double* rhs, const double* x, double* r,
                                cudaStream_t stream) const {
  const SymmetricProduct M{kkt.row_offsets.get(),
                           kkt.col_indices.get(),
                           lower_offsets.data.get(),
                           lower_rows.data.get(),
                           lower_slots.data.get(),
                           kkt.values.get(),
                           kkt.nnz,
                           dim,
                           order};
  launch<unshifted_residual_kernel>(problemGrid(batch), dim3(kThreads), 0, stream, r, rhs, x, M,
                                    refinement->active(), kDelta);
}

void DiffKKT::solveRefined(const char* prefix, RefinementWindow used, cudaStream_t stream) {
  solvePhase(prefix, aug_rhs.data(), aug_sol.data(), stream);
  refinement->refine(
      aug_sol.data(),
      [this](const double* x, double* r, cudaStream_t s) {
        unshiftedResidual(aug_rhs.data(), x, r, s);
      },
      [this, prefix](const double* r, double* dx, cudaStream_t s) { solvePhase(prefix, r, dx, s); },
      stream, used);
}

void DiffKKT::solveAdjoint(const double* g, double* out, cudaStream_t stream) {
  const std::int64_t N = sizes.expansion_start;
  const dim3 grid = problemGrid(batch);
  launch<build_aug_rhs_kernel>(grid, dim3(kThreads), 0, stream, aug_rhs.data(), g, N, dim, order,
                               batch);
  solveRefined("DiffKKT adjoint solve failed", {0, N}, stream);
  launch<extract_lam_kernel>(grid, dim3(kThreads), 0, stream, out, aug_sol.data(), N, order, batch);
}

void DiffKKT::solveForward(const double* h, double* out, cudaStream_t stream) {
  const std::int64_t N = sizes.expansion_start;
  const dim3 grid = problemGrid(batch);
  launch<build_forward_aug_rhs_kernel>(grid, dim3(kThreads), 0, stream, aug_rhs.data(), h, N, dim,
                                       order, batch);
  solveRefined("DiffKKT forward solve failed", {dim, N}, stream);
  launch<extract_sol_kernel>(grid, dim3(kThreads), 0, stream, out, aug_sol.data(), N, dim, order,
                             batch);
}

std::int64_t DiffKKT::memoryUsage() const {
  return 8 * (aug_rhs.n * aug_rhs.batchSize + aug_sol.n * aug_sol.batchSize + order + 1 + kkt.nnz +
              kkt.nnz * batch) +
         refinement->bytes();
}

}  // namespace zerbal
