// The primal-dual gate kernels: set every byte, and switch a problem to dual
// scaling (gate 0, step 0) when its step is below the switch length or NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../device_test_support.h"
#include "../host_schedules.h"
#include "ipm/pd_gate.h"
#include "platform/cuda.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::deviceCopy;
using testing::readTable;

// A NaN step must count as short and switch the gate, unless the gate is already off.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class PdGate : public testing::ScheduledTest {};
ZERBAL_SCHEDULED_SUITE(PdGate);

TEST_P(PdGate, InitSetsEveryByteOfTheBatch) {
  // A sentinel byte of 7 sits after the batch to detect writes past its end.
  const std::size_t batch = 600;  // three blocks
  std::vector<std::int8_t> host(batch + 1, 7);
  std::int8_t* gate = deviceCopy(host);
  init_pd_enabled_per_batch(gate, batch, 1, nullptr);
  const auto after = readTable(gate, batch + 1);
  for (std::size_t b = 0; b < batch; ++b) ASSERT_EQ(after[b], 1) << b;
  EXPECT_EQ(after[batch], 7);  // past the batch: untouched
  // An empty batch and a null gate must both leave the gate byte untouched at 1.
  init_pd_enabled_per_batch(gate, 0, 0, nullptr);
  init_pd_enabled_per_batch(nullptr, batch, 0, nullptr);
  EXPECT_EQ(readTable(gate, 1)[0], 1);
  cudaFree(gate);
}

// The rows show that only a gate of 1 switches, and only when alpha is below 0.1 (strictly) or
// NaN. The switch sets alpha to +0.0. Gates of 0, 2 and -1 are left alone, even with a NaN step.
TEST_P(PdGate, SwitchTable) {
  const double minSwitch = 0.1;
  struct Row {
    std::int8_t gate;
    double alpha;
    std::int8_t gateAfter;
    double alphaAfter;
  };
  const std::vector<Row> rows = {
      {1, 0.05, 0, 0.0},  {1, 0.1, 1, 0.1},   {1, 0.7, 1, 0.7},
      {1, kNaN, 0, 0.0},  {1, -0.0, 0, 0.0},  {0, 0.05, 0, 0.05},
      {2, 0.05, 2, 0.05}, {-1, 0.0, -1, 0.0}, {0, kNaN, 0, kNaN},
  };
  // Repeat the table across several blocks.
  std::vector<std::int8_t> gates;
  std::vector<double> alphas;
  // 70 repeats of 9 rows give 630 entries, which spans several blocks.
  for (int rep = 0; rep < 70; ++rep) {
    for (const Row& r : rows) {
      gates.push_back(r.gate);
      alphas.push_back(r.alpha);
    }
  }
  std::int8_t* dGate = deviceCopy(gates);
  double* dAlpha = deviceCopy(alphas);
  switch_scaling_on_small_step(dAlpha, dGate, gates.size(), minSwitch, nullptr);
  const auto g = readTable(dGate, gates.size());
  const auto a = readTable(dAlpha, alphas.size());
  for (std::size_t i = 0; i < gates.size(); ++i) {
    const Row& r = rows[i % rows.size()];
    EXPECT_EQ(g[i], r.gateAfter) << i;
    if (std::isnan(r.alphaAfter)) {
      EXPECT_TRUE(std::isnan(a[i])) << i;
    } else {
      EXPECT_EQ(a[i], r.alphaAfter) << i;
      // signbit separates -0.0 from +0.0. The row {1, -0.0} must come back as +0.0 after the
      // switch.
      EXPECT_EQ(std::signbit(a[i]), std::signbit(r.alphaAfter)) << i;
    }
  }
  cudaFree(dGate);
  cudaFree(dAlpha);
}

// A step of 0.01 is below the switch length of 0.1, so any write to the gate would show up here.
TEST_P(PdGate, NullGateOrEmptyBatchTouchesNothing) {
  double* dAlpha = deviceCopy(std::vector<double>{0.01});
  std::int8_t* dGate = deviceCopy(std::vector<std::int8_t>{1});
  switch_scaling_on_small_step(dAlpha, nullptr, 1, 0.1, nullptr);
  switch_scaling_on_small_step(dAlpha, dGate, 0, 0.1, nullptr);
  EXPECT_EQ(readTable(dAlpha, 1)[0], 0.01);
  EXPECT_EQ(readTable(dGate, 1)[0], 1);
  cudaFree(dAlpha);
  cudaFree(dGate);
}

}  // namespace
}  // namespace zerbal
