// The host layer's hot per-worker state, in a shared library of its own (see
// ZERBAL_HOST_TLS in block_context.h).
#include "platform/host/block_context.h"

ZERBAL_HOST_TLS uint3 threadIdx{0, 0, 0};
ZERBAL_HOST_TLS uint3 blockIdx{0, 0, 0};
ZERBAL_HOST_TLS dim3 blockDim{1, 1, 1};
ZERBAL_HOST_TLS dim3 gridDim{1, 1, 1};

namespace zerbal::host {

ZERBAL_HOST_TLS Accumulator* t_lastAccumulator = nullptr;
ZERBAL_HOST_TLS std::uint64_t t_blockSerial = 0;
ZERBAL_HOST_TLS std::uint64_t t_staticSharedBlock = 0;
ZERBAL_HOST_TLS void* t_executorWorker = nullptr;
ZERBAL_HOST_TLS void* t_dynamicShared = nullptr;

}  // namespace zerbal::host
