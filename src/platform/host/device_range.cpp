// Raw addresses on the host backend, where device memory is host memory: an
// allocation of the runtime is checked against its bounds; any other address
// must lie in memory the process has mapped with the access asked for (a
// NumPy buffer stands in for a tensor). Bounds inside a larger mapping, such
// as the end of a short heap buffer, cannot be known here.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/device_range_common.h"
#include "platform/host/runtime_state.h"

namespace zerbal {
namespace {

using platform::hexAddress;

struct Mapping {
  std::uintptr_t begin = 0, end = 0;
  bool readable = false, writable = false;
};

// The process's mappings in address order, one line of /proc/self/maps at a
// time, so that a walk stops once it is past the range it asks about.
class Mappings {
 public:
  Mappings() : file_(std::fopen("/proc/self/maps", "re")) {}
  ~Mappings() {
    std::free(line_);
    if (file_) std::fclose(file_);
  }
  Mappings(const Mappings&) = delete;
  Mappings& operator=(const Mappings&) = delete;

  bool readable() const { return file_ != nullptr; }

  bool next(Mapping& m) {
    while (getline(&line_, &capacity_, file_) > 0) {
      unsigned long long begin = 0, end = 0;
      char perms[5] = {};
      if (std::sscanf(line_, "%llx-%llx %4s", &begin, &end, perms) != 3) continue;
      m = Mapping{std::uintptr_t(begin), std::uintptr_t(end), perms[0] == 'r', perms[1] == 'w'};
      return true;
    }
    return false;
  }

 private:
  std::FILE* file_;
  char* line_ = nullptr;
  std::size_t capacity_ = 0;
};

DeviceRange mappedRange(std::uintptr_t begin, std::size_t bytes, DeviceAccess access) {
  Mappings mappings;
  if (!mappings.readable()) return {true, "host memory (the process's mappings cannot be read)"};
  const bool write = access == DeviceAccess::ReadWrite;
  const std::uintptr_t end = begin + bytes;
  std::uintptr_t covered = begin;  // mapped with the access asked for up to here
  Mapping m;
  while (covered < end && mappings.next(m)) {
    if (m.end <= covered) continue;
    if (m.begin > covered) break;
    if (!m.readable || (write && !m.writable)) {
      const std::string denied = "memory at " + hexAddress(covered) + " that the process may not " +
                                 (m.readable ? "write" : "read");
      if (covered == begin) return {false, denied};
      return {false, "memory usable for only " + std::to_string(covered - begin) +
                         " bytes from the address on, then " + denied};
    }
    covered = m.end;
  }
  if (covered >= end) return {true, "mapped host memory"};
  if (covered == begin) return {false, "memory that is not mapped in this process"};
  return {false, "memory mapped for only " + std::to_string(covered - begin) +
                     " bytes from the address on"};
}

}  // namespace

DeviceRange queryDeviceRange(const void* address, std::size_t bytes, std::size_t alignment,
                             DeviceAccess access) {
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (begin < page) {
    return {false,
            "the address " + hexAddress(begin) + ", in the first page, which is never mapped"};
  }
  if (auto refused = platform::misplacedRange(address, bytes, alignment)) return *refused;
  host::AllocationBounds allocation;
  if (host::allocationHolding(address, allocation)) {
    return platform::rangeInAllocation(
        allocation.mappedHost ? "a mapped host allocation" : "a device allocation", allocation.base,
        allocation.bytes, begin, bytes);
  }
  return mappedRange(begin, bytes, access);
}

}  // namespace zerbal
