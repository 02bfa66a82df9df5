/*
 * Checks compute_h_inv's row weights on two problems of seven rows. A zero row, and a row past the
 * nonnegative ones, get 1/eps. A nonnegative row gets 1/w^2, except that w of zero, NaN or tiny
 * size falls back to 1/eps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../device_test_support.h"
#include "kkt/riccati/riccati_system_kernels.h"

namespace zerbal {
namespace {

using testing::deviceCopy;
using testing::readTable;

TEST(RiccatiRowWeights, ZeroRowsAndVanishingScalingsWeighOneOverEps) {
  // One zero row, five nonnegative rows, then a row past both; two problems.
  const double eps = 1e-4, nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> w{2.0, 0.0, 1e-160, nan,  0.5,  // problem 0
                              4.0, 1.0, 3.0,    0.25, 1e-151};
  double* dw = deviceCopy(w);
  double* h = deviceCopy(std::vector<double>(14, -1.0));
  compute_h_inv(h, dw, 1, 5, 7, 2, eps, nullptr);
  // w = 1e-151 still gets 1e4, even though its 1/w^2 of 1e302 is finite.
  const std::vector<double> expected{1e4, 0.25,   1e4, 1e4,       1e4,  4.0, 1e4,
                                     1e4, 0.0625, 1.0, 1.0 / 9.0, 16.0, 1e4, 1e4};
  const auto got = readTable(h, 14);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], expected[i]) << "entry " << i;
  }
  cudaFree(dw);
  cudaFree(h);
}

}  // namespace
}  // namespace zerbal
