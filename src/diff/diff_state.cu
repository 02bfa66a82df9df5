#include "core/device_arrays.h"
#include "core/vector_kernels.h"
#include "diff/adjoint_kernels.h"
#include "diff/diff_state.h"
#include "diff/dual_cone_dispatch.h"
#include "diff/projections/dual_cone_kernels.h"

namespace zerbal {

namespace {

void copyAll(BatchedVector& to, const BatchedVector& from, cudaStream_t stream) {
  copyDeviceAsync(to.data(), from.data(), to.n * to.batchSize, stream);
}

std::int64_t adjointRows(std::int64_t n, std::int64_t m, std::int64_t t) {
  return n + 2 * m + t + 1;
}

}  // namespace

DiffState::DiffState(std::int64_t n, std::int64_t m, std::int64_t batch, std::int64_t nnzP,
                     std::int64_t nnzA, cudaStream_t stream, std::int64_t total_xn)
    : n(n),
      m(m),
      batch(batch),
      x(n, batch),
      z(m, batch),
      s(m, batch),
      tau(1, batch),
      u(m, batch),
      proj_u(m, batch),
      z_x(total_xn > 1 ? total_xn : 1, batch),
      total_xn(total_xn),
      solution_mask(1, batch),
      d(n, batch),
      d_inv(n, batch),
      e(m, batch),
      e_inv(m, batch),
      c(1, batch),
      work_x(n, batch),
      work_z(m, batch),
      work_s(m, batch),
      adjoint_rhs(adjointRows(n, m, total_xn), batch),
      adjoint_sol(adjointRows(n, m, total_xn), batch),
      hsde_coef_x(n, batch),
      hsde_coef_z(m, batch),
      hsde_coef_tau(1, batch),
      smooth_x(n, batch),
      smooth_z(m, batch),
      smooth_s(m, batch),
      smooth_mu(1, batch),
      dP_values(nnzP, batch),
      dq(n, batch),
      dA_values(nnzA, batch),
      db(m, batch) {
  for (BatchedVector* v : {&tau, &solution_mask, &d, &d_inv, &e, &e_inv, &c}) {
    v->setConstant(1.0, stream);
  }
}

void DiffState::forgetStatuses(cudaStream_t stream) {
  solution_mask.setConstant(1.0, stream);
}

void DiffState::resizeDirectX(std::int64_t t) {
  if (t == total_xn) return;
  BatchedVector rhs(adjointRows(n, m, t), batch), sol(adjointRows(n, m, t), batch);
  BatchedVector duals(t > 1 ? t : 1, batch);
  adjoint_rhs = std::move(rhs);
  adjoint_sol = std::move(sol);
  z_x = std::move(duals);
  total_xn = t;
}

void DiffState::cacheNewSolve(const SolutionSource& source, cudaStream_t stream) {
  smoothing_refined = false;
  cacheSolution(source, stream);
}

void DiffState::cacheSolution(const SolutionSource& source, cudaStream_t stream) {
  copyAll(x, source.x, stream);
  copyAll(z, source.z, stream);
  copyAll(s, source.s, stream);
  forgetStatuses(stream);
  if (source.status != nullptr) {
    // The kernel that gives such a problem NaN objectives writes the NaN.
    set_infeasible_obj_nan(solution_mask, solution_mask, source.status, batch, stream);
  }
  const std::int64_t t = source.z_x != nullptr ? source.total_xn : 0;
  resizeDirectX(t);
  if (t > 0) div_per_batch(z_x, *source.z_x, source.tau, stream);
  tau.setConstant(1.0, stream);
  copyAll(d, source.equilibration.d, stream);
  copyAll(d_inv, source.equilibration.d_inv, stream);
  copyAll(e, source.equilibration.e, stream);
  copyAll(e_inv, source.equilibration.e_inv, stream);
  copyAll(c, source.equilibration.c, stream);
  const Cones& cones = source.cones;
  fused_u_and_proj_all_cones(u, proj_u, z, s, cones, stream);
  if (cones.num_psd_cones > 0 || cones.num_gen_power_cones > 0) {
    compute_u_from_z_s(u.data(), z.data(), s.data(), m, batch, stream);
    project_dual_cones(u, proj_u, cones, stream, work_z.data(), cones.genpow_total);
  }
}

DiffWorkspace::DiffWorkspace(std::int64_t n, std::int64_t m, std::int64_t batch, cudaStream_t)
    : n(n),
      m(m),
      batch(batch),
      x_bar(n, batch),
      z_bar(m, batch),
      s_bar(m, batch),
      u(m, batch),
      proj_u(m, batch),
      Px(n, batch),
      mu(1, batch) {}

void delete_diff_state(DiffState* state) noexcept {
  delete state;
}

}  // namespace zerbal
