// Kernels in a library loaded at run time, as the Python module holds them,
// with more static shared memory than a library's static thread-local space.
#include "platform/cuda.h"

namespace {

__global__ void sumThroughSharedMemory(const double* x, double* out) {
  __shared__ double staged[2048];
  staged[threadIdx.x] = x[blockIdx.x * blockDim.x + threadIdx.x];
  __syncthreads();
  const double total = zerbal::blockReduce(staged[blockDim.x - 1 - threadIdx.x], zerbal::SumOp{});
  if (threadIdx.x == 0) out[blockIdx.x] = total;
}

}  // namespace

// The sums of `blocks` blocks of 256 threads over x[i] = i.
extern "C" __attribute__((visibility("default"))) void zerbalModuleBlockSums(int blocks,
                                                                             double* sums) {
  const int n = blocks * 256;
  double *x, *out;
  cudaMalloc(&x, n * sizeof(double));
  cudaMalloc(&out, blocks * sizeof(double));
  for (int i = 0; i < n; ++i) x[i] = i;
  zerbal::launch<sumThroughSharedMemory>(dim3(blocks), dim3(256), 0, nullptr, x, out);
  cudaMemcpy(sums, out, blocks * sizeof(double), cudaMemcpyDeviceToHost);
  cudaFree(x);
  cudaFree(out);
}
