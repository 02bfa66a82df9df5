// The address query on the host backend: allocations of the runtime against
// their bounds, other memory against the process's mappings.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cuda.h"

namespace {

using zerbal::DeviceAccess;
using zerbal::queryDeviceRange;

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Pages of fresh anonymous memory, released at the end of the test.
struct Pages {
  explicit Pages(std::size_t count) : bytes(count * kPage) {
    base = static_cast<char*>(
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~Pages() {
    if (base) munmap(base, bytes);
  }
  char* page(std::size_t i) const { return base + i * kPage; }
  void protect(std::size_t i, int prot) const { ASSERT_EQ(mprotect(page(i), kPage, prot), 0); }
  void release() {
    munmap(base, bytes);
    base = nullptr;
  }
  std::size_t bytes;
  char* base = nullptr;
};

void expectRange(const void* address, std::size_t bytes, DeviceAccess access, bool usable,
                 const std::string& found) {
  const zerbal::DeviceRange r = queryDeviceRange(address, bytes, 8, access);
  EXPECT_EQ(r.usable, usable) << r.found;
  EXPECT_NE(r.found.find(found), std::string::npos) << r.found;
}

TEST(HostDeviceRange, AllocationsOfTheRuntimeAreCheckedAgainstTheirBounds) {
  char* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 16), cudaSuccess);
  expectRange(device, 16, DeviceAccess::ReadWrite, true, "a device allocation of 16 bytes");
  expectRange(device, 48, DeviceAccess::Read, false, "of which 16 bytes lie from the address on");
  expectRange(device + 8, 16, DeviceAccess::Read, false, "of which 8 bytes");
  // The guard zone past the requested bytes is no part of the allocation.
  expectRange(device + 16, 8, DeviceAccess::Read, false, "of which 0 bytes");
  char* mapped = nullptr;
  ASSERT_EQ(cudaHostAlloc(&mapped, 24, cudaHostAllocMapped), cudaSuccess);
  expectRange(mapped, 24, DeviceAccess::ReadWrite, true, "a mapped host allocation of 24 bytes");
  expectRange(mapped, 32, DeviceAccess::ReadWrite, false, "of which 24 bytes");
  cudaFree(device);
  cudaFreeHost(mapped);
}

TEST(HostDeviceRange, AddressesThatCannotHoldTheRange) {
  const Pages pages(1);
  struct Case {
    std::uintptr_t address;
    const char* found;
  };
  for (const Case& c :
       {Case{1, "in the first page"}, Case{8, "in the first page"},
        Case{reinterpret_cast<std::uintptr_t>(pages.base) + 4, "which is not a multiple of 8"},
        Case{UINTPTR_MAX - 7, "fewer than 48 bytes before the end"}})
    expectRange(reinterpret_cast<const void*>(c.address), 48, DeviceAccess::Read, false, c.found);
}

TEST(HostDeviceRange, OtherMemoryMustBeMappedWithTheAccessAsked) {
  std::vector<double> heap(6);
  expectRange(heap.data(), 48, DeviceAccess::ReadWrite, true, "mapped host memory");

  Pages freed(2);
  char* gone = freed.base;
  freed.release();
  expectRange(gone, 48, DeviceAccess::Read, false, "not mapped in this process");

  // A buffer that ends at a guard page: its first 16 bytes are there.
  const Pages guarded(2);
  guarded.protect(1, PROT_NONE);
  const char* tail = guarded.page(1) - 16;
  expectRange(tail, 16, DeviceAccess::ReadWrite, true, "mapped host memory");
  expectRange(tail, 48, DeviceAccess::Read, false, "that the process may not read");

  // Three mappings in a row, the middle one read-only.
  const Pages three(3);
  three.protect(1, PROT_READ);
  expectRange(three.base, three.bytes, DeviceAccess::Read, true, "mapped host memory");
  expectRange(three.base, three.bytes, DeviceAccess::ReadWrite, false,
              "that the process may not write");
}

}  // namespace
