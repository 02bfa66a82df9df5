// Fixtures of the differentiation system tests: a cone record with every
// family (second-order, PSD and generalized power cones out of ascending
// order, one direct-x cone of each kind) and P and A patterns with unsorted
// columns and a duplicated entry.
#pragma once

#include <cstdint>
#include <vector>

#include "../cone_test_support.h"
#include "core/cones.h"
#include "diff/system/diff_kkt_pattern.h"

namespace zerbal::testing {

struct HostCsr {
  std::vector<std::int64_t> offsets, columns;
  HostCsrPattern view() const {
    return {offsets.data(), columns.data(), static_cast<std::int64_t>(columns.size())};
  }
};

struct EveryFamily {
  Cones cones;
  std::int64_t n = 26, m = 0;

  explicit EveryFamily(std::int64_t batch) {
    cones.num_zero_cones = 1;
    cones.num_nonneg_cones = 2;
    cones.soc_cone_dims = {6, 3, 5};
    cones.num_so_cones = 3;
    cones.psd_cone_dims = {2, 1};
    cones.num_psd_cones = 2;
    cones.num_exp_cones = 1;
    cones.num_power_cones = 1;
    cones.power_alphas = {0.4};
    cones.gen_power_dim1s = {2, 1};
    cones.gen_power_dim2s = {2, 1};
    cones.gen_power_alphas = {0.3, 0.7, 1.0};
    cones.num_gen_power_cones = 2;
    SupportedXConeT psd = directCone(XConeKind::PSD, {7, 6, 8});
    psd.psd_k = 2;
    SupportedXConeT power = directCone(XConeKind::Power, {12, 13, 14});
    power.power_alpha = 0.6;
    SupportedXConeT genpow = directCone(XConeKind::GenPower, {17, 15, 16});
    genpow.gen_power_alphas = {0.5, 0.5};
    genpow.gen_power_dim2 = 1;
    cones.dir_cones = {directCone(XConeKind::Nonneg, {1, 0}),
                       directCone(XConeKind::SOC, {2, 3, 4, 5}),
                       psd,
                       directCone(XConeKind::Exp, {9, 10, 11}),
                       power,
                       genpow,
                       directCone(XConeKind::SOC, {22, 18, 19, 20, 21})};
    cones.setup(batch, nullptr);
    m = cones.total_constraints();
  }
};

// P given with both triangles, its columns out of order within rows and the
// diagonal entry of row 2 twice; A with unsorted columns in every row.
struct Patterns {
  HostCsr P, A;
  Patterns(std::int64_t n, std::int64_t m) {
    P.offsets.push_back(0);
    for (std::int64_t i = 0; i < n; ++i) {
      if (i + 1 < n) P.columns.push_back(i + 1);
      P.columns.push_back(i);
      if (i > 0) P.columns.push_back(i - 1);
      if (i == 2) P.columns.push_back(i);
      P.offsets.push_back(static_cast<std::int64_t>(P.columns.size()));
    }
    A.offsets.push_back(0);
    for (std::int64_t i = 0; i < m; ++i) {
      A.columns.push_back((3 * i + 5) % n);
      A.columns.push_back(i % n);
      A.offsets.push_back(static_cast<std::int64_t>(A.columns.size()));
    }
  }
};

}  // namespace zerbal::testing
