// State the host runtime's parts share: the pending error, the counters and
// the emulated device's limits. Internal to src/platform/host/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/runtime.h"

namespace zerbal::host {

// Records error as the calling thread's pending error and returns it, so
// that API calls can `return fail(code);`.
cudaError_t fail(cudaError_t error);

// Stops the process with a message: what a GPU would punish with a fault, a
// hang or a wrong answer.
[[noreturn]] void fatal(const std::string& message);

// The base of the live allocation whose bytes (or whose end) p points at; 0
// for memory that no allocation call produced.
std::uintptr_t allocationContaining(const void* p);
// The live allocation whose block (its bytes or the guard zone after them)
// holds p: its base, the bytes requested and whether cudaHostAlloc made it.
struct AllocationBounds {
  std::uintptr_t base = 0;
  std::size_t bytes = 0;
  bool mappedHost = false;
};
bool allocationHolding(const void* p, AllocationBounds& out);
// Stops the process, naming where, if the bytes past the end of the
// allocation at base (or of any live allocation) were overwritten.
void checkAllocationEnd(std::uintptr_t base, const char* where);
void checkAllAllocationEnds(const char* where);

struct AtomicCounters {
  std::atomic<std::uint64_t> launches{0}, refusedLaunches{0}, blocks{0}, threadSlots{0},
      fiberSwitches{0}, bytesAllocated{0}, bytesCopied{0}, liveAllocations{0}, hostWaits{0};
};
AtomicCounters& atomicCounters();

constexpr std::size_t kSharedMemoryPerBlock = 48 * 1024;
constexpr std::size_t kDefaultOptinSharedMemory = 232448;
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockDim[3] = {1024, 1024, 64};
constexpr unsigned kMaxGridDim[3] = {2147483647u, 65535u, 65535u};

std::size_t optinSharedMemory();
std::size_t emulatedGlobalMemory();
// The dynamic shared memory a kernel may request (its attribute, or the default).
std::size_t dynamicSharedLimit(const void* kernel);

}  // namespace zerbal::host
