#include "platform/host/executor.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <boost/context/detail/fcontext.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

#include "platform/host/control.h"
#include "platform/host/runtime_state.h"
#include "platform/host/shared_memory.h"
#include "platform/host/workers.h"

namespace zerbal::host {
namespace {

namespace ctx = boost::context::detail;

// ---- fibers ---------------------------------------------------------------------
// Kernels keep small frames; 256 KiB leaves room for local arrays of a few
// thousand doubles. Pages are committed only when touched.
constexpr std::size_t kStackBytes = 256 * 1024;
constexpr std::size_t kGuardBytes = 4096;

struct Fiber {
  ctx::fcontext_t context = nullptr;
  void* mapping = nullptr;
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  bool finished = false;
};

void fiberEntry(ctx::transfer_t t);

// ---- block state ------------------------------------------------------------------
enum class State : std::uint8_t { NotStarted, Ready, Running, WaitBlock, WaitWarp, Exited };

struct EmuThread {
  State state = State::NotStarted;
  Fiber* fiber = nullptr;
  // rendezvous request
  WarpOp op = WarpOp::Sync;
  unsigned mask = 0;
  int param = 0;
  int width = 32;
  std::uint64_t value = 0;
  CombineFn combine = nullptr;
  const char* siteFile = nullptr;
  unsigned siteLine = 0;
  std::uint64_t result = 0;
};

// Lanes of one warp that have not exited, and those waiting at a warp operation.
struct WarpMasks {
  unsigned live = 0;
  unsigned waiting = 0;
};

struct Block {
  const KernelLaunch* launch = nullptr;
  LoopState loop;
  std::vector<unsigned> order;
  std::vector<unsigned> position;  // inverse of order
  std::vector<EmuThread> threads;
  std::vector<WarpMasks> warps;
  unsigned current = 0;  // thread now running
  unsigned live = 0;
  unsigned arrived = 0;  // threads waiting at the block rendezvous
  Fiber* loopFiber = nullptr;
  std::vector<Accumulator> accumulators;  // t_lastAccumulator points in
};

struct Worker {
  ctx::fcontext_t scheduler = nullptr;
  std::vector<std::unique_ptr<Fiber>> fibers;
  std::vector<Fiber*> idle;
  Block block;
  std::uint64_t switches = 0;
  bool inKernel = false;
};

Worker* thisWorker() {
  return static_cast<Worker*>(t_executorWorker);
}

Worker& worker() {
  if (!t_executorWorker) t_executorWorker = new Worker;  // lives as long as its thread
  return *thisWorker();
}

Block& currentBlock() {
  Worker* w = thisWorker();
  if (!w || !w->inKernel) fatal("a device function was called outside a kernel");
  return w->block;
}

Fiber* acquireFiber(Worker& w, void (*fn)(void*), void* arg) {
  Fiber* f;
  if (!w.idle.empty()) {
    f = w.idle.back();
    w.idle.pop_back();
  } else {
    auto fresh = std::make_unique<Fiber>();
    void* m = mmap(nullptr, kStackBytes + kGuardBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) fatal("cannot map a fiber stack");
    mprotect(m, kGuardBytes, PROT_NONE);  // stacks grow down onto the guard page
    fresh->mapping = m;
    fresh->context = ctx::make_fcontext(static_cast<char*>(m) + kGuardBytes + kStackBytes,
                                        kStackBytes, fiberEntry);
    f = fresh.get();
    w.fibers.push_back(std::move(fresh));
  }
  f->fn = fn;
  f->arg = arg;
  f->finished = false;
  return f;
}

void releaseFiber(Worker& w, Fiber* f) {
  w.idle.push_back(f);
}

void fiberEntry(ctx::transfer_t t) {
  Fiber* self = static_cast<Fiber*>(t.data);
  thisWorker()->scheduler = t.fctx;
  for (;;) {
    self->fn(self->arg);
    self->finished = true;
    ctx::transfer_t back = ctx::jump_fcontext(thisWorker()->scheduler, nullptr);
    thisWorker()->scheduler = back.fctx;
  }
}

void resumeFiber(Worker& w, Fiber* f) {
  ctx::transfer_t r = ctx::jump_fcontext(f->context, f);
  f->context = r.fctx;
  ++w.switches;
}

// Called on a fiber: hands control back to the block's scheduler.
void suspend() {
  ctx::transfer_t back = ctx::jump_fcontext(thisWorker()->scheduler, nullptr);
  thisWorker()->scheduler = back.fctx;
}

std::string blockName(const Block& b) {
  return std::string("kernel ") + b.launch->name + ", block (" + std::to_string(blockIdx.x) + "," +
         std::to_string(blockIdx.y) + "," + std::to_string(blockIdx.z) + ")";
}

// ---- entering fiber mode ------------------------------------------------------------
void enterFiberMode(Block& b) {
  const unsigned n = b.loop.count;
  b.loop.pos = loopPosition(b.loop);
  b.loop.switched = true;
  b.threads.assign(n, EmuThread{});
  for (unsigned i = 0; i < n; ++i) {
    const unsigned t = b.loop.order ? b.loop.order[i] : i;
    b.threads[t].state = i < b.loop.pos ? State::Exited : State::NotStarted;
  }
  b.current = b.loop.order ? b.loop.order[b.loop.pos] : b.loop.pos;
  b.threads[b.current].state = State::Running;
  b.threads[b.current].fiber = b.loopFiber;
  b.live = n - b.loop.pos;
  b.arrived = 0;
  b.warps.assign((n + 31) / 32, WarpMasks{});
  for (unsigned t = 0; t < n; ++t)
    if (b.threads[t].state != State::Exited) b.warps[t / 32].live |= 1u << (t % 32);
}

bool fiberMode(const Block& b) {
  return b.loop.switched;
}

// ---- warps ------------------------------------------------------------------------
unsigned warpLanes(const Block& b, unsigned warp) {
  const unsigned first = warp * 32;
  const unsigned count = std::min(32u, b.loop.count - first);
  return count == 32 ? 0xffffffffu : ((1u << count) - 1u);
}

const char* warpOpName(WarpOp op) {
  switch (op) {
    case WarpOp::Sync:
      return "__syncwarp";
    case WarpOp::Index:
      return "__shfl_sync";
    case WarpOp::Up:
      return "__shfl_up_sync";
    case WarpOp::Down:
      return "__shfl_down_sync";
    case WarpOp::Xor:
      return "__shfl_xor_sync";
    case WarpOp::Ballot:
      return "__ballot_sync";
    case WarpOp::Reduce:
      return "warpReduce";
  }
  return "a warp operation";
}

// Lanes that must take part, or the result is undefined on a GPU: every lane
// of the warp for a reduction (its CUDA form shuffles over all of them), the
// mask of a shuffle. A barrier or a ballot may name lanes that have exited.
unsigned requiredLanes(const Block& b, unsigned warp, const EmuThread& t) {
  switch (t.op) {
    case WarpOp::Reduce:
      return warpLanes(b, warp);
    case WarpOp::Index:
    case WarpOp::Up:
    case WarpOp::Down:
    case WarpOp::Xor:
      return t.mask & warpLanes(b, warp);
    default:
      return 0;
  }
}

[[noreturn]] void exitedLaneNamed(const Block& b, unsigned warp, unsigned lane,
                                  const EmuThread& t) {
  fatal(blockName(b) + ": " + warpOpName(t.op) + " names thread " +
        std::to_string(warp * 32 + lane) +
        ", which has exited: every thread it names must reach it");
}

std::uint64_t laneResult(const Block& b, unsigned warp, unsigned lane, unsigned group) {
  const EmuThread& me = b.threads[warp * 32 + lane];
  auto valueOf = [&](int src) {
    if (!(group >> src & 1u))
      fatal(blockName(b) + ": " + warpOpName(me.op) + " in thread " +
            std::to_string(warp * 32 + lane) + " reads lane " + std::to_string(src) +
            ", which does not take part (not in the mask, or not in the block)");
    return b.threads[warp * 32 + unsigned(src)].value;
  };
  const int w = me.width >= 1 && me.width <= 32 ? me.width : 32;
  const int segment = int(lane) & ~(w - 1);
  switch (me.op) {
    case WarpOp::Sync:
      return 0;
    case WarpOp::Index:
      return valueOf(segment + (me.param & (w - 1)));
    case WarpOp::Up: {
      const int src = int(lane) - me.param;
      return src < segment ? me.value : valueOf(src);
    }
    case WarpOp::Down: {
      const int src = int(lane) + me.param;
      return src >= segment + w ? me.value : valueOf(src);
    }
    case WarpOp::Xor: {
      const int src = int(lane) ^ me.param;
      return src >= segment + w ? me.value : valueOf(src);
    }
    case WarpOp::Ballot: {
      std::uint64_t bits = 0;
      for (unsigned l = 0; l < 32; ++l)
        if ((group & me.mask) >> l & 1u && b.threads[warp * 32 + l].value) bits |= 1u << l;
      return bits;
    }
    case WarpOp::Reduce: {
      bool first = true;
      std::uint64_t acc = 0;
      for (unsigned l = 0; l < 32; ++l) {
        if (!(group >> l & 1u)) continue;
        const std::uint64_t v = b.threads[warp * 32 + l].value;
        acc = first ? v : me.combine(acc, v);
        first = false;
      }
      return acc;
    }
  }
  return 0;
}

unsigned groupOf(const EmuThread& t, unsigned live) {
  return (t.op == WarpOp::Reduce ? 0xffffffffu : t.mask) & live;
}

// The lanes of one group must meet at the same operation with the same mask.
void checkGroupAgrees(const Block& b, unsigned warp, unsigned group) {
  const EmuThread& first = b.threads[warp * 32 + unsigned(std::countr_zero(group))];
  for (unsigned l = 0; l < 32; ++l) {
    if (!(group >> l & 1u)) continue;
    const EmuThread& t = b.threads[warp * 32 + l];
    if (t.op != first.op || (t.op != WarpOp::Reduce && t.mask != first.mask))
      fatal(blockName(b) + ": lanes of warp " + std::to_string(warp) +
            " meet at different warp operations (" + warpOpName(first.op) + " and " +
            warpOpName(t.op) + ", or different masks)");
  }
}

void releaseGroup(Block& b, unsigned warp, unsigned group) {
  checkGroupAgrees(b, warp, group);
  std::uint64_t results[32];
  const unsigned first = unsigned(std::countr_zero(group));
  const bool reduce = b.threads[warp * 32 + first].op == WarpOp::Reduce;
  for (unsigned l = 0; l < 32; ++l) {
    if (!(group >> l & 1u)) continue;
    // A reduction has one result for the whole group.
    results[l] = reduce && l != first ? results[first] : laneResult(b, warp, l, group);
  }
  for (unsigned l = 0; l < 32; ++l) {
    if (!(group >> l & 1u)) continue;
    b.threads[warp * 32 + l].result = results[l];
    b.threads[warp * 32 + l].state = State::Ready;
  }
  b.warps[warp].waiting &= ~group;
}

// A lane arrived at a warp operation: release its group once all of the
// group's live lanes wait.
void laneArrived(Block& b, unsigned t) {
  const unsigned warp = t / 32;
  WarpMasks& w = b.warps[warp];
  const EmuThread& me = b.threads[t];
  if (const unsigned gone = requiredLanes(b, warp, me) & ~w.live)
    exitedLaneNamed(b, warp, unsigned(std::countr_zero(gone)), me);
  w.waiting |= 1u << (t % 32);
  const unsigned group = groupOf(me, w.live);
  if ((w.waiting & group) == group) releaseGroup(b, warp, group);
}

// A lane exited: groups that waited only for it can go on, unless they need it.
void laneExited(Block& b, unsigned t) {
  const unsigned warp = t / 32, bit = 1u << (t % 32);
  WarpMasks& w = b.warps[warp];
  for (unsigned pending = w.waiting; pending; pending &= pending - 1) {
    const EmuThread& waiter = b.threads[warp * 32 + unsigned(std::countr_zero(pending))];
    if (requiredLanes(b, warp, waiter) & bit) exitedLaneNamed(b, warp, t % 32, waiter);
  }
  w.live &= ~bit;
  for (unsigned pending = w.waiting; pending;) {
    const unsigned lane = unsigned(std::countr_zero(pending));
    const unsigned group = groupOf(b.threads[warp * 32 + lane], w.live);
    if ((w.waiting & group) == group) releaseGroup(b, warp, group);
    pending &= ~(group | 1u << lane) & w.waiting;
  }
}

// ---- the block rendezvous (barriers and block collectives) ----------------------------
void releaseBlock(Block& b) {
  const EmuThread* first = nullptr;
  for (const EmuThread& t : b.threads) {
    if (t.state != State::WaitBlock) continue;
    if (!first) {
      first = &t;
    } else if (t.siteLine != first->siteLine || t.combine != first->combine ||
               (t.siteFile != first->siteFile && std::string_view(t.siteFile) != first->siteFile)) {
      fatal(blockName(b) + ": threads wait at different barriers (" + first->siteFile + ":" +
            std::to_string(first->siteLine) + " and " + t.siteFile + ":" +
            std::to_string(t.siteLine) + ")");
    }
  }
  std::uint64_t result = 0;
  if (first && first->combine) {
    bool started = false;
    for (const EmuThread& t : b.threads) {
      if (t.state != State::WaitBlock) continue;
      result = started ? first->combine(result, t.value) : t.value;
      started = true;
    }
  }
  for (EmuThread& t : b.threads) {
    if (t.state != State::WaitBlock) continue;
    t.result = result;
    t.state = State::Ready;
  }
  b.arrived = 0;
}

std::uint64_t blockRendezvous(const std::source_location& site, std::uint64_t value,
                              CombineFn combine) {
  Block& b = currentBlock();
  if (!fiberMode(b)) enterFiberMode(b);
  EmuThread& me = b.threads[b.current];
  me.state = State::WaitBlock;
  me.siteFile = site.file_name();
  me.siteLine = site.line();
  me.value = value;
  me.combine = combine;
  if (combine && b.live != b.loop.count)
    fatal(blockName(b) + ": blockReduce at " + site.file_name() + ":" +
          std::to_string(site.line()) + " is reached after " +
          std::to_string(b.loop.count - b.live) +
          " of the block's threads exited: every thread must reach a block collective");
  if (++b.arrived == b.live) releaseBlock(b);
  if (me.state != State::Ready) suspend();
  me.state = State::Running;
  return me.result;
}

void threadExited(Block& b, unsigned t) {
  if (b.arrived > 0) {
    for (const EmuThread& waiter : b.threads)
      if (waiter.state == State::WaitBlock && waiter.combine)
        fatal(blockName(b) + ": thread " + std::to_string(t) + " exited while the block waits at " +
              "blockReduce at " + waiter.siteFile + ":" + std::to_string(waiter.siteLine) +
              ": every thread must reach a block collective");
  }
  b.threads[t].state = State::Exited;
  --b.live;
  if (b.arrived > 0 && b.arrived == b.live) releaseBlock(b);
  laneExited(b, t);
}

// ---- running a block ------------------------------------------------------------------
void loopTrampoline(void* arg) {
  Block& b = *static_cast<Block*>(arg);
  b.launch->loop(b.loop, b.launch->params);
}

[[noreturn]] void deadlock(Block& b) {
  unsigned atBlock = 0, atWarp = 0;
  for (const EmuThread& t : b.threads) {
    atBlock += t.state == State::WaitBlock;
    atWarp += t.state == State::WaitWarp;
  }
  fatal(blockName(b) + ": deadlock: " + std::to_string(atBlock) + " threads wait at a barrier, " +
        std::to_string(atWarp) + " at warp operations, and none can proceed");
}

void resumeThread(Worker& w, Block& b, unsigned t) {
  EmuThread& th = b.threads[t];
  b.current = t;
  setThreadIndex(b.loop, t);
  th.state = State::Running;
  resumeFiber(w, th.fiber);
  if (th.fiber->finished) {
    if (th.fiber != b.loopFiber) releaseFiber(w, th.fiber);
    threadExited(b, t);
  }
}

void schedule(Worker& w, Block& b) {
  const KernelLaunch& k = *b.launch;
  while (b.live > 0) {
    bool progressed = false;
    for (unsigned i = 0; i < b.loop.count; ++i) {
      const unsigned t = b.loop.order ? b.loop.order[i] : i;
      EmuThread& th = b.threads[t];
      if (th.state == State::NotStarted) {
        th.fiber = acquireFiber(w, k.thread, k.params);
        th.state = State::Ready;
      }
      if (th.state != State::Ready) continue;
      progressed = true;
      resumeThread(w, b, t);
    }
    if (!progressed) deadlock(b);
  }
}

void prepareOrder(Block& b, const Schedule& s, std::uint64_t blockLinear) {
  const unsigned n = b.loop.count;
  b.loop.order = nullptr;
  if (s.threads == ThreadOrder::Natural) return;
  b.order.resize(n);
  std::iota(b.order.begin(), b.order.end(), 0u);
  if (s.threads == ThreadOrder::Reverse) {
    std::reverse(b.order.begin(), b.order.end());
  } else {
    std::mt19937_64 rng(s.seed * 0x9e3779b97f4a7c15ull + blockLinear);
    std::shuffle(b.order.begin(), b.order.end(), rng);
  }
  b.position.resize(n);
  for (unsigned i = 0; i < n; ++i) b.position[b.order[i]] = i;
  b.loop.order = b.order.data();
}

void runBlock(const KernelLaunch& k, const Schedule& s, std::uint64_t linear) {
  Worker& w = worker();
  Block& b = w.block;
  const std::uint64_t gx = k.grid.x, gy = k.grid.y;
  blockIdx = uint3{unsigned(linear % gx), unsigned(linear / gx % gy), unsigned(linear / (gx * gy))};
  blockDim = k.block;
  gridDim = k.grid;
  threadIdx = uint3{0, 0, 0};
  b.launch = &k;
  b.loop.count = k.block.x * k.block.y * k.block.z;
  b.loop.oneDimensional = k.block.y == 1 && k.block.z == 1;
  b.loop.pos = 0;
  b.loop.switched = false;
  prepareOrder(b, s, linear);
  b.accumulators.clear();
  t_lastAccumulator = nullptr;
  startBlockSharedMemory(k.sharedBytes);
  w.inKernel = true;
  b.loopFiber = acquireFiber(w, loopTrampoline, &b);
  resumeFiber(w, b.loopFiber);
  if (fiberMode(b)) {
    if (b.loopFiber->finished) threadExited(b, b.current);
    schedule(w, b);
  }
  releaseFiber(w, b.loopFiber);
  w.inKernel = false;
  t_lastAccumulator = nullptr;
  for (const Accumulator& a : b.accumulators) {
    if (a.calls % b.loop.count != 0)
      fatal(blockName(b) + ": blockReduceToGlobal reached " + std::to_string(a.calls) +
            " times by a block of " + std::to_string(b.loop.count) +
            " threads: every thread must reach a block collective");
    a.flush(a.out, a.value);
  }
}

// ---- launch checks ------------------------------------------------------------------
const char* refusal(const KernelLaunch& k, cudaError_t* code) {
  *code = cudaErrorInvalidConfiguration;
  const dim3 g = k.grid, t = k.block;
  if (t.x == 0 || t.y == 0 || t.z == 0) return "a block dimension is 0";
  if (t.x > kMaxBlockDim[0] || t.y > kMaxBlockDim[1] || t.z > kMaxBlockDim[2])
    return "a block dimension exceeds its limit";
  if (std::uint64_t(t.x) * t.y * t.z > kMaxThreadsPerBlock)
    return "more than 1024 threads per block";
  if (g.x == 0 || g.y == 0 || g.z == 0) return "a grid dimension is 0";
  if (g.x > kMaxGridDim[0] || g.y > kMaxGridDim[1] || g.z > kMaxGridDim[2])
    return "a grid dimension exceeds its limit";
  *code = cudaErrorInvalidValue;
  if (k.sharedBytes > dynamicSharedLimit(k.address))
    return "dynamic shared memory exceeds the kernel's limit";
  return nullptr;
}

std::mutex g_abortMutex;
std::atomic<bool> g_abortOnRefusal{false};

}  // namespace

void setAbortOnRefusedLaunch(bool on) {
  g_abortOnRefusal = on;
}

std::string kernelNameFrom(const char* pretty) {
  std::string s(pretty);
  const auto at = s.find("kernel = ");
  if (at == std::string::npos) return s;
  std::string name = s.substr(at + 9);
  const auto end = name.rfind(']');
  if (end != std::string::npos) name.erase(end);
  if (name.starts_with("(& ")) name = name.substr(3, name.size() - 4);
  if (name.starts_with("& ")) name = name.substr(2);
  return name;
}

namespace {

std::string argumentName(const KernelLaunch& k, const PointerArgument& p) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", p.address);
  return std::string("kernel ") + k.name + ", argument " + std::to_string(p.index) + " (" +
         address + ")";
}

// Device and host memory are one here: a pointer that no allocation call
// produced would pass silently and fault on a GPU.
void checkPointerArguments(const KernelLaunch& k, std::uintptr_t* bases) {
  for (unsigned i = 0; i < k.pointerCount; ++i) {
    const PointerArgument& p = k.pointers[i];
    bases[i] = p.address ? allocationContaining(p.address) : 0;
    if (p.address && !bases[i])
      fatal(argumentName(k, p) +
            ": points to host memory that no cudaMalloc or cudaHostAlloc produced");
  }
}

void checkArgumentEnds(const KernelLaunch& k, const std::uintptr_t* bases) {
  for (unsigned i = 0; i < k.pointerCount; ++i)
    if (bases[i]) checkAllocationEnd(bases[i], argumentName(k, k.pointers[i]).c_str());
}

void runBlocks(const KernelLaunch& k) {
  const std::uint64_t blocks = std::uint64_t(k.grid.x) * k.grid.y * k.grid.z;
  const std::uint64_t threads = std::uint64_t(k.block.x) * k.block.y * k.block.z;
  AtomicCounters& c = atomicCounters();
  ++c.launches;
  c.blocks += blocks;
  c.threadSlots += blocks * threads;

  const Schedule s = zerbal::host::schedule();
  std::vector<std::uint64_t> permutation;
  if (s.shuffleBlocks && blocks > 1) {
    permutation.resize(blocks);
    std::iota(permutation.begin(), permutation.end(), std::uint64_t{0});
    std::mt19937_64 rng(s.seed ^ 0x5bd1e995u);
    std::shuffle(permutation.begin(), permutation.end(), rng);
  }
  auto blockAt = [&](std::uint64_t i) { return permutation.empty() ? i : permutation[i]; };
  auto flushSwitches = [&] {
    Worker& w = worker();
    c.fiberSwitches += w.switches;
    w.switches = 0;
  };

  // Small grids run inline: waking the pool costs more than they do.
  constexpr std::uint64_t kInlineThreadSlots = 16384;
  if (blocks == 1 || blocks * threads < kInlineThreadSlots || workerCount() == 1) {
    for (std::uint64_t i = 0; i < blocks; ++i) runBlock(k, s, blockAt(i));
    flushSwitches();
    return;
  }
  parallelFor(blocks, [&](std::size_t i) {
    runBlock(k, s, blockAt(i));
    flushSwitches();
  });
}

}  // namespace

void runGrid(const KernelLaunch& k) {
  cudaError_t code;
  if (const char* why = refusal(k, &code)) {
    ++atomicCounters().refusedLaunches;
    if (g_abortOnRefusal) {
      std::lock_guard lock(g_abortMutex);
      fatal(std::string("refused launch of kernel ") + k.name + ": " + why);
    }
    fail(code);
    return;
  }
  std::uintptr_t onStack[16];
  std::vector<std::uintptr_t> onHeap(k.pointerCount > 16 ? k.pointerCount : 0);
  std::uintptr_t* bases = onHeap.empty() ? onStack : onHeap.data();
  checkPointerArguments(k, bases);
  runBlocks(k);
  checkArgumentEnds(k, bases);
}

// ---- what kernels call ------------------------------------------------------------------
void blockBarrier(const std::source_location& site) {
  blockRendezvous(site, 0, nullptr);
}

std::uint64_t blockCombine(std::uint64_t value, CombineFn combine,
                           const std::source_location& site) {
  return blockRendezvous(site, value, combine);
}

std::uint64_t warpExchange(WarpOp op, unsigned mask, std::uint64_t value, int param, int width) {
  Block& b = currentBlock();
  if (!fiberMode(b)) enterFiberMode(b);
  EmuThread& me = b.threads[b.current];
  me.state = State::WaitWarp;
  me.op = op;
  me.mask = mask;
  me.value = value;
  me.param = param;
  me.width = width;
  laneArrived(b, b.current);
  if (me.state != State::Ready) suspend();
  me.state = State::Running;
  return me.result;
}

std::uint64_t warpCombine(std::uint64_t value, CombineFn combine) {
  Block& b = currentBlock();
  if (!fiberMode(b)) enterFiberMode(b);
  b.threads[b.current].combine = combine;
  return warpExchange(WarpOp::Reduce, 0xffffffffu, value, 0, 32);
}

unsigned activeLanes() {
  Block& b = currentBlock();
  if (fiberMode(b)) return b.warps[b.current / 32].live;
  // Loop mode: the threads before this one in the loop have exited.
  b.loop.pos = loopPosition(b.loop);
  const unsigned t = b.loop.order ? b.loop.order[b.loop.pos] : b.loop.pos;
  const unsigned w = t / 32;
  const unsigned lanes = warpLanes(b, w);
  unsigned active = 0;
  for (unsigned l = 0; l < 32; ++l) {
    if (!(lanes >> l & 1u)) continue;
    const unsigned pos = b.loop.order ? b.position[w * 32 + l] : w * 32 + l;
    if (pos >= b.loop.pos) active |= 1u << l;
  }
  return active;
}

void blockAccumulate(void* out, std::uint64_t value, CombineFn combine, FlushFn flush) {
  Block& b = currentBlock();
  for (Accumulator& a : b.accumulators) {
    if (a.out == out && a.flush == flush) {
      a.value = combine(a.value, value);
      ++a.calls;
      t_lastAccumulator = &a;
      return;
    }
  }
  b.accumulators.push_back(Accumulator{out, value, combine, flush, 1});
  t_lastAccumulator = &b.accumulators.back();
}

}  // namespace zerbal::host
