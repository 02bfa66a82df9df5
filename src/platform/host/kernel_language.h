// The CUDA kernel language on the host: qualifiers, built-in indices,
// barriers, warp operations, atomics and device intrinsics. Kernels compile
// unchanged as C++ and run on the host executor (executor.h).
#pragma once

#include <math.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <type_traits>

#include "platform/host/block_context.h"

// ---- qualifiers -------------------------------------------------------------
#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
#define __align__(n) alignas(n)
// Static shared memory belongs to the block: all threads of a block run on
// one worker thread, and a worker runs one block at a time. The variables
// share one section, which in test builds each block finds filled with the
// NaN pattern (g++ drops the section of statics in function templates: those
// keep the previous block's values).
#define ZERBAL_HOST_CAT2(a, b) a##b
#define ZERBAL_HOST_CAT(a, b) ZERBAL_HOST_CAT2(a, b)
#define __shared__                                                                \
  [[maybe_unused]] const ::zerbal::host::StaticSharedDeclaration ZERBAL_HOST_CAT( \
      zerbal_shared_declaration_, __COUNTER__){};                                 \
  static thread_local __attribute__((section("zerbal_shared")))

// Dynamic shared memory: the block's dynamic buffer. Usable at namespace and
// function scope; convert to a pointer (T* p = name;) before casting it.
#define ZERBAL_DYNAMIC_SHARED(type, name) static ::zerbal::host::DynamicShared<type> name

// ---- barriers -------------------------------------------------------------------
inline void __syncthreads(std::source_location site = std::source_location::current()) {
  ::zerbal::host::blockBarrier(site);
}
inline void __syncwarp(unsigned mask = 0xffffffffu) {
  ::zerbal::host::warpExchange(::zerbal::host::WarpOp::Sync, mask, 0, 0, 32);
}
inline void __threadfence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// ---- warp operations ------------------------------------------------------------
// A shuffle must name no exited lane and read only lanes that take part; a
// source outside the lane's segment (width) gives the lane its own value.
namespace zerbal::host {
template <class T>
inline std::uint64_t toBits(T v) {
  static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof(T));
  return bits;
}
template <class T>
inline T fromBits(std::uint64_t bits) {
  T v;
  std::memcpy(&v, &bits, sizeof(T));
  return v;
}
template <class T>
inline T shuffle(WarpOp op, unsigned mask, T v, int param, int width) {
  return fromBits<T>(warpExchange(op, mask, toBits(v), param, width));
}
}  // namespace zerbal::host

template <class T>
inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = 32) {
  return ::zerbal::host::shuffle(::zerbal::host::WarpOp::Index, mask, var, srcLane, width);
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = 32) {
  return ::zerbal::host::shuffle(::zerbal::host::WarpOp::Up, mask, var, int(delta), width);
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = 32) {
  return ::zerbal::host::shuffle(::zerbal::host::WarpOp::Down, mask, var, int(delta), width);
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = 32) {
  return ::zerbal::host::shuffle(::zerbal::host::WarpOp::Xor, mask, var, laneMask, width);
}
inline unsigned __ballot_sync(unsigned mask, int predicate) {
  return unsigned(
      ::zerbal::host::warpExchange(::zerbal::host::WarpOp::Ballot, mask, predicate != 0, 0, 32));
}
inline int __any_sync(unsigned mask, int predicate) {
  return __ballot_sync(mask, predicate) != 0;
}
inline int __all_sync(unsigned mask, int predicate) {
  return __ballot_sync(mask, predicate) == (mask & ::zerbal::host::activeLanes());
}
inline unsigned __activemask() {
  return ::zerbal::host::activeLanes();
}

// ---- atomics --------------------------------------------------------------------
namespace zerbal::host {
template <class T>
inline std::atomic_ref<T> atom(T* address) {
  return std::atomic_ref<T>(*address);
}
}  // namespace zerbal::host

inline double atomicAdd(double* a, double v) {
  return zerbal::host::atom(a).fetch_add(v);
}
inline float atomicAdd(float* a, float v) {
  return zerbal::host::atom(a).fetch_add(v);
}
inline int atomicAdd(int* a, int v) {
  return zerbal::host::atom(a).fetch_add(v);
}
inline unsigned atomicAdd(unsigned* a, unsigned v) {
  return zerbal::host::atom(a).fetch_add(v);
}
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
  return zerbal::host::atom(a).fetch_add(v);
}

template <class T>
inline T atomicCASImpl(T* a, T compare, T value) {
  zerbal::host::atom(a).compare_exchange_strong(compare, value);
  return compare;  // the old value, as CUDA returns it
}
inline int atomicCAS(int* a, int c, int v) {
  return atomicCASImpl(a, c, v);
}
inline unsigned atomicCAS(unsigned* a, unsigned c, unsigned v) {
  return atomicCASImpl(a, c, v);
}
inline unsigned long long atomicCAS(unsigned long long* a, unsigned long long c,
                                    unsigned long long v) {
  return atomicCASImpl(a, c, v);
}

template <class T>
inline T atomicExchImpl(T* a, T v) {
  return zerbal::host::atom(a).exchange(v);
}
inline int atomicExch(int* a, int v) {
  return atomicExchImpl(a, v);
}
inline unsigned atomicExch(unsigned* a, unsigned v) {
  return atomicExchImpl(a, v);
}
inline unsigned long long atomicExch(unsigned long long* a, unsigned long long v) {
  return atomicExchImpl(a, v);
}
inline float atomicExch(float* a, float v) {
  return atomicExchImpl(a, v);
}

template <class T, class Pick>
inline T atomicPick(T* a, T v, Pick pick) {
  auto ref = zerbal::host::atom(a);
  T old = ref.load();
  while (pick(v, old) && !ref.compare_exchange_weak(old, v)) {
  }
  return old;
}
#define ZERBAL_HOST_ATOMIC_MINMAX(T)                             \
  inline T atomicMax(T* a, T v) {                                \
    return atomicPick(a, v, [](T x, T old) { return x > old; }); \
  }                                                              \
  inline T atomicMin(T* a, T v) {                                \
    return atomicPick(a, v, [](T x, T old) { return x < old; }); \
  }
ZERBAL_HOST_ATOMIC_MINMAX(int)
ZERBAL_HOST_ATOMIC_MINMAX(unsigned)
ZERBAL_HOST_ATOMIC_MINMAX(long long)
ZERBAL_HOST_ATOMIC_MINMAX(unsigned long long)
#undef ZERBAL_HOST_ATOMIC_MINMAX

// ---- intrinsics and device math ----------------------------------------------------
// The host rounds every operation separately (-ffp-contract=off), which is what
// the _rn intrinsics promise.
inline double __drcp_rn(double x) {
  return 1.0 / x;
}
inline double __dmul_rn(double a, double b) {
  return a * b;
}
inline double __dadd_rn(double a, double b) {
  return a + b;
}
inline double __dsub_rn(double a, double b) {
  return a - b;
}
inline double __fma_rn(double a, double b, double c) {
  return std::fma(a, b, c);
}
// The math library's reciprocal square root (within an ulp on a GPU).
inline double rsqrt(double x) {
  return 1.0 / std::sqrt(x);
}
inline long long __double_as_longlong(double x) {
  return std::bit_cast<long long>(x);
}
inline double __longlong_as_double(long long x) {
  return std::bit_cast<double>(x);
}
template <class T>
inline T __ldg(const T* p) {
  return *p;
}
inline int __popc(unsigned x) {
  return std::popcount(x);
}

// CUDA's min and max for mixed integer and floating arguments.
template <class A, class B,
          class = std::enable_if_t<std::is_arithmetic_v<A> && std::is_arithmetic_v<B>>>
inline std::common_type_t<A, B> min(A a, B b) {
  using C = std::common_type_t<A, B>;
  if constexpr (std::is_floating_point_v<C>) return std::fmin(C(a), C(b));
  return C(a) < C(b) ? C(a) : C(b);
}
template <class A, class B,
          class = std::enable_if_t<std::is_arithmetic_v<A> && std::is_arithmetic_v<B>>>
inline std::common_type_t<A, B> max(A a, B b) {
  using C = std::common_type_t<A, B>;
  if constexpr (std::is_floating_point_v<C>) return std::fmax(C(a), C(b));
  return C(a) > C(b) ? C(a) : C(b);
}
