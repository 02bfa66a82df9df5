// The five enumerations, each exported into the module right after its
// members: a later member of the same name replaces an earlier export, so
// the module attribute Auto is DiffMethod.Auto.
#include <nanobind/nanobind.h>

#include "core/cones.h"
#include "core/settings.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace zerbal::python {

void registerXConeKind(nb::module_& m) {
  // Each .value binds a name to the C++ enumerator itself; the order of the calls does not set the
  // numbers.
  nb::enum_<XConeKind>(m, "XConeKind")
      .value("Nonneg", XConeKind::Nonneg, "Nonnegative orthant on x[indices]")
      .value("SOC", XConeKind::SOC, "Second-order cone on x[indices]")
      .value("PSD", XConeKind::PSD, "PSD triangle cone on svec(x[indices])")
      .value("Exp", XConeKind::Exp, "Exponential cone on x[indices] (3D)")
      .value("Power", XConeKind::Power, "Power cone on x[indices] (3D, with alpha)")
      .value("GenPower", XConeKind::GenPower, "Generalized power cone on x[indices]")
      .export_values();
}

// The third argument of each .value becomes that member's docstring in Python.
void registerSolverStatus(nb::module_& m) {
  // Unsolved and CallbackTerminated are bound as well, so a status array from the solver can
  // always be read as a SolverStatus, even though their own docs say a finished solve does not
  // return them.
  nb::enum_<SolverStatus>(m, "SolverStatus")
      .value("Unsolved", SolverStatus::Unsolved,
             "Still running inside a solve; a finished solve never returns it")
      .value("Solved", SolverStatus::Solved,
             "The returned point meets the residual and gap tolerances")
      .value("PrimalInfeasible", SolverStatus::PrimalInfeasible,
             "z is a certificate that the constraints have no solution")
      .value("DualInfeasible", SolverStatus::DualInfeasible,
             "x is a ray along which the objective decreases without bound")
      .value("AlmostSolved", SolverStatus::AlmostSolved,
             "The returned point meets the reduced residual and gap tolerances")
      .value("AlmostPrimalInfeasible", SolverStatus::AlmostPrimalInfeasible,
             "z is a certificate of infeasibility by the reduced tolerances")
      .value("AlmostDualInfeasible", SolverStatus::AlmostDualInfeasible,
             "x is a ray of unboundedness by the reduced tolerances")
      .value("MaxIterations", SolverStatus::MaxIterations,
             "max_iter iterations ran without a verdict (every problem in YOLO mode)")
      .value("MaxTime", SolverStatus::MaxTime, "time_limit passed without a verdict")
      .value("NumericalError", SolverStatus::NumericalError,
             "A NaN, a failed factorisation or cone scaling, or a dual block that cannot be "
             "completed ended the problem")
      .value("InsufficientProgress", SolverStatus::InsufficientProgress,
             "The iterates stopped improving: steps too short, or residuals or the gap growing")
      .value("CallbackTerminated", SolverStatus::CallbackTerminated,
             "Never returned: the module has no callbacks")
      .export_values();
}

// Both KKTSolverType and DiffMethod have a member named Auto. Registering DiffMethod after
// KKTSolverType is what leaves the module attribute Auto meaning DiffMethod.Auto; swapping the two
// blocks would change it.
void registerSettingsEnums(nb::module_& m) {
  // SolverType has one member, IPM.
  nb::enum_<SolverType>(m, "SolverType")
      .value("IPM", SolverType::IPM, "Interior Point Method solver")
      .export_values();
  nb::enum_<KKTSolverType>(m, "KKTSolverType")
      .value("Auto", KKTSolverType::Auto, "Auto-select (uses CuDSS)")
      .value("CuDSS", KKTSolverType::CuDSS,
             "Sparse LDL via cuDSS (default, works for all problems)")
      .value("Riccati", KKTSolverType::Riccati,
             "Block-tridiagonal Riccati (MPC/MHE structured problems)")
      .value("Woodbury", KKTSolverType::Woodbury,
             "Woodbury identity (diagonal P + low-rank A, e.g. portfolio)")
      .export_values();
  // Registered last in this function, so its exported names replace any earlier module attribute
  // of the same name.
  nb::enum_<DiffMethod>(m, "DiffMethod")
      .value("Auto", DiffMethod::Auto, "Auto-select (uses Exact)")
      .value("Exact", DiffMethod::Exact, "Exact cone projection Jacobian")
      .value("Smoothed", DiffMethod::Smoothed, "Smoothed central-path derivative")
      .export_values();
}

}  // namespace zerbal::python
