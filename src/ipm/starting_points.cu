// The default and warm starts of a solve: both leave x, s, z, z_x, tau and
// kappa of every problem in the equilibrated frame, inside their cones.
#include <iostream>
#include <stdexcept>

#include "cones/direct_x/xcone_exp_pow.h"
#include "cones/direct_x/xcone_genpow.h"
#include "cones/direct_x/xcone_seed.h"
#include "cones/direct_x/xcone_soc.h"
#include "cones/direct_x/xcone_start.h"
#include "core/cuda_check.h"
#include "core/vector_kernels.h"
#include "diff/adjoint_kernels.h"
#include "ipm/compiled_solver.h"
#include "ipm/directions.h"
#include "ipm/warm_start_kernels.h"

namespace zerbal {

namespace {

// out := -in, exactly (no arithmetic on the other entries).
void negateInto(BatchedVector& out, const BatchedVector& in, cudaStream_t stream) {
  const std::int64_t count = in.n * in.batchSize;
  if (count > 0)
    check_cuda(cudaMemcpyAsync(out.data(), in.data(), sizeof(double) * count,
                               cudaMemcpyDeviceToDevice, stream),
               __FILE__, __LINE__);
  scale_by_scalar(out, -1.0, stream);
}

bool hasAsymmetricCones(const Cones& cones) {
  return cones.num_exp_cones > 0 || cones.num_power_cones > 0 || cones.num_gen_power_cones > 0 ||
         cones.num_xcone_exp > 0 || cones.num_xcone_power > 0 || cones.num_xcone_genpow > 0;
}

}  // namespace

void CompiledSolver::defaultStart(cudaStream_t stream) {
  Cones& cones = problem.cones;
  const std::int64_t n = this->n(), m = this->m(), batch = batchSize();
  iterate.x.setConstant(0.0, stream);
  iterate.s.setConstant(1.0, stream);
  iterate.z.setConstant(0.0, stream);
  if (xConeTotal() >= 1) iterate.z_x.setConstant(0.0, stream);
  iterate.tau.setConstant(1.0, stream);
  iterate.kappa.setConstant(1.0, stream);
  const bool direct = cones.num_dir_cones > 0;
  const IPMSettings& ipm = settings.ipm;

  if (hasAsymmetricCones(cones)) {
    cones.initAllCones(iterate.s, iterate.z, stream);
    initXConeInterior(stream);
    mu.setConstant(1.0, stream);
    if (direct) {
      // The one seed that also resets the direct-x scaling state, so that two
      // solves in a row start alike.
      seed_xcone_identity(cones, stream);
      kkt_solver->refreshXconeHs(cones, stream);
    }
    kkt_solver->updateAndFactor(
        cones, iterate.s, iterate.z, mu, 0, ipm.static_regularization_constant,
        ipm.static_regularization_proportional, ipm.static_regularization_enable, stream);
    return;
  }

  cones.setIdentityScaling(stream);
  if (direct) seed_xcone_identity(cones, stream);
  kkt_solver->updateHBlocks(cones, nullptr, stream);
  if (direct) kkt_solver->refreshXconeHs(cones, stream);
  if (!kkt_solver->factor(ipm.static_regularization_enable, stream,
                          ipm.static_regularization_constant,
                          ipm.static_regularization_proportional)) {
    if (settings.verbose) {
      std::cout << "KKT factorization failed during default start (symmetric cones)\n"
                << "This likely indicates the problem is poorly conditioned or infeasible.\n";
    }
    throw std::runtime_error("KKT factorization failed during default start");
  }

  const std::int64_t p = packedExpansion();
  auto solveFor = [&](const BatchedVector& xPart, const BatchedVector& zPart, BatchedVector& xOut,
                      BatchedVector& zOut) {
    pack_interleaved(start_packed_rhs.data(), xPart.data(), zPart.data(), n, m, p, batch, stream);
    kkt_solver->solve(start_packed_rhs.data(), start_packed_sol.data(), stream);
    unpack_interleaved(xOut.data(), zOut.data(), start_packed_sol.data(), n, m, p, batch, stream);
  };
  if (problem.P.nnz == 0) {
    // A linear cost: [0; b] gives x and -s, [-q; 0] gives z.
    neg_q.setConstant(0.0, stream);
    solveFor(neg_q, problem.b, iterate.x, iterate.s);
    scale_by_scalar(iterate.s, -1.0, stream);
    negateInto(neg_q, problem.q, stream);
    start_zero_m.setConstant(0.0, stream);
    solveFor(neg_q, start_zero_m, neg_q, iterate.z);
  } else {
    negateInto(neg_q, problem.q, stream);
    solveFor(neg_q, problem.b, iterate.x, iterate.z);
    negateInto(iterate.s, iterate.z, stream);
  }

  const auto degree = static_cast<double>(cones.degree());
  cones.shiftIntoInterior(iterate.s, true, stream, degree);
  cones.shiftIntoInterior(iterate.z, false, stream, degree);
  initXConeInterior(stream);
  if (cones.num_psd_cones > 0) {
    cones.shiftPsdIntoInterior(iterate.s, stream, degree);
    cones.shiftPsdIntoInterior(iterate.z, stream, degree);
  }
}

void CompiledSolver::warmStart(const double* warm_x, const double* warm_z, const double* warm_s,
                               const double* warm_z_x, cudaStream_t stream) {
  Cones& cones = problem.cones;
  const std::int64_t n = this->n(), m = this->m(), batch = batchSize();
  const auto bytes = [batch](std::int64_t length) {
    return sizeof(double) * static_cast<std::size_t>(length * batch);
  };
  if (n > 0)
    check_cuda(
        cudaMemcpyAsync(iterate.x.data(), warm_x, bytes(n), cudaMemcpyDeviceToDevice, stream),
        __FILE__, __LINE__);
  if (m > 0) {
    check_cuda(
        cudaMemcpyAsync(iterate.z.data(), warm_z, bytes(m), cudaMemcpyDeviceToDevice, stream),
        __FILE__, __LINE__);
    check_cuda(
        cudaMemcpyAsync(iterate.s.data(), warm_s, bytes(m), cudaMemcpyDeviceToDevice, stream),
        __FILE__, __LINE__);
  }
  iterate.tau.setConstant(1.0, stream);
  iterate.kappa.setConstant(1.0, stream);
  const Equilibration& eq = problem.equilibration;
  fused_warm_start_scaling(iterate.x, iterate.z, iterate.s, eq.d_inv, eq.e_inv, eq.e, eq.c, stream);
  const std::int64_t totalXn = xConeTotal();
  if (totalXn >= 1) {
    if (warm_z_x == nullptr) {
      initXConeInterior(stream);
    } else {
      equilibrate_z_x(
          iterate.z_x.data(), warm_z_x,
          DirectXScaling{eq.d_inv.data(), eq.c.data(), cones.d_xcone_indices, n, totalXn}, batch,
          stream);
    }
  }

  residuals.compute(iterate, problem, stream);
  info.update(problem, iterate, residuals, stream);
  const WarmnessMetrics metrics{info.res_primal.data(), info.res_dual.data(), info.gap_abs.data(),
                                info.gap_rel.data()};
  compute_warmness_mu(mu.data(), metrics,
                      {iterate.s.data(), iterate.z.data(), cones.num_zero_cones, m}, batch, stream);
  iterate.tau.setConstant(1.0, stream);
  check_cuda(
      cudaMemcpyAsync(iterate.kappa.data(), mu.data(), bytes(1), cudaMemcpyDeviceToDevice, stream),
      __FILE__, __LINE__);

  // z - s stays; z becomes its smoothed projection, s the complement.
  waxpby(warm_work, iterate.z, iterate.s, 1.0, -1.0, stream);
  cones.smoothedProjection(iterate.z, warm_work, mu, stream);
  waxpby(iterate.s, iterate.z, warm_work, 1.0, -1.0, stream);

  const IPMSettings& ipm = settings.ipm;
  interiorize_direct_warm_start(iterate.x.data(), iterate.z_x.data(), mu.data(), metrics,
                                {ipm.tol_feas, ipm.tol_gap_abs, ipm.tol_gap_rel},
                                xconeDirectionTables(cones), xconeInteriorScratch(cones), n,
                                totalXn, cones.num_dir_cones, batch, cones.num_zero_cones < m,
                                stream);
}

void CompiledSolver::initXConeInterior(cudaStream_t stream) {
  Cones& c = problem.cones;
  if (c.num_dir_cones < 1) return;
  const std::int64_t n = this->n(), batch = batchSize();
  double* x = iterate.x.data();
  double* z_x = iterate.z_x.data();
  init_xcone_z_x(z_x, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets, batch, c.num_dir_cones,
                 c.xcone_total, stream);
  shift_x_into_nonneg_interior(x, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                               c.d_xcone_indices, batch, n, c.num_dir_cones, stream);
  shift_x_into_soc_interior(x, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                            c.d_xcone_indices, batch, n, c.num_dir_cones, stream);
  if (c.num_xcone_exp > 0)
    init_xcone_x_exp(x, c.d_xcone_kinds, c.d_xcone_offsets, c.d_xcone_indices, batch, n,
                     c.num_dir_cones, stream);
  if (c.num_xcone_power > 0) {
    init_xcone_x_pow(x, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets, c.d_xcone_indices,
                     c.d_xcone_power_index, c.d_xcone_power_alphas, batch, n, c.num_dir_cones,
                     stream);
    init_xcone_z_x_pow(z_x, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                       c.d_xcone_power_index, c.d_xcone_power_alphas, batch, c.num_dir_cones,
                       c.xcone_total, stream);
  }
  if (c.num_xcone_psd > 0) c.initXConePsd(x, n, stream, static_cast<double>(c.degree()));
  if (c.num_xcone_genpow > 0) {
    init_xcone_x_genpow(x, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets, c.d_xcone_indices,
                        c.d_xcone_genpow_index, c.d_xcone_genpow_dim1s,
                        c.d_xcone_genpow_alpha_offsets, c.d_xcone_genpow_alphas, batch, n,
                        c.num_dir_cones, stream);
    init_xcone_z_x_genpow(z_x, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_offsets,
                          c.d_xcone_genpow_index, c.d_xcone_genpow_dim1s,
                          c.d_xcone_genpow_alpha_offsets, c.d_xcone_genpow_alphas, batch,
                          c.num_dir_cones, c.xcone_total, stream);
  }
}

}  // namespace zerbal
