// The extension module: the interpreter's entry point and the order in which
// the module namespace is filled.
#include <nanobind/nanobind.h>

#include "python/bindings.h"

namespace nb = nanobind;

NB_MODULE(_zerbal_cuda, m) {
  using namespace zerbal::python;
  m.doc() = "Zerbal CUDA: GPU-accelerated conic optimization solver";
  // Solvers and cone descriptions may still be alive in module globals of
  // the user's program at interpreter shutdown: that is no leak to report.
  nb::set_leak_warnings(false);
  registerDeviceFunctions(m);
  registerXConeKind(m);
  registerSupportedXConeT(m);
  registerSolverStatus(m);
  registerCones(m);
  registerIPMSettings(m);
  registerSettingsEnums(m);
  registerSettings(m);
  registerSolver(m);
  m.attr("__version__") = "0.4.1";
}
