// The cuBLAS stand-in against plain reference loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/cuda.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> randomValues(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> v(size);
  for (auto& x : v) x = value(rng);
  return v;
}

// Element (i, j) of op(X) for a column-major X with leading dimension ld.
double element(const double* x, int ld, cublasOperation_t op, int i, int j) {
  // CUBLAS_OP_N reads x[i + j * ld]; every other op, CUBLAS_OP_C included, reads the transpose,
  // which for real doubles is also the conjugate transpose.
  return op == CUBLAS_OP_N ? x[i + j * ld] : x[j + i * ld];
}

// C = alpha op(A) op(B) + beta C, beta = 0 ignoring C.
void referenceGemm(cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, double alpha,
                   const double* a, int lda, const double* b, int ldb, double beta, double* c,
                   int ldc) {
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int p = 0; p < k; ++p) s += element(a, lda, ta, i, p) * element(b, ldb, tb, p, j);
      // With beta 0 the old entry of C is never read, so a NaN there cannot reach the result.
      c[i + j * ldc] = alpha * s + (beta == 0.0 ? 0.0 : beta * c[i + j * ldc]);
    }
  }
}

void expectNear(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN expectations mark entries that must be left alone; NaN never compares equal, so they are
    // checked with isnan.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      // An absolute 1e-13 suffices because operands lie in [-1, 1] and k is at most 6, so every
      // entry stays of order 1.
      EXPECT_NEAR(got[i], want[i], 1e-13) << i;
    }
  }
}

class Cublas : public ::testing::Test {
 protected:
  // Each test gets a fresh handle, which TearDown destroys.
  void SetUp() override { ASSERT_EQ(cublasCreate_v2(&handle_), CUBLAS_STATUS_SUCCESS); }
  void TearDown() override { cublasDestroy_v2(handle_); }
  cublasHandle_t handle_ = nullptr;
};

struct GemmCase {
  cublasOperation_t ta, tb;
  int m, n, k;
  double beta;
};

class CublasGemm : public Cublas, public ::testing::WithParamInterface<GemmCase> {};

// Padded leading dimensions; the padding rows of C hold NaN and must stay.
TEST_P(CublasGemm, MatchesReferenceLoops) {
  const GemmCase c = GetParam();
  // A is stored with m rows for op N and k rows otherwise; each leading dimension gets a different
  // padding (2, 1, 3) so a mixed-up ld shows as wrong results.
  const int lda = (c.ta == CUBLAS_OP_N ? c.m : c.k) + 2;
  const int ldb = (c.tb == CUBLAS_OP_N ? c.k : c.n) + 1;
  const int ldc = c.m + 3;
  const auto a = randomValues(static_cast<std::size_t>(lda) * (c.ta == CUBLAS_OP_N ? c.k : c.m), 1);
  const auto b = randomValues(static_cast<std::size_t>(ldb) * (c.tb == CUBLAS_OP_N ? c.n : c.k), 2);
  // C starts random so the cases with beta != 0 scale real old values.
  std::vector<double> got = randomValues(static_cast<std::size_t>(ldc) * c.n, 3);
  for (int j = 0; j < c.n; ++j) {
    // Rows m to ldc - 1 of each column are padding set to NaN; gemm writes only m rows, so they
    // must still be NaN afterwards.
    for (int i = c.m; i < ldc; ++i) got[i + j * ldc] = kNaN;
    // With beta 0 the first entry of each column is also NaN; a finite result there shows the old
    // C was not read.
    if (c.beta == 0.0) got[j * ldc] = kNaN;  // old contents ignored
  }
  std::vector<double> want = got;
  const double alpha = 0.75;
  referenceGemm(c.ta, c.tb, c.m, c.n, c.k, alpha, a.data(), lda, b.data(), ldb, c.beta, want.data(),
                ldc);
  ASSERT_EQ(cublasDgemm_v2(handle_, c.ta, c.tb, c.m, c.n, c.k, &alpha, a.data(), lda, b.data(), ldb,
                           &c.beta, got.data(), ldc),
            CUBLAS_STATUS_SUCCESS);
  expectNear(got, want);
}

INSTANTIATE_TEST_SUITE_P(Transposes, CublasGemm,
                         ::testing::Values(GemmCase{CUBLAS_OP_N, CUBLAS_OP_N, 3, 4, 5, 0.5},
                                           GemmCase{CUBLAS_OP_T, CUBLAS_OP_N, 3, 4, 5, 0.0},
                                           GemmCase{CUBLAS_OP_N, CUBLAS_OP_T, 4, 3, 6, -1.0},
                                           GemmCase{CUBLAS_OP_T, CUBLAS_OP_T, 5, 2, 3, 0.0},
                                           GemmCase{CUBLAS_OP_C, CUBLAS_OP_N, 2, 2, 2, 1.0},
                                           GemmCase{CUBLAS_OP_N, CUBLAS_OP_N, 6, 1, 4, 0.0}));

// A shared operand (stride 0), one column as a matrix-vector product, and
// ldc larger than m.
TEST_F(Cublas, StridedBatchWithSharedOperand) {
  // n = 1 turns each product into a matrix-vector product.
  const int m = 5, n = 1, k = 4, batch = 7;
  const int lda = k, ldb = k, ldc = m + 2;
  // A is read with op T, so it is stored k by m with lda = k.
  const auto a = randomValues(static_cast<std::size_t>(lda) * m, 4);  // op T: k x m stored
  const auto b = randomValues(static_cast<std::size_t>(ldb) * batch, 5);
  // C starts all NaN: beta 0 means none of it may be read, and the two padding rows of each column
  // must stay NaN.
  std::vector<double> got(static_cast<std::size_t>(ldc) * batch, kNaN);
  std::vector<double> want = got;
  const double alpha = 1.0, beta = 0.0;
  for (int p = 0; p < batch; ++p) {
    // Problem p reads column p of B at offset p * ldb and writes C at p * ldc, matching the
    // strides ldb and ldc of the batched call; stride 0 gives every problem the same A.
    referenceGemm(CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, alpha, a.data(), lda, b.data() + p * ldb, ldb,
                  beta, want.data() + p * ldc, ldc);
  }
  ASSERT_EQ(
      cublasDgemmStridedBatched(handle_, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha, a.data(), lda,
                                0, b.data(), ldb, ldb, &beta, got.data(), ldc, ldc, batch),
      CUBLAS_STATUS_SUCCESS);
  expectNear(got, want);
}

struct BadShape {
  cublasOperation_t ta, tb;
  int m, n, k, lda, ldb, ldc;
};

class CublasInvalid : public Cublas, public ::testing::WithParamInterface<BadShape> {};

TEST_P(CublasInvalid, LeadingDimensionsAreChecked) {
  const BadShape s = GetParam();
  std::vector<double> a(64, 1.0), b(64, 1.0), c(64, 7.0);
  const double one = 1.0;
  EXPECT_EQ(cublasDgemm_v2(handle_, s.ta, s.tb, s.m, s.n, s.k, &one, a.data(), s.lda, b.data(),
                           s.ldb, &one, c.data(), s.ldc),
            CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(cublasDgemmStridedBatched(handle_, s.ta, s.tb, s.m, s.n, s.k, &one, a.data(), s.lda, 0,
                                      b.data(), s.ldb, 0, &one, c.data(), s.ldc, 0, 2),
            CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(c, std::vector<double>(64, 7.0));
}

// With m = 4, n = 3, k = 2: lda 3 < m for op N, lda 1 < k for op T, ldb 1 < k for op N, ldb 2 < n
// for op T, ldc 3 < m, then m = 0 with lda = 0, and m = -1.
INSTANTIATE_TEST_SUITE_P(Shapes, CublasInvalid,
                         ::testing::Values(BadShape{CUBLAS_OP_N, CUBLAS_OP_N, 4, 3, 2, 3, 2, 4},
                                           BadShape{CUBLAS_OP_T, CUBLAS_OP_N, 4, 3, 2, 1, 2, 4},
                                           BadShape{CUBLAS_OP_N, CUBLAS_OP_N, 4, 3, 2, 4, 1, 4},
                                           BadShape{CUBLAS_OP_N, CUBLAS_OP_T, 4, 3, 2, 4, 2, 4},
                                           BadShape{CUBLAS_OP_N, CUBLAS_OP_N, 4, 3, 2, 4, 2, 3},
                                           BadShape{CUBLAS_OP_N, CUBLAS_OP_N, 0, 1, 1, 0, 1, 1},
                                           BadShape{CUBLAS_OP_N, CUBLAS_OP_N, -1, 1, 1, 1, 1, 1}));

TEST_F(Cublas, AxpyStatusStringsAndInjectedFailure) {
  std::vector<double> x{1.0, 2.0, 3.0, 4.0};
  std::vector<double> y{10.0, 20.0, 30.0, 40.0};
  const double alpha = -2.0;
  // n = 2 with incx = 2 reads x[0] = 1 and x[2] = 3, so y[0] = 10 - 2 = 8 and y[1] = 20 - 6 = 14;
  // y[2] and y[3] keep their values.
  ASSERT_EQ(cublasDaxpy_v2(handle_, 2, &alpha, x.data(), 2, y.data(), 1), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(y, (std::vector<double>{8.0, 14.0, 30.0, 40.0}));

  EXPECT_EQ(std::string(cublasGetStatusString(CUBLAS_STATUS_INVALID_VALUE)),
            "an invalid numeric value was used as an argument");
  // A status outside the known codes maps to a fallback string.
  EXPECT_EQ(std::string(cublasGetStatusString(static_cast<cublasStatus_t>(12345))),
            "unknown error");

  // Arms the first following cuBLAS call to fail with this status; the identical call after it
  // succeeds.
  zerbal::host::failNthCublasCall(1, CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(cublasSetStream_v2(handle_, nullptr), CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(cublasSetStream_v2(handle_, nullptr), CUBLAS_STATUS_SUCCESS);
  // A null handle is reported as not initialized.
  EXPECT_EQ(cublasSetStream_v2(nullptr, nullptr), CUBLAS_STATUS_NOT_INITIALIZED);
}

}  // namespace
