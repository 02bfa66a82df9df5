#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../cone_test_support.h"
#include "core/vector_kernels.h"
#include "ipm/compiled_solver.h"
#include "ipm/info_math.h"
#include "ipm/solver_info.h"
#include "ipm_test_support.h"

namespace zerbal {
namespace {

using testing::readTable;
using testing::readVector;
using testing::writeVector;
using I64 = std::vector<std::int64_t>;
using I32 = std::vector<std::int32_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void writeInts(std::int32_t* device, const I32& host) {
  cudaMemcpy(device, host.data(), host.size() * sizeof(std::int32_t), cudaMemcpyHostToDevice);
}

// A problem data record without entries in P or A, for the information
// kernel, which reads only its equilibration, cached norms and direct-x table.
struct InfoStructure {
  std::int64_t n, m, batch;
  I64 pOffsets, aOffsets;
  std::unique_ptr<ProblemData> data;
  std::vector<std::int64_t> positions{5, 1};

  InfoStructure(std::int64_t n, std::int64_t m, std::int64_t batch)
      : n(n), m(m), batch(batch), pOffsets(n + 1, 0), aOffsets(m + 1, 0) {
    Cones cones;
    cones.num_nonneg_cones = m;
    cones.dir_cones = {testing::directCone(XConeKind::Nonneg, positions)};
    data = std::make_unique<ProblemData>(n, m, batch, pOffsets.data(), nullptr, 0, aOffsets.data(),
                                         nullptr, 0, cones);
  }
};

// Six variables and two rows per problem, without equilibration.
struct UnscaledInfo {
  static constexpr std::int64_t n = 6, m = 2;
  InfoStructure structure;
  IterateState it;
  ResidualWorkspace ws;

  explicit UnscaledInfo(std::int64_t batch)
      : structure(n, m, batch), it(n, m, batch, 2), ws(n, m, batch) {
    Equilibration& eq = structure.data->equilibration;
    for (BatchedVector* v : {&eq.d, &eq.d_inv, &eq.e, &eq.e_inv, &eq.c})
      v->setConstant(1.0, nullptr);
  }
};

double scaledNorm(const std::vector<double>& v, const std::vector<double>& scale, std::int64_t len,
                  std::int64_t p) {
  double sum = 0.0;
  for (std::int64_t i = 0; i < len; ++i) sum += std::pow(scale[p * len + i] * v[p * len + i], 2);
  return std::sqrt(sum);
}

// The nine metrics, and which certificates rule out the iterate's own point,
// against a host transcription of their definitions, with a non-trivial
// equilibration, on both block shapes of the kernel (32 threads up to 512
// entries, 256 beyond).
TEST(SolverInfo, MetricsMatchTheirDefinitionsOnBothBlockShapes) {
  for (const std::int64_t n : {6L, 600L}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::int64_t m = 4, batch = 3, total = 2;
    InfoStructure structure(n, m, batch);
    ProblemData& data = *structure.data;
    IterateState it(n, m, batch, total);
    ResidualWorkspace ws(n, m, batch);
    std::mt19937_64 rng(17);
    Equilibration& eq = data.equilibration;
    for (BatchedVector* v : {&eq.d, &eq.e, &eq.c, &data.unscaled_b_norm, &data.unscaled_q_norm,
                             &data.unscaled_A_row_norms, &data.unscaled_A_col_norms,
                             &data.unscaled_P_norm, &it.tau, &it.kappa}) {
      testing::fillRandom(*v, rng, 0.5, 2.0);
    }
    for (BatchedVector* v : {&it.x, &it.s, &it.z, &ws.rx, &ws.rz, &ws.rx_inf, &ws.rz_inf, &ws.Px,
                             &ws.qx, &ws.bz, &ws.xPx, &data.b, &data.q}) {
      testing::fillRandom(*v, rng, -3.0, 3.0);
    }
    // Rows with b = 0 and columns with q = 0 carry no distance: one per problem.
    std::vector<double> bValues = readVector(data.b), qValues = readVector(data.q);
    for (std::int64_t p = 0; p < batch; ++p) bValues[p * m + 1] = qValues[p * n + 2] = 0.0;
    writeVector(data.b, bValues);
    writeVector(data.q, qValues);
    ::reciprocal(eq.d_inv.data(), eq.d.data(), n * batch, nullptr);
    ::reciprocal(eq.e_inv.data(), eq.e.data(), m * batch, nullptr);
    SolverInfo info(batch);
    info.update(data, it, ws, nullptr);

    const auto d = readVector(eq.d), di = readVector(eq.d_inv), e = readVector(eq.e),
               ei = readVector(eq.e_inv), c = readVector(eq.c);
    const auto x = readVector(it.x), s = readVector(it.s), z = readVector(it.z),
               tau = readVector(it.tau), kappa = readVector(it.kappa);
    const auto rx = readVector(ws.rx), rz = readVector(ws.rz), rxi = readVector(ws.rx_inf),
               rzi = readVector(ws.rz_inf), Px = readVector(ws.Px), qx = readVector(ws.qx),
               bz = readVector(ws.bz), xPx = readVector(ws.xPx), b = readVector(data.b),
               q = readVector(data.q);
    const auto nb = readVector(data.unscaled_b_norm), nq = readVector(data.unscaled_q_norm),
               rowNorms = readVector(data.unscaled_A_row_norms),
               colNorms = readVector(data.unscaled_A_col_norms),
               nP = readVector(data.unscaled_P_norm);
    const auto ownPoint = readTable(info.own_point.get(), batch);
    for (std::int64_t p = 0; p < batch; ++p) {
      const double Nx = scaledNorm(x, d, n, p), Ns = scaledNorm(s, ei, m, p),
                   Nrxi = scaledNorm(rxi, di, n, p), NPx = scaledNorm(Px, di, n, p),
                   Nrz = scaledNorm(rz, ei, m, p), Nrx = scaledNorm(rx, di, n, p),
                   Nz = scaledNorm(z, e, m, p), Nrzi = scaledNorm(rzi, ei, m, p);
      std::vector<double> Ax(m * batch);
      for (std::size_t i = 0; i < Ax.size(); ++i) Ax[i] = rzi[i] - s[i];
      const double NAx = scaledNorm(Ax, ei, m, p);
      double zRows = 0.0, zBRows = 0.0, rziRows = 0.0, bzTerms = 0.0;
      for (std::int64_t i = p * m; i < (p + 1) * m; ++i) {
        zRows += rowNorms[i] * std::abs(e[i] * z[i]);
        if (b[i] != 0.0) zBRows += rowNorms[i] * std::abs(e[i] * z[i]);
        rziRows += std::pow(ei[i] * rzi[i] / rowNorms[i], 2);
        bzTerms += std::abs(b[i] * z[i]);
      }
      double qxTerms = 0.0, xQCols = 0.0;
      for (std::int64_t j = p * n; j < (p + 1) * n; ++j) {
        qxTerms += std::abs(q[j] * x[j]);
        if (q[j] != 0.0) xQCols += colNorms[j] * std::abs(d[j] * x[j]);
      }
      constexpr double kEps = 2.220446049250313e-16;
      const bool provesEnough =
          -bz[p] > 100.0 * m * kEps * bzTerms && -bz[p] * zBRows >= 100.0 * Nrxi * bzTerms;
      const bool rayProvesEnough =
          -qx[p] > 100.0 * n * kEps * qxTerms && -qx[p] * xQCols >= 100.0 * Nrzi * qxTerms;
      const double t = 1.0 / tau[p], ic = 1.0 / c[p], h = 0.5 * t * t * xPx[p];
      const double pcost = ic * (t * qx[p] + h), dcost = ic * (-t * bz[p] - h);
      const double gap = std::abs(pcost - dcost);
      const std::vector<double> expected{
          pcost,
          dcost,
          t * Nrz / std::max(1.0, nb[p] + t * NAx + t * Ns),
          ic * t * Nrx / std::max(1.0, nq[p] + ic * t * (NPx + Nrxi)),
          provesEnough ? Nrxi / zRows : kInf,
          rayProvesEnough ? std::max(ic * NPx / (nP[p] * Nx), std::sqrt(rziRows) / Nx) : kInf,
          gap,
          gap / std::max(1.0, std::min(std::abs(pcost), std::abs(dcost))),
          kappa[p] * t};
      const BatchedVector* fields[] = {&info.cost_primal, &info.cost_dual,      &info.res_primal,
                                       &info.res_dual,    &info.res_primal_inf, &info.res_dual_inf,
                                       &info.gap_abs,     &info.gap_rel,        &info.ktratio};
      for (std::size_t f = 0; f < expected.size(); ++f) {
        const double got = readVector(*fields[f])[p];
        if (std::isinf(expected[f])) {
          EXPECT_EQ(got, expected[f]) << "metric " << f << " of problem " << p;
        } else {
          EXPECT_NEAR(got, expected[f], 1e-12 * (1 + std::abs(expected[f])))
              << "metric " << f << " of problem " << p;
        }
      }
      const bool primalOwn = 10.0 * Nx * Nrxi <= -bz[p] * tau[p];
      const bool dualOwn = 10.0 * Nz * Nrzi <= -qx[p] * tau[p];
      EXPECT_EQ(ownPoint[p], (primalOwn ? 1 : 0) | (dualOwn ? 2 : 0)) << "problem " << p;
    }
  }
}

// The information and the test chained, on both block shapes: a NaN in the
// iterate ends its problem with NumericalError, an infinity does not.
TEST(SolverInfo, NaNEndsAProblemAndInfinityDoesNot) {
  for (const std::int64_t n : {6L, 600L}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::int64_t m = 2, batch = 3;
    InfoStructure structure(n, m, batch);
    IterateState it(n, m, batch, 2);
    ResidualWorkspace ws(n, m, batch);
    it.tau.setConstant(1.0, nullptr);
    ws.rz.setConstant(1.0, nullptr);
    std::vector<double> rx(n * batch, 0.5);
    rx[0 * n + n - 1] = kNaN;
    rx[1 * n + n - 1] = kInf;
    writeVector(ws.rx, rx);
    SolverInfo info(batch);
    info.update(*structure.data, it, ws, nullptr);
    Settings settings;
    // At iteration 1, so that no progress rule can see the infinity.
    EXPECT_FALSE(info.checkTermination(ws, settings, 1, nullptr, 0.0));
    EXPECT_EQ(readTable(info.status.get(), batch), (I32{9, 0, 0}));
    EXPECT_EQ(readTable(info.termination_iteration.get(), batch), (I32{1, 0, 0}));
    EXPECT_EQ(info.terminated_count->load(), 1);
    EXPECT_EQ(readVector(info.res_dual)[1], kInf);
  }
}

// A zero step (the switch of a generalized power problem to dual scaling)
// leaves the iterate where it was; the next update must keep comparing with
// the iterate before it, or the unchanged gap reads as stalled and the
// problem ends AlmostSolved although it goes on converging.
TEST(SolverInfo, AZeroStepKeepsThePreviousMetricsOfTheLastMove) {
  const std::int64_t batch = 2;
  UnscaledInfo u(batch);
  IterateState& it = u.it;
  ResidualWorkspace& ws = u.ws;
  InfoStructure& structure = u.structure;
  it.tau.setConstant(1.0, nullptr);
  it.kappa.setConstant(1e-7, nullptr);
  SolverInfo info(batch);
  BatchedVector mu(1, batch), sigma(1, batch), step(1, batch);
  auto updateWithGap = [&](double gap, std::int32_t iteration) {
    ws.qx.setConstant(gap, nullptr);  // gap_abs = q'x / tau with b'z and x'Px zero
    info.recordStep(mu, step, sigma, iteration, nullptr);
    info.update(*structure.data, it, ws, nullptr);
  };
  step.setConstant(0.5, nullptr);
  updateWithGap(2e-5, 1);
  updateWithGap(1e-5, 2);
  writeVector(step, {0.0, 0.5});  // problem 0 switches, problem 1 moves
  updateWithGap(1e-5, 3);
  EXPECT_EQ(readVector(info.prev_gap_abs), (std::vector<double>{2e-5, 1e-5}));
  EXPECT_EQ(readVector(info.gap_abs), (std::vector<double>{1e-5, 1e-5}));
  Settings settings;
  info.checkTermination(ws, settings, 3, nullptr, 0.0);
  // Problem 1 repeats its gap after a real step: stalled, AlmostSolved.
  EXPECT_EQ(readTable(info.status.get(), batch), (I32{0, 4}));
}

// An infeasibility verdict needs the largest relative change of a row of A
// that makes the point an exact certificate, |A'z| / sum_i |a_i| |z_i| with
// b'z < 0 (and |((Ax + s)_i / |a_i|)_i| / |x| with q'x < 0), below the
// tolerance: a measure that neither the size of the certificate nor the
// units of b, q or of a row of A and b change, nor entries of b, q or rows
// of A that take no part in the certificate. Each problem carries a
// certificate of one size, data of one scale (b'z, q'x grow with it, as
// when b or q are given in smaller units), a largest entry of b or q that
// many times larger than the certifying ones, a certifying row of A of one
// norm beside a row 1e8 times larger, and one value R of the measure. R =
// 0.37 at scale 1e8 is an iterate of a feasible QP with b multiplied by 1e8,
// which an older test, |A'z| < tol |b'z|, took for a certificate; the
// unrelated entry made another, |A'z| |b| < tol |A| |b'z|, refuse true
// certificates, and the large row let |A'z| < tol |A| |z| take R = 1e-6.
TEST(SolverInfo, InfeasibilityVerdictIsFreeOfTheScaleOfCertificateAndData) {
  struct Case {
    double size, scale, unrelated, row, measure;
    std::int32_t primal, dual;  // expected statuses
  };
  const Case cases[] = {
      {1.0, 1.0, 1.0, 1.0, 1e-10, 2, 3}, {1e6, 1.0, 1.0, 1.0, 1e-10, 2, 3},
      {1.0, 1e8, 1.0, 1.0, 1e-10, 2, 3}, {1.0, 1e-6, 1.0, 1.0, 1e-10, 2, 3},
      {1.0, 1.0, 1e8, 1.0, 1e-10, 2, 3}, {1.0, 1.0, 1.0, 1e-6, 1e-10, 2, 3},
      {1.0, 1.0, 1.0, 1.0, 1e-6, 0, 0},  {1e6, 1.0, 1.0, 1.0, 1e-6, 0, 0},
      {1.0, 1e8, 1.0, 1.0, 0.37, 0, 0},  {1.0, 1e-6, 1.0, 1.0, 1e-6, 0, 0},
      {1.0, 1.0, 1.0, 1e-6, 1e-6, 0, 0},
  };
  const std::int64_t count = std::size(cases);
  const std::int64_t n = UnscaledInfo::n, m = UnscaledInfo::m, batch = 2 * count;
  UnscaledInfo u(batch);
  IterateState& it = u.it;
  ResidualWorkspace& ws = u.ws;
  ProblemData& data = *u.structure.data;
  it.kappa.setConstant(1.0, nullptr);
  it.tau.setConstant(1e-10, nullptr);  // kappa/tau 1e10, above the 1e3 of the rules
  std::vector<double> z(m * batch, 0.0), rxInf(n * batch, 0.0), bz(batch, 0.0);
  std::vector<double> x(n * batch, 0.0), rzInf(m * batch, 0.0), qx(batch, 0.0);
  std::vector<double> nb(batch, 1.0), nq(batch, 1.0), rowNorms(m * batch, 1e8), b(m * batch, 0.0);
  std::vector<double> q(n * batch, 0.0), colNorms(n * batch, 1.0);
  I32 expected;
  for (std::int64_t k = 0; k < count; ++k) {
    const Case& c = cases[k];
    z[k * m] = c.size / c.row;
    rowNorms[k * m] = c.row;
    bz[k] = -c.size * c.scale;
    b[k * m] = -c.scale * c.row;
    b[k * m + 1] = c.scale * c.unrelated;
    nb[k] = c.scale * c.unrelated;
    rxInf[k * n] = c.measure * c.size;
    const std::int64_t d = count + k;
    x[d * n] = c.size;
    rowNorms[d * m] = c.row;
    colNorms[d * n] = c.row;
    qx[d] = -c.size * c.scale;
    q[d * n] = -c.scale;
    q[d * n + 1] = c.scale * c.unrelated;
    nq[d] = c.scale * c.unrelated;
    rzInf[d * m] = c.measure * c.size * c.row;
    expected.push_back(c.primal);
  }
  for (const Case& c : cases) expected.push_back(c.dual);
  writeVector(it.z, z);
  writeVector(ws.rx_inf, rxInf);
  writeVector(ws.bz, bz);
  writeVector(data.b, b);
  writeVector(it.x, x);
  writeVector(ws.rz_inf, rzInf);
  writeVector(ws.qx, qx);
  writeVector(data.q, q);
  writeVector(data.unscaled_b_norm, nb);
  writeVector(data.unscaled_q_norm, nq);
  writeVector(data.unscaled_A_row_norms, rowNorms);
  writeVector(data.unscaled_A_col_norms, colNorms);
  data.unscaled_P_norm.setConstant(1.0, nullptr);
  SolverInfo info(batch);
  info.update(data, it, ws, nullptr);
  Settings settings;
  info.checkTermination(ws, settings, 1, nullptr, 0.0);
  EXPECT_EQ(readTable(info.status.get(), batch), expected);
}

// z with b'z < 0 proves that no feasible point lies within -b'z / |A'z|. As a
// certificate it must also beat the rounding of b'z and reach a hundred times
// the distance |b_i| / |a_i| of the rows that carry b, weighted as z holds
// them; its error is then its row-wise error, else infinite. The iterates of
// a feasible QP with b multiplied by 1e8 reached 2.8 of that distance; a z of
// an unbounded LP whose b'z came from rows it held at 1e-9, beside rows with
// b = 0 held at 4 and 1, reached 0.3 at a row-wise error of 5e-9.
TEST(SolverInfo, ACertificateMustRuleOutFarMoreThanTheDistanceOfItsRows) {
  struct Case {
    const char* name;
    double atz, zRows, zBRows, bz, bzTerms, error;
  };
  const Case cases[] = {
      {"plain certificate", 1e-9, 1.0, 1.0, -1.0, 1.0, 1e-9},
      {"exact", 0.0, 1.0, 1.0, -1e-9, 1.0, 0.0},
      {"reach 100", 0x1p-20, 2.0, 1.0, -100 * 0x1p-20, 1.0, 0x1p-21},
      {"reach 50", 1e-9, 1.0, 1.0, -1e-7, 2.0, kInf},
      {"gone astray, reach 2.8", 7.4e-7, 1.0, 1.0, -2.07e-6, 1.0, kInf},
      {"b'z from rows held at 1e-9", 3.9e-8, 8.6, 3e-8, -3.3e-8, 1e-7, kInf},
      {"b'z at its rounding", 1e-25, 1.0, 1.0, -3e-17, 1.0, kInf},
      {"b'z > 0", 1e-9, 1.0, 1.0, 1.0, 1.0, kInf},
      {"no products", 1e-9, 1.0, 0.0, 0.0, 0.0, kInf},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(info::primalCertificateError(c.atz, c.zRows, c.zBRows, c.bz, c.bzTerms, 10),
                     c.error)
        << c.name;
  }
}

// A ray x with q'x < 0 rules out every dual point within -q'x / |Ax + s|; as
// a certificate it must beat the rounding of q'x and reach a hundred times
// the distance |q_j| / |a^j| of the columns that carry q, weighted as x
// holds them; its error is then its row-wise error, else infinite. Rays of
// primal infeasible problems whose dual is feasible reached 0.6 to 4 of
// that distance.
TEST(SolverInfo, ARayMustRuleOutFarMoreThanTheDistanceOfItsColumns) {
  struct Case {
    const char* name;
    double error, qx, qxTerms, axs, xQCols, expected;
  };
  const Case cases[] = {
      {"plain ray", 1e-9, -1.0, 1.0, 1e-9, 1.0, 1e-9},
      {"exact", 0.0, -1.0, 1.0, 0.0, 1.0, 0.0},
      {"reach 100", 0x1p-30, -100 * 0x1p-20, 1.0, 0x1p-20, 1.0, 0x1p-30},
      {"reach 50", 1e-9, -1e-7, 2.0, 1e-9, 1.0, kInf},
      {"dual feasible, reach 4", 3e-10, -2.0, 1.0, 0.5, 1.0, kInf},
      {"q'x at its rounding", 1e-9, -1e-14, 1.0, 0.0, 1.0, kInf},
      {"q'x > 0", 1e-9, 1.0, 1.0, 0.0, 1.0, kInf},
      {"no products", 1e-9, 0.0, 0.0, 0.0, 0.0, kInf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(info::dualCertificateError(c.error, c.qx, c.qxTerms, c.axs, c.xQCols, 10), c.expected)
        << c.name;
  }
}

// Below kappa/tau = 1e3 / tol_ktratio a certificate must also rule out the
// iterate's own point; one that does not is delayed, and stands beyond.
// Values from the solves that called for the rule: t over the exponential
// cone beside x >= 20, feasible at e^20, held at kappa/tau 7.5e6 a z whose
// reach was twice |x/tau|; problems infeasible by 1e-5 to 1e-8 held x/tau
// within a hundredth of their reach.
TEST(SolverInfo, ACertificateWaitsWhileItDoesNotRuleOutTheIteratesOwnPoint) {
  EXPECT_TRUE(info::rulesOutOwnPoint(1.0, 0.1, 1.0));
  EXPECT_FALSE(info::rulesOutOwnPoint(1.0, 0.11, 1.0));
  EXPECT_FALSE(info::rulesOutOwnPoint(kNaN, 0.0, 1.0));
  struct Case {
    const char* name;
    double ktratio, resPrimalInf, resDualInf;
    std::int32_t ownPoint, status;
    bool delayed;
  };
  constexpr std::int32_t kP = info::kPrimalOwnPoint, kD = info::kDualOwnPoint;
  const Case cases[] = {
      {"own point ruled out", 2e3, 1e-9, kInf, kP, 2, false},
      {"exponential cone, feasible far out", 7.5e6, 3.7e-9, kInf, 0, 0, true},
      {"at the end of the delay", 1e9, 1e-9, kInf, 0, 0, true},
      {"beyond it", 1.1e9, 1e-9, kInf, 0, 2, false},
      {"ray, own dual point ruled out", 2e3, kInf, 1e-9, kD, 3, false},
      {"ray, not", 2e3, kInf, 1e-9, kP, 0, true},
      {"delayed primal beside a ray that stands", 2e3, 1e-9, 1e-9, kD, 3, false},
      {"below the gate", 1e3, 1e-9, 1e-9, kP | kD, 0, false},
      {"no certificate", 2e9, 1e-7, kInf, kP, 0, false},
  };
  info::Tolerances t{};
  t.tol_infeas_rel = 1e-8;
  t.tol_ktratio = 1e-6;
  for (const Case& c : cases) {
    info::TestInput v{};
    v.ktratio = c.ktratio;
    v.res_primal_inf = c.resPrimalInf;
    v.res_dual_inf = c.resDualInf;
    v.own_point = c.ownPoint;
    EXPECT_EQ(info::certificateStatus(v, t), c.status) << c.name;
    EXPECT_EQ(info::certificateDelayed(v, t), c.delayed) << c.name;
  }
}

// A delayed certificate is dropped once kappa/tau falls a hundredfold below
// its value at the delay: along a certificate kappa/tau only grows.
TEST(SolverInfo, ADelayedCertificateIsDroppedWhereKappaOverTauTurnsBack) {
  EXPECT_FALSE(info::turnedBack(1e5, 0.0));
  EXPECT_FALSE(info::turnedBack(1e9, 1e6));
  EXPECT_FALSE(info::turnedBack(1e4, 1e6));
  EXPECT_TRUE(info::turnedBack(0.99e4, 1e6));
  EXPECT_TRUE(info::turnedBack(kNaN, 1e6));
}

// A ray must beat the rounding of q'x as z beats that of b'z; no absolute
// size is asked of either.
TEST(SolverInfo, ARayMustBeatTheRoundingOfItsCost) {
  EXPECT_EQ(info::dualCertificateError(1e-9, -1e-12, 1.0, 0.0, 1.0, 10), 1e-9);
  EXPECT_EQ(info::dualCertificateError(1e-9, -1e-14, 1.0, 0.0, 1.0, 10), kInf);
  EXPECT_EQ(info::dualCertificateError(1e-9, 0.0, 0.0, 0.0, 1.0, 10), kInf);
  EXPECT_EQ(info::dualCertificateError(1e-9, 1.0, 1.0, 0.0, 1.0, 10), kInf);
}

// A NaN operand of a maximum or minimum is dropped, as the device's fmax and
// fmin drop it; a NaN numerator still reaches the metric.
TEST(SolverInfo, MaximaAndMinimaDropNaN) {
  EXPECT_EQ(info::metricMax(kNaN, 2.0), 2.0);
  EXPECT_EQ(info::metricMax(2.0, kNaN), 2.0);
  EXPECT_EQ(info::metricMin(kNaN, -1.0), -1.0);
  info::Scalars v;
  v.norm_q = v.norm_P = 1.0;
  v.qx = -1.0;
  info::Norms N;
  N.qx_terms = 1.0;
  N.Px = kNaN;
  N.rz_inf_rows = 3.0;
  N.x = 0.5;
  N.s = 0.5;
  EXPECT_EQ(info::metrics(v, N, 2, 2).res_dual_inf, 6.0);
  N.rz = kNaN;
  EXPECT_TRUE(std::isnan(info::metrics(v, N, 2, 2).res_primal));
}

struct TerminationCase {
  std::string name;
  info::TestInput in;
  std::int64_t iteration = 5;
  std::uint32_t maxIter = 200;
  double timeLimit = kInf;
  std::int32_t initial = 0;
  std::int32_t expected = 0;
  bool delayed = false;  // a certificate of the iterate waits
};

// A running problem far from every rule; each case changes what it tests.
info::TestInput running() {
  return {1e-2, 1e-2, 1e-3, 1e-3, 1e-3, 1.0, 1.0, 1e-3, 1e-3, 1e-2, 1e-2};
}

template <class F>
info::TestInput with(F change) {
  info::TestInput in = running();
  change(in);
  return in;
}

std::vector<TerminationCase> terminationCases() {
  using T = info::TestInput;
  const auto solved = [](T& v) { v.gap_abs = v.res_primal = v.res_dual = 1e-9; };
  return {
      {"running", running()},
      {"solved", with(solved), 5, 200, kInf, 0, 1},
      {"solved by the relative gap", with([](T& v) {
         v.gap_rel = v.res_primal = v.res_dual = 1e-9;
         v.gap_abs = 1.0;
       }),
       5, 200, kInf, 0, 1},
      {"solved tolerances with kappa/tau above 1", with([&](T& v) {
         solved(v);
         v.ktratio = 1.5;
       })},
      {"NaN primal residual", with([](T& v) { v.res_primal = kNaN; }), 5, 200, kInf, 0, 9},
      {"NaN relative gap", with([](T& v) { v.gap_rel = kNaN; }), 5, 200, kInf, 0, 9},
      {"infinite residual", with([](T& v) { v.res_dual = kInf; }), 1},
      {"primal infeasible", with([](T& v) {
         v.ktratio = 2e3;
         v.res_primal_inf = 1e-9;
         v.own_point = info::kPrimalOwnPoint;
       }),
       5, 200, kInf, 0, 2},
      {"a certificate waits for its own point", with([](T& v) {
         v.ktratio = 2e3;
         v.res_primal_inf = 1e-9;
         v.own_point = info::kDualOwnPoint;
       }),
       5, 200, kInf, 0, 0, true},
      {"a delayed certificate at the iteration limit", with([](T& v) {
         v.ktratio = 2e3;
         v.res_dual_inf = 1e-9;
       }),
       200, 200, kInf, 0, 7, true},
      {"infeasibility needs kappa/tau above 1e3", with([](T& v) {
         v.ktratio = 1e3;
         v.res_primal_inf = 1e-9;
       })},
      {"dual infeasible", with([](T& v) {
         v.ktratio = 2e3;
         v.res_dual_inf = 1e-9;
         v.own_point = info::kDualOwnPoint;
       }),
       5, 200, kInf, 0, 3},
      {"residual growth after a small gap", with([](T& v) {
         v.res_dual = 2e-3;
         v.ktratio = 1e-15;
         v.prev_gap_abs = 1e-9;
       }),
       2, 200, kInf, 0, 10},
      {"residual growth at iteration 1", with([](T& v) {
         v.res_dual = 2e-3;
         v.ktratio = 1e-15;
         v.prev_gap_abs = 1e-9;
       }),
       1},
      {"residual blow-up", with([](T& v) { v.prev_res_primal = 1e-6; }), 2, 200, kInf, 0, 10},
      {"gap blow-up", with([](T& v) {
         v.prev_gap_abs = 1e-6;
         v.gap_abs = 1.0;
         v.ktratio = 1e-5;
       }),
       2, 200, kInf, 0, 10},
      {"gap growth while kappa/tau turns towards a certificate", with([](T& v) {
         v.prev_gap_abs = 1e-6;
         v.gap_abs = 1.0;
       }),
       2},
      {"stalled within the reduced tolerances", with([](T& v) {
         v.gap_abs = v.gap_rel = v.res_primal = v.res_dual = v.ktratio = 1e-5;
         v.prev_gap_abs = 1.000001e-5;
         v.prev_res_primal = v.prev_res_dual = 1e-5;
       }),
       2, 200, kInf, 0, 4},
      {"stalled at iteration 1", with([](T& v) {
         v.gap_abs = v.gap_rel = v.res_primal = v.res_dual = v.ktratio = 1e-5;
         v.prev_gap_abs = 1.000001e-5;
         v.prev_res_primal = v.prev_res_dual = 1e-5;
       }),
       1},
      {"max_iter 0", running(), 0, 0, kInf, 0, 7},
      {"max_iter 0 when solved", with(solved), 0, 0, kInf, 0, 1},
      {"iteration limit", running(), 200, 200, kInf, 0, 7},
      {"negative time limit", running(), 0, 200, -1.0, 0, 8},
      {"time limit keeps an earlier status", running(), 4, 200, -1.0, 1, 1},
      {"earlier status", with([](T& v) { v.res_primal = kNaN; }), 5, 200, kInf, 2, 2},
  };
}

// Every rule of the test, one problem per case.
TEST(Termination, RuleTable) {
  for (const TerminationCase& c : terminationCases()) {
    SCOPED_TRACE(c.name);
    SolverInfo info(1);
    ResidualWorkspace ws(1, 1, 1);
    const info::TestInput& v = c.in;
    const std::pair<BatchedVector*, double> values[] = {{&info.gap_abs, v.gap_abs},
                                                        {&info.gap_rel, v.gap_rel},
                                                        {&info.res_primal, v.res_primal},
                                                        {&info.res_dual, v.res_dual},
                                                        {&info.ktratio, v.ktratio},
                                                        {&info.res_primal_inf, v.res_primal_inf},
                                                        {&info.res_dual_inf, v.res_dual_inf},
                                                        {&info.prev_res_primal, v.prev_res_primal},
                                                        {&info.prev_res_dual, v.prev_res_dual},
                                                        {&info.prev_gap_abs, v.prev_gap_abs},
                                                        {&info.prev_gap_rel, v.prev_gap_rel}};
    for (const auto& [field, value] : values) writeVector(*field, {value});
    writeInts(info.own_point.get(), {v.own_point});
    writeInts(info.status.get(), {c.initial});
    Settings settings;
    settings.max_iter = c.maxIter;
    settings.time_limit = c.timeLimit;
    const bool done =
        info.checkTermination(ws, settings, static_cast<std::int32_t>(c.iteration), nullptr, 0.5);
    EXPECT_EQ(readTable(info.status.get(), 1)[0], c.expected);
    EXPECT_EQ(readTable(info.certificate_delayed.get(), 1)[0], c.delayed ? 1 : 0);
    EXPECT_EQ(done, c.expected != 0);
    EXPECT_EQ(info.terminated_count->load(), c.expected != 0 ? 1 : 0);
    const bool newlySet = c.initial == 0 && c.expected != 0;
    EXPECT_EQ(readTable(info.termination_iteration.get(), 1)[0], newlySet ? c.iteration : 0);
  }
}

// The counter is reset at every test and counts every problem with a status.
TEST(Termination, CounterCountsTheWholeBatchAtEachTest) {
  SolverInfo info(3);
  ResidualWorkspace ws(1, 1, 3);
  for (BatchedVector* v :
       {&info.gap_abs, &info.gap_rel, &info.res_primal, &info.res_dual, &info.prev_res_primal,
        &info.prev_res_dual, &info.prev_gap_abs, &info.prev_gap_rel}) {
    v->setConstant(1e-3, nullptr);
  }
  writeInts(info.status.get(), {0, 1, 0});
  Settings settings;
  EXPECT_FALSE(info.checkTermination(ws, settings, 5, nullptr, 0.0));
  EXPECT_EQ(info.terminated_count->load(), 1);
  writeVector(info.res_primal, {1e-3, 1e-3, kNaN});
  EXPECT_FALSE(info.checkTermination(ws, settings, 6, nullptr, 0.0));
  EXPECT_EQ(info.terminated_count->load(), 2);
  settings.max_iter = 7;
  EXPECT_TRUE(info.checkTermination(ws, settings, 7, nullptr, 0.0));
  EXPECT_EQ(readTable(info.status.get(), 3), (I32{7, 1, 9}));
  EXPECT_EQ(readTable(info.termination_iteration.get(), 3), (I32{7, 0, 6}));
  // A solve starts without the best iterates and delayed certificates of
  // the one before.
  writeInts(info.best_saved.get(), {1, 0, 1});
  writeVector(info.delayed_ktratio, {1e5, 0.0, 1e6});
  info.resetStatuses(nullptr);
  EXPECT_EQ(readTable(info.status.get(), 3), (I32{0, 0, 0}));
  EXPECT_EQ(readTable(info.termination_iteration.get(), 3), (I32{0, 0, 0}));
  EXPECT_EQ(readTable(info.best_saved.get(), 3), (I32{0, 0, 0}));
  EXPECT_EQ(readVector(info.delayed_ktratio), (std::vector<double>{0.0, 0.0, 0.0}));
}

// The status kernels between tests: each writes only the problems it names
// and records the iteration with the status.
TEST(StatusKernels, WriteOnlyWhatTheyNameWithTheIteration) {
  const std::int64_t batch = 4;
  SolverInfo info(batch);
  const auto reset = [&] {
    writeInts(info.status.get(), {0, 0, 1, 0});
    writeInts(info.termination_iteration.get(), {0, 0, 2, 0});
  };
  DevicePtr<std::int32_t> saved(testing::deviceCopy(I32{0, 1, 1, 0}));
  std::int32_t* ok = nullptr;
  cudaHostAlloc(&ok, batch * sizeof(std::int32_t), cudaHostAllocMapped);
  const I32 okFlags{0, 0, 0, 1};
  std::copy(okFlags.begin(), okFlags.end(), ok);

  reset();
  set_unsaved_status(info.status.get(), info.termination_iteration.get(), saved.get(), 9, 6, batch,
                     nullptr);
  EXPECT_EQ(readTable(info.status.get(), batch), (I32{9, 0, 1, 9}));
  EXPECT_EQ(readTable(info.termination_iteration.get(), batch), (I32{6, 0, 2, 6}));

  reset();
  set_unsaved_status_where_failed(info.status.get(), info.termination_iteration.get(), saved.get(),
                                  9, 7, batch, ok, nullptr);
  EXPECT_EQ(readTable(info.status.get(), batch), (I32{9, 0, 1, 0}));
  EXPECT_EQ(readTable(info.termination_iteration.get(), batch), (I32{7, 0, 2, 0}));

  reset();
  set_all_status(info.status.get(), info.termination_iteration.get(), 7, 15, batch, nullptr);
  EXPECT_EQ(readTable(info.status.get(), batch), (I32{7, 7, 7, 7}));
  EXPECT_EQ(readTable(info.termination_iteration.get(), batch), (I32{15, 15, 15, 15}));

  // Small steps: at the minimum ends a running problem, NaN does not, and an
  // earlier status stays; then every problem with a status takes no step.
  reset();
  BatchedVector step = testing::makeVector({1e-4, kNaN, 1e-5, 0.5}, 1, batch);
  small_step_terminate(step.data(), info.status.get(), info.termination_iteration.get(), 1e-4, 3,
                       batch, nullptr);
  EXPECT_EQ(readTable(info.status.get(), batch), (I32{10, 0, 1, 0}));
  EXPECT_EQ(readTable(info.termination_iteration.get(), batch), (I32{3, 0, 2, 0}));
  zero_alpha_for_terminated(step.data(), info.status.get(), batch, nullptr);
  const auto steps = readVector(step);
  EXPECT_EQ(steps[0], 0.0);
  EXPECT_TRUE(std::isnan(steps[1]));
  EXPECT_EQ(steps[2], 0.0);
  EXPECT_EQ(steps[3], 0.5);
  cudaFreeHost(ok);
}

// The step's parameters are copied, not referenced.
TEST(SolverInfo, RecordStepCopiesTheParameters) {
  SolverInfo info(2);
  BatchedVector mu = testing::makeVector({1.0, 2.0}, 1, 2);
  BatchedVector step = testing::makeVector({0.5, 0.25}, 1, 2);
  BatchedVector sigma = testing::makeVector({0.1, 0.2}, 1, 2);
  info.recordStep(mu, step, sigma, 4, nullptr);
  mu.setConstant(0.0, nullptr);
  EXPECT_EQ(readVector(info.mu), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(readVector(info.step), (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(readVector(info.sigma), (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(info.iteration, 4);
}

}  // namespace
}  // namespace zerbal
