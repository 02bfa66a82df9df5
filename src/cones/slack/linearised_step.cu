#include "cones/slack/linearised_step.h"
#include "core/batch_grid.h"

namespace zerbal {

// One block per expanded cone and problem; the expanded cones are the last
// ones of the ascending order.
__global__ void large_soc_slack_step_kernel(SlackView v, LinearisedRows rows, double* ds,
                                            std::int64_t numLarge) {
  const std::int64_t b = problemIndex();
  if (b >= v.batch || !rows.linearised(b)) return;
  const std::int64_t c = v.numSoc - numLarge + blockIdx.x;
  const std::int64_t first = v.socStart + v.socSlackOffsets[c];
  for (std::int64_t i = threadIdx.x; i < v.socDims[c]; i += blockDim.x) {
    ds[b * v.m + first + i] = rows.slackStep(b, first + i);
  }
}

void largeSocSlackStep(const SlackView& v, const LinearisedRows& rows, double* ds,
                       std::int64_t numLarge, cudaStream_t stream) {
  if (numLarge < 1 || v.batch < 1) return;
  launch<large_soc_slack_step_kernel>(batchGrid(numLarge, v.batch), dim3(kThreadsPerBlock), 0,
                                      stream, v, rows, ds, numLarge);
}

}  // namespace zerbal
