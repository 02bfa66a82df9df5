// The Python Solver: one CompiledSolver for one problem structure and batch
// size, fed from NumPy arrays or from raw device addresses.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chordal/chordal_decomposition.h"
#include "core/device_memory.h"
#include "core/settings.h"
#include "core/value_checks.h"
#include "ipm/compiled_solver.h"
#include "python/chordal_marshalling.h"
#include "python/index_arrays.h"
#include "python/py_cones.h"

namespace zerbal::python {

using ValueArray = nanobind::ndarray<const double, nanobind::c_contig, nanobind::device::cpu>;

// A value array must have exactly this two-dimensional shape, whatever its
// element count: a transposed or flattened array would be read in the wrong
// layout. Raises "<name> must have shape (rows, cols), got <shape>".
void check_shape(const char* name, const ValueArray& array, std::int64_t rows, std::int64_t cols);

}  // namespace zerbal::python

// The binding calls the methods that run the solver without the GIL and one
// thread at a time (see turn()); the result dictionaries take the GIL back.
class PyZerbalSolver {
 public:
  using IndexArray = zerbal::python::IndexArray;
  using ValueArray = zerbal::python::ValueArray;

  // Checks every size and index array before anything is allocated. With
  // chordal decomposition enabled, bSparsityPattern (m entries;
  // True where b may be nonzero) lets sparse PSD slack cones be split into
  // cliques; the solver then works on the augmented problem while every
  // method keeps the user's layout.
  PyZerbalSolver(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                 const IndexArray& P_row_offsets, const IndexArray& P_col_indices,
                 const IndexArray& A_row_offsets, const IndexArray& A_col_indices,
                 const zerbal::python::PyCones& cones, const zerbal::Settings* settings,
                 bool enableGrad, const std::optional<std::vector<bool>>& bSparsityPattern);
  PyZerbalSolver(PyZerbalSolver&&) = delete;
  PyZerbalSolver& operator=(PyZerbalSolver&&) = delete;
  PyZerbalSolver(const PyZerbalSolver&) = delete;
  PyZerbalSolver& operator=(const PyZerbalSolver&) = delete;
  ~PyZerbalSolver();

  // ---- host arrays ----
  nanobind::dict solve(const ValueArray& P_values, const ValueArray& A_values, const ValueArray& q,
                       const ValueArray& b);
  nanobind::dict solve_warm_start(const ValueArray& P_values, const ValueArray& A_values,
                                  const ValueArray& q, const ValueArray& b,
                                  const ValueArray& warm_x, const ValueArray& warm_z,
                                  const ValueArray& warm_s,
                                  const std::optional<ValueArray>& warm_z_x);
  nanobind::dict get_solve_info() const;
  nanobind::dict get_dimensions() const;
  std::uint64_t memory_usage() const;

  // ---- device addresses (batch-major, float64; int32 statuses) ----
  nanobind::dict solve_from_device_pointers(std::uint64_t P_ptr, std::uint64_t A_ptr,
                                            std::uint64_t q_ptr, std::uint64_t b_ptr);
  void solve_to_device_pointers(std::uint64_t P_ptr, std::uint64_t A_ptr, std::uint64_t q_ptr,
                                std::uint64_t b_ptr, std::uint64_t x_out_ptr,
                                std::uint64_t z_out_ptr, std::uint64_t s_out_ptr,
                                std::uint64_t status_out_ptr, std::uint64_t obj_out_ptr,
                                std::uint64_t z_x_out_ptr);
  void solve_warm_start_to_device_pointers(std::uint64_t P_ptr, std::uint64_t A_ptr,
                                           std::uint64_t q_ptr, std::uint64_t b_ptr,
                                           std::uint64_t warm_x_ptr, std::uint64_t warm_z_ptr,
                                           std::uint64_t warm_s_ptr, std::uint64_t x_out_ptr,
                                           std::uint64_t z_out_ptr, std::uint64_t s_out_ptr,
                                           std::uint64_t status_out_ptr, std::uint64_t obj_out_ptr,
                                           std::uint64_t warm_z_x_ptr, std::uint64_t z_x_out_ptr);
  void load_data_for_backward_from_device_pointers(std::uint64_t P_ptr, std::uint64_t A_ptr,
                                                   std::uint64_t q_ptr, std::uint64_t b_ptr);
  void get_equilibration_to_device_pointers(std::uint64_t d_ptr, std::uint64_t e_ptr,
                                            std::uint64_t c_ptr);

  // ---- gradients (enable_grad) ----
  nanobind::dict backward(const ValueArray& dx, const ValueArray& dz, const ValueArray& ds,
                          const std::optional<ValueArray>& dz_x);
  void backward_to_device_pointers(std::uint64_t dx_ptr, std::uint64_t dz_ptr, std::uint64_t ds_ptr,
                                   std::uint64_t dP_out_ptr, std::uint64_t dq_out_ptr,
                                   std::uint64_t dA_out_ptr, std::uint64_t db_out_ptr,
                                   std::uint64_t dz_x_ptr);
  void cache_solution_for_backward();
  void refine_smoothing_iterate();
  void set_solution_from_device_pointers(std::uint64_t x_ptr, std::uint64_t z_ptr,
                                         std::uint64_t s_ptr);
  void load_backward_state_from_device_pointers(std::uint64_t P_ptr, std::uint64_t A_ptr,
                                                std::uint64_t q_ptr, std::uint64_t b_ptr,
                                                std::uint64_t x_ptr, std::uint64_t z_ptr,
                                                std::uint64_t s_ptr, std::uint64_t z_x_ptr);
  void set_equilibration_from_device_pointers(std::uint64_t d_ptr, std::uint64_t e_ptr,
                                              std::uint64_t c_ptr);

  // ---- read-only properties ----
  std::int64_t n() const { return n_user_; }
  std::int64_t m() const { return m_user_; }
  std::int64_t batchSize() const { return batchSize_; }
  std::int64_t nnzP() const { return nnzP_user_; }
  std::int64_t nnzA() const { return nnzA_user_; }
  bool enableGrad() const { return solver_->settings.enable_grad; }
  std::int32_t deviceId() const { return device_id_; }
  std::int64_t nSolver() const { return n_; }
  std::int64_t mSolver() const { return m_; }
  std::int64_t nnzPSolver() const { return nnzP_; }
  std::int64_t nnzASolver() const { return nnzA_; }

  // "Out of memory <during>: n = .., m = .., batch_size = .., nnzP = ..,
  // nnzA = ..", and the sizes of the decomposed problem when there is one.
  std::string outOfMemoryText(const std::string& during) const;

  // Held by the thread whose call this Solver is serving; a thread waits for
  // it without the GIL, so the holder can always take the GIL back.
  std::mutex& turn() { return turn_; }

 private:
  struct DeviceProblem;

  // The decomposition (when one applies), the CompiledSolver and the mirror
  // table of P, from arguments the constructor has checked.
  void build(const std::vector<std::int64_t>& PRowOffsets,
             const std::vector<std::int64_t>& PColIndices,
             const std::vector<std::int64_t>& ARowOffsets,
             const std::vector<std::int64_t>& AColIndices, const zerbal::python::PyCones& cones,
             const zerbal::Settings& settings,
             const std::optional<std::vector<bool>>& bSparsityPattern);

  void checkShapes(const ValueArray& P_values, const ValueArray& A_values, const ValueArray& q,
                   const ValueArray& b) const;
  // The four value arrays in staging buffers on the device.
  DeviceProblem stageProblem(const ValueArray& P_values, const ValueArray& A_values,
                             const ValueArray& q, const ValueArray& b) const;
  // The sizes of the arrays a caller hands in: the user's, or the solver's
  // own (the augmented ones under a decomposition), which the methods that
  // load state without a mapping read.
  enum class Layout { User, Solver };
  // The four problem addresses a caller hands in, each checked against the
  // values read there (requireAddress).
  void checkProblemPointers(std::uint64_t P_ptr, std::uint64_t A_ptr, std::uint64_t q_ptr,
                            std::uint64_t b_ptr, Layout layout = Layout::User) const;
  // The caller's P values at a device address, checked for symmetry on the
  // device.
  void requireSymmetricP(std::uint64_t P_ptr) const;
  void checkSolutionPointers(std::uint64_t x_out, std::uint64_t z_out, std::uint64_t s_out,
                             std::uint64_t status_out, std::uint64_t obj_out,
                             std::uint64_t z_x_out) const;
  nanobind::dict buildResultDict(bool full);
  void addDirectDuals(nanobind::dict& result);
  // The user-frame direct-x duals of the last solve into B * total_xn
  // doubles at out; queued on stream 0.
  void unscaleDirectDuals(double* out) const;
  void copySolutionToPointers(std::uint64_t x_out, std::uint64_t z_out, std::uint64_t s_out,
                              std::uint64_t status_out, std::uint64_t obj_out,
                              std::uint64_t z_x_out);
  std::int64_t totalXn() const { return solver_->xConeTotal(); }

  // The backward cache; raises "enable_grad must be True to use <use>: ..."
  // without one.
  zerbal::DiffState& diffState(const char* use) const;
  // The cache, which must hold a solution (of a solve or installed).
  zerbal::DiffState& stateToDifferentiate() const;
  void runBackward(zerbal::DiffState& state, const zerbal::BatchedVector& dx,
                   const zerbal::BatchedVector& dz, const zerbal::BatchedVector& ds,
                   const zerbal::BatchedVector* dz_x);
  void installSolution(zerbal::DiffState& state, std::uint64_t x_ptr, std::uint64_t z_ptr,
                       std::uint64_t s_ptr);
  void projectInstalledSolution(zerbal::DiffState& state);
  // The solver's scaling into the backward cache (nothing without one).
  void refreshBackwardEquilibration();

  // ---- through the chordal decomposition (chordal_ set) ----
  // The augmented inputs of one solve; the warm buffers stay null without a
  // warm start.
  struct AugmentedBuffers {
    zerbal::DeviceBuffer P{0}, A{0}, q{0}, b{0}, warm_x{0}, warm_z{0}, warm_s{0};
  };
  zerbal::python::ChordalBatchMaps chordalMaps() const;
  // P and A are read only when the user's matrix has entries.
  AugmentedBuffers stageAugmented(const double* P, const double* A, const double* q,
                                  const double* b) const;
  void stageWarmStart(AugmentedBuffers& bufs, const double* x, const double* z,
                      const double* s) const;
  // Setup and solve (warm when the buffers hold a warm start), then a wait.
  void runAugmented(const AugmentedBuffers& bufs);
  // The user's solution; marks the problems whose dual cannot be completed.
  zerbal::python::BatchPoint reducedSolution();
  nanobind::dict augmentedResultDict(bool timesSolveFirst);
  nanobind::dict solveAugmented(const ValueArray& P_values, const ValueArray& A_values,
                                const ValueArray& q, const ValueArray& b);
  nanobind::dict solveWarmStartAugmented(const ValueArray& P_values, const ValueArray& A_values,
                                         const ValueArray& q, const ValueArray& b,
                                         const ValueArray& warm_x, const ValueArray& warm_z,
                                         const ValueArray& warm_s);
  // Null warm addresses: no warm start.
  AugmentedBuffers uploadAugmentedData(std::uint64_t P_ptr, std::uint64_t A_ptr,
                                       std::uint64_t q_ptr, std::uint64_t b_ptr,
                                       std::uint64_t warm_x_ptr, std::uint64_t warm_z_ptr,
                                       std::uint64_t warm_s_ptr) const;
  void downloadAugmentedSolution(std::uint64_t x_out, std::uint64_t z_out, std::uint64_t s_out,
                                 std::uint64_t status_out, std::uint64_t obj_out,
                                 std::uint64_t z_x_out);
  nanobind::dict solveFromDevicePointersAugmented(std::uint64_t P_ptr, std::uint64_t A_ptr,
                                                  std::uint64_t q_ptr, std::uint64_t b_ptr);

  std::unique_ptr<zerbal::CompiledSolver> solver_;
  // Declared after solver_ so that it goes first.
  std::unique_ptr<zerbal::ChordalDecomposition> chordal_;
  // The mirror table of the user's P pattern, for the values of each solve.
  std::unique_ptr<zerbal::SymmetryCheck> p_symmetry_;
  std::int64_t n_ = 0;
  std::int64_t m_ = 0;
  std::int64_t batchSize_ = 0;
  std::int64_t nnzP_ = 0;
  std::int64_t nnzA_ = 0;
  std::int64_t n_user_ = 0;
  std::int64_t m_user_ = 0;
  std::int64_t nnzP_user_ = 0;
  std::int64_t nnzA_user_ = 0;
  std::int32_t device_id_ = -1;
  // A solution was installed for differentiation without a solve.
  bool state_installed_ = false;
  std::mutex turn_;
};
