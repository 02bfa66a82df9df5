// How far a batched refinement has gone, told to the host without a wait.
//
// The device decides per problem whether a refinement goes on; a step's
// kernel counts the problems that do. After each step a one-thread kernel
// writes a tag naming the call and the step into mapped host memory when that
// count is 0. The host reads the tag without synchronising before it queues
// the next step: where the device has already got there (always on the host
// backend) it stops queuing; where the host runs ahead of the device (on a
// GPU) it queues the step, whose kernels leave every stopped problem as it
// is. Either way the result is the same and the host never waits.
#pragma once

#include <cstdint>

#include "core/device_memory.h"
#include "core/mapped_word.h"
#include "platform/cuda.h"

namespace zerbal {

class RefinementProgress {
 public:
  RefinementProgress();

  // Starts a refinement: a new call tag, and the count cleared for its first
  // step.
  void begin(cudaStream_t stream);
  // The device count that a step's kernel adds 1 to for every problem that
  // goes on.
  std::int32_t* goingOn() { return count_.get(); }
  // Queued after step `step` (0: the start) has counted: reports the step
  // when no problem goes on, and clears the count for the next step.
  void report(int step, cudaStream_t stream);
  // Whether the device has reported that no problem went on after `step`;
  // false also while it has not got there yet.
  bool finishedAfter(int step) const;

 private:
  std::int64_t tag(int step) const { return calls_ * 256 + step; }

  DevicePtr<std::int32_t> count_;
  MappedWord<std::int64_t> word_;
  std::int64_t calls_ = 0;
};

}  // namespace zerbal
