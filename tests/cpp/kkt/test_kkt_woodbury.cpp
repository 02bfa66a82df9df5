/*
 * Tests the Woodbury KKT data, which sorts A's rows into zero rows, dense nonnegative rows,
 * single-entry singleton rows and empty rows. It solves the regularised KKT system through a
 * per-variable diagonal and a small dense capacitance matrix. A host Problem builds a batch of
 * problems whose values come from closed formulas. Fixture constructs, populates and factors a
 * WoodburyKKTData from it, writes the scaling blocks straight to device memory, and checks device
 * answers against a host KKT product and a dense Gaussian elimination. A solver must be populated
 * before it is factored, and factored before it solves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../cone_test_support.h"
#include "../device_test_support.h"
#include "../host_schedules.h"
#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/csr.h"
#include "kkt/woodbury/woodbury_factor_kernels.h"
#include "kkt/woodbury/woodbury_kkt_data.h"
#include "kkt/woodbury/woodbury_solve_kernels.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::deviceCopy;
using testing::directCone;
using testing::expectThrowWithMessage;
using testing::makeCsr;
using testing::readTable;
using Entries = std::vector<std::pair<std::int64_t, double>>;  // (column, value)

// ---- a problem described on the host ---------------------------------------------------

struct Problem {
  // Variables; the first numZero rows are zero rows and the rest are nonnegative rows.
  std::int64_t n = 0;
  std::int64_t numZero = 0;
  std::vector<Entries> rows;        // zero rows, then nonnegative rows (problem 0's values)
  std::vector<std::int64_t> pDiag;  // variables with a stored P entry
  std::vector<std::int64_t> xcone;  // indices of one nonnegative direct-x cone
  std::int64_t batch = 1;
  // When false, aValue gives each problem past problem 0 its own A values on the same pattern.
  bool sharedA = true;

  // Counts every row, zero and nonnegative alike.
  std::int64_t m() const { return std::int64_t(rows.size()); }
  std::int64_t numNonneg() const { return m() - numZero; }

  // Running sum of row lengths from 0; rows of lengths 2, 0 and 1 give {0, 2, 2, 3}.
  std::vector<std::int64_t> aOffsets() const {
    std::vector<std::int64_t> offsets{0};
    for (const Entries& row : rows) offsets.push_back(offsets.back() + std::int64_t(row.size()));
    return offsets;
  }
  std::vector<std::int64_t> aColumns() const {
    std::vector<std::int64_t> columns;
    for (const Entries& row : rows) {
      for (const auto& entry : row) columns.push_back(entry.first);
    }
    return columns;
  }
  // At most one stored entry per row, the diagonal; with n = 3 and pDiag {2, 0} the offsets are
  // {0, 1, 1, 2}.
  std::vector<std::int64_t> pOffsets() const {
    std::vector<std::int64_t> offsets{0};
    for (std::int64_t j = 0; j < n; ++j) {
      const bool stored = std::find(pDiag.begin(), pDiag.end(), j) != pDiag.end();
      offsets.push_back(offsets.back() + (stored ? 1 : 0));
    }
    return offsets;
  }
  // Sorted, so the k-th column belongs to the k-th stored row of pOffsets, each row holding only
  // its own diagonal.
  std::vector<std::int64_t> pColumns() const {
    std::vector<std::int64_t> columns = pDiag;
    std::sort(columns.begin(), columns.end());
    return columns;
  }
  // Problem b's value of A's stored entry e.
  double aValue(std::int64_t b, std::int64_t e) const {
    // The flat list is rebuilt on every call, in the same row order that aColumns uses.
    const double base = aColumnsValues()[e];
    return sharedA ? base : base * (1.0 + 0.25 * double(b)) + 0.125 * double(b);
  }
  std::vector<double> aColumnsValues() const {
    std::vector<double> values;
    for (const Entries& row : rows) {
      for (const auto& entry : row) values.push_back(entry.second);
    }
    return values;
  }
  // Always at least 1.5; for j = 4 and b = 1 it is 1.5 + 0.5 + 0.25 = 2.25.
  double pValue(std::int64_t b, std::int64_t j) const {
    return 1.5 + 0.5 * double(j % 3) + 0.25 * b;
  }
  // r counts from the first nonnegative row; for r = 5 and b = 1 it is 0.5 + 0.25 + 0.1 = 0.85.
  double hValue(std::int64_t b, std::int64_t r) const {
    return 0.5 + 0.25 * double(r % 4) + 0.1 * b;
  }
  // Hessian of direct-x entry i, not of variable i; for i = 2 and b = 1 it is 2 + 1 + 0.2 = 3.2.
  double xValue(std::int64_t b, std::int64_t i) const { return 2.0 + 0.5 * double(i) + 0.2 * b; }

  // A direct-x cone is added only when xcone is non-empty, and there is then exactly one.
  Cones cones() const {
    Cones c;
    c.num_zero_cones = numZero;
    c.num_nonneg_cones = numNonneg();
    if (!xcone.empty()) {
      c.dir_cones.push_back(directCone(XConeKind::Nonneg, xcone));
      c.num_dir_cones = 1;
    }
    return c;
  }
};

// A constructed, populated and factored solver with the host data it was given.
struct Fixture {
  Problem problem;
  Cones cones;
  std::unique_ptr<CSR> P, A;
  std::unique_ptr<WoodburyKKTData> wb;

  // problem is declared before cones, so it is already moved in when cones is built from it.
  explicit Fixture(Problem p) : problem(std::move(p)), cones(problem.cones()) {
    const auto aOff = problem.aOffsets(), aCol = problem.aColumns();
    const auto pOff = problem.pOffsets(), pCol = problem.pColumns();
    // The constructor gets only the patterns and cones; the numeric values arrive in populate.
    wb = std::make_unique<WoodburyKKTData>(problem.n, problem.m(), problem.batch, pOff.data(),
                                           pCol.data(), aOff.data(), aCol.data(), cones, nullptr);
    populate();
  }

  // Can run again after problem.sharedA changes, to refill the same pattern. The values are stored
  // problem by problem: all of problem 0's A entries, then problem 1's, and the same for P.
  void populate() {
    const std::int64_t B = problem.batch;
    const auto aOff = problem.aOffsets(), aCol = problem.aColumns();
    const auto pOff = problem.pOffsets(), pCol = problem.pColumns();
    std::vector<double> aVals, pVals;
    for (std::int64_t b = 0; b < B; ++b) {
      for (std::size_t e = 0; e < aCol.size(); ++e) aVals.push_back(problem.aValue(b, e));
      for (std::int64_t j : pCol) pVals.push_back(problem.pValue(b, j));
    }
    P = makeCsr(problem.n, problem.n, pOff, pCol, pVals, B);
    A = makeCsr(problem.m(), problem.n, aOff, aCol, aVals, B);
    wb->populate(*P, *A, nullptr);
  }

  // The scaling blocks written directly, as updateHBlocks would leave them.
  void setScalings() {
    std::vector<double> h, hx;
    for (std::int64_t b = 0; b < problem.batch; ++b) {
      for (std::int64_t r = 0; r < problem.numNonneg(); ++r) h.push_back(problem.hValue(b, r));
      for (std::size_t i = 0; i < problem.xcone.size(); ++i) hx.push_back(problem.xValue(b, i));
    }
    // 8 bytes per double; a table with nothing to copy is skipped.
    if (!h.empty()) cudaMemcpy(wb->d_H_.get(), h.data(), h.size() * 8, cudaMemcpyHostToDevice);
    if (!hx.empty()) {
      cudaMemcpy(wb->d_xcone_H_.get(), hx.data(), hx.size() * 8, cudaMemcpyHostToDevice);
    }
  }

  // The scalings are rewritten before each factor so that it reads known h and Hessian values.
  bool factor(bool staticReg = true) {
    setScalings();
    return wb->factor(staticReg, nullptr, 1e-8, 1e-7);
  }

  // The regularisation that factor chose for each problem, one value per problem.
  std::vector<double> eps() const { return readTable(wb->d_eps_.get(), problem.batch); }

  // Problem b's x diagonal of the regularised system (without singletons).
  std::vector<double> xDiagonal(std::int64_t b, double eps) const {
    std::vector<double> d(problem.n, eps);
    for (std::int64_t j : problem.pDiag) d[j] += problem.pValue(b, j);
    for (std::int64_t j = 0; j < problem.n; ++j) {
      // The last direct-x entry on a variable wins.
      for (std::int64_t i = std::int64_t(problem.xcone.size()) - 1; i >= 0; --i) {
        if (problem.xcone[i] == j) {
          d[j] += problem.xValue(b, i);
          break;
        }
      }
    }
    return d;
  }

  // K y for problem b on the host, K the regularised KKT matrix.
  std::vector<double> kktTimes(std::int64_t b, const double* y, double eps) const {
    const std::int64_t n = problem.n, m = problem.m();
    std::vector<double> out(n + m, 0.0);
    const auto d = xDiagonal(b, eps);
    for (std::int64_t j = 0; j < n; ++j) out[j] = d[j] * y[j];
    // e walks the stored entries in row order, so aValue sees the same entry numbering that
    // populate used.
    std::int64_t e = 0;
    for (std::int64_t i = 0; i < m; ++i) {
      double row = 0.0;
      for (const auto& entry : problem.rows[i]) {
        const double a = problem.aValue(b, e++);
        row += a * y[entry.first];
        out[entry.first] += a * y[n + i];
      }
      const double reg = i < problem.numZero ? eps : problem.hValue(b, i - problem.numZero) + eps;
      out[n + i] = row - reg * y[n + i];
    }
    return out;
  }

  // Largest |K y - r| over every problem and column, relative to the sizes;
  // NaN when any entry is.
  double relativeResidual(const std::vector<double>& rhs, const std::vector<double>& sol,
                          int columns) const {
    // Vector v belongs to problem v % B: column c's B problems sit next to each other, each L
    // entries long.
    const std::int64_t L = problem.n + problem.m(), B = problem.batch;
    const auto epsilons = eps();
    double worst = 0.0;
    for (std::int64_t v = 0; v < columns * B; ++v) {
      const auto Ky = kktTimes(v % B, sol.data() + v * L, epsilons[v % B]);
      double err = 0.0, scale = 0.0;
      for (std::int64_t i = 0; i < L; ++i) {
        const double diff = std::fabs(Ky[i] - rhs[v * L + i]);
        if (std::isnan(diff) || diff > err) err = diff;  // a NaN sticks
        // The scale is the largest of |r| and |Ky|, so each vector's error is measured against its
        // own size.
        scale = std::max({scale, std::fabs(rhs[v * L + i]), std::fabs(Ky[i])});
      }
      if (std::isnan(err) || err / scale > worst) worst = err / scale;
    }
    return worst;
  }

  // Problem b's solution of K y = rhs by Gaussian elimination with partial
  // pivoting on the dense K, assembled column by column from kktTimes.
  std::vector<double> denseSolve(std::int64_t b, const double* rhs, double eps) const {
    const std::int64_t N = problem.n + problem.m();
    std::vector<double> K(N * N), unit(N, 0.0), y(rhs, rhs + N);
    for (std::int64_t j = 0; j < N; ++j) {
      unit[j] = 1.0;
      const auto column = kktTimes(b, unit.data(), eps);
      for (std::int64_t i = 0; i < N; ++i) K[i * N + j] = column[i];
      unit[j] = 0.0;
    }
    for (std::int64_t c = 0; c < N; ++c) {
      // Picks the row with the largest |K[i][c]| at or below c, which keeps the multipliers f
      // within [-1, 1].
      std::int64_t pivot = c;
      for (std::int64_t i = c + 1; i < N; ++i) {
        if (std::fabs(K[i * N + c]) > std::fabs(K[pivot * N + c])) pivot = i;
      }
      for (std::int64_t j = 0; j < N; ++j) std::swap(K[c * N + j], K[pivot * N + j]);
      std::swap(y[c], y[pivot]);
      for (std::int64_t i = c + 1; i < N; ++i) {
        const double f = K[i * N + c] / K[c * N + c];
        // Only columns from c onward are updated; entries left of c are never read again, because
        // back substitution reads j > c only.
        for (std::int64_t j = c; j < N; ++j) K[i * N + j] -= f * K[c * N + j];
        y[i] -= f * y[c];
      }
    }
    // Back substitution on the upper triangle that the elimination left behind.
    for (std::int64_t c = N - 1; c >= 0; --c) {
      for (std::int64_t j = c + 1; j < N; ++j) y[c] -= K[c * N + j] * y[j];
      y[c] /= K[c * N + c];
    }
    return y;
  }

  // Largest difference from the dense solution over every problem, relative
  // to that solution's largest entry; NaN when any entry is.
  double differenceFromDenseSolve(const std::vector<double>& rhs,
                                  const std::vector<double>& sol) const {
    const std::int64_t L = problem.n + problem.m();
    const auto epsilons = eps();
    double worst = 0.0;
    for (std::int64_t b = 0; b < problem.batch; ++b) {
      // Problem b's right-hand side and solution both start at b * L, since the layout holds one
      // column.
      const auto ref = denseSolve(b, rhs.data() + b * L, epsilons[b]);
      double err = 0.0, scale = 0.0;
      for (std::int64_t i = 0; i < L; ++i) {
        const double diff = std::fabs(sol[b * L + i] - ref[i]);
        if (std::isnan(diff) || diff > err) err = diff;
        scale = std::max(scale, std::fabs(ref[i]));
      }
      if (std::isnan(err) || err / scale > worst) worst = err / scale;
    }
    return worst;
  }
};

// A deterministic, non-symmetric vector; seed 0 gives r[0] = 0.1, and different seeds give
// different vectors.
std::vector<double> testRhs(std::int64_t count, double seed) {
  std::vector<double> r(count);
  for (std::int64_t i = 0; i < count; ++i) r[i] = std::sin(seed + 1.7 * double(i)) + 0.1;
  return r;
}

// A device array holding host values; released by the destructor.
struct DeviceVector {
  double* data;
  std::int64_t count;
  explicit DeviceVector(const std::vector<double>& host)
      : data(deviceCopy(host)), count(std::int64_t(host.size())) {}
  ~DeviceVector() { cudaFree(data); }
  // Copies all count entries back to the host.
  std::vector<double> read() const { return readTable(data, count); }
};

// ---- the row shapes of the tests ------------------------------------------------------------

// n variables, 2 zero rows; the nonnegative rows per shape.
enum class Shape { NoSingletons, NoDenseRows, AllClasses, NoNonnegRows };

// Every shape starts with two zero rows: z0 on even columns and z1 on columns 1, 4, 7 and so on.
// The dense row has entries on columns 0, n - 1 and n / 2, so n = 12 gives 0, 11 and 6.
// NoSingletons stores P everywhere and adds only dense and empty rows; the two-entry row counts as
// dense. NoDenseRows covers odd variables with singletons. AllClasses splits the variables by j
// mod 3 into P, singletons and the direct-x cone. NoNonnegRows keeps just the zero rows.
Problem shapedProblem(Shape shape, std::int64_t n, std::int64_t batch, bool sharedA) {
  Problem p;
  p.n = n;
  p.numZero = 2;
  p.batch = batch;
  p.sharedA = sharedA;
  Entries z0, z1;
  for (std::int64_t j = 0; j < n; j += 2) z0.push_back({j, 1.0 + 0.1 * double(j % 5)});
  for (std::int64_t j = 1; j < n; j += 3) z1.push_back({j, -0.5 + 0.05 * double(j % 7)});
  p.rows = {z0, z1};
  const Entries dense{{0, 1.0}, {n - 1, -2.0}, {n / 2, 0.5}};
  switch (shape) {
    case Shape::NoSingletons:
      for (std::int64_t j = 0; j < n; ++j) p.pDiag.push_back(j);
      p.rows.push_back(dense);
      p.rows.push_back({});
      p.rows.push_back({{1, 3.0}, {2, 1.0}});
      break;
    case Shape::NoDenseRows:
      for (std::int64_t j = 0; j < n; j += 2) p.pDiag.push_back(j);
      for (std::int64_t j = 1; j < n; j += 2) p.rows.push_back({{j, 1.0 + 0.1 * double(j % 3)}});
      p.rows.push_back({{1, -1.5}});  // a second singleton on column 1
      break;
    case Shape::AllClasses:
      for (std::int64_t j = 0; j < n; j += 3) p.pDiag.push_back(j);
      for (std::int64_t j = 1; j < n; j += 3) p.rows.push_back({{j, -1.0 - 0.1 * double(j % 4)}});
      p.rows.push_back({});
      p.rows.push_back(dense);
      p.rows.push_back({{1, 2.0}});
      p.rows.push_back({});
      for (std::int64_t j = 2; j < n; j += 3) p.xcone.push_back(j);
      break;
    case Shape::NoNonnegRows:
      for (std::int64_t j = 0; j < n; ++j) p.pDiag.push_back(j);
      break;
  }
  return p;
}

// ---- structure test ----------------------------------------------------------------------------

struct StructureCase {
  const char* what;
  std::int64_t n;
  std::vector<std::int64_t> pOffsets, pColumns;
  std::vector<std::int64_t> aOffsets, aColumns;
  std::int64_t numZero, numNonneg;
  std::vector<SupportedXConeT> xcones;
  // The answer woodbury_structure_compatible is expected to give; what is printed with any
  // mismatch.
  bool expected;
};

TEST(WoodburyStructure, AnswersTheStructureTable) {
  // Base: n = 3, zero row {0, 1}, nonnegative row {2}, P stored at 0 and 1.
  const std::vector<std::int64_t> aOff{0, 2, 3}, aCol{0, 1, 2};
  // Each case changes one part of the base. Together they expect a diagonal P with at most n
  // entries, at least one zero row, fewer than n zero-plus-dense rows, and cone counts that add up
  // to m. They also expect only nonnegative direct-x cones, and every variable covered by a P
  // entry, a singleton or an in-range direct-x index.
  const StructureCase cases[] = {
      {"diagonal P, singleton covers 2", 3, {0, 1, 2, 2}, {0, 1}, aOff, aCol, 1, 1, {}, true},
      {"P lacks row 1: variable 1 uncovered", 3, {0, 1, 1, 1}, {0}, aOff, aCol, 1, 1, {}, false},
      {"a direct-x index covers variable 1",
       3,
       {0, 1, 1, 1},
       {0},
       aOff,
       aCol,
       1,
       1,
       {directCone(XConeKind::Nonneg, {1})},
       true},
      {"a direct-x index outside [0, n) covers nothing",
       3,
       {0, 1, 1, 1},
       {0},
       aOff,
       aCol,
       1,
       1,
       {directCone(XConeKind::Nonneg, {3, -1})},
       false},
      {"no zero rows", 3, {0, 1, 2, 3}, {0, 1, 2}, {0, 2, 3}, aCol, 0, 2, {}, false},
      {"off-diagonal P entry", 3, {0, 1, 2, 2}, {0, 0}, aOff, aCol, 1, 1, {}, false},
      {"two entries in one P row", 3, {0, 2, 2, 2}, {0, 1}, aOff, aCol, 1, 1, {}, false},
      {"nnz(P) > n", 3, {0, 2, 3, 4}, {0, 0, 1, 2}, aOff, aCol, 1, 1, {}, false},
      {"zero plus dense rows reach n",
       3,
       {0, 1, 2, 3},
       {0, 1, 2},
       {0, 2, 4, 6},
       {0, 1, 1, 2, 0, 2},
       1,
       2,
       {},
       false},
      {"cones do not describe m rows", 3, {0, 1, 2, 2}, {0, 1}, aOff, aCol, 1, 2, {}, false},
      {"a second-order direct-x cone",
       3,
       {0, 1, 2, 2},
       {0, 1},
       aOff,
       aCol,
       1,
       1,
       {directCone(XConeKind::SOC, {0, 1, 2})},
       false},
      {"an empty nonnegative row covers nothing",
       3,
       {0, 1, 2, 2},
       {0, 1},
       {0, 2, 2},
       {0, 1},
       1,
       1,
       {},
       false},
  };
  for (const StructureCase& c : cases) {
    Cones cones;
    cones.num_zero_cones = c.numZero;
    cones.num_nonneg_cones = c.numNonneg;
    cones.dir_cones = c.xcones;
    cones.num_dir_cones = std::int64_t(c.xcones.size());
    const std::int64_t m = std::int64_t(c.aOffsets.size()) - 1;
    EXPECT_EQ(woodbury_structure_compatible(c.n, m, c.pOffsets.data(), c.pColumns.data(),
                                            std::int64_t(c.pColumns.size()), c.aOffsets.data(),
                                            c.aColumns.data(), 0, cones),
              c.expected)
        << c.what;
  }
  // A second-order slack cone cannot be written as a StructureCase, which carries only direct-x
  // cones, so it is checked on its own.
  Cones cones;
  cones.num_zero_cones = 1;
  cones.num_nonneg_cones = 1;
  cones.num_so_cones = 1;
  const std::vector<std::int64_t> pOff{0, 1, 2, 2}, pCol{0, 1};
  EXPECT_FALSE(woodbury_structure_compatible(3, 2, pOff.data(), pCol.data(), 2, aOff.data(),
                                             aCol.data(), 3, cones))
      << "a second-order slack cone";
}

// Column 7 lies outside [0, 3) and the offsets {0, 2, 1} decrease. Both the check and the
// constructor must throw invalid_argument rather than index with them.
TEST(WoodburyStructure, RefusesMalformedPatternsBeforeIndexingWithThem) {
  Cones cones;
  cones.num_zero_cones = 1;
  cones.num_nonneg_cones = 1;
  const std::vector<std::int64_t> pOff{0, 1, 2, 2}, pCol{0, 1}, aOff{0, 2, 3};
  const std::vector<std::int64_t> outside{0, 1, 7}, decreasing{0, 2, 1};
  EXPECT_THROW(woodbury_structure_compatible(3, 2, pOff.data(), pCol.data(), 2, aOff.data(),
                                             outside.data(), 3, cones),
               std::invalid_argument);
  EXPECT_THROW(woodbury_structure_compatible(3, 2, pOff.data(), pCol.data(), 2, decreasing.data(),
                                             pCol.data(), 3, cones),
               std::invalid_argument);
  EXPECT_THROW(WoodburyKKTData(3, 2, 1, pOff.data(), pCol.data(), aOff.data(), outside.data(),
                               cones, nullptr),
               std::invalid_argument);
}

// ---- construction ---------------------------------------------------------------------------

TEST(WoodburyConstruction, ClassifiesRowsAndGroupsSingletonsByColumn) {
  Problem p;
  p.n = 5;
  p.numZero = 1;
  p.rows = {{{0, 1.0}, {4, 1.0}},  // zero row
            {{3, 2.0}},            // singleton 0 on column 3
            {},                    // empty
            {{1, 1.0}, {2, 1.0}},  // dense
            {{1, 4.0}},            // singleton 1 on column 1
            {{3, 5.0}},            // singleton 2 on column 3
            {}};                   // empty
  p.pDiag = {0, 2, 4};
  p.xcone = {2, 7, 0, 2};  // 7 is outside [0, 5); the second entry on 2 wins
  Fixture f(p);
  // Row numbers below count from the first nonnegative row: 0 singleton, 1 empty, 2 dense, 3 and 4
  // singletons, 5 empty. k_total_ is one zero row plus one dense row. Column 3 holds singletons 0
  // and 2 and column 1 holds singleton 1. That gives col_ptr {0, 0, 1, 1, 3, 3} and by_col {1, 0,
  // 2}.
  const WoodburyKKTData& wb = *f.wb;
  EXPECT_EQ(wb.dense_rows_, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(wb.k_total_, 2);
  EXPECT_EQ(wb.singleton_rows_, (std::vector<std::int64_t>{0, 3, 4}));
  EXPECT_EQ(wb.singleton_cols_, (std::vector<std::int64_t>{3, 1, 3}));
  EXPECT_EQ(wb.singleton_col_ptr_, (std::vector<std::int64_t>{0, 0, 1, 1, 3, 3}));
  EXPECT_EQ(wb.singleton_by_col_, (std::vector<std::int64_t>{1, 0, 2}));
  EXPECT_EQ(wb.empty_rows_, (std::vector<std::int64_t>{1, 5}));
  EXPECT_EQ(wb.xcone_slots_, (std::vector<std::int64_t>{0, 1, 2, 3}));
  // Variable 0 maps to slot 2 and variable 2 to slot 3, the later entry. Slot 1, index 7, maps to
  // no variable.
  EXPECT_EQ(readTable(wb.d_var_to_xcone_.get(), 5), (std::vector<std::int64_t>{2, -1, 3, -1, -1}));
  EXPECT_EQ(readTable(wb.d_singleton_by_col_.get(), 3), wb.singleton_by_col_);
  EXPECT_EQ(readTable(wb.d_empty_rows_.get(), 2), wb.empty_rows_);
  // A_k: the zero row, then the dense row; singleton coefficients in row order.
  EXPECT_EQ(readTable(wb.d_Ak_.get(), 10), (std::vector<double>{1, 0, 0, 1, 0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(readTable(wb.d_singleton_coef_.get(), 3), (std::vector<double>{2, 4, 5}));
  // P lacks rows 1 and 3: their diagonal is 0.
  EXPECT_EQ(readTable(wb.d_P_diag_.get(), 5),
            (std::vector<double>{p.pValue(0, 0), 0, p.pValue(0, 2), 0, p.pValue(0, 4)}));
  EXPECT_EQ(wb.solverType(), 3);
}

TEST(WoodburyConstruction, AllocationFailureIsOutOfMemory) {
  const Problem p = shapedProblem(Shape::AllClasses, 6, 2, true);
  const Cones cones = p.cones();
  const auto aOff = p.aOffsets(), aCol = p.aColumns();
  const auto pOff = p.pOffsets(), pCol = p.pColumns();
  // Each pass expects construction to throw bad_alloc when the nth host allocation fails, and
  // calls failNthAllocation(0) before the next pass.
  for (std::uint64_t nth : {1, 12, 30}) {
    host::failNthAllocation(nth);
    EXPECT_THROW(WoodburyKKTData(p.n, p.m(), p.batch, pOff.data(), pCol.data(), aOff.data(),
                                 aCol.data(), cones, nullptr),
                 std::bad_alloc)
        << "allocation " << nth;
    host::failNthAllocation(0);
  }
  // The failed constructions must leave no pending CUDA error behind.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(WoodburyPopulate, SharesOneCopyOfEqualValuesAndKeepsRoomForDifferingOnes) {
  Problem p = shapedProblem(Shape::AllClasses, 6, 3, true);
  Fixture f(p);
  WoodburyKKTData& wb = *f.wb;
  const std::int64_t nk = p.n * wb.k_total_;
  EXPECT_TRUE(wb.A_shared_);
  // Equal values across the batch are stored once, so the per-problem stride is 0.
  EXPECT_EQ(wb.Ak_stride_, 0);
  const double* store = wb.d_Ak_.get();
  const auto shared = readTable(store, nk);

  // Differing values after shared ones: B copies, in the same store.
  f.problem.sharedA = false;
  // Refills the same pattern with values that differ per problem; the store must now hold 3 copies
  // at a stride of n * k.
  f.populate();
  EXPECT_FALSE(wb.A_shared_);
  EXPECT_EQ(wb.Ak_stride_, nk);
  EXPECT_EQ(wb.d_Ak_.get(), store) << "the store is never replaced";
  const auto copies = readTable(store, 3 * nk);
  for (std::int64_t b = 0; b < 3; ++b) {
    for (std::int64_t e = 0; e < nk; ++e) {
      // aValue scales every nonzero of problem b the same way.
      const double expected =
          shared[e] == 0.0 ? 0.0 : shared[e] * (1.0 + 0.25 * double(b)) + 0.125 * double(b);
      ASSERT_EQ(copies[b * nk + e], expected) << "copy " << b << " entry " << e;
    }
  }
  const auto coef = readTable(wb.d_singleton_coef_.get(), 3 * wb.num_singleton_);
  EXPECT_NE(coef[0], coef[2 * wb.num_singleton_]) << "coefficients are always per problem";
}

TEST(WoodburyUpdate, OperationsBeforePopulateThrow) {
  Problem p = shapedProblem(Shape::NoDenseRows, 4, 1, true);
  Cones cones = p.cones();
  const auto aOff = p.aOffsets(), aCol = p.aColumns();
  const auto pOff = p.pOffsets(), pCol = p.pColumns();
  // Constructed but never populated, so every update path must refuse to run.
  WoodburyKKTData wb(p.n, p.m(), 1, pOff.data(), pCol.data(), aOff.data(), aCol.data(), cones,
                     nullptr);
  BatchedVector v(8, 1);
  expectThrowWithMessage<std::logic_error>(
      [&] {
        wb.updateFactorOnly(cones, v, v, v, 0, 1e-8, 1e-7, true, v, v, v, v, v, v, v, nullptr);
      },
      "WoodburyKKTData::updateFactorOnly() called before populate()");
  // updateAndFactor reports the failure under update()'s name.
  expectThrowWithMessage<std::logic_error>(
      [&] { wb.updateAndFactor(cones, v, v, v, 0, 1e-8, 1e-7, true, nullptr); },
      "WoodburyKKTData::update() called before populate()");
  expectThrowWithMessage<std::logic_error>(
      [&] { wb.update(cones, v, v, v, 0, 1e-8, 1e-7, true, v, v, v, v, v, v, v, nullptr); },
      "WoodburyKKTData::update() called before populate()");
}

// ---- factorisation ----------------------------------------------------------------------------

TEST(WoodburyFactor, RegularisationRules) {
  // One zero row over both variables, one singleton on variable 1 with a = 0.5
  // and h = 0.5, P = (1, 0.5) ... so max |p + a^2 h| = max(1, 0.5 + 0.125).
  Problem p;
  p.n = 3;
  p.numZero = 1;
  p.rows = {{{0, 1.0}, {1, 1.0}}, {{1, 0.5}}};
  p.pDiag = {0, 1};
  p.xcone = {2};  // its Hessian enters D~ but not the estimate
  Fixture f(p);
  // Without static regularisation, eps is 1e-13 whatever the last two arguments say.
  ASSERT_TRUE(f.factor(false));
  EXPECT_EQ(f.eps()[0], 1e-13) << "without static regularisation";

  // a = 0.5 gives a^2 = 0.25. Problem 0 has p0 = 1.5, p1 = 2.0 and h = 0.5, so pMax = max(1.5, 2.0
  // + 0.125) = 2.125.
  const double pMax = std::max(p.pValue(0, 0), p.pValue(0, 1) + 0.25 * p.hValue(0, 0));
  ASSERT_TRUE(f.wb->factor(true, nullptr, 1e-8, std::ldexp(1.0, -104)));
  // The product pMax * 2^-104 sits far below 1e-8, so exact equality requires the single rounding
  // of a fused multiply-add.
  EXPECT_EQ(f.eps()[0], std::fma(pMax, std::ldexp(1.0, -104), 1e-8));
  ASSERT_TRUE(f.wb->factor(true, nullptr, 1e-8, 0.5));
  // 1e-8 + 0.5 * 2.125 = 1.0625 + 1e-8.
  const double eps = 1e-8 + 0.5 * pMax;
  EXPECT_DOUBLE_EQ(f.eps()[0], eps);
  const auto dinv = readTable(f.wb->d_D_tilde_inv_.get(), 3);
  // Variable 2 has neither P nor a singleton, so only eps and the direct-x Hessian xValue(0, 0) =
  // 2.0 enter.
  EXPECT_DOUBLE_EQ(dinv[2], 1.0 / (eps + p.xValue(0, 0)));
  // The singleton row on variable 1 is folded into the diagonal as a^2 / (h + eps), with a^2 =
  // 0.25.
  EXPECT_DOUBLE_EQ(dinv[1], 1.0 / (p.pValue(0, 1) + eps + 0.25 / (p.hValue(0, 0) + eps)));
}

class WoodburyMaxDiag : public testing::ScheduledTest {};

// A NaN term is skipped whichever update reaches the slot first.
TEST_P(WoodburyMaxDiag, NaNTermsDoNotDependOnTheUpdateOrder) {
  const std::int64_t n = 600, B = 2;
  std::vector<double> p(B * n);
  for (std::int64_t i = 0; i < B * n; ++i) p[i] = std::cos(double(i)) * 3.0;
  // NaNs go at problem 0's entry 5 and problem 1's last entry, each in a different part of the
  // range.
  p[5] = std::numeric_limits<double>::quiet_NaN();
  p[n + 599] = std::numeric_limits<double>::quiet_NaN();
  // |-7.5| exceeds any 3 cos value, so problem 1's maximum of 7.5 also shows that absolute values
  // are taken.
  p[n + 300] = -7.5;
  std::vector<std::int64_t> colPtr(n + 1, 0);
  DeviceVector dp(p), out(std::vector<double>(B, 0.0));
  std::int64_t* dPtr = deviceCopy(colPtr);
  woodbury_max_diag_sparse(out.data, dp.data, nullptr, nullptr, nullptr, dPtr, nullptr, n, 0, 0,
                           B * n, nullptr);
  double max0 = 0.0;
  for (std::int64_t j = 0; j < n; ++j) {
    if (!std::isnan(p[j])) max0 = std::max(max0, std::fabs(p[j]));
  }
  // Exact equality: the maximum is expected to be one of the input magnitudes, unchanged.
  EXPECT_EQ(out.read(), (std::vector<double>{max0, 7.5}));
  cudaFree(dPtr);
}
ZERBAL_SCHEDULED_SUITE(WoodburyMaxDiag);

TEST(WoodburyFactor, CapacitanceAndItsDiagonalMatchADenseReference) {
  for (bool shared : {true, false}) {
    Problem p = shapedProblem(Shape::AllClasses, 7, 2, shared);
    Fixture f(p);
    ASSERT_TRUE(f.factor());
    const WoodburyKKTData& wb = *f.wb;
    const std::int64_t k = wb.k_total_, n = p.n, B = 2;
    const auto L = readTable(wb.d_C_.get(), B * k * k);
    const auto Ak = readTable(wb.d_Ak_.get(), (shared ? 1 : B) * n * k);
    const auto dinv = readTable(wb.d_D_tilde_inv_.get(), B * n);
    const auto cdiag = readTable(wb.d_C_diag_.get(), B * k);
    const auto eps = f.eps();
    for (std::int64_t b = 0; b < B; ++b) {
      const double* A = Ak.data() + (shared ? 0 : b * n * k);
      const double* Lb = L.data() + b * k * k;
      for (std::int64_t r = 0; r < k; ++r) {
        // The capacitance is C = E + A_k D~^-1 A_k^T, where E is eps on zero rows and eps plus the
        // row's h on dense rows. dense_rows_ maps a capacitance row back to its nonnegative row.
        const double E =
            r < p.numZero ? eps[b] : eps[b] + p.hValue(b, wb.dense_rows_[r - p.numZero]);
        EXPECT_DOUBLE_EQ(cdiag[b * k + r], 1.0 / E);
        for (std::int64_t c = 0; c <= r; ++c) {
          double C = r == c ? E : 0.0, LLt = 0.0;
          for (std::int64_t j = 0; j < n; ++j) C += A[r + j * k] * dinv[b * n + j] * A[c + j * k];
          // The factor is stored column-major as k by k (entry r + q * k), and only the lower
          // triangle is compared.
          for (std::int64_t q = 0; q <= c; ++q) LLt += Lb[r + q * k] * Lb[c + q * k];
          EXPECT_NEAR(LLt, C, 1e-12 * std::fabs(C) + 1e-14) << b << " " << r << " " << c;
        }
      }
    }
  }
}

TEST(WoodburyFactor, OneIndefiniteCapacitanceFailsTheWholeBatch) {
  Problem p = shapedProblem(Shape::NoSingletons, 6, 2, false);
  Fixture f(p);
  f.setScalings();
  // Problem 1's P = -1 everywhere makes its capacitance matrix negative definite.
  std::vector<double> pDiag = readTable(f.wb->d_P_diag_.get(), 12);
  // Entries 6 to 11 are problem 1's six variables. Problem 0 keeps its values, yet factor must
  // fail for the whole batch.
  std::fill(pDiag.begin() + 6, pDiag.end(), -1.0);
  cudaMemcpy(f.wb->d_P_diag_.get(), pDiag.data(), 12 * 8, cudaMemcpyHostToDevice);
  EXPECT_FALSE(f.wb->factor(true, nullptr, 1e-8, 1e-7));
}

// ---- solves
// ---------------------------------------------------------------------------------------

struct SolveCase {
  const char* what;
  std::int64_t n, batch;
  // Whether fusedPathFits(1) is expected to pick the single-block path for this case.
  bool fused;
};

TEST(WoodburySolve, MatchesTheRegularisedSystemForEveryShapeAndPath) {
  // Only the n = 12, single-problem case is expected to fit the fused path. n = 257 and a batch of
  // two take the general path.
  const SolveCase paths[] = {
      {"B = 1 fused", 12, 1, true}, {"B = 1 general", 257, 1, false}, {"B = 2", 12, 2, false}};
  for (Shape shape :
       {Shape::NoSingletons, Shape::NoDenseRows, Shape::AllClasses, Shape::NoNonnegRows}) {
    for (const SolveCase& path : paths) {
      for (bool shared : {true, false}) {
        Fixture f(shapedProblem(shape, path.n, path.batch, shared));
        ASSERT_TRUE(f.factor());
        EXPECT_EQ(f.wb->fusedPathFits(1), path.fused);
        const std::int64_t L = path.n + f.problem.m();
        // Seeding with n gives each path a different right-hand side.
        const auto r = testRhs(path.batch * L, double(path.n));
        DeviceVector rhs(r), sol(std::vector<double>(r.size(), 0.0));
        f.wb->solve(rhs.data, sol.data, nullptr);
        EXPECT_EQ(rhs.read(), r) << "the right-hand side is left unchanged";
        const std::string what = std::string(path.what) + ", shape " + std::to_string(int(shape)) +
                                 (shared ? ", shared A" : ", per-problem A");
        EXPECT_LT(f.relativeResidual(r, sol.read(), 1), 1e-12) << what;
        EXPECT_LT(f.differenceFromDenseSolve(r, sol.read()), 1e-12) << what;
        // The unrefined solve may work in place.
        DeviceVector inPlace(r), apart(std::vector<double>(r.size(), 0.0));
        f.wb->solveOnce(inPlace.data, inPlace.data, nullptr);
        f.wb->solveOnce(rhs.data, apart.data, nullptr);
        EXPECT_EQ(inPlace.read(), apart.read()) << what;
      }
    }
  }
}

TEST(WoodburySolve, APairEqualsTwoSingleSolves) {
  for (std::int64_t batch : {1, 2}) {
    Fixture f(shapedProblem(Shape::AllClasses, 9, batch, false));
    ASSERT_TRUE(f.factor());
    // solve2 takes two columns back to back, each holding batch problems of L entries.
    const std::int64_t L = 9 + f.problem.m(), half = batch * L;
    const auto r = testRhs(2 * half, 3.0);
    DeviceVector pair(r), pairSol(std::vector<double>(r.size(), 0.0));
    f.wb->solve2(pair.data, pairSol.data, nullptr);
    const auto both = pairSol.read();
    for (int c = 0; c < 2; ++c) {
      DeviceVector one(std::vector<double>(r.begin() + c * half, r.begin() + (c + 1) * half));
      DeviceVector oneSol(std::vector<double>(half, 0.0));
      f.wb->solve(one.data, oneSol.data, nullptr);
      const auto single = oneSol.read();
      for (std::int64_t i = 0; i < half; ++i) {
        EXPECT_NEAR(both[c * half + i], single[i], 1e-13 * (1.0 + std::fabs(single[i])))
            << "batch " << batch << " column " << c << " entry " << i;
      }
    }
    // columns = 2 matches solve2's layout, in which vector c * B + b belongs to problem b.
    EXPECT_LT(f.relativeResidual(r, both, 2), 1e-12);
  }
}

// Many nonnegative rows push the single-block solve's shared memory past the
// default limit: it opts in when the device allows, and otherwise the general
// path runs; the answer is the same either way.
TEST(WoodburySolve, SharedMemoryBeyondTheDefaultLimitStillSolves) {
  Problem p;
  p.n = 16;
  p.numZero = 1;
  // P stores nothing, so each variable relies on the 7000 singleton rows, which cycle over all 16
  // columns.
  p.rows = {{{0, 1.0}, {5, 2.0}}};
  for (std::int64_t r = 0; r < 7000; ++r) p.rows.push_back({{r % 16, 1.0 + double(r % 5)}});
  Fixture f(p);
  ASSERT_TRUE(f.factor());
  const std::int64_t L = 16 + p.m();
  const auto r = testRhs(L, 0.5);
  ASSERT_GT(woodbury_fused_solve_bytes(16, 1, 7000, 1), std::size_t(48 * 1024));
  for (std::uint64_t optin : {std::uint64_t(0), std::uint64_t(48 * 1024)}) {
    host::setOptinSharedMemory(optin);
    // The fused path is expected to fit with the opt-in limit at 0 and not to fit at 48 KiB. The
    // residual bound must hold either way.
    EXPECT_EQ(f.wb->fusedPathFits(1), optin == 0);
    DeviceVector rhs(r), sol(std::vector<double>(L, 0.0));
    f.wb->solve(rhs.data, sol.data, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_LT(f.relativeResidual(r, sol.read(), 1), 1e-12) << "opt-in " << optin;
  }
  // Restores the setting so that later tests see the same value as before this test.
  host::setOptinSharedMemory(0);
}

TEST(WoodburySolve, KktProductOfAPairEqualsTwoSingleProducts) {
  Fixture f(shapedProblem(Shape::AllClasses, 9, 2, false));
  ASSERT_TRUE(f.factor());
  // Each column holds B = 2 problems, and n + m entries per problem.
  const std::int64_t half = 2 * (9 + f.problem.m());
  const auto v = testRhs(2 * half, 1.0);
  DeviceVector in(v), out(std::vector<double>(v.size(), 0.0));
  f.wb->kktMatVec2(in.data, out.data, nullptr);
  const auto both = out.read();
  const auto eps = f.eps();
  // Column-problem col belongs to problem col % 2, in the same interleaving that solve2 uses.
  for (std::int64_t col = 0; col < 4; ++col) {  // column-problems
    const std::int64_t L = half / 2;
    const auto ref = f.kktTimes(col % 2, v.data() + col * L, eps[col % 2]);
    for (std::int64_t i = 0; i < L; ++i) EXPECT_NEAR(both[col * L + i], ref[i], 1e-12);
  }
}

// Wrappers whose work is empty launch nothing, so no launch is refused.
TEST(WoodburyKernels, EmptyWorkLaunchesNothing) {
  host::resetCounters();
  // Every call here is expected to launch nothing, including the fused solve at both n = 0 and n =
  // 1025.
  woodbury_gather_dense_rhs(nullptr, nullptr, nullptr, 4, 3, 3, 5, nullptr);  // z = k
  woodbury_scatter_dlam_dense(nullptr, nullptr, 4, 3, 3, 5, nullptr, 0, nullptr);
  woodbury_dlam_empty(nullptr, nullptr, nullptr, nullptr, 4, 5, 0, nullptr);
  for (std::int64_t n : {0, 1025}) {
    woodbury_fused_solve(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, n, 1, 1, 0, 1, 0, 0,
                         0, 1, nullptr);
  }
  EXPECT_EQ(host::counters().launches, 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// updateFactorOnly from the cone workspaces: the nonnegative scaling and the
// direct-x Hessians are gathered, and [-q; b] is solved into x and z, whatever
// the work vectors held before.
TEST(WoodburyUpdate, FactorOnlySolvesTheConstantRightHandSide) {
  Problem p = shapedProblem(Shape::AllClasses, 8, 2, false);
  Fixture f(p);
  Cones& cones = f.cones;
  cones.setup(2, nullptr);
  const std::int64_t l = p.numNonneg(), x = std::int64_t(p.xcone.size());
  std::vector<double> w, hx;
  for (std::int64_t b = 0; b < 2; ++b) {
    // nonneg_w holds sqrt(h), so the gathered scaling w^2 equals the hValue that relativeResidual
    // expects.
    for (std::int64_t r = 0; r < l; ++r) w.push_back(std::sqrt(p.hValue(b, r)));
    for (std::int64_t i = 0; i < x; ++i) hx.push_back(p.xValue(b, i));
  }
  testing::writeVector(cones.nonneg_w, w);
  ASSERT_EQ(cones.xcone_hess_total, x);
  testing::writeVector(cones.xcone_hess, hx);
  const std::int64_t n = p.n, m = p.m();
  const auto qHost = testRhs(2 * n, 0.3), bHost = testRhs(2 * m, 0.9);
  BatchedVector q = testing::makeVector(qHost, n, 2), b = testing::makeVector(bHost, m, 2);
  BatchedVector aux(n, 2), rhs(n + m, 2), sol(n + m, 2), xOut(n, 2), zOut(m, 2), unused(1, 2);
  // Any read of these stale values would turn the residual into NaN and fail the bound below.
  aux.setConstant(std::numeric_limits<double>::quiet_NaN(), nullptr);  // stale work values
  ASSERT_TRUE(f.wb->updateFactorOnly(cones, unused, unused, unused, 0, 1e-8, 1e-7, true, q, b, aux,
                                     rhs, sol, xOut, zOut, nullptr));
  const auto xs = testing::readVector(xOut), zs = testing::readVector(zOut);
  // xOut and zOut are packed per problem into the [x; z] layout that relativeResidual reads. The
  // expected right-hand side is [-q; b].
  std::vector<double> packed, expectedRhs;
  for (std::int64_t k = 0; k < 2; ++k) {
    packed.insert(packed.end(), xs.begin() + k * n, xs.begin() + (k + 1) * n);
    packed.insert(packed.end(), zs.begin() + k * m, zs.begin() + (k + 1) * m);
    for (std::int64_t i = 0; i < n; ++i) expectedRhs.push_back(-qHost[k * n + i]);
    expectedRhs.insert(expectedRhs.end(), bHost.begin() + k * m, bHost.begin() + (k + 1) * m);
  }
  EXPECT_LT(f.relativeResidual(expectedRhs, packed, 1), 1e-12);
}

}  // namespace
}  // namespace zerbal
