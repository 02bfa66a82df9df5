// The registration steps of the module, in the order the module's
// initialisation runs them: each adds one group of names to the module.
#pragma once

#include <nanobind/nanobind.h>

namespace zerbal::python {

void registerDeviceFunctions(nanobind::module_& m);
void registerXConeKind(nanobind::module_& m);
void registerSupportedXConeT(nanobind::module_& m);
void registerSolverStatus(nanobind::module_& m);
void registerCones(nanobind::module_& m);
void registerIPMSettings(nanobind::module_& m);
// SolverType, KKTSolverType and DiffMethod.
void registerSettingsEnums(nanobind::module_& m);
void registerSettings(nanobind::module_& m);
void registerSolver(nanobind::module_& m);

}  // namespace zerbal::python
