// Per-problem step bounds are only ever lowered, by a compare-and-swap
// minimum on the double's 64-bit pattern.
#pragma once

#include "platform/cuda.h"

namespace zerbal {

// *bound = min(*bound, value); stops as soon as value is not smaller than the
// stored bound (a NaN value changes nothing).
__device__ __forceinline__ void atomicMinDouble(double* bound, double value) {
  auto* bits = reinterpret_cast<unsigned long long*>(bound);
  unsigned long long seen = atomicCAS(bits, 0ull, 0ull);
  while (value < __longlong_as_double(static_cast<long long>(seen))) {
    const unsigned long long prev =
        atomicCAS(bits, seen, static_cast<unsigned long long>(__double_as_longlong(value)));
    if (prev == seen) return;
    seen = prev;
  }
}

}  // namespace zerbal
