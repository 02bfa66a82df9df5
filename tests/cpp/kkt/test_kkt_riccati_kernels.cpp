/*
 * Checks the batched block-tridiagonal factor and solve kernels against dense solves of M + eps I,
 * and the shared-memory bound that decides which block sizes they accept. BlockSystem builds the
 * offset tables and row-major block stores of a symmetric matrix and keeps a dense copy of each
 * problem. DeviceSystem copies these to the device and calls the factor wrapper before the single
 * or double solve, since the solves read the factor L that the factorisation leaves. OptinGuard
 * fixes the emulated opt-in shared memory that the bound is read from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "../device_test_support.h"
#include "../host_schedules.h"
#include "../riccati_test_support.h"
#include "kkt/riccati/riccati_kernels.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::Dense;
using testing::denseSolve;
using testing::deviceCopy;
using testing::readTable;
using testing::relativeError;

// The emulated device's opt-in shared memory for the life of a test.
class OptinGuard {
 public:
  explicit OptinGuard(std::uint64_t bytes) { host::setOptinSharedMemory(bytes); }
  // Resetting in the destructor undoes the change even when an assertion leaves the test early, so
  // later tests start from 0 again.
  ~OptinGuard() { host::setOptinSharedMemory(0); }
};

// Block tables and per-problem stores of a block-tridiagonal matrix, with the
// dense matrices they describe.
struct BlockSystem {
  // vecOff is each block's first index in a problem's vector, and diagOff and offOff are offsets
  // into the per-problem diagonal and coupling stores. For sizes {3, 1, 4, 2} they are vecOff {0,
  // 3, 4, 8}, diagOff {0, 9, 10, 26} and offOff {0, 3, 7}, giving n = 10, diagStride = 30,
  // offStride = 15 and maxBlock = 4.
  std::vector<std::int32_t> sizes, vecOff;
  std::vector<std::int64_t> diagOff, offOff;
  std::int64_t n = 0, diagStride = 0, offStride = 0, batch = 0;
  std::int32_t maxBlock = 0;
  // D holds each diagonal block as a row-major s-by-s square. C holds the coupling of blocks k and
  // k + 1 as sizes[k] rows by sizes[k + 1] columns. Problem p starts at p * diagStride in D and at
  // p * offStride in C.
  std::vector<double> D, C;
  std::vector<Dense> M;

  BlockSystem(std::vector<std::int32_t> blockSizes, std::int64_t problems)
      : sizes(std::move(blockSizes)), batch(problems) {
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      vecOff.push_back(static_cast<std::int32_t>(n));
      diagOff.push_back(diagStride);
      n += sizes[k];
      diagStride += std::int64_t{sizes[k]} * sizes[k];
      maxBlock = std::max(maxBlock, sizes[k]);
      if (k + 1 < sizes.size()) {
        offOff.push_back(offStride);
        offStride += std::int64_t{sizes[k]} * sizes[k + 1];
      }
    }
    D.assign(static_cast<std::size_t>(diagStride * batch), 0.0);
    C.assign(static_cast<std::size_t>(offStride * batch), 0.0);
    M.assign(static_cast<std::size_t>(batch), Dense(n));
  }

  std::int64_t nb() const { return static_cast<std::int64_t>(sizes.size()); }

  // Sets M_p(i, j) (and its mirror) for i, j in the same or neighbouring blocks.
  void set(std::int64_t p, std::int64_t i, std::int64_t j, double v) {
    M[p](i, j) = v;
    M[p](j, i) = v;
    const std::int64_t bi = blockOf(i), bj = blockOf(j);
    if (bi == bj) {
      const std::int64_t s = sizes[bi], r = i - vecOff[bi], c = j - vecOff[bi];
      D[p * diagStride + diagOff[bi] + r * s + c] = v;
      D[p * diagStride + diagOff[bi] + c * s + r] = v;
    } else {
      const std::int64_t lo = std::min(bi, bj), hi = std::max(bi, bj);
      const std::int64_t r = (bi < bj ? i : j) - vecOff[lo], c = (bi < bj ? j : i) - vecOff[hi];
      C[p * offStride + offOff[lo] + r * sizes[hi] + c] = v;
    }
  }

  // Linear scan that returns the last block whose first index is at most i. For sizes {3, 1, 4,
  // 2}, i = 7 stops at block 2 because vecOff[3] = 8.
  std::int64_t blockOf(std::int64_t i) const {
    std::int64_t k = 0;
    while (k + 1 < nb() && vecOff[k + 1] <= i) ++k;
    return k;
  }

  // A random symmetric positive-definite matrix with this block structure,
  // made definite by a dominant diagonal.
  void randomise(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (std::int64_t p = 0; p < batch; ++p) {
      for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j = i + 1; j < n; ++j) {
          if (blockOf(j) - blockOf(i) <= 1) set(p, i, j, dist(rng));
        }
      }
      // Each row has at most n - 1 off-diagonal entries of magnitude at most 1, while the diagonal
      // exceeds 1 + n. The matrix is therefore strictly diagonally dominant with a positive
      // diagonal, hence positive definite.
      for (std::int64_t i = 0; i < n; ++i) set(p, i, i, 2.0 + double(n) + dist(rng));
    }
  }

  std::vector<double> reference(std::int64_t p, double eps, const std::vector<double>& r) const {
    Dense A = M[p];
    for (std::int64_t i = 0; i < n; ++i) A(i, i) += eps;
    return denseSolve(A, std::vector<double>(r.begin() + p * n, r.begin() + (p + 1) * n));
  }
};

// Device copies of a system's tables and stores plus the factor and info.
struct DeviceSystem {
  std::int32_t *sizes, *vecOff, *info;
  std::int64_t *diagOff, *offOff;
  double *D, *C, *L;

  explicit DeviceSystem(const BlockSystem& s)
      : sizes(deviceCopy(s.sizes)),
        vecOff(deviceCopy(s.vecOff)),
        info(deviceCopy(std::vector<std::int32_t>(s.batch, -7))),
        diagOff(deviceCopy(s.diagOff)),
        offOff(deviceCopy(s.offOff)),
        D(deviceCopy(s.D)),
        C(deviceCopy(s.C)),
        L(deviceCopy(std::vector<double>(s.D.size(), -1.0))) {}
  // cudaFree of a null pointer does nothing, so a test may free a member itself and null it before
  // this runs.
  ~DeviceSystem() {
    for (void* p : std::initializer_list<void*>{sizes, vecOff, info, diagOff, offOff, D, C, L}) {
      cudaFree(p);
    }
  }

  // nb is passed apart from the tables so a test can ask for fewer blocks than the system has.
  bool factor(const BlockSystem& s, double eps, std::int64_t nb) {
    return tb_smem_factorize(L, D, C, diagOff, offOff, sizes, s.diagStride, s.offStride, nb,
                             s.maxBlock, s.batch, info, eps, nullptr);
  }
  bool factor(const BlockSystem& s, double eps) { return factor(s, eps, s.nb()); }

  // Solves in place on a device copy of r, then reads back all n * batch entries.
  std::vector<double> solve(const BlockSystem& s, const std::vector<double>& r) {
    double* x = deviceCopy(r);
    tb_smem_solve(x, L, C, diagOff, offOff, vecOff, sizes, s.diagStride, s.offStride, s.n, s.nb(),
                  s.maxBlock, s.batch, nullptr);
    std::vector<double> out = readTable(x, s.n * s.batch);
    cudaFree(x);
    return out;
  }

  std::pair<std::vector<double>, std::vector<double>> solve2(const BlockSystem& s,
                                                             const std::vector<double>& r1,
                                                             const std::vector<double>& r2) {
    double* x1 = deviceCopy(r1);
    double* x2 = deviceCopy(r2);
    tb_smem_solve2(x1, x2, L, C, diagOff, offOff, vecOff, sizes, s.diagStride, s.offStride, s.n,
                   s.nb(), s.maxBlock, s.batch, nullptr);
    auto out = std::make_pair(readTable(x1, s.n * s.batch), readTable(x2, s.n * s.batch));
    cudaFree(x1);
    cudaFree(x2);
    return out;
  }
};

// The cases put the bound at the largest b with 32 * b * b + 8 <= optin, clamped to 24..128. For
// 65536 bytes, b = 45 needs 64808 and b = 46 needs 67720. Zero and negative opt-ins take the lower
// clamp.
TEST(RiccatiBlockBound, FollowsTheFactorisationsSharedMemoryNeedWithinTheClamps) {
  struct Case {
    std::int64_t optin;
    std::int32_t bound;
  };
  const Case cases[] = {
      {65536, 45},
      {49152, 39},
      {32 * 128 * 128 + 8, 128},
      {32 * 128 * 128 + 7, 127},
      {std::int64_t{1} << 40, 128},
      {32 * 25 * 25 + 8, 25},
      {32 * 25 * 25 + 7, 24},
      {32 * 24 * 24 + 7, 24},  // below even b = 24's need: the lower clamp
      {15, 24},
      {7, 24},  // (7 / 8) - 1 would wrap in unsigned arithmetic
      {0, 24},
      {-1, 24},
  };
  for (const Case& c : cases) EXPECT_EQ(riccati_block_bound(c.optin), c.bound) << c.optin;
}

TEST(RiccatiBlockBound, IsReadFromTheCurrentDeviceOnEveryCall) {
  {
    OptinGuard small(65536);
    EXPECT_EQ(riccati_max_block_size(), 45);
  }
  // The first guard is gone by now, so this reading must follow the new opt-in rather than the 45
  // read before.
  OptinGuard large(32 * 128 * 128 + 8);
  EXPECT_EQ(riccati_max_block_size(), 128);
}

TEST(RiccatiLaunch, BlocksAboveTheBoundAndEmptyBatchesAreRefusedWithoutALaunch) {
  OptinGuard optin(65536);
  BlockSystem sys({45, 1, 1}, 1);
  sys.randomise(3);
  DeviceSystem dev(sys);
  const auto before = host::counters().launches;
  // Only the value handed to the wrappers changes; the device tables still describe blocks of at
  // most 45.
  sys.maxBlock = 46;
  EXPECT_FALSE(dev.factor(sys, 0.0));
  const std::vector<double> r(static_cast<std::size_t>(sys.n), 1.0);
  // A refused solve leaves the copied vector as it was, so the result equals r.
  EXPECT_EQ(dev.solve(sys, r), r);
  sys.maxBlock = 45;
  sys.batch = 0;
  EXPECT_FALSE(dev.factor(sys, 0.0));
  // None of the three refused calls launched a kernel, and info keeps its sentinel.
  EXPECT_EQ(host::counters().launches, before);
  EXPECT_EQ(readTable(dev.info, 1)[0], -7);

  // The largest admitted block needs more than the default 48 KiB: the wrapper
  // raises the kernel's limit and the factorisation runs.
  sys.batch = 1;
  EXPECT_TRUE(dev.factor(sys, 0.0));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(readTable(dev.info, 1)[0], 0);
}

TEST(RiccatiLaunch, SharedMemoryAboveTheDevicesOptInIsRefusedByTheDevice) {
  // What a stale bound from a larger device would launch.
  OptinGuard optin(65536);
  BlockSystem sys({46, 1, 1}, 1);
  sys.randomise(4);
  DeviceSystem dev(sys);
  // 46 is one above the bound of 45 that 65536 bytes gives, so this size exceeds the opt-in.
  const std::size_t bytes = riccatiFactorSharedBytes(46);
  // 49152 lies within the opt-in and is accepted; the next request lies above it and is rejected.
  ASSERT_EQ(cudaFuncSetAttribute(tb_smem_factorize_kernel,
                                 cudaFuncAttributeMaxDynamicSharedMemorySize, 49152),
            cudaSuccess);
  EXPECT_EQ(cudaFuncSetAttribute(tb_smem_factorize_kernel,
                                 cudaFuncAttributeMaxDynamicSharedMemorySize, int(bytes)),
            cudaErrorInvalidValue);
  // Clears the last error so the check after the launch sees only the launch's own result.
  cudaGetLastError();
  // Launches the kernel directly on one thread block, past the wrapper's bound check.
  launch<tb_smem_factorize_kernel>(dim3(1), dim3(kRiccatiThreads), bytes, nullptr, dev.L, dev.D,
                                   dev.C, dev.diagOff, dev.offOff, dev.sizes, sys.diagStride,
                                   sys.offStride, sys.nb(), dev.info, 46, 0.0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(readTable(dev.info, 1)[0], -7) << "the kernel must not run";
}

class RiccatiKernels : public testing::ScheduledTest {};

TEST_P(RiccatiKernels, FactorAndSolvesMatchADenseSolveOfMPlusEps) {
  BlockSystem sys({3, 1, 4, 2}, 3);
  sys.randomise(11);
  DeviceSystem dev(sys);
  const double eps = 1e-3;
  ASSERT_TRUE(dev.factor(sys, eps));
  EXPECT_EQ(readTable(dev.info, sys.batch), std::vector<std::int32_t>(3, 0));

  std::mt19937_64 rng(5);
  const auto r1 = testing::uniformValues(static_cast<std::size_t>(sys.n * sys.batch), rng);
  const auto r2 = testing::uniformValues(r1.size(), rng);
  const auto x = dev.solve(sys, r1);
  const auto [y1, y2] = dev.solve2(sys, r1, r2);
  for (std::int64_t p = 0; p < sys.batch; ++p) {
    const auto ref1 = sys.reference(p, eps, r1), ref2 = sys.reference(p, eps, r2);
    const auto slice = [&](const std::vector<double>& v) {
      return std::vector<double>(v.begin() + p * sys.n, v.begin() + (p + 1) * sys.n);
    };
    EXPECT_LT(relativeError(slice(x), ref1), 1e-13) << "problem " << p;
    EXPECT_LT(relativeError(slice(y2), ref2), 1e-13) << "problem " << p;
  }
  // Each vector of the double solve gets exactly the single solve's arithmetic.
  EXPECT_EQ(y1, x);
  // The same vector in both slots must give the single solve's result bitwise in each.
  const auto [z1, z2] = dev.solve2(sys, r1, r1);
  EXPECT_EQ(z1, x);
  EXPECT_EQ(z2, x);
}

TEST_P(RiccatiKernels, SingleBlockStoresTheInverseCholeskyFactorWithoutReadingCouplings) {
  BlockSystem sys({5}, 2);
  sys.randomise(21);
  DeviceSystem dev(sys);
  // With a single block there are no couplings, so the factor and solve must succeed with C null.
  cudaFree(dev.C);
  dev.C = nullptr;
  const double eps = 0.5;
  ASSERT_TRUE(dev.factor(sys, eps));
  const auto L = readTable(dev.L, sys.diagStride * sys.batch);
  for (std::int64_t p = 0; p < sys.batch; ++p) {
    // X upper triangular with (D + eps I) X X' = I.
    const double* X = L.data() + p * 25;
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < r; ++c) EXPECT_EQ(X[r * 5 + c], 0.0);
    }
    // acc is entry (r, c) of (M_p + eps I) X X', where (X X')(j, c) sums over the columns of rows
    // j and c of X.
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 5; ++c) {
        double acc = 0.0;
        for (int j = 0; j < 5; ++j) {
          double xxT = 0.0;
          for (int i = 0; i < 5; ++i) xxT += X[j * 5 + i] * X[c * 5 + i];
          acc += (sys.M[p](r, j) + (r == j ? eps : 0.0)) * xxT;
        }
        EXPECT_NEAR(acc, r == c ? 1.0 : 0.0, 1e-13);
      }
    }
  }
  const std::vector<double> r(10, 1.0);
  const auto x = dev.solve(sys, r);
  // Both problems get the all-ones vector; only problem 0 is compared.
  EXPECT_LT(relativeError({x.begin(), x.begin() + 5}, sys.reference(0, eps, r)), 1e-13);
}

TEST_P(RiccatiKernels, IdentityBlocksWithoutCouplingLeaveTheRightHandSide) {
  BlockSystem sys({2, 3, 2}, 1);
  for (std::int64_t i = 0; i < sys.n; ++i) sys.set(0, i, i, 1.0);
  DeviceSystem dev(sys);
  ASSERT_TRUE(dev.factor(sys, 0.0));
  // The inverse Cholesky factor of an identity block is the identity, so L matches D bitwise.
  EXPECT_EQ(readTable(dev.L, sys.diagStride), sys.D);
  const std::vector<double> r{1, -2, 3, -4, 5, -6, 7};
  EXPECT_EQ(dev.solve(sys, r), r);
}

TEST_P(RiccatiKernels, PivotFailuresAreCodedPerProblemAndStopOnlyThatProblem) {
  // Blocks [2, 2], eps = 0, no coupling.
  struct Case {
    const char* what;
    std::vector<double> diag;  // the four diagonal entries
    double offDiag01;          // entry (0, 1) of the first block
    std::int32_t info;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Codes read 100 * block + column + 1 for the failed pivot and 0 for success, so block 0 column
  // 1 gives 2 and block 1 column 0 gives 101. A zero or negative pivot is flagged, but 1e-300 and
  // NaN are not.
  const Case cases[] = {
      {"definite", {4, 3, 2, 1}, 0.5, 0},
      {"pivot exactly 0 in block 0, column 1", {1, 1, 2, 1}, 1.0, 2},
      {"pivot 0 in block 1, column 0", {1, 1, 0, 1}, 0.0, 101},
      {"negative pivot in block 1, column 1", {1, 1, 1, -1}, 0.0, 102},
      {"pivot 1e-300 succeeds", {1e-300, 1, 1, 1}, 0.0, 0},
      {"a NaN pivot is not a failure", {nan, 1, 1, 1}, 0.0, 0},
  };
  // One problem per case, so problem p takes case p.
  const std::int64_t batch = std::size(cases);
  BlockSystem sys({2, 2}, batch);
  for (std::int64_t p = 0; p < batch; ++p) {
    for (std::int64_t i = 0; i < 4; ++i) sys.set(p, i, i, cases[p].diag[i]);
    sys.set(p, 0, 1, cases[p].offDiag01);
  }
  DeviceSystem dev(sys);
  // The call as a whole succeeds; failures show only in each problem's info entry.
  ASSERT_TRUE(dev.factor(sys, 0.0));
  const auto info = readTable(dev.info, batch);
  for (std::int64_t p = 0; p < batch; ++p) EXPECT_EQ(info[p], cases[p].info) << cases[p].what;
  // The failures left the definite problem's factor intact.
  const auto x = dev.solve(sys, std::vector<double>(static_cast<std::size_t>(4 * batch), 1.0));
  // Problem 0 is the definite case, so its solution must still match the dense one.
  EXPECT_LT(relativeError({x.begin(), x.begin() + 4}, sys.reference(0, 0.0, {1, 1, 1, 1})), 1e-14);
}

TEST_P(RiccatiKernels, NoBlocksOnlyReportsSuccess) {
  BlockSystem sys({2, 2}, 2);
  DeviceSystem dev(sys);
  // Zero blocks with valid tables still set each problem's info to 0, and L keeps its -1.0 fill.
  ASSERT_TRUE(dev.factor(sys, 0.0, 0));
  EXPECT_EQ(readTable(dev.info, 2), std::vector<std::int32_t>(2, 0));
  EXPECT_EQ(readTable(dev.L, sys.diagStride * 2), std::vector<double>(sys.D.size(), -1.0));
}

ZERBAL_SCHEDULED_SUITE(RiccatiKernels);

}  // namespace
}  // namespace zerbal
