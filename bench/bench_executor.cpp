// The executor bench in an executable, where thread-local variables are the
// executable's own.
#include "executor_cases.h"

int main() {
  runExecutorBench();
}
