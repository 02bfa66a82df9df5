// Whole solves through the native solver, each result checked by the
// host oracle of ipm_solve_support.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../cone_test_support.h"
#include "../ipm_solve_support.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::genpowCone;
using testing::Instance;
using testing::powerCone;
using testing::psdCone;
using testing::quietSettings;
using testing::readTable;
using testing::Result;
using testing::slice;
using testing::solveOnce;
using testing::Vec;

// Used as a bound in b: +inf makes a row impose nothing, and -inf makes a row that no x can
// satisfy.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A named cone layout for the planted end-to-end solves. n is the variable count, quadratic asks
// plantFeasible for a P term, and describe fills only the cone counts and dimensions; the row
// count is derived from them in planted.
struct ConeCase {
  const char* name;
  std::int64_t n;
  bool quadratic;
  std::function<void(Cones&)> describe;
};

// The order is required: describe must fill the cones before m is read from total_constraints, and
// plantFeasible runs last so it sees n, m, the cones and the batch. A fixed seed makes every
// instance reproducible.
Instance planted(const ConeCase& c, std::int64_t batch, unsigned seed) {
  Instance in;
  in.n = c.n;
  in.batch = batch;
  c.describe(in.cones);
  in.m = in.cones.total_constraints();
  testing::plantFeasible(in, c.quadratic, seed);
  return in;
}

// The name of each case serves both as the gtest parameter name and as the key for coneCase, so
// names must be unique and use only letters, digits and underscores.
const ConeCase kConeCases[] = {
    {"LP", 5, false,
     [](Cones& c) {
       // Zero rows come first, then nonnegative rows: m = 2 + 6 = 8 per problem.
       c.num_zero_cones = 2;
       c.num_nonneg_cones = 6;
     }},
    {"QP", 5, true,
     [](Cones& c) {
       c.num_zero_cones = 1;
       c.num_nonneg_cones = 6;
     }},
    {"SecondOrder", 5, false,
     [](Cones& c) {
       c.num_nonneg_cones = 2;
       // One dimension per second-order cone; the count below is kept equal to the length of this
       // list.
       c.soc_cone_dims = {3, 4};
       c.num_so_cones = 2;
     }},
    {"Exponential", 4, false,
     [](Cones& c) {
       c.num_nonneg_cones = 1;
       c.num_exp_cones = 2;
     }},
    {"Power", 4, true,
     [](Cones& c) {
       c.num_nonneg_cones = 1;
       c.num_power_cones = 2;
       // One alpha per power cone, each strictly between 0 and 1.
       c.power_alphas = {0.3, 0.6};
     }},
    {"GeneralizedPower", 4, false,
     [](Cones& c) {
       c.num_nonneg_cones = 1;
       c.num_gen_power_cones = 1;
       // Three alphas that add to 1, matching a first block of dimension 3, followed by a second
       // block of dimension 2.
       c.gen_power_alphas = {0.2, 0.3, 0.5};
       c.gen_power_dim1s = {3};
       c.gen_power_dim2s = {2};
     }},
    {"PSD", 4, false,
     [](Cones& c) {
       c.num_nonneg_cones = 1;
       c.psd_cone_dims = {3};
       c.num_psd_cones = 1;
     }},
    {"DirectNonneg", 6, true,
     [](Cones& c) {
       c.num_zero_cones = 1;
       c.num_nonneg_cones = 3;
       // The x indices are given out of order, 4 then 0 then 2, so the cone's entries do not
       // follow the order of x.
       c.dir_cones = {directCone(XConeKind::Nonneg, {4, 0, 2})};
     }},
    {"DirectSecondOrder", 6, false,
     [](Cones& c) {
       c.num_nonneg_cones = 4;
       c.dir_cones = {directCone(XConeKind::SOC, {1, 2, 3})};
     }},
    {"DirectPSD", 5, false,
     [](Cones& c) {
       c.num_nonneg_cones = 4;
       // Three x entries for size 2: the count of entries in the triangle of a 2 by 2 matrix.
       c.dir_cones = {psdCone({0, 1, 2}, 2)};
     }},
    {"DirectExponential", 5, false,
     [](Cones& c) {
       c.num_nonneg_cones = 4;
       c.dir_cones = {directCone(XConeKind::Exp, {3, 1, 4})};
     }},
    {"DirectPower", 5, true,
     [](Cones& c) {
       c.num_nonneg_cones = 4;
       c.dir_cones = {powerCone({0, 2, 4}, 0.4)};
     }},
    {"DirectGeneralizedPower", 6, false,
     [](Cones& c) {
       c.num_nonneg_cones = 4;
       // The index list holds as many entries as there are alphas plus the last argument: here 2 +
       // 2 = 4. The entries follow the same pattern in the larger case below, where 3 + 3 = 6.
       c.dir_cones = {genpowCone({5, 0, 1, 3}, {0.5, 0.5}, 2)};
     }},
    {"DirectLargeGeneralizedPower", 8, true,
     [](Cones& c) {
       c.num_nonneg_cones = 5;
       c.dir_cones = {genpowCone({7, 0, 1, 3, 4, 6}, {0.2, 0.3, 0.5}, 3)};
     }},
};

// A value-parameterised suite over kConeCases; each case runs as its own test.
class ConeSolves : public ::testing::TestWithParam<ConeCase> {};

// Batch of two problems, seed 1. CuDSS is named explicitly so the result does not depend on the
// solver picked from the structure.
TEST_P(ConeSolves, ReachTheDefaultTolerancesWithCuDSS) {
  const Instance in = planted(GetParam(), 2, 1);
  Settings settings = quietSettings();
  settings.ipm.kkt_solver_type = KKTSolverType::CuDSS;
  const Result r = solveOnce(in, settings);
  // Every batch member is checked on its own by the host oracle.
  for (std::int64_t p = 0; p < in.batch; ++p) testing::expectOptimal(in, r, p);
}

// The name generator copies param.name, so failure reports show the cone case and not an index.
INSTANTIATE_TEST_SUITE_P(EndToEnd, ConeSolves, ::testing::ValuesIn(kConeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- infeasible members of a batch ------------------------------------------------------

// One variable, rows -x <= b0 and x <= b1, all nonnegative: per problem q and b.
Instance intervalBatch(const Vec& q, const Vec& b) {
  // Builds a one-variable LP per batch member. The batch size comes from q, and b must hold two
  // entries per problem, laid out problem by problem.
  Instance in;
  in.n = 1;
  in.m = 2;
  in.batch = static_cast<std::int64_t>(q.size());
  in.cones.num_nonneg_cones = 2;
  in.A = testing::densePattern(2, 1);
  // P has no entries, so every member is a pure LP.
  in.P = testing::Pattern{{0, 0}, {}};
  for (std::int64_t p = 0; p < in.batch; ++p) {
    // The same A values are used in every problem: -x + s0 = b0 and x + s1 = b1 with s
    // nonnegative, that is -x <= b0 and x <= b1.
    in.Av.push_back(-1.0);
    in.Av.push_back(1.0);
  }
  in.q = q;
  in.b = b;
  return in;
}

TEST(EndToEnd, MixedBatchReportsCertificatesOfInfeasibility) {
  // Feasible; primal infeasible (x >= 1 and x <= 0); unbounded (the +inf
  // upper bound is repaired away); an unrepairable -inf bound.
  const Instance in = intervalBatch({1.0, 1.0, -1.0, 1.0}, {0, 1, -1, 0, 0, kInf, 0, -kInf});
  auto solver = testing::buildSolver(in, quietSettings());
  testing::DeviceValues v(in);
  solver->setup(v.P, v.A, nullptr);
  solver->solve(v.q, v.b, nullptr);
  const Result r = testing::readResult(*solver);
  // Traced: problem 0 minimises x over 0 <= x <= 1 and ends with status 1. Problem 1 needs x >= 1
  // and x <= 0 and ends with 2. Problem 2 minimises -x with x >= 0 and no upper bound, and ends
  // with 3. Problem 3 has x <= -inf and also ends with 2.
  EXPECT_EQ(r.status, (std::vector<std::int32_t>{1, 2, 3, 2}));
  // The device status table and the host copy must agree with the result the helper read back.
  EXPECT_EQ(testing::readTable(solver->info.status.get(), 4), r.status);
  EXPECT_EQ(solver->info.status_host[3], SolverStatus::PrimalInfeasible);
  // The optimum of problem 0 sits at its lower bound, x = 0.
  EXPECT_NEAR(r.x[0], 0.0, 1e-7);

  // Primal certificate: z >= 0, A'z = 0, b'z < 0.
  const double z0 = r.z[2], z1 = r.z[3];
  // With m = 2, the duals of problem 1 are at indices 2 and 3.
  EXPECT_GE(std::min(z0, z1), -1e-9);
  // b of problem 1 is (-1, 0), so b'z reduces to -z0.
  const double btz = -1.0 * z0 + 0.0 * z1;
  EXPECT_LT(btz, 0.0);
  // The single column of A is (-1, 1), so A'z = -z0 + z1. It must vanish relative to |b'z|.
  EXPECT_LE(std::fabs(-z0 + z1), 1e-6 * std::fabs(btz));
  // Dual certificate of the repaired problem: A x + s = 0 with s >= 0 on
  // rows -x and 0 x, and q'x < 0.
  const double x = r.x[2];
  // x of problem 2 is at index 2 (n = 1). q = -1, so q'x < 0 means x > 0.
  EXPECT_LT(-1.0 * x, 0.0);
  // s of problem 2 begins at index 4. Row 0 reads -x + s = 0, so s must equal x.
  EXPECT_LE(std::fabs(-x + r.s[4]), 1e-6 * std::fabs(x));
  EXPECT_GE(r.s[4], -1e-9);
  const Vec obj = testing::readVector(solver->solution.obj_val);
  // Problems 1 and 2 have no finite optimum, so their objective values are NaN.
  EXPECT_TRUE(std::isnan(obj[1]) && std::isnan(obj[2]));
}

// If the repair of the +inf row stayed in A, problem 1 of the second solve would still be
// unbounded. Status 1 with x = 1 shows the original row is back.
TEST(EndToEnd, RepairedRowOfADoesNotOutliveItsSolve) {
  const Instance first = intervalBatch({1.0, -1.0}, {0, 1, 0, kInf});
  auto solver = testing::buildSolver(first, quietSettings());
  testing::DeviceValues v(first);
  solver->setup(v.P, v.A, nullptr);
  solver->solve(v.q, v.b, nullptr);
  EXPECT_EQ(testing::readResult(*solver).status, (std::vector<std::int32_t>{1, 3}));

  // Without a new setup: max x subject to x <= 1 in the second problem.
  const Instance second = intervalBatch({1.0, -1.0}, {0, 1, 0, 1});
  testing::DeviceValues w(second);
  solver->solve(w.q, w.b, nullptr);
  const Result r = testing::readResult(*solver);
  EXPECT_EQ(r.status, (std::vector<std::int32_t>{1, 1}));
  // x of problem 1 is at index 1; maximising x under 0 <= x <= 1 gives 1.
  EXPECT_NEAR(r.x[1], 1.0, 1e-7);
}

// ---- freezing, failures, YOLO -------------------------------------------------------------

const ConeCase& coneCase(const std::string& name) {
  // A linear search by name; an unknown name throws, so a typo fails the test and nothing reads
  // past the table.
  for (const ConeCase& c : kConeCases)
    if (name == c.name) return c;
  throw std::logic_error(name);
}

// Two planted QPs of which the first converges well before the second
// (7 and 10 iterations).
Instance unevenPair() {
  // Seed 11 is the seed that yields the uneven iteration counts.
  return planted(coneCase("QP"), 2, 11);
}

TEST(EndToEnd, TerminatedProblemStaysFrozenWhileTheOthersIterate) {
  const Instance in = unevenPair();
  auto full = testing::buildSolver(in, quietSettings());
  testing::DeviceValues v(in);
  full->setup(v.P, v.A, nullptr);
  full->solve(v.q, v.b, nullptr);
  const Result all = testing::readResult(*full);
  ASSERT_EQ(all.status, (std::vector<std::int32_t>{1, 1}));
  // The counts must be at least two apart, so that stopping at iterations[0] + 1 still leaves
  // problem 1 running.
  ASSERT_LT(all.iterations[0] + 1, all.iterations[1]);
  testing::expectOptimal(in, all, 0);
  testing::expectOptimal(in, all, 1);

  // Stopped right after the first problem terminated, and at the end: its
  // reported x and its live iterate are the same bits.
  Settings early = quietSettings();
  // With the counts 7 and 10, this caps the run at 8 iterations, one past problem 0's end and
  // before problem 1's.
  early.max_iter = static_cast<std::uint32_t>(all.iterations[0] + 1);
  const Result stopped = solveOnce(in, early);
  EXPECT_EQ(stopped.status[0], 1);
  // memcmp compares the bits, not only the values, and looks at problem 0's n doubles only.
  EXPECT_EQ(std::memcmp(stopped.x.data(), all.x.data(), sizeof(double) * in.n), 0);
  const Vec live = testing::readVector(full->iterate.x),
            saved = testing::readVector(full->solution.saved_x);
  // After the full run the live iterate of problem 0 still equals its saved solution, so later
  // iterations did not move it.
  EXPECT_EQ(std::memcmp(live.data(), saved.data(), sizeof(double) * in.n), 0);
}

// Forwards everything to the real KKT solver, with two faults the main loop
// must contain: the factorisation of iteration failAt (1-based) fails, and
// the affine solution of iteration poisonAt gets a NaN in problem
// poisonProblem.
struct Faults {
  // Counted against calls to updateFactorOnly. The counter is incremented before the comparison,
  // so its first value is 1 and the default 0 never matches.
  int failAt = 0;
  int poisonAt = 0;
  std::int64_t poisonProblem = 0;
  // The stride of one problem in the packed solution. It is filled in from the solver before
  // wrapping, not by the callers.
  std::int64_t packedLength = 0;
  // The scaling update before the factorisation of iteration scalingFailAt
  // reports a failure of problem scalingFailProblem; the default start's
  // factorisation fails with failStart.
  int scalingFailAt = 0;
  std::int64_t scalingFailProblem = 0;
  bool failStart = false;
};

// Owns the wrapped solver and delegates every override to it. Only updateFactorOnly, factor and
// solveWithConst add behaviour.
class FaultyKKT : public KKTSolver {
 public:
  FaultyKKT(std::unique_ptr<KKTSolver> inner, Faults faults)
      : inner_(std::move(inner)), faults_(faults) {}
  void populate(const CSR& P, const CSR& A, cudaStream_t s) override { inner_->populate(P, A, s); }
  void updateHBlocks(Cones& c, const double* mu, cudaStream_t s) override {
    inner_->updateHBlocks(c, mu, s);
  }
  bool update(Cones& c, const BatchedVector& s, const BatchedVector& z, const BatchedVector& mu,
              int mode, double rc, double rp, bool sr, const BatchedVector& q,
              const BatchedVector& b, BatchedVector& aux, BatchedVector& rw, BatchedVector& sw,
              BatchedVector& xo, BatchedVector& zo, cudaStream_t st) override {
    return inner_->update(c, s, z, mu, mode, rc, rp, sr, q, b, aux, rw, sw, xo, zo, st);
  }
  bool updateAndFactor(Cones& c, const BatchedVector& s, const BatchedVector& z,
                       const BatchedVector& mu, int mode, double rc, double rp, bool sr,
                       cudaStream_t st) override {
    return inner_->updateAndFactor(c, s, z, mu, mode, rc, rp, sr, st);
  }
  bool updateFactorOnly(Cones& c, const BatchedVector& s, const BatchedVector& z,
                        const BatchedVector& mu, int mode, double rc, double rp, bool sr,
                        const BatchedVector& q, const BatchedVector& b, BatchedVector& aux,
                        BatchedVector& rw, BatchedVector& sw, BatchedVector& xo, BatchedVector& zo,
                        cudaStream_t st) override {
    // Returning false here skips the inner call entirely, so the inner factorisation is not
    // updated in the failing iteration.
    if (++factorCalls_ == faults_.failAt) return false;
    // The scaling fault only clears the problem's flag; the real update and factorisation still
    // run and return their own result.
    if (factorCalls_ == faults_.scalingFailAt) c.scaling_ok[faults_.scalingFailProblem] = 0;
    return inner_->updateFactorOnly(c, s, z, mu, mode, rc, rp, sr, q, b, aux, rw, sw, xo, zo, st);
  }
  void solve(const double* r, double* x, cudaStream_t s) override { inner_->solve(r, x, s); }
  void solve2(const double* r, double* x, cudaStream_t s) override { inner_->solve2(r, x, s); }
  bool factor(bool sr, cudaStream_t s, double rc, double rp) override {
    // The && short-circuits, so with failStart set the inner factor is never called.
    return !faults_.failStart && inner_->factor(sr, s, rc, rp);
  }
  std::size_t memoryUsage() const override { return inner_->memoryUsage(); }
  int solverType() const override { return inner_->solverType(); }
  void solveWithConst(const double* r, double* x, double* xc, double* zc, cudaStream_t s) override {
    inner_->solveWithConst(r, x, xc, zc, s);
    // The poison is written after the real solve, so the NaN overwrites a computed value. Only the
    // first entry of the chosen problem's packed block is overwritten.
    if (++affineCalls_ != faults_.poisonAt) return;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Offset = problem index times packedLength, for example problem 1 at packedLength doubles
    // into x.
    cudaMemcpy(x + faults_.poisonProblem * faults_.packedLength, &nan, sizeof(nan),
               cudaMemcpyHostToDevice);
  }
  void setCublasHandle(cublasHandle_t h) override { inner_->setCublasHandle(h); }
  void snapshotXconeSlots(const Cones& c, cudaStream_t s) override {
    inner_->snapshotXconeSlots(c, s);
  }
  void refreshXconeHs(const Cones& c, cudaStream_t s) override { inner_->refreshXconeHs(c, s); }
  KKTXconeView xconeView() const override { return inner_->xconeView(); }

 private:
  std::unique_ptr<KKTSolver> inner_;
  Faults faults_;
  int factorCalls_ = 0;
  int affineCalls_ = 0;
};

Result solveWithFaults(const Instance& in, Faults faults, const Settings& settings,
                       std::string* errors = nullptr) {
  auto solver = testing::buildSolver(in, settings);
  // Read before kkt_solver is replaced, from the solver that will run.
  faults.packedLength = solver->packedLength();
  // Ownership of the original solver moves into the wrapper, and the solver now owns the wrapper.
  solver->kkt_solver = std::make_unique<FaultyKKT>(std::move(solver->kkt_solver), faults);
  testing::DeviceValues v(in);
  solver->setup(v.P, v.A, nullptr);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Output is captured around solve only. Standard output is discarded, and standard error is kept
  // for callers that pass errors.
  solver->solve(v.q, v.b, nullptr);
  ::testing::internal::GetCapturedStdout();
  const std::string captured = ::testing::internal::GetCapturedStderr();
  if (errors != nullptr) *errors = captured;
  return testing::readResult(*solver);
}

// Uses default Settings, unlike the quiet runs: only this first run expects the error line on
// standard error.
TEST(EndToEnd, FactorisationFailureEndsTheRunningProblems) {
  const Instance in = unevenPair();
  const Result clean = solveOnce(in, quietSettings());
  std::string errors;
  Settings verbose;
  // {1} sets only failAt, so the first factorisation fails while both problems are still running,
  // and both report 9.
  const Result first = solveWithFaults(in, {1}, verbose, &errors);
  EXPECT_EQ(errors, "NumericalError: KKT factor failure at iter 1\n");
  EXPECT_EQ(first.status, (std::vector<std::int32_t>{9, 9}));

  // After the first problem has terminated: it keeps its solution; the
  // second one ends NumericalError or, with a best iterate that met the
  // reduced tolerances, AlmostSolved; never Unsolved.
  const int later = clean.iterations[0] + 2;
  // Failing at iterations[0] + 2 hits a factorisation after problem 0 has already terminated.
  const Result late = solveWithFaults(in, {later}, quietSettings(), &errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(late.status[0], 1);
  // Problem 0's bits equal those of a clean solve, so the failure did not touch a finished
  // problem.
  EXPECT_EQ(std::memcmp(late.x.data(), clean.x.data(), sizeof(double) * in.n), 0);
  EXPECT_TRUE(late.status[1] == 9 || late.status[1] == 4) << late.status[1];

  // Late enough for the second problem to hold a best iterate.
  const Result last = solveWithFaults(in, {clean.iterations[1]}, quietSettings(), &errors);
  // With the failure at the iteration count of problem 1's clean solve, problem 1 must end with 4
  // and not 9.
  EXPECT_EQ(last.status[1], 4);
  // Relabelled to the status of a solved problem so that the oracle checks the returned point, at
  // the looser 1e-3.
  Result relabelled = last;
  relabelled.status[1] = 1;
  testing::expectOptimal(in, relabelled, 1, 1e-3);
}

// Clears problem 1's scaling flag at the third factorisation. Only problem 1 stops, after 3
// iterations, while problem 0 finishes bit for bit as in a clean solve.
TEST(EndToEnd, FailedScalingEndsOnlyItsProblem) {
  const Instance in = unevenPair();
  const Result clean = solveOnce(in, quietSettings());
  Faults faults;
  faults.scalingFailAt = 3;
  faults.scalingFailProblem = 1;
  auto solver = testing::buildSolver(in, quietSettings());
  faults.packedLength = solver->packedLength();
  solver->kkt_solver = std::make_unique<FaultyKKT>(std::move(solver->kkt_solver), faults);
  testing::DeviceValues v(in);
  solver->setup(v.P, v.A, nullptr);
  solver->solve(v.q, v.b, nullptr);
  const Result r = testing::readResult(*solver);
  EXPECT_EQ(r.status, (std::vector<std::int32_t>{1, 9}));
  EXPECT_EQ(r.iterations[1], 3);
  EXPECT_EQ(std::memcmp(r.x.data(), clean.x.data(), sizeof(double) * in.n), 0);
  // The flags are all set again for the next update.
  EXPECT_EQ(solver->problem.cones.scaling_ok[0], 1);
  // Both flags must read 1 after the solve, including problem 1's, which the fault cleared.
  EXPECT_EQ(solver->problem.cones.scaling_ok[1], 1);
}

// For both verbosity settings, the default-start failure throws. The explanation goes to standard
// output only when verbose, nothing goes to standard error, and the status entry reads 0.
TEST(EndToEnd, FailedDefaultStartThrowsAndExplainsOnStandardOutput) {
  const Instance in = planted(coneCase("LP"), 1, 3);
  Faults faults;
  faults.failStart = true;
  for (bool verbose : {true, false}) {
    Settings settings = quietSettings();
    settings.verbose = verbose;
    auto solver = testing::buildSolver(in, settings);
    solver->kkt_solver = std::make_unique<FaultyKKT>(std::move(solver->kkt_solver), faults);
    testing::DeviceValues v(in);
    solver->setup(v.P, v.A, nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
      solver->solve(v.q, v.b, nullptr);
      // Reached only if solve returned without throwing.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "KKT factorization failed during default start");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::string lines =
        "KKT factorization failed during default start (symmetric cones)\n"
        "This likely indicates the problem is poorly conditioned or infeasible.\n";
    if (verbose) {
      // The size check comes first so that substr on a shorter output cannot go out of range; only
      // the tail of the output is compared.
      ASSERT_GE(out.size(), lines.size());
      EXPECT_EQ(out.substr(out.size() - lines.size()), lines);
    } else {
      EXPECT_EQ(out, "");
    }
    // The status table stays readable after the exception.
    EXPECT_EQ(readTable(solver->info.status.get(), 1)[0], 0);
  }
}

// With zero fixed iterations the solver returns its starting point.
TEST(EndToEnd, YoloRunsAFixedNumberOfIterations) {
  Instance in = planted(coneCase("LP"), 2, 5);
  Settings yolo = quietSettings();
  yolo.yolo = true;
  yolo.yolo_num_iters = 0;
  auto solver = testing::buildSolver(in, yolo);
  testing::DeviceValues v(in);
  solver->setup(v.P, v.A, nullptr);
  solver->solve(v.q, v.b, nullptr);
  Result r = testing::readResult(*solver);
  // Both members report 7 whether or not they have converged.
  EXPECT_EQ(r.status, (std::vector<std::int32_t>{7, 7}));
  // The objectives are those of the starting point returned (P = 0).
  const Vec primal = testing::readVector(solver->solution.obj_val);
  const Vec dual = testing::readVector(solver->solution.dual_obj_val);
  for (std::int64_t p = 0; p < in.batch; ++p) {
    // The LP case has no quadratic term, so the primal objective is q'x and the dual is -b'z, both
    // evaluated at the returned start.
    EXPECT_NEAR(primal[p], testing::dot(slice(in.q, p, in.n), slice(r.x, p, in.n)), 1e-9);
    EXPECT_NEAR(dual[p], -testing::dot(slice(in.b, p, in.m), slice(r.z, p, in.m)), 1e-9);
  }
  EXPECT_EQ(solver->solution.iterations, 0);

  // The same instance with 15 fixed iterations must reach 1e-5 accuracy. The statuses are
  // relabelled before the oracle check because a fixed run still reports 7.
  yolo.yolo_num_iters = 15;
  r = solveOnce(in, yolo);
  EXPECT_EQ(r.status, (std::vector<std::int32_t>{7, 7}));
  for (auto& s : r.status) s = 1;
  testing::expectOptimal(in, r, 0, 1e-5);
  testing::expectOptimal(in, r, 1, 1e-5);

  // The second problem's iterate turns NaN in iteration 6: it reports its
  // iterate after five steps, and the first problem is not disturbed.
  const Result poisoned = solveWithFaults(in, {0, 6, 1}, yolo);
  // The poisoned run above still used 15 iterations, since this assignment comes after it. {0, 6,
  // 1} means no factor failure, a NaN in the sixth affine solve, and problem 1 as the target.
  yolo.yolo_num_iters = 5;
  const Result five = solveOnce(in, yolo);
  EXPECT_EQ(poisoned.status, (std::vector<std::int32_t>{7, 7}));
  const std::size_t bytes = sizeof(double) * in.n;
  // Problem 0 matches the unpoisoned 15-iteration run.
  EXPECT_EQ(std::memcmp(poisoned.x.data(), r.x.data(), bytes), 0);
  // Problem 1 matches a clean 5-iteration run, that is its iterate from just before the poisoned
  // iteration.
  EXPECT_EQ(std::memcmp(poisoned.x.data() + in.n, five.x.data() + in.n, bytes), 0);
  // z of problem 1 starts m doubles in.
  EXPECT_EQ(std::memcmp(poisoned.z.data() + in.m, five.z.data() + in.m, sizeof(double) * in.m), 0);
}

// ---- warm start and repeated solves ------------------------------------------------------

TEST(EndToEnd, WarmStartFromTheOptimumConvergesInFewIterations) {
  const Instance in = planted(coneCase("SecondOrder"), 2, 3);
  auto solver = testing::buildSolver(in, quietSettings());
  testing::DeviceValues v(in);
  solver->setup(v.P, v.A, nullptr);
  solver->solve(v.q, v.b, nullptr);
  const Result cold = testing::readResult(*solver);
  // Device copies of the whole batch's cold solution, freed at the end of the test.
  double* wx = testing::deviceCopy(cold.x);
  double* wz = testing::deviceCopy(cold.z);
  double* ws = testing::deviceCopy(cold.s);
  // Setup is run again before the warm start, as before the cold one.
  solver->setup(v.P, v.A, nullptr);
  solver->solveWarmStart(v.q, v.b, wx, wz, ws, nullptr);
  const Result warm = testing::readResult(*solver);
  for (std::int64_t p = 0; p < in.batch; ++p) {
    testing::expectOptimal(in, warm, p);
    // The warm start must take at most 5 iterations and strictly fewer than the cold solve.
    EXPECT_LE(warm.iterations[p], 5);
    EXPECT_LT(warm.iterations[p], cold.iterations[p]);
  }
  for (double* p : {wx, wz, ws}) cudaFree(p);
}

TEST(EndToEnd, RepeatedSolvesStartFromTheSameState) {
  // The direct-x scaling state (generalized power primal-dual terms
  // included) is reset by every default start: a second solve of the same
  // data retraces the first one bit for bit.
  for (const char* name : {"DirectLargeGeneralizedPower", "DirectSecondOrder"}) {
    SCOPED_TRACE(name);
    const Instance in = planted(coneCase(name), 2, 1);
    auto solver = testing::buildSolver(in, quietSettings());
    testing::DeviceValues v(in);
    solver->setup(v.P, v.A, nullptr);
    solver->solve(v.q, v.b, nullptr);
    const Result first = testing::readResult(*solver);
    // A fresh setup of the same data; the second solve must retrace the first exactly.
    solver->setup(v.P, v.A, nullptr);
    solver->solve(v.q, v.b, nullptr);
    const Result second = testing::readResult(*solver);
    EXPECT_EQ(second.iterations, first.iterations);
    // Compares the whole batch, not just problem 0.
    EXPECT_EQ(std::memcmp(second.x.data(), first.x.data(), sizeof(double) * first.x.size()), 0);
    EXPECT_EQ(std::memcmp(second.z.data(), first.z.data(), sizeof(double) * first.z.size()), 0);
  }
}

TEST(EndToEnd, SecondSolveWithoutSetupSolvesTheNewVectors) {
  const Instance first = planted(coneCase("QP"), 2, 21);
  Instance second = first;
  testing::plantVectors(second, 99);
  auto solver = testing::buildSolver(first, quietSettings());
  testing::DeviceValues v(first), w(second);
  solver->setup(v.P, v.A, nullptr);
  solver->solve(v.q, v.b, nullptr);
  // No setup between the two solves, and only w's q and b are passed, so P and A come from first's
  // setup. The oracle then checks against second.
  solver->solve(w.q, w.b, nullptr);
  const Result r = testing::readResult(*solver);
  for (std::int64_t p = 0; p < second.batch; ++p) testing::expectOptimal(second, r, p);
}

TEST(EndToEnd, BatchMatesSolveAsTheyDoAlone) {
  // A generalized power problem whose best-iterate metric is not monotone:
  // alone it runs on to Solved, and so must two copies of it in one batch
  // (putting them back on their best iterate would trap them there).
  ConeCase quadratic = coneCase("GeneralizedPower");
  quadratic.quadratic = true;
  Instance pair = planted(quadratic, 2, 2);
  // The planted pair is batch 2. Erasing the first problem's values from every array leaves the
  // second problem's alone.
  pair.Pv.erase(pair.Pv.begin(), pair.Pv.begin() + pair.P.nnz());
  pair.q.erase(pair.q.begin(), pair.q.begin() + pair.n);
  pair.b.erase(pair.b.begin(), pair.b.begin() + pair.m);
  pair.Av.erase(pair.Av.begin(), pair.Av.begin() + pair.A.nnz());
  // Copied after the erase and before the appends, so alone holds exactly one problem.
  Instance alone = pair;
  alone.batch = 1;
  // Appending alone's values gives pair two identical members, while pair.batch remains 2.
  pair.q.insert(pair.q.end(), alone.q.begin(), alone.q.end());
  pair.b.insert(pair.b.end(), alone.b.begin(), alone.b.end());
  pair.Av.insert(pair.Av.end(), alone.Av.begin(), alone.Av.end());
  pair.Pv.insert(pair.Pv.end(), alone.Pv.begin(), alone.Pv.end());
  Settings settings = quietSettings();
  settings.ipm.kkt_solver_type = KKTSolverType::CuDSS;

  const Result single = solveOnce(alone, settings);
  testing::expectOptimal(alone, single, 0);
  const Result both = solveOnce(pair, settings);
  EXPECT_EQ(both.status, (std::vector<std::int32_t>{1, 1}));
  // Each copy must take exactly as many iterations as the problem takes alone.
  EXPECT_EQ(both.iterations, (std::vector<int>{single.iterations[0], single.iterations[0]}));
  for (std::int64_t p = 0; p < 2; ++p) testing::expectOptimal(pair, both, p);
}

// ---- the structured KKT solvers -----------------------------------------------------------

// A solve through the KKT solver the settings and the structure choose.
Result solveExpectingKind(const Instance& in, const Settings& settings, int expectedKind) {
  auto solver = testing::buildSolver(in, settings);
  // EXPECT rather than ASSERT, so the solve still runs and reports results on a mismatch.
  EXPECT_EQ(solver->kkt_solver->solverType(), expectedKind);
  testing::DeviceValues v(in);
  solver->setup(v.P, v.A, nullptr);
  solver->solve(v.q, v.b, nullptr);
  return testing::readResult(*solver);
}

// Rows in order: zero rows, then nonnegative rows; each row a list of
// (column, value) pairs, the same pattern in every problem.
using Row = std::vector<std::pair<std::int64_t, double>>;

// Linear-quadratic control: states (2) and control (1) per stage over a
// horizon of T, dynamics as equality rows, |u| <= 1 as nonnegative rows.
Instance optimalControl(std::int64_t horizon, std::int64_t batch) {
  // Each stage holds two states and one control; the final two states come after the last stage.
  // For horizon 6: n = 20 and m = 14 + 12 = 26.
  const std::int64_t stage = 3, n = stage * horizon + 2;
  const double dyn[2][2] = {{1.0, 0.1}, {0.0, 1.0}}, input[2] = {0.005, 0.1};
  Instance in;
  in.n = n;
  in.batch = batch;
  // Two rows fix the initial state, and each stage adds two dynamics rows.
  in.cones.num_zero_cones = 2 + 2 * horizon;
  in.cones.num_nonneg_cones = 2 * horizon;
  in.m = in.cones.num_zero_cones + in.cones.num_nonneg_cones;
  // The initial-state rows: x0 = b0 and x1 = b1, each drawn from (-2, 2).
  std::vector<Row> rows = {{{0, 1.0}}, {{1, 1.0}}};
  for (std::int64_t t = 0; t < horizon; ++t) {
    const std::int64_t x = stage * t, u = x + 2, next = x + stage;
    for (int i = 0; i < 2; ++i)
      rows.push_back({{x, -dyn[i][0]}, {x + 1, -dyn[i][1]}, {u, -input[i]}, {next + i, 1.0}});
  }
  for (std::int64_t t = 0; t < horizon; ++t) {
    // u + s = 1 and -u + s = 1 with s nonnegative, that is |u| <= 1.
    rows.push_back({{stage * t + 2, 1.0}});
    rows.push_back({{stage * t + 2, -1.0}});
  }
  for (const Row& row : rows) {
    Row sorted = row;
    // Entries are sorted by column so each CSR row's columns ascend. The values are sorted the
    // same way below, so they stay paired with the pattern.
    std::sort(sorted.begin(), sorted.end());
    for (const auto& entry : sorted) in.A.cols.push_back(entry.first);
    in.A.offsets.push_back(in.A.nnz());
  }
  // Diagonal P pattern, with one entry per variable.
  for (std::int64_t j = 0; j < n; ++j) {
    in.P.cols.push_back(j);
    in.P.offsets.push_back(in.P.nnz());
  }
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> start(-2.0, 2.0);
  for (std::int64_t p = 0; p < batch; ++p) {
    for (const Row& row : rows) {
      Row sorted = row;
      std::sort(sorted.begin(), sorted.end());
      for (const auto& entry : sorted) in.Av.push_back(entry.second);
    }
    // Controls (j % 3 == 2) weigh 0.1 and states weigh 1. The final state indices 3T and 3T + 1
    // fall in the states.
    for (std::int64_t j = 0; j < n; ++j) in.Pv.push_back(j % stage == 2 ? 0.1 : 1.0);
    for (std::int64_t j = 0; j < n; ++j) in.q.push_back(0.0);
    in.b.push_back(start(rng));
    in.b.push_back(start(rng));
    // The dynamics rows have right-hand side 0; the control-bound rows have 1.
    for (std::int64_t i = 0; i < 2 * horizon; ++i) in.b.push_back(0.0);
    for (std::int64_t i = 0; i < 2 * horizon; ++i) in.b.push_back(1.0);
  }
  return in;
}

TEST(EndToEnd, OptimalControlThroughTheRiccatiSolver) {
  const Instance in = optimalControl(6, 3);
  // No solver type is set, so kind 2 must come from the structure alone.
  const Result r = solveExpectingKind(in, quietSettings(), 2);
  for (std::int64_t p = 0; p < in.batch; ++p) testing::expectOptimal(in, r, p);
}

// Diagonal P, two dense equality rows and a lower bound on every variable.
Instance lowRankConstrained(std::int64_t n, std::int64_t batch) {
  // Two dense equality rows, then one row per variable, -x_j + s = 1, that is x_j >= -1.
  Instance in;
  in.n = n;
  in.batch = batch;
  in.cones.num_zero_cones = 2;
  in.cones.num_nonneg_cones = n;
  in.m = 2 + n;
  for (int r = 0; r < 2; ++r) {
    for (std::int64_t j = 0; j < n; ++j) in.A.cols.push_back(j);
    in.A.offsets.push_back(in.A.nnz());
  }
  for (std::int64_t j = 0; j < n; ++j) {
    in.A.cols.push_back(j);
    in.A.offsets.push_back(in.A.nnz());
    in.P.cols.push_back(j);
    in.P.offsets.push_back(in.P.nnz());
  }
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> inside(-0.5, 0.5), positive(0.5, 2.0);
  for (std::int64_t p = 0; p < batch; ++p) {
    Vec dense(2 * n), x0(n);
    for (double& a : dense) a = g(rng);
    for (double& x : x0) x = inside(rng);
    in.Av.insert(in.Av.end(), dense.begin(), dense.end());
    for (std::int64_t j = 0; j < n; ++j) in.Av.push_back(-1.0);
    for (std::int64_t j = 0; j < n; ++j) in.Pv.push_back(positive(rng));
    for (std::int64_t j = 0; j < n; ++j) in.q.push_back(g(rng));
    for (int r = 0; r < 2; ++r) {
      double row = 0.0;
      // b of each equality row is A x0 with x0 drawn from (-0.5, 0.5), so x0 meets every row and
      // every problem is feasible before the edit below.
      for (std::int64_t j = 0; j < n; ++j) row += dense[r * n + j] * x0[j];
      in.b.push_back(row);
    }
    for (std::int64_t j = 0; j < n; ++j) in.b.push_back(1.0);
  }
  return in;
}

TEST(EndToEnd, LowRankConstraintsThroughTheWoodburySolver) {
  Instance in = lowRankConstrained(12, 4);
  // The last problem asks one row to equal both 0 and 1: infeasible, with
  // the certificate z = (-1, 1, 0, ...).
  const std::int64_t n = in.n, last = 3;
  // Copies row 0's values over row 1 in the last problem, at offset last times nnz; the two rows
  // become identical.
  std::copy_n(in.Av.begin() + last * in.A.nnz(), n, in.Av.begin() + last * in.A.nnz() + n);
  in.b[last * in.m] = 0.0;
  in.b[last * in.m + 1] = 1.0;
  Settings settings = quietSettings();
  settings.ipm.kkt_solver_type = KKTSolverType::Woodbury;
  // Kind 3 is expected here after explicitly asking for Woodbury.
  const Result r = solveExpectingKind(in, settings, 3);
  for (std::int64_t p = 0; p < last; ++p) testing::expectOptimal(in, r, p);
  ASSERT_EQ(r.status[last], 2);
  const Vec z = slice(r.z, last, in.m);
  // A'z is evaluated with the last problem's own values, and the certificate is checked relative
  // to |b'z|.
  const Vec atz = testing::multiplyTransposed(in.A, in.Av.data() + last * in.A.nnz(), z, n);
  const double btz = testing::dot(slice(in.b, last, in.m), z);
  EXPECT_LT(btz, 0.0);
  EXPECT_LE(testing::normInf(atz), 1e-5 * std::fabs(btz));
  // Only the bound rows from index 2 onward must have nonnegative duals; the equality duals are
  // free.
  EXPECT_GE(*std::min_element(z.begin() + 2, z.end()), -1e-9 * std::fabs(btz));
}

}  // namespace
}  // namespace zerbal
