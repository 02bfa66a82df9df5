#include "diff/dual_cone_dispatch.h"
#include "diff/projections/dual_cone_kernels.h"
#include "diff/projections/dual_cone_view.h"
#include "diff/projections/genpow_dual_kernels.h"
#include "diff/projections/psd_projection.h"

namespace zerbal {

void project_dual_cones(const BatchedVector& in, BatchedVector& out, const Cones& cones,
                        cudaStream_t stream, double* genpowScratch,
                        std::int64_t genpowScratchLength) {
  const DualConeView v = makeDualConeView(cones, in.n, in.batchSize);
  project_zero_cone_dual(out.data(), in.data(), v, stream);
  project_nonneg_cone_dual(out.data(), in.data(), v, stream);
  project_soc_cone_dual(out.data(), in.data(), v, stream);
  if (v.numPsd > 0) {
    ConeDerivWorkspace psd(cones, in.batchSize, stream);
    project_psd_cones(out.data(), in.data(), v.psdStart, cones, psd, in.batchSize, in.n, stream);
  }
  project_exp_cone_dual(out.data(), in.data(), v, stream);
  project_power_cone_dual(out.data(), in.data(), v, stream);
  project_genpow_cone_dual(out.data(), in.data(), v, genpowScratch, genpowScratchLength, stream);
}

void compute_projection_jacobian(const BatchedVector& u, ConeDerivWorkspace& workspace,
                                 const Cones& cones, cudaStream_t stream) {
  const DualConeView v = makeDualConeView(cones, u.n, u.batchSize);
  const ConeDerivView d = makeConeDerivView(workspace);
  compute_nonneg_derivative(u.data(), v, d, stream);
  compute_soc_derivative(u.data(), v, d, stream);
  psd_projection_jacobian(workspace.psd_jacobian.data(), u.data(), v.psdStart, cones, workspace,
                          u.batchSize, u.n, stream);
  compute_exp_derivative(u.data(), v, d, stream);
  compute_power_derivative(u.data(), v, d, stream);
  compute_genpow_derivative_sparse(u.data(), v, d.genpow, stream);
}

}  // namespace zerbal
