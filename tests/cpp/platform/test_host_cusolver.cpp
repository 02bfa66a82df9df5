// The cuSOLVER stand-in against identities that do not need LAPACK:
// L L' = A, A V = V diag(w), V'V = I and residuals of the solves.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/cuda.h"

namespace {

// Column-major n x n with leading dimension ld: a random symmetric matrix,
// made positive definite by a dominant diagonal when `definite`.
std::vector<double> symmetric(int n, int ld, bool definite, unsigned seed) {
  // A fixed seed makes each call with the same arguments return the same matrix, so every run of a
  // test checks the same numbers.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  // Rows n to ld-1 of each column keep -99.0. The checks only read rows below n, so this padding
  // is never compared.
  std::vector<double> a(static_cast<std::size_t>(ld) * n, -99.0);
  for (int j = 0; j < n; ++j) {
    // One draw fills both (i,j) and (j,i), so the matrix is exactly symmetric. The diagonal draw
    // is overwritten below when `definite`.
    for (int i = j; i < n; ++i) a[i + j * ld] = a[j + i * ld] = value(rng);
    // A diagonal of n+1 is larger than the at most n-1 off-diagonal magnitudes in its row, so the
    // matrix is strictly diagonally dominant with a positive diagonal and therefore positive
    // definite. For n=5 the diagonal is 6 and each row's off-diagonal sum stays below 4.
    if (definite) a[j + j * ld] = n + 1.0;
  }
  return a;
}

class Cusolver : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body runs when the handle cannot be created.
  void SetUp() override { ASSERT_EQ(cusolverDnCreate(&handle_), CUSOLVER_STATUS_SUCCESS); }
  void TearDown() override { cusolverDnDestroy(handle_); }
  cusolverDnHandle_t handle_ = nullptr;
};

// Checks L L' = A on the lower triangle, L read from the factored copy.
void expectCholesky(const std::vector<double>& a, const std::vector<double>& l, int n, int ld) {
  for (int j = 0; j < n; ++j) {
    for (int i = j; i < n; ++i) {
      double s = 0.0;
      // p stops at j because L is lower triangular and j <= i, so L(j,p) is zero for p > j. Only
      // the lower triangle of the factored copy is read.
      for (int p = 0; p <= j; ++p) s += l[i + p * ld] * l[j + p * ld];
      // The tolerance grows with the order, e.g. 3.3e-11 for n=33.
      EXPECT_NEAR(s, a[i + j * ld], 1e-12 * n) << i << "," << j;
    }
  }
}

// Checks A x = b column by column.
void expectSolved(const std::vector<double>& a, const std::vector<double>& b,
                  const std::vector<double>& x, int n, int ld, int nrhs) {
  for (int c = 0; c < nrhs; ++c) {
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      // a is strided by ld, while b and x are packed with leading dimension n.
      for (int j = 0; j < n; ++j) s += a[i + j * ld] * x[j + c * n];
      EXPECT_NEAR(s, b[i + c * n], 1e-11) << i;
    }
  }
}

struct Shape {
  int n, ld, nrhs;
};

// Combines the handle fixture with a Shape parameter.
class CusolverShapes : public Cusolver, public ::testing::WithParamInterface<Shape> {};

TEST_P(CusolverShapes, FactorAndSolve) {
  const Shape s = GetParam();
  const std::vector<double> a = symmetric(s.n, s.ld, true, 3);
  // The factorization overwrites its matrix in place, so it works on a copy and keeps a for the
  // check.
  std::vector<double> l = a;
  int lwork = 0;
  // The size query is given a null matrix pointer, so it must not read the matrix.
  ASSERT_EQ(
      cusolverDnDpotrf_bufferSize(handle_, CUBLAS_FILL_MODE_LOWER, s.n, nullptr, s.ld, &lwork),
      CUSOLVER_STATUS_SUCCESS);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  // Starting info at -5 makes a call that never writes info fail the check for 0.
  int info = -5;
  ASSERT_EQ(cusolverDnDpotrf(handle_, CUBLAS_FILL_MODE_LOWER, s.n, l.data(), s.ld, work.data(),
                             lwork, &info),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(info, 0);
  expectCholesky(a, l, s.n, s.ld);

  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> b(static_cast<std::size_t>(s.n) * s.nrhs);
  for (auto& v : b) v = value(rng);
  // The solve overwrites its right-hand side with the solution, so x starts as a copy of b.
  std::vector<double> x = b;
  info = -5;
  ASSERT_EQ(cusolverDnDpotrs(handle_, CUBLAS_FILL_MODE_LOWER, s.n, s.nrhs, l.data(), s.ld, x.data(),
                             s.n, &info),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(info, 0);
  expectSolved(a, b, x, s.n, s.ld, s.nrhs);
}

// n=1 is the smallest order, ld 20 with n 17 puts padding between columns, and nrhs 2 solves two
// columns at once.
INSTANTIATE_TEST_SUITE_P(Orders, CusolverShapes,
                         ::testing::Values(Shape{1, 1, 1}, Shape{5, 5, 2}, Shape{17, 20, 1},
                                           Shape{33, 33, 2}));

TEST_F(Cusolver, BatchedFactorAndSolve) {
  const int n = 9;
  const int batch = 6;
  std::vector<std::vector<double>> a, l, b, x;
  std::vector<double*> lPtr, xPtr;
  for (int k = 0; k < batch; ++k) {
    // Seeds 10+k give each matrix in the batch different entries, and b holds the constant 1+k.
    a.push_back(symmetric(n, n, true, 10 + k));
    l.push_back(a.back());
    b.push_back(std::vector<double>(n, 1.0 + k));
    x.push_back(b.back());
  }
  for (int k = 0; k < batch; ++k) {
    lPtr.push_back(l[k].data());
    xPtr.push_back(x[k].data());
  }
  // One info per matrix, each starting at -5 so an unwritten entry fails.
  std::vector<int> info(batch, -5);
  ASSERT_EQ(cusolverDnDpotrfBatched(handle_, CUBLAS_FILL_MODE_LOWER, n, lPtr.data(), n, info.data(),
                                    batch),
            CUSOLVER_STATUS_SUCCESS);
  // The batched solve reports through a single info.
  int solveInfo = -5;
  ASSERT_EQ(cusolverDnDpotrsBatched(handle_, CUBLAS_FILL_MODE_LOWER, n, 1, lPtr.data(), n,
                                    xPtr.data(), n, &solveInfo, batch),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(solveInfo, 0);
  for (int k = 0; k < batch; ++k) {
    EXPECT_EQ(info[k], 0);
    expectCholesky(a[k], l[k], n, n);
    expectSolved(a[k], b[k], x[k], n, n, 1);
  }
  // The same batched solve with two right-hand sides is expected to be refused with INVALID_VALUE.
  EXPECT_EQ(cusolverDnDpotrsBatched(handle_, CUBLAS_FILL_MODE_LOWER, n, 2, lPtr.data(), n,
                                    xPtr.data(), n, &solveInfo, batch),
            CUSOLVER_STATUS_INVALID_VALUE);
}

// info is the order of the first leading minor that is not positive; a NaN
// pivot counts as one.
struct Indefinite {
  int row;
  double diagonal;
};

class CusolverIndefinite : public Cusolver, public ::testing::WithParamInterface<Indefinite> {};

TEST_P(CusolverIndefinite, InfoNamesTheFailingMinor) {
  const int n = 6;
  const Indefinite c = GetParam();
  std::vector<double> a = symmetric(n, n, true, 8);
  // Earlier diagonal entries stay dominant, so the leading minors below c.row are positive
  // definite. The pivot at c.row is at most the new diagonal, which is not positive or is NaN, so
  // info is c.row+1. Example: row 2 with diagonal 0 gives info 3.
  a[c.row + c.row * n] = c.diagonal;
  // The batched call factors a itself in place, through this pointer.
  std::vector<double*> ptr{a.data()};
  // The single call factors its own copy, so the batched call below still sees the unfactored
  // matrix.
  std::vector<double> single = a;
  std::vector<double> work(n);
  // Starting at 0, which is the success value, means a call that never writes info cannot equal
  // c.row+1 (at least 1).
  int info = 0;
  ASSERT_EQ(
      cusolverDnDpotrf(handle_, CUBLAS_FILL_MODE_LOWER, n, single.data(), n, work.data(), n, &info),
      CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(info, c.row + 1);
  int batchedInfo = 0;
  ASSERT_EQ(
      cusolverDnDpotrfBatched(handle_, CUBLAS_FILL_MODE_LOWER, n, ptr.data(), n, &batchedInfo, 1),
      CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(batchedInfo, c.row + 1);
}

// The cases cover the first and last rows, a zero pivot, a large negative pivot and NaN pivots.
INSTANTIATE_TEST_SUITE_P(
    Minors, CusolverIndefinite,
    ::testing::Values(Indefinite{0, -1.0}, Indefinite{2, 0.0}, Indefinite{3, -50.0},
                      Indefinite{1, std::numeric_limits<double>::quiet_NaN()},
                      Indefinite{5, std::numeric_limits<double>::quiet_NaN()}));

TEST_F(Cusolver, EigenDecomposition) {
  const int n = 12;
  // Without the dominant diagonal this is a general symmetric matrix whose eigenvalues may be
  // negative.
  const std::vector<double> a = symmetric(n, n, false, 4);
  int lwork = 0;
  // The query asks for order 2n, and the decomposition of order n is then handed the whole
  // workspace, so a larger lwork than needed must be accepted.
  ASSERT_EQ(cusolverDnDsyevd_bufferSize(handle_, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER,
                                        2 * n, nullptr, 2 * n, nullptr, &lwork),
            CUSOLVER_STATUS_SUCCESS);
  std::vector<double> work(static_cast<std::size_t>(lwork));  // sized for a larger order
  std::vector<double> v = a;
  std::vector<double> w(n);
  int info = -5;
  ASSERT_EQ(cusolverDnDsyevd(handle_, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER, n, v.data(),
                             n, w.data(), work.data(), lwork, &info),
            CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(info, 0);
  // The eigenvalues must come back in ascending order.
  for (int i = 1; i < n; ++i) EXPECT_LE(w[i - 1], w[i]);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double av = 0.0;
      double vv = 0.0;
      for (int p = 0; p < n; ++p) {
        // av is entry (i,j) of A V and vv is entry (i,j) of V'V.
        av += a[i + p * n] * v[p + j * n];
        vv += v[p + i * n] * v[p + j * n];
      }
      // Column j must satisfy A v_j = w_j v_j.
      EXPECT_NEAR(av, v[i + j * n] * w[j], 1e-12) << i << "," << j;
      EXPECT_NEAR(vv, i == j ? 1.0 : 0.0, 1e-13) << i << "," << j;
    }
  }

  // Values-only mode works on a fresh copy, since the call above overwrote v, and must reproduce
  // the same eigenvalues.
  std::vector<double> values = a;
  std::vector<double> w2(n);
  ASSERT_EQ(cusolverDnDsyevd(handle_, CUSOLVER_EIG_MODE_NOVECTOR, CUBLAS_FILL_MODE_LOWER, n,
                             values.data(), n, w2.data(), work.data(), lwork, &info),
            CUSOLVER_STATUS_SUCCESS);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(w2[i], w[i], 1e-12);
  // In vector mode a workspace of 2n doubles is expected to be refused with INVALID_VALUE.
  EXPECT_EQ(cusolverDnDsyevd(handle_, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER, n,
                             values.data(), n, w2.data(), work.data(), 2 * n, &info),
            CUSOLVER_STATUS_INVALID_VALUE);
}

// The queries read no matrix (null pointers here) and never shrink as n grows.
TEST_F(Cusolver, WorkspaceQueriesAreMonotone) {
  // Comparing each size against max(1, previous) also requires every size to be at least 1,
  // including for n=0.
  int previous[4] = {0, 0, 0, 0};
  for (int n : {0, 1, 2, 7, 64, 300}) {
    // The leading dimension is kept at 1 or more even when n is 0.
    const int ld = std::max(1, n);
    int sizes[4] = {};
    ASSERT_EQ(
        cusolverDnDpotrf_bufferSize(handle_, CUBLAS_FILL_MODE_LOWER, n, nullptr, ld, &sizes[0]),
        CUSOLVER_STATUS_SUCCESS);
    // This query takes only the row and column counts.
    ASSERT_EQ(cusolverDnDgesvd_bufferSize(handle_, n, n, &sizes[1]), CUSOLVER_STATUS_SUCCESS);
    ASSERT_EQ(cusolverDnDsyevd_bufferSize(handle_, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER,
                                          n, nullptr, ld, nullptr, &sizes[2]),
              CUSOLVER_STATUS_SUCCESS);
    ASSERT_EQ(
        cusolverDnDsyevd_bufferSize(handle_, CUSOLVER_EIG_MODE_NOVECTOR, CUBLAS_FILL_MODE_LOWER, n,
                                    nullptr, ld, nullptr, &sizes[3]),
        CUSOLVER_STATUS_SUCCESS);
    for (int q = 0; q < 4; ++q) {
      EXPECT_GE(sizes[q], std::max(1, previous[q])) << "query " << q << " n " << n;
      previous[q] = sizes[q];
    }
  }
  int lwork = 0;
  // A leading dimension of 4 below order 5 is refused.
  EXPECT_EQ(cusolverDnDpotrf_bufferSize(handle_, CUBLAS_FILL_MODE_LOWER, 5, nullptr, 4, &lwork),
            CUSOLVER_STATUS_INVALID_VALUE);
}

TEST_F(Cusolver, InjectedFailureAndNullHandle) {
  // Counting from this point, the second cuSOLVER call fails. The third call succeeds again, so
  // the injected failure happens once.
  zerbal::host::failNthCusolverCall(2, CUSOLVER_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(cusolverDnSetStream(handle_, nullptr), CUSOLVER_STATUS_SUCCESS);
  EXPECT_EQ(cusolverDnSetStream(handle_, nullptr), CUSOLVER_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(cusolverDnSetStream(handle_, nullptr), CUSOLVER_STATUS_SUCCESS);
  // A null handle reports NOT_INITIALIZED.
  EXPECT_EQ(cusolverDnSetStream(nullptr, nullptr), CUSOLVER_STATUS_NOT_INITIALIZED);
}

}  // namespace
