/*
 * Turns every failed CUDA copy into a std::runtime_error that names the call, and builds NumPy
 * arrays over fresh host buffers. All four array builders go through ownedArray: it checks the
 * element count, copies from device or host into a new buffer, and hands that buffer to a capsule,
 * so NumPy frees it when the last array referring to it dies. per_problem_values and
 * iteration_counts unwrap a batch of one into a plain Python number.
 */
#include "python/result_arrays.h"

#include <nanobind/ndarray.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "core/cuda_check.h"

namespace nb = nanobind;

namespace zerbal::python {

void check_binding_call(cudaError_t status, const char* call) {
  if (status == cudaSuccess) return;
  take_reported_error(status);
  throw std::runtime_error(std::string("CUDA error in ") + call + ": " +
                           cudaGetErrorString(status));
}

DeviceBuffer staged(const double* host, std::size_t bytes, const char* copyText) {
  DeviceBuffer buffer(bytes);
  check_binding_call(cudaMemcpy(buffer.get(), host, bytes, cudaMemcpyHostToDevice), copyText);
  return buffer;
}

// count must not be negative, since it sizes the vector before any copy; a count of 0 gives an
// empty vector without reading from.
std::vector<double> downloaded(const void* from, std::int64_t count, const char* copyText) {
  std::vector<double> host(static_cast<std::size_t>(count));
  if (count > 0) {
    check_binding_call(cudaMemcpy(host.data(), from, doubles(count), cudaMemcpyDeviceToHost),
                       copyText);
  }
  return host;
}

void uploadTo(void* to, const std::vector<double>& host, const char* copyText) {
  if (host.empty()) return;
  check_binding_call(cudaMemcpy(to, host.data(), doubles(static_cast<std::int64_t>(host.size())),
                                cudaMemcpyHostToDevice),
                     copyText);
}

namespace {

// Element count of a (rows, cols) result; a count whose bytes would not fit
// raises the array-length error before anything is allocated.
template <class T>
std::size_t elementCount(std::int64_t rows, std::int64_t cols) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max() / sizeof(T);
  const auto r = static_cast<std::uint64_t>(rows), c = static_cast<std::uint64_t>(cols);
  // Negative sizes are refused before the casts matter; the product check divides instead of
  // multiplying, so it cannot wrap: with cols 2, it passes only while rows <= kMax / 2.
  if (rows < 0 || cols < 0 || (c != 0 && r > kMax / c)) throw std::bad_array_new_length();
  return static_cast<std::size_t>(r * c);
}

// Fills a new host buffer, then hands it to the capsule that the array keeps.
template <class T>
nb::object ownedArray(const T* src, std::int64_t rows, std::int64_t cols, std::size_t ndim,
                      bool fromDevice, const char* copyText) {
  const std::size_t count = elementCount<T>(rows, cols);
  // An empty result still gets a one-element allocation, so the capsule always owns a buffer from
  // new[].
  std::unique_ptr<T[]> data(new T[count == 0 ? 1 : count]);
  if (count > 0 && fromDevice) {
    check_binding_call(cudaMemcpy(data.get(), src, sizeof(T) * count, cudaMemcpyDeviceToHost),
                       copyText);
  } else if (count > 0) {
    std::memcpy(data.get(), src, sizeof(T) * count);
  }
  // Vectors come in as rows 1 and cols size; for ndim 1, dims starts at shape[1], so a size-5
  // vector gets shape (5) and a 3x4 matrix gets (3, 4).
  const std::size_t shape[2] = {static_cast<std::size_t>(ndim == 2 ? rows : cols),
                                static_cast<std::size_t>(cols)};
  // The capsule is made while unique_ptr still owns the buffer, so a throw here frees it; after
  // release, the capsule's deleter is the only owner.
  nb::capsule owner(data.get(), [](void* p) noexcept { delete[] static_cast<T*>(p); });
  T* raw = data.release();
  const std::size_t* dims = ndim == 2 ? shape : shape + 1;
  return nb::ndarray<nb::numpy, T>(raw, ndim, dims, owner).cast();
}

}  // namespace

nb::object float64_matrix_from_device(const double* src, std::int64_t rows, std::int64_t cols,
                                      bool fromHost) {
  // Callers say fromHost while ownedArray wants fromDevice, hence the negation; rows and cols pass
  // through unchanged.
  return ownedArray(src, rows, cols, 2, !fromHost,
                    "cudaMemcpy(data, src_ptr, sizeof(T) * total, cudaMemcpyDeviceToHost)");
}

nb::object float64_vector_from_device(const double* src, std::int64_t size, bool fromHost) {
  return ownedArray(src, 1, size, 1, !fromHost,
                    "cudaMemcpy(data, src_ptr, sizeof(T) * size, cudaMemcpyDeviceToHost)");
}

nb::object int32_ndarray_from_device(const std::int32_t* src, std::int64_t size) {
  return ownedArray(src, 1, size, 1, true,
                    "cudaMemcpy(data, src_ptr, sizeof(int32_t) * size, cudaMemcpyDeviceToHost)");
}

nb::object int32_ndarray_from(const int* src, std::int64_t size, bool fromDevice) {
  static_assert(sizeof(int) == sizeof(std::int32_t));
  return ownedArray(reinterpret_cast<const std::int32_t*>(src), 1, size, 1, fromDevice,
                    "cudaMemcpy(data, src_ptr, sizeof(T) * size, cudaMemcpyDeviceToHost)");
}

nb::object per_problem_values(const std::vector<double>& values) {
  if (values.size() == 1) return nb::float_(values[0]);
  nb::list list;
  for (const double value : values) list.append(value);
  return list;
}

nb::object iteration_counts(const std::vector<int>& iterations) {
  if (iterations.size() == 1) return nb::int_(iterations[0]);
  return int32_ndarray_from(iterations.data(), static_cast<std::int64_t>(iterations.size()), false);
}

}  // namespace zerbal::python
