// What a kernel running on the host executor sees of its block: the built-in
// indices, the barrier and warp rendezvous, dynamic shared memory and the
// per-block accumulators of the collectives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

struct uint3 {
  unsigned x, y, z;
};

struct dim3 {
  unsigned x, y, z;
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
};

// Per OS thread; the executor sets them before it runs or resumes a thread.
inline thread_local uint3 threadIdx{0, 0, 0};
inline thread_local uint3 blockIdx{0, 0, 0};
inline thread_local dim3 blockDim{1, 1, 1};
inline thread_local dim3 gridDim{1, 1, 1};
constexpr int warpSize = 32;

namespace zerbal::host {

enum class WarpOp : std::uint8_t { Sync, Index, Up, Down, Xor, Ballot, Reduce };

// A block-wide barrier; every __syncthreads call site is its own barrier, so
// threads of one block waiting at different sites is reported as a deadlock.
void blockBarrier(const std::source_location& site);

// A warp rendezvous of the lanes in mask (exited lanes do not count); returns
// this lane's result.
std::uint64_t warpExchange(WarpOp op, unsigned mask, std::uint64_t value, int param, int width);

// Lanes of the calling thread's warp that exist and have not exited.
unsigned activeLanes();

// Combines two values of one type, given as bit patterns.
using CombineFn = std::uint64_t (*)(std::uint64_t, std::uint64_t);
// Writes a block's accumulated value to global memory atomically.
using FlushFn = void (*)(void* out, std::uint64_t value);

// Reduction over the warp (lanes in order), returned to every lane.
std::uint64_t warpCombine(std::uint64_t value, CombineFn combine);
// Reduction over the block (threads in order), returned to every thread.
std::uint64_t blockCombine(std::uint64_t value, CombineFn combine,
                           const std::source_location& site);
// A block's running value for one global result, flushed once at block end.
struct Accumulator {
  void* out;
  std::uint64_t value;
  CombineFn combine;
  FlushFn flush;
};
// The accumulator used last by this worker's block: the collectives' fast path.
inline thread_local Accumulator* t_lastAccumulator = nullptr;

// Folds value into the block's accumulator for out (slow path).
void blockAccumulate(void* out, std::uint64_t value, CombineFn combine, FlushFn flush);

void* dynamicSharedBase();

template <class T>
struct DynamicShared {
  operator T*() const { return static_cast<T*>(dynamicSharedBase()); }
};

}  // namespace zerbal::host
