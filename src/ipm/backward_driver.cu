#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cuda_check.h"
#include "core/device_arrays.h"
#include "core/spmv.h"
#include "core/vector_kernels.h"
#include "diff/adjoint_kernels.h"
#include "diff/dual_cone_dispatch.h"
#include "diff/per_problem_launch.h"
#include "diff/projections/dual_cone_kernels.h"
#include "diff/projections/dual_cone_view.h"
#include "diff/projections/genpow_dual_kernels.h"
#include "diff/projections/psd_projection.h"
#include "diff/projections/smoothed_derivative.h"
#include "diff/projections/soc_projection_math.h"
#include "ipm/backward_driver.h"
#include "ipm/structured_adjoint.h"

namespace zerbal {

namespace {

// Below it the tail of a direct-x second-order cone has no direction.
constexpr double kXConeTailFloor = 1e-300;

CsrPattern patternOf(const CSR& M) {
  return {M.row_offsets.get(), M.col_indices.get(), M.rows, M.nnz};
}

// The inputs of the differentiation system from the problem, the state and
// the derivatives of this pass.
DiffKktInputs kktInputs(const ProblemData& problem, const DiffState& state, ConeDerivWorkspace& w) {
  const GenpowDerivativeArrays& gp = w.genpow_D;
  const GenpowDerivativeArrays& xgp = w.xcone_genpow_D;
  const SocRankTwoArrays& soc = w.soc_large;
  const SocRankTwoArrays& xsoc = w.xcone_soc_rank2;
  return DiffKktInputs{problem.P.values.get(),
                       problem.A.values.get(),
                       problem.q.data(),
                       problem.b.data(),
                       state.hsde_coef_x.data(),
                       state.hsde_coef_z.data(),
                       state.hsde_coef_tau.data(),
                       w.nonneg_D.data(),
                       w.soc_D.data(),
                       w.exp_D.data(),
                       w.power_D.data(),
                       w.psd_jacobian.data(),
                       soc.diag.data(),
                       soc.a.data(),
                       soc.b.data(),
                       soc.alpha.data(),
                       soc.beta.data(),
                       gp.dd.data(),
                       gp.u1.data(),
                       gp.w1.data(),
                       gp.u2.data(),
                       gp.w2.data(),
                       gp.u3.data(),
                       gp.sigma.data(),
                       w.xcone_nonneg_H.data(),
                       w.xcone_soc_H.data(),
                       w.xcone_psd_H.data(),
                       w.xcone_exp_H.data(),
                       w.xcone_power_H.data(),
                       xgp.dd.data(),
                       xgp.u1.data(),
                       xgp.w1.data(),
                       xgp.u2.data(),
                       xgp.w2.data(),
                       xgp.u3.data(),
                       xgp.sigma.data(),
                       xsoc.diag.data(),
                       xsoc.a.data(),
                       xsoc.b.data(),
                       xsoc.alpha.data(),
                       xsoc.beta.data(),
                       problem.P.nnz,
                       problem.A.nnz};
}

// The equilibrated iterate: x̄ = x ⊙ d_inv, z̄ = c z ⊙ e_inv, s̄ = s ./ e_inv.
void equilibratedIterate(DiffState& s, DiffWorkspace& w, cudaStream_t stream) {
  elementwise_mul(w.x_bar, s.x, s.d_inv, stream);
  elementwise_mul(w.z_bar, s.z, s.e_inv, stream);
  mul_per_batch(w.z_bar, w.z_bar, s.c, stream);
  elementwise_div(w.s_bar, s.s, s.e_inv, stream);
}

// The refined iterate of the smoothed path (tau 1, equilibrated frame) and
// its mu = s̄'z̄ / degree of the slack cones: s'z covers the slack rows only,
// so the direct-x cones do not count (0 without slack cones of any degree).
void smoothedIterate(DiffState& s, DiffWorkspace& w, const Cones& cones, cudaStream_t stream) {
  copyDeviceAsync(w.x_bar.data(), s.smooth_x.data(), s.n * s.batch, stream);
  copyDeviceAsync(w.z_bar.data(), s.smooth_z.data(), s.m * s.batch, stream);
  copyDeviceAsync(w.s_bar.data(), s.smooth_s.data(), s.m * s.batch, stream);
  dot_batched(w.mu, w.s_bar, w.z_bar, stream);
  const std::int64_t degree = cones.slackDegree();
  scale_by_scalar(w.mu, degree > 0 ? 1.0 / static_cast<double>(degree) : 0.0, stream);
}

// The derivatives of the direct-x cones at u = z_x - x̄[indices], located
// through the direct-x tables that the differentiation system keeps on the
// device for its own blocks.
void directConeDerivatives(const CompiledSolver& solver, const DiffState& s, const DiffWorkspace& w,
                           ConeDerivWorkspace& ws, cudaStream_t stream) {
  const Cones& cones = solver.problem.cones;
  for (BatchedVector* h :
       {&ws.xcone_nonneg_H, &ws.xcone_soc_H, &ws.xcone_psd_H, &ws.xcone_exp_H, &ws.xcone_power_H}) {
    h->setConstant(0.0, stream);
  }
  const DiffKKT& kkt = *solver.diff_kkt_owner;
  const DiffKktSizes& t = kkt.sizes;
  const DiffKktLists<DeviceSlots>& L = kkt.lists;
  const std::int64_t *kinds = L.xcone_kind.data.get(), *sizes = L.xcone_size.data.get();
  const std::int64_t *starts = L.xcone_start.data.get(), *indices = L.xcone_indices.data.get();
  const std::int64_t* hOffsets = L.xcone_h_offset.data.get();
  const std::int64_t B = s.batch, n = s.n;
  const XConeHTables tables{kinds,        sizes, indices, starts,          hOffsets,
                            t.num_xcones, n,     t.nx,    t.xnonneg_h_len, t.xsoc_h_len};
  launchPerProblem<compute_xcone_H_kernel>(t.num_xcones, B, stream, ws.xcone_nonneg_H.data(),
                                           ws.xcone_soc_H.data(), w.x_bar.data(), s.z_x.data(),
                                           tables, B);
  const DirectXInputs in{w.x_bar.data(), s.z_x.data(), indices, starts, n, t.nx};
  if (t.xexp_h_len > 0 || t.xpow_h_len > 0) {
    compute_xcone_asymm_H(
        {ws.xcone_exp_H.data(), ws.xcone_power_H.data(), t.xexp_h_len, t.xpow_h_len}, in, kinds,
        hOffsets, cones.d_xcone_power_index, cones.d_xcone_power_alphas, t.num_xcones, B, stream);
  }
  if (cones.num_xcone_genpow > 0) {
    compute_xcone_genpow_derivative(
        makeGenpowDerivativeView(ws.xcone_genpow_D, ws.xcone_genpow_scratch), in,
        makeXConeGenpowTables(cones), B, stream);
  }
  if (ws.xcone_soc_rank2.count > 0 && t.num_xbigsoc > 0) {
    compute_xcone_soc_rank2(makeRankTwoView(ws.xcone_soc_rank2), in, L.xbigsoc_start.data.get(),
                            L.xbigsoc_cone.data.get(), L.xbigsoc_size.data.get(), B, stream);
  }
  if (t.xpsd_h_len > 0) {
    xcone_psd_projection_jacobian(ws.xcone_psd_H.data(), w.x_bar.data(), s.z_x.data(), cones, ws,
                                  t.nx, t.xpsd_h_len, n, B, stream);
  }
}

// Projections onto the dual cones and their derivatives at the iterate of
// the workspace, on the exact or the smoothed path.
void coneDerivatives(const CompiledSolver& solver, DiffState& s, DiffWorkspace& w,
                     ConeDerivWorkspace& ws, bool smoothed, cudaStream_t stream) {
  const Cones& cones = solver.problem.cones;
  if (smoothed) {
    compute_smoothed_derivative(w.z_bar, w.s_bar, w.mu, ws, cones, stream);
  } else {
    fused_proj_deriv_all_cones(w.u, w.proj_u, ws, w.z_bar, w.s_bar, cones, stream);
    if (cones.num_gen_power_cones > 0) {
      compute_u_from_z_s(w.u.data(), w.z_bar.data(), w.s_bar.data(), s.m, s.batch, stream);
      project_dual_cones(w.u, w.proj_u, cones, stream, ws.genpow_scratch.v.data(),
                         cones.genpow_total);
      compute_projection_jacobian(w.u, ws, cones, stream);
    }
  }
  if (cones.num_psd_cones > 0) {
    // u = z̄ - s̄ on every row leaves the other rows as the exact path
    // formed them.
    compute_u_from_z_s(w.u.data(), w.z_bar.data(), w.s_bar.data(), s.m, s.batch, stream);
    const std::int64_t off = cones.num_zero_cones + cones.num_nonneg_cones + cones.soc_total;
    project_psd_cones(w.proj_u.data(), w.u.data(), off, cones, ws, s.batch, s.m, stream);
    psd_projection_jacobian(ws.psd_jacobian.data(), w.u.data(), off, cones, ws, s.batch, s.m,
                            stream);
  }
  if (!cones.dir_cones.empty()) directConeDerivatives(solver, s, w, ws, stream);
}

// Upstream gradients into the equilibrated frame: work_x = dx ⊙ d, work_z =
// dz ⊙ e / c, work_s = ds ⊙ e_inv.
void equilibrateUpstream(DiffState& s, const BatchedVector& dx, const BatchedVector& dz,
                         const BatchedVector& ds, cudaStream_t stream) {
  elementwise_div(s.work_x, dx, s.d_inv, stream);
  if (s.m < 1) return;
  elementwise_div(s.work_s, dz, s.e_inv, stream);
  div_per_batch(s.work_z, s.work_s, s.c, stream);
  elementwise_mul(s.work_s, ds, s.e_inv, stream);
}

// The gradients of the equilibrated problem, mapped to the user frame.
void extractGradients(const CompiledSolver& solver, DiffState& s, const DiffWorkspace& w,
                      std::int64_t t, cudaStream_t stream) {
  const std::int64_t n = s.n, m = s.m, B = s.batch;
  const CsrPattern P = patternOf(solver.problem.P), A = patternOf(solver.problem.A);
  const EquilibratedFrame frame{s.d_inv.data(), s.e_inv.data(), s.c.data()};
  extract_gradients_hsde(s.dq.data(), s.db.data(), s.adjoint_sol.data(), w.x_bar.data(),
                         w.z_bar.data(), s.tau.data(), frame, n, m, t, B, stream);
  compute_dP_gradient_hsde(s.dP_values.data(), P, s.adjoint_sol.data(), w.x_bar.data(),
                           s.tau.data(), frame, m, t, B, stream);
  compute_dA_gradient_hsde(s.dA_values.data(), A, s.adjoint_sol.data(), w.x_bar.data(),
                           w.z_bar.data(), frame, n, n + 2 * m + t + 1, B, stream);
}

// flags[2b] = 1 when problem b's right-hand side holds a non-finite entry,
// flags[2b + 1] = 1 when its solution does.
__global__ void adjoint_health_kernel(std::int32_t* flags, const double* rhs, const double* sol,
                                      std::int64_t N, std::int64_t batch) {
  const std::int64_t b = blockIdx.x;
  if (b >= batch) return;
  for (std::int64_t i = threadIdx.x; i < N; i += blockDim.x) {
    if (!isfinite(rhs[b * N + i])) atomicMax(&flags[2 * b], 1);
    if (!isfinite(sol[b * N + i])) atomicMax(&flags[2 * b + 1], 1);
  }
}

}  // namespace

__global__ void compute_xcone_H_kernel(double* nonnegH, double* socH, const double* x,
                                       const double* z_x, XConeHTables t, std::int64_t batch) {
  const std::int64_t b = blockIdx.x;
  if (b >= batch) return;
  for (std::int64_t c = threadIdx.x; c < t.numXCones; c += blockDim.x) {
    const std::int64_t kind = t.kinds[c], L = t.sizes[c], p0 = t.starts[c], h0 = t.hOffsets[c];
    auto u = [&](std::int64_t i) {
      return z_x[b * t.total_xn + p0 + i] - x[b * t.n + t.indices[p0 + i]];
    };
    if (kind == static_cast<std::int64_t>(XConeKind::Nonneg)) {
      for (std::int64_t i = 0; i < L; ++i)
        nonnegH[b * t.nonnegTotal + h0 + i] = u(i) >= 0.0 ? 1.0 : 0.0;
      continue;
    }
    if (kind != static_cast<std::int64_t>(XConeKind::SOC) || L > 4) continue;
    double sq = 0.0;
    for (std::int64_t i = 1; i < L; ++i) sq += u(i) * u(i);
    const double r = sqrt(sq), head = u(0);
    const socproj::Case where = socproj::classify(head, r);
    const double w = socproj::inverseNorm(r, kXConeTailFloor), a = head * w;
    double* H = socH + b * t.socTotal + h0;
    for (std::int64_t i = 0; i < L; ++i) {
      for (std::int64_t j = 0; j < L; ++j) {
        const double delta = i == j ? 1.0 : 0.0;
        double value;
        if (where == socproj::Case::Inside) {
          value = delta;
        } else if (where == socproj::Case::Polar) {
          value = 0.0;
        } else if (i == 0 || j == 0) {
          value = i == j ? 0.5 : 0.5 * w * u(i + j);
        } else {
          value = 0.5 * ((1.0 + a) * delta - a * (w * w) * u(i) * u(j));
        }
        H[i * L + j] = value;
      }
    }
  }
}

AdjointCheck check_adjoint_solution(const BatchedVector& rhs, const BatchedVector& sol,
                                    const BatchedVector& mask, const std::int32_t* rejected,
                                    cudaStream_t stream) {
  const std::int64_t B = sol.batchSize;
  DevicePtr<std::int32_t> flags(
      static_cast<std::int32_t*>(device_alloc_zeroed(2 * B * sizeof(std::int32_t))));
  launchPerProblem<adjoint_health_kernel>(sol.n, B, stream, flags.get(), rhs.data(), sol.data(),
                                          sol.n, B);
  std::vector<std::int32_t> host(static_cast<std::size_t>(2 * B));
  check_cuda(cudaMemcpyAsync(host.data(), flags.get(), host.size() * sizeof(std::int32_t),
                             cudaMemcpyDeviceToHost, stream),
             __FILE__, __LINE__);
  std::int32_t refused = 0;
  if (rejected != nullptr) {
    check_cuda(cudaMemcpyAsync(&refused, rejected, sizeof(refused), cudaMemcpyDeviceToHost, stream),
               __FILE__, __LINE__);
  }
  std::vector<double> solution(static_cast<std::size_t>(B));
  mask.copyTo(solution.data(), stream);
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  AdjointCheck check;
  check.rejected = refused > 0;
  for (const double m : solution) check.masked = check.masked || std::isnan(m);
  if (check.rejected) return check;
  std::string problems;
  for (std::int64_t b = 0; b < B; ++b) {
    if (host[2 * b] == 0 && host[2 * b + 1] != 0 && !std::isnan(solution[b])) {
      problems += (problems.empty() ? "" : ", ") + std::to_string(b);
    }
  }
  if (problems.empty()) return check;
  throw std::runtime_error(
      "backward: the differentiation system is singular at the solution of problem(s) " + problems +
      " (its adjoint solution is not finite); no gradients were computed");
}

void ensure_diff_kkt(CompiledSolver& solver, cudaStream_t stream) {
  const ProblemData& p = solver.problem;
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  const HostPattern P = p.P.downloadStructure(), A = p.A.downloadStructure();
  auto kkt = std::make_unique<DiffKKT>(p.n, p.m, p.batchSize, P.offsets.data(), P.columns.data(),
                                       p.P.nnz, A.offsets.data(), A.columns.data(), p.A.nnz,
                                       p.cones, solver.kkt_solver->solverType(), stream);
  solver.diff_kkt_owner = std::move(kkt);
}

void solve_with_diff_kkt(CompiledSolver& solver, DiffState& state, ConeDerivWorkspace& workspace,
                         cudaStream_t stream) {
  if (!solver.diff_kkt_owner || solver.diff_kkt_owner->batch != state.batch) {
    ensure_diff_kkt(solver, stream);
  }
  DiffKKT& kkt = *solver.diff_kkt_owner;
  kkt.populate(kktInputs(solver.problem, state, workspace), solver.problem.cones, stream);
  kkt.factorize(stream);
  kkt.solveAdjoint(state.adjoint_rhs.data(), state.adjoint_sol.data(), stream);
}

void DiffState::backward(const BatchedVector& dx, const BatchedVector& dz, const BatchedVector& ds,
                         CompiledSolver& solver, cudaStream_t stream) {
  runBackward(dx, dz, ds, nullptr, solver, stream);
}

void DiffState::backwardWithDzX(const BatchedVector& dx, const BatchedVector& dz,
                                const BatchedVector& ds, const BatchedVector* dz_x,
                                CompiledSolver& solver, cudaStream_t stream) {
  runBackward(dx, dz, ds, dz_x, solver, stream);
}

void DiffState::runBackward(const BatchedVector& dx, const BatchedVector& dz,
                            const BatchedVector& ds, const BatchedVector* dz_x,
                            CompiledSolver& solver, cudaStream_t stream) {
  for (BatchedVector* g : {&dP_values, &dq, &dA_values, &db}) g->setConstant(0.0, stream);
  if (!solver.diff_kkt_owner || solver.diff_kkt_owner->batch != batch) {
    ensure_diff_kkt(solver, stream);
  }
  if (!solver.diff_workspace_owner || solver.diff_workspace_owner->batch != batch) {
    solver.diff_workspace_owner = std::make_unique<DiffWorkspace>(n, m, batch, stream);
  }
  DiffWorkspace& w = *solver.diff_workspace_owner;
  const ProblemData& problem = solver.problem;
  const Cones& cones = problem.cones;
  ConeDerivWorkspace ws(cones, batch, stream);
  const bool smoothed =
      solver.settings.ipm.diff_method == DiffMethod::Smoothed && smoothing_refined;
  if (smoothed) {
    smoothedIterate(*this, w, cones, stream);
  } else {
    equilibratedIterate(*this, w, stream);
  }
  coneDerivatives(solver, *this, w, ws, smoothed, stream);
  if (problem.P.nnz > 0) {
    csrSpMVBatched(n, n, problem.P.nnz, batch, problem.P.row_offsets.get(),
                   problem.P.col_indices.get(), 1.0, 0.0, problem.P.values.get(), w.x_bar.data(),
                   w.Px.data(), stream);
  } else {
    w.Px.setConstant(0.0, stream);
  }
  compute_hsde_coefficients(hsde_coef_x.data(), hsde_coef_z.data(), hsde_coef_tau.data(),
                            w.Px.data(), w.x_bar.data(), problem.q.data(), problem.b.data(),
                            tau.data(), n, m, batch, stream);
  equilibrateUpstream(*this, dx, dz, ds, stream);
  const std::int64_t t = cones.dir_cones.empty() ? 0 : total_xn;
  std::unique_ptr<BatchedVector> dzx;
  if (t > 0 && dz_x != nullptr) {
    dzx = std::make_unique<BatchedVector>(t, batch);
    equilibrate_dz_x(dzx->data(), dz_x->data(),
                     {d_inv.data(), c.data(), cones.d_xcone_indices, n, t}, batch, stream);
  }
  const AdjointRhsInputs rhs{work_x.data(),
                             work_z.data(),
                             work_s.data(),
                             dzx ? dzx->data() : nullptr,
                             w.x_bar.data(),
                             w.z_bar.data(),
                             w.s_bar.data(),
                             t > 0 ? z_x.data() : nullptr,
                             t > 0 ? cones.d_xcone_indices : nullptr,
                             n,
                             m,
                             t};
  build_adjoint_rhs_hsde(adjoint_rhs.data(), rhs, batch, stream);
  const std::int32_t* rejected = solve_structured_adjoint(solver, *this, ws, stream);
  if (rejected == nullptr) solve_with_diff_kkt(solver, *this, ws, stream);
  AdjointCheck check =
      check_adjoint_solution(adjoint_rhs, adjoint_sol, solution_mask, rejected, stream);
  if (check.rejected) {
    solve_with_diff_kkt(solver, *this, ws, stream);
    check = check_adjoint_solution(adjoint_rhs, adjoint_sol, solution_mask, nullptr, stream);
  }
  extractGradients(solver, *this, w, t, stream);
  if (!check.masked) return;
  for (BatchedVector* g : {&dP_values, &dq, &dA_values, &db}) {
    mul_per_batch(*g, *g, solution_mask, stream);
  }
}

}  // namespace zerbal
