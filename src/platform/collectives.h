// Block and warp reductions, the ones kernels repeat. Every thread of the
// block (or warp) that has not exited must call them: threads with nothing to
// contribute pass the operation's neutral value instead of returning early.
//
//   warpReduce(v, op)              the warp's reduction, returned to every lane
//   blockReduce(v, op)             the block's reduction, returned to every
//                                  thread; deterministic for a launch shape
//   blockReduceToGlobal(out, v, op) the block's reduction combined once into
//                                  *out atomically; not a barrier, and *out is
//                                  not to be read in the same kernel
#pragma once

#include <cmath>
#include <type_traits>

namespace zerbal {

struct SumOp {
  template <class T>
  __host__ __device__ T operator()(T a, T b) const {
    return a + b;
  }
};

// NaN-dropping for floating types, as fmax is.
struct MaxOp {
  template <class T>
  __host__ __device__ T operator()(T a, T b) const {
    if constexpr (std::is_floating_point_v<T>) {
      return fmax(a, b);
    } else {
      return a > b ? a : b;
    }
  }
};

struct MinOp {
  template <class T>
  __host__ __device__ T operator()(T a, T b) const {
    if constexpr (std::is_floating_point_v<T>) {
      return fmin(a, b);
    } else {
      return a < b ? a : b;
    }
  }
};

// Largest of two magnitudes, NaN as soon as either is NaN: a NaN must never
// pass as small.
struct NanMaxOp {
  __host__ __device__ double operator()(double a, double b) const {
    return (a != a || b != b) ? (a + b) : (a > b ? a : b);
  }
};

}  // namespace zerbal

#if defined(ZERBAL_BACKEND_CUDA)
#if defined(__CUDACC__)  // host-compiler translation units of the cuda build see no kernels
#include "platform/cuda/collectives_cuda.h"
#endif
#else
#include "platform/host/collectives_host.h"
#endif
