#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/cuda_check.h"
#include "core/settings_checks.h"
#include "ipm/compiled_solver.h"
#include "kkt/check_cublas.h"
#include "kkt/kkt_factory.h"

namespace zerbal {

namespace {

template <class T>
DevicePtr<T> zeroedDeviceArray(std::int64_t count) {
  return DevicePtr<T>(
      static_cast<T*>(device_alloc_zeroed(static_cast<std::size_t>(count) * sizeof(T))));
}

const Settings& checkedSettings(const Settings& settings) {
  check_settings(settings);
  return settings;
}

std::int32_t selectDevice(std::int32_t deviceId) {
  if (deviceId >= 0) check_cuda(cudaSetDevice(deviceId), __FILE__, __LINE__);
  return deviceId;
}

std::int64_t directTotal(const Cones& cones) {
  std::int64_t total = 0;
  for (const SupportedXConeT& cone : cones.dir_cones) total += cone.numel();
  return total;
}

// n + m + the expansion unknowns of the large second-order and generalized
// power blocks of the KKT system.
std::int64_t packedLengthOf(std::int64_t n, std::int64_t m, const Cones& cones) {
  const std::int64_t largeSoc = cones.num_large_soc + cones.num_xcone_large_soc;
  const std::int64_t largeGenpow = cones.num_large_genpow + cones.num_xcone_large_genpow;
  return n + m + 2 * largeSoc + 9 * largeGenpow;
}

void checkDirectIndices(const Cones& cones, std::int64_t n) {
  std::vector<std::int64_t> owner(static_cast<std::size_t>(n), -1);
  const std::int64_t count = static_cast<std::int64_t>(cones.dir_cones.size());
  for (std::int64_t i = 0; i < count; ++i) {
    for (const std::int64_t index : cones.dir_cones[static_cast<std::size_t>(i)].indices) {
      if (index < 0 || index >= n) {
        throw std::invalid_argument("CompiledSolver: dir_cones[" + std::to_string(i) + "] index " +
                                    std::to_string(index) + " out of range [0, " +
                                    std::to_string(n) + ")");
      }
      std::int64_t& slot = owner[static_cast<std::size_t>(index)];
      if (slot >= 0) {
        const std::string where = slot == i ? " appears twice in dir_cones[" + std::to_string(i)
                                            : " appears in both dir_cones[" + std::to_string(slot) +
                                                  "] and dir_cones[" + std::to_string(i);
        throw std::invalid_argument("CompiledSolver: dir_cones index " + std::to_string(index) +
                                    where +
                                    "]; indices must be disjoint across all direct-x cones");
      }
      slot = i;
    }
  }
}

// The checks of the caller's settings and direct-x indices come before
// anything is built: the KKT solver would otherwise meet a bad index first,
// with a message of its own.
const Settings& checkedInputs(const Settings& settings, const Cones& cones, std::int64_t n) {
  checkDirectIndices(cones, n);
  return checkedSettings(settings);
}

bool hasGenPowerCones(const Cones& cones) {
  if (cones.num_gen_power_cones > 0) return true;
  for (const SupportedXConeT& cone : cones.dir_cones) {
    if (cone.kind == XConeKind::GenPower) return true;
  }
  return false;
}

}  // namespace

IterateState::IterateState(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                           std::int64_t xConeTotal)
    : x(n, batchSize),
      s(m, batchSize),
      z(m, batchSize),
      z_x(xConeTotal > 1 ? xConeTotal : 1, batchSize),
      tau(1, batchSize),
      kappa(1, batchSize),
      one_minus_sigma(1, batchSize),
      scaled_dz(m, batchSize),
      sigma_mu(1, batchSize),
      spare_m_a(m, batchSize),
      spare_m_b(m, batchSize),
      spare_scalar(1, batchSize),
      x_cone_total(xConeTotal) {}

ResidualWorkspace::ResidualWorkspace(std::int64_t n, std::int64_t m, std::int64_t batchSize)
    : rx(n, batchSize),
      rz(m, batchSize),
      r_tau(1, batchSize),
      rx_inf(n, batchSize),
      rz_inf(m, batchSize),
      qx(1, batchSize),
      bz(1, batchSize),
      sz(1, batchSize),
      xPx(1, batchSize),
      Px(n, batchSize),
      n(n),
      m(m),
      batch_size(batchSize) {}

SolverInfo::SolverInfo(std::int64_t batchSize)
    : mu(1, batchSize),
      sigma(1, batchSize),
      step(1, batchSize),
      iterations(static_cast<std::size_t>(batchSize), 0),
      cost_primal(1, batchSize),
      cost_dual(1, batchSize),
      res_primal(1, batchSize),
      res_dual(1, batchSize),
      res_primal_inf(1, batchSize),
      res_dual_inf(1, batchSize),
      gap_abs(1, batchSize),
      gap_rel(1, batchSize),
      ktratio(1, batchSize),
      prev_cost_primal(1, batchSize),
      prev_cost_dual(1, batchSize),
      prev_res_primal(1, batchSize),
      prev_res_dual(1, batchSize),
      prev_gap_abs(1, batchSize),
      prev_gap_rel(1, batchSize),
      best_cost_primal(1, batchSize),
      best_cost_dual(1, batchSize),
      best_res_primal(1, batchSize),
      best_res_dual(1, batchSize),
      best_gap_abs(1, batchSize),
      best_gap_rel(1, batchSize),
      best_ktratio(1, batchSize),
      delayed_ktratio(1, batchSize),
      status_host(static_cast<std::size_t>(batchSize), SolverStatus::Unsolved),
      batch_size(batchSize) {
  status = zeroedDeviceArray<std::int32_t>(batchSize);
  terminated_count = std::make_unique<MappedWord<std::int32_t>>("termination flag", 0);
  termination_iteration = zeroedDeviceArray<std::int32_t>(batchSize);
  best_saved = zeroedDeviceArray<std::int32_t>(batchSize);
  own_point = zeroedDeviceArray<std::int32_t>(batchSize);
  certificate_delayed = zeroedDeviceArray<std::int32_t>(batchSize);
}

void SolverInfo::setSolveTime(double seconds) {
  solve_time = seconds;
}

SolverSolution::SolverSolution(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                               std::int64_t xConeTotal)
    : x(n, batchSize),
      z(m, batchSize),
      s(m, batchSize),
      saved_x(n, batchSize),
      saved_z(m, batchSize),
      saved_s(m, batchSize),
      saved_z_x(xConeTotal, batchSize),
      scale(1, batchSize),
      saved_tau(1, batchSize),
      saved_kappa(1, batchSize),
      saved_pcost(1, batchSize),
      saved_dcost(1, batchSize),
      batch_size(batchSize),
      obj_val(1, batchSize),
      dual_obj_val(1, batchSize),
      res_primal(1, batchSize),
      res_dual(1, batchSize) {
  saved = zeroedDeviceArray<std::int32_t>(batchSize);
  to_save = zeroedDeviceArray<std::int32_t>(batchSize);
  status = zeroedDeviceArray<std::int32_t>(batchSize);
}

void SolverSolution::copySolveTime(const SolverInfo& info) {
  solve_time = info.solve_time;
}

void reportFailedRelease(int status) noexcept {
  if (status != 0) std::fprintf(stderr, "library handle release failed with status %d\n", status);
}

CompiledSolver::CompiledSolver(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                               const std::int64_t* P_row_offsets, const std::int64_t* P_col_indices,
                               std::int64_t nnzP, const std::int64_t* A_row_offsets,
                               const std::int64_t* A_col_indices, std::int64_t nnzA,
                               const Cones& cones, const Settings& settings)
    : device_id(selectDevice(checkedInputs(settings, cones, n).device_id)),
      problem(n, m, batchSize, P_row_offsets, P_col_indices, nnzP, A_row_offsets, A_col_indices,
              nnzA, cones),
      kkt_solver(make_kkt_solver(n, m, batchSize, P_row_offsets, P_col_indices, nnzP, A_row_offsets,
                                 A_col_indices, nnzA, problem.cones, settings, nullptr)),
      residuals(n, m, batchSize),
      iterate(n, m, batchSize, directTotal(cones)),
      step_rhs(n, m, batchSize, directTotal(cones)),
      direction(n, m, batchSize, directTotal(cones)),
      x1(n, batchSize),
      z1(m, batchSize),
      ds_const(m, batchSize),
      tau_num(1, batchSize),
      tau_den(1, batchSize),
      xi(n, batchSize),
      settings(settings),
      solution(n, m, batchSize, directTotal(cones)),
      info(batchSize),
      sigma(1, batchSize),
      alpha(1, batchSize),
      mu(1, batchSize),
      mehrotra_factor(1, batchSize),
      workx(n, batchSize),
      work_conic(m, batchSize),
      x2(n, batchSize),
      z2(m, batchSize),
      packed_rhs(packedLengthOf(n, m, problem.cones), batchSize),
      packed_sol(packedLengthOf(n, m, problem.cones), batchSize),
      quad_tmp(1, batchSize),
      alpha_dual_bound(1, batchSize),
      alpha_primal_bound(1, batchSize),
      warm_work(m, batchSize),
      start_packed_rhs(packedLengthOf(n, m, problem.cones), batchSize),
      start_packed_sol(packedLengthOf(n, m, problem.cones), batchSize),
      neg_q(n, batchSize),
      start_zero_m(m, batchSize),
      smoothing_mu_target(1, batchSize),
      zero_factor(1, batchSize),
      quad_work(n, batchSize),
      yolo_z_x(1, 1) {
  // The limit is checked only now, after the allocations above.
  if (batchSize > kMaxBatchSize) {
    throw std::invalid_argument("Batch size must be less than or equal to 65536");
  }

  if (cusparseCreate(&cusparse_handle.handle) != CUSPARSE_STATUS_SUCCESS) {
    cusparse_handle.handle = nullptr;
    throw std::runtime_error("cusparseCreate failed");
  }
  check_cublas(cublasCreate_v2(&cublas_handle.handle), __LINE__);
  kkt_solver->setCublasHandle(cublas_handle.handle);

  inf_b_flags_device = zeroedDeviceArray<std::int32_t>(batchSize);
  inf_b_flags.assign(static_cast<std::size_t>(batchSize), 0);

  if (this->settings.yolo) {
    yolo_nan_flags = zeroedDeviceArray<std::int32_t>(batchSize);
    if (xConeTotal() >= 1) yolo_z_x = BatchedVector(xConeTotal(), batchSize);
  }
  if (hasGenPowerCones(cones)) pd_enabled = zeroedDeviceArray<std::int8_t>(batchSize);
  if (this->settings.enable_grad) {
    diff_state_owner.reset(new DiffState(n, m, batchSize, nnzP, nnzA, nullptr, xConeTotal()));
  }
}

CompiledSolver::~CompiledSolver() {
  if (device_id >= 0) report_cuda_error(cudaSetDevice(device_id), __FILE__, __LINE__);
  // Queued work may still use the buffers that the members release.
  report_cuda_error(cudaDeviceSynchronize(), __FILE__, __LINE__);
}

}  // namespace zerbal
