// Dense reference of the adjoint solve of a problem with zero and nonnegative
// rows and no direct-x cones: J x with (J' J + 1e-8 I) x = r, and its
// unshifted limit, the solution of J' out = r; J mapping
// v = (v_x, v_y, v_s, v_tau) to (P v_x + A' v_y + q v_tau, A v_x + v_y - v_s -
// b v_tau, v_y - D v_s, w_x' v_x + w_z' v_y + w_tau v_tau), D = 1 on zero
// rows and the projection derivative d on nonnegative rows.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "../riccati_test_support.h"
#include "core/cones.h"

namespace zerbal::testing {

struct DenseAdjointProblem {
  std::int64_t n = 0, m = 0, nZero = 0;
  std::vector<double> P, A;  // row-major n x n and m x n
  std::vector<double> d;     // m - nZero
  std::vector<double> q, b, wx, wz;
  double wtau = 0.0;
};

inline Dense denseJ(const DenseAdjointProblem& pr) {
  const std::int64_t n = pr.n, m = pr.m, N = n + 2 * m + 1;
  Dense J(N);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t c = 0; c < n; ++c) J(i, c) = pr.P[i * n + c];
    J(i, N - 1) = pr.q[i];
    J(N - 1, i) = pr.wx[i];
  }
  for (std::int64_t j = 0; j < m; ++j) {
    for (std::int64_t c = 0; c < n; ++c) {
      J(c, n + j) = pr.A[j * n + c];
      J(n + j, c) = pr.A[j * n + c];
    }
    J(n + j, n + j) = 1.0;
    J(n + j, n + m + j) = -1.0;
    J(n + j, N - 1) = -pr.b[j];
    J(n + m + j, n + j) = 1.0;
    J(n + m + j, n + m + j) = j < pr.nZero ? -1.0 : -pr.d[j - pr.nZero];
    J(N - 1, n + j) = pr.wz[j];
  }
  J(N - 1, N - 1) = pr.wtau;
  return J;
}

// J' J + 1e-8 I.
inline Dense denseNormalMatrix(const Dense& J) {
  const std::int64_t N = J.n;
  Dense M(N);
  for (std::int64_t a = 0; a < N; ++a) {
    for (std::int64_t c = 0; c < N; ++c) {
      double s = a == c ? 1e-8 : 0.0;
      for (std::int64_t k = 0; k < N; ++k) s += J(k, a) * J(k, c);
      M(a, c) = s;
    }
  }
  return M;
}

inline std::vector<double> denseAdjoint(const DenseAdjointProblem& pr,
                                        const std::vector<double>& r) {
  const Dense J = denseJ(pr);
  const std::int64_t N = J.n;
  const std::vector<double> x = denseSolve(denseNormalMatrix(J), r);
  std::vector<double> out(static_cast<std::size_t>(N), 0.0);
  for (std::int64_t a = 0; a < N; ++a) {
    for (std::int64_t c = 0; c < N; ++c) out[a] += J(a, c) * x[c];
  }
  return out;
}

// out with J' out = r: the adjoint once refined against the unshifted system.
inline std::vector<double> denseUnshiftedAdjoint(const DenseAdjointProblem& pr,
                                                 const std::vector<double>& r) {
  const Dense J = denseJ(pr);
  Dense Jt(J.n);
  for (std::int64_t a = 0; a < J.n; ++a) {
    for (std::int64_t c = 0; c < J.n; ++c) Jt(a, c) = J(c, a);
  }
  return denseSolve(Jt, r);
}

// A batch of such problems with CSR patterns (P with both triangles) and
// per-problem values, vectors and right-hand side rhs (dim per problem).
struct BatchedAdjointProblem {
  std::int64_t n = 0, m = 0, nZero = 0, batch = 0;
  std::vector<std::int64_t> Prow{0}, Pcol, Arow{0}, Acol;
  std::vector<double> P, A, d, q, b, wx, wz, wtau, rhs;

  std::int64_t dim() const { return n + 2 * m + 1; }
  std::int64_t nNonneg() const { return m - nZero; }
  Cones cones() const {
    Cones c;
    c.num_zero_cones = nZero;
    c.num_nonneg_cones = nNonneg();
    return c;
  }

  // A's pattern from a 0/1 mask of m rows.
  void setAPattern(const std::vector<std::vector<int>>& mask) {
    m = static_cast<std::int64_t>(mask.size());
    for (const auto& row : mask) {
      for (std::int64_t c = 0; c < n; ++c) {
        if (row[c]) Acol.push_back(c);
      }
      Arow.push_back(static_cast<std::int64_t>(Acol.size()));
    }
  }

  // Random A values, vectors and right-hand side; the nonnegative rows'
  // derivatives are nonnegD in every problem.
  void randomise(std::mt19937_64& rng, const std::vector<double>& nonnegD) {
    const std::size_t B = static_cast<std::size_t>(batch);
    A = uniformValues(Acol.size() * B, rng);
    for (std::size_t p = 0; p < B; ++p) d.insert(d.end(), nonnegD.begin(), nonnegD.end());
    q = uniformValues(n * B, rng);
    b = uniformValues(m * B, rng);
    wx = uniformValues(n * B, rng);
    wz = uniformValues(m * B, rng);
    wtau = uniformValues(B, rng, 0.5, 1.5);
    rhs = uniformValues(dim() * B, rng);
  }

  DenseAdjointProblem dense(std::int64_t p) const {
    DenseAdjointProblem out;
    out.n = n;
    out.m = m;
    out.nZero = nZero;
    out.P.assign(static_cast<std::size_t>(n * n), 0.0);
    out.A.assign(static_cast<std::size_t>(m * n), 0.0);
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t k = Prow[j]; k < Prow[j + 1]; ++k) {
        out.P[j * n + Pcol[k]] = P[p * Pcol.size() + k];
      }
    }
    for (std::int64_t i = 0; i < m; ++i) {
      for (std::int64_t k = Arow[i]; k < Arow[i + 1]; ++k) {
        out.A[i * n + Acol[k]] = A[p * Acol.size() + k];
      }
    }
    const auto slice = [p](const std::vector<double>& v, std::int64_t len) {
      return std::vector<double>(v.begin() + p * len, v.begin() + (p + 1) * len);
    };
    out.d = slice(d, nNonneg());
    out.q = slice(q, n);
    out.b = slice(b, m);
    out.wx = slice(wx, n);
    out.wz = slice(wz, m);
    out.wtau = wtau[p];
    return out;
  }

  std::vector<double> problemRhs(std::int64_t p) const {
    return std::vector<double>(rhs.begin() + p * dim(), rhs.begin() + (p + 1) * dim());
  }
  std::vector<double> denseAdjoint(std::int64_t p) const {
    return testing::denseAdjoint(dense(p), problemRhs(p));
  }
  std::vector<double> denseUnshiftedAdjoint(std::int64_t p) const {
    return testing::denseUnshiftedAdjoint(dense(p), problemRhs(p));
  }
};

}  // namespace zerbal::testing
