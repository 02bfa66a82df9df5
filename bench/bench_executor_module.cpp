// Loads the executor bench as a shared library, as Python loads the module,
// and runs it.
#include <dlfcn.h>

#include <cstdio>

int main() {
  void* library = dlopen(ZERBAL_BENCH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto run = reinterpret_cast<void (*)()>(dlsym(library, "zerbalRunExecutorBench"));
  if (!run) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  std::printf("(from a shared library)\n");
  run();
}
