// Device helpers whose fastest form differs between the builds. The name
// differs from the math library's accurate rsqrt, which kernels keep using.
#pragma once

#include <cmath>

#if defined(ZERBAL_BACKEND_CUDA)
// The block's dynamic shared memory. Every declaration aliases the one buffer
// the launch sized; the alignment covers any element type a kernel puts there.
#define ZERBAL_DYNAMIC_SHARED(type, name) extern __shared__ __align__(16) type name[]
#endif

namespace zerbal {

#if defined(ZERBAL_BACKEND_CUDA)
// The hardware's approximate reciprocal square root, without refinement.
__device__ __forceinline__ double rsqrtApprox(double x) {
#if defined(__CUDA_ARCH__)
  double r;
  asm("rsqrt.approx.f64 %0, %1;" : "=d"(r) : "d"(x));
  return r;
#else
  return 1.0 / std::sqrt(x);
#endif
}
#else
// The host has no approximate form; the exact quotient is within the
// approximation's error bound.
inline double rsqrtApprox(double x) {
  return 1.0 / std::sqrt(x);
}
#endif

}  // namespace zerbal
