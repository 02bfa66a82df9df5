// PSD direct-x cones against dense linear algebra: the Nesterov-Todd identities
// (W X W = Z_x, R' X R = Lambda = R^-1 Z_x R^-T, H_x svec(dX) = svec(W dX W)),
// the linearised complementarity that the fold and the recoveries solve, the
// combined shift, step lengths against bisection and the start shift, on PSD
// cones of order 3, 1 and 2 mixed with other kinds and scattered over x.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "../cone_test_support.h"
#include "../host_schedules.h"
#include "core/batched_vector.h"
#include "core/cones.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::directCone;
using testing::readTable;
using testing::readVector;
using testing::writeVector;
using Vec = std::vector<double>;
using Mat = std::vector<Vec>;
using I64 = std::vector<std::int64_t>;

// Length of x per problem. The PSD cones use 10 of these positions and the other kinds 5, and
// position 12 belongs to no cone.
constexpr std::int64_t kN = 16;
constexpr std::int64_t kBatch = 2;
constexpr double kCap = 0.9999999850988388;
constexpr double kSentinel = 123.0;

// Order k of a PSD cone whose svec has t entries: the smallest k with k(k+1)/2 ≥ t. For example, t
// = 6 gives 3, t = 3 gives 2 and t = 1 gives 1.
std::int64_t order(std::int64_t t) {
  std::int64_t k = 0;
  while (k * (k + 1) / 2 < t) ++k;
  return k;
}

Mat zeros(std::size_t k) {
  return Mat(k, Vec(k, 0.0));
}

// Unpacks an svec. The upper-triangle entries of column j sit at j(j+1)/2 + i, and off-diagonal
// entries carry a factor √2, so svec dot products equal trace inner products. For k = 2 the layout
// is [a00, √2·a01, a11].
Mat fromSvec(const Vec& sv) {
  const std::int64_t k = order(sv.size());
  Mat a = zeros(k);
  for (std::int64_t j = 0; j < k; ++j)
    for (std::int64_t i = 0; i <= j; ++i) {
      a[i][j] = a[j][i] = sv[j * (j + 1) / 2 + i] / (i == j ? 1.0 : std::sqrt(2.0));
    }
  return a;
}

// Inverse of fromSvec, packing the upper triangle with the same √2 factor.
Vec toSvec(const Mat& a) {
  const std::int64_t k = a.size();
  Vec sv(k * (k + 1) / 2);
  for (std::int64_t j = 0; j < k; ++j)
    for (std::int64_t i = 0; i <= j; ++i) {
      sv[j * (j + 1) / 2 + i] = a[i][j] * (i == j ? 1.0 : std::sqrt(2.0));
    }
  return sv;
}

// k×k product with optional transposes: ta uses aᵀ and tb uses bᵀ. Every matrix here is square.
Mat mul(const Mat& a, const Mat& b, bool ta = false, bool tb = false) {
  const std::size_t k = a.size();
  Mat c = zeros(k);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j)
      for (std::size_t l = 0; l < k; ++l) {
        c[i][j] += (ta ? a[l][i] : a[i][l]) * (tb ? b[j][l] : b[l][j]);
      }
  return c;
}

// Returns a + scale·b. Calls of the form add(zeros, b, s) use it to scale a matrix.
Mat add(const Mat& a, const Mat& b, double scale = 1.0) {
  Mat c = a;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j) c[i][j] += scale * b[i][j];
  return c;
}

// Largest absolute entry difference; the tests use it as their matrix tolerance.
double maxDiff(const Mat& a, const Mat& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j) d = std::max(d, std::fabs(a[i][j] - b[i][j]));
  return d;
}

// Eigenvalues of a symmetric matrix by cyclic Jacobi rotations, ascending.
Vec eigenvalues(Mat a) {
  const std::size_t k = a.size();
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = i + 1; j < k; ++j) off += a[i][j] * a[i][j];
    // Stops once the off-diagonal mass is negligible, or after 100 sweeps.
    if (off < 1e-30) break;
    for (std::size_t p = 0; p < k; ++p)
      for (std::size_t q = p + 1; q < k; ++q) {
        if (a[p][q] == 0.0) continue;
        // θ and t choose the rotation that zeroes a[p][q]. t is the smaller-magnitude root of t² +
        // 2θt − 1 = 0, which keeps each rotation small and stable.
        const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::hypot(theta, 1.0));
        const double c = 1.0 / std::hypot(t, 1.0), s = t * c;
        // Rotating the columns and then the rows forms Jᵀ A J. This keeps a symmetric and leaves
        // its eigenvalues unchanged.
        for (std::size_t r = 0; r < k; ++r) {
          const double arp = a[r][p], arq = a[r][q];
          a[r][p] = c * arp - s * arq;
          a[r][q] = s * arp + c * arq;
        }
        for (std::size_t r = 0; r < k; ++r) {
          const double apr = a[p][r], aqr = a[q][r];
          a[p][r] = c * apr - s * aqr;
          a[q][r] = s * apr + c * aqr;
        }
      }
  }
  Vec e(k);
  for (std::size_t i = 0; i < k; ++i) e[i] = a[i][i];
  std::sort(e.begin(), e.end());
  return e;
}

// G·Gᵀ is positive semidefinite, and adding shift to the diagonal makes every eigenvalue at least
// shift.
Mat randomSpd(std::mt19937& rng, std::int64_t k, double shift) {
  std::normal_distribution<double> normal(0.0, 1.0);
  Mat g = zeros(k);
  for (auto& row : g)
    for (double& e : row) e = normal(rng);
  Mat a = mul(g, g, false, true);
  for (std::int64_t i = 0; i < k; ++i) a[i][i] += shift;
  return a;
}

Mat randomSymmetric(std::mt19937& rng, std::int64_t k) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat a = zeros(k);
  for (std::int64_t i = 0; i < k; ++i)
    for (std::int64_t j = 0; j <= i; ++j) a[i][j] = a[j][i] = u(rng);
  return a;
}

Mat diag(const Vec& d) {
  Mat a = zeros(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) a[i][i] = d[i];
  return a;
}

// PSD cones of order 3, 1 and 2 among a nonnegative and a second-order cone,
// their entries scattered over x in no particular order.
class XconePsd : public testing::ScheduledTest {
 protected:
  Cones cones;
  // x positions of each PSD cone's svec. Their 6, 1 and 3 entries give orders 3, 1 and 2.
  std::vector<I64> psdIndices{{14, 2, 7, 0, 11, 5}, {9}, {13, 10, 15}};
  std::vector<std::int64_t> psdCone{0, 2, 4};  // their positions in dir_cones
  I64 offsets, hessOffsets;
  std::int64_t total = 0, hessTotal = 0;
  std::mt19937 rng{11};

  void SetUp() override {
    testing::ScheduledTest::SetUp();
    // psd_k comes from the svec length, for example 6 entries give order 3.
    auto psd = [](I64 indices) {
      SupportedXConeT cone = directCone(XConeKind::PSD, std::move(indices));
      cone.psd_k = order(cone.numel());
      return cone;
    };
    cones.dir_cones = {psd(psdIndices[0]), directCone(XConeKind::Nonneg, {3, 4}),
                       psd(psdIndices[1]), directCone(XConeKind::SOC, {1, 6, 8}),
                       psd(psdIndices[2])};
    cones.setup(kBatch, nullptr);
    total = cones.xcone_total;
    hessTotal = cones.xcone_hess_total;
    offsets = readTable(cones.d_xcone_offsets, cones.num_dir_cones + 1);
    hessOffsets = readTable(cones.d_xcone_hess_offsets, cones.num_dir_cones + 1);
    // Both problems start with their scaling flag set, so a test can see a kernel clear it.
    cones.scaling_ok[0] = cones.scaling_ok[1] = 1;
  }

  std::size_t psdCount() const { return psdIndices.size(); }
  std::int64_t orderOf(std::size_t p) const { return order(psdIndices[p].size()); }
  // Start of PSD cone p's block in a batched z_x vector: problem b's block plus the cone's offset.
  std::int64_t zxStart(std::size_t p, std::int64_t b) const {
    return b * total + offsets[psdCone[p]];
  }

  // The svec block of cone p of problem b in an x-shaped or z_x-shaped vector.
  Vec xBlock(const Vec& x, std::size_t p, std::int64_t b) const {
    Vec sv;
    for (std::int64_t i : psdIndices[p]) sv.push_back(x[b * kN + i]);
    return sv;
  }
  void setXBlock(Vec& x, std::size_t p, std::int64_t b, const Vec& sv) const {
    for (std::size_t j = 0; j < sv.size(); ++j) x[b * kN + psdIndices[p][j]] = sv[j];
  }
  Vec zxBlock(const Vec& z, std::size_t p, std::int64_t b) const {
    const auto first = z.begin() + zxStart(p, b);
    return Vec(first, first + psdIndices[p].size());
  }
  void setZxBlock(Vec& z, std::size_t p, std::int64_t b, const Vec& sv) const {
    std::copy(sv.begin(), sv.end(), z.begin() + zxStart(p, b));
  }

  // The packed H_x block of cone p of problem b as a dense t x t matrix.
  Mat hessBlock(const Vec& hess, std::size_t p, std::int64_t b) const {
    const std::size_t t = psdIndices[p].size();
    Mat h = zeros(t);
    // A PSD cone's H block is t×t over its svec entries. It is stored packed, upper triangle
    // column by column, at v(v+1)/2 + u. Order 2, for example, has t = 3 and 6 stored values.
    const double* base = hess.data() + b * hessTotal + hessOffsets[psdCone[p]];
    for (std::size_t v = 0; v < t; ++v)
      for (std::size_t u = 0; u <= v; ++u) h[u][v] = h[v][u] = base[v * (v + 1) / 2 + u];
    return h;
  }

  // Cone p's k x k block of problem b in a per-ordinal matrix workspace.
  Mat matBlock(const BatchedVector& mats, std::size_t p, std::int64_t b) const {
    // The workspace holds PSD cones only. Problem b starts at b·xcone_psd_dim_sq_total, and cone p
    // follows the k² blocks of the earlier PSD cones, each stored column-major. For p = 2 the
    // offset is 9 + 1 = 10.
    std::int64_t start = b * cones.xcone_psd_dim_sq_total;
    for (std::size_t q = 0; q < p; ++q) start += orderOf(q) * orderOf(q);
    const Vec all = readVector(mats);
    const std::int64_t k = orderOf(p);
    Mat a = zeros(k);
    for (std::int64_t j = 0; j < k; ++j)
      for (std::int64_t i = 0; i < k; ++i) a[i][j] = all[start + j * k + i];
    return a;
  }

  Vec lambdaBlock(std::size_t p, std::int64_t b) const {
    // λ holds k entries per PSD cone. For p = 2 the offset is 3 + 1 = 4.
    std::int64_t start = b * cones.xcone_psd_dim_total;
    for (std::size_t q = 0; q < p; ++q) start += orderOf(q);
    const Vec all = readVector(cones.xcone_psd_lambda);
    return Vec(all.begin() + start, all.begin() + start + orderOf(p));
  }

  BatchedVector device(const Vec& h, std::int64_t n) {
    BatchedVector v(n, kBatch);
    writeVector(v, h);
    return v;
  }

  // An interior iterate: random SPD blocks X and Z_x per cone and problem,
  // positive values elsewhere.
  struct Iterate {
    Vec x, z;
    std::vector<std::vector<Mat>> X, Z;  // [p][b]
  };
  // A shift of 0.5 keeps each X and Z_x block strictly positive definite. setXBlock and setZxBlock
  // overwrite the uniform values at the block positions.
  Iterate interiorIterate() {
    std::uniform_real_distribution<double> u(0.5, 2.0);
    Iterate it{Vec(kN * kBatch), Vec(total * kBatch)};
    for (double& e : it.x) e = u(rng);
    for (double& e : it.z) e = u(rng);
    it.X.resize(psdCount());
    it.Z.resize(psdCount());
    for (std::size_t p = 0; p < psdCount(); ++p)
      for (std::int64_t b = 0; b < kBatch; ++b) {
        it.X[p].push_back(randomSpd(rng, orderOf(p), 0.5));
        it.Z[p].push_back(randomSpd(rng, orderOf(p), 0.5));
        setXBlock(it.x, p, b, toSvec(it.X[p][b]));
        setZxBlock(it.z, p, b, toSvec(it.Z[p][b]));
      }
    return it;
  }

  Vec randomVector(std::int64_t count) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Vec v(count);
    for (double& e : v) e = u(rng);
    return v;
  }

  void updateScaling(const Iterate& it) {
    BatchedVector x = device(it.x, kN), z = device(it.z, total);
    // Every block of this iterate is positive definite, so the update must report success. The
    // stream is synchronised before the test reads the results.
    EXPECT_TRUE(cones.updateXConePsdScaling(x.data(), z.data(), kN, nullptr));
    cudaStreamSynchronize(nullptr);
  }
};

ZERBAL_SCHEDULED_SUITE(XconePsd);

TEST_P(XconePsd, NesterovToddScalingAndItsHessianBlock) {
  const Iterate it = interiorIterate();
  // The sentinel fills all H storage, so the end of the test can find what the scaling wrote.
  cones.xcone_hess.setConstant(kSentinel, nullptr);
  updateScaling(it);
  EXPECT_EQ(cones.scaling_ok[0], 1);
  EXPECT_EQ(cones.scaling_ok[1], 1);
  const Vec hess = readVector(cones.xcone_hess);
  for (std::size_t p = 0; p < psdCount(); ++p)
    for (std::int64_t b = 0; b < kBatch; ++b) {
      SCOPED_TRACE(::testing::Message() << "cone " << p << " problem " << b);
      const Mat& X = it.X[p][b];
      const Mat& Z = it.Z[p][b];
      const Mat R = matBlock(cones.xcone_psd_r, p, b);
      const Mat Rinv = matBlock(cones.xcone_psd_r_inv, p, b);
      const Mat Lambda = diag(lambdaBlock(p, b));
      // W = R·Rᵀ. The three checks that follow are the Nesterov-Todd identities, with Λ diagonal.
      const Mat W = mul(R, R, false, true);
      EXPECT_LT(maxDiff(mul(mul(W, X), W), Z), 1e-9);
      EXPECT_LT(maxDiff(mul(mul(R, X, true), R), Lambda), 1e-9);
      EXPECT_LT(maxDiff(mul(mul(Rinv, Z), Rinv, false, true), Lambda), 1e-9);
      // lambda^2 are the eigenvalues of X Z_x, here of the similar L' Z_x L.
      Vec lambda2 = lambdaBlock(p, b);
      for (double& l : lambda2) l *= l;
      std::sort(lambda2.begin(), lambda2.end());
      // Cholesky factor X = L·Lᵀ with L lower triangular, built column by column. X·Z_x and
      // Lᵀ·Z_x·L are similar, so they share eigenvalues.
      Mat L = zeros(X.size());  // Cholesky factor of X
      for (std::size_t j = 0; j < X.size(); ++j)
        for (std::size_t i = j; i < X.size(); ++i) {
          double s = X[i][j];
          for (std::size_t l = 0; l < j; ++l) s -= L[i][l] * L[j][l];
          L[i][j] = i == j ? std::sqrt(s) : s / L[j][j];
        }
      const Vec e = eigenvalues(mul(mul(L, Z, true), L));
      // The tolerance scales with the largest eigenvalue.
      for (std::size_t i = 0; i < e.size(); ++i) EXPECT_NEAR(lambda2[i], e[i], 1e-9 * e.back());
      // H_x maps svec(dX) to svec(W dX W).
      const Mat dX = randomSymmetric(rng, X.size());
      const Mat H = hessBlock(hess, p, b);
      const Vec dx = toSvec(dX), expected = toSvec(mul(mul(W, dX), W));
      for (std::size_t u = 0; u < dx.size(); ++u) {
        double hv = 0.0;
        for (std::size_t v = 0; v < dx.size(); ++v) hv += H[u][v] * dx[v];
        EXPECT_NEAR(hv, expected[u], 1e-9);
      }
    }
  // An order-1 cone is a nonnegative entry: H = z/x.
  for (std::int64_t b = 0; b < kBatch; ++b) {
    // Cone 1 of order 1 is dir_cones entry 2, so its H value sits at hessOffsets[2]. From w·x·w =
    // z it follows that H = w² = z/x.
    EXPECT_NEAR(hess[b * hessTotal + hessOffsets[2]], it.Z[1][b][0][0] / it.X[1][b][0][0], 1e-12);
  }
  // The H_x storage of the other kinds is left alone.
  for (int c : {1, 3})
    for (std::int64_t b = 0; b < kBatch; ++b)
      for (std::int64_t e = hessOffsets[c]; e < hessOffsets[c + 1]; ++e) {
        EXPECT_EQ(hess[b * hessTotal + e], kSentinel);
      }
}

TEST_P(XconePsd, BlockThatIsNotPositiveDefiniteClearsOnlyItsProblemsFlag) {
  struct Case {
    const char* name;
    double value;  // replaces one diagonal entry of problem 1's order-2 X block
  };
  // Both values leave the order-2 block not positive definite. A diagonal of −3 makes it
  // indefinite, and the scaling must catch NaN as well.
  for (const Case& c : {Case{"indefinite", -3.0}, Case{"not a number", std::nan("")}}) {
    SCOPED_TRACE(c.name);
    Iterate it = interiorIterate();
    Vec block = xBlock(it.x, 2, 1);
    block[0] = c.value;
    setXBlock(it.x, 2, 1, block);
    // Reset for each case, because the previous case cleared problem 1's flag.
    cones.scaling_ok[0] = cones.scaling_ok[1] = 1;
    BatchedVector x = device(it.x, kN), z = device(it.z, total);
    cones.updateXConePsdScaling(x.data(), z.data(), kN, nullptr);
    cudaStreamSynchronize(nullptr);
    // Problem 0's blocks are valid, so its flag stays set.
    EXPECT_EQ(cones.scaling_ok[0], 1);
    EXPECT_EQ(cones.scaling_ok[1], 0);
  }
}

TEST_P(XconePsd, AffineRightHandSideIsTheSquareOfLambda) {
  const Iterate it = interiorIterate();
  updateScaling(it);
  BatchedVector rhs(total, kBatch);
  rhs.setConstant(kSentinel, nullptr);
  cones.xcone_fill_step_rhs_zx_psd_affine(rhs.data(), nullptr);
  const Vec out = readVector(rhs);
  // expected starts as the sentinel everywhere, and only the PSD blocks receive svec(Λ²). Because
  // Λ is diagonal, those blocks have zero off-diagonal entries.
  Vec expected(total * kBatch, kSentinel);
  for (std::size_t p = 0; p < psdCount(); ++p)
    for (std::int64_t b = 0; b < kBatch; ++b) {
      const Mat lambda = diag(lambdaBlock(p, b));
      setZxBlock(expected, p, b, toSvec(mul(lambda, lambda)));
    }
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-12) << i;
  // Order 1: lambda^2 = x z_x.
  for (std::int64_t b = 0; b < kBatch; ++b) {
    EXPECT_NEAR(out[zxStart(1, b)], it.X[1][b][0][0] * it.Z[1][b][0][0], 1e-12);
  }
}

// Eliminating dz_x from the x rows of a small dense system: (P + H_x) dx =
// r_x - t, then dz_x = -H_x dx - t must satisfy P dx - dz_x = r_x and, for the
// combined step, the linearised complementarity Lambda o (R' dX R +
// R^-1 dZ_x R^-T) = -mat(r).
TEST_P(XconePsd, FoldAndRecoveriesSolveTheLinearisedComplementarity) {
  const Iterate it = interiorIterate();
  updateScaling(it);
  const Vec hess = readVector(cones.xcone_hess);
  const Vec r = randomVector(total * kBatch), rx = randomVector(kN * kBatch);
  std::vector<Mat> P;  // a symmetric positive definite P per problem
  // A shift of 1.0 keeps each P well conditioned. Adding the H blocks keeps K symmetric positive
  // definite, so elimination without pivoting meets only positive pivots.
  for (std::int64_t b = 0; b < kBatch; ++b) P.push_back(randomSpd(rng, kN, 1.0));

  BatchedVector dR = device(r, total), work = device(rx, kN);
  cones.subtractXConeCombinedFromWorkxPsd(work.data(), dR.data(), kN, nullptr);
  const Vec folded = readVector(work);
  Vec dx(kN * kBatch);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    Mat K = P[b];
    for (std::size_t p = 0; p < psdCount(); ++p) {
      const Mat H = hessBlock(hess, p, b);
      for (std::size_t u = 0; u < H.size(); ++u)
        for (std::size_t v = 0; v < H.size(); ++v) {
          // Each H block lands at the x positions of its cone, so K gathers it through psdIndices.
          K[psdIndices[p][u]][psdIndices[p][v]] += H[u][v];
        }
    }
    // Dense solve by Gaussian elimination.
    Vec rhs(folded.begin() + b * kN, folded.begin() + (b + 1) * kN);
    // Forward elimination to upper triangular form, applied to rhs alongside; back substitution
    // follows.
    for (std::int64_t c = 0; c < kN; ++c)
      for (std::int64_t row = c + 1; row < kN; ++row) {
        const double f = K[row][c] / K[c][c];
        for (std::int64_t j = c; j < kN; ++j) K[row][j] -= f * K[c][j];
        rhs[row] -= f * rhs[c];
      }
    for (std::int64_t row = kN - 1; row >= 0; --row) {
      double s = rhs[row];
      for (std::int64_t j = row + 1; j < kN; ++j) s -= K[row][j] * dx[b * kN + j];
      dx[b * kN + row] = s / K[row][row];
    }
  }
  // Positions outside the PSD cones keep their right-hand side.
  for (std::int64_t b = 0; b < kBatch; ++b)
    for (std::int64_t i : {1, 3, 4, 6, 8, 12}) EXPECT_EQ(folded[b * kN + i], rx[b * kN + i]);

  BatchedVector dDx = device(dx, kN), dz(total, kBatch);
  dz.setConstant(kSentinel, nullptr);
  cones.recoverDzXCombinedPsd(dz.data(), dDx.data(), dR.data(), kN, nullptr);
  const Vec dzc = readVector(dz);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    Vec Pdx(kN, 0.0);
    for (std::int64_t i = 0; i < kN; ++i)
      for (std::int64_t j = 0; j < kN; ++j) Pdx[i] += P[b][i][j] * dx[b * kN + j];
    for (std::size_t p = 0; p < psdCount(); ++p) {
      SCOPED_TRACE(::testing::Message() << "cone " << p << " problem " << b);
      const Vec dzBlock = zxBlock(dzc, p, b);
      for (std::size_t j = 0; j < dzBlock.size(); ++j) {
        const std::int64_t at = b * kN + psdIndices[p][j];
        // The full row of P·dx is used, because x positions of other cones also feed into P·dx.
        EXPECT_NEAR(Pdx[psdIndices[p][j]] - dzBlock[j], rx[at], 1e-9);
      }
      const Mat R = matBlock(cones.xcone_psd_r, p, b);
      const Mat Rinv = matBlock(cones.xcone_psd_r_inv, p, b);
      const Mat Lambda = diag(lambdaBlock(p, b));
      // Forms S = R'·dX·R + R⁻¹·dZ_x·R⁻ᵀ. Since Λ∘S = (ΛS + SΛ)/2, the check compares ΛS + SΛ with
      // −2·mat(r).
      const Mat scaled = add(mul(mul(R, fromSvec(xBlock(dx, p, b)), true), R),
                             mul(mul(Rinv, fromSvec(dzBlock)), Rinv, false, true));
      const Mat jordan = add(mul(Lambda, scaled), mul(scaled, Lambda));
      EXPECT_LT(maxDiff(jordan, add(zeros(jordan.size()), fromSvec(zxBlock(r, p, b)), -2.0)), 1e-9);
    }
  }
  // The affine recovery's fold term is the iterate's z_x: dz_x = -H dx - z_x.
  BatchedVector z = device(it.z, total);
  // Sentinel again, so the affine recovery's writes are checked on their own.
  dz.setConstant(kSentinel, nullptr);
  cones.recover_dz_x_psd(dz.data(), dDx.data(), z.data(), kN, nullptr);
  const Vec dza = readVector(dz);
  for (std::int64_t b = 0; b < kBatch; ++b)
    for (std::size_t p = 0; p < psdCount(); ++p) {
      const Mat W =
          mul(matBlock(cones.xcone_psd_r, p, b), matBlock(cones.xcone_psd_r, p, b), false, true);
      // The expected value is −(W·dX·W + Z_x) in svec form, so each entry is compared with its
      // negation.
      const Vec expected = toSvec(add(mul(mul(W, fromSvec(xBlock(dx, p, b))), W), it.Z[p][b], 1.0));
      const Vec got = zxBlock(dza, p, b);
      for (std::size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], -expected[j], 1e-9);
    }
  // The recoveries write the PSD blocks only.
  for (const Vec* out : {&dzc, &dza})
    for (std::int64_t b = 0; b < kBatch; ++b)
      for (int c : {1, 3})
        for (std::int64_t j = offsets[c]; j < offsets[c + 1]; ++j) {
          EXPECT_EQ((*out)[b * total + j], kSentinel);
        }
}

TEST_P(XconePsd, CombinedShiftAddsTheSymmetrisedCorrectorTerm) {
  const Iterate it = interiorIterate();
  updateScaling(it);
  const Vec base = randomVector(total * kBatch), dx = randomVector(kN * kBatch),
            dzx = randomVector(total * kBatch);
  // σμ and the weight are per problem. The weight scales dZ_x before it is transformed, so problem
  // 1 uses a quarter of it.
  const Vec sigmaMu{0.3, 0.7}, weight{1.0, 0.25};
  BatchedVector rhs = device(base, total), dDx = device(dx, kN), dDz = device(dzx, total);
  BatchedVector dSigma(1, kBatch), dWeight(1, kBatch);
  writeVector(dSigma, sigmaMu);
  writeVector(dWeight, weight);
  cones.addCombinedDsShiftXConePsd(rhs.data(), dDx.data(), dDz.data(), dSigma.data(),
                                   dWeight.data(), kN, nullptr);
  const Vec out = readVector(rhs);
  Vec expected = base;
  for (std::size_t p = 0; p < psdCount(); ++p)
    for (std::int64_t b = 0; b < kBatch; ++b) {
      const Mat R = matBlock(cones.xcone_psd_r, p, b);
      const Mat Rinv = matBlock(cones.xcone_psd_r_inv, p, b);
      const Mat A1 = mul(mul(R, fromSvec(xBlock(dx, p, b)), true), R);
      Mat dZ = fromSvec(zxBlock(dzx, p, b));
      dZ = add(zeros(dZ.size()), dZ, weight[b]);
      const Mat A2 = mul(mul(Rinv, dZ), Rinv, false, true);
      Mat term = add(mul(A1, A2), mul(A2, A1));
      // 0.5·(A1A2 + A2A1) − σμ·I, which is then packed and added onto the base block.
      term = add(add(zeros(term.size()), term, 0.5), diag(Vec(term.size(), sigmaMu[b])), -1.0);
      Vec block = zxBlock(base, p, b);
      const Vec shift = toSvec(term);
      for (std::size_t j = 0; j < block.size(); ++j) block[j] += shift[j];
      setZxBlock(expected, p, b, block);
    }
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-10) << i;
}

// The largest alpha in [0, 1] that keeps M + alpha dM positive semidefinite,
// by bisection on the smallest eigenvalue.
double bisectStep(const Mat& M, const Mat& dM) {
  // The closed cone is tested as smallest eigenvalue ≥ 0. 60 halvings bring the bracket below
  // 1e-18.
  auto inside = [&](double a) { return eigenvalues(add(M, dM, a)).front() >= 0.0; };
  // Gives 1.0 when the full step fits; the caller then clips the result with the cap.
  if (inside(1.0)) return 1.0;
  double lo = 0.0, hi = 1.0;
  for (int i = 0; i < 60; ++i) (inside(0.5 * (lo + hi)) ? lo : hi) = 0.5 * (lo + hi);
  return lo;
}

TEST_P(XconePsd, StepLengthsMatchBisectionOnTheEigenvalueTest) {
  const Iterate it = interiorIterate();
  updateScaling(it);
  // Problem 0 steps out of both cones; problem 1's directions stay inside.
  Vec dx = randomVector(kN * kBatch), dzx = randomVector(total * kBatch);
  for (std::size_t p = 0; p < psdCount(); ++p) {
    const std::int64_t k = orderOf(p);
    // Problem 0: with dX ≈ (−3 + 0.5p)·X the primal leaves the cone near a = 1/(3 − 0.5p), about
    // 1/3, 0.4 and 0.5, moved slightly by the 0.1 perturbation. Z_x + a·dZ reaches zero at exactly
    // 1/(1.5 + p), that is 2/3, 0.4 and 2/7.
    Mat down = add(zeros(k), it.X[p][0], -3.0 + 0.5 * p);
    setXBlock(dx, p, 0, toSvec(add(down, randomSymmetric(rng, k), 0.1)));
    setZxBlock(dzx, p, 0, toSvec(add(zeros(k), it.Z[p][0], -1.5 - p)));
    // Problem 1: dX = X and dZ = 0 stay inside the cone for any positive step.
    setXBlock(dx, p, 1, toSvec(it.X[p][1]));
    setZxBlock(dzx, p, 1, toSvec(diag(Vec(k, 0.0))));
  }
  BatchedVector dDx = device(dx, kN), dDz = device(dzx, total);
  BatchedVector alphaP(1, kBatch), alphaD(1, kBatch);
  // Starting bounds above 1 show that the kernel only lowers them. Problem 1's dual bound of 0.5
  // is already lower than the cap.
  writeVector(alphaP, {2.0, 2.0});
  writeVector(alphaD, {2.0, 0.5});
  cones.stepLengthXConePsd(alphaP.data(), alphaD.data(), nullptr, nullptr, dDx.data(), kCap,
                           dDz.data(), kN, nullptr);
  const Vec ap = readVector(alphaP), ad = readVector(alphaD);
  // The reference starts at the cap, so the expected step is min(cap, every block's step).
  double primal = kCap, dual = kCap;
  for (std::size_t p = 0; p < psdCount(); ++p) {
    primal = std::min(primal, bisectStep(it.X[p][0], fromSvec(xBlock(dx, p, 0))));
    dual = std::min(dual, bisectStep(it.Z[p][0], fromSvec(zxBlock(dzx, p, 0))));
  }
  EXPECT_LT(primal, 0.9);
  EXPECT_NEAR(ap[0], primal, 1e-9);
  EXPECT_NEAR(ad[0], dual, 1e-9);
  // Directions that keep every block inside lower the bounds to the cap only,
  // and a bound already below stays.
  EXPECT_EQ(ap[1], kCap);
  EXPECT_EQ(ad[1], 0.5);
}

// x blocks with the given eigenvalues in problem 0 (rotated, so that the
// off-diagonal entries matter); problem 1 keeps identity-like blocks.
TEST_P(XconePsd, StartShiftRaisesEachBlockOnItsOwnEigenvalues) {
  struct Case {
    const char* name;
    double e0, e1;  // eigenvalues of problem 0's order-2 block
    double degree;
    double shift;
  };
  // Both shifting cases move the smallest eigenvalue to 2.05, as −1 + 3.05 and 0.5 + 1.55.
  const Case cases[] = {
      {"inside, no shift", 2.0, 4.0, 10.0, 0.0},
      {"negative eigenvalue", -1.0, 41.0, 2.0, 3.05},
      {"non-positive degree counts as 1", 0.5, 20.0, 0.0, 2.05 - 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double angle = 0.4, co = std::cos(angle), si = std::sin(angle);
    const Mat Q{{co, -si}, {si, co}};
    // Q·diag(e0, e1)·Qᵀ keeps the eigenvalues e0 and e1 but has nonzero off-diagonal entries.
    const Mat X = mul(mul(Q, diag({c.e0, c.e1})), Q, false, true);
    // 0.25 everywhere else, including in all of problem 1's blocks.
    Vec x(kN * kBatch, 0.25);
    setXBlock(x, 2, 0, toSvec(X));
    setXBlock(x, 0, 0, toSvec(diag({5.0, 6.0, 7.0})));  // d = 1: no shift
    setXBlock(x, 1, 1, {0.5});                          // order 1: raised to 1
    BatchedVector dX = device(x, kN);
    cones.initXConePsd(dX.data(), kN, nullptr, c.degree);
    const Vec out = readVector(dX);
    Vec expected = x;
    for (std::int64_t i : {13, 15}) expected[i] += c.shift;
    // Problem 1's order-1 block (0.5) is raised to 1.
    expected[kN + 9] = 1.0;
    // Problem 1's order-3 and order-2 blocks hold a = 0.25 on the diagonal
    // and o = a/sqrt(2) off it: smallest eigenvalue a - o, raised to d = 1.
    const double rise = 1.0 - 0.25 + 0.25 / std::sqrt(2.0);
    // 14, 7 and 5 are the diagonal entries of the order-3 block (svec positions 0, 2 and 5), and
    // 13 and 15 those of the order-2 block.
    for (std::int64_t i : {14, 7, 5, 13, 15}) expected[kN + i] += rise;
    // Problem 0's order-1 block (0.25) is raised to 1.
    expected[9] = 1.0;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-12) << i;
  }
}

TEST_P(XconePsd, StartShiftThatCannotAllocateThrowsAndLeavesXAlone) {
  const Vec x(kN * kBatch, -1.0);
  BatchedVector dX = device(x, kN);
  host::failNthAllocation(1);
  // With failNthAllocation(1) in effect, initXConePsd must throw std::runtime_error and leave
  // every x entry at −1.
  EXPECT_THROW(cones.initXConePsd(dX.data(), kN, nullptr, 1.0), std::runtime_error);
  host::failNthAllocation(0);
  EXPECT_EQ(readVector(dX), x);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// A user who gives each bounded variable its own one-index cone puts more
// cones on a grid than the 65535-block limit of grid y allows.
TEST(XconePsdManyCones, ScalingAndRecoveryReachAPsdConeBehind70000Others) {
  // 70000 one-index cones come before the PSD cone, more than 65535. The kernels therefore have to
  // reach cones beyond one grid-y span.
  constexpr std::int64_t kOthers = 70000, n = kOthers + 3;
  Cones cones;
  for (std::int64_t i = 0; i < kOthers; ++i) {
    cones.dir_cones.push_back(directCone(XConeKind::Nonneg, {i}));
  }
  SupportedXConeT psd = directCone(XConeKind::PSD, {kOthers + 2, kOthers, kOthers + 1});
  psd.psd_k = 2;
  cones.dir_cones.push_back(psd);
  cones.setup(1, nullptr);
  // X = diag(1, 4) and Z_x = diag(4, 1): W = diag(2, 1/2), so H_x scales the
  // svec entries by 4, 1 and 1/4.
  Vec x(n, 1.0), z(cones.xcone_total, 1.0);
  // The svec order [a00, √2·a01, a11] maps to x[70002], x[70000] and x[70001], which gives X =
  // diag(1, 4).
  x[kOthers + 2] = 1.0;
  x[kOthers] = 0.0;
  x[kOthers + 1] = 4.0;
  // z_x positions 70000 to 70002 hold the PSD block in svec order, which gives Z_x = diag(4, 1).
  z[kOthers] = 4.0;
  z[kOthers + 1] = 0.0;
  z[kOthers + 2] = 1.0;
  BatchedVector dX(n, 1), dZ(cones.xcone_total, 1), dz(cones.xcone_total, 1);
  writeVector(dX, x);
  writeVector(dZ, z);
  cones.updateXConePsdScaling(dX.data(), dZ.data(), n, nullptr);
  // Here dx is x itself, so dz = −H·svec(X) − z_x gives −4·1 − 4 = −8, then 0, then −¼·4 − 1 = −2.
  cones.recover_dz_x_psd(dz.data(), dX.data(), dZ.data(), n, nullptr);
  const Vec out = readVector(dz);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_NEAR(out[kOthers], -4.0 * 1.0 - 4.0, 1e-12);
  EXPECT_NEAR(out[kOthers + 1], 0.0, 1e-12);
  EXPECT_NEAR(out[kOthers + 2], -0.25 * 4.0 - 1.0, 1e-12);
  // Position 0 belongs to a nonnegative cone, and the PSD recovery must leave it at 0.
  EXPECT_EQ(out[0], 0.0);
}

// Orders 12 and 23 (78 and 276 svec entries) are wider than the 64 threads of
// the recovery and the 256 of the cone grid, so every kernel strides. With
// W X W = Z_x, H_x svec(X) = svec(Z_x): the recovery of dx = x against t = z_x
// gives -2 z_x, the fold of lambda o lambda is z_x, and the steps -2x and -4z_x
// reach the boundary at 1/2 and 1/4.
class XconePsdWide : public testing::ScheduledTest {};

TEST_P(XconePsdWide, WideConesSatisfyTheScalingIdentities) {
  const std::int64_t orders[] = {12, 23};
  Cones cones;
  std::vector<I64> indices;
  std::int64_t n = 1;
  cones.dir_cones = {directCone(XConeKind::Nonneg, {0})};
  for (std::int64_t k : orders) {
    I64 idx(k * (k + 1) / 2);
    // Indices run backwards through x, so the kernels must follow the index table. n grows by 78
    // and then 276, reaching 355.
    for (std::size_t j = 0; j < idx.size(); ++j) idx[j] = n + std::int64_t(idx.size() - 1 - j);
    n += std::int64_t(idx.size());
    SupportedXConeT cone = directCone(XConeKind::PSD, idx);
    cone.psd_k = k;
    cones.dir_cones.push_back(cone);
    indices.push_back(idx);
  }
  cones.setup(kBatch, nullptr);
  cones.scaling_ok[0] = cones.scaling_ok[1] = 1;
  const std::int64_t total = cones.xcone_total;
  std::mt19937 rng(5);
  // x and z are 1 at the nonnegative position 0.
  Vec x(n * kBatch, 1.0), z(total * kBatch, 1.0);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    std::int64_t start = 1;
    for (std::size_t p = 0; p < indices.size(); ++p) {
      const Vec xs = toSvec(randomSpd(rng, orders[p], 1.0));
      const Vec zs = toSvec(randomSpd(rng, orders[p], 1.0));
      for (std::size_t j = 0; j < xs.size(); ++j) {
        x[b * n + indices[p][j]] = xs[j];
        // z_x blocks follow one another from position 1, after the nonnegative entry.
        z[b * total + start + std::int64_t(j)] = zs[j];
      }
      start += std::int64_t(xs.size());
    }
  }
  BatchedVector dX(n, kBatch), dZ(total, kBatch), dz(total, kBatch), rhs(total, kBatch);
  BatchedVector work(n, kBatch), stepX(n, kBatch), alphaP(1, kBatch), alphaD(1, kBatch);
  writeVector(dX, x);
  writeVector(dZ, z);
  cones.updateXConePsdScaling(dX.data(), dZ.data(), n, nullptr);
  dz.setConstant(kSentinel, nullptr);
  // With dx = x and t = z_x, the recovery gives −H·svec(X) − Z_x = −2·z_x.
  cones.recover_dz_x_psd(dz.data(), dX.data(), dZ.data(), n, nullptr);
  cones.xcone_fill_step_rhs_zx_psd_affine(rhs.data(), nullptr);
  work.setConstant(0.0, nullptr);
  // Folding svec(Λ²) into a zero work vector leaves −z_x at each PSD x position.
  cones.subtractXConeCombinedFromWorkxPsd(work.data(), rhs.data(), n, nullptr);
  // Read before dz is overwritten with the dual step direction.
  const Vec recovered = readVector(dz), folded = readVector(work);
  Vec sx(x.size()), sz(z.size());
  // X − 2a·X reaches the boundary at a = 1/2, and Z_x − 4a·Z_x at 1/4. Both lie below the starting
  // bound 1 and below the cap.
  for (std::size_t i = 0; i < x.size(); ++i) sx[i] = -2.0 * x[i];
  for (std::size_t i = 0; i < z.size(); ++i) sz[i] = -4.0 * z[i];
  writeVector(stepX, sx);
  writeVector(dz, sz);
  alphaP.setConstant(1.0, nullptr);
  alphaD.setConstant(1.0, nullptr);
  cones.stepLengthXConePsd(alphaP.data(), alphaD.data(), dX.data(), dZ.data(), stepX.data(), kCap,
                           dz.data(), n, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const Vec ap = readVector(alphaP), ad = readVector(alphaD);
  // x position of each z_x entry, used to read the fold at the right place.
  const I64 xIndex = readTable(cones.d_xcone_indices, total);
  for (std::int64_t b = 0; b < kBatch; ++b) {
    EXPECT_EQ(cones.scaling_ok[b], 1);
    EXPECT_EQ(recovered[b * total], kSentinel) << "the nonnegative entry stays";
    for (std::int64_t j = 1; j < total; ++j) {
      const double zj = z[b * total + j];
      EXPECT_NEAR(recovered[b * total + j], -2.0 * zj, 1e-10) << "problem " << b << " z_x " << j;
      EXPECT_NEAR(folded[b * n + xIndex[j]], -zj, 1e-10) << "problem " << b << " z_x " << j;
    }
    EXPECT_NEAR(ap[b], 0.5, 1e-12);
    EXPECT_NEAR(ad[b], 0.25, 1e-12);
  }
}

ZERBAL_SCHEDULED_SUITE(XconePsdWide);

TEST(XconePsdAbsent, EveryOperationReturnsAtOnce) {
  Cones cones;
  // There is only a nonnegative cone, so every PSD operation, initXConePsd included, must return
  // without launching a kernel or copying data.
  cones.dir_cones = {directCone(XConeKind::Nonneg, {0, 1})};
  cones.setup(1, nullptr);
  BatchedVector x(2, 1), z(2, 1), scalar(1, 1);
  // Counters are reset, so any launch or copy by a PSD operation shows up below.
  host::resetCounters();
  cones.updateXConePsdScaling(x.data(), z.data(), 2, nullptr);
  cones.xcone_fill_step_rhs_zx_psd_affine(z.data(), nullptr);
  cones.addCombinedDsShiftXConePsd(z.data(), x.data(), z.data(), scalar.data(), scalar.data(), 2,
                                   nullptr);
  cones.subtractXConeCombinedFromWorkxPsd(x.data(), z.data(), 2, nullptr);
  cones.recover_dz_x_psd(z.data(), x.data(), z.data(), 2, nullptr);
  cones.recoverDzXCombinedPsd(z.data(), x.data(), z.data(), 2, nullptr);
  cones.stepLengthXConePsd(scalar.data(), scalar.data(), x.data(), z.data(), x.data(), kCap,
                           z.data(), 2, nullptr);
  cones.initXConePsd(x.data(), 2, nullptr, 1.0);
  EXPECT_EQ(host::counters().launches, 0u);
  EXPECT_EQ(host::counters().bytesCopied, 0u);
}

}  // namespace
}  // namespace zerbal
