// NumPy arrays that own a fresh host copy of solver data, and the checked
// copies between host and device that the binding makes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/device_memory.h"
#include "platform/cuda.h"

namespace zerbal::python {

// Throws std::runtime_error "CUDA error in <call>: <error string>" for a
// failed copy or allocation; call is the text of the failed call.
void check_binding_call(cudaError_t status, const char* call);

// A caller's device address as a typed pointer.
template <class T = double>
T* device(std::uint64_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

// The bytes of perProblem doubles for each of batchSize problems.
inline std::size_t doubles(std::int64_t perProblem, std::int64_t batchSize = 1) {
  return sizeof(double) * static_cast<std::size_t>(perProblem) *
         static_cast<std::size_t>(batchSize);
}

inline double* address(const DeviceBuffer& buffer) {
  return static_cast<double*>(buffer.get());
}

// A staging buffer filled from a host array by a checked copy.
DeviceBuffer staged(const double* host, std::size_t bytes, const char* copyText);
// A host copy of count doubles at a device address, checked.
std::vector<double> downloaded(const void* from, std::int64_t count, const char* copyText);
// A checked copy of a host list to device memory; nothing for an empty list.
void uploadTo(void* to, const std::vector<double>& host, const char* copyText);

// A C-ordered float64 (rows, cols) array; src is device memory unless
// fromHost.
nanobind::object float64_matrix_from_device(const double* src, std::int64_t rows, std::int64_t cols,
                                            bool fromHost = false);
// A float64 (size) array; src is device memory unless fromHost.
nanobind::object float64_vector_from_device(const double* src, std::int64_t size,
                                            bool fromHost = false);
// An int32 (size) array from device memory.
nanobind::object int32_ndarray_from_device(const std::int32_t* src, std::int64_t size);
// An int32 (size) array from host memory, or from device memory when told so.
nanobind::object int32_ndarray_from(const int* src, std::int64_t size, bool fromDevice);

// One value per problem: a plain number for a batch of one, else a list.
nanobind::object per_problem_values(const std::vector<double>& values);
// A plain int for a batch of one, else an int32 array.
nanobind::object iteration_counts(const std::vector<int>& iterations);

}  // namespace zerbal::python
