// The stack switch under the fibers. Internal to src/platform/host/.
#pragma once

#include <cstddef>

extern "C" {

// Saves the callee-saved registers on the running stack, stores where it
// resumes in *save, and resumes `to`, whose switch returns data. The
// floating-point control words are left alone: every fiber of a worker
// shares them.
__attribute__((visibility("hidden"))) void* zerbal_fiber_switch(void** save, void* to, void* data);

// Called on a fresh stack's first switch to it, with that switch's data;
// never returns.
[[noreturn]] __attribute__((visibility("hidden"))) void zerbal_fiber_entry(void* data);
}

namespace zerbal::host {

// A resumable context on the stack below top that calls zerbal_fiber_entry.
void* makeFiberContext(void* top, std::size_t bytes);

}  // namespace zerbal::host
