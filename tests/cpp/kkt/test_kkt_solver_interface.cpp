/*
 * Checks the default behaviour that the KKTSolver interface gives its optional operations. It uses
 * a subclass that turns every required operation into a no-op and records only its solve calls.
 * Each test calls through a KKTSolver reference or pointer, so the base implementations are the
 * ones that run. The tests check that solveWithConst passes its rhs, solution and stream straight
 * to solve, and that the direct-cone hooks never solve. They check that xconeView is all zero
 * words and that deleting through the base reaches the derived destructor. They also check that
 * check_cublas builds its error text from file, line and status.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kkt/check_cublas.h"
#include "kkt/kkt_solver.h"

namespace zerbal {
namespace {

// Implements only the operations the interface leaves open and records what
// reaches solve, so that the defaults can be observed.
class RecordingSolver : public KKTSolver {
 public:
  // Pointers and stream from the most recent solve call; the tests compare them by identity, never
  // by content.
  const double* lastRhs = nullptr;
  double* lastSol = nullptr;
  cudaStream_t lastStream = nullptr;
  // Counts solve calls, so a test can show that a default hook never reaches solve.
  int solves = 0;

  void populate(const CSR&, const CSR&, cudaStream_t) override {}
  void updateHBlocks(Cones&, const double*, cudaStream_t) override {}
  bool update(Cones&, const BatchedVector&, const BatchedVector&, const BatchedVector&, int, double,
              double, bool, const BatchedVector&, const BatchedVector&, BatchedVector&,
              BatchedVector&, BatchedVector&, BatchedVector&, BatchedVector&,
              cudaStream_t) override {
    return true;
  }
  bool updateAndFactor(Cones&, const BatchedVector&, const BatchedVector&, const BatchedVector&,
                       int, double, double, bool, cudaStream_t) override {
    return true;
  }
  bool updateFactorOnly(Cones&, const BatchedVector&, const BatchedVector&, const BatchedVector&,
                        int, double, double, bool, const BatchedVector&, const BatchedVector&,
                        BatchedVector&, BatchedVector&, BatchedVector&, BatchedVector&,
                        BatchedVector&, cudaStream_t) override {
    return true;
  }
  // The only override with behaviour: it keeps its arguments and counts the call, touching neither
  // buffer.
  void solve(const double* rhs, double* sol, cudaStream_t stream) override {
    lastRhs = rhs;
    lastSol = sol;
    lastStream = stream;
    ++solves;
  }
  void solve2(const double*, double*, cudaStream_t) override {}
  bool factor(bool, cudaStream_t, double, double) override { return true; }
  std::size_t memoryUsage() const override { return 0; }
  // Gives the ownership test a value that can only come from this class, reached through the base
  // pointer.
  int solverType() const override { return 3; }
};

TEST(KKTSolverDefaults, SolveWithConstForwardsToSolveAndLeavesTheConstantSolution) {
  RecordingSolver solver;
  const double rhs[2] = {1.0, 2.0};
  double sol[2] = {0.0, 0.0};
  double xConst[1] = {7.0};
  double zConst[1] = {9.0};
  // The stream is only compared for equality, because the recording solve stores it and launches
  // no work.
  cudaStream_t stream = reinterpret_cast<cudaStream_t>(0x10);
  KKTSolver& base = solver;
  base.solveWithConst(rhs, sol, xConst, zConst, stream);
  EXPECT_EQ(solver.solves, 1);
  EXPECT_EQ(solver.lastRhs, rhs);
  EXPECT_EQ(solver.lastSol, sol);
  EXPECT_EQ(solver.lastStream, stream);
  // The constant-solution buffers keep their values, so the default writes nothing into them.
  EXPECT_EQ(xConst[0], 7.0);
  EXPECT_EQ(zConst[0], 9.0);
}

TEST(KKTSolverDefaults, DirectConeHooksDoNothingAndTheViewIsSeventeenZeroWords) {
  RecordingSolver solver;
  KKTSolver& base = solver;
  Cones cones;
  base.setCublasHandle(reinterpret_cast<cublasHandle_t>(0x20));
  base.snapshotXconeSlots(cones, nullptr);
  base.refreshXconeHs(cones, nullptr);
  EXPECT_EQ(solver.solves, 0);

  const KKTXconeView view = base.xconeView();
  // The static_assert fixes the view's size, so the byte copy below reads exactly seventeen 64-bit
  // words; any change to the view's layout fails to compile here.
  static_assert(sizeof(view) == 17 * sizeof(std::int64_t));
  std::int64_t words[17];
  std::memcpy(words, &view, sizeof(words));
  for (std::int64_t word : words) EXPECT_EQ(word, 0);
}

TEST(KKTSolverDefaults, OwnedThroughTheInterfaceAndDestroyedVirtually) {
  // Static, so the local struct's destructor can count into it without a capture.
  static int destroyed = 0;
  struct Counted final : RecordingSolver {
    ~Counted() override { ++destroyed; }
  };
  std::unique_ptr<KKTSolver> owner = std::make_unique<Counted>();
  EXPECT_EQ(owner->solverType(), 3);
  // Destroying through the base pointer runs Counted's destructor only if KKTSolver's destructor
  // is virtual.
  owner.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(CheckCublas, SuccessIsSilentAndFailuresNameFileLineAndStatus) {
  EXPECT_NO_THROW(check_cublas(CUBLAS_STATUS_SUCCESS, 12));
  for (cublasStatus_t status : {CUBLAS_STATUS_NOT_INITIALIZED, CUBLAS_STATUS_INVALID_VALUE}) {
    // The line is captured here and passed as check_cublas's line argument, and the message is
    // expected to carry this test file's name with it.
    const int line = __LINE__;
    try {
      check_cublas(status, line);
      // Reached only if check_cublas returns normally for a failing status.
      ADD_FAILURE() << "no exception for status " << static_cast<int>(status);
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), std::string("cuBLAS error at ") + __FILE__ + ":" +
                                               std::to_string(line) + ": " +
                                               cublasGetStatusString(status));
    }
  }
}

}  // namespace
}  // namespace zerbal
