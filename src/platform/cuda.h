// The one header through which the system reaches the CUDA platform: the
// runtime, cuDSS, cuSOLVER, cuBLAS and cuSPARSE, the kernel language, the
// launch function and the block and warp collectives. The vendor headers in
// the cuda build, the project's host layer in the host build.
#pragma once

#if defined(ZERBAL_BACKEND_CUDA)
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <cudss.h>
#include <cusolverDn.h>
#include <cusparse.h>
#else
#include "platform/host/cublas.h"
#include "platform/host/cudss.h"
#include "platform/host/cusolver.h"
#include "platform/host/cusparse.h"
#include "platform/host/kernel_language.h"
#include "platform/host/runtime.h"
#endif

#include "platform/collectives.h"
#include "platform/device_helpers.h"
#include "platform/device_range.h"
#include "platform/launch.h"
