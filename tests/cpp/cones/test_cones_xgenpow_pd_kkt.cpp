// The primal-dual columns of large generalized power direct-x cones land in
// each cone's own KKT slots, also when small cones come first.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../device_test_support.h"
#include "cones/slack/genpow_pd_scaling.h"
#include "core/cones.h"
#include "platform/cuda.h"

namespace zerbal {
namespace {

using testing::deviceCopy;
using testing::readTable;

TEST(XGenpowPdToKkt, EveryLargeConeWritesItsOwnSlots) {
  using I64 = std::vector<std::int64_t>;
  // A small cone (3 entries), then two large ones (5 and 6 entries).
  const I64 kinds(3, static_cast<std::int64_t>(XConeKind::GenPower));
  // Cone sizes are dim1 + dim2 = 3, 5 and 6, so the offsets run 0, 3, 8, 14.
  const I64 index{0, 1, 2}, dim1s{2, 3, 4}, dim2s{1, 2, 2}, offsets{0, 3, 8, 14};
  // The 3-entry cone is small and has no large slot (−1); the two large ones are numbered 0 and 1
  // and packed at 0 and 5 in an 11-entry large layout.
  const I64 largeIndex{-1, 0, 1}, largeOffsets{0, 0, 5, 11};
  const std::int64_t total = 14, largeTotal = 11, nnzK = 100;
  // A distinct value per cone, term and entry, so any misplaced write shows where it came from.
  auto axis = [](std::int64_t g, int k, std::int64_t j) { return 100.0 * g + 10 * k + j + 1; };
  std::vector<double> axes(6 * total);
  for (std::int64_t g = 0; g < 3; ++g) {
    const std::int64_t d = dim1s[g] + dim2s[g];
    // Each cone holds six terms of d entries each, starting at six times its offset.
    for (int k = 0; k < 6; ++k)
      for (std::int64_t j = 0; j < d; ++j) axes[6 * offsets[g] + k * d + j] = axis(g, k, j);
  }
  const std::vector<double> ones(6 * 3, 1.0), active(3, 1.0);
  // Term k of large entry t maps to KKT slot k · 11 + t, giving 66 distinct slots; the 18 diagonal
  // slots follow at 66 to 83, inside the 100-entry array.
  std::vector<I64> slotMaps(6, I64(largeTotal));
  for (int k = 0; k < 6; ++k)
    for (std::int64_t t = 0; t < largeTotal; ++t) slotMaps[k][t] = k * largeTotal + t;
  I64 diag(18);
  for (int i = 0; i < 18; ++i) diag[i] = 6 * largeTotal + i;

  std::vector<void*> owned;
  auto copy = [&](const auto& host) {
    auto* d = deviceCopy(host);
    owned.push_back(d);
    return d;
  };
  const std::int64_t* slots[6];
  for (int k = 0; k < 6; ++k) slots[k] = copy(slotMaps[k]);
  double* kkt = copy(std::vector<double>(nnzK, 0.0));
  apply_xgenpow_pd_to_kkt(kkt, copy(kinds), nullptr, copy(index), copy(dim1s), copy(dim2s),
                          copy(offsets), copy(largeIndex), copy(largeOffsets), copy(axes),
                          copy(ones), copy(ones), copy(active), slots, copy(diag), 3, 3, total,
                          nnzK, 1, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);

  const std::vector<double> kv = readTable(kkt, nnzK);
  for (void* p : owned) cudaFree(p);
  // Only the large cones, 1 and 2, are checked; with the all-ones inputs each slot must hold minus
  // its axis value.
  for (std::int64_t g = 1; g < 3; ++g) {
    const std::int64_t d = dim1s[g] + dim2s[g];
    for (int k = 0; k < 6; ++k)
      for (std::int64_t j = 0; j < d; ++j)
        EXPECT_EQ(kv[k * largeTotal + largeOffsets[g] + j], -axis(g, k, j))
            << "cone " << g << ", term " << k << ", entry " << j;
  }
}

}  // namespace
}  // namespace zerbal
