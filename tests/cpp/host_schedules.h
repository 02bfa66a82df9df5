// Runs a test body under the natural schedule and under perturbed ones: correct
// CUDA code gives the same answer in every order.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/cuda.h"
#include "platform/host/control.h"

namespace zerbal::testing {

struct NamedSchedule {
  const char* name;
  host::Schedule schedule;
};

inline const NamedSchedule kSchedules[] = {
    {"natural", {false, host::ThreadOrder::Natural, 0}},
    {"reverse", {true, host::ThreadOrder::Reverse, 1}},
    {"shuffled", {true, host::ThreadOrder::Shuffled, 7}},
};

// Also checks that a test leaves no CUDA error pending.
class ScheduledTest : public ::testing::TestWithParam<NamedSchedule> {
 protected:
  void SetUp() override { host::setSchedule(GetParam().schedule); }
  void TearDown() override {
    host::setSchedule({});
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
};

inline std::string scheduleName(const ::testing::TestParamInfo<NamedSchedule>& info) {
  return info.param.name;
}

// Test listings show the schedule by name, not by its bytes: the name's
// address would change the listed test names from run to run.
inline void PrintTo(const NamedSchedule& schedule, std::ostream* out) {
  *out << schedule.name;
}

}  // namespace zerbal::testing

#define ZERBAL_SCHEDULED_SUITE(Fixture)                                                          \
  INSTANTIATE_TEST_SUITE_P(Schedules, Fixture, ::testing::ValuesIn(zerbal::testing::kSchedules), \
                           zerbal::testing::scheduleName)
