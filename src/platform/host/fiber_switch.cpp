#include "platform/host/fiber_switch.h"

#include <cstdint>

#if defined(__x86_64__)

// Six registers and an indirect jump: nothing more is needed between fibers
// of one thread, and no return-address prediction is spent on the jump.
asm(R"(
  .text
  .globl zerbal_fiber_switch
  .hidden zerbal_fiber_switch
  .type zerbal_fiber_switch, @function
zerbal_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r15
  pushq %r14
  pushq %r13
  pushq %r12
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r12
  popq %r13
  popq %r14
  popq %r15
  popq %rbx
  popq %rbp
  popq %r8
  movq %rdx, %rax
  jmp *%r8
  .size zerbal_fiber_switch, .-zerbal_fiber_switch

  .globl zerbal_fiber_start
  .hidden zerbal_fiber_start
  .type zerbal_fiber_start, @function
zerbal_fiber_start:
  movq %rax, %rdi
  call zerbal_fiber_entry
  ud2
  .size zerbal_fiber_start, .-zerbal_fiber_start
)");

extern "C" void zerbal_fiber_start();

namespace zerbal::host {

// The frame zerbal_fiber_switch pops: six registers, then the start as the
// return address, leaving the stack aligned for the call the start makes.
void* makeFiberContext(void* top, std::size_t) {
  void** sp = reinterpret_cast<void**>(reinterpret_cast<std::uintptr_t>(top) & ~std::uintptr_t{15});
  *--sp = reinterpret_cast<void*>(&zerbal_fiber_start);
  for (int r = 0; r < 6; ++r) *--sp = nullptr;
  return sp;
}

}  // namespace zerbal::host

#else

// Elsewhere Boost.Context switches; its handle to a suspended context is
// known only to the side resumed, which stores it where the switcher asked.
#include <boost/context/detail/fcontext.hpp>

namespace {

namespace ctx = boost::context::detail;

struct Handover {
  void** save;
  void* data;
};

void* arrive(const ctx::transfer_t& t) {
  const auto* h = static_cast<const Handover*>(t.data);
  *h->save = t.fctx;
  return h->data;
}

}  // namespace

extern "C" void* zerbal_fiber_switch(void** save, void* to, void* data) {
  Handover h{save, data};
  return arrive(ctx::jump_fcontext(static_cast<ctx::fcontext_t>(to), &h));
}

namespace zerbal::host {

void* makeFiberContext(void* top, std::size_t bytes) {
  return ctx::make_fcontext(top, bytes, [](ctx::transfer_t t) { zerbal_fiber_entry(arrive(t)); });
}

}  // namespace zerbal::host

#endif
