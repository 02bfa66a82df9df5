#include "core/cuda_check.h"
#include "core/device_arrays.h"
#include "diff/refinement_progress.h"
#include "platform/launch.h"

namespace zerbal {

namespace {

__global__ void refinement_report_kernel(std::int64_t* word, std::int32_t* count,
                                         std::int64_t tag) {
  if (*count == 0) *reinterpret_cast<volatile std::int64_t*>(word) = tag;
  *count = 0;
}

}  // namespace

RefinementProgress::RefinementProgress()
    : count_(allocateDeviceArray<std::int32_t>(1)), word_("the refinement's progress word", -1) {}

void RefinementProgress::begin(cudaStream_t stream) {
  ++calls_;
  check_cuda(cudaMemsetAsync(count_.get(), 0, sizeof(std::int32_t), stream), __FILE__, __LINE__);
}

void RefinementProgress::report(int step, cudaStream_t stream) {
  launch<refinement_report_kernel>(dim3(1), dim3(1), 0, stream, word_.device(), count_.get(),
                                   tag(step));
}

bool RefinementProgress::finishedAfter(int step) const {
  return word_.load() == tag(step);
}

}  // namespace zerbal
