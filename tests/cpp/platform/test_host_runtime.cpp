// The host runtime against CUDA's documented behaviour: memory, copies,
// errors, devices and attributes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/cuda.h"
#include "platform/host/control.h"

namespace {

// A 1000-byte request still comes back 256-byte aligned. A second free of the same pointer fails
// with cudaErrorInvalidValue and also leaves that code pending. The first cudaGetLastError
// therefore returns it, and the next one returns cudaSuccess.
TEST(HostMemory, AllocationsAreAlignedZeroSizedAndReleasedOnce) {
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 1000), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue) << "double free";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the pending error is cleared";
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);

  int local = 0;
  // A stack address never came from an allocation call, so cudaFree refuses it just as it refuses
  // a double free.
  EXPECT_EQ(cudaFree(&local), cudaErrorInvalidValue) << "foreign pointer";
  void* async = nullptr;
  ASSERT_EQ(cudaMallocAsync(&async, 64, nullptr), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(async, nullptr), cudaSuccess);
  // Clears the error left by the foreign-pointer free, so later tests that read cudaGetLastError
  // do not see it.
  cudaGetLastError();
}

// Allocating 1 << 20 bytes must lower the free figure by exactly 1048576 while the total stays
// fixed, and freeing must restore the starting figure.
TEST(HostMemory, FreeMemoryFallsAsTheRegistryGrows) {
  std::size_t free0, total0, free1, total1;
  ASSERT_EQ(cudaMemGetInfo(&free0, &total0), cudaSuccess);
  void* p;
  ASSERT_EQ(cudaMalloc(&p, 1 << 20), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free1, &total1), cudaSuccess);
  EXPECT_EQ(total0, total1);
  EXPECT_EQ(free0 - free1, std::size_t(1 << 20));
  cudaFree(p);
  ASSERT_EQ(cudaMemGetInfo(&free1, &total1), cudaSuccess);
  EXPECT_EQ(free1, free0);
}

// The count runs across cudaMalloc, cudaHostAlloc and cudaMallocAsync together. Call one succeeds,
// call two (the cudaHostAlloc) fails and sets the pending error, and call three succeeds again.
TEST(HostMemory, FailureInjectionHitsTheNthAllocation) {
  void *a, *b, *c;
  zerbal::host::failNthAllocation(2);
  EXPECT_EQ(cudaMalloc(&a, 8), cudaSuccess);
  EXPECT_EQ(cudaHostAlloc(&b, 8, cudaHostAllocMapped), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMallocAsync(&c, 8, nullptr), cudaSuccess) << "injection fires once";
  // Only a and c are freed, since the failed call produced no b.
  cudaFree(a);
  cudaFree(c);
}

TEST(HostMemory, MappedHostMemoryIsItsOwnDeviceAddress) {
  int* host = nullptr;
  ASSERT_EQ(cudaHostAlloc(&host, sizeof(int), cudaHostAllocMapped), cudaSuccess);
  int* device = nullptr;
  ASSERT_EQ(cudaHostGetDevicePointer(&device, host, 0), cudaSuccess);
  EXPECT_EQ(device, host);
  *device = 42;
  EXPECT_EQ(*host, 42);
  int local;
  EXPECT_EQ(cudaHostGetDevicePointer(&device, &local, 0), cudaErrorInvalidValue);
  // Memory from cudaHostAlloc must be released with cudaFreeHost. cudaFree refuses it and leaves
  // an error pending, which the final cudaGetLastError clears.
  EXPECT_EQ(cudaFree(host), cudaErrorInvalidValue) << "host memory is not freed by cudaFree";
  EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
  cudaGetLastError();
}

TEST(HostMemory, CopiesAndFills) {
  std::vector<double> src{1, 2, 3, 4}, back(4);
  double* d;
  ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(double)), cudaSuccess);
  // 32 bytes are the four doubles, and the 16-byte memset below zeroes only the first two, which
  // gives {0, 0, 3, 4}.
  EXPECT_EQ(cudaMemcpy(d, src.data(), 32, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(back.data(), d, 32, cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
  // No synchronize comes before this comparison, because the async copy has already finished when
  // it returns.
  EXPECT_EQ(back, src);
  EXPECT_EQ(cudaMemsetAsync(d, 0, 16, nullptr), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(back.data(), d, 32, cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(back, (std::vector<double>{0, 0, 3, 4}));
  // Zero bytes succeed without touching their pointers, null included.
  EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(nullptr, d, 0, cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
  EXPECT_EQ(cudaMemset(nullptr, 0, 0), cudaSuccess);
  EXPECT_EQ(cudaMemsetAsync(nullptr, 0, 0, nullptr), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaFree(d);
}

// Each code's text is compared character for character.
TEST(HostRuntime, ErrorStrings) {
  struct Case {
    cudaError_t code;
    const char* text;
  };
  for (const Case& c :
       {Case{cudaSuccess, "no error"}, Case{cudaErrorInvalidValue, "invalid argument"},
        Case{cudaErrorMemoryAllocation, "out of memory"},
        Case{cudaErrorCudartUnloading, "driver shutting down"},
        Case{cudaErrorInvalidConfiguration, "invalid configuration argument"},
        Case{cudaErrorInvalidDevice, "invalid device ordinal"},
        Case{cudaErrorNotReady, "device not ready"}})
    EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
}

// cudaSetDevice(1) fails because only device 0 exists. Peek reports that error without clearing
// it, get clears it, and so the final peek sees cudaSuccess.
TEST(HostRuntime, PeekLeavesTheErrorPending) {
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

// The emulated device reports fixed limits: 49152 shared bytes and 1024 threads per block, and
// 232448 opt-in shared bytes until setOptinSharedMemory overrides that figure.
TEST(HostRuntime, OneEmulatedDevice) {
  int count = 0, device = -1;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_NE(std::strstr(prop.name, "host emulation"), nullptr);
  EXPECT_EQ(prop.sharedMemPerBlock, 49152u);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_EQ(prop.maxGridSize[1], 65535);
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
  int optin = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0),
            cudaSuccess);
  EXPECT_EQ(optin, 232448);
  zerbal::host::setOptinSharedMemory(65536);
  cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0);
  EXPECT_EQ(optin, 65536);
  zerbal::host::setOptinSharedMemory(0);
  // Clears anything the unchecked attribute call may have left pending.
  cudaGetLastError();
}

// Work runs as soon as it is issued, so a new stream is already idle. cudaStreamQuery returns
// cudaSuccess rather than cudaErrorNotReady, and the null stream synchronizes like any other.
TEST(HostRuntime, StreamsRunEagerly) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

}  // namespace
