// Errors, streams, the emulated device, kernel attributes and the test
// switches of the host runtime.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/host/control.h"
#include "platform/host/runtime_state.h"
#include "platform/host/workers.h"

namespace zerbal::host {
namespace {

// The calling thread's pending error: fail sets it, cudaGetLastError returns and clears it, and
// cudaPeekAtLastError returns it unchanged, so errors on one thread never show on another.
thread_local cudaError_t t_pending = cudaSuccess;
// The calling thread's device; cudaSetDevice accepts only 0, so it can only ever hold 0.
thread_local int t_device = 0;

// The mutex guards streams, dynamicSharedAttribute and schedule; optin is atomic and is read and
// written without taking it.
struct Globals {
  std::mutex mutex;
  std::set<CUstream_st*> streams;
  // Keyed by the kernel's function address and filled by cudaFuncSetAttribute; a kernel with no
  // entry is limited to kSharedMemoryPerBlock.
  std::unordered_map<const void*, std::size_t> dynamicSharedAttribute;
  Schedule schedule;
  // Zero means unset, and optinSharedMemory then reports kDefaultOptinSharedMemory.
  std::atomic<std::uint64_t> optin{0};
};

// Never destroyed: objects released during interpreter shutdown still find it.
Globals& globals() {
  static Globals* g = new Globals;
  return *g;
}

}  // namespace

// Records the error and returns it, so callers can write return fail(e); a later success does not
// clear it, only cudaGetLastError does.
cudaError_t fail(cudaError_t error) {
  t_pending = error;
  return error;
}

// Flushes stderr before aborting, so the message is written out even though no destructors or exit
// handlers run.
void fatal(const std::string& message) {
  std::fprintf(stderr, "zerbal host: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Allocated once and never freed, like the registries, so counter updates during process exit
// still find it.
AtomicCounters& atomicCounters() {
  static AtomicCounters* c = new AtomicCounters;
  return *c;
}

// For example, setOptinSharedMemory(0) brings back the default limit.
std::size_t optinSharedMemory() {
  const std::uint64_t o = globals().optin.load();
  return o ? o : kDefaultOptinSharedMemory;
}

std::size_t dynamicSharedLimit(const void* kernel) {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  const auto it = g.dynamicSharedAttribute.find(kernel);
  return it == g.dynamicSharedAttribute.end() ? kSharedMemoryPerBlock : it->second;
}

void setSchedule(const Schedule& s) {
  std::lock_guard lock(globals().mutex);
  globals().schedule = s;
}

Schedule schedule() {
  std::lock_guard lock(globals().mutex);
  return globals().schedule;
}

namespace {
// Relaxed ordering is enough: the flag orders no other data.
std::atomic<bool> g_testBuildChecks{false};
}  // namespace

void setTestBuildChecks(bool on) {
  g_testBuildChecks.store(on, std::memory_order_relaxed);
}

bool testBuildChecks() {
  return g_testBuildChecks.load(std::memory_order_relaxed);
}

void setOptinSharedMemory(std::uint64_t bytes) {
  globals().optin = bytes;
}

// Each counter is read on its own, so the snapshot is not consistent across fields while other
// threads are still counting.
Counters counters() {
  const AtomicCounters& c = atomicCounters();
  return Counters{c.launches,    c.refusedLaunches, c.blocks,
                  c.threadSlots, c.fiberSwitches,   c.bytesAllocated,
                  c.bytesCopied, c.liveAllocations, c.hostWaits};
}

void resetCounters() {
  AtomicCounters& c = atomicCounters();
  // liveAllocations is left alone: it counts allocations that still exist, and release decrements
  // it on each free, so zeroing it would stop it matching the registry.
  c.launches = c.refusedLaunches = c.blocks = c.threadSlots = c.fiberSwitches = 0;
  c.bytesAllocated = c.bytesCopied = c.hostWaits = 0;
}

}  // namespace zerbal::host

using zerbal::host::fail;
using zerbal::host::globals;

// ---- errors -----------------------------------------------------------------------

const char* cudaGetErrorString(cudaError_t error) {
  // Only the errors this runtime can produce are named; any other code falls through to the
  // generic text.
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorCudartUnloading:
      return "driver shutting down";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInvalidDevicePointer:
      return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection:
      return "invalid copy direction for memcpy";
    case cudaErrorInvalidDevice:
      return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle:
      return "invalid resource handle";
    case cudaErrorNotReady:
      return "device not ready";
  }
  return "unrecognized error code";
}

cudaError_t cudaGetLastError() {
  // Read and clear, so a second call right after returns cudaSuccess.
  const cudaError_t e = zerbal::host::t_pending;
  zerbal::host::t_pending = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() {
  return zerbal::host::t_pending;
}

// ---- streams: work runs eagerly, in order, on the caller's thread ------------------------

struct CUstream_st {};

// The handle is registered so that cudaStreamDestroy can tell created streams from unknown or
// already destroyed ones.
cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  if (!stream) return fail(cudaErrorInvalidValue);
  auto* s = new CUstream_st{};
  std::lock_guard lock(globals().mutex);
  globals().streams.insert(s);
  *stream = s;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  std::lock_guard lock(globals().mutex);
  // erase returns 0 for a handle not in the set, which covers a second destroy and the null
  // stream; the object is deleted only after it has been removed.
  if (!globals().streams.erase(stream)) return fail(cudaErrorInvalidResourceHandle);
  delete stream;
  return cudaSuccess;
}

// Work has already run by the time this is called, so there is nothing to wait for; it counts a
// host wait and checks the canary of every live allocation, aborting through fatal on any overrun.
cudaError_t cudaStreamSynchronize(cudaStream_t) {
  ++zerbal::host::atomicCounters().hostWaits;
  zerbal::host::checkAllAllocationEnds("cudaStreamSynchronize");
  return cudaSuccess;
}
// Always ready, because queued work runs at once.
cudaError_t cudaStreamQuery(cudaStream_t) {
  return cudaSuccess;
}
cudaError_t cudaDeviceSynchronize() {
  ++zerbal::host::atomicCounters().hostWaits;
  zerbal::host::checkAllAllocationEnds("cudaDeviceSynchronize");
  return cudaSuccess;
}

// ---- the emulated device ------------------------------------------------------------------

cudaError_t cudaGetDeviceCount(int* count) {
  if (!count) return fail(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (!device) return fail(cudaErrorInvalidValue);
  *device = zerbal::host::t_device;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (device != 0) return fail(cudaErrorInvalidDevice);
  zerbal::host::t_device = device;
  return cudaSuccess;
}

namespace {
std::size_t physicalMemory() {
  // Physical pages times page size; this is both the reported total and the cap that allocate
  // places on device bytes.
  return std::size_t(sysconf(_SC_PHYS_PAGES)) * std::size_t(sysconf(_SC_PAGE_SIZE));
}
}  // namespace

namespace zerbal::host {
std::size_t emulatedGlobalMemory() {
  return physicalMemory();
}
}  // namespace zerbal::host

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (!prop) return fail(cudaErrorInvalidValue);
  if (device != 0) return fail(cudaErrorInvalidDevice);
  // Zeroing first leaves every field not set below reading as 0.
  std::memset(prop, 0, sizeof *prop);
  std::snprintf(prop->name, sizeof prop->name, "Zerbal host emulation (CPU, %u workers)",
                zerbal::host::workerCount());
  prop->totalGlobalMem = physicalMemory();
  prop->sharedMemPerBlock = zerbal::host::kSharedMemoryPerBlock;
  prop->sharedMemPerBlockOptin = zerbal::host::optinSharedMemory();
  prop->regsPerBlock = 65536;
  prop->warpSize = 32;
  prop->maxThreadsPerBlock = int(zerbal::host::kMaxThreadsPerBlock);
  for (int i = 0; i < 3; ++i) {
    prop->maxThreadsDim[i] = int(zerbal::host::kMaxBlockDim[i]);
    prop->maxGridSize[i] = int(zerbal::host::kMaxGridDim[i]);
  }
  // One multiprocessor is reported for each worker thread.
  prop->multiProcessorCount = int(zerbal::host::workerCount());
  prop->major = 9;
  prop->minor = 0;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (!value) return fail(cudaErrorInvalidValue);
  if (device != 0) return fail(cudaErrorInvalidDevice);
  cudaDeviceProp p;
  // The properties are built in full and one is picked; the result is not checked because prop and
  // device are known to be valid here.
  cudaGetDeviceProperties(&p, 0);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock:
      *value = p.maxThreadsPerBlock;
      break;
    case cudaDevAttrMaxBlockDimX:
      *value = p.maxThreadsDim[0];
      break;
    case cudaDevAttrMaxBlockDimY:
      *value = p.maxThreadsDim[1];
      break;
    case cudaDevAttrMaxBlockDimZ:
      *value = p.maxThreadsDim[2];
      break;
    case cudaDevAttrMaxGridDimX:
      *value = p.maxGridSize[0];
      break;
    case cudaDevAttrMaxGridDimY:
      *value = p.maxGridSize[1];
      break;
    case cudaDevAttrMaxGridDimZ:
      *value = p.maxGridSize[2];
      break;
    case cudaDevAttrMaxSharedMemoryPerBlock:
      *value = int(p.sharedMemPerBlock);
      break;
    case cudaDevAttrWarpSize:
      *value = p.warpSize;
      break;
    case cudaDevAttrMultiProcessorCount:
      *value = p.multiProcessorCount;
      break;
    case cudaDevAttrComputeCapabilityMajor:
      *value = p.major;
      break;
    case cudaDevAttrComputeCapabilityMinor:
      *value = p.minor;
      break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin:
      *value = int(p.sharedMemPerBlockOptin);
      break;
    // Attributes not listed are rejected rather than answered with 0.
    default:
      return fail(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  if (!func) return fail(cudaErrorInvalidDevicePointer);
  // The carveout hint is accepted and has no effect.
  if (attr == cudaFuncAttributePreferredSharedMemoryCarveout) return cudaSuccess;
  // Only the dynamic shared size is settable, and only from 0 up to the opt-in limit: with the
  // opt-in set to 100000, a value of 100001 fails with cudaErrorInvalidValue.
  if (attr != cudaFuncAttributeMaxDynamicSharedMemorySize || value < 0 ||
      std::size_t(value) > zerbal::host::optinSharedMemory())
    return fail(cudaErrorInvalidValue);
  std::lock_guard lock(globals().mutex);
  // A later call for the same function overwrites the earlier limit.
  globals().dynamicSharedAttribute[func] = std::size_t(value);
  return cudaSuccess;
}
