// Kernels run from a library loaded at run time, as the Python module runs
// them: the library loads although its static shared memory is large, and
// its kernels see the built-in variables and collectives as executables do.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(HostModule, KernelsRunFromALibraryLoadedAtRunTime) {
  void* library = dlopen(ZERBAL_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto sums = reinterpret_cast<void (*)(int, double*)>(dlsym(library, "zerbalModuleBlockSums"));
  ASSERT_NE(sums, nullptr) << dlerror();
  // Enough blocks for the worker pool: every worker's thread-local state.
  const int blocks = 512;
  std::vector<double> got(blocks);
  sums(blocks, got.data());
  for (int b = 0; b < blocks; ++b) {
    const double first = 256.0 * b;
    EXPECT_EQ(got[b], 256 * first + 255 * 256 / 2) << "block " << b;
  }
}

}  // namespace
