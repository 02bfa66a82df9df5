/*
 * Builds the DeviceRange answers that both backends share: the hex text of an address, a refusal
 * for a range that is misaligned or would wrap past the top of the address space, and the verdict
 * on whether a range fits inside a given allocation.
 */
#include "platform/device_range_common.h"

#include <cstdio>

namespace zerbal::platform {

std::string hexAddress(std::uintptr_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

std::optional<DeviceRange> misplacedRange(const void* address, std::size_t bytes,
                                          std::size_t alignment) {
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  if (begin % alignment != 0) {
    return DeviceRange{false, "the address " + hexAddress(begin) + ", which is not a multiple of " +
                                  std::to_string(alignment)};
  }
  // The check is written as a subtraction so that begin + bytes cannot overflow while it is being
  // tested.
  if (bytes > UINTPTR_MAX - begin) {
    return DeviceRange{false, "the address " + hexAddress(begin) + ", fewer than " +
                                  std::to_string(bytes) +
                                  " bytes before the end of the address space"};
  }
  return std::nullopt;
}

DeviceRange rangeInAllocation(const char* kind, std::uintptr_t base, std::size_t size,
                              std::uintptr_t address, std::size_t bytes) {
  std::string found =
      std::string(kind) + " of " + std::to_string(size) + " bytes at " + hexAddress(base);
  // left is zero when the address is at or past the allocation's end, so any bytes > 0 fails
  // there; an address below base fails on the first test instead.
  const std::size_t left = address < base + size ? base + size - address : 0;
  if (address < base || bytes > left) {
    return {false, found + ", of which " + std::to_string(left) + " bytes lie from the address on"};
  }
  return {true, found};
}

}  // namespace zerbal::platform
