// Device memory is host memory. A registry of live allocations answers
// cudaMemGetInfo, refuses double and foreign frees, lets tests make an
// allocation fail, and tells kernel arguments from stray host pointers.
//
// Every allocation ends in a canary zone: the bytes between the requested
// size and the end of the block hold a known pattern, so that a write past the
// end (which a GPU may punish with a fault or with another buffer's data) is
// caught at cudaFree, at synchronisation and after each kernel that was given
// the allocation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/host/control.h"
#include "platform/host/runtime_state.h"

namespace zerbal::host {
namespace {

enum class Kind { Device, Host };

struct Allocation {
  std::size_t bytes;      // as requested
  std::size_t accounted;  // rounded to the alignment, counted against the device
  std::size_t total;      // with the canary zone
  Kind kind;
};

struct Registry {
  std::shared_mutex mutex;
  std::map<std::uintptr_t, Allocation> live;
  std::size_t deviceBytes = 0;
  std::uint64_t failCountdown = 0;
};

// Never destroyed, so that frees at process exit still succeed.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

constexpr std::size_t kAlignment = 256;
// Enough to catch an overrun by a few elements even when the request is a
// multiple of the alignment.
constexpr std::size_t kCanaryBytes = 64;

std::size_t roundUp(std::size_t bytes) {
  return (bytes + kAlignment - 1) / kAlignment * kAlignment;
}

// Depends on the position, so that no single repeated value written past the
// end can restore it.
unsigned char canaryByte(std::size_t offset) {
  return static_cast<unsigned char>(0xA5u ^ (offset * 0x3Bu));
}

void writeCanary(unsigned char* base, const Allocation& a) {
  for (std::size_t i = a.bytes; i < a.total; ++i) base[i] = canaryByte(i);
}

// Bytes past the requested end that were overwritten (0: intact).
std::size_t overrun(std::uintptr_t base, const Allocation& a) {
  const auto* p = reinterpret_cast<const unsigned char*>(base);
  std::size_t last = 0;
  for (std::size_t i = a.bytes; i < a.total; ++i)
    if (p[i] != canaryByte(i)) last = i - a.bytes + 1;
  return last;
}

std::string describe(std::uintptr_t base, const Allocation& a) {
  char text[96];
  std::snprintf(text, sizeof text, "an allocation of %zu bytes at %p", a.bytes,
                reinterpret_cast<void*>(base));
  return text;
}

void checkEnd(std::uintptr_t base, const Allocation& a, const char* where) {
  if (const std::size_t n = overrun(base, a))
    fatal(std::string(where) + ": " + std::to_string(n) + " bytes were written past the end of " +
          describe(base, a));
}

cudaError_t allocate(void** ptr, std::size_t bytes, Kind kind) {
  if (!ptr) return fail(cudaErrorInvalidValue);
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  if (r.failCountdown > 0 && --r.failCountdown == 0) return fail(cudaErrorMemoryAllocation);
  if (bytes == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  const std::size_t accounted = roundUp(bytes);
  const std::size_t total = roundUp(bytes + kCanaryBytes);
  if (accounted < bytes || total < bytes) return fail(cudaErrorMemoryAllocation);
  if (kind == Kind::Device && r.deviceBytes + accounted > emulatedGlobalMemory())
    return fail(cudaErrorMemoryAllocation);
  void* p = std::aligned_alloc(kAlignment, total);
  if (!p) return fail(cudaErrorMemoryAllocation);
  const Allocation a{bytes, accounted, total, kind};
  writeCanary(static_cast<unsigned char*>(p), a);
  r.live.emplace(reinterpret_cast<std::uintptr_t>(p), a);
  if (kind == Kind::Device) r.deviceBytes += accounted;
  AtomicCounters& c = atomicCounters();
  c.bytesAllocated += accounted;
  ++c.liveAllocations;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t release(void* ptr, Kind kind, const char* call) {
  if (!ptr) return cudaSuccess;
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  const auto it = r.live.find(reinterpret_cast<std::uintptr_t>(ptr));
  if (it == r.live.end() || it->second.kind != kind) return fail(cudaErrorInvalidValue);
  checkEnd(it->first, it->second, call);
  if (kind == Kind::Device) r.deviceBytes -= it->second.accounted;
  r.live.erase(it);
  --atomicCounters().liveAllocations;
  std::free(ptr);
  return cudaSuccess;
}

}  // namespace

void failNthAllocation(std::uint64_t n) {
  std::unique_lock lock(registry().mutex);
  registry().failCountdown = n;
}

// The guard zone is never empty, so the end of the bytes lies in the block.
std::uintptr_t allocationContaining(const void* p) {
  AllocationBounds a;
  if (!allocationHolding(p, a)) return 0;
  return reinterpret_cast<std::uintptr_t>(p) <= a.base + a.bytes ? a.base : 0;
}

bool allocationHolding(const void* p, AllocationBounds& out) {
  Registry& r = registry();
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  std::shared_lock lock(r.mutex);
  auto it = r.live.upper_bound(address);
  if (it == r.live.begin()) return false;
  --it;
  if (address >= it->first + it->second.total) return false;
  out = AllocationBounds{it->first, it->second.bytes, it->second.kind == Kind::Host};
  return true;
}

void checkAllocationEnd(std::uintptr_t base, const char* where) {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  const auto it = r.live.find(base);
  if (it != r.live.end()) checkEnd(it->first, it->second, where);
}

void checkAllAllocationEnds(const char* where) {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  for (const auto& [base, a] : r.live) checkEnd(base, a, where);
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
  return zerbal::host::release(ptr, Kind::Device, "cudaFree");
}

cudaError_t cudaFreeAsync(void* ptr, cudaStream_t) {
  return zerbal::host::release(ptr, Kind::Device, "cudaFreeAsync");
}

cudaError_t cudaHostAlloc(void** ptr, std::size_t bytes, unsigned) {
  return zerbal::host::allocate(ptr, bytes, Kind::Host);
}

cudaError_t cudaFreeHost(void* ptr) {
  return zerbal::host::release(ptr, Kind::Host, "cudaFreeHost");
}

// Mapped host memory is its own device address.
cudaError_t cudaHostGetDevicePointer(void** devicePtr, void* hostPtr, unsigned flags) {
  if (!devicePtr || !hostPtr || flags != 0) return fail(cudaErrorInvalidValue);
  auto& r = zerbal::host::registry();
  std::shared_lock lock(r.mutex);
  const auto it = r.live.find(reinterpret_cast<std::uintptr_t>(hostPtr));
  if (it == r.live.end() || it->second.kind != Kind::Host) return fail(cudaErrorInvalidValue);
  *devicePtr = hostPtr;
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t* freeBytes, std::size_t* totalBytes) {
  if (!freeBytes || !totalBytes) return fail(cudaErrorInvalidValue);
  auto& r = zerbal::host::registry();
  std::shared_lock lock(r.mutex);
  *totalBytes = zerbal::host::emulatedGlobalMemory();
  *freeBytes = *totalBytes - r.deviceBytes;
  return cudaSuccess;
}

namespace {

// Copies run at once here: the queued work they would wait for is done.
cudaError_t copyNow(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
  if (bytes == 0) return cudaSuccess;
  if (!dst || !src) return fail(cudaErrorInvalidValue);
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault)
    return fail(cudaErrorInvalidMemcpyDirection);
  std::memmove(dst, src, bytes);
  zerbal::host::atomicCounters().bytesCopied += bytes;
  return cudaSuccess;
}

}  // namespace

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
  const cudaError_t status = copyNow(dst, src, bytes, kind);
  if (status == cudaSuccess && bytes > 0 && kind != cudaMemcpyDeviceToDevice)
    ++zerbal::host::atomicCounters().hostWaits;
  return status;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t) {
  return copyNow(dst, src, bytes, kind);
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
