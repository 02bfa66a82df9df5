#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cone_tables.h"
#include "core/cuda_check.h"
#include "diff/cone_deriv_workspace.h"
#include "diff/direct_x_tables.h"

namespace zerbal {

namespace {

// A zero-filled vector of max(rows, 1) rows.
BatchedVector rows(std::int64_t count, std::int64_t batch) {
  return BatchedVector(std::max<std::int64_t>(count, 1), batch);
}

template <class T>
DevicePtr<T> zeroedArray(std::int64_t count) {
  return DevicePtr<T>(
      static_cast<T*>(device_alloc_zeroed(static_cast<std::size_t>(count) * sizeof(T))));
}

}  // namespace

void GenpowDerivativeArrays::allocate(std::int64_t entries, std::int64_t cones,
                                      std::int64_t batch) {
  for (BatchedVector* v : {&dd, &u1, &w1, &u2, &w2, &u3}) *v = rows(entries, batch);
  sigma = rows(cones, batch);
}

void GenpowScratch::allocate(std::int64_t entries, std::int64_t dim1Total, std::int64_t batch) {
  v = rows(entries, batch);
  work = rows(checkedLength(dim1Total, 7, "generalized power work"), batch);
}

void SocRankTwoArrays::allocate(std::int64_t entries, std::int64_t cones, std::int64_t batch) {
  for (BatchedVector* v : {&diag, &a, &b}) *v = rows(entries, batch);
  alpha = rows(cones, batch);
  beta = rows(cones, batch);
  total = entries;
  count = cones;
}

ConeDerivWorkspace::ConeDerivWorkspace(const Cones& cones, std::int64_t batch, cudaStream_t stream)
    : batch(batch),
      nonneg_D(rows(cones.num_nonneg_cones, batch)),
      exp_D(rows(checkedLength(cones.num_exp_cones, 9, "exponential derivative"), batch)),
      power_D(rows(checkedLength(cones.num_power_cones, 9, "power derivative"), batch)),
      psd_jacobian(rows(cones.psd_hess_total, batch)),
      psd_eigenvalues(rows(cones.psd_dim_total, batch)),
      psd_eigenvectors(rows(cones.psd_dim_sq_total, batch)),
      psd_scratch_a(rows(cones.psd_dim_sq_total, batch)),
      psd_scratch_b(rows(cones.psd_dim_sq_total, batch)),
      psd_scratch_c(rows(cones.psd_dim_sq_total, batch)),
      psd_svec_column(rows(cones.psd_svec_total, batch)) {
  buildSoc(cones, stream);
  if (cones.num_gen_power_cones > 0) {
    genpow_total = cones.genpow_total;
    genpow_D.allocate(genpow_total, cones.num_gen_power_cones, batch);
    genpow_scratch.allocate(genpow_total, cones.genpow_dim1_total, batch);
  }
  const DirectXTables x = buildDirectXTables(cones.dir_cones);
  xcone_nonneg_total = x.nonnegTotal;
  xcone_soc_total = x.socTotal;
  xcone_psd_total = x.psdTotal;
  xcone_exp_total = x.expTotal;
  xcone_power_total = x.powerTotal;
  xcone_nonneg_H = rows(x.nonnegTotal, batch);
  xcone_soc_H = rows(x.socTotal, batch);
  xcone_psd_H = rows(x.psdTotal, batch);
  xcone_exp_H = rows(x.expTotal, batch);
  xcone_power_H = rows(x.powerTotal, batch);
  if (cones.num_xcone_genpow > 0) {
    xcone_genpow_D.allocate(cones.xcone_genpow_total, cones.num_xcone_genpow, batch);
    xcone_genpow_scratch.allocate(cones.xcone_genpow_total, cones.xcone_genpow_dim1_total, batch);
  }
  std::int64_t rankTwoCount = 0, rankTwoTotal = 0;
  for (const SupportedXConeT& cone : cones.dir_cones) {
    if (!isRankTwoSoc(cone)) continue;
    ++rankTwoCount;
    rankTwoTotal += cone.numel();
  }
  if (rankTwoCount > 0) xcone_soc_rank2.allocate(rankTwoTotal, rankTwoCount, batch);
  buildPsdEigenArea(cones, stream);
}

void ConeDerivWorkspace::buildSoc(const Cones& cones, cudaStream_t stream) {
  std::vector<std::int64_t> smallStarts{0};
  for (const std::int64_t d : cones.soc_cone_dims) {
    const bool large = d >= kLargeConeSize;
    smallStarts.push_back(smallStarts.back() + (large ? 0 : d * (d + 1) / 2));
    if (large) soc_large_total += d;
  }
  soc_small_total = smallStarts.back();
  soc_D = rows(soc_small_total, batch);
  if (cones.num_large_soc > 0) soc_large.allocate(soc_large_total, cones.num_large_soc, batch);
  if (cones.num_so_cones < 1) return;
  soc_D_offsets = zeroedArray<std::int64_t>(static_cast<std::int64_t>(smallStarts.size()));
  check_cuda(
      cudaMemcpyAsync(soc_D_offsets.get(), smallStarts.data(),
                      smallStarts.size() * sizeof(std::int64_t), cudaMemcpyHostToDevice, stream),
      __FILE__, __LINE__);
}

void ConeDerivWorkspace::buildPsdEigenArea(const Cones& cones, cudaStream_t stream) {
  std::int64_t kmax = 0;
  for (const std::int64_t k : cones.psd_cone_dims) kmax = std::max(kmax, k);
  if (kmax <= 1) return;
  const int order = static_cast<int>(kmax);
  cusolverDnSetStream(cones.cusolver_handle, stream);
  const cusolverStatus_t status = cusolverDnDsyevd_bufferSize(
      cones.cusolver_handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER, order, nullptr,
      order, nullptr, &syevd_lwork);
  if (status != CUSOLVER_STATUS_SUCCESS) {
    throw std::runtime_error("cusolverDnDsyevd_bufferSize failed with status " +
                             std::to_string(static_cast<int>(status)));
  }
  syevd_work = zeroedArray<double>(std::max(syevd_lwork, 1));
  syevd_info = zeroedArray<int>(1);
}

}  // namespace zerbal
