/*
 * Checks a raw device address from Python by asking the platform whether count * elementSize bytes
 * at that address allow the requested access. When they do not, it throws std::invalid_argument
 * with what the platform found.
 */
#include "python/device_address_checks.h"

#include <stdexcept>
#include <string>

namespace zerbal::python {

void requireAddress(const char* name, std::uint64_t address, std::int64_t count,
                    DeviceAccess access, std::size_t elementSize) {
  // An empty or negative count returns before the address is looked at, so any address, 0
  // included, is accepted for it.
  if (count <= 0) return;
  if (address == 0) {
    throw std::invalid_argument(std::string(name) + " must be a device address, not 0 (it holds " +
                                std::to_string(count) + " values)");
  }
  // The byte count is elementSize times count. For example, 6 doubles give 48 bytes.
  const std::size_t bytes = elementSize * static_cast<std::size_t>(count);
  const DeviceRange range =
      queryDeviceRange(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)), bytes,
                       elementSize, access);
  if (range.usable) return;
  // The type word only tells float64 from everything else: any element size other than
  // sizeof(double) is reported as int32.
  throw std::invalid_argument(std::string(name) + " must point to " + std::to_string(count) +
                              (elementSize == sizeof(double) ? " float64" : " int32") +
                              " values (" + std::to_string(bytes) + " bytes) the device can " +
                              (access == DeviceAccess::Read ? "read" : "write") + "; found " +
                              range.found);
}

}  // namespace zerbal::python
