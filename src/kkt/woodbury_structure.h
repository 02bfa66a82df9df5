// The host-side analysis of a Woodbury problem's pattern, shared by the
// structure test and the solver's construction.
#pragma once

#include <cstdint>
#include <vector>

namespace zerbal {

// Throws std::invalid_argument "WoodburyKKTData: <name> ..." unless offsets
// (rows + 1 entries) start at 0 and never decrease and every column index in
// [0, offsets[rows]) lies in [0, cols). The analysis indexes host arrays with
// these numbers, so it runs only on patterns that pass.
void check_woodbury_pattern(const char* name, std::int64_t rows, std::int64_t cols,
                            const std::int64_t* offsets, const std::int64_t* columns);

// The nonnegative rows (A rows numZero .. m - 1) by their number of stored
// entries; every list holds indices within the nonnegative block, ascending.
struct WoodburyRowClasses {
  std::vector<std::int64_t> dense;      // two or more entries
  std::vector<std::int64_t> singleton;  // exactly one
  std::vector<std::int64_t> singletonCols;
  std::vector<std::int64_t> empty;  // none
};

WoodburyRowClasses classify_woodbury_rows(std::int64_t m, std::int64_t numZero,
                                          const std::int64_t* ARowOffsets,
                                          const std::int64_t* AColIndices);

}  // namespace zerbal
