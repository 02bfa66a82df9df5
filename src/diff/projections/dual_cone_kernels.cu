#include "core/batch_grid.h"
#include "diff/per_problem_launch.h"
#include "diff/projections/dual_cone_kernels.h"
#include "diff/projections/exp_pow_projection_math.h"
#include "diff/projections/soc_projection_math.h"
#include "platform/collectives.h"

namespace zerbal {

namespace {

// What a family kernel does: project u, differentiate at u, or form u = z - s
// first and then project (and differentiate).
enum class Mode { Project, Derive, FusedProject, Fused };

constexpr bool formsU(Mode m) {
  return m == Mode::FusedProject || m == Mode::Fused;
}
constexpr bool projects(Mode m) {
  return m != Mode::Derive;
}
constexpr bool derives(Mode m) {
  return m == Mode::Derive || m == Mode::Fused;
}

// The slack-shaped vectors of a launch: z and s only when u is formed.
struct SlackIO {
  const double* z;
  const double* s;
  double* u;
  double* proj;
};

// The len entries of u at e, formed from z and s first when the mode says so.
template <Mode M>
__device__ const double* coneU(const SlackIO& io, std::int64_t e, std::int64_t len) {
  if constexpr (formsU(M)) {
    for (std::int64_t k = 0; k < len; ++k) io.u[e + k] = io.z[e + k] - io.s[e + k];
  }
  return io.u + e;
}

template <Mode M>
__global__ void zero_dual_kernel(SlackIO io, DualConeView v) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t i = threadIdx.x; i < v.numZero; i += blockDim.x) {
    const std::int64_t e = b * v.m + i;
    io.proj[e] = coneU<M>(io, e, 1)[0];
  }
}

template <Mode M>
__global__ void nonneg_dual_kernel(SlackIO io, DualConeView v, ConeDerivView d) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t i = threadIdx.x; i < v.numNonneg; i += blockDim.x) {
    const std::int64_t e = b * v.m + v.nonnegStart + i;
    const double u = coneU<M>(io, e, 1)[0];
    if constexpr (projects(M)) io.proj[e] = fmax(u, 0.0);
    if constexpr (derives(M)) d.nonnegD[b * v.numNonneg + i] = u >= 0.0 ? 1.0 : 0.0;
  }
}

// One thread per cone. Large cones take the rank-two form here only in the
// fused mode; the derivative mode leaves them to the block-per-cone kernel.
template <Mode M>
__global__ void soc_dual_kernel(SlackIO io, DualConeView v, ConeDerivView d) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < v.numSoc; c += blockDim.x) {
    const std::int64_t dim = v.socDims[c];
    const std::int64_t e = b * v.m + v.socStart + v.socRowOffsets[c];
    const double* u = coneU<M>(io, e, dim);
    const double nrm = socproj::tailNorm(u, dim);
    if constexpr (projects(M)) {
      for (std::int64_t j = 0; j < dim; ++j) io.proj[e + j] = socproj::projectEntry(u, j, nrm);
    }
    if constexpr (derives(M)) {
      const std::int64_t large = v.socLargeIndex[c];
      if (large < 0) {
        socproj::packedDerivative(u, dim, nrm, d.socD + b * d.socSmallTotal + d.socSmallStarts[c]);
      } else if constexpr (M == Mode::Fused) {
        const socproj::RankTwo r = socproj::rankTwo(u[0], nrm, socproj::kTailEpsilon);
        for (std::int64_t k = 0; k < dim; ++k) {
          double dg, a, bv;
          socproj::rankTwoEntry(r, k, u[k], &dg, &a, &bv);
          writeRankTwoEntry(d.socLarge, b, v.socLargeOffsets[c], k, dg, a, bv);
        }
        writeRankTwoScalars(d.socLarge, b, large, r.alpha, r.beta);
      }
    }
  }
}

// One block of 256 threads per large cone (the last numLargeSoc cones of the
// processing order) and problem.
__global__ void soc_large_derivative_kernel(const double* u, DualConeView v, ConeDerivView d) {
  const std::int64_t b = problemIndex();
  if (b >= v.batch) return;
  const std::int64_t c = v.numSoc - v.numLargeSoc + blockIdx.x;
  const std::int64_t large = v.socLargeIndex[c];
  if (large < 0) return;
  const std::int64_t dim = v.socDims[c];
  const double* uc = u + b * v.m + v.socStart + v.socRowOffsets[c];
  double sq = 0.0;
  for (std::int64_t k = 1 + threadIdx.x; k < dim; k += blockDim.x) sq += uc[k] * uc[k];
  const double nrm = sqrt(fmax(blockReduce(sq, SumOp{}), 0.0));
  const socproj::RankTwo r = socproj::rankTwo(uc[0], nrm, socproj::kTailEpsilon);
  for (std::int64_t k = threadIdx.x; k < dim; k += blockDim.x) {
    double dg, a, bv;
    socproj::rankTwoEntry(r, k, uc[k], &dg, &a, &bv);
    writeRankTwoEntry(d.socLarge, b, v.socLargeOffsets[c], k, dg, a, bv);
  }
  if (threadIdx.x == 0) writeRankTwoScalars(d.socLarge, b, large, r.alpha, r.beta);
}

template <Mode M>
__global__ void exp_dual_kernel(SlackIO io, DualConeView v, ConeDerivView d) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < v.numExp; c += blockDim.x) {
    const std::int64_t e = b * v.m + v.expStart + 3 * c;
    const double* u = coneU<M>(io, e, 3);
    if constexpr (projects(M)) {
      const expproj::Point p = expproj::projectPrimal(u[0], u[1], u[2]);
      io.proj[e] = u[0] + p.x;
      io.proj[e + 1] = u[1] + p.y;
      io.proj[e + 2] = u[2] + p.z;
    }
    if constexpr (derives(M))
      expproj::derivative(u[0], u[1], u[2], d.expD + (b * v.numExp + c) * 9);
  }
}

template <Mode M>
__global__ void power_dual_kernel(SlackIO io, DualConeView v, ConeDerivView d) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < v.numPow; c += blockDim.x) {
    const std::int64_t e = b * v.m + v.powStart + 3 * c;
    const double* u = coneU<M>(io, e, 3);
    const double alpha = v.powAlphas[c];
    if constexpr (projects(M)) {
      double p[3];
      powproj::projectPrimal(u[0], u[1], u[2], alpha, p);
      for (int k = 0; k < 3; ++k) io.proj[e + k] = u[k] + p[k];
    }
    if constexpr (derives(M)) {
      powproj::derivative(u[0], u[1], u[2], alpha, d.powD + (b * v.numPow + c) * 9);
    }
  }
}

SlackIO projectIO(double* out, const double* u) {
  return {nullptr, nullptr, const_cast<double*>(u), out};
}

template <Mode M>
void allFamilies(const SlackIO& io, const DualConeView& v, const ConeDerivView& d,
                 cudaStream_t stream) {
  launchPerProblem<zero_dual_kernel<M>>(v.numZero, v.batch, stream, io, v);
  launchPerProblem<nonneg_dual_kernel<M>>(v.numNonneg, v.batch, stream, io, v, d);
  launchPerProblem<soc_dual_kernel<M>>(v.numSoc, v.batch, stream, io, v, d);
  launchPerProblem<exp_dual_kernel<M>>(v.numExp, v.batch, stream, io, v, d);
  launchPerProblem<power_dual_kernel<M>>(v.numPow, v.batch, stream, io, v, d);
}

__global__ void xcone_soc_rank2_kernel(RankTwoView out, DirectXInputs in,
                                       const std::int64_t* entryOffsets,
                                       const std::int64_t* coneOfOrdinal,
                                       const std::int64_t* sizeOfOrdinal) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t q = threadIdx.x; q < out.count; q += blockDim.x) {
    const std::int64_t dim = sizeOfOrdinal[q];
    const std::int64_t k0 = in.starts[coneOfOrdinal[q]];
    const double* zx = in.z_x + b * in.nx + k0;
    const double* x = in.x + b * in.n;
    const std::int64_t* idx = in.indices + k0;
    double sq = 0.0;
    for (std::int64_t k = 1; k < dim; ++k) {
      const double uk = zx[k] - x[idx[k]];
      sq += uk * uk;
    }
    const socproj::RankTwo r = socproj::rankTwo(zx[0] - x[idx[0]], sqrt(sq), 1e-300);
    for (std::int64_t k = 0; k < dim; ++k) {
      double dg, a, bv;
      socproj::rankTwoEntry(r, k, zx[k] - x[idx[k]], &dg, &a, &bv);
      writeRankTwoEntry(out, b, entryOffsets[q], k, dg, a, bv);
    }
    writeRankTwoScalars(out, b, q, r.alpha, r.beta);
  }
}

__global__ void xcone_asymm_H_kernel(AsymmetricXConeH out, DirectXInputs in,
                                     const std::int64_t* kinds, const std::int64_t* hOffsets,
                                     const std::int64_t* powerAlphaIndex, const double* powerAlphas,
                                     std::int64_t coneCount) {
  const std::int64_t b = blockIdx.x;
  for (std::int64_t c = threadIdx.x; c < coneCount; c += blockDim.x) {
    const std::int64_t kind = kinds[c];
    if (kind != static_cast<std::int64_t>(XConeKind::Exp) &&
        kind != static_cast<std::int64_t>(XConeKind::Power)) {
      continue;
    }
    const std::int64_t k0 = in.starts[c];
    double u[3];
    for (int k = 0; k < 3; ++k) {
      u[k] = in.z_x[b * in.nx + k0 + k] - in.x[b * in.n + in.indices[k0 + k]];
    }
    if (kind == static_cast<std::int64_t>(XConeKind::Exp)) {
      expproj::derivative(u[0], u[1], u[2], out.expH + b * out.expStride + hOffsets[c]);
    } else {
      powproj::derivative(u[0], u[1], u[2], powerAlphas[powerAlphaIndex[c]],
                          out.powH + b * out.powStride + hOffsets[c]);
    }
  }
}

}  // namespace

void project_zero_cone_dual(double* out, const double* u, const DualConeView& v,
                            cudaStream_t stream) {
  launchPerProblem<zero_dual_kernel<Mode::Project>>(v.numZero, v.batch, stream, projectIO(out, u),
                                                    v);
}

void project_nonneg_cone_dual(double* out, const double* u, const DualConeView& v,
                              cudaStream_t stream) {
  launchPerProblem<nonneg_dual_kernel<Mode::Project>>(v.numNonneg, v.batch, stream,
                                                      projectIO(out, u), v, ConeDerivView{});
}

void project_soc_cone_dual(double* out, const double* u, const DualConeView& v,
                           cudaStream_t stream) {
  launchPerProblem<soc_dual_kernel<Mode::Project>>(v.numSoc, v.batch, stream, projectIO(out, u), v,
                                                   ConeDerivView{});
}

void project_exp_cone_dual(double* out, const double* u, const DualConeView& v,
                           cudaStream_t stream) {
  launchPerProblem<exp_dual_kernel<Mode::Project>>(v.numExp, v.batch, stream, projectIO(out, u), v,
                                                   ConeDerivView{});
}

void project_power_cone_dual(double* out, const double* u, const DualConeView& v,
                             cudaStream_t stream) {
  launchPerProblem<power_dual_kernel<Mode::Project>>(v.numPow, v.batch, stream, projectIO(out, u),
                                                     v, ConeDerivView{});
}

void compute_nonneg_derivative(const double* u, const DualConeView& v, const ConeDerivView& d,
                               cudaStream_t stream) {
  launchPerProblem<nonneg_dual_kernel<Mode::Derive>>(v.numNonneg, v.batch, stream,
                                                     projectIO(nullptr, u), v, d);
}

void compute_soc_derivative(const double* u, const DualConeView& v, const ConeDerivView& d,
                            cudaStream_t stream) {
  if (d.socSmallTotal > 0) {
    launchPerProblem<soc_dual_kernel<Mode::Derive>>(v.numSoc, v.batch, stream,
                                                    projectIO(nullptr, u), v, d);
  }
  if (v.numLargeSoc < 1 || v.batch < 1) return;
  launch<soc_large_derivative_kernel>(batchGrid(v.numLargeSoc, v.batch), dim3(kThreadsPerBlock), 0,
                                      stream, u, v, d);
}

void compute_exp_derivative(const double* u, const DualConeView& v, const ConeDerivView& d,
                            cudaStream_t stream) {
  launchPerProblem<exp_dual_kernel<Mode::Derive>>(v.numExp, v.batch, stream, projectIO(nullptr, u),
                                                  v, d);
}

void compute_power_derivative(const double* u, const DualConeView& v, const ConeDerivView& d,
                              cudaStream_t stream) {
  launchPerProblem<power_dual_kernel<Mode::Derive>>(v.numPow, v.batch, stream,
                                                    projectIO(nullptr, u), v, d);
}

void fused_proj_deriv_all_cones(BatchedVector& uOut, BatchedVector& projOut,
                                ConeDerivWorkspace& workspace, const BatchedVector& z,
                                const BatchedVector& s, const Cones& cones, cudaStream_t stream) {
  const SlackIO io{z.data(), s.data(), uOut.data(), projOut.data()};
  allFamilies<Mode::Fused>(io, makeDualConeView(cones, z.n, z.batchSize),
                           makeConeDerivView(workspace), stream);
}

void fused_u_and_proj_all_cones(BatchedVector& uOut, BatchedVector& projOut, const BatchedVector& z,
                                const BatchedVector& s, const Cones& cones, cudaStream_t stream) {
  const SlackIO io{z.data(), s.data(), uOut.data(), projOut.data()};
  allFamilies<Mode::FusedProject>(io, makeDualConeView(cones, z.n, z.batchSize), ConeDerivView{},
                                  stream);
}

void compute_xcone_soc_rank2(const RankTwoView& out, const DirectXInputs& in,
                             const std::int64_t* entryOffsets, const std::int64_t* coneOfOrdinal,
                             const std::int64_t* sizeOfOrdinal, std::int64_t batch,
                             cudaStream_t stream) {
  launchPerProblem<xcone_soc_rank2_kernel>(out.count, batch, stream, out, in, entryOffsets,
                                           coneOfOrdinal, sizeOfOrdinal);
}

void compute_xcone_asymm_H(const AsymmetricXConeH& out, const DirectXInputs& in,
                           const std::int64_t* kinds, const std::int64_t* hOffsets,
                           const std::int64_t* powerAlphaIndex, const double* powerAlphas,
                           std::int64_t coneCount, std::int64_t batch, cudaStream_t stream) {
  if (out.expStride < 1 && out.powStride < 1) return;
  launchPerProblem<xcone_asymm_H_kernel>(coneCount, batch, stream, out, in, kinds, hOffsets,
                                         powerAlphaIndex, powerAlphas, coneCount);
}

}  // namespace zerbal
