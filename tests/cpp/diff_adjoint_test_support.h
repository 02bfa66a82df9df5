// Dense reference of the adjoint solve of a problem with zero and nonnegative
// rows and no direct-x cones: J x with (J' J + 1e-8 I) x = r, J mapping
// v = (v_x, v_y, v_s, v_tau) to (P v_x + A' v_y + q v_tau, A v_x + v_y - v_s -
// b v_tau, v_y - D v_s, w_x' v_x + w_z' v_y + w_tau v_tau), D = 1 on zero
// rows and the projection derivative d on nonnegative rows.
#pragma once

#include <cstdint>
#include <vector>

#include "riccati_test_support.h"

namespace zerbal::testing {

struct DenseAdjointProblem {
  std::int64_t n = 0, m = 0, nZero = 0;
  std::vector<double> P, A;  // row-major n x n and m x n
  std::vector<double> d;     // m - nZero
  std::vector<double> q, b, wx, wz;
  double wtau = 0.0;
};

inline std::vector<double> denseAdjoint(const DenseAdjointProblem& pr,
                                        const std::vector<double>& r) {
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
  Dense M(N);
  for (std::int64_t a = 0; a < N; ++a) {
    for (std::int64_t c = 0; c < N; ++c) {
      double s = a == c ? 1e-8 : 0.0;
      for (std::int64_t k = 0; k < N; ++k) s += J(k, a) * J(k, c);
      M(a, c) = s;
    }
  }
  const std::vector<double> x = denseSolve(M, r);
  std::vector<double> out(static_cast<std::size_t>(N), 0.0);
  for (std::int64_t a = 0; a < N; ++a) {
    for (std::int64_t c = 0; c < N; ++c) out[a] += J(a, c) * x[c];
  }
  return out;
}

}  // namespace zerbal::testing
