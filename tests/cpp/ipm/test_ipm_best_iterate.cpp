/*
 * Tests the kernels that keep a per-problem best iterate for a batch of interior-point problems.
 * They cover picking a best candidate, saving terminated solutions and held delayed certificates,
 * restoring best metrics, putting flagged problems back, and taking a snapshot that skips problems
 * containing a NaN. Point and Metrics build device batches whose entries name their problem, so
 * each problem's copy can be checked by comparing slices. Each test fills its inputs, calls one
 * kernel with a null stream, reads flags and vectors back to the host and checks every problem
 * against its case. Device int arrays are freed by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "../device_test_support.h"
#include "../host_schedules.h"
#include "ipm/best_iterate.h"

namespace zerbal {
namespace {

using testing::makeVector;
using testing::readTable;
using testing::readVector;
using testing::writeVector;

// Used as a metric or entry value to check that a NaN disqualifies a problem.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Per-problem lengths of x (kN) and of s and z (kM) in every Point; tau and kappa hold one entry
// each.
constexpr std::int64_t kN = 2, kM = 3;

// A point of B problems whose every entry of problem b is base + b.
struct Point {
  // Five device vectors laid out problem by problem, as problem() assumes when it slices them.
  BatchedVector x, s, z, tau, kappa;
  Point(std::int64_t batch, double base)
      : x(kN, batch), s(kM, batch), z(kM, batch), tau(1, batch), kappa(1, batch) {
    for (BatchedVector* v : {&x, &s, &z, &tau, &kappa}) {
      std::vector<double> values(v->n * batch);
      // i / v->n is the problem owning entry i, so every entry of problem b is base + b; with n =
      // 2 and base 10, entries 0 to 3 read 10, 10, 11, 11.
      for (std::int64_t i = 0; i < v->n * batch; ++i) values[i] = base + double(i / v->n);
      writeVector(*v, values);
    }
  }
  // Hands the kernels raw device pointers, so the Point must outlive every call that uses them.
  PointRefs refs() { return {x.data(), s.data(), z.data(), tau.data(), kappa.data()}; }
  // Every entry of problem b (x, s, z, tau, kappa).
  std::vector<double> problem(std::int64_t b) const {
    std::vector<double> out;
    for (const BatchedVector* v : {&x, &s, &z, &tau, &kappa}) {
      const auto all = readVector(*v);
      // Appends entries [b*n, (b+1)*n) of each vector, giving 2 + 3 + 3 + 1 + 1 = 10 values per
      // problem.
      out.insert(out.end(), all.begin() + b * v->n, all.begin() + (b + 1) * v->n);
    }
    return out;
  }
};

// One scalar per problem for each of seven metrics; the tests expect vectors never written to read
// back as 0.0.
struct Metrics {
  BatchedVector costPrimal, costDual, resPrimal, resDual, gapAbs, gapRel, ktratio;
  explicit Metrics(std::int64_t batch)
      : costPrimal(1, batch),
        costDual(1, batch),
        resPrimal(1, batch),
        resDual(1, batch),
        gapAbs(1, batch),
        gapRel(1, batch),
        ktratio(1, batch) {}
  MetricRefs refs() {
    return {costPrimal.data(), costDual.data(), resPrimal.data(), resDual.data(),
            gapAbs.data(),     gapRel.data(),   ktratio.data()};
  }
};

// The returned device array is released by the caller with cudaFree.
std::int32_t* deviceInts(const std::vector<std::int32_t>& values) {
  return testing::deviceCopy(values);
}

// One field of every case of a table, in case order: the column a kernel
// reads.
template <class Case, std::size_t N, class T>
std::vector<T> column(const Case (&cases)[N], T Case::*field) {
  // Reads one member of each case through the pointer-to-member, keeping case order so entry b
  // belongs to problem b.
  std::vector<T> out;
  for (const Case& c : cases) out.push_back(c.*field);
  return out;
}

// The cases are built around these values: a primal residual of 9e-5 passes and 2e-4 fails, and a
// gap fails only when the absolute and relative gaps are both 1e-3.
const BestIterateTolerances kTol{1e-8, 1e-8, 5e-5, 5e-5, 1e-4, 1e-4};

// Parameterized so every test runs once per schedule in testing::kSchedules.
class BestIterate : public testing::ScheduledTest {};

// Each problem is one case: its status, metrics and recorded best decide
// whether its slots take the current iterate.
TEST_P(BestIterate, KeepsTheFirstCandidateAndOnlyStrictImprovements) {
  // status 0 is a running problem; bestSaved says whether a best is already recorded; takes is the
  // expected outcome.
  struct Case {
    const char* what;
    std::int32_t status, bestSaved;
    double resPrimal, resDual, gapAbs, gapRel, ktratio, bestResPrimal;
    bool takes;
  };
  // The third case gives a current residual equal to the recorded 1e-7 and expects no take, so
  // only strict improvement counts; the first has no recorded best and is taken despite its
  // metrics.
  const Case cases[] = {
      {"first candidate, whatever its metric", 0, 0, 9e-5, 1e-9, 1.0, 1e-6, 1e-5, 0.0, true},
      {"better than the recorded best", 0, 1, 1e-9, 1e-9, 1e-9, 1.0, 0.0, 1e-7, true},
      {"equal metric keeps the recorded best", 0, 1, 1e-7, 1e-9, 1e-9, 1.0, 0.0, 1e-7, false},
      {"worse than the recorded best", 0, 1, 1e-6, 1e-9, 1e-9, 1.0, 0.0, 1e-7, false},
      {"terminated problems are no candidates", 1, 0, 1e-9, 1e-9, 1e-9, 1e-9, 0.0, 0.0, false},
      {"residual above the reduced tolerance", 0, 0, 2e-4, 1e-9, 1e-9, 1e-9, 0.0, 0.0, false},
      {"both gaps above their reduced tolerances", 0, 0, 1e-9, 1e-9, 1e-3, 1e-3, 0.0, 0.0, false},
      {"a NaN kappa/tau ratio", 0, 0, 1e-9, 1e-9, 1e-9, 1e-9, kNaN, 0.0, false},
      {"a NaN residual", 0, 0, kNaN, 1e-9, 1e-9, 1e-9, 0.0, 0.0, false},
  };
  const std::int64_t batch = std::size(cases);
  // Different bases (10 and -1) make copied slots distinguishable from untouched ones.
  Point iterate(batch, 10.0), saved(batch, -1.0);
  Metrics current(batch), best(batch);
  BatchedVector pcost(1, batch), dcost(1, batch);
  std::vector<double> costs;
  // Distinct costs b + 0.5, never 0, so the expected 0.0 shows that pcost was not written.
  for (std::int64_t b = 0; b < batch; ++b) costs.push_back(double(b) + 0.5);
  writeVector(current.resPrimal, column(cases, &Case::resPrimal));
  writeVector(current.resDual, column(cases, &Case::resDual));
  writeVector(current.gapAbs, column(cases, &Case::gapAbs));
  writeVector(current.gapRel, column(cases, &Case::gapRel));
  writeVector(current.ktratio, column(cases, &Case::ktratio));
  writeVector(current.costPrimal, costs);
  writeVector(best.resPrimal, column(cases, &Case::bestResPrimal));
  std::int32_t* statusDev = deviceInts(column(cases, &Case::status));
  // Preset to 7 so the checks prove the kernel writes 0 or 1 for every problem, not only for those
  // it takes.
  std::int32_t* toSave = deviceInts(std::vector<std::int32_t>(batch, 7));
  std::int32_t* savedFlags = deviceInts(std::vector<std::int32_t>(batch, 0));
  std::int32_t* bestFlags = deviceInts(column(cases, &Case::bestSaved));

  copy_best_iterate({toSave, savedFlags, bestFlags}, statusDev, iterate.refs(), current.refs(),
                    {saved.refs(), pcost.data(), dcost.data()}, best.refs(), kTol, kN, kM, batch,
                    nullptr);

  const auto toSaveHost = readTable(toSave, batch);
  const auto savedHost = readTable(savedFlags, batch);
  const auto bestHost = readTable(bestFlags, batch);
  const auto pcostHost = readVector(pcost);
  const auto bestRpHost = readVector(best.resPrimal);
  // Rebuilds the initial slot values for problems whose slots must stay untouched.
  const Point untouched(batch, -1.0);
  for (std::int64_t b = 0; b < batch; ++b) {
    const Case& c = cases[b];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(toSaveHost[b], c.takes ? 1 : 0);
    EXPECT_EQ(savedHost[b], c.takes ? 1 : 0);
    // A take sets the best flag; otherwise the incoming flag is left as it was.
    EXPECT_EQ(bestHost[b], c.takes ? 1 : c.bestSaved);
    EXPECT_EQ(saved.problem(b), c.takes ? iterate.problem(b) : untouched.problem(b));
    EXPECT_EQ(pcostHost[b], c.takes ? costs[b] : 0.0);
    if (c.takes) {
      // Only taken problems have their recorded best residual replaced by the current one.
      EXPECT_EQ(bestRpHost[b], c.resPrimal);
    }
  }
  for (void* p : {statusDev, toSave, savedFlags, bestFlags}) cudaFree(p);
}

TEST_P(BestIterate, TerminationSavesOnceAndAVerdictReplacesABestIterate) {
  // Problems: running; just Solved; MaxIterations, AlmostSolved, Solved,
  // PrimalInfeasible and DualInfeasible, each holding a best iterate. A
  // verdict describes the iterate that reached it, so that one is reported;
  // the statuses a best iterate stands in for keep it.
  const std::vector<std::int32_t> statuses{0, 1, 7, 4, 1, 2, 3};
  const std::vector<std::int32_t> held{0, 0, 1, 1, 1, 1, 1};
  // Expected takes: the newly Solved problem and the three verdicts 1, 2 and 3, while 7 and 4 keep
  // their best iterate.
  const std::vector<std::int32_t> takes{0, 1, 0, 0, 1, 1, 1};
  const std::int64_t batch = static_cast<std::int64_t>(statuses.size());
  Point iterate(batch, 10.0), slots(batch, -1.0);
  std::vector<double> costs(batch);
  for (std::int64_t b = 0; b < batch; ++b) costs[b] = double(b) + 0.5;
  BatchedVector costPrimal = makeVector(costs, 1, batch);
  BatchedVector costDual = makeVector(costs, 1, batch);
  BatchedVector pcost(1, batch), dcost(1, batch);
  std::int32_t* status = deviceInts(statuses);
  std::int32_t* saved = deviceInts(held);
  std::int32_t* bestSaved = deviceInts(held);
  std::int32_t* toSave = deviceInts(std::vector<std::int32_t>(batch, 0));
  const SavedRefs to{slots.refs(), pcost.data(), dcost.data()};

  // All-zero delay flags, so no problem has a delayed certificate in this test.
  std::int32_t* noDelay = deviceInts(std::vector<std::int32_t>(batch, 0));
  BatchedVector kt(1, batch), heldKt(1, batch);
  const DelayedCertificates none{noDelay, kt.data(), heldKt.data()};
  copy_terminated_solutions({toSave, saved, bestSaved}, status, none, iterate.refs(),
                            costPrimal.data(), costDual.data(), to, kN, kM, batch, nullptr);
  EXPECT_EQ(readTable(toSave, batch), takes);
  std::vector<std::int32_t> savedAfter(batch), bestAfter(batch);
  for (std::int64_t b = 0; b < batch; ++b) {
    // Every terminated problem ends marked saved; only the running problem 0 stays unsaved.
    savedAfter[b] = b == 0 ? 0 : 1;
    // A verdict that replaced the slots clears the best flag, since they no longer hold the best
    // iterate.
    bestAfter[b] = takes[b] ? 0 : held[b];
  }
  EXPECT_EQ(readTable(saved, batch), savedAfter);
  EXPECT_EQ(readTable(bestSaved, batch), bestAfter);
  const auto pcostHost = readVector(pcost);
  for (std::int64_t b = 0; b < batch; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(slots.problem(b), takes[b] ? iterate.problem(b) : Point(batch, -1.0).problem(b));
    EXPECT_EQ(pcostHost[b], takes[b] ? costs[b] : 0.0);
  }

  // A second save of the same statuses writes nothing.
  Point moved(batch, 50.0);
  // Same statuses, new iterate: every problem is already marked saved, so nothing is taken and
  // problem 1 still holds the first iterate.
  copy_terminated_solutions({toSave, saved, bestSaved}, status, none, moved.refs(),
                            costPrimal.data(), costDual.data(), to, kN, kM, batch, nullptr);
  EXPECT_EQ(readTable(toSave, batch), std::vector<std::int32_t>(batch, 0));
  EXPECT_EQ(slots.problem(1), iterate.problem(1));
  for (void* p : {status, saved, bestSaved, toSave, noDelay}) cudaFree(p);
}

// A problem without a best iterate keeps its last delayed certificate in
// the slots until a verdict replaces it or kappa/tau falls a hundredfold
// below its value there; ending without a verdict, it reports it.
TEST_P(BestIterate, ADelayedCertificateIsHeldUntilAVerdictOrATurnBack) {
  struct Case {
    const char* name;
    // delayedNow flags a certificate at this iteration, best a recorded best iterate; held is the
    // kappa/tau ratio kept with the held certificate (0 for none).
    std::int32_t status, delayedNow, best;
    double ktratio, held;
    std::int32_t takes, savedAfter;
    double heldAfter;
  };
  // A hundredfold below a held 1e6 is 1e4: 0.9e4 drops the certificate and clears held, 1e5 keeps
  // it, and a problem at status 7 after dropping (1e2) takes the current iterate.
  const Case cases[] = {
      {"delayed while running", 0, 1, 0, 1e5, 0.0, 1, 1, 1e5},
      {"a later delay replaces it", 0, 1, 0, 1e7, 1e5, 1, 1, 1e7},
      {"turned back", 0, 0, 0, 0.9e4, 1e6, 0, 0, 0.0},
      {"held", 0, 0, 0, 1e5, 1e6, 0, 1, 1e6},
      {"ended without a verdict", 10, 0, 0, 1e6, 1e6, 0, 1, 1e6},
      {"ended Solved", 1, 0, 0, 1e-9, 1e6, 1, 1, 0.0},
      {"ended AlmostSolved", 4, 0, 0, 1e-5, 1e6, 1, 1, 0.0},
      {"delayed at the iteration limit", 7, 1, 0, 1e6, 0.0, 1, 1, 1e6},
      {"a best iterate stands", 0, 1, 1, 1e5, 0.0, 0, 1, 0.0},
      {"turned back, then ended", 7, 0, 0, 1e2, 1e6, 1, 1, 0.0},
  };
  const std::int64_t batch = std::size(cases);
  std::vector<std::int32_t> savedBefore(batch);
  // A problem starts saved when it holds a certificate (held > 0) or a best iterate.
  for (std::int64_t b = 0; b < batch; ++b) savedBefore[b] = cases[b].held > 0.0 || cases[b].best;
  Point iterate(batch, 10.0), slots(batch, -1.0);
  // One zero vector serves as both primal and dual costs; the test does not check costs.
  BatchedVector costs(1, batch), pcost(1, batch), dcost(1, batch);
  BatchedVector kt = makeVector(column(cases, &Case::ktratio), 1, batch);
  BatchedVector held = makeVector(column(cases, &Case::held), 1, batch);
  std::int32_t* status = deviceInts(column(cases, &Case::status));
  std::int32_t* delayed = deviceInts(column(cases, &Case::delayedNow));
  std::int32_t* saved = deviceInts(savedBefore);
  std::int32_t* bestSaved = deviceInts(column(cases, &Case::best));
  std::int32_t* toSave = deviceInts(std::vector<std::int32_t>(batch, 0));
  copy_terminated_solutions({toSave, saved, bestSaved}, status, {delayed, kt.data(), held.data()},
                            iterate.refs(), costs.data(), costs.data(),
                            {slots.refs(), pcost.data(), dcost.data()}, kN, kM, batch, nullptr);
  const auto toSaveAfter = readTable(toSave, batch), savedAfter = readTable(saved, batch);
  const auto heldAfter = readVector(held);
  for (std::int64_t b = 0; b < batch; ++b) {
    const Case& c = cases[b];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toSaveAfter[b], c.takes);
    EXPECT_EQ(savedAfter[b], c.savedAfter);
    // heldAfter 0.0 marks the held ratio cleared, by a drop or by a Solved or AlmostSolved
    // verdict.
    EXPECT_EQ(heldAfter[b], c.heldAfter);
    EXPECT_EQ(slots.problem(b), c.takes ? iterate.problem(b) : Point(batch, -1.0).problem(b));
  }
  for (void* p : {status, delayed, saved, bestSaved, toSave}) cudaFree(p);
}

TEST_P(BestIterate, RestoreGivesUnconvergedProblemsTheirBestMetrics) {
  // Statuses 0 to 10 (and 11) all with a best iterate, then 7 without one.
  // AlmostSolved keeps its best iterate at termination, so it takes the
  // iterate's metrics too.
  std::vector<std::int32_t> status, bestSaved;
  // Statuses 0 to 11, each with a best iterate, followed by a status 7 problem without one.
  for (std::int32_t s = 0; s <= 11; ++s) {
    status.push_back(s);
    bestSaved.push_back(1);
  }
  status.push_back(7);
  bestSaved.push_back(0);
  const std::int64_t batch = static_cast<std::int64_t>(status.size());
  Metrics current(batch), best(batch);
  // Best metrics are all 0.25 while current ones stay 0.0, so a restore shows in every field.
  for (BatchedVector* v : {&best.costPrimal, &best.costDual, &best.resPrimal, &best.resDual,
                           &best.gapAbs, &best.gapRel, &best.ktratio})
    v->setConstant(0.25, nullptr);
  std::int32_t* statusDev = deviceInts(status);
  std::int32_t* bestDev = deviceInts(bestSaved);

  restore_best_iterate(current.refs(), best.refs(), statusDev, bestDev, batch, nullptr);
  const auto after = readTable(statusDev, batch);
  const auto costDual = readVector(current.costDual);
  const auto ktratio = readVector(current.ktratio);
  for (std::int64_t b = 0; b < batch; ++b) {
    // Only AlmostSolved (4) and statuses 7 to 10 with a best iterate are restored, and they leave
    // with status 4.
    const bool restored =
        bestSaved[b] == 1 && (status[b] == 4 || (status[b] >= 7 && status[b] <= 10));
    EXPECT_EQ(after[b], restored ? 4 : status[b]) << b;
    EXPECT_EQ(costDual[b], restored ? 0.25 : 0.0) << b;
    EXPECT_EQ(ktratio[b], restored ? 0.25 : 0.0) << b;
  }
  cudaFree(statusDev);
  cudaFree(bestDev);
}

TEST_P(BestIterate, FreezePutsFlaggedProblemsBackWithTheirDirectDuals) {
  const std::int64_t batch = 3, totalXn = 2;
  Point iterate(batch, 10.0), saved(batch, -1.0);
  BatchedVector zx = makeVector({1, 2, 3, 4, 5, 6}, totalXn, batch);
  BatchedVector savedZx = makeVector({-1, -2, -3, -4, -5, -6}, totalXn, batch);
  // Flags 1, 0, 1: problems 0 and 2 take their saved values back, problem 1 keeps its iterate.
  std::int32_t* flag = deviceInts({1, 0, 1});

  restore_terminated_variables(iterate.refs(), saved.refs(), flag, kN, kM, batch, nullptr);
  copy_direct_duals_masked(zx.data(), savedZx.data(), flag, totalXn, batch, nullptr);
  EXPECT_EQ(iterate.problem(0), saved.problem(0));
  EXPECT_EQ(iterate.problem(1), Point(batch, 10.0).problem(1));
  EXPECT_EQ(iterate.problem(2), saved.problem(2));
  // Two direct-dual entries per problem, so only entries 3 and 4 of problem 1 keep their values.
  EXPECT_EQ(readVector(zx), (std::vector<double>{-1, -2, 3, 4, -5, -6}));
  cudaFree(flag);
}

TEST_P(BestIterate, YoloGuardKeepsTheLastNaNFreeIterate) {
  // Problem 0 is clean, problem 1 has an infinity (not a NaN), problem 2 a
  // NaN in its direct-x duals, problem 3 a NaN in kappa.
  const std::int64_t batch = 4, totalXn = 2;
  Point iterate(batch, 10.0), snapshot(batch, -1.0);
  // The NaN at index 5 is the second direct-x dual of problem 2.
  BatchedVector zx = makeVector({1, 2, 3, 4, 5, kNaN, 7, 8}, totalXn, batch);
  BatchedVector snapshotZx(totalXn, batch);
  std::vector<double> s = readVector(iterate.s);
  // Index kM*1 + 2 is the last s entry of problem 1.
  s[kM * 1 + 2] = std::numeric_limits<double>::infinity();
  writeVector(iterate.s, s);
  std::vector<double> kappa = readVector(iterate.kappa);
  kappa[3] = kNaN;
  writeVector(iterate.kappa, kappa);
  // Preset to 5 so every flag must be overwritten with 0 or 1.
  std::int32_t* flags = deviceInts({5, 5, 5, 5});

  yolo_conditional_copy(iterate.refs(), zx.data(), snapshot.refs(), snapshotZx.data(), flags, kN,
                        kM, totalXn, batch, nullptr);
  // Flags mark the NaN problems 2 and 3; the infinity in problem 1 does not count.
  EXPECT_EQ(readTable(flags, batch), (std::vector<std::int32_t>{0, 0, 1, 1}));
  EXPECT_EQ(snapshot.problem(0), iterate.problem(0));
  EXPECT_EQ(snapshot.problem(1), iterate.problem(1));
  EXPECT_EQ(snapshot.problem(2), Point(batch, -1.0).problem(2));
  EXPECT_EQ(snapshot.problem(3), Point(batch, -1.0).problem(3));
  // Problems 2 and 3 were skipped, so their snapshot duals keep the 0.0 of a fresh vector.
  EXPECT_EQ(readVector(snapshotZx), (std::vector<double>{1, 2, 3, 4, 0, 0, 0, 0}));
  cudaFree(flags);
}

INSTANTIATE_TEST_SUITE_P(Schedules, BestIterate, ::testing::ValuesIn(testing::kSchedules),
                         testing::scheduleName);

}  // namespace
}  // namespace zerbal
