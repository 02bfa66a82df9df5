// Raw addresses on the cuda backend: the runtime names the kind of memory, the
// driver the bounds of the allocation that holds it. A caching allocator's
// block holds many tensors, so the bounds found may be wider than the tensor.
#include <cuda.h>
#include <cuda_runtime.h>

#include "platform/device_range_common.h"

namespace zerbal {
namespace {

using platform::hexAddress;

// The allocation that holds the address, against its bounds; memory whose
// bounds the driver does not report (pinned host memory, virtual memory
// mappings) is taken as the runtime names it.
DeviceRange inAllocation(const char* kind, std::uintptr_t address, std::size_t bytes) {
  CUdeviceptr base = 0;
  std::size_t size = 0;
  if (cuMemGetAddressRange(&base, &size, static_cast<CUdeviceptr>(address)) != CUDA_SUCCESS) {
    return {true, std::string(kind) + " whose bounds the driver does not report"};
  }
  return platform::rangeInAllocation(kind, static_cast<std::uintptr_t>(base), size, address, bytes);
}

}  // namespace

DeviceRange queryDeviceRange(const void* address, std::size_t bytes, std::size_t alignment,
                             DeviceAccess) {
  if (auto refused = platform::misplacedRange(address, bytes, alignment)) return *refused;
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  cudaPointerAttributes attributes{};
  const cudaError_t status = cudaPointerGetAttributes(&attributes, address);
  if (status != cudaSuccess) {
    (void)cudaGetLastError();
    return {false, std::string("an address the CUDA runtime cannot describe (") +
                       cudaGetErrorString(status) + ")"};
  }
  switch (attributes.type) {
    case cudaMemoryTypeDevice:
      return inAllocation("a device allocation", begin, bytes);
    case cudaMemoryTypeManaged:
      return inAllocation("a managed allocation", begin, bytes);
    case cudaMemoryTypeHost:
      if (attributes.devicePointer != address) {
        return {false, "pinned host memory whose device address is " +
                           hexAddress(reinterpret_cast<std::uintptr_t>(attributes.devicePointer)) +
                           ", not the address given"};
      }
      return inAllocation("a pinned host allocation", begin, bytes);
    default:
      return {false,
              "host memory that the device cannot reach (not allocated or registered "
              "with CUDA)"};
  }
}

}  // namespace zerbal
