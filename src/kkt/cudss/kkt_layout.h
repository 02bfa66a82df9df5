// The host-side layout of the KKT system: the upper-triangle pattern of K,
// every slot map (positions in one problem's values) and the diagonal signs
// and positions, built once from the patterns of P and A and the cones.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/cones.h"

namespace zerbal {

struct KKTLayout {
  std::int64_t n = 0;
  std::int64_t m = 0;
  std::int64_t p = 0;    // expansion columns
  std::int64_t nnz = 0;  // stored entries of K
  std::vector<std::int64_t> rowOffsets;
  std::vector<std::int64_t> colIndices;

  std::vector<std::int64_t> xDiagSlot;    // n
  std::vector<std::int64_t> conDiagSlot;  // m + p
  std::vector<std::int64_t> pToK;         // nnzP, -1 below the diagonal
  std::vector<std::int64_t> aToK;         // nnzA, -1 for columns outside [0, n)

  // Slack-cone maps, per cone in processing (ascending size) order.
  std::vector<std::int64_t> socHess, expHess, powHess, psdHess, genpowHess;
  std::vector<std::int64_t> socU, socV, socExpansionDiag;
  std::vector<std::int64_t> genpowQ, genpowR, genpowP, genpowExpansionDiag;
  std::array<std::vector<std::int64_t>, 6> genpowPd;

  // Direct-x maps, per cone in dir_cones order.
  std::vector<std::int64_t> xconeSlot;
  std::vector<std::int64_t> xsocU, xsocV, xconeExpansionDiag;
  std::vector<std::int64_t> xgenpowQ, xgenpowR, xgenpowP;
  std::array<std::vector<std::int64_t>, 6> xgenpowPd;

  std::vector<std::int8_t> diagSign;  // N
  std::vector<std::int64_t> diagPos;  // N

  std::int64_t order() const { return n + m + p; }
};

// Validates the sizes, the pattern arrays and the direct-x cones and lays out
// K. Sizes of K beyond the 32-bit limits of CSR throw std::invalid_argument
// "CSR: invalid dimensions" before anything of that size is built.
KKTLayout buildKKTLayout(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                         const std::int64_t* pRowOffsets, const std::int64_t* pColIndices,
                         std::int64_t nnzP, const std::int64_t* aRowOffsets,
                         const std::int64_t* aColIndices, std::int64_t nnzA, const Cones& cones);

}  // namespace zerbal
