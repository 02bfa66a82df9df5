// The Solver's gradient methods: the backward pass from host arrays or device
// addresses, and the methods that install a solution, a scaling or the whole
// backward state without solving.
#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>

#include "core/device_memory.h"
#include "core/vector_kernels.h"
#include "diff/adjoint_kernels.h"
#include "diff/dual_cone_dispatch.h"
#include "python/py_solver.h"
#include "python/result_arrays.h"

namespace nb = nanobind;
using zerbal::BatchedVector;
using zerbal::DeviceBuffer;
using zerbal::DiffState;
using zerbal::python::check_binding_call;

namespace {

double* device(std::uint64_t address) {
  return reinterpret_cast<double*>(static_cast<std::uintptr_t>(address));
}

std::size_t doubles(std::int64_t count) {
  return sizeof(double) * static_cast<std::size_t>(count);
}

// A read of `count` doubles must stay inside the caller's array.
void checkCount(const char* name, const PyZerbalSolver::ValueArray& array, std::int64_t count,
                const char* expected) {
  if (static_cast<std::int64_t>(array.size()) != count) {
    throw std::invalid_argument(std::string(name) + " must hold " + expected + " = " +
                                std::to_string(count) + " values, got " +
                                std::to_string(array.size()));
  }
}

// A device copy of a host array, checked.
DeviceBuffer staged(const PyZerbalSolver::ValueArray& host, std::int64_t count,
                    const char* copyText) {
  DeviceBuffer buffer(doubles(count));
  check_binding_call(cudaMemcpy(buffer.get(), host.data(), doubles(count), cudaMemcpyHostToDevice),
                     copyText);
  return buffer;
}

void copyInto(BatchedVector& to, const BatchedVector& from, const char* text) {
  check_binding_call(
      cudaMemcpy(to.data(), from.data(), doubles(to.n * to.batchSize), cudaMemcpyDeviceToDevice),
      text);
}

}  // namespace

DiffState& PyZerbalSolver::diffState(const char* use) const {
  DiffState* state = solver_->diff_state();
  if (state == nullptr)
    throw std::runtime_error(std::string("enable_grad must be True to use ") + use);
  return *state;
}

DiffState& PyZerbalSolver::stateToDifferentiate() const {
  DiffState& state = diffState("backward()");
  if (!solver_->setup_done && !state_installed_) {
    throw std::runtime_error(
        "backward() needs a solution to differentiate: call solve() (or install a state) first");
  }
  return state;
}

void PyZerbalSolver::runBackward(DiffState& state, const BatchedVector& dx, const BatchedVector& dz,
                                 const BatchedVector& ds, const BatchedVector* dz_x) {
  state.backwardWithDzX(dx, dz, ds, dz_x, *solver_, nullptr);
  (void)cudaDeviceSynchronize();
}

nb::dict PyZerbalSolver::backward(const ValueArray& dx, const ValueArray& dz, const ValueArray& ds,
                                  const std::optional<ValueArray>& dz_x) {
  DiffState& state = stateToDifferentiate();
  const std::int64_t B = batchSize_, t = totalXn();
  const bool withDzX = dz_x.has_value() && dz_x->size() != 0;
  if (withDzX && static_cast<std::int64_t>(dz_x->size()) != B * t) {
    throw std::runtime_error(
        "dz_x size " + std::to_string(dz_x->size()) +
        " does not match expected batch_size * total_xn = " + std::to_string(B * t));
  }
  checkCount("dx", dx, n_ * B, "batch_size * n");
  checkCount("dz", dz, m_ * B, "batch_size * m");
  checkCount("ds", ds, m_ * B, "batch_size * m");
  DeviceBuffer dzxBuffer(0);
  if (withDzX) {
    dzxBuffer = staged(*dz_x, B * t,
                       "cudaMemcpy(d_dz_x->get(), dz_x->data(), sizeof(double) * expected, "
                       "cudaMemcpyHostToDevice)");
  }
  const DeviceBuffer d_dx =
      staged(dx, n_ * B,
             "cudaMemcpy(d_dx.get(), dx.data(), sizeof(double) * n_ * batchSize_, "
             "cudaMemcpyHostToDevice)");
  const DeviceBuffer d_dz =
      staged(dz, m_ * B,
             "cudaMemcpy(d_dz.get(), dz.data(), sizeof(double) * m_ * batchSize_, "
             "cudaMemcpyHostToDevice)");
  const DeviceBuffer d_ds =
      staged(ds, m_ * B,
             "cudaMemcpy(d_ds.get(), ds.data(), sizeof(double) * m_ * batchSize_, "
             "cudaMemcpyHostToDevice)");
  const BatchedVector vdx(static_cast<double*>(d_dx.get()), n_, B);
  const BatchedVector vdz(static_cast<double*>(d_dz.get()), m_, B);
  const BatchedVector vds(static_cast<double*>(d_ds.get()), m_, B);
  if (withDzX) {
    const BatchedVector vdzx(static_cast<double*>(dzxBuffer.get()), t, B);
    runBackward(state, vdx, vdz, vds, &vdzx);
  } else {
    runBackward(state, vdx, vdz, vds, nullptr);
  }
  nb::dict result;
  using zerbal::python::float64_matrix_from_device;
  result["dP_values"] = float64_matrix_from_device(state.dP_values.data(), B, nnzP_);
  result["dq"] = float64_matrix_from_device(state.dq.data(), B, n_);
  result["dA_values"] = float64_matrix_from_device(state.dA_values.data(), B, nnzA_);
  result["db"] = float64_matrix_from_device(state.db.data(), B, m_);
  return result;
}

void PyZerbalSolver::backward_to_device_pointers(std::uint64_t dx_ptr, std::uint64_t dz_ptr,
                                                 std::uint64_t ds_ptr, std::uint64_t dP_out_ptr,
                                                 std::uint64_t dq_out_ptr, std::uint64_t dA_out_ptr,
                                                 std::uint64_t db_out_ptr, std::uint64_t dz_x_ptr) {
  DiffState& state = stateToDifferentiate();
  const std::int64_t B = batchSize_, t = totalXn();
  const BatchedVector dx(device(dx_ptr), n_, B), dz(device(dz_ptr), m_, B),
      ds(device(ds_ptr), m_, B);
  BatchedVector dP(device(dP_out_ptr), nnzP_, B), dq(device(dq_out_ptr), n_, B),
      dA(device(dA_out_ptr), nnzA_, B), db(device(db_out_ptr), m_, B);
  if (dz_x_ptr != 0 && t > 0) {
    const BatchedVector dzx(device(dz_x_ptr), t, B);
    runBackward(state, dx, dz, ds, &dzx);
  } else {
    runBackward(state, dx, dz, ds, nullptr);
  }
  copyInto(dP, state.dP_values,
           "cudaMemcpy(dP_out_ptr, dP_values, sizeof(double) * nnzP_ * batchSize_, "
           "cudaMemcpyDeviceToDevice)");
  copyInto(
      dq, state.dq,
      "cudaMemcpy(dq_out_ptr, dq, sizeof(double) * n_ * batchSize_, cudaMemcpyDeviceToDevice)");
  copyInto(dA, state.dA_values,
           "cudaMemcpy(dA_out_ptr, dA_values, sizeof(double) * nnzA_ * batchSize_, "
           "cudaMemcpyDeviceToDevice)");
  copyInto(
      db, state.db,
      "cudaMemcpy(db_out_ptr, db, sizeof(double) * m_ * batchSize_, cudaMemcpyDeviceToDevice)");
}

void PyZerbalSolver::cache_solution_for_backward() {
  diffState("backward()").cacheSolution(*solver_, nullptr);
  (void)cudaDeviceSynchronize();
}

void PyZerbalSolver::refine_smoothing_iterate() {
  solver_->refineSmoothingIterate(diffState("refine_smoothing_iterate()"), nullptr);
}

void PyZerbalSolver::installSolution(DiffState& state, std::uint64_t x_ptr, std::uint64_t z_ptr,
                                     std::uint64_t s_ptr) {
  const std::int64_t B = batchSize_;
  copyInto(state.x, BatchedVector(device(x_ptr), n_, B),
           "cudaMemcpy(diff_state->x, x_ptr, sizeof(double) * n_ * batchSize_, "
           "cudaMemcpyDeviceToDevice)");
  copyInto(state.z, BatchedVector(device(z_ptr), m_, B),
           "cudaMemcpy(diff_state->z, z_ptr, sizeof(double) * m_ * batchSize_, "
           "cudaMemcpyDeviceToDevice)");
  copyInto(state.s, BatchedVector(device(s_ptr), m_, B),
           "cudaMemcpy(diff_state->s, s_ptr, sizeof(double) * m_ * batchSize_, "
           "cudaMemcpyDeviceToDevice)");
}

// tau 1 and the dual-cone projection of u = z - s of the installed solution.
void PyZerbalSolver::projectInstalledSolution(DiffState& state) {
  const zerbal::Cones& cones = solver_->problem.cones;
  state.tau.setConstant(1.0, nullptr);
  zerbal::compute_u_from_z_s(state.u.data(), state.z.data(), state.s.data(), m_, batchSize_,
                             nullptr);
  zerbal::project_dual_cones(state.u, state.proj_u, cones, nullptr, state.work_z.data(),
                             cones.genpow_total);
  state_installed_ = true;
  (void)cudaDeviceSynchronize();
}

void PyZerbalSolver::set_solution_from_device_pointers(std::uint64_t x_ptr, std::uint64_t z_ptr,
                                                       std::uint64_t s_ptr) {
  DiffState& state = diffState("set_solution");
  installSolution(state, x_ptr, z_ptr, s_ptr);
  projectInstalledSolution(state);
}

void PyZerbalSolver::refreshBackwardEquilibration() {
  DiffState* state = solver_->diff_state();
  if (state == nullptr) return;
  const zerbal::Equilibration& eq = solver_->problem.equilibration;
  copyInto(state->d, eq.d, "cudaMemcpy(diff_state->d, equilibration.d, ...)");
  copyInto(state->d_inv, eq.d_inv, "cudaMemcpy(diff_state->d_inv, equilibration.d_inv, ...)");
  copyInto(state->e, eq.e, "cudaMemcpy(diff_state->e, equilibration.e, ...)");
  copyInto(state->e_inv, eq.e_inv, "cudaMemcpy(diff_state->e_inv, equilibration.e_inv, ...)");
  copyInto(state->c, eq.c, "cudaMemcpy(diff_state->c, equilibration.c, ...)");
}

void PyZerbalSolver::load_backward_state_from_device_pointers(
    std::uint64_t P_ptr, std::uint64_t A_ptr, std::uint64_t q_ptr, std::uint64_t b_ptr,
    std::uint64_t x_ptr, std::uint64_t z_ptr, std::uint64_t s_ptr, std::uint64_t z_x_ptr) {
  DiffState& state = diffState("load_backward_state");
  load_data_for_backward_from_device_pointers(P_ptr, A_ptr, q_ptr, b_ptr);
  installSolution(state, x_ptr, z_ptr, s_ptr);
  const std::int64_t t = totalXn();
  if (t >= 1 && z_x_ptr != 0) {
    state.resizeDirectX(t);
    const zerbal::Equilibration& eq = solver_->problem.equilibration;
    zerbal::equilibrate_z_x(
        state.z_x.data(), device(z_x_ptr),
        {eq.d_inv.data(), eq.c.data(), solver_->problem.cones.d_xcone_indices, n_, t}, batchSize_,
        nullptr);
  }
  projectInstalledSolution(state);
}

void PyZerbalSolver::set_equilibration_from_device_pointers(std::uint64_t d_ptr,
                                                            std::uint64_t e_ptr,
                                                            std::uint64_t c_ptr) {
  DiffState& state = diffState("set_equilibration");
  const std::int64_t B = batchSize_;
  copyInto(state.d, BatchedVector(device(d_ptr), n_, B),
           "cudaMemcpy(diff_state->d, d_ptr, sizeof(double) * n_ * batchSize_, "
           "cudaMemcpyDeviceToDevice)");
  copyInto(state.e, BatchedVector(device(e_ptr), m_, B),
           "cudaMemcpy(diff_state->e, e_ptr, sizeof(double) * m_ * batchSize_, "
           "cudaMemcpyDeviceToDevice)");
  copyInto(state.c, BatchedVector(device(c_ptr), 1, B),
           "cudaMemcpy(diff_state->c, c_ptr, sizeof(double) * batchSize_, "
           "cudaMemcpyDeviceToDevice)");
  ::reciprocal(state.d_inv.data(), state.d.data(), n_ * B, nullptr);
  ::reciprocal(state.e_inv.data(), state.e.data(), m_ * B, nullptr);
  (void)cudaDeviceSynchronize();
}
