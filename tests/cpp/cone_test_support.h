// Helpers shared by the tests of the cone record, its set-up and the cone operations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "platform/cuda.h"

namespace zerbal::testing {

// The first `count` entries of a device table.
template <class T>
std::vector<T> readTable(const T* table, std::int64_t count) {
  std::vector<T> host(static_cast<std::size_t>(count));
  if (count > 0) cudaMemcpy(host.data(), table, host.size() * sizeof(T), cudaMemcpyDeviceToHost);
  return host;
}

inline std::vector<double> readVector(const BatchedVector& v) {
  return readTable(v.data(), v.n * v.batchSize);
}

// Fills every problem of v from host, which must hold n x batchSize entries.
inline void writeVector(BatchedVector& v, const std::vector<double>& host) {
  ASSERT_EQ(static_cast<std::int64_t>(host.size()), v.n * v.batchSize);
  cudaMemcpy(v.data(), host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice);
}

// Runs body and expects an exception of type E whose text is `message`.
template <class E>
void expectThrowWithMessage(const std::function<void()>& body, const std::string& message) {
  try {
    body();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const E& error) {
    EXPECT_EQ(std::string(error.what()), message);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "wrong exception type: " << error.what();
  }
}

inline SupportedXConeT directCone(XConeKind kind, std::vector<std::int64_t> indices) {
  SupportedXConeT cone;
  cone.kind = kind;
  cone.indices = std::move(indices);
  return cone;
}

}  // namespace zerbal::testing
