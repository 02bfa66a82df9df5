/*
 * Checks the host and device tables that Cones::setup derives from a list of direct cones, by
 * reading them back and comparing them with hand-computed values. Each test fills dir_cones, calls
 * setup once, and then inspects several kinds of table: per-cone kinds, sizes and prefix offsets,
 * sorted index maps, per-kind sub-indices (-1 where a cone is not of that kind) and batched work
 * buffers. The tests also show that setup checks cone arguments, reporting the first bad cone in
 * list order, and that it guards 32-bit totals.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cone_test_support.h"
#include "core/cones.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::expectThrowWithMessage;
using testing::genpowCone;
using testing::powerCone;
using testing::psdCone;
using testing::readTable;
using testing::readVector;
using I64 = std::vector<std::int64_t>;

// Two problems per batch, so the batched buffers can be told apart from the unbatched
// placeholders, which have batchSize 1.
constexpr std::int64_t kBatch = 2;

// Takes ownership of the cone list and runs setup with a null second argument; every table test
// builds its Cones this way.
Cones setUp(std::vector<SupportedXConeT> dirCones) {
  Cones cones;
  cones.dir_cones = std::move(dirCones);
  cones.setup(kBatch, nullptr);
  return cones;
}

TEST(DirectConeTables, NonnegExponentialAndPsd) {
  const Cones cones = setUp({directCone(XConeKind::Nonneg, {9, 4}),
                             directCone(XConeKind::Exp, {0, 1, 2}), psdCone({7, 3, 5}, 2)});
  // Hessian offsets store a packed triangle per cone: Nonneg 2 (diagonal only), Exp 3·4/2 = 6, PSD
  // with 3 entries 3·4/2 = 6, giving 0, 2, 8, 14.
  EXPECT_EQ(cones.num_dir_cones, 3);
  EXPECT_EQ(readTable(cones.d_xcone_kinds, 3), (I64{0, 3, 2}));
  EXPECT_EQ(readTable(cones.d_xcone_sizes, 3), (I64{2, 3, 3}));
  EXPECT_EQ(readTable(cones.d_xcone_offsets, 4), (I64{0, 2, 5, 8}));
  EXPECT_EQ(readTable(cones.d_xcone_hess_offsets, 4), (I64{0, 2, 8, 14}));
  EXPECT_EQ(readTable(cones.d_xcone_indices, 8), (I64{9, 4, 0, 1, 2, 7, 3, 5}));
  // Indices are sorted only within each cone; sorted_positions gives each sorted entry's slot in
  // the original order, e.g. {9, 4} becomes {4, 9} with positions {1, 0}.
  EXPECT_EQ(readTable(cones.d_xcone_sorted_indices, 8), (I64{4, 9, 0, 1, 2, 3, 5, 7}));
  EXPECT_EQ(readTable(cones.d_xcone_sorted_positions, 8), (I64{1, 0, 0, 1, 2, 1, 2, 0}));
  EXPECT_EQ(readTable(cones.d_xcone_entry_kinds, 8), (I64{0, 0, 3, 3, 3, 2, 2, 2}));
  EXPECT_EQ(readTable(cones.d_xcone_exp_index, 3), (I64{-1, 0, -1}));
  EXPECT_EQ(readTable(cones.d_xcone_psd_index, 3), (I64{-1, -1, 0}));
  // The PSD cone starts at entry offset 5, after the 2 + 3 entries of the first two cones; dim_sq
  // offsets grow by dim² = 4.
  EXPECT_EQ(readTable(cones.d_xcone_psd_starts, 1), (I64{5}));
  EXPECT_EQ(readTable(cones.d_xcone_psd_dims, 1), (I64{2}));
  EXPECT_EQ(cones.xcone_psd_dims, (I64{2}));
  EXPECT_EQ(readTable(cones.d_xcone_psd_offsets, 2), (I64{0, 3}));
  EXPECT_EQ(readTable(cones.d_xcone_psd_dim_offsets, 2), (I64{0, 2}));
  EXPECT_EQ(readTable(cones.d_xcone_psd_dim_sq_offsets, 2), (I64{0, 4}));
  EXPECT_EQ(readTable(cones.d_xcone_psd_hess_offsets, 2), (I64{0, 6}));
  EXPECT_EQ(cones.xcone_total, 8);
  EXPECT_EQ(cones.xcone_hess_total, 14);
  EXPECT_EQ(cones.num_xcone_psd, 1);
  EXPECT_EQ(cones.xcone_psd_total, 3);
  EXPECT_EQ(cones.xcone_psd_hess_total, 6);
  EXPECT_EQ(cones.num_xcone_exp, 1);
  EXPECT_EQ(cones.d_xcone_power_index, nullptr);
  EXPECT_EQ(cones.d_xcone_genpow_index, nullptr);
  EXPECT_EQ(cones.xcone_psd_hess.n, 6);
  EXPECT_EQ(cones.xcone_psd_entry_work.n, 8);
  EXPECT_EQ(cones.xcone_psd_step_work.n, 2);
  EXPECT_EQ(cones.xcone_hess.n, 14);
  EXPECT_EQ(cones.xcone_hess.batchSize, kBatch);
}

TEST(DirectConeTables, SortedIndicesOfOneCone) {
  const Cones cones = setUp({directCone(XConeKind::SOC, {7, 2, 5})});
  EXPECT_EQ(readTable(cones.d_xcone_sorted_indices, 3), (I64{2, 5, 7}));
  EXPECT_EQ(readTable(cones.d_xcone_sorted_positions, 3), (I64{1, 2, 0}));
}

TEST(DirectConeTables, SecondOrderConesSmallAndLarge) {
  const Cones cones = setUp(
      {directCone(XConeKind::SOC, {0, 1, 2, 3}), directCone(XConeKind::SOC, {4, 5, 6, 7, 8})});
  // A 4-entry SOC keeps a packed Hessian of 10, but the 5-entry one uses only 5 slots and is
  // listed as large, so offsets are 0, 10, 15.
  EXPECT_EQ(readTable(cones.d_xcone_hess_offsets, 3), (I64{0, 10, 15}));
  EXPECT_EQ(readTable(cones.d_xcone_large_soc_index, 2), (I64{-1, 0}));
  EXPECT_EQ(readTable(cones.d_xcone_large_soc_offsets, 3), (I64{0, 0, 5}));
  EXPECT_EQ(cones.num_xcone_large_soc, 1);
  EXPECT_EQ(cones.xcone_large_soc_total, 5);
  // The u and v buffers span all large-SOC entries (5); d holds one value per large SOC.
  EXPECT_EQ(cones.xcone_soc_u.n, 5);
  EXPECT_EQ(cones.xcone_soc_v.n, 5);
  EXPECT_EQ(cones.xcone_soc_d.n, 1);
}

TEST(DirectConeTables, OnlyNonnegativeCones) {
  const Cones cones =
      setUp({directCone(XConeKind::Nonneg, {0, 1}), directCone(XConeKind::Nonneg, {2})});
  // With no SOC or PSD cones, these index tables still exist and hold -1, while the exp, power,
  // PSD-dim and genpow tables stay null.
  EXPECT_EQ(readTable(cones.d_xcone_large_soc_index, 2), (I64{-1, -1}));
  EXPECT_EQ(readTable(cones.d_xcone_large_soc_offsets, 3), (I64{0, 0, 0}));
  EXPECT_EQ(readTable(cones.d_xcone_psd_index, 2), (I64{-1, -1}));
  EXPECT_EQ(cones.d_xcone_exp_index, nullptr);
  EXPECT_EQ(cones.d_xcone_power_index, nullptr);
  EXPECT_EQ(cones.d_xcone_psd_dims, nullptr);
  EXPECT_EQ(cones.d_xcone_genpow_index, nullptr);
  EXPECT_EQ(cones.cusolver_handle, nullptr);
  for (const BatchedVector* v : {&cones.xcone_w, &cones.xcone_lambda, &cones.xcone_work_b}) {
    EXPECT_EQ(v->n, 3);
    EXPECT_EQ(v->batchSize, kBatch);
  }
  // eta has one entry per cone (2), while w, lambda and work_b have one per entry (3).
  EXPECT_EQ(cones.xcone_eta.n, 2);
  EXPECT_EQ(cones.xcone_hess.n, 3);
  EXPECT_EQ(cones.xcone_soc_u.batchSize, 1);  // placeholder
  EXPECT_EQ(cones.xcone_psd_r.batchSize, 1);
}

TEST(DirectConeTables, PowerAndGeneralizedPowerCones) {
  const Cones cones = setUp({
      genpowCone({0, 1, 2}, {0.5, 0.5}, 1),
      powerCone({3, 4, 5}, 0.3),
      genpowCone({6, 7, 8, 9, 10}, {0.2, 0.3, 0.5}, 2),
      genpowCone({11, 12, 13, 14, 15, 16}, {0.25, 0.75}, 4),
  });
  EXPECT_EQ(readTable(cones.d_xcone_power_index, 4), (I64{-1, 0, -1, -1}));
  EXPECT_EQ(readTable(cones.d_xcone_power_alphas, 1), (std::vector<double>{0.3}));
  // Power and small genpow cones (3 entries) use 6 packed Hessian slots; large genpow cones use
  // their size, 5 and 6, giving 0, 6, 12, 17, 23.
  EXPECT_EQ(readTable(cones.d_xcone_hess_offsets, 5), (I64{0, 6, 12, 17, 23}));
  EXPECT_EQ(readTable(cones.d_xcone_genpow_index, 4), (I64{0, -1, 1, 2}));
  EXPECT_EQ(readTable(cones.d_xcone_genpow_dim1s, 3), (I64{2, 3, 2}));
  EXPECT_EQ(readTable(cones.d_xcone_genpow_dim2s, 3), (I64{1, 2, 4}));
  EXPECT_EQ(readTable(cones.d_xcone_genpow_alpha_offsets, 4), (I64{0, 2, 5, 7}));
  EXPECT_EQ(readTable(cones.d_xcone_genpow_offsets, 4), (I64{0, 3, 8, 14}));
  // Only genpow cones with dim2 > 1 are large here; their entry offsets count large cones only, so
  // the small one adds 0: 0, 0, 5, 11.
  EXPECT_EQ(readTable(cones.d_xcone_genpow_large_index, 3), (I64{-1, 0, 1}));
  EXPECT_EQ(readTable(cones.d_xcone_genpow_large_offsets, 4), (I64{0, 0, 5, 11}));
  EXPECT_EQ(readTable(cones.d_xcone_genpow_large_alpha_offsets, 2), (I64{2, 5}));
  EXPECT_EQ(readTable(cones.d_xcone_genpow_large_dim1_offsets, 3), (I64{0, 3, 5}));
  EXPECT_EQ(readTable(cones.d_xcone_genpow_large_dim2_offsets, 3), (I64{0, 2, 6}));
  EXPECT_EQ(readTable(cones.d_xcone_genpow_large_cones, 2), (I64{1, 2}));
  EXPECT_EQ(readTable(cones.d_xcone_genpow_alphas, 7),
            (std::vector<double>{0.5, 0.5, 0.2, 0.3, 0.5, 0.25, 0.75}));
  EXPECT_EQ(cones.num_xcone_genpow, 3);
  EXPECT_EQ(cones.xcone_genpow_total, 14);
  EXPECT_EQ(cones.xcone_genpow_dim1_total, 7);
  EXPECT_EQ(cones.xcone_genpow_dim2_total, 7);
  EXPECT_EQ(cones.num_xcone_large_genpow, 2);
  EXPECT_EQ(cones.xcone_large_genpow_total, 11);
  EXPECT_EQ(cones.xcone_genpow_pd_axes.n, 84);
  EXPECT_EQ(cones.xcone_genpow_pd_work.n, 112);
  EXPECT_EQ(readVector(cones.xcone_genpow_pd_scales), std::vector<double>(18 * kBatch, 1.0));
  // Degree adds 3 for the power cone and dim1 + 1 for each genpow cone: 3, 3, 4 and 3.
  EXPECT_EQ(cones.degree(), 3 + 3 + 4 + 3);
}

TEST(DirectConeTables, ErrorsOfTheDirectStep) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<std::vector<SupportedXConeT>, std::string> cases[] = {
      {{directCone(XConeKind::Exp, {0, 1, 2, 3})}, "ExponentialXCone must have exactly 3 indices"},
      {{powerCone({0, 1}, 0.5)}, "PowerXCone must have exactly 3 indices"},
      {{powerCone({0, 1, 2}, 1.0)}, "PowerXCone alpha must lie in (0, 1)"},
      {{powerCone({0, 1, 2}, nan)}, "PowerXCone alpha must lie in (0, 1)"},
      {{genpowCone({0, 1}, {}, 1)}, "GenPowerXCone requires dim1 >= 1 and dim2 >= 1"},
      {{genpowCone({0}, {1.0}, 0)}, "GenPowerXCone requires dim1 >= 1 and dim2 >= 1"},
      {{genpowCone({0, 1, 2, 3}, {0.5, 0.5}, 1)},
       "GenPowerXCone: indices.size() must equal dim1 + dim2"},
      {{genpowCone({0, 1, 2}, {1.5, -0.5}, 1)}, "GenPowerXCone: alphas must be > 0"},
      {{genpowCone({0, 1, 2}, {0.5, nan}, 1)}, "GenPowerXCone: alphas must be > 0"},
      {{genpowCone({0, 1, 2}, {0.5, 0.6}, 1)}, "GenPowerXCone: alphas must sum to 1, got 1.100000"},
      {{directCone(XConeKind::Nonneg, {0}), directCone(XConeKind::Exp, {1, 2}),
        powerCone({3, 4, 5}, 2.0)},
       "ExponentialXCone must have exactly 3 indices"},
  };
  // SCOPED_TRACE tags each failure with the expected message; a fresh Cones per case stops state
  // leaking between cases.
  for (const auto& [dirCones, message] : cases) {
    SCOPED_TRACE(message);
    Cones cones;
    cones.dir_cones = dirCones;
    expectThrowWithMessage<std::invalid_argument>([&] { cones.setup(kBatch, nullptr); }, message);
  }
  // Alphas 0.5 + 0.5 sum to exactly 1, so the sum check accepts them.
  Cones exact;
  exact.dir_cones = {genpowCone({0, 1, 2}, {0.5, 0.5}, 1)};
  EXPECT_NO_THROW(exact.setup(kBatch, nullptr));
}

TEST(DirectConeTables, ThirtyTwoBitTotalsAreChecked) {
  Cones cones;
  // 401·402/2 = 80601 entries; the packed Hessian needs 80601·80602/2 ≈ 3.25e9 slots, which
  // exceeds 2^31, so setup must throw overflow_error.
  I64 indices(80601);  // t of a PSD cone of order 401: t(t+1)/2 exceeds 2^31
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::int64_t>(i);
  cones.dir_cones = {psdCone(indices, 401)};
  EXPECT_THROW(cones.setup(1, nullptr), std::overflow_error);
}

}  // namespace
}  // namespace zerbal
