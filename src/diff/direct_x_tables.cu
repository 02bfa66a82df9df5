#include "core/cone_tables.h"
#include "diff/direct_x_tables.h"

namespace zerbal {

DirectXTables buildDirectXTables(const std::vector<SupportedXConeT>& cones) {
  DirectXTables t;
  t.starts.push_back(0);
  for (const SupportedXConeT& cone : cones) {
    const std::int64_t len = cone.numel();
    t.kinds.push_back(static_cast<std::int64_t>(cone.kind));
    t.sizes.push_back(len);
    addToTotal(t.totalXn, len, "direct-x index total");
    t.starts.push_back(t.totalXn);
    t.indices.insert(t.indices.end(), cone.indices.begin(), cone.indices.end());
    std::int64_t* total = nullptr;
    std::int64_t block = 0;
    switch (cone.kind) {
      case XConeKind::Nonneg:
        total = &t.nonnegTotal;
        block = len;
        break;
      case XConeKind::SOC:
        total = &t.socTotal;
        block = isRankTwoSoc(cone) ? 0 : len * len;
        break;
      case XConeKind::PSD:
        total = &t.psdTotal;
        block = checkedLength(len, len, "direct-x PSD derivative");
        break;
      case XConeKind::Exp:
        total = &t.expTotal;
        block = 9;
        break;
      case XConeKind::Power:
        total = &t.powerTotal;
        block = 9;
        break;
      case XConeKind::GenPower:
        break;
    }
    t.hOffsets.push_back(total != nullptr ? *total : 0);
    if (total != nullptr) addToTotal(*total, block, "direct-x derivative block");
  }
  return t;
}

}  // namespace zerbal
