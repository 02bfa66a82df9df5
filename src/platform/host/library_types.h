// The element and index type tags shared by the library stand-ins.
#pragma once

enum cudaDataType_t : int {
  CUDA_R_32F = 0,
  CUDA_R_64F = 1,
  CUDA_R_32I = 10,
  CUDA_R_64I = 24,
};
using cudaDataType = cudaDataType_t;
