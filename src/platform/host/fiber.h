// The fibers of one worker thread: each thread of a block that synchronises
// runs on a fiber of its own, and a thread that waits hands the worker
// directly to the next thread that can run (one switch per resume).
// Internal to src/platform/host/.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host/fiber_switch.h"

namespace zerbal::host {

class FiberPool;

struct Fiber {
  void* context = nullptr;  // where it resumes
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  unsigned thread = 0;  // the block thread it runs
  FiberPool* pool = nullptr;
};

class FiberPool {
 public:
  // Runs on every fiber, for good: calls the fiber's function, then retires
  // the fiber, and again once the fiber is acquired anew.
  using RunFn = void (*)(FiberPool& pool);

  explicit FiberPool(RunFn run);
  FiberPool(const FiberPool&) = delete;
  FiberPool& operator=(const FiberPool&) = delete;
  ~FiberPool();

  // The worker thread's own stack, as a fiber to switch back to.
  Fiber* main() { return &main_; }
  Fiber* running() const { return running_; }

  // An idle fiber that will run fn(arg) when switched to.
  Fiber* acquire(void (*fn)(void*), void* arg);
  // Suspends the running fiber and resumes `to`; returns when some fiber
  // switches back to the caller.
  void switchTo(Fiber* to) {
    Fiber* from = running_;
    running_ = to;
    ++switches_;
    zerbal_fiber_switch(&from->context, to->context, from);
    if (retiring_) arrived();
  }
  // Leaves the running fiber, whose function returned, for `to`; the fiber
  // becomes idle once the switch is done. Returns when the fiber is acquired
  // and switched to again.
  void retire(Fiber* to) {
    retiring_ = running_;
    switchTo(to);
  }

  std::uint64_t takeSwitches() {
    const std::uint64_t n = switches_;
    switches_ = 0;
    return n;
  }

  static constexpr unsigned kCapacity = 1025;  // a block's threads and its loop

  // Runs fibers' functions, from a fresh fiber's first switch on.
  [[noreturn]] static void entry(void* from);

 private:
  void arrived();
  Fiber* create();

  RunFn run_;
  Fiber main_;
  Fiber* running_;
  Fiber* retiring_ = nullptr;
  std::unique_ptr<Fiber[]> fibers_;
  unsigned created_ = 0;
  std::vector<Fiber*> idle_;
  unsigned char* arena_ = nullptr;
  std::uint64_t switches_ = 0;
};

}  // namespace zerbal::host
