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

// The host layer's per-worker state that every thread slot reads. It lives in
// a small shared library of its own (tls/worker_tls.cpp) so that the
// initial-exec model can reach it with one instruction from an executable and
// from the Python module alike. Only that library's variables may use the
// model: a library loaded at run time that uses it for a variable of its own
// needs its whole thread-local block (the kernels' static shared memory among
// it) in the few hundred bytes of static space, and fails to load.
// constinit spares the accesses the check for a dynamic initialiser.
#define ZERBAL_HOST_TLS \
  constinit thread_local __attribute__((tls_model("initial-exec"), visibility("default")))

// Per OS thread; the executor sets them before it runs or resumes a thread.
extern ZERBAL_HOST_TLS uint3 threadIdx;
extern ZERBAL_HOST_TLS uint3 blockIdx;
extern ZERBAL_HOST_TLS dim3 blockDim;
extern ZERBAL_HOST_TLS dim3 gridDim;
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
  std::uint64_t calls;  // every thread of the block must make each call
};
// The accumulator used last by this worker's block: the collectives' fast path.
extern ZERBAL_HOST_TLS Accumulator* t_lastAccumulator;

// Folds value into the block's accumulator for out (slow path).
void blockAccumulate(void* out, std::uint64_t value, CombineFn combine, FlushFn flush);

// The running block's dynamic shared memory.
extern ZERBAL_HOST_TLS void* t_dynamicShared;

// Blocks run on this worker so far, and the one whose static shared memory
// was last filled with the NaN pattern.
extern ZERBAL_HOST_TLS std::uint64_t t_blockSerial;
extern ZERBAL_HOST_TLS std::uint64_t t_staticSharedBlock;
// The executor's state for this worker (executor.cpp).
extern ZERBAL_HOST_TLS void* t_executorWorker;
void poisonStaticShared();

// Comes before every static shared declaration: the first one a block passes
// fills the static shared memory (of every kernel) with the NaN pattern.
struct StaticSharedDeclaration {
  StaticSharedDeclaration() {
    if (t_staticSharedBlock != t_blockSerial) poisonStaticShared();
  }
};

template <class T>
struct DynamicShared {
  operator T*() const { return static_cast<T*>(t_dynamicShared); }
};

}  // namespace zerbal::host
