#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "kkt/riccati/riccati_layout.h"

namespace zerbal {

namespace {

constexpr std::int64_t kIndexLimit = std::numeric_limits<std::int32_t>::max();

void requireIndex(std::int64_t value, const char* what) {
  if (value >= kIndexLimit) {
    throw RiccatiIndexLimit(std::string("Riccati solver: ") + what + " (" + std::to_string(value) +
                            ") exceeds the 32-bit index range of the block-tridiagonal solver");
  }
}

void buildBlockTables(RiccatiLayout& L) {
  const std::int64_t K = L.numBlocks();
  L.blockStarts.assign(static_cast<std::size_t>(K + 1), 0);
  L.diagOffset.assign(static_cast<std::size_t>(K + 1), 0);
  L.offDiagOffset.assign(static_cast<std::size_t>(K), 0);
  for (std::int64_t k = 0; k < K; ++k) {
    const std::int64_t s = L.blockSizes[k];
    L.blockStarts[k + 1] = static_cast<std::int32_t>(L.blockStarts[k] + s);
    L.diagOffset[k + 1] = L.diagOffset[k] + s * s;
    L.maxBlock = std::max(L.maxBlock, L.blockSizes[k]);
    if (k > 0) L.offDiagOffset[k] = L.offDiagOffset[k - 1] + s * L.blockSizes[k - 1];
  }
  L.diagTotal = L.diagOffset[K];
  L.offDiagTotal = K >= 2 ? L.offDiagOffset[K - 1] : 0;
}

// Variable -> position.
std::vector<std::int32_t> positions(const RiccatiLayout& L) {
  std::vector<std::int32_t> pos(static_cast<std::size_t>(L.n));
  if (!L.hasPermutation()) {
    std::iota(pos.begin(), pos.end(), 0);
    return pos;
  }
  for (std::int64_t k = 0; k < L.n; ++k) pos[L.permutation[k]] = static_cast<std::int32_t>(k);
  return pos;
}

void buildColumnStructure(RiccatiLayout& L, const std::vector<std::int32_t>& pos,
                          const std::int64_t* Arowptr, const std::int64_t* Acol) {
  L.colPtr.assign(static_cast<std::size_t>(L.n + 1), 0);
  for (std::int64_t k = 0; k < L.nnzA; ++k) ++L.colPtr[pos[Acol[k]] + 1];
  std::partial_sum(L.colPtr.begin(), L.colPtr.end(), L.colPtr.begin());
  std::vector<std::int64_t> next(L.colPtr.begin(), L.colPtr.end() - 1);
  L.colRows.resize(static_cast<std::size_t>(L.nnzA));
  L.colEntries.resize(static_cast<std::size_t>(L.nnzA));
  L.colPositions.resize(static_cast<std::size_t>(L.nnzA));
  L.rowOffsets.resize(static_cast<std::size_t>(L.m + 1));
  for (std::int64_t i = 0; i <= L.m; ++i) L.rowOffsets[i] = static_cast<std::int32_t>(Arowptr[i]);
  for (std::int64_t i = 0; i < L.m; ++i) {
    for (std::int64_t k = Arowptr[i]; k < Arowptr[i + 1]; ++k) {
      const std::int32_t p = pos[Acol[k]];
      const std::int64_t slot = next[p]++;
      L.colRows[slot] = static_cast<std::int32_t>(i);
      L.colEntries[slot] = static_cast<std::int32_t>(k);
      L.colPositions[k] = p;
    }
  }
}

// Block of every position.
std::vector<std::int32_t> rowBlocks(const RiccatiLayout& L) {
  std::vector<std::int32_t> block(static_cast<std::size_t>(L.n));
  for (std::int64_t k = 0; k < L.numBlocks(); ++k) {
    for (std::int32_t p = L.blockStarts[k]; p < L.blockStarts[k + 1]; ++p) {
      block[p] = static_cast<std::int32_t>(k);
    }
  }
  return block;
}

std::int64_t diagEntry(const RiccatiLayout& L, std::int64_t k, std::int64_t r, std::int64_t c) {
  return L.diagOffset[k] + r + c * L.blockSizes[k];
}

// Entry (r, c) of E_k: r in block k + 1, c in block k.
std::int64_t offDiagEntry(const RiccatiLayout& L, std::int64_t k, std::int64_t r, std::int64_t c) {
  return L.diagTotal + L.offDiagOffset[k] + r + c * L.blockSizes[k + 1];
}

void buildPIndex(RiccatiLayout& L, const std::vector<std::int32_t>& pos,
                 const std::int64_t* Prowptr, const std::int64_t* Pcol) {
  L.pIndex.assign(static_cast<std::size_t>(L.numEntries()), -1);
  const std::vector<std::int32_t> block = rowBlocks(L);
  for (std::int64_t i = 0; i < L.n; ++i) {
    for (std::int64_t l = Prowptr[i]; l < Prowptr[i + 1]; ++l) {
      const std::int64_t j = Pcol[l];
      if (i > j) continue;  // the upper triangle stands for both
      const std::int64_t p = pos[i], q = pos[j];
      const std::int64_t kp = block[p], kq = block[q];
      const std::int64_t r = p - L.blockStarts[kp], c = q - L.blockStarts[kq];
      const auto entry = static_cast<std::int32_t>(l);
      if (kp == kq) {
        L.pIndex[diagEntry(L, kp, r, c)] = entry;
        L.pIndex[diagEntry(L, kp, c, r)] = entry;
      } else if (kq == kp + 1) {
        L.pIndex[offDiagEntry(L, kp, c, r)] = entry;
      } else if (kp == kq + 1) {
        L.pIndex[offDiagEntry(L, kq, r, c)] = entry;
      }
    }
  }
}

// Appends the products A(i, u) h_i A(i, v) of the rows shared by the columns
// at positions u and v.
void appendProducts(RiccatiLayout& L, std::int64_t u, std::int64_t v) {
  std::int64_t a = L.colPtr[u], b = L.colPtr[v];
  while (a < L.colPtr[u + 1] && b < L.colPtr[v + 1]) {
    if (L.colRows[a] < L.colRows[b]) {
      ++a;
    } else if (L.colRows[b] < L.colRows[a]) {
      ++b;
    } else {
      L.pairs.push_back({L.colEntries[a], L.colEntries[b]});
      L.pairRows.push_back(L.colRows[a]);
      ++a;
      ++b;
    }
  }
}

void openEntry(RiccatiLayout& L) {
  requireIndex(static_cast<std::int64_t>(L.pairs.size()), "number of A products");
  L.entryPtr.push_back(static_cast<std::int32_t>(L.pairs.size()));
}

void buildPairLists(RiccatiLayout& L) {
  L.entryPtr.reserve(static_cast<std::size_t>(L.numEntries() + 1));
  for (std::int64_t k = 0; k < L.numBlocks(); ++k) {
    const std::int64_t start = L.blockStarts[k], s = L.blockSizes[k];
    for (std::int64_t c = 0; c < s; ++c) {
      for (std::int64_t r = 0; r < s; ++r) {
        openEntry(L);
        appendProducts(L, start + r, start + c);
      }
    }
  }
  for (std::int64_t k = 0; k + 1 < L.numBlocks(); ++k) {
    const std::int64_t colStart = L.blockStarts[k], rowStart = L.blockStarts[k + 1];
    for (std::int64_t c = 0; c < L.blockSizes[k]; ++c) {
      for (std::int64_t r = 0; r < L.blockSizes[k + 1]; ++r) {
        openEntry(L);
        appendProducts(L, rowStart + r, colStart + c);
      }
    }
  }
  openEntry(L);
}

}  // namespace

RiccatiLayout build_riccati_layout(std::int64_t n, std::int64_t m, const std::int64_t* Prowptr,
                                   const std::int64_t* Pcol, std::int64_t nnzP,
                                   const std::int64_t* Arowptr, const std::int64_t* Acol,
                                   std::int64_t nnzA, const std::vector<std::int32_t>& blockSizes,
                                   const std::vector<std::int32_t>& permutation) {
  requireIndex(n, "n");
  requireIndex(m, "m");
  requireIndex(nnzA, "nnz(A)");
  requireIndex(nnzP, "nnz(P)");
  RiccatiLayout L;
  L.n = n;
  L.m = m;
  L.nnzP = nnzP;
  L.nnzA = nnzA;
  L.blockSizes = blockSizes;
  L.permutation = permutation;
  buildBlockTables(L);
  requireIndex(L.numEntries(), "number of dense block entries");
  const std::vector<std::int32_t> pos = positions(L);
  buildColumnStructure(L, pos, Arowptr, Acol);
  buildPIndex(L, pos, Prowptr, Pcol);
  buildPairLists(L);
  return L;
}

}  // namespace zerbal
