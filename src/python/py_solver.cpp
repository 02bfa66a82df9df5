// The Python Solver: construction with its argument checks, the host-array
// solves and the result dictionaries.
#include "python/py_solver.h"

#include <nanobind/stl/string.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/device_memory.h"
#include "core/problem_data.h"
#include "core/settings_checks.h"
#include "diff/adjoint_kernels.h"
#include "python/out_of_memory.h"
#include "python/result_arrays.h"

namespace nb = nanobind;
using zerbal::DeviceBuffer;
using zerbal::python::address;
using zerbal::python::check_binding_call;
using zerbal::python::check_shape;
using zerbal::python::doubles;
using zerbal::python::staged;

namespace {

// The largest n or m accepted is the int32 maximum, 2147483647; 2147483648 is rejected.
constexpr std::int64_t kMaxDimension = std::numeric_limits<std::int32_t>::max();

void checkDimension(const char* name, std::int64_t value) {
  // Negative values fail here too, so later size arithmetic never sees a negative dimension.
  if (value < 0 || value > kMaxDimension) {
    throw std::invalid_argument(std::string(name) + " must lie in [0, " +
                                std::to_string(kMaxDimension) + "], got " + std::to_string(value));
  }
}

// The batch limit comes first, before anything is allocated for the batch.
void checkBatchSize(std::int64_t batchSize) {
  // Zero and negative batch sizes are refused before the upper bound is checked.
  if (batchSize < 1) throw std::invalid_argument("Batch size must be at least 1");
  if (batchSize > zerbal::kMaxBatchSize) {
    throw std::invalid_argument("Batch size must be less than or equal to 65536");
  }
}

// A problem without variables and constraints has no system to factor.
void checkNotEmpty(std::int64_t n, std::int64_t m) {
  // Only both being zero is refused: for example, n = 0 with m = 5 passes.
  if (n == 0 && m == 0) {
    throw std::invalid_argument(
        "n and m must not both be 0: a problem without variables or constraints has nothing to "
        "solve");
  }
}

// One entry per row whatever the cones: a pattern only a PSD cone reads
// would otherwise pass unchecked until the cones change.
void checkRowPattern(const std::optional<std::vector<bool>>& rowPattern, std::int64_t m) {
  // An absent pattern always passes; a present one must have exactly m entries.
  if (rowPattern && static_cast<std::int64_t>(rowPattern->size()) != m) {
    throw std::invalid_argument("b_sparsity_pattern must have m = " + std::to_string(m) +
                                " entries, got " + std::to_string(rowPattern->size()));
  }
}

// Wall-clock seconds as a double, computed from a nanosecond count. For example, 1500000000 ns
// gives 1.5.
double secondsSince(std::chrono::system_clock::time_point start) {
  const auto elapsed = std::chrono::system_clock::now() - start;
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
         1e9;
}

}  // namespace

namespace zerbal::python {

namespace {

std::string shapeText(std::int64_t rows, std::int64_t cols) {
  return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// The shape as Python writes it: (), (6,), (2, 3).
std::string shapeText(const ValueArray& array) {
  std::string text = "(";
  for (std::size_t i = 0; i < array.ndim(); ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(array.shape(i));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

}  // namespace

// Exactly two dimensions are required, so a 1-D array with the right total size is still refused.
void check_shape(const char* name, const ValueArray& array, std::int64_t rows, std::int64_t cols) {
  if (array.ndim() != 2 || static_cast<std::int64_t>(array.shape(0)) != rows ||
      static_cast<std::int64_t>(array.shape(1)) != cols) {
    throw std::invalid_argument(std::string(name) + " must have shape " + shapeText(rows, cols) +
                                ", got " + shapeText(array));
  }
}

}  // namespace zerbal::python

// Four device buffers that start empty; stageProblem replaces them with copies of the host arrays.
struct PyZerbalSolver::DeviceProblem {
  DeviceBuffer P{0}, A{0}, q{0}, b{0};
};

// Sets device_id_ to -1 when no Settings are passed.
PyZerbalSolver::PyZerbalSolver(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                               const IndexArray& P_row_offsets, const IndexArray& P_col_indices,
                               const IndexArray& A_row_offsets, const IndexArray& A_col_indices,
                               const zerbal::python::PyCones& cones,
                               const zerbal::Settings* settings, bool enableGrad,
                               const std::optional<std::vector<bool>>& bSparsityPattern)
    : n_(n),
      m_(m),
      batchSize_(batchSize),
      n_user_(n),
      m_user_(m),
      device_id_(settings != nullptr ? settings->device_id : -1) {
  using zerbal::python::index_entries;
  // The index arrays are converted first, so a wrong dtype raises TypeError before any dimension
  // or size check.
  const std::vector<std::int64_t> PRowOffsets = index_entries("P_row_offsets", P_row_offsets);
  const std::vector<std::int64_t> PColIndices = index_entries("P_col_indices", P_col_indices);
  const std::vector<std::int64_t> ARowOffsets = index_entries("A_row_offsets", A_row_offsets);
  const std::vector<std::int64_t> AColIndices = index_entries("A_col_indices", A_col_indices);
  checkDimension("n", n);
  checkDimension("m", m);
  checkNotEmpty(n, m);
  checkBatchSize(batchSize);
  checkRowPattern(bSparsityPattern, m);
  // A copy of the settings is made, so that overriding enable_grad never changes the caller's
  // object.
  zerbal::Settings own = settings != nullptr ? *settings : zerbal::Settings{};
  own.enable_grad = enableGrad;
  zerbal::check_settings(own);
  // Offsets must have one more entry than there are rows. The nonzero counts come from the lengths
  // of the index arrays, not from the last offset.
  if (static_cast<std::int64_t>(PRowOffsets.size()) != n + 1) {
    throw std::invalid_argument("P_row_offsets must have size n+1");
  }
  if (static_cast<std::int64_t>(ARowOffsets.size()) != m + 1) {
    throw std::invalid_argument("A_row_offsets must have size m+1");
  }
  // The user counts and the working counts are equal until build swaps in the augmented ones.
  nnzP_ = nnzP_user_ = static_cast<std::int64_t>(PColIndices.size());
  nnzA_ = nnzA_user_ = static_cast<std::int64_t>(AColIndices.size());
  cones.checkGenPowerCount();
  // The cone rows must add up to m. The generalized power count is checked just before, because
  // total_constraints is built from those lists.
  const std::int64_t rows = cones.total_constraints();
  if (rows != m) throw std::invalid_argument(zerbal::cone_rows_mismatch(m, rows, cones));
  // Only std::bad_alloc is translated, into OutOfMemory carrying the sizes; every other exception
  // passes through unchanged.
  try {
    build(PRowOffsets, PColIndices, ARowOffsets, AColIndices, cones, own, bSparsityPattern);
  } catch (const std::bad_alloc&) {
    throw zerbal::python::OutOfMemory(outOfMemoryText("while building the Solver"));
  }
}

void PyZerbalSolver::build(const std::vector<std::int64_t>& PRowOffsets,
                           const std::vector<std::int64_t>& PColIndices,
                           const std::vector<std::int64_t>& ARowOffsets,
                           const std::vector<std::int64_t>& AColIndices,
                           const zerbal::python::PyCones& cones, const zerbal::Settings& settings,
                           const std::optional<std::vector<bool>>& bSparsityPattern) {
  zerbal::AugmentedPatterns augmented;
  // Decomposition is tried only when it is enabled and a PSD cone exists. chordal_ also stays null
  // when no cone was sparse enough to split.
  if (settings.ipm.chordal_decomposition_enable && !cones.psd_cone_dims.empty()) {
    chordal_ = zerbal::python::decompose_for_solver(
        n_user_, m_user_, PRowOffsets.data(), PColIndices.data(), nnzP_, ARowOffsets.data(),
        AColIndices.data(), nnzA_, cones, bSparsityPattern, augmented);
  }
  // The pattern pointers default to the user's arrays and are redirected only when a decomposition
  // exists.
  const std::int64_t* PRows = PRowOffsets.data();
  const std::int64_t* PCols = PColIndices.data();
  const std::int64_t* ARows = ARowOffsets.data();
  const std::int64_t* ACols = AColIndices.data();
  std::optional<zerbal::Cones> augmentedCones;
  if (chordal_) {
    // n_, m_ and nnzA_ switch to the augmented sizes. nnzP_ stays, because the augmented P has as
    // many values as the user's P.
    n_ = chordal_->n_aug;
    m_ = chordal_->m_aug;
    nnzA_ = static_cast<std::int64_t>(augmented.A_col_indices.size());
    // A copy of the user's cones in which only the PSD dimensions are replaced by the augmented
    // ones.
    augmentedCones.emplace(cones).psd_cone_dims = chordal_->psd_dims_aug;
    PRows = augmented.P_row_offsets.data();
    PCols = augmented.P_col_indices.data();
    ARows = augmented.A_row_offsets.data();
    ACols = augmented.A_col_indices.data();
  }
  // The solver copies the cones and validates the patterns before it
  // allocates anything for them.
  const auto start = std::chrono::system_clock::now();
  solver_ = std::make_unique<zerbal::CompiledSolver>(
      n_, m_, batchSize_, PRows, PCols, nnzP_, ARows, ACols, nnzA_,
      augmentedCones ? *augmentedCones : static_cast<const zerbal::Cones&>(cones), settings);
  // The timing covers only the CompiledSolver constructor, not the decomposition.
  solver_->info.construction_time = secondsSince(start);
  // Only a pattern the solver has validated is searched for mirrors.
  p_symmetry_ = std::make_unique<zerbal::SymmetryCheck>(n_user_, PRowOffsets.data(),
                                                        PColIndices.data(), nnzP_user_);
}

PyZerbalSolver::~PyZerbalSolver() = default;

// The user sizes are always given; the augmented sizes are added when a decomposition exists,
// since those are what the device buffers are sized by.
std::string PyZerbalSolver::outOfMemoryText(const std::string& during) const {
  using std::to_string;
  std::string text = "Out of memory " + during + ": n = " + to_string(n_user_) +
                     ", m = " + to_string(m_user_) + ", batch_size = " + to_string(batchSize_) +
                     ", nnzP = " + to_string(nnzP_user_) + ", nnzA = " + to_string(nnzA_user_);
  if (chordal_) {
    text += "; the decomposed problem has n = " + to_string(n_) + ", m = " + to_string(m_) +
            ", nnzA = " + to_string(nnzA_);
  }
  return text;
}

void PyZerbalSolver::checkShapes(const ValueArray& P_values, const ValueArray& A_values,
                                 const ValueArray& q, const ValueArray& b) const {
  // Shapes are checked against the user sizes even when decomposed, because expansion to the
  // augmented layout happens later.
  check_shape("q", q, batchSize_, n_user_);
  check_shape("b", b, batchSize_, m_user_);
  // A pattern without entries takes (batch_size, 0) values like any other.
  check_shape("P_values", P_values, batchSize_, nnzP_user_);
  check_shape("A_values", A_values, batchSize_, nnzA_user_);
}

PyZerbalSolver::DeviceProblem PyZerbalSolver::stageProblem(const ValueArray& P_values,
                                                           const ValueArray& A_values,
                                                           const ValueArray& q,
                                                           const ValueArray& b) const {
  DeviceProblem d;
  // The sizes use the working counts, which equal the user counts on the only path that calls
  // this. Each string is the label of the copy, reported if it fails.
  d.P = staged(P_values.data(), doubles(nnzP_, batchSize_),
               "cudaMemcpy(d_P.get(), P_values.data(), sizeof(double) * nnzP_ * batchSize_, "
               "cudaMemcpyHostToDevice)");
  d.A = staged(A_values.data(), doubles(nnzA_, batchSize_),
               "cudaMemcpy(d_A.get(), A_values.data(), sizeof(double) * nnzA_ * batchSize_, "
               "cudaMemcpyHostToDevice)");
  d.q = staged(q.data(), doubles(n_, batchSize_),
               "cudaMemcpy(d_q.get(), q.data(), sizeof(double) * n_ * batchSize_, "
               "cudaMemcpyHostToDevice)");
  d.b = staged(b.data(), doubles(m_, batchSize_),
               "cudaMemcpy(d_b.get(), b.data(), sizeof(double) * m_ * batchSize_, "
               "cudaMemcpyHostToDevice)");
  return d;
}

nb::dict PyZerbalSolver::solve(const ValueArray& P_values, const ValueArray& A_values,
                               const ValueArray& q, const ValueArray& b) {
  checkShapes(P_values, A_values, q, b);
  // The symmetry check runs before the path is chosen, so both the plain and the augmented solve
  // reject a P that is not symmetric.
  p_symmetry_->requireSymmetricOnHost("P_values", P_values.data(), batchSize_);
  if (chordal_) return solveAugmented(P_values, A_values, q, b);
  const DeviceProblem d = stageProblem(P_values, A_values, q, b);
  // The matrix values go to setup and the vectors to solve, in that order.
  solver_->setup(address(d.P), address(d.A), nullptr);
  solver_->solve(address(d.q), address(d.b), nullptr);
  return buildResultDict(true);
}

nb::dict PyZerbalSolver::solve_warm_start(const ValueArray& P_values, const ValueArray& A_values,
                                          const ValueArray& q, const ValueArray& b,
                                          const ValueArray& warm_x, const ValueArray& warm_z,
                                          const ValueArray& warm_s,
                                          const std::optional<ValueArray>& warm_z_x) {
  checkShapes(P_values, A_values, q, b);
  check_shape("warm_x", warm_x, batchSize_, n_user_);
  check_shape("warm_z", warm_z, batchSize_, m_user_);
  check_shape("warm_s", warm_s, batchSize_, m_user_);
  const std::int64_t total = totalXn();
  // An empty warm_z_x counts as absent, so its shape is checked only when it holds values.
  const bool withZx = warm_z_x.has_value() && warm_z_x->size() != 0;
  if (withZx) check_shape("warm_z_x", *warm_z_x, batchSize_, total);
  p_symmetry_->requireSymmetricOnHost("P_values", P_values.data(), batchSize_);
  if (chordal_) {
    // The decomposed path refuses warm_z_x only after every shape has been checked, so shape
    // errors come first.
    if (withZx) throw std::runtime_error(zerbal::python::kChordalWarmZxMessage);
    return solveWarmStartAugmented(P_values, A_values, q, b, warm_x, warm_z, warm_s);
  }
  const DeviceProblem d = stageProblem(P_values, A_values, q, b);
  const DeviceBuffer warmX = staged(warm_x.data(), doubles(n_, batchSize_),
                                    "cudaMemcpy(d_warm_x.get(), warm_x.data(), sizeof(double) * "
                                    "n_ * batchSize_, cudaMemcpyHostToDevice)");
  const DeviceBuffer warmZ = staged(warm_z.data(), doubles(m_, batchSize_),
                                    "cudaMemcpy(d_warm_z.get(), warm_z.data(), sizeof(double) * "
                                    "m_ * batchSize_, cudaMemcpyHostToDevice)");
  const DeviceBuffer warmS = staged(warm_s.data(), doubles(m_, batchSize_),
                                    "cudaMemcpy(d_warm_s.get(), warm_s.data(), sizeof(double) * "
                                    "m_ * batchSize_, cudaMemcpyHostToDevice)");
  std::unique_ptr<DeviceBuffer> warmZx;
  // With no direct-x cones (total 0) no buffer is staged and null is passed.
  if (withZx && total >= 1) {
    warmZx = std::make_unique<DeviceBuffer>(
        staged(warm_z_x->data(), doubles(total, batchSize_),
               "cudaMemcpy(d_warm_z_x->get(), warm_z_x->data(), sizeof(double) * total_xn * "
               "batchSize_, cudaMemcpyHostToDevice)"));
  }
  solver_->setup(address(d.P), address(d.A), nullptr);
  solver_->solveWarmStart(address(d.q), address(d.b), address(warmX), address(warmZ),
                          address(warmS), nullptr, warmZx ? address(*warmZx) : nullptr);
  return buildResultDict(true);
}

nb::dict PyZerbalSolver::buildResultDict(bool full) {
  using namespace zerbal::python;
  // The GIL is taken because everything below builds Python objects.
  nb::gil_scoped_acquire gil;
  (void)cudaDeviceSynchronize();
  zerbal::SolverSolution& solution = solver_->solution;
  const zerbal::SolverInfo& info = solver_->info;
  nb::object x = float64_matrix_from_device(solution.x.data(), batchSize_, n_);
  nb::object s = float64_matrix_from_device(solution.s.data(), batchSize_, m_);
  nb::object z = float64_matrix_from_device(solution.z.data(), batchSize_, m_);
  nb::object status = int32_ndarray_from_device(info.status.get(), batchSize_);
  std::vector<double> objective(static_cast<std::size_t>(batchSize_));
  // The objective is copied to the host and the stream is synchronised before the vector is read.
  solution.obj_val.copyTo(objective.data(), nullptr);
  check_binding_call(cudaStreamSynchronize(nullptr), "cudaStreamSynchronize(0)");
  nb::dict result;
  result["x"] = x;
  result["s"] = s;
  result["z"] = z;
  result["status"] = status;
  addDirectDuals(result);
  // The full result adds tau, kappa and the dual objective; the short one has only obj_val and
  // iterations. Every caller shown passes true.
  if (full) {
    result["tau"] = float64_vector_from_device(solution.saved_tau.data(), batchSize_);
    result["kappa"] = float64_vector_from_device(solution.saved_kappa.data(), batchSize_);
    std::vector<double> dualObjective(static_cast<std::size_t>(batchSize_));
    solution.dual_obj_val.copyTo(dualObjective.data(), nullptr);
    check_binding_call(cudaStreamSynchronize(nullptr), "cudaStreamSynchronize(0)");
    result["iterations"] = iteration_counts(info.iterations);
    result["obj_val"] = per_problem_values(objective);
    result["dual_obj_val"] = per_problem_values(dualObjective);
  } else {
    result["obj_val"] = per_problem_values(objective);
    result["iterations"] = iteration_counts(info.iterations);
  }
  result["construction_time"] = info.construction_time;
  result["setup_time"] = info.setup_time;
  result["solve_time"] = info.solve_time;
  return result;
}

// Undoes the scaling of the saved direct-x duals, using the equilibration's d_inv and c, the
// direct-x cone indices and each problem's scale.
void PyZerbalSolver::unscaleDirectDuals(double* out) const {
  const zerbal::Equilibration& equilibration = solver_->problem.equilibration;
  const zerbal::DirectXScaling scaling{equilibration.d_inv.data(), equilibration.c.data(),
                                       solver_->problem.cones.d_xcone_indices, n_, totalXn()};
  zerbal::unscale_z_x(out, solver_->solution.saved_z_x.data(), scaling,
                      solver_->solution.scale.data(), batchSize_, nullptr);
}

void PyZerbalSolver::addDirectDuals(nb::dict& result) {
  const std::int64_t total = totalXn();
  // With no direct-x cones, z_x is still present, as an empty (batch_size, 0) matrix.
  if (total <= 0) {
    result["z_x"] = zerbal::python::float64_matrix_from_device(nullptr, batchSize_, 0, true);
    return;
  }
  // A temporary device buffer that is freed on return, after its contents have been copied into
  // the result.
  const DeviceBuffer duals(doubles(total, batchSize_));
  unscaleDirectDuals(address(duals));
  (void)cudaDeviceSynchronize();
  result["z_x"] = zerbal::python::float64_matrix_from_device(address(duals), batchSize_, total);
}

// Reads only counts and times and copies no solution arrays.
nb::dict PyZerbalSolver::get_solve_info() const {
  const zerbal::SolverInfo& info = solver_->info;
  nb::dict result;
  result["iterations"] = zerbal::python::iteration_counts(info.iterations);
  result["solve_time"] = info.solve_time;
  result["construction_time"] = info.construction_time;
  result["setup_time"] = info.setup_time;
  return result;
}

// Reports the working sizes, which are the augmented ones when a decomposition exists, not the
// user's.
nb::dict PyZerbalSolver::get_dimensions() const {
  nb::dict result;
  result["n"] = n_;
  result["m"] = m_;
  result["batch_size"] = batchSize_;
  result["nnzP"] = nnzP_;
  result["nnzA"] = nnzA_;
  return result;
}

namespace {

// The sum of n × batchSize over the vectors, counted in entries rather than bytes.
std::uint64_t entries(std::initializer_list<const zerbal::BatchedVector*> vectors) {
  std::uint64_t total = 0;
  for (const zerbal::BatchedVector* v : vectors) {
    total += static_cast<std::uint64_t>(v->n) * static_cast<std::uint64_t>(v->batchSize);
  }
  return total;
}

}  // namespace

// The figure covers the problem data, the equilibration, the residuals and
// the current iterate, plus what the KKT solver reports; the other records
// and work vectors stay out of it.
std::uint64_t PyZerbalSolver::memory_usage() const {
  const zerbal::ProblemData& p = solver_->problem;
  const zerbal::Equilibration& e = p.equilibration;
  const zerbal::ResidualWorkspace& r = solver_->residuals;
  const zerbal::IterateState& it = solver_->iterate;
  const auto B = static_cast<std::uint64_t>(batchSize_);
  // Counts the offsets of both patterns (rows + 1 each), plus for every nonzero one index and one
  // value per problem. For example, 10 nonzeros with B = 4 give 50 entries.
  const std::uint64_t patterns = static_cast<std::uint64_t>(p.P.rows + 1 + p.A.rows + 1) +
                                 static_cast<std::uint64_t>(p.P.nnz + p.A.nnz) * (B + 1);
  const std::uint64_t vectors = entries({&p.q,
                                         &p.b,
                                         &e.d,
                                         &e.d_inv,
                                         &e.dwork,
                                         &e.e,
                                         &e.e_inv,
                                         &e.ework,
                                         &e.c,
                                         &e.pnorm,
                                         &r.rx,
                                         &r.rz,
                                         &r.r_tau,
                                         &r.rx_inf,
                                         &r.rz_inf,
                                         &r.qx,
                                         &r.bz,
                                         &r.sz,
                                         &r.xPx,
                                         &r.Px,
                                         &it.x,
                                         &it.s,
                                         &it.z,
                                         &it.z_x,
                                         &it.tau,
                                         &it.kappa,
                                         &it.one_minus_sigma,
                                         &it.scaled_dz,
                                         &it.sigma_mu,
                                         &it.spare_m_a,
                                         &it.spare_m_b,
                                         &it.spare_scalar});
  // Every counted entry, indices included, is charged 8 bytes. For example, 1000 entries add 8000
  // bytes to what the KKT solver reports.
  return solver_->kkt_solver->memoryUsage() + 8 * (patterns + vectors);
}
