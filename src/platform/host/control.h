// Switches and counters of the host layer, for C++ tests and benchmarks only.
#pragma once

#include <cstdint>

namespace zerbal::host {

// ---- schedule perturbation --------------------------------------------------
// Correct CUDA code gives the same answer, up to rounding, in every order.
enum class ThreadOrder { Natural, Reverse, Shuffled };

struct Schedule {
  bool shuffleBlocks = false;
  ThreadOrder threads = ThreadOrder::Natural;
  std::uint64_t seed = 0;
};

void setSchedule(const Schedule& schedule);
Schedule schedule();

// ---- allocation failure injection -------------------------------------------
// The n-th allocation from now (1 = the next one) of cudaMalloc,
// cudaMallocAsync or cudaHostAlloc fails with cudaErrorMemoryAllocation.
// 0 disarms.
void failNthAllocation(std::uint64_t n);

// ---- checks of test builds -------------------------------------------------------
// Refuses kernel pointer arguments into memory that no cudaMalloc or
// cudaHostAlloc produced, and starts every block with its shared memory
// filled with a NaN pattern. On in the C++ test executables (they link
// test_build/test_build_checks.cpp); off elsewhere, where the Python module's
// zero-copy methods pass host memory as device memory.
void setTestBuildChecks(bool on);
bool testBuildChecks();

// ---- launch checks ------------------------------------------------------------
// Makes a refused launch abort the process with the kernel's name instead of
// leaving the error pending.
void setAbortOnRefusedLaunch(bool on);

// Overrides the emulated device's opt-in shared memory per block (bytes);
// 0 restores the default.
void setOptinSharedMemory(std::uint64_t bytes);

// ---- counters -----------------------------------------------------------------
struct Counters {
  std::uint64_t launches = 0;
  std::uint64_t refusedLaunches = 0;
  std::uint64_t blocks = 0;
  std::uint64_t threadSlots = 0;
  std::uint64_t fiberSwitches = 0;
  std::uint64_t bytesAllocated = 0;
  std::uint64_t bytesCopied = 0;
  std::uint64_t liveAllocations = 0;
  // Calls that make the host wait for the device's queued work: stream and
  // device synchronisations and blocking copies that touch host memory.
  std::uint64_t hostWaits = 0;
};

Counters counters();
void resetCounters();

}  // namespace zerbal::host
