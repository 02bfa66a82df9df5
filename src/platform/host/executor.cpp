#include "platform/host/executor.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/control.h"
#include "platform/host/fiber.h"
#include "platform/host/runtime_state.h"
#include "platform/host/shared_memory.h"
#include "platform/host/workers.h"

namespace zerbal::host {
namespace {

// ---- block state ------------------------------------------------------------------
enum class State : std::uint8_t { NotStarted, Ready, Running, WaitBlock, WaitWarp, Exited };

// A thread's pending warp operation.
struct WarpRequest {
  WarpOp op = WarpOp::Sync;
  unsigned mask = 0;
  int param = 0;
  int width = 32;
  CombineFn combine = nullptr;
};

// Lanes of one warp that have not exited, and those waiting at a warp operation.
struct WarpMasks {
  unsigned live = 0;
  unsigned waiting = 0;
};

// Threads that can run, in the order they will: each thread is in it at most
// once. Lanes a warp operation released go first, so that a warp runs its
// shuffles to completion before the next warp starts (CUDA promises no order
// between warps without a barrier); everything else goes last.
class ReadyQueue {
 public:
  void reset(unsigned threads) {
    capacity_ = std::bit_ceil(std::max(threads, 1u));
    slots_.resize(capacity_);
    head_ = count_ = 0;
  }
  void pushBack(unsigned t) { slots_[(head_ + count_++) & (capacity_ - 1)] = t; }
  void pushFront(unsigned t) {
    head_ = (head_ - 1) & (capacity_ - 1);
    slots_[head_] = t;
    ++count_;
  }
  bool pop(unsigned& t) {
    if (count_ == 0) return false;
    t = slots_[head_];
    head_ = (head_ + 1) & (capacity_ - 1);
    --count_;
    return true;
  }

 private:
  std::vector<unsigned> slots_;
  unsigned capacity_ = 1, head_ = 0, count_ = 0;
};

struct Block {
  const KernelLaunch* launch = nullptr;
  LoopState loop;
  std::vector<unsigned> order;
  std::vector<unsigned> position;  // inverse of order
  // Per thread, from the switch to fiber mode on.
  std::vector<State> state;
  std::vector<Fiber*> fiber;
  std::vector<std::uint64_t> value;   // offered at the rendezvous
  std::vector<std::uint64_t> result;  // returned from it
  std::vector<WarpRequest> request;
  std::vector<WarpMasks> warps;
  ReadyQueue ready;
  unsigned current = 0;  // thread now running
  unsigned live = 0;
  // The block rendezvous the waiting threads meet at.
  unsigned arrived = 0;
  const char* siteFile = nullptr;
  unsigned siteLine = 0;
  CombineFn siteCombine = nullptr;
  std::vector<Accumulator> accumulators;  // t_lastAccumulator points in
};

[[noreturn]] void runFibers(FiberPool& pool);

struct Worker {
  FiberPool fibers{runFibers};
  Block block;
  bool inKernel = false;
};

Worker* thisWorker() {
  return static_cast<Worker*>(t_executorWorker);
}

Worker& worker() {
  if (!t_executorWorker) {
    // Freed when the thread ends: threads of the caller's program come and go.
    thread_local std::unique_ptr<Worker, void (*)(Worker*)> owned(new Worker, [](Worker* w) {
      t_executorWorker = nullptr;
      delete w;
    });
    t_executorWorker = owned.get();
  }
  return *thisWorker();
}

[[noreturn, gnu::cold, gnu::noinline]] void outsideAKernel() {
  fatal("a device function was called outside a kernel");
}

Block& currentBlock() {
  Worker* w = thisWorker();
  if (!w || !w->inKernel) outsideAKernel();
  return w->block;
}

std::string blockName(const Block& b) {
  return std::string("kernel ") + b.launch->name + ", block (" + std::to_string(blockIdx.x) + "," +
         std::to_string(blockIdx.y) + "," + std::to_string(blockIdx.z) + ")";
}

unsigned threadAt(const Block& b, unsigned position) {
  return b.loop.order ? b.loop.order[position] : position;
}

// ---- entering fiber mode ------------------------------------------------------------
// The thread now running in the loop goes on on the loop's fiber; the ones
// before it have exited, the ones after it are queued to start.
void enterFiberMode(Worker& w, Block& b) {
  const unsigned n = b.loop.count;
  b.loop.pos = loopPosition(b.loop);
  b.loop.switched = true;
  b.state.assign(n, State::NotStarted);
  b.fiber.assign(n, nullptr);
  b.value.resize(n);
  b.result.resize(n);
  b.request.resize(n);
  b.warps.assign((n + 31) / 32, WarpMasks{});
  b.ready.reset(n);
  for (unsigned i = 0; i < n; ++i) {
    const unsigned t = threadAt(b, i);
    if (i < b.loop.pos) {
      b.state[t] = State::Exited;
      continue;
    }
    b.warps[t / 32].live |= 1u << (t % 32);
    if (i > b.loop.pos) b.ready.pushBack(t);
  }
  b.current = threadAt(b, b.loop.pos);
  b.state[b.current] = State::Running;
  b.fiber[b.current] = w.fibers.running();
  w.fibers.running()->thread = b.current;
  b.live = n - b.loop.pos;
  b.arrived = 0;
}

bool fiberMode(const Block& b) {
  return b.loop.switched;
}

// ---- handing the worker from thread to thread ----------------------------------------
[[noreturn, gnu::cold, gnu::noinline]] void deadlock(const Block& b) {
  unsigned atBlock = 0, atWarp = 0;
  for (State s : b.state) {
    atBlock += s == State::WaitBlock;
    atWarp += s == State::WaitWarp;
  }
  fatal(blockName(b) + ": deadlock: " + std::to_string(atBlock) + " threads wait at a barrier, " +
        std::to_string(atWarp) + " at warp operations, and none can proceed");
}

// The fiber of the next thread to run, started if need be; the worker's own
// stack once every thread has exited.
[[gnu::always_inline]] inline Fiber* next(Worker& w, Block& b) {
  unsigned t;
  if (!b.ready.pop(t)) {
    if (b.live == 0) return w.fibers.main();
    deadlock(b);
  }
  b.current = t;
  b.state[t] = State::Running;
  setThreadIndex(b.loop, t);
  if (!b.fiber[t]) {
    b.fiber[t] = w.fibers.acquire(b.launch->thread, b.launch->params);
    b.fiber[t]->thread = t;
  }
  return b.fiber[t];
}

// The running thread waits: it resumes once released and handed the worker.
[[gnu::always_inline]] inline void wait(Block& b) {
  Worker& w = *thisWorker();
  w.fibers.switchTo(next(w, b));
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
unsigned requiredLanes(const Block& b, unsigned warp, const WarpRequest& r) {
  switch (r.op) {
    case WarpOp::Reduce:
      return warpLanes(b, warp);
    case WarpOp::Index:
    case WarpOp::Up:
    case WarpOp::Down:
    case WarpOp::Xor:
      return r.mask & warpLanes(b, warp);
    default:
      return 0;
  }
}

[[noreturn, gnu::cold, gnu::noinline]] void exitedLaneNamed(const Block& b, unsigned warp,
                                                            unsigned lane, const WarpRequest& r) {
  fatal(blockName(b) + ": " + warpOpName(r.op) + " names thread " +
        std::to_string(warp * 32 + lane) +
        ", which has exited: every thread it names must reach it");
}

[[noreturn, gnu::cold, gnu::noinline]] void readsAbsentLane(const Block& b, unsigned t, WarpOp op,
                                                            int src) {
  fatal(blockName(b) + ": " + warpOpName(op) + " in thread " + std::to_string(t) + " reads lane " +
        std::to_string(src) + ", which does not take part (not in the mask, or not in the block)");
}

[[noreturn, gnu::cold, gnu::noinline]] void groupDisagrees(const Block& b, unsigned warp,
                                                           WarpOp first, WarpOp other) {
  fatal(blockName(b) + ": lanes of warp " + std::to_string(warp) +
        " meet at different warp operations (" + warpOpName(first) + " and " + warpOpName(other) +
        ", or different masks)");
}

// A shuffle's result for one lane: its source lane's value, or its own where
// the source lies outside its segment of `width` lanes.
std::uint64_t shuffled(const Block& b, unsigned base, unsigned lane, unsigned group) {
  const WarpRequest& r = b.request[base + lane];
  const int w = r.width >= 1 && r.width <= 32 ? r.width : 32;
  const int segment = int(lane) & ~(w - 1);
  int src;
  switch (r.op) {
    case WarpOp::Index:
      src = segment + (r.param & (w - 1));
      break;
    case WarpOp::Up:
      src = int(lane) - r.param;
      if (src < segment) return b.value[base + lane];
      break;
    case WarpOp::Down:
      src = int(lane) + r.param;
      if (unsigned(src) >= unsigned(segment + w)) return b.value[base + lane];
      break;
    default:  // Xor
      src = int(lane) ^ r.param;
      if (unsigned(src) >= unsigned(segment + w)) return b.value[base + lane];
      break;
  }
  if (!(group >> src & 1u)) readsAbsentLane(b, base + lane, r.op, src);
  return b.value[base + unsigned(src)];
}

unsigned groupOf(const WarpRequest& r, unsigned live) {
  return (r.op == WarpOp::Reduce ? 0xffffffffu : r.mask) & live;
}

// The lanes of a group meet at one operation with one mask: every lane's
// result, then the waiting lanes queued, in lane order, ahead of the other
// threads.
void releaseGroup(Block& b, unsigned warp, unsigned group) {
  const unsigned base = warp * 32;
  const WarpRequest& first = b.request[base + unsigned(std::countr_zero(group))];
  for (unsigned rest = group; rest; rest &= rest - 1) {
    const WarpRequest& r = b.request[base + unsigned(std::countr_zero(rest))];
    if (r.op != first.op || (r.op != WarpOp::Reduce && r.mask != first.mask))
      groupDisagrees(b, warp, first.op, r.op);
  }
  const std::uint64_t* value = &b.value[base];
  std::uint64_t* result = &b.result[base];
  std::uint64_t common = 0;  // the one result of a barrier, ballot or reduction
  switch (first.op) {
    case WarpOp::Sync:
      break;
    case WarpOp::Ballot:
      for (unsigned rest = group & first.mask; rest; rest &= rest - 1) {
        const unsigned l = unsigned(std::countr_zero(rest));
        if (value[l]) common |= 1u << l;
      }
      break;
    case WarpOp::Reduce: {
      unsigned rest = group;
      common = value[std::countr_zero(rest)];
      for (rest &= rest - 1; rest; rest &= rest - 1)
        common = first.combine(common, value[std::countr_zero(rest)]);
      break;
    }
    default:
      for (unsigned rest = group; rest; rest &= rest - 1) {
        const unsigned l = unsigned(std::countr_zero(rest));
        result[l] = shuffled(b, base, l, group);
      }
      break;
  }
  const bool shuffle =
      first.op != WarpOp::Sync && first.op != WarpOp::Ballot && first.op != WarpOp::Reduce;
  for (unsigned rest = group; rest;) {  // from the highest lane down
    const unsigned l = 31 - unsigned(std::countl_zero(rest));
    rest &= ~(1u << l);
    if (!shuffle) result[l] = common;
    b.state[base + l] = State::Ready;
    if (base + l != b.current) b.ready.pushFront(base + l);  // the releasing lane goes on at once
  }
  b.warps[warp].waiting &= ~group;
}

// A lane arrived at a warp operation: release its group once all of the
// group's live lanes wait.
void laneArrived(Block& b, unsigned t) {
  const unsigned warp = t / 32;
  WarpMasks& w = b.warps[warp];
  const WarpRequest& me = b.request[t];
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
    const WarpRequest& waiter = b.request[warp * 32 + unsigned(std::countr_zero(pending))];
    if (requiredLanes(b, warp, waiter) & bit) exitedLaneNamed(b, warp, t % 32, waiter);
  }
  w.live &= ~bit;
  for (unsigned pending = w.waiting; pending;) {
    const unsigned lane = unsigned(std::countr_zero(pending));
    const unsigned group = groupOf(b.request[warp * 32 + lane], w.live);
    if ((w.waiting & group) == group) releaseGroup(b, warp, group);
    pending &= ~(group | 1u << lane) & w.waiting;
  }
}

// ---- the block rendezvous (barriers and block collectives) ----------------------------
std::string siteName(const char* file, unsigned line) {
  return std::string(file) + ":" + std::to_string(line);
}

// Every thread that has not exited waits. A collective combines the values
// in thread order, so its result does not depend on the schedule; one pass
// then queues the threads in loop order.
void releaseBlock(Block& b) {
  const unsigned n = b.loop.count;
  std::uint64_t total = 0;
  if (b.siteCombine) {
    bool started = false;
    for (unsigned t = 0; t < n; ++t) {
      if (b.state[t] != State::WaitBlock) continue;
      total = started ? b.siteCombine(total, b.value[t]) : b.value[t];
      started = true;
    }
  }
  for (unsigned i = 0; i < n; ++i) {
    const unsigned t = threadAt(b, i);
    if (b.state[t] != State::WaitBlock) continue;
    b.state[t] = State::Ready;
    b.result[t] = total;
    if (t != b.current) b.ready.pushBack(t);  // the releasing thread goes on at once
  }
  b.arrived = 0;
}

// The messages live out of line: the rendezvous's frame sits on every
// waiting fiber's stack, and the smaller it is the fewer cache lines a
// resume touches.
[[noreturn, gnu::cold, gnu::noinline]] void collectiveAfterExits(const Block& b) {
  fatal(blockName(b) + ": blockReduce at " + siteName(b.siteFile, b.siteLine) +
        " is reached after " + std::to_string(b.loop.count - b.live) +
        " of the block's threads exited: every thread must reach a block collective");
}

[[noreturn, gnu::cold, gnu::noinline]] void differentBarriers(const Block& b,
                                                              const std::source_location& site) {
  fatal(blockName(b) + ": threads wait at different barriers (" + siteName(b.siteFile, b.siteLine) +
        " and " + siteName(site.file_name(), site.line()) + ")");
}

[[noreturn, gnu::cold, gnu::noinline]] void exitDuringCollective(const Block& b, unsigned t) {
  fatal(blockName(b) + ": thread " + std::to_string(t) + " exited while the block waits at " +
        "blockReduce at " + siteName(b.siteFile, b.siteLine) +
        ": every thread must reach a block collective");
}

[[gnu::always_inline]] inline std::uint64_t blockRendezvous(const std::source_location& site,
                                                            std::uint64_t value,
                                                            CombineFn combine) {
  Block& b = currentBlock();
  if (!fiberMode(b)) enterFiberMode(*thisWorker(), b);
  const unsigned me = b.current;
  if (b.arrived == 0) {
    b.siteFile = site.file_name();
    b.siteLine = site.line();
    b.siteCombine = combine;
    if (combine && b.live != b.loop.count) collectiveAfterExits(b);
  } else if (site.line() != b.siteLine || combine != b.siteCombine ||
             (site.file_name() != b.siteFile && std::string_view(site.file_name()) != b.siteFile)) {
    differentBarriers(b, site);
  }
  b.state[me] = State::WaitBlock;
  b.value[me] = value;
  if (++b.arrived == b.live) releaseBlock(b);
  if (b.state[me] != State::Ready) wait(b);
  b.state[me] = State::Running;
  return b.result[me];
}

void threadExited(Block& b, unsigned t) {
  if (b.arrived > 0 && b.siteCombine) exitDuringCollective(b, t);
  b.state[t] = State::Exited;
  --b.live;
  if (b.arrived > 0 && b.arrived == b.live) releaseBlock(b);
  laneExited(b, t);
}

// ---- running a block ------------------------------------------------------------------
void loopTrampoline(void* arg) {
  Block& b = *static_cast<Block*>(arg);
  b.launch->loop(b.loop, b.launch->params);
}

// Every fiber's life: its function is a thread of the block (or the block's
// loop); once it returns, in fiber mode that thread has exited, in loop mode
// the whole block is done.
void runFibers(FiberPool& pool) {
  Worker& w = *thisWorker();
  for (;;) {
    Fiber* self = pool.running();
    self->fn(self->arg);
    Block& b = w.block;
    if (fiberMode(b)) {
      threadExited(b, self->thread);
      pool.retire(next(w, b));
    } else {
      pool.retire(pool.main());
    }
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
  w.fibers.switchTo(w.fibers.acquire(loopTrampoline, &b));  // back once every thread exited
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
  auto flushSwitches = [&] { c.fiberSwitches += worker().fibers.takeSwitches(); };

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
  if (!testBuildChecks() || k.pointerCount == 0) {
    runBlocks(k);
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

namespace {

[[gnu::always_inline]] inline std::uint64_t warpRendezvous(const WarpRequest& request,
                                                           std::uint64_t value) {
  Block& b = currentBlock();
  if (!fiberMode(b)) enterFiberMode(*thisWorker(), b);
  const unsigned me = b.current;
  b.state[me] = State::WaitWarp;
  b.request[me] = request;
  b.value[me] = value;
  laneArrived(b, me);
  if (b.state[me] != State::Ready) wait(b);
  b.state[me] = State::Running;
  return b.result[me];
}

}  // namespace

std::uint64_t warpExchange(WarpOp op, unsigned mask, std::uint64_t value, int param, int width) {
  return warpRendezvous(WarpRequest{op, mask, param, width, nullptr}, value);
}

std::uint64_t warpCombine(std::uint64_t value, CombineFn combine) {
  return warpRendezvous(WarpRequest{WarpOp::Reduce, 0xffffffffu, 0, 32, combine}, value);
}

unsigned activeLanes() {
  Block& b = currentBlock();
  if (fiberMode(b)) return b.warps[b.current / 32].live;
  // Loop mode: the threads before this one in the loop have exited.
  b.loop.pos = loopPosition(b.loop);
  const unsigned t = threadAt(b, b.loop.pos);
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
