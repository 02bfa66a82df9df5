// Registration of the Solver class: member order, argument names and
// defaults, and the docstrings users read with help().
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "python/bindings.h"
#include "python/out_of_memory.h"
#include "python/py_solver.h"

namespace nb = nanobind;

namespace zerbal::python {

namespace {

using DocLines = std::vector<std::pair<int, const char*>>;

// A docstring laid out as an indented block inside the class body: a line
// break first, each line at its indent, and the closing indent of 12.
std::string indentedDoc(std::initializer_list<DocLines> parts) {
  // The leading newline puts the first text line below the docstring's opening quotes.
  std::string doc = "\n";
  for (const DocLines& lines : parts) {
    for (const auto& [indent, text] : lines) {
      // Empty texts mark blank lines and get no indent, so no line ends in spaces; {16,
      // "Parameters:"} becomes sixteen spaces, then Parameters:, then a newline.
      if (*text != '\0') doc += std::string(static_cast<std::size_t>(indent), ' ') + text;
      doc += "\n";
    }
  }
  return doc + std::string(12, ' ');
}

// The parameters that solve and solve_warm_start share.
const DocLines& problemValueLines() {
  // Built once on first call and shared by reference between solveDoc and warmStartDoc, so both
  // list the four value arguments with the same text.
  static const DocLines lines = {
      {16, "Parameters:"},
      {20, "P_values: Values for P matrix, shape (batch_size, nnzP)"},
      {20, "A_values: Values for A matrix, shape (batch_size, nnzA)"},
      {20, "q: Linear cost vector, shape (batch_size, n)"},
      {20, "b: Constraint RHS, shape (batch_size, m)"},
  };
  return lines;
}

// Each docstring is a function-local static, so the pointer from c_str() handed to def stays valid
// until program exit.
const std::string& constructorDoc() {
  static const std::string doc = indentedDoc({{
      {16, "Create a Zerbal solver for conic optimization problems."},
      {0, ""},
      {16, "Solves problems of the form:"},
      {20, "minimize    (1/2)x'Px + q'x"},
      {20, "subject to  Ax + s = b"},
      {32, "x in K1,  s in K2"},
      {0, ""},
      {16, "K2 constrains the slack s; K1 constrains x directly (direct-x"},
      {16, "cones). Each is a product of cones."},
      {0, ""},
      {16, "Parameters:"},
      {20, "n: Number of primal variables"},
      {20, "m: Number of constraints"},
      {20, "batch_size: Number of problems to solve in parallel (default: 1)"},
      {20, "P_row_offsets: CSR row offsets for P matrix (size n+1)"},
      {20, "P_col_indices: CSR column indices for P matrix"},
      {20, "A_row_offsets: CSR row offsets for A matrix (size m+1)"},
      {20, "A_col_indices: CSR column indices for A matrix"},
      {20, "cones: Cone structure specification"},
      {20, "settings: Solver settings (optional). Use settings.device_id for multi-GPU."},
      {20, "enable_grad: Enable gradient computation (optional, default: False)"},
      {20, "b_sparsity_pattern: Optional sequence of m bools, True where b may"},
      {40, "be nonzero. Lets chordal decomposition split sparse"},
      {40, "PSD cones; without it no cone is split."},
  }});
  return doc;
}

const std::string& solveDoc() {
  // Three groups join in order: the heading, the shared parameter lines, then the returns block;
  // indentedDoc adds no separator between groups, so the blank lines are explicit entries.
  static const std::string doc = indentedDoc({
      {{16, "Solve the optimization problem."}, {0, ""}},
      problemValueLines(),
      {{0, ""},
       {16, "Returns:"},
       {20, "Dictionary containing:"},
       {24, "- x: Primal solution, shape (batch_size, n)"},
       {24, "- s: Slack variables, shape (batch_size, m)"},
       {24, "- z: Dual variables, shape (batch_size, m)"},
       {24, "- z_x: Direct-x cone duals, shape (batch_size, total_xn)"},
       {24, "- tau: Homogeneous scaling factor"},
       {24, "- kappa: Homogeneous slack"},
       {24, "- status: Solver status per problem, int32 array of SolverStatus values"},
       {26, "(SolverStatus(int(status[i])) is the member)"},
       {24,
        "- iterations: int for single problem, array of int32 for batch (per-problem iteration "
        "count)"},
       {24, "- construction_time: Construction time of the Solver in seconds"},
       {24, "- setup_time: Time in seconds to load P and A values"},
       {24, "- solve_time: Solution time in seconds"},
       {24,
        "- obj_val: Primal objective value, float for single problem, list of floats for "
        "batch"},
       {24,
        "- dual_obj_val: Dual objective value, float for single problem, list of floats "
        "for batch"}},
  });
  return doc;
}

const std::string& warmStartDoc() {
  // The warm-start lines follow the shared parameters with no blank line between them, so they
  // read as one Parameters list; the None-or-omitted wording for warm_z_x matches the .none() =
  // nb::none() default in the binding below.
  static const std::string doc = indentedDoc({
      {{16, "Solve the optimization problem with warm start."}, {0, ""}},
      problemValueLines(),
      {{20, "warm_x: Warm start primal variables, shape (batch_size, n)"},
       {20, "warm_z: Warm start dual variables, shape (batch_size, m)"},
       {20, "warm_s: Warm start slack variables, shape (batch_size, m)"},
       {20, "warm_z_x: Optional warm start for direct-x cone duals,"},
       {30, "shape (batch_size, total_x_dim). When None or omitted,"},
       {30, "the direct-x duals start as in solve(), and the"},
       {30, "entries of warm_x in direct-x cones are moved into"},
       {30, "them as solve() moves its own start."},
       {0, ""},
       {16, "Returns:"},
       {20, "Dictionary (same as solve)"}},
  });
  return doc;
}

const std::string& backwardDoc() {
  static const std::string doc = indentedDoc({
      {{16, "Compute gradients via backward differentiation."},
       {0, ""},
       {16, "Requires enable_grad=True. Solution is automatically cached after solve()."},
       {0, ""},
       {16, "Parameters:"},
       {20, "dx: Upstream gradient w.r.t. x, shape (batch_size, n)"},
       {20, "dz: Upstream gradient w.r.t. z, shape (batch_size, m)"},
       {20, "ds: Upstream gradient w.r.t. s, shape (batch_size, m)"},
       {20, "dz_x: Optional upstream gradient w.r.t. direct-x cone duals,"},
       {26, "shape (batch_size, total_xn). Pass None for slack-only"},
       {26, "problems or to skip direct-x dual gradients."},
       {0, ""},
       {16, "Returns:"},
       {20, "Dictionary containing:"},
       {24, "- dP_values: Gradient w.r.t. P matrix values, shape (batch_size, nnzP)"},
       {24, "- dq: Gradient w.r.t. q vector, shape (batch_size, n)"},
       {24, "- dA_values: Gradient w.r.t. A matrix values, shape (batch_size, nnzA)"},
       {24, "- db: Gradient w.r.t. b vector, shape (batch_size, m)"},
       {0, ""},
       {16, "A problem whose status is PrimalInfeasible, DualInfeasible or an Almost"},
       {16, "form of these holds a certificate, not a solution: its dP_values, dq,"},
       {16, "dA_values and db are NaN."}},
  });
  return doc;
}

using IndexArray = zerbal::python::IndexArray;

// A thread waits for its turn at a Solver without the GIL: the thread whose
// turn it is may need the GIL back before it ends its turn.
std::unique_lock<std::mutex> waitForTurn(PyZerbalSolver& self) {
  // The GIL is released before blocking on the mutex and taken back when released is destroyed at
  // return, so the caller leaves holding both the turn and the GIL.
  nb::gil_scoped_release released;
  // The lock is moved out to the caller, which keeps the turn until its own scope ends.
  return std::unique_lock(self.turn());
}

// Only the two partial specializations below are defined: a non-const member pointer selects
// withoutGil, a const one selects withGil, and any other pointer fails to compile.
template <auto method>
struct Call;

// R and A are deduced from the method pointer, so the lambda's signature, and with it the argument
// list that nanobind exposes, matches the method exactly.
template <class R, class... A, R (PyZerbalSolver::*method)(A...)>
struct Call<method> {
  // The solver's work as the method `name`, during which other Python
  // threads run. Running out of memory names the method and the sizes.
  static auto withoutGil(const char* name) {
    // name is captured as a pointer; every caller passes a string literal, so it outlives the
    // lambda.
    return [name](PyZerbalSolver& self, A... args) -> R {
      // The GIL is released first and the turn is taken second; destruction runs in reverse, so
      // the turn is already free when this thread blocks to take the GIL back.
      nb::gil_scoped_release released;
      const std::lock_guard turn(self.turn());
      // Only std::bad_alloc is translated; any other exception from the method propagates
      // unchanged.
      try {
        // A value parameter is moved into the method, and a reference parameter is passed on as it
        // is.
        return (self.*method)(std::forward<A>(args)...);
      } catch (const std::bad_alloc&) {
        // The context passed is "in " plus the method name, such as "in backward", and
        // outOfMemoryText builds the message that OutOfMemory carries to Python.
        throw OutOfMemory(self.outOfMemoryText(std::string("in ") + name));
      }
    };
  }
};

// Const methods run with the GIL held because they build Python objects; they still take the turn,
// so they cannot run while a withoutGil call on the same solver holds it.
template <class R, class... A, R (PyZerbalSolver::*method)(A...) const>
struct Call<method> {
  // A short read of the solver's state that builds Python objects.
  static R withGil(PyZerbalSolver& self, A... args) {
    // Unlike withoutGil, this path does not translate a std::bad_alloc into OutOfMemory.
    const std::unique_lock turn = waitForTurn(self);
    return (self.*method)(std::forward<A>(args)...);
  }
};

}  // namespace

// Methods that do solver work are lambdas made by Call::withoutGil, and the short reads use
// Call::withGil; the def_prop_ro properties call their getters directly, without taking the turn.
void registerSolver(nb::module_& m) {
  // In the constructor, .none() lets settings and b_sparsity_pattern accept None: settings then
  // arrives as a null const Settings*, and b_sparsity_pattern as an empty optional. The
  // device-pointer arguments with a default of 0 follow their docstrings, where 0 is passed for
  // slack-only problems.
  nb::class_<PyZerbalSolver>(m, "Solver")
      .def(nb::init<std::int64_t, std::int64_t, std::int64_t, const IndexArray&, const IndexArray&,
                    const IndexArray&, const IndexArray&, const PyCones&, const Settings*, bool,
                    const std::optional<std::vector<bool>>&>(),
           nb::arg("n"), nb::arg("m"), nb::arg("batch_size") = 1, nb::arg("P_row_offsets"),
           nb::arg("P_col_indices"), nb::arg("A_row_offsets"), nb::arg("A_col_indices"),
           nb::arg("cones"), nb::arg("settings").none() = nb::none(),
           nb::arg("enable_grad") = false, nb::arg("b_sparsity_pattern").none() = nb::none(),
           constructorDoc().c_str())
      .def("solve", Call<&PyZerbalSolver::solve>::withoutGil("solve"), nb::arg("P_values"),
           nb::arg("A_values"), nb::arg("q"), nb::arg("b"), solveDoc().c_str())
      .def("solve_warm_start",
           Call<&PyZerbalSolver::solve_warm_start>::withoutGil("solve_warm_start"),
           nb::arg("P_values"), nb::arg("A_values"), nb::arg("q"), nb::arg("b"), nb::arg("warm_x"),
           nb::arg("warm_z"), nb::arg("warm_s"), nb::arg("warm_z_x").none() = nb::none(),
           warmStartDoc().c_str())
      .def("get_dimensions", &Call<&PyZerbalSolver::get_dimensions>::withGil,
           "Get problem dimensions (n, m, batch_size, nnzP, nnzA)")
      .def("memory_usage", &Call<&PyZerbalSolver::memory_usage>::withGil,
           "Get total GPU memory usage in bytes")
      .def("solve_from_device_pointers",
           Call<&PyZerbalSolver::solve_from_device_pointers>::withoutGil(
               "solve_from_device_pointers"),
           nb::arg("P_ptr"), nb::arg("A_ptr"), nb::arg("q_ptr"), nb::arg("b_ptr"),
           "Solve with raw CUDA device pointers (from tensor.data_ptr())")
      .def("load_data_for_backward_from_device_pointers",
           Call<&PyZerbalSolver::load_data_for_backward_from_device_pointers>::withoutGil(
               "load_data_for_backward_from_device_pointers"),
           nb::arg("P_ptr"), nb::arg("A_ptr"), nb::arg("q_ptr"), nb::arg("b_ptr"),
           "Load problem data and equilibrate without solving (for backward pass)")
      .def("solve_to_device_pointers",
           Call<&PyZerbalSolver::solve_to_device_pointers>::withoutGil("solve_to_device_pointers"),
           nb::arg("P_ptr"), nb::arg("A_ptr"), nb::arg("q_ptr"), nb::arg("b_ptr"),
           nb::arg("x_out_ptr"), nb::arg("z_out_ptr"), nb::arg("s_out_ptr"),
           nb::arg("status_out_ptr"), nb::arg("obj_out_ptr"), nb::arg("z_x_out_ptr") = 0,
           "Solve with device pointers, output to device pointers (full zero-copy). Pass "
           "z_x_out_ptr=0 for slack-only problems; otherwise must point to a [batch_size, "
           "total_xn] output buffer.")
      .def("solve_warm_start_to_device_pointers",
           Call<&PyZerbalSolver::solve_warm_start_to_device_pointers>::withoutGil(
               "solve_warm_start_to_device_pointers"),
           nb::arg("P_ptr"), nb::arg("A_ptr"), nb::arg("q_ptr"), nb::arg("b_ptr"),
           nb::arg("warm_x_ptr"), nb::arg("warm_z_ptr"), nb::arg("warm_s_ptr"),
           nb::arg("x_out_ptr"), nb::arg("z_out_ptr"), nb::arg("s_out_ptr"),
           nb::arg("status_out_ptr"), nb::arg("obj_out_ptr"), nb::arg("warm_z_x_ptr") = 0,
           nb::arg("z_x_out_ptr") = 0,
           "Solve with warm start using device pointers (full zero-copy). Pass warm_z_x_ptr=0 "
           "for problems without direct-x cones; z_x_out_ptr to a [batch_size, total_xn] buffer "
           "to receive direct-x cone duals.")
      .def_prop_ro("n", &PyZerbalSolver::n)
      .def_prop_ro("m", &PyZerbalSolver::m)
      .def_prop_ro("batch_size", &PyZerbalSolver::batchSize)
      .def_prop_ro("nnzP", &PyZerbalSolver::nnzP)
      .def_prop_ro("nnzA", &PyZerbalSolver::nnzA)
      .def_prop_ro("enable_grad", &PyZerbalSolver::enableGrad)
      .def_prop_ro("device_id", &PyZerbalSolver::deviceId)
      .def_prop_ro("n_solver", &PyZerbalSolver::nSolver,
                   "Solver-internal n (augmented if chordal is active)")
      .def_prop_ro("m_solver", &PyZerbalSolver::mSolver,
                   "Solver-internal m (augmented if chordal is active)")
      .def_prop_ro("nnzP_solver", &PyZerbalSolver::nnzPSolver,
                   "Solver-internal nnzP (augmented if chordal is active)")
      .def_prop_ro("nnzA_solver", &PyZerbalSolver::nnzASolver,
                   "Solver-internal nnzA (augmented if chordal is active)")
      .def("get_solve_info", &Call<&PyZerbalSolver::get_solve_info>::withGil,
           "Get solve info (iterations, solve_time, construction_time, setup_time) after a solve")
      .def("get_equilibration_to_device_pointers",
           Call<&PyZerbalSolver::get_equilibration_to_device_pointers>::withoutGil(
               "get_equilibration_to_device_pointers"),
           nb::arg("d_ptr"), nb::arg("e_ptr"), nb::arg("c_ptr"),
           "Get equilibration factors to device pointers (for saving state)")
      .def("load_backward_state_from_device_pointers",
           Call<&PyZerbalSolver::load_backward_state_from_device_pointers>::withoutGil(
               "load_backward_state_from_device_pointers"),
           nb::arg("P_ptr"), nb::arg("A_ptr"), nb::arg("q_ptr"), nb::arg("b_ptr"), nb::arg("x_ptr"),
           nb::arg("z_ptr"), nb::arg("s_ptr"), nb::arg("z_x_ptr") = 0,
           "Restore full backward state (problem data + equilibration + solution) without "
           "re-solving. Pass z_x_ptr=0 for slack-only problems; otherwise must point to a "
           "[batch_size, total_xn] array of direct-x cone duals in user frame.")
      .def("refine_smoothing_iterate",
           Call<&PyZerbalSolver::refine_smoothing_iterate>::withoutGil("refine_smoothing_iterate"),
           "Run centering iterations for smoothed differentiation (must be called after solve)")
      .def("cache_solution_for_backward",
           Call<&PyZerbalSolver::cache_solution_for_backward>::withoutGil(
               "cache_solution_for_backward"),
           "Cache solution state for backward differentiation (must be called after solve)")
      .def("backward", Call<&PyZerbalSolver::backward>::withoutGil("backward"), nb::arg("dx"),
           nb::arg("dz"), nb::arg("ds"), nb::arg("dz_x").none() = nb::none(), backwardDoc().c_str())
      .def("backward_to_device_pointers",
           Call<&PyZerbalSolver::backward_to_device_pointers>::withoutGil(
               "backward_to_device_pointers"),
           nb::arg("dx_ptr"), nb::arg("dz_ptr"), nb::arg("ds_ptr"), nb::arg("dP_out_ptr"),
           nb::arg("dq_out_ptr"), nb::arg("dA_out_ptr"), nb::arg("db_out_ptr"),
           nb::arg("dz_x_ptr") = 0,
           "Backward differentiation with device pointers (zero-copy for PyTorch). Pass "
           "dz_x_ptr=0 for slack-only or to skip dz_x backprop; otherwise must point to a "
           "[batch_size, total_xn] device buffer of upstream gradients on direct-x cone duals.")
      .def("set_solution_from_device_pointers",
           Call<&PyZerbalSolver::set_solution_from_device_pointers>::withoutGil(
               "set_solution_from_device_pointers"),
           nb::arg("x_ptr"), nb::arg("z_ptr"), nb::arg("s_ptr"),
           "Set solution state from device pointers for backward differentiation")
      .def("set_equilibration_from_device_pointers",
           Call<&PyZerbalSolver::set_equilibration_from_device_pointers>::withoutGil(
               "set_equilibration_from_device_pointers"),
           nb::arg("d_ptr"), nb::arg("e_ptr"), nb::arg("c_ptr"),
           "Set equilibration factors from device pointers (for restoring state)");
}

}  // namespace zerbal::python
