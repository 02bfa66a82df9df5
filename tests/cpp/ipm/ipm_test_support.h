// Small dense problems for the interior-point tests: random sparse P and A
// held densely on the host (the reference side) and uploaded as batched CSR,
// with random iterates to evaluate.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "../device_test_support.h"
#include "core/problem_data.h"
#include "ipm/compiled_solver.h"

namespace zerbal::testing {

using Dense = std::vector<double>;  // row-major

struct DenseProblem {
  std::int64_t n = 0;
  std::int64_t m = 0;
  std::int64_t batch = 1;
  Cones cones;
  // Patterns shared by the batch; P holds both triangles.
  std::vector<std::int64_t> pOffsets, pColumns, aOffsets, aColumns;
  std::vector<Dense> P, A;  // per problem, n x n and m x n
  std::vector<Dense> q, b;  // per problem

  // A random structure: P with the given density (symmetric, positive
  // diagonal where present, or no entries at all), A with the given density;
  // with aBand >= 0, row i of A has entries only in columns i to i + aBand.
  DenseProblem(std::int64_t n, std::int64_t m, std::int64_t batch, Cones cones, double pDensity,
               double aDensity, std::uint64_t seed, std::int64_t aBand = -1)
      : n(n), m(m), batch(batch), cones(std::move(cones)) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<bool> pMask(static_cast<std::size_t>(n * n), false);
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int64_t j = i; j < n; ++j) {
        const bool on = i == j ? pDensity > 0.0 : unit(rng) < pDensity;
        pMask[i * n + j] = pMask[j * n + i] = on;
      }
    }
    std::vector<bool> aMask(static_cast<std::size_t>(m * n), false);
    for (std::int64_t k = 0; k < m * n; ++k) {
      const std::int64_t offset = k % n - k / n;
      const bool inBand = aBand < 0 || (offset >= 0 && offset <= aBand);
      aMask[k] = unit(rng) < aDensity && inBand;
    }
    buildPattern(pMask, n, n, pOffsets, pColumns);
    buildPattern(aMask, m, n, aOffsets, aColumns);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (std::int64_t p = 0; p < batch; ++p) {
      Dense Pp(n * n, 0.0), Ap(m * n, 0.0), qp(n), bp(m);
      for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j = i; j < n; ++j) {
          if (!pMask[i * n + j]) continue;
          const double v = i == j ? 2.0 + unit(rng) : 0.3 * value(rng);
          Pp[i * n + j] = Pp[j * n + i] = v;
        }
      }
      for (std::int64_t k = 0; k < m * n; ++k) {
        if (aMask[k]) Ap[k] = value(rng);
      }
      for (double& v : qp) v = value(rng);
      for (double& v : bp) v = value(rng);
      P.push_back(Pp);
      A.push_back(Ap);
      q.push_back(qp);
      b.push_back(bp);
    }
  }

  std::int64_t nnzP() const { return static_cast<std::int64_t>(pColumns.size()); }
  std::int64_t nnzA() const { return static_cast<std::int64_t>(aColumns.size()); }

  std::unique_ptr<ProblemData> upload() const {
    auto data = std::make_unique<ProblemData>(n, m, batch, pOffsets.data(), pColumns.data(), nnzP(),
                                              aOffsets.data(), aColumns.data(), nnzA(), cones);
    load(*data);
    return data;
  }

  // The values of every problem into problem data built for this structure.
  void load(ProblemData& data) const {
    std::vector<double> pv, av, qv, bv;
    for (std::int64_t p = 0; p < batch; ++p) {
      appendValues(P[p], pOffsets, pColumns, n, pv);
      appendValues(A[p], aOffsets, aColumns, n, av);
      qv.insert(qv.end(), q[p].begin(), q[p].end());
      bv.insert(bv.end(), b[p].begin(), b[p].end());
    }
    if (!pv.empty()) {
      cudaMemcpy(data.P.values.get(), pv.data(), pv.size() * 8, cudaMemcpyHostToDevice);
    }
    if (!av.empty()) {
      cudaMemcpy(data.A.values.get(), av.data(), av.size() * 8, cudaMemcpyHostToDevice);
    }
    if (n > 0) writeVector(data.q, qv);
    if (m > 0) writeVector(data.b, bv);
  }

  std::unique_ptr<CompiledSolver> solver(const Settings& settings) const {
    auto s =
        std::make_unique<CompiledSolver>(n, m, batch, pOffsets.data(), pColumns.data(), nnzP(),
                                         aOffsets.data(), aColumns.data(), nnzA(), cones, settings);
    load(s->problem);
    return s;
  }

  // y = M x for a dense rows x cols matrix.
  static Dense multiply(const Dense& M, const Dense& x, std::int64_t rows, std::int64_t cols) {
    Dense y(rows, 0.0);
    for (std::int64_t i = 0; i < rows; ++i) {
      for (std::int64_t j = 0; j < cols; ++j) y[i] += M[i * cols + j] * x[j];
    }
    return y;
  }

  // y = M' x.
  static Dense multiplyTransposed(const Dense& M, const Dense& x, std::int64_t rows,
                                  std::int64_t cols) {
    Dense y(cols, 0.0);
    for (std::int64_t i = 0; i < rows; ++i) {
      for (std::int64_t j = 0; j < cols; ++j) y[j] += M[i * cols + j] * x[i];
    }
    return y;
  }

 private:
  static void buildPattern(const std::vector<bool>& mask, std::int64_t rows, std::int64_t cols,
                           std::vector<std::int64_t>& offsets, std::vector<std::int64_t>& columns) {
    offsets.assign(1, 0);
    for (std::int64_t i = 0; i < rows; ++i) {
      for (std::int64_t j = 0; j < cols; ++j) {
        if (mask[i * cols + j]) columns.push_back(j);
      }
      offsets.push_back(static_cast<std::int64_t>(columns.size()));
    }
  }

  static void appendValues(const Dense& M, const std::vector<std::int64_t>& offsets,
                           const std::vector<std::int64_t>& columns, std::int64_t cols,
                           std::vector<double>& out) {
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
      for (std::int64_t k = offsets[i]; k < offsets[i + 1]; ++k) {
        out.push_back(M[static_cast<std::int64_t>(i) * cols + columns[k]]);
      }
    }
  }
};

// Slack cones: zero and nonnegative rows, second-order cones, exponential
// cones and PSD cones of the given orders.
inline Cones slackCones(std::int64_t zero, std::int64_t nonneg, std::vector<std::int64_t> soc,
                        std::int64_t exp, std::vector<std::int64_t> psd) {
  Cones c;
  c.num_zero_cones = zero;
  c.num_nonneg_cones = nonneg;
  c.num_so_cones = static_cast<std::int64_t>(soc.size());
  c.soc_cone_dims = soc;
  c.num_exp_cones = exp;
  c.num_psd_cones = static_cast<std::int64_t>(psd.size());
  c.psd_cone_dims = psd;
  return c;
}

inline double dot(const Dense& a, const Dense& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// The entries of problem p of a batched host copy of length n per problem.
inline Dense slice(const std::vector<double>& all, std::int64_t n, std::int64_t p) {
  return Dense(all.begin() + p * n, all.begin() + (p + 1) * n);
}

// Fills v with values drawn uniformly from [lo, hi).
inline void fillRandom(BatchedVector& v, std::mt19937_64& rng, double lo, double hi) {
  std::uniform_real_distribution<double> value(lo, hi);
  std::vector<double> host(static_cast<std::size_t>(v.n * v.batchSize));
  for (double& x : host) x = value(rng);
  if (!host.empty()) writeVector(v, host);
}

}  // namespace zerbal::testing
