// Equilibration: the passes, the cone rectification and the re-application
// of stored factors to new vectors.
#include <vector>

#include "core/device_arrays.h"
#include "core/equilibration.h"
#include "core/equilibration_kernels.h"
#include "core/vector_kernels.h"

namespace zerbal {

Equilibration::Equilibration(std::int64_t n, std::int64_t m, std::int64_t batchSize)
    : d(n, batchSize),
      d_inv(n, batchSize),
      e(m, batchSize),
      e_inv(m, batchSize),
      c(1, batchSize),
      dwork(n, batchSize),
      ework(m, batchSize),
      pnorm(1, batchSize),
      t1(1, batchSize),
      t2(1, batchSize) {
  reset(nullptr);
}

void Equilibration::reset(cudaStream_t stream) {
  std::vector<double*> pointers;
  std::vector<std::int64_t> sizes;
  for (BatchedVector* v : {&d, &d_inv, &e, &e_inv, &c, &dwork, &ework, &pnorm}) {
    pointers.push_back(v->data());
    sizes.push_back(v->n * v->batchSize);
  }
  batchSetConstant(pointers, sizes, 1.0, stream);
}

void Equilibration::equilibrate(CSR& P, const std::int64_t* PRowIndex, CSR& A,
                                const std::int64_t* ARowIndex, BatchedVector& q, BatchedVector& b,
                                const IPMSettings& settings, const Cones& cones,
                                cudaStream_t stream) {
  reset(stream);
  for (std::int32_t pass = 0; pass < settings.equilibration_max_iter; ++pass) {
    runPass(P, PRowIndex, A, ARowIndex, q, b, settings, stream);
  }
  rectifyConeRows(P, PRowIndex, A, ARowIndex, q, b, cones, stream);
  rectifyDirectConeColumns(P, PRowIndex, A, ARowIndex, q, b, cones, stream);
  balanceUnits(P, PRowIndex, q, b, stream);
  compute_reciprocal(d_inv.data(), d.data(), d.n, d.batchSize, stream);
  compute_reciprocal(e_inv.data(), e.data(), e.n, e.batchSize, stream);
  // The balance scales t1 with P, so it already holds the final P's norm.
  if (P.nnz > 0) copyDeviceAsync(pnorm.data(), t1.data(), t1.n * t1.batchSize, stream);
}

void Equilibration::runPass(CSR& P, const std::int64_t* PRowIndex, CSR& A,
                            const std::int64_t* ARowIndex, BatchedVector& q, BatchedVector& b,
                            const IPMSettings& settings, cudaStream_t stream) {
  const double lower = settings.equilibration_min_scaling;
  const double upper = settings.equilibration_max_scaling;
  const std::int64_t batch = d.batchSize;
  if (P.nnz > 0) {
    launch_sym_row_norm_inf_full_batch(dwork.data(), P, PRowIndex, stream);
  } else {
    dwork.setConstant(0.0, stream);
  }
  launch_csr_col_norm_inf_nnz_batch(dwork.data(), A, stream);
  launch_csr_row_norm_inf_nnz_batch(ework.data(), A, ARowIndex, stream);
  process_equilibration(dwork.data(), d.data(), ework.data(), e.data(), lower, upper, d.n, e.n,
                        batch, stream);
  apply_equilibration_step(P, PRowIndex, A, ARowIndex, q, b, dwork.data(), ework.data(), stream);
  if (P.nnz == 0) return;
  meanRowNormOfP(P, PRowIndex, t1, stream);
  compute_inf_norm(q, t2, stream);
  conditional_scale_cost(P.values.get(), q.data(), c.data(), t1.data(), t2.data(), lower, upper,
                         P.nnz, q.n, batch, stream);
}

void Equilibration::meanRowNormOfP(CSR& P, const std::int64_t* PRowIndex, BatchedVector& out,
                                   cudaStream_t stream) {
  if (P.nnz == 0) {
    out.setConstant(0.0, stream);
    return;
  }
  launch_sym_row_norm_inf_full_batch(dwork.data(), P, PRowIndex, stream);
  compute_mean(dwork, out, stream);
}

// Only the units of b, q and x separate a problem from its scaled copies,
// and the passes leave them as they come: b in units 1e-4 of q's, or q in
// units 1e3 of b's, started a linear problem's iterations with products of s
// and z far from those of the solution, and standard-form SDPs stalled after
// a step of 0; a portfolio in dollars of a book of 1e9 took 20 to 60
// iterations to no verdict where its copy in fractions of the book took 6.
// Brought to typical entries of 1, every scaling of b and of q of a linear
// problem, and every unit of x of a QP that says where x lies, solves alike
// (units::quadraticBalanceFactor says which QPs do).
void Equilibration::balanceUnits(CSR& P, const std::int64_t* PRowIndex, BatchedVector& q,
                                 BatchedVector& b, cudaStream_t stream) {
  meanRowNormOfP(P, PRowIndex, t1, stream);
  balance_units({q.data(), b.data(), d.data(), e.data(), c.data(), t1.data(), P.values.get(), q.n,
                 b.n, P.nnz},
                d.batchSize, stream);
}

void Equilibration::rectifyConeRows(CSR& P, const std::int64_t* PRowIndex, CSR& A,
                                    const std::int64_t* ARowIndex, BatchedVector& q,
                                    BatchedVector& b, const Cones& cones, cudaStream_t stream) {
  const std::int64_t m = e.n;
  const std::int64_t batch = e.batchSize;
  std::int64_t offset = cones.num_zero_cones + cones.num_nonneg_cones;
  set_array(ework.data(), 1.0, 0, offset, m, batch, stream);
  bool rectified = false;
  if (cones.num_so_cones > 0) {
    rectify_soc_cone_equilibration(e.data(), ework.data(), offset, cones.d_soc_dims,
                                   cones.d_soc_slack_offsets, cones.num_so_cones, m, batch, stream);
    offset += cones.soc_total;
    rectified = true;
  }
  if (cones.num_psd_cones > 0) {
    rectify_psd_cone_equilibration(e.data(), ework.data(), offset, cones.d_psd_dims,
                                   cones.d_psd_slack_offsets, cones.num_psd_cones, m, batch,
                                   stream);
    offset += cones.psd_svec_total;
    rectified = true;
  }
  const std::int64_t blocks = cones.num_exp_cones + cones.num_power_cones;
  if (blocks > 0) {
    rectify_cone_equilibration(e.data(), ework.data(), offset, blocks, m, batch, stream);
    offset += 3 * blocks;
    rectified = true;
  }
  if (cones.num_gen_power_cones > 0) {
    rectify_genpow_cone_equilibration(e.data(), ework.data(), offset, cones.d_genpow_dim1s,
                                      cones.d_genpow_dim2s, cones.d_genpow_slack_offsets,
                                      cones.num_gen_power_cones, m, batch, stream);
    rectified = true;
  }
  if (!rectified) return;
  apply_equilibration_step(P, PRowIndex, A, ARowIndex, q, b, nullptr, ework.data(), stream);
  hadamard(e.data(), ework.data(), m, batch, stream);
}

void Equilibration::rectifyDirectConeColumns(CSR& P, const std::int64_t* PRowIndex, CSR& A,
                                             const std::int64_t* ARowIndex, BatchedVector& q,
                                             BatchedVector& b, const Cones& cones,
                                             cudaStream_t stream) {
  if (cones.dir_cones.empty()) return;
  const std::int64_t n = d.n;
  const std::int64_t batch = d.batchSize;
  set_array(dwork.data(), 1.0, 0, n, n, batch, stream);
  rectify_xcone_soc_d_equilibration(d.data(), dwork.data(), cones.d_xcone_kinds,
                                    cones.d_xcone_sizes, cones.d_xcone_offsets,
                                    cones.d_xcone_indices, cones.num_dir_cones, n, batch, stream);
  bool anyRectified = false;
  for (const SupportedXConeT& cone : cones.dir_cones) {
    anyRectified = anyRectified || cone.kind != XConeKind::Nonneg;
  }
  if (!anyRectified) return;
  apply_equilibration_step(P, PRowIndex, A, ARowIndex, q, b, dwork.data(), nullptr, stream);
  hadamard(d.data(), dwork.data(), n, batch, stream);
}

// The stored P already carries c, d and the pass norms, so neither its row
// index nor the clamps of the settings are needed to bring q and b to the
// same scaling.
void Equilibration::applyToVectors(const CSR& /*P*/, const std::int64_t* /*PRowIndex*/,
                                   BatchedVector& q, BatchedVector& b,
                                   const IPMSettings& /*settings*/, cudaStream_t stream) {
  hadamard(q.data(), d.data(), q.n, q.batchSize, stream);
  mul_per_batch(q, q, c, stream);
  hadamard(b.data(), e.data(), b.n, b.batchSize, stream);
}

}  // namespace zerbal
