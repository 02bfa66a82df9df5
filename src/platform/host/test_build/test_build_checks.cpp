// Linked into every C++ test executable: turns on the host layer's checks of
// test builds before any test runs.
#include "platform/host/control.h"

namespace {

[[maybe_unused]] const bool kTestBuildChecks = [] {
  zerbal::host::setTestBuildChecks(true);
  return true;
}();

}  // namespace
