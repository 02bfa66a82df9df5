// What a raw address handed in from outside (a tensor's data pointer) points
// at: a range the device may read, or write, or something a copy or kernel
// would fault on, overrun or silently corrupt. Each backend answers with what
// it can know.
#pragma once

#include <cstddef>
#include <string>

namespace zerbal {

enum class DeviceAccess { Read, ReadWrite };

struct DeviceRange {
  // The whole range lies in one allocation (or mapping) the device may use
  // as asked.
  bool usable = false;
  // What was found at the address, for messages: "an allocation of 16 bytes
  // at 0x...", "memory that is not mapped in this process", ...
  std::string found;
};

// bytes > 0; the address must be a multiple of alignment (a power of two).
DeviceRange queryDeviceRange(const void* address, std::size_t bytes, std::size_t alignment,
                             DeviceAccess access);

}  // namespace zerbal
