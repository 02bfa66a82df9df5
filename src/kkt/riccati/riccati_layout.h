// Everything of the block-tridiagonal Riccati solver that depends only on the
// sparsity patterns and the block partition, built once on the host: block
// tables, A by permuted column and by row, and for every dense entry of the
// blocks of M = P + A' diag(h) A its P entry and its list of A products.
//
// Dense entries of one problem are numbered diagonal blocks first: D_k entry
// (r, c) is diagOffset[k] + r + c * s_k; then E_k (rows in block k + 1,
// columns in block k) entry (r, c) is diagTotal + offDiagOffset[k] + r +
// c * s_(k+1). Read as row-major blocks this is the layout the shared-memory
// kernels expect: D_k symmetric, E_k' = the coupling block of rows k.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "kkt/riccati/riccati_system_kernels.h"

namespace zerbal {

// A pattern whose index tables would not fit the solver's 32-bit indices.
class RiccatiIndexLimit : public std::length_error {
 public:
  using std::length_error::length_error;
};

struct RiccatiLayout {
  std::int64_t n = 0, m = 0, nnzP = 0, nnzA = 0;

  std::vector<std::int32_t> blockSizes;   // K
  std::vector<std::int32_t> blockStarts;  // K + 1 prefix sums
  std::int32_t maxBlock = 0;
  std::vector<std::int64_t> diagOffset;     // K + 1 prefix sums of s_k^2
  std::vector<std::int64_t> offDiagOffset;  // K: [k] = sum_{j=1..k} s_j s_(j-1)
  std::int64_t diagTotal = 0, offDiagTotal = 0;
  // Position -> variable; empty for the natural order.
  std::vector<std::int32_t> permutation;

  // A by permuted column: column p holds the entries whose variable sits at
  // position p, rows ascending (row and A entry index of each).
  std::vector<std::int64_t> colPtr;  // n + 1
  std::vector<std::int32_t> colRows, colEntries;
  // A by row: its row offsets and the position of each entry's column.
  std::vector<std::int32_t> rowOffsets, colPositions;

  std::vector<std::int32_t> entryPtr;  // numEntries() + 1
  std::vector<ProductPair> pairs;
  std::vector<std::int32_t> pairRows;
  std::vector<std::int32_t> pIndex;  // numEntries(), -1 without a P entry

  std::int64_t numBlocks() const { return static_cast<std::int64_t>(blockSizes.size()); }
  std::int64_t numEntries() const { return diagTotal + offDiagTotal; }
  bool hasPermutation() const { return !permutation.empty(); }
};

// Builds the layout for validated host patterns and a partition from
// detect_block_tridiagonal (sizes summing to n; permutation empty or of n
// entries). Only P's upper triangle (row <= column, in variable numbers) is
// read, as the cuDSS system reads it, so a P given as its lower triangle
// contributes its diagonal alone with either solver. Couplings between blocks
// further apart than neighbours are dropped. Throws RiccatiIndexLimit when n,
// m, nnzA, nnzP, the dense entries or the products reach 2^31.
RiccatiLayout build_riccati_layout(std::int64_t n, std::int64_t m, const std::int64_t* Prowptr,
                                   const std::int64_t* Pcol, std::int64_t nnzP,
                                   const std::int64_t* Arowptr, const std::int64_t* Acol,
                                   std::int64_t nnzA, const std::vector<std::int32_t>& blockSizes,
                                   const std::vector<std::int32_t>& permutation);

}  // namespace zerbal
