// The block's shared memory on the host. On a GPU a block starts with shared
// memory holding whatever was there: here it starts filled with a NaN
// pattern, so that a kernel reading what its block has not written gets NaN
// (or, as a 32-bit integer, 0x7fffffff) instead of a previous block's values.
// Internal to src/platform/host/.
#pragma once

#include <cstddef>

namespace zerbal::host {

// Called before each block runs, with its dynamic shared memory size.
void startBlockSharedMemory(std::size_t dynamicBytes);

}  // namespace zerbal::host
