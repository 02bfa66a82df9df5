#include "core/batch_grid.h"
#include "ipm/pd_gate.h"

namespace zerbal {

__global__ void init_pd_enabled_per_batch_impl(std::int8_t* gate, std::int64_t batch,
                                               std::int8_t value) {
  const std::int64_t b = elementIndex();
  if (b < batch) gate[b] = value;
}

void init_pd_enabled_per_batch(std::int8_t* gate, std::int64_t batch, std::int8_t value,
                               cudaStream_t stream) {
  if (batch < 1 || gate == nullptr) return;
  launch<init_pd_enabled_per_batch_impl>(dim3(blocksFor(batch)), dim3(kThreadsPerBlock), 0, stream,
                                         gate, batch, value);
}

__global__ void switch_scaling_on_small_step_impl(double* alpha, std::int8_t* gate,
                                                  std::int64_t batch, double minSwitch) {
  const std::int64_t b = elementIndex();
  if (b >= batch || gate[b] != 1) return;
  if (!(alpha[b] >= minSwitch)) {
    gate[b] = 0;
    alpha[b] = 0.0;
  }
}

void switch_scaling_on_small_step(double* alpha, std::int8_t* gate, std::int64_t batch,
                                  double minSwitch, cudaStream_t stream) {
  if (batch < 1 || gate == nullptr) return;
  launch<switch_scaling_on_small_step_impl>(dim3(blocksFor(batch)), dim3(kThreadsPerBlock), 0,
                                            stream, alpha, gate, batch, minSwitch);
}

}  // namespace zerbal
