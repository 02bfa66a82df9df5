// The Solver paths through a chordal decomposition: user data is expanded on
// the host into the augmented problem, solved, and the augmented solution is
// reduced back (the dual completed to PSD matrices). Device addresses go
// through host staging, so these paths are not zero-copy.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/device_memory.h"
#include "python/chordal_marshalling.h"
#include "python/py_solver.h"
#include "python/result_arrays.h"

namespace nb = nanobind;
using zerbal::DeviceBuffer;
using zerbal::python::address;
using zerbal::python::BatchPoint;
using zerbal::python::check_binding_call;
using zerbal::python::device;
using zerbal::python::doubles;
using zerbal::python::downloaded;
using zerbal::python::uploadTo;

namespace {

// Never null, so the solver always gets an address; filled only when there
// are values.
DeviceBuffer uploadedValues(const std::vector<double>& host, std::int64_t perProblem,
                            std::int64_t batchSize, const char* copyText) {
  // The size passed to cudaMemcpy below is the byte count of perProblem values for each of the
  // batchSize problems; the max keeps at least one double's worth allocated, so a count of zero
  // (say nnzP_ = 0) still yields an 8-byte buffer rather than an empty one.
  DeviceBuffer buffer(std::max<std::size_t>(doubles(perProblem, batchSize), sizeof(double)));
  // With no values per problem the host vector may be empty, so the copy is skipped and the
  // buffer's contents are left unset.
  if (perProblem > 0) {
    check_binding_call(cudaMemcpy(buffer.get(), host.data(), doubles(perProblem, batchSize),
                                  cudaMemcpyHostToDevice),
                       copyText);
  }
  return buffer;
}

}  // namespace

// Built afresh on each call from the decomposition and the current batch size, so every expand,
// lift and reduce below uses the same batch count as the device buffers.
zerbal::python::ChordalBatchMaps PyZerbalSolver::chordalMaps() const {
  return {*chordal_, batchSize_};
}

PyZerbalSolver::AugmentedBuffers PyZerbalSolver::stageAugmented(const double* P, const double* A,
                                                                const double* q,
                                                                const double* b) const {
  // User P or A values are handed over only when the user pattern has at least one nonzero;
  // otherwise null goes in. The expansion returns host vectors already in the augmented sizes used
  // for the uploads below.
  const zerbal::python::AugmentedProblem aug = chordalMaps().expandProblem(
      nnzP_user_ >= 1 ? P : nullptr, nnzA_user_ >= 1 ? A : nullptr, q, b);
  // Only P, A, q and b are filled here. The warm-start buffers stay unset, and that is what makes
  // runAugmented take the cold solve.
  AugmentedBuffers bufs;
  // Each upload copies augmented-size values (nnzP_, nnzA_, n_, m_ per problem) for the whole
  // batch. The string is the text check_binding_call reports if that copy fails.
  bufs.P = uploadedValues(aug.P, nnzP_, batchSize_,
                          "cudaMemcpy(bufs.d_P.get(), P_aug.data(), sizeof(double) * nnzP_ * "
                          "batchSize_, cudaMemcpyHostToDevice)");
  bufs.A = uploadedValues(aug.A, nnzA_, batchSize_,
                          "cudaMemcpy(bufs.d_A.get(), A_aug.data(), sizeof(double) * nnzA_ * "
                          "batchSize_, cudaMemcpyHostToDevice)");
  bufs.q = uploadedValues(aug.q, n_, batchSize_,
                          "cudaMemcpy(bufs.d_q.get(), q_aug.data(), sizeof(double) * n_ * "
                          "batchSize_, cudaMemcpyHostToDevice)");
  bufs.b = uploadedValues(aug.b, m_, batchSize_,
                          "cudaMemcpy(bufs.d_b.get(), b_aug.data(), sizeof(double) * m_ * "
                          "batchSize_, cudaMemcpyHostToDevice)");
  return bufs;
}

// Lifts a user-size warm point into the augmented space and uploads it into bufs, next to the
// problem data from stageAugmented. Setting warm_x here is what switches runAugmented to
// solveWarmStart.
void PyZerbalSolver::stageWarmStart(AugmentedBuffers& bufs, const double* x, const double* z,
                                    const double* s) const {
  // x has user size n_user_ per problem and z, s have m_user_; the lifted point comes back in n_
  // and m_ sizes.
  const BatchPoint warm = chordalMaps().liftPoint(x, z, s);
  bufs.warm_x = uploadedValues(warm.x, n_, batchSize_,
                               "cudaMemcpy(bufs.d_warm_x.get(), wx_aug.data(), sizeof(double) * "
                               "n_ * batchSize_, cudaMemcpyHostToDevice)");
  bufs.warm_z = uploadedValues(warm.z, m_, batchSize_,
                               "cudaMemcpy(bufs.d_warm_z.get(), wz_aug.data(), sizeof(double) * "
                               "m_ * batchSize_, cudaMemcpyHostToDevice)");
  bufs.warm_s = uploadedValues(warm.s, m_, batchSize_,
                               "cudaMemcpy(bufs.d_warm_s.get(), ws_aug.data(), sizeof(double) * "
                               "m_ * batchSize_, cudaMemcpyHostToDevice)");
}

// bufs must outlive this call, since setup and solve read its device memory; the final device
// synchronize ensures the solve has finished before the buffers can be released or the solution
// read.
void PyZerbalSolver::runAugmented(const AugmentedBuffers& bufs) {
  solver_->setup(address(bufs.P), address(bufs.A), nullptr);
  // Only warm_x is tested. stageWarmStart sets warm_x, warm_z and warm_s together, so the other
  // two are present whenever warm_x is.
  if (bufs.warm_x.get() == nullptr) {
    solver_->solve(address(bufs.q), address(bufs.b), nullptr);
  } else {
    solver_->solveWarmStart(address(bufs.q), address(bufs.b), address(bufs.warm_x),
                            address(bufs.warm_z), address(bufs.warm_s), nullptr, nullptr);
  }
  (void)cudaDeviceSynchronize();
}

// Downloads the augmented solution and the statuses to the host, reduces them to user sizes, then
// writes the possibly changed statuses back to the solver's device array. Every later reader of
// info.status therefore sees the reduced outcome.
BatchPoint PyZerbalSolver::reducedSolution() {
  const zerbal::SolverSolution& solution = solver_->solution;
  // Downloaded in augmented sizes (n_ and m_ per problem); the user-size vectors come from the
  // reduction.
  const std::vector<double> x = downloaded(solution.x.data(), n_ * batchSize_,
                                           "cudaMemcpy(x_aug.data(), solver_->solution.x.data(), "
                                           "sizeof(double) * n_ * batchSize_, "
                                           "cudaMemcpyDeviceToHost)");
  const std::vector<double> z = downloaded(solution.z.data(), m_ * batchSize_,
                                           "cudaMemcpy(z_aug.data(), solver_->solution.z.data(), "
                                           "sizeof(double) * m_ * batchSize_, "
                                           "cudaMemcpyDeviceToHost)");
  const std::vector<double> s = downloaded(solution.s.data(), m_ * batchSize_,
                                           "cudaMemcpy(s_aug.data(), solver_->solution.s.data(), "
                                           "sizeof(double) * m_ * batchSize_, "
                                           "cudaMemcpyDeviceToHost)");
  // A problem whose dual cannot be completed is reported NumericalError by
  // every path that reads the statuses afterwards.
  std::vector<std::int32_t> status(static_cast<std::size_t>(batchSize_));
  // One int32 per problem, e.g. 16 bytes for a batch of 4; the same count is used for the read and
  // the write-back.
  const std::size_t statusBytes = sizeof(std::int32_t) * status.size();
  check_binding_call(
      cudaMemcpy(status.data(), solver_->info.status.get(), statusBytes, cudaMemcpyDeviceToHost),
      "cudaMemcpy(status.data(), solver_->info.status.get(), sizeof(int32_t) * batchSize_, "
      "cudaMemcpyDeviceToHost)");
  // The status array is passed in writable, and the reduction may change entries for problems
  // whose solution cannot be reduced.
  BatchPoint user = chordalMaps().reduceSolution(x.data(), z.data(), s.data(), status.data());
  // This write-back must come before any status download. augmentedResultDict and
  // downloadAugmentedSolution both read info.status after calling this method.
  check_binding_call(
      cudaMemcpy(solver_->info.status.get(), status.data(), statusBytes, cudaMemcpyHostToDevice),
      "cudaMemcpy(solver_->info.status.get(), status.data(), sizeof(int32_t) * batchSize_, "
      "cudaMemcpyHostToDevice)");
  return user;
}

// Which keys a decomposed solve reports does not depend on B, only their
// kinds do; the times close the dictionary in the order the caller's path
// names them.
nb::dict PyZerbalSolver::augmentedResultDict(bool timesSolveFirst) {
  using namespace zerbal::python;
  // The downloads and the host-side reduction run before the GIL is taken; only the building of
  // Python objects happens under it.
  const BatchPoint user = reducedSolution();
  nb::gil_scoped_acquire gil;
  nb::dict result;
  // Each user vector becomes a batchSize_ by n_user_ (or m_user_) matrix, one row per problem.
  result["x"] = float64_matrix_from_device(user.x.data(), batchSize_, n_user_, true);
  result["z"] = float64_matrix_from_device(user.z.data(), batchSize_, m_user_, true);
  result["s"] = float64_matrix_from_device(user.s.data(), batchSize_, m_user_, true);
  addDirectDuals(result);
  // Read after reducedSolution has written back the reduced statuses.
  result["status"] = int32_ndarray_from_device(solver_->info.status.get(), batchSize_);
  std::vector<double> objective(static_cast<std::size_t>(batchSize_));
  // The copy is issued on the default stream, and the synchronize below makes sure objective is
  // filled before it is read on the host.
  solver_->solution.obj_val.copyTo(objective.data(), nullptr);
  check_binding_call(cudaStreamSynchronize(nullptr), "cudaStreamSynchronize(0)");
  result["obj_val"] = per_problem_values(objective);
  result["iterations"] = iteration_counts(solver_->info.iterations);
  const zerbal::SolverInfo& info = solver_->info;
  // solve_time is emitted either first or last among the three times. The host-array paths pass
  // true and the device-address path passes false.
  if (timesSolveFirst) result["solve_time"] = info.solve_time;
  result["construction_time"] = info.construction_time;
  result["setup_time"] = info.setup_time;
  if (!timesSolveFirst) result["solve_time"] = info.solve_time;
  return result;
}

nb::dict PyZerbalSolver::solveAugmented(const ValueArray& P_values, const ValueArray& A_values,
                                        const ValueArray& q, const ValueArray& b) {
  // The AugmentedBuffers temporary lives until the end of the full expression, so its device
  // memory outlasts the synchronized solve.
  runAugmented(stageAugmented(P_values.data(), A_values.data(), q.data(), b.data()));
  return augmentedResultDict(true);
}

nb::dict PyZerbalSolver::solveWarmStartAugmented(const ValueArray& P_values,
                                                 const ValueArray& A_values, const ValueArray& q,
                                                 const ValueArray& b, const ValueArray& warm_x,
                                                 const ValueArray& warm_z,
                                                 const ValueArray& warm_s) {
  // Problem data must be staged first; stageWarmStart then adds the warm buffers to the same bufs
  // before the solve.
  AugmentedBuffers bufs = stageAugmented(P_values.data(), A_values.data(), q.data(), b.data());
  stageWarmStart(bufs, warm_x.data(), warm_z.data(), warm_s.data());
  runAugmented(bufs);
  return augmentedResultDict(true);
}

// Reads user-size data from the caller's device addresses to the host and stages it exactly as the
// host-array paths do. A zero warm_x_ptr means a cold start, and warm_z_ptr and warm_s_ptr are
// then never read.
PyZerbalSolver::AugmentedBuffers PyZerbalSolver::uploadAugmentedData(
    std::uint64_t P_ptr, std::uint64_t A_ptr, std::uint64_t q_ptr, std::uint64_t b_ptr,
    std::uint64_t warm_x_ptr, std::uint64_t warm_z_ptr, std::uint64_t warm_s_ptr) const {
  const std::int64_t B = batchSize_;
  // Every copy is sized in user dimensions times the batch, e.g. nnzP_user_ * B doubles for P.
  const std::vector<double> P =
      downloaded(device(P_ptr), nnzP_user_ * B,
                 "cudaMemcpy(P_host.data(), reinterpret_cast<const void*>(P_ptr), sizeof(double) * "
                 "nnzP_user_ * batchSize_, cudaMemcpyDeviceToHost)");
  const std::vector<double> A =
      downloaded(device(A_ptr), nnzA_user_ * B,
                 "cudaMemcpy(A_host.data(), reinterpret_cast<const void*>(A_ptr), sizeof(double) * "
                 "nnzA_user_ * batchSize_, cudaMemcpyDeviceToHost)");
  const std::vector<double> q =
      downloaded(device(q_ptr), n_user_ * B,
                 "cudaMemcpy(q_host.data(), reinterpret_cast<const void*>(q_ptr), sizeof(double) * "
                 "n_user_ * batchSize_, cudaMemcpyDeviceToHost)");
  const std::vector<double> b =
      downloaded(device(b_ptr), m_user_ * B,
                 "cudaMemcpy(b_host.data(), reinterpret_cast<const void*>(b_ptr), sizeof(double) * "
                 "m_user_ * batchSize_, cudaMemcpyDeviceToHost)");
  AugmentedBuffers bufs = stageAugmented(P.data(), A.data(), q.data(), b.data());
  // Only warm_x_ptr is tested, so a caller passing a nonzero warm_x_ptr must also give valid
  // warm_z_ptr and warm_s_ptr.
  if (warm_x_ptr == 0) return bufs;
  const std::vector<double> wx = downloaded(
      device(warm_x_ptr), n_user_ * B,
      "cudaMemcpy(wx_host.data(), reinterpret_cast<const void*>(warm_x_ptr), sizeof(double) * "
      "n_user_ * batchSize_, cudaMemcpyDeviceToHost)");
  const std::vector<double> wz = downloaded(
      device(warm_z_ptr), m_user_ * B,
      "cudaMemcpy(wz_host.data(), reinterpret_cast<const void*>(warm_z_ptr), sizeof(double) * "
      "m_user_ * batchSize_, cudaMemcpyDeviceToHost)");
  const std::vector<double> ws = downloaded(
      device(warm_s_ptr), m_user_ * B,
      "cudaMemcpy(ws_host.data(), reinterpret_cast<const void*>(warm_s_ptr), sizeof(double) * "
      "m_user_ * batchSize_, cudaMemcpyDeviceToHost)");
  stageWarmStart(bufs, wx.data(), wz.data(), ws.data());
  return bufs;
}

// The statuses and objective values are those of the undecomposed
// device-address path, so the two report alike.
void PyZerbalSolver::downloadAugmentedSolution(std::uint64_t x_out, std::uint64_t z_out,
                                               std::uint64_t s_out, std::uint64_t status_out,
                                               std::uint64_t obj_out, std::uint64_t z_x_out) {
  (void)cudaDeviceSynchronize();
  // reducedSolution both supplies the user-size vectors and rewrites the device statuses, so the
  // status copy below sees the reduced values.
  const BatchPoint user = reducedSolution();
  // The reduced host vectors are uploaded into the caller's buffers, which hold user sizes
  // (n_user_ and m_user_ per problem).
  uploadTo(device<void>(x_out), user.x,
           "cudaMemcpy(reinterpret_cast<void*>(x_out_ptr), x_orig.data(), sizeof(double) * "
           "n_user_ * batchSize_, cudaMemcpyHostToDevice)");
  uploadTo(device<void>(z_out), user.z,
           "cudaMemcpy(reinterpret_cast<void*>(z_out_ptr), z_orig.data(), sizeof(double) * "
           "m_user_ * batchSize_, cudaMemcpyHostToDevice)");
  uploadTo(device<void>(s_out), user.s,
           "cudaMemcpy(reinterpret_cast<void*>(s_out_ptr), s_orig.data(), sizeof(double) * "
           "m_user_ * batchSize_, cudaMemcpyHostToDevice)");
  // A device-to-device copy, one int32 per problem, from the status array reducedSolution has just
  // updated.
  check_binding_call(
      cudaMemcpy(device<void>(status_out), solver_->info.status.get(),
                 sizeof(std::int32_t) * static_cast<std::size_t>(batchSize_),
                 cudaMemcpyDeviceToDevice),
      "cudaMemcpy(reinterpret_cast<void*>(status_out_ptr), solver_->info.status.get(), "
      "sizeof(int32_t) * batchSize_, cudaMemcpyDeviceToDevice)");
  check_binding_call(
      cudaMemcpy(device<void>(obj_out), solver_->solution.obj_val.data(), doubles(1, batchSize_),
                 cudaMemcpyDeviceToDevice),
      "cudaMemcpy(reinterpret_cast<void*>(obj_out_ptr), solver_->solution.obj_val.data(), "
      "sizeof(double) * batchSize_, cudaMemcpyDeviceToDevice)");
  // The X duals are written only when an output address was given and the problem has at least one
  // X entry.
  if (z_x_out != 0 && totalXn() >= 1) unscaleDirectDuals(device(z_x_out));
}

nb::dict PyZerbalSolver::solveFromDevicePointersAugmented(std::uint64_t P_ptr, std::uint64_t A_ptr,
                                                          std::uint64_t q_ptr,
                                                          std::uint64_t b_ptr) {
  // Three zero warm addresses select the cold start in uploadAugmentedData.
  runAugmented(uploadAugmentedData(P_ptr, A_ptr, q_ptr, b_ptr, 0, 0, 0));
  return augmentedResultDict(false);
}
