// The option records and the direct-x cone record as Python classes: every
// property reads and writes the record's field in place.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/cones.h"
#include "core/settings.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace zerbal::python {

namespace {

// Docstring of the keyword constructor. Each kind-specific argument has a default in the binding
// below (0, 0.0, an empty list, 0), so a caller gives only the ones that match kind; nothing here
// checks that they were given.
constexpr const char* kXConeInitDoc =
    "Create a direct-x cone descriptor.\n"
    "  psd_k          required for PSD kind\n"
    "  power_alpha    required for Power kind (alpha in (0,1))\n"
    "  gen_power_alphas / gen_power_dim2  required for GenPower kind";

// Custom __init__ for nanobind: self points at storage for a record that is not yet constructed,
// so the record must be built in place rather than assigned. The vectors arrive as copies
// converted from Python lists and are moved in, not copied again.
void initXCone(SupportedXConeT* self, XConeKind kind, std::vector<std::int64_t> indices,
               std::int64_t psdK, double powerAlpha, std::vector<double> genPowerAlphas,
               std::int64_t genPowerDim2) {
  // The six values go into the braces by position, in the order kind, indices, psd_k, power_alpha,
  // gen_power_alphas, gen_power_dim2; a change to the order of the record's members or constructor
  // must be mirrored here.
  new (self) SupportedXConeT{kind,       std::move(indices),        psdK,
                             powerAlpha, std::move(genPowerAlphas), genPowerDim2};
}

// The unsigned counts take any Python integer, so that a negative or too
// large one is refused with the setting's name and range rather than as an
// argument of the wrong type; what is no integer stays a TypeError.
std::uint32_t unsignedSetting(const char* name, nb::handle value) {
  // PyNumber_Index accepts an int or any object with __index__ and returns a new reference, which
  // steal takes over; for a float or a str it returns null with a TypeError set.
  const nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  // The pending TypeError is raised unchanged, so a value that is no integer never reaches the
  // range message.
  if (!index.is_valid()) throw nb::python_error();
  constexpr long long kMax = std::numeric_limits<std::uint32_t>::max();
  int overflow = 0;
  // A value beyond the range of long long sets overflow to 1 or -1 instead of raising
  // OverflowError, so 2**70 and -2**70 take the same refusal path as any other count out of range.
  const long long count = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // Range check by example: -1 fails count < 0, 4294967296 fails count > kMax, 7 passes. The
  // std::invalid_argument reaches Python as ValueError, with a message such as "Settings: max_iter
  // must lie in [0, 4294967295]".
  if (overflow != 0 || count < 0 || count > kMax) {
    throw std::invalid_argument(std::string("Settings: ") + name + " must lie in [0, " +
                                std::to_string(kMax) + "]");
  }
  // Here count lies in [0, kMax], so the narrowing cast keeps the value.
  return static_cast<std::uint32_t>(count);
}

}  // namespace

// Exposes the direct-x cone record with two constructors, an empty one and the keyword one above;
// kind, indices and the kind-specific fields are plain read/write attributes, and numel and degree
// call the record's own methods.
void registerSupportedXConeT(nb::module_& m) {
  nb::class_<SupportedXConeT>(m, "SupportedXConeT")
      .def(nb::init<>())
      .def("__init__", &initXCone, nb::arg("kind"), nb::arg("indices"), nb::arg("psd_k") = 0,
           nb::arg("power_alpha") = 0.0, nb::arg("gen_power_alphas") = std::vector<double>{},
           nb::arg("gen_power_dim2") = 0, kXConeInitDoc)
      .def_rw("kind", &SupportedXConeT::kind,
              "Cone kind (Nonneg, SOC, PSD, Exp, Power, or GenPower)")
      .def_rw("indices", &SupportedXConeT::indices,
              "Indices into x constrained by this cone (distinct; non-negative)")
      .def_rw("psd_k", &SupportedXConeT::psd_k, "PSD matrix dimension (only used when kind == PSD)")
      .def_rw("power_alpha", &SupportedXConeT::power_alpha,
              "Power cone exponent alpha in (0,1) (only used when kind == Power)")
      .def_rw("gen_power_alphas", &SupportedXConeT::gen_power_alphas,
              "GenPower alpha weights (positive, sum to 1.0; only when kind == GenPower)")
      .def_rw("gen_power_dim2", &SupportedXConeT::gen_power_dim2,
              "GenPower tail dimension >= 1 (only used when kind == GenPower)")
      .def("numel", &SupportedXConeT::numel, "Number of primal indices covered by this cone")
      .def("degree", &SupportedXConeT::degree,
           "Cone degree (Nonneg: numel; SOC: 1; PSD: psd_k; asymmetric: 3 or numel)");
}

// Every IPM option is a def_rw attribute on the field itself, so any value of the field's type is
// stored as given, with no range check at this layer; nb::init<>() starts each Python object from
// a default-constructed record.
void registerIPMSettings(nb::module_& m) {
  using S = IPMSettings;
  nb::class_<S>(m, "IPMSettings")
      .def(nb::init<>())
      .def_rw("max_step_fraction", &S::max_step_fraction,
              "Maximum interior point step length (default: 0.99)")
      .def_rw("tol_gap_abs", &S::tol_gap_abs, "Absolute duality gap tolerance (default: 1e-8)")
      .def_rw("tol_gap_rel", &S::tol_gap_rel, "Relative duality gap tolerance (default: 1e-8)")
      .def_rw("tol_feas", &S::tol_feas, "Feasibility check tolerance (default: 1e-8)")
      .def_rw("tol_infeas_abs", &S::tol_infeas_abs,
              "Not read by the solver: a certificate's b'z (a ray's q'x) must beat its own "
              "rounding, whatever its size (default: 1e-8)")
      .def_rw("tol_infeas_rel", &S::tol_infeas_rel,
              "Relative infeasibility tolerance (default: 1e-8)")
      .def_rw("tol_ktratio", &S::tol_ktratio, "Kappa/tau tolerance (default: 1e-6)")
      .def_rw("reduced_tol_gap_abs", &S::reduced_tol_gap_abs,
              "Reduced absolute duality gap tolerance (default: 5e-5)")
      .def_rw("reduced_tol_gap_rel", &S::reduced_tol_gap_rel,
              "Reduced relative duality gap tolerance (default: 5e-5)")
      .def_rw("reduced_tol_feas", &S::reduced_tol_feas,
              "Reduced feasibility tolerance (default: 1e-4)")
      .def_rw("reduced_tol_infeas_abs", &S::reduced_tol_infeas_abs,
              "Not read by the solver, as tol_infeas_abs (default: 5e-12)")
      .def_rw("reduced_tol_infeas_rel", &S::reduced_tol_infeas_rel,
              "Reduced relative infeasibility tolerance (default: 5e-5)")
      .def_rw("reduced_tol_ktratio", &S::reduced_tol_ktratio,
              "Reduced kappa/tau tolerance (default: 1e-4)")
      .def_rw("equilibration_enable", &S::equilibration_enable,
              "Enable equilibration (default: true)")
      .def_rw("linesearch_backtrack_step", &S::linesearch_backtrack_step,
              "Line search backtracking step (default: 0.8)")
      .def_rw("min_switch_step_length", &S::min_switch_step_length,
              "Minimum step size for asymmetric cones (default: 1e-1)")
      .def_rw("min_terminate_step_length", &S::min_terminate_step_length,
              "Minimum step size for termination (default: 1e-4)")
      .def_rw("static_regularization_enable", &S::static_regularization_enable,
              "Enable static regularization (default: true)")
      .def_rw("static_regularization_constant", &S::static_regularization_constant,
              "Static regularization constant (default: 1e-8)")
      .def_rw("static_regularization_proportional", &S::static_regularization_proportional,
              "Static regularization proportional term (default: eps^2)")
      .def_rw("dynamic_regularization_enable", &S::dynamic_regularization_enable,
              "Enable dynamic regularization (default: true)")
      .def_rw("dynamic_regularization_eps", &S::dynamic_regularization_eps,
              "Dynamic regularization threshold (default: 1e-13)")
      .def_rw("dynamic_regularization_delta", &S::dynamic_regularization_delta,
              "Dynamic regularization shift (default: 2e-7)")
      .def_rw("kkt_solver_type", &S::kkt_solver_type,
              "KKT linear system solver type (default: Auto)")
      .def_rw("diff_method", &S::diff_method,
              "Differentiation method for backward pass (default: Auto)")
      .def_rw("diff_smoothing_mu", &S::diff_smoothing_mu,
              "Smoothing parameter mu for smoothed differentiation (default: 1e-4)")
      .def_rw("diff_smoothing_step_factor", &S::diff_smoothing_step_factor,
              "Step factor for central-path refinement (default: 30)")
      .def_rw("max_lu_nnz", &S::max_lu_nnz,
              "cuDSS max LU fill-in limit. -1 = cuDSS default (100*nnz). Set lower to prevent OOM "
              "for dense SDP problems.")
      .def_rw("cudss_ir_steps", &S::cudss_ir_steps, "cuDSS iterative refinement steps (default: 2)")
      .def_rw("cudss_pivot_enable", &S::cudss_pivot_enable,
              "Enable cuDSS pivoting for numerically challenging problems (default: false)")
      .def_rw("chordal_decomposition_enable", &S::chordal_decomposition_enable,
              "Enable chordal decomposition of sparse PSD cones")
      .def_rw("chordal_decomposition_merge_method", &S::chordal_decomposition_merge_method,
              "Chordal merge strategy for sparse PSD: 'clique_graph' (default, matches CPU), "
              "'parent_child', or 'none'.");
}

// max_iter and yolo_num_iters are properties whose setter takes a raw handle, which lets
// unsignedSetting range-check the value; their getters return the stored count unchanged, and
// every other field is a def_rw attribute.
void registerSettings(nb::module_& m) {
  nb::class_<Settings>(m, "Settings")
      .def(nb::init<>())
      .def_rw("device_id", &Settings::device_id,
              "CUDA device ID, -1 for current device (default: -1)")
      .def_rw("solver", &Settings::solver, "Solver algorithm type (default: SolverType.IPM)")
      .def_prop_rw(
          "max_iter", [](const Settings& s) { return s.max_iter; },
          [](Settings& s, nb::handle v) { s.max_iter = unsignedSetting("max_iter", v); },
          "Maximum number of iterations (default: 200)")
      .def_rw("time_limit", &Settings::time_limit,
              "Maximum solve time in seconds (default: infinity)")
      .def_rw("verbose", &Settings::verbose, "Enable verbose output (default: true)")
      .def_rw("enable_grad", &Settings::enable_grad,
              "Not read by the Solver: its constructor's enable_grad argument decides whether "
              "backward can be used (default: false)")
      .def_rw("yolo", &Settings::yolo,
              "YOLO mode: fixed iterations, zero GPU sync (default: false)")
      .def_prop_rw(
          "yolo_num_iters", [](const Settings& s) { return s.yolo_num_iters; },
          [](Settings& s, nb::handle v) {
            // The assignment happens only after unsignedSetting returns, so a refused value leaves
            // the previous count in place.
            s.yolo_num_iters = unsignedSetting("yolo_num_iters", v);
          },
          "Number of iterations in YOLO mode (default: 15)")
      // A view of the embedded record (it keeps the Settings alive); the
      // setter copies every field, those without a property included.
      .def_rw("ipm", &Settings::ipm, "IPM-specific settings (IPMSettings object)");
}

}  // namespace zerbal::python
