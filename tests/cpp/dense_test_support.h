// Dense square matrices and the dense solve that reference computations in
// the solver tests compare against.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace zerbal::testing {

// A dense row-major square matrix.
struct Dense {
  std::int64_t n = 0;
  std::vector<double> a;

  explicit Dense(std::int64_t order = 0) : n(order), a(static_cast<std::size_t>(order * order)) {}
  double& operator()(std::int64_t i, std::int64_t j) { return a[i * n + j]; }
  double operator()(std::int64_t i, std::int64_t j) const { return a[i * n + j]; }
};

// x with K x = rhs, by Gaussian elimination with partial pivoting.
inline std::vector<double> denseSolve(Dense k, std::vector<double> rhs) {
  const std::int64_t n = k.n;
  for (std::int64_t c = 0; c < n; ++c) {
    std::int64_t pivot = c;
    for (std::int64_t r = c + 1; r < n; ++r) {
      if (std::fabs(k(r, c)) > std::fabs(k(pivot, c))) pivot = r;
    }
    for (std::int64_t j = 0; j < n; ++j) std::swap(k(c, j), k(pivot, j));
    std::swap(rhs[c], rhs[pivot]);
    for (std::int64_t r = c + 1; r < n; ++r) {
      const double f = k(r, c) / k(c, c);
      for (std::int64_t j = c; j < n; ++j) k(r, j) -= f * k(c, j);
      rhs[r] -= f * rhs[c];
    }
  }
  std::vector<double> x(static_cast<std::size_t>(n));
  for (std::int64_t r = n - 1; r >= 0; --r) {
    double v = rhs[r];
    for (std::int64_t j = r + 1; j < n; ++j) v -= k(r, j) * x[j];
    x[r] = v / k(r, r);
  }
  return x;
}

}  // namespace zerbal::testing
