// Runs a kernel launch on the host: checks it against the device limits, then
// runs its blocks on the worker pool. A block starts as a plain loop over its
// threads; the first synchronisation switches it to one fiber per thread.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/host/block_context.h"
#include "platform/host/runtime.h"

namespace zerbal::host {

// What the loop-mode runner of a block needs, kept in the block's context.
struct LoopState {
  unsigned count = 0;               // threads in the block
  const unsigned* order = nullptr;  // thread of each loop position; null: natural
  unsigned pos = 0;                 // loop position now running (perturbed orders only)
  bool oneDimensional = true;
  bool switched = false;  // the block left loop mode
};

inline void setThreadIndex(const LoopState& s, unsigned t) {
  if (s.oneDimensional) {  // y and z stay 0 for the whole block
    threadIdx.x = t;
    return;
  }
  const unsigned bx = blockDim.x, by = blockDim.y;
  threadIdx = uint3{t % bx, (t / bx) % by, t / (bx * by)};
}

using BlockLoopFn = void (*)(LoopState&, void* params);
using ThreadFn = void (*)(void* params);

// A kernel argument that is a pointer: on a GPU it must point into device or
// mapped memory.
struct PointerArgument {
  unsigned index;
  const void* address;
};

struct KernelLaunch {
  const void* address;
  const char* name;
  dim3 grid;
  dim3 block;
  std::size_t sharedBytes;
  BlockLoopFn loop;
  ThreadFn thread;
  void* params;
  const PointerArgument* pointers;
  unsigned pointerCount;
};

void runGrid(const KernelLaunch& launch);

std::string kernelNameFrom(const char* prettyFunction);

template <auto kernel>
const char* kernelName() {
  static const std::string name = kernelNameFrom(__PRETTY_FUNCTION__);
  return name.c_str();
}

template <class F>
struct KernelTraits;
template <class... P>
struct KernelTraits<void (*)(P...)> {
  using Params = std::tuple<std::decay_t<P>...>;
};

template <auto kernel, class Params>
void runThread(Params& params) {
  std::apply([](auto&... a) { kernel(a...); }, params);
}

template <auto kernel, class Params>
void blockLoop(LoopState& s, void* p) {
  // A private copy: stores through the kernel's pointers cannot alias it, so
  // the arguments stay in registers across the loop.
  Params params = *static_cast<Params*>(p);
  if (!s.order) {  // in natural order the position is the thread's own index
    for (unsigned t = 0; t < s.count; ++t) {
      setThreadIndex(s, t);
      runThread<kernel>(params);
      if (s.switched) return;
    }
    return;
  }
  for (unsigned i = 0; i < s.count; ++i) {
    s.pos = i;
    setThreadIndex(s, s.order[i]);
    runThread<kernel>(params);
    if (s.switched) return;
  }
}

// The loop position of the thread now running in loop mode.
inline unsigned loopPosition(const LoopState& s) {
  if (s.order) return s.pos;
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}

template <auto kernel, class Params>
void threadEntry(void* p) {
  runThread<kernel>(*static_cast<Params*>(p));
}

template <class T>
constexpr bool isDataPointer =
    std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>;

template <class Params, std::size_t... I>
constexpr unsigned countPointers(std::index_sequence<I...>) {
  return (0u + ... + unsigned(isDataPointer<std::tuple_element_t<I, Params>>));
}

template <class Params, std::size_t... I>
void collectPointers(const Params& params, PointerArgument* out, std::index_sequence<I...>) {
  unsigned n = 0;
  [[maybe_unused]] auto add = [&](unsigned index, const auto& arg) {
    if constexpr (isDataPointer<std::decay_t<decltype(arg)>>)
      out[n++] = PointerArgument{index, (const void*)arg};
  };
  (add(unsigned(I), std::get<I>(params)), ...);
}

template <auto kernel, class... Args>
void launchKernel(dim3 grid, dim3 block, std::size_t sharedBytes, cudaStream_t, Args&&... args) {
  using Params = typename KernelTraits<decltype(kernel)>::Params;
  using Indices = std::make_index_sequence<std::tuple_size_v<Params>>;
  constexpr unsigned kPointers = countPointers<Params>(Indices{});
  Params params(std::forward<Args>(args)...);
  PointerArgument pointers[kPointers > 0 ? kPointers : 1];
  collectPointers(params, pointers, Indices{});
  runGrid(KernelLaunch{reinterpret_cast<const void*>(kernel), kernelName<kernel>(), grid, block,
                       sharedBytes, &blockLoop<kernel, Params>, &threadEntry<kernel, Params>,
                       &params, pointers, kPointers});
}

}  // namespace zerbal::host
