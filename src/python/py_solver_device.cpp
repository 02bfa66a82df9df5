// The Solver methods on raw device addresses (zero-copy callers such as GPU
// tensors). The addresses are the caller's and the sizes the solver's own;
// every address is checked against the values read or written there before
// anything is copied, and every copy is checked.
#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>

#include "python/device_address_checks.h"
#include "python/py_solver.h"
#include "python/result_arrays.h"

namespace nb = nanobind;
using zerbal::DeviceAccess;
using zerbal::python::check_binding_call;
using zerbal::python::device;
using zerbal::python::requireAddress;

namespace {

// Byte count for a number of elements, doubles by default: bytes(4) is 32 and bytes(4,
// sizeof(std::int32_t)) is 16.
std::size_t bytes(std::int64_t values, std::size_t size = sizeof(double)) {
  return size * static_cast<std::size_t>(values);
}

// Copies count bytes from solver memory to a caller's device address; a failed copy is reported
// through check_binding_call with the given text.
void copyOut(std::uint64_t to, const void* from, std::size_t count, const char* text) {
  check_binding_call(cudaMemcpy(device<void>(to), from, count, cudaMemcpyDeviceToDevice), text);
}

}  // namespace

// The default user layout checks sizes the caller sees, while Layout::Solver checks the solver's
// own sizes. Each address must be readable for its value count times the batch.
void PyZerbalSolver::checkProblemPointers(std::uint64_t P_ptr, std::uint64_t A_ptr,
                                          std::uint64_t q_ptr, std::uint64_t b_ptr,
                                          Layout layout) const {
  const bool user = layout == Layout::User;
  requireAddress("P_ptr", P_ptr, (user ? nnzP_user_ : nnzP_) * batchSize_, DeviceAccess::Read);
  requireAddress("A_ptr", A_ptr, (user ? nnzA_user_ : nnzA_) * batchSize_, DeviceAccess::Read);
  requireAddress("q_ptr", q_ptr, (user ? n_user_ : n_) * batchSize_, DeviceAccess::Read);
  requireAddress("b_ptr", b_ptr, (user ? m_user_ : m_) * batchSize_, DeviceAccess::Read);
}

// Checks that the P values at P_ptr are symmetric, for every problem in the batch.
void PyZerbalSolver::requireSymmetricP(std::uint64_t P_ptr) const {
  // The mirror table lives on the solver's device.
  if (device_id_ >= 0) check_binding_call(cudaSetDevice(device_id_), "cudaSetDevice(device_id_)");
  p_symmetry_->requireSymmetricOnDevice("P_ptr", device(P_ptr), batchSize_, nullptr);
}

// Every output must be writable for its full batch. Statuses are counted in int32 elements and the
// rest in doubles, and z_x_out is checked only when it is nonzero.
void PyZerbalSolver::checkSolutionPointers(std::uint64_t x_out, std::uint64_t z_out,
                                           std::uint64_t s_out, std::uint64_t status_out,
                                           std::uint64_t obj_out, std::uint64_t z_x_out) const {
  const DeviceAccess write = DeviceAccess::ReadWrite;
  requireAddress("x_out_ptr", x_out, n_user_ * batchSize_, write);
  requireAddress("z_out_ptr", z_out, m_user_ * batchSize_, write);
  requireAddress("s_out_ptr", s_out, m_user_ * batchSize_, write);
  requireAddress("status_out_ptr", status_out, batchSize_, write, sizeof(std::int32_t));
  requireAddress("obj_out_ptr", obj_out, batchSize_, write);
  if (z_x_out != 0) requireAddress("z_x_out_ptr", z_x_out, totalXn() * batchSize_, write);
}

// Addresses and the symmetry of P are checked before any solve. Without a decomposition, the
// caller's addresses go straight to setup and solve with no copy.
nb::dict PyZerbalSolver::solve_from_device_pointers(std::uint64_t P_ptr, std::uint64_t A_ptr,
                                                    std::uint64_t q_ptr, std::uint64_t b_ptr) {
  checkProblemPointers(P_ptr, A_ptr, q_ptr, b_ptr);
  requireSymmetricP(P_ptr);
  // The decomposed path stages through the host and builds its dictionary itself.
  if (chordal_) return solveFromDevicePointersAugmented(P_ptr, A_ptr, q_ptr, b_ptr);
  solver_->setup(device(P_ptr), device(A_ptr), nullptr);
  solver_->solve(device(q_ptr), device(b_ptr), nullptr);
  return buildResultDict(false);
}

// Every input and output address is validated before the solve, so a bad output address fails
// before any work is done.
void PyZerbalSolver::solve_to_device_pointers(std::uint64_t P_ptr, std::uint64_t A_ptr,
                                              std::uint64_t q_ptr, std::uint64_t b_ptr,
                                              std::uint64_t x_out_ptr, std::uint64_t z_out_ptr,
                                              std::uint64_t s_out_ptr, std::uint64_t status_out_ptr,
                                              std::uint64_t obj_out_ptr,
                                              std::uint64_t z_x_out_ptr) {
  checkProblemPointers(P_ptr, A_ptr, q_ptr, b_ptr);
  checkSolutionPointers(x_out_ptr, z_out_ptr, s_out_ptr, status_out_ptr, obj_out_ptr, z_x_out_ptr);
  requireSymmetricP(P_ptr);
  // Decomposed problems stage through the host both ways: user data is expanded, solved and
  // reduced, then written to the outputs.
  if (chordal_) {
    runAugmented(uploadAugmentedData(P_ptr, A_ptr, q_ptr, b_ptr, 0, 0, 0));
    downloadAugmentedSolution(x_out_ptr, z_out_ptr, s_out_ptr, status_out_ptr, obj_out_ptr,
                              z_x_out_ptr);
    return;
  }
  solver_->setup(device(P_ptr), device(A_ptr), nullptr);
  solver_->solve(device(q_ptr), device(b_ptr), nullptr);
  copySolutionToPointers(x_out_ptr, z_out_ptr, s_out_ptr, status_out_ptr, obj_out_ptr, z_x_out_ptr);
}

void PyZerbalSolver::solve_warm_start_to_device_pointers(
    std::uint64_t P_ptr, std::uint64_t A_ptr, std::uint64_t q_ptr, std::uint64_t b_ptr,
    std::uint64_t warm_x_ptr, std::uint64_t warm_z_ptr, std::uint64_t warm_s_ptr,
    std::uint64_t x_out_ptr, std::uint64_t z_out_ptr, std::uint64_t s_out_ptr,
    std::uint64_t status_out_ptr, std::uint64_t obj_out_ptr, std::uint64_t warm_z_x_ptr,
    std::uint64_t z_x_out_ptr) {
  // With a decomposition, a warm X dual is rejected before any address is checked.
  if (chordal_ && warm_z_x_ptr != 0) {
    throw std::runtime_error(zerbal::python::kChordalWarmZxMessage);
  }
  checkProblemPointers(P_ptr, A_ptr, q_ptr, b_ptr);
  // Warm points are checked in user sizes, the sizes uploadAugmentedData reads from these
  // addresses.
  requireAddress("warm_x_ptr", warm_x_ptr, n_user_ * batchSize_, DeviceAccess::Read);
  requireAddress("warm_z_ptr", warm_z_ptr, m_user_ * batchSize_, DeviceAccess::Read);
  requireAddress("warm_s_ptr", warm_s_ptr, m_user_ * batchSize_, DeviceAccess::Read);
  if (warm_z_x_ptr != 0) {
    requireAddress("warm_z_x_ptr", warm_z_x_ptr, totalXn() * batchSize_, DeviceAccess::Read);
  }
  checkSolutionPointers(x_out_ptr, z_out_ptr, s_out_ptr, status_out_ptr, obj_out_ptr, z_x_out_ptr);
  requireSymmetricP(P_ptr);
  if (chordal_) {
    runAugmented(
        uploadAugmentedData(P_ptr, A_ptr, q_ptr, b_ptr, warm_x_ptr, warm_z_ptr, warm_s_ptr));
    downloadAugmentedSolution(x_out_ptr, z_out_ptr, s_out_ptr, status_out_ptr, obj_out_ptr,
                              z_x_out_ptr);
    return;
  }
  // The warm X dual reaches the solver only when totalXn() is at least one; otherwise null is
  // passed.
  const double* warmZx = totalXn() >= 1 ? device(warm_z_x_ptr) : nullptr;
  solver_->setup(device(P_ptr), device(A_ptr), nullptr);
  solver_->solveWarmStart(device(q_ptr), device(b_ptr), device(warm_x_ptr), device(warm_z_ptr),
                          device(warm_s_ptr), nullptr, warmZx);
  copySolutionToPointers(x_out_ptr, z_out_ptr, s_out_ptr, status_out_ptr, obj_out_ptr, z_x_out_ptr);
}

// The statuses and objective values are those a host-array solve returns:
// the statuses after the infinite-b override, the objective NaN for the
// infeasibility statuses.
void PyZerbalSolver::copySolutionToPointers(std::uint64_t x_out, std::uint64_t z_out,
                                            std::uint64_t s_out, std::uint64_t status_out,
                                            std::uint64_t obj_out, std::uint64_t z_x_out) {
  // All copies are device to device in the solver's sizes n_ and m_, with no host staging.
  const zerbal::SolverSolution& solution = solver_->solution;
  copyOut(x_out, solution.x.data(), bytes(n_ * batchSize_),
          "cudaMemcpy(x_out_ptr, solution.x, sizeof(double) * n_ * batchSize_, "
          "cudaMemcpyDeviceToDevice)");
  copyOut(z_out, solution.z.data(), bytes(m_ * batchSize_),
          "cudaMemcpy(z_out_ptr, solution.z, sizeof(double) * m_ * batchSize_, "
          "cudaMemcpyDeviceToDevice)");
  copyOut(s_out, solution.s.data(), bytes(m_ * batchSize_),
          "cudaMemcpy(s_out_ptr, solution.s, sizeof(double) * m_ * batchSize_, "
          "cudaMemcpyDeviceToDevice)");
  copyOut(status_out, solver_->info.status.get(), bytes(batchSize_, sizeof(std::int32_t)),
          "cudaMemcpy(status_out_ptr, info.status, sizeof(int32_t) * batchSize_, "
          "cudaMemcpyDeviceToDevice)");
  copyOut(obj_out, solution.obj_val.data(), bytes(batchSize_),
          "cudaMemcpy(obj_out_ptr, solution.obj_val, sizeof(double) * batchSize_, "
          "cudaMemcpyDeviceToDevice)");
  // The X duals are written only when requested and present; unscaleDirectDuals fills the caller's
  // buffer.
  if (z_x_out != 0 && totalXn() >= 1) unscaleDirectDuals(device(z_x_out));
}

// The data is checked in the solver's own layout, the sizes loadProblemData takes. The backward
// equilibration is refreshed only after loading, since it follows the newly loaded data.
void PyZerbalSolver::load_data_for_backward_from_device_pointers(std::uint64_t P_ptr,
                                                                 std::uint64_t A_ptr,
                                                                 std::uint64_t q_ptr,
                                                                 std::uint64_t b_ptr) {
  checkProblemPointers(P_ptr, A_ptr, q_ptr, b_ptr, Layout::Solver);
  requireSymmetricP(P_ptr);
  solver_->loadProblemData(device(P_ptr), device(A_ptr), device(q_ptr), device(b_ptr), nullptr);
  refreshBackwardEquilibration();
}

// Copies the scaling vectors: d has n_ per problem, e has m_ per problem and c one per problem.
// Each target must be writable for its batch size, and the final synchronize finishes the copies
// before returning.
void PyZerbalSolver::get_equilibration_to_device_pointers(std::uint64_t d_ptr, std::uint64_t e_ptr,
                                                          std::uint64_t c_ptr) {
  // Fails with a runtime_error when there is no solver, before any address is checked.
  if (!solver_) throw std::runtime_error("Solver not initialized");
  requireAddress("d_ptr", d_ptr, n_ * batchSize_, DeviceAccess::ReadWrite);
  requireAddress("e_ptr", e_ptr, m_ * batchSize_, DeviceAccess::ReadWrite);
  requireAddress("c_ptr", c_ptr, batchSize_, DeviceAccess::ReadWrite);
  const zerbal::Equilibration& equilibration = solver_->problem.equilibration;
  copyOut(d_ptr, equilibration.d.data(), bytes(n_ * batchSize_),
          "cudaMemcpy(d_ptr, equilibration.d, sizeof(double) * n_ * batchSize_, "
          "cudaMemcpyDeviceToDevice)");
  copyOut(e_ptr, equilibration.e.data(), bytes(m_ * batchSize_),
          "cudaMemcpy(e_ptr, equilibration.e, sizeof(double) * m_ * batchSize_, "
          "cudaMemcpyDeviceToDevice)");
  copyOut(c_ptr, equilibration.c.data(), bytes(batchSize_),
          "cudaMemcpy(c_ptr, equilibration.c, sizeof(double) * batchSize_, "
          "cudaMemcpyDeviceToDevice)");
  (void)cudaDeviceSynchronize();
}
