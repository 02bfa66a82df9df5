// The per-cone tables of the direct-x cones, in dir_cones order, and the
// lengths of the per-kind derivative blocks: the differentiation system
// keeps their device copies, and the backward pass reads those. Second-order
// cones of more than 4 indices and generalized power cones get no dense
// block: the differentiation system takes their derivative in rank-two and
// expansion form, so their H offset is that of the next block and their
// totals count nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "core/cones.h"

namespace zerbal {

struct DirectXTables {
  std::vector<std::int64_t> kinds;     // XConeKind values
  std::vector<std::int64_t> sizes;     // number of indices
  std::vector<std::int64_t> starts;    // cones + 1 prefix sums of sizes
  std::vector<std::int64_t> hOffsets;  // start of the cone's block in its kind's H vector
  std::vector<std::int64_t> indices;   // all cones' indices concatenated
  std::int64_t nonnegTotal = 0;        // sum of len over nonnegative cones
  std::int64_t socTotal = 0;           // sum of len^2 over SOC cones of <= 4 indices
  std::int64_t psdTotal = 0;           // sum of len^2 over PSD cones
  std::int64_t expTotal = 0;           // 9 per exponential cone
  std::int64_t powerTotal = 0;         // 9 per power cone
  std::int64_t totalXn = 0;            // sum of len over all cones
};

// True for a second-order direct-x cone whose derivative is kept in
// rank-two form instead of a dense block.
inline bool isRankTwoSoc(const SupportedXConeT& cone) {
  return cone.kind == XConeKind::SOC && cone.numel() > 4;
}

// Throws std::overflow_error when a block total passes the 32-bit workspace
// limit.
DirectXTables buildDirectXTables(const std::vector<SupportedXConeT>& cones);

}  // namespace zerbal
