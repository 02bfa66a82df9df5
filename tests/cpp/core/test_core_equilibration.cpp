/*
 * Tests the equilibration of batched conic problems. Each test builds a Fixture that holds one CSR
 * structure for P and A and the values of every problem in the batch. The Fixture copies those
 * values to the device and runs Equilibration::equilibrate, which scales the device data in place,
 * so a caller must call build, then upload after any host edit, then equilibrate.
 * expectScaledProblem reads back the factors d, e and c and checks the device data against c D P
 * D, c D q, E A D and E b, recomputed from the Fixture's unscaled host copy. The parameterized
 * tests run once per entry of kSchedules; the plain TEST cases use small hand-built problems with
 * known factors, or call units::quadraticBalanceFactor directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "core/problem_data.h"
#include "core/settings.h"
#include "core/unit_balance.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::readTable;
using testing::readVector;
using I64 = std::vector<std::int64_t>;
using Values = std::vector<double>;

// A structure, its values per problem, and the ProblemData built from it.
struct Fixture {
  // n variables and m constraint rows per problem, and batch problems sharing the one structure;
  // randomFixture keeps the default of two, handFixture sets one.
  std::int64_t n = 0, m = 0, batch = 2;
  // Both offset vectors start at {0}, so pushing the running entry count after each row yields the
  // n + 1 and m + 1 CSR offsets.
  I64 pOffsets{0}, pColumns, aOffsets{0}, aColumns;
  // Problem p's entries of P sit at [p * nnzP, (p + 1) * nnzP), and likewise for A with nnzA, q
  // with n and b with m.
  Values P, A, q, b;  // all problems, batched layout
  std::unique_ptr<ProblemData> data;

  std::int64_t nnzP() const { return static_cast<std::int64_t>(pColumns.size()); }
  std::int64_t nnzA() const { return static_cast<std::int64_t>(aColumns.size()); }

  // Changing pOffsets, pColumns, aOffsets or aColumns needs a new build, since ProblemData takes
  // the structure only here; the noA case below rebuilds for that reason.
  void build(const Cones& cones) {
    data = std::make_unique<ProblemData>(n, m, batch, pOffsets.data(), pColumns.data(), nnzP(),
                                         aOffsets.data(), aColumns.data(), nnzA(), cones);
    upload();
  }
  // Re-sends the host values; needed before equilibrating again, because the previous call left
  // scaled values on the device.
  void upload() {
    write(data->P.values.get(), P);
    write(data->A.values.get(), A);
    write(data->q.data(), q);
    write(data->b.data(), b);
  }
  // The empty check skips the copy for a problem with no P or no A entries, where the host vector
  // has no data to send.
  static void write(double* device, const Values& host) {
    if (!host.empty()) {
      cudaMemcpy(device, host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice);
    }
  }
  // Runs on the default stream (nullptr) and synchronizes, so that readVector and readTable see
  // the finished results.
  void equilibrate(const IPMSettings& settings = IPMSettings()) {
    data->equilibration.equilibrate(data->P, data->d_P_row_index, data->A, data->d_A_row_index,
                                    data->q, data->b, settings, data->cones, nullptr);
    cudaStreamSynchronize(nullptr);
  }
  // True when any entry of problem p's slice of P is nonzero; a P whose structure has entries but
  // whose values are all zero counts as no quadratic cost.
  bool hasQuadraticCost(std::int64_t p) const {
    return std::any_of(P.begin() + p * nnzP(), P.begin() + (p + 1) * nnzP(),
                       [](double v) { return v != 0.0; });
  }
  std::int64_t pRow(std::int64_t k) const { return rowOf(pOffsets, k); }
  std::int64_t aRow(std::int64_t k) const { return rowOf(aOffsets, k); }
  // upper_bound gives the first offset greater than k, and the row before it holds entry k.
  // Example: offsets {0, 2, 2, 5} and k = 2 give index 3, so row 2; the empty row 1 is skipped
  // because its offsets repeat.
  static std::int64_t rowOf(const I64& offsets, std::int64_t k) {
    return static_cast<std::int64_t>(std::upper_bound(offsets.begin(), offsets.end(), k) -
                                     offsets.begin()) -
           1;
  }
};

// Log-uniform magnitude in [1e-2, 1e2) with a random sign; copysign takes only the sign of the
// second draw.
double magnitude(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> exponent(-2.0, 2.0), sign(-1.0, 1.0);
  return std::copysign(std::pow(10.0, exponent(rng)), sign(rng));
}

// Dense symmetric P (both triangles) on `pn` of the n variables when pn > 0,
// a random sparse A with every row and column hit when possible.
Fixture randomFixture(std::int64_t n, std::int64_t m, std::int64_t pn, const Cones& cones,
                      std::uint64_t seed) {
  Fixture f;
  f.n = n;
  f.m = m;
  std::mt19937_64 rng(seed);
  // Rows below pn get every column 0 to pn - 1, so nnzP is pn * pn; the remaining rows of P stay
  // empty.
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < (i < pn ? pn : 0); ++j) f.pColumns.push_back(j);
    f.pOffsets.push_back(static_cast<std::int64_t>(f.pColumns.size()));
  }
  std::bernoulli_distribution hit(0.5);
  for (std::int64_t r = 0; r < m; ++r) {
    for (std::int64_t j = 0; j < n; ++j) {
      // Column r % n is always taken, so every row has an entry, and every column does when m >=
      // n; any other column is taken with probability 1/2.
      if (j == r % n || hit(rng)) f.aColumns.push_back(j);
    }
    f.aOffsets.push_back(static_cast<std::int64_t>(f.aColumns.size()));
  }
  // All problems share the structure, but each draws its own values from the same generator
  // stream, so the seed fixes the whole batch.
  for (std::int64_t b = 0; b < f.batch; ++b) {
    // sym is filled row by row, which is the same order as pColumns, so its pn * pn values line up
    // with the CSR entries.
    Values sym(static_cast<std::size_t>(pn * pn));
    for (std::int64_t i = 0; i < pn; ++i) {
      for (std::int64_t j = 0; j <= i; ++j) sym[i * pn + j] = sym[j * pn + i] = magnitude(rng);
    }
    f.P.insert(f.P.end(), sym.begin(), sym.end());
    for (std::int64_t k = 0; k < f.nnzA(); ++k) f.A.push_back(magnitude(rng));
    for (std::int64_t i = 0; i < n; ++i) f.q.push_back(magnitude(rng));
    for (std::int64_t i = 0; i < m; ++i) f.b.push_back(magnitude(rng));
  }
  f.build(cones);
  return f;
}

void expectClose(double actual, double expected, const std::string& what) {
  // The tolerance is relative, 1e-12 of |expected|, with a floor of 1e-12 absolute for expected
  // values below 1.
  EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::fabs(expected))) << what;
}

// The scaled problem is c D P D, c D q, E A D and E b with the returned
// factors, and pnorm is the mean row infinity norm of the scaled P. The
// cost step of the passes keeps c in its clamps; the balance of the units
// of x may take it beyond.
void expectScaledProblem(const Fixture& f, bool costWithinClamps = true) {
  const ProblemData& data = *f.data;
  const Equilibration& eq = data.equilibration;
  // d holds n factors per problem, e holds m, and c holds one per problem, all in batched order.
  const Values d = readVector(eq.d), e = readVector(eq.e), c = readVector(eq.c);
  const Values dInv = readVector(eq.d_inv), eInv = readVector(eq.e_inv);
  const Values P = readTable(data.P.values.get(), f.nnzP() * f.batch);
  const Values A = readTable(data.A.values.get(), f.nnzA() * f.batch);
  const Values q = readVector(data.q), b = readVector(data.b), pnorm = readVector(eq.pnorm);
  for (std::int64_t p = 0; p < f.batch; ++p) {
    const double* dp = &d[p * f.n];
    const double* ep = &e[p * f.m];
    for (std::int64_t k = 0; k < f.nnzP(); ++k) {
      const std::size_t at = p * f.nnzP() + k;
      expectClose(P[at], c[p] * dp[f.pRow(k)] * f.P[at] * dp[f.pColumns[k]], "P");
    }
    for (std::int64_t k = 0; k < f.nnzA(); ++k) {
      const std::size_t at = p * f.nnzA() + k;
      expectClose(A[at], ep[f.aRow(k)] * f.A[at] * dp[f.aColumns[k]], "A");
    }
    for (std::int64_t i = 0; i < f.n; ++i) {
      expectClose(q[p * f.n + i], c[p] * dp[i] * f.q[p * f.n + i], "q");
      // Exact equality: the stored inverses must be exactly 1 / d as computed in double precision.
      EXPECT_EQ(dInv[p * f.n + i], 1.0 / dp[i]);
    }
    for (std::int64_t i = 0; i < f.m; ++i) {
      expectClose(b[p * f.m + i], ep[i] * f.b[p * f.m + i], "b");
      EXPECT_EQ(eInv[p * f.m + i], 1.0 / ep[i]);
    }
    // Only problems with a nonzero P are held to [1e-4, 1e4]; tests that change the units of x
    // pass false.
    if (costWithinClamps && f.hasQuadraticCost(p)) {
      EXPECT_GE(c[p], 1e-4);
      EXPECT_LE(c[p], 1e4);
    }
    if (f.nnzP() > 0) {
      // Rows with no entries keep a maximum of 0 but still count in the division by n.
      Values rowMax(static_cast<std::size_t>(f.n), 0.0);
      for (std::int64_t k = 0; k < f.nnzP(); ++k) {
        rowMax[f.pRow(k)] = std::max(rowMax[f.pRow(k)], std::fabs(P[p * f.nnzP() + k]));
      }
      double sum = 0.0;
      for (const double v : rowMax) sum += v;
      expectClose(pnorm[p], sum / static_cast<double>(f.n), "pnorm");
    }
  }
}

// The geometric mean of the nonzero |v_i| of problem p.
double typical(const Values& v, std::int64_t len, std::int64_t p) {
  // count stays 0 when every entry is zero, and the result is then exp(0 / 0), a NaN; callers pass
  // slices that have nonzero entries.
  double logs = 0.0, count = 0.0;
  for (std::int64_t i = p * len; i < (p + 1) * len; ++i) {
    if (v[i] != 0.0) {
      logs += std::log(std::fabs(v[i]));
      count += 1.0;
    }
  }
  return std::exp(logs / count);
}

// e is constant over rows [first, first + count) of every problem.
void expectConstantRows(const Fixture& f, std::int64_t first, std::int64_t count) {
  const Values e = readVector(f.data->equilibration.e);
  for (std::int64_t p = 0; p < f.batch; ++p) {
    // Each row of the block is compared with the block's first row, so a block of count 1 checks
    // nothing.
    for (std::int64_t i = 1; i < count; ++i) {
      expectClose(e[p * f.m + first + i], e[p * f.m + first], "row factor");
    }
  }
}

// columns[0] is the reference, so columns must not be empty.
void expectConstantColumns(const Fixture& f, const I64& columns) {
  const Values d = readVector(f.data->equilibration.d);
  for (std::int64_t p = 0; p < f.batch; ++p) {
    for (const std::int64_t j : columns) {
      expectClose(d[p * f.n + j], d[p * f.n + columns[0]], "column factor");
    }
  }
}

// Parameterized on a schedule from host_schedules.h; the suite is instantiated below with every
// entry of kSchedules.
class EquilibrationTest : public testing::ScheduledTest {};

TEST_P(EquilibrationTest, ZeroAndNonnegativeRowsStayWithinTheClamps) {
  Cones cones;
  cones.num_zero_cones = 2;
  cones.num_nonneg_cones = 5;
  // n = 6 and m = 7 match the 2 zero plus 5 nonnegative rows; P is dense on all six variables.
  Fixture f = randomFixture(6, 7, 6, cones, 1);
  f.equilibrate();
  expectScaledProblem(f);
  // Every factor of both batched problems must lie within the clamps.
  for (const BatchedVector* v : {&f.data->equilibration.d, &f.data->equilibration.e}) {
    for (const double factor : readVector(*v)) {
      EXPECT_GE(factor, 1e-4);
      EXPECT_LE(factor, 1e4);
    }
  }
}

TEST_P(EquilibrationTest, ConeRowsEndWithOneFactorPerCone) {
  Cones cones;
  cones.num_zero_cones = 1;
  cones.num_nonneg_cones = 1;
  cones.soc_cone_dims = {4, 3};
  cones.psd_cone_dims = {2, 1};
  cones.num_exp_cones = 1;
  cones.power_alphas = {0.4};
  cones.gen_power_dim1s = {2, 1};
  cones.gen_power_dim2s = {1, 3};
  cones.gen_power_alphas = {0.5, 0.5, 1.0};
  // rows: 1 zero, 1 nonneg, SOC 4 + 3, PSD 3 + 1, exp 3, power 3, genpow 3 + 4
  Fixture f = randomFixture(5, 26, 3, cones, 2);
  f.equilibrate();
  expectScaledProblem(f);
  // Pairs of (first row, row count) follow the row order in the comment above; the single zero and
  // nonnegative rows at 0 and 1 are left unchecked.
  const std::pair<std::int64_t, std::int64_t> blocks[] = {{2, 4},  {6, 3},  {9, 3},  {12, 1},
                                                          {13, 3}, {16, 3}, {19, 3}, {22, 4}};
  for (const auto& [first, count] : blocks) expectConstantRows(f, first, count);
}

TEST_P(EquilibrationTest, DirectConeColumnsEndWithOneFactorPerCone) {
  Cones cones;
  cones.num_nonneg_cones = 4;
  SupportedXConeT psd = directCone(XConeKind::PSD, {3, 5, 6});
  psd.psd_k = 2;
  SupportedXConeT genpow = directCone(XConeKind::GenPower, {7, 8, 9});
  genpow.gen_power_alphas = {0.3, 0.7};
  genpow.gen_power_dim2 = 1;
  cones.dir_cones = {directCone(XConeKind::SOC, {0, 2}), directCone(XConeKind::Nonneg, {1, 4}), psd,
                     genpow};
  // Ten variables cover the direct cones' columns 0 to 9; the Nonneg cone's columns 1 and 4 are
  // not required to share a factor.
  Fixture f = randomFixture(10, 4, 10, cones, 3);
  f.equilibrate();
  expectScaledProblem(f);
  expectConstantColumns(f, {0, 2});
  expectConstantColumns(f, {3, 5, 6});
  expectConstantColumns(f, {7, 8, 9});
}

TEST_P(EquilibrationTest, EmptyPEmptyAAndNoRows) {
  Cones soc;
  soc.soc_cone_dims = {3};
  // pn = 0 leaves P without entries, so pnorm is not checked; the lone SOC cone's three rows must
  // still end with one factor.
  Fixture noP = randomFixture(4, 3, 0, soc, 4);
  noP.equilibrate();
  expectScaledProblem(noP);
  expectConstantRows(noP, 0, 3);

  Cones nonneg;
  nonneg.num_nonneg_cones = 3;
  Fixture noA = randomFixture(4, 3, 4, nonneg, 5);
  // The structure itself changes here, so build is called again: m + 1 = 4 zero offsets give A no
  // entries at all.
  noA.aColumns.clear();
  noA.aOffsets.assign(4, 0);
  noA.A.clear();
  noA.build(nonneg);
  noA.equilibrate();
  expectScaledProblem(noA);

  // m = 0 with default Cones gives an empty A and b, leaving only P and q to scale.
  Fixture noRows = randomFixture(4, 0, 4, Cones(), 6);
  noRows.equilibrate();
  expectScaledProblem(noRows);
}

TEST_P(EquilibrationTest, CostStepCarriesOneFactorIntoPQAndC) {
  Cones cones;
  cones.num_nonneg_cones = 30;
  Fixture f = randomFixture(30, 30, 30, cones, 7);
  // P and q shrink by 1e-5 from magnitudes of 1e-2 to 1e2, while A becomes all plus or minus 1.
  for (double& v : f.P) v *= 1e-5;  // P and q norms around 1e-3
  for (double& v : f.q) v *= 1e-5;
  for (double& v : f.A) v = std::copysign(1.0, v);
  f.upload();
  IPMSettings settings;
  // With one pass and a maximum scaling of 100, the test expects c to land exactly on 100.
  settings.equilibration_max_iter = 1;
  settings.equilibration_max_scaling = 100.0;
  f.equilibrate(settings);
  expectScaledProblem(f);
  for (const double c : readVector(f.data->equilibration.c)) EXPECT_EQ(c, 100.0);
}

// Without a quadratic cost, b and q are brought to typical entries of 1, so
// that the scaled problem is one whatever the units of b and q; entries
// negligible next to the largest (rounding dust of 1e-17) take no part. A
// problem with a quadratic cost keeps the cost step of the passes.
TEST_P(EquilibrationTest, LinearProblemsAreTheSameInAnyUnitsOfBAndQ) {
  Cones cones;
  cones.num_zero_cones = 2;
  cones.num_nonneg_cones = 4;
  cones.soc_cone_dims = {3};
  Fixture f = randomFixture(5, 9, 0, cones, 12);
  // A single entry of rounding dust in problem 0; the passes must not let it pull the typical
  // magnitude of b.
  f.b[3] = 1e-17;  // problem 0
  f.upload();
  f.equilibrate();
  expectScaledProblem(f);
  const Values A = readTable(f.data->A.values.get(), f.A.size());
  const Values q = readVector(f.data->q), b = readVector(f.data->b);
  for (std::int64_t p = 0; p < f.batch; ++p) {
    Values dustless(b.begin() + p * f.m, b.begin() + (p + 1) * f.m);
    // dustless holds only problem p's slice, which is why typical reads it as problem 0.
    if (p == 0) dustless[3] = 0.0;
    expectClose(typical(dustless, f.m, 0), 1.0, "b");
    expectClose(typical(q, f.n, p), 1.0, "q");
  }
  // Copies of the unscaled values, since the loop overwrites f.b and f.q with each unit.
  const Values original = f.b, originalQ = f.q;
  // Three rescalings of b and q: each must give the same scaled A, q and b as the first run,
  // within the relative tolerance.
  for (const auto& [bUnit, qUnit] : {std::pair{1e-6, 1.0}, {1.0, 1e8}, {1e5, 1e-4}}) {
    SCOPED_TRACE("b x " + std::to_string(bUnit) + ", q x " + std::to_string(qUnit));
    for (std::size_t i = 0; i < f.b.size(); ++i) f.b[i] = original[i] * bUnit;
    for (std::size_t i = 0; i < f.q.size(); ++i) f.q[i] = originalQ[i] * qUnit;
    f.upload();
    f.equilibrate();
    expectScaledProblem(f);
    const Values A2 = readTable(f.data->A.values.get(), f.A.size());
    const Values q2 = readVector(f.data->q), b2 = readVector(f.data->b);
    for (std::size_t i = 0; i < A.size(); ++i) expectClose(A2[i], A[i], "A");
    for (std::size_t i = 0; i < q.size(); ++i) expectClose(q2[i], q[i], "q");
    for (std::size_t i = 0; i < b.size(); ++i) expectClose(b2[i], b[i], "b");
  }

  // Same seed and cones but with a dense P on all five variables. b is multiplied by 1e6, and the
  // scaled b must equal e times b with no other factor, e staying within the clamps.
  Fixture qp = randomFixture(5, 9, 5, cones, 12);
  for (double& v : qp.b) v *= 1e6;
  qp.upload();
  qp.equilibrate();
  expectScaledProblem(qp);
  const Values bQp = readVector(qp.data->b), e = readVector(qp.data->equilibration.e);
  for (std::size_t i = 0; i < bQp.size(); ++i) expectClose(bQp[i], e[i] * qp.b[i], "QP b");
  for (const double factor : e) {
    EXPECT_GE(factor, 1e-4);
    EXPECT_LE(factor, 1e4);
  }
}

// A QP written in units k of x (b times k, q / k, P / k^2) is scaled to one
// problem whatever k, once P is small enough not to steer the passes: its
// rows and its cost agree on the unit of x and move with it.
TEST_P(EquilibrationTest, QuadraticProblemsAreTheSameInAnyUnitsOfX) {
  Cones cones;
  cones.num_zero_cones = 2;
  cones.num_nonneg_cones = 4;
  cones.soc_cone_dims = {3};
  constexpr std::int64_t n = 5;
  Fixture f = randomFixture(n, 9, n, cones, 12);
  // P dense and diagonally dominant, q and b of entries near 1: rows and cost
  // agree on a unit near 1
  std::mt19937_64 rng(3);
  // Draws from its own generator, so the randomFixture values of A are left unchanged.
  std::uniform_real_distribution<double> near(0.5, 2.0);
  for (std::int64_t p = 0; p < f.batch; ++p) {
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int64_t j = 0; j <= i; ++j) {
        // P is dense here (pn = n), so entry (i, j) of problem p sits at (p * n + i) * n + j. The
        // diagonal is 5, and the four off-diagonal entries per row are each below 0.5, so their
        // sum stays below the diagonal.
        f.P[(p * n + i) * n + j] = f.P[(p * n + j) * n + i] = i == j ? 5.0 : near(rng) / 4.0;
      }
    }
  }
  // Keeps each sign and gives magnitudes in [0.5, 2).
  for (double& v : f.q) v = std::copysign(near(rng), v);
  for (double& v : f.b) v = std::copysign(near(rng), v);
  const Values P = f.P, q = f.q, b = f.b;
  std::vector<Values> scaled;
  for (const double unit : {1e4, 1e8}) {
    SCOPED_TRACE("x in units 1/" + std::to_string(unit));
    // Units k of x: P / k^2, q / k and b * k, for k = 1e4 and then 1e8.
    for (std::size_t i = 0; i < P.size(); ++i) f.P[i] = P[i] / (unit * unit);
    for (std::size_t i = 0; i < q.size(); ++i) f.q[i] = q[i] / unit;
    for (std::size_t i = 0; i < b.size(); ++i) f.b[i] = b[i] * unit;
    f.upload();
    f.equilibrate();
    // false, since balancing the units of x may carry c past the clamps of the passes.
    expectScaledProblem(f, false);
    // Collects scaled P, q and b into one vector per unit for the comparison below.
    scaled.push_back(readTable(f.data->P.values.get(), f.nnzP() * f.batch));
    for (const BatchedVector* v : {&f.data->q, &f.data->b}) {
      const Values values = readVector(*v);
      scaled.back().insert(scaled.back().end(), values.begin(), values.end());
    }
  }
  // Both units must give the same scaled problem entry by entry.
  for (std::size_t i = 0; i < scaled[0].size(); ++i) expectClose(scaled[1][i], scaled[0][i], "");
  const double largest =
      *std::max_element(scaled[0].begin(), scaled[0].end(),
                        [](double a, double c) { return std::fabs(a) < std::fabs(c); });
  // The largest scaled magnitude from the first unit must stay below 100.
  EXPECT_LT(std::fabs(largest), 100.0);
}

TEST_P(EquilibrationTest, ApplyToVectorsReproducesTheScaledVectors) {
  Cones cones;
  cones.num_nonneg_cones = 2;
  cones.soc_cone_dims = {3};
  SupportedXConeT soc = directCone(XConeKind::SOC, {1, 3});
  cones.dir_cones = {soc};
  // One SOC cone on rows and one direct SOC cone on columns 1 and 3, with P dense on four of the
  // five variables.
  Fixture f = randomFixture(5, 5, 4, cones, 8);
  f.equilibrate();
  // Saves the q and b that equilibrate produced, then restores the unscaled vectors on the device;
  // applyToVectors must reproduce the saved ones from the stored factors.
  const Values q = readVector(f.data->q), b = readVector(f.data->b);
  Fixture::write(f.data->q.data(), f.q);
  Fixture::write(f.data->b.data(), f.b);
  f.data->equilibration.applyToVectors(f.data->P, f.data->d_P_row_index, f.data->q, f.data->b,
                                       IPMSettings(), nullptr);
  cudaStreamSynchronize(nullptr);
  const Values q2 = readVector(f.data->q), b2 = readVector(f.data->b);
  for (std::size_t i = 0; i < q.size(); ++i) expectClose(q2[i], q[i], "q");
  for (std::size_t i = 0; i < b.size(); ++i) expectClose(b2[i], b[i], "b");
}

INSTANTIATE_TEST_SUITE_P(Schedules, EquilibrationTest,
                         ::testing::ValuesIn(zerbal::testing::kSchedules),
                         zerbal::testing::scheduleName);

// ---- small fixtures with known factors -------------------------------------------

// One problem; with pDiagonal, P = pDiagonal I, a quadratic cost that keeps
// b as the passes leave it.
Fixture handFixture(std::int64_t n, std::int64_t m, I64 aOffsets, I64 aColumns, Values A,
                    const Cones& cones, double pDiagonal = 0.0) {
  Fixture f;
  f.n = n;
  f.m = m;
  f.batch = 1;
  // n + 1 zero offsets give P no entries unless pDiagonal is nonzero.
  f.pOffsets.assign(static_cast<std::size_t>(n) + 1, 0);
  if (pDiagonal != 0.0) {
    for (std::int64_t i = 0; i < n; ++i) {
      // Row i holds its diagonal entry only, so offset i + 1 is i + 1.
      f.pOffsets[i + 1] = i + 1;
      f.pColumns.push_back(i);
      f.P.push_back(pDiagonal);
    }
  }
  f.aOffsets = std::move(aOffsets);
  f.aColumns = std::move(aColumns);
  f.A = std::move(A);
  // q = (1, 2, ..., n) and b = (1, 2, ..., m), so a scaled b shows its factor directly.
  for (std::int64_t i = 0; i < n; ++i) f.q.push_back(1.0 + i);
  for (std::int64_t i = 0; i < m; ++i) f.b.push_back(1.0 + i);
  f.build(cones);
  return f;
}

// A single equilibration pass, so hand-computed factors can be checked exactly.
IPMSettings onePass() {
  IPMSettings settings;
  settings.equilibration_max_iter = 1;
  return settings;
}

TEST(Equilibration, SecondOrderRowsAreRectifiedToTheirMean) {
  Cones cones;
  cones.soc_cone_dims = {3};
  // Row norms (1, 1/16, 1) give e = (1, 4, 1) after the pass; the column
  // norm 1 leaves d at 1 (P = 1/2 below it).
  Fixture f = handFixture(1, 3, {0, 1, 2, 3}, {0, 0, 0}, {1.0, 0.0625, 1.0}, cones, 0.5);
  f.equilibrate(onePass());
  // The mean of (1, 4, 1) is 2, so all three SOC rows take e = 2; then A = 2 * (1, 1/16, 1) and b
  // = 2 * (1, 2, 3).
  EXPECT_EQ(readVector(f.data->equilibration.e), (Values{2.0, 2.0, 2.0}));
  EXPECT_EQ(readVector(f.data->equilibration.d), (Values{1.0}));
  EXPECT_EQ(readTable(f.data->A.values.get(), 3), (Values{2.0, 0.125, 2.0}));
  EXPECT_EQ(readVector(f.data->b), (Values{2.0, 4.0, 6.0}));
}

TEST(Equilibration, DirectSecondOrderColumnsTakeTheGeometricMean) {
  Cones cones;
  cones.num_nonneg_cones = 1;
  cones.dir_cones = {directCone(XConeKind::SOC, {0, 1}), directCone(XConeKind::Nonneg, {2})};
  // Column norms (1, 1/16, 1/4) give d = (1, 4, 2) after the pass.
  Fixture f = handFixture(3, 1, {0, 3}, {0, 1, 2}, {1.0, 0.0625, 0.25}, cones);
  f.equilibrate(onePass());
  const Values d = readVector(f.data->equilibration.d);
  // The geometric mean of 1 and 4 is 2; the SOC columns use expectClose for rounding, while the
  // Nonneg column's own factor 2 is compared exactly.
  expectClose(d[0], 2.0, "d0");
  expectClose(d[1], 2.0, "d1");
  EXPECT_EQ(d[2], 2.0);
}

TEST(Equilibration, FactorsStopAtTheClamps) {
  Cones cones;
  cones.num_nonneg_cones = 2;
  // Norms of 1e12 and 1e-12 ask for steps of 1e-6 and 1e6 per pass; the
  // cumulative factors stop at 1e-4 and 1e4 (P = 1e-13 I, below both).
  Fixture f = handFixture(2, 2, {0, 1, 2}, {0, 1}, {1e12, 1e-12}, cones, 1e-13);
  f.equilibrate();
  // Column 0 and row 0 end at 1e-4, column 1 and row 1 at 1e4.
  EXPECT_EQ(readVector(f.data->equilibration.d), (Values{1e-4, 1e4}));
  EXPECT_EQ(readVector(f.data->equilibration.e), (Values{1e-4, 1e4}));
  const double c = readVector(f.data->equilibration.c)[0];
  EXPECT_GE(c, 1e-4);
  EXPECT_LE(c, 1e4);
}

TEST(Equilibration, NoPassesAndNoConesToRectifyLeaveEverythingAtOne) {
  Cones cones;
  cones.num_zero_cones = 1;
  cones.num_nonneg_cones = 2;
  // n = 3 and two problems give six d and six c-free entries of e (m = 3), and two values of c.
  Fixture f = randomFixture(3, 3, 3, cones, 9);
  IPMSettings settings;
  settings.equilibration_max_iter = 0;
  f.equilibrate(settings);
  // With zero passes and only zero and nonnegative cones, every factor stays 1 and the device data
  // stays bitwise the unscaled data.
  EXPECT_EQ(readVector(f.data->equilibration.d), Values(6, 1.0));
  EXPECT_EQ(readVector(f.data->equilibration.e), Values(6, 1.0));
  EXPECT_EQ(readVector(f.data->equilibration.c), Values(2, 1.0));
  EXPECT_EQ(readTable(f.data->P.values.get(), f.P.size()), f.P);
  EXPECT_EQ(readTable(f.data->A.values.get(), f.A.size()), f.A);
  EXPECT_EQ(readVector(f.data->q), f.q);
  EXPECT_EQ(readVector(f.data->b), f.b);
}

TEST(Equilibration, ZeroCostKeepsTheCostScale) {
  Cones cones;
  cones.num_nonneg_cones = 2;
  Fixture f = randomFixture(3, 2, 3, cones, 10);
  // pn = 3, so problem 0's P is the first 9 entries and its q the first 3.
  std::fill(f.q.begin(), f.q.begin() + 3, 0.0);  // problem 0: q = 0
  std::fill(f.P.begin(), f.P.begin() + 9, 0.0);  // and P = 0
  std::fill(f.q.begin() + 3, f.q.end(), 0.0);    // problem 1: only q = 0
  f.upload();
  f.equilibrate();
  expectScaledProblem(f);
  // Problem 0 is balanced as a linear problem: its b alone, q stays 0.
  const Values c = readVector(f.data->equilibration.c), b = readVector(f.data->b);
  expectClose(typical(b, f.m, 0), 1.0, "b");
  // Problem 1 has P but q = 0, and its cost factor is expected to stay exactly 1.
  EXPECT_EQ(c[1], 1.0);
}

// x is brought to the unit its rows (|b|) and cost (|q| against P) agree
// on, where they agree within 100 and the unit is not within 20 of 1; b is
// multiplied by 1 / unit. Where b or q is 0, the other one is x's unit.
TEST(Equilibration, AQuadraticCostTakesTheUnitItsRowsAndCostAgreeOn) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double typicalB, typicalQ, pMean, factor;
  };
  // Each row gives the typical |b|, the typical |q|, the P mean and the expected factor. NaN
  // inputs count as absent, and the 1e30 case expects 1e-20 rather than 1e-30.
  const Case cases[] = {
      {"both at 1e6", 1e6, 1.0, 1e-6, 1e-6},
      {"a hundred apart", 1e6, 1.0, 1e-4, 1e-5},
      {"a thousand apart", 1e6, 1.0, 1e-3, 1.0},
      {"both at 1e-6", 1e-6, 1e-3, 1e3, 1e6},
      {"within 20 of 1", 10.0, 1.0, 0.1, 1.0},
      {"within 20 of 1 below", 0.1, 0.1, 1.0, 1.0},
      {"b = 0: the cost's unit", 0.0, 1.0, 1e-6, 1e-6},
      {"q = 0: the rows' unit", 1e6, 0.0, 1e-6, 1e-6},
      {"q = 0, the rows within 20 of 1", 10.0, 0.0, 1e-6, 1.0},
      {"both 0", 0.0, 0.0, 1e-6, 1.0},
      {"beyond the balance's limit", 1e30, 1.0, 1e-30, 1e-20},
      {"NaN b counts as none", kNaN, 1.0, 1e-6, 1e-6},
      {"NaN for both", kNaN, kNaN, 1e-6, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(units::quadraticBalanceFactor(c.typicalB, c.typicalQ, c.pMean), c.factor)
        << c.name;
  }
}

TEST(Equilibration, AnEmptyColumnKeepsItsFactor) {
  Cones cones;
  cones.num_nonneg_cones = 2;
  // A has entries only in columns 0 and 2, and there is no P, so column 1 has nothing to balance.
  Fixture f = handFixture(3, 2, {0, 1, 2}, {0, 2}, {8.0, 0.5}, cones);
  f.equilibrate();
  EXPECT_EQ(readVector(f.data->equilibration.d)[1], 1.0);
}

TEST(Equilibration, EquilibratingAgainGivesTheSameFactors) {
  Cones cones;
  cones.num_nonneg_cones = 2;
  cones.soc_cone_dims = {3};
  Fixture f = randomFixture(4, 5, 4, cones, 11);
  f.equilibrate();
  const Values d = readVector(f.data->equilibration.d), e = readVector(f.data->equilibration.e);
  const Values c = readVector(f.data->equilibration.c);
  // Restores the unscaled values; equilibrating them again must give bitwise the same d, e and c,
  // so the factors come from the data rather than building on the previous factors.
  f.upload();
  f.equilibrate();
  EXPECT_EQ(readVector(f.data->equilibration.d), d);
  EXPECT_EQ(readVector(f.data->equilibration.e), e);
  EXPECT_EQ(readVector(f.data->equilibration.c), c);
}

TEST(Equilibration, ApplyToVectorsWithoutPMultipliesByTheStoredFactors) {
  Cones cones;
  cones.num_nonneg_cones = 2;
  // No P, so the cost has only q; q is set large before the single pass.
  Fixture f = handFixture(2, 2, {0, 1, 2}, {0, 1}, {4.0, 0.25}, cones);
  f.q = {1e4, 2e4};
  f.upload();
  f.equilibrate(onePass());
  // New vectors unrelated to the equilibrated ones, so the result can only come from the stored
  // factors.
  Fixture::write(f.data->q.data(), {3.0, 5.0});
  Fixture::write(f.data->b.data(), {7.0, 11.0});
  f.data->equilibration.applyToVectors(f.data->P, f.data->d_P_row_index, f.data->q, f.data->b,
                                       IPMSettings(), nullptr);
  cudaStreamSynchronize(nullptr);
  const Equilibration& eq = f.data->equilibration;
  const Values d = readVector(eq.d), e = readVector(eq.e), c = readVector(eq.c);
  // Exact equality, with c applied to the product d * q, so the expected values use that same
  // order of multiplication.
  EXPECT_EQ(readVector(f.data->q), (Values{c[0] * (d[0] * 3.0), c[0] * (d[1] * 5.0)}));
  EXPECT_EQ(readVector(f.data->b), (Values{e[0] * 7.0, e[1] * 11.0}));
}

}  // namespace
}  // namespace zerbal
