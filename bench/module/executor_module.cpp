// The executor bench inside a shared library loaded at run time, where the
// Python module's kernels run.
#include "../executor_cases.h"

extern "C" __attribute__((visibility("default"))) void zerbalRunExecutorBench() {
  runExecutorBench();
}
