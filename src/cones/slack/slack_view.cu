#include "cones/slack/slack_view.h"

namespace zerbal {

SlackView makeSlackView(const Cones& c) {
  SlackView v{};
  v.m = c.total_constraints();
  v.batch = c.setup_batch_size;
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
  v.socOffsets = c.d_soc_offsets;
  v.socSlackOffsets = c.d_soc_slack_offsets;
  v.socHessOffsets = c.d_soc_hess_offsets;
  v.socTotal = c.soc_total;
  v.socHessTotal = c.soc_hess_total;
  v.socW = c.soc_w.data();
  v.socLambda = c.soc_lambda.data();
  v.socEta = c.soc_eta.data();
  v.socHess = c.soc_hess.data();
  v.socU = c.soc_u.data();
  v.socV = c.soc_v.data();
  v.socD = c.soc_d.data();

  v.nonnegW = c.nonneg_w.data();
  v.nonnegLambda = c.nonneg_lambda.data();

  v.expHessDual = c.exp_hess_dual.data();
  v.expHess = c.exp_hess.data();
  v.expGrad = c.exp_grad.data();
  v.expZ = c.exp_z.data();
  v.powHessDual = c.pow_hess_dual.data();
  v.powHess = c.pow_hess.data();
  v.powGrad = c.pow_grad.data();
  v.powZ = c.pow_z.data();
  v.powAlphas = c.d_power_alphas;

  v.genpowAlphas = c.d_genpow_alphas;
  v.genpowDim1s = c.d_genpow_dim1s;
  v.genpowDim2s = c.d_genpow_dim2s;
  v.genpowOffsets = c.d_genpow_offsets;
  v.genpowAlphaOffsets = c.d_genpow_alpha_offsets;
  v.genpowHessOffsets = c.d_genpow_hess_offsets;
  v.genpowSlackOffsets = c.d_genpow_slack_offsets;
  v.genpowDimSqOffsets = c.d_genpow_dim_sq_offsets;
  v.genpowTotal = c.genpow_total;
  v.genpowDim1Total = c.genpow_dim1_total;
  v.genpowDim2Total = c.genpow_dim2_total;
  v.genpowHessTotal = c.genpow_hess_total;
  v.genpowDimSqTotal = c.genpow_dim_sq_total;
  v.genpowGrad = c.genpow_grad.data();
  v.genpowZ = c.genpow_z.data();
  v.genpowHess = c.genpow_hess.data();
  v.genpowP = c.genpow_p.data();
  v.genpowQ = c.genpow_q.data();
  v.genpowR = c.genpow_r.data();
  v.genpowD1 = c.genpow_d1.data();
  v.genpowD2 = c.genpow_d2.data();
  v.genpowMu = c.genpow_mu.data();
  v.genpowShiftA = c.genpow_shift_a.data();
  v.genpowShiftB = c.genpow_shift_b.data();
  v.pdAxes = c.genpow_pd_axes.data();
  v.pdCoeffs = c.genpow_pd_coeffs.data();
  v.pdScales = c.genpow_pd_scales.data();
  v.pdValues = c.genpow_pd_values.data();
  v.pdWork = c.genpow_pd_work.data();
  v.smoothA = c.genpow_smooth_a.data();
  v.smoothB = c.genpow_smooth_b.data();
  v.smoothC = c.genpow_smooth_c.data();
  v.smoothD = c.genpow_smooth_d.data();
  v.smoothMatA = c.genpow_smooth_mat_a.data();
  v.smoothMatB = c.genpow_smooth_mat_b.data();

  v.psdDims = c.d_psd_dims;
  v.psdSlackOffsets = c.d_psd_slack_offsets;
  v.psdHessOffsets = c.d_psd_hess_offsets;
  v.psdDimOffsets = c.d_psd_dim_offsets;
  v.psdHessTotal = c.psd_hess_total;
  v.psdDimTotal = c.psd_dim_total;
  v.psdLambda = c.psd_lambda.data();
  v.psdHess = c.psd_hess.data();

  v.scalingOk = c.d_scaling_ok;
  return v;
}

}  // namespace zerbal
