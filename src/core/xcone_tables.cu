// The direct-x step of Cones::setup: the tables through which the direct-x
// operations and the KKT assembly find each cone's entries of x, its part of
// z_x and its H_x block, and the direct-x workspaces of the batch. Direct-x
// cones keep the user's order.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/cone_tables.h"
#include "core/cones.h"

namespace zerbal {

namespace {

// H_x storage of a direct-x cone of n entries.
std::int64_t directHessianStorage(XConeKind kind, std::int64_t n) {
  switch (kind) {
    case XConeKind::Nonneg:
      return n;
    case XConeKind::SOC:
    case XConeKind::GenPower:
      return hessianStorage(n);
    default:
      return n * (n + 1) / 2;
  }
}

void checkGenPowerCone(const SupportedXConeT& cone) {
  const std::int64_t dim1 = static_cast<std::int64_t>(cone.gen_power_alphas.size());
  const std::int64_t dim2 = cone.gen_power_dim2;
  if (dim2 < 1 || dim1 < 1) {
    throw std::invalid_argument("GenPowerXCone requires dim1 >= 1 and dim2 >= 1");
  }
  if (dim2 > cone.numel() || cone.numel() != dim1 + dim2) {
    throw std::invalid_argument("GenPowerXCone: indices.size() must equal dim1 + dim2");
  }
  double sum = 0.0;
  for (const double alpha : cone.gen_power_alphas) {
    if (!(alpha > 0.0)) throw std::invalid_argument("GenPowerXCone: alphas must be > 0");
    sum += alpha;
  }
  if (!(std::fabs(sum - 1.0) <= static_cast<double>(dim1) * 1e-8)) {
    throw std::invalid_argument("GenPowerXCone: alphas must sum to 1, got " + std::to_string(sum));
  }
}

// Host images of every direct-x table, filled cone by cone.
struct DirectTables {
  std::vector<std::int64_t> kinds, sizes, offsets{0}, hessOffsets{0}, indices, sortedIndices,
      sortedPositions, largeSocIndex, largeSocOffsets{0}, entryKinds, psdIndex, expIndex,
      powerIndex;
  std::vector<double> powerAlphas;
  std::vector<std::int64_t> psdDims, psdOffsets{0}, psdDimOffsets{0}, psdDimSqOffsets{0},
      psdHessOffsets{0}, psdStarts;
  std::vector<std::int64_t> genpowIndex, genpowDim1s, genpowDim2s, genpowAlphaOffsets{0},
      genpowOffsets{0}, genpowLargeIndex, genpowLargeOffsets{0}, genpowLargeAlphaOffsets,
      genpowLargeDim1Offsets{0}, genpowLargeDim2Offsets{0}, genpowLargeCones;
  std::vector<double> genpowAlphas;
  std::int64_t largestPsdOrder = 0;
};

// Appends the cone's indices sorted by value, with their positions in the
// cone, to the sorted lists.
void appendSortedIndices(const SupportedXConeT& cone, DirectTables& tables) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  for (std::int64_t i = 0; i < cone.numel(); ++i) pairs.emplace_back(cone.indices[i], i);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [index, position] : pairs) {
    tables.sortedIndices.push_back(index);
    tables.sortedPositions.push_back(position);
  }
}

void appendGenPowerCone(ConesFields& c, const SupportedXConeT& cone, DirectTables& t) {
  const std::int64_t n = cone.numel();
  const std::int64_t dim1 = static_cast<std::int64_t>(cone.gen_power_alphas.size());
  const std::int64_t dim2 = cone.gen_power_dim2;
  const std::int64_t g = c.num_xcone_genpow++;
  t.genpowIndex.back() = g;
  t.genpowDim1s.push_back(dim1);
  t.genpowDim2s.push_back(dim2);
  const std::int64_t alphaStart = t.genpowAlphaOffsets.back();
  t.genpowAlphaOffsets.push_back(alphaStart + dim1);
  t.genpowAlphas.insert(t.genpowAlphas.end(), cone.gen_power_alphas.begin(),
                        cone.gen_power_alphas.end());
  addToTotal(c.xcone_genpow_total, n, "xcone_genpow_total");
  c.xcone_genpow_dim1_total += dim1;
  c.xcone_genpow_dim2_total += dim2;
  t.genpowOffsets.push_back(c.xcone_genpow_total);
  if (n < kLargeConeSize) {
    t.genpowLargeIndex.push_back(-1);
    t.genpowLargeOffsets.push_back(t.genpowLargeOffsets.back());
    return;
  }
  t.genpowLargeIndex.push_back(c.num_xcone_large_genpow++);
  c.xcone_large_genpow_total += n;
  t.genpowLargeOffsets.push_back(c.xcone_large_genpow_total);
  t.genpowLargeAlphaOffsets.push_back(alphaStart);
  t.genpowLargeDim1Offsets.push_back(t.genpowLargeDim1Offsets.back() + dim1);
  t.genpowLargeDim2Offsets.push_back(t.genpowLargeDim2Offsets.back() + dim2);
  t.genpowLargeCones.push_back(g);
}

void uploadDirectTables(ConesFields& c, const DirectTables& t, cudaStream_t stream) {
  uploadTable(c.d_xcone_kinds, t.kinds, stream);
  uploadTable(c.d_xcone_sizes, t.sizes, stream);
  uploadTable(c.d_xcone_offsets, t.offsets, stream);
  uploadTable(c.d_xcone_hess_offsets, t.hessOffsets, stream);
  uploadTable(c.d_xcone_indices, t.indices, stream);
  uploadTable(c.d_xcone_sorted_indices, t.sortedIndices, stream);
  uploadTable(c.d_xcone_sorted_positions, t.sortedPositions, stream);
  uploadTable(c.d_xcone_large_soc_index, t.largeSocIndex, stream);
  uploadTable(c.d_xcone_large_soc_offsets, t.largeSocOffsets, stream);
  uploadTable(c.d_xcone_entry_kinds, t.entryKinds, stream);
  uploadTable(c.d_xcone_psd_index, t.psdIndex, stream);
  if (c.num_xcone_exp > 0) uploadTable(c.d_xcone_exp_index, t.expIndex, stream);
  if (c.num_xcone_power > 0) {
    uploadTable(c.d_xcone_power_index, t.powerIndex, stream);
    uploadTable(c.d_xcone_power_alphas, t.powerAlphas, stream);
  }
  if (c.num_xcone_psd > 0) {
    c.xcone_psd_dims = t.psdDims;
    uploadTable(c.d_xcone_psd_dims, t.psdDims, stream);
    uploadTable(c.d_xcone_psd_offsets, t.psdOffsets, stream);
    uploadTable(c.d_xcone_psd_dim_offsets, t.psdDimOffsets, stream);
    uploadTable(c.d_xcone_psd_dim_sq_offsets, t.psdDimSqOffsets, stream);
    uploadTable(c.d_xcone_psd_hess_offsets, t.psdHessOffsets, stream);
    uploadTable(c.d_xcone_psd_starts, t.psdStarts, stream);
  }
  if (c.num_xcone_genpow > 0) {
    uploadTable(c.d_xcone_genpow_index, t.genpowIndex, stream);
    uploadTable(c.d_xcone_genpow_dim1s, t.genpowDim1s, stream);
    uploadTable(c.d_xcone_genpow_dim2s, t.genpowDim2s, stream);
    uploadTable(c.d_xcone_genpow_alpha_offsets, t.genpowAlphaOffsets, stream);
    uploadTable(c.d_xcone_genpow_offsets, t.genpowOffsets, stream);
    uploadTable(c.d_xcone_genpow_large_index, t.genpowLargeIndex, stream);
    uploadTable(c.d_xcone_genpow_large_offsets, t.genpowLargeOffsets, stream);
    uploadTable(c.d_xcone_genpow_large_alpha_offsets, t.genpowLargeAlphaOffsets, stream);
    uploadTable(c.d_xcone_genpow_large_dim1_offsets, t.genpowLargeDim1Offsets, stream);
    uploadTable(c.d_xcone_genpow_large_dim2_offsets, t.genpowLargeDim2Offsets, stream);
    uploadTable(c.d_xcone_genpow_large_cones, t.genpowLargeCones, stream);
    uploadTable(c.d_xcone_genpow_alphas, t.genpowAlphas, stream);
  }
}

}  // namespace

void Cones::setupDirectCones(cudaStream_t stream) {
  xcone_total = xcone_hess_total = xcone_large_soc_total = num_xcone_large_soc = 0;
  num_xcone_psd = xcone_psd_total = xcone_psd_dim_total = xcone_psd_dim_sq_total = 0;
  xcone_psd_hess_total = num_xcone_exp = num_xcone_power = num_xcone_genpow = 0;
  xcone_genpow_total = xcone_genpow_dim1_total = xcone_genpow_dim2_total = 0;
  num_xcone_large_genpow = xcone_large_genpow_total = 0;

  DirectTables t;
  for (const SupportedXConeT& cone : dir_cones) {
    const std::int64_t n = cone.numel();
    const std::int64_t h = directHessianStorage(cone.kind, n);
    t.kinds.push_back(static_cast<std::int64_t>(cone.kind));
    t.sizes.push_back(n);
    t.offsets.push_back(t.offsets.back() + n);
    t.hessOffsets.push_back(t.hessOffsets.back() + h);

    const bool largeSoc = cone.kind == XConeKind::SOC && n >= kLargeConeSize;
    t.largeSocIndex.push_back(largeSoc ? num_xcone_large_soc++ : -1);
    t.largeSocOffsets.push_back(t.largeSocOffsets.back() + (largeSoc ? n : 0));
    if (largeSoc) xcone_large_soc_total += n;

    t.psdIndex.push_back(cone.kind == XConeKind::PSD ? num_xcone_psd : -1);
    t.expIndex.push_back(-1);
    t.powerIndex.push_back(-1);
    t.genpowIndex.push_back(-1);
    switch (cone.kind) {
      case XConeKind::PSD: {
        const std::int64_t k = cone.psd_k;
        ++num_xcone_psd;
        t.psdDims.push_back(k);
        t.psdStarts.push_back(t.offsets[t.offsets.size() - 2]);
        t.largestPsdOrder = std::max(t.largestPsdOrder, k);
        xcone_psd_total += n;
        xcone_psd_dim_total += k;
        addToTotal(xcone_psd_dim_sq_total, k * k, "xcone_psd_dim_sq_total");
        addToTotal(xcone_psd_hess_total, h, "xcone_psd_hess_total");
        t.psdOffsets.push_back(xcone_psd_total);
        t.psdDimOffsets.push_back(xcone_psd_dim_total);
        t.psdDimSqOffsets.push_back(xcone_psd_dim_sq_total);
        t.psdHessOffsets.push_back(xcone_psd_hess_total);
        break;
      }
      case XConeKind::Exp:
        if (n != 3) throw std::invalid_argument("ExponentialXCone must have exactly 3 indices");
        t.expIndex.back() = num_xcone_exp++;
        break;
      case XConeKind::Power:
        if (n != 3) throw std::invalid_argument("PowerXCone must have exactly 3 indices");
        if (!(0.0 < cone.power_alpha && cone.power_alpha < 1.0)) {
          throw std::invalid_argument("PowerXCone alpha must lie in (0, 1)");
        }
        t.powerIndex.back() = num_xcone_power++;
        t.powerAlphas.push_back(cone.power_alpha);
        break;
      case XConeKind::GenPower:
        checkGenPowerCone(cone);
        appendGenPowerCone(*this, cone, t);
        break;
      default:
        break;
    }

    t.indices.insert(t.indices.end(), cone.indices.begin(), cone.indices.end());
    t.entryKinds.insert(t.entryKinds.end(), static_cast<std::size_t>(n), t.kinds.back());
    appendSortedIndices(cone, t);
    addToTotal(xcone_total, n, "xcone_total");
    addToTotal(xcone_hess_total, h, "xcone_hess_total");
  }
  uploadDirectTables(*this, t, stream);
  buildDirectConeWorkspaces(t.largestPsdOrder, stream);
}

void Cones::buildDirectConeWorkspaces(std::int64_t largestPsdOrder, cudaStream_t stream) {
  const std::int64_t batch = setup_batch_size;
  xcone_w = makeWorkspace(xcone_total, 1, batch, "xcone_total");
  xcone_lambda = makeWorkspace(xcone_total, 1, batch, "xcone_total");
  xcone_eta = makeWorkspace(num_dir_cones, 1, batch, "num_dir_cones");
  xcone_hess = makeWorkspace(xcone_hess_total, 1, batch, "xcone_hess_total");
  xcone_work_b = makeWorkspace(xcone_total, 1, batch, "xcone_total");
  if (num_xcone_large_soc > 0) {
    xcone_soc_u = makeWorkspace(xcone_large_soc_total, 1, batch, "xcone_large_soc_total");
    xcone_soc_v = makeWorkspace(xcone_large_soc_total, 1, batch, "xcone_large_soc_total");
    xcone_soc_d = makeWorkspace(num_xcone_large_soc, 1, batch, "num_xcone_large_soc");
  }
  if (num_xcone_psd > 0) {
    xcone_psd_lambda = makeWorkspace(xcone_psd_dim_total, 1, batch, "xcone_psd_dim_total");
    xcone_psd_lambda_inv_sqrt = makeWorkspace(xcone_psd_dim_total, 1, batch, "xcone_psd_dim_total");
    xcone_psd_r = makeWorkspace(xcone_psd_dim_sq_total, 1, batch, "xcone_psd_dim_sq_total");
    xcone_psd_r_inv = makeWorkspace(xcone_psd_dim_sq_total, 1, batch, "xcone_psd_dim_sq_total");
    xcone_psd_hess = makeWorkspace(xcone_psd_hess_total, 1, batch, "xcone_psd_hess_total");
    xcone_psd_mat_a = makeWorkspace(xcone_psd_dim_sq_total, 1, batch, "xcone_psd_dim_sq_total");
    xcone_psd_mat_b = makeWorkspace(xcone_psd_dim_sq_total, 1, batch, "xcone_psd_dim_sq_total");
    xcone_psd_mat_c = makeWorkspace(xcone_psd_dim_sq_total, 1, batch, "xcone_psd_dim_sq_total");
    xcone_psd_entry_work = makeWorkspace(xcone_total, 1, batch, "xcone_total");
    xcone_psd_step_work =
        makeWorkspace(std::max<std::int64_t>(largestPsdOrder, 1), 1, batch, "psd_k");
  }
  if (num_xcone_genpow > 0) {
    const std::int64_t count = num_xcone_genpow;
    xcone_genpow_p = makeWorkspace(xcone_genpow_total, 1, batch, "xcone_genpow_total");
    xcone_genpow_q = makeWorkspace(xcone_genpow_dim1_total, 1, batch, "xcone_genpow_dim1_total");
    xcone_genpow_r = makeWorkspace(xcone_genpow_dim2_total, 1, batch, "xcone_genpow_dim2_total");
    xcone_genpow_d1 = makeWorkspace(xcone_genpow_dim1_total, 1, batch, "xcone_genpow_dim1_total");
    xcone_genpow_d2 = makeWorkspace(count, 1, batch, "num_xcone_genpow");
    xcone_genpow_pd_axes = makeWorkspace(xcone_genpow_total, 6, batch, "xcone_genpow_pd_axes");
    xcone_genpow_pd_coeffs = makeWorkspace(count, 6, batch, "xcone_genpow_pd_coeffs");
    xcone_genpow_pd_scales = makeWorkspace(count, 6, batch, "xcone_genpow_pd_scales");
    xcone_genpow_pd_scales.setConstant(1.0, stream);
    xcone_genpow_pd_values = makeWorkspace(count, 1, batch, "num_xcone_genpow");
    xcone_genpow_pd_work = makeWorkspace(xcone_genpow_total, 8, batch, "xcone_genpow_pd_work");
  }
}

}  // namespace zerbal
