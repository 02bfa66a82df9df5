// The CUDA runtime subset the system uses, implemented on the host: device
// memory is host memory, work completes before each call returns, and one
// emulated device answers the queries.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- errors ---------------------------------------------------------------

enum cudaError_t : int {
  // Numbered as the CUDA runtime numbers them, hence the gaps. 0 is success, so `if (error)` tests
  // for failure.
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorCudartUnloading = 4,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
};

const char* cudaGetErrorString(cudaError_t error);
// Returns and clears the calling thread's pending error.
cudaError_t cudaGetLastError();
// Returns the calling thread's pending error and leaves it pending.
cudaError_t cudaPeekAtLastError();

// ---- streams --------------------------------------------------------------

struct CUstream_st;
using cudaStream_t = CUstream_st*;

cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaDeviceSynchronize();

// ---- memory ---------------------------------------------------------------

enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

// The flag for cudaHostAlloc memory that cudaHostGetDevicePointer may then map. Allocations made
// by cudaHostAlloc are told apart from others in AllocationBounds::mappedHost.
constexpr unsigned cudaHostAllocMapped = 0x02;

cudaError_t cudaMalloc(void** ptr, std::size_t bytes);
cudaError_t cudaFree(void* ptr);
cudaError_t cudaMallocAsync(void** ptr, std::size_t bytes, cudaStream_t stream);
cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream);
cudaError_t cudaHostAlloc(void** ptr, std::size_t bytes, unsigned flags);
cudaError_t cudaHostGetDevicePointer(void** devicePtr, void* hostPtr, unsigned flags);
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaMemGetInfo(std::size_t* freeBytes, std::size_t* totalBytes);

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind);
// The stream defaults to nullptr, CUDA's default stream, so copies and fills written without a
// stream compile as they would against CUDA.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemset(void* ptr, int value, std::size_t bytes);
cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t bytes, cudaStream_t stream = nullptr);

// Typed conveniences as CUDA's C++ API offers them.
template <class T>
inline cudaError_t cudaMalloc(T** ptr, std::size_t bytes) {
  // A float** does not convert implicitly to void** in C++, so without these overloads a typed
  // call such as cudaMalloc(&floats, n * sizeof(float)) would not compile. A void** argument still
  // picks the non-template overload, which wins a tie.
  return cudaMalloc(reinterpret_cast<void**>(ptr), bytes);
}
template <class T>
inline cudaError_t cudaMallocAsync(T** ptr, std::size_t bytes, cudaStream_t stream) {
  return cudaMallocAsync(reinterpret_cast<void**>(ptr), bytes, stream);
}
template <class T>
inline cudaError_t cudaHostAlloc(T** ptr, std::size_t bytes, unsigned flags) {
  return cudaHostAlloc(reinterpret_cast<void**>(ptr), bytes, flags);
}
template <class T>
inline cudaError_t cudaHostGetDevicePointer(T** devicePtr, void* hostPtr, unsigned flags) {
  // Only devicePtr is cast: hostPtr is already void*, and every object pointer converts to it
  // implicitly.
  return cudaHostGetDevicePointer(reinterpret_cast<void**>(devicePtr), hostPtr, flags);
}

// ---- devices --------------------------------------------------------------

struct cudaDeviceProp {
  char name[256];
  std::size_t totalGlobalMem;
  std::size_t sharedMemPerBlock;
  std::size_t sharedMemPerBlockOptin;
  int regsPerBlock;
  int warpSize;
  int maxThreadsPerBlock;
  // Indexed 0, 1 and 2 for x, y and z, like the three-component launch dimensions.
  int maxThreadsDim[3];
  int maxGridSize[3];
  int multiProcessorCount;
  int major;
  int minor;
};

// Only these attributes are declared. Their numbers are CUDA's, so a value passed through from
// code written for CUDA selects the same attribute.
enum cudaDeviceAttr : int {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxBlockDimX = 2,
  cudaDevAttrMaxBlockDimY = 3,
  cudaDevAttrMaxBlockDimZ = 4,
  cudaDevAttrMaxGridDimX = 5,
  cudaDevAttrMaxGridDimY = 6,
  cudaDevAttrMaxGridDimZ = 7,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
};

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);

// ---- kernel attributes ----------------------------------------------------

enum cudaFuncAttribute : int {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};

// A kernel is identified by its entry address. This is the same key that dynamicSharedLimit takes
// when it reports the dynamic shared memory a kernel may request.
cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value);
template <class T>
inline cudaError_t cudaFuncSetAttribute(T* entry, cudaFuncAttribute attr, int value) {
  // A function pointer becomes an object pointer only through reinterpret_cast, a conversion C++
  // leaves conditionally supported and POSIX platforms allow. This template lets callers pass the
  // kernel itself.
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(entry), attr, value);
}
