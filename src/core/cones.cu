// The cone record's life: copies of the specification, moves of everything,
// release of the tables, handles and pinned flags, and the two totals.
#include <algorithm>
#include <utility>

#include "core/cones.h"

namespace zerbal {

std::int64_t SupportedXConeT::degree() const {
  switch (kind) {
    case XConeKind::Nonneg:
    case XConeKind::GenPower:
      return numel();
    case XConeKind::SOC:
      return 1;
    case XConeKind::PSD:
      return psd_k;
    case XConeKind::Exp:
    case XConeKind::Power:
      return 3;
  }
  return 0;
}

Cones::Cones(const Cones& other) : ConesFields() {
  num_zero_cones = other.num_zero_cones;
  num_nonneg_cones = other.num_nonneg_cones;
  num_exp_cones = other.num_exp_cones;
  num_so_cones = other.num_so_cones;
  num_power_cones = other.num_power_cones;
  num_psd_cones = other.num_psd_cones;
  num_gen_power_cones = other.num_gen_power_cones;
  dir_cones = other.dir_cones;
  num_dir_cones = other.num_dir_cones;
  soc_cone_dims = other.soc_cone_dims;
  power_alphas = other.power_alphas;
  psd_cone_dims = other.psd_cone_dims;
  gen_power_alphas = other.gen_power_alphas;
  gen_power_dim1s = other.gen_power_dim1s;
  gen_power_dim2s = other.gen_power_dim2s;
}

Cones::Cones(Cones&& other) noexcept : ConesFields(std::move(other)) {
  other.forEachDeviceTable([](auto*& table) { table = nullptr; });
  // d_scaling_ok is the device view of the pinned flags, not an allocation.
  other.scaling_ok = nullptr;
  other.d_scaling_ok = nullptr;
  other.cusolver_handle = nullptr;
  other.cublas_handle = nullptr;
  other.setup_batch_size = 0;
}

Cones::~Cones() {
  forEachDeviceTable([](auto*& table) { (void)cudaFree(table); });
  if (scaling_ok != nullptr) (void)cudaFreeHost(scaling_ok);
  if (cusolver_handle != nullptr) (void)cusolverDnDestroy(cusolver_handle);
  if (cublas_handle != nullptr) (void)cublasDestroy_v2(cublas_handle);
}

template <class Visit>
void Cones::forEachDeviceTable(Visit&& visit) {
  for (std::int64_t** table : {&d_psd_dims,
                               &d_psd_svec_offsets,
                               &d_psd_slack_offsets,
                               &d_psd_hess_offsets,
                               &d_psd_dim_offsets,
                               &d_psd_dim_sq_offsets,
                               &d_soc_dims,
                               &d_soc_offsets,
                               &d_soc_slack_offsets,
                               &d_soc_hess_offsets,
                               &d_soc_packed_offsets,
                               &d_soc_large_offsets,
                               &d_soc_large_index,
                               &d_xcone_kinds,
                               &d_xcone_sizes,
                               &d_xcone_offsets,
                               &d_xcone_hess_offsets,
                               &d_xcone_indices,
                               &d_xcone_sorted_indices,
                               &d_xcone_sorted_positions,
                               &d_xcone_large_soc_index,
                               &d_xcone_large_soc_offsets,
                               &d_xcone_entry_kinds,
                               &d_xcone_psd_index,
                               &d_xcone_psd_dims,
                               &d_xcone_psd_offsets,
                               &d_xcone_psd_dim_offsets,
                               &d_xcone_psd_dim_sq_offsets,
                               &d_xcone_psd_hess_offsets,
                               &d_xcone_psd_starts,
                               &d_xcone_exp_index,
                               &d_xcone_power_index,
                               &d_xcone_genpow_index,
                               &d_xcone_genpow_dim1s,
                               &d_xcone_genpow_dim2s,
                               &d_xcone_genpow_alpha_offsets,
                               &d_xcone_genpow_offsets,
                               &d_xcone_genpow_large_index,
                               &d_xcone_genpow_large_offsets,
                               &d_xcone_genpow_large_alpha_offsets,
                               &d_xcone_genpow_large_dim1_offsets,
                               &d_xcone_genpow_large_dim2_offsets,
                               &d_xcone_genpow_large_cones,
                               &d_genpow_dim1s,
                               &d_genpow_dim2s,
                               &d_genpow_offsets,
                               &d_genpow_alpha_offsets,
                               &d_genpow_hess_offsets,
                               &d_genpow_packed_offsets,
                               &d_genpow_dim_sq_offsets,
                               &d_genpow_slack_offsets,
                               &d_genpow_dims,
                               &d_genpow_large_offsets,
                               &d_genpow_large_index}) {
    visit(*table);
  }
  for (double** table : {&d_xcone_power_alphas, &d_xcone_genpow_alphas, &d_genpow_alphas,
                         &d_power_alphas, &d_potrf_work, &d_gesvd_work, &d_syevd_work}) {
    visit(*table);
  }
  visit(d_solver_info);
}

namespace {

// Sum of dim1[i] + extra(i) over the generalized power cones whose two
// dimension lists both reach i.
template <class Term>
std::int64_t sumOverGenPowerCones(const ConesFields& cones, Term term) {
  const std::int64_t listed = static_cast<std::int64_t>(
      std::min(cones.gen_power_dim1s.size(), cones.gen_power_dim2s.size()));
  const std::int64_t count = std::min(cones.num_gen_power_cones, listed);
  std::int64_t sum = 0;
  for (std::int64_t i = 0; i < count; ++i) sum += term(i);
  return sum;
}

}  // namespace

std::int64_t Cones::total_constraints() const {
  std::int64_t soc = soc_total;
  if (soc == 0 && num_so_cones > 0) {
    if (soc_cone_dims.empty()) {
      soc = 3 * num_so_cones;
    } else {
      for (const std::int64_t d : soc_cone_dims) soc += d;
    }
  }
  std::int64_t psd = psd_svec_total;
  if (psd == 0 && num_psd_cones > 0) {
    for (const std::int64_t k : psd_cone_dims) psd += k * (k + 1) / 2;
  }
  std::int64_t genpow = genpow_total;
  if (genpow == 0) {
    genpow = sumOverGenPowerCones(
        *this, [this](std::int64_t i) { return gen_power_dim1s[i] + gen_power_dim2s[i]; });
  }
  return num_zero_cones + num_nonneg_cones + 3 * num_exp_cones + 3 * num_power_cones + soc + psd +
         genpow;
}

std::int64_t Cones::slackDegree() const {
  std::int64_t psd = psd_dim_total;
  if (psd == 0 && num_psd_cones > 0) {
    for (const std::int64_t k : psd_cone_dims) psd += k;
  }
  const std::int64_t genpow =
      sumOverGenPowerCones(*this, [this](std::int64_t i) { return gen_power_dim1s[i] + 1; });
  return num_so_cones + num_nonneg_cones + 3 * num_exp_cones + 3 * num_power_cones + psd + genpow;
}

std::int64_t Cones::degree() const {
  std::int64_t direct = 0;
  for (const SupportedXConeT& cone : dir_cones) {
    direct += cone.kind == XConeKind::GenPower
                  ? static_cast<std::int64_t>(cone.gen_power_alphas.size()) + 1
                  : cone.degree();
  }
  return slackDegree() + direct;
}

}  // namespace zerbal
