// The module's device functions: thin calls into the CUDA runtime on the
// caller's thread.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>

#include "platform/cuda.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace zerbal::python {

namespace {

// A runtime without devices leaves the preset 0: no exception, the count
// itself says that nothing can run.
int deviceCount() {
  int count = 0;
  (void)cudaGetDeviceCount(&count);
  return count;
}

int currentDevice() {
  int device = 0;
  (void)cudaGetDevice(&device);
  return device;
}

void setDevice(int deviceId) {
  const cudaError_t status = cudaSetDevice(deviceId);
  if (status != cudaSuccess) {
    throw std::runtime_error(std::string("cudaSetDevice failed: ") + cudaGetErrorString(status));
  }
}

std::string deviceName(int deviceId) {
  cudaDeviceProp prop;
  const cudaError_t status = cudaGetDeviceProperties(&prop, deviceId);
  if (status != cudaSuccess) {
    throw std::runtime_error(std::string("cudaGetDeviceProperties failed: ") +
                             cudaGetErrorString(status));
  }
  return std::string(prop.name);
}

}  // namespace

void registerDeviceFunctions(nb::module_& m) {
  m.def("device_count", &deviceCount, "Get the number of available CUDA devices");
  m.def("get_device", &currentDevice, "Get the current CUDA device");
  m.def("set_device", &setDevice, nb::arg("device_id"), "Set the current CUDA device");
  m.def("get_device_name", &deviceName, nb::arg("device_id") = 0, "Get the name of a CUDA device");
}

}  // namespace zerbal::python
