#include "diff/adjoint_kernels.h"
#include "diff/per_problem_launch.h"

namespace zerbal {

namespace {

__global__ void compute_u_from_z_s_kernel(double* u, const double* z, const double* s,
                                          std::int64_t m) {
  const std::int64_t off = blockIdx.x * m;
  for (std::int64_t i = threadIdx.x; i < m; i += blockDim.x) u[off + i] = z[off + i] - s[off + i];
}

__global__ void equilibrate_z_x_kernel(double* out, const double* z_x, DirectXScaling sc) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t k = threadIdx.x; k < sc.nx; k += blockDim.x) {
    out[b * sc.nx + k] = sc.c[b] * z_x[b * sc.nx + k] / sc.d_inv[b * sc.n + sc.idx[k]];
  }
}

__global__ void unscale_z_x_kernel(double* out, const double* z_x, DirectXScaling sc,
                                   const double* scale) {
  const std::int64_t b = blockIdx.x;
  const double r = 1.0 / (scale[b] * sc.c[b]);
  for (std::int64_t k = threadIdx.x; k < sc.nx; k += blockDim.x) {
    out[b * sc.nx + k] = r * (z_x[b * sc.nx + k] * sc.d_inv[b * sc.n + sc.idx[k]]);
  }
}

__global__ void equilibrate_dz_x_kernel(double* out, const double* dz_x, DirectXScaling sc) {
  const std::int64_t b = blockIdx.x;
  const double r = 1.0 / sc.c[b];
  for (std::int64_t k = threadIdx.x; k < sc.nx; k += blockDim.x) {
    out[b * sc.nx + k] = r * (dz_x[b * sc.nx + k] * sc.d_inv[b * sc.n + sc.idx[k]]);
  }
}

__global__ void compute_hsde_coefficients_kernel(double* w_x, double* w_z, double* w_tau,
                                                 const double* Px, const double* x, const double* q,
                                                 const double* bv, const double* tau,
                                                 std::int64_t n, std::int64_t m) {
  const std::int64_t b = blockIdx.x;
  const double t = tau[b];
  const double h = 2.0 / t;
  for (std::int64_t i = threadIdx.x; i < n; i += blockDim.x) {
    w_x[b * n + i] = -(h * Px[b * n + i]) - q[b * n + i];
  }
  for (std::int64_t i = threadIdx.x; i < m; i += blockDim.x) w_z[b * m + i] = -bv[b * m + i];
  if (threadIdx.x != 0) return;
  double sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) sum = fma(x[b * n + i], Px[b * n + i], sum);
  w_tau[b] = sum / (t * t);
}

__global__ void build_adjoint_rhs_hsde_kernel(double* rhs, AdjointRhsInputs in) {
  const std::int64_t b = blockIdx.x;
  const std::int64_t n = in.n, m = in.m, nx = in.nx;
  double* r = rhs + b * (n + 2 * m + nx + 1);
  for (std::int64_t i = threadIdx.x; i < n; i += blockDim.x) r[i] = in.dx[b * n + i];
  for (std::int64_t i = threadIdx.x; i < m; i += blockDim.x) {
    r[n + i] = in.dz[b * m + i] + in.ds[b * m + i];
    r[n + m + i] = -in.ds[b * m + i];
  }
  for (std::int64_t k = threadIdx.x; k < nx; k += blockDim.x) {
    r[n + 2 * m + k] = in.dz_x != nullptr ? in.dz_x[b * nx + k] : 0.0;
  }
  if (in.dz_x != nullptr) {
    // After the plain stores of the x block. The direct-x index lists are
    // disjoint: each x entry gets at most one.
    __syncthreads();
    for (std::int64_t k = threadIdx.x; k < nx; k += blockDim.x) {
      atomicAdd(&r[in.idx[k]], in.dz_x[b * nx + k]);
    }
  }
  // The tau entry reads only the inputs.
  if (threadIdx.x != 0) return;
  double acc = 0.0;
  for (std::int64_t i = 0; i < n; ++i) acc -= in.x[b * n + i] * in.dx[b * n + i];
  for (std::int64_t i = 0; i < m; ++i) {
    acc -= in.z[b * m + i] * in.dz[b * m + i];
    acc -= in.s[b * m + i] * in.ds[b * m + i];
  }
  if (in.z_x != nullptr && in.dz_x != nullptr) {
    for (std::int64_t k = 0; k < nx; ++k) acc -= in.z_x[b * nx + k] * in.dz_x[b * nx + k];
  }
  r[n + 2 * m + nx] = acc;
}

__global__ void extract_gradients_hsde_kernel(double* dq, double* db, const double* lambda,
                                              const double* x, const double* z, const double* tau,
                                              EquilibratedFrame f, std::int64_t n, std::int64_t m,
                                              std::int64_t nx) {
  const std::int64_t b = blockIdx.x;
  const double* l = lambda + b * (n + 2 * m + nx + 1);
  const double t = tau[b], lt = l[n + 2 * m + nx], c = f.c[b];
  for (std::int64_t i = threadIdx.x; i < n; i += blockDim.x) {
    const double g = lt * x[b * n + i] - t * l[i];
    dq[b * n + i] = (g * c) / f.d_inv[b * n + i];
  }
  for (std::int64_t i = threadIdx.x; i < m; i += blockDim.x) {
    db[b * m + i] = fma(t, l[n + i], lt * z[b * m + i]) / f.e_inv[b * m + i];
  }
}

// The row of entry k of a CSR pattern: the last row whose offset is at most
// k (rows without entries are passed over).
__device__ inline std::int64_t rowOfEntry(const CsrPattern& M, std::int64_t k) {
  std::int64_t low = 0, high = M.rows;
  while (high - low > 1) {
    const std::int64_t mid = low + (high - low) / 2;
    if (M.rowOffsets[mid] <= k) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

// Calls body(k, i) for the entries k of the pattern that this thread takes
// (k = threadIdx.x, + blockDim.x, ...) with i the row of k: threads stride
// over the entries, not the rows, so that short rows leave no thread idle.
template <class Body>
__device__ inline void forEachEntry(const CsrPattern& M, Body body) {
  std::int64_t k = threadIdx.x;
  if (k >= M.nnz) return;
  std::int64_t i = rowOfEntry(M, k);
  for (; k < M.nnz; k += blockDim.x) {
    while (M.rowOffsets[i + 1] <= k) ++i;
    body(k, i);
  }
}

__global__ void compute_dP_gradient_hsde_kernel(double* dP, CsrPattern P, const double* lambda,
                                                const double* x, const double* tau,
                                                EquilibratedFrame f, std::int64_t m,
                                                std::int64_t nx) {
  const std::int64_t b = blockIdx.x, n = P.rows;
  const double* l = lambda + b * (n + 2 * m + nx + 1);
  const double* xb = x + b * n;
  const double* d_inv = f.d_inv + b * n;
  const double lt = l[n + 2 * m + nx], h = -0.5 * tau[b], c = f.c[b];
  forEachEntry(P, [&](std::int64_t k, std::int64_t i) {
    const std::int64_t j = P.colIndices[k];
    // Symmetric in i and j to the last bit, as P is.
    const double g = lt * (xb[i] * xb[j]) + h * (l[i] * xb[j] + l[j] * xb[i]);
    dP[b * P.nnz + k] = g * (c / (d_inv[i] * d_inv[j]));
  });
}

__global__ void compute_dA_gradient_hsde_kernel(double* dA, CsrPattern A, const double* lambda,
                                                const double* x, const double* z,
                                                EquilibratedFrame f, std::int64_t n,
                                                std::int64_t adjointStride) {
  const std::int64_t b = blockIdx.x;
  const double* l = lambda + b * adjointStride;
  forEachEntry(A, [&](std::int64_t k, std::int64_t i) {
    const std::int64_t j = A.colIndices[k];
    const double g = -(l[j] * z[b * A.rows + i]) - l[n + i] * x[b * n + j];
    dA[b * A.nnz + k] = g / (f.e_inv[b * A.rows + i] * f.d_inv[b * n + j]);
  });
}

}  // namespace

void compute_u_from_z_s(double* u, const double* z, const double* s, std::int64_t m,
                        std::int64_t batch, cudaStream_t stream) {
  launchPerProblem<compute_u_from_z_s_kernel>(m, batch, stream, u, z, s, m);
}

void equilibrate_z_x(double* out, const double* z_x, const DirectXScaling& sc, std::int64_t batch,
                     cudaStream_t stream) {
  launchPerProblem<equilibrate_z_x_kernel>(sc.nx, batch, stream, out, z_x, sc);
}

void unscale_z_x(double* out, const double* z_x, const DirectXScaling& sc, const double* scale,
                 std::int64_t batch, cudaStream_t stream) {
  launchPerProblem<unscale_z_x_kernel>(sc.nx, batch, stream, out, z_x, sc, scale);
}

void equilibrate_dz_x(double* out, const double* dz_x, const DirectXScaling& sc, std::int64_t batch,
                      cudaStream_t stream) {
  launchPerProblem<equilibrate_dz_x_kernel>(sc.nx, batch, stream, out, dz_x, sc);
}

void compute_hsde_coefficients(double* w_x, double* w_z, double* w_tau, const double* Px,
                               const double* x, const double* q, const double* b, const double* tau,
                               std::int64_t n, std::int64_t m, std::int64_t batch,
                               cudaStream_t stream) {
  launchPerProblem<compute_hsde_coefficients_kernel>(n + m, batch, stream, w_x, w_z, w_tau, Px, x,
                                                     q, b, tau, n, m);
}

void build_adjoint_rhs_hsde(double* rhs, const AdjointRhsInputs& in, std::int64_t batch,
                            cudaStream_t stream) {
  launchPerProblem<build_adjoint_rhs_hsde_kernel>(in.n + in.m + in.nx, batch, stream, rhs, in);
}

void extract_gradients_hsde(double* dq, double* db, const double* lambda, const double* x,
                            const double* z, const double* tau, const EquilibratedFrame& frame,
                            std::int64_t n, std::int64_t m, std::int64_t nx, std::int64_t batch,
                            cudaStream_t stream) {
  launchPerProblem<extract_gradients_hsde_kernel>(n + m, batch, stream, dq, db, lambda, x, z, tau,
                                                  frame, n, m, nx);
}

void compute_dP_gradient_hsde(double* dP, const CsrPattern& P, const double* lambda,
                              const double* x, const double* tau, const EquilibratedFrame& frame,
                              std::int64_t m, std::int64_t nx, std::int64_t batch,
                              cudaStream_t stream) {
  launchPerProblem<compute_dP_gradient_hsde_kernel>(P.nnz, batch, stream, dP, P, lambda, x, tau,
                                                    frame, m, nx);
}

void compute_dA_gradient_hsde(double* dA, const CsrPattern& A, const double* lambda,
                              const double* x, const double* z, const EquilibratedFrame& frame,
                              std::int64_t n, std::int64_t adjointStride, std::int64_t batch,
                              cudaStream_t stream) {
  launchPerProblem<compute_dA_gradient_hsde_kernel>(A.nnz, batch, stream, dA, A, lambda, x, z,
                                                    frame, n, adjointStride);
}

}  // namespace zerbal
