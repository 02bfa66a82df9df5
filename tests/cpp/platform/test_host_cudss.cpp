// The cuDSS stand-in against dense reference solves of the same systems.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "platform/cuda.h"

namespace {

using zerbal::host::CudssCall;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A batch of symmetric matrices sharing one pattern, stored as the upper
// triangle in CSR; values of problem b at b * slots.
struct UpperBatch {
  std::int64_t order = 0;
  // Starting at {0} and pushing each row's end gives order + 1 offsets.
  std::vector<std::int64_t> rowStart{0};
  std::vector<std::int64_t> cols;
  std::vector<double> values;
  // values holds batch * slots doubles: one run per problem, all sharing rowStart and cols.
  std::int64_t batch = 1;

  std::int64_t slots() const { return static_cast<std::int64_t>(cols.size()); }

  // The dense matrix of problem b, entries below the diagonal ignored.
  std::vector<double> dense(std::int64_t b) const {
    std::vector<double> a(order * order, 0.0);
    for (std::int64_t r = 0; r < order; ++r) {
      for (std::int64_t k = rowStart[r]; k < rowStart[r + 1]; ++k) {
        const std::int64_t c = cols[k];
        // Entries below the diagonal are skipped, as the upper view ignores them; += sums
        // duplicate entries.
        if (c < r) continue;
        a[r * order + c] += values[b * slots() + k];
        // Off-diagonal entries are mirrored to give the full symmetric matrix.
        if (c != r) a[c * order + r] += values[b * slots() + k];
      }
    }
    return a;
  }
};

// Random quasi-definite systems [P + dI, A'; A, -eI] with P diagonally
// dominant, so that every symmetric ordering has an L D L' factorisation.
UpperBatch quasiDefinite(std::int64_t n, std::int64_t m, std::int64_t batch, unsigned seed) {
  std::mt19937_64 rng(seed);
  // Each candidate off-diagonal entry is kept with probability 0.35.
  std::bernoulli_distribution keep(0.35);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<std::vector<std::int64_t>> rows(n + m);
  for (std::int64_t i = 0; i < n; ++i) {
    rows[i].push_back(i);
    for (std::int64_t j = i + 1; j < n; ++j) {
      if (keep(rng)) rows[i].push_back(j);
    }
    for (std::int64_t r = 0; r < m; ++r) {
      // The r == i % m term links each primal row to at least one constraint, covering every
      // constraint when n >= m (n = 12, m = 7 hits r = 0 to 6); max(m, 1) avoids a modulo by zero
      // when m = 0.
      if (keep(rng) || r == i % std::max<std::int64_t>(m, 1)) rows[i].push_back(n + r);
    }
  }
  // The constraint block holds only its diagonal, with no coupling between constraints.
  for (std::int64_t r = 0; r < m; ++r) rows[n + r].push_back(n + r);
  UpperBatch k;
  k.order = n + m;
  k.batch = batch;
  for (const auto& row : rows) {
    k.cols.insert(k.cols.end(), row.begin(), row.end());
    k.rowStart.push_back(static_cast<std::int64_t>(k.cols.size()));
  }
  for (std::int64_t b = 0; b < batch; ++b) {
    std::vector<double> v(k.cols.size());
    for (auto& x : v) x = value(rng);
    for (std::int64_t r = 0; r < k.order; ++r) {
      const std::int64_t diag = k.rowStart[r];  // the diagonal comes first in each row
      // Primal diagonals lie in (2n - 1, 2n + 1), 23 to 25 for n = 12, well above the off-diagonal
      // sum of one row; constraint diagonals lie in (-1.5, -0.5].
      v[diag] = r < n ? 2.0 * static_cast<double>(n) + value(rng) : -(0.5 + std::fabs(value(rng)));
    }
    k.values.insert(k.values.end(), v.begin(), v.end());
  }
  return k;
}

// Gaussian elimination with partial pivoting on a row-major copy.
std::vector<double> denseSolve(std::vector<double> a, std::vector<double> x) {
  const std::size_t n = x.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::fabs(a[r * n + c]) > std::fabs(a[pivot * n + c])) pivot = r;
    }
    for (std::size_t j = 0; j < n; ++j) std::swap(a[c * n + j], a[pivot * n + j]);
    std::swap(x[c], x[pivot]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      for (std::size_t j = c; j < n; ++j) a[r * n + j] -= f * a[c * n + j];
      x[r] -= f * x[c];
    }
  }
  // Back substitution; c-- > 0 counts from n - 1 down to 0 without wrapping the unsigned counter.
  for (std::size_t c = n; c-- > 0;) {
    for (std::size_t j = c + 1; j < n; ++j) x[c] -= a[c * n + j] * x[j];
    x[c] /= a[c * n + c];
  }
  return x;
}

double norm(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

std::vector<double> randomVector(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> v(size);
  for (auto& x : v) x = value(rng);
  return v;
}

// The objects of one solver, set up the way the system sets them up.
class Solver {
 public:
  // k is kept by reference and its arrays go to the matrix object by pointer, so k must outlive
  // the Solver; the tests change k.values between phases and the solver sees those values.
  Solver(UpperBatch& k, std::int32_t columns, std::int32_t irSteps, double pivotEpsilon = 0.0)
      : k_(k), columns_(columns) {
    EXPECT_EQ(cudssCreate(&handle_), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssSetStream(handle_, nullptr), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssConfigCreate(&config_), CUDSS_STATUS_SUCCESS);
    set(CUDSS_CONFIG_UBATCH_SIZE, static_cast<std::int32_t>(k.batch));
    set(CUDSS_CONFIG_UBATCH_INDEX, std::int32_t{-1});
    set(CUDSS_CONFIG_PIVOT_TYPE, std::int32_t{CUDSS_PIVOT_NONE});
    set(CUDSS_CONFIG_IR_N_STEPS, irSteps);
    // Epsilon is set only when positive, so the pivot cases with epsilon 0 run without this
    // setting.
    if (pivotEpsilon > 0.0) set(CUDSS_CONFIG_PIVOT_EPSILON, pivotEpsilon);
    EXPECT_EQ(cudssDataCreate(handle_, &data_), CUDSS_STATUS_SUCCESS);
    // Upper view, zero-based 64-bit indices, doubles; for batch > 1 the values pointer spans every
    // problem back to back.
    EXPECT_EQ(
        cudssMatrixCreateCsr(&matrix_, k.order, k.order, k.slots(), k.rowStart.data(), nullptr,
                             k.cols.data(), k.values.data(), CUDA_R_64I, CUDA_R_64I, CUDA_R_64F,
                             CUDSS_MTYPE_SYMMETRIC, CUDSS_MVIEW_UPPER, CUDSS_BASE_ZERO),
        CUDSS_STATUS_SUCCESS);
    // The dense objects are created with no values; solve binds them for each call.
    EXPECT_EQ(cudssMatrixCreateDn(&rhs_, k.order, columns, k.order, nullptr, CUDA_R_64F,
                                  CUDSS_LAYOUT_COL_MAJOR),
              CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssMatrixCreateDn(&sol_, k.order, columns, k.order, nullptr, CUDA_R_64F,
                                  CUDSS_LAYOUT_COL_MAJOR),
              CUDSS_STATUS_SUCCESS);
  }
  // Objects are destroyed in the reverse order of creation, the handle last.
  ~Solver() {
    cudssMatrixDestroy(sol_);
    cudssMatrixDestroy(rhs_);
    cudssMatrixDestroy(matrix_);
    cudssDataDestroy(handle_, data_);
    cudssConfigDestroy(config_);
    cudssDestroy(handle_);
  }

  template <class T>
  cudssStatus_t set(cudssConfigParam_t param, T value) {
    const cudssStatus_t status = cudssConfigSet(config_, param, &value, sizeof(value));
    EXPECT_EQ(status, CUDSS_STATUS_SUCCESS) << "parameter " << param;
    return status;
  }

  // sol_ precedes rhs_ because cudssExecute takes the solution before the right-hand side.
  cudssStatus_t run(int phase) {
    return cudssExecute(handle_, phase, config_, data_, matrix_, sol_, rhs_);
  }

  // Binds b and x, solves, and unbinds them again.
  cudssStatus_t solve(std::vector<double>& b, std::vector<double>& x) {
    cudssMatrixSetValues(rhs_, b.data());
    cudssMatrixSetValues(sol_, x.data());
    const cudssStatus_t status = run(CUDSS_PHASE_SOLVE);
    cudssMatrixSetValues(rhs_, nullptr);
    cudssMatrixSetValues(sol_, nullptr);
    return status;
  }

  // One column-major order by columns block per problem, problems back to back: BatchCase{18, 6,
  // 3, 2} gives 24 * 2 * 3 = 144.
  std::size_t denseSize() const { return static_cast<std::size_t>(k_.order * columns_ * k_.batch); }

 private:
  UpperBatch& k_;
  std::int32_t columns_;
  cudssHandle_t handle_ = nullptr;
  cudssConfig_t config_ = nullptr;
  cudssData_t data_ = nullptr;
  cudssMatrix_t matrix_ = nullptr;
  cudssMatrix_t rhs_ = nullptr;
  cudssMatrix_t sol_ = nullptr;
};

// The solution of every problem and column, by dense elimination.
std::vector<double> reference(const UpperBatch& k, const std::vector<double>& b,
                              std::int64_t columns) {
  std::vector<double> x(b.size());
  for (std::int64_t p = 0; p < k.batch; ++p) {
    const std::vector<double> a = k.dense(p);
    for (std::int64_t c = 0; c < columns; ++c) {
      // Column c of problem p starts at (p * columns + c) * order, the same layout as denseSize.
      const auto first = b.begin() + (p * columns + c) * k.order;
      const auto solved = denseSolve(a, std::vector<double>(first, first + k.order));
      std::copy(solved.begin(), solved.end(), x.begin() + (p * columns + c) * k.order);
    }
  }
  return x;
}

// The largest absolute error must stay within rel times the largest magnitude in want.
void expectClose(const std::vector<double>& got, const std::vector<double>& want, double rel) {
  ASSERT_EQ(got.size(), want.size());
  double diff = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i) diff = std::max(diff, std::fabs(got[i] - want[i]));
  double scale = 0.0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  EXPECT_LE(diff, rel * scale);
}

struct BatchCase {
  // n primal rows, m constraint rows, batch problems and columns right-hand sides per problem.
  std::int64_t n, m, batch;
  std::int32_t columns;
};

class CudssBatch : public ::testing::TestWithParam<BatchCase> {};

// Analysis sees NaN values and unbound dense objects: it may read the
// pattern only. The right-hand side must come back untouched.
TEST_P(CudssBatch, MatchesDenseSolvesOfEveryProblem) {
  const BatchCase c = GetParam();
  // The seed depends on the batch size so shapes get different patterns.
  UpperBatch k = quasiDefinite(c.n, c.m, c.batch, 7u + static_cast<unsigned>(c.batch));
  const std::vector<double> values = k.values;
  std::fill(k.values.begin(), k.values.end(), kNaN);
  Solver solver(k, c.columns, 2);
  ASSERT_EQ(solver.run(CUDSS_PHASE_ANALYSIS), CUDSS_STATUS_SUCCESS);
  k.values = values;
  ASSERT_EQ(solver.run(CUDSS_PHASE_FACTORIZATION), CUDSS_STATUS_SUCCESS);

  std::vector<double> b = randomVector(solver.denseSize(), 11);
  const std::vector<double> bCopy = b;
  // x starts as NaN so any entry the solve leaves unwritten fails the comparison.
  std::vector<double> x(b.size(), kNaN);
  ASSERT_EQ(solver.solve(b, x), CUDSS_STATUS_SUCCESS);
  // Exact equality: even with two refinement steps the solve must not write to b.
  EXPECT_EQ(b, bCopy);
  expectClose(x, reference(k, b, c.columns), 1e-10);
}

// Includes n = 1, m = 0, a single 1 by 1 system that takes the max(m, 1) path in quasiDefinite,
// batches of 64 and two right-hand sides.
INSTANTIATE_TEST_SUITE_P(Shapes, CudssBatch,
                         ::testing::Values(BatchCase{12, 7, 1, 1}, BatchCase{20, 9, 3, 1},
                                           BatchCase{15, 10, 64, 1}, BatchCase{1, 0, 1, 1},
                                           BatchCase{18, 6, 3, 2}, BatchCase{9, 9, 64, 2}));

// The same matrices written with rows shuffled, some entries split into two
// that sum to the original, and an entry below the diagonal (outside the
// upper view) holding garbage.
UpperBatch scrambled(const UpperBatch& k, unsigned seed) {
  std::mt19937_64 rng(seed);
  UpperBatch s;
  s.order = k.order;
  s.batch = k.batch;
  // The second field codes the source: q >= 0 is original slot q, -1 - q is the second half of
  // split slot q, and k.slots() marks the entry below the diagonal.
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> rows(k.order);  // col, slot
  for (std::int64_t r = 0; r < k.order; ++r) {
    for (std::int64_t q = k.rowStart[r]; q < k.rowStart[r + 1]; ++q) {
      rows[r].push_back({k.cols[q], q});
      if (q % 3 == 0) rows[r].push_back({k.cols[q], -1 - q});  // second half of a split
    }
    // Entry (r, r - 1) lies below the diagonal and gets 1e6, which the upper view must ignore.
    if (r > 0) rows[r].push_back({r - 1, k.slots()});  // below the diagonal
    // After the shuffle the diagonal need not come first in a row, unlike in quasiDefinite.
    std::shuffle(rows[r].begin(), rows[r].end(), rng);
  }
  for (const auto& row : rows) {
    for (const auto& e : row) s.cols.push_back(e.first);
    s.rowStart.push_back(static_cast<std::int64_t>(s.cols.size()));
  }
  for (std::int64_t b = 0; b < k.batch; ++b) {
    for (const auto& row : rows) {
      for (const auto& [col, slot] : row) {
        // Example: slot 3 appears as codes 3 and -4, each holding 0.5 * values[3]; code k.slots()
        // gets 1e6.
        const double original = slot >= 0 && slot < k.slots() ? k.values[b * k.slots() + slot]
                                : slot < 0 ? k.values[b * k.slots() + (-1 - slot)]
                                           : 1e6;
        const bool split = (slot >= 0 && slot < k.slots() && slot % 3 == 0) || slot < 0;
        s.values.push_back(split ? 0.5 * original : original);
      }
    }
  }
  return s;
}

TEST(Cudss, UnsortedAndDuplicateEntriesGiveTheCanonicalSolution) {
  UpperBatch k = quasiDefinite(14, 8, 3, 21);
  UpperBatch s = scrambled(k, 5);
  std::vector<double> b = randomVector(static_cast<std::size_t>(k.order * k.batch), 3);
  std::vector<std::vector<double>> solutions;
  for (UpperBatch* matrix : {&k, &s}) {
    // Zero refinement steps, so both solutions come from the factorization alone.
    Solver solver(*matrix, 1, 0);
    ASSERT_EQ(solver.run(CUDSS_PHASE_ANALYSIS), CUDSS_STATUS_SUCCESS);
    ASSERT_EQ(solver.run(CUDSS_PHASE_FACTORIZATION), CUDSS_STATUS_SUCCESS);
    std::vector<double> x(b.size());
    ASSERT_EQ(solver.solve(b, x), CUDSS_STATUS_SUCCESS);
    solutions.push_back(x);
  }
  expectClose(solutions[1], solutions[0], 1e-12);
  expectClose(solutions[0], reference(k, b, 1), 1e-10);
}

// Factor a perturbed matrix, restore it, then solve: each refinement step
// measures its residual against the restored values, so the residual falls
// with every step.
TEST(Cudss, RefinementUsesTheValuesPresentAtSolve) {
  UpperBatch k = quasiDefinite(16, 8, 3, 33);
  const std::vector<double> exact = k.values;
  for (auto& v : k.values) v *= 1.05;
  std::vector<double> b = randomVector(static_cast<std::size_t>(k.order * k.batch), 4);
  double previous = std::numeric_limits<double>::infinity();
  for (std::int32_t steps = 0; steps <= 4; ++steps) {
    k.values = exact;
    // The factorization sees a matrix 5% larger than the exact one.
    for (auto& v : k.values) v *= 1.05;
    Solver solver(k, 1, steps);
    ASSERT_EQ(solver.run(CUDSS_PHASE_ANALYSIS), CUDSS_STATUS_SUCCESS);
    ASSERT_EQ(solver.run(CUDSS_PHASE_FACTORIZATION), CUDSS_STATUS_SUCCESS);
    // The exact values are back before the solve, so the refinement residuals use them.
    k.values = exact;
    std::vector<double> x(b.size());
    ASSERT_EQ(solver.solve(b, x), CUDSS_STATUS_SUCCESS);
    const std::vector<double> want = reference(k, b, 1);
    std::vector<double> error(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) error[i] = x[i] - want[i];
    const double e = norm(error) / norm(want);
    EXPECT_LT(e, previous * 0.2) << steps << " steps";
    previous = e;
  }
  EXPECT_LT(previous, 1e-6);
}

// A diagonal matrix makes every pivot its own diagonal entry.
struct PivotCase {
  // pivot is entry (0, 0), epsilon goes to CUDSS_CONFIG_PIVOT_EPSILON, and want is x[0] for b[0] =
  // 1, the reciprocal of the pivot actually used.
  double pivot, epsilon, want;
};

class CudssPivot : public ::testing::TestWithParam<PivotCase> {};

TEST_P(CudssPivot, TinyPivotsAreReplacedWithTheirSign) {
  const PivotCase c = GetParam();
  UpperBatch k;
  k.order = 2;
  k.rowStart = {0, 1, 2};
  k.cols = {0, 1};
  // The second diagonal 4 gives x[1] = 2 / 4 = 0.5 in every case.
  k.values = {c.pivot, 4.0};
  Solver solver(k, 1, 0, c.epsilon);
  ASSERT_EQ(solver.run(CUDSS_PHASE_ANALYSIS), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(solver.run(CUDSS_PHASE_FACTORIZATION), CUDSS_STATUS_SUCCESS);
  std::vector<double> b{1.0, 2.0};
  std::vector<double> x(2);
  ASSERT_EQ(solver.solve(b, x), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(x[1], 0.5);
  if (std::isnan(c.want)) {
    EXPECT_TRUE(std::isnan(x[0]));
  } else {
    EXPECT_EQ(x[0], c.want);
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(Pivots, CudssPivot,
                         ::testing::Values(PivotCase{1e-20, 1e-8, 1e8},
                                           PivotCase{-1e-20, 1e-8, -1e8}, PivotCase{0.0, 1e-8, 1e8},
                                           PivotCase{-0.0, 1e-8, 1e8}, PivotCase{0.25, 1e-8, 4.0},
                                           PivotCase{1.0 / 1024, 0.0, 1024.0},
                                           // A zero or NaN pivot without epsilon still succeeds.
                                           PivotCase{0.0, 0.0, kInf}, PivotCase{kNaN, 0.0, kNaN},
                                           PivotCase{kNaN, 1e-8, kNaN}));

TEST(Cudss, OneProblemOfTheBatchByIndex) {
  UpperBatch k = quasiDefinite(8, 4, 3, 9);
  Solver solver(k, 1, 1);
  // Counters are reset after construction so only the phases below are counted.
  zerbal::host::resetCudssCounters();
  ASSERT_EQ(solver.run(CUDSS_PHASE_ANALYSIS), CUDSS_STATUS_SUCCESS);
  ASSERT_EQ(solver.run(CUDSS_PHASE_FACTORIZATION), CUDSS_STATUS_SUCCESS);
  // Index 1 selects the second problem for the solve only; factorization ran with index -1 and
  // covered all three problems, as factoredProblems checks.
  solver.set(CUDSS_CONFIG_UBATCH_INDEX, std::int32_t{1});
  std::vector<double> b = randomVector(static_cast<std::size_t>(k.order * k.batch), 8);
  // x starts at -7 so problems 0 and 2 must come back unchanged.
  std::vector<double> x(b.size(), -7.0);
  ASSERT_EQ(solver.solve(b, x), CUDSS_STATUS_SUCCESS);
  const std::vector<double> want = reference(k, b, 1);
  for (std::int64_t i = 0; i < k.order * k.batch; ++i) {
    // Problem p occupies x[p * order] up to x[(p + 1) * order].
    const bool solved = i / k.order == 1;
    EXPECT_NEAR(x[i], solved ? want[i] : -7.0, 1e-10) << i;
  }
  const auto counted = zerbal::host::cudssCounters();
  EXPECT_EQ(counted.analyses, 1u);
  EXPECT_EQ(counted.factorizations, 1u);
  EXPECT_EQ(counted.factoredProblems, 3u);
  EXPECT_EQ(counted.solves, 1u);
  EXPECT_EQ(counted.solvedProblems, 1u);
  // Index 3 is past the last problem of a batch of 3.
  solver.set(CUDSS_CONFIG_UBATCH_INDEX, std::int32_t{3});
  EXPECT_EQ(solver.solve(b, x), CUDSS_STATUS_INVALID_VALUE);
}

TEST(Cudss, MisuseIsRefused) {
  UpperBatch k = quasiDefinite(5, 3, 2, 1);
  Solver solver(k, 1, 0);
  std::vector<double> b(static_cast<std::size_t>(k.order * k.batch), 1.0);
  std::vector<double> x(b.size());
  // Factorization before analysis is refused as an invalid value, while the unsupported phase
  // value 2 gets NOT_SUPPORTED.
  EXPECT_EQ(solver.run(CUDSS_PHASE_FACTORIZATION), CUDSS_STATUS_INVALID_VALUE);
  EXPECT_EQ(solver.run(2), CUDSS_STATUS_NOT_SUPPORTED);
  ASSERT_EQ(solver.run(CUDSS_PHASE_ANALYSIS), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(solver.solve(b, x), CUDSS_STATUS_INVALID_VALUE);  // not factored yet
  ASSERT_EQ(solver.run(CUDSS_PHASE_FACTORIZATION), CUDSS_STATUS_SUCCESS);
  EXPECT_EQ(solver.run(CUDSS_PHASE_SOLVE), CUDSS_STATUS_INVALID_VALUE);  // values unbound

  cudssConfig_t config = nullptr;
  ASSERT_EQ(cudssConfigCreate(&config), CUDSS_STATUS_SUCCESS);
  // A 64-bit value for this parameter has the wrong size and is refused.
  std::int64_t wide = 2;
  EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_IR_N_STEPS, &wide, sizeof(wide)),
            CUDSS_STATUS_INVALID_VALUE);
  std::int32_t negative = -1;
  EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_IR_N_STEPS, &negative, sizeof(negative)),
            CUDSS_STATUS_INVALID_VALUE);
  // Parameter code 0 is refused as unsupported.
  EXPECT_EQ(cudssConfigSet(config, cudssConfigParam_t{0}, &negative, sizeof(negative)),
            CUDSS_STATUS_NOT_SUPPORTED);
  cudssConfigDestroy(config);

  cudssMatrix_t m = nullptr;
  // A lower view gives NOT_SUPPORTED.
  EXPECT_EQ(cudssMatrixCreateCsr(&m, k.order, k.order, k.slots(), k.rowStart.data(), nullptr,
                                 k.cols.data(), k.values.data(), CUDA_R_64I, CUDA_R_64I, CUDA_R_64F,
                                 CUDSS_MTYPE_SYMMETRIC, CUDSS_MVIEW_LOWER, CUDSS_BASE_ZERO),
            CUDSS_STATUS_NOT_SUPPORTED);
  // A leading dimension of 3 is smaller than the 4 rows.
  EXPECT_EQ(cudssMatrixCreateDn(&m, 4, 1, 3, nullptr, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR),
            CUDSS_STATUS_INVALID_VALUE);
}

TEST(Cudss, MalformedPatternFailsAnalysis) {
  UpperBatch k = quasiDefinite(5, 3, 1, 2);
  // cols[1] = order is one past the last column; matrix creation in the Solver still succeeds, and
  // the pattern is rejected at analysis.
  k.cols[1] = k.order;  // out of range
  Solver solver(k, 1, 0);
  EXPECT_EQ(solver.run(CUDSS_PHASE_ANALYSIS), CUDSS_STATUS_INVALID_VALUE);
}

// Each call kind fails once with the injected status, then works again.
TEST(Cudss, InjectedFailuresReturnTheirStatusOnce) {
  UpperBatch k = quasiDefinite(5, 3, 2, 4);
  std::vector<double> b(static_cast<std::size_t>(k.order * k.batch), 1.0);
  std::vector<double> x(b.size());
  // Runs once for each integer status code from CUDSS_STATUS_NOT_INITIALIZED to
  // CUDSS_STATUS_INTERNAL_ERROR.
  for (int code = CUDSS_STATUS_NOT_INITIALIZED; code <= CUDSS_STATUS_INTERNAL_ERROR; ++code) {
    const auto status = static_cast<cudssStatus_t>(code);
    cudssHandle_t handle = nullptr;
    cudssConfig_t config = nullptr;
    cudssData_t data = nullptr;
    cudssMatrix_t a = nullptr;
    cudssMatrix_t rhs = nullptr;
    cudssMatrix_t sol = nullptr;
    std::int32_t one = 1;
    // Arms the first call of one kind, then calls twice: the first returns the status and the
    // second succeeds, and that second call creates the object the later steps use.
    auto once = [&](CudssCall call, auto&& invoke) {
      zerbal::host::failNthCudssCall(call, 1, status);
      EXPECT_EQ(invoke(), status) << static_cast<int>(call);
      EXPECT_EQ(invoke(), CUDSS_STATUS_SUCCESS) << static_cast<int>(call);
    };
    auto execute = [&](int phase) {
      return cudssExecute(handle, phase, config, data, a, sol, rhs);
    };
    once(CudssCall::Create, [&] { return cudssCreate(&handle); });
    once(CudssCall::SetStream, [&] { return cudssSetStream(handle, nullptr); });
    once(CudssCall::ConfigCreate, [&] { return cudssConfigCreate(&config); });
    once(CudssCall::ConfigSet,
         [&] { return cudssConfigSet(config, CUDSS_CONFIG_IR_N_STEPS, &one, sizeof(one)); });
    once(CudssCall::DataCreate, [&] { return cudssDataCreate(handle, &data); });
    once(CudssCall::MatrixCreateCsr, [&] {
      return cudssMatrixCreateCsr(&a, k.order, k.order, k.slots(), k.rowStart.data(), nullptr,
                                  k.cols.data(), k.values.data(), CUDA_R_64I, CUDA_R_64I,
                                  CUDA_R_64F, CUDSS_MTYPE_SYMMETRIC, CUDSS_MVIEW_UPPER,
                                  CUDSS_BASE_ZERO);
    });
    auto dense = [&](cudssMatrix_t* m) {
      return cudssMatrixCreateDn(m, k.order, 1, k.order, nullptr, CUDA_R_64F,
                                 CUDSS_LAYOUT_COL_MAJOR);
    };
    // N = 2 lets the first dense create through: rhs is created and only the second create fails.
    zerbal::host::failNthCudssCall(CudssCall::MatrixCreateDn, 2, status);
    EXPECT_EQ(dense(&rhs), CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(dense(&sol), status);  // the second one
    EXPECT_EQ(dense(&sol), CUDSS_STATUS_SUCCESS);
    once(CudssCall::MatrixSetValues, [&] { return cudssMatrixSetValues(rhs, b.data()); });
    ASSERT_EQ(cudssMatrixSetValues(sol, x.data()), CUDSS_STATUS_SUCCESS);
    // The batch size makes the execute calls cover every problem in b and x.
    std::int32_t batch = static_cast<std::int32_t>(k.batch);
    ASSERT_EQ(cudssConfigSet(config, CUDSS_CONFIG_UBATCH_SIZE, &batch, sizeof(batch)),
              CUDSS_STATUS_SUCCESS);
    once(CudssCall::Analysis, [&] { return execute(CUDSS_PHASE_ANALYSIS); });
    once(CudssCall::Factorization, [&] { return execute(CUDSS_PHASE_FACTORIZATION); });
    once(CudssCall::Solve, [&] { return execute(CUDSS_PHASE_SOLVE); });

    zerbal::host::failNextCudssConfigSet(CUDSS_CONFIG_PIVOT_TYPE, status);
    std::int32_t none = CUDSS_PIVOT_NONE;
    EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_IR_N_STEPS, &one, sizeof(one)),
              CUDSS_STATUS_SUCCESS);
    EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_PIVOT_TYPE, &none, sizeof(none)), status);
    EXPECT_EQ(cudssConfigSet(config, CUDSS_CONFIG_PIVOT_TYPE, &none, sizeof(none)),
              CUDSS_STATUS_SUCCESS);

    // Everything is destroyed in each iteration, so the next status code starts from new objects.
    cudssMatrixDestroy(sol);
    cudssMatrixDestroy(rhs);
    cudssMatrixDestroy(a);
    cudssDataDestroy(handle, data);
    cudssConfigDestroy(config);
    cudssDestroy(handle);
  }
}

}  // namespace
