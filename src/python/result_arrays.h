// NumPy arrays that own a fresh host copy of solver data, and the checked
// copies between host and device that the binding makes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>

#include "platform/cuda.h"

namespace zerbal::python {

// Throws std::runtime_error "CUDA error in <call>: <error string>" for a
// failed copy or allocation; call is the text of the failed call.
void check_binding_call(cudaError_t status, const char* call);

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

}  // namespace zerbal::python
