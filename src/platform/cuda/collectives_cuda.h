// CUDA form of the collectives: warp shuffles, then one value per warp
// through shared memory, then one atomic per block.
#pragma once

#include <type_traits>

namespace zerbal {
namespace cuda_detail {

// The lanes in the mask must be the low count lanes. Each halving step adds the value offset lanes
// up, so lane 0 ends with all count values. For example, with count 5, lane 0 adds lane 4, then
// lane 2, then lane 1's sum of lanes 1 and 3.
template <class T, class Op>
__device__ __forceinline__ T warpReduceWithin(T v, Op op, unsigned lanes) {
  const unsigned lane = threadIdx.x & 31u;
  const unsigned count = __popc(lanes);
  for (unsigned offset = 16; offset > 0; offset >>= 1) {
    const T other = __shfl_down_sync(lanes, v, offset);
    // Values shuffled in from lanes at or past count are dropped.
    if (lane + offset < count) v = op(v, other);
  }
  // Only lane 0 holds the full result, so it is broadcast to every lane.
  return __shfl_sync(lanes, v, 0);
}

// For SumOp this overload is preferred over the generic one, so sums use the hardware atomic add.
template <class T>
__device__ __forceinline__ T atomicCombine(T* out, T v, SumOp) {
  return atomicAdd(out, v);
}

// Every other operation retries a compare-and-swap on the value's bit pattern. It reapplies op to
// the newer value whenever another block has changed *out since it was read.
template <class T, class Op>
__device__ __forceinline__ void atomicCombine(T* out, T v, Op op) {
  if constexpr (sizeof(T) == 8) {
    auto* word = reinterpret_cast<unsigned long long*>(out);
    unsigned long long old = *word, assumed;
    do {
      assumed = old;
      T current;
      memcpy(&current, &assumed, 8);
      const T next = op(current, v);
      unsigned long long bits;
      memcpy(&bits, &next, 8);
      old = atomicCAS(word, assumed, bits);
    } while (old != assumed);
  } else {
    auto* word = reinterpret_cast<unsigned*>(out);
    unsigned old = *word, assumed;
    do {
      assumed = old;
      T current;
      memcpy(&current, &assumed, 4);
      const T next = op(current, v);
      unsigned bits;
      memcpy(&bits, &next, 4);
      old = atomicCAS(word, assumed, bits);
    } while (old != assumed);
  }
}

}  // namespace cuda_detail

template <class T, class Op>
__device__ __forceinline__ T warpReduce(T v, Op op) {
  return cuda_detail::warpReduceWithin(v, op, __activemask());
}

// Threads are linearised x-fastest; warps are 32 consecutive threads.
template <class T, class Op>
__device__ __forceinline__ T blockReduce(T v, Op op) {
  __shared__ T partial[32];
  const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  const unsigned tid = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  const unsigned warp = tid >> 5, warps = (threads + 31) >> 5;
  // The last warp may be partial: 80 threads give 3 warps, and the last one has 16 lanes, so its
  // mask is 0xffff.
  const unsigned inWarp = min(32u, threads - (warp << 5));
  const unsigned lanes = inWarp == 32 ? 0xffffffffu : ((1u << inWarp) - 1u);
  v = cuda_detail::warpReduceWithin(v, op, lanes);
  __syncthreads();  // the previous call's readers are done with partial
  if ((tid & 31u) == 0) partial[warp] = v;
  __syncthreads();
  if (warp == 0) {
    // The all-ones case is handled separately because shifting 1u by 32 is undefined.
    const unsigned first = warps == 32 ? 0xffffffffu : ((1u << warps) - 1u);
    T w = tid < warps ? partial[tid] : partial[0];
    if (tid < warps) w = cuda_detail::warpReduceWithin(w, op, first);
    if (tid == 0) partial[0] = w;
  }
  __syncthreads();
  return partial[0];
}

template <class T, class Op>
__device__ __forceinline__ void blockReduceToGlobal(T* out, T v, Op op) {
  const T total = blockReduce(v, op);
  const unsigned tid = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  if (tid == 0) cuda_detail::atomicCombine(out, total, op);
}

}  // namespace zerbal
