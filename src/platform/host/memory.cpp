// Device memory is host memory. A registry of live allocations answers
// cudaMemGetInfo, refuses double and foreign frees, and lets tests make an
// allocation fail.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/host/control.h"
#include "platform/host/runtime_state.h"

namespace zerbal::host {
namespace {

enum class Kind { Device, Host };

struct Allocation {
  std::size_t bytes;
  Kind kind;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<void*, Allocation> live;
  std::size_t deviceBytes = 0;
  std::uint64_t failCountdown = 0;
};

// Never destroyed, so that frees at process exit still succeed.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

constexpr std::size_t kAlignment = 256;

cudaError_t allocate(void** ptr, std::size_t bytes, Kind kind) {
  if (!ptr) return fail(cudaErrorInvalidValue);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.failCountdown > 0 && --r.failCountdown == 0) return fail(cudaErrorMemoryAllocation);
  if (bytes == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  if (rounded < bytes) return fail(cudaErrorMemoryAllocation);
  if (kind == Kind::Device && r.deviceBytes + rounded > emulatedGlobalMemory())
    return fail(cudaErrorMemoryAllocation);
  void* p = std::aligned_alloc(kAlignment, rounded);
  if (!p) return fail(cudaErrorMemoryAllocation);
  r.live.emplace(p, Allocation{rounded, kind});
  if (kind == Kind::Device) r.deviceBytes += rounded;
  AtomicCounters& c = atomicCounters();
  c.bytesAllocated += rounded;
  ++c.liveAllocations;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t release(void* ptr, Kind kind) {
  if (!ptr) return cudaSuccess;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.live.find(ptr);
  if (it == r.live.end() || it->second.kind != kind) return fail(cudaErrorInvalidValue);
  if (kind == Kind::Device) r.deviceBytes -= it->second.bytes;
  r.live.erase(it);
  --atomicCounters().liveAllocations;
  std::free(ptr);
  return cudaSuccess;
}

}  // namespace

void failNthAllocation(std::uint64_t n) {
  std::lock_guard lock(registry().mutex);
  registry().failCountdown = n;
}

}  // namespace zerbal::host

using zerbal::host::fail;
using zerbal::host::Kind;

cudaError_t cudaMalloc(void** ptr, std::size_t bytes) {
  return zerbal::host::allocate(ptr, bytes, Kind::Device);
}

cudaError_t cudaMallocAsync(void** ptr, std::size_t bytes, cudaStream_t) {
  return zerbal::host::allocate(ptr, bytes, Kind::Device);
}

cudaError_t cudaFree(void* ptr) {
  return zerbal::host::release(ptr, Kind::Device);
}

cudaError_t cudaFreeAsync(void* ptr, cudaStream_t) {
  return zerbal::host::release(ptr, Kind::Device);
}

cudaError_t cudaHostAlloc(void** ptr, std::size_t bytes, unsigned) {
  return zerbal::host::allocate(ptr, bytes, Kind::Host);
}

cudaError_t cudaFreeHost(void* ptr) {
  return zerbal::host::release(ptr, Kind::Host);
}

// Mapped host memory is its own device address.
cudaError_t cudaHostGetDevicePointer(void** devicePtr, void* hostPtr, unsigned flags) {
  if (!devicePtr || !hostPtr || flags != 0) return fail(cudaErrorInvalidValue);
  auto& r = zerbal::host::registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.live.find(hostPtr);
  if (it == r.live.end() || it->second.kind != Kind::Host) return fail(cudaErrorInvalidValue);
  *devicePtr = hostPtr;
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t* freeBytes, std::size_t* totalBytes) {
  if (!freeBytes || !totalBytes) return fail(cudaErrorInvalidValue);
  auto& r = zerbal::host::registry();
  std::lock_guard lock(r.mutex);
  *totalBytes = zerbal::host::emulatedGlobalMemory();
  *freeBytes = *totalBytes - r.deviceBytes;
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
  if (bytes == 0) return cudaSuccess;
  if (!dst || !src) return fail(cudaErrorInvalidValue);
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault)
    return fail(cudaErrorInvalidMemcpyDirection);
  std::memmove(dst, src, bytes);
  zerbal::host::atomicCounters().bytesCopied += bytes;
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t) {
  return cudaMemcpy(dst, src, bytes, kind);
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes) {
  if (bytes == 0) return cudaSuccess;
  if (!ptr) return fail(cudaErrorInvalidValue);
  std::memset(ptr, value, bytes);
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t bytes, cudaStream_t) {
  return cudaMemset(ptr, value, bytes);
}
