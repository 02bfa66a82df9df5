/*
 * Checks Cones, the description of slack and direct-x cones that setup turns into device tables
 * and workspaces for one batch size. Before setup, the counts and dimension lists already give
 * totals. setup validates them in a fixed order and sorts the SOC, PSD and generalized power cones
 * into ascending size, keeping the user's lists and the sorting permutation. It then uploads
 * offset tables and sizes the 76 workspaces, which until then are 1 × 1 placeholders. A second
 * setup call is ignored, a copy starts again from the sorted specification without tables, and a
 * move hands everything to the target; the host counters show what each step allocates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../cone_test_support.h"
#include "core/cones.h"
#include "platform/cuda.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::expectThrowWithMessage;
using testing::readTable;
using testing::readVector;
using I64 = std::vector<std::int64_t>;

// Two problems, enough to see that workspaces scale with the batch.
constexpr std::int64_t kBatch = 2;

// ---- totals ------------------------------------------------------------------

struct TotalsCase {
  const char* name;
  std::function<void(Cones&)> describe;
  std::int64_t rows;
  std::int64_t degree;
  std::int64_t slackDegree;
};

TEST(ConesTotals, RowsAndDegreesBeforeAndAfterSetup) {
  // In "mix" the rows are 2 zero, 3 nonnegative, 3 exponential, 2 · 3 power and 4 + 3 SOC; the
  // degree of 14 is 3 + 3 + 6 for nonnegative, exponential and power plus 1 per SOC, with zero
  // cones adding nothing. Two SOC without dimensions count as size 3 each.
  const TotalsCase cases[] = {
      {"empty", [](Cones&) {}, 0, 0, 0},
      {"two default SOC", [](Cones& c) { c.num_so_cones = 2; }, 6, 2, 2},
      {"PSD of order 3",
       [](Cones& c) {
         c.psd_cone_dims = {3};
         c.num_psd_cones = 1;
       },
       6, 3, 3},
      {"generalized power 2 + 3",
       [](Cones& c) {
         c.num_gen_power_cones = 1;
         c.gen_power_dim1s = {2};
         c.gen_power_dim2s = {3};
         c.gen_power_alphas = {0.25, 0.75};
       },
       5, 3, 3},
      {"mix",
       [](Cones& c) {
         c.num_zero_cones = 2;
         c.num_nonneg_cones = 3;
         c.num_exp_cones = 1;
         c.power_alphas = {0.3, 0.6};
         c.num_power_cones = 2;
         c.soc_cone_dims = {4, 3};
         c.num_so_cones = 2;
       },
       2 + 3 + 3 + 6 + 7, 2 + 3 + 3 + 6, 2 + 3 + 3 + 6},
      {"direct-x cones count only in the degree",
       [](Cones& c) {
         c.num_nonneg_cones = 1;
         // Direct cones add no rows and no slack degree; their degree is 2 for the two-index
         // nonnegative cone, 1 for SOC and 3 for exponential.
         c.dir_cones = {directCone(XConeKind::Nonneg, {0, 1}), directCone(XConeKind::SOC, {2, 3}),
                        directCone(XConeKind::Exp, {4, 5, 6})};
       },
       1, 1 + 2 + 1 + 3, 1},
  };
  for (const TotalsCase& test : cases) {
    Cones cones;
    test.describe(cones);
    EXPECT_EQ(cones.total_constraints(), test.rows) << test.name;
    EXPECT_EQ(cones.degree(), test.degree) << test.name;
    EXPECT_EQ(cones.slackDegree(), test.slackDegree) << test.name;
    // setup reorders the lists, which must leave every total unchanged.
    cones.setup(kBatch, nullptr);
    EXPECT_EQ(cones.total_constraints(), test.rows) << test.name << " after setup";
    EXPECT_EQ(cones.degree(), test.degree) << test.name << " after setup";
    EXPECT_EQ(cones.slackDegree(), test.slackDegree) << test.name << " after setup";
  }
}

TEST(ConesTotals, ShortGeneralizedPowerListsAreReadOnlyAsFarAsTheyReach) {
  Cones cones;
  cones.num_gen_power_cones = 3;
  cones.gen_power_dim1s = {2, 1};
  cones.gen_power_dim2s = {3};
  // Only cone 0 has both dimensions, so the totals are 2 + 3 rows and degree 2 + 1; cones past the
  // shorter list add nothing.
  EXPECT_EQ(cones.total_constraints(), 5);
  EXPECT_EQ(cones.degree(), 3);
}

TEST(SupportedXConeT, DegreeShownAndDegreeCounted) {
  SupportedXConeT genpow = directCone(XConeKind::GenPower, {0, 1, 2, 3, 4});
  genpow.gen_power_alphas = {0.5, 0.5};
  genpow.gen_power_dim2 = 3;
  SupportedXConeT psd = directCone(XConeKind::PSD, {0, 1, 2});
  psd.psd_k = 2;
  // A kind value outside the listed kinds; it has degree 0 both on its own and inside Cones.
  const SupportedXConeT unknown = directCone(static_cast<XConeKind>(7), {0, 1, 2});
  const std::pair<SupportedXConeT, std::int64_t> cases[] = {
      {directCone(XConeKind::Nonneg, {0, 1, 2, 3}), 4},
      {directCone(XConeKind::SOC, {0, 1, 2, 3}), 1},
      {psd, 2},
      {directCone(XConeKind::Exp, {0, 1, 2}), 3},
      {directCone(XConeKind::Power, {0, 1, 2}), 3},
      {genpow, 5},
      {unknown, 0},
  };
  for (const auto& [cone, degree] : cases) {
    EXPECT_EQ(cone.numel(), static_cast<std::int64_t>(cone.indices.size()));
    // GenPower's own degree() is 5, its entry count, while Cones::degree() below counts the same
    // cone as dim1 + 1, with dim1 = 5 − 3 = 2.
    EXPECT_EQ(cone.degree(), degree) << static_cast<int>(cone.kind);
  }
  Cones cones;
  cones.dir_cones = {genpow, unknown};
  EXPECT_EQ(cones.degree(), 3);  // dim1 + 1 for GenPower, nothing for an unknown kind
}

// ---- life cycle --------------------------------------------------------------

std::vector<const BatchedVector*> workspaces(const Cones& c) {
  return {&c.nonneg_w,
          &c.nonneg_lambda,
          &c.soc_u,
          &c.soc_v,
          &c.soc_d,
          &c.soc_eta,
          &c.soc_hess,
          &c.soc_w,
          &c.soc_lambda,
          &c.exp_hess_dual,
          &c.exp_hess,
          &c.exp_grad,
          &c.exp_z,
          &c.pow_hess_dual,
          &c.pow_hess,
          &c.pow_grad,
          &c.pow_z,
          &c.psd_lambda,
          &c.psd_lambda_inv_sqrt,
          &c.psd_r,
          &c.psd_r_inv,
          &c.psd_hess,
          &c.psd_s_mat,
          &c.psd_z_mat,
          &c.psd_work_mat,
          &c.psd_svec_work,
          &c.genpow_grad,
          &c.genpow_z,
          &c.genpow_hess,
          &c.genpow_p,
          &c.genpow_q,
          &c.genpow_r,
          &c.genpow_d1,
          &c.genpow_d2,
          &c.genpow_mu,
          &c.xcone_w,
          &c.xcone_lambda,
          &c.xcone_eta,
          &c.xcone_hess,
          &c.xcone_work_b,
          &c.xcone_soc_u,
          &c.xcone_soc_v,
          &c.xcone_soc_d,
          &c.xcone_psd_lambda,
          &c.xcone_psd_lambda_inv_sqrt,
          &c.xcone_psd_r,
          &c.xcone_psd_r_inv,
          &c.xcone_psd_hess,
          &c.xcone_psd_mat_a,
          &c.xcone_psd_mat_b,
          &c.xcone_psd_mat_c,
          &c.xcone_psd_entry_work,
          &c.xcone_psd_step_work,
          &c.xcone_genpow_p,
          &c.xcone_genpow_q,
          &c.xcone_genpow_r,
          &c.xcone_genpow_d1,
          &c.xcone_genpow_d2,
          &c.xcone_genpow_pd_axes,
          &c.xcone_genpow_pd_coeffs,
          &c.xcone_genpow_pd_scales,
          &c.xcone_genpow_pd_values,
          &c.xcone_genpow_pd_work,
          &c.genpow_smooth_a,
          &c.genpow_smooth_b,
          &c.genpow_smooth_c,
          &c.genpow_smooth_d,
          &c.genpow_smooth_mat_a,
          &c.genpow_smooth_mat_b,
          &c.genpow_shift_a,
          &c.genpow_shift_b,
          &c.genpow_pd_axes,
          &c.genpow_pd_coeffs,
          &c.genpow_pd_scales,
          &c.genpow_pd_values,
          &c.genpow_pd_work};
}

bool isPlaceholder(const BatchedVector& v) {
  // The state of a workspace before setup sizes it: one entry for one problem, already allocated.
  return v.n == 1 && v.batchSize == 1 && v.data() != nullptr;
}

TEST(ConesLifecycle, DefaultHoldsOnePlaceholderPerWorkspace) {
  const std::uint64_t before = host::counters().liveAllocations;
  const Cones cones;
  // Construction allocates exactly one buffer per workspace and nothing else; handles and
  // scaling_ok wait for setup.
  EXPECT_EQ(host::counters().liveAllocations - before, 76u);
  EXPECT_EQ(workspaces(cones).size(), 76u);
  for (const BatchedVector* v : workspaces(cones)) EXPECT_TRUE(isPlaceholder(*v));
  EXPECT_EQ(cones.setup_batch_size, 0);
  EXPECT_EQ(cones.cusolver_handle, nullptr);
  EXPECT_EQ(cones.scaling_ok, nullptr);
}

Cones mixedCones() {
  Cones cones;
  cones.num_zero_cones = 1;
  cones.num_nonneg_cones = 2;
  cones.soc_cone_dims = {5, 3, 5, 2};
  cones.num_so_cones = 4;
  cones.psd_cone_dims = {3, 1};
  cones.num_psd_cones = 2;
  cones.num_gen_power_cones = 2;
  cones.gen_power_dim1s = {2, 1};
  cones.gen_power_dim2s = {2, 1};
  // Alphas {0.5, 0.5} belong to the 2 + 2 cone and {1.0} to the 1 + 1 cone; after sorting, the
  // smaller cone and its alpha come first, as the copy test shows.
  cones.gen_power_alphas = {0.5, 0.5, 1.0};
  cones.dir_cones = {directCone(XConeKind::SOC, {0, 1})};
  return cones;
}

TEST(ConesLifecycle, CopyTakesTheSpecificationOnly) {
  Cones source = mixedCones();
  source.setup(kBatch, nullptr);
  const std::uint64_t before = host::counters().liveAllocations;
  const Cones copy(source);
  // 76 new placeholders, nothing shared with the source.
  EXPECT_EQ(host::counters().liveAllocations - before, 76u);
  EXPECT_EQ(copy.setup_batch_size, 0);
  // The copy gets the lists as the source's setup left them, sorted ascending, but not the user
  // copies, permutations, device tables, handles or workspaces; with setup_batch_size 0 it can be
  // set up again.
  EXPECT_EQ(copy.soc_cone_dims, (I64{2, 3, 5, 5}));  // the source's reordered list
  EXPECT_EQ(copy.psd_cone_dims, (I64{1, 3}));
  EXPECT_EQ(copy.gen_power_dim1s, (I64{1, 2}));
  EXPECT_EQ(copy.gen_power_alphas, (std::vector<double>{1.0, 0.5, 0.5}));
  EXPECT_TRUE(copy.soc_cone_dims_user.empty());
  EXPECT_TRUE(copy.soc_order.empty());
  EXPECT_TRUE(copy.gen_power_order.empty());
  EXPECT_EQ(copy.num_dir_cones, 1);
  EXPECT_EQ(copy.soc_total, 0);
  EXPECT_EQ(copy.d_soc_dims, nullptr);
  EXPECT_EQ(copy.d_xcone_indices, nullptr);
  EXPECT_EQ(copy.cusolver_handle, nullptr);
  for (const BatchedVector* v : workspaces(copy)) EXPECT_TRUE(isPlaceholder(*v));
  // Totals match because reordering leaves the sums unchanged.
  EXPECT_EQ(copy.total_constraints(), source.total_constraints());
  EXPECT_EQ(copy.degree(), source.degree());
}

TEST(ConesLifecycle, MoveTakesEverythingAndLeavesNothingToRelease) {
  Cones source = mixedCones();
  source.setup(kBatch, nullptr);
  const std::int64_t* socDims = source.d_soc_dims;
  const double* socW = source.soc_w.data();
  const std::uint64_t before = host::counters().liveAllocations;
  {
    Cones target(std::move(source));
    // Moving allocates nothing; the target takes over the source's pointers.
    EXPECT_EQ(host::counters().liveAllocations, before);
    EXPECT_EQ(target.d_soc_dims, socDims);
    EXPECT_EQ(target.soc_w.data(), socW);
    EXPECT_EQ(target.setup_batch_size, kBatch);
    EXPECT_NE(target.cusolver_handle, nullptr);
    EXPECT_NE(target.scaling_ok, nullptr);
    // The source is left with null tables and handles and a batch size of 0, so its destructor
    // releases nothing the target still uses.
    EXPECT_EQ(source.d_soc_dims, nullptr);
    EXPECT_EQ(source.d_xcone_indices, nullptr);
    EXPECT_EQ(source.d_psd_dims, nullptr);
    EXPECT_EQ(source.d_syevd_work, nullptr);
    EXPECT_EQ(source.cusolver_handle, nullptr);
    EXPECT_EQ(source.cublas_handle, nullptr);
    EXPECT_EQ(source.scaling_ok, nullptr);
    EXPECT_EQ(source.d_scaling_ok, nullptr);
    EXPECT_EQ(source.setup_batch_size, 0);
  }
  EXPECT_LT(host::counters().liveAllocations, before);  // the target released them once
}

TEST(ConesLifecycle, SecondSetupChangesNothing) {
  Cones cones = mixedCones();
  cones.setup(kBatch, nullptr);
  const std::int64_t* socDims = cones.d_soc_dims;
  const double* hess = cones.soc_hess.data();
  // A second setup, even with another batch size, is ignored: batch, tables, workspaces and the
  // sorted list stay as they were.
  cones.setup(5, nullptr);
  EXPECT_EQ(cones.setup_batch_size, kBatch);
  EXPECT_EQ(cones.d_soc_dims, socDims);
  EXPECT_EQ(cones.soc_hess.data(), hess);
  EXPECT_EQ(cones.soc_cone_dims, (I64{2, 3, 5, 5}));
}

// ---- validation --------------------------------------------------------------

struct ErrorCase {
  const char* name;
  std::function<void(Cones&)> describe;
  bool invalidArgument;  // else std::runtime_error
  std::string message;
};

TEST(ConesValidation, MessagesInCheckOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case trips one check, sometimes with a later check also violated, so the message pins
  // down which check runs first.
  const ErrorCase cases[] = {
      {"negative count", [](Cones& c) { c.num_exp_cones = -1; }, true,
       "Cones: num_exp_cones must be >= 0, got -1"},
      {"negative SOC count is refused, not overwritten",
       [](Cones& c) {
         // A negative count is refused even though the dimension list could supply a count.
         c.num_so_cones = -2;
         c.soc_cone_dims = {3};
       },
       true, "Cones: num_so_cones must be >= 0, got -2"},
      {"direct-x SOC", [](Cones& c) { c.dir_cones = {directCone(XConeKind::SOC, {4})}; }, true,
       "Cones: direct-x SOC requires >= 2 indices, got 1"},
      {"direct-x PSD order", [](Cones& c) { c.dir_cones = {directCone(XConeKind::PSD, {0})}; },
       true, "Cones: direct-x PSD cone psd_k must be >= 1, got 0"},
      {"direct-x PSD size",
       [](Cones& c) {
         c.dir_cones = {directCone(XConeKind::PSD, {0, 1, 2, 3})};
         c.dir_cones[0].psd_k = 2;
       },
       true, "Cones: direct-x PSD cone indices.size() = 4 but psd_k = 2 requires 3"},
      {"unknown kind before a later invalid entry",
       [](Cones& c) {
         // Direct cones are checked in list order, and the unknown kind raises std::runtime_error
         // before the invalid SOC after it is reached.
         c.dir_cones = {directCone(static_cast<XConeKind>(7), {0}),
                        directCone(XConeKind::SOC, {1})};
       },
       false, "Cones: unknown direct-x cone kind on CUDA."},
      {"direct-x shapes before power alphas",
       [](Cones& c) {
         c.dir_cones = {directCone(XConeKind::SOC, {1})};
         // Direct-x shapes are checked before power alphas.
         c.power_alphas = {1.5};
       },
       true, "Cones: direct-x SOC requires >= 2 indices, got 1"},
      {"power count without alphas", [](Cones& c) { c.num_power_cones = 2; }, true,
       "Cones: power_alphas size (0) must match num_power_cones (2)"},
      {"power alpha 0", [](Cones& c) { c.power_alphas = {0.0}; }, true,
       "Cones: power_alphas[0] = 0.000000 must be in (0, 1) exclusive"},
      {"power alpha 1",
       [](Cones& c) {
         // Power alphas are checked before SOC dimensions, so the invalid dimension 1 is not the
         // one reported. Here and in the case before, num_power_cones is left at 0 and taken from
         // the list length, so the range check fails, not the size check.
         c.power_alphas = {0.5, 1.0};
         c.soc_cone_dims = {1};
       },
       true, "Cones: power_alphas[1] = 1.000000 must be in (0, 1) exclusive"},
      {"SOC dimension before PSD order",
       [](Cones& c) {
         c.soc_cone_dims = {3, 1};
         // SOC dimensions are checked before PSD orders.
         c.psd_cone_dims = {0};
       },
       true, "Cones: soc_cone_dims[1] = 1 must be >= 2"},
      {"PSD order before generalized power lists",
       [](Cones& c) {
         c.psd_cone_dims = {2, 0};
         // PSD orders are checked before the generalized power list lengths.
         c.num_gen_power_cones = 1;
       },
       true, "Cones: psd_cone_dims[1] = 0 must be >= 1"},
      {"generalized power list lengths", [](Cones& c) { c.num_gen_power_cones = 2; }, true,
       "Cones: gen_power_dim1s/gen_power_dim2s size must match num_gen_power_cones"},
      {"generalized power dim1",
       [](Cones& c) {
         // With num_gen_power_cones left at 0 the count comes from the lists, so only the
         // dimension check fails.
         c.gen_power_dim1s = {0};
         c.gen_power_dim2s = {1};
       },
       true, "Cones: gen_power_dim1s[0] must be >= 1"},
      {"generalized power dim2",
       [](Cones& c) {
         c.gen_power_dim1s = {1, 1};
         // Dimension checks run before the alpha checks, which these alphas would pass.
         c.gen_power_dim2s = {1, 0};
         c.gen_power_alphas = {1.0, 1.0};
       },
       true, "Cones: gen_power_dim2s[1] must be >= 1"},
      {"generalized power alpha count",
       [](Cones& c) {
         c.gen_power_dim1s = {2};
         c.gen_power_dim2s = {1};
         // The alpha count must equal the sum of dim1s, here 2.
         c.gen_power_alphas = {0.2, 0.3, 0.5};
       },
       true, "Cones: gen_power_alphas size (3) must equal sum of gen_power_dim1s (2)"},
      {"generalized power alpha sign",
       [](Cones& c) {
         c.gen_power_dim1s = {2};
         c.gen_power_dim2s = {1};
         // These sum to 1, so only the sign check rejects them.
         c.gen_power_alphas = {-0.5, 1.5};
       },
       true, "Cones: gen_power_alphas values must be > 0"},
      {"generalized power NaN alpha",
       [nan](Cones& c) {
         c.gen_power_dim1s = {2};
         c.gen_power_dim2s = {1};
         // NaN fails the > 0 test and gets the same message.
         c.gen_power_alphas = {nan, 0.5};
       },
       true, "Cones: gen_power_alphas values must be > 0"},
      {"generalized power sum names the ascending position",
       [](Cones& c) {
         c.gen_power_dim1s = {2, 2};
         c.gen_power_dim2s = {3, 1};
         // User cone 1, of size 3, sorts ahead of user cone 0, of size 5, so its sum, off by 3e-8,
         // is reported as cone 0; six decimals show it as 1.000000.
         c.gen_power_alphas = {0.5, 0.5, 0.5, 0.5 + 3e-8};
       },
       true, "Cones: gen_power_alphas for cone 0 must sum to 1, got 1.000000"},
      {"slack generalized power before direct-x checks",
       [](Cones& c) {
         c.gen_power_dim1s = {1};
         c.gen_power_dim2s = {1};
         c.gen_power_alphas = {0.5};
         // The slack generalized power sum is reported even with a two-index exponential direct
         // cone in the list.
         c.dir_cones = {directCone(XConeKind::Exp, {0, 1})};
       },
       true, "Cones: gen_power_alphas for cone 0 must sum to 1, got 0.500000"},
  };
  for (const ErrorCase& test : cases) {
    SCOPED_TRACE(test.name);
    Cones cones;
    test.describe(cones);
    auto body = [&] { cones.setup(kBatch, nullptr); };
    if (test.invalidArgument) {
      expectThrowWithMessage<std::invalid_argument>(body, test.message);
    } else {
      expectThrowWithMessage<std::runtime_error>(body, test.message);
    }
  }
}

TEST(ConesValidation, NaNExponentsFailTheRangeTests) {
  Cones cones;
  cones.power_alphas = {0.5, std::numeric_limits<double>::quiet_NaN()};
  try {
    cones.setup(kBatch, nullptr);
    ADD_FAILURE() << "NaN power alpha accepted";
  } catch (const std::invalid_argument& error) {
    // NaN can print differently across platforms, so only the prefix is compared; rfind at
    // position 0 tests for a prefix.
    EXPECT_EQ(std::string(error.what()).rfind("Cones: power_alphas[1] = ", 0), 0u);
  }
}

TEST(ConesValidation, BoundaryValuesThatPass) {
  Cones cones;
  // Exponents just inside (0, 1) pass, and a generalized power sum off by 1e-8 is accepted where
  // 3e-8 above is not.
  cones.power_alphas = {1e-12, 1.0 - 1e-12};
  cones.gen_power_dim1s = {2};
  cones.gen_power_dim2s = {1};
  cones.gen_power_alphas = {0.5, 0.5 + 1e-8};
  EXPECT_NO_THROW(cones.setup(kBatch, nullptr));
  // Both counts are taken from the list lengths.
  EXPECT_EQ(cones.num_power_cones, 2);
  EXPECT_EQ(cones.num_gen_power_cones, 1);
}

TEST(ConesValidation, TotalsBeyondThirtyTwoBitsAreRefusedBeforeAllocating) {
  // Each total overflows a signed 32-bit index. Order 460 has 460 · 461 / 2 = 106030 packed
  // entries and a packed Hessian of 106030 · 106031 / 2, about 5.6e9. The other cases are 2^29
  // exponential cones at 6 Hessian entries each, 2^31 nonnegative rows, and two SOC of 2^30 rows.
  const std::pair<const char*, std::function<void(Cones&)>> cases[] = {
      {"PSD of order 460", [](Cones& c) { c.psd_cone_dims = {460}; }},
      {"exponential workspace", [](Cones& c) { c.num_exp_cones = std::int64_t{1} << 29; }},
      {"nonnegative rows", [](Cones& c) { c.num_nonneg_cones = std::int64_t{1} << 31; }},
      {"SOC rows",
       [](Cones& c) {
         c.soc_cone_dims = {std::int64_t{1} << 30, std::int64_t{1} << 30};
       }},
  };
  for (const auto& [name, describe] : cases) {
    Cones cones;
    describe(cones);
    const std::uint64_t bytes = host::counters().bytesAllocated;
    EXPECT_THROW(cones.setup(kBatch, nullptr), std::overflow_error) << name;
    // Less than 1 MiB allocated shows that the check runs before the large buffers are allocated.
    EXPECT_LT(host::counters().bytesAllocated - bytes, 1u << 20) << name;
  }
}

TEST(ConesValidation, BatchSizeOutsideTheAdmittedRangeIsRefused) {
  Cones cones;
  cones.num_nonneg_cones = 1;
  // A batch of 0 is refused and leaves the object not set up.
  EXPECT_THROW(cones.setup(0, nullptr), std::invalid_argument);
  EXPECT_EQ(cones.setup_batch_size, 0);
}

// ---- ordering and tables ---------------------------------------------------------

TEST(ConesSetup, OnlyZeroAndNonnegativeCones) {
  Cones cones;
  cones.num_zero_cones = 2;
  cones.num_nonneg_cones = 3;
  cones.setup(kBatch, nullptr);
  // nonneg_w and nonneg_lambda get 3 rows per problem and start at zero.
  EXPECT_EQ(cones.nonneg_w.n, 3);
  EXPECT_EQ(cones.nonneg_w.batchSize, kBatch);
  EXPECT_EQ(cones.nonneg_lambda.n, 3);
  EXPECT_EQ(readVector(cones.nonneg_w), std::vector<double>(6, 0.0));
  const auto all = workspaces(cones);
  // Every other workspace stays a placeholder; starting at 2 relies on the order in workspaces().
  for (std::size_t i = 2; i < all.size(); ++i) EXPECT_TRUE(isPlaceholder(*all[i])) << i;
  EXPECT_EQ(cones.d_soc_dims, nullptr);
  EXPECT_EQ(cones.d_psd_dims, nullptr);
  EXPECT_EQ(cones.d_genpow_dims, nullptr);
  EXPECT_EQ(cones.d_power_alphas, nullptr);
  EXPECT_EQ(cones.d_xcone_kinds, nullptr);
  EXPECT_EQ(cones.cusolver_handle, nullptr);
  EXPECT_EQ(cones.cublas_handle, nullptr);
  EXPECT_EQ(cones.d_solver_info, nullptr);
  // scaling_ok is a host array with one flag per problem, set to 1.
  ASSERT_NE(cones.scaling_ok, nullptr);
  EXPECT_NE(cones.d_scaling_ok, nullptr);
  for (std::int64_t b = 0; b < kBatch; ++b) EXPECT_EQ(cones.scaling_ok[b], 1);
}

TEST(ConesSetup, SecondOrderConesInAscendingOrder) {
  Cones cones;
  cones.soc_cone_dims = {5, 3, 5, 2};
  cones.setup(kBatch, nullptr);
  EXPECT_EQ(cones.num_so_cones, 4);
  // soc_order maps each sorted position to a user index; the two size-5 cones keep their user
  // order, 0 then 2.
  EXPECT_EQ(cones.soc_order, (I64{3, 1, 0, 2}));
  EXPECT_EQ(cones.soc_cone_dims, (I64{2, 3, 5, 5}));
  EXPECT_EQ(cones.soc_cone_dims_user, (I64{5, 3, 5, 2}));
  EXPECT_EQ(readTable(cones.d_soc_dims, 4), (I64{2, 3, 5, 5}));
  // This table gives where each sorted cone sits in the user's slack rows. User dims 5, 3, 5, 2
  // start at 0, 5, 8, 13, and sorted cone 0 is user cone 3 at 13.
  EXPECT_EQ(readTable(cones.d_soc_slack_offsets, 4), (I64{13, 5, 0, 8}));
  EXPECT_EQ(readTable(cones.d_soc_offsets, 5), (I64{0, 2, 5, 10, 15}));
  // Cones up to size 4 keep a packed Hessian of d(d + 1)/2 entries (3 and 6 here), and larger ones
  // keep d entries (5 and 5).
  EXPECT_EQ(readTable(cones.d_soc_hess_offsets, 5), (I64{0, 3, 9, 14, 19}));
  // Packed offsets use d(d + 1)/2 for every cone: 3, 6, 15, 15.
  EXPECT_EQ(readTable(cones.d_soc_packed_offsets, 5), (I64{0, 3, 9, 24, 39}));
  // Only large cones take space here, 5 each; small cones get large index −1.
  EXPECT_EQ(readTable(cones.d_soc_large_offsets, 5), (I64{0, 0, 0, 5, 10}));
  EXPECT_EQ(readTable(cones.d_soc_large_index, 4), (I64{-1, -1, 0, 1}));
  EXPECT_EQ(cones.soc_total, 15);
  EXPECT_EQ(cones.soc_hess_total, 19);
  EXPECT_EQ(cones.soc_packed_total, 39);
  EXPECT_EQ(cones.num_large_soc, 2);
  EXPECT_EQ(cones.num_large_soc_scaling, 2);
  // soc_d and soc_eta hold one value per cone, the others one per entry.
  const std::pair<const BatchedVector*, std::int64_t> sizes[] = {
      {&cones.soc_u, 15},    {&cones.soc_v, 15}, {&cones.soc_d, 4},      {&cones.soc_eta, 4},
      {&cones.soc_hess, 19}, {&cones.soc_w, 15}, {&cones.soc_lambda, 15}};
  for (const auto& [v, n] : sizes) {
    EXPECT_EQ(v->n, n);
    EXPECT_EQ(v->batchSize, kBatch);
  }
}

TEST(ConesSetup, SecondOrderSizeFourIsSmallFiveIsLarge) {
  Cones cones;
  cones.soc_cone_dims = {5, 4};
  cones.setup(1, nullptr);
  // Size 4 takes 4 · 5 / 2 = 10 Hessian entries and size 5 only 5, and only size 5 gets a large
  // index.
  EXPECT_EQ(readTable(cones.d_soc_hess_offsets, 3), (I64{0, 10, 15}));
  EXPECT_EQ(readTable(cones.d_soc_large_index, 2), (I64{-1, 0}));
}

TEST(ConesSetup, PsdConesInAscendingOrderWithDenseState) {
  Cones cones;
  cones.psd_cone_dims = {3, 1, 2};
  cones.setup(kBatch, nullptr);
  EXPECT_EQ(cones.num_psd_cones, 3);
  // psd_order again maps each sorted position to a user index; user orders 3, 1, 2 give slack
  // offsets 6, 7 and 0.
  EXPECT_EQ(cones.psd_order, (I64{1, 2, 0}));
  EXPECT_EQ(cones.psd_cone_dims, (I64{1, 2, 3}));
  EXPECT_EQ(cones.psd_cone_dims_user, (I64{3, 1, 2}));
  EXPECT_EQ(readTable(cones.d_psd_dims, 3), (I64{1, 2, 3}));
  // svec sizes k(k+1)/2 are 1, 3 and 6; the Hessians hold s(s+1)/2 of those, 1, 6 and 21; the
  // dense matrices hold k², 1, 4 and 9.
  EXPECT_EQ(readTable(cones.d_psd_svec_offsets, 4), (I64{0, 1, 4, 10}));
  EXPECT_EQ(readTable(cones.d_psd_slack_offsets, 3), (I64{6, 7, 0}));
  EXPECT_EQ(readTable(cones.d_psd_hess_offsets, 4), (I64{0, 1, 7, 28}));
  EXPECT_EQ(readTable(cones.d_psd_dim_offsets, 4), (I64{0, 1, 3, 6}));
  EXPECT_EQ(readTable(cones.d_psd_dim_sq_offsets, 4), (I64{0, 1, 5, 14}));
  EXPECT_EQ(cones.psd_svec_total, 10);
  EXPECT_EQ(cones.psd_dim_total, 6);
  EXPECT_EQ(cones.psd_dim_sq_total, 14);
  EXPECT_EQ(cones.psd_hess_total, 28);
  EXPECT_EQ(cones.psd_hess.n, 28);
  EXPECT_EQ(cones.psd_r.n, 14);
  EXPECT_EQ(cones.psd_svec_work.n, 10);
  EXPECT_NE(cones.cusolver_handle, nullptr);
  EXPECT_NE(cones.cublas_handle, nullptr);
  EXPECT_NE(cones.d_solver_info, nullptr);
  int syevd = -1;
  // syevd_lwork equals the buffer size the solver reports for the largest order, 3.
  cusolverDnDsyevd_bufferSize(cones.cusolver_handle, CUSOLVER_EIG_MODE_VECTOR,
                              CUBLAS_FILL_MODE_LOWER, 3, nullptr, 3, nullptr, &syevd);
  EXPECT_EQ(cones.syevd_lwork, syevd);
}

TEST(ConesSetup, DirectPsdConeAloneSizesTheDenseState) {
  Cones cones;
  // Order 4 needs 4 · 5 / 2 = 10 indices.
  cones.dir_cones = {directCone(XConeKind::PSD, I64{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})};
  cones.dir_cones[0].psd_k = 4;
  cones.setup(1, nullptr);
  ASSERT_NE(cones.cusolver_handle, nullptr);
  EXPECT_NE(cones.cublas_handle, nullptr);
  // A direct PSD cone alone still creates both handles and sizes the solver workspaces for order
  // 4, while the slack PSD count stays 0.
  int potrf = -1, syevd = -1, gesvd = -1;
  cusolverDnDpotrf_bufferSize(cones.cusolver_handle, CUBLAS_FILL_MODE_LOWER, 4, nullptr, 4, &potrf);
  cusolverDnDsyevd_bufferSize(cones.cusolver_handle, CUSOLVER_EIG_MODE_VECTOR,
                              CUBLAS_FILL_MODE_LOWER, 4, nullptr, 4, nullptr, &syevd);
  cusolverDnDgesvd_bufferSize(cones.cusolver_handle, 4, 4, &gesvd);
  EXPECT_EQ(cones.potrf_lwork, potrf);
  EXPECT_EQ(cones.syevd_lwork, syevd);
  EXPECT_EQ(cones.gesvd_lwork, gesvd);
  EXPECT_EQ(cones.num_psd_cones, 0);
}

TEST(ConesSetup, GeneralizedPowerConesInAscendingOrder) {
  Cones cones;
  cones.gen_power_dim1s = {3, 1, 2};
  cones.gen_power_dim2s = {2, 1, 2};
  cones.gen_power_alphas = {0.2, 0.3, 0.5, 1.0, 0.25, 0.75};
  cones.setup(kBatch, nullptr);
  EXPECT_EQ(cones.num_gen_power_cones, 3);
  // User cone sizes 5, 2 and 4 sort to 2, 4, 5, and the alphas move with their cones.
  EXPECT_EQ(cones.gen_power_order, (I64{1, 2, 0}));
  EXPECT_EQ(cones.gen_power_dim1s, (I64{1, 2, 3}));
  EXPECT_EQ(cones.gen_power_dim2s, (I64{1, 2, 2}));
  EXPECT_EQ(cones.gen_power_alphas, (std::vector<double>{1.0, 0.25, 0.75, 0.2, 0.3, 0.5}));
  EXPECT_EQ(cones.gen_power_dim1s_user, (I64{3, 1, 2}));
  EXPECT_EQ(cones.gen_power_alphas_user, (std::vector<double>{0.2, 0.3, 0.5, 1.0, 0.25, 0.75}));
  EXPECT_EQ(readTable(cones.d_genpow_alphas, 6), cones.gen_power_alphas);
  EXPECT_EQ(readTable(cones.d_genpow_dims, 3), (I64{2, 4, 5}));
  // User cones start at 0, 5 and 7, so sorted cones 0, 1, 2 sit at 5, 7 and 0.
  EXPECT_EQ(readTable(cones.d_genpow_slack_offsets, 3), (I64{5, 7, 0}));
  EXPECT_EQ(readTable(cones.d_genpow_offsets, 4), (I64{0, 2, 6, 11}));
  // Alpha offsets step by dim1: 1, 2, 3.
  EXPECT_EQ(readTable(cones.d_genpow_alpha_offsets, 4), (I64{0, 1, 3, 6}));
  // As for SOC, sizes 2 and 4 get d(d+1)/2 = 3 and 10 Hessian entries, and the size-5 cone, the
  // only large one, gets 5.
  EXPECT_EQ(readTable(cones.d_genpow_hess_offsets, 4), (I64{0, 3, 13, 18}));
  // Packed sizes are 3 + 10 + 15 = 28, and squares are 4 + 16 + 25 = 45.
  EXPECT_EQ(readTable(cones.d_genpow_packed_offsets, 4), (I64{0, 3, 13, 28}));
  EXPECT_EQ(readTable(cones.d_genpow_dim_sq_offsets, 4), (I64{0, 4, 20, 45}));
  EXPECT_EQ(readTable(cones.d_genpow_large_offsets, 4), (I64{0, 0, 0, 5}));
  EXPECT_EQ(readTable(cones.d_genpow_large_index, 3), (I64{-1, -1, 0}));
  EXPECT_EQ(cones.genpow_total, 11);
  EXPECT_EQ(cones.genpow_rows, 11);
  EXPECT_EQ(cones.genpow_dim1_total, 6);
  EXPECT_EQ(cones.genpow_dim2_total, 5);
  EXPECT_EQ(cones.genpow_hess_total, 18);
  EXPECT_EQ(cones.genpow_dim_sq_total, 45);
  EXPECT_EQ(cones.num_large_genpow, 1);
  EXPECT_EQ(cones.num_wide_genpow, 0);
  // Six axes per entry give 6 · 11 = 66, the layout the KKT test also uses.
  EXPECT_EQ(cones.genpow_pd_axes.n, 66);
  EXPECT_EQ(cones.genpow_pd_work.n, 88);
  // Scales start at 1 and coefficients at 0 for every problem.
  EXPECT_EQ(readVector(cones.genpow_pd_scales), std::vector<double>(18 * kBatch, 1.0));
  EXPECT_EQ(readVector(cones.genpow_pd_coeffs), std::vector<double>(18 * kBatch, 0.0));
}

TEST(ConesSetup, GeneralizedPowerWidthThreshold) {
  // dim2 31 gives a 32-entry cone, which is large but not wide; dim2 32 gives 33 entries and is
  // wide.
  for (const auto& [dim2, wide] : {std::pair{31, 0}, std::pair{32, 1}}) {
    Cones cones;
    cones.gen_power_dim1s = {1};
    cones.gen_power_dim2s = {dim2};
    cones.gen_power_alphas = {1.0};
    cones.setup(1, nullptr);
    EXPECT_EQ(cones.num_large_genpow, 1);
    EXPECT_EQ(cones.num_wide_genpow, wide) << "dimension " << dim2 + 1;
  }
}

TEST(ConesSetup, ExponentialAndPowerWorkspaces) {
  Cones cones;
  cones.num_exp_cones = 2;
  cones.power_alphas = {0.25, 0.5, 0.75};
  cones.setup(kBatch, nullptr);
  // Two exponential cones take 6 Hessian and 3 gradient entries each; three power cones take 6 and
  // 3 each, with the count taken from the alphas.
  EXPECT_EQ(cones.exp_hess.n, 12);
  EXPECT_EQ(cones.exp_grad.n, 6);
  EXPECT_EQ(cones.pow_hess_dual.n, 18);
  EXPECT_EQ(cones.pow_z.n, 9);
  EXPECT_EQ(cones.pow_z.batchSize, kBatch);
  EXPECT_EQ(readTable(cones.d_power_alphas, 3), (std::vector<double>{0.25, 0.5, 0.75}));
}

}  // namespace
}  // namespace zerbal
