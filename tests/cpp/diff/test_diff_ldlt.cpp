#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../device_test_support.h"
#include "../host_schedules.h"
#include "diff/structured/batched_ldlt.h"

namespace zerbal {
namespace {

using testing::deviceCopy;
using testing::readTable;

// Restores automatic variant choice however a test ends.
class ModeGuard {
 public:
  explicit ModeGuard(std::int32_t mode) { set_ldlt_kernel_mode(mode); }
  ~ModeGuard() { set_ldlt_kernel_mode(0); }
};

// Column-major symmetric, strictly diagonally dominant matrices with diagonal
// entries of both signs (so no pivot vanishes and the factor is indefinite);
// the strict upper triangle holds a marker that a factorisation must not read
// or change.
constexpr double kUpperMarker = 1234.5;

std::vector<double> indefiniteBatch(std::int64_t batch, std::int64_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> off(-1.0, 1.0);
  std::vector<double> A(static_cast<std::size_t>(batch * n * n), 0.0);
  for (std::int64_t p = 0; p < batch; ++p) {
    double* a = A.data() + p * n * n;
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t i = j + 1; i < n; ++i) {
        a[i + j * n] = off(gen);
        a[j + i * n] = kUpperMarker;
      }
      a[j + j * n] = ((j + p) % 3 == 0 ? -1.0 : 1.0) * (n + 1.0 + off(gen));
    }
  }
  return A;
}

double symmetricEntry(const double* a, std::int64_t n, std::int64_t i, std::int64_t j) {
  return i >= j ? a[i + j * n] : a[j + i * n];
}

// max |A x - b| / max |b| for every right-hand side of every problem.
double worstResidual(const std::vector<double>& A, const std::vector<double>& X,
                     const std::vector<double>& B, std::int64_t batch, std::int64_t n,
                     std::int64_t nrhs) {
  double worst = 0.0;
  for (std::int64_t p = 0; p < batch; ++p) {
    const double* a = A.data() + p * n * n;
    for (std::int64_t c = 0; c < nrhs; ++c) {
      const double* x = X.data() + (p * nrhs + c) * n;
      const double* b = B.data() + (p * nrhs + c) * n;
      double res = 0.0, scale = 0.0;
      for (std::int64_t i = 0; i < n; ++i) {
        double s = -b[i];
        for (std::int64_t j = 0; j < n; ++j) s += symmetricEntry(a, n, i, j) * x[j];
        res = std::max(res, std::abs(s));
        scale = std::max(scale, std::abs(b[i]));
      }
      worst = std::max(worst, res / scale);
    }
  }
  return worst;
}

std::vector<double> randomVectors(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-2.0, 2.0);
  std::vector<double> v(count);
  for (double& x : v) x = dist(gen);
  return v;
}

struct Outcome {
  std::vector<double> factor, solution, solutions;
};

// Factors a batch, solves one right-hand side and nrhs of them, in `mode`.
Outcome runVariant(std::int32_t mode, const std::vector<double>& A, const std::vector<double>& b,
                   const std::vector<double>& B, std::int64_t batch, std::int64_t n,
                   std::int64_t nrhs) {
  ModeGuard guard(mode);
  double* dA = deviceCopy(A);
  double* dx = deviceCopy(b);
  double* dX = deviceCopy(B);
  diff_wb_ldlt_factor(dA, batch, n, nullptr);
  diff_wb_ldlt_solve(dA, dx, batch, n, nullptr);
  diff_wb_ldlt_solve_mrhs(dA, dX, batch, n, nrhs, nullptr);
  Outcome out{readTable(dA, batch * n * n), readTable(dx, batch * n),
              readTable(dX, batch * n * nrhs)};
  cudaFree(dA);
  cudaFree(dx);
  cudaFree(dX);
  return out;
}

class LdltVariants : public testing::ScheduledTest {};

// Orders and right-hand-side counts at every boundary of the automatic rule
// (one thread up to 16, warp 17..32, block 33..64 with a partial last warp,
// one thread from 65; warp multi-right-hand-side up to order 32 and 32
// columns), each solved in every mode, including forced modes that must
// redirect (a warp for n > 32). All variants solve the systems and agree with
// the one-thread variant up to rounding; the strict upper triangle survives;
// a batch of 5 leaves a partly used block of four warps.
TEST_P(LdltVariants, AgreeAcrossModesAndOrders) {
  struct Case {
    std::int64_t n, nrhs;
  };
  const Case cases[] = {{1, 1},  {5, 33},  {10, 32}, {16, 2}, {17, 1},
                        {32, 3}, {33, 33}, {40, 1},  {64, 2}, {65, 2}};
  const std::int64_t batch = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n) + ", nrhs = " + std::to_string(c.nrhs));
    const auto A = indefiniteBatch(batch, c.n, static_cast<unsigned>(c.n));
    const auto b = randomVectors(static_cast<std::size_t>(batch * c.n), 3);
    const auto B = randomVectors(static_cast<std::size_t>(batch * c.n * c.nrhs), 4);
    const Outcome reference = runVariant(1, A, b, B, batch, c.n, c.nrhs);
    EXPECT_LT(worstResidual(A, reference.solution, b, batch, c.n, 1), 1e-12);
    EXPECT_LT(worstResidual(A, reference.solutions, B, batch, c.n, c.nrhs), 1e-12);
    for (std::int32_t mode : {0, 2, 3, 7}) {
      SCOPED_TRACE("mode " + std::to_string(mode));
      const Outcome got = runVariant(mode, A, b, B, batch, c.n, c.nrhs);
      for (std::size_t e = 0; e < A.size(); ++e) {
        const std::int64_t i = std::int64_t(e) % c.n, j = (std::int64_t(e) / c.n) % c.n;
        if (i < j) {
          ASSERT_EQ(got.factor[e], kUpperMarker) << "upper entry " << e;
        } else {
          ASSERT_NEAR(got.factor[e], reference.factor[e],
                      1e-12 * (1 + std::abs(reference.factor[e])));
        }
      }
      for (std::size_t e = 0; e < b.size(); ++e) {
        ASSERT_NEAR(got.solution[e], reference.solution[e], 1e-12);
      }
      for (std::size_t e = 0; e < B.size(); ++e) {
        ASSERT_NEAR(got.solutions[e], reference.solutions[e], 1e-12);
      }
    }
  }
}

// An exactly zero pivot keeps its column as it came and zeroes its solution
// entry after forward substitution: [[0, 1], [1, 2]] gives D = (0, 2), L(1, 0)
// the untouched 1, and for y = (3, 4): forward (3, 1), diagonal (0, 1/2),
// backward (-1/2, 1/2). A 1 x 1 zero matrix solves to 0.
TEST_P(LdltVariants, ExactZeroPivotSkipsItsColumn) {
  for (std::int32_t mode : {1, 2, 3}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    ModeGuard guard(mode);
    double* dA = deviceCopy(std::vector<double>{0.0, 1.0, 9.0, 2.0, 0.0});
    double* dx = deviceCopy(std::vector<double>{3.0, 4.0, 7.0});
    diff_wb_ldlt_factor(dA, 1, 2, nullptr);
    diff_wb_ldlt_solve(dA, dx, 1, 2, nullptr);
    diff_wb_ldlt_factor(dA + 4, 1, 1, nullptr);
    diff_wb_ldlt_solve(dA + 4, dx + 2, 1, 1, nullptr);
    EXPECT_EQ(readTable(dA, 5), (std::vector<double>{0.0, 1.0, 9.0, 2.0, 0.0}));
    EXPECT_EQ(readTable(dx, 3), (std::vector<double>{-0.5, 0.5, 0.0}));
    cudaFree(dA);
    cudaFree(dx);
  }
}

ZERBAL_SCHEDULED_SUITE(LdltVariants);

// Empty batches, empty orders and zero right-hand sides touch nothing.
TEST(Ldlt, EmptyShapesLaunchNothing) {
  const std::vector<double> values{2.0, 0.5, 0.5, 3.0};
  double* dA = deviceCopy(values);
  double* dx = deviceCopy(std::vector<double>{1.0, 1.0});
  diff_wb_ldlt_factor(dA, 0, 2, nullptr);
  diff_wb_ldlt_factor(dA, 1, 0, nullptr);
  diff_wb_ldlt_solve(dA, dx, 0, 2, nullptr);
  diff_wb_ldlt_solve_mrhs(dA, dx, 1, 2, 0, nullptr);
  EXPECT_EQ(readTable(dA, 4), values);
  EXPECT_EQ(readTable(dx, 2), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaFree(dA);
  cudaFree(dx);
}

}  // namespace
}  // namespace zerbal
