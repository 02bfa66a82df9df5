#include "platform/host/fiber.h"

#include <sys/mman.h>

#include "platform/host/fiber_switch.h"
#include "platform/host/runtime_state.h"

extern "C" void zerbal_fiber_entry(void* from) {
  zerbal::host::FiberPool::entry(from);
}

namespace zerbal::host {
namespace {

// Kernels keep small frames (a GPU thread's default stack is 1 KiB); 64 KiB
// leaves room for a few thousand bytes of locals and the error paths. Pages
// are committed only when touched.
constexpr std::size_t kStackBytes = 64 * 1024;
constexpr std::size_t kGuardBytes = 4096;
// Stack tops staggered by a cache line per fiber, over 64 KiB: the fibers'
// hot top frames fall in different cache sets instead of all in one.
constexpr std::size_t kColourBytes = 64 * 1024;
constexpr std::size_t kSlotBytes = kGuardBytes + kStackBytes + kColourBytes;

}  // namespace

FiberPool::FiberPool(RunFn run) : run_(run), running_(&main_), fibers_(new Fiber[kCapacity]) {
  main_.pool = this;
  idle_.reserve(kCapacity);
}

FiberPool::~FiberPool() {
  if (arena_) munmap(arena_, kSlotBytes * kCapacity);
}

Fiber* FiberPool::create() {
  if (created_ == kCapacity) fatal("more fibers than a block has threads");
  if (!arena_) {
    void* m = mmap(nullptr, kSlotBytes * kCapacity, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) fatal("cannot map the fiber stacks");
    arena_ = static_cast<unsigned char*>(m);
  }
  const unsigned slot = created_++;
  unsigned char* bottom = arena_ + kSlotBytes * slot;
  mprotect(bottom, kGuardBytes, PROT_NONE);  // stacks grow down onto the guard page
  const std::size_t colour = slot * 64 % kColourBytes;
  unsigned char* top = bottom + kGuardBytes + kStackBytes + colour;
  Fiber* f = &fibers_[slot];
  f->pool = this;
  f->context = makeFiberContext(top, kStackBytes + colour);
  return f;
}

Fiber* FiberPool::acquire(void (*fn)(void*), void* arg) {
  Fiber* f;
  if (!idle_.empty()) {
    f = idle_.back();
    idle_.pop_back();
  } else {
    f = create();
  }
  f->fn = fn;
  f->arg = arg;
  return f;
}

// On the fiber just resumed: release the fiber that left for good.
void FiberPool::arrived() {
  idle_.push_back(retiring_);
  retiring_ = nullptr;
}

void FiberPool::entry(void* from) {
  FiberPool* pool = static_cast<Fiber*>(from)->pool;
  if (pool->retiring_) pool->arrived();
  pool->run_(*pool);
  fatal("a fiber's run loop returned");
}

}  // namespace zerbal::host
