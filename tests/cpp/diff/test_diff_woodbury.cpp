#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "../device_test_support.h"
#include "../host_schedules.h"
#include "core/cones.h"
#include "core/csr.h"
#include "diff/structured/diff_woodbury.h"
#include "diff_adjoint_test_support.h"
#include "kkt/woodbury/woodbury_kkt_data.h"

namespace zerbal {
namespace {

using testing::deviceCopy;
using testing::makeCsr;
using testing::readTable;
using testing::relativeError;
using testing::uniformValues;

// A batch of problems of the Woodbury solver's kind: diagonal P, zero rows
// first, then nonnegative rows, given as a 0/1 mask of A; random values on
// the patterns and random backward-pass vectors.
struct WoodburyProblem : testing::BatchedAdjointProblem {
  WoodburyProblem(std::int64_t vars, std::int64_t zeroRows,
                  const std::vector<std::vector<int>>& mask, const std::vector<double>& nonnegD,
                  std::int64_t problems) {
    n = vars;
    nZero = zeroRows;
    batch = problems;
    for (std::int64_t j = 0; j < n; ++j) {
      Pcol.push_back(j);
      Prow.push_back(j + 1);
    }
    setAPattern(mask);
    std::mt19937_64 rng(5);
    P = uniformValues(n * batch, rng, 0.0, 2.0);
    randomise(rng, nonnegD);
  }
};

// The forward solver populated with the problem's values, and the backward
// vectors on the device.
struct Fixture {
  const WoodburyProblem& pr;
  Cones cones;
  std::unique_ptr<CSR> P, A;
  std::unique_ptr<WoodburyKKTData> wb;
  std::vector<double*> owned;

  explicit Fixture(const WoodburyProblem& problem) : pr(problem), cones(problem.cones()) {
    wb = std::make_unique<WoodburyKKTData>(pr.n, pr.m, pr.batch, pr.Prow.data(), pr.Pcol.data(),
                                           pr.Arow.data(), pr.Acol.data(), cones, nullptr);
    P = makeCsr(pr.n, pr.n, pr.Prow, pr.Pcol, pr.P, pr.batch);
    A = makeCsr(pr.m, pr.n, pr.Arow, pr.Acol, pr.A, pr.batch);
    wb->populate(*P, *A, nullptr);
  }
  ~Fixture() {
    for (double* p : owned) cudaFree(p);
  }

  double* put(const std::vector<double>& v) {
    owned.push_back(deviceCopy(v));
    return owned.back();
  }

  StructuredAdjointInputs inputs() {
    return {put(pr.q), put(pr.b), put(pr.wx), put(pr.wz), put(pr.wtau), put(pr.d)};
  }

  // Solves with r; returns the largest residual (NaN when any is) and fills
  // out.
  double solve(DiffWoodbury& diff, const std::vector<double>& r, std::vector<double>& out) {
    diff.bind(*wb, *P, *A, inputs(), nullptr);
    double* o = put(std::vector<double>(r.size(), 0.0));
    diff.solve(put(r), o, nullptr);
    out = readTable(o, pr.dim() * pr.batch);
    double largest = 0.0;
    for (double res : readTable(diff.relres(), pr.batch)) largest = NanMaxOp()(largest, res);
    return largest;
  }
};

// The solve ends refined against the unshifted system, J' out = rhs.
void expectDense(const WoodburyProblem& pr, const std::vector<double>& out) {
  for (std::int64_t p = 0; p < pr.batch; ++p) {
    const std::vector<double> ref = pr.denseUnshiftedAdjoint(p);
    const std::vector<double> mine(out.begin() + p * pr.dim(), out.begin() + (p + 1) * pr.dim());
    EXPECT_LT(relativeError(mine, ref), 1e-10) << "problem " << p;
  }
}

// Two zero rows and two dense nonnegative rows (the capacitance unknowns),
// three single-entry rows of which two share a column, and an empty row;
// derivatives fractional (the smoothed path) and exact 0 and 1, one of the
// single-entry rows active (1: its slack-eliminated diagonal is of order
// eps); non-zero b.
WoodburyProblem mixedRows(std::int64_t batch) {
  const std::vector<std::vector<int>> mask{
      {1, 1, 0, 1, 0, 0, 1}, {0, 1, 1, 0, 1, 1, 0},  // zero rows
      {1, 0, 1, 1, 0, 0, 0}, {0, 0, 0, 1, 1, 0, 1},  // dense nonnegative rows
      {0, 0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1, 0},  // two singletons of column 5
      {0, 0, 1, 0, 0, 0, 0},                         // a singleton of column 2
      {0, 0, 0, 0, 0, 0, 0}};                        // an empty row
  return WoodburyProblem(7, 2, mask, {0.4, 1.0, 1.0, 0.7, 0.0, 0.6}, batch);
}

class WoodburyAdjoint : public testing::ScheduledTest {};

TEST_P(WoodburyAdjoint, MatchesTheDenseUnshiftedSolve) {
  const WoodburyProblem pr = mixedRows(3);
  Fixture f(pr);
  DiffWoodbury diff(pr.n, pr.m, pr.batch, f.cones, nullptr);
  std::vector<double> out;
  const double res = f.solve(diff, pr.rhs, out);
  EXPECT_TRUE(DiffWoodbury::accepted(res)) << res;
  expectDense(pr, out);
  // A second backward pass on the same object rebinds the new vectors. Its
  // problem 1 has a zero right-hand side, so its refinement stops at once
  // while the others' go on, with kernels that pass over it.
  WoodburyProblem again = pr;
  std::mt19937_64 rng(9);
  again.rhs = uniformValues(pr.rhs.size(), rng);
  std::fill_n(again.rhs.begin() + pr.dim(), pr.dim(), 0.0);
  EXPECT_TRUE(DiffWoodbury::accepted(f.solve(diff, again.rhs, out)));
  expectDense(again, out);
}

// Zero rows only (no nonnegative rows at all), one problem.
TEST_P(WoodburyAdjoint, ZeroRowsOnly) {
  const WoodburyProblem pr(4, 2, {{1, 1, 0, 1}, {0, 1, 1, 1}}, {}, 1);
  Fixture f(pr);
  DiffWoodbury diff(pr.n, pr.m, pr.batch, f.cones, nullptr);
  std::vector<double> out;
  EXPECT_TRUE(DiffWoodbury::accepted(f.solve(diff, pr.rhs, out)));
  expectDense(pr, out);
}

// The structured factorisation alone is exact: M0^-1 applied to a vector
// solves (J0' J0 + eps I) x = rhs, J0 being J without its tau row (P is kept
// away from 0 so that the floor of the x diagonal stays inactive).
TEST_P(WoodburyAdjoint, StructuredInverseOfTheTauFreeMatrix) {
  WoodburyProblem pr = mixedRows(2);
  for (double& v : pr.P) v += 0.5;
  // Without the tau row's coefficients, J' J = J0' J0.
  std::fill(pr.wx.begin(), pr.wx.end(), 0.0);
  std::fill(pr.wz.begin(), pr.wz.end(), 0.0);
  std::fill(pr.wtau.begin(), pr.wtau.end(), 0.0);
  Fixture f(pr);
  DiffWoodbury diff(pr.n, pr.m, pr.batch, f.cones, nullptr);
  diff.bind(*f.wb, *f.P, *f.A, f.inputs(), nullptr);
  diff.prepare(nullptr);
  diff.applyM0Inverse(f.put(pr.rhs), nullptr);
  const std::int64_t N = pr.dim();
  for (std::int64_t p = 0; p < pr.batch; ++p) {
    std::vector<double> x;
    for (int block = 0; block < 4; ++block) {
      const std::int64_t len = block == 0 ? pr.n : (block == 3 ? 1 : pr.m);
      const auto all = readTable(diff.part(block), len * pr.batch);
      x.insert(x.end(), all.begin() + p * len, all.begin() + (p + 1) * len);
    }
    const testing::Dense M = testing::denseNormalMatrix(testing::denseJ(pr.dense(p)));
    std::vector<double> Mx(static_cast<std::size_t>(N), 0.0);
    for (std::int64_t a = 0; a < N; ++a) {
      for (std::int64_t c = 0; c < N; ++c) Mx[a] += M(a, c) * x[c];
    }
    const std::vector<double> rhs(pr.rhs.begin() + p * N, pr.rhs.begin() + (p + 1) * N);
    // J0 has one row fewer than columns, so M0 has an eigenvalue of eps and
    // x a component of order 1 / eps: rounding alone leaves about 1e-8.
    EXPECT_LT(relativeError(Mx, rhs), 1e-6) << "problem " << p;
  }
}

ZERBAL_SCHEDULED_SUITE(WoodburyAdjoint);

// A NaN in the data makes the residual NaN, which is never accepted: the
// caller then solves on the general differentiation system.
TEST(WoodburyAdjointFallback, NanResidualIsRejected) {
  WoodburyProblem pr = mixedRows(2);
  pr.rhs[pr.dim() + 3] = std::numeric_limits<double>::quiet_NaN();
  Fixture f(pr);
  DiffWoodbury diff(pr.n, pr.m, pr.batch, f.cones, nullptr);
  std::vector<double> out;
  const double res = f.solve(diff, pr.rhs, out);
  EXPECT_TRUE(std::isnan(res));
  EXPECT_FALSE(DiffWoodbury::accepted(res));
  EXPECT_EQ(readTable(diff.rejected(), 1)[0], 1);  // problem 1 only
}

}  // namespace
}  // namespace zerbal
