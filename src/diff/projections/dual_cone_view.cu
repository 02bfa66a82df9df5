#include "diff/projections/dual_cone_view.h"

namespace zerbal {

DualConeView makeDualConeView(const Cones& c, std::int64_t m, std::int64_t batch) {
  DualConeView v{};
  v.m = m;
  v.batch = batch;
  v.numZero = c.num_zero_cones;
  v.numNonneg = c.num_nonneg_cones;
  v.numSoc = c.num_so_cones;
  v.numPsd = c.num_psd_cones;
  v.numExp = c.num_exp_cones;
  v.numPow = c.num_power_cones;
  v.numGenpow = c.num_gen_power_cones;
  v.nonnegStart = v.numZero;
  v.socStart = v.nonnegStart + v.numNonneg;
  v.psdStart = v.socStart + c.soc_total;
  v.expStart = v.psdStart + c.psd_svec_total;
  v.powStart = v.expStart + 3 * v.numExp;
  v.genpowStart = v.powStart + 3 * v.numPow;
  v.socDims = c.d_soc_dims;
  v.socRowOffsets = c.d_soc_slack_offsets;
  v.socLargeOffsets = c.d_soc_large_offsets;
  v.socLargeIndex = c.d_soc_large_index;
  v.numLargeSoc = c.num_large_soc;
  v.powAlphas = c.d_power_alphas;
  v.genpowAlphas = c.d_genpow_alphas;
  v.genpowDim1s = c.d_genpow_dim1s;
  v.genpowDim2s = c.d_genpow_dim2s;
  v.genpowStarts = c.d_genpow_offsets;
  v.genpowAlphaOffsets = c.d_genpow_alpha_offsets;
  v.genpowRowOffsets = c.d_genpow_slack_offsets;
  v.genpowTotal = c.genpow_total;
  v.genpowDim1Total = c.genpow_dim1_total;
  return v;
}

RankTwoView makeRankTwoView(SocRankTwoArrays& a) {
  return {a.diag.data(), a.a.data(), a.b.data(), a.alpha.data(), a.beta.data(), a.total, a.count};
}

GenpowDerivativeView makeGenpowDerivativeView(GenpowDerivativeArrays& a, GenpowScratch& s) {
  return {a.dd.data(), a.u1.data(),    a.w1.data(), a.u2.data(),  a.w2.data(),
          a.u3.data(), a.sigma.data(), s.v.data(),  s.work.data()};
}

ConeDerivView makeConeDerivView(ConeDerivWorkspace& w) {
  ConeDerivView v{};
  v.nonnegD = w.nonneg_D.data();
  v.socD = w.soc_D.data();
  v.socSmallStarts = w.soc_D_offsets.get();
  v.socSmallTotal = w.soc_small_total;
  v.socLarge = makeRankTwoView(w.soc_large);
  v.expD = w.exp_D.data();
  v.powD = w.power_D.data();
  v.genpow = makeGenpowDerivativeView(w.genpow_D, w.genpow_scratch);
  return v;
}

}  // namespace zerbal
