#include "diff/per_problem_launch.h"
#include "diff/projections/genpow_dual_kernels.h"
#include "diff/projections/genpow_projection_math.h"

namespace zerbal {

namespace {

__device__ genpowproj::Work workOf(double* work, std::int64_t b, std::int64_t dim1Total,
                                   std::int64_t alphaOffset) {
  genpowproj::Work w;
  for (int j = 0; j < 7; ++j) w.a[j] = work + (7 * b + j) * dim1Total + alphaOffset;
  return w;
}

__host__ __device__ genpowproj::Derivative derivativeAt(const GenpowDerivativeView& d,
                                                        std::int64_t entry, double* sigma) {
  return {d.dd + entry, d.u1 + entry, d.w1 + entry, d.u2 + entry,
          d.w2 + entry, d.u3 + entry, sigma};
}

__global__ void project_genpow_cone_dual_kernel(double* out, const double* u, DualConeView v,
                                                double* scratch, std::int64_t scratchStride) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < v.numGenpow; c += blockDim.x) {
    const std::int64_t e = b * v.m + v.genpowStart + v.genpowRowOffsets[c];
    const genpowproj::Cone cone{u + e, v.genpowAlphas + v.genpowAlphaOffsets[c], v.genpowDim1s[c],
                                v.genpowDim2s[c], scratch + b * scratchStride + v.genpowStarts[c]};
    genpowproj::projectDual(cone, out + e);
  }
}

__global__ void compute_genpow_derivative_sparse_kernel(const double* u, DualConeView v,
                                                        GenpowDerivativeView d) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < v.numGenpow; c += blockDim.x) {
    const std::int64_t e = b * v.m + v.genpowStart + v.genpowRowOffsets[c];
    const std::int64_t entry = b * v.genpowTotal + v.genpowStarts[c];
    const genpowproj::Cone cone{u + e, v.genpowAlphas + v.genpowAlphaOffsets[c], v.genpowDim1s[c],
                                v.genpowDim2s[c], d.v + entry};
    genpowproj::derivative(cone, workOf(d.work, b, v.genpowDim1Total, v.genpowAlphaOffsets[c]),
                           derivativeAt(d, entry, d.sigma + b * v.numGenpow + c));
  }
}

__global__ void compute_xcone_genpow_derivative_kernel(GenpowDerivativeView d, DirectXInputs in,
                                                       XConeGenpowTables t) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < t.coneCount; c += blockDim.x) {
    if (t.kinds[c] != static_cast<std::int64_t>(XConeKind::GenPower)) continue;
    const std::int64_t g = t.ordinal[c];
    const std::int64_t dim1 = t.dim1s[g], dim = dim1 + t.dim2s[g];
    const std::int64_t k0 = in.starts[c];
    const std::int64_t entry = b * t.totalEntries + t.entryOffsets[g];
    // u goes to the derivative's own dd slots first; the kernel reads it
    // into v before dd is written.
    double* u = d.dd + entry;
    for (std::int64_t k = 0; k < dim; ++k) {
      u[k] = in.z_x[b * in.nx + k0 + k] - in.x[b * in.n + in.indices[k0 + k]];
    }
    const genpowproj::Cone cone{u, t.alphas + t.alphaOffsets[g], dim1, dim - dim1, d.v + entry};
    genpowproj::derivative(cone, workOf(d.work, b, t.totalDim1, t.alphaOffsets[g]),
                           derivativeAt(d, entry, d.sigma + b * t.genpowCount + g));
  }
}

}  // namespace

void project_genpow_cone_dual(double* out, const double* u, const DualConeView& v, double* scratch,
                              std::int64_t scratchStride, cudaStream_t stream) {
  launchPerProblem<project_genpow_cone_dual_kernel>(v.numGenpow, v.batch, stream, out, u, v,
                                                    scratch, scratchStride);
}

void compute_genpow_derivative_sparse(const double* u, const DualConeView& v,
                                      const GenpowDerivativeView& d, cudaStream_t stream) {
  launchPerProblem<compute_genpow_derivative_sparse_kernel>(v.numGenpow, v.batch, stream, u, v, d);
}

XConeGenpowTables makeXConeGenpowTables(const Cones& c) {
  return {c.d_xcone_kinds,
          c.d_xcone_genpow_index,
          c.d_xcone_genpow_dim1s,
          c.d_xcone_genpow_dim2s,
          c.d_xcone_genpow_alpha_offsets,
          c.d_xcone_genpow_offsets,
          c.d_xcone_genpow_alphas,
          c.num_dir_cones,
          c.num_xcone_genpow,
          c.xcone_genpow_total,
          c.xcone_genpow_dim1_total};
}

void compute_xcone_genpow_derivative(const GenpowDerivativeView& d, const DirectXInputs& in,
                                     const XConeGenpowTables& t, std::int64_t batch,
                                     cudaStream_t stream) {
  if (t.genpowCount < 1) return;
  launchPerProblem<compute_xcone_genpow_derivative_kernel>(t.coneCount, batch, stream, d, in, t);
}

}  // namespace zerbal
