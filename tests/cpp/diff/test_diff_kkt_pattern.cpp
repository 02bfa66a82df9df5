// The layout of the differentiation system: the documented small example,
// and on a fixture with every cone family, unsorted columns and a duplicated
// P entry, slot lists that cover the stored upper triangle exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/cones.h"
#include "diff/system/diff_kkt_pattern.h"
#include "diff_kkt_test_support.h"

namespace zerbal {
namespace {

using Index = std::int64_t;
using IndexList = std::vector<Index>;
using testing::EveryFamily;
using testing::HostCsr;
using testing::Patterns;

// Every slot list of the layout (the lists whose entries are positions in
// one problem's values), by name.
std::map<std::string, const IndexList*> slotLists(const DiffKktPattern& p) {
  std::map<std::string, const IndexList*> out;
  DiffKktLists<std::string> names;
#define NAME(field) names.field = #field;
  ZERBAL_DIFF_KKT_LISTS(NAME)
#undef NAME
  forEachDiffKktList(p.lists, names, [&](const IndexList& list, const std::string& name) {
    const bool slots = name.find("_slot") != std::string::npos;
    if (slots) out[name] = &list;
  });
  return out;
}

TEST(DiffKktPattern, SmallExampleHasTheDocumentedSlots) {
  Cones cones;
  cones.num_nonneg_cones = 1;
  cones.setup(1, nullptr);
  const HostCsr P{{0, 1}, {0}}, A{{0, 1}, {0}};
  const DiffKktPattern p = buildDiffKktPattern(1, 1, P.view(), A.view(), cones);
  EXPECT_EQ(p.sizes.dim, 4);
  EXPECT_EQ(p.sizes.order, 8);
  EXPECT_EQ(p.sizes.nnz, 20);
  EXPECT_EQ(p.row_offsets, (IndexList{0, 4, 9, 12, 16, 17, 18, 19, 20}));
  EXPECT_EQ(p.col_indices, (IndexList{0, 4, 5, 7, 1, 4, 5, 6, 7, 2, 5, 6, 3, 4, 5, 7, 4, 5, 6, 7}));
  const auto& L = p.lists;
  EXPECT_EQ(L.diag_slots, (IndexList{0, 4, 9, 12}));
  EXPECT_EQ(L.eq_diag_slots, (IndexList{16, 17, 18, 19}));
  EXPECT_EQ(L.P_slots, IndexList{1});
  EXPECT_EQ(L.A_slots, IndexList{2});
  EXPECT_EQ(L.x_tau_slots, IndexList{3});
  EXPECT_EQ(L.At_slots, IndexList{5});
  EXPECT_EQ(L.yy_slots, IndexList{6});
  EXPECT_EQ(L.ys_slots, IndexList{7});
  EXPECT_EQ(L.y_tau_slots, IndexList{8});
  EXPECT_EQ(L.sy_slots, IndexList{10});
  EXPECT_EQ(L.lin_slots, IndexList{11});
  EXPECT_EQ(L.tau_x_slots, IndexList{13});
  EXPECT_EQ(L.tau_y_slots, IndexList{14});
  EXPECT_EQ(L.tau_tau_slot, IndexList{15});
  EXPECT_TRUE(L.xcone_kind.empty());
  EXPECT_TRUE(L.xcone_start.empty());
  EXPECT_EQ(p.sizes.num_xcones, 0);
}

TEST(DiffKktPattern, WithoutRowsOrPTheXRowsHoldOnlyTheirTauEntries) {
  Cones cones;
  cones.setup(1, nullptr);
  const HostCsr P{{0, 0, 0}, {}}, A{{0}, {}};
  const DiffKktPattern p = buildDiffKktPattern(2, 0, P.view(), A.view(), cones);
  EXPECT_EQ(p.sizes.dim, 3);
  EXPECT_EQ(p.sizes.expansion_start, 3);
  EXPECT_EQ(p.row_offsets, (IndexList{0, 2, 4, 8, 9, 10, 11}));
  EXPECT_EQ(p.col_indices, (IndexList{0, 5, 1, 5, 2, 3, 4, 5, 3, 4, 5}));
  EXPECT_TRUE(p.lists.P_slots.empty());
  EXPECT_TRUE(p.lists.tau_y_slots.empty());
  EXPECT_EQ(p.lists.tau_x_slots, (IndexList{5, 6}));
}

TEST(DiffKktPattern, SlotListsPartitionTheUpperTriangle) {
  EveryFamily f(1);
  const Patterns pat(f.n, f.m);
  const DiffKktPattern p = buildDiffKktPattern(f.n, f.m, pat.P.view(), pat.A.view(), f.cones);
  const DiffKktSizes& s = p.sizes;
  // 23 direct-x indices; 2 large slack SOC, 2 generalized power, 1 GenPower
  // and 1 large SOC direct-x cone.
  EXPECT_EQ(s.dim, f.n + 2 * f.m + 23 + 1 + 4 + 6 + 3 + 2);
  EXPECT_EQ(s.expansion_start, f.n + 2 * f.m + 24);
  std::vector<int> owners(static_cast<std::size_t>(s.nnz), 0);
  for (const auto& [name, list] : slotLists(p)) {
    for (const Index slot : *list) {
      ASSERT_GE(slot, 0) << name;
      ASSERT_LT(slot, s.nnz) << name;
      ++owners[slot];
    }
  }
  for (Index slot = 0; slot < s.nnz; ++slot) EXPECT_EQ(owners[slot], 1) << "slot " << slot;
  for (Index row = 0; row < s.order; ++row) {
    for (Index k = p.row_offsets[row]; k < p.row_offsets[row + 1]; ++k) {
      EXPECT_GE(p.col_indices[k], row);
    }
  }
  // The duplicated diagonal entry of P lands twice in row 2; an off-diagonal
  // upper entry serves both of its rows.
  const auto count = [&](Index src) {
    return std::count(p.lists.P_src.begin(), p.lists.P_src.end(), src);
  };
  EXPECT_EQ(count(pat.P.offsets[2] + 1), 1);
  EXPECT_EQ(count(pat.P.offsets[2] + 3), 1);
  EXPECT_EQ(count(pat.P.offsets[2]), 2);
  // The x row of a GenPower direct-x entry: z_x column, three expansion
  // columns, then tau.
  const Index x17 = p.row_offsets[17 + 1] - 1;
  const Index tauColumn = s.dim + f.n + 2 * f.m + 23;
  EXPECT_EQ(p.col_indices[x17], tauColumn);
  EXPECT_GT(p.col_indices[x17 - 1], tauColumn);
}

TEST(DiffKktPattern, RebuildingForAnotherBatchKeepsThePattern) {
  EveryFamily one(1), three(3);
  const Patterns pat(one.n, one.m);
  const DiffKktPattern a = buildDiffKktPattern(one.n, one.m, pat.P.view(), pat.A.view(), one.cones);
  const DiffKktPattern b =
      buildDiffKktPattern(three.n, three.m, pat.P.view(), pat.A.view(), three.cones);
  EXPECT_EQ(a.row_offsets, b.row_offsets);
  EXPECT_EQ(a.col_indices, b.col_indices);
  forEachDiffKktList(a.lists, b.lists,
                     [](const IndexList& x, const IndexList& y) { EXPECT_EQ(x, y); });
}

}  // namespace
}  // namespace zerbal
