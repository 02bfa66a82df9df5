#include <cmath>

#include "core/cuda_check.h"
#include "core/device_arrays.h"
#include "diff/adjoint_refinement.h"
#include "platform/collectives.h"
#include "platform/launch.h"

namespace zerbal {

namespace {

// A correction below this share of the solution changes nothing worth a solve.
constexpr double kTolerance = 1e-12;

// One warp per problem: a step reads and adds a vector of the problem's
// size once and reduces two maxima, which a warp does without block barriers.
constexpr unsigned kWarp = 32;

// The largest magnitude over the watched entries of one problem's vector;
// NaN when any entry of the vector, watched or not, is not finite.
__device__ double largestMagnitude(const double* v, std::int64_t len, RefinementWindow w) {
  double value = 0.0;
  for (std::int64_t i = threadIdx.x; i < len; i += blockDim.x) {
    const bool watched = i >= w.offset && i < w.offset + w.count;
    value = NanMaxOp()(value, watched ? fabs(v[i]) : fabs(v[i] - v[i]));
  }
  return warpReduce(value, NanMaxOp());
}

// last = |x|_inf, the size of the "correction" that x itself is; a problem
// refines when it is finite and not 0.
__global__ void refinement_start_kernel(double* last, std::int32_t* active, std::int32_t* count,
                                        const double* x, std::int64_t len, RefinementWindow w) {
  const std::int64_t p = blockIdx.x;
  const double size = largestMagnitude(x + p * len, len, w);
  if (threadIdx.x != 0) return;
  last[p] = size;
  const bool refining = size > 0.0 && isfinite(size);
  active[p] = refining ? 1 : 0;
  if (refining) atomicAdd(count, 1);
}

// x += dx on the problems still refining (a correction with a non-finite
// entry ends the problem's refinement unapplied); a problem goes on while its
// next correction, |dx| times the ratio of |dx| to the previous one over the
// watched entries, would exceed kTolerance |x|.
__global__ void refinement_step_kernel(double* x, const double* dx, double* last,
                                       std::int32_t* active, std::int32_t* count, std::int64_t len,
                                       RefinementWindow w) {
  const std::int64_t p = blockIdx.x;
  if (active[p] == 0) return;
  double* xp = x + p * len;
  const double* dxp = dx + p * len;
  const double size = largestMagnitude(dxp, len, w);
  const double largest = largestMagnitude(xp, len, w);
  const bool finite = isfinite(size) != 0;
  if (finite) {
    for (std::int64_t i = threadIdx.x; i < len; i += blockDim.x) xp[i] += dxp[i];
  }
  if (threadIdx.x != 0) return;
  const double next = size * (size / last[p]);
  const bool more = finite && next > kTolerance * largest;
  last[p] = size;
  active[p] = more ? 1 : 0;
  if (more) atomicAdd(count, 1);
}

}  // namespace

AdjointRefinement::AdjointRefinement(std::int64_t len, std::int64_t batch)
    : len_(len),
      batch_(batch),
      res_(allocateDeviceArray(len * batch)),
      dx_(allocateDeviceArray(len * batch)),
      last_(allocateDeviceArray(batch)),
      active_(allocateDeviceArray<std::int32_t>(batch)) {}

int AdjointRefinement::refine(double* x, const Residual& residual, const Correction& correct,
                              cudaStream_t stream, RefinementWindow window) {
  if (len_ < 1 || batch_ < 1) return 0;
  if (window.count < 0) window = {0, len_};
  const dim3 grid(static_cast<unsigned>(batch_)), block(kWarp);
  progress_.begin(stream);
  launch<refinement_start_kernel>(grid, block, 0, stream, last_.get(), active_.get(),
                                  progress_.goingOn(), x, len_, window);
  progress_.report(0, stream);
  int steps = 0;
  while (steps < kMaxSteps && !progress_.finishedAfter(steps)) {
    residual(x, res_.get(), stream);
    correct(res_.get(), dx_.get(), stream);
    launch<refinement_step_kernel>(grid, block, 0, stream, x, dx_.get(), last_.get(), active_.get(),
                                   progress_.goingOn(), len_, window);
    progress_.report(++steps, stream);
  }
  return steps;
}

}  // namespace zerbal
