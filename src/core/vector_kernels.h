// Batched element-wise, per-problem and reduction operations. Each wrapper
// queues one kernel on the stream (last argument), checks nothing (a failed
// launch stays pending for the next explicit check) and launches nothing when
// the length it takes its shape from, or the batch size, is below 1.
// "2D" launches run (ceil(n / 256), batch) blocks of 256 threads through
// batchGrid; "1D" launches run ceil(count / 256) blocks of 256 threads.
#pragma once

#include <cstdint>
#include <vector>

#include "core/batched_vector.h"
#include "core/csr.h"
#include "platform/cuda.h"

// ---- global namespace ----------------------------------------------------------

// data[i] = value for i < count (1D).
void setConstant(double* data, std::int64_t count, double value, cudaStream_t stream);

// Array k gets value in its first sizes[k] entries, one block per array.
// sizes holds at least pointers.size() entries. The device staging of the
// lists is kept per host thread and per device and released at thread exit.
// Throws std::runtime_error "batchSetConstant: cudaMalloc for d_ptrs failed: "
// or "... d_sizes failed: " + error string when the staging cannot grow.
void batchSetConstant(const std::vector<double*>& pointers, const std::vector<std::int64_t>& sizes,
                      double value, cudaStream_t stream);

// out[i] = 1 / in[i], correctly rounded (1D).
void reciprocal(double* out, const double* in, std::int64_t count, cudaStream_t stream);

// x <- alpha * x (2D over x).
void scale_by_scalar(zerbal::BatchedVector& x, double alpha, cudaStream_t stream);

// out[b] = max |x_b| (NaN entries do not displace numbers); out is zeroed first.
void compute_inf_norm(const zerbal::BatchedVector& x, zerbal::BatchedVector& out,
                      cudaStream_t stream);

// out[b] = (sum of x_b) * (1 / n); 0 for n = 0.
void compute_mean(const zerbal::BatchedVector& x, zerbal::BatchedVector& out, cudaStream_t stream);

namespace zerbal {

// y <- fma(x, a, y * b) (2D over y).
void axpby(BatchedVector& y, const BatchedVector& x, double a, double b, cudaStream_t stream);
// w <- fma(x, a, y * b) (2D over w).
void waxpby(BatchedVector& w, const BatchedVector& x, const BatchedVector& y, double a, double b,
            cudaStream_t stream);
// out[b] = x_b' y_b; out is zeroed first.
void dot_batched(BatchedVector& out, const BatchedVector& x, const BatchedVector& y,
                 cudaStream_t stream);
// out[b] = x_b' P_b y_b with P (n x n, n = x.n) as stored; out is zeroed first.
void fused_quad_form(BatchedVector& out, const CSR& P, const BatchedVector& x,
                     const BatchedVector& y, cudaStream_t stream);
void elementwise_div(BatchedVector& out, const BatchedVector& x, const BatchedVector& y,
                     cudaStream_t stream);
// out = x / y', y' = y when |y| > eps, else eps with y's sign bit.
void safe_elementwise_div(BatchedVector& out, const BatchedVector& x, const BatchedVector& y,
                          double eps, cudaStream_t stream);
void elementwise_mul(BatchedVector& out, const BatchedVector& x, const BatchedVector& y,
                     cudaStream_t stream);
// out[b * n + i] = x[b * n + i] * s[b] (s per problem).
void mul_per_batch(BatchedVector& out, const BatchedVector& x, const BatchedVector& s,
                   cudaStream_t stream);
// out[b * n + i] = x[b * n + i] / s[b] (s per problem).
void div_per_batch(BatchedVector& out, const BatchedVector& x, const BatchedVector& s,
                   cudaStream_t stream);
// out[b] = in[b] * factor when that is < cap, else cap (NaN gives cap).
void compute_mu_step(BatchedVector& out, const BatchedVector& in, double factor, double cap,
                     cudaStream_t stream);
// alpha[b] <- +0 where it is NaN or negative (-0 is kept).
void sanitize_alpha(BatchedVector& alpha, cudaStream_t stream);
// Zeroes the n + 2m direction entries of every problem that has a NaN in them.
void zero_nan_step(BatchedVector& dx, BatchedVector& dz, BatchedVector& ds, std::int64_t n,
                   std::int64_t m, cudaStream_t stream);
// out[b * n + i] = fma(s[b], y[b * n + i], x[b * n + i]).
void axpby_scaled(BatchedVector& out, const BatchedVector& x, const BatchedVector& s,
                  const BatchedVector& y, cudaStream_t stream);
// v <- fma(alpha[b], dv, v) for x (n from x), s and z (m from s), tau and kappa.
void apply_step(BatchedVector& x, const BatchedVector& dx, BatchedVector& s,
                const BatchedVector& ds, BatchedVector& z, const BatchedVector& dz,
                BatchedVector& tau, const BatchedVector& dtau, BatchedVector& kappa,
                const BatchedVector& dkappa, const BatchedVector& alpha, cudaStream_t stream);
// z_x[b * count + k] <- fma(alpha[b], dz_x[b * count + k], z_x[b * count + k]).
void apply_step_z_x(BatchedVector& z_x, const BatchedVector& dz_x, const BatchedVector& alpha,
                    std::int64_t count, cudaStream_t stream);
// Per problem: x *= x_scale, z *= c[b] * z_scale, s *= s_scale (scales batched
// like the vectors they multiply; n from x, m from z).
void fused_warm_start_scaling(BatchedVector& x, BatchedVector& z, BatchedVector& s,
                              const BatchedVector& x_scale, const BatchedVector& z_scale,
                              const BatchedVector& s_scale, const BatchedVector& c,
                              cudaStream_t stream);
// out[k] = b[k] for the infeasibility statuses 2, 3, 5 and 6, else a[k].
void build_normalization_scale(BatchedVector& out, const BatchedVector& a, const BatchedVector& b,
                               const std::int32_t* status, std::int64_t count, cudaStream_t stream);
// obj[k] and dual_obj[k] <- quiet NaN for the statuses 2, 3, 5 and 6.
void set_infeasible_obj_nan(BatchedVector& obj, BatchedVector& dual_obj, const std::int32_t* status,
                            std::int64_t count, cudaStream_t stream);

}  // namespace zerbal
