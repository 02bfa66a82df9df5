/*
 * Tests construction of CompiledSolver from one small fixed structure. It checks record sizes,
 * that the yolo and generalized-power arrays exist only when asked for, and the messages for bad
 * direct-x indices, batch sizes and settings. It also checks that every allocation failure during
 * construction throws and leaves no live allocation. SmallStructure holds compressed offset and
 * column arrays for P and A and builds a solver for a given batch size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cone_test_support.h"
#include "ipm/compiled_solver.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::expectThrowWithMessage;
using I64 = std::vector<std::int64_t>;

// min x0 + x1 + x2 s.t. two nonnegative rows over three variables, P diagonal.
struct SmallStructure {
  // n + 1 offsets with one entry per column: a diagonal P over three variables.
  I64 pOffsets{0, 1, 2, 3};
  I64 pColumns{0, 1, 2};
  // m + 1 offsets: row 0 holds columns 0 and 1, row 1 holds column 2.
  I64 aOffsets{0, 2, 3};
  I64 aColumns{0, 1, 2};
  Cones cones;
  Settings settings;

  SmallStructure() {
    // Two nonnegative cones, one per row of A.
    cones.num_nonneg_cones = 2;
    settings.verbose = false;
  }

  CompiledSolver build(std::int64_t batch) const {
    // n = 3, m = 2, then P's arrays with 3 nonzeros and A's arrays with 3 nonzeros.
    return CompiledSolver(3, 2, batch, pOffsets.data(), pColumns.data(), 3, aOffsets.data(),
                          aColumns.data(), 3, cones, settings);
  }
};

TEST(CompiledSolver, RecordsAreSizedForTheStructure) {
  SmallStructure structure;
  const CompiledSolver solver = structure.build(4);
  EXPECT_EQ(solver.n(), 3);
  EXPECT_EQ(solver.m(), 2);
  EXPECT_EQ(solver.batchSize(), 4);
  // packedLength is n + m = 3 + 2.
  EXPECT_EQ(solver.packedLength(), 5);
  EXPECT_EQ(solver.iterate.x.n, 3);
  EXPECT_EQ(solver.iterate.z.batchSize, 4);
  // Without direct-x cones the records keep one z_x entry per problem.
  EXPECT_EQ(solver.iterate.z_x.n, 1);
  EXPECT_EQ(solver.solution.saved_z_x.n, 0);
  EXPECT_EQ(solver.yolo_z_x.n, 1);
  EXPECT_EQ(solver.yolo_z_x.batchSize, 1);
  EXPECT_EQ(solver.yolo_nan_flags, nullptr);
  EXPECT_EQ(solver.pd_enabled, nullptr);
  EXPECT_EQ(solver.info.status_host, std::vector<SolverStatus>(4, SolverStatus::Unsolved));
  // No problem has terminated right after construction.
  EXPECT_EQ(solver.info.terminated_count->load(), 0);
  EXPECT_EQ(solver.inf_b_flags, std::vector<int>(4, 0));
  EXPECT_FALSE(solver.setup_done);
  EXPECT_FALSE(solver.equilibration_computed);
}

TEST(CompiledSolver, YoloAndGeneralizedPowerArraysExistOnlyWhenAsked) {
  SmallStructure structure;
  structure.settings.yolo = true;
  // A generalized power cone over all three variables; both records then size z_x to its three
  // indices.
  SupportedXConeT genpow = directCone(XConeKind::GenPower, {0, 1, 2});
  genpow.gen_power_alphas = {0.5, 0.5};
  genpow.gen_power_dim2 = 1;
  structure.cones.dir_cones = {genpow};
  const CompiledSolver solver = structure.build(2);
  EXPECT_NE(solver.yolo_nan_flags, nullptr);
  EXPECT_NE(solver.pd_enabled, nullptr);
  EXPECT_EQ(solver.yolo_z_x.n, 3);
  EXPECT_EQ(solver.yolo_z_x.batchSize, 2);
  EXPECT_EQ(solver.iterate.z_x.n, 3);
  EXPECT_EQ(solver.solution.saved_z_x.n, 3);
}

TEST(CompiledSolver, DirectIndicesMustBeInRangeAndDisjoint) {
  struct Case {
    std::vector<I64> cones;
    std::string message;
  };
  // Indices lie in [0, n) with n = 3; a repeat inside one cone and a repeat across cones get
  // different messages, the latter naming both cones.
  const Case cases[] = {
      {{{0}, {3}}, "CompiledSolver: dir_cones[1] index 3 out of range [0, 3)"},
      {{{-1}}, "CompiledSolver: dir_cones[0] index -1 out of range [0, 3)"},
      {{{1, 1}},
       "CompiledSolver: dir_cones index 1 appears twice in dir_cones[0]; indices "
       "must be disjoint across all direct-x cones"},
      {{{2}, {0}, {2}},
       "CompiledSolver: dir_cones index 2 appears in both dir_cones[0] and dir_cones[2]; indices "
       "must be disjoint across all direct-x cones"},
  };
  for (const Case& c : cases) {
    SmallStructure structure;
    for (const I64& indices : c.cones) {
      structure.cones.dir_cones.push_back(directCone(XConeKind::Nonneg, indices));
    }
    expectThrowWithMessage<std::invalid_argument>([&] { structure.build(1); }, c.message);
  }
}

TEST(CompiledSolver, BatchLimit) {
  SmallStructure structure;
  // 65536 is accepted and 65537 rejected, so the limit is inclusive.
  EXPECT_NO_THROW(structure.build(65536));
  expectThrowWithMessage<std::invalid_argument>([&] { structure.build(65537); },
                                                "Batch size must be less than or equal to 65536");
}

TEST(CompiledSolver, RefusesSettingsThatWouldHangOrDivideByZero) {
  struct Case {
    void (*set)(IPMSettings&);
    std::string message;
  };
  // Captureless lambdas convert to the function pointer in Case; each changes one field. NaN fails
  // the (0, 1) check like an end point, and 0.999 passes below.
  const Case cases[] = {
      {[](IPMSettings& s) { s.linesearch_backtrack_step = 1.0; },
       "Settings: linesearch_backtrack_step must lie in (0, 1)"},
      {[](IPMSettings& s) { s.linesearch_backtrack_step = 0.0; },
       "Settings: linesearch_backtrack_step must lie in (0, 1)"},
      {[](IPMSettings& s) { s.max_step_fraction = 1.0; },
       "Settings: max_step_fraction must lie in (0, 1)"},
      {[](IPMSettings& s) { s.max_step_fraction = std::nan(""); },
       "Settings: max_step_fraction must lie in (0, 1)"},
      {[](IPMSettings& s) { s.tol_ktratio = 0.0; },
       "Settings: tol_ktratio must be positive and finite"},
      {[](IPMSettings& s) { s.tol_gap_abs = s.tol_gap_rel = 0.0; },
       "Settings: tol_gap_abs must be positive when tol_gap_rel is 0"},
      {[](IPMSettings& s) { s.reduced_tol_ktratio = -1.0; },
       "Settings: reduced_tol_ktratio must be positive and finite"},
  };
  for (const Case& c : cases) {
    SmallStructure structure;
    c.set(structure.settings.ipm);
    expectThrowWithMessage<std::invalid_argument>([&] { structure.build(1); }, c.message);
  }
  SmallStructure edge;
  edge.settings.ipm.max_step_fraction = 0.999;
  EXPECT_NO_THROW(edge.build(1));
}

// Whichever allocation fails (device memory or the mapped counter), the
// construction throws and leaves nothing allocated.
TEST(CompiledSolver, FailedAllocationLeavesNothingBehind) {
  SmallStructure structure;
  structure.settings.yolo = true;
  structure.cones.dir_cones = {directCone(XConeKind::Nonneg, {1})};
  // A first build leaves only the per-thread staging of the cone set-up.
  structure.build(2);
  // Baseline taken after the first build so its per-thread staging is not counted as a leak.
  const std::uint64_t before = host::counters().liveAllocations;
  bool built = false;
  // The KKT solver reports a failed warm-up on standard error; expected here.
  ::testing::internal::CaptureStderr();
  // Fails allocation 1, 2, 3 and so on until a build completes, so each allocation in construction
  // fails once; 2000 bounds the loop.
  for (std::uint64_t nth = 1; !built && nth < 2000; ++nth) {
    host::failNthAllocation(nth);
    try {
      structure.build(2);
      built = true;
    } catch (const std::exception&) {
      // Clears CUDA's last error so a failure does not carry into the next attempt.
      cudaGetLastError();
    }
    // Zero turns injected failure off before the counts are compared.
    host::failNthAllocation(0);
    // A completed build's solver is destroyed at the end of its statement, so the count must
    // return to the baseline in every round.
    if (host::counters().liveAllocations != before) {
      ADD_FAILURE() << "allocations left behind when allocation " << nth << " failed";
      break;
    }
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(built);
}

}  // namespace
}  // namespace zerbal
