// The check every raw device address from Python passes before anything is
// copied from or to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cuda.h"

namespace zerbal::python {

// Raises ValueError naming the argument, the count and what the platform
// found unless address can hold count values of elementSize bytes with the
// access asked for: 0 is refused for a non-empty array, any address for an
// empty one is left alone.
void requireAddress(const char* name, std::uint64_t address, std::int64_t count,
                    DeviceAccess access, std::size_t elementSize = sizeof(double));

}  // namespace zerbal::python
