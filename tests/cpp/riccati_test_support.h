// Dense reference computations for the block-tridiagonal solver tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "dense_test_support.h"

namespace zerbal::testing {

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

// A batch of problems with zero and nonnegative rows whose reduced matrix is
// block-tridiagonal for the given block sizes after placing variable perm[k]
// at position k (natural order when perm is empty). P (both triangles, made
// definite by a dominant diagonal) and A couple positions in the same or
// neighbouring blocks only; row nZero of A (a nonnegative row when there is
// one) is left empty.
struct BandedProblem {
  std::int64_t n = 0, m = 0, nZero = 0, nNonneg = 0, batch = 0;
  std::vector<std::int32_t> blockSizes, perm;
  std::vector<std::int64_t> Prowptr, Pcol, Arowptr, Acol;
  std::vector<double> Pvalues, Avalues, w;  // per problem: nnzP, nnzA, nNonneg

  std::int64_t nnzP() const { return static_cast<std::int64_t>(Pcol.size()); }
  std::int64_t nnzA() const { return static_cast<std::int64_t>(Acol.size()); }

  // h_inv of row r of problem p for regularisation eps.
  double hInv(std::int64_t p, std::int64_t r, double eps) const {
    if (r < nZero || r >= nZero + nNonneg) return 1.0 / eps;
    const double wr = w[p * nNonneg + (r - nZero)];
    return wr * wr > 1e-300 ? 1.0 / (wr * wr) : 1.0 / eps;
  }

  // The KKT matrix [[P + eps I, A'], [A, -diag(1/h_inv)]] of problem p, P read
  // from its upper triangle.
  Dense kkt(std::int64_t p, double eps) const {
    Dense K(n + m);
    for (std::int64_t i = 0; i < n; ++i) {
      K(i, i) += eps;
      for (std::int64_t k = Prowptr[i]; k < Prowptr[i + 1]; ++k) {
        const std::int64_t j = Pcol[k];
        if (j < i) continue;
        K(i, j) = K(j, i) = (i == j ? K(i, i) : 0.0) + Pvalues[p * nnzP() + k];
      }
    }
    for (std::int64_t r = 0; r < m; ++r) {
      for (std::int64_t k = Arowptr[r]; k < Arowptr[r + 1]; ++k) {
        K(n + r, Acol[k]) = K(Acol[k], n + r) = Avalues[p * nnzA() + k];
      }
      K(n + r, n + r) = -1.0 / hInv(p, r, eps);
    }
    return K;
  }

  // Packed solutions [x; z] of every problem for packed right-hand sides.
  std::vector<double> denseSolve(const std::vector<double>& rhs, double eps) const {
    std::vector<double> out;
    const std::int64_t N = n + m;
    for (std::int64_t p = 0; p < batch; ++p) {
      const auto x = testing::denseSolve(
          kkt(p, eps), std::vector<double>(rhs.begin() + p * N, rhs.begin() + (p + 1) * N));
      out.insert(out.end(), x.begin(), x.end());
    }
    return out;
  }
};

// The problem with only the P entries (row, column) that keep(row, column)
// accepts, values included.
template <class Keep>
BandedProblem keepPEntries(const BandedProblem& full, Keep keep) {
  BandedProblem pr = full;
  pr.Pcol.clear();
  pr.Pvalues.clear();
  std::vector<std::int64_t> kept;
  for (std::int64_t i = 0; i < full.n; ++i) {
    pr.Prowptr[i] = static_cast<std::int64_t>(pr.Pcol.size());
    for (std::int64_t k = full.Prowptr[i]; k < full.Prowptr[i + 1]; ++k) {
      if (keep(i, full.Pcol[k])) {
        pr.Pcol.push_back(full.Pcol[k]);
        kept.push_back(k);
      }
    }
  }
  pr.Prowptr[full.n] = static_cast<std::int64_t>(pr.Pcol.size());
  for (std::int64_t p = 0; p < full.batch; ++p) {
    for (std::int64_t k : kept) pr.Pvalues.push_back(full.Pvalues[p * full.nnzP() + k]);
  }
  return pr;
}

enum class PermKind { Natural, Identity, Random };

inline BandedProblem makeBandedProblem(const std::vector<std::int32_t>& blockSizes,
                                       std::int64_t nZero, std::int64_t nNonneg, std::int64_t batch,
                                       PermKind kind, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  BandedProblem pr;
  pr.blockSizes = blockSizes;
  pr.nZero = nZero;
  pr.nNonneg = nNonneg;
  pr.m = nZero + nNonneg;
  pr.batch = batch;
  std::vector<std::int64_t> start{0};
  for (std::int32_t s : blockSizes) start.push_back(start.back() + s);
  pr.n = start.back();
  const std::int64_t K = static_cast<std::int64_t>(blockSizes.size());
  std::vector<std::int64_t> var(static_cast<std::size_t>(pr.n));
  for (std::int64_t k = 0; k < pr.n; ++k) var[k] = k;
  if (kind != PermKind::Natural) {
    if (kind == PermKind::Random) std::shuffle(var.begin(), var.end(), rng);
    pr.perm.assign(var.begin(), var.end());
  }
  auto blockOf = [&](std::int64_t pos) {
    return std::upper_bound(start.begin(), start.end(), pos) - start.begin() - 1;
  };

  // Patterns as sets of variable pairs (P, symmetric) and rows of variables (A).
  std::vector<std::vector<std::int64_t>> pRows(static_cast<std::size_t>(pr.n));
  for (std::int64_t a = 0; a < pr.n; ++a) {
    pRows[var[a]].push_back(var[a]);
    for (std::int64_t b = a + 1; b < pr.n; ++b) {
      if (blockOf(b) - blockOf(a) <= 1 && unit(rng) > 0.4) {
        pRows[var[a]].push_back(var[b]);
        pRows[var[b]].push_back(var[a]);
      }
    }
  }
  pr.Prowptr.push_back(0);
  for (auto& row : pRows) {
    std::sort(row.begin(), row.end());
    pr.Pcol.insert(pr.Pcol.end(), row.begin(), row.end());
    pr.Prowptr.push_back(static_cast<std::int64_t>(pr.Pcol.size()));
  }
  pr.Arowptr.push_back(0);
  for (std::int64_t r = 0; r < pr.m; ++r) {
    std::vector<std::int64_t> cols;
    if (r != nZero) {
      const std::int64_t k = K > 1 ? static_cast<std::int64_t>(rng() % (K - 1)) : 0;
      const std::int64_t lo = start[k], hi = start[std::min(k + 2, K)];
      const std::int64_t count = 1 + static_cast<std::int64_t>(rng() % 4);
      for (std::int64_t c = 0; c < count; ++c) {
        cols.push_back(var[lo + static_cast<std::int64_t>(rng() % (hi - lo))]);
      }
      std::sort(cols.begin(), cols.end());
      cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    }
    pr.Acol.insert(pr.Acol.end(), cols.begin(), cols.end());
    pr.Arowptr.push_back(static_cast<std::int64_t>(pr.Acol.size()));
  }

  for (std::int64_t p = 0; p < batch; ++p) {
    // Symmetric values: entry (i, j) and (j, i) share one draw.
    std::vector<double> dense(static_cast<std::size_t>(pr.n * pr.n), 0.0);
    for (std::int64_t i = 0; i < pr.n; ++i) {
      for (std::int64_t k = pr.Prowptr[i]; k < pr.Prowptr[i + 1]; ++k) {
        const std::int64_t j = pr.Pcol[k];
        if (j > i) dense[i * pr.n + j] = dense[j * pr.n + i] = unit(rng);
      }
    }
    for (std::int64_t i = 0; i < pr.n; ++i) {
      double offSum = 0.0;
      for (std::int64_t j = 0; j < pr.n; ++j) offSum += std::abs(dense[i * pr.n + j]);
      dense[i * pr.n + i] = 1.0 + offSum + std::abs(unit(rng));
      for (std::int64_t k = pr.Prowptr[i]; k < pr.Prowptr[i + 1]; ++k) {
        pr.Pvalues.push_back(dense[i * pr.n + pr.Pcol[k]]);
      }
    }
    for (std::int64_t k = 0; k < pr.nnzA(); ++k) pr.Avalues.push_back(unit(rng));
    for (std::int64_t r = 0; r < nNonneg; ++r) pr.w.push_back(0.5 + std::abs(unit(rng)));
  }
  return pr;
}

}  // namespace zerbal::testing
