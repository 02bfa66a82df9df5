// The two operations of the symmetric default start: identity scaling of the
// symmetric cones, and the shift of a slack-shaped vector into the interior.
#include <vector>

#include "cones/math/soc_math.h"
#include "cones/slack/interior_shift.h"
#include "core/batch_grid.h"
#include "core/cones.h"

namespace zerbal {
namespace {

void upload(BatchedVector& dst, const std::vector<double>& host, cudaStream_t stream) {
  cudaMemcpyAsync(dst.data(), host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice,
                  stream);
}

// One problem's pattern repeated for the whole batch.
std::vector<double> repeated(const std::vector<double>& one, std::int64_t batch) {
  std::vector<double> all;
  all.reserve(one.size() * batch);
  for (std::int64_t b = 0; b < batch; ++b) all.insert(all.end(), one.begin(), one.end());
  return all;
}

__global__ void fused_margins_and_shift_impl(SlackView v, double* x, bool primal, double degree) {
  const std::int64_t b = blockIdx.x;
  double* p = x + b * v.m;
  double lowest = 1e300, positive = 0.0;
  auto take = [&](double margin) {
    lowest = fmin(lowest, margin);
    positive += fmax(margin, 0.0);
  };
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x) take(p[v.nonnegStart + i]);
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    const double* q = p + v.socStart + v.socSlackOffsets[c];
    take(q[0] - sqrt(soc::tailDot(q, q, v.socDims[c])));
  }
  for (std::int64_t c = threadIdx.x; c < v.numExp; c += blockDim.x) {
    const double* q = p + v.expStart + 3 * c;
    take(fmin(q[1], q[2]));
  }
  for (std::int64_t c = threadIdx.x; c < v.numPow; c += blockDim.x) {
    const double* q = p + v.powStart + 3 * c;
    take(fmin(q[0], q[1]));
  }
  const double a = blockReduce(lowest, MinOp{});
  const double sum = blockReduce(positive, SumOp{});
  const double d = fmax(1.0, 0.1 * sum / degree);
  const double shift = (a <= 0.0 || a < d) ? d - a : 0.0;
  if (primal) {
    for (std::int64_t i = threadIdx.x; i < v.numZero; i += blockDim.x) p[i] = 0.0;
  }
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x)
    p[v.nonnegStart + i] += shift;
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    p[v.socStart + v.socSlackOffsets[c]] += shift;
  }
  for (std::int64_t c = threadIdx.x; c < v.numExp; c += blockDim.x) {
    p[v.expStart + 3 * c + 1] += shift;
    p[v.expStart + 3 * c + 2] += shift;
  }
  for (std::int64_t c = threadIdx.x; c < v.numPow; c += blockDim.x) {
    p[v.powStart + 3 * c] += shift;
    p[v.powStart + 3 * c + 1] += shift;
  }
}

}  // namespace

void fused_margins_and_shift(const SlackView& v, double* x, bool primal, double degree,
                             cudaStream_t stream) {
  if (v.m == 0 || v.batch < 1) return;
  launch<fused_margins_and_shift_impl>(dim3(static_cast<unsigned>(v.batch)), dim3(kThreadsPerBlock),
                                       0, stream, v, x, primal, degree);
}

void Cones::shiftIntoInterior(BatchedVector& v, bool primal, cudaStream_t stream, double degree) {
  fused_margins_and_shift(makeSlackView(*this), v.data(), primal, degree, stream);
}

void Cones::setIdentityScaling(cudaStream_t stream) {
  const std::int64_t batch = setup_batch_size;
  if (num_nonneg_cones > 0) {
    nonneg_w.setConstant(1.0, stream);
    nonneg_lambda.setConstant(1.0, stream);
  }
  // The host patterns must outlive their asynchronous uploads, which the
  // synchronisation at the end waits for.
  std::vector<double> w, u, d, hess, psdHess, psdEye;
  if (num_so_cones > 0) {
    soc_eta.setConstant(1.0, stream);
    soc_v.setConstant(0.0, stream);
    std::vector<double> w1, u1, d1, h1;
    for (std::int64_t dim : soc_cone_dims) {
      const bool large = dim >= 5;
      for (std::int64_t i = 0; i < dim; ++i) {
        w1.push_back(i == 0 ? 1.0 : 0.0);
        u1.push_back(large && i == 0 ? 0.7071067811865476 : 0.0);
      }
      d1.push_back(large ? 0.5 : 0.0);
      if (large) {
        for (std::int64_t i = 0; i < dim; ++i) h1.push_back(i == 0 ? 0.5 : 1.0);
      } else {
        for (std::int64_t r = 0; r < dim; ++r)
          for (std::int64_t c = r; c < dim; ++c) h1.push_back(r == c ? 1.0 : 0.0);
      }
    }
    w = repeated(w1, batch);
    u = repeated(u1, batch);
    d = repeated(d1, batch);
    hess = repeated(h1, batch);
    upload(soc_w, w, stream);
    upload(soc_u, u, stream);
    upload(soc_d, d, stream);
    upload(soc_hess, hess, stream);
  }
  if (num_psd_cones > 0) {
    std::vector<double> h1, e1;
    for (std::int64_t k : psd_cone_dims) {
      const std::int64_t t = k * (k + 1) / 2;
      for (std::int64_t q = 0; q < t; ++q)
        for (std::int64_t p = 0; p <= q; ++p) h1.push_back(p == q ? 1.0 : 0.0);
      for (std::int64_t j = 0; j < k; ++j)
        for (std::int64_t i = 0; i < k; ++i) e1.push_back(i == j ? 1.0 : 0.0);
    }
    psdHess = repeated(h1, batch);
    psdEye = repeated(e1, batch);
    upload(psd_hess, psdHess, stream);
    upload(psd_r, psdEye, stream);
    upload(psd_r_inv, psdEye, stream);
    psd_lambda.setConstant(1.0, stream);
    psd_lambda_inv_sqrt.setConstant(1.0, stream);
  }
  cudaStreamSynchronize(stream);
}

}  // namespace zerbal
