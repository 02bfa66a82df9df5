// The parts of the address query both backends share. Internal to
// src/platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/device_range.h"

namespace zerbal::platform {

// "0x7f1c2a400000"
std::string hexAddress(std::uintptr_t address);

// A refusal for a range that is misaligned or runs past the end of the
// address space; nothing for a well-placed one.
std::optional<DeviceRange> misplacedRange(const void* address, std::size_t bytes,
                                          std::size_t alignment);

// The found-text of an allocation of `size` bytes at base that the range
// from address lies in, or runs past the end of.
DeviceRange rangeInAllocation(const char* kind, std::uintptr_t base, std::size_t size,
                              std::uintptr_t address, std::size_t bytes);

}  // namespace zerbal::platform
