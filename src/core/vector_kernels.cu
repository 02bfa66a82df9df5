#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "core/batch_grid.h"
#include "core/spmv.h"
#include "core/vector_kernels.h"

using zerbal::BatchedVector;
using zerbal::elementIndex;
using zerbal::problemIndex;

namespace {

// Every thread of a reduction block takes part in the collective, so threads
// past the end contribute the neutral value instead of returning.
constexpr double kNeutralSum = 0.0;

void zeroPerProblem(BatchedVector& out, std::int64_t count, cudaStream_t stream) {
  if (count < 1) return;
  cudaMemsetAsync(out.data(), 0, static_cast<std::size_t>(count) * sizeof(double), stream);
}

// Device lists of batchSetConstant, one pair per device of the host thread,
// grown on demand and released when the thread ends.
struct Staging {
  zerbal::DevicePtr<double*> pointers;
  zerbal::DevicePtr<std::int64_t> sizes;
  std::int64_t capacity = 0;
};

Staging& stagingOfCurrentDevice() {
  thread_local std::map<int, Staging> perDevice;
  int device = 0;
  cudaGetDevice(&device);
  return perDevice[device];
}

template <class T>
T* allocateStaging(Staging& staging, std::int64_t count, const char* what) {
  T* ptr = nullptr;
  const cudaError_t error =
      zerbal::take_reported_error(cudaMalloc(&ptr, static_cast<std::size_t>(count) * sizeof(T)));
  if (error != cudaSuccess) {
    staging = Staging{};
    throw std::runtime_error(std::string("batchSetConstant: cudaMalloc for ") + what +
                             " failed: " + cudaGetErrorString(error));
  }
  return ptr;
}

void growStaging(Staging& staging, std::int64_t count) {
  if (staging.capacity >= count) return;
  staging = Staging{};
  staging.pointers.reset(allocateStaging<double*>(staging, count, "d_ptrs"));
  staging.sizes.reset(allocateStaging<std::int64_t>(staging, count, "d_sizes"));
  staging.capacity = count;
}

unsigned batchSetConstantThreads(const std::vector<std::int64_t>& sizes, std::size_t count) {
  const std::int64_t longest = *std::max_element(sizes.begin(), sizes.begin() + count);
  if (longest >= zerbal::kThreadsPerBlock) return zerbal::kThreadsPerBlock;
  return static_cast<unsigned>(std::max<std::int64_t>(32, (longest + 31) / 32 * 32));
}

}  // namespace

// ---- global namespace ----------------------------------------------------------

__global__ void setConstantKernel(double* data, double value, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i < count) data[i] = value;
}

__global__ void batchSetConstantKernel(double* const* pointers, const std::int64_t* sizes,
                                       double value, std::int64_t count) {
  const std::int64_t k = blockIdx.x;
  if (k >= count) return;
  double* target = pointers[k];
  for (std::int64_t i = threadIdx.x; i < sizes[k]; i += blockDim.x) target[i] = value;
}

__global__ void reciprocalKernel(double* out, const double* in, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i < count) out[i] = 1.0 / in[i];
}

__global__ void scale_by_scalar_kernel(double* x, double alpha, std::int64_t n,
                                       std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t b = problemIndex();
  if (i < n && b < batch) x[b * n + i] *= alpha;
}

__global__ void compute_inf_norm_kernel(const double* x, double* out, std::int64_t n,
                                        std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t b = problemIndex();
  if (b >= batch) return;
  const double v = i < n ? fabs(x[b * n + i]) : 0.0;
  zerbal::blockReduceToGlobal(out + b, v, zerbal::MaxOp{});
}

__global__ void compute_mean_kernel(const double* x, double* out, std::int64_t n,
                                    std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t b = problemIndex();
  if (b >= batch) return;
  const double v = i < n ? x[b * n + i] : kNeutralSum;
  zerbal::blockReduceToGlobal(out + b, v, zerbal::SumOp{});
}

void setConstant(double* data, std::int64_t count, double value, cudaStream_t stream) {
  zerbal::launchFlat<setConstantKernel>(count, stream, data, value, count);
}

void batchSetConstant(const std::vector<double*>& pointers, const std::vector<std::int64_t>& sizes,
                      double value, cudaStream_t stream) {
  const std::size_t count = pointers.size();
  if (count == 0) return;
  Staging& staging = stagingOfCurrentDevice();
  growStaging(staging, static_cast<std::int64_t>(count));
  cudaMemcpyAsync(staging.pointers.get(), pointers.data(), count * sizeof(double*),
                  cudaMemcpyHostToDevice, stream);
  cudaMemcpyAsync(staging.sizes.get(), sizes.data(), count * sizeof(std::int64_t),
                  cudaMemcpyHostToDevice, stream);
  zerbal::launch<batchSetConstantKernel>(
      dim3(static_cast<unsigned>(count)), dim3(batchSetConstantThreads(sizes, count)), 0, stream,
      staging.pointers.get(), staging.sizes.get(), value, static_cast<std::int64_t>(count));
}

void reciprocal(double* out, const double* in, std::int64_t count, cudaStream_t stream) {
  zerbal::launchFlat<reciprocalKernel>(count, stream, out, in, count);
}

void scale_by_scalar(BatchedVector& x, double alpha, cudaStream_t stream) {
  zerbal::launchBatched<scale_by_scalar_kernel>(x.n, x.batchSize, stream, x.data(), alpha, x.n,
                                                x.batchSize);
}

void compute_inf_norm(const BatchedVector& x, BatchedVector& out, cudaStream_t stream) {
  zeroPerProblem(out, x.batchSize, stream);
  zerbal::launchBatched<compute_inf_norm_kernel>(x.n, x.batchSize, stream, x.data(), out.data(),
                                                 x.n, x.batchSize);
}

void compute_mean(const BatchedVector& x, BatchedVector& out, cudaStream_t stream) {
  if (x.n == 0) {
    setConstant(out.data(), out.batchSize, 0.0, stream);
    return;
  }
  setConstant(out.data(), x.batchSize, 0.0, stream);
  zerbal::launchBatched<compute_mean_kernel>(x.n, x.batchSize, stream, x.data(), out.data(), x.n,
                                             x.batchSize);
  scale_by_scalar(out, 1.0 / static_cast<double>(x.n), stream);
}

namespace zerbal {

namespace {

__device__ __forceinline__ bool isInfeasibleStatus(std::int32_t status) {
  // PrimalInfeasible 2, DualInfeasible 3, AlmostPrimalInfeasible 5 and
  // AlmostDualInfeasible 6.
  constexpr unsigned kMask = 108;
  const auto value = static_cast<unsigned>(status);
  return value <= 6 && ((kMask >> value) & 1u) != 0;
}

}  // namespace

__global__ void axpby_kernel(double* y, double a, const double* x, double b, std::int64_t n,
                             std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t p = problemIndex();
  if (i >= n || p >= batch) return;
  const std::int64_t k = p * n + i;
  y[k] = fma(x[k], a, y[k] * b);
}

__global__ void waxpby_kernel(double* w, double a, const double* x, double b, const double* y,
                              std::int64_t n, std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t p = problemIndex();
  if (i >= n || p >= batch) return;
  const std::int64_t k = p * n + i;
  w[k] = fma(x[k], a, y[k] * b);
}

// The batch is the grid's y extent, with no argument to check a folded grid
// against: the wrapper launches it in slices of at most 65535 problems.
__global__ void dot_batched_kernel(double* out, const double* x, const double* y, std::int64_t n) {
  const std::int64_t i = elementIndex();
  const std::int64_t b = blockIdx.y;
  const double v = i < n ? x[b * n + i] * y[b * n + i] : kNeutralSum;
  blockReduceToGlobal(out + b, v, SumOp{});
}

__global__ void fused_quad_form_kernel(double* out, const std::int64_t* row_offsets,
                                       const std::int64_t* col_indices, const double* values,
                                       const double* x, const double* y, std::int64_t n,
                                       std::int64_t nnz, std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t b = problemIndex();
  if (b >= batch) return;
  double v = kNeutralSum;
  if (i < n) v = csrRowDot(row_offsets, col_indices, values + b * nnz, y + b * n, i) * x[b * n + i];
  blockReduceToGlobal(out + b, v, SumOp{});
}

__global__ void elementwise_div_kernel(double* out, const double* x, const double* y,
                                       std::int64_t n, std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t p = problemIndex();
  if (i >= n || p >= batch) return;
  const std::int64_t k = p * n + i;
  out[k] = x[k] / y[k];
}

__global__ void safe_elementwise_div_kernel(double* out, const double* x, const double* y,
                                            double eps, std::int64_t n, std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t p = problemIndex();
  if (i >= n || p >= batch) return;
  const std::int64_t k = p * n + i;
  // A NaN fails the comparison and so divides by eps with the NaN's sign bit.
  const double den = fabs(y[k]) > eps ? y[k] : copysign(eps, y[k]);
  out[k] = x[k] / den;
}

__global__ void elementwise_mul_kernel(double* out, const double* x, const double* y,
                                       std::int64_t n, std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t p = problemIndex();
  if (i >= n || p >= batch) return;
  const std::int64_t k = p * n + i;
  out[k] = x[k] * y[k];
}

__global__ void mul_per_batch_kernel(double* out, const double* x, const double* s, std::int64_t n,
                                     std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t p = problemIndex();
  if (i >= n || p >= batch) return;
  out[p * n + i] = x[p * n + i] * s[p];
}

__global__ void div_per_batch_kernel(double* out, const double* x, const double* s, std::int64_t n,
                                     std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t p = problemIndex();
  if (i >= n || p >= batch) return;
  out[p * n + i] = x[p * n + i] / s[p];
}

__global__ void compute_mu_step_kernel(double* out, const double* in, double factor, double cap,
                                       std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count) return;
  const double v = in[i] * factor;
  out[i] = v < cap ? v : cap;
}

__global__ void sanitize_alpha_kernel(double* alpha, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count) return;
  const double v = alpha[i];
  if (!(v >= 0.0 && fabs(v) <= INFINITY)) alpha[i] = 0.0;
}

__global__ void zero_nan_step_kernel(double* dx, double* dz, double* ds, std::int64_t n,
                                     std::int64_t m, std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch) return;
  bool found = false;
  for (std::int64_t i = 0; i < n && !found; ++i) found = isnan(dx[b * n + i]);
  for (std::int64_t j = 0; j < m && !found; ++j) {
    found = isnan(dz[b * m + j]) || isnan(ds[b * m + j]);
  }
  if (!found) return;
  for (std::int64_t i = 0; i < n; ++i) dx[b * n + i] = 0.0;
  for (std::int64_t j = 0; j < m; ++j) {
    dz[b * m + j] = 0.0;
    ds[b * m + j] = 0.0;
  }
}

__global__ void axpby_scaled_kernel(double* out, const double* x, const double* s, const double* y,
                                    std::int64_t n, std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t p = problemIndex();
  if (i >= n || p >= batch) return;
  const std::int64_t k = p * n + i;
  out[k] = fma(s[p], y[k], x[k]);
}

__global__ void apply_step_kernel(double* x, const double* dx, std::int64_t n, double* s,
                                  const double* ds, double* z, const double* dz, std::int64_t m,
                                  double* tau, const double* dtau, double* kappa,
                                  const double* dkappa, const double* alpha, std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t b = problemIndex();
  if (b >= batch) return;
  const double a = alpha[b];
  if (i < n) x[b * n + i] = fma(a, dx[b * n + i], x[b * n + i]);
  if (i < m) {
    s[b * m + i] = fma(a, ds[b * m + i], s[b * m + i]);
    z[b * m + i] = fma(a, dz[b * m + i], z[b * m + i]);
  }
  if (i == 0) {
    tau[b] = fma(a, dtau[b], tau[b]);
    kappa[b] = fma(a, dkappa[b], kappa[b]);
  }
}

__global__ void apply_step_z_x_kernel(double* z_x, const double* dz_x, const double* alpha,
                                      std::int64_t count, std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t b = problemIndex();
  if (i >= count || b >= batch) return;
  const std::int64_t k = b * count + i;
  z_x[k] = fma(alpha[b], dz_x[k], z_x[k]);
}

__global__ void fused_warm_start_scaling_kernel(double* x, double* z, double* s,
                                                const double* x_scale, const double* z_scale,
                                                const double* s_scale, const double* c,
                                                std::int64_t n, std::int64_t m,
                                                std::int64_t batch) {
  const std::int64_t i = elementIndex();
  const std::int64_t b = problemIndex();
  if (b >= batch) return;
  if (i < n) x[b * n + i] *= x_scale[b * n + i];
  if (i < m) {
    const std::int64_t k = b * m + i;
    z[k] *= c[b] * z_scale[k];
    s[k] *= s_scale[k];
  }
}

__global__ void build_normalization_scale_kernel(double* out, const double* a, const double* b,
                                                 const std::int32_t* status, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i < count) out[i] = isInfeasibleStatus(status[i]) ? b[i] : a[i];
}

__global__ void set_infeasible_obj_nan_kernel(double* obj, double* dual_obj,
                                              const std::int32_t* status, std::int64_t count) {
  const std::int64_t i = elementIndex();
  if (i >= count || !isInfeasibleStatus(status[i])) return;
  const double quietNaN = __longlong_as_double(0x7FF8000000000000LL);
  obj[i] = quietNaN;
  dual_obj[i] = quietNaN;
}

void axpby(BatchedVector& y, const BatchedVector& x, double a, double b, cudaStream_t stream) {
  launchBatched<axpby_kernel>(y.n, y.batchSize, stream, y.data(), a, x.data(), b, y.n, y.batchSize);
}

void waxpby(BatchedVector& w, const BatchedVector& x, const BatchedVector& y, double a, double b,
            cudaStream_t stream) {
  launchBatched<waxpby_kernel>(w.n, w.batchSize, stream, w.data(), a, x.data(), b, y.data(), w.n,
                               w.batchSize);
}

void dot_batched(BatchedVector& out, const BatchedVector& x, const BatchedVector& y,
                 cudaStream_t stream) {
  zeroPerProblem(out, out.batchSize, stream);
  if (x.n < 1) return;
  for (std::int64_t first = 0; first < x.batchSize; first += kMaxGridYZ) {
    const std::int64_t slice = std::min(kMaxGridYZ, x.batchSize - first);
    const std::int64_t offset = first * x.n;
    launch<dot_batched_kernel>(
        dim3(static_cast<unsigned>(blocksFor(x.n)), static_cast<unsigned>(slice)),
        dim3(kThreadsPerBlock), 0, stream, out.data() + first, x.data() + offset, y.data() + offset,
        x.n);
  }
}

void fused_quad_form(BatchedVector& out, const CSR& P, const BatchedVector& x,
                     const BatchedVector& y, cudaStream_t stream) {
  zeroPerProblem(out, x.batchSize, stream);
  if (P.nnz < 1) return;
  launchBatched<fused_quad_form_kernel>(x.n, x.batchSize, stream, out.data(), P.row_offsets.get(),
                                        P.col_indices.get(), P.values.get(), x.data(), y.data(),
                                        x.n, P.nnz, x.batchSize);
}

void elementwise_div(BatchedVector& out, const BatchedVector& x, const BatchedVector& y,
                     cudaStream_t stream) {
  launchBatched<elementwise_div_kernel>(out.n, out.batchSize, stream, out.data(), x.data(),
                                        y.data(), out.n, out.batchSize);
}

void safe_elementwise_div(BatchedVector& out, const BatchedVector& x, const BatchedVector& y,
                          double eps, cudaStream_t stream) {
  launchBatched<safe_elementwise_div_kernel>(out.n, out.batchSize, stream, out.data(), x.data(),
                                             y.data(), eps, out.n, out.batchSize);
}

void elementwise_mul(BatchedVector& out, const BatchedVector& x, const BatchedVector& y,
                     cudaStream_t stream) {
  launchBatched<elementwise_mul_kernel>(out.n, out.batchSize, stream, out.data(), x.data(),
                                        y.data(), out.n, out.batchSize);
}

void mul_per_batch(BatchedVector& out, const BatchedVector& x, const BatchedVector& s,
                   cudaStream_t stream) {
  launchBatched<mul_per_batch_kernel>(out.n, out.batchSize, stream, out.data(), x.data(), s.data(),
                                      out.n, out.batchSize);
}

void div_per_batch(BatchedVector& out, const BatchedVector& x, const BatchedVector& s,
                   cudaStream_t stream) {
  launchBatched<div_per_batch_kernel>(out.n, out.batchSize, stream, out.data(), x.data(), s.data(),
                                      out.n, out.batchSize);
}

void compute_mu_step(BatchedVector& out, const BatchedVector& in, double factor, double cap,
                     cudaStream_t stream) {
  launchFlat<compute_mu_step_kernel>(in.batchSize, stream, out.data(), in.data(), factor, cap,
                                     in.batchSize);
}

void sanitize_alpha(BatchedVector& alpha, cudaStream_t stream) {
  launchFlat<sanitize_alpha_kernel>(alpha.batchSize, stream, alpha.data(), alpha.batchSize);
}

void zero_nan_step(BatchedVector& dx, BatchedVector& dz, BatchedVector& ds, std::int64_t n,
                   std::int64_t m, cudaStream_t stream) {
  launchFlat<zero_nan_step_kernel>(dx.batchSize, stream, dx.data(), dz.data(), ds.data(), n, m,
                                   dx.batchSize);
}

void axpby_scaled(BatchedVector& out, const BatchedVector& x, const BatchedVector& s,
                  const BatchedVector& y, cudaStream_t stream) {
  launchBatched<axpby_scaled_kernel>(out.n, out.batchSize, stream, out.data(), x.data(), s.data(),
                                     y.data(), out.n, out.batchSize);
}

void apply_step(BatchedVector& x, const BatchedVector& dx, BatchedVector& s,
                const BatchedVector& ds, BatchedVector& z, const BatchedVector& dz,
                BatchedVector& tau, const BatchedVector& dtau, BatchedVector& kappa,
                const BatchedVector& dkappa, const BatchedVector& alpha, cudaStream_t stream) {
  // At least one block per problem, so that tau and kappa move when n = m = 0.
  const std::int64_t span = std::max<std::int64_t>(1, std::max(x.n, s.n));
  launchBatched<apply_step_kernel>(span, x.batchSize, stream, x.data(), dx.data(), x.n, s.data(),
                                   ds.data(), z.data(), dz.data(), s.n, tau.data(), dtau.data(),
                                   kappa.data(), dkappa.data(), alpha.data(), x.batchSize);
}

void apply_step_z_x(BatchedVector& z_x, const BatchedVector& dz_x, const BatchedVector& alpha,
                    std::int64_t count, cudaStream_t stream) {
  launchBatched<apply_step_z_x_kernel>(count, z_x.batchSize, stream, z_x.data(), dz_x.data(),
                                       alpha.data(), count, z_x.batchSize);
}

void fused_warm_start_scaling(BatchedVector& x, BatchedVector& z, BatchedVector& s,
                              const BatchedVector& x_scale, const BatchedVector& z_scale,
                              const BatchedVector& s_scale, const BatchedVector& c,
                              cudaStream_t stream) {
  launchBatched<fused_warm_start_scaling_kernel>(std::max(x.n, z.n), x.batchSize, stream, x.data(),
                                                 z.data(), s.data(), x_scale.data(), z_scale.data(),
                                                 s_scale.data(), c.data(), x.n, z.n, x.batchSize);
}

void build_normalization_scale(BatchedVector& out, const BatchedVector& a, const BatchedVector& b,
                               const std::int32_t* status, std::int64_t count,
                               cudaStream_t stream) {
  launchFlat<build_normalization_scale_kernel>(count, stream, out.data(), a.data(), b.data(),
                                               status, count);
}

void set_infeasible_obj_nan(BatchedVector& obj, BatchedVector& dual_obj, const std::int32_t* status,
                            std::int64_t count, cudaStream_t stream) {
  launchFlat<set_infeasible_obj_nan_kernel>(count, stream, obj.data(), dual_obj.data(), status,
                                            count);
}

}  // namespace zerbal
