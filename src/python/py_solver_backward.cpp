// The Solver's gradient methods: the backward pass from host arrays or device
// addresses, and the methods that install a solution, a scaling or the whole
// backward state without solving.
#include <nanobind/stl/string.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/device_memory.h"
#include "core/value_checks.h"
#include "core/vector_kernels.h"
#include "diff/adjoint_kernels.h"
#include "diff/dual_cone_dispatch.h"
#include "python/augmented_gradients.h"
#include "python/device_address_checks.h"
#include "python/py_solver.h"
#include "python/result_arrays.h"

namespace nb = nanobind;
using zerbal::BatchedVector;
using zerbal::DeviceAccess;
using zerbal::DeviceBuffer;
using zerbal::DiffState;
using zerbal::python::BatchPoint;
using zerbal::python::check_binding_call;
using zerbal::python::check_shape;
using zerbal::python::DataGradients;
using zerbal::python::device;
using zerbal::python::doubles;
using zerbal::python::downloaded;
using zerbal::python::lift_upstream_gradients;
using zerbal::python::requireAddress;
using zerbal::python::staged;
using zerbal::python::uploadTo;

namespace {

// The upstream gradients on the device, and views of them in the solver's
// layout.
struct Upstream {
  // The buffers own the device memory that the three views point into, so an Upstream must stay
  // alive for as long as x, z and s are used.
  DeviceBuffer dx, dz, ds;
  BatchedVector x, z, s;
};

// The call descriptions that staged() is given for dx, dz and ds, so that a failed copy is
// reported with the text that fits the arrays being copied.
struct UpstreamTexts {
  const char *dx, *dz, *ds;
};

// These texts are used when the caller's own arrays are staged, that is, when there is no
// decomposition; kLiftedTexts is used when the arrays were first lifted into the augmented layout.
constexpr UpstreamTexts kUserTexts{
    "cudaMemcpy(d_dx.get(), dx.data(), sizeof(double) * n_ * batchSize_, cudaMemcpyHostToDevice)",
    "cudaMemcpy(d_dz.get(), dz.data(), sizeof(double) * m_ * batchSize_, cudaMemcpyHostToDevice)",
    "cudaMemcpy(d_ds.get(), ds.data(), sizeof(double) * m_ * batchSize_, cudaMemcpyHostToDevice)"};
constexpr UpstreamTexts kLiftedTexts{
    "cudaMemcpy(d_dx.get(), dx_aug.data(), sizeof(double) * n_ * batchSize_, "
    "cudaMemcpyHostToDevice)",
    "cudaMemcpy(d_dz.get(), dz_aug.data(), sizeof(double) * m_ * batchSize_, "
    "cudaMemcpyHostToDevice)",
    "cudaMemcpy(d_ds.get(), ds_aug.data(), sizeof(double) * m_ * batchSize_, "
    "cudaMemcpyHostToDevice)"};

// Copies three host arrays into fresh device buffers of n*batch, m*batch and m*batch doubles and
// wraps each one as a BatchedVector. For example, n = 3, m = 5 and batch = 2 stage 6, 10 and 10
// doubles. Callers pass the solver sizes n_ and m_.
Upstream stagedUpstream(const double* dx, const double* dz, const double* ds, std::int64_t n,
                        std::int64_t m, std::int64_t batch, const UpstreamTexts& texts) {
  DeviceBuffer bx = staged(dx, doubles(n * batch), texts.dx);
  DeviceBuffer bz = staged(dz, doubles(m * batch), texts.dz);
  DeviceBuffer bs = staged(ds, doubles(m * batch), texts.ds);
  // The raw addresses are taken before the buffers are moved into the result, and the views are
  // built from them.
  auto* x = static_cast<double*>(bx.get());
  auto* z = static_cast<double*>(bz.get());
  auto* s = static_cast<double*>(bs.get());
  return {std::move(bx),
          std::move(bz),
          std::move(bs),
          BatchedVector(x, n, batch),
          BatchedVector(z, m, batch),
          BatchedVector(s, m, batch)};
}

// The gradients of the augmented problem left in the backward cache, carried
// back to the user's data.
DataGradients reducedGradients(const zerbal::ChordalDecomposition& d, const DiffState& state,
                               std::int64_t batch) {
  // The element count across the whole batch: v.n entries per problem times the batch size.
  auto all = [batch](const BatchedVector& v) { return v.n * batch; };
  // All four gradients of the augmented problem are brought to the host, because
  // reduce_data_gradients works on host arrays.
  const std::vector<double> dP = downloaded(
      state.dP_values.data(), all(state.dP_values),
      "cudaMemcpy(dP_aug.data(), solver_->diff_state()->dP_values.data(), sizeof(double) * "
      "nnzP_ * batchSize_, cudaMemcpyDeviceToHost)");
  const std::vector<double> dq =
      downloaded(state.dq.data(), all(state.dq),
                 "cudaMemcpy(dq_aug.data(), solver_->diff_state()->dq.data(), sizeof(double) * n_ "
                 "* batchSize_, cudaMemcpyDeviceToHost)");
  const std::vector<double> dA = downloaded(
      state.dA_values.data(), all(state.dA_values),
      "cudaMemcpy(dA_aug.data(), solver_->diff_state()->dA_values.data(), sizeof(double) * "
      "nnzA_ * batchSize_, cudaMemcpyDeviceToHost)");
  const std::vector<double> db =
      downloaded(state.db.data(), all(state.db),
                 "cudaMemcpy(db_aug.data(), solver_->diff_state()->db.data(), sizeof(double) * m_ "
                 "* batchSize_, cudaMemcpyDeviceToHost)");
  // A download with no elements, when P or A has no entries, is passed as null rather than as the
  // data of an empty vector.
  return zerbal::python::reduce_data_gradients(d, batch, dP.empty() ? nullptr : dP.data(),
                                               dq.data(), dA.empty() ? nullptr : dA.data(),
                                               db.data());
}

// A user-layout solution at device addresses, expanded into the augmented
// layout of the backward cache.
void installExpandedSolution(const zerbal::ChordalDecomposition& d, DiffState& state,
                             std::int64_t batch, std::uint64_t x_ptr, std::uint64_t z_ptr,
                             std::uint64_t s_ptr) {
  // Views of the caller's arrays in the user's layout (d.n, d.m). They serve only as sources for
  // the host downloads that follow.
  const BatchedVector xv(device(x_ptr), d.n, batch), zv(device(z_ptr), d.m, batch),
      sv(device(s_ptr), d.m, batch);
  const std::vector<double> x =
      downloaded(xv.data(), d.n * batch,
                 "cudaMemcpy(x_host.data(), reinterpret_cast<void*>(x_ptr), sizeof(double) * "
                 "n_user_ * batchSize_, cudaMemcpyDeviceToHost)");
  const std::vector<double> z =
      downloaded(zv.data(), d.m * batch,
                 "cudaMemcpy(z_host.data(), reinterpret_cast<void*>(z_ptr), sizeof(double) * "
                 "m_user_ * batchSize_, cudaMemcpyDeviceToHost)");
  const std::vector<double> s =
      downloaded(sv.data(), d.m * batch,
                 "cudaMemcpy(s_host.data(), reinterpret_cast<void*>(s_ptr), sizeof(double) * "
                 "m_user_ * batchSize_, cudaMemcpyDeviceToHost)");
  // The host copy is expanded into the augmented layout. The expanded arrays are then uploaded at
  // n_aug*batch and m_aug*batch doubles into the cache, overwriting the cached x, z and s.
  const BatchPoint aug =
      zerbal::python::expand_installed_solution(d, batch, x.data(), z.data(), s.data());
  check_binding_call(
      cudaMemcpy(state.x.data(), aug.x.data(), doubles(d.n_aug * batch), cudaMemcpyHostToDevice),
      "cudaMemcpy(solver_->diff_state()->x.data(), x_aug.data(), sizeof(double) * "
      "n_ * batchSize_, cudaMemcpyHostToDevice)");
  check_binding_call(
      cudaMemcpy(state.z.data(), aug.z.data(), doubles(d.m_aug * batch), cudaMemcpyHostToDevice),
      "cudaMemcpy(solver_->diff_state()->z.data(), z_aug.data(), sizeof(double) * "
      "m_ * batchSize_, cudaMemcpyHostToDevice)");
  check_binding_call(
      cudaMemcpy(state.s.data(), aug.s.data(), doubles(d.m_aug * batch), cudaMemcpyHostToDevice),
      "cudaMemcpy(solver_->diff_state()->s.data(), s_aug.data(), sizeof(double) * "
      "m_ * batchSize_, cudaMemcpyHostToDevice)");
}

// first_not_positive scans all n*batchSize values and gives the flat index of the first offending
// entry. Only that one value is downloaded, to build the message.
void requirePositiveScalings(const char* name, const BatchedVector& scalings) {
  const std::int64_t perProblem = scalings.n;
  const std::optional<std::int64_t> at =
      zerbal::first_not_positive(scalings.data(), perProblem * scalings.batchSize, nullptr);
  // Every scaling is positive and finite, so nothing is reported.
  if (!at) return;
  const std::vector<double> value =
      downloaded(scalings.data() + *at, 1,
                 "cudaMemcpy(&value, scalings + entry, sizeof(double), "
                 "cudaMemcpyDeviceToHost)");
  std::ostringstream text;
  // The flat index is split into an entry and a problem. For example, 4 scalings per problem and
  // index 9 give entry 1 of problem 2.
  text << name << " holds " << value[0] << " at entry " << *at % perProblem << " of problem "
       << *at / perProblem << "; equilibration scalings must be positive and finite";
  throw std::invalid_argument(text.str());
}

// A solution at device addresses, xCount and zCount values, to be read.
void requireSolution(std::uint64_t x_ptr, std::uint64_t z_ptr, std::uint64_t s_ptr,
                     std::int64_t xCount, std::int64_t zCount) {
  // s has the same count as z, since both hold m entries per problem. Every address must be
  // readable before anything is copied from it.
  requireAddress("x_ptr", x_ptr, xCount, DeviceAccess::Read);
  requireAddress("z_ptr", z_ptr, zCount, DeviceAccess::Read);
  requireAddress("s_ptr", s_ptr, zCount, DeviceAccess::Read);
}

// The number of doubles copied comes from the destination (to.n * to.batchSize), so the source
// must hold at least that many.
void copyInto(BatchedVector& to, const BatchedVector& from, const char* text) {
  check_binding_call(
      cudaMemcpy(to.data(), from.data(), doubles(to.n * to.batchSize), cudaMemcpyDeviceToDevice),
      text);
}

}  // namespace

// A null cache means the solver was built without gradients. The use text names the calling method
// in the message.
DiffState& PyZerbalSolver::diffState(const char* use) const {
  DiffState* state = solver_->diff_state();
  if (state == nullptr)
    throw std::runtime_error(std::string("enable_grad must be True to use ") + use +
                             ": build the Solver with enable_grad=True (the constructor's "
                             "argument decides, whatever Settings.enable_grad says)");
  return *state;
}

// Either a completed solve (setup_done) or a solution installed through one of the install methods
// is enough to differentiate.
DiffState& PyZerbalSolver::stateToDifferentiate() const {
  DiffState& state = diffState("backward()");
  if (!solver_->setup_done && !state_installed_) {
    throw std::runtime_error(
        "backward() needs a solution to differentiate: call solve() (or install a state) first");
  }
  return state;
}

// The backward pass is queued on stream 0 and then the device is waited on, so the cached
// gradients are complete before the callers read or copy them. The result of the wait is not
// checked.
void PyZerbalSolver::runBackward(DiffState& state, const BatchedVector& dx, const BatchedVector& dz,
                                 const BatchedVector& ds, const BatchedVector* dz_x) {
  state.backwardWithDzX(dx, dz, ds, dz_x, *solver_, nullptr);
  (void)cudaDeviceSynchronize();
}

// Checks the shapes of the upstream gradients, stages them on the device, runs the backward pass
// and returns dP_values, dq, dA_values and db as (batch, count) arrays in the user's layout.
nb::dict PyZerbalSolver::backward(const ValueArray& dx, const ValueArray& dz, const ValueArray& ds,
                                  const std::optional<ValueArray>& dz_x) {
  DiffState& state = stateToDifferentiate();
  const std::int64_t B = batchSize_, t = totalXn();
  // An empty dz_x is treated the same as an absent one, so its shape is not checked and no dz_x is
  // passed on.
  const bool withDzX = dz_x.has_value() && dz_x->size() != 0;
  // dz_x holds totalXn() entries per problem, one for each direct-x value of the cones.
  if (withDzX) check_shape("dz_x", *dz_x, B, t);
  check_shape("dx", dx, B, n_user_);
  check_shape("dz", dz, B, m_user_);
  check_shape("ds", ds, B, m_user_);
  // Under a decomposition, the caller's gradients are lifted on the host into the augmented layout
  // before they are staged.
  std::optional<BatchPoint> lifted;
  if (chordal_) lifted = lift_upstream_gradients(*chordal_, B, dx.data(), dz.data(), ds.data());
  // Declared outside the branch so that the staged dz_x stays alive through runBackward; vdzx only
  // views it.
  DeviceBuffer dzxBuffer(0);
  std::optional<BatchedVector> vdzx;
  if (withDzX) {
    dzxBuffer = staged(dz_x->data(), doubles(B * t),
                       "cudaMemcpy(d_dz_x->get(), dz_x->data(), sizeof(double) * expected, "
                       "cudaMemcpyHostToDevice)");
    vdzx.emplace(static_cast<double*>(dzxBuffer.get()), t, B);
  }
  // Staged at the solver sizes n_ and m_. These hold the lifted arrays under a decomposition, or
  // otherwise the user's arrays, whose sizes then match the solver's.
  const Upstream up = lifted
                          ? stagedUpstream(lifted->x.data(), lifted->z.data(), lifted->s.data(), n_,
                                           m_, B, kLiftedTexts)
                          : stagedUpstream(dx.data(), dz.data(), ds.data(), n_, m_, B, kUserTexts);
  runBackward(state, up.x, up.z, up.s, vdzx ? &*vdzx : nullptr);
  using zerbal::python::float64_matrix_from_device;
  // The GIL is taken back only after all device work is done, because building the result
  // dictionary creates Python objects.
  nb::gil_scoped_acquire gil;
  nb::dict result;
  // The augmented gradients are reduced on the host and returned in the user's sizes (nnzP_user_,
  // n_user_, nnzA_user_, m_user_).
  if (chordal_) {
    const DataGradients g = reducedGradients(*chordal_, state, B);
    result["dP_values"] = float64_matrix_from_device(g.dP.data(), B, nnzP_user_, true);
    result["dq"] = float64_matrix_from_device(g.dq.data(), B, n_user_, true);
    result["dA_values"] = float64_matrix_from_device(g.dA.data(), B, nnzA_user_, true);
    result["db"] = float64_matrix_from_device(g.db.data(), B, m_user_, true);
    return result;
  }
  // Without a decomposition, the cache already holds the gradients in the user's layout, so they
  // are read straight from it.
  result["dP_values"] = float64_matrix_from_device(state.dP_values.data(), B, nnzP_);
  result["dq"] = float64_matrix_from_device(state.dq.data(), B, n_);
  result["dA_values"] = float64_matrix_from_device(state.dA_values.data(), B, nnzA_);
  result["db"] = float64_matrix_from_device(state.db.data(), B, m_);
  return result;
}

// Works like backward(), but reads the upstream gradients from device addresses and writes the
// four data gradients to caller-owned device arrays in the user's layout. Every address is checked
// before any work is done.
void PyZerbalSolver::backward_to_device_pointers(std::uint64_t dx_ptr, std::uint64_t dz_ptr,
                                                 std::uint64_t ds_ptr, std::uint64_t dP_out_ptr,
                                                 std::uint64_t dq_out_ptr, std::uint64_t dA_out_ptr,
                                                 std::uint64_t db_out_ptr, std::uint64_t dz_x_ptr) {
  DiffState& state = stateToDifferentiate();
  const std::int64_t B = batchSize_, t = totalXn();
  // The caller's arrays are in the user's layout (the solver's own without a
  // decomposition).
  requireAddress("dx_ptr", dx_ptr, n_user_ * B, DeviceAccess::Read);
  requireAddress("dz_ptr", dz_ptr, m_user_ * B, DeviceAccess::Read);
  requireAddress("ds_ptr", ds_ptr, m_user_ * B, DeviceAccess::Read);
  // A zero dz_x_ptr means no dz_x, and then its address is not checked.
  if (dz_x_ptr != 0) requireAddress("dz_x_ptr", dz_x_ptr, t * B, DeviceAccess::Read);
  // The output addresses must be writable as well as readable.
  requireAddress("dP_out_ptr", dP_out_ptr, nnzP_user_ * B, DeviceAccess::ReadWrite);
  requireAddress("dq_out_ptr", dq_out_ptr, n_user_ * B, DeviceAccess::ReadWrite);
  requireAddress("dA_out_ptr", dA_out_ptr, nnzA_user_ * B, DeviceAccess::ReadWrite);
  requireAddress("db_out_ptr", db_out_ptr, m_user_ * B, DeviceAccess::ReadWrite);
  const BatchedVector dx(device(dx_ptr), n_user_, B), dz(device(dz_ptr), m_user_, B),
      ds(device(ds_ptr), m_user_, B);
  BatchedVector dP(device(dP_out_ptr), nnzP_user_, B), dq(device(dq_out_ptr), n_user_, B),
      dA(device(dA_out_ptr), nnzA_user_, B), db(device(db_out_ptr), m_user_, B);
  std::optional<BatchedVector> dzx;
  // dz_x is passed only when an address is given and the cones have at least one direct-x entry;
  // with t = 0 a non-zero address is ignored.
  if (dz_x_ptr != 0 && t > 0) dzx.emplace(device(dz_x_ptr), t, B);
  if (chordal_) {
    // Not zero-copy: the caller's gradients are lifted on the host.
    const std::vector<double> hx =
        downloaded(dx.data(), n_user_ * B,
                   "cudaMemcpy(dx_host.data(), reinterpret_cast<void*>(dx_ptr), sizeof(double) * "
                   "n_user_ * batchSize_, cudaMemcpyDeviceToHost)");
    const std::vector<double> hz =
        downloaded(dz.data(), m_user_ * B,
                   "cudaMemcpy(dz_host.data(), reinterpret_cast<void*>(dz_ptr), sizeof(double) * "
                   "m_user_ * batchSize_, cudaMemcpyDeviceToHost)");
    const std::vector<double> hs =
        downloaded(ds.data(), m_user_ * B,
                   "cudaMemcpy(ds_host.data(), reinterpret_cast<void*>(ds_ptr), sizeof(double) * "
                   "m_user_ * batchSize_, cudaMemcpyDeviceToHost)");
    // The host copies are lifted into the augmented layout and staged again at the solver sizes.
    const BatchPoint lifted =
        lift_upstream_gradients(*chordal_, B, hx.data(), hz.data(), hs.data());
    const Upstream up =
        stagedUpstream(lifted.x.data(), lifted.z.data(), lifted.s.data(), n_, m_, B, kLiftedTexts);
    runBackward(state, up.x, up.z, up.s, dzx ? &*dzx : nullptr);
    // The augmented gradients are reduced on the host and uploaded into the caller's output
    // arrays.
    const DataGradients g = reducedGradients(*chordal_, state, B);
    uploadTo(dP.data(), g.dP,
             "cudaMemcpy(reinterpret_cast<void*>(dP_out_ptr), dP_orig.data(), sizeof(double) * "
             "nnzP_user_ * batchSize_, cudaMemcpyHostToDevice)");
    uploadTo(dq.data(), g.dq,
             "cudaMemcpy(reinterpret_cast<void*>(dq_out_ptr), dq_orig.data(), sizeof(double) * "
             "n_user_ * batchSize_, cudaMemcpyHostToDevice)");
    uploadTo(dA.data(), g.dA,
             "cudaMemcpy(reinterpret_cast<void*>(dA_out_ptr), dA_orig.data(), sizeof(double) * "
             "nnzA_user_ * batchSize_, cudaMemcpyHostToDevice)");
    uploadTo(db.data(), g.db,
             "cudaMemcpy(reinterpret_cast<void*>(db_out_ptr), db_orig.data(), sizeof(double) * "
             "m_user_ * batchSize_, cudaMemcpyHostToDevice)");
    return;
  }
  // Zero-copy path: the caller's arrays are used directly as the upstream gradients, and the
  // results are copied device to device.
  runBackward(state, dx, dz, ds, dzx ? &*dzx : nullptr);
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

// Fills the backward cache from the solver's current state and waits for the device. The method
// throws if the solver was built without gradients.
void PyZerbalSolver::cache_solution_for_backward() {
  diffState("backward()").cacheSolution(*solver_, nullptr);
  (void)cudaDeviceSynchronize();
}

// Unlike backward(), this method requires a completed solve; an installed solution is not enough.
void PyZerbalSolver::refine_smoothing_iterate() {
  DiffState& state = diffState("refine_smoothing_iterate()");
  if (!solver_->setup_done) {
    throw std::runtime_error(
        "refine_smoothing_iterate() needs a solution to refine: call solve() first");
  }
  solver_->refineSmoothingIterate(state, nullptr);
}

// Copies a solution at device addresses into the cache at the solver sizes n_ and m_. Callers use
// it when the user and solver layouts coincide, or when the caller hands in arrays in the solver's
// own layout.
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

// tau 1, no status and the dual-cone projection of u = z - s of the
// installed solution.
void PyZerbalSolver::projectInstalledSolution(DiffState& state) {
  const zerbal::Cones& cones = solver_->problem.cones;
  // No solve produced this solution, so tau is fixed at 1 and the cached statuses are cleared
  // before u and its projection are formed.
  state.tau.setConstant(1.0, nullptr);
  state.forgetStatuses(nullptr);
  zerbal::compute_u_from_z_s(state.u.data(), state.z.data(), state.s.data(), m_, batchSize_,
                             nullptr);
  // work_z serves as scratch for the projection. Setting state_installed_ afterwards lets
  // backward() run without a prior solve.
  zerbal::project_dual_cones(state.u, state.proj_u, cones, nullptr, state.work_z.data(),
                             cones.genpow_total);
  state_installed_ = true;
  (void)cudaDeviceSynchronize();
}

// Takes a solution in the user's layout. Under a decomposition it is expanded on the host;
// otherwise it is copied device to device. It is then projected for differentiation.
void PyZerbalSolver::set_solution_from_device_pointers(std::uint64_t x_ptr, std::uint64_t z_ptr,
                                                       std::uint64_t s_ptr) {
  DiffState& state = diffState("set_solution");
  requireSolution(x_ptr, z_ptr, s_ptr, n_user_ * batchSize_, m_user_ * batchSize_);
  if (chordal_) {
    installExpandedSolution(*chordal_, state, batchSize_, x_ptr, z_ptr, s_ptr);
  } else {
    installSolution(state, x_ptr, z_ptr, s_ptr);
  }
  projectInstalledSolution(state);
}

// Copies the solver's five scaling vectors (d, d_inv, e, e_inv, c) into the backward cache, so
// that gradients use the same scaling as the solve.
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

// Takes the whole backward state in the solver's own layout, with no mapping. All addresses are
// checked first; then the data is loaded, the solution installed, z_x scaled into the cache, and
// the solution projected.
void PyZerbalSolver::load_backward_state_from_device_pointers(
    std::uint64_t P_ptr, std::uint64_t A_ptr, std::uint64_t q_ptr, std::uint64_t b_ptr,
    std::uint64_t x_ptr, std::uint64_t z_ptr, std::uint64_t s_ptr, std::uint64_t z_x_ptr) {
  DiffState& state = diffState("load_backward_state");
  const std::int64_t t = totalXn();
  requireSolution(x_ptr, z_ptr, s_ptr, n_ * batchSize_, m_ * batchSize_);
  // The z_x address is checked together with the solution addresses, so a bad address throws
  // before any state is changed.
  if (z_x_ptr != 0) requireAddress("z_x_ptr", z_x_ptr, t * batchSize_, DeviceAccess::Read);
  load_data_for_backward_from_device_pointers(P_ptr, A_ptr, q_ptr, b_ptr);
  installSolution(state, x_ptr, z_ptr, s_ptr);
  // The cache's z_x is sized for t entries per problem before equilibrate_z_x writes the caller's
  // values into it, scaled with the solver's d_inv, c and direct-x cone indices.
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

// Installs a caller-supplied scaling in the backward cache: d has n entries, e has m entries, and
// c has one value per problem.
void PyZerbalSolver::set_equilibration_from_device_pointers(std::uint64_t d_ptr,
                                                            std::uint64_t e_ptr,
                                                            std::uint64_t c_ptr) {
  DiffState& state = diffState("set_equilibration");
  const std::int64_t B = batchSize_;
  requireAddress("d_ptr", d_ptr, n_ * B, DeviceAccess::Read);
  requireAddress("e_ptr", e_ptr, m_ * B, DeviceAccess::Read);
  requireAddress("c_ptr", c_ptr, B, DeviceAccess::Read);
  // c is viewed as one value per problem, so c_ptr needs only B doubles.
  const BatchedVector d(device(d_ptr), n_, B), e(device(e_ptr), m_, B), c(device(c_ptr), 1, B);
  // The copies are divided by at once: a scaling that is not positive and
  // finite would reach every gradient. Checked before anything is copied.
  requirePositiveScalings("d_ptr", d);
  requirePositiveScalings("e_ptr", e);
  requirePositiveScalings("c_ptr", c);
  // After the three copies, d_inv and e_inv are recomputed on the device as reciprocals; for
  // example, d = 4 gives d_inv = 0.25. No reciprocal of c is stored here.
  copyInto(state.d, d,
           "cudaMemcpy(diff_state->d, d_ptr, sizeof(double) * n_ * batchSize_, "
           "cudaMemcpyDeviceToDevice)");
  copyInto(state.e, e,
           "cudaMemcpy(diff_state->e, e_ptr, sizeof(double) * m_ * batchSize_, "
           "cudaMemcpyDeviceToDevice)");
  copyInto(state.c, c,
           "cudaMemcpy(diff_state->c, c_ptr, sizeof(double) * batchSize_, "
           "cudaMemcpyDeviceToDevice)");
  ::reciprocal(state.d_inv.data(), state.d.data(), n_ * B, nullptr);
  ::reciprocal(state.e_inv.data(), state.e.data(), m_ * B, nullptr);
  (void)cudaDeviceSynchronize();
}
