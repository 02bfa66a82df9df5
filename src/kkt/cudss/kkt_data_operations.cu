// KKTData operations between factorisations: loading P and A, writing the
// slack-cone and direct-x blocks, the combined update operations and the
// direct-x view.
#include <stdexcept>

#include "cones/direct_x/xcone_genpow.h"
#include "cones/direct_x/xcone_seed.h"
#include "cones/slack/genpow_pd_scaling.h"
#include "kkt/cudss/kkt_data.h"
#include "kkt/cudss/kkt_value_kernels.h"

namespace zerbal {
namespace {

KKTHBlockArgs hBlockArgs(const KKTData& k, const Cones& c, const double* mu) {
  KKTHBlockArgs a{};
  a.kkt_values = k.kkt.values.get();
  a.nnz = k.kkt.nnz;
  a.batch_size = k.batch_size;
  a.diag_slots = k.con_diag_slot.get();
  a.nonneg_w = c.nonneg_w.data();
  a.num_zero = c.num_zero_cones;
  a.num_nonneg = c.num_nonneg_cones;
  a.exp_slots = k.exp_hess_slot.get();
  a.exp_H = c.exp_hess.data();
  a.num_exp = c.num_exp_cones;
  a.soc_slots = k.soc_hess_slot.get();
  a.soc_H = c.soc_hess.data();
  a.num_soc = c.num_so_cones;
  a.soc_packed_total = c.soc_hess_total;
  a.pow_slots = k.pow_hess_slot.get();
  a.pow_H = c.pow_hess.data();
  a.num_pow = c.num_power_cones;
  a.soc_u_slots = k.soc_u_slot.get();
  a.soc_v_slots = k.soc_v_slot.get();
  a.soc_expansion_diag_slots = k.soc_expansion_diag_slot.get();
  a.soc_u = c.soc_u.data();
  a.soc_v = c.soc_v.data();
  a.soc_eta = c.soc_eta.data();
  a.soc_dims = c.d_soc_dims;
  a.soc_starts = c.d_soc_offsets;
  a.soc_total_dim = c.soc_total;
  a.num_large_soc = c.num_large_soc;
  a.soc_slot_offsets = c.d_soc_large_offsets;
  a.soc_large_index = c.d_soc_large_index;
  a.genpow_slots = k.genpow_hess_slot.get();
  a.genpow_q_slots = k.genpow_q_slot.get();
  a.genpow_r_slots = k.genpow_r_slot.get();
  a.genpow_p_slots = k.genpow_p_slot.get();
  a.genpow_expansion_diag_slots = k.genpow_expansion_diag_slot.get();
  a.genpow_H = c.genpow_hess.data();
  a.genpow_q = c.genpow_q.data();
  a.genpow_r = c.genpow_r.data();
  a.genpow_p = c.genpow_p.data();
  a.mu = mu;
  a.num_genpow = c.num_gen_power_cones;
  a.num_large_genpow = c.num_large_genpow;
  a.genpow_packed_total = c.genpow_hess_total;
  a.genpow_dim1 = c.d_genpow_dim1s;
  a.genpow_dim2 = c.d_genpow_dim2s;
  a.genpow_starts = c.d_genpow_offsets;
  a.genpow_part1_starts = c.d_genpow_alpha_offsets;
  a.genpow_slot_offsets = c.d_genpow_large_offsets;
  a.genpow_large_index = c.d_genpow_large_index;
  a.genpow_total_dim = c.genpow_total;
  a.genpow_total_dim1 = c.genpow_dim1_total;
  for (int t = 0; t < 6; ++t) a.genpow_pd_slots[t] = k.genpow_pd_slot[t].get();
  a.genpow_pd_axes = c.genpow_pd_axes.data();
  a.genpow_pd_weights = c.genpow_pd_coeffs.data();
  a.genpow_pd_scales = c.genpow_pd_scales.data();
  a.genpow_pd_flags = c.genpow_pd_values.data();
  return a;
}

}  // namespace

void KKTData::populate(const CSR& P, const CSR& A, cudaStream_t stream) {
  cudaMemsetAsync(kkt.values.get(), 0,
                  static_cast<std::size_t>(kkt.nnz * batch_size) * sizeof(double), stream);
  if (P.nnz > 0) populate_values_via_map(P, kkt, p_to_k.get(), stream);
  populate_values_via_map(A, kkt, a_to_k.get(), stream);
  populated = true;
}

void KKTData::updateHBlocks(Cones& cones, const double* mu, cudaStream_t stream) {
  update_kkt_H_block(hBlockArgs(*this, cones, mu), stream);
  if (diag_sign && cones.num_large_genpow > 0) {
    refresh_genpow_pd_dsigns(diag_sign.get(), cones.genpow_pd_scales.data(),
                             cones.d_genpow_large_index, cones.num_gen_power_cones,
                             n + m + 2 * cones.num_large_soc, stream);
  }
  if (cones.num_psd_cones > 0 && psd_hess_slot) {
    update_kkt_psd_H_block(kkt.values.get(), psd_hess_slot.get(), cones.psd_hess.data(),
                           cones.psd_hess_total, cones.num_psd_cones, batch_size, kkt.nnz, stream);
  }
}

void KKTData::solveConstant(const BatchedVector& q, const BatchedVector& b, BatchedVector& rhsWork,
                            BatchedVector& solWork, BatchedVector& xOut, BatchedVector& zOut,
                            cudaStream_t stream) {
  negate_and_pack_const_rhs(q.data(), b.data(), rhsWork.data(), n, m, n_expansion, batch_size,
                            stream);
  solve(rhsWork.data(), solWork.data(), stream);
  unpack_const_sol(solWork.data(), xOut.data(), zOut.data(), n, m, n_expansion, batch_size, stream);
}

bool KKTData::update(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                     const BatchedVector& mu, int mode, double regConstant, double regProportional,
                     bool staticReg, const BatchedVector& q, const BatchedVector& b,
                     BatchedVector& /*aux*/, BatchedVector& rhsWork, BatchedVector& solWork,
                     BatchedVector& xOut, BatchedVector& zOut, cudaStream_t stream) {
  if (!populated) throw std::logic_error("KKTData::update() called before populate()");
  if (!cones.updateSlackScaling(s, z, mu, mode, stream, nullptr)) return false;
  updateHBlocks(cones, mu.data(), stream);
  if (!factor(staticReg, stream, regConstant, regProportional)) return false;
  solveConstant(q, b, rhsWork, solWork, xOut, zOut, stream);
  return true;
}

bool KKTData::updateAndFactor(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                              const BatchedVector& mu, int mode, double regConstant,
                              double regProportional, bool staticReg, cudaStream_t stream) {
  if (!cones.updateSlackScaling(s, z, mu, mode, stream, nullptr)) return false;
  updateHBlocks(cones, mu.data(), stream);
  return factor(staticReg, stream, regConstant, regProportional);
}

bool KKTData::updateFactorOnly(Cones& cones, const BatchedVector& /*s*/, const BatchedVector& /*z*/,
                               const BatchedVector& mu, int /*mode*/, double regConstant,
                               double regProportional, bool staticReg, const BatchedVector& q,
                               const BatchedVector& b, BatchedVector& /*aux*/,
                               BatchedVector& rhsWork, BatchedVector& solWork, BatchedVector& xOut,
                               BatchedVector& zOut, cudaStream_t stream) {
  if (!populated) throw std::logic_error("KKTData::updateFactorOnly() called before populate()");
  updateHBlocks(cones, mu.data(), stream);
  if (!factor(staticReg, stream, regConstant, regProportional)) return false;
  solveConstant(q, b, rhsWork, solWork, xOut, zOut, stream);
  return true;
}

void KKTData::snapshotXconeSlots(const Cones& /*cones*/, cudaStream_t stream) {
  if (!xcone_snapshot || !xcone_slot) return;
  snapshot_kkt_at_xcone_slots(kkt.values.get(), xcone_snapshot->data(), xcone_slot.get(),
                              batch_size, kkt.nnz, xcone_snapshot->n, stream);
}

void KKTData::refreshXconeHs(const Cones& c, cudaStream_t stream) {
  if (!xcone_snapshot || !xcone_slot) return;
  double* values = kkt.values.get();
  refresh_xcone_hs(values, c.xcone_hess.data(), xcone_snapshot->data(), xcone_slot.get(),
                   batch_size, kkt.nnz, xcone_snapshot->n, stream);
  if (c.num_xcone_large_soc >= 1 && xcone_soc_u_slot && xcone_soc_v_slot) {
    refresh_xcone_sparse_expansion(
        values, c.xcone_soc_u.data(), c.xcone_soc_v.data(), c.xcone_eta.data(), c.d_xcone_sizes,
        c.d_xcone_large_soc_index, c.d_xcone_large_soc_offsets, c.d_xcone_sorted_positions,
        c.d_xcone_offsets, xcone_soc_u_slot.get(), xcone_soc_v_slot.get(),
        xcone_expansion_diag_slot.get(), batch_size, kkt.nnz, c.num_dir_cones,
        c.xcone_large_soc_total, c.num_xcone_large_soc, stream);
  }
  if (c.num_xcone_large_genpow > 0 && xcone_genpow_q_slot && xcone_genpow_r_slot &&
      xcone_genpow_p_slot) {
    // The generalized power rows follow the two rows of each large
    // second-order direct-x cone.
    const std::int64_t* genpowDiag =
        xcone_expansion_diag_slot ? xcone_expansion_diag_slot.get() + 2 * c.num_xcone_large_soc
                                  : nullptr;
    refresh_xcone_genpow_expansion(
        values, c.xcone_genpow_p.data(), c.xcone_genpow_q.data(), c.xcone_genpow_r.data(),
        c.d_xcone_genpow_large_offsets, c.d_xcone_genpow_large_alpha_offsets,
        c.d_xcone_genpow_large_dim1_offsets, c.d_xcone_genpow_large_dim2_offsets,
        c.d_xcone_genpow_large_cones, c.d_xcone_genpow_dim1s, c.d_xcone_genpow_dim2s,
        c.d_xcone_genpow_offsets, xcone_genpow_q_slot.get(), xcone_genpow_r_slot.get(),
        xcone_genpow_p_slot.get(), genpowDiag, batch_size, kkt.nnz, c.num_xcone_large_genpow,
        c.xcone_genpow_total, c.xcone_genpow_dim1_total, c.xcone_genpow_dim2_total, stream);
    const std::int64_t* pdSlots[6];
    for (int k = 0; k < 6; ++k) pdSlots[k] = xcone_genpow_pd_slot[k].get();
    apply_xgenpow_pd_to_kkt(values, c.d_xcone_kinds, c.d_xcone_sizes, c.d_xcone_genpow_index,
                            c.d_xcone_genpow_dim1s, c.d_xcone_genpow_dim2s,
                            c.d_xcone_genpow_offsets, c.d_xcone_genpow_large_index,
                            c.d_xcone_genpow_large_offsets, c.xcone_genpow_pd_axes.data(),
                            c.xcone_genpow_pd_coeffs.data(), c.xcone_genpow_pd_scales.data(),
                            c.xcone_genpow_pd_values.data(), pdSlots, genpowDiag, c.num_dir_cones,
                            c.num_xcone_genpow, c.xcone_genpow_total, kkt.nnz, batch_size, stream);
    if (diag_sign) {
      refresh_xgenpow_pd_dsigns(
          diag_sign.get(), c.xcone_genpow_pd_scales.data(), c.d_xcone_kinds, c.d_xcone_genpow_index,
          c.d_xcone_genpow_large_index, c.num_dir_cones, c.num_xcone_genpow,
          n + m + 2 * c.num_large_soc + 9 * c.num_large_genpow + 2 * c.num_xcone_large_soc, stream);
    }
    if (xcone_expansion_diag_slot) {
      floor_xcone_expansion_diagonals(xconeView(), xconeExpansionTables(c), batch_size, stream);
    }
  }
}

KKTXconeView KKTData::xconeView() const {
  KKTXconeView view;
  view.kktValues = kkt.values.get();
  view.xconeSnapshot = xcone_snapshot ? xcone_snapshot->data() : nullptr;
  view.xconeSlots = xcone_slot.get();
  view.xsocColB = xcone_soc_u_slot.get();
  view.xsocColA = xcone_soc_v_slot.get();
  view.xconeExpansionDiag = xcone_expansion_diag_slot.get();
  view.xgenpowColA = xcone_genpow_q_slot.get();
  view.xgenpowColB = xcone_genpow_r_slot.get();
  view.xgenpowColC = xcone_genpow_p_slot.get();
  for (int k = 0; k < 6; ++k) view.xgenpowPdCols[k] = xcone_genpow_pd_slot[k].get();
  view.kktNnz = kkt.nnz;
  return view;
}

}  // namespace zerbal
