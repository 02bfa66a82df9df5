// The structure test of the Woodbury solver and the row classification it
// shares with the solver's construction. Host only.
#include <stdexcept>
#include <string>
#include <vector>

#include "kkt/woodbury/woodbury_kkt_data.h"
#include "kkt/woodbury_structure.h"

namespace zerbal {

void check_woodbury_pattern(const char* name, std::int64_t rows, std::int64_t cols,
                            const std::int64_t* offsets, const std::int64_t* columns) {
  const std::string prefix = std::string("WoodburyKKTData: ") + name;
  if (offsets == nullptr) throw std::invalid_argument(prefix + " row offsets must not be null");
  if (offsets[0] != 0) throw std::invalid_argument(prefix + " row offsets must start at 0");
  for (std::int64_t r = 0; r < rows; ++r) {
    if (offsets[r + 1] < offsets[r]) {
      throw std::invalid_argument(prefix + " row offsets decrease at row " + std::to_string(r));
    }
  }
  const std::int64_t nnz = offsets[rows];
  if (nnz > 0 && columns == nullptr) {
    throw std::invalid_argument(prefix + " column indices must not be null");
  }
  for (std::int64_t e = 0; e < nnz; ++e) {
    if (columns[e] < 0 || columns[e] >= cols) {
      throw std::invalid_argument(prefix + " column index " + std::to_string(columns[e]) +
                                  " at entry " + std::to_string(e) + " is outside [0, " +
                                  std::to_string(cols) + ")");
    }
  }
}

WoodburyRowClasses classify_woodbury_rows(std::int64_t m, std::int64_t numZero,
                                          const std::int64_t* ARowOffsets,
                                          const std::int64_t* AColIndices) {
  WoodburyRowClasses classes;
  for (std::int64_t j = 0; j + numZero < m; ++j) {
    const std::int64_t first = ARowOffsets[numZero + j];
    const std::int64_t count = ARowOffsets[numZero + j + 1] - first;
    if (count == 0) {
      classes.empty.push_back(j);
    } else if (count == 1) {
      classes.singleton.push_back(j);
      classes.singletonCols.push_back(AColIndices[first]);
    } else {
      classes.dense.push_back(j);
    }
  }
  return classes;
}

namespace {

bool onlyZeroAndNonnegCones(const Cones& cones) {
  if (cones.num_so_cones > 0 || cones.num_psd_cones > 0 || cones.num_exp_cones > 0 ||
      cones.num_power_cones > 0 || cones.num_gen_power_cones > 0) {
    return false;
  }
  for (const SupportedXConeT& cone : cones.dir_cones) {
    if (cone.kind != XConeKind::Nonneg) return false;
  }
  return true;
}

// At most one stored entry per row, and that one on the diagonal.
bool diagonalPattern(std::int64_t n, const std::int64_t* PRowOffsets,
                     const std::int64_t* PColIndices) {
  for (std::int64_t j = 0; j < n; ++j) {
    const std::int64_t count = PRowOffsets[j + 1] - PRowOffsets[j];
    if (count > 1 || (count == 1 && PColIndices[PRowOffsets[j]] != j)) return false;
  }
  return true;
}

bool everyVariableCovered(std::int64_t n, const std::int64_t* PRowOffsets,
                          const WoodburyRowClasses& rows, const Cones& cones) {
  std::vector<bool> covered(static_cast<std::size_t>(n), false);
  for (std::int64_t j = 0; j < n; ++j) covered[j] = PRowOffsets[j + 1] > PRowOffsets[j];
  for (std::int64_t column : rows.singletonCols) covered[column] = true;
  for (const SupportedXConeT& cone : cones.dir_cones) {
    for (std::int64_t index : cone.indices) {
      if (index >= 0 && index < n) covered[index] = true;
    }
  }
  for (std::int64_t j = 0; j < n; ++j) {
    if (!covered[j]) return false;
  }
  return true;
}

}  // namespace

bool woodbury_structure_compatible(std::int64_t n, std::int64_t m, const std::int64_t* PRowOffsets,
                                   const std::int64_t* PColIndices, std::int64_t nnzP,
                                   const std::int64_t* ARowOffsets, const std::int64_t* AColIndices,
                                   std::int64_t /*nnzA*/, const Cones& cones) {
  if (!onlyZeroAndNonnegCones(cones)) return false;
  const std::int64_t numZero = cones.num_zero_cones;
  if (numZero < 1 || numZero + cones.num_nonneg_cones != m) return false;
  if (n < 1 || cones.num_nonneg_cones < 0 || nnzP > n) return false;
  check_woodbury_pattern("P", n, n, PRowOffsets, PColIndices);
  if (PRowOffsets[n] != nnzP) {
    throw std::invalid_argument("WoodburyKKTData: P row offsets must end at nnz(P)");
  }
  check_woodbury_pattern("A", m, n, ARowOffsets, AColIndices);
  if (!diagonalPattern(n, PRowOffsets, PColIndices)) return false;
  const WoodburyRowClasses rows = classify_woodbury_rows(m, numZero, ARowOffsets, AColIndices);
  if (numZero + static_cast<std::int64_t>(rows.dense.size()) >= n) return false;
  return everyVariableCovered(n, PRowOffsets, rows, cones);
}

}  // namespace zerbal
