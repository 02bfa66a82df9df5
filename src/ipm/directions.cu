#include <algorithm>

#include "cones/direct_x/xcone_frame.h"
#include "cones/direct_x/xcone_soc.h"
#include "cones/slack/linearised_step.h"
#include "core/batch_grid.h"
#include "core/vector_kernels.h"
#include "ipm/compiled_solver.h"
#include "ipm/directions.h"
#include "ipm/xcone_steps.h"

namespace zerbal {

namespace {

// The smallest tau denominator that is divided by as it stands.
constexpr double kTauDenominatorFloor = 1e-14;

// Blocks along x that cover len entries, at least one so that the per-problem
// scalars are written even for empty vectors.
std::int64_t blocksAtLeastOne(std::int64_t len) {
  return std::max<std::int64_t>(1, blocksFor(len));
}

template <auto kernel, class... Args>
void launchPerProblem(std::int64_t len, std::int64_t batch, cudaStream_t stream, Args&&... args) {
  if (batch < 1) return;
  launch<kernel>(batchGrid(blocksAtLeastOne(len), batch), dim3(kThreadsPerBlock), 0, stream,
                 std::forward<Args>(args)...);
}

// The element of a flat index over the batch: problem and position in it.
struct PackedIndex {
  std::int64_t problem;
  std::int64_t k;
};

__device__ __forceinline__ PackedIndex packedIndex(std::int64_t i, std::int64_t N) {
  return {i / N, i % N};
}

LinearisedRows linearisedRows(const ProblemData& p, const ResidualWorkspace& r,
                              const IterateState& iterate, const IterateState& direction,
                              const double* residualFactor) {
  LinearisedRows rows{};
  rows.n = p.n;
  rows.m = p.m;
  rows.aRowOffsets = p.A.row_offsets.get();
  rows.aCols = p.A.col_indices.get();
  rows.aCscOffsets = p.d_A_csc_col_offsets;
  rows.aCscRows = p.d_A_csc_rows;
  rows.aCscPositions = p.d_A_csc_positions;
  rows.aValues = p.A.values.get();
  rows.nnzA = p.A.nnz;
  rows.pRowOffsets = p.P.row_offsets.get();
  rows.pCols = p.P.col_indices.get();
  rows.pValues = p.P.values.get();
  rows.nnzP = p.P.nnz;
  rows.b = p.b.data();
  rows.q = p.q.data();
  rows.dx = direction.x.data();
  rows.dz = direction.z.data();
  rows.dtau = direction.tau.data();
  rows.rx = r.rx.data();
  rows.rz = r.rz.data();
  rows.residualFactor = residualFactor;
  rows.tau = iterate.tau.data();
  rows.kappa = iterate.kappa.data();
  return rows;
}

// Expanded second-order cones take ds and dz_x from the linearised equations
// rather than from their scaling products (cones/slack/linearised_step.h).
void takeExpandedSocSteps(const ProblemData& p, const ResidualWorkspace& r,
                          const IterateState& iterate, IterateState& direction,
                          const double* residualFactor, cudaStream_t stream) {
  const Cones& c = p.cones;
  if (c.num_large_soc == 0 && c.num_xcone_large_soc == 0) return;
  const LinearisedRows rows = linearisedRows(p, r, iterate, direction, residualFactor);
  largeSocSlackStep(makeSlackView(c), rows, direction.s.data(), c.num_large_soc, stream);
  if (c.num_xcone_large_soc > 0) {
    dz_x_from_dual_rows_soc(direction.z_x.data(), rows, c.d_xcone_kinds, c.d_xcone_sizes,
                            c.d_xcone_offsets, c.d_xcone_indices, p.batchSize, c.num_dir_cones,
                            c.xcone_total, stream);
  }
}

}  // namespace

__global__ void pack_interleaved_impl(double* out, const double* x, const double* z, std::int64_t n,
                                      std::int64_t m, std::int64_t p, std::int64_t batch) {
  const std::int64_t N = n + m + p;
  const std::int64_t i = elementIndex();
  if (i >= batch * N) return;
  const auto [b, k] = packedIndex(i, N);
  out[i] = k < n ? x[b * n + k] : k < n + m ? z[b * m + k - n] : 0.0;
}

void pack_interleaved(double* out, const double* x, const double* z, std::int64_t n, std::int64_t m,
                      std::int64_t p, std::int64_t batch, cudaStream_t stream) {
  launchFlat<pack_interleaved_impl>(batch * (n + m + p), stream, out, x, z, n, m, p, batch);
}

__global__ void unpack_interleaved_impl(double* x, double* z, const double* in, std::int64_t n,
                                        std::int64_t m, std::int64_t p, std::int64_t batch) {
  const std::int64_t N = n + m + p;
  const std::int64_t i = elementIndex();
  if (i >= batch * N) return;
  const auto [b, k] = packedIndex(i, N);
  if (k < n) {
    x[b * n + k] = in[i];
  } else if (k < n + m) {
    z[b * m + k - n] = in[i];
  }
}

void unpack_interleaved(double* x, double* z, const double* in, std::int64_t n, std::int64_t m,
                        std::int64_t p, std::int64_t batch, cudaStream_t stream) {
  launchFlat<unpack_interleaved_impl>(batch * (n + m + p), stream, x, z, in, n, m, p, batch);
}

__global__ void waxpby_and_pack_interleaved_impl(double* out, const double* x, const double* y,
                                                 const double* z, double a, double c,
                                                 std::int64_t n, std::int64_t m, std::int64_t p,
                                                 std::int64_t batch) {
  const std::int64_t b = problemIndex();
  const std::int64_t k = elementIndex();
  const std::int64_t N = n + m + p;
  if (b >= batch || k >= N) return;
  double v = 0.0;
  if (k < n) {
    v = x[b * n + k];
  } else if (k < n + m) {
    const std::int64_t j = b * m + k - n;
    v = fma(y[j], a, z[j] * c);
  }
  out[b * N + k] = v;
}

void waxpby_and_pack_interleaved(double* out, const double* x, const double* y, const double* z,
                                 double a, double c, std::int64_t n, std::int64_t m, std::int64_t p,
                                 std::int64_t batch, cudaStream_t stream) {
  launchBatched<waxpby_and_pack_interleaved_impl>(n + m + p, batch, stream, out, x, y, z, a, c, n,
                                                  m, p, batch);
}

__global__ void fused_tau_numerator_base_kernel_impl(double* xi, double* num, const double* x,
                                                     const double* tau, const double* rhs_tau,
                                                     const double* rhs_kappa, const double* q,
                                                     const double* x1, const double* b,
                                                     const double* z1, std::int64_t n,
                                                     std::int64_t m, std::int64_t batch) {
  const std::int64_t p = problemIndex();
  if (p >= batch) return;
  const double t = tau[p];
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  double part = 0.0;
  for (std::int64_t i = elementIndex(); i < n; i += stride) {
    const std::int64_t k = p * n + i;
    xi[k] = x[k] / t;
    part = fma(q[k], x1[k], part);
  }
  for (std::int64_t i = elementIndex(); i < m; i += stride) {
    part = fma(b[p * m + i], z1[p * m + i], part);
  }
  if (blockIdx.x == 0 && threadIdx.x == 0) part += rhs_tau[p] - rhs_kappa[p] / t;
  blockReduceToGlobal(num + p, part, SumOp{});
}

void fused_tau_numerator_base(double* xi, double* num, const double* x, const double* tau,
                              const double* rhs_tau, const double* rhs_kappa, const double* q,
                              const double* x1, const double* b, const double* z1, std::int64_t n,
                              std::int64_t m, std::int64_t batch, cudaStream_t stream) {
  if (batch < 1) return;
  cudaMemsetAsync(num, 0, static_cast<std::size_t>(batch) * sizeof(double), stream);
  launchPerProblem<fused_tau_numerator_base_kernel_impl>(std::max(n, m), batch, stream, xi, num, x,
                                                         tau, rhs_tau, rhs_kappa, q, x1, b, z1, n,
                                                         m, batch);
}

__global__ void fused_tau_denominator_base_kernel_impl(double* den, const double* kappa,
                                                       const double* tau, const double* q,
                                                       const double* x2, const double* b,
                                                       const double* z2, std::int64_t n,
                                                       std::int64_t m, std::int64_t batch) {
  const std::int64_t p = problemIndex();
  if (p >= batch) return;
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  double part = 0.0;
  for (std::int64_t i = elementIndex(); i < n; i += stride) {
    part = fma(q[p * n + i], x2[p * n + i], part);
  }
  for (std::int64_t i = elementIndex(); i < m; i += stride) {
    part = fma(b[p * m + i], z2[p * m + i], part);
  }
  double contribution = -part;
  if (blockIdx.x == 0 && threadIdx.x == 0) contribution += kappa[p] / tau[p];
  blockReduceToGlobal(den + p, contribution, SumOp{});
}

void fused_tau_denominator_base(double* den, const double* kappa, const double* tau,
                                const double* q, const double* x2, const double* b,
                                const double* z2, std::int64_t n, std::int64_t m,
                                std::int64_t batch, cudaStream_t stream) {
  if (batch < 1) return;
  cudaMemsetAsync(den, 0, static_cast<std::size_t>(batch) * sizeof(double), stream);
  launchPerProblem<fused_tau_denominator_base_kernel_impl>(std::max(n, m), batch, stream, den,
                                                           kappa, tau, q, x2, b, z2, n, m, batch);
}

__global__ void fused_double_quad_form_kernel_impl(double* out, const std::int64_t* row_offsets,
                                                   const std::int64_t* col_indices,
                                                   const double* values, const double* u,
                                                   const double* v, std::int64_t n,
                                                   std::int64_t nnz, std::int64_t batch) {
  const std::int64_t p = problemIndex();
  if (p >= batch) return;
  const std::int64_t i = elementIndex();
  double t = 0.0;
  if (i < n) {
    const double* up = u + p * n;
    const double* vp = v + p * n;
    const double* P = values + p * nnz;
    double a1 = 0.0, a2 = 0.0;
    for (std::int64_t k = row_offsets[i]; k < row_offsets[i + 1]; ++k) {
      const std::int64_t j = col_indices[k];
      a1 = fma(P[k], up[j] - vp[j], a1);
      a2 = fma(P[k], vp[j], a2);
    }
    t = a1 * (up[i] - vp[i]) - a2 * vp[i];
  }
  blockReduceToGlobal(out + p, t, SumOp{});
}

void fused_double_quad_form(double* out, const CSR& P, const double* u, const double* v,
                            std::int64_t n, std::int64_t batch, cudaStream_t stream) {
  launchBatched<fused_double_quad_form_kernel_impl>(n, batch, stream, out, P.row_offsets.get(),
                                                    P.col_indices.get(), P.values.get(), u, v, n,
                                                    P.nnz, batch);
}

__global__ void compute_delta_kappa_kernel_impl(double* dkappa, const double* rhs_kappa,
                                                const double* kappa, const double* dtau,
                                                const double* tau, std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b < batch) dkappa[b] = -(rhs_kappa[b] + kappa[b] * dtau[b]) / tau[b];
}

void compute_delta_kappa(double* dkappa, const double* rhs_kappa, const double* kappa,
                         const double* dtau, const double* tau, std::int64_t batch,
                         cudaStream_t stream) {
  launchFlat<compute_delta_kappa_kernel_impl>(batch, stream, dkappa, rhs_kappa, kappa, dtau, tau,
                                              batch);
}

__global__ void fused_affine_step_rhs_kernel_impl(double* x_out, double* z_out, double* tau_out,
                                                  double* kappa_out, const double* rx,
                                                  const double* rz, const double* rtau,
                                                  const double* tau, const double* kappa,
                                                  std::int64_t n, std::int64_t m,
                                                  std::int64_t batch) {
  const std::int64_t b = problemIndex();
  if (b >= batch) return;
  const std::int64_t i = elementIndex();
  if (i < n) x_out[b * n + i] = rx[b * n + i];
  if (i < m) z_out[b * m + i] = rz[b * m + i];
  if (i == 0) {
    tau_out[b] = rtau[b];
    kappa_out[b] = tau[b] * kappa[b];
  }
}

void fused_affine_step_rhs(double* x_out, double* z_out, double* tau_out, double* kappa_out,
                           const double* rx, const double* rz, const double* rtau,
                           const double* tau, const double* kappa, std::int64_t n, std::int64_t m,
                           std::int64_t batch, cudaStream_t stream) {
  launchPerProblem<fused_affine_step_rhs_kernel_impl>(std::max(n, m), batch, stream, x_out, z_out,
                                                      tau_out, kappa_out, rx, rz, rtau, tau, kappa,
                                                      n, m, batch);
}

__global__ void fused_scale_residuals_kernel_impl(double* one_minus_sigma, double* x_out,
                                                  double* tau_out, const double* sigma,
                                                  const double* rx, const double* rtau,
                                                  std::int64_t n, std::int64_t batch) {
  const std::int64_t b = problemIndex();
  if (b >= batch) return;
  const std::int64_t i = elementIndex();
  const double t = 1.0 - sigma[b];
  if (i == 0) {
    one_minus_sigma[b] = t;
    tau_out[b] = t * rtau[b];
  }
  if (i < n) x_out[b * n + i] = t * rx[b * n + i];
}

void fused_scale_residuals(double* one_minus_sigma, double* x_out, double* tau_out,
                           const double* sigma, const double* rx, const double* rtau,
                           std::int64_t n, std::int64_t batch, cudaStream_t stream) {
  launchPerProblem<fused_scale_residuals_kernel_impl>(n, batch, stream, one_minus_sigma, x_out,
                                                      tau_out, sigma, rx, rtau, n, batch);
}

__global__ void fused_scalar_prep_kernel_impl(double* kappa_out, double* scaled_dz,
                                              double* sigma_mu, const double* sigma,
                                              const double* mu, const double* M, const double* dtau,
                                              const double* dkappa, const double* tau,
                                              const double* kappa, const double* dz, std::int64_t m,
                                              std::int64_t batch) {
  const std::int64_t b = problemIndex();
  if (b >= batch) return;
  const std::int64_t i = elementIndex();
  if (i == 0) {
    const double sm = sigma[b] * mu[b];
    sigma_mu[b] = sm;
    kappa_out[b] = fma(tau[b], kappa[b], (M[b] * dtau[b]) * dkappa[b] - sm);
  }
  if (i < m) scaled_dz[b * m + i] = M[b] * dz[b * m + i];
}

void fused_scalar_prep(double* kappa_out, double* scaled_dz, double* sigma_mu, const double* sigma,
                       const double* mu, const double* M, const double* dtau, const double* dkappa,
                       const double* tau, const double* kappa, const double* dz, std::int64_t m,
                       std::int64_t batch, cudaStream_t stream) {
  launchPerProblem<fused_scalar_prep_kernel_impl>(m, batch, stream, kappa_out, scaled_dz, sigma_mu,
                                                  sigma, mu, M, dtau, dkappa, tau, kappa, dz, m,
                                                  batch);
}

__global__ void fused_axpby_and_scale_kernel_impl(double* a, double* b, const double* c,
                                                  const double* s, std::int64_t len,
                                                  std::int64_t batch) {
  const std::int64_t p = problemIndex();
  const std::int64_t i = elementIndex();
  if (p >= batch || i >= len) return;
  const std::int64_t k = p * len + i;
  a[k] += b[k];
  b[k] = s[p] * c[k];
}

void fused_axpby_and_scale(double* a, double* b, const double* c, const double* s, std::int64_t len,
                           std::int64_t batch, cudaStream_t stream) {
  launchBatched<fused_axpby_and_scale_kernel_impl>(len, batch, stream, a, b, c, s, len, batch);
}

__global__ void calc_solver_parameters_impl(double* sigma, double* M, const double* alpha,
                                            std::int64_t iteration, std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch) return;
  const double a = alpha[b];
  const double t = 1.0 - a;
  sigma[b] = t * (t * t);
  M[b] = iteration <= 1 ? a : 1.0;
}

void calc_solver_parameters(double* sigma, double* M, const double* alpha, std::int64_t iteration,
                            std::int64_t batch, cudaStream_t stream) {
  launchFlat<calc_solver_parameters_impl>(batch, stream, sigma, M, alpha, iteration, batch);
}

// ---- the right-hand sides and the directions ---------------------------------------

void IterateState::buildAffineRhs(const ResidualWorkspace& workspace, const IterateState& iterate,
                                  Cones& cones, cudaStream_t stream) {
  fused_affine_step_rhs(x.data(), z.data(), tau.data(), kappa.data(), workspace.rx.data(),
                        workspace.rz.data(), workspace.r_tau.data(), iterate.tau.data(),
                        iterate.kappa.data(), x.n, z.n, x.batchSize, stream);
  cones.affine_ds_all_cones(s, iterate.s, stream);
  fillXconeAffineRhs(cones, z_x.data(), iterate.x.data(), iterate.z_x.data(), x.n, stream);
}

void IterateState::buildCombinedRhs(const ResidualWorkspace& workspace, const IterateState& iterate,
                                    Cones& cones, IterateState& direction,
                                    const BatchedVector& sigma, const BatchedVector& mu,
                                    const BatchedVector& mehrotraFactor, cudaStream_t stream) {
  const std::int64_t n = x.n, m = z.n, batch = x.batchSize;
  fused_scale_residuals(one_minus_sigma.data(), x.data(), tau.data(), sigma.data(),
                        workspace.rx.data(), workspace.r_tau.data(), n, batch, stream);
  fused_scalar_prep(kappa.data(), scaled_dz.data(), sigma_mu.data(), sigma.data(), mu.data(),
                    mehrotraFactor.data(), direction.tau.data(), direction.kappa.data(),
                    iterate.tau.data(), iterate.kappa.data(), direction.z.data(), m, batch, stream);
  cones.combined_ds_shift_all_cones(z, scaled_dz, direction.s, sigma_mu, stream);
  // The affine cone term plus the shift; the constraint part becomes the
  // scaled primal residual.
  fused_axpby_and_scale(s.data(), z.data(), workspace.rz.data(), one_minus_sigma.data(), m, batch,
                        stream);
  addXconeCombinedShifts(cones, z_x.data(), iterate.x.data(), direction.x.data(),
                         direction.z_x.data(), sigma_mu.data(), mehrotraFactor.data(), mu.data(), n,
                         stream);
}

bool CompiledSolver::solveAffineDirection(IterateState& direction, IterateState& rhs,
                                          cudaStream_t stream) {
  Cones& cones = problem.cones;
  if (xConeTotal() >= 1) {
    subtract_xcone_affine_from_workx(rhs.x.data(), iterate.z_x.data(), cones.d_xcone_indices,
                                     batchSize(), n(), xConeTotal(), stream);
  }
  waxpby_and_pack_interleaved(packed_rhs.data(), rhs.x.data(), iterate.s.data(), rhs.z.data(), 1.0,
                              -1.0, n(), m(), packedExpansion(), batchSize(), stream);
  kkt_solver->solveWithConst(packed_rhs.data(), packed_sol.data(), x2.data(), z2.data(), stream);
  unpack_interleaved(x1.data(), z1.data(), packed_sol.data(), n(), m(), packedExpansion(),
                     batchSize(), stream);
  return completeAffineDirection(direction, rhs, stream);
}

bool CompiledSolver::completeAffineDirection(IterateState& direction, const IterateState& rhs,
                                             cudaStream_t stream) {
  cudaMemcpyAsync(ds_const.data(), iterate.s.data(),
                  static_cast<std::size_t>(m() * batchSize()) * sizeof(double),
                  cudaMemcpyDeviceToDevice, stream);
  completeDirection(direction, rhs, false, stream);
  return true;
}

bool CompiledSolver::solveCombinedDirection(IterateState& direction, const IterateState& rhs,
                                            cudaStream_t stream) {
  Cones& cones = problem.cones;
  cudaMemcpyAsync(workx.data(), rhs.x.data(),
                  static_cast<std::size_t>(n() * batchSize()) * sizeof(double),
                  cudaMemcpyDeviceToDevice, stream);
  cones.ds_from_dz_offset_all_cones(ds_const, rhs.s, work_conic, iterate.z, stream);
  foldXconeCombinedTerms(cones, workx.data(), rhs.z_x.data(), iterate.x.data(), n(), stream);
  waxpby_and_pack_interleaved(packed_rhs.data(), workx.data(), ds_const.data(), rhs.z.data(), 1.0,
                              -1.0, n(), m(), packedExpansion(), batchSize(), stream);
  kkt_solver->solve(packed_rhs.data(), packed_sol.data(), stream);
  unpack_interleaved(x1.data(), z1.data(), packed_sol.data(), n(), m(), packedExpansion(),
                     batchSize(), stream);
  completeDirection(direction, rhs, true, stream);
  return true;
}

void CompiledSolver::completeDirection(IterateState& direction, const IterateState& rhs,
                                       bool combined, cudaStream_t stream) {
  const CSR& P = problem.P;
  const std::int64_t batch = batchSize();
  fused_tau_numerator_base(xi.data(), tau_num.data(), iterate.x.data(), iterate.tau.data(),
                           rhs.tau.data(), rhs.kappa.data(), problem.q.data(), x1.data(),
                           problem.b.data(), z1.data(), n(), m(), batch, stream);
  if (P.nnz > 0) {
    fused_quad_form(quad_tmp, P, xi, x1, stream);
    axpby(tau_num, quad_tmp, 2.0, 1.0, stream);
  }
  fused_tau_denominator_base(tau_den.data(), iterate.kappa.data(), iterate.tau.data(),
                             problem.q.data(), x2.data(), problem.b.data(), z2.data(), n(), m(),
                             batch, stream);
  if (P.nnz > 0)
    fused_double_quad_form(tau_den.data(), P, xi.data(), x2.data(), n(), batch, stream);
  safe_elementwise_div(direction.tau, tau_num, tau_den, kTauDenominatorFloor, stream);
  axpby_scaled(direction.x, x1, direction.tau, x2, stream);
  axpby_scaled(direction.z, z1, direction.tau, z2, stream);
  problem.cones.mul_hs_all_cones(direction.s, direction.z, work_conic, stream);
  waxpby(direction.s, direction.s, ds_const, -1.0, -1.0, stream);
  compute_delta_kappa(direction.kappa.data(), rhs.kappa.data(), iterate.kappa.data(),
                      direction.tau.data(), iterate.tau.data(), batch, stream);
  if (combined) {
    recoverXconeCombinedDuals(problem.cones, direction.z_x.data(), direction.x.data(),
                              rhs.z_x.data(), iterate.x.data(), n(), stream);
  } else {
    recoverXconeAffineDuals(problem.cones, direction.z_x.data(), direction.x.data(),
                            iterate.z_x.data(), n(), stream);
  }
  takeExpandedSocSteps(problem, residuals, iterate, direction,
                       combined ? rhs.one_minus_sigma.data() : nullptr, stream);
}

}  // namespace zerbal
