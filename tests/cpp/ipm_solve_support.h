// End-to-end solves through the native CompiledSolver and an independent
// oracle: residuals, gap and cone membership recomputed on the host from the
// returned x, s, z and z_x of every problem.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "core/cones.h"
#include "core/settings.h"
#include "device_test_support.h"
#include "ipm/compiled_solver.h"
#include "symmetric_eigen_test_support.h"

namespace zerbal::testing {

using Vec = std::vector<double>;

// A sparsity pattern in compressed rows.
struct Pattern {
  std::vector<std::int64_t> offsets{0}, cols;
  std::int64_t nnz() const { return static_cast<std::int64_t>(cols.size()); }
};

inline Pattern densePattern(std::int64_t rows, std::int64_t cols) {
  Pattern p;
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < cols; ++j) p.cols.push_back(j);
    p.offsets.push_back(p.nnz());
  }
  return p;
}

// One batch of problems that share n, m, the cones and both patterns.
struct Instance {
  std::int64_t n = 0, m = 0, batch = 1;
  Pattern P, A;
  Vec Pv, Av, q, b;  // batch-major
  Cones cones;

  Instance() = default;
  Instance(const Instance& other)
      : n(other.n),
        m(other.m),
        batch(other.batch),
        P(other.P),
        A(other.A),
        Pv(other.Pv),
        Av(other.Av),
        q(other.q),
        b(other.b),
        cones(other.cones) {}
};

struct Result {
  Vec x, s, z, zx;  // the user's frame; zx unscaled like x
  std::vector<std::int32_t> status;
  std::vector<int> iterations;
};

inline std::unique_ptr<CompiledSolver> buildSolver(const Instance& in, const Settings& settings) {
  return std::make_unique<CompiledSolver>(in.n, in.m, in.batch, in.P.offsets.data(),
                                          in.P.cols.data(), in.P.nnz(), in.A.offsets.data(),
                                          in.A.cols.data(), in.A.nnz(), in.cones, settings);
}

// Device copies of the values of an instance, released with the object.
struct DeviceValues {
  double *P, *A, *q, *b;
  explicit DeviceValues(const Instance& in)
      : P(deviceCopy(in.Pv)), A(deviceCopy(in.Av)), q(deviceCopy(in.q)), b(deviceCopy(in.b)) {}
  ~DeviceValues() {
    for (double* p : {P, A, q, b}) cudaFree(p);
  }
  DeviceValues(const DeviceValues&) = delete;
  DeviceValues& operator=(const DeviceValues&) = delete;
};

// The reported solution of the solver's last solve.
inline Result readResult(CompiledSolver& solver) {
  Result r;
  r.x = readVector(solver.solution.x);
  r.s = readVector(solver.solution.s);
  r.z = readVector(solver.solution.z);
  r.status = readTable(solver.solution.status.get(), solver.batchSize());
  r.iterations = solver.info.iterations;
  const std::int64_t total = solver.xConeTotal(), n = solver.n();
  if (total > 0) {
    const Vec zx = readVector(solver.iterate.z_x);
    const Vec dInv = readVector(solver.problem.equilibration.d_inv);
    const Vec c = readVector(solver.problem.equilibration.c);
    const Vec scale = readVector(solver.solution.scale);
    const auto idx = readTable(solver.problem.cones.d_xcone_indices, total);
    r.zx.resize(zx.size());
    for (std::int64_t p = 0; p < solver.batchSize(); ++p)
      for (std::int64_t k = 0; k < total; ++k)
        r.zx[p * total + k] = zx[p * total + k] * dInv[p * n + idx[k]] / (c[p] * scale[p]);
  }
  return r;
}

inline Result solveOnce(const Instance& in, const Settings& settings) {
  auto solver = buildSolver(in, settings);
  DeviceValues v(in);
  solver->setup(v.P, v.A, nullptr);
  solver->solve(v.q, v.b, nullptr);
  return readResult(*solver);
}

inline Settings quietSettings() {
  Settings s;
  s.verbose = false;
  return s;
}

// ---- the oracle ---------------------------------------------------------------------------

inline double normInf(const Vec& v) {
  double r = 0.0;
  for (double x : v) r = std::max(r, std::fabs(x));
  return r;
}

inline double dot(const Vec& a, const Vec& b) {
  double r = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) r += a[i] * b[i];
  return r;
}

// y = M v for one problem's values of a pattern.
inline Vec multiply(const Pattern& pat, const double* values, const Vec& v, std::int64_t rows) {
  Vec y(rows, 0.0);
  for (std::int64_t i = 0; i < rows; ++i)
    for (std::int64_t k = pat.offsets[i]; k < pat.offsets[i + 1]; ++k)
      y[i] += values[k] * v[pat.cols[k]];
  return y;
}

inline Vec multiplyTransposed(const Pattern& pat, const double* values, const Vec& v,
                              std::int64_t cols) {
  Vec y(cols, 0.0);
  for (std::size_t i = 0; i + 1 < pat.offsets.size(); ++i)
    for (std::int64_t k = pat.offsets[i]; k < pat.offsets[i + 1]; ++k)
      y[pat.cols[k]] += values[k] * v[i];
  return y;
}

// Smallest eigenvalue of a small symmetric matrix.
inline double smallestEigenvalue(std::vector<double> a, std::int64_t k) {
  std::vector<double> vectors;
  const std::vector<double> values =
      jacobiEigen(std::move(a), static_cast<std::size_t>(k), vectors);
  double low = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) low = std::min(low, values[i]);
  return low;
}

// How far v (a packed triangle of order k) is from the PSD cone.
inline double psdViolation(const double* v, std::int64_t k) {
  std::vector<double> a(k * k);
  for (std::int64_t j = 0; j < k; ++j)
    for (std::int64_t i = 0; i <= j; ++i) {
      const double value = v[j * (j + 1) / 2 + i] / (i == j ? 1.0 : std::sqrt(2.0));
      a[i * k + j] = a[j * k + i] = value;
    }
  return std::max(0.0, -smallestEigenvalue(a, k));
}

inline double socViolation(const double* v, std::int64_t d) {
  double tail = 0.0;
  for (std::int64_t i = 1; i < d; ++i) tail += v[i] * v[i];
  return std::max(0.0, std::sqrt(tail) - v[0]);
}

// Exponential cone {y exp(x/y) <= z, y > 0}; its dual {-u exp(v/u) <= e w, u < 0}.
inline double expViolation(const double* v, bool dual) {
  if (!dual) {
    if (v[1] <= 0) return std::max({0.0, -v[1], -v[2], v[1] <= 0 && v[0] > 0 ? v[0] : 0.0});
    return std::max(0.0, v[1] * std::exp(v[0] / v[1]) - v[2]);
  }
  if (v[0] >= 0) return std::max({0.0, v[0], -v[2], -v[1]});
  return std::max(0.0, -v[0] * std::exp(v[1] / v[0]) - std::exp(1.0) * v[2]);
}

// Generalized power cone {prod u_i^a_i >= ||w||, u >= 0}; the dual divides
// each u_i by a_i. The power cone is the case of two alphas a, 1 - a.
inline double genpowViolation(const double* v, const std::vector<double>& alphas, std::int64_t dim2,
                              bool dual) {
  double logProd = 0.0, low = 0.0;
  for (std::size_t i = 0; i < alphas.size(); ++i) {
    const double u = dual ? v[i] / alphas[i] : v[i];
    low = std::min(low, u);
    logProd += alphas[i] * std::log(std::max(u, 1e-300));
  }
  double w = 0.0;
  for (std::int64_t j = 0; j < dim2; ++j) w += v[alphas.size() + j] * v[alphas.size() + j];
  return std::max(-low, std::max(0.0, std::sqrt(w) - std::exp(logProd)));
}

// Largest violation of membership of one problem's slack-shaped v in the
// slack cones (dual: their duals); zero rows are free for the dual.
inline double slackConeViolation(const Cones& c, const double* v, bool dual) {
  double worst = 0.0;
  std::int64_t at = 0;
  for (std::int64_t i = 0; i < c.num_zero_cones; ++i, ++at)
    if (!dual) worst = std::max(worst, std::fabs(v[at]));
  for (std::int64_t i = 0; i < c.num_nonneg_cones; ++i, ++at) worst = std::max(worst, -v[at]);
  for (std::int64_t d : c.soc_cone_dims) {
    worst = std::max(worst, socViolation(v + at, d));
    at += d;
  }
  const auto& psdDims = c.psd_cone_dims;
  for (std::int64_t k : psdDims) {
    worst = std::max(worst, psdViolation(v + at, k));
    at += k * (k + 1) / 2;
  }
  for (std::int64_t i = 0; i < c.num_exp_cones; ++i, at += 3)
    worst = std::max(worst, expViolation(v + at, dual));
  for (std::int64_t i = 0; i < c.num_power_cones; ++i, at += 3) {
    const double a = c.power_alphas[i];
    worst = std::max(worst, genpowViolation(v + at, {a, 1 - a}, 1, dual));
  }
  std::int64_t alphaAt = 0;
  for (std::int64_t g = 0; g < c.num_gen_power_cones; ++g) {
    const std::int64_t d1 = c.gen_power_dim1s[g], d2 = c.gen_power_dim2s[g];
    const std::vector<double> alphas(c.gen_power_alphas.begin() + alphaAt,
                                     c.gen_power_alphas.begin() + alphaAt + d1);
    worst = std::max(worst, genpowViolation(v + at, alphas, d2, dual));
    at += d1 + d2;
    alphaAt += d1;
  }
  return worst;
}

// The same for the direct-x cones: x at the cones' indices, or z_x.
inline double directConeViolation(const Cones& c, const double* x, const double* zx, bool dual) {
  double worst = 0.0;
  std::int64_t at = 0;
  for (const SupportedXConeT& cone : c.dir_cones) {
    Vec v(cone.indices.size());
    for (std::size_t j = 0; j < v.size(); ++j) v[j] = dual ? zx[at + j] : x[cone.indices[j]];
    switch (cone.kind) {
      case XConeKind::Nonneg:
        for (double e : v) worst = std::max(worst, -e);
        break;
      case XConeKind::SOC:
        worst = std::max(worst, socViolation(v.data(), cone.numel()));
        break;
      case XConeKind::PSD:
        worst = std::max(worst, psdViolation(v.data(), cone.psd_k));
        break;
      case XConeKind::Exp:
        worst = std::max(worst, expViolation(v.data(), dual));
        break;
      case XConeKind::Power:
        worst = std::max(
            worst, genpowViolation(v.data(), {cone.power_alpha, 1 - cone.power_alpha}, 1, dual));
        break;
      case XConeKind::GenPower:
        worst = std::max(
            worst, genpowViolation(v.data(), cone.gen_power_alphas, cone.gen_power_dim2, dual));
        break;
    }
    at += cone.numel();
  }
  return worst;
}

// z_x added into an x-shaped vector at the direct-x positions.
inline Vec scatterDirect(const Cones& c, const double* zx, std::int64_t n) {
  Vec out(n, 0.0);
  std::int64_t at = 0;
  for (const SupportedXConeT& cone : c.dir_cones)
    for (std::int64_t idx : cone.indices) out[idx] += zx[at++];
  return out;
}

inline Vec slice(const Vec& all, std::int64_t p, std::int64_t len) {
  return Vec(all.begin() + p * len, all.begin() + (p + 1) * len);
}

// Checks problem p of a solved instance against the optimality conditions:
// primal and dual residuals, complementarity gap and cone membership, each
// relative to the size of the data.
inline void expectOptimal(const Instance& in, const Result& r, std::int64_t p, double tol = 1e-6) {
  SCOPED_TRACE("problem " + std::to_string(p));
  const std::int64_t n = in.n, m = in.m;
  std::int64_t total = 0;
  for (const SupportedXConeT& cone : in.cones.dir_cones) total += cone.numel();
  const Vec x = slice(r.x, p, n), s = slice(r.s, p, m), z = slice(r.z, p, m);
  const Vec zx = total > 0 ? slice(r.zx, p, total) : Vec{};
  const Vec q = slice(in.q, p, n), b = slice(in.b, p, m);
  const double* Pv = in.Pv.data() + p * in.P.nnz();
  const double* Av = in.Av.data() + p * in.A.nnz();
  const Vec Px = multiply(in.P, Pv, x, n), Ax = multiply(in.A, Av, x, m);
  const Vec Atz = multiplyTransposed(in.A, Av, z, n);
  const Vec zxs = scatterDirect(in.cones, zx.data(), n);
  Vec rp(m), rd(n);
  for (std::int64_t i = 0; i < m; ++i) rp[i] = Ax[i] + s[i] - b[i];
  for (std::int64_t j = 0; j < n; ++j) rd[j] = Px[j] + q[j] + Atz[j] - zxs[j];
  const double scaleP = 1.0 + std::max({normInf(b), normInf(Ax), normInf(s)});
  const double scaleD = 1.0 + std::max({normInf(q), normInf(Px), normInf(Atz), normInf(zxs)});
  EXPECT_EQ(r.status[p], 1);
  EXPECT_LE(normInf(rp) / scaleP, tol);
  EXPECT_LE(normInf(rd) / scaleD, tol);
  const double pobj = 0.5 * dot(x, Px) + dot(q, x);
  const double dobj = -0.5 * dot(x, Px) - dot(b, z);
  EXPECT_LE(std::fabs(pobj - dobj) / (1.0 + std::min(std::fabs(pobj), std::fabs(dobj))), tol);
  EXPECT_LE(slackConeViolation(in.cones, s.data(), false), tol * scaleP);
  EXPECT_LE(slackConeViolation(in.cones, z.data(), true), tol * scaleD);
  EXPECT_LE(directConeViolation(in.cones, x.data(), zx.data(), false), tol * scaleP);
  EXPECT_LE(directConeViolation(in.cones, x.data(), zx.data(), true), tol * scaleD);
}

// ---- planted instances --------------------------------------------------------------------

// An interior point of each slack cone (dual: of its dual), problem by problem.
inline Vec interiorSlack(const Cones& c, std::mt19937& rng, bool dual) {
  std::uniform_real_distribution<double> u(0.2, 1.0), w(-0.3, 0.3);
  Vec v;
  for (std::int64_t i = 0; i < c.num_zero_cones; ++i) v.push_back(dual ? w(rng) * 3 : 0.0);
  for (std::int64_t i = 0; i < c.num_nonneg_cones; ++i) v.push_back(u(rng));
  for (std::int64_t d : c.soc_cone_dims) {
    v.push_back(1.0 + u(rng));
    for (std::int64_t i = 1; i < d; ++i) v.push_back(w(rng) / std::sqrt(double(d)));
  }
  for (std::int64_t k : c.psd_cone_dims)
    for (std::int64_t j = 0; j < k; ++j)
      for (std::int64_t i = 0; i <= j; ++i) v.push_back(i == j ? 1.0 + u(rng) : 0.1 * w(rng));
  // (-f, f, f) lies inside the exponential cone and inside its dual.
  for (std::int64_t i = 0; i < c.num_exp_cones; ++i) {
    const double f = 0.8 + 0.4 * u(rng);
    for (double x : {-f, f, f}) v.push_back(x);
  }
  for (std::int64_t i = 0; i < c.num_power_cones; ++i)
    for (double x : {1.0, 1.0, w(rng)}) v.push_back(x);
  for (std::int64_t g = 0; g < c.num_gen_power_cones; ++g) {
    for (std::int64_t i = 0; i < c.gen_power_dim1s[g]; ++i) v.push_back(1.0 + 0.2 * u(rng));
    for (std::int64_t j = 0; j < c.gen_power_dim2s[g]; ++j) v.push_back(0.2 * w(rng));
  }
  return v;
}

// An interior point of each direct-x cone, in z_x order.
inline Vec interiorDirect(const Cones& c, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.2, 1.0), w(-0.2, 0.2);
  Vec v;
  for (const SupportedXConeT& cone : c.dir_cones) {
    const std::int64_t d = cone.numel();
    switch (cone.kind) {
      case XConeKind::Nonneg:
        for (std::int64_t i = 0; i < d; ++i) v.push_back(u(rng));
        break;
      case XConeKind::SOC:
        v.push_back(1.0 + u(rng));
        for (std::int64_t i = 1; i < d; ++i) v.push_back(w(rng) / std::sqrt(double(d)));
        break;
      case XConeKind::PSD:
        for (std::int64_t j = 0; j < cone.psd_k; ++j)
          for (std::int64_t i = 0; i <= j; ++i) v.push_back(i == j ? 1.0 + u(rng) : 0.1 * w(rng));
        break;
      case XConeKind::Exp:
        for (double x : {-1.0, 1.0, 1.0}) v.push_back(x * (0.9 + 0.2 * u(rng)));
        break;
      case XConeKind::Power:
        for (double x : {1.0, 1.0, w(rng)}) v.push_back(x);
        break;
      case XConeKind::GenPower:
        for (std::size_t i = 0; i < cone.gen_power_alphas.size(); ++i)
          v.push_back(1.0 + 0.2 * u(rng));
        for (std::int64_t j = 0; j < cone.gen_power_dim2; ++j) v.push_back(w(rng));
        break;
    }
  }
  return v;
}

// New q and b for the instance's P and A values: a strictly feasible primal
// point and a strictly feasible dual point exist, so every problem has an
// optimum.
inline void plantVectors(Instance& in, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  const std::int64_t n = in.n, m = in.m;
  in.q.clear();
  in.b.clear();
  for (std::int64_t p = 0; p < in.batch; ++p) {
    Vec x0(n);
    for (double& e : x0) e = g(rng);
    const Vec direct = interiorDirect(in.cones, rng);
    std::int64_t at = 0;
    for (const SupportedXConeT& cone : in.cones.dir_cones)
      for (std::int64_t idx : cone.indices) x0[idx] = direct[at++];
    const Vec s0 = interiorSlack(in.cones, rng, false), z0 = interiorSlack(in.cones, rng, true);
    const Vec zx0 = interiorDirect(in.cones, rng);
    const double* P = in.Pv.data() + p * in.P.nnz();
    const double* A = in.Av.data() + p * in.A.nnz();
    const Vec Px = multiply(in.P, P, x0, n), Ax = multiply(in.A, A, x0, m);
    const Vec Atz = multiplyTransposed(in.A, A, z0, n);
    const Vec zxs = scatterDirect(in.cones, zx0.data(), n);
    for (std::int64_t i = 0; i < m; ++i) in.b.push_back(Ax[i] + s0[i]);
    for (std::int64_t j = 0; j < n; ++j) in.q.push_back(zxs[j] - Px[j] - Atz[j]);
  }
}

// Dense random A and, when quadratic, a dense positive definite P (else P
// has no entries), then planted q and b.
inline void plantFeasible(Instance& in, bool quadratic, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  const std::int64_t n = in.n, m = in.m;
  in.A = densePattern(m, n);
  in.P = quadratic ? densePattern(n, n) : Pattern{std::vector<std::int64_t>(n + 1, 0), {}};
  in.Pv.clear();
  in.Av.clear();
  for (std::int64_t p = 0; p < in.batch; ++p) {
    for (std::int64_t k = 0; k < m * n; ++k) in.Av.push_back(g(rng));
    if (!quadratic) continue;
    Vec M(n * n);
    for (double& e : M) e = g(rng) / std::sqrt(double(n));
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        double sum = i == j ? 0.1 : 0.0;
        for (std::int64_t k = 0; k < n; ++k) sum += M[k * n + i] * M[k * n + j];
        in.Pv.push_back(sum);
      }
  }
  plantVectors(in, seed + 1000u);
}

}  // namespace zerbal::testing
