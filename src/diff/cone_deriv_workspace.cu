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

// Prefix sums of d(d+1)/2 over the second-order cones in processing order,
// large cones (d >= 5) adding 0.
std::vector<std::int64_t> smallSocStarts(const Cones& cones) {
  std::vector<std::int64_t> starts{0};
  for (const std::int64_t d : cones.soc_cone_dims) {
    starts.push_back(starts.back() + (d >= kLargeConeSize ? 0 : d * (d + 1) / 2));
  }
  return starts;
}

std::int64_t largeSocTotal(const Cones& cones) {
  std::int64_t total = 0;
  for (const std::int64_t d : cones.soc_cone_dims) total += d >= kLargeConeSize ? d : 0;
  return total;
}

std::int64_t rankTwoSocCount(const Cones& cones, bool entries) {
  std::int64_t count = 0;
  for (const SupportedXConeT& cone : cones.dir_cones) {
    if (isRankTwoSoc(cone)) count += entries ? cone.numel() : 1;
  }
  return count;
}

}  // namespace

GenpowDerivativeArrays::GenpowDerivativeArrays(std::int64_t entries, std::int64_t cones,
                                               std::int64_t batch)
    : dd(rows(entries, batch)),
      u1(rows(entries, batch)),
      w1(rows(entries, batch)),
      u2(rows(entries, batch)),
      w2(rows(entries, batch)),
      u3(rows(entries, batch)),
      sigma(rows(cones, batch)) {}

GenpowScratch::GenpowScratch(std::int64_t entries, std::int64_t dim1Total, std::int64_t batch)
    : v(rows(entries, batch)),
      work(rows(checkedLength(dim1Total, 7, "generalized power work"), batch)) {}

SocRankTwoArrays::SocRankTwoArrays(std::int64_t entries, std::int64_t cones, std::int64_t batch)
    : diag(rows(entries, batch)),
      a(rows(entries, batch)),
      b(rows(entries, batch)),
      alpha(rows(cones, batch)),
      beta(rows(cones, batch)),
      total(entries),
      count(cones) {}

ConeDerivWorkspace::ConeDerivWorkspace(const Cones& cones, std::int64_t batch, cudaStream_t stream)
    : ConeDerivWorkspace(cones, batch, smallSocStarts(cones), buildDirectXTables(cones.dir_cones),
                         stream) {}

ConeDerivWorkspace::ConeDerivWorkspace(const Cones& cones, std::int64_t batch,
                                       const std::vector<std::int64_t>& socStarts,
                                       const DirectXTables& direct, cudaStream_t stream)
    : batch(batch),
      nonneg_D(rows(cones.num_nonneg_cones, batch)),
      soc_small_total(socStarts.back()),
      soc_large_total(largeSocTotal(cones)),
      soc_D(rows(soc_small_total, batch)),
      soc_large(soc_large_total, cones.num_large_soc, batch),
      exp_D(rows(checkedLength(cones.num_exp_cones, 9, "exponential derivative"), batch)),
      power_D(rows(checkedLength(cones.num_power_cones, 9, "power derivative"), batch)),
      psd_jacobian(rows(cones.psd_hess_total, batch)),
      psd_eigenvalues(rows(cones.psd_dim_total, batch)),
      psd_eigenvectors(rows(cones.psd_dim_sq_total, batch)),
      psd_scratch_a(rows(cones.psd_dim_sq_total, batch)),
      psd_scratch_b(rows(cones.psd_dim_sq_total, batch)),
      psd_scratch_c(rows(cones.psd_dim_sq_total, batch)),
      psd_svec_column(rows(cones.psd_svec_total, batch)),
      xcone_nonneg_total(direct.nonnegTotal),
      xcone_soc_total(direct.socTotal),
      xcone_psd_total(direct.psdTotal),
      xcone_exp_total(direct.expTotal),
      xcone_power_total(direct.powerTotal),
      xcone_nonneg_H(rows(direct.nonnegTotal, batch)),
      xcone_soc_H(rows(direct.socTotal, batch)),
      xcone_psd_H(rows(direct.psdTotal, batch)),
      xcone_exp_H(rows(direct.expTotal, batch)),
      xcone_power_H(rows(direct.powerTotal, batch)),
      genpow_total(cones.num_gen_power_cones > 0 ? cones.genpow_total : 0),
      genpow_D(genpow_total, cones.num_gen_power_cones, batch),
      genpow_scratch(genpow_total, cones.genpow_dim1_total, batch),
      xcone_genpow_D(cones.xcone_genpow_total, cones.num_xcone_genpow, batch),
      xcone_genpow_scratch(cones.xcone_genpow_total, cones.xcone_genpow_dim1_total, batch),
      xcone_soc_rank2(rankTwoSocCount(cones, true), rankTwoSocCount(cones, false), batch) {
  if (cones.num_so_cones > 0) uploadSocStarts(socStarts, stream);
  buildPsdEigenArea(cones, stream);
}

void ConeDerivWorkspace::uploadSocStarts(const std::vector<std::int64_t>& starts,
                                         cudaStream_t stream) {
  const std::size_t bytes = starts.size() * sizeof(std::int64_t);
  soc_D_offsets.reset(static_cast<std::int64_t*>(device_alloc_zeroed(bytes)));
  check_cuda(
      cudaMemcpyAsync(soc_D_offsets.get(), starts.data(), bytes, cudaMemcpyHostToDevice, stream),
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
