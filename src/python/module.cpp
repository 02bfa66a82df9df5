// The extension module: its docstring, the device functions and the version.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>

#include "platform/cuda.h"

namespace nb = nanobind;

namespace {

int deviceCount() {
  int count = 0;
  cudaGetDeviceCount(&count);
  return count;
}

int currentDevice() {
  int device = 0;
  cudaGetDevice(&device);
  return device;
}

void setDevice(int deviceId) {
  const cudaError_t status = cudaSetDevice(deviceId);
  if (status != cudaSuccess)
    throw std::runtime_error(std::string("cudaSetDevice failed: ") + cudaGetErrorString(status));
}

std::string deviceName(int deviceId) {
  cudaDeviceProp prop;
  const cudaError_t status = cudaGetDeviceProperties(&prop, deviceId);
  if (status != cudaSuccess)
    throw std::runtime_error(std::string("cudaGetDeviceProperties failed: ") +
                             cudaGetErrorString(status));
  return std::string(prop.name);
}

}  // namespace

NB_MODULE(_zerbal_cuda, m) {
  m.doc() = "Zerbal CUDA: GPU-accelerated conic optimization solver";
  m.def("device_count", &deviceCount, "Get the number of available CUDA devices");
  m.def("get_device", &currentDevice, "Get the current CUDA device");
  m.def("set_device", &setDevice, nb::arg("device_id"), "Set the current CUDA device");
  m.def("get_device_name", &deviceName, nb::arg("device_id") = 0, "Get the name of a CUDA device");
  m.attr("__version__") = "0.4.1";
}
