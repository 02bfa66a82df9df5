// Dense reference computations for the block-tridiagonal solver tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace zerbal::testing {

// Row-major dense square matrix.
struct Dense {
  std::int64_t n = 0;
  std::vector<double> a;
  explicit Dense(std::int64_t order) : n(order), a(static_cast<std::size_t>(order * order), 0.0) {}
  double& operator()(std::int64_t r, std::int64_t c) { return a[r * n + c]; }
  double operator()(std::int64_t r, std::int64_t c) const { return a[r * n + c]; }
};

// x with M x = r, by Gaussian elimination with partial pivoting.
inline std::vector<double> denseSolve(Dense M, std::vector<double> r) {
  const std::int64_t n = M.n;
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t piv = k;
    for (std::int64_t i = k + 1; i < n; ++i) {
      if (std::abs(M(i, k)) > std::abs(M(piv, k))) piv = i;
    }
    for (std::int64_t c = 0; c < n; ++c) std::swap(M(k, c), M(piv, c));
    std::swap(r[k], r[piv]);
    for (std::int64_t i = k + 1; i < n; ++i) {
      const double f = M(i, k) / M(k, k);
      for (std::int64_t c = k; c < n; ++c) M(i, c) -= f * M(k, c);
      r[i] -= f * r[k];
    }
  }
  std::vector<double> x(static_cast<std::size_t>(n));
  for (std::int64_t i = n - 1; i >= 0; --i) {
    double acc = r[i];
    for (std::int64_t c = i + 1; c < n; ++c) acc -= M(i, c) * x[c];
    x[i] = acc / M(i, i);
  }
  return x;
}

inline std::vector<double> uniformValues(std::size_t count, std::mt19937_64& rng, double lo = -1.0,
                                         double hi = 1.0) {
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(count);
  for (double& x : v) x = dist(rng);
  return v;
}

// Largest |a_i - b_i| relative to max(1, max |b_i|).
inline double relativeError(const std::vector<double>& a, const std::vector<double>& b) {
  double err = 0.0, scale = 1.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    err = std::max(err, std::abs(a[i] - b[i]));
    scale = std::max(scale, std::abs(b[i]));
  }
  return err / scale;
}

}  // namespace zerbal::testing
