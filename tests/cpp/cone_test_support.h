// Helpers shared by the tests of the cone record, its set-up and the cone operations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "device_test_support.h"
#include "platform/cuda.h"

namespace zerbal::testing {

// Runs body and expects an exception of type E whose text is `message`.
template <class E>
void expectThrowWithMessage(const std::function<void()>& body, const std::string& message) {
  // body runs inside the try block, so a normal return reaches ADD_FAILURE, which records a
  // non-fatal failure and lets the test go on. An exception that does not derive from
  // std::exception passes both catch clauses and propagates.
  try {
    body();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const E& error) {
    // The whole text must match exactly; a message that only contains `message` still fails.
    EXPECT_EQ(std::string(error.what()), message);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "wrong exception type: " << error.what();
  }
}

// Only kind and indices are set; every other field of the record keeps its default-constructed
// value, which the kind-specific helpers below rely on.
inline SupportedXConeT directCone(XConeKind kind, std::vector<std::int64_t> indices) {
  SupportedXConeT cone;
  cone.kind = kind;
  cone.indices = std::move(indices);
  return cone;
}

// Sets psd_k on top of directCone; every other kind-specific field stays at its default.
inline SupportedXConeT psdCone(std::vector<std::int64_t> indices, std::int64_t k) {
  SupportedXConeT cone = directCone(XConeKind::PSD, std::move(indices));
  cone.psd_k = k;
  return cone;
}

inline SupportedXConeT powerCone(std::vector<std::int64_t> indices, double alpha) {
  SupportedXConeT cone = directCone(XConeKind::Power, std::move(indices));
  cone.power_alpha = alpha;
  return cone;
}

// dim2 counts the trailing entries, so indices should span the number of alphas plus dim2 entries.
inline SupportedXConeT genpowCone(std::vector<std::int64_t> indices, std::vector<double> alphas,
                                  std::int64_t dim2) {
  SupportedXConeT cone = directCone(XConeKind::GenPower, std::move(indices));
  cone.gen_power_alphas = std::move(alphas);
  cone.gen_power_dim2 = dim2;
  return cone;
}

}  // namespace zerbal::testing
