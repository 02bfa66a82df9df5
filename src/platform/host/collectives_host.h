// Host form of the collectives: a reduction to global memory folds into a
// per-block accumulator (no suspension at all); one returned to the threads
// suspends each thread once and combines the values in thread order.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <type_traits>

#include "platform/host/kernel_language.h"

namespace zerbal {
namespace host_detail {

template <class T, class Op>
std::uint64_t combine(std::uint64_t a, std::uint64_t b) {
  return host::toBits<T>(Op{}(host::fromBits<T>(a), host::fromBits<T>(b)));
}

template <class T, class Op>
void flush(void* out, std::uint64_t value) {
  T* target = static_cast<T*>(out);
  const T v = host::fromBits<T>(value);
  if constexpr (std::is_same_v<Op, SumOp>) {
    atomicAdd(target, v);
  } else {
    std::atomic_ref<T> ref(*target);
    T old = ref.load();
    while (!ref.compare_exchange_weak(old, Op{}(old, v))) {
    }
  }
}

}  // namespace host_detail

template <class T, class Op>
inline T warpReduce(T v, Op) {
  return host::fromBits<T>(host::warpCombine(host::toBits(v), &host_detail::combine<T, Op>));
}

template <class T, class Op>
inline T blockReduce(T v, Op, std::source_location site = std::source_location::current()) {
  return host::fromBits<T>(host::blockCombine(host::toBits(v), &host_detail::combine<T, Op>, site));
}

template <class T, class Op>
inline void blockReduceToGlobal(T* out, T v, Op op) {
  host::Accumulator* a = host::t_lastAccumulator;
  if (a && a->out == out && a->flush == &host_detail::flush<T, Op>) {
    a->value = host::toBits(op(host::fromBits<T>(a->value), v));
    ++a->calls;
    return;
  }
  host::blockAccumulate(out, host::toBits(v), &host_detail::combine<T, Op>,
                        &host_detail::flush<T, Op>);
}

}  // namespace zerbal
