#include "platform/host/shared_memory.h"

#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/host/block_context.h"
#include "platform/host/control.h"
#include "platform/host/runtime_state.h"

// Static shared variables are thread-local variables of one section (see
// __shared__ in kernel_language.h); these bound its initialisation image.
extern "C" char __start_zerbal_shared[] __attribute__((weak));
extern "C" char __stop_zerbal_shared[] __attribute__((weak));

namespace zerbal::host {
namespace {

// Guarantees the section exists, so that its bounds are defined.
[[maybe_unused]] thread_local char t_sectionAnchor __attribute__((section("zerbal_shared"), used));

struct Span {
  unsigned char* begin = nullptr;
  std::size_t bytes = 0;
};

// Read once per block at most: the dynamic model does here (the initial-exec
// one must not be used for this library's own variables, see ZERBAL_HOST_TLS).
thread_local Span t_staticShared;
thread_local bool t_staticSharedFound = false;
thread_local std::size_t t_dynamicSharedSize = 0;

// Frees the thread's dynamic shared memory when the thread ends: threads of
// the caller's program come and go.
struct DynamicSharedOwner {
  ~DynamicSharedOwner() {
    std::free(t_dynamicShared);
    t_dynamicShared = nullptr;
  }
};
thread_local DynamicSharedOwner t_dynamicSharedOwner;

void fillNaNPattern(unsigned char* p, std::size_t bytes) {
  // 0x7fffffff words: NaN as float, and as double at any 4-byte offset.
  static constexpr unsigned char kWord[4] = {0xff, 0xff, 0xff, 0x7f};
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  for (std::size_t i = 0; i < bytes; ++i) p[i] = kWord[(start + i) % 4];
}

// This thread's copy of the section: the module's thread-local block plus the
// section's offset in the module's thread-local image.
int findSection(dl_phdr_info* info, std::size_t, void* out) {
  const auto image = reinterpret_cast<std::uintptr_t>(__start_zerbal_shared);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_TLS) continue;
    const std::uintptr_t tls = info->dlpi_addr + ph.p_vaddr;
    if (image < tls || image >= tls + ph.p_memsz) continue;
    if (!info->dlpi_tls_data) return 0;
    auto* span = static_cast<Span*>(out);
    span->begin = static_cast<unsigned char*>(info->dlpi_tls_data) + (image - tls);
    span->bytes = std::size_t(__stop_zerbal_shared - __start_zerbal_shared);
    return 1;
  }
  return 0;
}

Span staticSharedSpan() {
  if (!t_staticSharedFound) {
    t_sectionAnchor = 0;  // the module's thread-local block exists from here on
    if (!dl_iterate_phdr(findSection, &t_staticShared))
      fatal("static shared memory: cannot find this thread's copy of its section");
    t_staticSharedFound = true;
  }
  return t_staticShared;
}

}  // namespace

void poisonStaticShared() {
  t_staticSharedBlock = t_blockSerial;
  if (!testBuildChecks()) return;
  const Span s = staticSharedSpan();
  fillNaNPattern(s.begin, s.bytes);
}

void startBlockSharedMemory(std::size_t dynamicBytes) {
  ++t_blockSerial;
  const std::size_t need = optinSharedMemory();
  if (t_dynamicSharedSize < need) {  // kept for the thread's life
    (void)&t_dynamicSharedOwner;     // constructed with the thread's first block
    std::free(t_dynamicShared);
    t_dynamicShared = std::aligned_alloc(256, (need + 255) / 256 * 256);
    if (!t_dynamicShared) fatal("cannot allocate dynamic shared memory");
    t_dynamicSharedSize = need;
  }
  if (dynamicBytes > 0 && testBuildChecks())
    fillNaNPattern(static_cast<unsigned char*>(t_dynamicShared), dynamicBytes);
}

}  // namespace zerbal::host
